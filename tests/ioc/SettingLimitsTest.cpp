/* Settings written out of range over Channel Access, as an operator's slip writes them:
 * the record clamps where the template gives it the plugin's range (DRVL, DRVH); what a
 * record cannot check the plugin refuses, keeping the value in force, which the setting's
 * readback and the setting's own record then show, and the console names the setting,
 * the value and the range. The IOC stays up and analyses the next frame. */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <alarm.h>
#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "OperatorSupport.h"

namespace {

using namespace operatorview;

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

/* One write: the value in force before, the value written, the value in force after,
 * and for a refusal the text the console shows. Where the record clamps, `before` differs
 * from `after`, so that the readback shows `after` only once the write is processed. */
struct Write {
    const char *record;
    double before, written, after;
    const char *refusal; /* nullptr: the record clamps */
};

const Write writes[] = {
    // The record clamps to the range the plugin accepts.
    {"ROIScanX", 10, 0, 1, nullptr},
    {"ROIScanY", 10, -7, 1, nullptr},
    {"ROIMaxWindow", 1, -3, 0, nullptr},
    {"ROIThreshold", 20, -1, 0, nullptr},
    {"ROIThreshold", 20, 101, 100, nullptr},
    {"ROIExtraX", 5, -1, 0, nullptr},
    {"ROIExtraY", 20, -20, 0, nullptr},
    {"ROIMaxWidth", 1024, 0, 1, nullptr},
    {"ROIMaxWidth", 300, 1025, 1024, nullptr},
    {"ROIMaxHeight", 300, 5000, 1024, nullptr},
    {"ROIMinSNR", 8, -1, 0, nullptr},
    {"ROIMinSNR", 8, 20000, 10000, nullptr},
    {"ROIVerticalSlice", 3, -1, 0, nullptr},
    {"BeamEnergy", 100, -5, 0, nullptr},
    {"BeamEnergy", 100, 2e6, 1e6, nullptr},
    {"EnergyReferenceRow", 10, 70000, 65535, nullptr},
    {"EnergyDirection", -1, 5, 1, nullptr},
    {"EnergyDirection", 1, -5, -1, nullptr},
    {"ReferenceCount", 5, 0, 1, nullptr},
    {"ReferenceCount", 1, 33, 32, nullptr},
    {"ReferenceStrategy", 0, 2, 1, nullptr},
    {"SpreadMatch", 1, -1, 0, nullptr},
    {"SpreadConstant", 3, -1, 0, nullptr},
    // The plugin refuses what the record lets through.
    {"ROIVerticalSlice", 3, 20, 3, "ROI_VERTICAL_SLICE 20 refused: accepted range is 0 ... 19 (the slice count is 20)"},
    {"ROIVerticalSlice", 3, 600, 3, "ROI_VERTICAL_SLICE 511 refused: accepted range is 0 ... 19 (the slice count is 20)"},
    {"StrengthParam", 2.5, 0, 2.5, "STRENGTH_PARAM 0 refused: accepted values are finite and not 0"},
    {"StrengthParam", 2.5, inf, 2.5, "STRENGTH_PARAM inf refused: accepted values are finite and not 0"},
    {"StrengthParam", 2.5, nan_, 2.5, "STRENGTH_PARAM nan refused: accepted values are finite and not 0"},
    {"Charge", 250, -inf, 250, "CHARGE -inf refused: accepted values are finite"},
    {"Charge", 250, nan_, 250, "CHARGE nan refused: accepted values are finite"},
    {"EnergyPerRow", 0.5, inf, 0.5, "ENERGY_PER_ROW inf refused: accepted values are finite"},
    {"EnergyDirection", -1, 0, -1, "ENERGY_DIRECTION 0 refused: accepted range is -1 ... 1 without 0"},
    // Last: the slice refusals above count on 20 slices.
    {"ROIArraySlices", 20, 0, 1, nullptr},
    {"ROIArraySlices", 20, 513, 512, nullptr},
    {"ROIArraySlices", 20, 65556, 512, nullptr}, // would be 20 slices cut to 16 bits
    {"ROIArraySlices", 16, -4, 1, nullptr},
};

bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

class SettingLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_EXAMPLE_IOC();
        ASSERT_EQ(module().error, "");
        ioc.reset(new Ioc(dir, "ioc.log"));
        ASSERT_TRUE(ioc->ready());
    }
    /* Waits until the record reads the value (its monitors may follow the write). */
    bool reads(const std::string &pv, double value, CaValue &last)
    {
        return ioc->ca().waitFor(pv, [&](const CaValue &v) { return same(v.number(), value); }, 5.0, &last);
    }
    TempDir dir;
    std::unique_ptr<Ioc> ioc;
};

TEST_F(SettingLimits, OutOfRangeWritesAreClampedOrRefusedAndTheValueInForceIsShown)
{
    for (const Write &w : writes) {
        SCOPED_TRACE(std::string(w.record) + " " + std::to_string(w.before) + " then " + std::to_string(w.written));
        const std::string pv = soran + w.record;
        ASSERT_TRUE(ioc->put(pv, w.before));
        CaValue last;
        ASSERT_TRUE(reads(pv + "_RBV", w.before, last)) << "before: " << last.number();
        // What the setting's record goes through: a refused write raises its WRITE alarm
        // until the plugin's readback puts the value in force back; a clamped one none.
        std::mutex mutex;
        bool writeAlarm = false;
        auto watch = ioc->ca().monitor(pv, [&](const CaValue &v) {
            std::lock_guard<std::mutex> guard(mutex);
            // A refused number is a WRITE alarm; a NaN, which the record takes as no value
            // at all, its UDF alarm (which it keeps until a number is written).
            writeAlarm = writeAlarm || (v.severity == INVALID_ALARM &&
                                        (v.status == WRITE_ALARM || (std::isnan(w.written) && v.status == UDF_ALARM)));
        });
        ASSERT_TRUE(watch);
        EXPECT_TRUE(ioc->ca().put(pv, w.written)) << "the record processed the write";
        EXPECT_TRUE(reads(pv + "_RBV", w.after, last)) << "the readback shows " << last.number();
        EXPECT_TRUE(reads(pv, w.after, last)) << "the setting's record shows " << last.number();
        if (w.refusal) {
            EXPECT_TRUE(ioc->ioc().process().waitForText(w.refusal, 5.0)) << "the console names the refusal";
        }
        watch.reset();
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(writeAlarm, w.refusal != nullptr) << "WRITE alarm on the record while it held the refused value";
    }
    // The IOC stays up and analyses with what is in force.
    ASSERT_TRUE(ioc->put(soran + "UseCharge", 1) && ioc->put(soran + "ROIThreshold", 20) &&
                ioc->put(soran + "ROIMaxWidth", 1024) && ioc->put(soran + "ROIMaxHeight", 1024) &&
                ioc->put(soran + "ROIExtraY", 20) && ioc->put(soran + "ROIArraySlices", 20));
    ASSERT_TRUE(ioc->backgroundAndReference());
    ASSERT_TRUE(ioc->put(cam + "SimLasingOn", 1) && ioc->acquire(2));
    EXPECT_EQ(ioc->read(soran + "ROIArrayStatus_RBV").text, "OK");
    EXPECT_EQ(ioc->read(soran + "PluginType_RBV").text, "NDPluginSORAN");
}

TEST_F(SettingLimits, EverySettingWithLimitsClampsAValueBelowItsLowest)
{
    // The rule for every setting the template gives limits, also those added later.
    int checked = 0;
    for (const modfiles::Record &r : module().db.records) {
        if (!r.writes() || !r.has("DRVL") || module().access(r) != "r/w")
            continue;
        const double low = std::strtod(r.field("DRVL").c_str(), nullptr);
        const double high = std::strtod(r.field("DRVH").c_str(), nullptr);
        if (!(high > low) || low <= -2147483647.0)
            continue;
        SCOPED_TRACE(r.shortName());
        ++checked;
        const std::string pv = soran + r.shortName();
        const double start = ioc->read(pv + "_RBV").number();
        // A value above the lowest that the plugin takes (a slice number must also lie
        // below the slice count, a direction must not be 0): the one just above it, or
        // the highest.
        bool moved = false;
        CaValue last;
        for (double before : {low + 1, high})
            moved = moved || (ioc->ca().put(pv, before) && reads(pv + "_RBV", before, last));
        EXPECT_TRUE(moved) << "no value above " << low << " was taken";
        EXPECT_TRUE(ioc->ca().put(pv, low - 1));
        EXPECT_TRUE(reads(pv + "_RBV", low, last)) << "the readback shows " << last.number();
        // Back to where it started: a slice count of 1 would refuse every slice number.
        EXPECT_TRUE(ioc->ca().put(pv, start) && reads(pv + "_RBV", start, last));
    }
    EXPECT_GE(checked, 15);
}

} // namespace

/* A client that names a file outside the IOC's file folder (the example IOC confines
 * names to SORAN_FILE_FOLDER) writes nothing: FileStatus_RBV says Failed (MAJOR) and
 * FileStatusMessage_RBV why. */
TEST(FileNames, AClientCannotNameAFileOutsideTheFileFolder)
{
    REQUIRE_EXAMPLE_IOC();
    TempDir dir;
    ASSERT_EQ(0, ::mkdir(dir.file("files").c_str(), 0755));
    Ioc ioc(dir, "ioc.log", {"SORAN_FILE_FOLDER=" + dir.file("files")});
    ASSERT_TRUE(ioc.ready());
    // Only the attributes file of st.cmd read so far, from the folder.
    EXPECT_EQ(ioc.read(soran + "FileStatusMessage_RBV").chars(), "read attributes NDSORANAttributes.xml (36 attributes)");
    EXPECT_EQ(ioc.read(soran + "FileStatus_RBV").text, "Done");

    // A frame stored as background, then written where the client may not write.
    ASSERT_TRUE(ioc.put(cam + "ImageMode", 1) && ioc.put(cam + "AcquirePeriod", 0.02) &&
                ioc.put(soran + "SaveBackground", 1) && ioc.acquire(1));
    for (const std::string &name : {std::string("../outside.tif"), dir.file("outside.tif")}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ioc.putText(soran + "BackgroundSaveFileName", name));
        const CaValue status = ioc.read(soran + "FileStatus_RBV");
        EXPECT_EQ(status.text, "Failed");
        EXPECT_EQ(status.severity, MAJOR_ALARM);
        const std::string message = ioc.read(soran + "FileStatusMessage_RBV").chars();
        EXPECT_EQ(message.find("cannot write background " + name + ": it "), 0u) << message;
        EXPECT_NE(message.find("the file folder "), std::string::npos) << message;
    }
    EXPECT_NE(0, ::access(dir.file("outside.tif").c_str(), F_OK));
    // Inside the folder the same background is written.
    EXPECT_EQ(ioc.putFile(soran + "BackgroundSaveFileName", "bg.tif"), "Done");
    EXPECT_EQ(0, ::access(dir.file("files/bg.tif").c_str(), F_OK));
}
