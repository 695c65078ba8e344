#ifndef SORAN_LOG_H
#define SORAN_LOG_H

#include <atomic>
#include <string>

#include <epicsMutex.h>
#include <epicsTime.h>

template <class T> struct PvData;
typedef PvData<std::string> PvDataCharWaveform;

/* Level variables of the eleven topics, as set from the IOC shell; 0 at start. */
extern int DEBUG_GLOBAL_FLAG;
extern int DEBUG_PLUGIN_FLAG;
extern int DEBUG_PULSEID_FLAG;
extern int DEBUG_REFERENCE_FLAG;
extern int DEBUG_PDX_FLAG;
extern int DEBUG_VEXA_FLAG;
extern int DEBUG_CROP_FLAG;
extern int DEBUG_SLICE_FLAG;
extern int DEBUG_BACKGROUND_FLAG;
extern int DEBUG_ENERGY_FLAG;
extern int DEBUG_TIME_FLAG;

/*
 * The process-wide logger. A message is streamed piece by piece and released by a
 * terminating operator:
 *
 *   Log::getInstance() << Log::showtime << Log::flagCrop << Log::dpInfo
 *                      << "INFO: x=" << x << Log::dp;
 *
 * Every thread builds its messages apart from the others (thread-local state) and a
 * whole message is written at once under the logger's mutex, so messages of different
 * threads never interleave. The topic and level stay in force for the thread's later
 * messages until set again; a new thread starts with flagGlobal and dpNone.
 *
 * Texts are copied into the message as they arrive; numbers and the showtime stamp
 * (the clock is read when showtime is streamed) are only recorded, and formatted when
 * the message is written somewhere: a hidden message released by dp formats nothing.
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

    enum LogDebugFlag {
        flagGlobal = 0,
        flagPlugin = 1,
        flagPulseId = 2,
        flagReference = 3,
        flagPDX = 4,
        flagVEXA = 5,
        flagCrop = 6,
        flagSlice = 7,
        flagBackground = 8,
        flagEnergy = 9,
        flagTime = 10,
        LAST_FLAG = 11
    };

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

    /* Writes the calling thread's message and a line end to standard output if its
     * topic's level admits its level; the message stays buffered. */
    void debugPrint();
    /* Sends "fac=SORANPlugin " + message + line end to the error log, then clears. */
    void flushMessage();
    /* Empties the calling thread's message; its topic and level stay. */
    void clear();

    /* Console echo of this logger's (or every logger's) error-log lines. */
    void logToConsole(bool enable);
    void setAllLogToConsole(bool enable);
    /* Binds the status-string holder (null unbinds); not owned, must outlive the binding. */
    void setStatusstrPv(PvDataCharWaveform *pv);
    /* Copies the calling thread's message into the bound holder, requests its scan and
     * sets (true) or clears its record's alarm. Nothing while no holder is bound. */
    void setStatusStrPv(bool alarm);
    /* Empties the bound holder and clears its alarm; the message stays. */
    void clearStatusPv();

    /* flag < 0 prints the help table; 0..10 sets that topic's level; any level is taken. */
    void setDebugLevel(int flag, int level);
    void printHelp();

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
        switch (flag) {
        case flagGlobal: return __atomic_load_n(&DEBUG_GLOBAL_FLAG, __ATOMIC_RELAXED);
        case flagPlugin: return __atomic_load_n(&DEBUG_PLUGIN_FLAG, __ATOMIC_RELAXED);
        case flagPulseId: return __atomic_load_n(&DEBUG_PULSEID_FLAG, __ATOMIC_RELAXED);
        case flagReference: return __atomic_load_n(&DEBUG_REFERENCE_FLAG, __ATOMIC_RELAXED);
        case flagPDX: return __atomic_load_n(&DEBUG_PDX_FLAG, __ATOMIC_RELAXED);
        case flagVEXA: return __atomic_load_n(&DEBUG_VEXA_FLAG, __ATOMIC_RELAXED);
        case flagCrop: return __atomic_load_n(&DEBUG_CROP_FLAG, __ATOMIC_RELAXED);
        case flagSlice: return __atomic_load_n(&DEBUG_SLICE_FLAG, __ATOMIC_RELAXED);
        case flagBackground: return __atomic_load_n(&DEBUG_BACKGROUND_FLAG, __ATOMIC_RELAXED);
        case flagEnergy: return __atomic_load_n(&DEBUG_ENERGY_FLAG, __ATOMIC_RELAXED);
        case flagTime: return __atomic_load_n(&DEBUG_TIME_FLAG, __ATOMIC_RELAXED);
        default: return 0;
        }
    }

    Log();
    ~Log();

    void writeToStdout(const std::string &text);

    // Set without the lock from any thread, read under it.
    static std::atomic<bool> _allLogToConsole;
    static const char *_flagName[LAST_FLAG];

    std::string _messageHeader;
    std::atomic<bool> _logToConsole;
    std::atomic<PvDataCharWaveform *> _statusStrPv;
    epicsMutex _mutex;
    int _flagLevel[LAST_FLAG];
};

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

#endif
