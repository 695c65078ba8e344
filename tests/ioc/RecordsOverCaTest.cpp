/* The plugin's records in the example IOC, read over Channel Access as an operator's
 * client reads them: every record of the template connects and reads, in alarm only
 * where the plugin's page says it may be; results carry the time stamp of their frame;
 * the one-shot commands show the plugin's reset; statuses read as the names of their
 * codes. */
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <alarm.h>
#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "OperatorSupport.h"

namespace {

using namespace operatorview;

class RecordsOverCa : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_EXAMPLE_IOC();
        ASSERT_EQ(module().error, "");
        ioc.reset(new Ioc(dir, "ioc.log"));
        ASSERT_TRUE(ioc->ready());
    }
    /* The template's records in alarm now, with their status and severity, except those
     * the test allows. */
    std::map<std::string, std::string> inAlarm(const std::function<bool(const modfiles::Record &, const CaValue &)> &allowed)
    {
        const std::vector<std::string> names = module().recordNames();
        const std::vector<CaValue> values = ioc->ca().read(names);
        std::map<std::string, std::string> found;
        for (size_t i = 0; i < names.size(); ++i) {
            const modfiles::Record &r = module().db.records[i];
            if (!values[i].ok) {
                found[names[i]] = "does not connect or read";
                continue;
            }
            if (values[i].severity != NO_ALARM && !allowed(r, values[i]))
                found[names[i]] = std::string(epicsAlarmConditionStrings[values[i].status]) + " " +
                                  epicsAlarmSeverityStrings[values[i].severity];
        }
        return found;
    }
    TempDir dir;
    std::unique_ptr<Ioc> ioc;
};

TEST_F(RecordsOverCa, AtStartEveryRecordReadsAndOnlyResultsNotYetPublishedAreInAlarm)
{
    const std::set<std::string> documented = module().documentedAlarms();
    // Before the first frame: a result is undefined (its parameter has no value yet);
    // everything else, settings, commands, file names and soft records, is no alarm.
    const auto found = inAlarm([&](const modfiles::Record &r, const CaValue &v) {
        return (module().access(r) == "r/o" && v.status == UDF_ALARM && v.severity == INVALID_ALARM) ||
               (documented.count(soran + r.shortName()) && v.status == STATE_ALARM);
    });
    EXPECT_EQ(found, (std::map<std::string, std::string>()));
}

TEST_F(RecordsOverCa, AfterTheDemosStoryOnlyTheRecordsThePageListsAreInAlarm)
{
    ASSERT_TRUE(ioc->put(soran + "StrengthParam", 2.0) && ioc->put(soran + "UseCharge", 1) &&
                ioc->put(soran + "Charge", 250) && ioc->put(soran + "ROIThreshold", 20));
    ASSERT_TRUE(ioc->backgroundAndReference());
    ASSERT_TRUE(ioc->put(cam + "SimLasingOn", 1) && ioc->acquire(3));
    ASSERT_EQ(ioc->read(soran + "ROIArrayStatus_RBV").text, "OK");
    // The images go at most every ImagePeriod (0.1 s): the last ones changed are held
    // back until then, and come without a further frame.
    for (const char *image : {"ROIArrayData", "ROIArrayDataFull", "RefROIArrayData"})
        EXPECT_TRUE(ioc->ca().waitFor(soran + image, [](const CaValue &v) { return v.severity == NO_ALARM; }, 5.0))
            << image;
    const std::set<std::string> documented = module().documentedAlarms();
    const auto found = inAlarm([&](const modfiles::Record &r, const CaValue &) {
        return documented.count(soran + r.shortName()) > 0;
    });
    EXPECT_EQ(found, (std::map<std::string, std::string>()))
        << "records in alarm after a successful analysis that docs/NDPluginSORAN.md does not list";
}

TEST_F(RecordsOverCa, ResultsCarryTheTimeStampOfTheFrameThatProducedThem)
{
    ASSERT_TRUE(ioc->put(soran + "StrengthParam", 2.0) && ioc->put(soran + "UseCharge", 1) &&
                ioc->put(soran + "Charge", 250));
    ASSERT_TRUE(ioc->backgroundAndReference());
    ASSERT_TRUE(ioc->put(cam + "SimLasingOn", 1) && ioc->acquire(3));
    const std::set<long> frames(ioc->pulseIds.begin(), ioc->pulseIds.end());
    ASSERT_EQ(frames.size(), 6u);
    const std::vector<std::string> names = module().recordNames();
    const std::vector<CaValue> values = ioc->ca().read(names);
    int stamped = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const modfiles::Record &r = module().db.records[i];
        // Records that describe no frame (what a file operation did, where the stored
        // images came from) keep the time they processed at: no TSE -2 (the template
        // tests say which).
        if (module().access(r) != "r/o" || r.writes() || values[i].status == UDF_ALARM || r.field("TSE") != "-2")
            continue;
        SCOPED_TRACE(names[i]);
        ++stamped;
        // The camera puts the pulse id into the low 17 bits of its frames' nanoseconds;
        // a processing time would match one of the six frames by chance once in 20000.
        const long pulse = static_cast<long>(values[i].stamp.nsec & 0x1FFFF);
        EXPECT_TRUE(frames.count(pulse)) << "time stamp's pulse id " << pulse << " is none of the frames'";
    }
    EXPECT_GT(stamped, 30) << "results published by these frames";
    // The last frame's results carry the last frame's stamp.
    for (const char *name : {"PulseId_RBV", "ROIEnergyProfile", "BunchEnergy_RBV", "ROIStatusCounter"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(static_cast<long>(ioc->read(soran + name).stamp.nsec & 0x1FFFF), ioc->pulseIds.back());
    }
}

/* A one-shot command: it reads Requested once written, and Done (the plugin's reset)
 * on its own record, not only on its readback, after the frame that acted on it. */
struct Command {
    const char *record;
    int beam; /* the camera's beam for the frame */
};

void PrintTo(const Command &c, std::ostream *os)
{
    *os << c.record << " (beam " << c.beam << ")";
}

class OneShotCommands : public RecordsOverCa, public ::testing::WithParamInterface<Command> {};

TEST_P(OneShotCommands, ShowThePluginsResetOnTheirOwnRecord)
{
    const Command c = GetParam();
    ASSERT_TRUE(ioc->put(cam + "ImageMode", 1) && ioc->put(cam + "AcquirePeriod", 0.02));
    ASSERT_TRUE(ioc->put(cam + "SimBeamOn", 0) && ioc->put(soran + "SaveBackground", 1) && ioc->acquire(1));
    ASSERT_TRUE(ioc->put(cam + "SimBeamOn", c.beam));
    ASSERT_TRUE(ioc->put(soran + c.record, 1));
    for (const std::string &name : {soran + c.record, soran + c.record + "_RBV"}) {
        const CaValue v = ioc->read(name);
        EXPECT_EQ(v.text, "Requested") << name;
        EXPECT_EQ(v.severity, NO_ALARM) << name;
    }
    ASSERT_TRUE(ioc->acquire(1));
    for (const std::string &name : {soran + c.record, soran + c.record + "_RBV"}) {
        CaValue last;
        EXPECT_TRUE(ioc->ca().waitFor(name, [](const CaValue &v) { return v.number() == 0; }, 10.0, &last))
            << name << " still reads " << last.number();
        EXPECT_EQ(ioc->read(name).text, "Done") << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, OneShotCommands,
                         ::testing::Values(Command{"SaveBackground", 0}, Command{"SaveReference", 1},
                                           Command{"ProcessReference", 1}),
                         [](const ::testing::TestParamInfo<Command> &info) { return std::string(info.param.record); });

TEST_F(RecordsOverCa, StatusesReadAsTheNamesOfTheirCodesWithTheirSeverity)
{
    ASSERT_TRUE(ioc->put(soran + "StrengthParam", 2.0) && ioc->put(soran + "UseCharge", 1) &&
                ioc->put(soran + "Charge", 250));
    ASSERT_TRUE(ioc->put(cam + "ImageMode", 1) && ioc->put(cam + "AcquirePeriod", 0.02));
    // No background yet: the analysis cannot subtract one.
    ASSERT_TRUE(ioc->acquire(1));
    CaValue status = ioc->read(soran + "ROIArrayStatus_RBV");
    EXPECT_EQ(status.number(), 7);
    EXPECT_EQ(status.text, "Background unusable");
    EXPECT_EQ(status.severity, MAJOR_ALARM);
    EXPECT_EQ(ioc->number(soran + "ProcessFailCount_RBV"), 1);
    // A background but no beam: nothing stands out of it.
    ASSERT_TRUE(ioc->put(cam + "SimBeamOn", 0) && ioc->put(soran + "SaveBackground", 1) && ioc->acquire(1) &&
                ioc->acquire(1));
    status = ioc->read(soran + "ROIArrayStatus_RBV");
    EXPECT_TRUE(status.text == "No beam: line scan" || status.text == "No beam: region") << status.text;
    EXPECT_EQ(status.severity, MINOR_ALARM);
    // The beam, but no reference: the frame is analysed and compared with nothing.
    ASSERT_TRUE(ioc->put(cam + "SimBeamOn", 1) && ioc->acquire(1));
    status = ioc->read(soran + "ROIArrayStatus_RBV");
    EXPECT_EQ(status.text, "OK");
    EXPECT_EQ(status.severity, NO_ALARM);
    const CaValue profile = ioc->read(soran + "EnergyProfileStatus_RBV");
    EXPECT_EQ(profile.text, "No reference");
    EXPECT_EQ(profile.severity, MINOR_ALARM);
    // The counters by code, from the same frames: 7, 1 or 6, then 0.
    const CaValue counters = ioc->read(soran + "ROIStatusCounter");
    ASSERT_EQ(counters.values.size(), 8u);
    EXPECT_EQ(counters.values[7], 1);
    EXPECT_EQ(counters.values[0], 1);
    EXPECT_EQ(counters.values[1] + counters.values[6], 1);
}

TEST_F(RecordsOverCa, BeamDataThatNeverCameAreInAlarmNotZero)
{
    ASSERT_TRUE(ioc->put(soran + "UseCharge", 0));
    ASSERT_TRUE(ioc->put(cam + "ImageMode", 1) && ioc->put(cam + "AcquirePeriod", 0.02) && ioc->acquire(1));
    for (const char *name : {"PDXGDET_RBV", "PDXCharge_RBV"}) {
        const CaValue v = ioc->read(soran + name);
        EXPECT_EQ(v.severity, INVALID_ALARM) << name;
        EXPECT_TRUE(std::isnan(v.number())) << name;
    }
}

TEST_F(RecordsOverCa, TheDriverVersionRecordNamesTheModulesVersion)
{
    const CaValue v = ioc->read(soran + "DriverVersion_RBV");
    EXPECT_EQ(v.text, SORAN_MODULE_VERSION);
    EXPECT_EQ(v.severity, NO_ALARM);
}

} // namespace
