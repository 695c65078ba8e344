/* Failed analyses: each is counted under the code of the step that failed, never under
 * ROI_OK, and publishes no result of its own: the ROI, profiles, energies, comparison
 * and beam-finder figures, and the lasing results, stay those of the last successful
 * frame. */
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

/* The frame waveforms of Float64 arrays, in the order the frame path delivers them
 * (after the counters and the two profiles). */
const char *const float64Waves[] = {SORAN_RoiVerticalEnergyProfileString, SORAN_RoiEnergyString,
                                    SORAN_RoiEnergyCenterString,          SORAN_RoiEnergyCenterDiffString,
                                    SORAN_EnergyProfileString,            SORAN_RoiEnergyRMSString};
/* The lasing waveforms, in the order the frame path delivers them (after those above). */
const char *const lasingWaves[] = {SORAN_SliceTimeString,   SORAN_SliceCentroidString, SORAN_SliceSpreadString,
                                   SORAN_SliceCurrentString, SORAN_RefCentroidString,  SORAN_RefSpreadString,
                                   SORAN_RefCurrentString,  SORAN_EnergyLossString,    SORAN_PowerLossString,
                                   SORAN_PowerSpreadString};
/* The lasing scalars a frame compared with the lasing references publishes. */
const char *const lasingScalars[] = {SORAN_PulseEnergyLossString, SORAN_PulseEnergySpreadString, SORAN_PulseFWHMString,
                                     SORAN_PulseRMSString,        SORAN_TimeShiftString,         SORAN_SpreadConstantUsedString,
                                     SORAN_EnergyRatioString,     SORAN_PowerCorrelationString,  SORAN_RefChoiceDistanceString};

/*
 * A successful analysis of the standard band (without margins) with every output:
 * energies (charge 1, strength 1) compared with a reference analysis of the same band
 * (EP_OK), the lasing analysis against it (LASING_OK), waveforms on. Afterwards the
 * case's preparation and its failing frame.
 */
class Failures : public PluginHarness {
public:
    // What the case tables use.
    using PluginHarness::allocFrame;
    using PluginHarness::publish;
    using PluginHarness::publishFrame;
    using PluginHarness::storeDarkBackground;
    using PluginHarness::writeDouble;
    using PluginHarness::writeInt;

protected:
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        analyseWithTheChargeSetting(true);
        if (HasFatalFailure())
            return;
        useBandTuning();
        storeDarkBackground();
        captureAndAnalyseReference(standardBand());
        ASSERT_EQ(1, intValue(SORAN_ReferenceValidString));
        _counters = &watchInt64(SORAN_RoiStatusCounterString);
        watchInt32(SORAN_RoiProfileString);
        watchInt32(SORAN_RoiVerticalProfileString);
        for (const char *name : float64Waves)
            watchFloat64(name);
        for (const char *name : lasingWaves)
            watchFloat64(name);
        clearDeliveryOrder();
        publish(standardBand());
        ASSERT_EQ(0, intValue(SORAN_RoiStatusString));
        ASSERT_EQ(0, intValue(SORAN_EnergyProfileStatusString)); // compared: EP_OK
        ASSERT_EQ(0, intValue(SORAN_LasingStatusString));        // LASING_OK
        std::vector<std::string> all = {
            SORAN_RoiStatusCounterString,         SORAN_RoiProfileString,      SORAN_RoiVerticalProfileString,
            SORAN_RoiVerticalEnergyProfileString, SORAN_RoiEnergyString,       SORAN_RoiEnergyCenterString,
            SORAN_RoiEnergyCenterDiffString,      SORAN_EnergyProfileString,   SORAN_RoiEnergyRMSString};
        all.insert(all.end(), std::begin(lasingWaves), std::end(lasingWaves));
        ASSERT_EQ(all, deliveryOrder());
        clearDeliveryOrder();
        for (const char *name : lasingScalars) {
            _lasingValues.push_back(doubleValue(name));
            _lasingLogs.push_back(&watchDoubleValue(name));
        }
        _calibratedLog = &watchIntValue(SORAN_EnergyCalibratedString);
    }
    /* The lasing results of the band analysis stay, and none was published again. */
    void expectLasingResultsKept()
    {
        for (size_t i = 0; i < _lasingLogs.size(); ++i) {
            SCOPED_TRACE(lasingScalars[i]);
            EXPECT_EQ(std::vector<double>{}, _lasingLogs[i]->all());
            const double now = doubleValue(lasingScalars[i]);
            if (std::isnan(_lasingValues[i]))
                EXPECT_TRUE(std::isnan(now));
            else
                EXPECT_EQ(_lasingValues[i], now);
        }
        EXPECT_EQ(std::vector<epicsInt32>{}, _calibratedLog->all());
        EXPECT_EQ(0, intValue(SORAN_EnergyCalibratedString)); // in rows
    }
    /* The results of the successful band analysis, as worked out for the band. */
    void expectBandResults()
    {
        expectBandROI();
        EXPECT_EQ(0, intValue(SORAN_SaturatedPixelsString));
        EXPECT_EQ(0, intValue(SORAN_SaturatedString));
        EXPECT_EQ(9875.0, doubleValue(SORAN_RoiSNRString));
        EXPECT_EQ(1.0, doubleValue(SORAN_RoiNoiseString));
        EXPECT_EQ(0, intValue(SORAN_EnergyProfileStatusString));
        // A new slice count (the case of an ROI narrower than it) made the comparison
        // of the old slices NaN.
        if (intValue(SORAN_RoiSlicesString) == 20)
            EXPECT_EQ(0.0, doubleValue(SORAN_BunchEnergyString));
        else
            EXPECT_TRUE(std::isnan(doubleValue(SORAN_BunchEnergyString)));
    }

    ArrayLog<epicsInt64> *_counters = nullptr;
    std::vector<double> _lasingValues;
    std::vector<ValueLog<epicsFloat64> *> _lasingLogs;
    ValueLog<epicsInt32> *_calibratedLog = nullptr;
};

struct FailureCase {
    const char *what;
    int code;
    /* Readies the failure (settings, another background); may publish frames. */
    std::function<void(Failures &)> prepare;
    /* Publishes the failing frame. */
    std::function<void(Failures &)> fail;
};

/* Test names show the case's description. */
void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.what;
}

void nothing(Failures &) {}

const FailureCase failureCases[] = {
    {"dark frame: no bright line", 1, nothing, [](Failures &f) { f.publish(flatImage(160, 120, 0)); }},
    {"8-bit frame", 1, nothing,
     [](Failures &f) {
         NDArray *frame = f.allocFrame(160, 120, NDUInt8);
         ASSERT_NE(nullptr, frame);
         std::memset(frame->pData, 0x7f, frame->dataSize);
         f.publishFrame(frame, {5, 6});
     }},
    // The band's seed stands 9875 times the noise out of the frame.
    {"beam below the signal-to-noise minimum", 6,
     [](Failures &f) { ASSERT_EQ(asynSuccess, f.writeDouble(SORAN_RoiMinSNRString, 10000.0)); },
     [](Failures &f) { f.publish(standardBand()); }},
    {"ROI narrower than the slice count", 4,
     [](Failures &f) { ASSERT_EQ(asynSuccess, f.writeInt(SORAN_RoiSlicesString, 82)); },
     [](Failures &f) { f.publish(standardBand()); }},
    {"ROI of one row", 5, nothing,
     [](Failures &f) { f.publish(bandImage(160, 120, 40, 120, 60, 60, 1000, 80, 60, 2000)); }},
    {"ROI taller than 512 rows", 3,
     [](Failures &f) {
         ASSERT_EQ(asynSuccess, f.writeInt(SORAN_RoiMaxHeightString, 1024));
         f.storeDarkBackground(160, 600);
     },
     [](Failures &f) { f.publish(bandImage(160, 600, 40, 120, 20, 580, 1000, 80, 300, 2000)); }},
    {"background of another size", 7, [](Failures &f) { f.storeDarkBackground(100, 80); },
     [](Failures &f) { f.publish(standardBand()); }},
    {"background of 8-bit pixels", 7,
     [](Failures &f) {
         ASSERT_EQ(asynSuccess, f.writeInt(SORAN_SaveBackgroundString, 1));
         NDArray *frame = f.allocFrame(160, 120, NDUInt8);
         ASSERT_NE(nullptr, frame);
         std::memset(frame->pData, 0, frame->dataSize);
         f.publishFrame(frame, {5, 6});
     },
     [](Failures &f) { f.publish(standardBand()); }},
};

class FailedAnalysis : public Failures, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedAnalysis, IsCountedUnderItsCodeAndPublishesNoResult)
{
    const FailureCase &c = GetParam();
    c.prepare(*this);
    if (HasFatalFailure())
        return;
    clearDeliveryOrder();
    c.fail(*this);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(c.code, intValue(SORAN_RoiStatusString));
    EXPECT_EQ(1, intValue(SORAN_ProcessFailCountString));
    // The success before (element 0), this failure under its own code, and only the
    // counters of the frame waveforms delivered.
    std::vector<epicsInt64> expected(8, 0);
    expected[0] = 1;
    expected[c.code] += 1;
    EXPECT_EQ(expected, _counters->last().data);
    EXPECT_EQ(std::vector<std::string>{SORAN_RoiStatusCounterString}, deliveryOrder());
    // The energy inputs were usable: that is not why it failed.
    EXPECT_EQ(0, intValue(SORAN_EnergyInputStatusString));
    expectBandResults();
    // Nothing was analysed through the energies: no lasing value is new.
    EXPECT_EQ(1, intValue(SORAN_LasingStatusString)); // LASING_NOT_ANALYSED
    expectLasingResultsKept();
}

INSTANTIATE_TEST_SUITE_P(Frames, FailedAnalysis, ::testing::ValuesIn(failureCases));

TEST_F(Failures, EveryFailureAddsOneAndASuccessNone)
{
    const struct {
        bool fails;
        epicsInt32 count; /* PROCESSFAILCOUNT afterwards */
    } frames[] = {{true, 1}, {true, 2}, {false, 2}, {true, 3}, {false, 3}};
    for (const auto &frame : frames) {
        SCOPED_TRACE(frame.count);
        publish(frame.fails ? flatImage(160, 120, 0) : standardBand());
        EXPECT_EQ(frame.count, intValue(SORAN_ProcessFailCountString));
        EXPECT_EQ(frame.fails ? 1 : 0, intValue(SORAN_RoiStatusString));
    }
}

} // namespace
