// Telling beam from noise, and finding tilted and curved streaks, on camera-like frames.
#include <cmath>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "CameraScene.h"
#include "EngineTestSupport.h"
#include "TestSupport.h"

namespace {

bool holds(const Point &topLeft, const Point &bottomRight, std::pair<size_t, size_t> pixel)
{
    const int x = static_cast<int>(pixel.first), y = static_cast<int>(pixel.second);
    return x >= topLeft.x && x <= bottomRight.x && y >= topLeft.y && y <= bottomRight.y;
}

struct FrameCase {
    const char *name;
    void (*scene)(CameraScene &);
    bool beam; /* expected: analysed with the beam's brightest pixel in the ROI, or no beam */
};

const FrameCase frameCases[] = {
    {"beamOff", [](CameraScene &s) { s.beamOn = false; }, false},
    // Peak five times the read noise of one frame.
    {"dimBeam", [](CameraScene &s) { s.peak = 5 * s.noise; }, true},
    {"brightBeam", [](CameraScene &) {}, true},
    // The bunch runs out of the frame on the right, and its energy band touches the bottom.
    {"beamAtTheRightEdge", [](CameraScene &s) { s.cx = 600; }, true},
    {"beamAtTheBottomEdge", [](CameraScene &s) { s.cy = 470; }, true},
    {"saturatedBeam", [](CameraScene &s) { s.peak = 200000; }, true},
    // Hot pixels on sampled lines (the scans' brightest column and row cross at one).
    {"hotPixelsOnly",
     [](CameraScene &s) {
         s.beamOn = false;
         s.hotPixels = {{300, 240}, {100, 100}, {500, 400}};
     },
     false},
    {"stuckHotPixelsOnly",
     [](CameraScene &s) {
         s.beamOn = false;
         s.hotPixels = {{300, 240}, {100, 100}, {500, 400}};
         s.hotInBackground = true;
     },
     false},
};

class CameraFrames : public testing::TestWithParam<FrameCase> {};

// With the default tuning and a strength set, frames with a beam are analysed and hold
// the beam; frames without one fail with a code of their own and compute no energies.
TEST_P(CameraFrames, BeamIsFoundAndNoBeamIsNoBeam)
{
    CameraScene scene;
    GetParam().scene(scene);
    const std::pair<size_t, size_t> brightest = scene.brightest();
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        Image frame = scene.frame(seed), background = scene.background(seed);
        Engine e;
        e.properties._strengthParam = 1.0;
        const bool analysed = e->process(frame.get(), nullptr, false, background.get());
        Point topLeft, bottomRight;
        e->getROIPoints(topLeft, bottomRight);
        if (GetParam().beam) {
            ASSERT_TRUE(analysed);
            EXPECT_EQ(e->getROIStatus(), ROI_OK);
            EXPECT_TRUE(holds(topLeft, bottomRight, brightest))
                << "ROI " << topLeft.x << "," << topLeft.y << " .. " << bottomRight.x << "," << bottomRight.y;
        } else {
            EXPECT_FALSE(analysed);
            EXPECT_EQ(e->getROIStatus(), ROI_FAIL_SEGMENT);
            EXPECT_EQ(e->getROIEnergy(), WaveformDouble(20, 0.0));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, CameraFrames, testing::ValuesIn(frameCases),
                         [](const testing::TestParamInfo<FrameCase> &info) { return info.param.name; });

// The noise is that of frame minus background (the fixed pattern cancels), also with a
// beam in the frame.
TEST(BeamFinding, NoiseOfFrameMinusBackground)
{
    struct Case {
        double noise, peak;
    } cases[] = {{3, 0}, {8, 0}, {30, 0}, {8, 2000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "noise " << c.noise << ", peak " << c.peak);
        CameraScene scene;
        scene.noise = c.noise;
        scene.peak = c.peak;
        scene.beamOn = c.peak > 0;
        Image frame = scene.frame(3), background = scene.background(3);
        Engine e;
        e->process(frame.get(), nullptr, false, background.get());
        // Two independent frames of rms noise n: frame minus background has n * sqrt(2).
        EXPECT_NEAR(e->getNoise(), c.noise * std::sqrt(2.0), 0.1 * c.noise * std::sqrt(2.0));
    }
}

// The worked 200 x 200 frame with its block v counts above the pedestal: the seed
// (80, 60) is the block's corner, so 16 of the 64 pixels around it hold v. The frame
// has no noise, which counts as one count: the ratio is (16 v / 64) * 8 = 2 v. A ratio
// equal to the minimum is a beam.
TEST(BeamFinding, SignalToNoiseLimit)
{
    struct Case {
        int v;
        double minimum;
        bool beam;
    } cases[] = {{100, 200, true}, {100, 200.5, false}, {100, 0, true}, {4, 8, true}, {400, 1000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "v " << c.v << ", minimum " << c.minimum);
        Image frame = makeImage(200, 200, 100), background = makeImage(200, 200, 100);
        fillRect(*frame, 80, 60, 120, 100, static_cast<epicsUInt16>(100 + c.v));
        Engine e;
        e.properties._minSignalToNoise = c.minimum;
        LogLevels levels(Log::flagCrop, 2);
        StdoutCapture out;
        EXPECT_EQ(e->process(frame.get(), nullptr, false, background.get()), c.beam);
        const auto lines = out.untimedLines();
        EXPECT_EQ(e->getSignalToNoise(), 2.0 * c.v);
        EXPECT_EQ(e->getNoise(), 1.0);
        if (c.beam) {
            EXPECT_EQ(e->getROIStatus(), ROI_OK);
        } else {
            EXPECT_EQ(e->getROIStatus(), ROI_FAIL_SEGMENT);
            std::ostringstream expected;
            expected << "ERROR: Failed to segment, no beam at seed x=80, y=60 (signal-to-noise ratio " << 2 * c.v
                     << " below " << c.minimum << ")";
            EXPECT_TRUE(containsLine(lines, expected.str()));
        }
    }
}

struct StreakCase {
    double tilt, bow; /* rows at the end of the bunch */
};

class TiltedStreaks : public testing::TestWithParam<StreakCase> {};

// Streaks tilted by up to 60 rows over half the bunch length, straight and curved, with
// growth limits that let the region cover the whole streak. The ROI holds the core as
// for the same streak untilted: its brightest pixel inside, and the signal of the
// pixels above half the peak inside to within 5 % of the untilted streak's share.
TEST_P(TiltedStreaks, RegionHoldsTheCore)
{
    CameraScene untilted;
    untilted.bow = GetParam().bow;
    CameraScene tilted = untilted;
    tilted.tilt = GetParam().tilt;
    const std::pair<size_t, size_t> brightest = tilted.brightest();
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        double shares[2] = {0, 0};
        const CameraScene *scenes[2] = {&untilted, &tilted};
        for (int k = 0; k < 2; ++k) {
            Image frame = scenes[k]->frame(seed), background = scenes[k]->background(seed);
            Engine e;
            e.properties._strengthParam = 1.0;
            e.properties._maxRoiW = e.properties._maxRoiH = 1024;
            ASSERT_TRUE(e->process(frame.get(), nullptr, false, background.get())) << e->getROIStatus();
            Point topLeft, bottomRight;
            e->getROIPoints(topLeft, bottomRight);
            shares[k] = scenes[k]->share(topLeft, bottomRight, 0.5);
            if (k == 1) {
                EXPECT_TRUE(holds(topLeft, bottomRight, brightest))
                    << "ROI " << topLeft.x << "," << topLeft.y << " .. " << bottomRight.x << "," << bottomRight.y;
            }
        }
        EXPECT_GE(shares[1], shares[0] - 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, TiltedStreaks,
                         testing::Values(StreakCase{10, 0}, StreakCase{30, 0}, StreakCase{60, 0},
                                         StreakCase{-40, 0}, StreakCase{20, -29}, StreakCase{30, -29},
                                         StreakCase{35, -29}, StreakCase{40, -29}, StreakCase{50, -29},
                                         StreakCase{60, -29}, StreakCase{-40, 29}, StreakCase{40, -60},
                                         StreakCase{60, -60}),
                         [](const testing::TestParamInfo<StreakCase> &info) {
                             std::string name = "tilt" + std::to_string(static_cast<int>(info.param.tilt)) + "bow" +
                                                std::to_string(static_cast<int>(info.param.bow));
                             for (char &c : name)
                                 if (c == '-')
                                     c = 'm';
                             return name;
                         });

// A region grown from the crossing that holds the seed alone is grown again from the
// brightest pixel of the brightest sampled column: a band whose columns tie, with the
// brightest row crossing it only where the crossing lies off the band.
TEST(BeamFinding, DegenerateRegionIsGrownAgainFromTheBrightestPixelOfTheColumn)
{
    Image frame = makeImage(200, 200, 100), background = makeImage(200, 200, 100);
    // Band at rows 40..60 over columns 40..99; a brighter row stretch at row 150,
    // columns 100..130, which the row scan picks, off the band's columns.
    fillRect(*frame, 40, 40, 99, 60, 1100);
    fillRect(*frame, 100, 150, 130, 150, 5000);
    Engine e;
    e.properties._strengthParam = 1.0;
    LogLevels levels(Log::flagCrop, 4);
    StdoutCapture out;
    ASSERT_TRUE(e->process(frame.get(), nullptr, false, background.get())) << e->getROIStatus();
    const auto lines = out.untimedLines();
    EXPECT_TRUE(containsLine(lines, "INFO: Region from the seed at x=40, y=150 is degenerate (no beam), segmenting "
                                    "again from the brightest pixel of column 40 at y=40"));
    Point topLeft, bottomRight;
    e->getROIPoints(topLeft, bottomRight);
    EXPECT_EQ(topLeft.x, 40);
    EXPECT_EQ(topLeft.y, 40);
    EXPECT_EQ(bottomRight.x, 96);
    EXPECT_EQ(bottomRight.y, 60);
}

} // namespace
