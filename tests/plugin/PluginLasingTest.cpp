/* The lasing analysis through the plugin: a lasing-off reference of a band, analysed by
 * PROCESS_REFERENCE, and frames of the same band moved in energy (rows); the energy
 * loss, current, power and pulse figures they publish, in rows and in MeV; references
 * of several frames captured, cancelled, analysed, written and read as sets. */
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <alarm.h>
#include <tiffio.h>

#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

/*
 * The scene: 160 x 200, a band of 1000 over columns 40 ... 120 and 41 rows centred on
 * row cy, 2000 along column 80 and row cy, dark elsewhere. The scans sample columns and
 * rows that are multiples of 10, so cy is one: they seed at (80, cy), and the fill's
 * lattice (steps of 4 from the seed) has the band's edges cy - 20 and cy + 20 on it.
 * With the start tuning (20 rows of margin) the ROI holds 20 dark rows above and below
 * the band, the rows the moments take their pedestal (0 here) from.
 *
 * Per slice (81 columns in 20 slices: slice 0 columns 40 ... 44, slice k columns
 * 45 + 4 (k - 1) ... 48 + 4 (k - 1)) the row profile is symmetric about cy, so its
 * energy centroid is row cy exactly. A column sums to 40 x 1000 + 2000 = 42000, column
 * 80 (in slice 9) to 41 x 2000 = 82000; the band to 80 x 42000 + 82000 = 3442000.
 */
const int REF_ROW = 80;
const double COLUMN_SUM = 42000.0, BRIGHT_COLUMN_SUM = 82000.0, BAND_SUM = 80 * 42000.0 + 82000.0;
const double FS_PER_COLUMN = 10.0 / 3.0; /* strength 1: (1 / s) x 10/3 fs */

Image lasingBand(int cy, int leftShift = 0)
{
    return bandImage(160, 200, 40 + leftShift, 120 + leftShift, cy - 20, cy + 20, 1000, 80 + leftShift, cy, 2000);
}

/* The band squeezed to columns 60 ... 100: the same charge share per column, twice the
 * current of the full band's over half its duration. */
Image narrowBand(int cy)
{
    return bandImage(160, 200, 60, 100, cy - 20, cy + 20, 1000, 80, cy, 2000);
}

int sliceColumns(int slice)
{
    return slice == 0 ? 5 : 4;
}

int firstColumn(int slice)
{
    return slice == 0 ? 40 : 45 + 4 * (slice - 1);
}

/* The slice's charge share, worked out from the column sums. */
double share(int slice)
{
    const double sum = slice == 9 ? 3 * COLUMN_SUM + BRIGHT_COLUMN_SUM : sliceColumns(slice) * COLUMN_SUM;
    return sum / BAND_SUM;
}

/* The charge from CHARGE, strength 1, a dark background, a lasing-off reference of the
 * band at row 80 analysed. */
class Lasing : public PluginHarness {
protected:
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(asynSuccess, writeInt(SORAN_UseChargeString, 1));
        ASSERT_EQ(asynSuccess, writeDouble(SORAN_ChargeString, CHARGE));
        storeDarkBackground(160, 200);
    }
    /* Captures the reference frames (REFERENCE_COUNT of them) and analyses them. */
    void captureAndAnalyse(const std::vector<Image> &frames)
    {
        ASSERT_EQ(asynSuccess, writeInt(SORAN_ReferenceCountString, static_cast<epicsInt32>(frames.size())));
        ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
        for (const Image &frame : frames)
            publish(frame);
        ASSERT_EQ(0, intValue(SORAN_SaveReferenceString));
        ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
        publish(flatImage(160, 200, 0));
        ASSERT_EQ(0, intValue(SORAN_RefROIStatusString));
    }
    std::string file(const std::string &name) { return _dir.file(name); }

    static constexpr double CHARGE = 2.0; /* pC */
    TempDir _dir;
};

struct LossCase {
    const char *what;
    double energyPerRow; /* ENERGY_PER_ROW, MeV/row (0: rows) */
    epicsInt32 direction;
    int frameRow;        /* the frame's band centre */
    double loss;         /* worked out: per slice, in MeV or rows */
    double centroid;     /* the frame's centroid, in MeV or rows */
    double refCentroid;  /* the reference's */
};

/* Test names show the case's description. */
void PrintTo(const LossCase &c, std::ostream *os)
{
    *os << c.what;
}

/* Calibrated: E(row) = 4000 MeV + k (row - 100). Uncalibrated the centroid is the row,
 * and a loss is direction x (reference row - frame row). */
const LossCase lossCases[] = {
    {"rows, energy grows with the row number, frame 10 rows up: loss 10", 0.0, 1, 70, 10.0, 70.0, 80.0},
    {"rows, energy grows towards row 0, frame 10 rows up: a gain of 10", 0.0, -1, 70, -10.0, 70.0, 80.0},
    {"rows, the frame at the reference's rows: no loss", 0.0, 1, 80, 0.0, 80.0, 80.0},
    {"-0.5 MeV per row, frame 10 rows down: loss 5 MeV", -0.5, 1, 90, 5.0, 4005.0, 4010.0},
    {"0.25 MeV per row, frame 10 rows up: loss 2.5 MeV", 0.25, 1, 70, 2.5, 3992.5, 3995.0},
    // The direction matters only without a calibration.
    {"0.25 MeV per row with direction -1: loss 2.5 MeV all the same", 0.25, -1, 70, 2.5, 3992.5, 3995.0},
};

class EnergyLoss : public Lasing, public ::testing::WithParamInterface<LossCase> {};

TEST_P(EnergyLoss, TheFramesLossCurrentAndPulseEnergyAreWorkedOutFromTheBand)
{
    const LossCase &c = GetParam();
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_EnergyPerRowString, c.energyPerRow));
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_BeamEnergyString, 4000.0));
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_EnergyReferenceRowString, 100.0));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnergyDirectionString, c.direction));
    captureAndAnalyse({lasingBand(REF_ROW)});
    EXPECT_EQ(1, intValue(SORAN_RefAnalysedString));
    EXPECT_EQ(0, intValue(SORAN_RefRefusedString));
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_RefArrivalJitterString))); // one reference

    // The records of the unit in use: MeV and GW calibrated, rows otherwise.
    const bool calibrated = c.energyPerRow != 0.0;
    auto inUse = [calibrated](const char *mev, const char *rows) { return calibrated ? mev : rows; };
    const char *const waves[] = {SORAN_SliceTimeString,
                                 inUse(SORAN_SliceCentroidString, SORAN_SliceCentroidRowsString),
                                 inUse(SORAN_SliceSpreadString, SORAN_SliceSpreadRowsString),
                                 SORAN_SliceCurrentString,
                                 inUse(SORAN_RefCentroidString, SORAN_RefCentroidRowsString),
                                 inUse(SORAN_RefSpreadString, SORAN_RefSpreadRowsString),
                                 SORAN_RefCurrentString,
                                 inUse(SORAN_EnergyLossString, SORAN_EnergyLossRowsString),
                                 inUse(SORAN_PowerLossString, SORAN_PowerLossRowsString),
                                 inUse(SORAN_PowerSpreadString, SORAN_PowerSpreadRowsString)};
    std::vector<ArrayLog<epicsFloat64> *> logs;
    for (const char *name : waves)
        logs.push_back(&watchFloat64(name));
    publish(lasingBand(c.frameRow));
    ASSERT_EQ(0, intValue(SORAN_RoiStatusString));
    ASSERT_EQ(0, intValue(SORAN_LasingStatusString)); // LASING_OK
    EXPECT_EQ(c.energyPerRow != 0.0 ? 1 : 0, intValue(SORAN_EnergyCalibratedString));
    for (ArrayLog<epicsFloat64> *log : logs) {
        SCOPED_TRACE(log->name);
        ASSERT_EQ(1u, log->size());
        ASSERT_EQ(20u, log->last().count);
    }
    const std::vector<double> time = logs[0]->last().data, centroid = logs[1]->last().data,
                              spread = logs[2]->last().data, current = logs[3]->last().data,
                              refCentroid = logs[4]->last().data, refSpread = logs[5]->last().data,
                              refCurrent = logs[6]->last().data, loss = logs[7]->last().data,
                              powerLoss = logs[8]->last().data, powerSpread = logs[9]->last().data;
    double meanTime = 0.0;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // Slice centre (frame column) x 10/3 fs; current = charge x share / duration.
        const double t = (firstColumn(i) + (sliceColumns(i) - 1) / 2.0) * FS_PER_COLUMN;
        const double kA = CHARGE * share(i) / (sliceColumns(i) * FS_PER_COLUMN);
        EXPECT_NEAR(t, time[i], 1e-12);
        EXPECT_NEAR(c.centroid, centroid[i], 1e-9);
        EXPECT_NEAR(c.refCentroid, refCentroid[i], 1e-9);
        EXPECT_NEAR(kA, current[i], 1e-15);
        // The same band, the same current, the same spread: the reference falls on the
        // frame's slices exactly, and the energy-spread method sees no widening.
        EXPECT_NEAR(kA, refCurrent[i], 1e-15);
        EXPECT_NEAR(spread[i], refSpread[i], 1e-9);
        // No widening, no constant to match: no power of that method.
        EXPECT_TRUE(std::isnan(powerSpread[i]));
        EXPECT_NEAR(c.loss, loss[i], 1e-9);
        EXPECT_NEAR(c.loss * kA, powerLoss[i], 1e-9);
        meanTime += share(i) * t;
    }
    // The loss method's pulse energy: loss x charge x the shares' sum of 1; the record
    // of the other unit holds none.
    EXPECT_NEAR(c.loss * CHARGE, doubleValue(inUse(SORAN_PulseEnergyLossString, SORAN_PulseEnergyLossRowsString)),
                1e-9);
    EXPECT_TRUE(std::isnan(doubleValue(inUse(SORAN_PulseEnergyLossRowsString, SORAN_PulseEnergyLossString))));
    EXPECT_EQ((Alarm{epicsAlarmDisable, epicsSevInvalid}),
              alarmOf(inUse(SORAN_PulseEnergyLossRowsString, SORAN_PulseEnergyLossString)));
    EXPECT_NEAR(0.0, doubleValue(SORAN_TimeShiftString), 1e-9);
    // The reference is the average of one: age -1, no distance.
    EXPECT_EQ(-1, intValue(SORAN_RefChoiceAgeString));
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_RefChoiceDistanceString)));
    // No widening: the spread method's constant cannot be matched.
    EXPECT_TRUE(std::isnan(doubleValue(inUse(SORAN_SpreadConstantUsedString, SORAN_SpreadConstantUsedRowsString))));
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_EnergyRatioString)));
    // The power is the current times a constant loss: flat but for slice 9 (column 80),
    // 52000 / 42000 of the others, so it never falls to half its peak: no FWHM. Its rms
    // duration is that of the shares (only positive power counts).
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_PulseFWHMString)));
    if (c.loss > 0) {
        double second = 0.0;
        for (int i = 0; i < 20; ++i) {
            const double t = (firstColumn(i) + (sliceColumns(i) - 1) / 2.0) * FS_PER_COLUMN;
            second += share(i) * (t - meanTime) * (t - meanTime);
        }
        EXPECT_NEAR(std::sqrt(second), doubleValue(SORAN_PulseRMSString), 1e-9);
    } else {
        EXPECT_TRUE(std::isnan(doubleValue(SORAN_PulseRMSString)));
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, EnergyLoss, ::testing::ValuesIn(lossCases));

/*
 * A band of half-height h (rows cy - h ... cy + h) worked out as the one above: column
 * sums 2h x 1000 + 2000, column 80 (2h + 1) x 2000. Its squared spread about cy per
 * slice: rows at distance k weigh `side` (1000 a column; slice 9: 3 x 1000 + 2000), row cy
 * weighs `centre` (2000 a column; slice 9: 4 x 2000); the sum of k^2 over 1 ... h is
 * h (h + 1) (2h + 1) / 6, so sigma^2 = side x 2 sum k^2 / (side x 2h + centre).
 */
struct WorkedBand {
    int h;
    double column() const { return 2.0 * h * 1000.0 + 2000.0; }
    double brightColumn() const { return (2.0 * h + 1.0) * 2000.0; }
    double share(int slice) const
    {
        const double total = 80 * column() + brightColumn();
        return (slice == 9 ? 3 * column() + brightColumn() : sliceColumns(slice) * column()) / total;
    }
    double spread2(int slice) const
    {
        const double k2 = h * (h + 1.0) * (2.0 * h + 1.0) / 6.0;
        const double side = slice == 9 ? 5000.0 : 1000.0, centre = slice == 9 ? 8000.0 : 2000.0;
        return side * 2.0 * k2 / (side * 2.0 * h + centre);
    }
    /* The current centroid: the share-weighted mean of the slice centres. Slice 9's
     * charge sits off its centre (column 80 is its last), by an amount that depends on
     * h: two bands of other heights have current centroids a fraction of a column apart. */
    double currentCentroidColumn() const
    {
        double c = 0.0;
        for (int i = 0; i < 20; ++i)
            c += share(i) * sliceCentre(i);
        return c;
    }
    static double sliceCentre(int slice) { return firstColumn(slice) + (sliceColumns(slice) - 1) / 2.0; }
};

Image wideBand(int cy, int h)
{
    return bandImage(160, 200, 40, 120, cy - h, cy + h, 1000, 80, cy, 2000);
}

struct SpreadCase {
    const char *what;
    epicsInt32 match;  /* SPREAD_MATCH */
    double constant;   /* SPREAD_CONSTANT (0: none) */
};

void PrintTo(const SpreadCase &c, std::ostream *os)
{
    *os << c.what;
}

const SpreadCase spreadCases[] = {
    {"matched, no nominal constant", 1, 0.0},
    {"matched, nominal constant 2.5", 1, 2.5},
    {"fixed constant 2.5", 0, 2.5},
    {"fixed, no constant: no spread power", 0, 0.0},
};

class EnergySpread : public Lasing, public ::testing::WithParamInterface<SpreadCase> {};

TEST_P(EnergySpread, TheWidenedFramesSpreadPowerFollowsTheConstant)
{
    const SpreadCase &c = GetParam();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SpreadMatchString, c.match));
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_SpreadConstantString, c.constant));
    captureAndAnalyse({lasingBand(REF_ROW)});
    // Lasing: 10 rows lower (a loss of 10 rows) and widened from 20 to 24 rows either side.
    ArrayLog<epicsFloat64> &spreadPower = watchFloat64(SORAN_PowerSpreadRowsString);
    ArrayLog<epicsFloat64> &energyLoss = watchFloat64(SORAN_EnergyLossRowsString);
    publish(wideBand(70, 24));
    ASSERT_EQ(0, intValue(SORAN_LasingStatusString));
    ASSERT_EQ(1u, energyLoss.size());
    // The reference is moved by the difference of the current centroids, and its spread
    // interpolated linearly at the frame's slice centres; a centre outside the moved
    // reference's has no reference, no loss. The sums run over the others.
    const WorkedBand frame{24}, reference{20};
    const double shift = frame.currentCentroidColumn() - reference.currentCentroidColumn();
    ASSERT_NE(0.0, shift);
    EXPECT_NEAR(shift * FS_PER_COLUMN, doubleValue(SORAN_TimeShiftString), 1e-9);
    double loss = 0.0, spreadTerm = 0.0;
    std::vector<double> lossPower, spreadRaw;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const double x = WorkedBand::sliceCentre(i) - shift; // on the reference's own axis
        const double l = energyLoss.last().data[i];
        if (x < WorkedBand::sliceCentre(0) || x > WorkedBand::sliceCentre(19)) {
            EXPECT_TRUE(std::isnan(l));
            continue;
        }
        int s = 0;
        while (s < 18 && WorkedBand::sliceCentre(s + 1) <= x)
            ++s;
        const double t = (x - WorkedBand::sliceCentre(s)) / (WorkedBand::sliceCentre(s + 1) - WorkedBand::sliceCentre(s));
        const double sr = std::sqrt(reference.spread2(s)) +
                          t * (std::sqrt(reference.spread2(s + 1)) - std::sqrt(reference.spread2(s)));
        EXPECT_NEAR(10.0, l, 1e-9);
        const double duration = sliceColumns(i) * FS_PER_COLUMN;
        const double kA = CHARGE * frame.share(i) / duration;
        lossPower.push_back(10.0 * kA);
        spreadRaw.push_back((frame.spread2(i) - sr * sr) * std::pow(kA, 2.0 / 3.0));
        loss += lossPower.back() * duration;
        spreadTerm += spreadRaw.back() * duration;
    }
    // One end slice falls outside: the shift is a fraction of a column.
    EXPECT_EQ(19u, lossPower.size());
    EXPECT_NEAR(loss, doubleValue(SORAN_PulseEnergyLossRowsString), 1e-9);
    const double a = c.match ? loss / spreadTerm : c.constant > 0 ? c.constant : NaN;
    const double used = doubleValue(SORAN_SpreadConstantUsedRowsString);
    const double spreadEnergy = doubleValue(SORAN_PulseEnergySpreadRowsString);
    if (std::isnan(a)) {
        EXPECT_TRUE(std::isnan(used));
        EXPECT_TRUE(std::isnan(spreadEnergy));
    } else {
        EXPECT_NEAR(a, used, 1e-9 * a);
        EXPECT_NEAR(a * spreadTerm, spreadEnergy, 1e-9 * loss);
    }
    const double ratio = doubleValue(SORAN_EnergyRatioString);
    if (c.constant > 0) {
        EXPECT_NEAR(c.constant * spreadTerm / loss, ratio, 1e-9);
    } else {
        EXPECT_TRUE(std::isnan(ratio));
    }
    // The correlation of the two profiles does not depend on the constant.
    const size_t n = lossPower.size();
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += lossPower[i] / n;
        my += spreadRaw[i] / n;
    }
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < n; ++i) {
        sxy += (lossPower[i] - mx) * (spreadRaw[i] - my);
        sxx += (lossPower[i] - mx) * (lossPower[i] - mx);
        syy += (spreadRaw[i] - my) * (spreadRaw[i] - my);
    }
    EXPECT_NEAR(sxy / std::sqrt(sxx * syy), doubleValue(SORAN_PowerCorrelationString), 1e-9);
    ASSERT_EQ(1u, spreadPower.size());
    for (size_t i = 0, k = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        if (std::isnan(energyLoss.last().data[i]))
            continue;
        if (std::isnan(a))
            EXPECT_TRUE(std::isnan(spreadPower.last().data[i]));
        else
            EXPECT_NEAR(a * spreadRaw[k], spreadPower.last().data[i], 1e-9 * a * spreadRaw[k]);
        ++k;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, EnergySpread, ::testing::ValuesIn(spreadCases));

TEST_F(Lasing, WithoutAReferenceOnlyTheMomentsArePublished)
{
    ArrayLog<epicsFloat64> &time = watchFloat64(SORAN_SliceTimeString);
    ArrayLog<epicsFloat64> &loss = watchFloat64(SORAN_EnergyLossRowsString);
    ArrayLog<epicsFloat64> &calibratedLoss = watchFloat64(SORAN_EnergyLossString);
    publish(lasingBand(REF_ROW));
    EXPECT_EQ(3, intValue(SORAN_LasingStatusString)); // LASING_NO_REFERENCE
    EXPECT_EQ(1u, time.size());
    EXPECT_EQ(0, time.last().alarmSeverity);
    // No power: its waveform in rows never came (INVALID since the start); the one in
    // MeV is not in use (INVALID, DISABLE), delivered empty once to say so.
    EXPECT_EQ(0u, loss.size());
    ASSERT_EQ(1u, calibratedLoss.size());
    EXPECT_EQ(0u, calibratedLoss.last().count);
    EXPECT_EQ(epicsAlarmDisable, calibratedLoss.last().alarmStatus);
    EXPECT_EQ(epicsSevInvalid, calibratedLoss.last().alarmSeverity);
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_PulseEnergyLossRowsString)));
    EXPECT_EQ((Alarm{epicsAlarmUDF, epicsSevInvalid}), alarmOf(SORAN_PulseEnergyLossRowsString));
    EXPECT_EQ((Alarm{epicsAlarmDisable, epicsSevInvalid}), alarmOf(SORAN_PulseEnergyLossString));
    // Waveforms off: the moments are not delivered; their last values go INVALID
    // (UDF) once, the status is still written.
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 0));
    publish(lasingBand(REF_ROW));
    publish(lasingBand(REF_ROW));
    ASSERT_EQ(2u, time.size());
    EXPECT_EQ(time.deliveries[0].data, time.last().data);
    EXPECT_EQ(epicsAlarmUDF, time.last().alarmStatus);
    EXPECT_EQ(epicsSevInvalid, time.last().alarmSeverity);
}

TEST_F(Lasing, AReferenceOfAnotherCalibrationIsFlaggedUntilAnalysedAgain)
{
    captureAndAnalyse({lasingBand(REF_ROW)});
    publish(lasingBand(70));
    ASSERT_EQ(0, intValue(SORAN_LasingStatusString));
    ValueLog<epicsFloat64> &pulse = watchDoubleValue(SORAN_PulseEnergyLossString);
    // In MeV now, the reference in rows: not compared, the pulse energy not produced.
    // Its record of MeV is in use now, without a value of this frame: NaN, INVALID.
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_EnergyPerRowString, 0.5));
    publish(lasingBand(70));
    EXPECT_EQ(4, intValue(SORAN_LasingStatusString)); // LASING_CALIBRATION_CHANGED
    EXPECT_EQ(1, intValue(SORAN_EnergyCalibratedString));
    ASSERT_EQ(1u, pulse.all().size());
    EXPECT_TRUE(std::isnan(pulse.all()[0]));
    EXPECT_EQ(std::vector<int>{epicsSevInvalid}, pulse.allSeverities());
    EXPECT_EQ((Alarm{epicsAlarmDisable, epicsSevInvalid}), alarmOf(SORAN_PulseEnergyLossRowsString));
    // Analysed again with the calibration: compared. The frame lies 10 rows towards
    // lower energy (energy grows with the row number): a loss of 0.5 MeV x 10 = 5 MeV,
    // x 2 pC.
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(flatImage(160, 200, 0));
    publish(lasingBand(70));
    EXPECT_EQ(0, intValue(SORAN_LasingStatusString));
    ASSERT_EQ(2u, pulse.all().size());
    EXPECT_NEAR(5.0 * CHARGE, pulse.all()[1], 1e-9);
    EXPECT_EQ(0, pulse.allSeverities()[1]);
}

TEST_F(Lasing, ANewBackgroundForgetsTheLasingReferences)
{
    captureAndAnalyse({lasingBand(REF_ROW)});
    publish(lasingBand(70));
    ASSERT_EQ(0, intValue(SORAN_LasingStatusString));
    storeDarkBackground(160, 200);
    publish(lasingBand(70));
    EXPECT_EQ(3, intValue(SORAN_LasingStatusString)); // LASING_NO_REFERENCE
}

/* Captures of several frames: the command stays set until the capture has its frames. */
struct CaptureCase {
    const char *what;
    epicsInt32 count;      /* REFERENCE_COUNT */
    int framesBeforeCancel; /* frames published before SAVE_REFERENCE 0 is written (-1: none) */
    epicsInt32 analysed;   /* REF_ANALYSED afterwards */
};

void PrintTo(const CaptureCase &c, std::ostream *os)
{
    *os << c.what;
}

const CaptureCase captureCases[] = {
    {"one frame, as a single-shot reference", 1, -1, 1},
    {"three frames", 3, -1, 3},
    {"the most, 32 frames", 32, -1, 32},
    {"five asked, cancelled after two", 5, 2, 2},
    {"five asked, cancelled before the first", 5, 0, 0},
};

class Capture : public Lasing, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(Capture, TheCommandStaysSetUntilTheCaptureIsDoneOrCancelled)
{
    const CaptureCase &c = GetParam();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ReferenceCountString, c.count));
    ValueLog<epicsInt32> &progress = watchIntValue(SORAN_RefCaptureProgressString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    const int frames = c.framesBeforeCancel >= 0 ? c.framesBeforeCancel : c.count;
    std::vector<epicsInt32> expected;
    for (int i = 1; i <= frames; ++i) {
        SCOPED_TRACE(i);
        publish(lasingBand(REF_ROW));
        expected.push_back(i);
        // Not analysed while captured.
        EXPECT_FALSE(hasIntValue(SORAN_LasingStatusString));
        EXPECT_EQ(i < c.count ? 1 : 0, intValue(SORAN_SaveReferenceString));
    }
    if (c.framesBeforeCancel >= 0) {
        ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 0));
        // The next frame is analysed, not captured.
        publish(lasingBand(REF_ROW));
        EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
    }
    EXPECT_EQ(expected, progress.all());
    EXPECT_EQ(0, intValue(SORAN_SaveReferenceString));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(flatImage(160, 200, 0));
    EXPECT_EQ(c.analysed, intValue(SORAN_RefAnalysedString));
    // Cancelled before a frame: the store holds the plugin's empty reference image,
    // which holds no beam.
    EXPECT_EQ(c.analysed > 0 ? 0 : 1, intValue(SORAN_RefRefusedString));
}

INSTANTIATE_TEST_SUITE_P(References, Capture, ::testing::ValuesIn(captureCases));

TEST_F(Lasing, ThreeReferencesAtDifferentArrivalTimesAreAlignedAndTheirJitterShown)
{
    // Moved by -10, 0 and +10 columns: current centroids 10 columns apart, a standard
    // deviation of 10 columns = 33.33 fs; the same energies, no centroid jitter.
    ArrayLog<epicsFloat64> &jitter = watchFloat64(SORAN_RefCentroidJitterRowsString);
    ArrayLog<epicsFloat64> &refTime = watchFloat64(SORAN_RefROISliceTimeString);
    ArrayLog<epicsFloat64> &refCentroid = watchFloat64(SORAN_RefROISliceCentroidRowsString);
    captureAndAnalyse({lasingBand(REF_ROW, -10), lasingBand(REF_ROW), lasingBand(REF_ROW, 10)});
    EXPECT_EQ(3, intValue(SORAN_RefAnalysedString));
    EXPECT_EQ(0, intValue(SORAN_RefRefusedString));
    EXPECT_NEAR(10.0 * FS_PER_COLUMN, doubleValue(SORAN_RefArrivalJitterString), 1e-9);
    // The newest reference's own slices (moved by 10 columns), its centroid row 80.
    ASSERT_EQ(1u, refTime.size());
    ASSERT_EQ(20u, refTime.last().count);
    EXPECT_NEAR((50 + 2) * FS_PER_COLUMN, refTime.last().data[0], 1e-12);
    for (double row : refCentroid.last().data)
        EXPECT_NEAR(80.0, row, 1e-9);
    ASSERT_EQ(1u, jitter.size());
    ASSERT_EQ(20u, jitter.last().count);
    // Slices that at least two aligned references cover: no jitter.
    for (int i = 2; i < 18; ++i)
        EXPECT_NEAR(0.0, jitter.last().data[i], 1e-9) << i;

    // A frame at the middle reference's columns, 10 rows up: the average (aligned to
    // it) gives the loss of 10 rows where it covers the frame's slices, and the pulse
    // energy of 10 rows x 2 pC x their shares. (The aligned references end on the
    // frame's first and last slice centres, to within rounding: an end slice may fall
    // outside the average.)
    ArrayLog<epicsFloat64> &loss = watchFloat64(SORAN_EnergyLossRowsString);
    publish(lasingBand(70));
    EXPECT_EQ(0, intValue(SORAN_LasingStatusString));
    ASSERT_EQ(1u, loss.size());
    double shares = 0.0;
    int covered = 0;
    for (int i = 0; i < 20; ++i) {
        const double l = loss.last().data[i];
        if (std::isnan(l) && (i == 0 || i == 19))
            continue;
        EXPECT_NEAR(10.0, l, 1e-9) << i;
        shares += share(i);
        ++covered;
    }
    EXPECT_GE(covered, 18);
    EXPECT_NEAR(10.0 * CHARGE * shares, doubleValue(SORAN_PulseEnergyLossRowsString), 1e-9);
}

TEST_F(Lasing, TheBestMatchIsTheReferenceWhoseCurrentIsTheFramesOwn)
{
    // Narrow, full, narrow: the full band is one reference old (age 1).
    captureAndAnalyse({narrowBand(REF_ROW), lasingBand(REF_ROW), narrowBand(REF_ROW)});
    ASSERT_EQ(3, intValue(SORAN_RefAnalysedString));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ReferenceStrategyString, 1));
    publish(lasingBand(70));
    EXPECT_EQ(0, intValue(SORAN_LasingStatusString));
    EXPECT_EQ(1, intValue(SORAN_RefChoiceAgeString));
    EXPECT_NEAR(0.0, doubleValue(SORAN_RefChoiceDistanceString), 1e-12);
    EXPECT_NEAR(10.0 * CHARGE, doubleValue(SORAN_PulseEnergyLossRowsString), 1e-9);
    // Back to the average: no age, no distance.
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ReferenceStrategyString, 0));
    publish(lasingBand(70));
    EXPECT_EQ(-1, intValue(SORAN_RefChoiceAgeString));
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_RefChoiceDistanceString)));
}

/* Pages of a TIFF file, counted with libtiff directly. */
int tiffPages(const std::string &path)
{
    TIFF *tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff)
        return -1;
    int pages = 0;
    do {
        ++pages;
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return pages;
}

TEST_F(Lasing, AReferenceSetIsWrittenAndReadAgainAsASet)
{
    captureAndAnalyse({lasingBand(REF_ROW, -10), lasingBand(REF_ROW), lasingBand(REF_ROW, 10)});
    const std::string set = file("set.tif");
    ASSERT_EQ(asynSuccess, writeFile(SORAN_ReferenceSetSaveFileNameString, set));
    EXPECT_EQ(3, tiffPages(set));
    EXPECT_EQ(set, stringValue(SORAN_ReferenceSetSaveFileNameString));
    // A single-image file read: a set of one.
    ASSERT_TRUE(writeTiff16(file("one.tif"), lasingBand(REF_ROW)));
    ASSERT_EQ(asynSuccess, writeFile(SORAN_ReferenceLoadFileNameString, file("one.tif")));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(flatImage(160, 200, 0));
    EXPECT_EQ(1, intValue(SORAN_RefAnalysedString));
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_RefArrivalJitterString)));
    // The set read back: three references with their jitter again.
    ASSERT_EQ(asynSuccess, writeFile(SORAN_ReferenceLoadFileNameString, set));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(flatImage(160, 200, 0));
    EXPECT_EQ(3, intValue(SORAN_RefAnalysedString));
    EXPECT_NEAR(10.0 * FS_PER_COLUMN, doubleValue(SORAN_RefArrivalJitterString), 1e-9);
    // A set that cannot be written: the write fails, the name stays.
    const std::string nowhere = file("missing/folder/set.tif");
    EXPECT_EQ(asynError, writeFile(SORAN_ReferenceSetSaveFileNameString, nowhere));
    EXPECT_FALSE(fileExists(nowhere));
    EXPECT_EQ(nowhere, stringValue(SORAN_ReferenceSetSaveFileNameString));
}

TEST_F(Lasing, ReadingAReferenceFileEndsACaptureUnderWay)
{
    ASSERT_TRUE(writeTiff16(file("one.tif"), lasingBand(REF_ROW)));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ReferenceCountString, 4));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(lasingBand(REF_ROW, -10));
    ASSERT_EQ(1, intValue(SORAN_SaveReferenceString));
    ValueLog<epicsInt32> &command = watchIntValue(SORAN_SaveReferenceString);
    ASSERT_EQ(asynSuccess, writeFile(SORAN_ReferenceLoadFileNameString, file("one.tif")));
    // Shown at once; the next frame is analysed, not captured into a new capture.
    EXPECT_EQ(std::vector<epicsInt32>{0}, command.all());
    publish(lasingBand(REF_ROW));
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
    EXPECT_EQ(1, intValue(SORAN_RefCaptureProgressString));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(flatImage(160, 200, 0));
    EXPECT_EQ(1, intValue(SORAN_RefAnalysedString));
}

TEST_F(Lasing, ACalibrationThatIsNotANumberIsRefusedAndTheRowsStay)
{
    // ENERGY_PER_ROW refuses what is not finite: the calibration in force stays.
    std::string error;
    EXPECT_EQ(asynError, writeDouble(SORAN_EnergyPerRowString, NaN, error));
    EXPECT_EQ("ENERGY_PER_ROW nan refused: accepted values are finite", error);
    publish(lasingBand(REF_ROW));
    EXPECT_EQ(0, intValue(SORAN_EnergyCalibratedString));
}

} // namespace
