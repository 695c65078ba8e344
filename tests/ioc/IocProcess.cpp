/*
 * Runs child programs with their input and output on pipes and, on top of that, starts the example
 * IOC with its own CA repeater. Output flows from the child's pipe through a reader thread into a
 * list of lines guarded by a mutex, and waiting calls sleep on a condition variable until a wanted
 * line appears or the output ends. The IOC is driven by writing shell commands followed by an echo
 * of a marker, so that the marker in the output shows how far it has got. Order matters: the
 * repeater must listen before the IOC starts, and the IOC must have ended before its autosave
 * folder is removed.
 */
#include "IocProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Steady clock, so that a change of the system time neither shortens nor stretches a wait.
Clock::time_point deadlineIn(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

/* The process environment with the NAME=VALUE entries of extra added or replaced. */
std::vector<std::string> environmentWith(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The "=" is part of the comparison, so an extra "PATH=/x" replaces PATH but leaves
        // PATHEXT alone.
        for (const std::string &x : extra)
            replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged until
// execve has used them. The null at the end is how execve finds the end of the list.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

/* True once some UDP socket of this namespace is bound to the port (a bind of our
 * own is refused). */
bool udpPortTaken(unsigned short port)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Only EADDRINUSE counts as taken; a bind refused for another reason gives false. errno is
    // read before close(), which could overwrite it.
    const bool taken = bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    close(s);
    return taken;
}

const char *const readyMarker = "--- st.cmd done ---";

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &dir,
                           const std::vector<std::string> &extraEnv, const std::string &log)
    : _pid(-1), _input(-1), _ended(false)
{
    if (!log.empty())
        _log.open(log);
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other children. A second child holding a copy
    // of a write end would keep the pipe open, and its reader would never see the end. The copies
    // dup2 makes below do not carry the flag, so the child keeps its three standard streams.
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(extraEnv);
    std::vector<char *> argp = pointers(args);
    std::vector<char *> envp = pointers(env);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // Exit status 126 means the folder could not be entered, 127 that the program could not be
        // started; wait() returns them like any other exit status.
        if (!dir.empty() && chdir(dir.c_str()) != 0)
            _exit(126);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    // The parent gives up the child's ends. While it held out[1] itself, read() in readOutput
    // would never report the end of the output.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return;
    }
    // Set only once the fork has succeeded: on every earlier return _pid stays -1, started() is
    // false, and wait() and stop() do nothing.
    _pid = pid;
    _input = in[1];
    _reader = std::thread(&ChildProcess::readOutput, this, out[0]);
}

ChildProcess::~ChildProcess()
{
    if (_pid > 0)
        stop();
    closeInput();
    if (_reader.joinable())
        _reader.join();
}

// Runs on the reader thread until every write end of the pipe is closed. Text after the last
// newline waits in pending: "ab\ncd" adds the line "ab" and keeps "cd" for the next read. A waiter
// therefore sees a line only when it is complete or the output has ended.
void ChildProcess::readOutput(int fd)
{
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0)
            continue;
        pending.append(buf, static_cast<size_t>(n));
        std::lock_guard<std::mutex> guard(_mutex);
        if (_log.is_open())
            _log.write(buf, n).flush();
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            _lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        _changed.notify_all();
    }
    close(fd);
    // The unfinished last line and _ended are set under one lock, so whoever sees _ended also sees
    // every line.
    std::lock_guard<std::mutex> guard(_mutex);
    if (!pending.empty())
        _lines.push_back(pending);
    _ended = true;
    _changed.notify_all();
}

// A pipe may take only part of the text, so the loop goes on from the first byte not yet written.
bool ChildProcess::send(const std::string &text)
{
    if (_input < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(_input, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeInput()
{
    if (_input >= 0) {
        close(_input);
        _input = -1;
    }
}

// The search begins at the first line ever collected, so text printed before the call counts too;
// a caller that repeats itself needs a text that is new each time. checked survives between
// wake-ups, so no line is searched twice. When the output ends without a match, checked equals the
// number of lines and the result is false without waiting for the deadline.
bool ChildProcess::waitForText(const std::string &text, double seconds)
{
    std::unique_lock<std::mutex> lock(_mutex);
    size_t checked = 0;
    return _changed.wait_until(lock, deadlineIn(seconds), [&] {
        for (; checked < _lines.size(); ++checked)
            if (_lines[checked].find(text) != std::string::npos)
                return true;
        return _ended;
    }) && checked < _lines.size();
}

int ChildProcess::wait(double seconds)
{
    if (_pid <= 0)
        return -1;
    bool ended;
    {
        // The lock is dropped at the end of this block, because readOutput needs the mutex to
        // finish and the join below would otherwise wait for ever.
        std::unique_lock<std::mutex> lock(_mutex);
        ended = _changed.wait_until(lock, deadlineIn(seconds), [&] { return _ended; });
    }
    if (!ended)
        kill(_pid, SIGKILL);
    int raw = 0;
    while (waitpid(_pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // The process is reaped and its id may be given to another one, so it must not be signalled
    // again. A second wait() returns -1.
    _pid = -1;
    closeInput();
    if (_reader.joinable())
        _reader.join();
    return ended && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

void ChildProcess::stop()
{
    if (_pid <= 0)
        return;
    kill(_pid, SIGTERM);
    wait(10.0);
}

std::vector<std::string> ChildProcess::lines()
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _lines;
}

/* ---------------------------------------------------------------------------------- */

std::string SoranIoc::program()
{
    return SORAN_IOC_PROGRAM;
}

std::string SoranIoc::bootDir()
{
    return SORAN_IOC_BOOT_DIR;
}

bool SoranIoc::programBuilt(std::string &reason)
{
    struct stat st;
    for (const std::string &path : {program(), bootDir() + "/envPaths"}) {
        if (stat(path.c_str(), &st) != 0) {
            reason = "the example IOC is not built: " + path +
                     " is missing (make at the module's top builds it)";
            return false;
        }
    }
    return true;
}

std::vector<std::string> SoranIoc::caEnvironment()
{
    return {"EPICS_CA_AUTO_ADDR_LIST=NO",          "EPICS_CA_ADDR_LIST=127.0.0.1",
            "EPICS_CAS_INTF_ADDR_LIST=127.0.0.1",  "EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO",
            "EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1", "EPICS_CA_MAX_ARRAY_BYTES=3000000"};
}

std::vector<std::string> SoranIoc::pvaEnvironment()
{
    return {"EPICS_PVA_AUTO_ADDR_LIST=NO",          "EPICS_PVA_ADDR_LIST=127.0.0.1",
            "EPICS_PVAS_INTF_ADDR_LIST=127.0.0.1",  "EPICS_PVAS_AUTO_BEACON_ADDR_LIST=NO",
            "EPICS_PVAS_BEACON_ADDR_LIST=127.0.0.1"};
}

bool SoranIoc::seedAutosave(const std::string &folder)
{
    // A folder that exists already is accepted, but its two save files are overwritten: seeding
    // again before a restart would lose the saved settings.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    // The file and the backup autosave keeps beside it (it reports a missing backup).
    for (const char *name : {"/auto_settings.sav", "/auto_settings.savB"}) {
        std::ofstream save(folder + name);
        save << "# autosave R5.3\tAutomatically generated - DO NOT MODIFY\n<END>\n";
        if (!save.flush())
            return false;
    }
    return true;
}

namespace {

/* The IOC's environment: CA and pvAccess on loopback, the attributes file, the
 * caller's entries and, unless they name one, the autosave folder made for it. */
std::vector<std::string> iocEnvironment(std::string &ownAutosave, const std::vector<std::string> &extra)
{
    std::vector<std::string> env = SoranIoc::caEnvironment();
    const std::vector<std::string> pva = SoranIoc::pvaEnvironment();
    env.insert(env.end(), pva.begin(), pva.end());
    // The plugin's attributes file lies in the file folder, as in the demos: copied
    // into a folder the test names.
    env.push_back("SORAN_ATTRIBUTES=NDSORANAttributes.xml");
    bool autosave = false;
    for (const std::string &e : extra) {
        autosave = autosave || e.compare(0, 15, "SORAN_AUTOSAVE=") == 0;
        if (e.compare(0, 18, "SORAN_FILE_FOLDER=") == 0) {
            std::ifstream in(SoranIoc::bootDir() + "/files/NDSORANAttributes.xml", std::ios::binary);
            std::ofstream out(e.substr(18) + "/NDSORANAttributes.xml", std::ios::binary);
            // Inserting a stream buffer that yields no characters sets the fail state, so a
            // missing or empty source file is reported as well as a failed write.
            if (!(out << in.rdbuf()))
                ADD_FAILURE() << "cannot copy the attributes file into " << e.substr(18);
        }
    }
    if (!autosave) {
        // A name of its own: st.cmd echoes it, and the test's name might hold a word
        // that the console checks take for a fault.
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/soran-ioc-autosave.XXXXXX";
        // mkdtemp writes the real name over the XXXXXX in place, so pattern is the folder's path
        // from here on. ownAutosave is set only on success; left empty, it makes ~OwnFolder remove
        // nothing.
        if (!mkdtemp(&pattern[0]) || !SoranIoc::seedAutosave(pattern))
            ADD_FAILURE() << "cannot prepare an autosave folder " << pattern;
        else
            ownAutosave = pattern;
        env.push_back("SORAN_AUTOSAVE=" + pattern);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

} // namespace

// Members are built in the order of their declaration, _autosave, _repeater, _ioc, and the lambda
// relies on it: it runs just before the IOC is started, when the repeater is running and
// _autosave.path can be filled in. If the port is not taken within 10 s, the IOC is started all
// the same.
SoranIoc::SoranIoc(const std::string &log, const std::vector<std::string> &env)
    : _repeater({std::string(EPICS_BIN_DIR) + "/caRepeater"}, "", caEnvironment(), ""),
      _ioc({program(), "st.cmd"}, bootDir(), [&] {
          // The IOC's CA client registers with the repeater started above: wait
          // until it listens (its port is 5065).
          const auto deadline = deadlineIn(10.0);
          while (!udpPortTaken(5065) && Clock::now() < deadline)
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return iocEnvironment(_autosave.path, env);
      }(), log),
      _ready(false), _commands(0)
{
    // The IOC reads its standard input once st.cmd is done.
    _ioc.send(std::string("echo ") + readyMarker + "\n");
    _ready = _ioc.waitForText(readyMarker, 30.0);
    std::vector<std::string> all = _ioc.lines();
    for (const std::string &line : all) {
        if (line.find(readyMarker) != std::string::npos)
            break;
        _startup.push_back(line);
    }
}

// Runs after both processes are gone, since _autosave is declared first and so destroyed last.
// rmdir removes only an empty folder, hence the unlinking before it.
SoranIoc::OwnFolder::~OwnFolder()
{
    if (path.empty())
        return;
    // What autosave writes there: save files and their backups, nothing nested.
    if (DIR *dir = opendir(path.c_str())) {
        while (struct dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                unlink((path + "/" + entry->d_name).c_str());
        closedir(dir);
    }
    rmdir(path.c_str());
}

// Asks the IOC to leave by its own shell's exit, and wait() kills it after 10 s if it has not.
// Without this, ~ChildProcess would end it with SIGTERM.
SoranIoc::~SoranIoc()
{
    if (_ioc.started()) {
        _ioc.send("exit\n");
        _ioc.wait(10.0);
    }
    _repeater.stop();
}

std::vector<std::string> SoranIoc::command(const std::string &line, double seconds)
{
    // The number makes each marker new, as waitForText also searches old lines. The text after it
    // keeps command 1 from matching command 10.
    const std::string marker = "--- end of command " + std::to_string(++_commands) + " ---";
    // Lines are only ever appended, so this index still separates earlier output from this
    // command's when the list is fetched again.
    const size_t from = _ioc.lines().size();
    _ioc.send(line + "\necho " + marker + "\n");
    if (!_ioc.waitForText(marker, seconds)) {
        ADD_FAILURE() << "no end of \"" << line << "\" within " << seconds << " s";
        return {};
    }
    // The command's echo ("epics> LINE"), its output, then the echo of the marker's
    // echo command and the marker.
    std::vector<std::string> all = _ioc.lines();
    std::vector<std::string> out;
    bool inside = false;
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].find("echo " + marker) != std::string::npos)
            break;
        if (inside)
            out.push_back(all[i]);
        else if (all[i].size() >= line.size() && all[i].compare(all[i].size() - line.size(), line.size(), line) == 0)
            inside = true;
    }
    return out;
}

// Matches parts of words whatever their case: "fail" finds "Failed" and "failure", while the space
// in "bad " leaves out "badge". A line with several of the words is returned once, and the order
// of the lines is kept.
std::vector<std::string> faultLines(const std::vector<std::string> &lines)
{
    static const char *const words[] = {"error", "warn",    "fail",    "not found", "illegal",
                                        "can't", "cannot", "unknown", "invalid",   "bad "};
    std::vector<std::string> found;
    for (const std::string &line : lines) {
        std::string lower(line);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const char *word : words) {
            if (lower.find(word) != std::string::npos) {
                found.push_back(line);
                break;
            }
        }
    }
    return found;
}
