#ifndef SORAN_TEST_SUPPORT_H
#define SORAN_TEST_SUPPORT_H

#include <mutex>
#include <string>
#include <vector>

#include "Log.h"

/* Captures what is written to standard output (the logger's console lines)
 * between construction and text(). The logger's lines are written by its writer
 * thread: the capture waits for what was queued before it begins (so that it is not
 * captured) and before it ends (Log::drain). Only one capture may be active at a time. */
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    /* Stops capturing (once) and returns everything captured. */
    std::string text();
    /* The captured text split into lines, without line ends. */
    std::vector<std::string> lines();
    /* The lines with any "[HH:MM:SS] " time prefix removed. */
    std::vector<std::string> untimedLines();

private:
    bool _active;
    std::string _text;
};

/* Collects every message the error log receives while it lives. */
class ErrlogCapture {
public:
    ErrlogCapture();
    ~ErrlogCapture();
    ErrlogCapture(const ErrlogCapture &) = delete;
    ErrlogCapture &operator=(const ErrlogCapture &) = delete;
    std::vector<std::string> messages();

private:
    static void listener(void *self, const char *message);
    std::mutex _mutex;
    std::vector<std::string> _messages;
};

/* Sets topic levels for a test and puts every topic back to 0 afterwards. The
 * "Setting flag" lines go to standard output, so set levels before capturing it. */
class LogLevels {
public:
    LogLevels() = default;
    LogLevels(Log::LogDebugFlag flag, int level) { set(flag, level); }
    ~LogLevels();
    LogLevels(const LogLevels &) = delete;
    LogLevels &operator=(const LogLevels &) = delete;
    void set(Log::LogDebugFlag flag, int level);
};

/* Removes a leading "[HH:MM:SS] " from a line. */
std::string stripTime(const std::string &line);

/* true when some line contains the text. */
bool containsLine(const std::vector<std::string> &lines, const std::string &text);

/* The IOC shell's definition (name, argument table, function) of a registered
 * command, or null when none of that name is registered. */
struct iocshCmdDef;
const iocshCmdDef *findShellCommand(const char *name);

#endif
