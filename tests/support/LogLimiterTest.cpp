// Lines that outside input causes: SORAN_DP_LIMITED and its per-site limiter. At most
// LINES_PER_SECOND lines of a call site a second; the rest counted and told in one line
// when the site's next line passes or the second has ended; the info and debug levels
// unlimited; nothing evaluated while the level hides the line; threads at once.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BeamTestSupport.h"
#include "Log.h"
#include "TestSupport.h"

namespace {

using soran::LogLimiter;

/* Seconds no monotonic clock reaches while the tests run: the writer's look at the
 * limiters (at the real clock) never finds these seconds ended. */
unsigned long long farSecond(unsigned long long offset)
{
    static const unsigned long long base = LogLimiter::currentSecond() + 1000000000ull;
    return base + offset;
}

/* Limiters live as long as the program: the writer keeps those that suppressed a line. */
LogLimiter &warnLimiter()
{
    static LogLimiter limiter("/any/folder/Sender.cpp", 42, Log::dpWarn);
    return limiter;
}

/* Ten a second pass; the 11th and later are suppressed until a later second, whose first
 * line follows the line telling the number; a second's report comes once. */
TEST(LogLimiter, TenLinesASecondPassAndTheRestAreToldOnce)
{
    const unsigned long long before = Log::consoleCounts().suppressed;
    LogLimiter &limiter = warnLimiter();
    std::vector<std::string> lines;
    int admittedTotal = 0, callsTotal = 0;
    {
        StdoutCapture capture;
        struct Call {
            unsigned long long second;
            int calls;
            int admitted;
            long long reportBefore; /* -1: none */
        };
        const Call steps[] = {
            {100, 25, 10, 100}, // 15 suppressed; second 100 has not ended: no report
            {100, 1, 0, -1},    // 16
            {101, 1, 1, -1},    // a new second: "16 lines", then this line
            {101, 12, 9, 102},  // 10 in 101 with the one before; 3 suppressed, told when 101 has ended
            {101, 0, 0, 103},   // told once only
            {105, 3, 3, -1},    // nothing suppressed before: no report
            {100, 12, 7, -1},   // a clock a thread read earlier counts in the current second (105)
        };
        int number = 0;
        for (const Call &c : steps) {
            int admitted = 0;
            for (int i = 0; i < c.calls; ++i) {
                if (limiter.admitAt(farSecond(c.second))) {
                    ++admitted;
                    Log::getInstance() << Log::flagGlobal << Log::dpNone << "line " << number << Log::dp;
                }
                ++number;
            }
            EXPECT_EQ(admitted, c.admitted) << "at second " << c.second;
            admittedTotal += admitted;
            callsTotal += c.calls;
            if (c.reportBefore >= 0)
                limiter.reportEndedBefore(farSecond(static_cast<unsigned long long>(c.reportBefore)));
        }
        lines = capture.untimedLines();
    }
    const std::vector<std::string> expected = [] {
        std::vector<std::string> e;
        for (int i = 0; i < 10; ++i)
            e.push_back("line " + std::to_string(i));
        e.push_back("WARN: Sender.cpp:42: 16 lines like it suppressed in the last second");
        e.push_back("line 26");
        for (int i = 27; i < 36; ++i)
            e.push_back("line " + std::to_string(i));
        e.push_back("WARN: Sender.cpp:42: 3 lines like it suppressed in the last second");
        for (int i = 39; i < 42; ++i)
            e.push_back("line " + std::to_string(i));
        for (int i = 42; i < 49; ++i)
            e.push_back("line " + std::to_string(i));
        return e;
    }();
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(admittedTotal, 30);
    EXPECT_EQ(Log::consoleCounts().suppressed - before, static_cast<unsigned long long>(callsTotal - admittedTotal));
}

/* The line's word is the site's level; the info and debug levels are not limited. */
TEST(LogLimiter, LevelsNameTheReportAndInfoAndDebugAreNotLimited)
{
    static LogLimiter fatal("Fatal.cpp", 1, Log::dpFatal), error("x/Error.cpp", 2, Log::dpError),
        none("None.cpp", 3, Log::dpNone), info("Info.cpp", 4, Log::dpInfo), debug("Debug.cpp", 5, Log::dpDebug);
    const struct {
        LogLimiter *limiter;
        int admitted; /* of 1000 calls in one second */
        const char *report;
    } cases[] = {
        {&fatal, 10, "FATAL: Fatal.cpp:1: 990 lines like it suppressed in the last second"},
        {&error, 10, "ERROR: Error.cpp:2: 990 lines like it suppressed in the last second"},
        {&none, 10, "WARN: None.cpp:3: 990 lines like it suppressed in the last second"},
        {&info, 1000, nullptr},
        {&debug, 1000, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limiter->file());
        StdoutCapture capture;
        int admitted = 0;
        for (int i = 0; i < 1000; ++i)
            admitted += c.limiter->level() > Log::dpWarn ? c.limiter->admit() : c.limiter->admitAt(farSecond(200));
        c.limiter->reportEndedBefore(farSecond(201));
        EXPECT_EQ(admitted, c.admitted);
        const std::vector<std::string> lines = capture.untimedLines();
        if (c.report)
            EXPECT_EQ(lines, std::vector<std::string>{c.report});
        else
            EXPECT_TRUE(lines.empty());
    }
}

/* One call site of the macro, as the receivers and the plugin use it. */
std::atomic<int> floodEvaluations(0);
void flood(int thread, int i)
{
    SORAN_DP_LIMITED(flagPDX, dpWarn) << "WARN: flood " << thread << " " << i << " " << ++floodEvaluations
                                      << Log::dp;
}

void floodInfo(int i)
{
    SORAN_DP_LIMITED(flagPDX, dpInfo) << "INFO: flood " << i << Log::dp;
}

/* While the level hides the line nothing is evaluated and nothing counted. */
TEST(LogLimiter, AHiddenLineEvaluatesNothingAndIsNotCounted)
{
    LogLevels levels(Log::flagPDX, Log::dpError);
    const unsigned long long before = Log::consoleCounts().suppressed;
    floodEvaluations = 0;
    StdoutCapture capture;
    for (int i = 0; i < 100; ++i)
        flood(0, i);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(floodEvaluations, 0);
    EXPECT_EQ(Log::consoleCounts().suppressed, before);
}

/* The info level shows every line of a burst. */
TEST(LogLimiter, TheInfoLevelShowsEveryLine)
{
    LogLevels levels(Log::flagPDX, Log::dpInfo);
    StdoutCapture capture;
    for (int i = 0; i < 300; ++i)
        floodInfo(i);
    const std::vector<std::string> lines = capture.untimedLines();
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines[299], "INFO: flood 299");
}

/* Threads flood one call site on the real clock: the first lines of the burst pass, at
 * most ten a second, and every line is either shown or told in a "suppressed" line,
 * which the writer writes soon after the second ended. A suppressed line evaluates
 * none of its arguments. */
TEST(LogLimiter, ThreadsFloodingOneSiteShowTheFirstLinesAndTellTheRest)
{
    LogLevels levels(Log::flagPDX, Log::dpWarn);
    const int threads = 4, calls = 5000;
    const Log::ConsoleCounts before = Log::consoleCounts();
    floodEvaluations = 0;
    const unsigned long long firstSecond = LogLimiter::currentSecond();
    std::vector<std::string> lines;
    {
        StdoutCapture capture;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t] {
                for (int i = 0; i < calls; ++i)
                    flood(t, i);
            });
        for (std::thread &w : workers)
            w.join();
        const unsigned long long lastSecond = LogLimiter::currentSecond();
        // Every suppressed line told: the writer looks once the last second has ended.
        EXPECT_TRUE(waitFor([&] {
            const Log::ConsoleCounts now = Log::consoleCounts();
            return now.suppressedReported - before.suppressedReported == now.suppressed - before.suppressed;
        }));
        lines = capture.untimedLines();
        const unsigned long long seconds = lastSecond - firstSecond + 1;
        int shown = 0;
        unsigned long long told = 0;
        for (const std::string &line : lines) {
            unsigned long long k = 0;
            if (line.compare(0, 12, "WARN: flood ") == 0)
                ++shown;
            else if (std::sscanf(line.c_str(), "WARN: LogLimiterTest.cpp:%*d: %llu lines like it suppressed", &k) == 1)
                told += k;
            else
                ADD_FAILURE() << "unexpected line: " << line;
        }
        EXPECT_GE(shown, LogLimiter::LINES_PER_SECOND);
        // Ten in each second the burst reached, at the most.
        EXPECT_LE(shown, static_cast<int>(LogLimiter::LINES_PER_SECOND * seconds));
        EXPECT_EQ(static_cast<unsigned long long>(shown) + told, static_cast<unsigned long long>(threads * calls));
        EXPECT_EQ(floodEvaluations, shown);
    }
}

} // namespace
