// The store of lasing-off references: the aligned average with its jitter, the best
// match, the ring and what it refuses.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "LasingProfiles.h"
#include "LasingReferences.h"
#include "LasingTestSupport.h"

using namespace soran;
using lasingtest::HandMoments;
using lasingtest::kNaN;

namespace {

// Hand-worked values: means and standard deviations of a few decimals.
constexpr double kExact = 1e-12;

/* Three slices centred on `centre` (current centroid), 10 columns apart, 2 fs per
 * column and 20 fs long, with centroids base + 0, 1, 2 MeV. */
HandMoments bunch(double centre, double offset, double spread, std::vector<double> current = {1, 2, 1})
{
    HandMoments h({centre - 10, centre, centre + 10}, 2.0, 20.0);
    h.centroid({100 + offset, 101 + offset, 102 + offset}).spread({spread, spread, spread}).current(current);
    return h;
}

TEST(References, AverageAlignsOnTheMeanCentroid)
{
    // Arrival at columns 10, 13 and 7 (mean 10), energy offsets 0, +0.3, -0.3 MeV,
    // spreads 1, 2, 3. Aligned on column 10 the slices fall on columns 0, 10, 20 for all
    // three: centroids 100, 101, 102, jitter sd(0, 0.3, -0.3) = 0.3, spread
    // sqrt((1 + 4 + 9) / 3), arrival jitter sd(10, 13, 7) = 3 columns = 6 fs.
    LasingReferences store(4, 8);
    ASSERT_EQ(store.add(bunch(10, 0.0, 1).m), ReferenceAdd::Added);
    ASSERT_EQ(store.add(bunch(13, 0.3, 2).m), ReferenceAdd::Added);
    ASSERT_EQ(store.add(bunch(7, -0.3, 3).m), ReferenceAdd::Added);
    const SliceMoments &avg = store.average();
    ASSERT_EQ(avg.status, MomentsStatus::Ok);
    ASSERT_EQ(avg.slices, 3u);
    const double centres[] = {0, 10, 20}, centroids[] = {100, 101, 102}, currents[] = {1, 2, 1};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(avg.centreColumn[i], centres[i], kExact * 100);
        EXPECT_NEAR(avg.timeFs[i], 2.0 * centres[i], kExact * 100);
        EXPECT_NEAR(avg.centroid[i], centroids[i], kExact * 100);
        EXPECT_NEAR(store.centroidJitter()[i], 0.3, 1e-9); // 0.3 out of values near 100
        EXPECT_NEAR(avg.spread[i], std::sqrt(14.0 / 3.0), kExact * 10);
        EXPECT_NEAR(avg.current[i], currents[i], kExact * 10);
        EXPECT_NEAR(avg.share[i], currents[i] / 4.0, kExact * 10);
    }
    EXPECT_NEAR(avg.currentCentroidColumn, 10.0, kExact * 100);
    EXPECT_NEAR(avg.charge, 80.0, kExact * 100);
    EXPECT_NEAR(store.arrivalJitterFs(), 6.0, kExact * 100);
    EXPECT_EQ(avg.unit, EnergyUnit::MeV);

    // A frame is compared with the average.
    ReferenceChoice choice = store.choose(bunch(30, -1.0, 1).m);
    EXPECT_EQ(choice.reference, &store.average());
    EXPECT_EQ(choice.age, -1);
}

TEST(References, AverageInterpolatesOtherSliceLayouts)
{
    // X: slices at 0, 10, 20, currents 1,2,1 (centroid 10), centroids 100,101,102.
    // Y (newest): slices at 5, 15, 25, 35, currents 1,2,2,1 (centroid 20), centroids
    // 100..103. Mean centroid 15; the grid is Y's slices moved by -5: 0, 10, 20, 30.
    // X moved by +5 sits at 5, 15, 25: at grid 0 and 30 it has nothing (Y alone); at 10
    // it gives 100.5 (centroid) and 1.5 (current), at 20 101.5 and 1.5.
    HandMoments x({0, 10, 20}, 1.0, 10.0), y({5, 15, 25, 35}, 1.0, 10.0);
    x.centroid({100, 101, 102}).current({1, 2, 1});
    y.centroid({100, 101, 102, 103}).current({1, 2, 2, 1});
    LasingReferences store(4, 8);
    ASSERT_EQ(store.add(x.m), ReferenceAdd::Added);
    ASSERT_EQ(store.add(y.m), ReferenceAdd::Added);
    const SliceMoments &avg = store.average();
    ASSERT_EQ(avg.slices, 4u);
    const double centroid[] = {100, (100.5 + 101) / 2, (101.5 + 102) / 2, 103};
    const double current[] = {(0 + 1) / 2.0, (1.5 + 2) / 2, (1.5 + 2) / 2, (0 + 1) / 2.0};
    const double jitter[] = {kNaN, std::sqrt(0.125), std::sqrt(0.125), kNaN};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(avg.centreColumn[i], 10.0 * i, kExact * 100);
        EXPECT_NEAR(avg.centroid[i], centroid[i], kExact * 100);
        EXPECT_NEAR(avg.current[i], current[i], kExact * 10);
        if (std::isnan(jitter[i]))
            EXPECT_TRUE(std::isnan(store.centroidJitter()[i]));
        else
            EXPECT_NEAR(store.centroidJitter()[i], jitter[i], 1e-9);
    }
}

TEST(References, SlicesCoveredByFewerReferences)
{
    // B has no beam in its first slice: that slice is A's alone and has no jitter.
    HandMoments a = bunch(10, 0.0, 1), b = bunch(10, 0.4, 1);
    b.m.centroid[0] = b.m.centroidRow[0] = b.m.spread[0] = b.m.spreadRows[0] = kNaN;
    LasingReferences store(4, 8);
    ASSERT_EQ(store.add(a.m), ReferenceAdd::Added);
    ASSERT_EQ(store.add(b.m), ReferenceAdd::Added);
    EXPECT_NEAR(store.average().centroid[0], 100.0, kExact * 100);
    EXPECT_TRUE(std::isnan(store.centroidJitter()[0]));
    EXPECT_NEAR(store.average().centroid[1], 101.2, kExact * 100);
    EXPECT_NEAR(store.centroidJitter()[1], std::sqrt(0.08), 1e-9);
}

TEST(References, SingleReferenceIsItsOwnAverage)
{
    LasingReferences store(4, 8);
    HandMoments only = bunch(12, 0.0, 1.5);
    ASSERT_EQ(store.add(only.m), ReferenceAdd::Added);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(store.average().centreColumn[i], only.m.centreColumn[i]);
        EXPECT_EQ(store.average().centroid[i], only.m.centroid[i]);
        EXPECT_TRUE(std::isnan(store.centroidJitter()[i]));
    }
    EXPECT_TRUE(std::isnan(store.arrivalJitterFs()));
}

TEST(References, RingReplacesTheOldest)
{
    LasingReferences store(2, 8);
    store.add(bunch(10, 1.0, 1).m);
    store.add(bunch(10, 2.0, 1).m);
    EXPECT_EQ(store.count(), 2u);
    store.add(bunch(10, 3.0, 1).m);
    EXPECT_EQ(store.count(), 2u);
    EXPECT_EQ(store.stored(0).centroid[0], 103.0);
    EXPECT_EQ(store.stored(1).centroid[0], 102.0);
    EXPECT_NEAR(store.average().centroid[0], 102.5, kExact * 100);
}

TEST(References, Refusals)
{
    LasingReferences store(4, 3);
    HandMoments unanalysed = bunch(10, 0, 1);
    unanalysed.m.status = MomentsStatus::NoBeam;
    EXPECT_EQ(store.add(unanalysed.m), ReferenceAdd::NotAnalysed);

    HandMoments wide({0, 10, 20, 30}, 2.0, 20.0);
    wide.centroid({1, 2, 3, 4}).current({1, 1, 1, 1});
    EXPECT_EQ(store.add(wide.m), ReferenceAdd::TooManySlices);
    EXPECT_EQ(store.count(), 0u);

    ASSERT_EQ(store.add(bunch(10, 0, 1).m), ReferenceAdd::Added);
    HandMoments other = bunch(10, 0, 1);
    other.m.timePerColumn = 3.0;
    EXPECT_EQ(store.add(other.m), ReferenceAdd::CalibrationMismatch);
    EXPECT_EQ(store.count(), 1u);

    // A frame of another calibration has nothing to be compared with, either way.
    EXPECT_EQ(store.choose(other.m).reference, nullptr);
    store.setStrategy(ReferenceStrategy::BestMatch);
    EXPECT_EQ(store.choose(other.m).reference, nullptr);
    // Nor a frame that was not analysed, or one with more slices than the store holds.
    EXPECT_EQ(store.choose(unanalysed.m).reference, nullptr);
    HandMoments wideFrame({0, 10, 20, 30}, 2.0, 20.0);
    wideFrame.centroid({1, 2, 3, 4}).current({1, 1, 1, 1});
    EXPECT_EQ(store.choose(wideFrame.m).reference, nullptr);

    store.clear();
    EXPECT_EQ(store.count(), 0u);
    EXPECT_NE(store.average().status, MomentsStatus::Ok);
    EXPECT_EQ(store.choose(bunch(10, 0, 1).m).reference, nullptr);
    store.setStrategy(ReferenceStrategy::Average);
    EXPECT_EQ(store.choose(bunch(10, 0, 1).m).reference, nullptr);
}

TEST(References, BestMatchTakesTheClosestCurrentProfile)
{
    // Three bunch shapes; the frame has the second one's current profile, arriving 17
    // columns later. Its aligned difference is 0.
    LasingReferences store(4, 8);
    store.setStrategy(ReferenceStrategy::BestMatch);
    store.add(bunch(10, 0.0, 1, {1, 2, 1}).m);
    store.add(bunch(10, 0.1, 1, {0.5, 3, 0.5}).m);
    store.add(bunch(10, 0.2, 1, {2, 1, 2}).m);
    ReferenceChoice exact = store.choose(bunch(27, 0.0, 1, {0.5, 3, 0.5}).m);
    ASSERT_NE(exact.reference, nullptr);
    EXPECT_EQ(exact.age, 1);
    EXPECT_EQ(exact.reference, &store.stored(1));
    EXPECT_NEAR(exact.distance, 0.0, kExact);

    // Currents 0.6, 2.9, 0.6 differ from the second shape by 0.1 in every slice: rms 0.1.
    ReferenceChoice near = store.choose(bunch(27, 0.0, 1, {0.6, 2.9, 0.6}).m);
    EXPECT_EQ(near.age, 1);
    EXPECT_NEAR(near.distance, 0.1, 1e-12);

    // Two equal candidates: the newest wins.
    store.add(bunch(10, 0.3, 1, {0.5, 3, 0.5}).m);
    EXPECT_EQ(store.choose(bunch(27, 0.0, 1, {0.5, 3, 0.5}).m).age, 0);
}

TEST(References, AverageServesAsAReferenceForThePower)
{
    // Frame 0.5 MeV below the average everywhere, 1,2,1 kA over 20 fs slices: pulse
    // energy 0.5 x (1 + 2 + 1) x 20 = 40 uJ.
    LasingReferences store(4, 8);
    store.add(bunch(10, 0.3, 1).m);
    store.add(bunch(14, -0.3, 1).m);
    ReferenceChoice choice = store.choose(bunch(40, -0.5, 1).m);
    ASSERT_NE(choice.reference, nullptr);
    PowerProfiles p;
    p.resize(8);
    ASSERT_EQ(computePower(bunch(40, -0.5, 1).m, *choice.reference, PowerOptions(), p), PowerStatus::Ok);
    EXPECT_NEAR(p.lossPulseEnergy, 40.0, kExact * 1000);
    EXPECT_NEAR(p.shiftFs, 2.0 * (40 - 12), kExact * 100);
}

} // namespace
