// Construction, accessors, line sums, windowed maxima, square average, slice storage.
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "TestSupport.h"

namespace {

/* Largest sum over the prefixes of length 1..s and the windows of s pixels, s = n / 10. */
uint64_t bruteWindowMax(const std::vector<epicsUInt16> &line)
{
    // The integer division makes the window 0 for lines shorter than 10 pixels, and the result is
    // then 0. A line of 25 has a window of 2.
    const size_t n = line.size(), s = n / 10;
    uint64_t best = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t sum = 0;
        // Sums the window that ends at pixel i. Near the start it is cut short to the prefix; the
        // test i + 1 > s also keeps the unsigned subtraction from wrapping. With s = 2, i = 0 sums
        // pixel 0 alone and i = 2 sums pixels 1 and 2.
        for (size_t j = (i + 1 > s ? i + 1 - s : 0); j <= i && s > 0; ++j)
            sum += line[j];
        best = std::max(best, sum);
    }
    return best;
}

TEST(ImageProcessorState, FreshProcessor)
{
    TestProcessor p;
    EXPECT_EQ(p.getROIStatus(), ROI_OK);
    EXPECT_EQ(p.getEnergyProfileStatus(), EP_NOT_ANALYSED);
    EXPECT_EQ(p.getEnergyInputStatus(), ENERGY_NOT_ANALYSED);
    // Starts at -1 so that the zeros below must have been written by the getter.
    int w = -1, h = -1;
    p.getROISize(w, h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(p.getROISlices(), 20);
    EXPECT_EQ(p.lasingCalibration().charge, 1.0);
    EXPECT_TRUE(p.scratchRow().empty());
    for (NDArray *image : {p.getROIArray(), p.getROIArrayFull()}) {
        EXPECT_EQ(image->ndims, 2);
        EXPECT_EQ(image->dims[0].size, 1024u);
        EXPECT_EQ(image->dims[1].size, 1024u);
        EXPECT_EQ(image->dataType, NDUInt16);
        // Twice the bytes of 1024 x 1024 16-bit pixels, which gives room for 2,097,152 pixels and
        // so for ROIs taller than 1024 rows.
        EXPECT_EQ(image->dataSize, 4194304u);
    }
    const unsigned char *full = static_cast<const unsigned char *>(p.getROIArrayFull()->pData);
    size_t nonZero = 0;
    for (size_t i = 0; i < p.getROIArrayFull()->dataSize; ++i)
        nonZero += full[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    EXPECT_EQ(p.getROIProfile().size(), 20u);
    EXPECT_EQ(p.getROIEnergy().size(), 20u);
    ASSERT_EQ(p.sliceProfiles().size(), 20u);
    for (const Waveform &profile : p.sliceProfiles()) {
        // The profiles start with 512 entries but reserve at least 1024, so a taller ROI can
        // lengthen them up to that without a new allocation.
        EXPECT_EQ(profile.size(), 512u);
        EXPECT_GE(profile.capacity(), 1024u);
    }
    Point tl, br;
    // Values other than 0, so that the zeros read back must come from getROIPoints.
    tl.x = 5;
    br.y = 7;
    p.getROIPoints(tl, br);
    EXPECT_EQ(tl.x, 0);
    EXPECT_EQ(br.y, 0);
}

TEST(ImageProcessorState, SliceProfileAccessorsFallBackToSliceZero)
{
    TestProcessor p;
    // Different values in the first and last slice, so that the fallback can be told from the last
    // valid slice.
    p.setSliceRow(0, 0, 11);
    p.setSliceRow(19, 0, 99);
    // Addresses are compared because the accessors return references: with 20 slices, index 19 is
    // the last valid one, and 20 or 65535 must give the very vector of slice 0.
    EXPECT_EQ(&p.getROISliceProfile(19), &p.sliceProfiles()[19]);
    EXPECT_EQ(&p.getROISliceProfile(20), &p.sliceProfiles()[0]);
    EXPECT_EQ(&p.getROISliceEnergyProfile(20), &p.sliceEnergies()[0]);
    EXPECT_EQ(&p.getROISliceEnergyProfile(65535), &p.sliceEnergies()[0]);
    EXPECT_EQ(p.getROISliceProfile(19)[0], 99);
    EXPECT_EQ(p.getROISliceProfile(20)[0], 11);
}

TEST(ImageProcessorState, SetROISlicesSizesEveryVector)
{
    TestProcessor p;
    // The two values mark what a resize clears and what it keeps: the row profile entry of slice 2
    // must be gone afterwards, while the energy of slice 3 stays. Both indexes survive the cut to
    // 5 slices.
    p.setSliceRow(2, 100, 7);
    p.setSliceEnergy(3, 2.0);
    p.setROISlices(5);
    EXPECT_EQ(p.getROISlices(), 5);
    for (size_t size : {p.getROIProfile().size(), p.getROISliceSize().size(), p.getROIEnergy().size(),
                        p.sliceProfiles().size(), p.sliceEnergies().size(), p.getROIEnergyCenter().size(),
                        p.getROIEnergyRMS().size(), p.getROIEnergyCenterDifference().size(), p.getEnergyProfile().size()})
        EXPECT_EQ(size, 5u);
    for (const Waveform &profile : p.sliceProfiles()) {
        ASSERT_EQ(profile.size(), 512u);
        for (int v : profile)
            ASSERT_EQ(v, 0);
    }
    // Per-slice results at surviving indexes keep their values.
    EXPECT_EQ(p.getROIEnergy()[3], 2.0);
    // Growing again makes index 29 the last valid slice.
    p.setROISlices(30);
    EXPECT_EQ(p.getROIProfile().size(), 30u);
    EXPECT_EQ(p.getROISliceEnergyProfile(29).size(), 512u);
}

// A slice count of 0 would reach a division in the slicing: refused, the count stays.
TEST(ImageProcessorState, SetROISlicesRefusesZero)
{
    TestProcessor p;
    // 7 differs from the initial 20, so the check tells keeping the current count from falling
    // back to the default.
    p.setROISlices(7);
    LogLevels levels(Log::flagSlice, 2);
    StdoutCapture out;
    p.setROISlices(0);
    auto lines = out.untimedLines();
    EXPECT_EQ(p.getROISlices(), 7);
    EXPECT_EQ(p.getROIProfile().size(), 7u);
    EXPECT_TRUE(containsLine(lines, "ERROR: Failed to set the number of slices to 0, keeping 7 slices"));
}

TEST(LineSums, RowWithOneBrightPixel)
{
    TestProcessor p;
    Image image = makeImage(25, 3);
    at(*image, 12, 1) = 1000;
    at(*image, 3, 0) = 5;
    EXPECT_EQ(p.sumRow2(image.get(), 1), 1000u);
    // sumRow also leaves the row it read in the scratch row, which the next lines check: 25
    // entries with the bright pixel at index 12.
    EXPECT_EQ(p.sumRow(image.get(), 1), 1000u);
    ASSERT_EQ(p.scratchRow().size(), 25u);
    EXPECT_EQ(p.scratchRow()[12], 1000);
    EXPECT_EQ(p.sumRow(image.get(), 0), 5u);
    // The column has 3 pixels, for which a window of a tenth would be 0. The result of 1000 shows
    // that sumColumn does not use the window that sumColumn2 does.
    EXPECT_EQ(p.sumColumn(image.get(), 12), 1000u);
}

TEST(LineSums, OutOfRangeShortLinesAndNoImage)
{
    TestProcessor p;
    Image image = makeImage(9, 30, 100);
    // Rows of 9 pixels have windows of 0 pixels; columns of 30 have windows of 3.
    EXPECT_EQ(p.sumRow2(image.get(), 0), 0u);
    // The window of 3 pixels at 100 each.
    EXPECT_EQ(p.sumColumn2(image.get(), 0), 300u);
    // Index 30 is the first row past the image and index 9 the first column past it; the sums
    // answer 0 there instead of reading beyond the pixels.
    EXPECT_EQ(p.sumRow(image.get(), 30), 0u);
    EXPECT_EQ(p.sumRow2(image.get(), 30), 0u);
    EXPECT_EQ(p.sumColumn(image.get(), 9), 0u);
    EXPECT_EQ(p.sumColumn2(image.get(), 9), 0u);
    image->ndims = 3;
    EXPECT_EQ(p.sumRow(image.get(), 0), 0u);
    EXPECT_EQ(p.sumColumn(image.get(), 0), 0u);
    EXPECT_EQ(p.sumColumn2(image.get(), 0), 0u);
    // With the sides swapped the windows swap too: columns of 9 give 0 and rows of 30 give 300.
    Image tall = makeImage(30, 9, 100);
    EXPECT_EQ(p.sumColumn2(tall.get(), 0), 0u);
    EXPECT_EQ(p.sumRow2(tall.get(), 0), 300u);
}

// The windowed maxima against the sums of every prefix and window, on random lines of
// many lengths (the fast paths handle blocks of 8 and 16 lanes, so lengths around those).
TEST(LineSums, WindowedMaximaMatchEveryWindow)
{
    TestProcessor p;
    // A fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    for (size_t w : {10u, 11u, 19u, 25u, 64u, 97u, 160u, 333u, 1024u}) {
        for (size_t h : {10u, 23u, 80u, 129u, 700u}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h);
            Image image = makeImage(w, h);
            // Each image draws its values from the full 16-bit range or from 0 to 300. In the full
            // range a sum outgrows 16 bits quickly: the window of a 1024-pixel row has 102 pixels
            // and can reach 102 * 65535 = 6,684,570.
            std::uniform_int_distribution<int> value(0, random() % 2 ? 65535 : 300);
            for (size_t i = 0; i < w * h; ++i)
                pixels(*image)[i] = static_cast<epicsUInt16>(value(random));
            for (size_t y = 0; y < h; y += 7) {
                std::vector<epicsUInt16> row(pixels(*image) + y * w, pixels(*image) + (y + 1) * w);
                ASSERT_EQ(p.sumRow2(image.get(), static_cast<unsigned>(y)), bruteWindowMax(row)) << "row " << y;
            }
            for (size_t x = 0; x < w; x += 5) {
                // The pixels of a column are not adjacent in memory, so they are gathered one at a
                // time, whereas the row above is taken as one range.
                std::vector<epicsUInt16> column;
                for (size_t y = 0; y < h; ++y)
                    column.push_back(at(*image, x, y));
                ASSERT_EQ(p.sumColumn2(image.get(), static_cast<unsigned>(x)), bruteWindowMax(column))
                    << "column " << x;
            }
        }
    }
}

TEST(SquareAverage, MeanOfTheSquare)
{
    TestProcessor p;
    Image image = makeImage(4, 4);
    // The four pixels add up to 101, and 101 / 4 is cut down to 25. The pixels around them are 0,
    // so a square read from a wrong place gives a lower mean.
    at(*image, 1, 2) = 10;
    at(*image, 2, 2) = 20;
    at(*image, 1, 3) = 30;
    at(*image, 2, 3) = 41;
    LogLevels levels(Log::flagBackground, 4);
    StdoutCapture out;
    EXPECT_EQ(p.getSquareAverage(image.get(), 1, 2, 2), 25u);
    EXPECT_TRUE(containsLine(out.untimedLines(), "INFO: average square intensity is 25"));
}

TEST(SquareAverage, BoundsChecks)
{
    // A square may end exactly at the edge: 2 + 2 = 4 passes. The two huge offsets would wrap to 1
    // in 32-bit arithmetic (4294967295 + 2 and 4294967294 + 3) and look valid, yet they must fail.
    // A size of 0 gives 0 and no division by zero.
    struct Case {
        unsigned leftX, topY, size;
        unsigned long result;
        const char *message;
    } cases[] = {
        {2, 2, 2, 4, "INFO: average square intensity is 4"}, // ends exactly at both edges
        {3, 0, 2, 0, "ERROR: Failed on getSquareAverage(). Check 'leftX + size > width' failed (3 + 2 > 4)"},
        {0, 3, 2, 0, "ERROR: Failed on getSquareAverage(). Check 'topY + size > height' failed (3 + 2 > 4)"},
        {4294967295u, 0, 2, 0, "Check 'leftX + size > width' failed (4294967295 + 2 > 4)"},
        {0, 4294967294u, 3, 0, "Check 'topY + size > height' failed (4294967294 + 3 > 4)"},
        {0, 0, 0, 0, "INFO: average square intensity is 0"},
    };
    TestProcessor p;
    Image image = makeImage(4, 4, 4);
    LogLevels levels(Log::flagBackground, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        StdoutCapture out;
        EXPECT_EQ(p.getSquareAverage(image.get(), c.leftX, c.topY, c.size), c.result);
        EXPECT_TRUE(containsLine(out.untimedLines(), c.message));
    }
    // The square itself is valid now, so the dimension count alone causes the 0 and the message.
    image->ndims = 3;
    StdoutCapture out;
    EXPECT_EQ(p.getSquareAverage(image.get(), 0, 0, 1), 0u);
    EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Failed on getSquareAverage() - no background loaded."));
}

TEST(NDPluginSORANPropertiesTest, Defaults)
{
    // A record built without arguments has to hold these values, so a change of a default must be
    // made here as well.
    NDPluginSORANProperties p;
    EXPECT_EQ(p._maxRoiW, 100);
    EXPECT_EQ(p._maxRoiH, 100);
    EXPECT_EQ(p._averageRegion, 1);
    EXPECT_EQ(p._averagePercent, 50);
    EXPECT_EQ(p._scanIntervalX, 10);
    EXPECT_EQ(p._scanIntervalY, 10);
    EXPECT_EQ(p._extraX, 0);
    EXPECT_EQ(p._extraY, 0);
    EXPECT_EQ(p._strengthParam, 0.0);
    EXPECT_EQ(p._selectedSlice, 0);
}

} // namespace
