/* The plugin's results PV in the example IOC built with pvxs, read by a pvxs client of
 * this process on loopback (the test's network namespace): each field described as its
 * record describes it; at 120 frames a second a pipelined monitor with a queue gets every
 * frame the plugin finished, in order, each update one frame's; and the updates of frames
 * the TIFF writer saved hold what soran-analyze gives for those files. An IOC built
 * without pvxs skips. */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pvxs/client.h>
#include <pvxs/data.h>

#include "AnalyzeJson.h"
#include "NetNamespace.h"
#include "OperatorSupport.h"
#include "PvaRig.h"

using namespace operatorview;
using namespace analyzejson;

namespace {

/* The plugin's record prefix (namespace soran is the library's). */
const std::string &plugin = operatorview::soran;
const std::string resultsPV = plugin + "Results";
/* The structure's own fields; every other one is an output. */
const std::vector<std::string> headerFields = {"timeStamp", "pulseId", "uniqueId", "frameCounter",
                                               "settingsGeneration"};

bool printed(const std::vector<std::string> &lines, const std::string &text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return line.find(text) != std::string::npos; });
}

std::vector<double> doubles(const pvxs::Value &v, const std::string &field)
{
    const auto a = v[field + ".value"].as<pvxs::shared_array<const double>>();
    return std::vector<double>(a.begin(), a.end());
}

class ResultsPv : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_EXAMPLE_IOC();
        ioc.reset(new Ioc(dir, "ioc.log"));
        ASSERT_TRUE(ioc->ready());
        if (!printed(ioc->ioc().startupLines(), "PVXS QSRV2 is loaded"))
            GTEST_SKIP() << "the example IOC was built without pvxs (WITH_PVXS=NO): Channel Access only";
        pvxs::client::Config config;
        config.addressList = {"127.0.0.1"};
        config.autoAddrList = false;
        client.reset(new pvxs::client::Context(config.build()));
    }
    void TearDown() override
    {
        if (client)
            client->close();
    }
    pvxs::Value get() { return client->get(resultsPV).exec()->wait(10.0); }
    TempDir dir;
    std::unique_ptr<Ioc> ioc;
    std::unique_ptr<pvxs::client::Context> client;
};

TEST_F(ResultsPv, EachFieldIsDescribedAsItsRecordDescribesIt)
{
    EXPECT_TRUE(printed(ioc->ioc().startupLines(), "NDSORANResultsPV: the results of SORAN1 are served as " +
                                                       resultsPV));
    const pvxs::Value v = get();
    int outputs = 0;
    for (const pvxs::Value &field : v.ichildren()) {
        const std::string name = v.nameOf(field);
        if (std::find(headerFields.begin(), headerFields.end(), name) != headerFields.end())
            continue;
        SCOPED_TRACE(name);
        ++outputs;
        // The input record of the output (an mbbi where a status has one beside others).
        const modfiles::Record *record = nullptr;
        for (const modfiles::Record *r : module().db.withDrvInfo(name))
            if (r->has("INP") && (!record || r->type == "mbbi"))
                record = r;
        ASSERT_NE(record, nullptr) << "no record reads " << name;
        EXPECT_EQ(field["display.description"].as<std::string>(), record->field("DESC"));
        if (record->type == "mbbi") {
            const auto choices = field["value.choices"].as<pvxs::shared_array<const std::string>>();
            static const char *const states[] = {"ZRST", "ONST", "TWST", "THST", "FRST", "FVST", "SXST", "SVST",
                                                 "EIST", "NIST", "TEST", "ELST", "TVST", "TTST", "FTST", "FFST"};
            ASSERT_LE(choices.size(), 16u);
            for (size_t i = 0; i < 16; ++i)
                EXPECT_EQ(i < choices.size() ? choices[i] : "", record->field(states[i])) << states[i];
        } else {
            EXPECT_EQ(field["display.units"].as<std::string>(), record->field("EGU"));
        }
    }
    // Every per-frame output but the two ROI images, and the frame's five beam-data results.
    EXPECT_EQ(outputs, 65);
    const std::string report = ioc->ioc().command("soranPvaReport").at(0);
    EXPECT_NE(report.find(resultsPV + ": 65 fields"), std::string::npos) << report;
}

TEST_F(ResultsPv, APipelinedMonitorGetsEveryFrameAt120PerSecondEachUpdateOneFramesResults)
{
    // Every frame the plugin takes goes on to the TIFF writer while it is enabled:
    // frame_0.tif (the background), frame_1.tif (the reference), frame_2.tif, ...
    ASSERT_TRUE(ioc->put(plugin + "ROIArraySlices", 16) && ioc->put(plugin + "StrengthParam", 2.5) &&
                ioc->put(plugin + "UseCharge", 1) &&
                ioc->put(plugin + "Charge", 250) && ioc->put(plugin + "EnableWaveforms", 1) &&
                ioc->put(plugin + "ImagePeriod", 0));
    ASSERT_TRUE(ioc->saveEveryFrame(dir));
    ASSERT_TRUE(ioc->put(cam + "SimSeed", 7));
    ASSERT_TRUE(ioc->backgroundAndReference()); // frames 0, 1, 2
    ASSERT_TRUE(ioc->saveFrames(false) && ioc->put(cam + "SimLasingOn", 1) &&
                ioc->put(cam + "AcquirePeriod", 1.0 / 120));

    Updates updates;
    auto sub = client->monitor(resultsPV)
                   .pvRequest("record[pipeline=true,queueSize=64]")
                   .event(updates.collector())
                   .exec();
    ASSERT_TRUE(updates.waitUntil([](const std::deque<pvxs::Value> &v) { return !v.empty(); }, 10.0))
        << updates.error();
    const int32_t before = updates.values().front()["frameCounter"].as<int32_t>();
    const double droppedBefore = ioc->number(plugin + "DroppedArrays_RBV");

    // 1,000 frames at 120 a second: every one the plugin finished reaches the monitor.
    constexpr int kFrames = 1000;
    ASSERT_TRUE(ioc->acquire(kFrames));
    const int finished = static_cast<int>(ioc->number(plugin + "FrameCounter_RBV")) - before;
    const double dropped = ioc->number(plugin + "DroppedArrays_RBV") - droppedBefore;
    EXPECT_EQ(finished + dropped, kFrames);
    ASSERT_TRUE(updates.waitForFrame(before + finished, 20.0)) << updates.error();
    const std::deque<pvxs::Value> got = updates.values();
    ASSERT_EQ(got.size(), static_cast<size_t>(finished) + 1) << "the value on subscribing, then every frame";
    int64_t lastUnique = got[0]["uniqueId"].as<int64_t>();
    for (int n = 1; n <= finished; ++n) {
        const pvxs::Value &u = got[static_cast<size_t>(n)];
        SCOPED_TRACE("update " + std::to_string(n));
        ASSERT_EQ(u["frameCounter"].as<int32_t>(), before + n);
        // The camera numbers its frames: unique ids rise by one but for the frames the
        // plugin's queue dropped; the pulse id is the camera's for that frame.
        const int64_t unique = u["uniqueId"].as<int64_t>();
        ASSERT_GT(unique, lastUnique);
        lastUnique = unique;
        EXPECT_EQ(u["pulseId"].as<int64_t>(), (unique - 1) & 0x1FFFF);
        // One frame's results: the ROI's size is its corners', every per-slice series
        // has the slice count's length, the frame analysed and compared without alarm.
        ASSERT_EQ(u["ROI_ARRAY_STATUS.value.index"].as<int32_t>(), 0);
        EXPECT_EQ(u["ROI_ARRAY_SIZE0.value"].as<int32_t>(),
                  u["ROI_BOTTOM_RIGHT_X.value"].as<int32_t>() - u["ROI_TOP_LEFT_X.value"].as<int32_t>() + 1);
        EXPECT_EQ(u["ROI_ARRAY_SIZE1.value"].as<int32_t>(),
                  u["ROI_BOTTOM_RIGHT_Y.value"].as<int32_t>() - u["ROI_TOP_LEFT_Y.value"].as<int32_t>() + 1);
        for (const char *series : {"SLICE_TIME", "SLICE_CENTROID_ROWS", "ENERGY_LOSS_ROWS", "POWER_LOSS_ROWS"})
            EXPECT_EQ(doubles(u, series).size(), 16u) << series;
        EXPECT_EQ(u["SLICE_CENTROID_ROWS.alarm.severity"].as<int32_t>(), 0);
        EXPECT_EQ(u["LASING_STATUS.value.index"].as<int32_t>(), 0);
        // The calibrated set is not in use: marked, empty.
        EXPECT_EQ(u["SLICE_CENTROID.alarm.severity"].as<int32_t>(), 3);
        EXPECT_EQ(u["SLICE_CENTROID.alarm.message"].as<std::string>(), "units not in use");
        EXPECT_TRUE(doubles(u, "SLICE_CENTROID").empty());
    }
    pvxs::client::SubscriptionStat stat;
    sub->stats(stat);
    EXPECT_EQ(stat.nSrvSquash, 0u);

    // The same at full rate with the TIFF writer on: the updates of those frames hold
    // what soran-analyze gives for the saved files.
    constexpr int kSaved = 8;
    ASSERT_TRUE(ioc->saveFrames(true) && ioc->acquire(kSaved));
    const int files = 3 + kSaved;
    ASSERT_TRUE(ioc->waitForSavedFrames(files));
    const int32_t last = static_cast<int32_t>(ioc->number(plugin + "FrameCounter_RBV"));
    ASSERT_TRUE(updates.waitForFrame(last, 20.0)) << updates.error();
    const std::deque<pvxs::Value> all = updates.values();
    ASSERT_GE(all.size(), static_cast<size_t>(kSaved));
    const std::vector<pvxs::Value> saved(all.end() - kSaved, all.end());

    std::vector<Json> lines;
    ASSERT_TRUE(analyseSavedFrames(dir, 16, {"STRENGTH_PARAM=2.5"}, 3, files, lines));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kSaved) + 1) << "the reference, then every frame";
    for (int f = 0; f < kSaved; ++f) {
        SCOPED_TRACE("saved frame " + std::to_string(f));
        const pvxs::Value &u = saved[static_cast<size_t>(f)];
        const Json &line = lines[static_cast<size_t>(f) + 1];
        EXPECT_EQ(u["frameCounter"].as<int32_t>(), last - kSaved + 1 + f);
        EXPECT_EQ(u["ROI_ARRAY_STATUS.value.index"].as<double>(), line["roi_status"].value());
        EXPECT_EQ(u["ROI_TOP_LEFT_X.value"].as<double>(), line["roi"]["top_left"].items.at(0).value());
        EXPECT_EQ(u["ROI_TOP_LEFT_Y.value"].as<double>(), line["roi"]["top_left"].items.at(1).value());
        EXPECT_EQ(u["ROI_BOTTOM_RIGHT_X.value"].as<double>(), line["roi"]["bottom_right"].items.at(0).value());
        EXPECT_EQ(u["ROI_BOTTOM_RIGHT_Y.value"].as<double>(), line["roi"]["bottom_right"].items.at(1).value());
        EXPECT_TRUE(same(u["ROI_SNR.value"].as<double>(), line["signal_to_noise"].value()));
        EXPECT_TRUE(same(u["PULSE_ENERGY_LOSS_ROWS.value"].as<double>(), line["loss_pulse_energy"].value()));
        // The first slices of the series.
        const struct {
            const char *field, *key;
        } series[] = {{"SLICE_CENTROID_ROWS", "centroid"}, {"ENERGY_LOSS_ROWS", "energy_loss"},
                      {"POWER_LOSS_ROWS", "loss_power"}};
        for (const auto &s : series) {
            const std::vector<double> pv = doubles(u, s.field), tool = line[s.key].values();
            ASSERT_EQ(pv.size(), tool.size()) << s.field;
            for (size_t i = 0; i < 4 && i < pv.size(); ++i)
                EXPECT_TRUE(same(pv[i], tool[i])) << s.field << "[" << i << "]: PV " << pv[i] << ", soran-analyze "
                                                  << tool[i];
        }
    }
}

TEST_F(ResultsPv, AFrameCarriesItsStatusesAndMarksWhatItDidNotProduce)
{
    ASSERT_TRUE(ioc->put(plugin + "UseCharge", 1) && ioc->put(plugin + "Charge", 250) &&
                ioc->put(plugin + "EnableWaveforms", 1) && ioc->backgroundAndReference());
    Updates updates;
    auto sub = client->monitor(resultsPV)
                   .pvRequest("record[pipeline=true,queueSize=16]")
                   .event(updates.collector())
                   .exec();
    ASSERT_TRUE(updates.waitUntil([](const std::deque<pvxs::Value> &v) { return !v.empty(); }, 10.0));
    const struct {
        const char *what;
        int beam, waveforms;
        int32_t roiStatus; /* ROI_ARRAY_STATUS */
        const char *sliceMessage, *scalarMessage; /* SLICE_CENTROID_ROWS's, ROI_SNR's alarm */
    } cases[] = {
        {"beam on, waveforms on", 1, 1, 0, "", ""},
        {"beam on, waveforms off", 1, 0, 0, "waveforms off", ""},
        {"beam off: no ROI", 0, 1, 6, "not produced", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ioc->put(cam + "SimBeamOn", c.beam) && ioc->put(plugin + "EnableWaveforms", c.waveforms) &&
                    ioc->acquire(1));
        const int32_t frame = static_cast<int32_t>(ioc->number(plugin + "FrameCounter_RBV"));
        ASSERT_TRUE(updates.waitForFrame(frame, 10.0)) << updates.error();
        const pvxs::Value u = updates.values().back();
        // The statuses, produced by every analysed frame, say what happened.
        EXPECT_EQ(u["ROI_ARRAY_STATUS.value.index"].as<int32_t>(), c.roiStatus);
        EXPECT_EQ(u["ROI_ARRAY_STATUS.alarm.severity"].as<int32_t>() == 0, c.roiStatus == 0);
        EXPECT_EQ(u["ROI_SNR.alarm.message"].as<std::string>(), c.scalarMessage);
        const bool produced = std::string(c.sliceMessage).empty();
        EXPECT_EQ(u["SLICE_CENTROID_ROWS.alarm.message"].as<std::string>(), c.sliceMessage);
        EXPECT_EQ(u["SLICE_CENTROID_ROWS.alarm.severity"].as<int32_t>(), produced ? 0 : 3);
        EXPECT_EQ(doubles(u, "SLICE_CENTROID_ROWS").size(), produced ? 20u : 0u);
        // Without an ROI nothing after it: the ROI's corners not produced.
        EXPECT_EQ(u["ROI_TOP_LEFT_X.alarm.severity"].as<int32_t>(), c.roiStatus == 0 ? 0 : 3);
        // The charge of the setting (USE_CHARGE 1): no e-beam packet looked up; the
        // gas detector's looked up for every frame (none came: NaN).
        EXPECT_EQ(u["PDX_CHARGE.alarm.severity"].as<int32_t>(), 3);
        EXPECT_EQ(u["PDX_GDET.alarm.severity"].as<int32_t>(), 0);
        EXPECT_TRUE(std::isnan(u["PDX_GDET.value"].as<double>()));
    }
}

} // namespace
