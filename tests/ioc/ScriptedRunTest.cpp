/* A scripted run over Channel Access, as an operator makes it, checked against the
 * offline tool: the IOC takes a background, a reference (captured, then analysed) and
 * lasing frames, its TIFF writer behind the plugin saves every frame, and soran-analyze
 * analyses the saved files with the same settings. The statuses and results read over
 * CA as doubles agree exactly with the tool's (its JSON numbers have 17 significant
 * digits; the TIFF files' tags keep 6 decimals and are not used). */
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AnalyzeJson.h"
#include "IocProcess.h"
#include "NetNamespace.h"
#include "OperatorSupport.h"

namespace {

using namespace operatorview;
using namespace analyzejson;

void expectSame(const std::vector<double> &ca, const std::vector<double> &tool, const std::string &what)
{
    // Stops this function only, not the calling test, and keeps the loop below from indexing past
    // the shorter vector.
    ASSERT_EQ(ca.size(), tool.size()) << what << ": elements";
    for (size_t i = 0; i < ca.size(); ++i)
        EXPECT_TRUE(same(ca[i], tool[i])) << what << "[" << i << "]: CA " << ca[i] << ", soran-analyze " << tool[i];
}

/* What a frame's records held over CA, read right after it. */
using Reading = std::map<std::string, CaValue>;

/* Scalars: record and the key of the tool's line (a.b for a member of an object). The
 * run is uncalibrated: the energy outputs are those in rows. */
const std::vector<std::pair<std::string, std::string>> frameScalars = {
    {"ROIArrayStatus_RBV", "roi_status"},
    {"EnergyProfileStatus_RBV", "energy_profile_status"},
    {"EnergyInputStatus_RBV", "energy_input_status"},
    {"SaturatedPixels_RBV", "saturated_pixels"},
    {"ROISNR_RBV", "signal_to_noise"},
    {"ROINoise_RBV", "noise"},
    {"ROIArraySize0_RBV", "roi.width"},
    {"ROIArraySize1_RBV", "roi.height"},
    {"BunchEnergy_RBV", "bunch_energy"},
    {"LasingStatus_RBV", "lasing_status"},
    {"TimeShift_RBV", "time_shift_fs"},
    {"PulseEnergyLossRows_RBV", "loss_pulse_energy"},
    {"PulseRMS_RBV", "rms_duration_fs"},
    {"PowerCorrelation_RBV", "correlation"},
};
/* Waveforms: record and key. */
const std::vector<std::pair<std::string, std::string>> frameArrays = {
    {"ROIProfile", "profile"},
    {"ROIEnergy", "energy"},
    {"ROIEnergyCenter", "energy_center"},
    {"ROIEnergyRMS", "energy_rms"},
    {"ROIEnergyCenterDiff", "energy_center_diff"},
    {"ROIEnergyProfile", "energy_profile"},
    {"SliceTime", "slice_time_fs"},
    {"SliceCentroidRows", "centroid"},
    {"SliceSpreadRows", "spread"},
    {"SliceCurrent", "current_kA"},
    {"RefCentroidRows", "ref_centroid"},
    {"EnergyLossRows", "energy_loss"},
    {"PowerLossRows", "loss_power"},
};
// The keys are those of a frame's line too; here they are looked up in the tool's first line, the
// one for the reference.
const std::vector<std::pair<std::string, std::string>> referenceArrays = {
    {"RefROIProfile", "profile"},
    {"RefROIEnergy", "energy"},
    {"RefROIEnergyCenter", "energy_center"},
    {"RefROIEnergyRMS", "energy_rms"},
};

// Splits at the first dot only, so one level of nesting is supported: "roi.width" becomes
// line["roi"]["width"].
const Json &member(const Json &line, const std::string &key)
{
    const size_t dot = key.find('.');
    return dot == std::string::npos ? line[key] : line[key.substr(0, dot)][key.substr(dot + 1)];
}

class ScriptedRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_EXAMPLE_IOC();
        ioc.reset(new Ioc(dir, "ioc.log"));
        ASSERT_TRUE(ioc->ready());
    }
    // Reads all the records in one request and keys them by name without the prefix. The corner
    // and reference records are added to every reading, as the test compares them one by one and
    // not through the tables.
    Reading read(const std::vector<std::pair<std::string, std::string>> &scalars,
                 const std::vector<std::pair<std::string, std::string>> &arrays)
    {
        std::vector<std::string> names;
        for (const auto &l : {scalars, arrays})
            for (const auto &p : l)
                names.push_back(soran + p.first);
        names.push_back(soran + "ROITopLeftX_RBV");
        names.push_back(soran + "ROITopLeftY_RBV");
        names.push_back(soran + "ROIBottomRightX_RBV");
        names.push_back(soran + "ROIBottomRightY_RBV");
        names.push_back(soran + "RefROIStatus_RBV");
        names.push_back(soran + "RefROIArraySize0_RBV");
        names.push_back(soran + "RefROIArraySize1_RBV");
        const std::vector<CaValue> values = ioc->ca().read(names);
        Reading r;
        for (size_t i = 0; i < names.size(); ++i) {
            // A failed read is reported but still stored, so at() finds every name that was asked
            // for.
            EXPECT_TRUE(values[i].ok) << names[i];
            r[names[i].substr(soran.size())] = values[i];
        }
        return r;
    }
    // Declared before ioc, so it is destroyed after it: the IOC, which is given this directory,
    // goes first.
    TempDir dir;
    std::unique_ptr<Ioc> ioc;
};

TEST_F(ScriptedRun, ResultsOverChannelAccessAreTheOfflineToolsOnTheSavedFrames)
{
    // Settings away from the defaults, so that each must reach the plugin and the tool.
    const struct {
        const char *record, *setting;
        double value;
    } settings[] = {
        {"ROIArraySlices", nullptr, 16},  {"StrengthParam", "STRENGTH_PARAM", 2.5},
        {"ROIScanX", "ROI_SCAN_X", 8},    {"ROIScanY", "ROI_SCAN_Y", 12},
        {"ROIMaxWindow", "ROI_MAX_WINDOW", 2}, {"ROIThreshold", "ROI_THRESHOLD", 25},
        {"ROIExtraX", "ROI_EXTRA_X", 3},  {"ROIExtraY", "ROI_EXTRA_Y", 15},
        {"ROIMaxWidth", "ROI_MAX_WIDTH", 600}, {"ROIMaxHeight", "ROI_MAX_HEIGHT", 400},
        {"ROIMinSNR", "ROI_MIN_SNR", 6},  {"ROIVerticalSlice", nullptr, 5},
    };
    for (const auto &s : settings)
        ASSERT_TRUE(ioc->put(soran + s.record, s.value));
    // Every image with the frame that changed it (not held back to ImagePeriod): the
    // image sizes are read with each frame's results.
    ASSERT_TRUE(ioc->put(soran + "UseCharge", 1) && ioc->put(soran + "Charge", 250) &&
                ioc->put(soran + "EnableWaveforms", 1) && ioc->put(soran + "EnableAutoROI", 1) &&
                ioc->put(soran + "ImagePeriod", 0));
    // Every frame the plugin takes goes on to the TIFF writer: frame_0.tif, frame_1.tif, ...
    ASSERT_TRUE(ioc->saveEveryFrame(dir));
    ASSERT_TRUE(ioc->put(cam + "SimSeed", 7));
    ASSERT_TRUE(ioc->backgroundAndReference()); // frames 0, 1, 2
    const Reading reference = read({}, referenceArrays);
    ASSERT_EQ(reference.at("RefROIStatus_RBV").text, "OK");

    // Lasing frames, then one without beam (its analysis fails), then lasing again.
    std::vector<Reading> frames;
    ASSERT_TRUE(ioc->put(cam + "SimLasingOn", 1));
    for (int beam : {1, 1, 1, 0, 1, 1}) {
        ASSERT_TRUE(ioc->put(cam + "SimBeamOn", beam) && ioc->acquire(1));
        frames.push_back(read(frameScalars, frameArrays));
    }
    const int files = 3 + static_cast<int>(frames.size());
    ASSERT_TRUE(ioc->waitForSavedFrames(files));

    // The tool, with the same settings, on the saved files: the reference first.
    std::vector<std::string> toolSettings;
    for (const auto &s : settings)
        if (s.setting) {
            std::ostringstream setting;
            setting << s.setting << "=" << s.value;
            toolSettings.push_back(setting.str());
        }
    std::vector<Json> lines;
    ASSERT_TRUE(analyseSavedFrames(dir, 16, toolSettings, 3, files, lines));
    ASSERT_EQ(lines.size(), frames.size() + 1) << "the reference, then every frame";

    {
        SCOPED_TRACE("reference");
        const Json &line = lines[0];
        EXPECT_EQ(reference.at("RefROIStatus_RBV").number(), line["roi_status"].value());
        EXPECT_EQ(reference.at("RefROIArraySize0_RBV").number(), line["roi"]["width"].value());
        EXPECT_EQ(reference.at("RefROIArraySize1_RBV").number(), line["roi"]["height"].value());
        for (const auto &a : referenceArrays)
            expectSame(reference.at(a.first).values, line[a.second].values(), a.first);
    }
    int analysed = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE("lasing frame " + std::to_string(f));
        const Json &line = lines[f + 1];
        const Reading &r = frames[f];
        EXPECT_EQ(r.at("ROIArrayStatus_RBV").number(), line["roi_status"].value());
        if (line["roi_status"].value() != 0) {
            // No beam: the status above; the results stay those of the frame before.
            EXPECT_TRUE(line["roi_status"].value() == 1 || line["roi_status"].value() == 6);
            continue;
        }
        ++analysed;
        for (const auto &s : frameScalars) {
            SCOPED_TRACE(s.first);
            EXPECT_TRUE(same(r.at(s.first).number(), member(line, s.second).value()))
                << "CA " << r.at(s.first).number() << ", soran-analyze " << member(line, s.second).value();
        }
        EXPECT_EQ(r.at("ROITopLeftX_RBV").number(), line["roi"]["top_left"].items.at(0).value());
        EXPECT_EQ(r.at("ROITopLeftY_RBV").number(), line["roi"]["top_left"].items.at(1).value());
        EXPECT_EQ(r.at("ROIBottomRightX_RBV").number(), line["roi"]["bottom_right"].items.at(0).value());
        EXPECT_EQ(r.at("ROIBottomRightY_RBV").number(), line["roi"]["bottom_right"].items.at(1).value());
        for (const auto &a : frameArrays)
            expectSame(r.at(a.first).values, line[a.second].values(), a.first);
    }
    EXPECT_EQ(analysed, 5);
    // The frames were really analysed and compared: lasing took energy from some slices.
    EXPECT_GT(frames.back().at("BunchEnergy_RBV").number(), 0.0);
}

} // namespace
