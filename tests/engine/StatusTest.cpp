// Every failed analysis ends with a status code of its own, never ROI_OK, and leaves
// the energies of the last analysed frame; whatever the tuning record holds.
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "CameraScene.h"
#include "EngineTestSupport.h"
#include "TestSupport.h"

namespace {

/* 200 x 200: pedestal 100, block of 1100 at x 80..120, y 60..100; background 100. */
Image blockFrame()
{
    Image frame = makeImage(200, 200, 100);
    fillRect(*frame, 80, 60, 120, 100, 1100);
    return frame;
}

struct FailureCase {
    const char *name;
    /* Makes the frame and background (either may be left null) and changes the tuning. */
    std::function<void(Image &frame, Image &background, soran::AnalysisSettings &p)> setUp;
    ROIStatus_t status;
    const char *message; /* a line the failure logs at dpError, or empty */
};

const FailureCase failureCases[] = {
    {"noBackground", [](Image &f, Image &, soran::AnalysisSettings &) { f = blockFrame(); }, ROI_INVALID_BACKGROUND,
     "ERROR: Failed to process image, no background image"},
    {"backgroundNotAnImage",
     [](Image &f, Image &b, soran::AnalysisSettings &) {
         f = blockFrame();
         b = makeImage(200, 200, 100);
         b->dimensions = 3;
     },
     ROI_INVALID_BACKGROUND, "ERROR: Failed to segment, background image is not a 2-D 16-bit image"},
    {"backgroundOfAnotherSize",
     [](Image &f, Image &b, soran::AnalysisSettings &) {
         f = blockFrame();
         b = makeImage(200, 201, 100);
     },
     ROI_INVALID_BACKGROUND, "ERROR: Failed to segment, invalid background image is 200x200 bg is 200x201"},
    // Margins of -30 turn the 41 columns of the region into -19.
    {"cutOutFails",
     [](Image &f, Image &b, soran::AnalysisSettings &p) {
         f = blockFrame();
         b = makeImage(200, 200, 100);
         p._extraX = -30;
     },
     ROI_FAIL_SAVE, "ERROR: Failed to save ROI, invalid ROI row size of 4294967277"},
    // Lattice columns 80 ... 88 of a block 10 columns wide: 9 columns for 20 slices.
    {"narrowerThanTheSlices",
     [](Image &f, Image &b, soran::AnalysisSettings &) {
         f = makeImage(200, 200, 100);
         fillRect(*f, 80, 60, 89, 100, 1100);
         b = makeImage(200, 200, 100);
     },
     ROI_TOO_SMALL_X, "ERROR: Failed to segment, ROI of 9 columns is narrower than the 20 slices"},
    // A streak in row 60 alone (a sampled row).
    {"oneRow",
     [](Image &f, Image &b, soran::AnalysisSettings &) {
         f = makeImage(200, 200, 100);
         fillRect(*f, 80, 60, 120, 60, 1100);
         b = makeImage(200, 200, 100);
     },
     ROI_TOO_SMALL_Y, "ERROR: ROI of 1 rows is too small, at least 2 are needed"},
    {"tallerThanTheRowProfiles",
     [](Image &f, Image &b, soran::AnalysisSettings &p) {
         f = makeImage(300, 800, 0);
         fillRect(*f, 140, 100, 160, 700, 1000);
         b = makeImage(300, 800, 0);
         p._maxRoiH = 1000;
     },
     ROI_FAIL_SLICE, " rows is beyond the 512 rows of the row profiles, slicing stopped there"},
    {"noBeam",
     [](Image &f, Image &b, soran::AnalysisSettings &) {
         CameraScene scene;
         scene.w = scene.h = 200;
         scene.beamOn = false;
         f = scene.frame(1);
         b = scene.background(1);
     },
     ROI_FAIL_SEGMENT, "ERROR: Failed to segment, no beam at seed"},
    {"darkFrame",
     [](Image &f, Image &b, soran::AnalysisSettings &) {
         f = makeImage(200, 200, 0);
         b = makeImage(200, 200, 0);
     },
     ROI_FAIL_CROP, "ERROR: Line with max intensity of 0 found... there may be a problem with the image"},
};

class Failures : public testing::TestWithParam<FailureCase> {};

TEST_P(Failures, EndWithTheirOwnCodeAndKeepTheLastEnergies)
{
    Engine e;
    e.properties._strengthParam = 1.0;
    Image good = blockFrame(), goodBackground = makeImage(200, 200, 100);
    ASSERT_TRUE(e->process(good.get(), nullptr, false, goodBackground.get()));
    const WaveformDouble energy = e->getROIEnergy(), center = e->getROIEnergyCenter(), rms = e->getROIEnergyRMS();
    const Waveform profile = e->getROIProfile();

    Image frame, background;
    GetParam().setUp(frame, background, e.properties);
    LogLevels levels;
    for (Log::LogDebugFlag flag : {Log::flagCrop, Log::flagSlice, Log::flagBackground})
        levels.set(flag, 2);
    StdoutCapture out;
    EXPECT_FALSE(e->process(frame.get(), nullptr, false, background.get()));
    const auto lines = out.untimedLines();
    EXPECT_EQ(e->getROIStatus(), GetParam().status);
    EXPECT_TRUE(containsLine(lines, GetParam().message)) << out.text();
    // Nothing of the failed frame is taken for a result.
    EXPECT_EQ(e->getROIEnergy(), energy);
    EXPECT_EQ(e->getROIEnergyCenter(), center);
    EXPECT_EQ(e->getROIEnergyRMS(), rms);
    if (GetParam().status != ROI_FAIL_SLICE) {
        EXPECT_EQ(e->getROIProfile(), profile);
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, Failures, testing::ValuesIn(failureCases),
                         [](const testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// Whatever the tuning record holds, an analysis either succeeds with ROI_OK and an ROI
// inside the frame, or fails with another code: the plugin counts a failure under its
// code and a success under ROI_OK.
TEST(Failures, AnyTuningRecordGivesAConsistentStatus)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Field {
        const char *name;
        int soran::AnalysisSettings::*field;
    } const intFields[] = {
        {"maxRoiW", &soran::AnalysisSettings::_maxRoiW},       {"maxRoiH", &soran::AnalysisSettings::_maxRoiH},
        {"averageRegion", &soran::AnalysisSettings::_averageRegion},
        {"averagePercent", &soran::AnalysisSettings::_averagePercent},
        {"scanIntervalX", &soran::AnalysisSettings::_scanIntervalX},
        {"scanIntervalY", &soran::AnalysisSettings::_scanIntervalY},
        {"extraX", &soran::AnalysisSettings::_extraX},         {"extraY", &soran::AnalysisSettings::_extraY},
    };
    const int intValues[] = {INT_MIN, -1000, -1, 0, 1, 1000, INT_MAX};
    CameraScene scene;
    Image cameraFrame = scene.frame(2), cameraBackground = scene.background(2);
    Image block = blockFrame(), blockBackground = makeImage(200, 200, 100);
    const std::pair<soran::Image *, soran::Image *> frames[] = {{cameraFrame.get(), cameraBackground.get()},
                                                      {block.get(), blockBackground.get()}};
    int blockAnalysed = 0; // runs of the block frame that were analysed
    auto check = [&](Engine &e) {
        for (const auto &f : frames) {
            const bool analysed = e->process(f.first, nullptr, false, f.second);
            EXPECT_EQ(analysed, e->getROIStatus() == ROI_OK) << "status " << e->getROIStatus();
            if (!analysed)
                continue;
            if (f.first == block.get())
                ++blockAnalysed;
            Point topLeft, bottomRight;
            e->getROIPoints(topLeft, bottomRight);
            EXPECT_LE(0, topLeft.x);
            EXPECT_LE(topLeft.x, bottomRight.x);
            EXPECT_LT(bottomRight.x, static_cast<int>(f.first->width));
            EXPECT_LE(0, topLeft.y);
            EXPECT_LE(topLeft.y + 1, bottomRight.y);
            EXPECT_LT(bottomRight.y, static_cast<int>(f.first->height));
        }
    };
    for (const Field &field : intFields)
        for (int value : intValues) {
            SCOPED_TRACE(testing::Message() << field.name << " " << value);
            Engine e;
            e.properties._strengthParam = 1.0;
            e.properties.*field.field = value;
            check(e);
        }
    for (double strength : {nan, inf, -inf, 0.0, -1.0, 1e-320, 1e308}) {
        SCOPED_TRACE(testing::Message() << "strength " << strength);
        Engine e;
        e.properties._strengthParam = strength;
        check(e);
    }
    // The block (41 x 41 at x 80..120, y 60..100, 1000 above the background) is found
    // and cut out with every run whose tuning differs from the values a tuning record is
    // made with only where that cannot lose it: those values themselves (extraX 0,
    // extraY 0, averageRegion 1: 3 runs), margins of 1 that stay inside the 200 x 200 frame
    // (extraX 1, extraY 1: 2), growth limits of 1000 and INT_MAX above the block's 41
    // pixels (maxRoiW, maxRoiH: 4), and each of the 7 strengths, which only the energy
    // step reads (7): 16 at least.
    EXPECT_GE(blockAnalysed, 16);
}

} // namespace
