// Once sized, the per-frame steps allocate nothing: moments, the choice of reference,
// the power, and the beam-data history's push and find. This program replaces the
// global operator new with a counting one (sanitizer builds keep their own and skip).
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "BeamDataHistory.h"
#include "LasingProfiles.h"
#include "LasingReferences.h"
#include "LasingTestSupport.h"

#ifndef SORAN_SANITIZER_BUILD

namespace {

// Counts heap allocations by routing the replaced global operator new through one function, which
// adds to a shared counter while a flag is set. The test builds and sizes its buffers first, then
// runs the per-frame steps with the flag on and expects a count of 0 for both reference
// strategies.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void *allocate(size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, while operator new owes a
    // valid pointer even for size 0. Calling new instead would recurse.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// The counter is global, so allocations by other threads during f() count too, and calls must not
// be nested: the inner one would reset the count and clear the flag.
template <class F> long allocationsOf(F f)
{
    allocations = 0;
    counting = true;
    f();
    counting = false;
    return allocations.load();
}

} // namespace

void *operator new(size_t size)
{
    return allocate(size);
}
void *operator new[](size_t size)
{
    return allocate(size);
}
// Memory now comes from malloc, so each form of delete replaced here has to hand it to free; the
// sized ones are included because the compiler may call those.
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept
{
    std::free(p);
}

#endif

namespace {

using namespace soran;
using lasingtest::Slices;

TEST(LasingAllocations, PerFrameStepsAllocateNothing)
{
#ifdef SORAN_SANITIZER_BUILD
    GTEST_SKIP() << "the sanitizer replaces operator new itself";
#else
    // Shows that the replacement is in effect; otherwise the zeros below would prove nothing.
    ASSERT_GT(allocationsOf([] { std::vector<double> v(10); }), 0) << "the counter sees nothing";

    const size_t n = 20, rows = 300;
    Slices frame(n, rows, 100, 50), reference(n, rows, 96, 40);
    for (size_t i = 0; i < n; ++i) {
        frame.columns[i] = reference.columns[i] = 8;
        for (size_t j = 0; j < rows; ++j) {
            frame.profiles[i][j] = 40 + (j % 3 == 0 ? 2 : 0);
            reference.profiles[i][j] = 40 + (j % 3 == 0 ? 2 : 0);
        }
        // Adds a triangular peak over nine rows, in the frame 5000 at its centre and 1000 at its
        // ends. The centre moves down a row every two slices, at most to row 159, well inside the
        // 300 rows.
        for (int k = -4; k <= 4; ++k) {
            frame.profiles[i][150 + i / 2 + k] += 1000 * (5 - std::abs(k));
            reference.profiles[i][148 + i / 2 + k] += 900 * (5 - std::abs(k));
        }
    }
    LasingCalibration c;
    c.strength = 2.5;
    c.charge = 250;
    c.energyPerRow = -0.1;
    c.beamEnergy = 4000;
    c.referenceRow = 200;

    SliceMoments fm, rm;
    fm.resize(n);
    rm.resize(n);
    PowerProfiles power;
    power.resize(n);
    LasingReferences store(4, n);
    BeamDataHistory history(64);
    ASSERT_EQ(computeSliceMoments(reference.view(), c, NoiseFloor(), rm), MomentsStatus::Ok);

    for (ReferenceStrategy strategy : {ReferenceStrategy::Average, ReferenceStrategy::BestMatch}) {
        SCOPED_TRACE(static_cast<int>(strategy));
        store.setStrategy(strategy);
        const long count = allocationsOf([&] {
            for (int shot = 0; shot < 3; ++shot) {
                // Added before choose(), so the store is not empty when a reference is asked for.
                store.add(rm);
                computeSliceMoments(frame.view(), c, NoiseFloor(), fm);
                ReferenceChoice choice = store.choose(fm);
                if (choice.reference)
                    computePower(fm, *choice.reference, PowerOptions(), power);
                BeamSample sample;
                sample.fiducialId = 1000u + static_cast<uint32_t>(shot);
                history.push(sample);
                history.find(1000u + static_cast<uint32_t>(shot));
            }
        });
        EXPECT_EQ(count, 0);
        // If no reference were chosen, computePower would be skipped and its zero would mean
        // little.
        EXPECT_EQ(power.status, PowerStatus::Ok);
    }
#endif
}

} // namespace
