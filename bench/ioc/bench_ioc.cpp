/*
 * The plugins as an IOC runs them: the example IOC that make builds (iocs/soranIOC, its
 * st.cmd with the template's records attached) with the simulated camera cycling
 * pre-drawn 1024 x 1024 16-bit frames of a streaked beam (SIM_PREDRAWN) as fast as its
 * frame pool lets it, and this program as a Channel Access client monitoring the
 * scalar results of the plugin under test. Each plugin runs alone (the other one's
 * callbacks off, nothing behind it):
 *
 *   BM_SORAN/waveforms:W/array_callbacks:A   the SORAN plugin analysing every frame
 *                                            (background, reference and lasing frames
 *                                            as in the demo), ENABLE_WAVEFORMS W and
 *                                            its ArrayCallbacks A
 *   BM_NDStats/array_callbacks:A             ADCore's NDPluginStats with statistics,
 *                                            centroid, profiles and histogram on
 *   BM_Camera                                no plugin: how fast the camera hands out
 *                                            frames (the plugins' figures are theirs
 *                                            only while it is faster than they are)
 *   BM_Memcpy                                one memcpy of a frame in this process, the
 *                                            baseline of the ratios
 *   BM_MemcpyFromPool                        one memcpy of a frame taken in turn from 33
 *                                            frames, as many as the camera's pool holds:
 *                                            the source is not in the cache, as a camera
 *                                            frame reaching a plugin is not (a second
 *                                            baseline, printed beside the first)
 *   BM_ReadFromPool                          every cache line of a frame taken in turn
 *                                            from the pool read once: the least an
 *                                            analysis of a fresh frame costs
 *
 * Each repetition takes FRAMES frames. Its time per frame is the plugin's throughput
 * with nothing dropped, from the time stamps of the plugin's ArrayCounter_RBV updates
 * (IOC time: the first frame seen to the last); exec_ms is the median of the
 * plugin's ExecutionTime_RBV (its own thread's time per frame) over the frames of the
 * repetition. The camera's pool (SORAN_CAM_MEMORY: 33 frames and some room for the
 * plugins' small arrays) holds fewer frames than the plugins' queues (SORAN_QSIZE 64),
 * so that the camera waits for a buffer instead of a plugin dropping frames; a
 * repetition that drops one, or whose analysis fails, is an error.
 *
 *   build/bin/bench_ioc [--benchmark_repetitions=N] [--frames=N] [--camera-period=S]
 *
 * --camera-period sets the camera's AcquirePeriod (default 0: as fast as its pool lets
 * it, so that its own 2 MiB copies compete with the plugin for memory; 0.001 is a camera
 * at 1000 frames/s). The program prints, after the table, every figure as a ratio to the memcpy, with whether
 * waveforms and ArrayCallbacks were on. It needs root for its network namespace and
 * the IOC built by make.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IocRig.h"

namespace {

int frames = 400;              /* frames per repetition */
double cameraPeriod = 0;       /* the camera's AcquirePeriod: 0 is as fast as its pool lets it */
const int warmupFrames = 100;  /* frames before the first repetition of a configuration */
const int predrawn = 16;       /* frames the camera draws once and cycles */
const double frameBytes = 1024.0 * 1024.0 * 2.0;

using iocbench::cam;
using iocbench::soran;
using iocbench::stats;
using iocbench::tiff;

/* The scalar results a client of each plugin watches. */
const char *const soranScalars[] = {"PulseId_RBV",      "ROIArrayStatus_RBV", "EnergyProfileStatus_RBV",
                                    "BunchEnergy_RBV",  "ROIArraySize0_RBV",  "ROIArraySize1_RBV",
                                    "ROITopLeftX_RBV",  "ROITopLeftY_RBV",    "ROIBottomRightX_RBV",
                                    "ROIBottomRightY_RBV", "MaxTime_RBV",     "AvgTime_RBV",
                                    "RateCbTime_RBV",   "PDXGDET_RBV",        "ProcessFailCount_RBV"};
const char *const statsScalars[] = {"MinValue_RBV", "MaxValue_RBV", "MeanValue_RBV", "Sigma_RBV",
                                    "Total_RBV",    "Net_RBV",      "CentroidX_RBV", "CentroidY_RBV",
                                    "SigmaX_RBV",   "SigmaY_RBV",   "SigmaXY_RBV"};

double seconds(const epicsTimeStamp &t)
{
    return t.secPastEpoch + 1e-9 * t.nsec;
}

/* The IOC, its CA client and the monitors of the scalar results. */
class Rig : public iocbench::IocRig {
public:
    Rig()
        : IocRig(iocbench::tmpPath("bench_ioc.log"),
                 {"SORAN_XSIZE=1024", "SORAN_YSIZE=1024", "SORAN_FRAME_NELM=1048576", "SORAN_QSIZE=64",
                  "SORAN_CAM_MEMORY=70000000"})
    {
    }

    /* The camera and both plugins as the benchmark needs them; once. */
    bool prepare()
    {
        if (_prepared)
            return true;
        // Nothing behind the plugins; neither plugin takes frames until its turn.
        if (!put(tiff + "EnableCallbacks", 0) || !put(stats + "EnableCallbacks", 0) ||
            !put(soran + "EnableCallbacks", 0))
            return false;
        if (!put(cam + "ImageMode", 1) || !put(cam + "AcquirePeriod", cameraPeriod) || !put(cam + "SimSeed", 1) ||
            !put(cam + "SimPredrawn", predrawn) || !put(cam + "ArrayCallbacks", 1))
            return false;
        // NDPluginStats with everything on.
        for (const char *what : {"ComputeStatistics", "ComputeCentroid", "ComputeProfiles", "ComputeHistogram"})
            if (!put(stats + what, 1))
                return false;
        // The SORAN plugin: background, reference captured and analysed, then lasing.
        if (!put(soran + "EnableCallbacks", 1) || !put(soran + "EnableAutoROI", 1) ||
            !put(soran + "StrengthParam", 2.0) || !put(soran + "UseCharge", 1) || !put(soran + "Charge", 250))
            return false;
        if (!captureBackgroundAndReference())
            return false;
        if (!put(cam + "SimLasingOn", 1) || !put(soran + "EnableCallbacks", 0))
            return false;
        _prepared = true;
        return true;
    }

    /* Only the plugin of that prefix takes frames ("" for none), with these settings. */
    bool select(const std::string &prefix, int waveforms, int arrayCallbacks)
    {
        if (!put(soran + "EnableCallbacks", prefix == soran) || !put(stats + "EnableCallbacks", prefix == stats))
            return false;
        if (prefix == soran && (!put(soran + "EnableWaveforms", waveforms) || !put(soran + "ArrayCallbacks", arrayCallbacks)))
            return false;
        if (prefix == stats && !put(stats + "ArrayCallbacks", arrayCallbacks))
            return false;
        return prefix.empty() || acquire(prefix, warmupFrames);
    }

    /* One repetition: frames per second with nothing dropped, and the median execution time. */
    struct Figures {
        double framesPerSecond = 0;
        double executionMs = 0;
        double monitorUpdates = 0;
    };
    bool measure(const std::string &prefix, Figures &f)
    {
        const std::string counter = (prefix.empty() ? cam : prefix) + "ArrayCounter_RBV";
        const double dropped = prefix.empty() ? 0 : get(prefix + "DroppedArrays_RBV");
        std::mutex mutex;
        std::condition_variable counted;
        std::vector<std::pair<double, double>> counts; // (IOC time, counter)
        std::vector<std::pair<double, double>> times;  // (IOC time, ExecutionTime_RBV)
        size_t updates = 0;
        const double start = get(counter);
        {
            auto counting = ca().monitor(counter, [&](const CaValue &v) {
                std::lock_guard<std::mutex> guard(mutex);
                counts.emplace_back(seconds(v.stamp), v.number());
                counted.notify_all();
            });
            std::unique_ptr<CaMonitor> executing;
            if (!prefix.empty())
                executing = ca().monitor(prefix + "ExecutionTime_RBV", [&](const CaValue &v) {
                    std::lock_guard<std::mutex> guard(mutex);
                    times.emplace_back(seconds(v.stamp), v.number());
                });
            std::vector<std::unique_ptr<CaMonitor>> results;
            if (prefix == soran || prefix == stats) {
                for (const char *name : prefix == soran ? std::vector<const char *>(std::begin(soranScalars), std::end(soranScalars))
                                                        : std::vector<const char *>(std::begin(statsScalars), std::end(statsScalars)))
                    results.push_back(ca().monitor(prefix + name, [&](const CaValue &) {
                        std::lock_guard<std::mutex> guard(mutex);
                        ++updates;
                    }));
            }
            if (!counting || (!prefix.empty() && !executing)) {
                fail("no monitor of " + counter);
                return false;
            }
            if (!acquire(prefix.empty() ? cam : prefix, frames))
                return false;
            // This monitor sees the last count too (CA delivers the latest value).
            std::unique_lock<std::mutex> lock(mutex);
            counted.wait_for(lock, std::chrono::seconds(10),
                             [&] { return !counts.empty() && counts.back().second >= start + frames; });
        }
        std::lock_guard<std::mutex> guard(mutex);
        // From the first frame of this repetition seen to the last one.
        auto first = std::find_if(counts.begin(), counts.end(), [&](const std::pair<double, double> &c) {
            return c.second > start;
        });
        if (first == counts.end() || counts.back().second < start + frames || counts.back().first <= first->first) {
            fail("too few counter updates");
            return false;
        }
        f.framesPerSecond = (counts.back().second - first->second) / (counts.back().first - first->first);
        std::vector<double> during;
        for (const auto &t : times)
            if (t.first >= first->first && t.first <= counts.back().first)
                during.push_back(t.second);
        if (!prefix.empty()) {
            if (during.empty()) {
                fail("no ExecutionTime_RBV update");
                return false;
            }
            std::nth_element(during.begin(), during.begin() + during.size() / 2, during.end());
            f.executionMs = during[during.size() / 2];
        }
        f.monitorUpdates = static_cast<double>(updates);
        if (!prefix.empty() && get(prefix + "DroppedArrays_RBV") != dropped) {
            fail(prefix + " dropped frames");
            return false;
        }
        // Every frame analysed through its energies and compared with the reference
        // (in some slices a noisy lasing frame may peak above it: status 1).
        if (prefix == soran && (get(soran + "ROIArrayStatus_RBV") != 0 || get(soran + "EnergyProfileStatus_RBV") > 1 ||
                                get(soran + "ProcessFailCount_RBV") != 0)) {
            fail("the analysis failed");
            return false;
        }
        return true;
    }

private:
    bool _prepared = false;
};

Rig *rig = nullptr;

void runRepetition(benchmark::State &state, const std::string &prefix, int waveforms, int arrayCallbacks)
{
    if (!rig->prepare() || !rig->select(prefix, waveforms, arrayCallbacks)) {
        state.SkipWithError(rig->error().c_str());
        return;
    }
    Rig::Figures f;
    for (auto _ : state) {
        if (!rig->measure(prefix, f)) {
            state.SkipWithError(rig->error().c_str());
            break;
        }
        state.SetIterationTime(1.0 / f.framesPerSecond);
    }
    state.counters["fps"] = f.framesPerSecond;
    if (!prefix.empty())
        state.counters["exec_ms"] = f.executionMs;
    state.counters["monitor_updates"] = f.monitorUpdates;
}

void BM_SORAN(benchmark::State &state)
{
    runRepetition(state, soran, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

void BM_NDStats(benchmark::State &state)
{
    runRepetition(state, stats, 0, static_cast<int>(state.range(0)));
}

void BM_Camera(benchmark::State &state)
{
    runRepetition(state, "", 0, 0);
}

void BM_Memcpy(benchmark::State &state)
{
    const size_t bytes = static_cast<size_t>(frameBytes);
    std::vector<char> from(bytes), to(bytes);
    for (size_t i = 0; i < bytes; ++i)
        from[i] = static_cast<char>(i * 7);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        if (to[bytes / 2] != from[bytes / 2])
            state.SkipWithError("copy differs");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_MemcpyFromPool(benchmark::State &state)
{
    const size_t bytes = static_cast<size_t>(frameBytes), pool = 33;
    std::vector<std::vector<char>> from(pool, std::vector<char>(bytes));
    std::vector<char> to(bytes);
    for (size_t f = 0; f < pool; ++f)
        for (size_t i = 0; i < bytes; ++i)
            from[f][i] = static_cast<char>(i * 7 + f);
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<char> &source = from[next];
        next = next + 1 == pool ? 0 : next + 1;
        std::memcpy(to.data(), source.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        if (to[bytes / 2] != source[bytes / 2])
            state.SkipWithError("copy differs");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

/* Every cache line of a frame taken in turn from the pool brought in once (one word of
 * each read): what any analysis that looks at every pixel of a frame fresh from the
 * camera costs at least (a third baseline). */
void BM_ReadFromPool(benchmark::State &state)
{
    const size_t words = static_cast<size_t>(frameBytes) / sizeof(uint64_t), pool = 33, line = 64 / sizeof(uint64_t);
    std::vector<std::vector<uint64_t>> from(pool, std::vector<uint64_t>(words));
    for (size_t f = 0; f < pool; ++f)
        for (size_t i = 0; i < words; ++i)
            from[f][i] = i * 7 + f;
    size_t next = 0;
    for (auto _ : state) {
        const uint64_t *source = from[next].data();
        next = next + 1 == pool ? 0 : next + 1;
        uint64_t sum = 0;
        for (size_t i = 0; i < words; i += line)
            sum += source[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words * sizeof(uint64_t)));
}

/* Keeps the median of every benchmark's time and counters, by name. */
class Medians : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            Result &r = results[run.run_name.str()];
            r.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto &c : run.counters)
                r.counters[c.first] = c.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Result {
        double seconds = 0;
        std::map<std::string, double> counters;
    };
    std::map<std::string, Result> results;
};

void enterFirst(int, char **, char **)
{
    // Before any library starts a thread: the IOC and this client get a network of
    // their own (loopback only).
    netns::enterPrivateNetwork();
}

__attribute__((section(".preinit_array"), used)) void (*const enterFirstEntry)(int, char **, char **) = enterFirst;

} // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyFromPool)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFromPool)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Camera)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SORAN)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"waveforms", "array_callbacks"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NDStats)->Arg(0)->Arg(1)->ArgName("array_callbacks")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    if (!iocbench::canRun("bench_ioc"))
        return 2;
    std::vector<char *> args;
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool haveRepetitions = false;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--frames=", 9) == 0) {
            frames = std::max(10, std::atoi(argv[i] + 9));
            continue;
        }
        if (i > 0 && std::strncmp(argv[i], "--camera-period=", 16) == 0) {
            cameraPeriod = std::max(0.0, std::atof(argv[i] + 16));
            continue;
        }
        haveRepetitions = haveRepetitions || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
        args.push_back(argv[i]);
    }
    if (!haveRepetitions)
        args.push_back(&repetitions[0]);
    args.push_back(&aggregates[0]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;

    Rig theRig;
    if (!theRig.ready()) {
        std::printf("bench_ioc: the IOC did not start (its console: $TMPDIR/bench_ioc.log)\n");
        return 1;
    }
    rig = &theRig;
    Medians medians;
    benchmark::RunSpecifiedBenchmarks(&medians);
    benchmark::Shutdown();
    rig = nullptr;

    const double copy = medians.results["BM_Memcpy"].seconds;
    if (copy <= 0)
        return 0;
    const double poolCopy = medians.results["BM_MemcpyFromPool"].seconds;
    const double poolRead = medians.results["BM_ReadFromPool"].seconds;
    std::printf("\n1024 x 1024 16-bit frames (2 MiB). Baselines: one memcpy of a frame, %.1f us; one from a\n"
                "pool of 33 frames (the source not in the cache, as a camera frame reaching a plugin),\n"
                "%.1f us; every cache line of a frame of the pool read once (the least an analysis of\n"
                "every pixel costs), %.1f us. The camera's AcquirePeriod: %g s%s.\n"
                "Medians of %d frames a repetition; per-frame time from the throughput with nothing\n"
                "dropped, and the plugin's own ExecutionTime_RBV; each as a multiple of the memcpy\n"
                "(exec also of the pool's).\n",
                copy * 1e6, poolCopy * 1e6, poolRead * 1e6, cameraPeriod,
                cameraPeriod > 0 ? "" : " (as fast as its pool lets it: its copies run beside the plugin's)", frames);
    std::printf("  %-46s %9s %12s %12s %10s %8s\n", "", "frames/s", "x memcpy", "exec (ms)", "x memcpy", "x pool");
    const struct {
        const char *name, *label;
    } rows[] = {
        {"BM_Camera", "camera alone (no plugin)"},
        {"BM_SORAN/waveforms:0/array_callbacks:0", "SORAN, waveforms off, ArrayCallbacks off"},
        {"BM_SORAN/waveforms:1/array_callbacks:0", "SORAN, waveforms on,  ArrayCallbacks off"},
        {"BM_SORAN/waveforms:0/array_callbacks:1", "SORAN, waveforms off, ArrayCallbacks on"},
        {"BM_SORAN/waveforms:1/array_callbacks:1", "SORAN, waveforms on,  ArrayCallbacks on"},
        {"BM_NDStats/array_callbacks:0", "NDPluginStats, all on, ArrayCallbacks off"},
        {"BM_NDStats/array_callbacks:1", "NDPluginStats, all on, ArrayCallbacks on"},
    };
    for (const auto &row : rows) {
        auto found = medians.results.find(std::string(row.name) + "/iterations:1/manual_time");
        if (found == medians.results.end())
            continue;
        const Medians::Result &r = found->second;
        const double fps = r.counters.count("fps") ? r.counters.at("fps") : 0.0;
        if (fps <= 0)
            continue;
        auto exec = r.counters.find("exec_ms");
        if (exec != r.counters.end())
            std::printf("  %-46s %9.0f %12.2f %12.3f %10.2f %8.2f\n", row.label, fps, 1.0 / fps / copy, exec->second,
                        exec->second * 1e-3 / copy, poolCopy > 0 ? exec->second * 1e-3 / poolCopy : 0.0);
        else
            std::printf("  %-46s %9.0f %12.2f %12s %10s\n", row.label, fps, 1.0 / fps / copy, "-", "-");
    }
    std::printf("Targets for the SORAN plugin's own thread: at least 1000 frames/s, and an execution time of at\n"
                "most 2 x the pool's memcpy with waveforms and ArrayCallbacks off, 3 x with both on (IMAGE_PERIOD\n"
                "at its default; the framework's copy of the frame for the plugins behind this one included).\n");
    return 0;
}
