/* The example IOC started again: autosave brings the operator's settings back, the
 * background and reference files named before are read again and the reference
 * analysed, so that the frames are analysed as before the restart; on a first start the
 * template's defaults are in force beside the IOC's demo defaults and analyse the demo
 * camera, and the operator's saved settings win over the demo defaults later. */
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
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

/* Settings away from their defaults, each as written and as its readback must show it. */
const struct {
    const char *record;
    double value;
} settings[] = {
    {"ROIArraySlices", 16}, {"ROIVerticalSlice", 4},  {"ROIScanX", 8},         {"ROIScanY", 12},
    {"StrengthParam", 2.5}, {"Charge", 250},          {"UseCharge", 1},        {"ROIMaxWindow", 2},
    {"ROIThreshold", 25},   {"ROIExtraX", 3},         {"ROIExtraY", 15},       {"ROIMaxWidth", 600},
    {"ROIMaxHeight", 400},  {"ROIMinSNR", 6},         {"ResetTime", 1},        {"ResetCbTime", 1},
    {"EnergyPerRow", 0.05}, {"BeamEnergy", 4000},     {"EnergyReferenceRow", 240}, {"SpreadMatch", 0},
    {"SpreadConstant", 1.5}, {"ReferenceStrategy", 1},
};

/* The results of a frame that must come out the same after the restart. */
const char *const results[] = {"ROIArrayStatus_RBV", "EnergyProfileStatus_RBV", "ROITopLeftX_RBV",
                               "ROITopLeftY_RBV",    "ROIArraySize0_RBV",       "ROIArraySize1_RBV",
                               "BunchEnergy_RBV",    "ROIEnergyProfile",        "ROIEnergyCenter",
                               "ROIEnergyRMS",       "RefROIEnergyCenter"};

class Restart : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_EXAMPLE_IOC();
        ASSERT_EQ(module().error, "");
        ASSERT_TRUE(SoranIoc::seedAutosave(dir.file("autosave")));
    }
    std::vector<std::string> environment() const
    {
        // The files the tests write lie in dir, where the IOC confines file names.
        return {"SORAN_AUTOSAVE=" + dir.file("autosave"), "SORAN_AUTOSAVE_PERIOD=1", "SORAN_FILE_FOLDER=" + dir.path()};
    }
    /* The lasing frames of one seed, and what the last one left. */
    std::map<std::string, std::vector<double>> lasingFrames(Ioc &ioc)
    {
        std::map<std::string, std::vector<double>> r;
        if (!ioc.put(cam + "SimLasingOn", 1) || !ioc.put(cam + "SimSeed", 5) || !ioc.acquire(3))
            return r;
        for (const char *name : results)
            r[name] = ioc.read(soran + name).values;
        return r;
    }
    /* Waits until autosave has written the save file with every entry given. */
    bool saved(const std::vector<std::string> &entries, double seconds)
    {
        return autosaved(dir.file("autosave"), entries, seconds);
    }
    TempDir dir;
};

TEST_F(Restart, SettingsAndTheFilesReadComeBackAndFramesAreAnalysedAsBefore)
{
    std::map<std::string, std::vector<double>> before;
    const std::string background = dir.file("background.tif");
    std::string reference;
    {
        Ioc ioc(dir, "first.log", environment());
        ASSERT_TRUE(ioc.ready());
        for (const auto &s : settings)
            ASSERT_TRUE(ioc.put(soran + s.record, s.value));
        // The background taken and written to a file, which is then read as the
        // background; the reference captured, written by the plugin as the reference set
        // (REFERENCE_SET_SAVE_FILE_NAME) and read back as the reference, then analysed.
        reference = dir.file("reference.tif");
        ASSERT_TRUE(ioc.put(cam + "ImageMode", 1) && ioc.put(cam + "AcquirePeriod", 0.02) &&
                    ioc.put(cam + "SimBeamOn", 0) && ioc.put(soran + "SaveBackground", 1) && ioc.acquire(1));
        ASSERT_EQ(ioc.putFile(soran + "BackgroundSaveFileName", background), "Done");
        ASSERT_EQ(ioc.putFile(soran + "BackgroundLoadFileName", background), "Done");
        ASSERT_TRUE(ioc.put(cam + "SimBeamOn", 1) && ioc.put(cam + "SimLasingOn", 0) &&
                    ioc.put(soran + "SaveReference", 1) && ioc.acquire(1));
        ASSERT_EQ(ioc.putFile(soran + "ReferenceSetSaveFileName", reference), "Done");
        ASSERT_EQ(ioc.putFile(soran + "ReferenceLoadFileName", reference), "Done");
        ASSERT_TRUE(ioc.put(soran + "ProcessReference", 1) && ioc.acquire(1));
        ASSERT_EQ(ioc.read(soran + "RefROIStatus_RBV").text, "OK");
        before = lasingFrames(ioc);
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(before["ROIArrayStatus_RBV"], std::vector<double>({0}));
        ASSERT_EQ(before["ROIEnergyProfile"].size(), 16u) << "one element per slice";
        ASSERT_TRUE(saved({"SORAN:SORAN1:ROIArraySlices 16", "SORAN:SORAN1:StrengthParam 2.5",
                           "SORAN:SORAN1:ReferenceStrategy 1", "SORAN:SORAN1:ReferenceLoadFileName @array@"},
                          15.0))
            << fileText(dir.file("autosave/auto_settings.sav"));
    }

    Ioc ioc(dir, "second.log", environment());
    ASSERT_TRUE(ioc.ready());
    // The readbacks show the settings in force, kept over the restart.
    for (const auto &s : settings) {
        SCOPED_TRACE(s.record);
        EXPECT_EQ(ioc.number(soran + std::string(s.record) + "_RBV"), s.value);
        EXPECT_EQ(ioc.read(soran + s.record).severity, NO_ALARM);
    }
    EXPECT_EQ(ioc.read(soran + "BackgroundLoadFileName_RBV").chars(), background);
    EXPECT_EQ(ioc.read(soran + "ReferenceLoadFileName_RBV").chars(), reference);
    for (const char *name : {"BackgroundSaveFileName", "BackgroundSaveFileName_RBV", "ReferenceSaveFileName",
                             "ReferenceSetSaveFileName", "ReferenceSetSaveFileName_RBV"}) {
        const CaValue v = ioc.read(soran + name);
        EXPECT_EQ(v.chars(), "") << name << ": a save name is never restored";
        EXPECT_EQ(v.severity, NO_ALARM) << name;
    }
    // Both files were read again (their reads succeeded: no WRITE alarm), and the first
    // frame analyses the reference read.
    EXPECT_EQ(ioc.read(soran + "BackgroundLoadFileName").severity, NO_ALARM);
    EXPECT_EQ(ioc.read(soran + "ReferenceLoadFileName").severity, NO_ALARM);
    EXPECT_EQ(ioc.read(soran + "ProcessReference").text, "Requested");
    ASSERT_TRUE(ioc.put(cam + "SimLasingOn", 0) && ioc.acquire(1));
    EXPECT_EQ(ioc.read(soran + "RefROIStatus_RBV").text, "OK");
    EXPECT_EQ(ioc.read(soran + "ProcessReference").text, "Done");
    EXPECT_EQ(ioc.read(soran + "BGArraySize0_RBV").number(), 640) << "the background read is the camera's size";
    // The same frames give the same results, to the last bit.
    const std::map<std::string, std::vector<double>> after = lasingFrames(ioc);
    for (const char *name : results) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(after.count(name));
        EXPECT_EQ(after.at(name), before.at(name));
    }
}

TEST_F(Restart, AVeryFirstStartWithoutASaveFileOnlyHearsAutosaveSayThatItFoundNone)
{
    TempDir empty;
    SoranIoc ioc(dir.file("ioc.log"), {"SORAN_AUTOSAVE=" + empty.path()});
    ASSERT_TRUE(ioc.ready());
    const std::vector<std::string> faults = faultLines(ioc.startupLines());
    EXPECT_FALSE(faults.empty()) << "autosave says that it found no save file";
    for (const std::string &line : faults)
        EXPECT_EQ(line.compare(0, 15, "../dbrestore.c:"), 0) << line;
    CaClient ca;
    EXPECT_EQ(ca.read(soran + "PluginType_RBV").text, "NDPluginSORAN");
}

TEST_F(Restart, AReferenceSetThePluginWritesReadsBackAsTheSameReference)
{
    Ioc ioc(dir, "ioc.log", environment());
    ASSERT_TRUE(ioc.ready());
    ASSERT_TRUE(ioc.backgroundAndReference());
    const std::vector<double> captured = ioc.read(soran + "RefROIEnergyCenter").values;
    ASSERT_EQ(captured.size(), 20u);
    const std::string file = dir.file("reference-set.tif");
    ASSERT_EQ(ioc.putFile(soran + "ReferenceSetSaveFileName", file), "Done") << "the file was written";
    // Another reference in between (a lasing frame: its slices lost energy), so that the
    // read is what brings the first one back.
    ASSERT_TRUE(ioc.put(cam + "SimLasingOn", 1) && ioc.put(soran + "SaveReference", 1) && ioc.acquire(1) &&
                ioc.put(soran + "ProcessReference", 1) && ioc.acquire(1));
    ASSERT_NE(ioc.read(soran + "RefROIEnergyCenter").values, captured);
    // The read done first (the plugin's file thread): a ProcessReference written while it
    // is under way waits for it, and the frame acquired meanwhile would be analysed as a
    // frame of its own, the command left for the next.
    ASSERT_EQ(ioc.putFile(soran + "ReferenceLoadFileName", file), "Done") << "the file was read";
    ASSERT_TRUE(ioc.put(soran + "ProcessReference", 1) && ioc.acquire(1));
    EXPECT_EQ(ioc.read(soran + "ReferenceLoadFileName").severity, NO_ALARM) << "the file was read";
    EXPECT_EQ(ioc.read(soran + "RefROIStatus_RBV").text, "OK");
    EXPECT_EQ(ioc.read(soran + "RefROIEnergyCenter").values, captured);
}

TEST_F(Restart, TheOperatorsSavedSettingsWinOverTheDemoDefaults)
{
    const struct {
        const char *record;
        double value;
    } written[] = {{"UseCharge", 0}, {"Charge", 100}, {"StrengthParam", 3}};
    {
        Ioc ioc(dir, "first.log", environment());
        ASSERT_TRUE(ioc.ready());
        for (const auto &w : written)
            ASSERT_TRUE(ioc.put(soran + w.record, w.value));
        ASSERT_TRUE(saved({"SORAN:SORAN1:UseCharge 0", "SORAN:SORAN1:Charge 100", "SORAN:SORAN1:StrengthParam 3"},
                          15.0))
            << fileText(dir.file("autosave/auto_settings.sav"));
    }
    Ioc ioc(dir, "second.log", environment());
    ASSERT_TRUE(ioc.ready());
    for (const auto &w : written) {
        SCOPED_TRACE(w.record);
        EXPECT_EQ(ioc.number(soran + w.record + "_RBV"), w.value);
    }
}

/* The example IOC's demo defaults (iocBoot/iocSoran/demo_defaults.sav, restored before
 * the operator's save file): the simulated camera sends no beam data, so the charge is
 * the setting's; the strength is the demos'. Every other setting starts with the
 * template's default, which is the plugin's start value. */
const std::map<std::string, double> demoDefaults = {
    {"USE_CHARGE", 1},
    {"CHARGE", 250},
    {"STRENGTH_PARAM", 2.0},
};

TEST_F(Restart, AtAFirstStartTheTemplatesDefaultsAreInForceBesideTheDemoDefaults)
{
    Ioc ioc(dir, "ioc.log", environment());
    ASSERT_TRUE(ioc.ready());
    std::map<std::string, double> differ;
    int settings = 0;
    for (const modfiles::Record &r : module().db.records) {
        if (!r.writes() || module().access(r) != "r/w" || r.type == "waveform")
            continue;
        ++settings;
        const CaValue v = ioc.read(soran + r.shortName() + "_RBV");
        EXPECT_EQ(v.severity, NO_ALARM) << r.shortName() << "_RBV";
        const double def = r.has("VAL") ? std::strtod(r.field("VAL").c_str(), nullptr) : 0.0;
        if (v.number() != def)
            differ[r.drvInfo()] = v.number();
    }
    EXPECT_GE(settings, 25);
    EXPECT_EQ(differ, demoDefaults) << "readbacks that are not the template's default";
}

TEST_F(Restart, AtAFirstStartTheDefaultsAnalyseTheDemoCamera)
{
    Ioc ioc(dir, "ioc.log", environment());
    ASSERT_TRUE(ioc.ready());
    ASSERT_EQ(ioc.number(soran + "ROIThreshold_RBV"), 20);
    ASSERT_EQ(ioc.number(soran + "UseCharge_RBV"), 1) << "the demo default: the charge of the setting";
    ASSERT_EQ(ioc.number(soran + "Charge_RBV"), 250);
    // Nothing is written but the camera's beam and the one-shot commands.
    ASSERT_TRUE(ioc.backgroundAndReference());
    EXPECT_EQ(ioc.read(soran + "RefROIStatus_RBV").text, "OK");
    ASSERT_TRUE(ioc.put(cam + "SimLasingOn", 1) && ioc.acquire(3));
    EXPECT_EQ(ioc.read(soran + "ROIArrayStatus_RBV").text, "OK");
    EXPECT_EQ(ioc.read(soran + "EnergyInputStatus_RBV").text, "OK");
    EXPECT_EQ(ioc.read(soran + "EnergyProfileStatus_RBV").text, "OK");
    // The whole streak: 45 % of the 640 columns with soft edges, its rows and 20 of margin
    // above and below.
    const double width = ioc.number(soran + "ROIArraySize0_RBV");
    const double height = ioc.number(soran + "ROIArraySize1_RBV");
    EXPECT_GT(width, 250);
    EXPECT_LT(width, 320);
    EXPECT_GT(height, 80);
    EXPECT_GT(ioc.number(soran + "BunchEnergy_RBV"), 0.0);
}

} // namespace
