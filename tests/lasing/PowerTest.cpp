// The common time axis (interpolation and alignment) and the two power profiles with
// their scalars, on moments written by hand.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "LasingProfiles.h"
#include "LasingTestSupport.h"

using namespace soran;
using lasingtest::HandMoments;
using lasingtest::kNaN;
using lasingtest::noFloor;
using lasingtest::pearsonOf;
using lasingtest::Slices;
using lasingtest::timeOnly;

namespace {

// Hand-worked values: small decimals through a handful of double operations.
constexpr double kExact = 1e-12;

bool same(double a, double b, double tolerance)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::fabs(a - b) <= tolerance * (1.0 + std::fabs(b));
}

struct InterpolationCase {
    const char *name;
    std::vector<double> nodePos, nodeVal;
    double shift;
    std::vector<double> at;
    double outside;
    std::vector<double> expected;
};

TEST(Interpolation, Table)
{
    const std::vector<double> pos = {0, 10, 20}, val = {0, 10, 40};
    const InterpolationCase cases[] = {
        {"on nodes and between", pos, val, 0, {0, 5, 10, 15, 20}, kNaN, {0, 5, 10, 25, 40}},
        {"outside gives NaN", pos, val, 0, {-1, -0.0, 20, 20.000001}, kNaN, {kNaN, 0, 40, kNaN}},
        {"outside gives the fill", pos, val, 0, {-1, 21}, 0.0, {0, 0}},
        // Nodes moved by +2 sit at 2, 12, 22.
        {"shifted nodes", pos, val, 2, {1, 2, 7, 22, 23}, kNaN, {kNaN, 0, 5, 40, kNaN}},
        {"fractional shift", pos, val, -0.5, {0, 19.5}, kNaN, {0.5, 40}},
        {"NaN value spoils its neighbours", pos, {0, kNaN, 40}, 0, {0, 5, 10, 15, 20}, kNaN,
         {0, kNaN, kNaN, kNaN, 40}},
        // Slices without columns have NaN centres, at the end of the slice list.
        {"NaN node positions are skipped", {0, 10, kNaN, kNaN}, {1, 2, 99, 99}, 0, {0, 5, 10, 11}, kNaN,
         {1, 1.5, 2, kNaN}},
        {"NaN positions give NaN", pos, val, 0, {0, kNaN, kNaN}, 0.0, {0, kNaN, kNaN}},
        {"no nodes", {}, {}, 0, {0, 1}, -1.0, {-1, -1}},
        {"single node", {5}, {7}, 0, {4, 5, 6}, kNaN, {kNaN, 7, kNaN}},
    };
    for (const InterpolationCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> out(c.at.size(), -12345.0);
        interpolateSorted(c.nodePos.data(), c.nodeVal.data(), c.nodePos.size(), c.shift, c.at.data(), c.at.size(),
                          c.outside, out.data());
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(same(out[i], c.expected[i], kExact)) << out[i] << " vs " << c.expected[i];
        }
    }
}

/* Five slices at columns 0, 10, .. 40 of 1 fs each column, 10 fs long. */
HandMoments five()
{
    return HandMoments({0, 10, 20, 30, 40}, 1.0, 10.0);
}

TEST(Power, EnergyLossWorkedExample)
{
    // Frame centroids 100,99,98,99,100 MeV against a flat reference at 100 MeV: loss
    // 0,1,2,1,0 MeV. Currents 0.1,0.5,1,0.5,0.1 kA: P = 0,0.5,2,0.5,0 GW. Pulse energy
    // (0.5 + 2 + 0.5) x 10 fs = 30 uJ. Half maximum 1 GW: crossings at
    // 10 + (1 - 0.5) / (2 - 0.5) x 10 = 13.333 and 26.667 fs, FWHM 13.333 fs. RMS:
    // weights 5,20,5 at 10,20,30 fs: variance (5 x 100 + 5 x 100) / 30, rms 5.7735 fs.
    HandMoments frame = five(), ref = five();
    frame.centroid({100, 99, 98, 99, 100}).current({0.1, 0.5, 1.0, 0.5, 0.1});
    ref.centroid({100, 100, 100, 100, 100}).current({0.1, 0.5, 1.0, 0.5, 0.1});
    PowerProfiles p;
    p.resize(8);
    ASSERT_EQ(computePower(frame.m, ref.m, PowerOptions(), p), PowerStatus::Ok);
    const double loss[] = {0, 1, 2, 1, 0}, power[] = {0, 0.5, 2, 0.5, 0};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(p.energyLoss[i], loss[i], kExact * 100);
        EXPECT_NEAR(p.lossPower[i], power[i], kExact * 100);
        EXPECT_NEAR(p.referenceCentroid[i], 100.0, kExact * 100);
    }
    EXPECT_NEAR(p.shiftFs, 0.0, kExact * 100);
    EXPECT_NEAR(p.lossPulseEnergy, 30.0, kExact * 100);
    EXPECT_NEAR(p.fwhmFs, 40.0 / 3.0, kExact * 100);
    EXPECT_NEAR(p.rmsDurationFs, std::sqrt(1000.0 / 30.0), kExact * 100);
    EXPECT_EQ(p.finiteSlices, 5u);
    EXPECT_EQ(p.unit, EnergyUnit::MeV);
}

/* Currents 1,8,27,8,1 kA (I^(2/3) = 1,4,9,4,1), reference spread 1, frame spread^2
 * 1, 1.25, 1.5, 1.25, 1: S = (sf^2 - sr^2) I^(2/3) = 0,1,4.5,1,0, integral 65. Losses
 * 0,0.1,0.2,0.1,0 MeV: P_loss = 0,0.8,5.4,0.8,0 GW, 70 uJ. */
void spreadExample(HandMoments &frame, HandMoments &ref)
{
    frame.centroid({100, 99.9, 99.8, 99.9, 100})
        .spread({1, std::sqrt(1.25), std::sqrt(1.5), std::sqrt(1.25), 1})
        .current({1, 8, 27, 8, 1});
    ref.centroid({100, 100, 100, 100, 100}).spread({1, 1, 1, 1, 1}).current({1, 8, 27, 8, 1});
}

TEST(Power, SpreadConstantMatchedToTheLossIntegral)
{
    HandMoments frame = five(), ref = five();
    spreadExample(frame, ref);
    PowerOptions options; // matched, nominal A = 2
    options.spreadConstant = 2.0;
    PowerProfiles p;
    p.resize(8);
    ASSERT_EQ(computePower(frame.m, ref.m, options, p), PowerStatus::Ok);
    const double a = 70.0 / 65.0;
    EXPECT_TRUE(p.spreadMatched);
    EXPECT_NEAR(p.spreadConstant, a, kExact * 10);
    const double s[] = {0, 1, 4.5, 1, 0};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(p.spreadPower[i], a * s[i], kExact * 10);
    }
    EXPECT_NEAR(p.lossPulseEnergy, 70.0, kExact * 100);
    EXPECT_NEAR(p.spreadPulseEnergy, 70.0, kExact * 100);
    // Before matching, with the nominal 2: 2 x 65 / 70.
    EXPECT_NEAR(p.energyRatio, 130.0 / 70.0, kExact * 10);
    EXPECT_NEAR(p.correlation, pearsonOf({0, 0.8, 5.4, 0.8, 0}, {0, 1, 4.5, 1, 0}), kExact * 10);
}

TEST(Power, FixedSpreadConstant)
{
    HandMoments frame = five(), ref = five();
    spreadExample(frame, ref);
    PowerOptions options;
    options.matchSpreadConstant = false;
    options.spreadConstant = 2.0;
    PowerProfiles p;
    p.resize(8);
    ASSERT_EQ(computePower(frame.m, ref.m, options, p), PowerStatus::Ok);
    EXPECT_FALSE(p.spreadMatched);
    EXPECT_EQ(p.spreadConstant, 2.0);
    EXPECT_NEAR(p.spreadPower[2], 9.0, kExact * 10);
    EXPECT_NEAR(p.spreadPulseEnergy, 130.0, kExact * 100);
    EXPECT_NEAR(p.energyRatio, 130.0 / 70.0, kExact * 10);

    // Fixed, but no constant given: no spread power, the loss method stands.
    options.spreadConstant = kNaN;
    ASSERT_EQ(computePower(frame.m, ref.m, options, p), PowerStatus::Ok);
    EXPECT_TRUE(std::isnan(p.spreadPower[2]));
    EXPECT_TRUE(std::isnan(p.spreadPulseEnergy));
    EXPECT_TRUE(std::isnan(p.energyRatio));
    EXPECT_NEAR(p.lossPulseEnergy, 70.0, kExact * 100);
}

TEST(Power, MatchingNeedsASpreadIncrease)
{
    // The frame is narrower than the reference everywhere: the spread integral is
    // negative and no positive A can match a positive loss.
    HandMoments frame = five(), ref = five();
    spreadExample(frame, ref);
    ref.spread({2, 2, 2, 2, 2});
    PowerProfiles p;
    p.resize(8);
    ASSERT_EQ(computePower(frame.m, ref.m, PowerOptions(), p), PowerStatus::Ok);
    EXPECT_FALSE(p.spreadMatched);
    EXPECT_TRUE(std::isnan(p.spreadConstant));
    EXPECT_TRUE(std::isnan(p.spreadPower[2]));
    EXPECT_TRUE(std::isnan(p.spreadPulseEnergy));
    EXPECT_NEAR(p.lossPulseEnergy, 70.0, kExact * 100);
    // The shapes can still be compared (A only scales).
    EXPECT_FALSE(std::isnan(p.correlation));
}

TEST(Power, CorrelationOfProportionalAndTooFewSlices)
{
    // Spread term proportional to the loss: correlation 1.
    HandMoments frame = five(), ref = five();
    frame.centroid({100, 99.9, 99.8, 99.9, 100})
        .spread({1, std::sqrt(1.1), std::sqrt(1.2), std::sqrt(1.1), 1})
        .current({1, 1, 1, 1, 1});
    ref.centroid({100, 100, 100, 100, 100}).spread({1, 1, 1, 1, 1}).current({1, 1, 1, 1, 1});
    PowerProfiles p;
    p.resize(8);
    ASSERT_EQ(computePower(frame.m, ref.m, PowerOptions(), p), PowerStatus::Ok);
    EXPECT_NEAR(p.correlation, 1.0, 1e-9); // sqrt(1.1)^2 is 1.1 only to a few ulp
    EXPECT_NEAR(p.spreadConstant, 1.0, 1e-9);

    // A single slice where both are finite: no correlation.
    HandMoments one = five();
    one.centroid({kNaN, kNaN, 99.8, kNaN, kNaN}).spread({kNaN, kNaN, 1.2, kNaN, kNaN}).current({0, 0, 1, 0, 0});
    ASSERT_EQ(computePower(one.m, ref.m, PowerOptions(), p), PowerStatus::Ok);
    EXPECT_TRUE(std::isnan(p.correlation));
    EXPECT_EQ(p.finiteSlices, 1u);

    // A flat loss profile has no variance: no correlation either.
    HandMoments flat = five();
    flat.centroid({99, 99, 99, 99, 99}).spread({1.5, 1.5, 1.5, 1.5, 1.5}).current({1, 1, 1, 1, 1});
    ASSERT_EQ(computePower(flat.m, ref.m, PowerOptions(), p), PowerStatus::Ok);
    EXPECT_TRUE(std::isnan(p.correlation));
}

TEST(Power, EmptySliceInsideThePulseIsSkipped)
{
    // Six slices of 10 fs, current 1 kA, loss 0,1,(empty),2,1,0: the empty slice takes no
    // part. Pulse energy (1 + 2 + 1) x 10 = 40 uJ. Peak 2 at 30 fs; half 1 is reached at
    // 10 fs (slice 1, skipping slice 2) and at 40 fs: FWHM 30 fs.
    HandMoments frame({0, 10, 20, 30, 40, 50}, 1.0, 10.0), ref({0, 10, 20, 30, 40, 50}, 1.0, 10.0);
    frame.centroid({0, -1, kNaN, -2, -1, 0}).spread({1, 1, kNaN, 1, 1, 1}).current({1, 1, 0, 1, 1, 1});
    ref.centroid({0, 0, 0, 0, 0, 0}).current({1, 1, 1, 1, 1, 1}).currentCentroid(frame.m.currentCentroidColumn);
    PowerProfiles p;
    p.resize(8);
    ASSERT_EQ(computePower(frame.m, ref.m, PowerOptions(), p), PowerStatus::Ok);
    EXPECT_TRUE(std::isnan(p.lossPower[2]));
    EXPECT_EQ(p.finiteSlices, 5u);
    EXPECT_NEAR(p.lossPulseEnergy, 40.0, kExact * 100);
    EXPECT_NEAR(p.fwhmFs, 30.0, kExact * 100);
}

struct DurationCase {
    const char *name;
    std::vector<double> loss; /* MeV, with current 1 kA */
    double fwhm, rms;
};

TEST(Power, DurationsAtTheEdges)
{
    // Slices at 0, 10, 20 fs, 10 fs long, current 1 kA.
    const DurationCase cases[] = {
        // Still rising at the last slice: no right crossing. RMS of weights 1,2 at 10,20:
        // mean 50/3, variance (1 x (20/3)^2 + 2 x (10/3)^2) / 3 = 200/9.
        {"pulse runs off the end", {0, 1, 2}, kNaN, std::sqrt(200.0 / 9.0)},
        // Only negative power (the frame gained energy): no peak, no positive weight.
        {"no positive power", {-1, -2, -1}, kNaN, kNaN},
        // One slice: half crossings 5 fs either side of it; RMS 0 (slice centres).
        {"single slice pulse", {0, 2, 0}, 10.0, 0.0},
        // Exactly half on both sides: the crossings are those slices' centres.
        {"half on both sides", {1, 2, 1}, 20.0, std::sqrt(50.0)},
        // Negative noise beside the pulse: the crossings interpolate towards it, at
        // 10 x 1.5 / 2.5 = 6 and 14 fs (FWHM 8); for the RMS it weighs 0.
        {"negative noise around", {-0.5, 2, -0.5}, 8.0, 0.0},
    };
    for (const DurationCase &c : cases) {
        SCOPED_TRACE(c.name);
        HandMoments frame({0, 10, 20}, 1.0, 10.0), ref({0, 10, 20}, 1.0, 10.0);
        frame.centroid({-c.loss[0], -c.loss[1], -c.loss[2]}).current({1, 1, 1});
        ref.centroid({0, 0, 0}).current({1, 1, 1});
        PowerProfiles p;
        p.resize(4);
        ASSERT_EQ(computePower(frame.m, ref.m, PowerOptions(), p), PowerStatus::Ok);
        EXPECT_TRUE(same(p.fwhmFs, c.fwhm, kExact * 10)) << p.fwhmFs;
        EXPECT_TRUE(same(p.rmsDurationFs, c.rms, kExact * 10)) << p.rmsDurationFs;
    }
}

TEST(Power, ReferenceAlignedByCurrentCentroid)
{
    // The frame has slices of 10 columns at 0..40 and its current centroid at column 20;
    // the reference has slices of 8 columns at 3..51 and its centroid at 27 (the bunch
    // came 7 columns later and the ROI was cut elsewhere). Both carry the same linear
    // chirp about their centroid, 0.01 MeV per column: after the reference is moved by
    // -7 columns its interpolated centroids equal the frame's, so the loss is 0; with
    // 1.5 fs per column the shift is -10.5 fs.
    const double dt = 1.5;
    HandMoments frame({0, 10, 20, 30, 40}, dt, 15.0), ref({3, 11, 19, 27, 35, 43, 51}, dt, 12.0);
    std::vector<double> fc, rc;
    for (double u : {0, 10, 20, 30, 40})
        fc.push_back(100 + 0.01 * (u - 20));
    for (double u : {3, 11, 19, 27, 35, 43, 51})
        rc.push_back(100 + 0.01 * (u - 27));
    frame.centroid(fc).spread(fc).current({1, 1, 1, 1, 1}).currentCentroid(20);
    ref.centroid(rc).spread(rc).current({1, 1, 1, 1, 1, 1, 1}).currentCentroid(27);
    PowerProfiles p;
    p.resize(8);
    ASSERT_EQ(computePower(frame.m, ref.m, PowerOptions(), p), PowerStatus::Ok);
    EXPECT_NEAR(p.shiftFs, -10.5, kExact * 10);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(p.energyLoss[i], 0.0, 1e-12 * 100); // differences of values near 100
        EXPECT_NEAR(p.referenceSpread[i], fc[i], 1e-12 * 100);
        EXPECT_EQ(p.referenceCurrent[i], 1.0);
    }
}

TEST(Power, OutsideTheReferencesSpan)
{
    // The reference covers columns 10..30 only: the frame's slices at 0 and 40 have no
    // reference, hence no loss.
    HandMoments frame = five(), ref({10, 20, 30}, 1.0, 10.0);
    frame.centroid({99, 99, 99, 99, 99}).current({1, 1, 1, 1, 1});
    ref.centroid({100, 100, 100}).current({1, 1, 1}).currentCentroid(20);
    PowerProfiles p;
    p.resize(8);
    ASSERT_EQ(computePower(frame.m, ref.m, PowerOptions(), p), PowerStatus::Ok);
    EXPECT_TRUE(std::isnan(p.energyLoss[0]));
    EXPECT_TRUE(std::isnan(p.energyLoss[4]));
    EXPECT_EQ(p.referenceCurrent[0], 0.0);
    EXPECT_NEAR(p.energyLoss[2], 1.0, kExact * 100);
    EXPECT_NEAR(p.lossPulseEnergy, 30.0, kExact * 100);
    EXPECT_EQ(p.finiteSlices, 3u);
}

struct RefusalCase {
    const char *name;
    PowerStatus status;
};

TEST(Power, Refusals)
{
    HandMoments good = five();
    good.centroid({100, 100, 100, 100, 100}).current({1, 1, 1, 1, 1});

    PowerProfiles p;
    p.resize(8);
    {
        HandMoments bad = good;
        bad.m.status = MomentsStatus::NoBeam;
        EXPECT_EQ(computePower(bad.m, good.m, PowerOptions(), p), PowerStatus::BadFrame);
        EXPECT_EQ(computePower(good.m, bad.m, PowerOptions(), p), PowerStatus::BadReference);
        EXPECT_TRUE(std::isnan(p.lossPulseEnergy));
        EXPECT_TRUE(std::isnan(p.lossPower[0]));
    }
    const struct {
        const char *name;
        void (*change)(SliceMoments &);
    } mismatches[] = {
        {"other time per column", [](SliceMoments &m) { m.timePerColumn = 2.0; }},
        {"other energy scale", [](SliceMoments &m) { m.energyScale = -1.0; }},
        {"other energy offset", [](SliceMoments &m) { m.energyOffset = 5.0; }},
        {"rows against MeV", [](SliceMoments &m) { m.unit = EnergyUnit::Rows; }},
        {"other row direction", [](SliceMoments &m) { m.energySign = -1; }},
    };
    for (const auto &c : mismatches) {
        SCOPED_TRACE(c.name);
        HandMoments other = good;
        c.change(other.m);
        EXPECT_EQ(computePower(good.m, other.m, PowerOptions(), p), PowerStatus::CalibrationMismatch);
    }
    {
        // A reference whose centroids are all NaN: nothing to compare.
        HandMoments hollow = five();
        hollow.centroid({kNaN, kNaN, kNaN, kNaN, kNaN}).current({1, 1, 1, 1, 1});
        EXPECT_EQ(computePower(good.m, hollow.m, PowerOptions(), p), PowerStatus::NoOverlap);
        EXPECT_TRUE(std::isnan(p.shiftFs));
    }
    {
        PowerProfiles small;
        small.resize(4);
        EXPECT_EQ(computePower(good.m, good.m, PowerOptions(), small), PowerStatus::TooManySlices);
        EXPECT_EQ(small.slices, 0u);
    }
    // The charge may differ: it is no part of the calibration.
    HandMoments heavier = good;
    heavier.m.charge *= 2;
    EXPECT_EQ(computePower(good.m, heavier.m, PowerOptions(), p), PowerStatus::Ok);
}

struct SignCase {
    const char *name;
    double energyPerRow;
    int8_t rowEnergySign;
    EnergyUnit unit;
    double loss; /* MeV or rows */
};

TEST(Power, SignOfTheEnergyLoss)
{
    // Reference beam on frame row 100, lasing frame on row 110. With +0.1 MeV per row the
    // frame is 1 MeV higher (loss -1); with -0.1 MeV per row 1 MeV lower (loss +1).
    // Uncalibrated, the row direction decides: +1 (energy grows with the row) gives -10
    // rows, -1 gives +10. The uncalibrated sign is ignored once calibrated.
    const SignCase cases[] = {
        {"energy grows with row", 0.1, -1, EnergyUnit::MeV, -1.0},
        {"energy grows towards row 0", -0.1, 1, EnergyUnit::MeV, 1.0},
        {"rows, energy grows with row", 0.0, 1, EnergyUnit::Rows, -10.0},
        {"rows, energy grows towards row 0", 0.0, -1, EnergyUnit::Rows, 10.0},
    };
    for (const SignCase &c : cases) {
        SCOPED_TRACE(c.name);
        LasingCalibration cal = timeOnly(2.0, 4.0);
        cal.energyPerRow = c.energyPerRow;
        cal.beamEnergy = 4000.0;
        cal.referenceRow = 100.0;
        cal.rowEnergySign = c.rowEnergySign;
        Slices frame(3, 200), ref(3, 200);
        for (size_t i = 0; i < 3; ++i) {
            frame.profiles[i][110] = 100;
            ref.profiles[i][100] = 100;
        }
        SliceMoments fm, rm;
        fm.resize(3);
        rm.resize(3);
        ASSERT_EQ(computeSliceMoments(frame.view(), cal, noFloor(), fm), MomentsStatus::Ok);
        ASSERT_EQ(computeSliceMoments(ref.view(), cal, noFloor(), rm), MomentsStatus::Ok);
        PowerProfiles p;
        p.resize(3);
        ASSERT_EQ(computePower(fm, rm, PowerOptions(), p), PowerStatus::Ok);
        EXPECT_EQ(p.unit, c.unit);
        // One column of 5/3 fs per slice, a third of 4 pC each: 0.8 kA.
        EXPECT_NEAR(fm.current[1], 0.8, kExact);
        EXPECT_NEAR(p.energyLoss[1], c.loss, kExact * 4000);
        EXPECT_NEAR(p.lossPower[1], c.loss * 0.8, kExact * 4000);
        // Pulse energy = charge x mean loss.
        EXPECT_NEAR(p.lossPulseEnergy, 4.0 * c.loss, kExact * 4000);
    }
}

} // namespace
