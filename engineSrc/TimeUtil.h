#ifndef SORAN_TIMEUTIL_H
#define SORAN_TIMEUTIL_H

#include <string>
#include <vector>

#include <epicsTime.h>

namespace soran {

/* An EPICS time stamp with the arithmetic that turns two clock readings into an
 * elapsed time. Results of the arithmetic may carry exactly 1,000,000,000 ns. */
class Time {
public:
    Time();
    Time(const Time &other);
    Time &operator=(const Time &other);

    Time operator+(Time other);
    /* this - other, defined for this >= other. */
    Time operator-(Time other);

    /* Seconds * 1000 + ns / 1e6, in signed 32-bit arithmetic (wraps past ~24.8 days). */
    long toMillis();
    /* Seconds * 1e6 + ns / 1000, in signed 32-bit arithmetic (wraps past ~2147 s). */
    long toMicros();

    void now();
    void show();

    epicsTimeStamp _time;
};

/* A named stopwatch with a window of the most recent durations (microseconds).
 * Not locked: one thread at a time. Allocation-free after construction. */
class TimeAverage {
public:
    /* samples: window size, at least 1 (a smaller value is taken as 1). */
    TimeAverage(int samples, std::string name);
    ~TimeAverage();
    TimeAverage(const TimeAverage &) = delete;
    TimeAverage &operator=(const TimeAverage &) = delete;

    /* Opens a measurement; an open one is abandoned and counted as a false start. */
    void start();
    /* Opens a measurement without counting a false start. */
    void restart();
    /* Closes the open measurement and returns its duration; -1 (counted) when none is open. */
    long end();

    long getMax();
    long getMin();
    long getAverage();
    /* 1,000,000 / average: events per second; 0 while the average is 0. */
    long getRate();

    void show(std::string leadingSpaces);
    /* Resets the statistics; the false-start and above-average counts persist. */
    void clear();

    long getSampleCount() const { return _sampleCount; }
    long getFalseStartCount() const { return _falseStartCount; }
    long getEndFailedCount() const { return _endFailedCount; }
    unsigned long getAboveAverageCount() const { return _aboveAverageCount; }

protected:
    /* Enters one duration as end() does after reading the clock, for a subclass that
     * supplies durations not measured here (replayed or made-up samples). */
    void enterSample(long micros)
    {
        _elapsedTime = micros;
        update();
    }

private:
    void update();

    std::string _name;
    std::vector<long> _buffer;
    int _size;
    int _head;
    int _tail;
    long _maxTime;
    long _minTime;
    long _averageTime;
    long _sum;
    Time _start;
    long _elapsedTime;
    bool _started;
    long _falseStartCount;
    long _sampleCount;
    long _endFailedCount;
    unsigned long _aboveAverageCount;
    bool _full;
};

} // namespace soran

/* The clock types live in namespace soran so that their symbols cannot meet another
 * library's of the same name in an IOC; the names stay usable unqualified. */
using soran::Time;
using soran::TimeAverage;

#endif
