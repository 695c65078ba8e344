#include "Log.h"

#include <charconv>
#include <cstdio>
#include <memory>

#include <errlog.h>

#include "PvData.h"

int DEBUG_GLOBAL_FLAG = 0;
int DEBUG_PLUGIN_FLAG = 0;
int DEBUG_PULSEID_FLAG = 0;
int DEBUG_REFERENCE_FLAG = 0;
int DEBUG_PDX_FLAG = 0;
int DEBUG_VEXA_FLAG = 0;
int DEBUG_CROP_FLAG = 0;
int DEBUG_SLICE_FLAG = 0;
int DEBUG_BACKGROUND_FLAG = 0;
int DEBUG_ENERGY_FLAG = 0;
int DEBUG_TIME_FLAG = 0;

bool Log::_allLogToConsole = false;

const char *Log::_flagName[Log::LAST_FLAG] = {
    "Global",  "Plugin",    "PulseId",        "flagReference", "flagPDX", "flagVEXA",
    "flagCrop", "flagSlice", "flagBackground", "flagEnergy",    "flagTime"};

namespace {

int *const levelVariable[Log::LAST_FLAG] = {
    &DEBUG_GLOBAL_FLAG, &DEBUG_PLUGIN_FLAG, &DEBUG_PULSEID_FLAG, &DEBUG_REFERENCE_FLAG,
    &DEBUG_PDX_FLAG,    &DEBUG_VEXA_FLAG,   &DEBUG_CROP_FLAG,    &DEBUG_SLICE_FLAG,
    &DEBUG_BACKGROUND_FLAG, &DEBUG_ENERGY_FLAG, &DEBUG_TIME_FLAG};

const char *const settingName[Log::LAST_FLAG] = {
    " (Global)", " (Plugin)", " (PulseId)", " (Reference)", " (PDX)",   " (VEXA)",
    " (Crop)",   " (Slice)",  " (Background)", " (Energy)", " (Time)"};

const char *const messageHeader = "fac=SORANPlugin ";

/* One piece of a message whose formatting is put off. */
struct Piece {
    enum Kind : unsigned char { Text, Char, Signed, Unsigned, Double, Time } kind;
    union {
        const char *text;
        char ch;
        long long sval;
        unsigned long long uval;
        double dval;
    };
};

const int maxPending = 64;

/* The message a thread is building. While deferring, pieces are recorded in
 * pending[] instead of being formatted into text. */
struct MessageState {
    Log::LogDebugFlag flag = Log::flagGlobal;
    Log::LogDebugPrintLevel level = Log::dpNone;
    bool deferring = false;
    std::string text;
    int npending = 0;
    Piece pending[maxPending];

    MessageState() { text.reserve(1024); }
};

thread_local MessageState *tlsState __attribute__((tls_model("initial-exec"))) = nullptr;

struct StateOwner {
    std::unique_ptr<MessageState> state;
    ~StateOwner() { tlsState = nullptr; }
};
thread_local StateOwner tlsOwner;

MessageState &createState()
{
    tlsOwner.state.reset(new MessageState);
    tlsState = tlsOwner.state.get();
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

void appendTime(std::string &out)
{
    epicsTimeStamp now;
    char timeString[256];
    epicsTimeGetCurrent(&now);
    size_t n = epicsTimeToStrftime(timeString, sizeof timeString, "[%H:%M:%S] ", &now);
    out.append(timeString, n);
}

/* Formats the recorded pieces into the text. */
void materialise(MessageState &s)
{
    for (int i = 0; i < s.npending; ++i) {
        const Piece &p = s.pending[i];
        switch (p.kind) {
        case Piece::Text:
            if (p.text)
                s.text.append(p.text);
            break;
        case Piece::Char:
            s.text.push_back(p.ch);
            break;
        case Piece::Signed:
            appendSigned(s.text, p.sval);
            break;
        case Piece::Unsigned:
            appendUnsigned(s.text, p.uval);
            break;
        case Piece::Double:
            appendDouble(s.text, p.dval);
            break;
        case Piece::Time:
            appendTime(s.text);
            break;
        }
    }
    s.npending = 0;
}

/* Records a piece while deferring; false when it has to be formatted now. */
inline Piece *record(MessageState &s)
{
    if (!s.deferring)
        return nullptr;
    if (s.npending == maxPending)
        materialise(s);
    return &s.pending[s.npending++];
}

/* After the topic or level changed: defer while hidden, format once shown. */
void retarget(MessageState &s)
{
    bool hidden = Log::topicLevel(s.flag) < static_cast<int>(s.level);
    if (hidden) {
        s.deferring = true;
    } else if (s.deferring) {
        materialise(s);
        s.deferring = false;
    }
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
    if (flag < 0 || flag >= LAST_FLAG)
        return 0;
    return __atomic_load_n(levelVariable[flag], __ATOMIC_RELAXED);
}

Log &Log::operator<<(const char *value)
{
    MessageState &s = state();
    if (Piece *p = record(s)) {
        p->kind = Piece::Text;
        p->text = value;
    } else if (value) {
        s.text.append(value);
    }
    return *this;
}

Log &Log::operator<<(const std::string &value)
{
    return *this << value.c_str();
}

Log &Log::operator<<(char value)
{
    MessageState &s = state();
    if (Piece *p = record(s)) {
        p->kind = Piece::Char;
        p->ch = value;
    } else {
        s.text.push_back(value);
    }
    return *this;
}

Log &Log::operator<<(unsigned char value)
{
    return *this << static_cast<char>(value);
}

Log &Log::operator<<(long long value)
{
    MessageState &s = state();
    if (Piece *p = record(s)) {
        p->kind = Piece::Signed;
        p->sval = value;
    } else {
        appendSigned(s.text, value);
    }
    return *this;
}

Log &Log::operator<<(unsigned long long value)
{
    MessageState &s = state();
    if (Piece *p = record(s)) {
        p->kind = Piece::Unsigned;
        p->uval = value;
    } else {
        appendUnsigned(s.text, value);
    }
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
    MessageState &s = state();
    if (Piece *p = record(s)) {
        p->kind = Piece::Double;
        p->dval = value;
    } else {
        appendDouble(s.text, value);
    }
    return *this;
}

Log &Log::operator<<(LogDebugFlag flag)
{
    MessageState &s = state();
    s.flag = flag;
    retarget(s);
    return *this;
}

Log &Log::operator<<(LogDebugPrintLevel level)
{
    MessageState &s = state();
    s.level = level;
    retarget(s);
    return *this;
}

Log &Log::operator<<(LogOperatorType op)
{
    MessageState &s = state();
    switch (op) {
    case cout:
        materialise(s);
        writeToStdout(s.text);
        clear();
        break;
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
        if (Piece *p = record(s))
            p->kind = Piece::Time;
        else
            appendTime(s.text);
        break;
    }
    return *this;
}

void Log::debugPrint()
{
    MessageState &s = state();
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
        epicsGuard<epicsMutex> guard(_mutex);
        // The text goes out literally: a '%' in a message is never a conversion.
        if (_allLogToConsole || _logToConsole)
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

void Log::writeToStdout(const std::string &text)
{
    epicsGuard<epicsMutex> guard(_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Log::logToConsole(bool enable)
{
    _logToConsole = enable;
}

void Log::setAllLogToConsole(bool enable)
{
    _allLogToConsole = enable;
}

void Log::setStatusstrPv(PvDataCharWaveform *pv)
{
    _statusStrPv = pv;
}

void Log::setStatusStrPv(bool alarm)
{
    epicsGuard<epicsMutex> guard(_mutex);
    if (!_statusStrPv)
        return;
    MessageState &s = state();
    materialise(s);
    *_statusStrPv = s.text;
    _statusStrPv->scanIoRequest();
    _statusStrPv->setAlarm(alarm);
}

void Log::clearStatusPv()
{
    epicsGuard<epicsMutex> guard(_mutex);
    if (!_statusStrPv)
        return;
    *_statusStrPv = std::string();
    _statusStrPv->scanIoRequest();
    _statusStrPv->setAlarm(false);
}

void Log::setDebugLevel(int flag, int level)
{
    if (flag < 0) {
        printHelp();
        return;
    }
    if (flag < LAST_FLAG)
        _flagLevel[flag] = level;

    epicsGuard<epicsMutex> guard(_mutex);
    std::string line = "Setting flag ";
    appendSigned(line, flag);
    if (flag < LAST_FLAG) {
        __atomic_store_n(levelVariable[flag], level, __ATOMIC_RELAXED);
        line += settingName[flag];
    }
    line += " to level ";
    appendSigned(line, level);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void Log::printHelp()
{
    std::string text = "=== Log Levels ===\n";
    for (int i = 0; i < LAST_FLAG; ++i) {
        appendSigned(text, i);
        text += ") ";
        text += _flagName[i];
        text.push_back('\t');
        appendSigned(text, _flagLevel[i]);
        text.push_back('\n');
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
