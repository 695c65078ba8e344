// Time arithmetic and the TimeAverage window statistics.

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TimeUtil.h"

namespace {

// Fields go in exactly as given, with no normalising, so cases can start from 1000000000 ns, a
// value the arithmetic itself can produce.
Time at(epicsUInt32 sec, epicsUInt32 nsec)
{
    Time t;
    t._time.secPastEpoch = sec;
    t._time.nsec = nsec;
    return t;
}

/* ---- Time ---- */

struct SumCase {
    // Two operands, then the raw fields expected in the result; the same instant split differently
    // between seconds and nanoseconds would fail.
    epicsUInt32 aSec, aNsec, bSec, bNsec;
    epicsUInt32 sec, nsec;
};

// The carry happens once, and only if the nanosecond sum exceeds 1000000000: 600000000 + 400000001
// carries one second and leaves 1 ns, while 1000000000 + 1000000000 carries one second and still
// leaves 1000000000. Code using a sum must therefore accept a nanosecond field equal to a full
// second.
TEST(TimeTest, AdditionCarriesOnlyPastOneSecond)
{
    const SumCase cases[] = {
        {1, 200, 2, 300, 3, 500},
        {1, 600000000, 2, 400000000, 3, 1000000000}, // exactly one second: not carried
        {1, 600000000, 2, 400000001, 4, 1},
        {0, 999999999, 0, 999999999, 1, 999999998},
        {0, 1000000000, 0, 1000000000, 1, 1000000000}, // two results of the arithmetic
        {4294967295u, 0, 1, 0, 0, 0},                  // seconds wrap in 32 bits
    };
    for (const SumCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.aSec << "." << c.aNsec << " + " << c.bSec << "." << c.bNsec);
        Time sum = at(c.aSec, c.aNsec) + at(c.bSec, c.bNsec);
        EXPECT_EQ(sum._time.secPastEpoch, c.sec);
        EXPECT_EQ(sum._time.nsec, c.nsec);
    }
}

// The expected raw fields come first, then what both conversions make of that same difference.
struct DifferenceCase {
    epicsUInt32 aSec, aNsec, bSec, bNsec;
    epicsUInt32 sec, nsec;
    long micros, millis;
};

// A borrow takes one second and adds 1000000000 ns whenever the left nanoseconds are less than or
// equal to the right ones. For 7.0 - 7.0 the seconds wrap to 4294967295, yet the conversions still
// give 0: in 32 bits the wrapped second counts as -1000000 us, and the 1000000000 ns add 1000000
// us back.
TEST(TimeTest, SubtractionBorrowsWhenNanosecondsAreNotLarger)
{
    const DifferenceCase cases[] = {
        // equal nanoseconds borrow: (1 s, 1e9 ns), the same instant as 2 s
        {5, 300, 3, 300, 1, 1000000000, 2000000, 2000},
        {5, 200, 3, 100, 2, 100, 2000000, 2000},
        // 1 s + 999,999,900 ns = 1,999,999.9 us, truncated
        {5, 100, 3, 200, 1, 999999900, 1999999, 1999},
        {7, 0, 7, 0, 4294967295u, 1000000000, 0, 0}, // zero: -1 s + 1e9 ns
        {10, 999999999, 10, 0, 0, 999999999, 999999, 999},
    };
    for (const DifferenceCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.aSec << "." << c.aNsec << " - " << c.bSec << "." << c.bNsec);
        Time d = at(c.aSec, c.aNsec) - at(c.bSec, c.bNsec);
        EXPECT_EQ(d._time.secPastEpoch, c.sec);
        EXPECT_EQ(d._time.nsec, c.nsec);
        EXPECT_EQ(d.toMicros(), c.micros);
        EXPECT_EQ(d.toMillis(), c.millis);
    }
}

// The expected value is a long, but the conversions wrap at 32 bits even where long is wider,
// hence the negative entries.
struct ConversionCase {
    const char *what;
    epicsUInt32 sec, nsec;
    long value;
};

// Nanoseconds below a full microsecond are dropped, so 1 ns gives 0. The limit is 2147 s + 483647
// us = 2147483647; longer spans come back wrapped, and may look like a plausible positive number,
// as 5000 s does.
TEST(TimeTest, MicrosecondsWrapInSigned32Bits)
{
    const ConversionCase cases[] = {
        {"1 ns", 0, 1, 0},
        {"1 us", 0, 1000, 1},
        {"largest exact", 2147, 483647000, 2147483647},
        // 2,147,483,648 - 2^32
        {"one past", 2147, 483648000, -2147483648L},
        // 2,148,000,000 - 4,294,967,296
        {"2148 s", 2148, 0, -2146967296L},
        // 5,000,000,000 - 4,294,967,296 (the product itself wraps)
        {"5000 s", 5000, 0, 705032704L},
        // 4,294,000,000 fits 32 unsigned bits; as signed: 4,294,000,000 - 2^32
        {"4294 s", 4294, 0, -967296L},
    };
    for (const ConversionCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(at(c.sec, c.nsec).toMicros(), c.value);
    }
}

// A nanosecond field holding a full second counts in full: 3 * 1000 + 1000 = 4000. The wrap comes
// after about 24.8 days, against about 35.8 minutes for microseconds.
TEST(TimeTest, MillisecondsWrapInSigned32Bits)
{
    const ConversionCase cases[] = {
        {"999,999 ns", 0, 999999, 0},
        {"1 ms", 0, 1000000, 1},
        {"1e9 ns", 3, 1000000000, 4000},
        // 2,147,483 s * 1000 + 647 = 2^31 - 1
        {"largest exact", 2147483, 647000000, 2147483647},
        {"one past", 2147483, 648000000, -2147483648L},
        // 2,147,484,000 - 4,294,967,296
        {"24.86 days", 2147484, 0, -2147483296L},
        // 4,294,968 s * 1000 = 4,294,968,000 - 2^32 = 704
        {"49.7 days", 4294968, 0, 704},
    };
    for (const ConversionCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(at(c.sec, c.nsec).toMillis(), c.value);
    }
}

// The nanoseconds are not zero-padded, so 5:300 means 5 s and 300 ns, not 5.3 s. Seconds print
// unsigned, so a wrapped -1 shows as 4294967295.
TEST(TimeTest, ShowPrintsSecondsColonNanoseconds)
{
    StdoutCapture out;
    at(5, 300).show();
    at(4294967295u, 1000000000).show();
    EXPECT_EQ(out.text(), "5:300\n4294967295:1000000000\n");
}

TEST(TimeTest, NowFollowsTheClockAndCopiesKeepTheValue)
{
    Time first;
    first.now();
    Time second(first);
    EXPECT_EQ(second._time.secPastEpoch, first._time.secPastEpoch);
    EXPECT_EQ(second._time.nsec, first._time.nsec);
    // A clock reading stays below a full second, unlike the results of the arithmetic above.
    EXPECT_LT(first._time.nsec, 1000000000u);
    second.now();
    // Two equal readings are fine here: their difference is the borrowed form of zero, which
    // converts to 0. A clock set back between the readings would fail this.
    EXPECT_GE((second - first).toMicros(), 0);
}

/* ---- TimeAverage ---- */

// Takes durations handed to it instead of measuring them.
class FedTimeAverage : public TimeAverage {
public:
    using TimeAverage::TimeAverage;
    // Bypassing start() and end() leaves the false start and failed end counts alone and makes the
    // averages exact.
    void feed(long micros) { enterSample(micros); }
};

// The capture has to exist before show() prints, and its text is read while it is still in place.
std::string shown(TimeAverage &average, const std::string &indent)
{
    StdoutCapture out;
    average.show(indent);
    return out.text();
}

// The minimum starts high rather than at 0 so that a first sample can lower it. In the shown text
// the first "samples" is the window size and the second the number of samples entered; the two
// end() calls without a start give "end fail=2".
TEST(TimeAverageTest, FreshInstance)
{
    FedTimeAverage average(3, "fresh");
    EXPECT_EQ(average.getAverage(), 0);
    EXPECT_EQ(average.getRate(), 0);
    EXPECT_EQ(average.getMax(), 0);
    EXPECT_EQ(average.getMin(), 268435455);
    EXPECT_EQ(average.end(), -1);
    EXPECT_EQ(average.end(), -1);
    EXPECT_EQ(shown(average, ""), "--- fresh ---\n"
                                  "  average: 0 usec (samples=3, samples=0, fs=0, end fail=2)\n"
                                  "  max:     0 usec (above average: 0)\n"
                                  "  min:     268435455 usec\n");
}

// The second field is the average expected right after the sample; the rate test reuses it for the
// expected rate.
struct Step {
    long sample;
    long average;
};

TEST(TimeAverageTest, WindowOfThreeHoldsTheLastThreeSamples)
{
    FedTimeAverage average(3, "three");
    const Step steps[] = {
        {10, 10},  // 10 / 1
        {20, 15},  // 30 / 2
        {30, 20},  // 60 / 3, window full
        {40, 30},  // (20 + 30 + 40) / 3
        {5, 25},   // (30 + 40 + 5) / 3
        {1, 15},   // (40 + 5 + 1) / 3 = 15.33
    };
    // Checking after each sample shows the eviction: the fourth drops the 10, so the sum goes from
    // 60 to 90 and the average to 30.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.sample);
        average.feed(s.sample);
        EXPECT_EQ(average.getAverage(), s.average);
    }
    EXPECT_EQ(average.getSampleCount(), 6);
    EXPECT_EQ(average.getMax(), 40);
    EXPECT_EQ(average.getMin(), 1);
    EXPECT_EQ(average.getAboveAverageCount(), 0u);
}

// An error in dropping old samples would add up over this many wraps. The minimum stays 0 although
// that sample left the window long ago: the extremes and the sample count cover more than the
// window.
TEST(TimeAverageTest, WindowStaysExactOverManyWraps)
{
    FedTimeAverage average(3, "wraps");
    for (long i = 0; i < 1000; ++i)
        average.feed(i);
    EXPECT_EQ(average.getAverage(), 998); // (997 + 998 + 999) / 3
    EXPECT_EQ(average.getSampleCount(), 1000);
    EXPECT_EQ(average.getMin(), 0);
    EXPECT_EQ(average.getMax(), 999);
}

struct AboveCase {
    const char *what;
    int size;
    int fill;       // samples of fillValue first
    long fillValue;
    long last;
    long average;   // after the last sample
    unsigned long above;
};

// A sample counts when the window is full and it is strictly greater than five times the truncated
// average. Truncation matters: with 541 the exact average 108.82 would give a limit of 544.1 and
// no count, but 108 * 5 = 540 gives one.
TEST(TimeAverageTest, AboveAverageCountsAgainstTheWindowIncludingTheSample)
{
    const AboveCase cases[] = {
        // window 10, 10, 100: 120 / 3 = 40; 100 is not above 200
        {"size 3, 10 10 10 100", 3, 3, 10, 100, 40, 0},
        // (49 * 100 + 600) / 50 = 110; 600 > 550
        {"size 50, 600 after 100s", 50, 50, 100, 600, 110, 1},
        // (49 * 100 + 540) / 50 = 108.8 -> 108; 540 is not above 540
        {"size 50, 540 after 100s", 50, 50, 100, 540, 108, 0},
        // (49 * 100 + 541) / 50 = 108.82 -> 108; 541 > 540
        {"size 50, 541 after 100s", 50, 50, 100, 541, 108, 1},
        // window not full yet (11 of 50): never counted
        {"size 50, not full", 50, 10, 1, 1000, 91, 0},
        // the 50th sample fills the window and is counted: (49 + 1000) / 50 = 20
        {"size 50, filling sample", 50, 49, 1, 1000, 20, 1},
        // size 1: the average is the sample itself
        {"size 1", 1, 1, 1, 1000000, 1000000, 0},
    };
    for (const AboveCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new instance for each case, so that no count carries over.
        FedTimeAverage average(c.size, c.what);
        for (int i = 0; i < c.fill; ++i)
            average.feed(c.fillValue);
        average.feed(c.last);
        EXPECT_EQ(average.getAverage(), c.average);
        EXPECT_EQ(average.getAboveAverageCount(), c.above);
    }
}

// Each sample evicts its predecessor, and none can exceed five times itself; 0 is not above 0
// either. The maximum outlives its sample's stay in the window.
TEST(TimeAverageTest, SizeOneAveragesTheLastSample)
{
    FedTimeAverage average(1, "one");
    for (long sample : {7L, 1L, 100000L, 0L, 3L}) {
        SCOPED_TRACE(sample);
        average.feed(sample);
        EXPECT_EQ(average.getAverage(), sample);
    }
    EXPECT_EQ(average.getAboveAverageCount(), 0u);
    EXPECT_EQ(average.getMax(), 100000);
    EXPECT_EQ(average.getMin(), 0);
}

// The division truncates, so an average above 1000000 us gives rate 0. An average of 0 also gives
// 0 instead of dividing by zero.
TEST(TimeAverageTest, RateIsOneMillionOverTheAverage)
{
    const Step cases[] = {{20000, 50}, {3, 333333}, {7, 142857}, {1000001, 0}, {1, 1000000}, {0, 0}};
    for (const Step &c : cases) {
        SCOPED_TRACE(c.sample);
        FedTimeAverage average(50, "rate");
        average.feed(c.sample);
        EXPECT_EQ(average.getRate(), c.average);
    }
}

TEST(TimeAverageTest, FalseStartsAndFailedEndsAreCounted)
{
    TimeAverage average(50, "starts");
    Time before;
    before.now();
    average.start();
    // Let the clock move on, so that a measurement from the first start would be longer.
    Time spin;
    // At least 2000 us pass here, so a measurement still running from the first start would
    // overshoot the upper bound checked below.
    do
        spin.now();
    while ((spin - before).toMicros() < 2000);
    // Read before the second start, as "after" is read after the end, so the two readings enclose
    // the measurement.
    Time secondStart;
    secondStart.now();
    average.start();
    long elapsed = average.end();
    Time after;
    after.now();
    EXPECT_GE(elapsed, 0);
    EXPECT_LE(elapsed, (after - secondStart).toMicros()); // measured from the second start
    EXPECT_EQ(average.getFalseStartCount(), 1);
    EXPECT_EQ(average.getSampleCount(), 1);

    average.restart(); // not a false start, even while nothing is open
    average.restart(); // nor while a measurement is open
    EXPECT_GE(average.end(), 0);
    // The successful end closed the measurement, so a second one has nothing to end and is counted
    // as failed.
    EXPECT_EQ(average.end(), -1);
    EXPECT_EQ(average.getFalseStartCount(), 1);
    EXPECT_EQ(average.getEndFailedCount(), 1);
    EXPECT_EQ(average.getSampleCount(), 2);
}

// Clearing resets the average, extremes, sample count and failed ends, while the false start and
// above average counts survive.
TEST(TimeAverageTest, ClearResetsStatisticsButKeepsLifetimeCounts)
{
    FedTimeAverage average(10, "SORAN Processing Time");
    average.start();
    average.start(); // one false start
    average.end();   // one measured sample
    average.end();   // one failed end
    for (int i = 0; i < 9; ++i)
        average.feed(10);
    // This eleventh sample pushes out the measured one, whose duration is unpredictable, so the
    // average is exact.
    average.feed(1000); // window 9 * 10 + 1000: average 109, 1000 > 545
    ASSERT_EQ(average.getAboveAverageCount(), 1u);
    average.start(); // left open: clear closes it
    average.clear();
    EXPECT_EQ(shown(average, "    "), "    --- SORAN Processing Time ---\n"
                                      "      average: 0 usec (samples=10, samples=0, fs=1, end fail=0)\n"
                                      "      max:     0 usec (above average: 1)\n"
                                      "      min:     268435455 usec\n");
    // This failure shows that clear() closed the open measurement, and it is the "end fail=1" in
    // the last text.
    EXPECT_EQ(average.end(), -1);
    // The window starts over: nothing of the earlier samples remains.
    average.feed(9);
    average.feed(3);
    EXPECT_EQ(average.getAverage(), 6);
    EXPECT_EQ(shown(average, ""), "--- SORAN Processing Time ---\n"
                                  "  average: 6 usec (samples=10, samples=2, fs=1, end fail=1)\n"
                                  "  max:     9 usec (above average: 1)\n"
                                  "  min:     3 usec\n");
}

} // namespace
