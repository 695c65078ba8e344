/*
 * Exercises four runtime services: error-log listeners, threads with a body object, named
 * performance measurements, and string escaping and matching. The log test gathers messages
 * through a callback into vectors, and the thread test steps a body forward with two events so
 * that its state can be checked at each stop. The measurement tests go through start, end and then
 * calc, which folds the finished interval into the statistics. Handles are found by name, so
 * distinct names keep the tests' counts apart.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <epicsEvent.h>
#include <epicsString.h>
#include <epicsThread.h>
#include <errlog.h>
#include <iocsh.h>
#include <perfMeasure.h>

#include "TestSupport.h"

namespace {

// pvt is the vector given at registration. push_back copies the text into a std::string, so the
// message buffer need not outlive the call.
void collect(void *pvt, const char *message)
{
    static_cast<std::vector<std::string> *>(pvt)->push_back(message);
}

TEST(Errlog, ListenersReceiveFormattedMessagesUntilRemoved)
{
    std::vector<std::string> a, b;
    errlogAddListener(collect, &a);
    errlogAddListener(collect, &b);
    errlogAddListener(collect, &b); // twice: delivered twice
    errlogPrintfNoConsole("n=%d s=%s\n", 42, "x");
    // The result counts the registrations taken off: 1 for a, 2 for the doubled b, then 0 when
    // none is left.
    EXPECT_EQ(1, errlogRemoveListeners(collect, &a));
    errlogPrintfNoConsole("after %s\n", "a left");
    EXPECT_EQ(2, errlogRemoveListeners(collect, &b));
    EXPECT_EQ(0, errlogRemoveListeners(collect, &b));
    errlogPrintfNoConsole("nobody\n");

    std::vector<std::string> expectedA = {"n=42 s=x\n"};
    std::vector<std::string> expectedB = {"n=42 s=x\n", "n=42 s=x\n", "after a left\n",
                                          "after a left\n"};
    EXPECT_EQ(expectedA, a);
    EXPECT_EQ(expectedB, b);
}

// The two events hold the new thread at a known point. name and isCurrent are written before
// started is signalled and read after it has been waited for, which is why they can be plain
// fields.
class RecordingRunable : public epicsThreadRunable {
public:
    void run() override
    {
        name = epicsThreadGetNameSelf();
        isCurrent = thread && thread->isCurrentThread();
        started.signal();
        proceed.wait();
        finished = true;
    }
    // Must be set before the thread starts; if left null, isCurrent stays false.
    epicsThread *thread = nullptr;
    std::string name;
    bool isCurrent = false;
    std::atomic<bool> finished{false};
    epicsEvent started;
    epicsEvent proceed;
};

TEST(EpicsThread, StartRunsTheBodyAndExitWaitWaitsForIt)
{
    // Declared before thread and so destroyed after it, since the thread runs this object's run().
    RecordingRunable body;
    epicsThread thread(body, "platThread", epicsThreadGetStackSize(epicsThreadStackSmall),
                       epicsThreadPriorityLow);
    body.thread = &thread;
    EXPECT_TRUE(thread.exitWait(0.0)); // never started: nothing to wait for
    thread.start();
    body.started.wait();
    EXPECT_EQ("platThread", body.name);
    EXPECT_TRUE(body.isCurrent);
    EXPECT_FALSE(thread.isCurrentThread());
    EXPECT_FALSE(thread.exitWait(0.01)); // run() is still waiting for proceed
    body.proceed.signal();
    thread.exitWait();
    EXPECT_TRUE(body.finished);
    EXPECT_TRUE(thread.exitWait(0.0));
    EXPECT_STREQ("_main_", epicsThreadGetNameSelf());
}

/* Busy-waits (no sleep) until at least us microseconds have passed. */
void spinFor(double us)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

double elapsedUs(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

TEST(PerfMeasure, StatisticsFollowTheMeasuredIntervals)
{
    initPerfMeasure();
    initPerfMeasure(); // harmless twice
    PerfMeasure *h = makePerfMeasure("platPerfStats", "three intervals");
    ASSERT_NE(nullptr, h);
    EXPECT_STREQ("platPerfStats", getPerfMeasureName(h));
    EXPECT_STREQ("three intervals", getPerfMeasureDescription(h));
    EXPECT_EQ(h, findPerfMeasure("platPerfStats"));

    std::vector<double> lasts;
    // This order makes last, min and max three different intervals: about 200, 100 and 300
    // microseconds. Mixing up two of them would fail the checks below.
    const double spins[] = {300.0, 100.0, 200.0};
    for (double spin : spins) {
        auto t0 = std::chrono::steady_clock::now();
        startPerfMeasure(h);
        spinFor(spin);
        endPerfMeasure(h);
        double outer = elapsedUs(t0);
        ASSERT_EQ(0, calcPerfMeasure(h));
        PerfMeasureStats s;
        ASSERT_EQ(0, getPerfMeasureStats(h, &s));
        // The interval holds the spin and lies within what the test saw around it.
        EXPECT_GE(s.lastUs, spin);
        EXPECT_LE(s.lastUs, outer);
        lasts.push_back(s.lastUs);
    }
    PerfMeasureStats s;
    getPerfMeasureStats(h, &s);
    EXPECT_EQ(3ul, s.count);
    EXPECT_DOUBLE_EQ(*std::min_element(lasts.begin(), lasts.end()), s.minUs);
    EXPECT_DOUBLE_EQ(*std::max_element(lasts.begin(), lasts.end()), s.maxUs);
    EXPECT_DOUBLE_EQ((lasts[0] + lasts[1] + lasts[2]) / 3.0, s.meanUs);
    EXPECT_DOUBLE_EQ(lasts[2], s.lastUs);

    resetPerfMeasure(h);
    getPerfMeasureStats(h, &s);
    EXPECT_EQ(0ul, s.count);
    EXPECT_EQ(0.0, s.maxUs);
}

TEST(PerfMeasure, OnlyCompleteStartEndPairsAreFoldedIn)
{
    PerfMeasure *h = makePerfMeasure("platPerfPairs", "");
    PerfMeasureStats s;
    EXPECT_EQ(-1, calcPerfMeasure(h)); // nothing measured
    endPerfMeasure(h);                 // no start: ignored
    EXPECT_EQ(-1, calcPerfMeasure(h));
    startPerfMeasure(h);
    EXPECT_EQ(-1, calcPerfMeasure(h)); // started, not ended
    endPerfMeasure(h);
    EXPECT_EQ(0, calcPerfMeasure(h));
    EXPECT_EQ(-1, calcPerfMeasure(h)); // the same interval is not counted twice
    getPerfMeasureStats(h, &s);
    EXPECT_EQ(1ul, s.count);
    EXPECT_EQ(-1, getPerfMeasureStats(nullptr, &s));
    startPerfMeasure(nullptr); // null handles are ignored
    EXPECT_EQ(-1, calcPerfMeasure(nullptr));
}

// One thread's start or end can fall between the other's, so the number of completed intervals is
// not fixed at 4000. Counting the calls that returned 0 gives the figure that count must match.
TEST(PerfMeasure, OneHandleIsSafeFromSeveralThreads)
{
    PerfMeasure *h = makePerfMeasure("platPerfThreads", "");
    std::atomic<int> folded{0};
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            startPerfMeasure(h);
            endPerfMeasure(h);
            if (calcPerfMeasure(h) == 0)
                ++folded;
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    PerfMeasureStats s;
    getPerfMeasureStats(h, &s);
    EXPECT_EQ(static_cast<unsigned long>(folded.load()), s.count);
    EXPECT_GE(s.count, 1ul);
    EXPECT_LE(s.minUs, s.maxUs);
}

TEST(PerfMeasure, ShowWritesOneLinePerMeasurement)
{
    makePerfMeasure("platPerfShow", "shown here");
    std::vector<std::string> lines;
    perfMeasureRegister();
    {
        StdoutCapture out;
        ASSERT_EQ(0, iocshCmd("perfMeasureShow platPerfShow"));
        lines = out.lines();
    }
    std::vector<std::string> expected = {
        "platPerfShow: count=0 last=0.0 min=0.0 max=0.0 mean=0.0 us (shown here)"};
    EXPECT_EQ(expected, lines);
}

TEST(EpicsString, EscapesTranslateBothWays)
{
    struct Case {
        const char *escaped;
        // A std::string and not a pointer, because raw text may hold a NUL: \x41 is A, \102 is
        // octal for B and \0 is NUL, three characters in all.
        std::string raw;
    } cases[] = {
        {"plain", "plain"},
        {"a\\tb\\n", "a\tb\n"},
        {"q\\\"x\\\\", "q\"x\\"},
        {"\\x41\\102\\0", std::string("AB\0", 3)},
        {"trailing\\", "trailing\\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.escaped);
        char buf[64];
        int n = epicsStrnRawFromEscaped(buf, sizeof buf, c.escaped, std::string(c.escaped).size());
        EXPECT_EQ(c.raw, std::string(buf, static_cast<size_t>(n)));
    }
    char small[4];
    // The result is the full length of 6, not the 3 characters that fit beside the terminator, so
    // a caller can detect a cut by comparing it with the buffer size.
    EXPECT_EQ(6, epicsStrnRawFromEscaped(small, sizeof small, "abcdef", 6));
    EXPECT_STREQ("abc", small); // cut and terminated
    char out[32];
    // Five raw characters become ten: the tab and the quote take two each, and the byte 1 takes
    // four as \x01.
    epicsStrnEscapedFromRaw(out, sizeof out, "a\tb\"\x01", 5);
    EXPECT_STREQ("a\\tb\\\"\\x01", out);
}

TEST(EpicsString, GlobAndCaseInsensitiveComparisons)
{
    // A pattern must cover the whole string: x? leaves the last l of xll over and fails.
    struct Case {
        const char *str;
        const char *pattern;
        int match;
    } cases[] = {
        {"NDSORANConfigure", "NDSORAN*", 1}, {"xll", "x?l", 1}, {"xll", "x?", 0},
        {"", "*", 1},                        {"abc", "*c*", 1}, {"abc", "a*d", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.match, epicsStrGlobMatch(c.str, c.pattern)) << c.str << " " << c.pattern;
    EXPECT_EQ(0, epicsStrCaseCmp("Port", "pORT"));
    // In ASCII, B (66) sorts before a (97), so a negative result needs case to be ignored.
    EXPECT_LT(epicsStrCaseCmp("a", "B"), 0);
    EXPECT_EQ(0, epicsStrnCaseCmp("abcX", "ABCy", 3));
}

} // namespace
