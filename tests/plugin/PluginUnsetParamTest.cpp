/* Parameters that were never written (no database, no writes but the ones a case
 * names): asyn reports them undefined and zeroes the caller's variable on the way; the
 * frame path keeps its own pre-set values instead. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

class UnsetParameters : public PluginHarness {
protected:
    /* Every parameter named is still without a value. */
    void expectUnset(const std::vector<const char *> &names, bool isDouble)
    {
        for (const char *name : names) {
            SCOPED_TRACE(name);
            double d = 0.0;
            epicsInt32 i = 0;
            EXPECT_NE(asynSuccess, isDouble ? readDouble(name, d) : readInt(name, i));
        }
    }
};

TEST_F(UnsetParameters, TheDefaultTuningFindsTheBandOfTheStandardFrame)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    storeDarkBackground();
    publish(standardBand());
    // Zeros in place of the defaults would scan no column (intervals 0), let the region
    // grow 0 pixels and accept every pixel above 0 % of the seed.
    expectUnset({SORAN_RoiScanXString, SORAN_RoiScanYString, SORAN_RoiMaxWindowString, SORAN_RoiThresholdString,
                 SORAN_RoiExtraXString, SORAN_RoiExtraYString, SORAN_RoiMaxWidthString, SORAN_RoiMaxHeightString},
                false);
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString)); // ROI_OK
    EXPECT_EQ(BAND_LEFT, intValue(SORAN_RoiTopLeftXString));
    EXPECT_EQ(BAND_TOP, intValue(SORAN_RoiTopLeftYString));
    EXPECT_EQ(BAND_RIGHT, intValue(SORAN_RoiBottomRightXString));
    EXPECT_EQ(BAND_BOTTOM, intValue(SORAN_RoiBottomRightYString));
    EXPECT_EQ(BAND_W, intValue(SORAN_RoiSize0String));
    EXPECT_EQ(BAND_H, intValue(SORAN_RoiSize1String));
}

TEST_F(UnsetParameters, ResetFlagsPreSetToTwoClearTheStatisticsOfEveryFrame)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    storeDarkBackground();
    for (int frame = 1; frame <= 3; ++frame) {
        SCOPED_TRACE(frame);
        publish(standardBand());
        // RSTCBTIME 2: the gaps are cleared before they are published (a cleared
        // minimum is 0x0FFFFFFF); read as 0, gaps between frames would show.
        EXPECT_EQ(0, intValue(SORAN_MaxCbTimeString));
        EXPECT_EQ(268435455, intValue(SORAN_MinCbTimeString));
        EXPECT_EQ(0, intValue(SORAN_AvgCbTimeString));
        EXPECT_EQ(0, intValue(SORAN_RateCbTimeString));
        // RSTTIME 2: cleared after publishing, so each frame shows its own time alone.
        const epicsInt32 maxTime = intValue(SORAN_MaxProcTimeString);
        EXPECT_EQ(maxTime, intValue(SORAN_MinProcTimeString));
        EXPECT_EQ(maxTime, intValue(SORAN_AvgProcTimeString));
    }
    expectUnset({SORAN_RstCbTimeString, SORAN_RstProcTimeString}, false);
}

TEST_F(UnsetParameters, TheChargeStaysOneWhileUseChargeIsSetAndChargeNeverWritten)
{
    const double strength = 2.0;
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_StrengthParamString, strength));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_UseChargeString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    storeDarkBackground();
    ArrayLog<epicsFloat64> &energy = watchFloat64(SORAN_RoiEnergyString);
    publish(standardBand());
    ASSERT_EQ(0, intValue(SORAN_RoiStatusString));
    // The slice energies weighted by the slice time widths, (1 / s) * 10/3 * columns,
    // add up to the charge the analysis used. 81 columns in 20 slices: 5, then 4 each.
    const std::vector<double> e = energy.last().data;
    ASSERT_EQ(20u, e.size());
    double charge = 0.0;
    for (size_t i = 0; i < e.size(); ++i)
        charge += e[i] * (1.0 / strength) * (10.0 / 3.0) * (i == 0 ? 5 : 4);
    EXPECT_NEAR(1.0, charge, 1e-12);
    expectUnset({SORAN_ChargeString}, true);
}

} // namespace
