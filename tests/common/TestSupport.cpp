#include "TestSupport.h"

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include <errlog.h>
#include <iocsh.h>

StdoutCapture::StdoutCapture() : _active(true)
{
    // Lines queued before belong to the console, not to this capture.
    Log::drain();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
}

StdoutCapture::~StdoutCapture()
{
    // Ends a capture that was never read, giving standard output back.
    text();
}

std::string StdoutCapture::text()
{
    if (_active) {
        // The logger's writer thread writes the console: everything queued until now.
        Log::drain();
        std::fflush(stdout);
        _text = testing::internal::GetCapturedStdout();
        _active = false;
    }
    return _text;
}

std::vector<std::string> StdoutCapture::lines()
{
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::vector<std::string> StdoutCapture::untimedLines()
{
    std::vector<std::string> out = lines();
    for (std::string &line : out)
        line = stripTime(line);
    return out;
}

ErrlogCapture::ErrlogCapture()
{
    errlogAddListener(&ErrlogCapture::listener, this);
}

ErrlogCapture::~ErrlogCapture()
{
    // Delivers pending messages while this object can still receive them.
    errlogFlush();
    errlogRemoveListeners(&ErrlogCapture::listener, this);
}

void ErrlogCapture::listener(void *self, const char *message)
{
    auto *capture = static_cast<ErrlogCapture *>(self);
    std::lock_guard<std::mutex> lock(capture->_mutex);
    capture->_messages.emplace_back(message);
}

std::vector<std::string> ErrlogCapture::messages()
{
    // The error log hands messages to its listeners on a thread of its own.
    errlogFlush();
    // Locked only after the flush: the listener needs this mutex, so flushing under it could
    // deadlock.
    std::lock_guard<std::mutex> lock(_mutex);
    return _messages;
}

LogLevels::~LogLevels()
{
    for (int flag = 0; flag < Log::LAST_FLAG; ++flag)
        Log::getInstance().setDebugLevel(flag, 0);
}

void LogLevels::set(Log::LogDebugFlag flag, int level)
{
    Log::getInstance().setDebugLevel(flag, level);
}

std::string stripTime(const std::string &line)
{
    // "[HH:MM:SS] " is 11 characters.
    if (line.size() >= 11 && line[0] == '[' && line[3] == ':' && line[6] == ':' && line[9] == ']' &&
        line[10] == ' ')
        return line.substr(11);
    return line;
}

bool containsLine(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

const iocshCmdDef *findShellCommand(const char *name)
{
    // EPICS base 7.0.8 marks iocshFindCommand deprecated and offers no other way to
    // read a registered command's argument table, which the tests check; this is the
    // one call in the tests.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return iocshFindCommand(name);
#pragma GCC diagnostic pop
}
