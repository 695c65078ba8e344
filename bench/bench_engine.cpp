/*
 * Cost of one full analysis (ImageProcessor::process) of a camera frame, against the
 * cost of copying that frame once with memcpy, measured in the same run.
 *
 * Frames: 640 x 480 and 1024 x 1024, a streaked beam (long in x, narrow in y, tilted)
 * whose visible part covers about a fifth of the frame, on a noisy pedestal; the
 * background has the same pedestal with other noise. Default tuning, 20 slices, a
 * strength parameter set, and a reference processor that analysed a shifted beam.
 * BM_ProcessNoBeam analyses a frame of the background's pedestal and noise alone, which
 * must end in ROI_FAIL_SEGMENT (both regions tried hold no beam).
 * BM_ProcessFromPool analyses frames taken in turn from 33 copies of the frame, as many
 * as the example IOC's camera pool holds, so that the frame comes from memory as a camera
 * frame does; BM_MemcpyFromPool is its baseline (one memcpy of a frame of the pool).
 * BM_Process runs with the lasing step (slice moments, the choice of reference and
 * both power methods against an averaged reference) switched off and on, with a
 * calibrated energy axis; on, every frame must end in LASING_OK.
 *
 *   build-engine/bin/bench_engine [--benchmark_repetitions=N]
 *
 * prints, after the table, the ratio of the medians: process / memcpy, and what the
 * lasing step adds to the analysis of the same frame (target: at most 20 %).
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ImageProcessor.h"
#include "AnalysisSettings.h"

namespace {

/* The ROI width of the last analysis, checked inside the loop. */
int roiWidth(ImageProcessor &processor)
{
    int w = 0, h = 0;
    processor.getROISize(w, h);
    return w;
}

using bench::Scene;
using bench::scene;

void BM_Memcpy(benchmark::State &state)
{
    Scene &s = scene(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    const size_t bytes = s.frame->width * s.frame->height * sizeof(epicsUInt16);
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

void BM_Process(benchmark::State &state)
{
    Scene &s = scene(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    soran::AnalysisSettings properties;
    properties._strengthParam = 2.5;
    std::unique_ptr<ImageProcessor> processor(new ImageProcessor);
    std::unique_ptr<ImageProcessor> reference(new ImageProcessor);
    const bool lasing = state.range(3) != 0;
    properties._energyPerRow = -0.5;
    properties._beamEnergy = 4000.0;
    processor->setProperties(&properties);
    reference->setProperties(&properties);
    processor->setEnableWaveforms(static_cast<int>(state.range(2)));
    processor->setLasingAnalysis(lasing);
    if (!reference->saveReference(s.reference.get()) || !reference->processReference(s.background.get())) {
        state.SkipWithError("reference analysis failed");
        return;
    }
    // Warm-up: the first frame sizes the scratch memory.
    if (!processor->process(s.frame.get(), reference.get(), false, s.background.get())) {
        state.SkipWithError("analysis failed");
        return;
    }
    const int width = roiWidth(*processor);
    for (auto _ : state) {
        bool ok = processor->process(s.frame.get(), reference.get(), false, s.background.get());
        benchmark::DoNotOptimize(ok);
        if (!ok || roiWidth(*processor) != width || processor->getROIStatus() != ROI_OK) {
            state.SkipWithError("analysis result changed");
            break;
        }
        if (lasing != (processor->getLasingStatus() == LASING_OK)) {
            state.SkipWithError("lasing step not as asked");
            break;
        }
    }
    int w = 0, h = 0;
    processor->getROISize(w, h);
    state.counters["roi_w"] = w;
    state.counters["roi_h"] = h;
}

/* Copies of the scene's frame, as many as a camera's pool holds (33 in the example
 * IOC): taken in turn, a frame is not in the cache when it is read, as a camera frame
 * reaching the plugin is not. */
const size_t poolFrames = 33;
std::vector<std::unique_ptr<soran::Image>> &framePool(size_t w, size_t h)
{
    static std::map<size_t, std::vector<std::unique_ptr<soran::Image>>> pools;
    std::vector<std::unique_ptr<soran::Image>> &pool = pools[w * 100000 + h];
    const soran::Image &frame = *scene(w, h).frame;
    while (pool.size() < poolFrames) {
        pool.push_back(bench::makeImage(w, h));
        std::memcpy(pool.back()->pixels(), frame.pixels(), w * h * sizeof(epicsUInt16));
    }
    return pool;
}

void BM_MemcpyFromPool(benchmark::State &state)
{
    const size_t w = static_cast<size_t>(state.range(0)), h = static_cast<size_t>(state.range(1));
    std::vector<std::unique_ptr<soran::Image>> &pool = framePool(w, h);
    const size_t bytes = w * h * sizeof(epicsUInt16);
    std::vector<char> copy(bytes);
    size_t next = 0;
    for (auto _ : state) {
        const soran::Image &frame = *pool[next];
        next = (next + 1) % pool.size();
        std::memcpy(copy.data(), frame.pixels(), bytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        if (copy[bytes / 2] != reinterpret_cast<const char *>(frame.pixels())[bytes / 2])
            state.SkipWithError("copy differs");
    }
}

/* BM_Process of frames taken in turn from the pool (waveforms off, lasing off). */
void BM_ProcessFromPool(benchmark::State &state)
{
    const size_t w = static_cast<size_t>(state.range(0)), h = static_cast<size_t>(state.range(1));
    Scene &s = scene(w, h);
    std::vector<std::unique_ptr<soran::Image>> &pool = framePool(w, h);
    soran::AnalysisSettings properties;
    properties._strengthParam = 2.5;
    std::unique_ptr<ImageProcessor> processor(new ImageProcessor);
    std::unique_ptr<ImageProcessor> reference(new ImageProcessor);
    processor->setProperties(&properties);
    reference->setProperties(&properties);
    if (!reference->saveReference(s.reference.get()) || !reference->processReference(s.background.get())) {
        state.SkipWithError("reference analysis failed");
        return;
    }
    if (!processor->process(s.frame.get(), reference.get(), false, s.background.get())) {
        state.SkipWithError("analysis failed");
        return;
    }
    const int width = roiWidth(*processor);
    size_t next = 0;
    for (auto _ : state) {
        const soran::Image *frame = pool[next].get();
        next = (next + 1) % pool.size();
        bool ok = processor->process(frame, reference.get(), false, s.background.get());
        benchmark::DoNotOptimize(ok);
        if (!ok || roiWidth(*processor) != width || processor->getROIStatus() != ROI_OK) {
            state.SkipWithError("analysis result changed");
            break;
        }
    }
}

void BM_ProcessNoBeam(benchmark::State &state)
{
    Scene &s = scene(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    // The pedestal with noise of its own: no beam. With this noise the first region grows
    // through the noise to the 101 x 101 limit, the costliest refusal.
    std::unique_ptr<soran::Image> frame = bench::makeImage(s.frame->width, s.frame->height);
    bench::paint(*frame, 0, 0, false, 7);
    soran::AnalysisSettings properties;
    properties._strengthParam = 2.5;
    std::unique_ptr<ImageProcessor> processor(new ImageProcessor);
    processor->setProperties(&properties);
    processor->process(frame.get(), nullptr, false, s.background.get());
    for (auto _ : state) {
        bool ok = processor->process(frame.get(), nullptr, false, s.background.get());
        benchmark::DoNotOptimize(ok);
        if (ok || processor->getROIStatus() != ROI_FAIL_SEGMENT) {
            state.SkipWithError("a frame without beam was not refused");
            break;
        }
    }
}


} // namespace

BENCHMARK(BM_Memcpy)->Args({640, 480})->Args({1024, 1024})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Process)
    ->Args({640, 480, 0, 0})
    ->Args({1024, 1024, 0, 0})
    ->Args({640, 480, 1, 0})
    ->Args({1024, 1024, 1, 0})
    ->Args({640, 480, 0, 1})
    ->Args({1024, 1024, 0, 1})
    ->ArgNames({"w", "h", "waveforms", "lasing"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyFromPool)->Args({1024, 1024})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessFromPool)->Args({1024, 1024})->ArgNames({"w", "h"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessNoBeam)->Args({640, 480})->Args({1024, 1024})->ArgNames({"w", "h"})->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    bench::MedianReporter reporter;
    if (!bench::runWithMedians(argc, argv, 15, reporter))
        return 1;

    std::printf("\nMedian time of one process() against one memcpy of the frame (target: at most 1.0)\n");
    struct Size {
        const char *copy, *process, *label;
    };
    const Size sizes[] = {{"BM_Memcpy/640/480", "BM_Process/w:640/h:480/waveforms:", "640x480"},
                          {"BM_Memcpy/1024/1024", "BM_Process/w:1024/h:1024/waveforms:", "1024x1024"}};
    for (const Size &size : sizes) {
        auto copy = reporter.medians.find(size.copy);
        if (copy == reporter.medians.end() || copy->second <= 0)
            continue;
        for (int waveforms = 0; waveforms < 2; ++waveforms) {
            auto run = reporter.medians.find(size.process + std::to_string(waveforms) + "/lasing:0");
            if (run == reporter.medians.end())
                continue;
            std::printf("  %-9s waveforms %d: process %8.1f us, memcpy %8.1f us, ratio %.2f\n", size.label,
                        waveforms, run->second, copy->second, run->second / copy->second);
        }
        auto noBeam = reporter.medians.find(std::string("BM_ProcessNoBeam/w:") + (size.label[0] == '6' ? "640/h:480" : "1024/h:1024"));
        if (noBeam != reporter.medians.end())
            std::printf("  %-9s no beam:     process %8.1f us, memcpy %8.1f us, ratio %.2f\n", size.label,
                        noBeam->second, copy->second, noBeam->second / copy->second);
    }
    auto poolCopy = reporter.medians.find("BM_MemcpyFromPool/1024/1024");
    auto poolRun = reporter.medians.find("BM_ProcessFromPool/w:1024/h:1024");
    if (poolCopy != reporter.medians.end() && poolRun != reporter.medians.end() && poolCopy->second > 0)
        std::printf("  1024x1024 from a pool of %zu frames (not in the cache): process %8.1f us, memcpy %8.1f us, "
                    "ratio %.2f\n",
                    poolFrames, poolRun->second, poolCopy->second, poolRun->second / poolCopy->second);
    std::printf("\nWhat the lasing step adds to one process() of the same frame, 20 slices (target: at most 20 %%)\n");
    for (const Size &size : sizes) {
        auto without = reporter.medians.find(size.process + std::string("0/lasing:0"));
        auto with = reporter.medians.find(size.process + std::string("0/lasing:1"));
        if (without == reporter.medians.end() || with == reporter.medians.end() || without->second <= 0)
            continue;
        std::printf("  %-9s without %8.1f us, with %8.1f us, ratio %.3f (+%.1f %%)\n", size.label, without->second,
                    with->second, with->second / without->second, 100.0 * (with->second / without->second - 1.0));
    }
    return 0;
}
