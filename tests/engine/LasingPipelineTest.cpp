// The lasing analysis through ImageProcessor::process: slice moments of known Gaussian
// slices, power of frames whose lasing slices are shifted and widened by known amounts,
// the energy calibration applied and not, and references of several frames.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "LasingReferenceFile.h"
#include "TestSupport.h"
#include "TiffUtil.h"

namespace {

constexpr double kCharge = 100.0;  // pC
constexpr double kStrength = 2.0;  // one column is 5/3 fs
const double kDt = (1.0 / kStrength) * (10.0 / 3.0);
constexpr int kWidth = 400, kHeight = 300;

/*
 * A streaked bunch of flat current over columns xa .. xb (shifted by `arrival`), every
 * column a Gaussian in rows of peak `amplitude` counts above the pedestal of 100 (the
 * background, without noise, so that the subtraction leaves the beam alone). Columns
 * la .. lb lase: their centroid moves by lossRows and their spread grows by `widen`,
 * with the amplitude lowered so that the column keeps its charge.
 */
struct Bunch {
    int xa = 120, xb = 199, arrival = 0;
    double centre = 150.3, sigma = 4.0, amplitude = 20000.0, offsetRows = 0.0;
    int la = 1, lb = 0; // none
    double lossRows = 0.0, widen = 1.0;

    Image render() const
    {
        Image image = makeImage(kWidth, kHeight, 100);
        for (int x = xa + arrival; x <= xb + arrival; ++x) {
            const bool lasing = x >= la && x <= lb;
            const double c = centre + offsetRows + (lasing ? lossRows : 0.0);
            const double s = sigma * (lasing ? widen : 1.0);
            const double a = amplitude * sigma / s;
            for (int y = 0; y < kHeight; ++y) {
                const double d = (y - c) / s;
                at(*image, x, y) = static_cast<epicsUInt16>(100 + std::lround(a * std::exp(-0.5 * d * d)));
            }
        }
        return image;
    }
    int columns() const { return xb - xa + 1; }
};

/* An engine with the start values, the time calibration and room for the moments: 30
 * rows of margin above and below the region (the Gaussian's tails, and the beam-free
 * edge rows the pedestal is taken from), 4 columns left and right. */
struct LasingEngine : Engine {
    explicit LasingEngine(double energyPerRow = -0.5, int direction = 1)
    {
        soran::applyStartValues(properties);
        properties._strengthParam = kStrength;
        properties._extraX = 4;
        properties._extraY = 30;
        properties._maxRoiW = properties._maxRoiH = 1024;
        properties._energyPerRow = energyPerRow;
        properties._beamEnergy = 4000.0;
        properties._energyReferenceRow = 150.0;
        properties._energyDirection = direction;
        processor->setCharge(kCharge);
    }
};

/* Beam columns of [first, first + count) in the bunch's columns. */
int overlap(int first, int count, const Bunch &b)
{
    const int lo = std::max(first, b.xa + b.arrival), hi = std::min(first + count - 1, b.xb + b.arrival);
    return hi >= lo ? hi - lo + 1 : 0;
}

/* Mean and rms of the Gaussian's samples at the rows where it exceeds 1 % of its peak
 * (the window the moments are taken over, from the model). */
void windowedGaussian(double c, double sigma, double &mean, double &rms)
{
    double s0 = 0, s1 = 0, s2 = 0;
    for (int y = 0; y < kHeight; ++y) {
        const double d = (y - c) / sigma, g = std::exp(-0.5 * d * d);
        if (g <= 0.01)
            continue;
        s0 += g;
        s1 += g * y;
        s2 += g * y * y;
    }
    mean = s1 / s0;
    rms = std::sqrt(s2 / s0 - mean * mean);
}

// A Gaussian slice of centroid 150.3 rows and sigma 4 rows. The moments are taken over
// the rows above 1 % of the peak, 3.03 sigma: rows 139 ... 162, -11.3 and +11.7 rows
// from the centre. That window keeps sqrt(1 - 2 x 3 phi(3) / 0.9973) = 0.9866 of sigma
// (+-0.004 for the quarter row by which the discrete rows move the cut), and its
// asymmetry moves the centroid by 0.005 rows: within 0.01 rows of 150.3. Against the
// window's moments of the Gaussian's own samples, the only difference left is the
// rounding of the pixels to integers: at 20000 counts of peak, below 0.001 rows.
TEST(LasingPipeline, GaussianSlicesHaveTheirCentroidAndSpread)
{
    double mean = 0, rms = 0;
    windowedGaussian(150.3, 4.0, mean, rms);
    EXPECT_NEAR(mean, 150.3, 0.01);
    EXPECT_NEAR(rms / 4.0, 0.9866, 0.004);
    const struct Case {
        const char *name;
        double energyPerRow;
        double centroid, spread; // expected, in the output unit
        soran::EnergyUnit unit;
    } cases[] = {
        {"uncalibrated: frame rows", 0.0, mean, rms, soran::EnergyUnit::Rows},
        // E = 4000 - 0.5 (row - 150); the spread 0.5 MeV per row.
        {"calibrated: MeV", -0.5, 4000.0 - 0.5 * (mean - 150.0), 0.5 * rms, soran::EnergyUnit::MeV},
        {"calibrated, energy growing with the row", 0.25, 4000.0 + 0.25 * (mean - 150.0), 0.25 * rms,
         soran::EnergyUnit::MeV},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bunch bunch;
        Image frame = bunch.render(), background = makeImage(kWidth, kHeight, 100);
        LasingEngine e(c.energyPerRow);
        ASSERT_TRUE(e->process(frame.get(), nullptr, false, background.get()));
        ASSERT_TRUE(e->momentsUpdated());
        EXPECT_EQ(e->energyCalibrated(), c.unit == soran::EnergyUnit::MeV);
        const soran::SliceMoments &m = e->getSliceMoments();
        ASSERT_EQ(m.status, soran::MomentsStatus::Ok);
        EXPECT_EQ(m.unit, c.unit);
        ASSERT_EQ(m.slices, 20u);
        Point tl, br;
        e->getROIPoints(tl, br);
        // Every slice wholly inside the bunch: its moments are the Gaussian's.
        int first = tl.x;
        double shares = 0;
        int full = 0; // slices wholly inside the bunch
        for (size_t i = 0; i < m.slices; ++i) {
            const int cols = e->getROISliceSize()[i];
            const int beam = overlap(first, cols, bunch);
            SCOPED_TRACE(testing::Message() << "slice " << i << " at column " << first);
            // The slice's time: its centre column x (5/3 fs per column).
            EXPECT_NEAR(m.timeFs[i], (first + 0.5 * (cols - 1)) * kDt, 1e-9);
            EXPECT_NEAR(m.durationFs[i], cols * kDt, 1e-12);
            // Share and current: the beam columns' part of the bunch; every column of it
            // carries the same charge (its rounded pixels are the same), to 1e-6.
            EXPECT_NEAR(m.share[i], static_cast<double>(beam) / bunch.columns(), 1e-6);
            EXPECT_NEAR(m.current[i], kCharge * beam / bunch.columns() / (cols * kDt), 1e-6);
            shares += m.share[i];
            if (beam == cols) {
                ++full;
                const double scale = c.energyPerRow != 0.0 ? std::fabs(c.energyPerRow) : 1.0;
                EXPECT_NEAR(m.centroidRow[i], mean, 0.001);
                EXPECT_NEAR(m.centroid[i], c.centroid, 0.001 * scale);
                EXPECT_NEAR(m.spreadRows[i], rms, 0.001);
                EXPECT_NEAR(m.spread[i], c.spread, 0.001 * scale);
            }
            if (beam == 0) {
                EXPECT_TRUE(std::isnan(m.centroid[i]));
            }
            first += cols;
        }
        EXPECT_NEAR(shares, 1.0, 1e-12);
        // The region's edges are lattice columns 4 apart inside the bunch's 120 ... 199:
        // whatever their phase they span 77 columns, 85 with the margins of 4. Slices 0 ... 4
        // have 5 columns, 5 ... 19 have 4; for each of the four phases the ROI starts at
        // 116 ... 119, slice 0 holds the bunch's edge and slice 19 the other edge (or
        // none of it): 18 slices are wholly inside.
        EXPECT_GE(full, 18);
        // No reference processor: moments only.
        EXPECT_EQ(e->getLasingStatus(), LASING_NO_REFERENCE);
        // The peak-based outputs are those of before: the peak of a slice's row energies.
        EXPECT_GT(e->getROIEnergyCenter()[10], 0.0);
    }
}

/* Reference (lasing off) and frame (lasing in whole reference slices lo .. hi) through
 * the engine; the lasing columns are those of the reference's slices. */
struct Measurement {
    LasingEngine reference, frame;
    Image background = makeImage(kWidth, kHeight, 100);
    Bunch off, on;
    int lasingFirst = 0, lasingLast = -1;

    Measurement(double energyPerRow, int direction, double lossRows, double widen, size_t lo, size_t hi)
        : reference(energyPerRow, direction), frame(energyPerRow, direction)
    {
        Image ref = off.render();
        EXPECT_TRUE(reference->saveReference(ref.get()));
        EXPECT_TRUE(reference->processReference(background.get()));
        EXPECT_TRUE(reference->hasLasingReferences());
        Point tl, br;
        reference->getROIPoints(tl, br);
        int first = tl.x;
        for (size_t i = 0; i <= hi; ++i) {
            if (i == lo)
                lasingFirst = first;
            first += reference->getROISliceSize()[i];
        }
        lasingLast = first - 1;
        on = off;
        on.la = lasingFirst;
        on.lb = lasingLast;
        on.lossRows = lossRows;
        on.widen = widen;
        Image f = on.render();
        EXPECT_TRUE(frame->process(f.get(), reference.processor.get(), false, background.get()));
    }
    bool lasing(size_t slice, int &firstColumn) const
    {
        firstColumn = 0;
        Point tl, br;
        frame.processor->getROIPoints(tl, br);
        int first = tl.x;
        for (size_t i = 0; i < slice; ++i)
            first += frame.processor->getROISliceSize()[i];
        firstColumn = first;
        const int cols = frame.processor->getROISliceSize()[slice];
        return first >= lasingFirst && first + cols - 1 <= lasingLast;
    }
};

// A pure energy loss: the lasing slices lie 6 rows lower on the screen, nothing else
// changes. The pixels of a lasing column are those of a lasing-off column moved by 6
// rows, so the centroids differ by exactly 6 rows (to rounding of doubles), and the
// energy-loss power is exactly that loss times the slice current.
TEST(LasingPipeline, EnergyLossPowerIsTheShiftTimesTheCurrent)
{
    const struct Case {
        const char *name;
        double energyPerRow;
        int direction;
        double loss; // per lasing slice, output unit
        bool calibrated;
    } cases[] = {
        // Higher energy towards row 0 at 0.5 MeV per row: 6 rows lower is 3 MeV lost; GW.
        {"calibrated", -0.5, 1, 3.0, true},
        // Without a calibration, in rows, with the direction the operator gives.
        {"rows, energy towards row 0", 0.0, -1, 6.0, false},
        {"rows, energy towards larger rows: a gain", 0.0, 1, -6.0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Measurement m(c.energyPerRow, c.direction, 6.0, 1.0, 6, 13);
        const ImageProcessor &frame = *m.frame.processor;
        ASSERT_EQ(frame.getLasingStatus(), LASING_OK);
        ASSERT_TRUE(frame.powerUpdated());
        const soran::PowerProfiles &p = frame.getPowerProfiles();
        const soran::SliceMoments &fm = frame.getSliceMoments();
        EXPECT_EQ(p.unit, c.calibrated ? soran::EnergyUnit::MeV : soran::EnergyUnit::Rows);
        // The same current profile: the reference is not moved in time.
        EXPECT_NEAR(p.shiftFs, 0.0, 1e-9);
        double lasingShare = 0;
        for (size_t i = 0; i < p.slices; ++i) {
            int first = 0;
            const bool lasing = m.lasing(i, first);
            SCOPED_TRACE(testing::Message() << "slice " << i << " at column " << first);
            if (fm.share[i] == 0.0)
                continue;
            const double loss = lasing ? c.loss : 0.0;
            EXPECT_NEAR(p.energyLoss[i], loss, 1e-9);
            // A lasing slice lies wholly in the bunch, whose 100 pC spread evenly over 80
            // columns of 5/3 fs: 1.25 pC / (5/3 fs) = 0.75 kA. The others lose nothing.
            EXPECT_NEAR(p.lossPower[i], loss * 0.75, 1e-9);
            if (lasing)
                lasingShare += fm.share[i];
        }
        // 8 slices of the reference's 80 bunch columns lase: their share is theirs.
        EXPECT_NEAR(lasingShare, (m.lasingLast - m.lasingFirst + 1) / 80.0, 1e-6);
        // Slices 6 ... 13 have 4 columns each (the ROI's 85 columns: 5 slices of 5, then 4):
        // 32 columns, 32 / 80 = 0.4 of the charge. Pulse energy = 100 pC x 0.4 x loss =
        // 40 x loss: uJ (MeV x pC) or rows x pC.
        EXPECT_EQ(m.lasingLast - m.lasingFirst + 1, 32);
        EXPECT_NEAR(p.lossPulseEnergy, c.loss * kCharge * lasingShare, 1e-6);
        EXPECT_NEAR(p.lossPulseEnergy, 40.0 * c.loss, 1e-6);
    }
}

// Lasing that only widens the slices by 1.5: the added variance is (1.5^2 - 1) sigma^2,
// both spreads cut alike at 3 sigma (0.9866^2 = 0.9734 of the variance, +-0.8 %), and
// the energy-spread power is A x that x I^(2/3), A fixed at 2 GW / (MeV^2 kA^(2/3)): to
// 1.5 %. The energy loss stays 0 to the rounding of the widened pixels (0.002 rows).
TEST(LasingPipeline, EnergySpreadPowerIsProportionalToTheAddedVariance)
{
    Measurement m(-0.5, 1, 0.0, 1.5, 6, 13);
    m.frame.properties._spreadMatch = 0;
    m.frame.properties._spreadConstant = 2.0;
    Image f = m.on.render();
    ASSERT_TRUE(m.frame->process(f.get(), m.reference.processor.get(), false, m.background.get()));
    const ImageProcessor &frame = *m.frame.processor;
    ASSERT_EQ(frame.getLasingStatus(), LASING_OK);
    const soran::PowerProfiles &p = frame.getPowerProfiles();
    const soran::SliceMoments &fm = frame.getSliceMoments();
    EXPECT_FALSE(p.spreadMatched);
    EXPECT_EQ(p.spreadConstant, 2.0);
    const double addedVariance = (1.5 * 1.5 - 1.0) * 4.0 * 4.0 * 0.25 * 0.9734; // MeV^2
    int lasingSlices = 0;
    for (size_t i = 0; i < p.slices; ++i) {
        int first = 0;
        const bool lasing = m.lasing(i, first);
        SCOPED_TRACE(testing::Message() << "slice " << i << " at column " << first);
        if (fm.share[i] == 0.0)
            continue;
        // The widened slices' rounding moves the current centroid a little: an edge slice
        // may then lie just outside the reference's slices (NaN); a lasing one never.
        if (!lasing && std::isnan(p.energyLoss[i]))
            continue;
        EXPECT_NEAR(p.energyLoss[i], 0.0, 0.002 * 0.5);
        if (!lasing)
            continue;
        ++lasingSlices;
        const double expected = 2.0 * addedVariance * std::cbrt(fm.current[i] * fm.current[i]);
        EXPECT_NEAR(p.spreadPower[i], expected, 0.015 * expected);
    }
    EXPECT_EQ(lasingSlices, 8);

    // Matched instead, with a loss as well: both methods carry the same pulse energy and
    // their profiles are alike (lasing slices carry both, the others neither).
    Measurement both(-0.5, 1, 6.0, 1.5, 6, 13);
    const soran::PowerProfiles &q = both.frame->getPowerProfiles();
    ASSERT_EQ(both.frame->getLasingStatus(), LASING_OK);
    EXPECT_TRUE(q.spreadMatched);
    EXPECT_NEAR(q.spreadPulseEnergy, q.lossPulseEnergy, 1e-9 * q.lossPulseEnergy);
    // The matched constant from the scene: A = (loss pulse energy) / sum over slices of
    // (sf^2 - sr^2) I^(2/3) dt. Only the 8 lasing slices (32 columns, 53.33 fs) carry a
    // loss (6 rows x 0.5 = 3 MeV) and a spread term, all at I = 100 pC / (80 x 5/3 fs) =
    // 0.75 kA with the added variance of above, 4.867 MeV^2: the slices' durations cancel
    // and A = 3 x 0.75 / (4.867 x 0.75^(2/3)) = 3 x 0.9086 / 4.867 = 0.5600, to the
    // 1.5 % of the variance. The loss pulse energy: 3 MeV x 100 pC x 32 / 80 = 120 uJ, to
    // the rounding of the widened pixels (0.002 rows = 0.001 MeV of loss: 0.04 uJ).
    EXPECT_NEAR(q.spreadConstant, 0.5600, 0.015 * 0.5600);
    EXPECT_NEAR(q.lossPulseEnergy, 120.0, 0.04);
    EXPECT_GT(q.correlation, 0.99);
}

// What the frame can and cannot be compared with.
TEST(LasingPipeline, StatusOfTheComparison)
{
    Bunch bunch;
    Image background = makeImage(kWidth, kHeight, 100), frame = bunch.render(), dark = makeImage(kWidth, kHeight, 100);
    LasingEngine e, reference;
    // No reference analysis yet.
    ASSERT_TRUE(e->process(frame.get(), reference.processor.get(), false, background.get()));
    EXPECT_EQ(e->getLasingStatus(), LASING_NO_REFERENCE);
    ASSERT_TRUE(reference->saveReference(frame.get()));
    ASSERT_TRUE(reference->processReference(background.get()));
    ASSERT_TRUE(e->process(frame.get(), reference.processor.get(), false, background.get()));
    EXPECT_EQ(e->getLasingStatus(), LASING_OK);
    // Another energy calibration than the references': analyse them again.
    e.properties._energyPerRow = -0.25;
    reference.properties._energyPerRow = -0.25;
    ASSERT_TRUE(e->process(frame.get(), reference.processor.get(), false, background.get()));
    EXPECT_EQ(e->getLasingStatus(), LASING_CALIBRATION_CHANGED);
    ASSERT_TRUE(reference->processReference(background.get()));
    ASSERT_TRUE(e->process(frame.get(), reference.processor.get(), false, background.get()));
    EXPECT_EQ(e->getLasingStatus(), LASING_OK);
    // A frame without beam is not analysed; the power profiles keep their values.
    const double pulse = e->getPowerProfiles().lossPulseEnergy;
    EXPECT_FALSE(e->process(dark.get(), reference.processor.get(), false, background.get()));
    EXPECT_EQ(e->getLasingStatus(), LASING_NOT_ANALYSED);
    EXPECT_FALSE(e->momentsUpdated());
    EXPECT_EQ(e->getPowerProfiles().lossPulseEnergy, pulse);
    // A new background forgets the analysis of the references, as it does the peaks'.
    reference->invalidateReference();
    ASSERT_TRUE(e->process(frame.get(), reference.processor.get(), false, background.get()));
    EXPECT_EQ(e->getLasingStatus(), LASING_NO_REFERENCE);
    EXPECT_EQ(e->getEnergyProfileStatus(), EP_NO_REFERENCE);
}

// The same wrongly directed lasing frame again and again (6 rows lower on the screen,
// energy growing with the row number: a gain of 240 rows x pC): OK until the window
// holds 8 frames, then ENERGY_GAINED, with the power profiles still published. The
// operator's fix, the other direction, starts the window again: a loss, OK.
TEST(LasingPipeline, ABeamThatGainsEnergyShotAfterShotIsReported)
{
    Measurement m(0.0, 1, 6.0, 1.0, 6, 13);
    ImageProcessor &frame = *m.frame.processor;
    Image f = m.on.render();
    ASSERT_NEAR(frame.getPowerProfiles().lossPulseEnergy, -240.0, 1e-6);
    ASSERT_EQ(frame.getLasingStatus(), LASING_OK);
    for (size_t shot = 2; shot <= soran::EnergyGainTest::MIN_FRAMES; ++shot) {
        SCOPED_TRACE(shot);
        ASSERT_TRUE(frame.process(f.get(), m.reference.processor.get(), false, m.background.get()));
        EXPECT_EQ(frame.getLasingStatus(), shot < soran::EnergyGainTest::MIN_FRAMES ? LASING_OK : LASING_ENERGY_GAINED);
    }
    EXPECT_TRUE(frame.powerUpdated());
    m.frame.properties._energyDirection = -1;
    m.reference.properties._energyDirection = -1;
    ASSERT_TRUE(m.reference->processReference(m.background.get()));
    for (size_t shot = 1; shot <= soran::EnergyGainTest::WINDOW; ++shot) {
        ASSERT_TRUE(frame.process(f.get(), m.reference.processor.get(), false, m.background.get()));
        ASSERT_EQ(frame.getLasingStatus(), LASING_OK);
    }
    EXPECT_NEAR(frame.getPowerProfiles().lossPulseEnergy, 240.0, 1e-6);
}

// The test's arithmetic on sequences of pulse energies whose mean and standard error are
// worked out by hand: 16 values alternating a - d and a + d have the mean a and the
// sample standard deviation d x sqrt(16 / 15), so the standard error of the mean is
// d / sqrt(15) = 0.2582 d. Gained when the last value is below 0 and a < -5 x that.
TEST(EnergyGain, TheMeanMustLieFiveStandardErrorsBelowZero)
{
    const struct Case {
        const char *name;
        double mean, deviation;
        size_t frames;
        bool gained;
    } cases[] = {
        {"lasing-off noise around 0", 0.0, 1.0, 16, false},
        {"slightly negative: -1 < -1.291", -1.0, 1.0, 16, false},
        {"clearly negative: -1.4 < -1.291", -1.4, 1.0, 16, true},
        {"a constant gain", -5.0, 0.0, 16, true},
        {"a constant gain, too few frames", -5.0, 0.0, 7, false},
        {"a constant loss", 5.0, 0.0, 16, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        soran::EnergyGainTest test;
        const soran::EnergyGainTest::Key key;
        bool gained = false;
        // Ending on a - d, below 0 in every negative case.
        for (size_t i = 0; i < c.frames; ++i)
            gained = test.gained(i % 2 == 0 ? c.mean + c.deviation : c.mean - c.deviation, key);
        EXPECT_EQ(gained, c.gained);
    }
    // NaN adds nothing; another key starts again.
    soran::EnergyGainTest test;
    soran::EnergyGainTest::Key key, other;
    other.slices = 10;
    for (size_t i = 0; i < 16; ++i)
        test.gained(-5.0, key);
    EXPECT_FALSE(test.gained(std::nan(""), key));
    EXPECT_TRUE(test.gained(-5.0, key));
    EXPECT_FALSE(test.gained(-5.0, other));
}

// A charge of 1e308 pC is finite, and so is every energy, but the current times the
// energy loss is not: a failure with its status, not an OK with infinite power.
TEST(LasingPipeline, PowerThatIsNotFiniteIsAFailure)
{
    Measurement m(-0.5, 1, 6.0, 1.0, 6, 13);
    ImageProcessor &frame = *m.frame.processor;
    ASSERT_EQ(frame.getLasingStatus(), LASING_OK);
    Image f = m.on.render();
    frame.setCharge(1e308);
    LogLevels levels(Log::flagEnergy, 3);
    StdoutCapture out;
    ASSERT_TRUE(frame.process(f.get(), m.reference.processor.get(), false, m.background.get()));
    EXPECT_EQ(frame.getEnergyInputStatus(), ENERGY_INPUT_OK);
    EXPECT_EQ(frame.getLasingStatus(), LASING_NOT_FINITE);
    EXPECT_FALSE(frame.powerUpdated());
    // 1e308 pC x 0.4 x 3 MeV: the pulse energy just fits a double, the power does not.
    EXPECT_TRUE(containsLine(out.untimedLines(), "WARN: Power profiles not finite (pulse energy 1.2e+308)"));
}

// Three lasing-off frames, 2 rows of energy jitter and 3 columns of arrival jitter:
// captured as one reference of three, analysed, averaged. The average's centroid is the
// bunch's (mean of -2, 0, +2 rows), the jitter per slice sd(-2, 0, 2) = 2 rows = 1 MeV
// (exact where all three cover the slice), the arrival jitter sd(-3, 0, 3) = 3 columns =
// 5 fs, to the 0.25 columns by which a partly filled edge slice moves a current centroid.
TEST(LasingPipeline, ReferenceOfThreeFramesIsAveraged)
{
    LasingEngine reference, frame;
    reference.properties._referenceCount = 3;
    Image background = makeImage(kWidth, kHeight, 100);
    const struct {
        int arrival;
        double offset;
    } shots[] = {{-3, -2.0}, {0, 0.0}, {3, 2.0}};
    int step = 0;
    for (const auto &shot : shots) {
        Bunch b;
        b.arrival = shot.arrival;
        b.offsetRows = shot.offset;
        Image image = b.render();
        const ReferenceCaptureProgress progress = reference->captureReference(image.get());
        ++step;
        EXPECT_TRUE(progress.ok);
        EXPECT_EQ(progress.captured, step);
        EXPECT_EQ(progress.target, 3);
        EXPECT_EQ(progress.done, step == 3);
        EXPECT_FALSE(reference->hasReference());
    }
    EXPECT_EQ(reference->referenceImageCount(), 3);
    ASSERT_TRUE(reference->processReference(background.get()));
    EXPECT_EQ(reference->referencesAnalysed(), 3);
    EXPECT_EQ(reference->referencesRefused(), 0);
    const soran::LasingReferences &store = reference->getLasingReferences();
    const soran::SliceMoments &average = store.average();
    ASSERT_EQ(average.status, soran::MomentsStatus::Ok);
    EXPECT_NEAR(store.arrivalJitterFs(), 3.0 * kDt, 0.25 * kDt);
    int covered = 0;
    for (size_t i = 0; i < average.slices; ++i) {
        SCOPED_TRACE(i);
        if (std::isnan(store.centroidJitter()[i]))
            continue;
        ++covered;
        EXPECT_NEAR(average.centroidRow[i], 150.3, 0.01);
        EXPECT_NEAR(store.centroidJitter()[i], 1.0, 1e-6);
    }
    EXPECT_GE(covered, 16);
    // The newest frame is the reference image: the peak-based outputs compare with it.
    EXPECT_TRUE(reference->hasReference());
    // A frame without lasing against the average: no energy loss where it is covered.
    Bunch b;
    Image image = b.render();
    ASSERT_TRUE(frame->process(image.get(), reference.processor.get(), false, background.get()));
    ASSERT_EQ(frame->getLasingStatus(), LASING_OK);
    EXPECT_EQ(frame->getReferenceChoice().age, -1);
    const soran::PowerProfiles &p = frame->getPowerProfiles();
    for (size_t i = 0; i < p.slices; ++i)
        if (std::isfinite(p.energyLoss[i]) && !std::isnan(store.centroidJitter()[i])) {
            EXPECT_NEAR(p.energyLoss[i], 0.0, 0.002) << i;
        }
    // Best match: the stored shot of the same arrival and energy, shot 2 (age 1).
    frame.properties._referenceStrategy = 1;
    ASSERT_TRUE(frame->process(image.get(), reference.processor.get(), false, background.get()));
    EXPECT_EQ(frame->getReferenceChoice().age, 1);
    EXPECT_NEAR(frame->getPowerProfiles().lossPulseEnergy, 0.0, 1e-6);
}

// A capture of two frames set to 2, cancelled after one: the set is that one frame;
// a frame that cannot be captured ends the capture.
TEST(LasingPipeline, CaptureIsCancelledOrEndedByAFrameItCannotTake)
{
    LasingEngine reference;
    reference.properties._referenceCount = 2;
    Bunch b;
    Image image = b.render();
    ReferenceCaptureProgress progress = reference->captureReference(image.get());
    EXPECT_FALSE(progress.done);
    reference->cancelReferenceCapture();
    EXPECT_TRUE(reference->referenceCaptureProgress().done);
    EXPECT_EQ(reference->referenceImageCount(), 1);
    // A new capture starts from nothing; a frame above 1024 x 1024 ends it.
    progress = reference->captureReference(image.get());
    EXPECT_EQ(progress.captured, 1);
    Image large = makeImage(1280, 1024, 100);
    progress = reference->captureReference(large.get());
    EXPECT_FALSE(progress.ok);
    EXPECT_TRUE(progress.done);
    EXPECT_EQ(progress.captured, 1);
    EXPECT_EQ(reference->referenceImageCount(), 1);
    EXPECT_EQ(reference->getROIArrayFull()->dims[0].size, static_cast<size_t>(kWidth));
}

// The reference set in a multi-page file and back; a single-image file is a set of one;
// a file of more images than a set can hold is refused and the set stays.
TEST(LasingPipeline, ReferenceSetFiles)
{
    TempDir dir;
    LasingEngine reference, loaded;
    reference.properties._referenceCount = 3;
    Image background = makeImage(kWidth, kHeight, 100);
    for (int k = 0; k < 3; ++k) {
        Bunch b;
        b.offsetRows = k;
        Image image = b.render();
        reference->captureReference(image.get());
    }
    std::string reason;
    ASSERT_TRUE(reference->saveReferenceSet(dir.file("set.tif"), reason)) << reason;
    ASSERT_TRUE(loaded->loadReferenceSet(dir.file("set.tif"), reason)) << reason;
    EXPECT_EQ(loaded->referenceImageCount(), 3);
    ASSERT_TRUE(reference->processReference(background.get()));
    ASSERT_TRUE(loaded->processReference(background.get()));
    const soran::SliceMoments &a = reference->getLasingReferences().average(), &b = loaded->getLasingReferences().average();
    ASSERT_EQ(a.slices, b.slices);
    for (size_t i = 0; i < a.slices; ++i)
        if (!std::isnan(a.centroid[i])) {
            EXPECT_EQ(a.centroid[i], b.centroid[i]) << i;
        }
    // Page 0 is the newest image: a reader of single images takes it.
    Image first = makeImage(1, 1);
    ASSERT_TRUE(TiffUtil::loadImageFromFile(dir.file("set.tif"), first.get()));
    EXPECT_EQ(0, std::memcmp(first->pData, reference->getROIArrayFull()->pData, kWidth * kHeight * 2));

    // A single-image file: a set of one, as loadReference reads it.
    Bunch one;
    Image single = one.render();
    ASSERT_TRUE(TiffUtil::saveImageToFile(*single, dir.file("single.tif")));
    ASSERT_TRUE(loaded->loadReferenceSet(dir.file("single.tif"), reason)) << reason;
    EXPECT_EQ(loaded->referenceImageCount(), 1);
    EXPECT_FALSE(loaded->hasLasingReferences());

    // 33 pages: refused before anything is kept.
    std::vector<soran::ReferencePageView> pages(33);
    for (auto &page : pages) {
        page.pixels = static_cast<const uint16_t *>(single->pData);
        page.width = kWidth;
        page.height = kHeight;
    }
    ASSERT_TRUE(soran::writeReferenceFile(dir.file("many.tif"), pages, reason)) << reason;
    EXPECT_FALSE(loaded->loadReferenceSet(dir.file("many.tif"), reason));
    EXPECT_EQ(reason, "the file holds 33 images, at most 32 are taken");
    EXPECT_EQ(loaded->referenceImageCount(), 1);
    EXPECT_FALSE(loaded->loadReferenceSet(dir.file("missing.tif"), reason));
    EXPECT_EQ(reason.substr(0, 20), "cannot open the file");
}

} // namespace
