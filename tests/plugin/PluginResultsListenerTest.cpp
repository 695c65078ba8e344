/* A listener of every frame's results (SORANFrameResults.h), as the pvAccess part
 * listens: called once per finished frame, without the port lock, with the frame's
 * values as its parameters then hold them, what the frame did not produce marked, and
 * FRAME_COUNTER as the frame sets it. (These tests run under ThreadSanitizer too.) */
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <alarm.h>
#include <asynDriver.h>

#include "PluginTestSupport.h"
#include "SORANFrameResults.h"

using namespace plugintest;

namespace {

/* One call of the listener: the header, some results by name, and whether another
 * thread could take the plugin's port lock meanwhile. */
struct Heard {
    soran::FrameResultsHeader header;
    bool portLockFree = false;
    bool snrProduced = false, centroidProduced = false;
    double snr = NAN;
    epicsInt32 roiStatus = -1;
    int centroidSeverity = -1, centroidStatus = -1;
    size_t centroidCount = 0;
};

class Listener : public soran::FrameResultsListener {
public:
    explicit Listener(asynPortDriver &port) : _port(port) {}
    void frameResults(const soran::FrameResultsHeader &header, const std::vector<soran::FrameResult> &results) override
    {
        Heard h;
        h.header = header;
        // The port lock, from another thread: free while the frame thread is here.
        auto taken = std::make_shared<std::promise<void>>();
        std::future<void> took = taken->get_future();
        asynPortDriver &port = _port;
        std::thread other([taken, &port] {
            port.lock();
            port.unlock();
            taken->set_value();
        });
        h.portLockFree = took.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        for (const soran::FrameResult &r : results) {
            const std::string name = r.name;
            if (name == SORAN_RoiSNRString) {
                h.snr = r.number;
                h.snrProduced = r.produced;
            } else if (name == SORAN_RoiStatusString) {
                h.roiStatus = r.integer;
            } else if (name == SORAN_SliceCentroidRowsString) {
                h.centroidProduced = r.produced;
                h.centroidSeverity = r.alarmSeverity;
                h.centroidStatus = r.alarmStatus;
                h.centroidCount = r.count;
            }
        }
        // Where the frame thread held the lock, the other thread gets it once the frame
        // is published; it is joined at the end.
        std::lock_guard<std::mutex> guard(_lock);
        _heard.push_back(h);
        _others.push_back(std::move(other));
    }
    std::vector<Heard> heard()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _heard;
    }
    ~Listener() override
    {
        for (std::thread &t : _others)
            t.join();
    }

private:
    asynPortDriver &_port;
    std::mutex _lock;
    std::vector<Heard> _heard;
    std::vector<std::thread> _others;
};

class ResultsListener : public PluginHarness {
protected:
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        analyseBandsAgainstAReference();
        if (HasFatalFailure())
            return;
        listener = std::make_shared<Listener>(*_plugin.get());
        std::string why;
        ASSERT_TRUE(soran::listenToFrameResults(_pluginName.c_str(), listener, &why)) << why;
    }
    void TearDown() override
    {
        PluginHarness::TearDown();
        listener.reset();
    }
    std::shared_ptr<Listener> listener;
};

TEST_F(ResultsListener, HearsEveryFrameOutsideThePortLockWithItsValuesAndMarks)
{
    const epicsInt32 before = intValue(SORAN_FrameCounterString);
    // A frame with the band, one without a beam (its analysis fails: nothing after the
    // seed), one with the band and the waveforms off.
    publish(standardBand());
    const double snr = doubleValue(SORAN_RoiSNRString);
    publish(flatImage(160, 120, 0));
    ASSERT_EQ(0, writeInt(SORAN_EnableWaveformsString, 0));
    publish(standardBand());
    const std::vector<Heard> heard = listener->heard();
    ASSERT_EQ(heard.size(), 3u);
    for (size_t i = 0; i < heard.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(heard[i].portLockFree);
        EXPECT_EQ(heard[i].header.frameCounter, before + 1 + static_cast<epicsInt32>(i));
        EXPECT_TRUE(heard[i].header.analysed);
    }
    EXPECT_EQ(intValue(SORAN_FrameCounterString), heard.back().header.frameCounter);
    // The band: analysed, its value that of the parameter, the series of 20 slices.
    EXPECT_EQ(heard[0].roiStatus, 0);
    EXPECT_TRUE(heard[0].snrProduced);
    EXPECT_EQ(heard[0].snr, snr);
    EXPECT_TRUE(heard[0].centroidProduced);
    EXPECT_EQ(heard[0].centroidCount, 20u);
    EXPECT_EQ(heard[0].centroidSeverity, epicsSevNone);
    EXPECT_TRUE(heard[0].header.waveforms);
    // No beam: the status says so, the slices' results are not produced (INVALID, UDF).
    EXPECT_NE(heard[1].roiStatus, 0);
    EXPECT_FALSE(heard[1].centroidProduced);
    EXPECT_EQ(heard[1].centroidSeverity, epicsSevInvalid);
    EXPECT_EQ(heard[1].centroidStatus, epicsAlarmUDF);
    // Waveforms off: the scalars produced, no array.
    EXPECT_EQ(heard[2].roiStatus, 0);
    EXPECT_TRUE(heard[2].snrProduced);
    EXPECT_FALSE(heard[2].centroidProduced);
    EXPECT_FALSE(heard[2].header.waveforms);
}

TEST_F(ResultsListener, TheLayoutNamesEveryResultOnceAndAPortOfNoPluginIsRefused)
{
    std::vector<soran::FrameResult> layout;
    std::string why;
    ASSERT_TRUE(soran::frameResultsLayout(_pluginName.c_str(), layout, &why)) << why;
    std::set<std::string> names;
    for (const soran::FrameResult &r : layout)
        EXPECT_TRUE(names.insert(r.name).second) << r.name << " twice";
    // Every per-frame output but the two ROI images, and five of beam data.
    EXPECT_EQ(layout.size(), 65u);
    EXPECT_EQ(names.count(SORAN_RoiArrayDataString), 0u);
    EXPECT_EQ(names.count(SORAN_PdxGDETMatchString), 1u);
    EXPECT_FALSE(soran::frameResultsLayout(_sourceName.c_str(), layout, &why));
    EXPECT_EQ(why, "no SORAN plugin has the port \"" + _sourceName + "\"");
    EXPECT_FALSE(soran::listenToFrameResults("NoSuchPort", listener, &why));
    EXPECT_EQ(why, "no SORAN plugin has the port \"NoSuchPort\"");
    // A port that is no asynPortDriver at all (its driver's data is an int): refused, its
    // data never taken for a plugin.
    static int notADriver = 0;
    static asynCommon common = {[](void *, FILE *, int) {},
                                [](void *, asynUser *pasynUser) {
                                    pasynManager->exceptionConnect(pasynUser);
                                    return asynSuccess;
                                },
                                [](void *, asynUser *pasynUser) {
                                    pasynManager->exceptionDisconnect(pasynUser);
                                    return asynSuccess;
                                }};
    static asynInterface iface = {asynCommonType, &common, &notADriver};
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(asynSuccess, pasynManager->registerPort("ResultsListenerBarePort", 0, 1, 0, 0));
        ASSERT_EQ(asynSuccess, pasynManager->registerInterface("ResultsListenerBarePort", &iface));
        registered = true;
    }
    EXPECT_FALSE(soran::frameResultsLayout("ResultsListenerBarePort", layout, &why));
    EXPECT_EQ(why, "no SORAN plugin has the port \"ResultsListenerBarePort\"");
}

} // namespace
