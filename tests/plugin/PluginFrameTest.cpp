/* The frame path: pre-set values of unset parameters, pulse ids, timing statistics,
 * the four exclusive actions and their one-shot commands, analyses and failures. */
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <alarm.h>

#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

class FramePath : public PluginHarness {};

/* Integer results that only an analysis of a frame writes. */
const char *const analysisResults[] = {SORAN_ProcessFailCountString, SORAN_RoiStatusString, SORAN_RoiSize0String,
                                       SORAN_RoiTopLeftXString, SORAN_SaturatedPixelsString, SORAN_SaturatedString};

/* Results that only a successful analysis writes. */
const char *const successResults[] = {SORAN_RoiSize0String, SORAN_RoiTopLeftXString, SORAN_EnergyCalibratedString};

TEST_F(FramePath, WithNothingWrittenFramesAreAnalysedAndBothTimingsAccumulate)
{
    // The plugin starts analysing (ENABLE_AUTO_ROI 1); without a background every
    // analysis fails, and the charge of the e-beam packets (none yet) is 0.
    for (int i = 0; i < 3; ++i)
        publish(standardBand());
    EXPECT_EQ(3, intValue(SORAN_ProcessFailCountString));
    EXPECT_EQ(7, intValue(SORAN_RoiStatusString));        // ROI_INVALID_BACKGROUND
    EXPECT_EQ(2, intValue(SORAN_EnergyInputStatusString)); // ENERGY_NO_CHARGE
    EXPECT_EQ(1, intValue(SORAN_LasingStatusString));      // LASING_NOT_ANALYSED
    EXPECT_EQ(3, intValue(SORAN_EnergyProfileStatusString)); // EP_NOT_ANALYSED
    // Counted on the whole frame, as the analysis ended before a cut-out: none.
    EXPECT_EQ(0, intValue(SORAN_SaturatedPixelsString));
    for (const char *name : successResults) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(hasIntValue(name));
    }
    // RSTTIME and RSTCBTIME 0: three processing times and the two gaps between the
    // three frames accumulate (a cleared minimum would read 0x0FFFFFFF).
    const epicsInt32 minTime = intValue(SORAN_MinProcTimeString), maxTime = intValue(SORAN_MaxProcTimeString);
    EXPECT_GE(minTime, 0);
    EXPECT_LE(minTime, intValue(SORAN_AvgProcTimeString));
    EXPECT_LE(intValue(SORAN_AvgProcTimeString), maxTime);
    const epicsInt32 minGap = intValue(SORAN_MinCbTimeString), maxGap = intValue(SORAN_MaxCbTimeString);
    EXPECT_NE(268435455, minGap);
    EXPECT_LE(minGap, intValue(SORAN_AvgCbTimeString));
    EXPECT_LE(intValue(SORAN_AvgCbTimeString), maxGap);
    // No packet yet: neither matched (3: no data), so no charge and no gas-detector
    // energy (NaN, not 0); the commands read 0.
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_PdxChargeString)));
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_PdxGDETString)));
    EXPECT_EQ(3, intValue(SORAN_PdxChargeMatchString));
    EXPECT_EQ(3, intValue(SORAN_PdxGDETMatchString));
    EXPECT_EQ(0, intValue(SORAN_PdxChargePulsesBehindString));
    EXPECT_EQ(0, intValue(SORAN_PdxDamagedString));
    EXPECT_EQ(0, intValue(SORAN_SaveBackgroundString));
    EXPECT_EQ(0, intValue(SORAN_SaveReferenceString));
    EXPECT_EQ(0, intValue(SORAN_ProcessReferenceString));
    // Nothing was compared with a reference: no bunch energy (and no figures of the
    // beam finder): NaN since the start, INVALID (UDF).
    const Alarm notProduced{epicsAlarmUDF, epicsSevInvalid};
    for (const char *name : {SORAN_BunchEnergyString, SORAN_RoiSNRString, SORAN_RoiNoiseString}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::isnan(doubleValue(name)));
        EXPECT_EQ(notProduced, alarmOf(name));
    }
}

TEST_F(FramePath, PulseIdIsTheLow17BitsOfTheTimeStampNanoseconds)
{
    struct Case {
        epicsUInt32 nsec;
        epicsInt32 pulseId;
    } cases[] = {
        {0, 0},
        {5, 5},
        {131071, 131071},      // 2^17 - 1
        {131072 + 5, 5},       // 2^17 + 5
        {262144, 0},           // 2^18
        {999999999, 51711},    // 0x3B9AC9FF & 0x1FFFF = 0x0C9FF
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nsec);
        publish(flatImage(16, 8, 3), epicsTimeStamp{1234, c.nsec});
        EXPECT_EQ(c.pulseId, intValue(SORAN_PulseIdString));
    }
}

TEST_F(FramePath, PulseIdLinesAreLoggedUnderThePulseIdTopic)
{
    LogLevels levels(Log::flagPulseId, Log::dpInfo);
    StdoutCapture capture;
    publish(flatImage(16, 8, 3), epicsTimeStamp{1234, 131072 + 77});
    const std::vector<std::string> lines = capture.untimedLines();
    EXPECT_TRUE(containsLine(lines, "Image info: size[0]=16, size[1]=8"));
    EXPECT_TRUE(containsLine(lines, "NDPluginSORAN::processCallbacks: PulseId=77"));
}

TEST_F(FramePath, AutoRoiTwoAnalysesNothingButPublishesTheProcessingTimes)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 2));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RstProcTimeString, 1));
    storeDarkBackground();
    publish(standardBand());
    for (const char *name : analysisResults) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(hasIntValue(name));
    }
    // The statuses that depend on an analysis say that there was none.
    EXPECT_EQ(3, intValue(SORAN_EnergyProfileStatusString)); // EP_NOT_ANALYSED
    EXPECT_EQ(3, intValue(SORAN_EnergyInputStatusString));   // ENERGY_NOT_ANALYSED
    EXPECT_EQ(1, intValue(SORAN_LasingStatusString));        // LASING_NOT_ANALYSED
    // RSTTIME 1: cleared after publishing, so each frame shows its own time.
    const epicsInt32 maxTime = intValue(SORAN_MaxProcTimeString);
    EXPECT_GE(maxTime, 0);
    EXPECT_EQ(maxTime, intValue(SORAN_MinProcTimeString));
    EXPECT_EQ(maxTime, intValue(SORAN_AvgProcTimeString));
}

TEST_F(FramePath, GapStatisticsAreClearedBeforePublishingWhileTheResetFlagIsOneOrMore)
{
    struct Case {
        epicsInt32 reset;
        bool cleared;
    } cases[] = {{-1, false}, {0, false}, {1, true}, {2, true}, {7, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reset);
        ASSERT_EQ(asynSuccess, writeInt(SORAN_RstCbTimeString, 0));
        publish(flatImage(16, 8, 0));
        publish(flatImage(16, 8, 0));
        ASSERT_EQ(asynSuccess, writeInt(SORAN_RstCbTimeString, c.reset));
        publish(flatImage(16, 8, 0));
        const epicsInt32 minGap = intValue(SORAN_MinCbTimeString);
        const epicsInt32 maxGap = intValue(SORAN_MaxCbTimeString);
        const epicsInt32 avgGap = intValue(SORAN_AvgCbTimeString);
        const epicsInt32 rate = intValue(SORAN_RateCbTimeString);
        if (c.cleared) {
            EXPECT_EQ(0, maxGap);
            EXPECT_EQ(268435455, minGap);
            EXPECT_EQ(0, avgGap);
            EXPECT_EQ(0, rate);
        } else {
            // Real gaps: min <= avg <= max, and the rate follows the average.
            EXPECT_NE(268435455, minGap);
            EXPECT_LE(minGap, avgGap);
            EXPECT_LE(avgGap, maxGap);
            if (avgGap > 0) {
                EXPECT_EQ(1000000 / avgGap, rate);
            }
        }
    }
}

TEST_F(FramePath, WithoutABackgroundEveryAnalysisFailsAsAnInvalidBackground)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    ArrayLog<epicsInt64> &counters = watchInt64(SORAN_RoiStatusCounterString);
    for (int frame = 1; frame <= 3; ++frame) {
        SCOPED_TRACE(frame);
        publish(standardBand());
        EXPECT_EQ(frame, intValue(SORAN_ProcessFailCountString));
        EXPECT_EQ(7, intValue(SORAN_RoiStatusString)); // ROI_INVALID_BACKGROUND
        ASSERT_EQ(static_cast<size_t>(frame), counters.size());
        const std::vector<epicsInt64> expected = {0, 0, 0, 0, 0, 0, 0, frame};
        EXPECT_EQ(expected, counters.last().data);
    }
    // The ROI size and corners keep having no value.
    EXPECT_FALSE(hasIntValue(SORAN_RoiSize0String));
    EXPECT_FALSE(hasIntValue(SORAN_RoiTopLeftXString));
}

TEST_F(FramePath, AnalysisOfTheBandFindsItsRectangle)
{
    useBandTuning();
    storeDarkBackground();
    ArrayLog<epicsInt16> &roi = watchInt16(SORAN_RoiArrayDataString);
    const Image band = standardBand();
    publish(band);
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
    EXPECT_FALSE(hasIntValue(SORAN_ProcessFailCountString));
    expectBandROI();
    // The ROI image is the band cut out, minus the dark background.
    ASSERT_EQ(1u, roi.size());
    const ArrayLog<epicsInt16>::Delivery d = roi.last();
    ASSERT_EQ(static_cast<size_t>(BAND_W * BAND_H), d.count);
    EXPECT_EQ(1000, d.data[0]);
    EXPECT_EQ(2000, d.data[80 - BAND_LEFT]);                   // column 80, top row
    EXPECT_EQ(2000, d.data[(60 - BAND_TOP) * BAND_W]);          // row 60, left column
    EXPECT_EQ(1000, d.data[BAND_W * BAND_H - 1]);
}

TEST_F(FramePath, WithTheStartTuningTheRoiHasTwentyRowsOfMarginAboveAndBelowTheBand)
{
    storeDarkBackground();
    ArrayLog<epicsInt16> &roi = watchInt16(SORAN_RoiArrayDataString);
    publish(standardBand());
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
    EXPECT_EQ(BAND_W, intValue(SORAN_RoiSize0String));
    EXPECT_EQ(65, intValue(SORAN_RoiSize1String));
    EXPECT_EQ(40, intValue(SORAN_RoiTopLeftXString));
    EXPECT_EQ(28, intValue(SORAN_RoiTopLeftYString));
    EXPECT_EQ(120, intValue(SORAN_RoiBottomRightXString));
    EXPECT_EQ(92, intValue(SORAN_RoiBottomRightYString));
    // 20 dark rows, the band's 25 (row 60 bright: ROI row 32), 20 dark rows.
    ASSERT_EQ(1u, roi.size());
    const std::vector<epicsInt16> d = roi.last().data;
    ASSERT_EQ(81u * 65u, d.size());
    EXPECT_EQ(0, d[0]);
    EXPECT_EQ(0, d[19 * 81 + 80]);
    EXPECT_EQ(1000, d[20 * 81]);
    EXPECT_EQ(2000, d[20 * 81 + 40]);   // column 80
    EXPECT_EQ(2000, d[32 * 81]);        // row 60
    EXPECT_EQ(1000, d[44 * 81 + 80]);
    EXPECT_EQ(0, d[45 * 81]);
    EXPECT_EQ(0, d[81 * 65 - 1]);
}

TEST_F(FramePath, BackgroundOfAnotherSizeFailsWithInvalidBackground)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    storeDarkBackground(100, 80);
    ArrayLog<epicsInt64> &counters = watchInt64(SORAN_RoiStatusCounterString);
    // The capture was the background frame's only action.
    EXPECT_FALSE(hasIntValue(SORAN_ProcessFailCountString));
    publish(standardBand());
    EXPECT_EQ(7, intValue(SORAN_RoiStatusString)); // ROI_INVALID_BACKGROUND
    EXPECT_EQ(1, intValue(SORAN_ProcessFailCountString));
    ASSERT_EQ(1u, counters.size());
    EXPECT_EQ(1, counters.last().data[7]);
}

/* Which action a frame carried out, seen from outside. */
struct ActionCase {
    const char *what;
    epicsInt32 autoROI;
    epicsInt32 saveBackground;
    epicsInt32 saveReference;
    epicsInt32 processReference;
    bool backgroundCaptured;
    bool referenceCaptured;
    bool referenceAnalysed;
    bool frameAnalysed;
};

/* Test names show the case's description. */
void PrintTo(const ActionCase &c, std::ostream *os)
{
    *os << c.what;
}

const ActionCase actionCases[] = {
    {"background and reference: background only", 1, 1, 1, 0, true, false, false, false},
    {"all three: background only", 1, 1, 1, 1, true, false, false, false},
    {"reference and process reference: reference only", 1, 0, 1, 1, false, true, false, false},
    {"process reference with auto ROI 1", 1, 0, 0, 1, false, false, true, false},
    {"process reference with auto ROI 0: nothing", 0, 0, 0, 1, false, false, false, false},
    {"process reference with auto ROI 2: nothing", 2, 0, 0, 1, false, false, false, false},
    {"no command, auto ROI 1: frame analysed", 1, 0, 0, 0, false, false, false, true},
    {"no command, auto ROI 0: nothing", 0, 0, 0, 0, false, false, false, false},
    {"background with auto ROI 0", 0, 1, 0, 0, true, false, false, false},
    {"reference with auto ROI 0", 0, 0, 1, 0, false, true, false, false},
    {"commands other than 1 count as set", 1, -3, 0, 0, true, false, false, false},
};

class ActionPriority : public PluginHarness, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ActionPriority, OneActionRunsAndAllThreeCommandsAreResetAfterTheFrame)
{
    const ActionCase &c = GetParam();
    ArrayLog<epicsInt16> &background = watchInt16(SORAN_BackgroundArrayDataString);
    ArrayLog<epicsInt16> &reference = watchInt16(SORAN_ReferenceArrayDataString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, c.autoROI));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveBackgroundString, c.saveBackground));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, c.saveReference));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, c.processReference));
    publish(standardBand());

    EXPECT_EQ(0, intValue(SORAN_SaveBackgroundString));
    EXPECT_EQ(0, intValue(SORAN_SaveReferenceString));
    EXPECT_EQ(0, intValue(SORAN_ProcessReferenceString));

    // A captured background or reference is delivered on the same frame, with the
    // frame's size and time stamp; what the frame did not change is not delivered.
    EXPECT_EQ(c.backgroundCaptured ? 1u : 0u, background.size());
    EXPECT_EQ(c.backgroundCaptured, hasIntValue(SORAN_BackgroundSize0String));
    if (c.backgroundCaptured) {
        EXPECT_EQ(160, intValue(SORAN_BackgroundSize0String));
        EXPECT_EQ(120, intValue(SORAN_BackgroundSize1String));
        EXPECT_EQ(lastStamp().nsec, background.last().stamp.nsec);
    }
    EXPECT_EQ(c.referenceCaptured ? 1u : 0u, reference.size());
    EXPECT_EQ(c.referenceCaptured, hasIntValue(SORAN_ReferenceSize0String));
    if (c.referenceCaptured) {
        EXPECT_EQ(160, intValue(SORAN_ReferenceSize0String));
        EXPECT_EQ(120, intValue(SORAN_ReferenceSize1String));
        EXPECT_EQ(lastStamp().nsec, reference.last().stamp.nsec);
    }
    EXPECT_EQ(c.referenceAnalysed, hasIntValue(SORAN_RefROIStatusString));
    EXPECT_EQ(c.frameAnalysed, hasIntValue(SORAN_RoiStatusString));
    // No frame was compared with a reference analysis (there is none): no bunch energy,
    // NaN and INVALID (UDF) since the start.
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_BunchEnergyString)));
    EXPECT_EQ((Alarm{epicsAlarmUDF, epicsSevInvalid}), alarmOf(SORAN_BunchEnergyString));
}

INSTANTIATE_TEST_SUITE_P(Commands, ActionPriority, ::testing::ValuesIn(actionCases));

TEST_F(FramePath, ACommandIsCarriedOutOnceOnly)
{
    ArrayLog<epicsInt16> &reference = watchInt16(SORAN_ReferenceArrayDataString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(standardBand());
    publish(flatImage(32, 16, 9));
    // The second frame is not copied: the store keeps the band, delivered once.
    ASSERT_EQ(1u, reference.size());
    EXPECT_EQ(160, intValue(SORAN_ReferenceSize0String));
    EXPECT_EQ(static_cast<size_t>(160 * 120), reference.last().count);
    EXPECT_EQ(2000, reference.last().data[60 * 160 + 80]);
}

} // namespace
