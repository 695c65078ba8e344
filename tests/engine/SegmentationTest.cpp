// The region-growing fill from the seed and the ROI it sets.
#include <sstream>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "TestSupport.h"

namespace {

/* The worked example: 200 x 200, 1000 inside x 80..120, y 60..100, background 0. */
struct Square {
    Image frame = makeImage(200, 200);
    Image background = makeImage(200, 200);
    // The members are built before this body runs, so the frame exists when the block is drawn.
    // fillRect includes both corners: 120 - 80 + 1 = 41 columns and as many rows.
    Square() { fillRect(*frame, 80, 60, 120, 100, 1000); }
};

// The fill steps 4 pixels at a time from the seed, so it only looks at pixels whose x and y equal
// the seed's modulo 4. With the seed at (100, 80) those are the multiples of 4, and the block's
// edges lie on them, which is why the ROI matches the block exactly.
TEST(Segmentation, WorkedExample)
{
    Square scene;
    Engine e;
    LogLevels levels(Log::flagCrop, 4);
    StdoutCapture out;
    ASSERT_TRUE(e->segment(scene.frame.get(), 100, 80, false, scene.background.get()));
    auto lines = out.untimedLines();
    EXPECT_EQ(roiOf(*e).topLeft.x, 80);
    EXPECT_EQ(roiOf(*e).topLeft.y, 60);
    EXPECT_EQ(roiOf(*e).bottomRight.x, 120);
    EXPECT_EQ(roiOf(*e).bottomRight.y, 100);
    EXPECT_EQ(roiOf(*e).w, 41);
    EXPECT_EQ(roiOf(*e).h, 41);
    EXPECT_TRUE(containsLine(lines, "INFO: Average intensity around seed is 1000 background is 0, thres=500"));
    EXPECT_TRUE(containsLine(lines, "INFO: Segment starting with seed at x=100, y=80, thres=500"));
    EXPECT_TRUE(containsLine(lines, "INFO: Segment ROI at x=80,120 y=60,100"));
    EXPECT_TRUE(containsLine(lines, "INFO: Visiting x=100, y=80 int=1000, backint=0, beamInt=1000, thres=500"));
    // The pixel above the seed is examined right after it.
    const std::string seedLine = "INFO: Visiting x=100, y=80 ";
    // Stopping one short keeps lines[i + 1] in range. The loop checks nothing if the seed line is
    // absent; the containsLine check just above makes sure that it is there.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].find(seedLine) != std::string::npos) {
            EXPECT_NE(lines[i + 1].find("INFO: Visiting x=100, y=76 "), std::string::npos);
        }
    }
    // 121 accepted lattice pixels (11 x 11) and the ring of 13 x 13 - 121 = 48 rejected
    // lattice neighbours just outside.
    EXPECT_EQ(countLines(lines, "INFO: Visiting x="), 121 + 48);
    // In the mask, 250 marks an accepted pixel, 150 a visited but rejected one and 0 a pixel that
    // was never looked at. The 48 rejected ones include the ring's corners, so the fill also tries
    // diagonal neighbours.
    int accepted = 0, rejected = 0;
    for (int x = 0; x < 200; ++x)
        for (int y = 0; y < 200; ++y) {
            accepted += e->mask(x, y) == 250;
            rejected += e->mask(x, y) == 150;
        }
    EXPECT_EQ(accepted, 121);
    EXPECT_EQ(rejected, 48);
    EXPECT_EQ(e->mask(84, 64), 250);
    EXPECT_EQ(e->mask(76, 80), 150);
    EXPECT_EQ(e->mask(124, 100), 150);
    // Pixel (101, 80) is as bright as the seed but lies between two lattice columns, so the fill
    // never marks it.
    EXPECT_EQ(e->mask(101, 80), 0);
    EXPECT_EQ(e->getROIStatus(), ROI_OK);
}

// The limits are read on each call, so one engine can run with different values. Width and height
// are limited separately: narrowing one leaves the other free to reach the block's edges.
TEST(Segmentation, GrowthLimit)
{
    Square scene;
    Engine e;
    e.properties._maxRoiW = 8;
    ASSERT_TRUE(e->segment(scene.frame.get(), 100, 80, false, scene.background.get()));
    // A width limit of 8 leaves one lattice step on each side of the seed: 100 - 4 and 100 + 4.
    EXPECT_EQ(e->regionLeft(), 96);
    EXPECT_EQ(e->regionRight(), 104);
    EXPECT_EQ(e->regionTop(), 60);
    EXPECT_EQ(e->regionBottom(), 100);
    e.properties._maxRoiW = 100;
    e.properties._maxRoiH = 0;
    ASSERT_TRUE(e->segment(scene.frame.get(), 100, 80, false, scene.background.get()));
    // With a height limit of 0 the fill cannot leave the seed's row, yet it still runs the block's
    // full width.
    EXPECT_EQ(e->regionTop(), 80);
    EXPECT_EQ(e->regionBottom(), 80);
    EXPECT_EQ(e->regionLeft(), 80);
    EXPECT_EQ(e->regionRight(), 120);
}

// Both fills use the same engine. The first marks only multiples of 4 and the second only values
// of 1 modulo 4, so a mark left over from the first can be told by its coordinates alone.
TEST(Segmentation, MaskIsResetForEveryFill)
{
    Square scene;
    Engine e;
    ASSERT_TRUE(e->segment(scene.frame.get(), 100, 80, false, scene.background.get()));
    Image other = makeImage(200, 200);
    fillRect(*other, 10, 150, 30, 170, 1000);
    // Another lattice: x and y of 1 modulo 4.
    ASSERT_TRUE(e->segment(other.get(), 21, 161, false, scene.background.get()));
    EXPECT_EQ(e->mask(100, 80), 0);
    EXPECT_EQ(e->mask(76, 80), 0);
    EXPECT_EQ(e->mask(21, 161), 250);
    int stale = 0, marked = 0;
    // The scan covers the whole mask and not just the 200 x 200 image, so a stray mark beyond the
    // image would be counted too.
    for (int x = 0; x < MAX_ROI_W; ++x)
        for (int y = 0; y < MAX_ROI_H; ++y)
            if (e->mask(x, y) != 0) {
                ++marked;
                stale += x % 4 != 1 || y % 4 != 1;
            }
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(marked, 7 * 7); // 5 x 5 accepted and the ring of 24 rejected around them
    // Columns 13, 17, 21, 25 and 29 are the lattice columns within 10..30, so the ROI is up to 3
    // pixels smaller than the block on a side.
    EXPECT_EQ(roiOf(*e).topLeft.x, 13);
    EXPECT_EQ(roiOf(*e).topLeft.y, 153);
    EXPECT_EQ(roiOf(*e).bottomRight.x, 29);
    EXPECT_EQ(roiOf(*e).bottomRight.y, 169);
}

TEST(Segmentation, MarginsAreClippedToTheImage)
{
    // Lattice x = 1 mod 4: the block 5..53 gives the box 5..53; rows 22..38.
    Image frame = makeImage(60, 60);
    fillRect(*frame, 5, 20, 53, 40, 800);
    Image background = makeImage(60, 60);
    Engine e;
    e.properties._extraX = 10;
    e.properties._extraY = 3;
    LogLevels levels(Log::flagCrop, 3);
    StdoutCapture out;
    ASSERT_TRUE(e->segment(frame.get(), 25, 30, false, background.get()));
    EXPECT_EQ(e->regionLeft(), 5);
    EXPECT_EQ(e->regionRight(), 53);
    // The margins widen the ROI but not the region. 5 - 10 = -5 is clipped to 0 and 53 + 10 = 63
    // to the last column, 59; rows 22 - 3 = 19 and 38 + 3 = 41 fit as they are.
    EXPECT_EQ(roiOf(*e).topLeft.x, 0);
    EXPECT_EQ(roiOf(*e).bottomRight.x, 59);
    EXPECT_EQ(roiOf(*e).topLeft.y, 19);
    EXPECT_EQ(roiOf(*e).bottomRight.y, 41);
    EXPECT_EQ(roiOf(*e).w, 60);
    EXPECT_EQ(roiOf(*e).h, 23);
    // 48 columns wide in a 60-pixel image: more than W - 20.
    EXPECT_TRUE(containsLine(out.untimedLines(), "WARN: Giving up segmentation... ROI too large"));

    e.properties._extraX = 30;
    e.properties._extraY = 0;
    Image narrow = makeImage(60, 60);
    fillRect(*narrow, 10, 20, 14, 40, 800);
    ASSERT_TRUE(e->segment(narrow.get(), 14, 30, false, background.get()));
    EXPECT_EQ(e->regionLeft(), 10);
    // Each side is clipped on its own: 10 - 30 becomes 0, while the right edge stays at 14 + 30 =
    // 44 and is not moved to make up for the lost columns.
    EXPECT_EQ(roiOf(*e).topLeft.x, 0);
    EXPECT_EQ(roiOf(*e).bottomRight.x, 44);
}

TEST(Segmentation, NoBackground)
{
    Square scene;
    Engine e;
    // A status set beforehand shows that segment leaves it alone when there is no background. It
    // also logs nothing, even at level 5; the error message and ROI_INVALID_BACKGROUND come from
    // process.
    e->setROIStatus(ROI_FAIL_CROP);
    LogLevels levels(Log::flagCrop, 5);
    StdoutCapture out;
    EXPECT_FALSE(e->segment(scene.frame.get(), 100, 80, false, nullptr));
    EXPECT_TRUE(out.text().empty());
    EXPECT_EQ(e->getROIStatus(), ROI_FAIL_CROP);
}

TEST(Segmentation, BackgroundOfAnotherSize)
{
    // One extra row is enough for a refusal: the sizes must match exactly. Unlike a null
    // background, this case is logged and sets the status.
    Image frame = makeImage(640, 481, 10);
    Image background = makeImage(640, 480);
    Engine e;
    LogLevels levels(Log::flagCrop, 2);
    StdoutCapture out;
    EXPECT_FALSE(e->segment(frame.get(), 100, 80, false, background.get()));
    EXPECT_TRUE(
        containsLine(out.untimedLines(), "ERROR: Failed to segment, invalid background image is 640x481 bg is 640x480"));
    EXPECT_EQ(e->getROIStatus(), ROI_INVALID_BACKGROUND);
}

// Here the seed itself is rejected: 50 over a background of 100 counts as no beam, below the
// threshold of 25. The fill still succeeds, with a region of just the seed, so the ROI is the seed
// plus its margins: 40 - 2 = 38 to 40 + 2 = 42, and 39 to 41.
TEST(Segmentation, SeedDarkerThanItsBackground)
{
    Image frame = makeImage(100, 100, 50);
    Image background = makeImage(100, 100, 100);
    Engine e;
    e.properties._extraX = 2;
    e.properties._extraY = 1;
    LogLevels levels(Log::flagCrop, 4);
    StdoutCapture out;
    ASSERT_TRUE(e->segment(frame.get(), 40, 40, false, background.get()));
    // avgBack >= avgImg: the average is avgImg itself, the threshold half of it.
    EXPECT_TRUE(containsLine(out.untimedLines(), "INFO: Average intensity around seed is 50 background is 100, thres=25"));
    EXPECT_EQ(roiOf(*e).topLeft.x, 38);
    EXPECT_EQ(roiOf(*e).topLeft.y, 39);
    EXPECT_EQ(roiOf(*e).bottomRight.x, 42);
    EXPECT_EQ(roiOf(*e).bottomRight.y, 41);
    EXPECT_EQ(roiOf(*e).w, 5);
    EXPECT_EQ(roiOf(*e).h, 3);
    EXPECT_EQ(e->mask(40, 40), 150);
}

TEST(Segmentation, SeedSquareOutsideTheImage)
{
    Image frame = makeImage(100, 100);
    Image background = makeImage(100, 100);
    Engine e;
    // The seed square runs from seed - 3 to the seed, 4 pixels a side. With the seed at x = 2 its
    // left edge is -1, which is 4294967295 as an unsigned 32-bit number. Adding 4 in 32 bits would
    // wrap to 3 and pass the check, so the sum has to be wider.
    e.properties._averageRegion = 3;
    LogLevels levels;
    levels.set(Log::flagCrop, 4);
    levels.set(Log::flagBackground, 2);
    StdoutCapture out;
    ASSERT_TRUE(e->segment(frame.get(), 2, 50, false, background.get()));
    auto lines = out.untimedLines();
    EXPECT_TRUE(containsLine(lines, "Check 'leftX + size > width' failed (4294967295 + 4 > 100)"));
    EXPECT_TRUE(containsLine(lines, "thres=0"));
    // Threshold 0: every reachable lattice pixel, never row 0 or column 0.
    EXPECT_EQ(e->regionLeft(), 2);
    EXPECT_EQ(e->regionRight(), 98);
    EXPECT_EQ(e->regionTop(), 2);
    EXPECT_EQ(e->regionBottom(), 98);
}

// Growth stops at column 4 although the block reaches column 0, and (0, 52) is not even marked as
// rejected. The bar is on growing only: the region starts out as the seed, so a seed in column 0
// gives a left edge of 0.
TEST(Segmentation, ColumnZeroIsNeverEntered)
{
    Image frame = makeImage(100, 100);
    fillRect(*frame, 0, 40, 40, 60, 900);
    Image background = makeImage(100, 100);
    Engine e;
    ASSERT_TRUE(e->segment(frame.get(), 20, 52, false, background.get()));
    EXPECT_EQ(e->regionLeft(), 4);
    EXPECT_EQ(e->mask(0, 52), 0);
    ASSERT_TRUE(e->segment(frame.get(), 0, 52, false, background.get()));
    EXPECT_EQ(e->regionLeft(), 0);
}

// The seed square averages 1000 over a background of 0, so the threshold is 500. A beam of 500 is
// accepted and 499 rejected. Pixel (112, 80) is bright but stays unvisited, because the fill
// spreads only from accepted pixels and (108, 80) blocks the way.
TEST(Segmentation, ThresholdEqualToTheBeamIsAccepted)
{
    Image frame = makeImage(200, 200);
    fillRect(*frame, 96, 76, 100, 80, 1000);
    at(*frame, 104, 80) = 500;
    at(*frame, 108, 80) = 499;
    at(*frame, 112, 80) = 1000;
    Image background = makeImage(200, 200);
    Engine e;
    ASSERT_TRUE(e->segment(frame.get(), 100, 80, false, background.get()));
    EXPECT_EQ(e->mask(104, 80), 250);
    EXPECT_EQ(e->mask(108, 80), 150);
    EXPECT_EQ(e->mask(112, 80), 0);
    EXPECT_EQ(e->regionRight(), 104);
    EXPECT_EQ(e->regionLeft(), 96);
}

TEST(Segmentation, BackgroundAboveTheImageCountsAsNoBeam)
{
    Square scene;
    // 1000 - 2000 would wrap to 64536 in 16 bits and look like strong beam, so a background above
    // the image has to count as 0.
    at(*scene.background, 84, 80) = 2000;
    Engine e;
    ASSERT_TRUE(e->segment(scene.frame.get(), 100, 80, false, scene.background.get()));
    EXPECT_EQ(e->mask(84, 80), 150);
    // The fill goes around the rejected pixel through the rows above and below, so the region
    // still reaches column 80.
    EXPECT_EQ(e->regionLeft(), 80);
}

// The threshold is average x percent / 100, kept in 16 bits. For 100000 percent, 60000 x 100000 =
// 6000000000 wraps to 1705032704 in 32 bits; divided by 100 that is 17050327, whose low 16 bits
// are 10967.
TEST(Segmentation, ThresholdWidths)
{
    struct Case {
        int percent;
        const char *message;
    } cases[] = {
        {200, "thres=54464"},    // 120000 kept to its low 16 bits
        {-50, "thres=35536"},    // -30000 kept to its low 16 bits
        {100000, "thres=10967"}, // the product wraps in 32 bits first
    };
    Image frame = makeImage(20, 20, 60000);
    Image background = makeImage(20, 20);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.percent);
        Engine e;
        e.properties._averagePercent = c.percent;
        LogLevels levels(Log::flagCrop, 4);
        StdoutCapture out;
        ASSERT_TRUE(e->segment(frame.get(), 10, 10, false, background.get()));
        EXPECT_TRUE(containsLine(out.untimedLines(), std::string("INFO: Segment starting with seed at x=10, y=10, ") +
                                                         c.message));
    }
}

// A negative reach would make the seed square of size 0 (a division by zero) or
// wrap around: the square counts as empty, its average 0.
TEST(Segmentation, NegativeAverageRegion)
{
    // The square has r + 1 pixels a side, so -1 gives 0 and the others a negative size.
    for (int r : {-1, -2, -1000}) {
        SCOPED_TRACE(r);
        Square scene;
        Engine e;
        e.properties._averageRegion = r;
        // The raised limits leave only the image to stop the fill: column 4 is the first after the
        // barred column 0, and 196 the last lattice column below 200.
        e.properties._maxRoiW = e.properties._maxRoiH = 1000;
        LogLevels levels(Log::flagCrop, 4);
        StdoutCapture out;
        ASSERT_TRUE(e->segment(scene.frame.get(), 100, 80, false, scene.background.get()));
        EXPECT_TRUE(containsLine(out.untimedLines(), "INFO: Average intensity around seed is 0 background is 0, thres=0"));
        // Threshold 0 accepts every lattice pixel within the growth limits.
        EXPECT_EQ(e->regionLeft(), 4);
        EXPECT_EQ(e->regionRight(), 196);
    }
}

// The visit mask holds 1024 x 1024 pixels: larger images are refused before the fill.
TEST(Segmentation, ImagesLargerThanTheMaskAreRefused)
{
    struct Case {
        size_t w, h;
        const char *message;
    } cases[] = {
        {1025, 100, "ERROR: Failed to segment, image of 1025x100 exceeds the maximum of 1024x1024"},
        {100, 1025, "ERROR: Failed to segment, image of 100x1025 exceeds the maximum of 1024x1024"},
        {1392, 1040, "ERROR: Failed to segment, image of 1392x1040 exceeds the maximum of 1024x1024"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Image frame = makeImage(c.w, c.h);
        // The bright block in the middle lets process find a seed, so the failure comes from the
        // segmentation (ROI_FAIL_SEGMENT) and not from the earlier crop (ROI_FAIL_CROP).
        fillRect(*frame, c.w / 2 - 20, c.h / 2 - 20, c.w / 2 + 20, c.h / 2 + 20, 1000);
        Image background = makeImage(c.w, c.h);
        Engine e;
        e.properties._maxRoiW = e.properties._maxRoiH = 5000;
        LogLevels levels(Log::flagCrop, 2);
        StdoutCapture out;
        EXPECT_FALSE(e->process(frame.get(), nullptr, false, background.get()));
        EXPECT_TRUE(containsLine(out.untimedLines(), c.message));
        EXPECT_EQ(e->getROIStatus(), ROI_FAIL_SEGMENT);
    }
}

// This is the largest size the mask can hold, with the seed in its last cell. Since 1023 is 3
// modulo 4, the lattice runs from 3 to 1023, which is 256 columns by 256 rows, all accepted.
TEST(Segmentation, FullSizeImageReachesTheLastColumnAndRow)
{
    Image frame = makeImage(1024, 1024, 1000);
    Image background = makeImage(1024, 1024);
    Engine e;
    // With limits above the image size, the fill can cross the whole image from one corner.
    e.properties._maxRoiW = e.properties._maxRoiH = 5000;
    ASSERT_TRUE(e->segment(frame.get(), 1023, 1023, false, background.get()));
    EXPECT_EQ(e->regionLeft(), 3);
    EXPECT_EQ(e->regionTop(), 3);
    EXPECT_EQ(e->regionRight(), 1023);
    EXPECT_EQ(e->regionBottom(), 1023);
    EXPECT_EQ(e->mask(1023, 1023), 250);
    EXPECT_EQ(e->mask(3, 3), 250);
}

} // namespace
