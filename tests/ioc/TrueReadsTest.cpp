/* What an operator's client reads of the per-frame results over Channel Access, in the
 * situations where an earlier frame's value, a saturated measurement or a result of the
 * wrong sign used to read as good: each output of the page's table (Outputs a frame did
 * not produce) with its value, alarm and status, in the example IOC after the demo's
 * story (background, reference, lasing on, uncalibrated). */
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "OperatorSupport.h"

namespace {

using namespace operatorview;

/* What a record of a stage reads after the case: produced (no alarm, or the saturation's),
 * stale (INVALID UDF, the value it had before the case), or of the unit not in use. */
enum class Reads { produced, stale, disabled, saturated };

/* One record of each stage and kind of the page's table; intensity: an energy or lasing
 * result, which saturation marks. */
struct Probe {
    const char *record;
    const char *stage;
    bool intensity;
};
const Probe probes[] = {
    {"ROIArraySize0_RBV", "roi", false},         {"ROIProfile", "roi", false},
    {"ROIEnergy", "energies", true},             {"BunchEnergy_RBV", "compared", true},
    {"ROIEnergyProfile", "compared", true},      {"SliceTime", "moments", false},
    {"SliceCentroidRows", "moments", true},      {"PulseEnergyLossRows_RBV", "power", true},
    {"PulseRMS_RBV", "power", true},             {"PowerLossRows", "power", true},
};
const char *const calibratedTwins[] = {"SliceCentroid", "PulseEnergyLoss_RBV", "PowerLoss"};

/* A value as a failure message shows it: alarm, then the first elements. */
std::string shown(const CaValue &v)
{
    std::ostringstream os;
    os << epicsAlarmConditionStrings[v.status] << " " << epicsAlarmSeverityStrings[v.severity] << " [";
    for (size_t i = 0; i < v.values.size() && i < 4; ++i)
        os << (i ? ", " : "") << v.values[i];
    os << (v.values.size() > 4 ? ", ...]" : "]");
    return os.str();
}

bool sameValues(const CaValue &a, const CaValue &b)
{
    if (a.values.size() != b.values.size())
        return false;
    for (size_t i = 0; i < a.values.size(); ++i)
        if (!(a.values[i] == b.values[i] || (std::isnan(a.values[i]) && std::isnan(b.values[i]))))
            return false;
    return true;
}

class TrueReads : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_EXAMPLE_IOC();
        ioc.reset(new Ioc(dir, "ioc.log"));
        ASSERT_TRUE(ioc->ready());
        ASSERT_TRUE(ioc->put(soran + "StrengthParam", 2.0) && ioc->put(soran + "UseCharge", 1) &&
                    ioc->put(soran + "Charge", 250));
        ASSERT_TRUE(ioc->backgroundAndReference());
        ASSERT_TRUE(ioc->put(cam + "SimLasingOn", 1) && ioc->acquire(3));
        ASSERT_EQ("OK", ioc->read(soran + "LasingStatus_RBV").text);
        for (const Probe &p : probes) {
            before[p.record] = ioc->read(soran + p.record);
            ASSERT_EQ(NO_ALARM, before[p.record].severity) << p.record << " " << shown(before[p.record]);
        }
    }
    /* Every probe of a stage reads as the case says. */
    void expect(const std::map<std::string, Reads> &stages)
    {
        for (const Probe &p : probes) {
            SCOPED_TRACE(p.record);
            const auto it = stages.find(p.stage);
            ASSERT_NE(it, stages.end()) << p.stage;
            const CaValue now = ioc->read(soran + p.record);
            switch (it->second) {
            case Reads::produced:
                EXPECT_EQ(NO_ALARM, now.severity) << shown(now);
                break;
            case Reads::saturated:
                EXPECT_EQ(p.intensity ? HW_LIMIT_ALARM : NO_ALARM, now.status) << shown(now);
                EXPECT_EQ(p.intensity ? MAJOR_ALARM : NO_ALARM, now.severity) << shown(now);
                break;
            case Reads::stale:
                EXPECT_EQ(UDF_ALARM, now.status) << shown(now);
                EXPECT_EQ(INVALID_ALARM, now.severity) << shown(now);
                EXPECT_TRUE(sameValues(before[p.record], now)) << shown(before[p.record]) << " then " << shown(now);
                break;
            case Reads::disabled:
                EXPECT_EQ(DISABLE_ALARM, now.status) << shown(now);
                EXPECT_EQ(INVALID_ALARM, now.severity) << shown(now);
                break;
            }
        }
    }
    void expectStatuses(const char *roi, const char *profile, const char *inputs, const char *lasing)
    {
        EXPECT_EQ(roi, ioc->read(soran + "ROIArrayStatus_RBV").text);
        EXPECT_EQ(profile, ioc->read(soran + "EnergyProfileStatus_RBV").text);
        EXPECT_EQ(inputs, ioc->read(soran + "EnergyInputStatus_RBV").text);
        EXPECT_EQ(lasing, ioc->read(soran + "LasingStatus_RBV").text);
    }
    TempDir dir;
    std::unique_ptr<Ioc> ioc;
    std::map<std::string, CaValue> before;
};

const std::map<std::string, Reads> allProduced = {{"roi", Reads::produced},     {"energies", Reads::produced},
                                                  {"compared", Reads::produced}, {"moments", Reads::produced},
                                                  {"power", Reads::produced}};

TEST_F(TrueReads, TheDemosStoryIsGoodInRowsAndItsRecordsOfMeVAreNotInUse)
{
    expect(allProduced);
    EXPECT_EQ("Rows", ioc->read(soran + "EnergyCalibrated_RBV").text);
    for (const char *twin : calibratedTwins) {
        const CaValue v = ioc->read(soran + twin);
        EXPECT_EQ(DISABLE_ALARM, v.status) << twin << " " << shown(v);
        EXPECT_EQ(INVALID_ALARM, v.severity) << twin;
    }
    // Each record has the units it always has.
    EXPECT_EQ("uJ", ioc->read(soran + "PulseEnergyLoss_RBV.EGU").text);
    EXPECT_EQ("rows x pC", ioc->read(soran + "PulseEnergyLossRows_RBV.EGU").text);
    // Calibrated (0.05 MeV per row, energy growing with the row number as ENERGY_DIRECTION
    // 1 says), the reference analysed again: the records of MeV carry the results, those
    // in rows are not in use.
    ASSERT_TRUE(ioc->put(soran + "EnergyPerRow", 0.05) && ioc->put(soran + "ProcessReference", 1) &&
                ioc->acquire(2));
    EXPECT_EQ("MeV", ioc->read(soran + "EnergyCalibrated_RBV").text);
    const CaValue pulse = ioc->read(soran + "PulseEnergyLoss_RBV");
    EXPECT_EQ(NO_ALARM, pulse.severity) << shown(pulse);
    // 0.05 MeV per row: the pulse energy in uJ (MeV x pC) is 0.05 of the one in rows.
    EXPECT_NEAR(0.05 * before["PulseEnergyLossRows_RBV"].number(), pulse.number(),
                0.05 * std::fabs(before["PulseEnergyLossRows_RBV"].number()));
    for (const char *rows : {"SliceCentroidRows", "PulseEnergyLossRows_RBV", "PowerLossRows"}) {
        const CaValue v = ioc->read(soran + rows);
        EXPECT_EQ(DISABLE_ALARM, v.status) << rows << " " << shown(v);
    }
}

TEST_F(TrueReads, BeamOffAfterGoodFramesKeepsTheirValuesInvalid)
{
    ASSERT_TRUE(ioc->put(cam + "SimBeamOn", 0) && ioc->acquire(2));
    const std::string roi = ioc->read(soran + "ROIArrayStatus_RBV").text;
    EXPECT_TRUE(roi == "No beam: line scan" || roi == "No beam: region") << roi;
    expectStatuses(roi.c_str(), "Not analysed", "OK", "Not analysed");
    expect({{"roi", Reads::stale},
            {"energies", Reads::stale},
            {"compared", Reads::stale},
            {"moments", Reads::stale},
            {"power", Reads::stale}});
    // The beam back: everything produced again, the alarms cleared by the plugin.
    ASSERT_TRUE(ioc->put(cam + "SimBeamOn", 1) && ioc->acquire(2));
    expect(allProduced);
}

TEST_F(TrueReads, ACaptureFrameChangesNothingButWhatItsReferenceReplaced)
{
    // The capture frame is not analysed: the ROI, energies and moments stay this frame's
    // predecessor's, without alarm (no flicker at a capture). The new reference makes the
    // comparison and the powers stale until it is analysed.
    ASSERT_TRUE(ioc->put(cam + "SimLasingOn", 0) && ioc->put(soran + "SaveReference", 1) && ioc->acquire(1));
    expect({{"roi", Reads::produced},
            {"energies", Reads::produced},
            {"compared", Reads::stale},
            {"moments", Reads::produced},
            {"power", Reads::stale}});
    ASSERT_TRUE(ioc->put(soran + "ProcessReference", 1) && ioc->acquire(1) && ioc->put(cam + "SimLasingOn", 1) &&
                ioc->acquire(1));
    expect(allProduced);
}

TEST_F(TrueReads, ASaturatedBeamMarksTheEnergyAndLasingResults)
{
    ASSERT_TRUE(ioc->put(cam + "SimIntensity", 65535) && ioc->put(cam + "SimOffset", 65535) && ioc->acquire(2));
    ASSERT_EQ("OK", ioc->read(soran + "ROIArrayStatus_RBV").text);
    const CaValue saturated = ioc->read(soran + "SaturatedPixels_RBV");
    const double roiPixels =
        ioc->number(soran + "ROIArraySize0_RBV") * ioc->number(soran + "ROIArraySize1_RBV");
    EXPECT_GT(100.0 * saturated.number(), roiPixels) << "more than 1 % of the ROI";
    EXPECT_EQ("Saturated", ioc->read(soran + "Saturated_RBV").text);
    // The ROI is where the beam is; what was measured of it is MAJOR.
    expect({{"roi", Reads::produced},
            {"energies", Reads::saturated},
            {"compared", Reads::saturated},
            {"moments", Reads::saturated},
            {"power", Reads::saturated}});
}

TEST_F(TrueReads, ASliceChangeMakesThePerSliceResultsStaleAtOnce)
{
    ASSERT_TRUE(ioc->put(soran + "ROIArraySlices", 40));
    // Before any frame: the per-slice results of 20 slices, INVALID.
    expect({{"roi", Reads::produced},
            {"energies", Reads::stale},
            {"compared", Reads::stale},
            {"moments", Reads::stale},
            {"power", Reads::stale}});
    // A frame of 40 slices: its energies and moments; nothing to compare with until the
    // reference is analysed with 40 slices.
    ASSERT_TRUE(ioc->acquire(1));
    EXPECT_EQ("No reference", ioc->read(soran + "EnergyProfileStatus_RBV").text);
    EXPECT_EQ(40u, ioc->read(soran + "ROIEnergy").values.size());
    EXPECT_EQ(NO_ALARM, ioc->read(soran + "SliceCentroidRows").severity);
    const CaValue compared = ioc->read(soran + "BunchEnergy_RBV");
    EXPECT_EQ(INVALID_ALARM, compared.severity) << shown(compared);
}

TEST_F(TrueReads, ANewBackgroundMakesEveryResultStaleAtOnce)
{
    ASSERT_TRUE(ioc->put(cam + "SimBeamOn", 0) && ioc->put(soran + "SaveBackground", 1) && ioc->acquire(1));
    expect({{"roi", Reads::stale},
            {"energies", Reads::stale},
            {"compared", Reads::stale},
            {"moments", Reads::stale},
            {"power", Reads::stale}});
    // The statuses are the last analysed frame's: a capture frame analyses nothing.
    expectStatuses("OK", "OK", "OK", "OK");
}

TEST_F(TrueReads, AWrongEnergyDirectionIsAnEnergyGainedAndNoiseIsNot)
{
    // The simulated lasing loses energy: the direction that gives a positive pulse
    // energy is the right one, the other gives a gain of the same size.
    const double pulse = before["PulseEnergyLossRows_RBV"].number();
    ASSERT_NE(0.0, pulse);
    const int direction = ioc->number(soran + "EnergyDirection_RBV") > 0 ? 1 : -1;
    const int right = pulse > 0 ? direction : -direction, wrong = -right;
    // The reference analysed again: the frames of a new window.
    ASSERT_TRUE(ioc->put(soran + "EnergyDirection", wrong) && ioc->put(soran + "ProcessReference", 1) &&
                ioc->acquire(1));
    // Shot after shot: once the window holds 8 frames, the lasing status says so; the
    // results are published, with their own status.
    std::vector<std::string> seen;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(ioc->acquire(1));
        seen.push_back(ioc->read(soran + "LasingStatus_RBV").text);
    }
    EXPECT_EQ("Energy gained", seen.back());
    EXPECT_EQ(MAJOR_ALARM, ioc->read(soran + "LasingStatus_RBV").severity);
    const CaValue gained = ioc->read(soran + "PulseEnergyLossRows_RBV");
    EXPECT_LT(gained.number(), 0.0);
    EXPECT_EQ(NO_ALARM, gained.severity) << shown(gained);

    // Lasing off, the right direction again: noise alone, slightly either way, stays OK
    // in every frame.
    ASSERT_TRUE(ioc->put(soran + "EnergyDirection", right) && ioc->put(cam + "SimLasingOn", 0) &&
                ioc->put(soran + "ProcessReference", 1) && ioc->acquire(1));
    int negative = 0;
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(ioc->acquire(1));
        EXPECT_EQ("OK", ioc->read(soran + "LasingStatus_RBV").text) << "frame " << i;
        negative += ioc->number(soran + "PulseEnergyLossRows_RBV") < 0;
    }
    EXPECT_GT(negative, 0) << "the noise makes some lasing-off frames slightly negative";
}

TEST_F(TrueReads, WithAutoRoiOffNothingIsProduced)
{
    ASSERT_TRUE(ioc->put(soran + "EnableAutoROI", 0) && ioc->acquire(1));
    EXPECT_EQ(INVALID_ALARM, ioc->read(soran + "ROIArrayStatus_RBV").severity);
    EXPECT_EQ("Not analysed", ioc->read(soran + "EnergyProfileStatus_RBV").text);
    EXPECT_EQ("Not analysed", ioc->read(soran + "EnergyInputStatus_RBV").text);
    EXPECT_EQ("Not analysed", ioc->read(soran + "LasingStatus_RBV").text);
    expect({{"roi", Reads::stale},
            {"energies", Reads::stale},
            {"compared", Reads::stale},
            {"moments", Reads::stale},
            {"power", Reads::stale}});
}

} // namespace
