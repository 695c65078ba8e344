/*
 * Builds log messages piece by piece in a per-thread state and releases them to standard output,
 * the EPICS error log or a bound status record. Streaming a text appends it at once, while numbers
 * and time stamps are recorded with their offset and turned into text by materialise() just before
 * the message is used. The topic table, generated from one list, links each topic number to its
 * level variable, which debugPrint() compares with the message's level. Building needs no lock
 * because each thread has its own buffer; the logger's mutex covers the writing and the access to
 * the status holder.
 */
#include "Log.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include <strings.h>

#include <errlog.h>

#include "PvData.h"

// Each expansion of the topic list picks the columns it needs. This one defines the level
// variables that the topics table below points to, so a new entry gets both from the same row.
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
// Kept apart from topics so that the order can be checked at compile time: topics holds addresses
// and no numbers.
constexpr int topicNumbers[] = {SORAN_LOG_TOPICS(SORAN_LOG_NUMBER)};
#undef SORAN_LOG_NUMBER
// Compares each row's number with its position. A list shorter than LAST_FLAG does not compile
// either, since the constant evaluation would read past topicNumbers, and a longer one has too
// many initialisers for topics.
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
    // Tells which union member is valid; format() reads by it, so whoever takes a slot from
    // record() must fill the member that matches the kind.
    enum Kind : unsigned char { Signed, Unsigned, Double, Time } kind;
    std::size_t offset;
    union {
        long long sval;
        unsigned long long uval;
        double dval;
        epicsTimeStamp stamp;
    };
};

// Values held unformatted at one time, not a limit per message: record() formats a full list and
// starts again at slot 0.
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
// Both thread-locals have trivial destructors, so they can still be read after tlsOwner has been
// destroyed.
thread_local bool tlsStateGone __attribute__((tls_model("initial-exec"))) = false;

// The destructor body runs before its member is freed, so tlsState is already null when the
// MessageState goes and state() cannot return a dangling pointer.
struct StateOwner {
    std::unique_ptr<MessageState> state;
    ~StateOwner()
    {
        tlsState = nullptr;
        tlsStateGone = true;
    }
};
thread_local StateOwner tlsOwner;

// Slow path of state(): a thread's first use, or a use after its owner was destroyed. Touching
// tlsOwner in the normal case is also what makes its destructor run at thread exit.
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
    // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters each,
    // so to_chars cannot run out of room here or in appendUnsigned(). It writes no terminator;
    // res.ptr marks the end.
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
    // snprintf returns the length it wanted, which may exceed what it stored, so the count is
    // capped at the buffer less its terminator. An error (negative) appends nothing.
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
    // Copies the text between two offsets, then the value that belongs there. With text "x= y="
    // and the values 3 at offset 2 and 4 at offset 5, this gives "x=", "3", " y=", "4". Offsets
    // never decrease, because text only grows while values are pending; values with equal offsets
    // keep their streaming order.
    for (int i = 0; i < s.npending; ++i) {
        const Piece &p = s.pending[i];
        s.scratch.append(s.text, pos, p.offset - pos);
        pos = p.offset;
        format(s.scratch, p);
    }
    s.scratch.append(s.text, pos, std::string::npos);
    // Swapping hands the old buffer to scratch, so both strings keep their capacity for later
    // messages.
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
    // Read after a possible materialise(), which lengthens the text: the 65th value must be placed
    // behind the 64 just formatted.
    p.offset = s.text.size();
    return p;
}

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
    // Guards the table index, since callers may pass any int.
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
    // The whole text must be a number: "6" is taken, "6x" goes on to the name search. The range is
    // not checked here, so "-1" and "12" are returned as they are, and setDebugLevel() decides
    // what they mean.
    if (parsed.ec == std::errc() && parsed.ptr == end) {
        flag = number;
        return true;
    }
    // Names match without regard to case, either bare or with "flag" in front.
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

// The narrower signed types widen to this overload, and the unsigned ones to its counterpart, so
// two integer kinds of Piece are enough.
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
    // Applies to the whole message, including pieces already streamed, because the topic is read
    // at release.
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
        writeToStdout(s.text);
        clear();
        break;
    }
    case flush:
        flushMessage();
        break;
    case flushpv:
        // The status copy must come before flushMessage(), which clears the message. It also
        // formats the values if a holder is bound, leaving the flush nothing more to format.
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
        // Clears even when the level hid the message; otherwise its text would lead the thread's
        // next one.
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
    // A topic at level 3 prints dpWarn (3) and hides dpInfo (4). Formatting stays inside the test
    // so that a hidden message costs none.
    if (topicLevel(s.flag) >= static_cast<int>(s.level)) {
        materialise(s);
        writeToStdout(s.text);
    }
}

void Log::flushMessage()
{
    MessageState &s = state();
    materialise(s);
    s.text.push_back('\n');
    {
        // Taken after formatting, so other threads wait only for the output itself.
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
    // Must go together with the text: leftover offsets would point past the end of the emptied
    // string.
    s.npending = 0;
}

void Log::writeToStdout(const std::string &text)
{
    epicsGuard<epicsMutex> guard(_mutex);
    // Written by length, so a null character inside a message does not cut it short.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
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
    // The release store pairs with the acquire loads in setStatusStrPv() and clearStatusPv(),
    // which thus see the holder as it was set up before binding.
    _statusStrPv.store(pv, std::memory_order_release);
}

void Log::setStatusStrPv(bool alarm)
{
    epicsGuard<epicsMutex> guard(_mutex);
    PvDataCharWaveform *pv = _statusStrPv.load(std::memory_order_acquire);
    if (!pv)
        return;
    MessageState &s = state();
    // The holder receives plain text, so pending values must be formatted first. The message
    // itself stays; the caller clears or flushes it.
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
    epicsGuard<epicsMutex> guard(_mutex);
    std::string line = "Setting flag ";
    appendSigned(line, flag);
    // A number past the last topic stores nothing, yet the line is still printed, without a name:
    // flag 12 at level 3 gives "Setting flag 12 to level 3".
    if (flag < LAST_FLAG) {
        // Two places are written: printHelp() lists this copy, while topicLevel() reads the
        // topic's variable. The atomic store matches the lock-free loads made by logging threads.
        _flagLevel[flag] = level;
        __atomic_store_n(topics[flag].level, level, __ATOMIC_RELAXED);
        line += " (";
        line += topics[flag].name;
        line += ")";
    }
    line += " to level ";
    appendSigned(line, level);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void Log::printHelp()
{
    epicsGuard<epicsMutex> guard(_mutex);
    std::string text = "=== Log Levels ===\n";
    for (int i = 0; i < LAST_FLAG; ++i) {
        appendSigned(text, i);
        text += " ";
        text += topics[i].name;
        text.push_back('\t');
        appendSigned(text, _flagLevel[i]);
        text.push_back('\n');
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
