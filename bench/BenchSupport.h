/* What the benchmarks share: the synthetic camera scene, and a run that keeps the
 * median of every benchmark for the ratios printed after the table. */
#ifndef SORAN_BENCH_BENCHSUPPORT_H
#define SORAN_BENCH_BENCHSUPPORT_H

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <cstdint>
#include <map>
#include <memory>

#include "Image.h"
#include <epicsTypes.h>

namespace bench {

struct Scene {
    std::unique_ptr<soran::Image> frame;
    std::unique_ptr<soran::Image> background;
    std::unique_ptr<soran::Image> reference;
};

inline std::unique_ptr<soran::Image> makeImage(size_t w, size_t h)
{
    return std::unique_ptr<soran::Image>(new soran::Image(w, h, soran::PixelType::UInt16, w * h * sizeof(epicsUInt16)));
}

/* Pedestal 100 with +-15 of noise, plus a tilted Gaussian streak of peak 3000 centred at
 * (cx, cy). The part above a tenth of the peak is an ellipse of 2.146 sigma half-axes:
 * area = pi * 2.146^2 * sx * sy = 14.47 * sx * sy, chosen to be a fifth of the frame. */
inline void paint(soran::Image &image, double cx, double cy, bool beam, uint32_t seed)
{
    const size_t w = image.width, h = image.height;
    const double area = 0.2 * static_cast<double>(w * h) / 14.47;
    const double sx = std::sqrt(area * 4.0), sy = area / sx; /* sx : sy = 4 : 1 */
    epicsUInt16 *p = image.pixels();
    uint32_t state = seed;
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            double value = 100.0 + static_cast<double>((state >> 16) % 31) - 15.0;
            if (beam) {
                const double dx = (static_cast<double>(x) - cx) / sx;
                const double dy = (static_cast<double>(y) - cy - 0.1 * (static_cast<double>(x) - cx)) / sy;
                value += 3000.0 * std::exp(-0.5 * (dx * dx + dy * dy));
            }
            p[y * w + x] = static_cast<epicsUInt16>(value);
        }
    }
}

inline Scene &scene(size_t w, size_t h)
{
    static std::map<size_t, Scene> scenes;
    Scene &s = scenes[w * 100000 + h];
    if (!s.frame) {
        s.frame = makeImage(w, h);
        s.background = makeImage(w, h);
        s.reference = makeImage(w, h);
        paint(*s.frame, 0.5 * w, 0.5 * h, true, 1);
        paint(*s.background, 0.5 * w, 0.5 * h, false, 2);
        paint(*s.reference, 0.5 * w + 3, 0.5 * h - 6, true, 3);
    }
    return s;
}

/* Keeps the median real time of every benchmark, by name. */
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.str()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

/* Runs the registered benchmarks with the given number of repetitions unless the
 * command line names one, reporting aggregates only; false on unknown arguments. */
inline bool runWithMedians(int argc, char **argv, int defaultRepetitions, MedianReporter &reporter)
{
    std::vector<char *> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=" + std::to_string(defaultRepetitions);
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool haveRepetitions = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0)
            haveRepetitions = true;
    if (!haveRepetitions)
        args.push_back(&repetitions[0]);
    args.push_back(&aggregates[0]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

} // namespace bench

#endif
