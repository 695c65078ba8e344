// Cutting the ROI into column slices, the slice energies and the reference comparison.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "TestSupport.h"

namespace {

/* Gives the processor's ROI image the size w x h with pixel (x, y) = f(x, y). */
template <class F> void setROIImage(TestProcessor &p, size_t w, size_t h, F f)
{
    p.roiImage().width = w;
    p.roiImage().height = h;
    epicsUInt16 *roi = pixels(p.roiImage());
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            roi[y * w + x] = static_cast<epicsUInt16>(f(x, y));
}

TEST(Slicing, UnevenWidth)
{
    TestProcessor p;
    setROIImage(p, 103, 4, [](size_t x, size_t y) { return x + 100 * y; });
    LogLevels levels(Log::flagSlice, 4);
    StdoutCapture out;
    ASSERT_TRUE(p.sliceROI(false));
    auto lines = out.untimedLines();
    // 103 = 20 x 5 + 3: slices 0..2 have 6 columns, the others 5.
    size_t first = 0;
    for (int j = 0; j < 20; ++j) {
        SCOPED_TRACE(j);
        const size_t size = j < 3 ? 6 : 5;
        EXPECT_EQ(p.getROISliceSize()[j], static_cast<int>(size));
        long total = 0;
        for (size_t y = 0; y < 4; ++y) {
            long rowSum = 0;
            for (size_t x = first; x < first + size; ++x)
                rowSum += static_cast<long>(x + 100 * y);
            EXPECT_EQ(p.getROISliceProfile(j)[y], rowSum);
            total += rowSum;
        }
        EXPECT_EQ(p.getROIProfile()[j], total);
        EXPECT_EQ(p.getROISliceProfile(j)[4], 0);
        first += size;
    }
    EXPECT_EQ(p.getROISliceProfile(0)[0], 0 + 1 + 2 + 3 + 4 + 5);
    EXPECT_TRUE(containsLine(lines, "INFO: sliceSize=5, roiSlices=20, roi->width=103"));
    EXPECT_TRUE(containsLine(lines, "INFO: cols per slice: 6 6 6 5 5 5 5 5 5 5 5 5 5 5 5 5 5 5 5 5 "));
    // Row 1, slice 0: columns 0..5 of row 1; slice 19: columns 98..102.
    EXPECT_TRUE(containsLine(lines, "INFO: slice row sum=615 i=1 j=0 sliceSize=6"));
    EXPECT_TRUE(containsLine(lines, "INFO: slice row sum=1000 i=1 j=19 sliceSize=5"));
}

// 100 columns divide into 20 slices without a remainder, so no slice may get an extra column.
TEST(Slicing, EvenWidth)
{
    TestProcessor p;
    setROIImage(p, 100, 2, [](size_t, size_t) { return 1; });
    LogLevels levels(Log::flagSlice, 4);
    StdoutCapture out;
    ASSERT_TRUE(p.sliceROI(false));
    std::string expected = "INFO: cols per slice: ";
    for (int j = 0; j < 20; ++j)
        expected += "5 ";
    EXPECT_TRUE(containsLine(out.untimedLines(), expected));
}

TEST(Slicing, NarrowerThanTheSliceCount)
{
    TestProcessor p;
    for (int j = 0; j < 20; ++j)
        p.setSliceRow(j, 0, 42);
    setROIImage(p, 7, 3, [](size_t x, size_t) { return x + 1; });
    LogLevels levels(Log::flagSlice, 4);
    StdoutCapture out;
    ASSERT_TRUE(p.sliceROI(false));
    auto lines = out.untimedLines();
    EXPECT_TRUE(containsLine(lines, "INFO: Image has less columns (7) than the number of desired slices (20)."));
    EXPECT_TRUE(containsLine(lines, "INFO: sliceSize=0, roiSlices=7, roi->width=7"));
    for (int j = 0; j < 7; ++j) {
        EXPECT_EQ(p.getROISliceSize()[j], 1);
        EXPECT_EQ(p.getROISliceProfile(j)[0], j + 1);
        EXPECT_EQ(p.getROIProfile()[j], 3 * (j + 1));
    }
    for (int j = 7; j < 20; ++j) {
        EXPECT_EQ(p.getROISliceSize()[j], 0);
        EXPECT_EQ(p.getROIProfile()[j], 0);
        EXPECT_EQ(p.getROISliceProfile(j)[0], 42); // left from earlier
    }
    EXPECT_EQ(p.getROISlices(), 20);
}

// 20 columns are the narrowest ROI that gives each of the 20 slices a column. A row sum is then a
// single pixel, so it can be compared with 7 * j + y directly. ASSERT stops at the first of the
// 600 values that is wrong.
TEST(Slicing, OneColumnPerSlice)
{
    TestProcessor p;
    setROIImage(p, 20, 30, [](size_t x, size_t y) { return 7 * x + y; });
    ASSERT_TRUE(p.sliceROI(false));
    for (int j = 0; j < 20; ++j)
        for (int y = 0; y < 30; ++y)
            ASSERT_EQ(p.getROISliceProfile(j)[y], 7 * j + y);
}

TEST(Slicing, RowLimit)
{
    TestProcessor p;
    setROIImage(p, 40, 512, [](size_t, size_t) { return 1; });
    ASSERT_TRUE(p.sliceROI(false));
    EXPECT_EQ(p.getROISliceProfile(0)[511], 2);
    EXPECT_EQ(p.getROIProfile()[0], 1024);

    setROIImage(p, 40, 513, [](size_t, size_t y) { return y < 512 ? 3 : 1000; });
    LogLevels levels(Log::flagSlice, 2);
    StdoutCapture out;
    EXPECT_FALSE(p.sliceROI(false));
    EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: ROI of 513 rows is beyond the 512 rows of the row profiles, slicing stopped there"));
    // Rows 0..511 were summed.
    EXPECT_EQ(p.getROISliceProfile(0)[511], 6);
    EXPECT_EQ(p.getROIProfile()[0], 6 * 512);
    EXPECT_EQ(p.getROIProfile()[19], 6 * 512);
}

// An ROI without rows is cut successfully. The first cut leaves totals of 54 and row sums of 18,
// so the zeros afterwards show that old results are cleared and not merely never written.
TEST(Slicing, HeightZero)
{
    TestProcessor p;
    setROIImage(p, 40, 3, [](size_t, size_t) { return 9; });
    ASSERT_TRUE(p.sliceROI(false));
    setROIImage(p, 40, 0, [](size_t, size_t) { return 9; });
    ASSERT_TRUE(p.sliceROI(false));
    for (int j = 0; j < 20; ++j) {
        EXPECT_EQ(p.getROIProfile()[j], 0);
        EXPECT_EQ(p.getROISliceProfile(j)[0], 0);
        EXPECT_EQ(p.getROISliceSize()[j], 0); // no row walked, no slice sized
    }
}

// One slice is both the first and the last: its second row logs the row-sum line twice.
TEST(Slicing, SingleSliceLogsTheRowSumTwice)
{
    TestProcessor p;
    p.setROISlices(1);
    setROIImage(p, 4, 3, [](size_t x, size_t y) { return static_cast<int>(x + 10 * y); });
    LogLevels levels(Log::flagSlice, 4);
    StdoutCapture out;
    ASSERT_TRUE(p.sliceROI(false));
    // Row 1 holds 10, 11, 12, 13.
    const std::string line = "INFO: slice row sum=46 i=1 j=0 sliceSize=4";
    const std::vector<std::string> lines = out.untimedLines();
    // The lines are counted because containsLine tells only that a line is there, not how often.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);
}

// Per-slice totals beyond 32 bits: the energies come from the exact totals, and the
// profile entry is held at the largest 32-bit value (with a warning) instead of wrapping.
TEST(Slicing, TotalsBeyondThirtyTwoBits)
{
    // The processor is reached through the arrow and its tuning record through properties. The
    // strength has to be set, since the record's own default of 0 computes no energies.
    Engine e;
    e->setROISlices(2);
    e.properties._strengthParam = 1.0;
    // Each slice is 512 columns wide. A row sum of the left one, 512 x 65535 = 33,553,920, still
    // fits 32 bits; only the total over 512 rows does not.
    setROIImage(*e, 1024, 512, [](size_t x, size_t) { return x < 512 ? 65535 : 1; });
    LogLevels levels(Log::flagSlice, 3);
    StdoutCapture out;
    ASSERT_TRUE(e->sliceROI(false));
    ASSERT_TRUE(e->calculateEnergy(false));
    const double total0 = 512.0 * 512.0 * 65535.0; // 17,179,607,040
    EXPECT_EQ(e->getROIProfile()[0], 2147483647);
    EXPECT_EQ(e->getROIProfile()[1], 512 * 512);
    EXPECT_TRUE(containsLine(out.untimedLines(), "WARN: Slice 0 total of 17179607040 exceeds the 32-bit range"));
    // The exact totals have the ratio 65535. Energies computed from the clamped profile entry
    // would give about 8192 instead.
    EXPECT_DOUBLE_EQ(e->getROIEnergy()[0] / e->getROIEnergy()[1], total0 / (512.0 * 512.0));
    const double deltaT = 3.3333333333333335 * 512;
    // The energies are scaled so that their sum times the slice duration gives the charge, which
    // is 1 here because none was set. The duration is 512 columns / strength 1 / 0.3.
    EXPECT_NEAR(e->getROIEnergy()[0] * deltaT + e->getROIEnergy()[1] * deltaT, 1.0, 1e-12);
}

// The tests built on this put slice sizes, totals and row sums straight into the processor, so the
// energy steps are checked without cutting an image. Each test gets a fresh engine.
struct EnergyFixture : testing::Test {
    Engine e;
    /* Two slices of 5 columns and one row with totals a and b. */
    void twoSlices(int a, int b)
    {
        e->setROISlices(2);
        e->setSlices({5, 5}, {a, b});
    }
};

TEST_F(EnergyFixture, SliceEnergies)
{
    twoSlices(300, 100);
    e.properties._strengthParam = 2.0;
    e->setCharge(4.0);
    LogLevels levels(Log::flagEnergy, 4);
    StdoutCapture out;
    ASSERT_TRUE(e->calculateEnergy(false));
    // delta_t = 5 / 2 / 0.3 = 8.333..., fudge = 400 x 8.333... / 4 = 833.33...
    EXPECT_NEAR(e->fudge(), 833.3333333333334, 1e-9);
    // A slice's energy is its total divided by the fudge factor: 300 / 833.33 = 0.36 and 100 /
    // 833.33 = 0.12.
    EXPECT_NEAR(e->getROIEnergy()[0], 0.36, 1e-12);
    EXPECT_NEAR(e->getROIEnergy()[1], 0.12, 1e-12);
    // 25 / 3 is delta_t again; (0.36 + 0.12) x 8.333 gives back the charge of 4.
    EXPECT_NEAR((e->getROIEnergy()[0] + e->getROIEnergy()[1]) * 25.0 / 3.0, 4.0, 1e-12);
    // The sum in the log line is the total of this one slice, 300, while the fudge factor was made
    // from the 400 of both.
    EXPECT_TRUE(containsLine(out.untimedLines(), "INFO: fudge=833.333 energy=0.36 charge=4 sum=300 s=2 pixels=5"));
}

TEST_F(EnergyFixture, PeakAndRMS)
{
    e->setROISlices(1);
    e->setFudge(10.0);
    e->roiImage().height = 3;
    e->setSliceRow(0, 0, 1);
    e->setSliceRow(0, 1, 3);
    e->setSliceRow(0, 2, 2);
    LogLevels levels(Log::flagEnergy, 4);
    StdoutCapture out;
    ASSERT_TRUE(e->calculateSliceEnergyRMS(false));
    EXPECT_DOUBLE_EQ(e->getROIEnergyCenter()[0], 0.3);
    EXPECT_NEAR(e->getROIEnergyRMS()[0], std::sqrt(0.14 / 3), 1e-15);
    EXPECT_NEAR(e->getROIEnergyRMS()[0], 0.2160, 1e-4);
    EXPECT_DOUBLE_EQ(e->getROISliceEnergyProfile(0)[1], 0.3);
    EXPECT_TRUE(containsLine(out.untimedLines(), "INFO: slice 0 energy center=0.3 rms=0.216025 (3 elements in slice)"));
}

TEST_F(EnergyFixture, NegativeStrength)
{
    twoSlices(300, 100);
    e.properties._strengthParam = -2.0;
    e->roiImage().height = 2;
    e->setSliceRow(0, 0, 200);
    e->setSliceRow(0, 1, 100);
    e->setSliceRow(1, 0, 100);
    ASSERT_TRUE(e->calculateEnergy(false));
    ASSERT_TRUE(e->calculateSliceEnergyRMS(false));
    EXPECT_LT(e->fudge(), 0);
    EXPECT_LT(e->getROIEnergy()[0], 0);
    EXPECT_EQ(e->getROIEnergyCenter()[0], 0.0);
    EXPECT_EQ(e->getROIEnergyCenter()[1], 0.0);
    EXPECT_GT(e->getROIEnergyRMS()[0], 0.0);
}

TEST_F(EnergyFixture, AnEnergyScaleThatIsNotFiniteOrZeroComputesNothing)
{
    // A good analysis first: 300 and 100 counts, strength 2, charge 1.
    twoSlices(300, 100);
    e.properties._strengthParam = 2.0;
    e->roiImage().height = 1;
    e->setSliceRow(0, 0, 300);
    e->setSliceRow(1, 0, 100);
    e->setCharge(1.0);
    ASSERT_TRUE(e->calculateEnergy(false));
    e->calculateSliceEnergyRMS(false);
    const double fudge = e->fudge();
    const WaveformDouble energy = e->getROIEnergy(), centre = e->getROIEnergyCenter();
    ASSERT_TRUE(std::isfinite(fudge));
    ASSERT_GT(energy[0], 0.0);

    // Charge 0 divides the scale into infinity; no counts make it 0; a strength near the
    // smallest double makes 1 / s infinite. Each is refused, and the energies stay.
    struct Case {
        const char *what;
        int first, second;
        double strength, charge;
    } cases[] = {{"charge 0", 300, 100, 2.0, 0.0},
                 {"no counts", 0, 0, 2.0, 1.0},
                 {"strength 1e-310", 300, 100, 1e-310, 1.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        twoSlices(c.first, c.second);
        e->setSliceRow(0, 0, c.first);
        e->setSliceRow(1, 0, c.second);
        e.properties._strengthParam = c.strength;
        e->setCharge(c.charge);
        EXPECT_FALSE(e->calculateEnergy(false));
        EXPECT_EQ(e->fudge(), fudge);
        EXPECT_EQ(e->getROIEnergy(), energy);
        EXPECT_EQ(e->getROIEnergyCenter(), centre);
    }
}

/* A processor whose last analysis left the given peaks for n slices (one row each). */
void analysedPeaks(TestProcessor &p, const std::vector<int> &rows, double fudge)
{
    p.setROISlices(static_cast<unsigned short>(rows.size()));
    p.roiImage().height = 1;
    p.setFudge(fudge);
    for (size_t i = 0; i < rows.size(); ++i)
        p.setSliceRow(i, 0, rows[i]);
    p.calculateSliceEnergyRMS(true);
}

/* The energy steps of a frame's analysis after its energies: the slice statistics, then
 * the comparison with the reference. */
bool analyseAgainst(TestProcessor &frame, const ImageProcessor &reference)
{
    // The comparison works on the frame's peaks, so the statistics have to come first. The
    // returned value speaks for the statistics only; how the comparison went is read from
    // getEnergyProfileStatus().
    const bool ok = frame.calculateSliceEnergyRMS(false);
    frame.compareWithReference(reference);
    return ok;
}

TEST(Comparison, ReferenceBelowTheFrameInOneSlice)
{
    TestProcessor reference, frame;
    analysedPeaks(reference, {5, 2}, 10.0); // peaks 0.5, 0.2
    frame.setCharge(2.0);
    frame.setROISlices(2);
    frame.roiImage().height = 1;
    frame.setFudge(10.0);
    frame.setSliceRow(0, 0, 3);
    frame.setSliceRow(1, 0, 4);
    ASSERT_TRUE(analyseAgainst(frame, reference));
    EXPECT_NEAR(frame.getROIEnergyCenterDifference()[0], 0.2, 1e-15);
    EXPECT_NEAR(frame.getROIEnergyCenterDifference()[1], -0.2, 1e-15);
    EXPECT_NEAR(frame.getEnergyProfile()[0], 0.4, 1e-15);
    EXPECT_EQ(frame.getEnergyProfile()[1], 0.0);
    EXPECT_NEAR(frame.getBunchEnergy(), 0.4, 1e-15);
    EXPECT_EQ(frame.getEnergyProfileStatus(), EP_INVALID_REFERENCE);
}

TEST(Comparison, EqualPeaks)
{
    TestProcessor reference, frame;
    analysedPeaks(reference, {5, 2}, 10.0);
    // The status starts at another value, so EP_OK at the end must have been written by the
    // comparison. A difference of exactly 0 still counts as valid.
    frame.setEnergyProfileStatus(EP_NO_REFERENCE);
    analysedPeaks(frame, {5, 2}, 10.0);
    ASSERT_TRUE(analyseAgainst(frame, reference));
    EXPECT_EQ(frame.getROIEnergyCenterDifference()[0], 0.0);
    EXPECT_EQ(frame.getEnergyProfile()[1], 0.0);
    EXPECT_EQ(frame.getBunchEnergy(), 0.0);
    EXPECT_EQ(frame.getEnergyProfileStatus(), EP_OK);
}

TEST(Comparison, UnusableReferenceKeepsTheOutputs)
{
    TestProcessor reference, frame;
    analysedPeaks(reference, {5, 2}, 10.0);
    analysedPeaks(frame, {3, 1}, 10.0);
    ASSERT_TRUE(analyseAgainst(frame, reference));
    ASSERT_EQ(frame.getEnergyProfileStatus(), EP_OK);
    const double bunch = frame.getBunchEnergy();
    EXPECT_NEAR(bunch, 0.3, 1e-15);
    const WaveformDouble profile = frame.getEnergyProfile();

    struct Case {
        const char *name;
        ROIStatus_t status;
        int dimensions;
    } cases[] = {{"failed detection", ROI_FAIL_CROP, 2}, {"failed slicing", ROI_FAIL_SLICE, 2}, {"no ROI image", ROI_OK, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reference.setROIStatus(c.status);
        reference.roiImage().dimensions = c.dimensions;
        analysedPeaks(frame, {9, 9}, 10.0);
        ASSERT_TRUE(analyseAgainst(frame, reference));
        EXPECT_EQ(frame.getEnergyProfileStatus(), EP_NO_REFERENCE);
        EXPECT_EQ(frame.getBunchEnergy(), bunch);
        EXPECT_EQ(frame.getEnergyProfile(), profile);
        reference.setROIStatus(ROI_OK);
        reference.roiImage().dimensions = 2;
    }
    // Analysing the reference or no reference processor at all changes nothing.
    frame.setEnergyProfileStatus(EP_INVALID_REFERENCE);
    ASSERT_TRUE(frame.calculateSliceEnergyRMS(false));
    ASSERT_TRUE(frame.calculateSliceEnergyRMS(true));
    EXPECT_EQ(frame.getEnergyProfileStatus(), EP_INVALID_REFERENCE);
    EXPECT_EQ(frame.getBunchEnergy(), bunch);
}

// Slice i of the frame and of the reference must cover the same columns: a reference
// analysed with another slice count is not used (and a larger frame count never reads
// past the reference's vectors) until the reference is analysed again with the frame's.
TEST(Comparison, ReferenceWithAnotherSliceCount)
{
    // The reference has 20 slices, so the two counts cover a frame with fewer and one with more.
    for (int frameSlices : {10, 30}) {
        SCOPED_TRACE(frameSlices);
        TestProcessor reference, frame;
        analysedPeaks(reference, std::vector<int>(20, 5), 10.0);
        analysedPeaks(frame, std::vector<int>(frameSlices, 1), 10.0);
        // A value the analysis could not produce marks the output, so an overwrite cannot go
        // unnoticed.
        frame.setBunchEnergy(123.0);
        ASSERT_TRUE(analyseAgainst(frame, reference));
        EXPECT_EQ(frame.getEnergyProfileStatus(), EP_NO_REFERENCE);
        EXPECT_EQ(frame.getBunchEnergy(), 123.0);

        // Setting the count alone does not make the old peaks fit.
        reference.setROISlices(static_cast<unsigned short>(frameSlices));
        ASSERT_TRUE(analyseAgainst(frame, reference));
        EXPECT_EQ(frame.getEnergyProfileStatus(), EP_NO_REFERENCE);

        analysedPeaks(reference, std::vector<int>(frameSlices, 5), 10.0);
        ASSERT_TRUE(analyseAgainst(frame, reference));
        EXPECT_EQ(frame.getEnergyProfileStatus(), EP_OK);
        // Each slice adds (5 - 1) / 10 = 0.4, which makes 4 for 10 slices and 12 for 30.
        EXPECT_NEAR(frame.getBunchEnergy(), frameSlices * 0.4, 1e-12);
    }
}

// A fresh reference processor holds no reference analysis (its peaks are zeros, not
// peaks of a reference): no reference, and the comparison outputs stay as they were.
TEST(Comparison, FreshReferenceProcessor)
{
    TestProcessor reference, frame;
    EXPECT_FALSE(reference.hasReference());
    // 20 entries match the count a new processor starts with, so the slice counts agree and the
    // missing reference analysis alone must cause the refusal.
    analysedPeaks(frame, std::vector<int>(20, 1), 10.0);
    frame.setBunchEnergy(7.0);
    ASSERT_TRUE(analyseAgainst(frame, reference));
    EXPECT_EQ(frame.getEnergyProfileStatus(), EP_NO_REFERENCE);
    EXPECT_EQ(frame.getBunchEnergy(), 7.0);
    // Comparing with the zero peaks would have left -0.1 in each slice; the differences must still
    // hold their initial zeros.
    EXPECT_EQ(frame.getROIEnergyCenterDifference(), WaveformDouble(20, 0.0));
}

} // namespace
