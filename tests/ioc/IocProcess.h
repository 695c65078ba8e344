#ifndef SORAN_TEST_IOCPROCESS_H
#define SORAN_TEST_IOCPROCESS_H

#include <sys/types.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* A child process with its standard input on a pipe and its standard output and
 * error collected line by line (and copied to a log file); a test writes IOC shell
 * commands and waits for what the IOC prints, each wait with a deadline.
 *
 * Threads: one reader thread per process collects the output; every public member
 * may be called from the test's thread while it runs. */
class ChildProcess {
public:
    /* Starts argv[0] (a path) with argv in dir, its environment the test's with the
     * NAME=VALUE entries of extraEnv added (or replaced). log "" keeps no file. */
    ChildProcess(const std::vector<std::string> &argv, const std::string &dir,
                 const std::vector<std::string> &extraEnv, const std::string &log);
    /* Kills the process if it still runs. */
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return _pid > 0; }
    /* Its process id while it runs (until wait() or stop() reaped it), else -1. */
    pid_t pid() const { return _pid; }
    /* Writes text to the process's standard input; false once that is closed. */
    bool send(const std::string &text);
    /* Closes its standard input (the end of the IOC shell's input). */
    void closeInput();
    /* Waits until some line contains text; false after seconds. */
    bool waitForText(const std::string &text, double seconds);
    /* Waits until the process has ended (its output closed), seconds at most, then
     * kills it if need be. The exit status, or -1 when it had to be killed or died
     * of a signal. */
    int wait(double seconds);
    /* Sends SIGTERM and reaps it. */
    void stop();
    /* Every line printed so far. */
    std::vector<std::string> lines();

private:
    void readOutput(int fd);

    pid_t _pid;
    int _input;
    std::ofstream _log;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _lines;
    bool _ended;
    std::thread _reader;
};

/* The example IOC as st.cmd starts it, in the test program's own network namespace,
 * with Channel Access and pvAccess on loopback only and a CA repeater of its own.
 *
 * Autosave: unless env names SORAN_AUTOSAVE, the IOC saves its settings into a
 * folder of its own, removed with the object, that starts with a save file listing
 * nothing (an IOC whose settings were never saved; without any save file autosave
 * reports on the console that it found none). */
class SoranIoc {
public:
    /* Starts the IOC; ready() says whether it got through st.cmd (within 30 s). env:
     * NAME=VALUE entries for st.cmd (SORAN_XSIZE, SORAN_AUTOSAVE, ...). */
    explicit SoranIoc(const std::string &log, const std::vector<std::string> &env = {});
    ~SoranIoc();
    SoranIoc(const SoranIoc &) = delete;
    SoranIoc &operator=(const SoranIoc &) = delete;

    bool ready() const { return _ready; }
    /* What the IOC printed while it ran st.cmd. */
    const std::vector<std::string> &startupLines() const { return _startup; }
    /* Runs one IOC shell command and returns the lines it printed (after the echo of
     * the command), or fails the test after seconds. */
    std::vector<std::string> command(const std::string &line, double seconds = 10.0);
    ChildProcess &process() { return _ioc; }

    /* The IOC program and the folder of st.cmd; programBuilt() is false (with the
     * reason) when make has not built the IOC. */
    static std::string program();
    static std::string bootDir();
    static bool programBuilt(std::string &reason);
    /* The environment that keeps Channel Access on loopback. */
    static std::vector<std::string> caEnvironment();
    /* The same for pvAccess (the IOC's pvxs server, where it has one, and pvxs's
     * clients). */
    static std::vector<std::string> pvaEnvironment();
    /* Makes folder (if need be) and writes into it the save file autosave reads at
     * start, listing nothing, and its backup; false when it cannot. */
    static bool seedAutosave(const std::string &folder);

private:
    /* The autosave folder made for this IOC ("" when the caller named one). */
    struct OwnFolder {
        std::string path;
        ~OwnFolder();
    } _autosave;
    ChildProcess _repeater;
    ChildProcess _ioc;
    bool _ready;
    std::vector<std::string> _startup;
    int _commands;
};

/* Lines that report a fault: errors, warnings, failures, things not found. */
std::vector<std::string> faultLines(const std::vector<std::string> &lines);

#endif
