/* What the plugin starts from when nothing but the cases' own writes reach it (no
 * database): every setting, switch and command shows the value in force, the tuning
 * record has the start values of the settings table (strength 1.0, growth limits of
 * 1024, 20 rows of margin above and below the region), frames are analysed with their
 * waveforms published and their statistics accumulated, and results have no value
 * until an analysis produces them. */
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleFiles.h"
#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

class StartValues : public PluginHarness {};

TEST_F(StartValues, TheTuningSettingsShowTheirStartValuesAndFindTheBandOfTheStandardFrame)
{
    storeDarkBackground();
    publish(standardBand());
    // Zeros in place of these would scan no column (intervals 0), let the region grow 0
    // pixels and accept every pixel above 0 % of the seed.
    const struct {
        const char *name;
        epicsInt32 value;
    } ints[] = {{SORAN_RoiScanXString, 10},      {SORAN_RoiScanYString, 10},       {SORAN_RoiMaxWindowString, 1},
                {SORAN_RoiThresholdString, 20},  {SORAN_RoiExtraXString, 0},       {SORAN_RoiExtraYString, 20},
                {SORAN_RoiMaxWidthString, 1024}, {SORAN_RoiMaxHeightString, 1024}, {SORAN_RoiSlicesString, 20},
                {SORAN_RoiVerticalSliceString, 0}, {SORAN_EnergyDirectionString, 1}, {SORAN_ReferenceCountString, 1},
                {SORAN_ReferenceStrategyString, 0}, {SORAN_SpreadMatchString, 1}};
    for (const auto &row : ints) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.value, intValue(row.name));
    }
    EXPECT_EQ(1.0, doubleValue(SORAN_StrengthParamString));
    EXPECT_EQ(1.0, doubleValue(SORAN_ChargeString));
    EXPECT_EQ(8.0, doubleValue(SORAN_RoiMinSNRString));
    EXPECT_EQ(2.0, doubleValue(SORAN_PdxMaxAgeString));
    for (const char *name : {SORAN_EnergyPerRowString, SORAN_BeamEnergyString, SORAN_EnergyReferenceRowString,
                             SORAN_SpreadConstantString}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0.0, doubleValue(name));
    }
    // The band's 25 rows with 20 rows of margin above (48 - 20) and below (72 + 20).
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString)); // ROI_OK
    EXPECT_EQ(BAND_LEFT, intValue(SORAN_RoiTopLeftXString));
    EXPECT_EQ(28, intValue(SORAN_RoiTopLeftYString));
    EXPECT_EQ(BAND_RIGHT, intValue(SORAN_RoiBottomRightXString));
    EXPECT_EQ(92, intValue(SORAN_RoiBottomRightYString));
    EXPECT_EQ(BAND_W, intValue(SORAN_RoiSize0String));
    EXPECT_EQ(65, intValue(SORAN_RoiSize1String));
    // No failure yet: the count has no value.
    EXPECT_FALSE(hasIntValue(SORAN_ProcessFailCountString));
}

TEST_F(StartValues, ResetFlagsStartAtZeroAndTheStatisticsAccumulateOverTheirWindow)
{
    EXPECT_EQ(0, intValue(SORAN_RstCbTimeString));
    EXPECT_EQ(0, intValue(SORAN_RstProcTimeString));
    storeDarkBackground();
    // The processing times of every frame and the gaps between them are kept: the
    // statistics are those of the frames so far (a cleared minimum is 0x0FFFFFFF).
    ValueLog<epicsInt32> &maxTimes = watchIntValue(SORAN_MaxProcTimeString);
    epicsInt32 previousMax = intValue(SORAN_MaxProcTimeString);
    for (int frame = 1; frame <= 3; ++frame) {
        SCOPED_TRACE(frame);
        publish(standardBand());
        const epicsInt32 minGap = intValue(SORAN_MinCbTimeString), maxGap = intValue(SORAN_MaxCbTimeString);
        EXPECT_NE(268435455, minGap);
        EXPECT_LE(minGap, intValue(SORAN_AvgCbTimeString));
        EXPECT_LE(intValue(SORAN_AvgCbTimeString), maxGap);
        // The longest processing time never falls: no frame clears it.
        const epicsInt32 maxTime = intValue(SORAN_MaxProcTimeString);
        EXPECT_GE(maxTime, previousMax);
        EXPECT_LE(intValue(SORAN_MinProcTimeString), intValue(SORAN_AvgProcTimeString));
        EXPECT_LE(intValue(SORAN_AvgProcTimeString), maxTime);
        previousMax = maxTime;
    }
    for (epicsInt32 published : maxTimes.all())
        EXPECT_GE(published, 0);
}

TEST_F(StartValues, AnalysisAndWaveformsStartOnTheOtherSwitchesAndCommandsOff)
{
    const struct {
        const char *name;
        epicsInt32 value;
    } switches[] = {{SORAN_EnableTestFileString, 0},  {SORAN_UseChargeString, 0},      {SORAN_EnableAutoROIString, 1},
                    {SORAN_EnableWaveformsString, 1}, {SORAN_SaveBackgroundString, 0}, {SORAN_SaveReferenceString, 0},
                    {SORAN_ProcessReferenceString, 0}, {SORAN_ReferenceValidString, 0},
                    {SORAN_FrameCounterString, 0}};
    for (const auto &s : switches) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.value, intValue(s.name));
    }
    // A frame is analysed and its waveforms published without any write.
    storeDarkBackground();
    ArrayLog<epicsInt32> &profile = watchInt32(SORAN_RoiProfileString);
    publish(standardBand());
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
    EXPECT_EQ(1u, profile.size());
}

TEST_F(StartValues, WithoutBeamDataAFrameGetsNoEnergiesAndSaysWhy)
{
    // USE_CHARGE 0 and no e-beam packet: no charge (NaN), flagged as no data.
    storeDarkBackground();
    ArrayLog<epicsFloat64> &energy = watchFloat64(SORAN_RoiEnergyString);
    ArrayLog<epicsFloat64> &sliceTime = watchFloat64(SORAN_SliceTimeString);
    publish(standardBand());
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
    EXPECT_EQ(2, intValue(SORAN_EnergyInputStatusString)); // ENERGY_NO_CHARGE
    EXPECT_EQ(1, intValue(SORAN_LasingStatusString));      // LASING_NOT_ANALYSED
    EXPECT_EQ(3, intValue(SORAN_PdxChargeMatchString));    // no data
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_PdxChargeString)));
    EXPECT_EQ(0u, energy.size());
    EXPECT_EQ(0u, sliceTime.size());
}

TEST_F(StartValues, WithTheChargeOfOneTheStrengthOfOneComputesEnergies)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_UseChargeString, 1));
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

TEST_F(StartValues, EverySettingStartsWithTheValueTheTemplatesRecordWrites)
{
    // asyn's output records read the plugin's value at initialisation: a first start
    // without autosave runs with the start values, whatever the template says. The
    // template says the same, so that a record and the plugin never disagree.
    std::string error;
    const modfiles::Database db = modfiles::readDatabase(SORAN_DB_TEMPLATE, error);
    ASSERT_EQ("", error);
    int settings = 0;
    for (const modfiles::Record &r : db.records) {
        if (!r.writes() || r.type == "waveform" || r.drvInfo().empty())
            continue;
        SCOPED_TRACE(r.name + " " + r.drvInfo());
        // A bo without VAL writes 0.
        const double written = r.has("VAL") ? std::strtod(r.field("VAL").c_str(), nullptr) : 0.0;
        asynParamType type = asynParamInt32;
        int index = -1;
        ASSERT_EQ(asynSuccess, _plugin->findParam(r.drvInfo().c_str(), &index));
        ASSERT_EQ(asynSuccess, _plugin->getParamType(index, &type));
        if (type == asynParamFloat64)
            EXPECT_EQ(written, doubleValue(r.drvInfo().c_str()));
        else
            EXPECT_EQ(written, intValue(r.drvInfo().c_str()));
        ++settings;
    }
    EXPECT_GE(settings, 30) << "settings, switches and commands";
}

} // namespace
