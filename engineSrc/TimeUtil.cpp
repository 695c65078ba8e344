/*
 * Turns pairs of EPICS clock readings into microsecond durations and keeps running statistics over
 * them. A measurement runs from start() or restart() to end(), which subtracts the stored start
 * stamp from a fresh one and hands the result to update(). That step feeds a ring buffer with a
 * running sum, so the average covers the recent window while the maximum and minimum cover
 * everything since construction or clear().
 */
#include "TimeUtil.h"

#include <cstdint>
#include <cstdio>
#include <iostream>

namespace {

const epicsUInt32 nsPerSecond = 1000000000u;
// Starting minimum, 268,435,455; getMin() returns it until a shorter duration is entered.
const long initialMinTime = 0x0FFFFFFF;

/* Two's-complement view of a 32-bit result. */
long toSigned32(uint32_t v)
{
    // The 32-bit step matters where long is 64 bits: 0xFFFFFFFF becomes -1, not 4294967295.
    return static_cast<long>(static_cast<int32_t>(v));
}

} // namespace

Time::Time() : _time{0, 0} {}

Time::Time(const Time &other) : _time(other._time) {}

Time &Time::operator=(const Time &other)
{
    _time = other._time;
    return *this;
}

Time Time::operator+(Time other)
{
    Time result;
    epicsUInt32 n = _time.nsec + other._time.nsec;
    if (n > nsPerSecond) {
        result._time.secPastEpoch = _time.secPastEpoch + other._time.secPastEpoch + 1;
        result._time.nsec = n - nsPerSecond;
    } else {
        result._time.secPastEpoch = _time.secPastEpoch + other._time.secPastEpoch;
        result._time.nsec = n;
    }
    return result;
}

Time Time::operator-(Time other)
{
    Time result;
    epicsUInt32 sec = _time.secPastEpoch - other._time.secPastEpoch;
    epicsUInt32 nsec = _time.nsec;
    // Equal nanoseconds borrow too: 5 s:0 minus 3 s:0 gives 1 s plus 1,000,000,000 ns, which
    // toMicros() still turns into 2,000,000.
    if (other._time.nsec >= nsec) {
        sec -= 1;
        nsec += nsPerSecond;
    }
    result._time.secPastEpoch = sec;
    result._time.nsec = nsec - other._time.nsec;
    return result;
}

long Time::toMillis()
{
    // Wrap-around of the 32-bit arithmetic is intended.
    return toSigned32(_time.secPastEpoch * 1000u + _time.nsec / 1000000u);
}

long Time::toMicros()
{
    // Wrap-around of the 32-bit arithmetic is intended.
    return toSigned32(_time.secPastEpoch * 1000000u + _time.nsec / 1000u);
}

void Time::now()
{
    epicsTimeGetCurrent(&_time);
}

void Time::show()
{
    std::cout << _time.secPastEpoch << ":" << _time.nsec << std::endl;
}

// The window size is clamped for both the buffer and _size, because update() takes indexes modulo
// _size and getAverage() divides by it.
TimeAverage::TimeAverage(int samples, std::string name)
    : _name(std::move(name)), _buffer(static_cast<size_t>(samples > 0 ? samples : 1), 0),
      _size(samples > 0 ? samples : 1), _head(0), _tail(0), _maxTime(0), _minTime(initialMinTime),
      _averageTime(0), _sum(0), _elapsedTime(0), _started(false), _falseStartCount(0),
      _sampleCount(0), _endFailedCount(0), _aboveAverageCount(0), _full(false)
{
}

TimeAverage::~TimeAverage() = default;

void TimeAverage::start()
{
    if (_started)
        ++_falseStartCount;
    _start.now();
    _started = true;
}

void TimeAverage::restart()
{
    _start.now();
    _started = true;
}

long TimeAverage::end()
{
    if (!_started) {
        ++_endFailedCount;
        return -1;
    }
    Time now;
    now.now();
    _elapsedTime = (now - _start).toMicros();
    update();
    _started = false;
    return _elapsedTime;
}

void TimeAverage::update()
{
    long e = _elapsedTime;
    if (e > _maxTime)
        _maxTime = e;
    if (e < _minTime)
        _minTime = e;
    // Drop the oldest duration from the sum before its slot is reused. Until the window fills,
    // _tail stays on slot 0, which still holds zero, so nothing is lost. With three slots, samples
    // land in 1, 2, 0, and the fourth replaces the first in slot 1.
    _sum -= _buffer[static_cast<size_t>(_tail)];
    _head = (_head + 1) % _size;
    if (_head == _tail) {
        _full = true;
        _tail = (_tail + 1) % _size;
    }
    _buffer[static_cast<size_t>(_head)] = e;
    _sum += e;
    ++_sampleCount;
    // The average already includes e: nine samples of 100 and one of 1000 average 190, and 1000
    // exceeds 950, so it counts.
    if (_full && e > 5 * getAverage())
        ++_aboveAverageCount;
}

long TimeAverage::getMax()
{
    return _maxTime;
}

long TimeAverage::getMin()
{
    return _minTime;
}

long TimeAverage::getAverage()
{
    // Before the window is full, _head equals the number of samples entered, so it serves as the
    // divisor.
    if (_full)
        _averageTime = _sum / _size;
    else if (_head == 0)
        return 0;
    else
        _averageTime = _sum / _head;
    return _averageTime;
}

long TimeAverage::getRate()
{
    long average = getAverage();
    if (average == 0)
        return 0;
    // Integer division: an average of 300 gives 3333, and one above 1,000,000 gives 0.
    return 1000000 / average;
}

void TimeAverage::show(std::string leadingSpaces)
{
    long average = getAverage();
    std::cout << leadingSpaces << "--- " << _name << " ---" << std::endl;
    std::cout << leadingSpaces << "  average: " << average << " usec (samples=" << _size
              << ", samples=" << _sampleCount << ", fs=" << _falseStartCount
              << ", end fail=" << _endFailedCount << ")" << std::endl;
    std::cout << leadingSpaces << "  max:     " << _maxTime << " usec (above average: "
              << _aboveAverageCount << ")" << std::endl;
    std::cout << leadingSpaces << "  min:     " << _minTime << " usec" << std::endl;
}

void TimeAverage::clear()
{
    _head = 0;
    _tail = 0;
    _maxTime = 0;
    _averageTime = 0;
    _sum = 0;
    _elapsedTime = 0;
    _sampleCount = 0;
    _endFailedCount = 0;
    _minTime = initialMinTime;
    _started = false;
    _full = false;
    // The slots must be zeroed along with _sum, since update() subtracts the slot at _tail even
    // before the window fills.
    for (long &slot : _buffer)
        slot = 0;
}
