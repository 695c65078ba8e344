/* What the plugin starts from when nothing but the cases' own writes reach it (no
 * database): every setting, switch and command shows the value in force, the tuning
 * record has the start values of the settings table (strength 1.0), and results have
 * no value until an analysis produces them. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

class StartValues : public PluginHarness {};

TEST_F(StartValues, TheTuningSettingsShowTheirStartValuesAndFindTheBandOfTheStandardFrame)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    storeDarkBackground();
    publish(standardBand());
    // Zeros in place of these would scan no column (intervals 0), let the region grow 0
    // pixels and accept every pixel above 0 % of the seed.
    const struct {
        const char *name;
        epicsInt32 value;
    } ints[] = {{SORAN_RoiScanXString, 10},     {SORAN_RoiScanYString, 10},      {SORAN_RoiMaxWindowString, 1},
                {SORAN_RoiThresholdString, 50}, {SORAN_RoiExtraXString, 0},      {SORAN_RoiExtraYString, 0},
                {SORAN_RoiMaxWidthString, 100}, {SORAN_RoiMaxHeightString, 100}, {SORAN_RoiSlicesString, 20},
                {SORAN_RoiVerticalSliceString, 0}};
    for (const auto &row : ints) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.value, intValue(row.name));
    }
    EXPECT_EQ(1.0, doubleValue(SORAN_StrengthParamString));
    EXPECT_EQ(1.0, doubleValue(SORAN_ChargeString));
    EXPECT_EQ(8.0, doubleValue(SORAN_RoiMinSNRString));
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString)); // ROI_OK
    EXPECT_EQ(BAND_LEFT, intValue(SORAN_RoiTopLeftXString));
    EXPECT_EQ(BAND_TOP, intValue(SORAN_RoiTopLeftYString));
    EXPECT_EQ(BAND_RIGHT, intValue(SORAN_RoiBottomRightXString));
    EXPECT_EQ(BAND_BOTTOM, intValue(SORAN_RoiBottomRightYString));
    EXPECT_EQ(BAND_W, intValue(SORAN_RoiSize0String));
    EXPECT_EQ(BAND_H, intValue(SORAN_RoiSize1String));
    // No failure yet: the count has no value.
    EXPECT_FALSE(hasIntValue(SORAN_ProcessFailCountString));
}

TEST_F(StartValues, ResetFlagsStartAtTwoAndClearTheStatisticsOfEveryFrame)
{
    EXPECT_EQ(2, intValue(SORAN_RstCbTimeString));
    EXPECT_EQ(2, intValue(SORAN_RstProcTimeString));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    storeDarkBackground();
    for (int frame = 1; frame <= 3; ++frame) {
        SCOPED_TRACE(frame);
        publish(standardBand());
        // RSTCBTIME 2: the gaps are cleared before they are published (a cleared
        // minimum is 0x0FFFFFFF); with 0, gaps between frames would show.
        EXPECT_EQ(0, intValue(SORAN_MaxCbTimeString));
        EXPECT_EQ(268435455, intValue(SORAN_MinCbTimeString));
        EXPECT_EQ(0, intValue(SORAN_AvgCbTimeString));
        EXPECT_EQ(0, intValue(SORAN_RateCbTimeString));
        // RSTTIME 2: cleared after publishing, so each frame shows its own time alone.
        const epicsInt32 maxTime = intValue(SORAN_MaxProcTimeString);
        EXPECT_EQ(maxTime, intValue(SORAN_MinProcTimeString));
        EXPECT_EQ(maxTime, intValue(SORAN_AvgProcTimeString));
    }
}

TEST_F(StartValues, TheSwitchesAndCommandsStartOff)
{
    const char *const names[] = {SORAN_EnableTestFileString, SORAN_UseChargeString,     SORAN_EnableAutoROIString,
                                 SORAN_EnableWaveformsString, SORAN_SaveBackgroundString, SORAN_SaveReferenceString,
                                 SORAN_ProcessReferenceString, SORAN_ReferenceValidString};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0, intValue(name));
    }
}

TEST_F(StartValues, WithTheChargeOfOneTheStrengthOfOneComputesEnergies)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_UseChargeString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    storeDarkBackground();
    ArrayLog<epicsFloat64> &energy = watchFloat64(SORAN_RoiEnergyString);
    publish(standardBand());
    ASSERT_EQ(0, intValue(SORAN_RoiStatusString));
    EXPECT_EQ(0, intValue(SORAN_EnergyInputStatusString));
    // The slice energies weighted by the slice time widths, (1 / s) * 10/3 * columns,
    // add up to the charge the analysis used. 81 columns in 20 slices: 5, then 4 each;
    // s = 1.
    ASSERT_EQ(1u, energy.size());
    const std::vector<double> e = energy.last().data;
    ASSERT_EQ(20u, e.size());
    double charge = 0.0;
    for (size_t i = 0; i < e.size(); ++i)
        charge += e[i] * (10.0 / 3.0) * (i == 0 ? 5 : 4);
    EXPECT_NEAR(1.0, charge, 1e-12);
}

} // namespace
