#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>

#include <errlog.h>

#include "PvData.h"

#define SORAN_LOG_DEFINE_LEVEL(flag, number, variable, name) int variable = 0;
SORAN_LOG_TOPICS(SORAN_LOG_DEFINE_LEVEL)
#undef SORAN_LOG_DEFINE_LEVEL

std::atomic<bool> Log::_allLogToConsole{false};

namespace {

struct Topic {
    int *level;
    const char *name;
};

#define SORAN_LOG_TOPIC_ROW(flag, number, variable, name) {&variable, name},
const Topic topics[Log::LAST_FLAG] = {SORAN_LOG_TOPICS(SORAN_LOG_TOPIC_ROW)};
#undef SORAN_LOG_TOPIC_ROW

// The rows stand in the order of their numbers: topics[n] is topic n.
#define SORAN_LOG_NUMBER(flag, number, variable, name) number,
constexpr int topicNumbers[] = {SORAN_LOG_TOPICS(SORAN_LOG_NUMBER)};
#undef SORAN_LOG_NUMBER
constexpr bool inNumberOrder()
{
    for (int i = 0; i < Log::LAST_FLAG; ++i)
        if (topicNumbers[i] != i)
            return false;
    return true;
}
static_assert(inNumberOrder(), "the topic table stands in the order of the topics' numbers");

const char *const messageHeader = "fac=SORANPlugin ";

/* A value of a message whose formatting is put off, and where in the text it goes. */
struct Piece {
    enum Kind : unsigned char { Signed, Unsigned, Double, Time } kind;
    std::size_t offset;
    union {
        long long sval;
        unsigned long long uval;
        double dval;
        epicsTimeStamp stamp;
    };
};

const int maxPending = 64;

/* The message a thread is building. text holds every text piece; the values in
 * pending[] are formatted into it by materialise() when the message is written. */
struct MessageState {
    Log::LogDebugFlag flag = Log::flagGlobal;
    Log::LogDebugPrintLevel level = Log::dpNone;
    std::string text;
    std::string scratch; // merge buffer of materialise(), kept for its capacity
    int npending = 0;
    Piece pending[maxPending];

    MessageState()
    {
        text.reserve(1024);
        scratch.reserve(1024);
    }
};

// The state lives as long as its thread. Logging from another thread-local
// destructor after ours ran gets a fresh state that is not freed any more.
thread_local MessageState *tlsState __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local bool tlsStateGone __attribute__((tls_model("initial-exec"))) = false;

struct StateOwner {
    std::unique_ptr<MessageState> state;
    ~StateOwner()
    {
        tlsState = nullptr;
        tlsStateGone = true;
    }
};
thread_local StateOwner tlsOwner;

MessageState &createState()
{
    if (tlsStateGone) {
        tlsState = new MessageState;
    } else {
        tlsOwner.state.reset(new MessageState);
        tlsState = tlsOwner.state.get();
    }
    return *tlsState;
}

inline MessageState &state()
{
    MessageState *s = tlsState;
    if (__builtin_expect(s == nullptr, 0))
        return createState();
    return *s;
}

void appendSigned(std::string &out, long long v)
{
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void appendUnsigned(std::string &out, unsigned long long v)
{
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

/* The default stream conversion of a double: 6 significant digits, %g style. */
void appendDouble(std::string &out, double v)
{
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%g", v);
    if (n > 0)
        out.append(buf, static_cast<size_t>(n < static_cast<int>(sizeof buf) ? n : sizeof buf - 1));
}

void appendTime(std::string &out, const epicsTimeStamp &stamp)
{
    char timeString[256];
    size_t n = epicsTimeToStrftime(timeString, sizeof timeString, "[%H:%M:%S] ", &stamp);
    out.append(timeString, n);
}

void format(std::string &out, const Piece &p)
{
    switch (p.kind) {
    case Piece::Signed:
        appendSigned(out, p.sval);
        break;
    case Piece::Unsigned:
        appendUnsigned(out, p.uval);
        break;
    case Piece::Double:
        appendDouble(out, p.dval);
        break;
    case Piece::Time:
        appendTime(out, p.stamp);
        break;
    }
}

/* Formats the recorded values into the text, each at its place. */
void materialise(MessageState &s)
{
    if (s.npending == 0)
        return;
    s.scratch.clear();
    std::size_t pos = 0;
    for (int i = 0; i < s.npending; ++i) {
        const Piece &p = s.pending[i];
        s.scratch.append(s.text, pos, p.offset - pos);
        pos = p.offset;
        format(s.scratch, p);
    }
    s.scratch.append(s.text, pos, std::string::npos);
    s.text.swap(s.scratch);
    s.npending = 0;
}

/* A slot for one more value at the end of the text; a full list is formatted first. */
inline Piece &record(MessageState &s, Piece::Kind kind)
{
    if (__builtin_expect(s.npending == maxPending, 0))
        materialise(s);
    Piece &p = s.pending[s.npending++];
    p.kind = kind;
    p.offset = s.text.size();
    return p;
}

/* "[HH:MM:SS] " of now, as showtime writes it; the characters written (at most size - 1). */
size_t clockPrefix(char *out, size_t size)
{
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    return epicsTimeToStrftime(out, size, "[%H:%M:%S] ", &now);
}

/* Lines of a message of n characters (a line end follows it). */
unsigned long long linesOf(const char *text, size_t n)
{
    return 1 + static_cast<unsigned long long>(std::count(text, text + n, '\n'));
}

/* Writes the pieces to standard output, whole: after a short write the rest follows, a
 * console that takes nothing at the moment (a non-blocking descriptor) is waited for.
 * Anything else (a closed console) ends the write; what it held is lost. What another
 * thread put into stdout's buffer before goes out first. */
void writeOut(struct iovec *pieces, int count)
{
    std::fflush(stdout);
    while (count > 0) {
        const ssize_t n = ::writev(STDOUT_FILENO, pieces, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd fd = {STDOUT_FILENO, POLLOUT, 0};
                ::poll(&fd, 1, -1);
                continue;
            }
            return;
        }
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char *>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
}

void writeOut(const char *text, size_t n)
{
    struct iovec piece = {const_cast<char *>(text), n};
    writeOut(&piece, 1);
}

} // namespace

namespace soran {

/* The limiters that have suppressed a line, for the writer's look once a second. A
 * limiter is pushed once and never leaves (limiters live as long as the program). */
class LogLimiterList {
public:
    static void add(LogLimiter &limiter)
    {
        if (limiter._listed.exchange(true))
            return;
        LogLimiter *head = _head.load(std::memory_order_acquire);
        do
            limiter._next = head;
        while (!_head.compare_exchange_weak(head, &limiter, std::memory_order_release, std::memory_order_acquire));
    }
    static bool empty() { return _head.load(std::memory_order_acquire) == nullptr; }
    static void reportEndedBefore(unsigned long long second)
    {
        for (LogLimiter *l = _head.load(std::memory_order_acquire); l; l = l->_next)
            l->reportEndedBefore(second);
    }

private:
    static std::atomic<LogLimiter *> _head;
};

std::atomic<LogLimiter *> LogLimiterList::_head{nullptr};

} // namespace soran

namespace {

using soran::LogLimiterList;

/*
 * The console queue and its writer thread (see the class comment of Log).
 *
 * The queue is a ring of bytes: _head and _tail count the bytes written and queued since
 * the start (ring index: count modulo the size). Callers copy into [_tail, _head + size)
 * under _mutex; the writer takes [_head, _tail) under _mutex, writes it without the lock
 * (callers never touch those bytes) and then frees it. While _dropping, every message is
 * dropped: so all that the queue holds when the writer takes the drop count came before
 * the gap, and the line about it goes right after those bytes.
 */
class Console {
public:
    static Console &instance()
    {
        // Never destroyed: threads may still log while the process exits.
        static Console *console = new Console;
        return *console;
    }

    /* Queues text and a line end, or drops it; any thread. */
    void put(const char *text, size_t n)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_state == NotStarted)
            start();
        if (_state != Running && _state != Stopping) {
            lock.unlock();
            struct iovec pieces[2] = {{const_cast<char *>(text), n}, {const_cast<char *>("\n"), 1}};
            writeOut(pieces, 2);
            return;
        }
        const size_t size = n + 1;
        if (_dropping || size > _ring.size() - static_cast<size_t>(_tail - _head)) {
            const unsigned long long lines = linesOf(text, n);
            _droppedPending += lines;
            _droppedTotal += lines;
            if (!_dropping) {
                _dropping = true;
                wake();
            }
            return;
        }
        copyIn(text, n);
        copyIn("\n", 1);
        wake();
    }

    void drain()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_state != Running || std::this_thread::get_id() == _thread.get_id())
            return;
        const unsigned long long bytes = _tail, dropped = _droppedTotal;
        _idle.wait(lock, [&] { return _state != Running || (_head >= bytes && _droppedReported >= dropped); });
    }

    unsigned long long droppedTotal()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _droppedTotal;
    }

    /* A limiter was listed: the writer looks at the limiters once a second from now. */
    void limiterListed()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        wake();
    }

    std::atomic<unsigned long long> suppressed{0}, suppressedReported{0};

private:
    enum State { NotStarted, Running, Stopping, Stopped, Direct };

    Console() : _ring(Log::CONSOLE_QUEUE_BYTES)
    {
        pthread_atfork(&Console::beforeFork, &Console::afterForkInParent, &Console::afterForkInChild);
    }

    /* Under _mutex: starts the writer, or writes directly from now on if no thread can be had. */
    void start()
    {
        try {
            _thread = std::thread(&Console::run, this);
            _state = Running;
            static bool registered = false;
            if (!registered) {
                registered = true;
                std::atexit(&Console::atExit);
            }
        } catch (const std::exception &) {
            _state = Direct;
        }
    }

    /* Under _mutex. */
    void wake()
    {
        if (_writerWaiting)
            _work.notify_one();
    }

    /* Under _mutex, with room for n bytes. */
    void copyIn(const char *text, size_t n)
    {
        const size_t size = _ring.size();
        const size_t at = static_cast<size_t>(_tail % size);
        const size_t first = std::min(n, size - at);
        std::memcpy(&_ring[at], text, first);
        std::memcpy(&_ring[0], text + first, n - first);
        _tail += n;
    }

    /* The writer thread: what is queued, in order; the limiters once a second. */
    void run()
    {
        try {
            using Clock = std::chrono::steady_clock;
            Clock::time_point nextLook = Clock::now();
            std::unique_lock<std::mutex> lock(_mutex);
            for (;;) {
                if (!LogLimiterList::empty() && Clock::now() >= nextLook) {
                    lock.unlock();
                    const unsigned long long second = soran::LogLimiter::currentSecond();
                    LogLimiterList::reportEndedBefore(second);
                    // Just after the next second begins.
                    nextLook = Clock::time_point(std::chrono::seconds(second + 1)) + std::chrono::milliseconds(5);
                    lock.lock();
                }
                if (_tail == _head && _droppedPending == 0) {
                    if (_state != Running)
                        break;
                    _writerWaiting = true;
                    if (LogLimiterList::empty())
                        _work.wait(lock);
                    else
                        _work.wait_until(lock, nextLook);
                    _writerWaiting = false;
                    continue;
                }
                const unsigned long long from = _head, to = _tail, dropped = _droppedPending;
                _droppedPending = 0;
                _dropping = false;
                lock.unlock();
                writeQueued(from, to, dropped);
                lock.lock();
                _head = to;
                _droppedReported += dropped;
                _idle.notify_all();
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "SORAN log: the console writer stopped: %s\n", e.what());
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _state = Stopped;
        _idle.notify_all();
    }

    /* Writer thread, without _mutex: bytes [from, to) of the ring, then the drop line. */
    void writeQueued(unsigned long long from, unsigned long long to, unsigned long long dropped)
    {
        const size_t size = _ring.size();
        const size_t at = static_cast<size_t>(from % size), n = static_cast<size_t>(to - from);
        const size_t first = std::min(n, size - at);
        struct iovec pieces[2] = {{&_ring[at], first}, {&_ring[0], n - first}};
        if (n > 0)
            writeOut(pieces, n > first ? 2 : 1);
        if (dropped > 0) {
            char line[128];
            size_t length = clockPrefix(line, sizeof line);
            length += static_cast<size_t>(std::snprintf(line + length, sizeof line - length,
                                                        "WARN: %llu log lines dropped, the console did not keep up\n",
                                                        dropped));
            writeOut(line, std::min(length, sizeof line - 1));
        }
    }

    /* At exit: the writer writes what is queued and ends; a console that takes nothing
     * for EXIT_WAIT_SECONDS is given up (the writer is left to the end of the process). */
    static void atExit()
    {
        Console &c = instance();
        std::unique_lock<std::mutex> lock(c._mutex);
        if (c._state != Running)
            return;
        c._state = Stopping;
        c.wake();
        const bool ended = c._idle.wait_for(lock, std::chrono::seconds(Log::EXIT_WAIT_SECONDS),
                                            [&] { return c._state == Stopped; });
        lock.unlock();
        if (ended)
            c._thread.join();
        else
            c._thread.detach();
    }

    /* A child process has none of the parent's threads: its logger starts a writer of
     * its own when it first shows a message, and leaves the parent's queue to the parent. */
    static void beforeFork() { instance()._mutex.lock(); }
    static void afterForkInParent() { instance()._mutex.unlock(); }
    static void afterForkInChild()
    {
        Console &c = instance();
        // The parent's thread and the waits on it do not exist here: fresh objects over
        // the copies (destroying them would act on that thread).
        new (&c._thread) std::thread();
        new (&c._work) std::condition_variable();
        new (&c._idle) std::condition_variable();
        if (c._state == Running || c._state == Stopping)
            c._state = NotStarted;
        c._head = c._tail;
        c._droppedPending = 0;
        c._droppedReported = c._droppedTotal;
        c._dropping = false;
        c._writerWaiting = false;
        c._mutex.unlock();
    }

    std::mutex _mutex;
    std::condition_variable _work; /* the writer waits for work */
    std::condition_variable _idle; /* drain and the exit wait for the writer */
    std::vector<char> _ring;
    unsigned long long _head = 0, _tail = 0;
    unsigned long long _droppedPending = 0; /* lines dropped since the writer last looked */
    unsigned long long _droppedTotal = 0, _droppedReported = 0;
    bool _dropping = false;
    bool _writerWaiting = false;
    State _state = NotStarted;
    std::thread _thread;
};

} // namespace

Log::Log() : _messageHeader(messageHeader), _logToConsole(false), _statusStrPv(nullptr), _flagLevel{} {}

Log::~Log() = default;

Log &Log::getInstance()
{
    // Never destroyed: threads may still log while the process exits.
    static Log *instance = new Log;
    return *instance;
}

int Log::topicLevel(int flag)
{
    if (flag < 0 || flag >= LAST_FLAG)
        return 0;
    return __atomic_load_n(topics[flag].level, __ATOMIC_RELAXED);
}

bool Log::findTopic(const char *text, int &flag)
{
    if (!text || !*text)
        return false;
    const std::string name(text);
    int number = 0;
    const char *end = text + name.size();
    const auto parsed = std::from_chars(text, end, number);
    if (parsed.ec == std::errc() && parsed.ptr == end) {
        flag = number;
        return true;
    }
    auto same = [&name](const std::string &candidate) { return strcasecmp(name.c_str(), candidate.c_str()) == 0; };
    for (int i = 0; i < LAST_FLAG; ++i) {
        if (same(topics[i].name) || same(std::string("flag") + topics[i].name)) {
            flag = i;
            return true;
        }
    }
    return false;
}

Log &Log::operator<<(const char *value)
{
    // A null text appends nothing.
    if (value)
        state().text.append(value);
    return *this;
}

Log &Log::operator<<(const std::string &value)
{
    state().text.append(value);
    return *this;
}

Log &Log::operator<<(char value)
{
    state().text.push_back(value);
    return *this;
}

Log &Log::operator<<(unsigned char value)
{
    return *this << static_cast<char>(value);
}

Log &Log::operator<<(long long value)
{
    record(state(), Piece::Signed).sval = value;
    return *this;
}

Log &Log::operator<<(unsigned long long value)
{
    record(state(), Piece::Unsigned).uval = value;
    return *this;
}

Log &Log::operator<<(int value)
{
    return *this << static_cast<long long>(value);
}

Log &Log::operator<<(unsigned int value)
{
    return *this << static_cast<unsigned long long>(value);
}

Log &Log::operator<<(long value)
{
    return *this << static_cast<long long>(value);
}

Log &Log::operator<<(unsigned long value)
{
    return *this << static_cast<unsigned long long>(value);
}

Log &Log::operator<<(double value)
{
    record(state(), Piece::Double).dval = value;
    return *this;
}

Log &Log::operator<<(LogDebugFlag flag)
{
    state().flag = flag;
    return *this;
}

Log &Log::operator<<(LogDebugPrintLevel level)
{
    state().level = level;
    return *this;
}

Log &Log::operator<<(LogOperatorType op)
{
    switch (op) {
    case cout: {
        MessageState &s = state();
        materialise(s);
        Console::instance().put(s.text.data(), s.text.size());
        clear();
        break;
    }
    case flush:
        flushMessage();
        break;
    case flushpv:
        setStatusStrPv(true);
        flushMessage();
        break;
    case flushpvnoalarm:
        setStatusStrPv(false);
        flushMessage();
        break;
    case flushpvonly:
        setStatusStrPv(true);
        clear();
        break;
    case flushpvonlynoalarm:
        setStatusStrPv(false);
        clear();
        break;
    case clearpv:
        clearStatusPv();
        break;
    case dp:
        debugPrint();
        clear();
        break;
    case showtime:
        // The clock is read now; the text is formatted only if the message is written.
        epicsTimeGetCurrent(&record(state(), Piece::Time).stamp);
        break;
    }
    return *this;
}

void Log::debugPrint()
{
    MessageState &s = state();
    if (topicLevel(s.flag) >= static_cast<int>(s.level)) {
        materialise(s);
        Console::instance().put(s.text.data(), s.text.size());
    }
}

void Log::consoleLine(const char *line)
{
    if (line)
        Console::instance().put(line, std::strlen(line));
}

void Log::consoleLine(const std::string &line)
{
    Console::instance().put(line.data(), line.size());
}

void Log::drain()
{
    Console::instance().drain();
}

Log::ConsoleCounts Log::consoleCounts()
{
    Console &console = Console::instance();
    ConsoleCounts counts;
    counts.dropped = console.droppedTotal();
    counts.suppressed = console.suppressed.load(std::memory_order_relaxed);
    counts.suppressedReported = console.suppressedReported.load(std::memory_order_relaxed);
    return counts;
}

void Log::flushMessage()
{
    MessageState &s = state();
    materialise(s);
    s.text.push_back('\n');
    {
        epicsGuard<epicsMutex> guard(_mutex);
        // The text goes out literally: a '%' in a message is never a conversion.
        if (_allLogToConsole.load(std::memory_order_relaxed) || _logToConsole.load(std::memory_order_relaxed))
            errlogPrintf("%s%s", _messageHeader.c_str(), s.text.c_str());
        else
            errlogPrintfNoConsole("%s%s", _messageHeader.c_str(), s.text.c_str());
    }
    clear();
}

void Log::clear()
{
    MessageState &s = state();
    s.text.clear();
    s.npending = 0;
}

void Log::writeNow(const std::string &text)
{
    // After what is queued, so that the console shows the lines in the order they came.
    drain();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void Log::logToConsole(bool enable)
{
    _logToConsole.store(enable, std::memory_order_relaxed);
}

void Log::setAllLogToConsole(bool enable)
{
    _allLogToConsole.store(enable, std::memory_order_relaxed);
}

void Log::setStatusstrPv(PvDataCharWaveform *pv)
{
    _statusStrPv.store(pv, std::memory_order_release);
}

void Log::setStatusStrPv(bool alarm)
{
    epicsGuard<epicsMutex> guard(_mutex);
    PvDataCharWaveform *pv = _statusStrPv.load(std::memory_order_acquire);
    if (!pv)
        return;
    MessageState &s = state();
    materialise(s);
    *pv = s.text; // under the holder's own lock: logger, then holder
    pv->scanIoRequest();
    pv->setAlarm(alarm);
}

void Log::clearStatusPv()
{
    epicsGuard<epicsMutex> guard(_mutex);
    PvDataCharWaveform *pv = _statusStrPv.load(std::memory_order_acquire);
    if (!pv)
        return;
    *pv = std::string();
    pv->scanIoRequest();
    pv->setAlarm(false);
}

void Log::setDebugLevel(int flag, int level)
{
    if (flag < 0) {
        printHelp();
        return;
    }
    std::string line = "Setting flag ";
    appendSigned(line, flag);
    if (flag < LAST_FLAG) {
        epicsGuard<epicsMutex> guard(_mutex);
        _flagLevel[flag] = level;
        __atomic_store_n(topics[flag].level, level, __ATOMIC_RELAXED);
        line += " (";
        line += topics[flag].name;
        line += ")";
    }
    line += " to level ";
    appendSigned(line, level);
    line.push_back('\n');
    // Written without the logger's lock: a slow console holds up only this thread.
    writeNow(line);
}

void Log::printHelp()
{
    std::string text = "=== Log Levels ===\n";
    {
        epicsGuard<epicsMutex> guard(_mutex);
        for (int i = 0; i < LAST_FLAG; ++i) {
            appendSigned(text, i);
            text += " ";
            text += topics[i].name;
            text.push_back('\t');
            appendSigned(text, _flagLevel[i]);
            text.push_back('\n');
        }
    }
    writeNow(text);
}

namespace soran {

unsigned long long LogLimiter::currentSecond()
{
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool LogLimiter::admitAt(unsigned long long second)
{
    const unsigned long long countMask = 0xFF;
    unsigned long long window = _window.load(std::memory_order_relaxed);
    for (;;) {
        if (second > window >> 8) {
            // A new second: this line opens it, after the report of the last one.
            if (_window.compare_exchange_weak(window, second << 8 | 1, std::memory_order_relaxed)) {
                const unsigned long long suppressed = _suppressed.exchange(0, std::memory_order_relaxed);
                if (suppressed > 0)
                    report(suppressed);
                return true;
            }
            continue;
        }
        // This second (or one a thread that read the clock earlier still sees).
        if ((window & countMask) >= static_cast<unsigned long long>(LINES_PER_SECOND)) {
            Console &console = Console::instance();
            console.suppressed.fetch_add(1, std::memory_order_relaxed);
            if (_suppressed.fetch_add(1, std::memory_order_relaxed) == 0 && !_listed.load(std::memory_order_acquire)) {
                LogLimiterList::add(*this);
                console.limiterListed();
            }
            return false;
        }
        if (_window.compare_exchange_weak(window, window + 1, std::memory_order_relaxed))
            return true;
    }
}

void LogLimiter::reportEndedBefore(unsigned long long second)
{
    if (_window.load(std::memory_order_relaxed) >> 8 >= second || _suppressed.load(std::memory_order_relaxed) == 0)
        return;
    const unsigned long long suppressed = _suppressed.exchange(0, std::memory_order_relaxed);
    if (suppressed > 0)
        report(suppressed);
}

void LogLimiter::report(unsigned long long suppressed)
{
    const char *word = _level == Log::dpFatal ? "FATAL" : _level == Log::dpError ? "ERROR" : "WARN";
    const char *slash = std::strrchr(_file, '/');
    const char *file = slash ? slash + 1 : _file;
    char line[256];
    size_t n = clockPrefix(line, sizeof line);
    const int more = std::snprintf(line + n, sizeof line - n, "%s: %s:%d: %llu lines like it suppressed in the last second",
                                   word, file, _line, suppressed);
    if (more > 0)
        n = std::min(n + static_cast<size_t>(more), sizeof line - 1);
    Console &console = Console::instance();
    console.suppressedReported.fetch_add(suppressed, std::memory_order_relaxed);
    console.put(line, n);
}

} // namespace soran
