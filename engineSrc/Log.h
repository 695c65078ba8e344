#ifndef SORAN_LOG_H
#define SORAN_LOG_H

#include <atomic>
#include <string>

#include <epicsMutex.h>
#include <epicsTime.h>

/* The status-string holder type of PvData.h. */
namespace soran {
template <class T> struct PvData;
typedef PvData<std::string> PvDataCharWaveform;
} // namespace soran
using soran::PvData;
using soran::PvDataCharWaveform;

/*
 * The log topics, one row each: enumerator, number, level variable, and the name that the
 * level setter prints, the help table lists and the shell accepts (also with "flag" in
 * front: "flagCrop"). Everything about a topic is derived from this table; the names are
 * part of the shell's and the console's contract.
 */
#define SORAN_LOG_TOPICS(X)                                \
    X(flagGlobal, 0, DEBUG_GLOBAL_FLAG, "Global")          \
    X(flagPlugin, 1, DEBUG_PLUGIN_FLAG, "Plugin")          \
    X(flagPulseId, 2, DEBUG_PULSEID_FLAG, "PulseId")       \
    X(flagReference, 3, DEBUG_REFERENCE_FLAG, "Reference") \
    X(flagPDX, 4, DEBUG_PDX_FLAG, "PDX")                   \
    X(flagVEXA, 5, DEBUG_VEXA_FLAG, "VEXA")                \
    X(flagCrop, 6, DEBUG_CROP_FLAG, "Crop")                \
    X(flagSlice, 7, DEBUG_SLICE_FLAG, "Slice")             \
    X(flagBackground, 8, DEBUG_BACKGROUND_FLAG, "Background") \
    X(flagEnergy, 9, DEBUG_ENERGY_FLAG, "Energy")          \
    X(flagTime, 10, DEBUG_TIME_FLAG, "Time")

/* Level variables of the topics, as set from the IOC shell; 0 at start. */
#define SORAN_LOG_DECLARE_LEVEL(flag, number, variable, name) extern int variable;
SORAN_LOG_TOPICS(SORAN_LOG_DECLARE_LEVEL)
#undef SORAN_LOG_DECLARE_LEVEL

namespace soran {

class LogLimiter;

/*
 * The process-wide logger. A message is streamed piece by piece and released by a
 * terminating operator:
 *
 *   Log::getInstance() << Log::showtime << Log::flagCrop << Log::dpInfo
 *                      << "INFO: x=" << x << Log::dp;
 *
 * Every thread builds its messages apart from the others (thread-local state). The
 * topic and level stay in force for the thread's later messages until set again; a new
 * thread starts with flagGlobal and dpNone.
 *
 * Texts are copied into the message as they arrive; numbers and the showtime stamp
 * (the clock is read when showtime is streamed) are only recorded, and formatted when
 * the message is shown: a hidden message released by dp formats nothing.
 *
 * The console. A message shown (dp at a level its topic admits, cout, consoleLine) is
 * formatted in the calling thread and copied, with a line end, into one queue of
 * CONSOLE_QUEUE_BYTES bytes; one writer thread of the logger (started with the first
 * message) writes the queue to standard output, whole messages in the order they were
 * queued, so that the lines of one message stay together and messages of different
 * threads never interleave. A caller never waits for the console and never writes to
 * it: it holds the queue's mutex only for the copy. A message that does not fit is
 * dropped, and so is every later one until the writer has taken what is queued; the
 * writer then writes, where the gap is,
 *
 *   [HH:MM:SS] WARN: K log lines dropped, the console did not keep up
 *
 * (K counts the lines of the messages dropped). At process exit the writer writes what
 * is queued and ends; a console that takes nothing for EXIT_WAIT_SECONDS is given up,
 * so that the exit does not hang. Messages shown after that, and in a child process
 * whose logger could not start a thread, are written at once by the calling thread.
 *
 * The error log (flush and the flushpv operators) keeps its own path: errlog's thread
 * writes its console lines.
 *
 * Any thread may call any member; none of them fails.
 */
class Log {
public:
    enum LogOperatorType {
        cout = 0,
        flush = 1,
        flushpv = 2,
        flushpvnoalarm = 3,
        flushpvonly = 4,
        flushpvonlynoalarm = 5,
        clearpv = 6,
        dp = 7,
        showtime = 8
    };

    enum LogDebugPrintLevel { dpNone = 0, dpFatal = 1, dpError = 2, dpWarn = 3, dpInfo = 4, dpDebug = 5 };

#define SORAN_LOG_ENUMERATOR(flag, number, variable, name) flag = number,
    enum LogDebugFlag { SORAN_LOG_TOPICS(SORAN_LOG_ENUMERATOR) LAST_FLAG };
#undef SORAN_LOG_ENUMERATOR

    /* Bytes the console queue holds (text and line ends): some 10,000 lines of 100
     * characters, the lines of a dozen frames at the most verbose levels. */
    static constexpr size_t CONSOLE_QUEUE_BYTES = 1048576;
    /* How long the exit waits for the writer to write what is queued. */
    static constexpr int EXIT_WAIT_SECONDS = 2;

    static Log &getInstance();

    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    Log &operator<<(const char *value);
    Log &operator<<(const std::string &value);
    Log &operator<<(char value);
    Log &operator<<(int value);
    Log &operator<<(unsigned int value);
    Log &operator<<(long value);
    Log &operator<<(unsigned long value);
    Log &operator<<(long long value);
    Log &operator<<(unsigned long long value);
    Log &operator<<(unsigned char value); /* appended as one character */
    Log &operator<<(double value);

    Log &operator<<(LogDebugFlag flag);
    Log &operator<<(LogDebugPrintLevel level);
    Log &operator<<(LogOperatorType op);

    /* Hands the calling thread's message and a line end to the console if its topic's
     * level admits its level; the message stays buffered. */
    void debugPrint();
    /* Sends "fac=SORANPlugin " + message + line end to the error log, then clears. */
    void flushMessage();
    /* Empties the calling thread's message; its topic and level stay. */
    void clear();

    /* Hands one line (a line end is added) to the console whatever the levels, as a
     * shown message; the calling thread's message is left alone. For the few lines that
     * are part of the console's contract ("Saving to _refArray"). Allocates nothing. */
    void consoleLine(const char *line);
    void consoleLine(const std::string &line);

    /* Returns once everything queued for the console before the call is written (with
     * the line about lines dropped, if any were). Returns at once on the writer's own
     * thread, before the first message and after the exit. For tests and for programs
     * that mix the log with output of their own; no framework thread calls it. */
    static void drain();

    /* Counters of the console since the process started; any thread. */
    struct ConsoleCounts {
        unsigned long long dropped = 0;            /* lines dropped: the queue was full */
        unsigned long long suppressed = 0;         /* lines a limiter did not let through */
        unsigned long long suppressedReported = 0; /* of those, told by a "suppressed" line */
    };
    static ConsoleCounts consoleCounts();

    /* Console echo of this logger's (or every logger's) error-log lines. */
    void logToConsole(bool enable);
    void setAllLogToConsole(bool enable);
    /* Binds the status-string holder (null unbinds); not owned, must outlive the binding.
     * Its name, one letter apart from setStatusStrPv below, is part of the logger's
     * contract with its callers and stays. */
    void setStatusstrPv(PvDataCharWaveform *pv);
    /* Copies the calling thread's message into the bound holder, requests its scan and
     * sets (true) or clears its record's alarm. Nothing while no holder is bound. */
    void setStatusStrPv(bool alarm);
    /* Empties the bound holder and clears its alarm; the message stays. */
    void clearStatusPv();

    /* flag < 0 prints the help table; 0..10 sets that topic's level; any level is taken.
     * The shell's commands: the line is written by the calling thread, after what is
     * queued for the console (drain), so that it comes before the shell's next prompt. */
    void setDebugLevel(int flag, int level);
    void printHelp();

    /* The topic a shell argument names: its number (any integer, as setDebugLevel
     * takes it: below 0 asks for the help table), its name ("Crop") or its name with
     * "flag" in front ("flagCrop"), letter case aside. false, and flag untouched, for
     * text that is neither a number nor a topic's name. */
    static bool findTopic(const char *text, int &flag);

    /* The level variable of a topic; 0 for a topic outside 0..10. */
    static int topicLevel(int flag);

    /* Whether a message of this topic and level would be printed by dp. Hot paths
     * ask first (see SORAN_DP) so that a hidden message is not even built. */
    static bool isShown(LogDebugFlag flag, LogDebugPrintLevel level)
    {
        return topicLevelInline(flag) >= static_cast<int>(level);
    }

private:
    static int topicLevelInline(LogDebugFlag flag)
    {
#define SORAN_LOG_LEVEL_CASE(flag, number, variable, name) \
    case flag:                                             \
        return __atomic_load_n(&variable, __ATOMIC_RELAXED);
        switch (flag) {
            SORAN_LOG_TOPICS(SORAN_LOG_LEVEL_CASE)
        default:
            return 0;
        }
#undef SORAN_LOG_LEVEL_CASE
    }

    Log();
    ~Log();

    /* Writes text and a line end to standard output now, in the calling thread. */
    static void writeNow(const std::string &text);

    // Set without the lock from any thread, read under it.
    static std::atomic<bool> _allLogToConsole;

    std::string _messageHeader;
    std::atomic<bool> _logToConsole;
    std::atomic<PvDataCharWaveform *> _statusStrPv;
    epicsMutex _mutex;
    int _flagLevel[LAST_FLAG]; /* the levels as setDebugLevel set them; under _mutex */
};

/*
 * The limit of one call site of SORAN_DP_LIMITED: at most LINES_PER_SECOND of its lines
 * are shown in one second of the monotonic clock; the others are suppressed and counted,
 * and their number is told in one line
 *
 *   [HH:MM:SS] WARN: FILE.cpp:LINE: K lines like it suppressed in the last second
 *
 * (the level's word, the call site's file and line) when the next line of that site
 * passes, or soon after that second ended (the console's writer looks once a second at
 * the sites that suppressed lines), whichever comes first. Only error-like levels are
 * limited (dpFatal, dpError, dpWarn; dpNone too): the info and debug levels an operator
 * turns on to debug show every line.
 *
 * Lock-free and allocation-free; any thread. A limiter is constant-initialised (a static
 * of the call site costs no guard) and must live as long as the program (the writer
 * keeps a list of those that suppressed lines). A line whose thread read the clock
 * before another thread opened the next second counts in that next second: no second
 * shows more than LINES_PER_SECOND lines. Every suppressed line is told once; where
 * threads meet at a second's boundary, one may be told with the next second's.
 */
class LogLimiter {
public:
    static constexpr int LINES_PER_SECOND = 10;

    constexpr LogLimiter(const char *file, int line, Log::LogDebugPrintLevel level)
        : _file(file), _line(line), _level(level)
    {
    }
    LogLimiter(const LogLimiter &) = delete;
    LogLimiter &operator=(const LogLimiter &) = delete;

    /* Whether the call site's line may be shown now. */
    bool admit() { return _level > Log::dpWarn || admitAt(currentSecond()); }

    /* The same at a given second of the monotonic clock (tests drive it with their own). */
    bool admitAt(unsigned long long second);
    /* Tells the lines suppressed in a second before `second`, if any (the writer's look
     * once a second; tests call it with their own clock). */
    void reportEndedBefore(unsigned long long second);

    /* Whole seconds of the monotonic clock. */
    static unsigned long long currentSecond();

    const char *file() const { return _file; }
    int line() const { return _line; }
    Log::LogDebugPrintLevel level() const { return _level; }

private:
    void report(unsigned long long suppressed);

    const char *_file;
    int _line;
    Log::LogDebugPrintLevel _level;
    /* The second of the current window (above the low 8 bits) and the lines shown in it. */
    std::atomic<unsigned long long> _window{0};
    std::atomic<unsigned long long> _suppressed{0}; /* since the last report */
    std::atomic<bool> _listed{false};               /* in the writer's list */
    LogLimiter *_next = nullptr;                    /* that list; set once, before listing */
    friend class LogLimiterList;
};

} // namespace soran

/* The logger lives in namespace soran so that its symbols cannot meet another library's
 * of the same name in an IOC; the name stays usable unqualified. */
using soran::Log;

/*
 * A time-stamped debug print that is only built when it will be shown:
 *
 *   SORAN_DP(flagCrop, dpInfo) << "INFO: Visiting x=" << x << Log::dp;
 *
 * prints exactly what the plain streaming form prints, and costs one load and one
 * comparison while the topic's level hides the message: then nothing is streamed at
 * all, so the arguments are not evaluated and the thread's topic, level and message
 * buffer stay as they were.
 */
#define SORAN_DP(flag, level)                                   \
    if (!Log::isShown(Log::flag, Log::level)) {                 \
    } else                                                      \
        Log::getInstance() << Log::showtime << Log::flag << Log::level

/*
 * SORAN_DP for lines that input from outside the IOC causes (datagrams, writes of
 * clients): the same text, but at most LogLimiter::LINES_PER_SECOND lines a second of
 * each call site are shown, then one line tells how many were suppressed (see
 * LogLimiter). A hidden line costs what SORAN_DP's does; a shown one a clock read and a
 * compare-and-swap more; a suppressed one evaluates no argument and allocates nothing.
 * The info and debug levels are not limited.
 *
 *   SORAN_DP_LIMITED(flagPDX, dpWarn) << "WARN: Short PDX datagram of " << n << " bytes" << Log::dp;
 */
#define SORAN_DP_LIMITED(flag, level)                                                 \
    if (!Log::isShown(Log::flag, Log::level)) {                                       \
    } else if (![]() -> soran::LogLimiter & {                                         \
                   static soran::LogLimiter soranLimiter(__FILE__, __LINE__, Log::level); \
                   return soranLimiter;                                               \
               }()                                                                    \
                    .admit()) {                                                       \
    } else                                                                            \
        Log::getInstance() << Log::showtime << Log::flag << Log::level

#endif
