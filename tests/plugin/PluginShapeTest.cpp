/* Frames that are not 2-D 16-bit images: nobody analyses them and nothing reads past them. */
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

struct ShapeCase {
    const char *what;
    NDDataType_t type;
    int ndims;          /* dimension count given to the frame after allocation */
    size_t w, h;        /* sizes the frame is allocated with */
    const char *error;  /* the analysis' error line, "" when not checked */
};

/* Test names show the case's description. */
void PrintTo(const ShapeCase &c, std::ostream *os)
{
    *os << c.what;
}

const ShapeCase shapeCases[] = {
    {"8-bit pixels", NDUInt8, 2, 160, 120,
     "ERROR: Failed to process image, pixels are not 16-bit unsigned (dataType=1)"},
    {"signed 16-bit pixels", NDInt16, 2, 160, 120,
     "ERROR: Failed to process image, pixels are not 16-bit unsigned (dataType=2)"},
    {"32-bit float pixels", NDFloat32, 2, 160, 120,
     "ERROR: Failed to process image, pixels are not 16-bit unsigned (dataType=8)"},
    {"one dimension", NDUInt16, 1, 160 * 120, 1, ""},
    {"three dimensions", NDUInt16, 3, 160, 120, ""},
    {"no pixels", NDUInt16, 2, 0, 0, ""},
};

class FrameShape : public PluginHarness, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(FrameShape, TheFrameCountsAsAFailedAnalysis)
{
    const ShapeCase &c = GetParam();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    storeDarkBackground();
    ArrayLog<epicsInt64> &counters = watchInt64(SORAN_RoiStatusCounterString);

    NDArray *frame = allocFrame(c.w, c.h, c.type);
    ASSERT_NE(nullptr, frame);
    if (frame->pData && frame->dataSize)
        std::memset(frame->pData, 0x7f, frame->dataSize);
    frame->ndims = c.ndims;
    if (c.ndims == 3)
        frame->initDimension(&frame->dims[2], 1);
    std::vector<std::string> lines;
    {
        LogLevels levels(Log::flagCrop, Log::dpError);
        StdoutCapture capture;
        publishFrame(frame, epicsTimeStamp{50, 60});
        lines = capture.untimedLines();
    }
    if (*c.error) {
        EXPECT_TRUE(containsLine(lines, c.error));
    }
    EXPECT_EQ(1, intValue(SORAN_ProcessFailCountString));
    EXPECT_EQ(1, intValue(SORAN_RoiStatusString)); // ROI_FAIL_CROP
    ASSERT_EQ(1u, counters.size());
    EXPECT_EQ((std::vector<epicsInt64>{0, 1, 0, 0, 0, 0, 0, 0}), counters.last().data);

    // A proper frame afterwards is analysed as usual.
    publish(standardBand());
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
    EXPECT_EQ(BAND_W, intValue(SORAN_RoiSize0String));
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameShape, ::testing::ValuesIn(shapeCases));

class ShapedBackground : public PluginHarness, public ::testing::WithParamInterface<NDDataType_t> {};

// A background of other than 16-bit pixels is never handed out as 16-bit data (8-bit
// ones would also be too short; 32-bit and float ones are long enough but not pixels
// of 16 bits), and every analysis against it fails.
TEST_P(ShapedBackground, ItIsNeitherDeliveredNorUsed)
{
    ArrayLog<epicsInt16> &background = watchInt16(SORAN_BackgroundArrayDataString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveBackgroundString, 1));
    NDArray *frame = allocFrame(160, 120, GetParam());
    ASSERT_NE(nullptr, frame);
    std::memset(frame->pData, 0, frame->dataSize);
    publishFrame(frame, epicsTimeStamp{50, 60});
    EXPECT_EQ(0u, background.size());
    EXPECT_FALSE(hasIntValue(SORAN_BackgroundSize0String));

    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    publish(standardBand());
    EXPECT_EQ(7, intValue(SORAN_RoiStatusString)); // ROI_INVALID_BACKGROUND
    EXPECT_EQ(1, intValue(SORAN_ProcessFailCountString));
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, ShapedBackground, ::testing::Values(NDUInt8, NDInt32, NDFloat32));

} // namespace
