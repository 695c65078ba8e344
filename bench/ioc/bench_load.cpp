/*
 * The example IOC as a control room uses it: many Channel Access clients monitoring
 * every record of one plugin while the camera runs at a fixed rate. The IOC is the one
 * make builds (iocs/soranIOC, st.cmd as it is, 640 x 480 frames), the camera cycles 16
 * pre-drawn frames of a streaked beam (SIM_PREDRAWN, so that 1000 frames/s need no
 * drawing) in IMAGE_MODE continuous with ACQ_PERIOD 1/R. One plugin takes frames, the
 * other's callbacks are off and nothing runs behind them (the TIFF plugin is off):
 *
 *   BM_SORAN/clients:N/rate:R     the SORAN plugin with the demo's settings: background
 *                                 with the beam off, reference captured and analysed
 *                                 with lasing off, then lasing on; EnableWaveforms 1,
 *                                 ArrayCallbacks 1, the charge of the setting
 *                                 (UseCharge 1, Charge 250), StrengthParam 2.0
 *   BM_NDStats/clients:N/rate:R   ADCore's NDPluginStats alone with statistics,
 *                                 centroid, profiles and histogram on (ArrayCallbacks 1):
 *                                 the baseline the SORAN figures are read against
 *
 * "Every record" of a plugin is every record `dbl` lists whose name starts with its
 * prefix (SORAN:SORAN1: or SORAN:Stats1:, the latter with the time-series records st.cmd
 * loads for it, SORAN:Stats1:TS:), the framework's NDPluginBase records included. Each
 * client is one of EPICS base's camonitor, a child process in this program's network
 * namespace with the CA environment of SoranIoc::caEnvironment(), given all of those
 * names; the first few clients of a row also get the five image waveforms of the SORAN
 * plugin (ROIArrayData, ROIArrayDataFull, BGArrayData, RefArrayData, RefROIArrayData),
 * the others every record but those. camonitor formats every element of every update it
 * gets, so a client on the image waveforms is bound by its own formatting (a full core)
 * and sees fewer updates than the others: CA's flow control drops what it cannot take.
 *
 * Counting: each client's standard output and error go into one pipe read by a thread
 * of this program, which keeps at most the first 160 bytes of each line and skips the
 * rest with memchr; it parses only the lines of the per-frame record (SORAN:
 * FrameCounter_RBV, which the plugin changes after every other result of a frame;
 * NDStats: ArrayCounter_RBV) and, for NDStats, TimeStamp_RBV. Everything else is
 * dropped unread. Clients run `camonitor -t sc -f 6 -w 30`: every line carries the
 * server's time stamp and the client's own (taken when the update arrived), doubles
 * with 6 decimals.
 *
 * Figures, per scenario, over a measured window after a warm-up (clients connected, then
 * the camera started):
 *   - the camera's rate (its ARRAY_COUNTER, the value behind cam1:ArrayCounter_RBV,
 *     over the window, timed by its frames' time stamps), the plugin's frames processed
 *     (ARRAY_COUNTER) and dropped (DROPPED_ARRAYS) in the window. These are read from
 *     the ports with `asynReport 1 PORT` at the IOC shell: while the callback queues
 *     overflow, the records lose updates and may show old counts for good;
 *   - the callback queues: `callbackQueueShow 1` at the IOC shell before the window (it
 *     resets the high-water marks), `callbackQueueShow` after it: high-water mark per
 *     priority and the overflows counted in the window (base counts one per stretch of a
 *     full queue, not one per lost request), and the console lines "callbackRequest: ...
 *     ring buffer full" printed in the window;
 *   - the put-callback latency of settings: ca_put_callback of each setting's current
 *     value (so that nothing changes) on a channel connected beforehand, from a thread
 *     and a CA circuit of its own (see SettingPutter), one put after another, each at
 *     its time in the window or when the one before has completed (the run goes on
 *     until the last is done): median and max, how many started late, failed, or did
 *     not complete within 30 s (then the rest are not made);
 *   - the latency from a frame's time stamp to the client's arrival time of its
 *     per-frame update, over all clients: median, 99th percentile, max. SORAN: the
 *     server stamp of FrameCounter_RBV (TSE -2: the frame's stamp). NDStats: no ADCore
 *     record carries the frame's stamp as its time stamp, so its TimeStamp_RBV's value
 *     (the frame's stamp as seconds) against that update's arrival. IOC and clients read
 *     one clock, but simTCAV puts the pulse id into the low 17 bits of the stamp's
 *     nanoseconds: each latency is off by up to 131 us either way, and camonitor prints
 *     microseconds;
 *   - the per-frame record's updates each client saw in the window (values in the
 *     window's range of the per-frame parameter only), min / median / max over the
 *     clients, and as a fraction of the frames the plugin finished in it; every update
 *     a client got per second;
 *   - where the build has pvxs, the SORAN plugin's results PV as a pvxs client of this
 *     program monitors it (pipeline=true, queueSize=64, subscribed before the clients
 *     connect): the frames of the window it got and missed, and updates whose fields
 *     are not one frame's (the ROI's size against its corners, the per-slice series'
 *     lengths against the slice count);
 *   - the machine's CPU use in the window from /proc/stat (busy share of all cores, the
 *     other users of the machine included), and the cores the IOC, the clients and this
 *     program took.
 *
 *   build/bin/bench_load [--benchmark_filter=REGEX] [--warmup=S] [--window=S]
 *                        [--clients=N] [--rate=R]
 *
 * --window and --clients / --rate replace the table's values for every scenario run;
 * --warmup is 3 s by default. It needs root for its network namespace and the IOC built
 * by make. Each case starts an IOC of its own (see runScenario), whose console goes to
 * $TMPDIR/bench_load_PLUGIN_CLIENTSxRATE.log.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IocRig.h"

#ifdef SORAN_BENCH_PVA
#include <pvxs/client.h>
#include <pvxs/data.h>
#endif

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using iocbench::cam;
using iocbench::soran;
using iocbench::stats;
using iocbench::tiff;

double warmupSeconds = 3.0;
double windowOverride = 0;  /* > 0: every scenario's window */
int clientsOverride = 0;    /* > 0: every scenario's client count */
double rateOverride = 0;    /* > 0: every scenario's frame rate */
const int predrawn = 16;    /* frames the camera draws once and cycles */
const double putLimit = 30; /* seconds a setting's put may take */
const int putRounds = 2;    /* puts of each setting in a window */
const double epicsEpoch = 631152000.0; /* POSIX seconds of the EPICS epoch, 1990-01-01 */

/* ---- What runs: the plugins and the scenarios, one table each ---- */

struct PluginRow {
    const char *name;
    std::string prefix;
    const char *port;       /* its asyn port */
    const char *perFrame;   /* the record counted per frame */
    const char *perFrameParam; /* perFrame's parameter */
    const char *frameStamp; /* nullptr: perFrame's time stamp is the frame's (TSE -2); else
                               a record whose value is the frame's stamp (EPICS seconds) */
    std::vector<const char *> settings; /* written back with their own value in the window */
    /* Settings of the scenario beyond the ones prepare() makes once. */
    std::vector<std::pair<std::string, double>> select;
};

const PluginRow soranRow{"SORAN",
                         soran,
                         "SORAN1",
                         "FrameCounter_RBV",
                         "FRAME_COUNTER",
                         nullptr,
                         {"ROIThreshold", "ResetTime", "MinCallbackTime"},
                         {{stats + "EnableCallbacks", 0},
                          {soran + "EnableWaveforms", 1},
                          {soran + "ArrayCallbacks", 1},
                          {soran + "EnableCallbacks", 1}}};
const PluginRow statsRow{"NDStats",
                         stats,
                         "STATS1",
                         "ArrayCounter_RBV",
                         "ARRAY_COUNTER",
                         "TimeStamp_RBV",
                         {"CentroidThreshold", "MinCallbackTime"},
                         {{soran + "EnableCallbacks", 0},
                          {stats + "ArrayCallbacks", 1},
                          {stats + "EnableCallbacks", 1}}};

struct Scenario {
    const PluginRow *plugin;
    int clients;
    int imageClients; /* of them also on the SORAN plugin's image waveforms */
    double rate;      /* frames/s */
    double window;    /* seconds measured */
};

std::vector<Scenario> scenarios = {
    {&soranRow, 50, 2, 120, 10},
    {&soranRow, 20, 2, 1000, 5},
    {&statsRow, 50, 0, 120, 10},
    {&statsRow, 20, 0, 1000, 5},
};

/* The SORAN plugin's image waveforms, each up to 1024 x 1024 16-bit pixels. */
const char *const imageRecords[] = {"ROIArrayData", "ROIArrayDataFull", "BGArrayData", "RefArrayData",
                                    "RefROIArrayData"};

/* Set once before the first scenario: the camera for the captures, NDStats' computations,
 * and the demo's settings of the SORAN plugin (iocBoot/iocSoran/demoSupport.sh). */
const std::vector<std::pair<std::string, double>> preparation = {
    {tiff + "EnableCallbacks", 0},    {stats + "EnableCallbacks", 0},  {soran + "EnableCallbacks", 0},
    {cam + "ImageMode", 1},           {cam + "AcquirePeriod", 0},      {cam + "SimSeed", 1},
    {cam + "SimPredrawn", predrawn},  {cam + "ArrayCallbacks", 1},     {stats + "ComputeStatistics", 1},
    {stats + "ComputeCentroid", 1},   {stats + "ComputeProfiles", 1},  {stats + "ComputeHistogram", 1},
    {soran + "EnableCallbacks", 1},   {soran + "StrengthParam", 2.0},  {soran + "ROIArraySlices", 20},
    {soran + "ROIMaxWidth", 400},     {soran + "ROIMaxHeight", 300},   {soran + "ROIThreshold", 20},
    {soran + "ROIExtraY", 20},        {soran + "EnableAutoROI", 1},    {soran + "EnableWaveforms", 1},
    {soran + "ArrayCallbacks", 1},    {soran + "Charge", 250},         {soran + "UseCharge", 1},
};

/* Where the IOC of a case keeps its console: $TMPDIR/bench_load_SORAN_50x120.log. */
std::string consoleLog(const Scenario &s)
{
    std::ostringstream name;
    name << "bench_load_" << s.plugin->name << "_" << s.clients << "x" << s.rate << ".log";
    return iocbench::tmpPath(name.str());
}

std::string scenarioName(const Scenario &s)
{
    std::ostringstream name;
    name << "BM_" << s.plugin->name << "/clients:" << s.clients << "/rate:" << s.rate;
    return name.str();
}

/* ---- Small helpers ---- */

double posixNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/* A file descriptor, closed with the object. */
class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return _fd; }
    void reset(int fd = -1)
    {
        if (_fd >= 0)
            close(_fd);
        _fd = fd;
    }

private:
    int _fd;
};

/* The value at fraction q of the sorted samples (q 0.5: the median). */
double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

/* CPU ticks of the whole machine (busy and all) and its core count, from /proc/stat. */
struct CpuSample {
    uint64_t busy = 0;
    uint64_t total = 0;
    int cores = 0;
};

CpuSample readCpu()
{
    CpuSample s;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "cpu ") == 0) {
            std::istringstream fields(line.substr(4));
            uint64_t v[8] = {}; // user nice system idle iowait irq softirq steal
            for (uint64_t &x : v)
                fields >> x;
            s.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
            s.total = s.busy + v[3] + v[4];
        } else if (line.compare(0, 3, "cpu") == 0) {
            ++s.cores;
        }
    }
    return s;
}

/* User and system ticks a process has used so far (0 when it is gone). */
uint64_t processTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return utime + stime;
}

/* ---- The clients ---- */

/* One update of the per-frame record as a client saw it. */
struct Sample {
    int64_t counter;   /* the counter's value (0 for a stamp record's update) */
    double frameTime;  /* POSIX seconds: the frame's time stamp */
    double arrival;    /* POSIX seconds: when the client got the update */
};

/* Parses camonitor's "YYYY-MM-DD HH:MM:SS.ffffff" (local time) at p into POSIX seconds;
 * advances p past it. mktime runs once per hour of stamps. Reader thread only. */
bool parseStamp(const char *&p, const char *end, double &posix)
{
    static long lastKey = -1;
    static time_t lastBase = 0;
    int year, month, day, hour, minute, second, used = 0;
    long micro;
    if (end - p < 26 || std::sscanf(p, "%4d-%2d-%2d %2d:%2d:%2d.%6ld%n", &year, &month, &day, &hour, &minute,
                                    &second, &micro, &used) != 7)
        return false;
    const long key = ((year * 13L + month) * 32 + day) * 24 + hour;
    if (key != lastKey) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_isdst = -1;
        lastBase = std::mktime(&tm);
        lastKey = key;
    }
    posix = static_cast<double>(lastBase) + minute * 60 + second + micro * 1e-6;
    p += used;
    return true;
}

/* What one client printed: its lines counted, the per-frame lines parsed. Fed by the
 * reader thread only. */
class OutputScanner {
public:
    OutputScanner(const std::string &perFrame, const std::string &frameStamp)
        : _perFrame(perFrame + " "), _frameStamp(frameStamp.empty() ? "" : frameStamp + " ")
    {
    }
    void feed(const char *p, size_t n)
    {
        while (n > 0) {
            const char *newline = static_cast<const char *>(std::memchr(p, '\n', n));
            const size_t length = newline ? static_cast<size_t>(newline - p) : n;
            if (_head.size() < headBytes)
                _head.append(p, std::min(length, headBytes - _head.size()));
            if (!newline)
                return;
            endLine();
            _head.clear();
            p = newline + 1;
            n -= length + 1;
        }
    }
    uint64_t lines = 0;           /* every update (and message) printed */
    uint64_t faults = 0;          /* "*** ..." (not connected, disconnected) and CA exceptions */
    bool sawPerFrame = false;     /* its first update arrived */
    std::vector<Sample> counts;   /* per-frame record updates */
    std::vector<Sample> stamps;   /* frame-stamp record updates (NDStats) */

private:
    static const size_t headBytes = 160;
    void endLine()
    {
        ++lines;
        if (_head.find("***") != std::string::npos || _head.find("CA.Client.Exception") != std::string::npos)
            ++faults;
        const bool perFrame = _head.compare(0, _perFrame.size(), _perFrame) == 0;
        const bool stamp = !perFrame && !_frameStamp.empty() && _head.compare(0, _frameStamp.size(), _frameStamp) == 0;
        if (!perFrame && !stamp)
            return;
        sawPerFrame = sawPerFrame || perFrame;
        // NAME<spaces>SERVER-STAMP(CLIENT-STAMP) VALUE ...
        const char *p = _head.c_str() + (perFrame ? _perFrame.size() : _frameStamp.size());
        const char *end = _head.c_str() + _head.size();
        while (p < end && *p == ' ')
            ++p;
        double server = 0, client = 0;
        if (!parseStamp(p, end, server) || p >= end || *p++ != '(' || !parseStamp(p, end, client) || p >= end ||
            *p++ != ')')
            return;
        char *after = nullptr;
        if (perFrame) {
            const long long value = std::strtoll(p, &after, 10);
            if (after != p)
                counts.push_back({value, server, client});
        } else {
            const double value = std::strtod(p, &after);
            if (after != p)
                stamps.push_back({0, value + epicsEpoch, client});
        }
    }
    const std::string _perFrame;
    const std::string _frameStamp;
    std::string _head;
};

/* The clients of one scenario: camonitor children, each with its pipe, and the thread
 * that reads the pipes. Made and destroyed on the benchmark's thread; the scanners
 * belong to the reader thread while it runs (waitConnected() and lineCounts() look at
 * them under the lock, scanners() is for after stop()). */
class ClientSet {
public:
    ClientSet(const std::vector<std::vector<std::string>> &pvLists, const std::string &perFrame,
              const std::string &frameStamp)
    {
        const std::string program = std::string(EPICS_BIN_DIR) + "/camonitor";
        // This program's environment with Channel Access on loopback.
        std::vector<std::string> env = SoranIoc::caEnvironment();
        for (char **e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(env.begin(), env.end(),
                             [&](const std::string &ca) { return ca.compare(0, name.size(), name) == 0; }))
                env.push_back(entry);
        }
        for (const std::vector<std::string> &pvs : pvLists) {
            _scanners.emplace_back(new OutputScanner(perFrame, frameStamp));
            _expected.push_back(pvs.size());
            start(program, pvs, env);
        }
        _reader = std::thread(&ClientSet::read, this);
    }
    ~ClientSet() { stop(); }
    ClientSet(const ClientSet &) = delete;
    ClientSet &operator=(const ClientSet &) = delete;

    bool allStarted() const
    {
        return std::all_of(_pids.begin(), _pids.end(), [](pid_t p) { return p > 0; });
    }
    /* Waits until every client has printed a first update of each of its records; false
     * after seconds. */
    bool waitConnected(double seconds)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (size_t i = 0; i < _scanners.size(); ++i)
                if (!_scanners[i]->sawPerFrame || _scanners[i]->lines < _expected[i])
                    return false;
            return true;
        });
    }
    /* Lines each client has printed so far. */
    std::vector<uint64_t> lineCounts()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        std::vector<uint64_t> counts;
        for (const auto &scanner : _scanners)
            counts.push_back(scanner->lines);
        return counts;
    }
    /* CPU ticks the clients have used so far. */
    uint64_t ticks() const
    {
        uint64_t sum = 0;
        for (pid_t p : _pids)
            if (p > 0)
                sum += processTicks(p);
        return sum;
    }
    /* Ends the clients (SIGTERM), then the reader once it has read what they left. */
    void stop()
    {
        for (pid_t &p : _pids) {
            if (p <= 0)
                continue;
            kill(p, SIGTERM);
            while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
            }
            p = -1;
        }
        _stop = true;
        if (_reader.joinable())
            _reader.join();
    }
    const std::vector<std::unique_ptr<OutputScanner>> &scanners() const { return _scanners; }

private:
    void start(const std::string &program, const std::vector<std::string> &pvs, std::vector<std::string> env)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            _pids.push_back(-1);
            _pipes.emplace_back(new Fd());
            return;
        }
        // Room for bursts while the reader sleeps (1 MiB, the default limit for pipes).
        fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::vector<std::string> args = {program, "-t", "sc", "-f", "6", "-w", "30"};
        args.insert(args.end(), pvs.begin(), pvs.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // After the fork only async-signal-safe calls.
        const pid_t pid = fork();
        if (pid == 0) {
            if (devNull >= 0)
                dup2(devNull, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (devNull >= 0)
            close(devNull);
        close(fds[1]);
        _pids.push_back(pid);
        _pipes.emplace_back(new Fd(pid > 0 ? fds[0] : -1));
        if (pid <= 0)
            close(fds[0]);
    }

    /* The reader thread: reads every pipe that has data, feeds its scanner, then sleeps
     * a little so that each read takes many updates at once; ends when stop() says so
     * and the pipes are drained (their writers are gone then). */
    void read()
    {
        std::vector<char> buffer(1 << 18);
        std::vector<pollfd> polls;
        for (const auto &fd : _pipes)
            polls.push_back({fd->get(), POLLIN, 0});
        for (;;) {
            const bool last = _stop;
            poll(polls.data(), polls.size(), last ? 0 : 100);
            bool any = false;
            {
                std::lock_guard<std::mutex> guard(_mutex);
                for (size_t i = 0; i < polls.size(); ++i) {
                    if (polls[i].fd < 0)
                        continue;
                    ssize_t n;
                    while ((n = ::read(polls[i].fd, buffer.data(), buffer.size())) > 0) {
                        _scanners[i]->feed(buffer.data(), static_cast<size_t>(n));
                        any = true;
                    }
                    if (n == 0)
                        polls[i].fd = -1; // the client has ended
                }
            }
            if (any)
                _changed.notify_all();
            if (last)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::vector<pid_t> _pids;
    std::vector<std::unique_ptr<Fd>> _pipes;
    std::vector<std::unique_ptr<OutputScanner>> _scanners;
    std::vector<size_t> _expected;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::atomic<bool> _stop{false};
    std::thread _reader;
};

/* ---- Settings written during the window ---- */

/* Puts of settings, made by a thread of its own in a CA context of its own (a circuit
 * to the IOC of its own): a put whose completion the IOC loses (its callback request
 * found cbLow full) never completes, and clearing its channel then stops the IOC from
 * serving that circuit at all; the benchmark's own circuit goes on. The thread connects
 * the channels first, then, from start() on, writes each setting its value putRounds
 * times, one put after another, each at its time in the window or when the one before
 * has completed. After a put that does not complete within putLimit the rest are not
 * made and the context goes without clearing its channels (a put's small record is left
 * behind: the callback that would free it never comes). */
class SettingPutter {
public:
    struct Results {
        std::vector<double> seconds; /* completed puts */
        int failed = 0;              /* completed with an error */
        int late = 0;                /* not completed within putLimit */
        int notMade = 0;             /* after one that did not complete */
        int startedAfter = 0;        /* started after the window */
    };

    SettingPutter(const std::vector<std::string> &names, const std::vector<double> &values)
        : _names(names), _values(values), _thread(&SettingPutter::run, this)
    {
    }
    ~SettingPutter() { join(); }
    SettingPutter(const SettingPutter &) = delete;
    SettingPutter &operator=(const SettingPutter &) = delete;

    /* Waits until the thread has connected its channels (10 s at most); false when some
     * did not connect (the thread then ends). */
    bool connected()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait(lock, [&] { return _state != State::connecting; });
        return _state == State::connected;
    }
    /* The window begins at t0 and lasts seconds. */
    void start(Clock::time_point t0, double seconds)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _t0 = t0;
        _window = seconds;
        _state = State::started;
        _changed.notify_all();
    }
    /* Waits until the thread has made its puts; what they gave. */
    Results join()
    {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            if (_state != State::started)
                _state = State::abandoned;
            _changed.notify_all();
        }
        if (_thread.joinable())
            _thread.join();
        return _results;
    }

private:
    enum class State { connecting, connected, failed, started, abandoned };

    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        bool completed = false;
        bool ok = false;
    };
    /* CA's thread: the put has completed. The callback holds its own reference. */
    static void putDone(event_handler_args args)
    {
        std::unique_ptr<std::shared_ptr<Wait>> mine(static_cast<std::shared_ptr<Wait> *>(args.usr));
        std::lock_guard<std::mutex> guard((*mine)->mutex);
        (*mine)->completed = true;
        (*mine)->ok = args.status == ECA_NORMAL;
        (*mine)->done.notify_all();
    }

    void run()
    {
        ca_context_create(ca_enable_preemptive_callback);
        std::vector<chid> channels;
        for (const std::string &name : _names) {
            chid id = nullptr;
            if (ca_create_channel(name.c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &id) == ECA_NORMAL)
                channels.push_back(id);
        }
        ca_pend_io(10.0);
        const bool ok = channels.size() == _names.size() &&
                        std::all_of(channels.begin(), channels.end(), [](chid id) { return ca_state(id) == cs_conn; });
        Clock::time_point t0;
        double window = 0;
        bool started = false;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _state = ok ? State::connected : State::failed;
            _changed.notify_all();
            if (ok)
                _changed.wait(lock, [&] { return _state == State::started || _state == State::abandoned; });
            started = _state == State::started;
            t0 = _t0;
            window = _window;
        }
        bool hung = false;
        if (started) {
            const int puts = putRounds * static_cast<int>(_names.size());
            const auto windowEnd = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(window));
            for (int put = 0; put < puts && !hung; ++put) {
                std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>((put + 0.5) * window / puts)));
                if (Clock::now() >= windowEnd)
                    ++_results.startedAfter;
                const size_t which = static_cast<size_t>(put) % _names.size();
                auto wait = std::make_shared<Wait>();
                auto *held = new std::shared_ptr<Wait>(wait);
                const dbr_double_t v = _values[which];
                const auto began = Clock::now();
                if (ca_array_put_callback(DBR_DOUBLE, 1, channels[which], &v, &SettingPutter::putDone, held) !=
                    ECA_NORMAL) {
                    delete held;
                    ++_results.failed;
                    continue;
                }
                ca_flush_io();
                std::unique_lock<std::mutex> lock(wait->mutex);
                wait->done.wait_for(lock, std::chrono::duration<double>(putLimit), [&] { return wait->completed; });
                if (!wait->completed) {
                    ++_results.late;
                    _results.notMade = puts - put - 1;
                    hung = true;
                } else if (!wait->ok) {
                    ++_results.failed;
                } else {
                    _results.seconds.push_back(std::chrono::duration<double>(Clock::now() - began).count());
                }
            }
        }
        if (!hung)
            for (chid id : channels)
                ca_clear_channel(id);
        ca_context_destroy();
    }

    const std::vector<std::string> _names;
    const std::vector<double> _values;
    std::mutex _mutex;
    std::condition_variable _changed;
    State _state = State::connecting;
    Clock::time_point _t0;
    double _window = 0;
    Results _results;
    std::thread _thread; /* last: starts once the rest is made */
};

/* ---- The IOC shell's callback queues ---- */

struct QueueState {
    bool ok = false;
    int size = 0;
    int highWater[3] = {};
    int items[3] = {};
    int overflows[3] = {};
    bool empty() const { return ok && items[0] + items[1] + items[2] == 0; }
};

/* callbackQueueShow at the IOC shell (reset: its high-water marks start again). */
QueueState queueShow(SoranIoc &ioc, bool reset)
{
    QueueState q;
    const char *const names[] = {"cbLow", "cbMedium", "cbHigh"};
    int found = 0;
    for (const std::string &line : ioc.command(reset ? "callbackQueueShow 1" : "callbackQueueShow 0")) {
        char name[16] = {};
        int hwm, used, size, overflows;
        double percent;
        if (std::sscanf(line.c_str(), "%15s %d %d %d %lf %d", name, &hwm, &used, &size, &percent, &overflows) != 6)
            continue;
        for (int i = 0; i < 3; ++i)
            if (std::strcmp(name, names[i]) == 0) {
                q.highWater[i] = hwm;
                q.items[i] = used;
                q.overflows[i] = overflows;
                q.size = size;
                ++found;
            }
    }
    q.ok = found == 3;
    return q;
}

/* The parameters of a port's address 0 as `asynReport 1 PORT` prints them, by name,
 * as text ("" for none). The drivers' own values, never older than the command: the
 * records that show them may lag behind, or miss an update, while the callback queues
 * are full. */
class PortParams {
public:
    PortParams(SoranIoc &ioc, const std::string &port)
    {
        for (const std::string &line : ioc.command("asynReport 1 " + port, 30.0)) {
            const size_t name = line.find("name="), value = line.find(", value=");
            if (line.compare(0, 10, "Parameter ") != 0 || name == std::string::npos || value == std::string::npos ||
                value < name)
                continue;
            const size_t end = line.find(", status=", value);
            _params.emplace_back(line.substr(name + 5, value - name - 5),
                                 line.substr(value + 8, end == std::string::npos ? end : end - value - 8));
        }
    }
    bool has(const std::string &name) const { return !text(name).empty(); }
    std::string text(const std::string &name) const
    {
        for (const auto &p : _params)
            if (p.first == name)
                return p.second;
        return "";
    }
    double number(const std::string &name) const { return std::atof(text(name).c_str()); }

private:
    std::vector<std::pair<std::string, std::string>> _params;
};

/* The counters of the camera and the plugin at one moment. */
struct Counters {
    bool ok = false;
    double made = 0;       /* the camera's ARRAY_COUNTER */
    double madeStamp = 0;  /* the time stamp of its last frame, EPICS seconds */
    double processed = 0;  /* the plugin's ARRAY_COUNTER */
    double dropped = 0;    /* its DROPPED_ARRAYS */
    int64_t perFrame = 0;  /* its per-frame parameter */
};

Counters readCounters(SoranIoc &ioc, const PluginRow &plugin)
{
    const PortParams camera(ioc, "TCAV"), port(ioc, plugin.port);
    Counters c;
    c.ok = camera.has("ARRAY_COUNTER") && camera.has("EPICS_TS_SEC") && camera.has("EPICS_TS_NSEC") &&
           port.has("ARRAY_COUNTER") && port.has("DROPPED_ARRAYS") && port.has(plugin.perFrameParam);
    c.made = camera.number("ARRAY_COUNTER");
    c.madeStamp = camera.number("EPICS_TS_SEC") + 1e-9 * camera.number("EPICS_TS_NSEC");
    c.processed = port.number("ARRAY_COUNTER");
    c.dropped = port.number("DROPPED_ARRAYS");
    c.perFrame = std::atoll(port.text(plugin.perFrameParam).c_str());
    return c;
}

/* ---- One scenario ---- */

struct Figures {
    bool done = false;
    double seconds = 0;     /* the whole scenario, set-up to teardown */
    double window = 0;      /* measured */
    double cameraRate = 0;
    double processed = 0, dropped = 0, finished = 0;
    QueueState queues;      /* after the window; overflows: in it */
    int queueFullLines = 0;
    std::vector<double> puts; /* seconds, completed ones */
    int putsLate = 0, putsFailed = 0;
    int putsAfter = 0;        /* of them started after the window */
    int putsNotMade = 0;      /* after one that did not complete */
    std::vector<double> latencies;   /* seconds, all clients */
    std::vector<double> seen;        /* per client: per-frame updates in the window */
    std::vector<double> seenImages;  /* the same, clients on the image waveforms */
    std::vector<double> updateRates; /* per client: every update per second */
    double busy = 0;
    int cores = 0;
    double iocCores = 0, clientCores = 0, selfCores = 0;
    uint64_t faults = 0;
    size_t records = 0;
    /* The results PV's pipelined monitor (SORAN, built with pvxs): frames of the window
     * it got, missed, and got with fields of more than one frame. */
    bool pva = false;
    double pvaSeen = 0, pvaMissed = 0, pvaIncoherent = 0;
};

#ifdef SORAN_BENCH_PVA
/* A pvxs client of this program monitoring the SORAN plugin's results PV, pipelined with
 * a queue of 64 updates, as the plugin page tells a client that needs every frame to.
 * Each update is checked for coherence as it arrives: its ROI's size is its corners'
 * and every per-slice series it carries has the slice count's length (the frames of the
 * window are all analysed; the first update, the frame before, may hold none of these). */
class PvaWatcher {
public:
    explicit PvaWatcher(const std::string &pv, size_t slices) : _slices(slices)
    {
        pvxs::client::Config config;
        config.addressList = {"127.0.0.1"};
        config.autoAddrList = false;
        _client = config.build();
        _sub = _client.monitor(pv)
                   .pvRequest("record[pipeline=true,queueSize=64]")
                   .maskConnected(true)
                   .maskDisconnected(true)
                   .event([this](pvxs::client::Subscription &sub) { drain(sub); })
                   .exec();
    }
    ~PvaWatcher()
    {
        _sub.reset();
        _client.close();
    }
    bool waitConnected(double seconds)
    {
        std::unique_lock<std::mutex> lock(_lock);
        return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !_frames.empty(); });
    }
    /* The frame counters seen in (from, to], those missed, the incoherent updates. */
    void count(int64_t from, int64_t to, Figures &f)
    {
        std::lock_guard<std::mutex> guard(_lock);
        std::vector<int64_t> seen;
        for (int64_t n : _frames)
            if (n > from && n <= to)
                seen.push_back(n);
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        f.pva = true;
        f.pvaSeen = static_cast<double>(seen.size());
        f.pvaMissed = static_cast<double>(to - from) - f.pvaSeen;
        f.pvaIncoherent = static_cast<double>(
            std::count_if(_incoherent.begin(), _incoherent.end(), [&](int64_t n) { return n > from && n <= to; }));
    }

private:
    void drain(pvxs::client::Subscription &sub)
    {
        for (;;) {
            pvxs::Value v;
            try {
                v = sub.pop();
            } catch (std::exception &) {
                continue;
            }
            if (!v)
                return;
            const bool whole =
                v["ROI_ARRAY_SIZE0.value"].as<int32_t>() ==
                    v["ROI_BOTTOM_RIGHT_X.value"].as<int32_t>() - v["ROI_TOP_LEFT_X.value"].as<int32_t>() + 1 &&
                sliceLength(v, "SLICE_TIME") && sliceLength(v, "SLICE_CENTROID_ROWS") &&
                sliceLength(v, "POWER_LOSS_ROWS");
            std::lock_guard<std::mutex> guard(_lock);
            _frames.push_back(v["frameCounter"].as<int64_t>());
            if (!whole)
                _incoherent.push_back(_frames.back());
            _changed.notify_all();
        }
    }
    bool sliceLength(const pvxs::Value &v, const char *field) const
    {
        const size_t n = v[std::string(field) + ".value"].as<pvxs::shared_array<const double>>().size();
        return n == 0 || n == _slices;
    }
    const size_t _slices;
    pvxs::client::Context _client;
    std::shared_ptr<pvxs::client::Subscription> _sub;
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<int64_t> _frames;
    std::vector<int64_t> _incoherent; /* frame counters */
};
#endif

class Rig : public iocbench::IocRig {
public:
    explicit Rig(const std::string &log) : IocRig(log, {}) {}

    /* The camera and both plugins, the SORAN plugin's captures; once. */
    bool prepare()
    {
        if (_prepared)
            return true;
        for (const auto &setting : preparation)
            if (!put(setting.first, setting.second))
                return false;
        if (!captureBackgroundAndReference() || !put(cam + "SimLasingOn", 1) || !put(soran + "EnableCallbacks", 0))
            return false;
        _prepared = true;
        return true;
    }

    /* The records `dbl` lists whose names start with prefix. */
    std::vector<std::string> records(const std::string &prefix)
    {
        std::vector<std::string> names;
        for (const std::string &line : ioc().command("dbl", 30.0))
            if (line.compare(0, prefix.size(), prefix) == 0 && line.find(' ') == std::string::npos)
                names.push_back(line);
        return names;
    }

    bool run(const Scenario &s, Figures &f)
    {
        const auto began = Clock::now();
        const PluginRow &plugin = *s.plugin;
        const std::string &prefix = plugin.prefix;
        if (!prepare() || !stopCamera())
            return false;
        for (const auto &setting : plugin.select)
            if (!put(setting.first, setting.second))
                return false;
        if (!put(cam + "ImageMode", 2) || !put(cam + "AcquirePeriod", 1.0 / s.rate))
            return false;

        // Who monitors what.
        const std::vector<std::string> all = records(prefix);
        std::vector<std::string> plain;
        for (const std::string &name : all) {
            const std::string suffix = name.substr(prefix.size());
            if (std::find(std::begin(imageRecords), std::end(imageRecords), suffix) == std::end(imageRecords))
                plain.push_back(name);
        }
        if (plain.empty()) {
            fail("dbl listed no record of " + prefix);
            return false;
        }
        std::vector<std::vector<std::string>> lists;
        for (int i = 0; i < s.clients; ++i)
            lists.push_back(i < s.imageClients ? all : plain);
        f.records = all.size();

        std::vector<std::string> settings;
        for (const char *name : plugin.settings)
            settings.push_back(prefix + name);
        std::vector<double> values;
        for (const std::string &name : settings)
            values.push_back(get(name));
        SettingPutter putter(settings, values);
        if (!putter.connected()) {
            fail("the settings' channels did not connect");
            return false;
        }

#ifdef SORAN_BENCH_PVA
        std::unique_ptr<PvaWatcher> pva;
        if (&plugin == &soranRow) {
            pva.reset(new PvaWatcher(prefix + "Results", 20));
            if (!pva->waitConnected(30.0)) {
                fail("the results PV's monitor did not connect");
                return false;
            }
        }
#endif
        const auto connecting = Clock::now();
        ClientSet clients(lists, prefix + plugin.perFrame, plugin.frameStamp ? prefix + plugin.frameStamp : "");
        if (!clients.allStarted() || !clients.waitConnected(120.0)) {
            fail("the camonitor clients did not connect");
            return false;
        }
        // Progress on standard error, beside the benchmark's table.
        std::fprintf(stderr, "bench_load: %s: %d clients on %zu records connected in %.1f s (set-up %.1f s)\n",
                     plugin.name, s.clients, all.size(), std::chrono::duration<double>(Clock::now() - connecting).count(),
                     std::chrono::duration<double>(connecting - began).count());
        const Counters start = readCounters(ioc(), plugin);
        ioc().command("dbpf " + cam + "Acquire 1");
        std::this_thread::sleep_for(std::chrono::duration<double>(warmupSeconds));

        // The window.
        const QueueState before = queueShow(ioc(), true);
        const size_t consoleFrom = ioc().process().lines().size();
        const Counters first = readCounters(ioc(), plugin);
        const CpuSample cpu0 = readCpu();
        const uint64_t ioc0 = processTicks(ioc().process().pid()), clients0 = clients.ticks(),
                       self0 = processTicks(getpid());
        const std::vector<uint64_t> lines0 = clients.lineCounts();
        const double wall0 = posixNow();
        const auto t0 = Clock::now();

        const double window = windowOverride > 0 ? windowOverride : s.window;
        const auto windowEnd = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(window));
        putter.start(t0, window);
        std::this_thread::sleep_until(windowEnd);
        const double wall1 = posixNow();
        const Counters last = readCounters(ioc(), plugin);
        const CpuSample cpu1 = readCpu();
        const uint64_t ioc1 = processTicks(ioc().process().pid()), clients1 = clients.ticks(),
                       self1 = processTicks(getpid());
        const std::vector<uint64_t> lines1 = clients.lineCounts();
        const QueueState after = queueShow(ioc(), false);
        f.window = wall1 - wall0;
        const std::vector<std::string> console = ioc().process().lines();
        const SettingPutter::Results puts = putter.join();
        f.puts = puts.seconds;
        f.putsFailed = puts.failed;
        f.putsLate = puts.late;
        f.putsNotMade = puts.notMade;
        f.putsAfter = puts.startedAfter;

        ioc().command("dbpf " + cam + "Acquire 0");
        clients.stop();
        if (!stopCamera() || !drained(plugin, start))
            return false;

        if (!first.ok || !last.ok) {
            fail("asynReport did not show the counters");
            return false;
        }
        if (!before.ok || !after.ok) {
            fail("callbackQueueShow printed no table");
            return false;
        }

        // The IOC's side.
        const double stampSpan = last.madeStamp - first.madeStamp;
        f.cameraRate = (last.made - first.made) / (stampSpan > 0 ? stampSpan : wall1 - wall0);
        f.processed = last.processed - first.processed;
        f.dropped = last.dropped - first.dropped;
        const int64_t from = first.perFrame, to = last.perFrame;
        f.finished = static_cast<double>(to - from);
#ifdef SORAN_BENCH_PVA
        if (pva)
            pva->count(from, to, f);
#endif
        f.queues = after;
        for (int i = 0; i < 3; ++i)
            f.queues.overflows[i] = after.overflows[i] - before.overflows[i];
        for (size_t i = consoleFrom; i < console.size(); ++i)
            if (console[i].find("callbackRequest:") != std::string::npos &&
                console[i].find("ring buffer full") != std::string::npos)
                ++f.queueFullLines;

        // The clients' side.
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        for (size_t c = 0; c < clients.scanners().size(); ++c) {
            const OutputScanner &out = *clients.scanners()[c];
            double seen = 0;
            for (const Sample &sample : out.counts)
                if (sample.counter > from && sample.counter <= to)
                    ++seen;
            f.seen.push_back(seen);
            if (static_cast<int>(c) < s.imageClients)
                f.seenImages.push_back(seen);
            for (const Sample &sample : plugin.frameStamp ? out.stamps : out.counts)
                if (sample.frameTime >= wall0 && sample.frameTime <= wall1)
                    f.latencies.push_back(sample.arrival - sample.frameTime);
            f.updateRates.push_back(static_cast<double>(lines1[c] - lines0[c]) / (wall1 - wall0));
            f.faults += out.faults;
        }
        const double ticks = static_cast<double>(cpu1.total - cpu0.total);
        f.busy = ticks > 0 ? static_cast<double>(cpu1.busy - cpu0.busy) / ticks : 0;
        f.cores = cpu1.cores;
        const double span = (wall1 - wall0) * tick;
        f.iocCores = (ioc1 - ioc0) / span;
        f.clientCores = (clients1 - clients0) / span;
        f.selfCores = (self1 - self0) / span;
        f.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        f.done = true;
        return true;
    }

private:
    /* Waits until the camera is idle (it ran continuously), its STATUS read from the port. */
    bool stopCamera()
    {
        ioc().command("dbpf " + cam + "Acquire 0");
        if (!until([&] { return PortParams(ioc(), "TCAV").text("STATUS") == "0"; }, 30.0)) {
            fail("the camera did not stop");
            return false;
        }
        return true;
    }
    /* Waits until the plugin has taken or dropped every frame the camera made since
     * start (its queue is empty then), and until the callback queues are empty. */
    bool drained(const PluginRow &plugin, const Counters &start)
    {
        Counters now;
        if (!until(
                [&] {
                    now = readCounters(ioc(), plugin);
                    return now.processed + now.dropped - start.processed - start.dropped >= now.made - start.made;
                },
                60.0)) {
            fail(std::string(plugin.name) + " did not take the last frames: " + std::to_string(now.made - start.made) +
                 " made, " + std::to_string(now.processed + now.dropped - start.processed - start.dropped) +
                 " taken or dropped");
            return false;
        }
        if (!until([&] { return queueShow(ioc(), false).empty(); }, 120.0)) {
            fail("the callback queues did not empty");
            return false;
        }
        return true;
    }
    /* Asks done() every 50 ms until it says yes; false after seconds. */
    static bool until(const std::function<bool()> &done, double seconds)
    {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        for (;;) {
            if (done())
                return true;
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    bool _prepared = false;
};

std::vector<Figures> figures;

/* Each case in an IOC of its own: an IOC whose callback queue overflowed keeps records
 * that never process again (asyn's device support asks for a record's processing only
 * when its value ring gains an element, and a ring whose requests were lost stays full),
 * so a case after an overloaded one would measure a crippled IOC. */
void runScenario(benchmark::State &state, size_t index)
{
    Figures &f = figures[index];
    for (auto _ : state) {
        const std::string log = consoleLog(scenarios[index]);
        Rig rig(log);
        if (!rig.ready()) {
            state.SkipWithError(("the IOC did not start (its console: " + log + ")").c_str());
            return;
        }
        if (!rig.run(scenarios[index], f)) {
            state.SkipWithError(rig.error().c_str());
            return;
        }
        state.SetIterationTime(f.processed > 0 ? f.window / f.processed : f.window);
    }
    state.counters["camera_fps"] = f.cameraRate;
    state.counters["processed"] = f.processed;
    state.counters["dropped"] = f.dropped;
    state.counters["put_ms_median"] = quantile(f.puts, 0.5) * 1e3;
    state.counters["latency_ms_median"] = quantile(f.latencies, 0.5) * 1e3;
    state.counters["latency_ms_p99"] = quantile(f.latencies, 0.99) * 1e3;
    state.counters["seen_min"] = f.seen.empty() ? 0 : *std::min_element(f.seen.begin(), f.seen.end());
    state.counters["cpu_busy"] = f.busy;
}

/* ---- The table printed after the run ---- */

void printTable()
{
    std::vector<size_t> shown;
    for (size_t i = 0; i < figures.size(); ++i)
        if (figures[i].done)
            shown.push_back(i);
    if (shown.empty())
        return;
    const int label = 50, width = 22;
    auto header = [&](const char *text, const std::function<std::string(const Scenario &)> &cell) {
        std::printf("  %-*s", label, text);
        for (size_t i : shown)
            std::printf(" %*s", width, cell(scenarios[i]).c_str());
        std::printf("\n");
    };
    auto row = [&](const char *text, const std::function<std::string(const Figures &)> &cell) {
        std::printf("  %-*s", label, text);
        for (size_t i : shown)
            std::printf(" %*s", width, cell(figures[i]).c_str());
        std::printf("\n");
    };
    auto format = [](const char *fmt, auto... values) {
        char text[64];
        std::snprintf(text, sizeof text, fmt, values...);
        return std::string(text);
    };
    auto ms = [&](double seconds) { return std::isnan(seconds) ? std::string("-") : format("%.2f", seconds * 1e3); };
    auto spread = [&](const std::vector<double> &v, const char *fmt) {
        if (v.empty())
            return std::string("-");
        return format(fmt, *std::min_element(v.begin(), v.end()), quantile(v, 0.5),
                      *std::max_element(v.begin(), v.end()));
    };

    std::printf("\nThe example IOC under load: 640 x 480 16-bit frames, camonitor clients on every record of\n"
                "the plugin (the SORAN rows: some also on its image waveforms), one plugin taking frames.\n"
                "Latencies in ms; a frame's latency is from its time stamp (the pulse id in the low 17 bits\n"
                "of its nanoseconds: +-0.131 ms) to the arrival of its per-frame update at a client.\n\n");
    header("", [](const Scenario &s) { return std::string(s.plugin->name); });
    header("clients (of them on the image waveforms)", [&](const Scenario &s) {
        return format("%d (%d)", s.clients, s.imageClients);
    });
    header("camera frames/s set", [&](const Scenario &s) { return format("%.0f", s.rate); });
    row("records each client monitors (all)", [&](const Figures &f) { return format("%zu", f.records); });
    row("window s (scenario s in all)", [&](const Figures &f) { return format("%.1f (%.0f)", f.window, f.seconds); });
    row("camera frames/s (cam1 ARRAY_COUNTER)", [&](const Figures &f) { return format("%.1f", f.cameraRate); });
    row("plugin frames processed / dropped", [&](const Figures &f) {
        return format("%.0f / %.0f", f.processed, f.dropped);
    });
    row("callback queue size", [&](const Figures &f) { return format("%d", f.queues.size); });
    row("high-water cbLow / cbMedium / cbHigh", [&](const Figures &f) {
        return format("%d / %d / %d", f.queues.highWater[0], f.queues.highWater[1], f.queues.highWater[2]);
    });
    row("overflows cbLow / cbMedium / cbHigh", [&](const Figures &f) {
        return format("%d / %d / %d", f.queues.overflows[0], f.queues.overflows[1], f.queues.overflows[2]);
    });
    row("console \"ring buffer full\" lines", [&](const Figures &f) { return format("%d", f.queueFullLines); });
    row("setting put-callback ms median / max", [&](const Figures &f) {
        if (f.puts.empty())
            return std::string("-");
        return format("%.2f / %.2f", quantile(f.puts, 0.5) * 1e3, *std::max_element(f.puts.begin(), f.puts.end()) * 1e3);
    });
    row("puts completed / failed / over 30 s / not made", [&](const Figures &f) {
        return format("%zu / %d / %d / %d", f.puts.size(), f.putsFailed, f.putsLate, f.putsNotMade);
    });
    row("  of them started after the window", [&](const Figures &f) { return format("%d", f.putsAfter); });
    row("frame to client ms median / p99 / max", [&](const Figures &f) {
        if (f.latencies.empty())
            return std::string("-");
        return ms(quantile(f.latencies, 0.5)) + " / " + ms(quantile(f.latencies, 0.99)) + " / " +
               ms(*std::max_element(f.latencies.begin(), f.latencies.end()));
    });
    row("frames the plugin finished in the window", [&](const Figures &f) { return format("%.0f", f.finished); });
    row("per-frame updates seen min / med / max", [&](const Figures &f) { return spread(f.seen, "%.0f / %.0f / %.0f"); });
    row("  as a fraction of the frames finished", [&](const Figures &f) {
        if (f.seen.empty() || f.finished <= 0)
            return std::string("-");
        std::vector<double> share;
        for (double s : f.seen)
            share.push_back(s / f.finished);
        return spread(share, "%.3f / %.3f / %.3f");
    });
    row("  clients on the images min / med / max", [&](const Figures &f) {
        return spread(f.seenImages, "%.0f / %.0f / %.0f");
    });
    row("updates/s per client min / med / max", [&](const Figures &f) {
        return spread(f.updateRates, "%.0f / %.0f / %.0f");
    });
    row("client fault lines (*** / CA exception)", [&](const Figures &f) {
        return format("%llu", static_cast<unsigned long long>(f.faults));
    });
    row("pvAccess monitor: frames seen / missed", [&](const Figures &f) {
        return f.pva ? format("%.0f / %.0f", f.pvaSeen, f.pvaMissed) : std::string("-");
    });
    row("  updates mixing frames", [&](const Figures &f) {
        return f.pva ? format("%.0f", f.pvaIncoherent) : std::string("-");
    });
    row("machine CPU busy (cores)", [&](const Figures &f) { return format("%.0f %% (%d)", f.busy * 100, f.cores); });
    row("cores used: IOC / clients / this program", [&](const Figures &f) {
        return format("%.2f / %.2f / %.2f", f.iocCores, f.clientCores, f.selfCores);
    });
    // Each SORAN row against the NDStats row of the same clients and rate.
    bool headed = false;
    for (size_t i : shown) {
        if (scenarios[i].plugin != &soranRow)
            continue;
        for (size_t j : shown) {
            const Scenario &a = scenarios[i], &b = scenarios[j];
            if (b.plugin != &statsRow || b.clients != a.clients || b.rate != a.rate)
                continue;
            const Figures &x = figures[i], &y = figures[j];
            if (!headed)
                std::printf("\nSORAN against NDStats under the same load, as ratios SORAN / NDStats (for the camera\n"
                            "rate and the share of frames seen higher is better, for the latencies lower):\n");
            headed = true;
            auto ratio = [&](double p, double q) {
                return std::isnan(p) || std::isnan(q) || q == 0 ? std::string("-") : format("%.2f", p / q);
            };
            const double seenX = x.seen.empty() || x.finished <= 0 ? NAN : quantile(x.seen, 0.5) / x.finished;
            const double seenY = y.seen.empty() || y.finished <= 0 ? NAN : quantile(y.seen, 0.5) / y.finished;
            std::printf("  %d clients, %.0f frames/s: camera rate %s, put-callback median %s, frame to client median %s,\n"
                        "    share of frames seen by the median client %s\n",
                        a.clients, a.rate, ratio(x.cameraRate, y.cameraRate).c_str(),
                        ratio(quantile(x.puts, 0.5), quantile(y.puts, 0.5)).c_str(),
                        ratio(quantile(x.latencies, 0.5), quantile(y.latencies, 0.5)).c_str(), ratio(seenX, seenY).c_str());
        }
    }
    std::printf("\nNDStats is the baseline: the same load on ADCore's own plugin. A client on the image\n"
                "waveforms formats every pixel it gets (camonitor), so it sees fewer updates by its own doing.\n"
                "The machine's CPU share counts its other users too.\n");
}

void enterFirst(int, char **, char **)
{
    // Before any library starts a thread: the IOC, the clients and this program get a
    // network of their own (loopback only).
    netns::enterPrivateNetwork();
}

__attribute__((section(".preinit_array"), used)) void (*const enterFirstEntry)(int, char **, char **) = enterFirst;

/* --NAME=VALUE as a number into value; false when arg is not that option. */
bool option(const char *arg, const char *name, double &value)
{
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    value = std::atof(arg + n + 1);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!iocbench::canRun("bench_load"))
        return 2;
    struct stat st;
    if (stat(EPICS_BIN_DIR "/camonitor", &st) != 0) {
        std::printf("bench_load: %s/camonitor is missing\n", EPICS_BIN_DIR);
        return 2;
    }
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        double value = 0;
        if (i > 0 && option(argv[i], "--warmup", value)) {
            warmupSeconds = std::max(0.0, value);
        } else if (i > 0 && option(argv[i], "--window", value)) {
            windowOverride = std::max(1.0, value);
        } else if (i > 0 && option(argv[i], "--clients", value)) {
            clientsOverride = std::max(1, static_cast<int>(value));
        } else if (i > 0 && option(argv[i], "--rate", value)) {
            rateOverride = std::max(1.0, value);
        } else {
            args.push_back(argv[i]);
        }
    }
    for (Scenario &s : scenarios) {
        if (clientsOverride > 0) {
            s.clients = clientsOverride;
            s.imageClients = std::min(s.imageClients, s.clients);
        }
        if (rateOverride > 0)
            s.rate = rateOverride;
        if (windowOverride > 0)
            s.window = windowOverride;
    }
    figures.resize(scenarios.size());
    for (size_t i = 0; i < scenarios.size(); ++i)
        benchmark::RegisterBenchmark(scenarioName(scenarios[i]).c_str(),
                                     [i](benchmark::State &state) { runScenario(state, i); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printTable();
    return 0;
}
