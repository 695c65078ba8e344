/*
 * Cost of the lasing analysis of one frame of 20 slices x 512 rows, against one pass
 * that sums the same profiles (the least any analysis of them must do), measured in the
 * same run.
 *
 * Profiles: what the slicer leaves for a streak across a 1024-column ROI (20 slices of
 * 51-52 columns): per slice a Gaussian energy distribution of sigma 6 rows whose centre
 * follows a chirp, on the pedestal with noise that the background subtraction leaves.
 * The lasing frame loses energy in the core; eight lasing-off references arrive at
 * other times.
 *
 *   build/bin/bench_lasing [--benchmark_repetitions=N]
 *
 * prints, after the table, the medians against the summing pass and against the budget
 * of 20 us per frame (a fifth of the engine's ~100 us analysis of a 1024 x 1024 frame).
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "BeamDataHistory.h"
#include "BenchSupport.h"
#include "LasingProfiles.h"
#include "LasingReferences.h"

namespace {

using namespace soran;

constexpr size_t kSlices = 20;
constexpr size_t kRows = 512;

struct Profiles {
    std::vector<int> columns;
    std::vector<std::vector<int>> rows;
    int left = 0, top = 0;

    SlicedFrame view() const
    {
        SlicedFrame f;
        f.roiLeft = left;
        f.roiTop = top;
        f.rows = kRows;
        f.slices = kSlices;
        f.sliceColumns = columns.data();
        f.profiles = rows.data();
        return f;
    }
};

/* A streak with its current centroid at column x0 (frame), lasing or not. */
Profiles streak(double x0, bool lasing, uint32_t seed)
{
    Profiles p;
    p.left = 0;
    p.top = 0;
    p.columns.assign(kSlices, 0);
    p.rows.assign(kSlices, std::vector<int>(kRows, 0));
    uint32_t state = seed;
    int first = 0;
    for (size_t i = 0; i < kSlices; ++i) {
        p.columns[i] = 1024 / kSlices + (i < 1024 % kSlices ? 1 : 0);
        const double centreColumn = first + 0.5 * (p.columns[i] - 1);
        const double dx = (centreColumn - x0) / 200.0;
        const double current = std::exp(-0.5 * dx * dx);
        double centre = 256.0 + 10.0 * dx, sigma = 6.0;
        if (lasing) {
            centre += 4.0 * std::exp(-2.0 * dx * dx);
            sigma += 1.5 * std::exp(-2.0 * dx * dx);
        }
        for (size_t j = 0; j < kRows; ++j) {
            state = state * 1664525u + 1013904223u;
            const double noise = static_cast<double>((state >> 16) % 61) - 30.0;
            const double y = (static_cast<double>(j) - centre) / sigma;
            p.rows[i][j] = static_cast<int>(5.0 * p.columns[i] + noise + 150000.0 * current * std::exp(-0.5 * y * y));
        }
        first += p.columns[i];
    }
    return p;
}

LasingCalibration calibration()
{
    LasingCalibration c;
    c.strength = 2.5;
    c.charge = 250.0;
    c.energyPerRow = -0.12;
    c.beamEnergy = 4000.0;
    c.referenceRow = 256.0;
    return c;
}

struct Scene {
    Profiles frame = streak(512.0, true, 1);
    SliceMoments frameMoments;
    PowerProfiles power;
    LasingReferences references{8, kSlices};

    Scene()
    {
        frameMoments.resize(kSlices);
        power.resize(kSlices);
        SliceMoments m;
        m.resize(kSlices);
        for (int k = 0; k < 8; ++k) {
            computeSliceMoments(streak(480.0 + 8.0 * k, false, 100 + k).view(), calibration(), NoiseFloor(), m);
            references.add(m);
        }
    }
};

Scene &scene()
{
    static Scene s;
    return s;
}

void BM_ProfileSum(benchmark::State &state)
{
    const Profiles &p = scene().frame;
    int64_t expected = 0;
    for (size_t i = 0; i < kSlices; ++i)
        for (size_t j = 0; j < kRows; ++j)
            expected += p.rows[i][j];
    for (auto _ : state) {
        int64_t total = 0;
        for (size_t i = 0; i < kSlices; ++i) {
            const int *row = p.rows[i].data();
            int64_t sum = 0;
            for (size_t j = 0; j < kRows; ++j)
                sum += row[j];
            total += sum;
        }
        benchmark::DoNotOptimize(total);
        if (total != expected) {
            state.SkipWithError("sum differs");
            break;
        }
    }
}

void BM_SliceMoments(benchmark::State &state)
{
    Scene &s = scene();
    if (computeSliceMoments(s.frame.view(), calibration(), NoiseFloor(), s.frameMoments) != MomentsStatus::Ok) {
        state.SkipWithError("analysis failed");
        return;
    }
    const double centroid = s.frameMoments.centroid[10];
    for (auto _ : state) {
        MomentsStatus status = computeSliceMoments(s.frame.view(), calibration(), NoiseFloor(), s.frameMoments);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
        if (status != MomentsStatus::Ok || s.frameMoments.centroid[10] != centroid) {
            state.SkipWithError("moments changed");
            break;
        }
    }
}

/* The whole per-frame path: moments, choice of reference, both power methods. */
void BM_LasingFrame(benchmark::State &state)
{
    Scene &s = scene();
    s.references.setStrategy(state.range(0) ? ReferenceStrategy::BestMatch : ReferenceStrategy::Average);
    auto once = [&s]() {
        if (computeSliceMoments(s.frame.view(), calibration(), NoiseFloor(), s.frameMoments) != MomentsStatus::Ok)
            return false;
        const ReferenceChoice choice = s.references.choose(s.frameMoments);
        return choice.reference &&
               computePower(s.frameMoments, *choice.reference, PowerOptions(), s.power) == PowerStatus::Ok;
    };
    if (!once() || !(s.power.lossPulseEnergy > 0.0)) {
        state.SkipWithError("power analysis failed");
        return;
    }
    const double energy = s.power.lossPulseEnergy;
    for (auto _ : state) {
        const bool ok = once();
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
        if (!ok || s.power.lossPulseEnergy != energy) {
            state.SkipWithError("power changed");
            break;
        }
    }
    state.counters["pulse_uJ"] = energy;
}

/* The frame's beam data from a full history of 1024 packets: its own pulse a few
 * packets back (range 0), or no packet of its pulse, which walks the whole ring (1). */
void BM_BeamLookup(benchmark::State &state)
{
    static BeamDataHistory history(1024);
    if (history.size() == 0)
        for (uint32_t id = 0; id < 1024; ++id) {
            BeamSample s;
            s.fiducialId = 500000u + id;
            s.valueCount = 1;
            s.values[0] = id;
            history.push(s);
        }
    const uint32_t wanted = state.range(0) ? 1u : 500000u + 1019u;
    const BeamMatch expected = state.range(0) ? BeamMatch::NoMatch : BeamMatch::Matched;
    for (auto _ : state) {
        const BeamLookup r = history.find(wanted);
        benchmark::DoNotOptimize(r);
        if (r.match != expected) {
            state.SkipWithError("lookup changed");
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_ProfileSum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SliceMoments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LasingFrame)->ArgName("bestMatch")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BeamLookup)->ArgName("fullScan")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    bench::MedianReporter reporter;
    if (!bench::runWithMedians(argc, argv, 15, reporter))
        return 1;

    auto median = [&reporter](const char *name) {
        auto it = reporter.medians.find(name);
        return it == reporter.medians.end() ? -1.0 : it->second;
    };
    const double base = median("BM_ProfileSum");
    std::printf("\nMedians for 20 slices x 512 rows, against one summing pass of the profiles (%.2f us)\n", base);
    const char *names[] = {"BM_SliceMoments", "BM_LasingFrame/bestMatch:0", "BM_LasingFrame/bestMatch:1",
                           "BM_BeamLookup/fullScan:0", "BM_BeamLookup/fullScan:1"};
    for (const char *name : names) {
        const double t = median(name);
        if (t < 0 || base <= 0)
            continue;
        std::printf("  %-28s %8.2f us  ratio %6.2f  budget share %5.1f %% of 20 us\n", name, t, t / base,
                    100.0 * t / 20.0);
    }
    return 0;
}
