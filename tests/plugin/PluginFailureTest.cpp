/* Failed analyses: each is counted under the code of the step that failed, never under
 * ROI_OK, and produces no result of its own: the ROI, profiles, energies, comparison and
 * beam-finder figures, and the lasing results, keep the values of the last successful
 * frame and go INVALID (UDF), the waveforms delivered again with that alarm. */
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <alarm.h>

#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

/* The frame waveforms of Float64 arrays, in the order the frame path delivers them
 * (after the counters and the two profiles). */
const char *const float64Waves[] = {SORAN_RoiVerticalEnergyProfileString, SORAN_RoiEnergyString,
                                    SORAN_RoiEnergyCenterString,          SORAN_RoiEnergyCenterDiffString,
                                    SORAN_EnergyProfileString,            SORAN_RoiEnergyRMSString};
/* The lasing waveforms, in the order the frame path delivers them (after those above):
 * uncalibrated, those of energies in rows. */
const char *const lasingWaves[] = {SORAN_SliceTimeString,      SORAN_SliceCentroidRowsString, SORAN_SliceSpreadRowsString,
                                   SORAN_SliceCurrentString,   SORAN_RefCentroidRowsString,   SORAN_RefSpreadRowsString,
                                   SORAN_RefCurrentString,     SORAN_EnergyLossRowsString,    SORAN_PowerLossRowsString,
                                   SORAN_PowerSpreadRowsString};
/* The lasing scalars a frame compared with the lasing references publishes (in rows). */
const char *const lasingScalars[] = {SORAN_PulseEnergyLossRowsString, SORAN_PulseEnergySpreadRowsString,
                                     SORAN_PulseFWHMString,           SORAN_PulseRMSString,
                                     SORAN_TimeShiftString,           SORAN_SpreadConstantUsedRowsString,
                                     SORAN_EnergyRatioString,         SORAN_PowerCorrelationString,
                                     SORAN_RefChoiceDistanceString};
/* The scalars of the ROI and the comparison. */
const char *const roiScalars[] = {SORAN_RoiSize0String,         SORAN_RoiSize1String,          SORAN_RoiTopLeftXString,
                                  SORAN_RoiTopLeftYString,      SORAN_RoiBottomRightXString,   SORAN_RoiBottomRightYString,
                                  SORAN_BunchEnergyString,      SORAN_EnergyCalibratedString};
const Alarm notProduced{epicsAlarmUDF, epicsSevInvalid};

/* Equal values, NaN where the other has NaN. */
bool sameValues(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))))
            return false;
    return true;
}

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
        analyseBandsAgainstAReference();
        if (HasFatalFailure())
            return;
        _counters = &watchInt64(SORAN_RoiStatusCounterString);
        for (const char *name : {SORAN_RoiProfileString, SORAN_RoiVerticalProfileString})
            _int32[name] = &watchInt32(name);
        for (const char *name : float64Waves)
            _float64[name] = &watchFloat64(name);
        for (const char *name : lasingWaves)
            _float64[name] = &watchFloat64(name);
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
            SCOPED_TRACE(name);
            EXPECT_EQ(Alarm(), alarmOf(name));
            _lasingValues.push_back(doubleValue(name));
            _lasingLogs.push_back(&watchDoubleValue(name));
        }
        _calibratedLog = &watchIntValue(SORAN_EnergyCalibratedString);
        for (const std::string &name : all)
            if (name != SORAN_RoiStatusCounterString)
                _waves.push_back({name, lastDelivery(name)});
    }
    /* The last data delivered to the watched client of an array. */
    std::vector<double> lastDelivery(const std::string &name)
    {
        if (name == SORAN_RoiProfileString || name == SORAN_RoiVerticalProfileString) {
            const auto d = watchedInt32(name).last();
            return std::vector<double>(d.data.begin(), d.data.end());
        }
        return watchedFloat64(name).last().data;
    }
    ArrayLog<epicsInt32> &watchedInt32(const std::string &name) { return *_int32[name]; }
    ArrayLog<epicsFloat64> &watchedFloat64(const std::string &name) { return *_float64[name]; }
    /* The lasing results of the band analysis keep their values, published once more,
     * INVALID (UDF): the frame did not produce them. */
    void expectLasingResultsKept()
    {
        for (size_t i = 0; i < _lasingLogs.size(); ++i) {
            SCOPED_TRACE(lasingScalars[i]);
            const double now = doubleValue(lasingScalars[i]);
            if (std::isnan(_lasingValues[i]))
                EXPECT_TRUE(std::isnan(now));
            else
                EXPECT_EQ(_lasingValues[i], now);
            EXPECT_EQ(notProduced, alarmOf(lasingScalars[i]));
            EXPECT_EQ(std::vector<int>{epicsSevInvalid}, _lasingLogs[i]->allSeverities());
        }
        EXPECT_EQ(std::vector<epicsInt32>{0}, _calibratedLog->all());
        EXPECT_EQ(0, intValue(SORAN_EnergyCalibratedString)); // in rows
    }
    /* Every waveform of the band analysis holds its data, delivered again INVALID (UDF). */
    void expectWaveformsKept()
    {
        for (const auto &wave : _waves) {
            SCOPED_TRACE(wave.first);
            EXPECT_TRUE(sameValues(wave.second, lastDelivery(wave.first)));
            const int severity = wave.first == SORAN_RoiProfileString || wave.first == SORAN_RoiVerticalProfileString
                                     ? watchedInt32(wave.first).last().alarmSeverity
                                     : watchedFloat64(wave.first).last().alarmSeverity;
            EXPECT_EQ(epicsSevInvalid, severity);
        }
    }
    /* The results of the successful band analysis, as worked out for the band, kept
     * INVALID (UDF); the saturation count of the failed frame (none), without alarm. */
    void expectBandResultsKept()
    {
        expectBandROI();
        EXPECT_EQ(0.0, doubleValue(SORAN_BunchEnergyString));
        for (const char *name : roiScalars) {
            SCOPED_TRACE(name);
            EXPECT_EQ(notProduced, alarmOf(name));
        }
        EXPECT_EQ(0, intValue(SORAN_SaturatedPixelsString));
        EXPECT_EQ(0, intValue(SORAN_SaturatedString));
        EXPECT_EQ(Alarm(), alarmOf(SORAN_SaturatedPixelsString));
        // The seed's figures: of this frame's seed where it judged one (without alarm),
        // else the band's kept (INVALID).
        if (alarmOf(SORAN_RoiSNRString) == notProduced) {
            EXPECT_EQ(9875.0, doubleValue(SORAN_RoiSNRString));
            EXPECT_EQ(1.0, doubleValue(SORAN_RoiNoiseString));
        } else {
            EXPECT_EQ(Alarm(), alarmOf(SORAN_RoiNoiseString));
            EXPECT_GE(doubleValue(SORAN_RoiNoiseString), 1.0);
        }
        // Nothing compared.
        EXPECT_EQ(3, intValue(SORAN_EnergyProfileStatusString)); // EP_NOT_ANALYSED
    }

    ArrayLog<epicsInt64> *_counters = nullptr;
    std::map<std::string, ArrayLog<epicsInt32> *> _int32;
    std::map<std::string, ArrayLog<epicsFloat64> *> _float64;
    std::vector<std::pair<std::string, std::vector<double>>> _waves;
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
    ASSERT_FALSE(deliveryOrder().empty());
    EXPECT_EQ(SORAN_RoiStatusCounterString, deliveryOrder().front());
    // The energy inputs were usable: that is not why it failed.
    EXPECT_EQ(0, intValue(SORAN_EnergyInputStatusString));
    expectBandResultsKept();
    expectWaveformsKept();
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
