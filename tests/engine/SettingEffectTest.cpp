// No setting is accepted without effect: every row of the settings table that acts in the
// analysis, written through the row itself (the field it names: a tuning field, or the
// frame's slice count and charge, which reach the processors through their own calls as
// in soran-analyze and the plugin), changes the record of a frame analysed against a
// reference set of two images.
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AnalysisRecord.h"
#include "AnalysisSettings.h"
#include "CameraScene.h"
#include "EngineTestSupport.h"

namespace {

/* The analysis of one frame the way soran-analyze makes it: a reference set of two
 * lasing-off shots analysed first, then the frame compared with it. */
struct FrameRun {
    soran::AnalysisSettings settings;
    soran::FrameSettings frameSettings;

    FrameRun()
    {
        soran::applyStartValues(settings);
        soran::applyStartValues(frameSettings);
    }

    /* Writes one setting through its row; false for a value the row refuses. */
    bool write(const std::string &name, double value)
    {
        const soran::Setting *s = soran::findSetting(name);
        if (!s || !soran::checkSetting(*s, value, frameSettings.slices).empty())
            return false;
        soran::applySetting(*s, value, settings, frameSettings);
        return true;
    }

    soran::AnalysisRecord analyse()
    {
        // A bright core (2000 counts above the offset of 100) clipped nowhere; the frame's
        // bunch lies 3 rows lower (energy lost) and is wider in energy than the references'.
        CameraScene off;
        CameraScene second = off;
        second.cy += 1.5;
        second.cx += 4;
        CameraScene on = off;
        on.cy += 3;
        on.sigma = 10;
        const Image background = off.background(1);
        const Image frame = on.frame(7);
        std::vector<soran::ReferencePage> pages;
        for (const CameraScene *scene : {&off, &second}) {
            const Image shot = scene->frame(pages.size() + 3);
            soran::ReferencePage page;
            page.width = shot->width;
            page.height = shot->height;
            page.pixels.assign(pixels(*shot), pixels(*shot) + shot->width * shot->height);
            pages.push_back(std::move(page));
        }
        ImageProcessor reference, processor;
        reference.setProperties(&settings);
        processor.setProperties(&settings);
        EXPECT_TRUE(reference.setROISlices(static_cast<unsigned short>(frameSettings.slices)));
        EXPECT_TRUE(processor.setROISlices(static_cast<unsigned short>(frameSettings.slices)));
        std::string reason;
        EXPECT_TRUE(reference.adoptReferenceSet(pages, reason)) << reason;
        reference.setCharge(frameSettings.charge);
        reference.processReference(background.get());
        processor.setCharge(frameSettings.charge);
        const bool ok = processor.process(frame.get(), &reference, false, background.get()) &&
                        processor.energiesUpdated();
        return soran::recordOf("frame", false, ok, processor);
    }
};

typedef std::map<std::string, std::vector<double>> Fields;

void put(Fields &f, const std::string &name, const std::vector<double> &v)
{
    f[name] = v;
}
void put(Fields &f, const std::string &name, const std::vector<int> &v)
{
    f[name] = std::vector<double>(v.begin(), v.end());
}
void put(Fields &f, const std::string &name, double v)
{
    f[name] = {v};
}

/* Every value of the record, by name; NaN compared as equal to NaN (see differing). */
Fields fieldsOf(const soran::AnalysisRecord &r)
{
    Fields f;
    put(f, "ok", r.ok);
    put(f, "roiStatus", r.roiStatus);
    put(f, "energyProfileStatus", r.energyProfileStatus);
    put(f, "energyInputStatus", r.energyInputStatus);
    put(f, "lasingStatus", r.lasingStatus);
    put(f, "saturated", static_cast<double>(r.saturated));
    put(f, "signalToNoise", r.signalToNoise);
    put(f, "noise", r.noise);
    put(f, "roi", std::vector<int>{r.topLeft.x, r.topLeft.y, r.bottomRight.x, r.bottomRight.y, r.width, r.height});
    put(f, "sliceSize", r.sliceSize);
    put(f, "profile", r.profile);
    put(f, "energy", r.energy);
    put(f, "center", r.center);
    put(f, "rms", r.rms);
    put(f, "centerDiff", r.centerDiff);
    put(f, "energyProfile", r.energyProfile);
    put(f, "bunchEnergy", r.bunchEnergy);
    put(f, "calibrated", r.calibrated);
    put(f, "time", r.time);
    put(f, "duration", r.duration);
    put(f, "centroid", r.centroid);
    put(f, "spread", r.spread);
    put(f, "centroidRows", r.centroidRows);
    put(f, "spreadRows", r.spreadRows);
    put(f, "share", r.share);
    put(f, "current", r.current);
    put(f, "power", r.power);
    put(f, "refCentroid", r.refCentroid);
    put(f, "refSpread", r.refSpread);
    put(f, "refCurrent", r.refCurrent);
    put(f, "energyLoss", r.energyLoss);
    put(f, "lossPower", r.lossPower);
    put(f, "spreadPower", r.spreadPower);
    put(f, "pulse", std::vector<double>{r.shiftFs, r.lossPulse, r.spreadPulse, r.fwhm, r.rmsDuration, r.spreadA, r.ratio,
                     r.correlation, r.distance});
    put(f, "matched", r.matched);
    put(f, "age", r.age);
    return f;
}

bool same(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))))
            return false;
    return true;
}

/* The names of the fields that differ. */
std::set<std::string> differing(const Fields &a, const Fields &b)
{
    std::set<std::string> names;
    for (const auto &field : a)
        if (!same(field.second, b.at(field.first)))
            names.insert(field.first);
    return names;
}

/* One setting of the analysis: the value written, the settings that let it act (the
 * baseline has them too), and a field of the record it must change. */
struct Effect {
    const char *name;
    double value;
    std::vector<std::pair<const char *, double>> given;
    const char *field;
};

const Effect effects[] = {
    {"ROI_ARRAY_SLICES", 10, {}, "sliceSize"},
    // Columns 0 and 500 alone sampled (the bunch spans 176 ... 464): the region grows from
    // another seed. No row sampled in a frame of 480 rows: no beam found.
    {"ROI_SCAN_X", 500, {}, "roi"},
    {"ROI_SCAN_Y", 1000, {}, "roiStatus"},
    {"CHARGE", 2.0, {}, "current"},
    {"STRENGTH_PARAM", 2.0, {}, "time"},
    {"ROI_MAX_WINDOW", 8, {{"ROI_THRESHOLD", 60}}, "roi"},
    {"ROI_THRESHOLD", 60, {}, "roi"},
    {"ROI_EXTRA_X", 10, {}, "roi"},
    {"ROI_EXTRA_Y", 0, {}, "roi"},
    {"ROI_MAX_WIDTH", 50, {}, "roi"},
    {"ROI_MAX_HEIGHT", 10, {}, "roi"},
    {"ROI_MIN_SNR", 10000, {}, "roiStatus"},
    {"ENERGY_PER_ROW", 0.5, {}, "centroid"},
    {"BEAM_ENERGY", 1000, {{"ENERGY_PER_ROW", 0.5}}, "centroid"},
    {"ENERGY_REFERENCE_ROW", 100, {{"ENERGY_PER_ROW", 0.5}}, "centroid"},
    {"ENERGY_DIRECTION", -1, {}, "energyLoss"},
    {"REFERENCE_STRATEGY", 1, {}, "age"},
    {"SPREAD_MATCH", 0, {{"SPREAD_CONSTANT", 5}}, "spreadPower"},
    {"SPREAD_CONSTANT", 5, {{"SPREAD_MATCH", 0}}, "spreadPower"},
    {"SATURATION_LEVEL", 1000, {}, "saturated"},
};

/* Rows that act in the plugin alone, and the tests that show each one's effect there. */
const std::set<std::string> pluginRows = {
    "ROI_VERTICAL_SLICE", // plugin tests: the published slice's row profiles
    "REFERENCE_COUNT",    // plugin tests: a capture takes that many frames
    "PDX_MAX_AGE",        // PluginBeamTest: packets older than the limit give no beam data
    "IMAGE_PERIOD",       // plugin tests: images published at most once a period
};

} // namespace

TEST(SettingEffect, EveryRowOfTheTableIsCoveredHereOrActsInThePluginAlone)
{
    int count = 0;
    const soran::Setting *table = soran::settings(count);
    std::set<std::string> covered;
    for (const Effect &e : effects)
        covered.insert(e.name);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(table[i].name);
        if (table[i].use == soran::SettingUse::Analysis)
            EXPECT_EQ(covered.count(table[i].name), 1u) << "a setting of the analysis needs a case below";
        else
            EXPECT_EQ(pluginRows.count(table[i].name), 1u) << "a setting of the plugin needs a test of its effect";
    }
    EXPECT_EQ(covered.size(), sizeof effects / sizeof effects[0]) << "one case per setting";
}

TEST(SettingEffect, EverySettingOfTheAnalysisChangesTheRecordOfAFrame)
{
    FrameRun start;
    const Fields startFields = fieldsOf(start.analyse());
    // The baseline analyses the frame through the comparison with its references.
    ASSERT_EQ(startFields.at("ok")[0], 1.0);
    ASSERT_EQ(startFields.at("lasingStatus")[0], LASING_OK);
    ASSERT_EQ(startFields.at("power")[0], 1.0);
    for (const Effect &e : effects) {
        SCOPED_TRACE(e.name);
        FrameRun baseline, changed;
        for (const auto &g : e.given) {
            ASSERT_TRUE(baseline.write(g.first, g.second)) << g.first;
            ASSERT_TRUE(changed.write(g.first, g.second)) << g.first;
        }
        ASSERT_TRUE(changed.write(e.name, e.value));
        const Fields before = e.given.empty() ? startFields : fieldsOf(baseline.analyse());
        const std::set<std::string> names = differing(before, fieldsOf(changed.analyse()));
        std::string changedNames;
        for (const std::string &n : names)
            changedNames += " " + n;
        EXPECT_EQ(names.count(e.field), 1u) << "the setting changes " << e.field << "; it changed:" << changedNames;
    }
}
