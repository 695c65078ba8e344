/*
 * The whole frame path of the plugin: frames published by a test upstream port into
 * NDPluginSORAN, analysed with auto ROI on and waveforms enabled, against one memcpy
 * of the frame and against ImageProcessor::process alone, measured in the same run.
 * IMAGE_PERIOD is 0: every frame's ROI image is delivered.
 *
 * Frames: 640 x 480 and 1024 x 1024, a streaked beam (long in x, narrow in y, tilted)
 * whose visible part covers about a fifth of the frame, on a noisy pedestal; the
 * background has the same pedestal with other noise; the reference is a shifted beam,
 * analysed by the plugin before the measurement. Default tuning, 20 slices, charge 1.
 * Every parameter the frame path reads is written first, as an IOC's database writes
 * them at start-up (asyn answers a read of a parameter without a value by throwing and
 * catching an exception, which no IOC's frame path pays).
 *
 *   BM_PluginQueued   the plugin on its own callback thread, as in an IOC: each
 *                     iteration publishes 50 frames as fast as the upstream pool (8
 *                     buffers) lets it, then waits until the plugin is idle; frames
 *                     per second and time per frame are those of the plugin.
 *   BM_PluginBlocking blocking callbacks: one publish per iteration runs the frame
 *                     path on the caller's thread.
 *
 * The plugin starts its PDX receivers; the program first moves into a network
 * namespace of its own (loopback only), where they receive nothing. Ports are ended
 * through asyn's shutdown, as an IOC ends them.
 *
 *   build-plugin/bin/bench_plugin [--benchmark_repetitions=N]
 *
 * prints, after the table, frames per second and the ratios of the medians.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asynPortClient.h>

#include "AsynPorts.h"
#include "BenchSupport.h"
#include "ImageProcessor.h"
#include "Int64Clients.h"
#include "NDArraySource.h"
#include "NDPluginSORAN.h"
#include "AnalysisSettings.h"
#include "NetNamespace.h"
#include "PDXMCastReceiver.h"

namespace {

const int FRAMES_PER_BATCH = 50;
const double WAIT_LIMIT = 60.0; // seconds; only reached when something hangs

using bench::Scene;
using bench::scene;
using bench::makeImage;

size_t frameBytes(const soran::ImageView &image)
{
    return image.width * image.height * sizeof(epicsUInt16);
}

/* Sends standard output to /dev/null while it lives. */
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        _console = dup(STDOUT_FILENO);
        const int sink = open("/dev/null", O_WRONLY);
        if (sink >= 0) {
            dup2(sink, STDOUT_FILENO);
            close(sink);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        if (_console >= 0) {
            dup2(_console, STDOUT_FILENO);
            close(_console);
        }
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int _console;
};

/* One upstream port and one plugin on ports of their own, set up as an IOC would:
 * the background and the reference captured from frames, the reference analysed. */
class Rig {
public:
    Rig(size_t w, size_t h, int blocking) : _scene(scene(w, h))
    {
        _sourceName = asyntest::uniquePortName("benchSrc");
        _pluginName = asyntest::uniquePortName("benchPlg");
        _source.reset(new NDArraySource(_sourceName.c_str(), 8, 0));
        // The constructor's and the reference capture's console lines would break up the table.
        QuietStdout quiet;
        _plugin.reset(new NDPluginSORAN(_pluginName.c_str(), 16, blocking, _sourceName.c_str(), 0, 0, 0, 0, 0));
        _plugin->start();
        _frames.reset(new asyntest::ProcessedFrames(_pluginName));
        _roiClient.reset(new asynInt16ArrayClient(_pluginName.c_str(), 0, SORAN_RoiArrayDataString));
        _roiClient->registerInterruptUser(&Rig::countImage, &_roiImages);
        writeStartUpSettings();
        writeInt(NDPluginDriverEnableCallbacksString, 1);
        writeDouble(SORAN_StrengthParamString, 2.5);
        writeInt(SORAN_UseChargeString, 1);
        writeDouble(SORAN_ChargeString, 1.0);
        writeInt(SORAN_EnableAutoROIString, 1);
        writeInt(SORAN_EnableWaveformsString, 1);
        // Every frame's ROI image goes to its client (not at most every 0.1 s): the frame
        // path at its most expensive, and one image per frame to check.
        writeDouble(SORAN_ImagePeriodString, 0.0);
        writeInt(SORAN_SaveBackgroundString, 1);
        publishOne(*_scene.background, false);
        waitIdle();
        writeInt(SORAN_SaveReferenceString, 1);
        publishOne(*_scene.reference, false);
        waitIdle();
        writeInt(SORAN_ProcessReferenceString, 1);
        publishOne(*_scene.frame, false);
        waitIdle();
        // Every pool buffer now gets the beam frame once; later frames reuse them.
        for (int i = 0; i < 16; ++i)
            publishOne(*_scene.frame, true);
        waitIdle();
    }
    ~Rig()
    {
        // Clients before their port, the plugin before its upstream.
        _roiClient.reset();
        _frames.reset();
        _plugin.reset();
        _source.reset();
    }

    /* Publishes a frame from the pool, waiting while all its buffers are in use; the
     * buffer gets the image's pixels unless it already holds the beam frame. */
    void publishOne(const soran::ImageView &image, bool beamFrame)
    {
        NDArray *frame = nullptr;
        while (!(frame = _source->alloc(image.width, image.height, NDUInt16)))
            std::this_thread::yield();
        if (!beamFrame || !_beamBuffers.count(frame->pData)) {
            std::memcpy(frame->pData, image.data, frameBytes(image));
            if (beamFrame)
                _beamBuffers.insert(frame->pData);
            else
                _beamBuffers.erase(frame->pData);
        }
        ++_stamp.nsec;
        _source->publish(frame, _stamp);
        ++_published;
    }

    /* Waits until the plugin has been through every frame published or dropped it. */
    bool waitIdle() { return _frames->waitFor(static_cast<epicsInt32>(_published - dropped()), WAIT_LIMIT); }

    /* The last analysis found the beam and none failed. */
    bool healthy()
    {
        epicsInt32 status = -1;
        epicsInt64 failures = 0;
        asynInt32Client statusClient(_pluginName.c_str(), 0, SORAN_RoiStatusString);
        asyntest::Int64Client failClient(_pluginName.c_str(), 0, SORAN_ProcessFailCountString);
        statusClient.read(&status);
        const bool noFailure = failClient.read(&failures) != asynSuccess || failures == 0;
        return status == ROI_OK && noFailure && dropped() == 0;
    }
    epicsInt32 intParam(const char *drvInfo)
    {
        epicsInt32 value = -1;
        asynInt32Client(_pluginName.c_str(), 0, drvInfo).read(&value);
        return value;
    }
    unsigned long dropped()
    {
        const epicsInt32 n = intParam(NDPluginDriverDroppedArraysString);
        return n > 0 ? static_cast<unsigned long>(n) : 0;
    }
    unsigned long roiImages() const { return _roiImages.load(); }

    Scene &_scene;

private:
    static void countImage(void *pvt, asynUser *, epicsInt16 *, size_t)
    {
        ++*static_cast<std::atomic<unsigned long> *>(pvt);
    }
    void writeInt(const char *drvInfo, epicsInt32 value)
    {
        asynInt32Client(_pluginName.c_str(), 0, drvInfo).write(value);
    }
    void writeDouble(const char *drvInfo, double value)
    {
        asynFloat64Client(_pluginName.c_str(), 0, drvInfo).write(value);
    }
    /* The framework's ArrayCallbacks and MinCallbackTime, the plugin's settings and
     * reset flags, written once as an IOC's records write them: every parameter the
     * frame path reads has a value. The tuning is this benchmark's own (threshold 50,
     * growth limits 100 x 100, no margins), not the plugin's start values. */
    void writeStartUpSettings()
    {
        writeInt(NDArrayCallbacksString, 0);
        writeDouble(NDPluginDriverMinCallbackTimeString, 0.0);
        const struct {
            const char *drvInfo;
            epicsInt32 value;
        } ints[] = {
            {SORAN_RstProcTimeString, 0},    {SORAN_RstCbTimeString, 0},       {SORAN_RoiSlicesString, 20},
            {SORAN_RoiVerticalSliceString, 0}, {SORAN_RoiScanXString, 10},     {SORAN_RoiScanYString, 10},
            {SORAN_EnableTestFileString, 0}, {SORAN_RoiMaxWindowString, 1},    {SORAN_RoiThresholdString, 50},
            {SORAN_RoiExtraXString, 0},      {SORAN_RoiExtraYString, 0},       {SORAN_RoiMaxWidthString, 100},
            {SORAN_RoiMaxHeightString, 100}, {SORAN_SaveReferenceString, 0},   {SORAN_ProcessReferenceString, 0},
            {SORAN_SaveBackgroundString, 0},
        };
        for (const auto &row : ints)
            writeInt(row.drvInfo, row.value);
    }

    std::string _sourceName;
    std::string _pluginName;
    asyntest::PortOwner<NDArraySource> _source;
    asyntest::PortOwner<NDPluginSORAN> _plugin;
    std::unique_ptr<asyntest::ProcessedFrames> _frames;
    std::unique_ptr<asynInt16ArrayClient> _roiClient;
    std::atomic<unsigned long> _roiImages{0};
    std::set<void *> _beamBuffers;
    epicsTimeStamp _stamp = {1000, 0};
    unsigned long _published = 0;
};

void BM_Memcpy(benchmark::State &state)
{
    Scene &s = scene(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    const size_t bytes = frameBytes(*s.frame);
    std::vector<char> copy(bytes);
    std::memcpy(copy.data(), s.frame->data, bytes);
    for (auto _ : state) {
        std::memcpy(copy.data(), s.frame->data, bytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        if (copy[bytes / 2] != static_cast<const char *>(s.frame->data)[bytes / 2])
            state.SkipWithError("copy differs");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

/* process() alone; with range(2) copies of the frame analysed in turn (8: as many as the
 * plugin's upstream pool holds, so that each frame comes from memory the cache has lost). */
void BM_Process(benchmark::State &state)
{
    Scene &s = scene(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    std::vector<std::unique_ptr<soran::Image>> frames;
    for (int64_t i = 0; i < state.range(2); ++i) {
        frames.push_back(makeImage(s.frame->width, s.frame->height));
        std::memcpy(frames.back()->buffer(), s.frame->data, frameBytes(*s.frame));
    }
    size_t next = 0;
    soran::AnalysisSettings properties;
    properties._strengthParam = 2.5;
    std::unique_ptr<ImageProcessor> processor(new ImageProcessor);
    std::unique_ptr<ImageProcessor> reference(new ImageProcessor);
    processor->setProperties(&properties);
    reference->setProperties(&properties);
    processor->setEnableWaveforms(1);
    processor->setCharge(1.0);
    reference->setCharge(1.0);
    bool saved;
    {
        QuietStdout quiet;
        saved = reference->saveReference(s.reference.get());
    }
    if (!saved || !reference->processReference(s.background.get())) {
        state.SkipWithError("reference analysis failed");
        return;
    }
    if (!processor->process(s.frame.get(), reference.get(), false, s.background.get())) {
        state.SkipWithError("analysis failed");
        return;
    }
    int width = 0, height = 0;
    processor->getROISize(width, height);
    for (auto _ : state) {
        const soran::ImageView *frame = frames.empty() ? s.frame.get() : frames[next++ % frames.size()].get();
        bool ok = processor->process(frame, reference.get(), false, s.background.get());
        benchmark::DoNotOptimize(ok);
        int w = 0, h = 0;
        processor->getROISize(w, h);
        if (!ok || w != width || processor->getROIStatus() != ROI_OK) {
            state.SkipWithError("analysis result changed");
            break;
        }
    }
    state.counters["roi_w"] = width;
    state.counters["roi_h"] = height;
}

void BM_PluginQueued(benchmark::State &state)
{
    Rig rig(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)), 0);
    const epicsInt32 width = rig.intParam(SORAN_RoiSize0String);
    if (!rig.healthy() || width <= 0) {
        state.SkipWithError("set-up analysis failed");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < FRAMES_PER_BATCH; ++i)
            rig.publishOne(*rig._scene.frame, true);
        if (!rig.waitIdle()) {
            state.SkipWithError("plugin did not finish");
            break;
        }
        if (!rig.healthy() || rig.intParam(SORAN_RoiSize0String) != width) {
            state.SkipWithError("analysis failed or frames dropped");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * FRAMES_PER_BATCH);
    state.counters["dropped"] = static_cast<double>(rig.dropped());
    state.counters["roi_w"] = width;
}

void BM_PluginBlocking(benchmark::State &state)
{
    Rig rig(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)), 1);
    const epicsInt32 width = rig.intParam(SORAN_RoiSize0String);
    if (!rig.healthy() || width <= 0) {
        state.SkipWithError("set-up analysis failed");
        return;
    }
    const unsigned long imagesBefore = rig.roiImages();
    for (auto _ : state)
        rig.publishOne(*rig._scene.frame, true);
    if (!rig.healthy() || rig.intParam(SORAN_RoiSize0String) != width ||
        rig.roiImages() - imagesBefore != static_cast<unsigned long>(state.iterations()))
        state.SkipWithError("analysis failed or image not delivered");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["roi_w"] = width;
}

/* A network namespace of this process's own (lo only, multicast on): the plugin's
 * receivers join their groups there and see no traffic. Before any thread exists;
 * false, with the reason printed, where that is not permitted. */
bool privateNetwork()
{
    if (!netns::enterPrivateNetwork()) {
        std::string reason;
        netns::privateNetwork(reason);
        std::printf("bench_plugin: %s\n", reason.c_str());
        return false;
    }
    PDXMCastReceiver::setInterfaceName("lo");
    return true;
}

} // namespace

BENCHMARK(BM_Memcpy)->Args({640, 480})->Args({1024, 1024})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Process)
    ->Args({640, 480, 0})
    ->Args({1024, 1024, 0})
    ->Args({640, 480, 8})
    ->Args({1024, 1024, 8})
    ->ArgNames({"w", "h", "frames"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PluginBlocking)->Args({640, 480})->Args({1024, 1024})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PluginQueued)
    ->Args({640, 480})
    ->Args({1024, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char **argv)
{
    if (!privateNetwork())
        return 2;
    bench::MedianReporter reporter;
    if (!bench::runWithMedians(argc, argv, 9, reporter))
        return 1;

    std::printf("\nMedians per frame (targets: queued 1024x1024 at least 1000 frames/s with none dropped;\n"
                "plugin / process at most 1.5)\n");
    struct Size {
        const char *label, *args, *named;
    };
    const Size sizes[] = {{"640x480", "640/480", "w:640/h:480"}, {"1024x1024", "1024/1024", "w:1024/h:1024"}};
    for (const Size &sz : sizes) {
        const char *size = sz.label;
        const std::string args = sz.args, dims = sz.named;
        const double copy = reporter.medians["BM_Memcpy/" + args];
        const double process = reporter.medians["BM_Process/" + dims + "/frames:0"];
        const double processCold = reporter.medians["BM_Process/" + dims + "/frames:8"];
        const double blocking = reporter.medians["BM_PluginBlocking/" + args];
        // Queued: milliseconds per batch of FRAMES_PER_BATCH frames.
        const double queued = reporter.medians["BM_PluginQueued/" + args + "/real_time"] * 1000.0 /
                              FRAMES_PER_BATCH;
        if (copy <= 0 || process <= 0 || processCold <= 0 || blocking <= 0 || queued <= 0)
            continue;
        std::printf("  %-9s memcpy %7.1f us | process, same frame %7.1f us (%5.2f x memcpy), 8 frames in turn "
                    "%7.1f us (%5.2f x memcpy)\n",
                    size, copy, process, process / copy, processCold, processCold / copy);
        std::printf("  %-9s blocking plugin %7.1f us/frame = %7.0f frames/s (%5.2f x memcpy, %4.2f x process)\n",
                    size, blocking, 1e6 / blocking, blocking / copy, blocking / process);
        std::printf("  %-9s queued plugin   %7.1f us/frame = %7.0f frames/s (%5.2f x memcpy, %4.2f x process of "
                    "8 frames in turn)\n",
                    size, queued, 1e6 / queued, queued / copy, queued / processCold);
    }
    return 0;
}
