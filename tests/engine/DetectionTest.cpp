// The two line scans and what ROI detection leaves behind.
#include <algorithm>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "TestSupport.h"

namespace {

// Expected log texts shared by the tests below. The last one breaks off after "max=", so a match
// does not depend on the figure logged there.
const char *const kNoLine = "ERROR: Line with max intensity of 0 found... there may be a problem with the image";
const char *const kGiveUp = "ERROR: Failed to find before point, giving up.";
const char *const kFindError = "INFO: findROI ERROR (max=";

/* 640 x 480, a block of 1000 at x 296..304, y 200..260, background 0. */
struct BlockScene {
    // The block is 9 pixels wide and the tests scan every 10, so one sampled column at most can
    // cross it and the expected seed is unambiguous.
    Image frame = makeImage(640, 480);
    Image background = makeImage(640, 480);
    BlockScene() { fillRect(*frame, 296, 200, 304, 260, 1000); }
};

// Checks the column scan alone: the seed column, the two points around it and the ROI they leave,
// before any row scan has run.
TEST(Detection, ColumnScanFindsTheBeamColumn)
{
    BlockScene scene;
    Engine e;
    Point before, after;
    ASSERT_TRUE(e->findROIPoints(scene.frame.get(), 10, before, after, true, false));
    // Columns 0, 10, ..., 630 are sampled; only 300 crosses the block: 48 rows of 1000.
    EXPECT_EQ(e->seedX(), 300);
    // The points lie half an interval either side of the seed: 300 - 5 and 300 + 5. For a column
    // scan the same position also stands in y, hence 295 in both coordinates.
    EXPECT_EQ(before.x, 295);
    EXPECT_EQ(after.x, 305);
    EXPECT_EQ(before.y, 295);
    // The column sum is divided by the image width in integers: 48000 / 640 = 75.
    EXPECT_EQ(before.intensity, 48000u / 640u);
    EXPECT_EQ(roiOf(*e).topLeft.x, 295);
    EXPECT_EQ(roiOf(*e).bottomRight.x, 305);
    // Both corners count as inside, so the width is 305 - 295 + 1. No row is known yet; both y
    // values are equal and the height comes out as 1.
    EXPECT_EQ(roiOf(*e).w, 11);
    EXPECT_EQ(roiOf(*e).h, 1);
}

// Follows one detection from the column scan through the row scan and segmentation, using the
// logged figures to check the steps in between and the ROI to check the end result.
TEST(Detection, FindROIThroughSegmentation)
{
    BlockScene scene;
    Engine e;
    // The block is 9 columns wide: as many slices as that is the most its ROI can take.
    e->setROISlices(9);
    LogLevels levels(Log::flagCrop, 4);
    StdoutCapture out;
    ASSERT_TRUE(e->findROI(scene.frame.get(), nullptr, false, scene.background.get()));
    auto lines = out.untimedLines();
    // Rows 200, 210, ..., 260 tie (9 pixels of 1000 each); the first one wins.
    EXPECT_EQ(e->seedX(), 300);
    // The row window is a tenth of the width, 64 pixels, so it takes in the whole 9-pixel block: 9
    // * 1000 = 9000 for each of the tied rows.
    EXPECT_EQ(e->seedY(), 200);
    EXPECT_TRUE(containsLine(lines, "INFO: Line with max intensity of 48000 found at 300"));
    EXPECT_TRUE(containsLine(lines, "INFO: Line with max intensity of 9000 found at 200"));
    EXPECT_TRUE(containsLine(lines, "INFO: top left [295, 195] bottom right [305, 205]; roiH=11, roiW=1"));
    EXPECT_TRUE(containsLine(lines, "INFO: Scanning at pixel 300, interval=10, intensity=48000, backint=0"));
    // 640 / 10 = 64 columns and 480 / 10 = 48 rows. Neither division leaves a remainder, so both
    // scans start at pixel 0.
    EXPECT_TRUE(containsLine(lines, "INFO: Scanning starting at pixel 0, num scans=64"));
    EXPECT_TRUE(containsLine(lines, "INFO: Scanning starting at pixel 0, num scans=48"));
    // The 2 x 2 seed square covers rows 199 and 200: (1000 + 1000) / 4, threshold half of it.
    EXPECT_TRUE(containsLine(lines, "INFO: Average intensity around seed is 500 background is 0, thres=250"));
    // Segmentation has replaced the provisional 11 x 11 square around the seed with the exact
    // bounds of the block, whose height is 260 - 200 + 1 = 61.
    EXPECT_EQ(roiOf(*e).topLeft.x, 296);
    EXPECT_EQ(roiOf(*e).topLeft.y, 200);
    EXPECT_EQ(roiOf(*e).bottomRight.x, 304);
    EXPECT_EQ(roiOf(*e).bottomRight.y, 260);
    EXPECT_EQ(roiOf(*e).w, 9);
    EXPECT_EQ(roiOf(*e).h, 61);
    EXPECT_EQ(e->getROIStatus(), ROI_OK);
}

// The fast row scan (messages hidden) and the logged one find the same row, for random
// scenes with several bright rows of about equal brightness.
TEST(Detection, RowScanWithAndWithoutMessagesAgree)
{
    // A fixed generator seed gives the same 40 scenes on every run, so a failing round number can
    // be reproduced.
    std::mt19937 random(11);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // At least 50 columns make the row window, a tenth of the width, at least 5 pixels long,
        // so a bright stretch of 5 fits into it whole.
        const size_t w = 50 + random() % 400, h = 50 + random() % 300;
        Image image = makeImage(w, h);
        // Every other round with pixels over the whole 16-bit range.
        const uint32_t range = round % 2 ? 65536 : 50;
        for (size_t i = 0; i < w * h; ++i)
            pixels(*image)[i] = static_cast<epicsUInt16>(random() % range);
        for (int k = 0; k < 6; ++k) {
            // The remainder is below w - 5, so the stretch x..x + 4 stays inside the row.
            const size_t y = random() % h, x = random() % (w - 5);
            fillRect(*image, x, y, x + 4, y, static_cast<epicsUInt16>(range == 50 ? 500 + random() % 3 : 65535));
        }
        Engine quiet, loud;
        Point b1, a1, b2, a2;
        // The quiet scan has to run before the log level is raised, since hidden messages are what
        // select the fast path. Separate engines keep one scan's results out of the other.
        const bool ok1 = quiet->findCoarseROIPoints(image.get(), 3, b1, a1, false);
        bool ok2;
        {
            LogLevels levels(Log::flagCrop, 4);
            StdoutCapture out;
            ok2 = loud->findCoarseROIPoints(image.get(), 3, b2, a2, false);
        }
        // A round may fail as long as both scans do; what is tested is agreement, not success.
        ASSERT_EQ(ok1, ok2);
        EXPECT_EQ(quiet->seedY(), loud->seedY());
        EXPECT_EQ(b1.y, b2.y);
        EXPECT_EQ(a1.intensity, a2.intensity);
        // The working row must match too, so that later steps start from the same state whichever
        // path ran.
        EXPECT_EQ(quiet->scratchRow(), loud->scratchRow());
    }
}

// Every column brightness logged by the scan is the column's windowed maximum.
TEST(Detection, ColumnScanBrightnessOfEverySampledColumn)
{
    std::mt19937 random(5);
    // The window is a tenth of the height, so these give 1, 3, 20, 33 and 102 rows, from the
    // shortest window possible to sums far above 16 bits.
    for (size_t h : {10u, 31u, 200u, 333u, 1024u}) {
        SCOPED_TRACE(h);
        const size_t w = 517;
        Image image = makeImage(w, h);
        for (size_t i = 0; i < w * h; ++i)
            pixels(*image)[i] = static_cast<epicsUInt16>(random() % 65536);
        Engine e;
        Point before, after;
        LogLevels levels(Log::flagCrop, 4);
        StdoutCapture out;
        ASSERT_TRUE(e->findCoarseROIPoints(image.get(), 7, before, after, true));
        auto lines = out.untimedLines();
        const size_t numScans = w / 7, s = h / 10;
        // An even number of lines splits the remainder between both sides; an odd number puts the
        // middle line at w / 2. Here 517 / 7 = 73 is odd, so the start is 258 - 36 * 7 = 6 and the
        // last line is 510.
        const size_t start = numScans % 2 == 0 ? (w % 7) / 2 : w / 2 - (numScans / 2) * 7;
        for (size_t k = 0; k < numScans; ++k) {
            const size_t x = start + k * 7;
            uint64_t best = 0;
            for (size_t y = 0; y < h; ++y) {
                uint64_t sum = 0;
                // The window ends at row y and reaches back s rows. The condition keeps the
                // unsigned subtraction from wrapping near the top. The shortened windows there
                // cannot raise the maximum, as the first full window contains them.
                for (size_t j = (y + 1 > s ? y + 1 - s : 0); j <= y; ++j)
                    sum += at(*image, x, j);
                best = std::max(best, sum);
            }
            std::ostringstream text;
            text << "INFO: Scanning at pixel " << x << ", interval=7, intensity=" << best << ", backint=0";
            ASSERT_TRUE(containsLine(lines, text.str())) << text.str();
        }
    }
}

// Checks where the sampled columns start: 640 leaves no remainder, 645 leaves 5 and starts at 5 /
// 2 = 2, and 650 has an odd 65 lines and starts at 325 - 32 * 10 = 5.
TEST(Detection, PlacementOfTheSampledLines)
{
    struct Case {
        size_t w;
        const char *message;
    } cases[] = {
        {640, "INFO: Scanning starting at pixel 0, num scans=64"},
        {645, "INFO: Scanning starting at pixel 2, num scans=64"},
        {650, "INFO: Scanning starting at pixel 5, num scans=65"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.w);
        // Uniform pixels of 1 rather than 0, because a dark image would make the scan fail. With
        // 640 columns the tie goes to column 0, and the coarse scan still succeeds there.
        Image image = makeImage(c.w, 20, 1);
        Engine e;
        Point before, after;
        LogLevels levels(Log::flagCrop, 4);
        StdoutCapture out;
        EXPECT_TRUE(e->findCoarseROIPoints(image.get(), 10, before, after, true));
        EXPECT_TRUE(containsLine(out.untimedLines(), c.message));
    }
    // W = 650: the middle one of the 65 sampled columns is column 325.
    Image image = makeImage(650, 20);
    fillRect(*image, 325, 0, 325, 19, 9);
    Engine e;
    Point before, after;
    ASSERT_TRUE(e->findCoarseROIPoints(image.get(), 10, before, after, true));
    EXPECT_EQ(e->seedX(), 325);
}

TEST(Detection, TiesKeepTheFirstLine)
{
    Image image = makeImage(640, 480);
    fillRect(*image, 310, 0, 310, 479, 7);
    fillRect(*image, 300, 0, 300, 479, 7);
    Engine e;
    Point before, after;
    ASSERT_TRUE(e->findCoarseROIPoints(image.get(), 10, before, after, true));
    EXPECT_EQ(e->seedX(), 300);
}

TEST(Detection, UpperBoundStopsAtTheLineCount)
{
    // One scan line at 636 puts the upper point at 636 + 5 = 641, beyond the 640 columns, so it is
    // held at 640. That is the line count, not the last column index 639.
    Image image = makeImage(640, 100);
    fillRect(*image, 636, 0, 636, 99, 3);
    Engine e;
    Point before, after;
    ASSERT_TRUE(e->scanMax(image.get(), 636, 10, 1, before, after, true));
    EXPECT_EQ(before.x, 631);
    EXPECT_EQ(after.x, 640);
    // The window is 10 rows of 3, a sum of 30, and the integer division makes this 0. The scan
    // succeeds all the same.
    EXPECT_EQ(after.intensity, 30u / 640u);
}

// One way for a scan to fail. rowScanRuns is true where the column scan succeeds and the failure
// comes from the row scan after it.
struct ScanFailure {
    const char *name;
    size_t w, h;
    int intervalX, intervalY;
    bool rowScanRuns;
};

class ScanFailures : public testing::TestWithParam<ScanFailure> {};

// Dark images, lines too short for a window, intervals that sample nothing, and scan
// intervals of 0 or below (which would otherwise divide by zero or wrap around).
TEST_P(ScanFailures, FailCrop)
{
    const ScanFailure &c = GetParam();
    Image frame = makeImage(c.w, c.h, 0);
    // Except in the dark case, a bright band runs the full height, so the failure comes from the
    // size or interval and not from missing light. The bounds are clamped for narrow images: at
    // width 9 the band is columns 0..8.
    if (std::string(c.name) != "dark")
        fillRect(*frame, c.w / 2 >= 4 ? c.w / 2 - 4 : 0, 0, std::min(c.w - 1, c.w / 2 + 4), c.h - 1, 500);
    Image background = makeImage(c.w, c.h);
    Engine e;
    e.properties._scanIntervalX = c.intervalX;
    e.properties._scanIntervalY = c.intervalY;
    // A recognisable ROI set beforehand, to show below whether the failed detection has
    // overwritten the corners.
    e->setROI(17, 0, 19, 0);
    LogLevels levels;
    levels.set(Log::flagCrop, 4);
    levels.set(Log::flagTime, 4);
    StdoutCapture out;
    EXPECT_FALSE(e->process(frame.get(), nullptr, false, background.get()));
    auto lines = out.untimedLines();
    EXPECT_EQ(e->getROIStatus(), ROI_FAIL_CROP);
    EXPECT_TRUE(containsLine(lines, kNoLine));
    EXPECT_TRUE(containsLine(lines, kGiveUp));
    EXPECT_TRUE(containsLine(lines, kFindError));
    // A scan logs its start even when it then samples nothing, so the count tells how far
    // detection got: one line for the columns, a second for the rows.
    EXPECT_EQ(countLines(lines, "INFO: Scanning starting at pixel"), c.rowScanRuns ? 2 : 1);
    // Starting from -1 shows that the zeros were really written by the call.
    int w = -1, h = -1;
    e->getROISize(w, h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    // If the column scan fails, the corners set earlier stay and just the size is zeroed. Once it
    // succeeds, its own points have replaced them.
    if (!c.rowScanRuns) {
        EXPECT_EQ(roiOf(*e).topLeft.x, 17);
        EXPECT_EQ(roiOf(*e).bottomRight.x, 19);
    }
}

// "short" has a column window of 9 / 10 = 0 rows, and "narrow" a row window of 0 pixels. "narrow"
// needs an x interval of 1, since 10 would sample none of its 9 columns and the row scan would not
// be reached.
INSTANTIATE_TEST_SUITE_P(Engine, ScanFailures,
                         testing::Values(ScanFailure{"dark", 640, 480, 10, 10, false},
                                         ScanFailure{"short", 640, 9, 10, 10, false},
                                         ScanFailure{"narrow", 9, 480, 1, 10, true},
                                         ScanFailure{"intervalAboveWidth", 640, 480, 641, 10, false},
                                         ScanFailure{"intervalAboveHeight", 640, 480, 10, 481, true},
                                         ScanFailure{"zeroX", 640, 480, 0, 10, false},
                                         ScanFailure{"negativeX", 640, 480, -1, 10, false},
                                         ScanFailure{"zeroY", 640, 480, 10, 0, true},
                                         ScanFailure{"negativeY", 640, 480, 10, -10, true}),
                         [](const testing::TestParamInfo<ScanFailure> &info) { return info.param.name; });

TEST(Detection, BrightestColumnAtTheLeftEdge)
{
    Image frame = makeImage(640, 480);
    fillRect(*frame, 0, 0, 0, 479, 100);
    Image background = makeImage(640, 480);
    Engine e;
    LogLevels levels(Log::flagCrop, 4);
    StdoutCapture out;
    EXPECT_FALSE(e->process(frame.get(), nullptr, false, background.get()));
    auto lines = out.untimedLines();
    // The scan itself succeeds at column 0; its lower point 0 - 5 is what gets rejected
    // afterwards. That is why the give-up message must be absent and the ROI keeps the negative
    // corner.
    EXPECT_TRUE(containsLine(lines, "ERROR: Invalid points before=-5, after=5"));
    EXPECT_FALSE(containsLine(lines, kGiveUp));
    EXPECT_EQ(e->getROIStatus(), ROI_FAIL_CROP);
    EXPECT_EQ(roiOf(*e).topLeft.x, -5);
    EXPECT_EQ(roiOf(*e).topLeft.y, 0);
    EXPECT_EQ(roiOf(*e).bottomRight.x, 5);
    EXPECT_EQ(roiOf(*e).bottomRight.y, 0);
    EXPECT_EQ(roiOf(*e).w, 11);
    EXPECT_EQ(roiOf(*e).h, 1);
}

TEST(Detection, BrightestRowAtTheTopEdge)
{
    Image frame = makeImage(640, 480);
    // The sampled columns from 300 on each hold one bright pixel and tie, so the column scan
    // passes with seed 300. The row scan then picks row 0, whose lower point is -5.
    fillRect(*frame, 300, 0, 639, 0, 100);
    Image background = makeImage(640, 480);
    Engine e;
    EXPECT_FALSE(e->process(frame.get(), nullptr, false, background.get()));
    EXPECT_EQ(e->getROIStatus(), ROI_FAIL_CROP);
    EXPECT_EQ(e->seedX(), 300);
    // The row scan's points carry x = 0, so the column range 295..305 found before is gone from
    // the ROI when the row points are rejected.
    EXPECT_EQ(roiOf(*e).topLeft.x, 0);
    EXPECT_EQ(roiOf(*e).topLeft.y, -5);
    EXPECT_EQ(roiOf(*e).bottomRight.x, 0);
    EXPECT_EQ(roiOf(*e).bottomRight.y, 5);
    EXPECT_EQ(roiOf(*e).w, 1);
    EXPECT_EQ(roiOf(*e).h, 11);
}

// Bright rows 201..209 lie between the sampled rows 200 and 210: the row scan finds nothing.
TEST(Detection, RowScanMissesTheBeam)
{
    Image frame = makeImage(640, 480);
    fillRect(*frame, 296, 201, 304, 209, 100);
    Image background = makeImage(640, 480);
    Engine e;
    EXPECT_FALSE(e->process(frame.get(), nullptr, false, background.get()));
    EXPECT_EQ(e->getROIStatus(), ROI_FAIL_CROP);
    // The column scan did succeed, with 9 rows of 100 in its window, so its corners 300 - 5 and
    // 300 + 5 remain while the failed row scan sets the size to 0.
    EXPECT_EQ(roiOf(*e).topLeft.x, 295);
    EXPECT_EQ(roiOf(*e).topLeft.y, 0);
    EXPECT_EQ(roiOf(*e).bottomRight.x, 305);
    EXPECT_EQ(roiOf(*e).bottomRight.y, 0);
    EXPECT_EQ(roiOf(*e).w, 0);
    EXPECT_EQ(roiOf(*e).h, 0);
}

TEST(Detection, SegmentationFailureKeepsTheProvisionalROI)
{
    BlockScene scene;
    // One row more than the frame. Both scans still complete, and the mismatch is reported by
    // segmentation, with its own status instead of ROI_FAIL_CROP.
    Image background = makeImage(640, 481);
    Engine e;
    LogLevels levels;
    levels.set(Log::flagCrop, 2);
    levels.set(Log::flagTime, 4);
    StdoutCapture out;
    EXPECT_FALSE(e->process(scene.frame.get(), nullptr, false, background.get()));
    auto lines = out.untimedLines();
    EXPECT_EQ(e->getROIStatus(), ROI_INVALID_BACKGROUND);
    EXPECT_TRUE(containsLine(lines, "ERROR: Failed to segment, invalid background image is 640x480 bg is 640x481"));
    EXPECT_TRUE(containsLine(lines, "INFO: segment ERROR (max="));
    EXPECT_TRUE(containsLine(lines, "INFO: findROI ERROR(segment) (max="));
    // The corners are still those of the two scans, seed (300, 200) plus and minus 5, so a caller
    // must check the status before taking this ROI for a segmented one.
    EXPECT_EQ(roiOf(*e).topLeft.x, 295);
    EXPECT_EQ(roiOf(*e).topLeft.y, 195);
    EXPECT_EQ(roiOf(*e).bottomRight.x, 305);
    EXPECT_EQ(roiOf(*e).bottomRight.y, 205);
}

} // namespace
