/* The frame path analyses without the port lock while writers go on: settings, slice
 * counts, file reads and one-shot commands written while frames are analysed at full
 * rate. Every frame's results come from one settings generation and one stored
 * background, and no command is lost. (These tests run under ThreadSanitizer too.) */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <NDAttribute.h>
#include <NDAttributeList.h>
#include <asynPortClient.h>
#include <epicsGuard.h>

#include "BeamTestSupport.h"
#include "PluginTestSupport.h"

using namespace plugintest;

namespace {

/* What a frame passed on says of itself, read from the attributes it carries (the
 * parameters as the frame left them). */
struct FrameRecord {
    int generation = -1;
    int status = -1;
    int height = -1;
    double snr = 0.0;
    std::string background;
};

/* The attributes every frame carries: the settings generation, the ROI status and
 * height, the signal-to-noise ratio at the seed and the background's source. */
const char *const ATTRIBUTES =
    "<Attributes>"
    "<Attribute name=\"G\" type=\"PARAM\" source=\"SETTINGS_GENERATION\" datatype=\"INT\"/>"
    "<Attribute name=\"S\" type=\"PARAM\" source=\"ROI_ARRAY_STATUS\" datatype=\"INT\"/>"
    "<Attribute name=\"H\" type=\"PARAM\" source=\"ROI_ARRAY_SIZE1\" datatype=\"INT\"/>"
    "<Attribute name=\"N\" type=\"PARAM\" source=\"ROI_SNR\" datatype=\"DOUBLE\"/>"
    "<Attribute name=\"B\" type=\"PARAM\" source=\"BACKGROUND_SOURCE\" datatype=\"STRING\"/>"
    "</Attributes>";

class FrameThread : public PluginHarness {
protected:
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(writeTiff16(_dir.file("dark.tif"), flatImage(160, 120, 0)));
        ASSERT_TRUE(writeTiff16(_dir.file("grey.tif"), flatImage(160, 120, 100)));
        analyseWithTheChargeSetting(true);
        useBandTuning();
        ASSERT_EQ(asynSuccess, writeFile(SORAN_BackgroundLoadFileNameString, _dir.file("dark.tif")));
        ASSERT_EQ(asynSuccess, writeString(NDAttributesFileString, ATTRIBUTES));
        ASSERT_EQ(asynSuccess, writeInt(NDArrayCallbacksString, 1));
        _output.reset(new asynGenericPointerClient(_pluginName.c_str(), 0, NDArrayDataString));
        ASSERT_EQ(asynSuccess, _output->registerInterruptUser(&record, this));
    }
    void TearDown() override
    {
        stopFrames();
        _output.reset();
        for (NDArray *kept : _kept)
            kept->release();
        PluginHarness::TearDown();
    }
    /* The plugin's callback thread, its port lock held. Every frame passed on is kept
     * until the end, so that no copy's buffer comes back as a camera frame (pool
     * buffers that trade places lock their attribute lists in both orders). */
    static void record(void *pvt, asynUser *, void *pointer)
    {
        auto *self = static_cast<FrameThread *>(pvt);
        NDArray *array = static_cast<NDArray *>(pointer);
        array->reserve();
        FrameRecord r;
        NDAttributeList *list = array->pAttributeList;
        if (NDAttribute *a = list->find("G"))
            a->getValue(NDAttrInt32, &r.generation);
        if (NDAttribute *a = list->find("S"))
            a->getValue(NDAttrInt32, &r.status);
        if (NDAttribute *a = list->find("H"))
            a->getValue(NDAttrInt32, &r.height);
        if (NDAttribute *a = list->find("N"))
            a->getValue(NDAttrFloat64, &r.snr);
        if (NDAttribute *a = list->find("B"))
            a->getValue(r.background);
        std::lock_guard<std::mutex> guard(self->_mutex);
        self->_kept.push_back(array);
        self->_frames.push_back(r);
    }
    /* Frames of the standard band published back to back from another thread until
     * stopFrames, as a camera at full rate does (frames the queue cannot take are
     * dropped). */
    void startFrames()
    {
        _publisher = std::thread([this] {
            for (epicsUInt32 i = 0; !_stop; ++i) {
                NDArray *frame = allocFrame(160, 120, NDUInt16);
                if (!frame)
                    break;
                const Image band = standardBand();
                std::copy(band.pixels.begin(), band.pixels.end(), static_cast<epicsUInt16 *>(frame->pData));
                frame->pAttributeList->clear();
                _source->publish(frame, epicsTimeStamp{100, i});
            }
        });
    }
    void stopFrames()
    {
        _stop = true;
        if (_publisher.joinable())
            _publisher.join();
    }
    /* After stopFrames: waits until every frame queued has been processed (none in the
     * queue, every frame begun also finished). */
    void drain()
    {
        const bool drained = waitFor([&] {
            epicsInt32 free = 0, size = -1, begun = 0, finished = -1;
            return readInt(NDPluginDriverQueueFreeString, free) == asynSuccess &&
                   readInt(NDPluginDriverQueueSizeString, size) == asynSuccess && free == size &&
                   readInt(NDArrayCounterString, begun) == asynSuccess &&
                   readInt(SORAN_FrameCounterString, finished) == asynSuccess && begun == finished;
        });
        ASSERT_TRUE(drained);
    }
    /* One frame more once drained, waited for. */
    void oneMoreFrame()
    {
        const epicsInt32 finished = intValue(SORAN_FrameCounterString);
        NDArray *frame = allocFrame(160, 120, NDUInt16);
        ASSERT_NE(nullptr, frame);
        const Image band = standardBand();
        std::copy(band.pixels.begin(), band.pixels.end(), static_cast<epicsUInt16 *>(frame->pData));
        ASSERT_EQ(asynSuccess, _source->publish(frame, epicsTimeStamp{200, 0}));
        ASSERT_TRUE(waitFor([&] { return intValue(SORAN_FrameCounterString) == finished + 1; }));
    }
    std::vector<FrameRecord> frames()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _frames;
    }

    TempDir _dir;
    std::unique_ptr<asynGenericPointerClient> _output;
    std::mutex _mutex;
    std::vector<NDArray *> _kept;
    std::vector<FrameRecord> _frames;
    std::thread _publisher;
    std::atomic<bool> _stop{false};
};

TEST_F(FrameThread, EveryFrameHasTheSettingsOfOneGenerationAndOneBackground)
{
    // Settings, slice counts and background files written while frames are analysed:
    // ROI_EXTRA_Y 0 or 10 gives the band's ROI 25 or 45 rows; the dark (0) or grey (100)
    // background lowers the beam at the seed by 0 or 100 counts. Each accepted setting
    // write makes one more generation, and the writes here are the only ones.
    // A frame first, to learn the generation of the settings so far.
    publish(standardBand());
    const int start = intValue(SORAN_SettingsGenerationString);
    std::map<int, int> extraOf{{start, 0}};
    int generation = start, extra = 0, writes = 0;
    startFrames();
    while (writes < 200 || frames().size() < 100) {
        extra = extra ? 0 : 10;
        ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiExtraYString, extra));
        extraOf[++generation] = extra;
        ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, writes % 2 ? 20 : 16));
        extraOf[++generation] = extra;
        // A background file read by the file thread, handed over between frames (a
        // write refused while 16 wait is no fault of the frames).
        writeString(SORAN_BackgroundLoadFileNameString, _dir.file(writes % 2 ? "dark.tif" : "grey.tif"));
        ++writes;
    }
    stopFrames();
    drain();
    waitForFiles();

    const std::vector<FrameRecord> seen = frames();
    ASSERT_GE(seen.size(), 100u);
    std::map<std::string, std::set<double>> snrOf;
    std::set<int> generations;
    for (const FrameRecord &r : seen) {
        // The frames the seed made fail (none should) would carry an earlier frame's ROI.
        ASSERT_EQ(0, r.status);
        ASSERT_TRUE(extraOf.count(r.generation)) << r.generation;
        EXPECT_EQ(BAND_H + 2 * extraOf[r.generation], r.height) << "generation " << r.generation;
        snrOf[r.background].insert(r.snr);
        generations.insert(r.generation);
    }
    EXPECT_GE(generations.size(), 3u) << "the writes landed between frames";
    // One signal-to-noise ratio per background, the grey one's lower ("dark.tif"
    // sorts first).
    ASSERT_EQ(2u, snrOf.size());
    for (const auto &b : snrOf)
        EXPECT_EQ(1u, b.second.size()) << b.first;
    const double dark = *snrOf.begin()->second.begin(), grey = *snrOf.rbegin()->second.begin();
    EXPECT_GT(dark, grey);
}

TEST_F(FrameThread, ACommandWrittenWhileAFrameIsAnalysedIsCarriedOutByTheNext)
{
    // PROCESS_REFERENCE written again as soon as a frame has carried out the last one,
    // while frames come at full rate: every command is carried out once (a frame clears
    // only the command it read). Reference captures (SAVE_REFERENCE) come in between,
    // each alone (a frame that captures drops a PROCESS_REFERENCE it carries).
    captureAndAnalyseReference(standardBand());
    ArrayLog<epicsInt64> &analyses = watchInt64(SORAN_RefROIStatusCounterString);
    auto total = [&] {
        epicsInt64 n = 0;
        for (epicsInt64 count : analyses.last().data)
            n += count;
        return n;
    };
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(standardBand());
    const epicsInt64 before = total();
    ASSERT_EQ(2, before);
    startFrames();
    int written = 0, captures = 0;
    while (written < 40) {
        if (intValue(SORAN_ProcessReferenceString) != 0 || intValue(SORAN_SaveReferenceString) != 0)
            continue;
        if ((written + captures) % 5 == 4) {
            ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
            ++captures;
        } else {
            ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
            ++written;
        }
    }
    stopFrames();
    drain();
    // The last command, should it still wait, goes with one more frame.
    if (intValue(SORAN_ProcessReferenceString) != 0 || intValue(SORAN_SaveReferenceString) != 0)
        oneMoreFrame();
    ASSERT_EQ(0, intValue(SORAN_ProcessReferenceString));
    EXPECT_EQ(written, total() - before) << "reference analyses, one per command";
}

TEST_F(FrameThread, FileOperationsBeyondTheQueueAreRefusedAndTheRestAreDone)
{
    // While the plugin's lock is held (as a writer holds it), the file thread cannot
    // take the operations: 16 wait, the 17th is refused.
    std::vector<asynStatus> statuses;
    std::string refusal, messageAtRefusal;
    {
        epicsGuard<asynPortDriver> guard(*_plugin);
        for (int i = 0; i < 17; ++i) {
            const std::string name = _dir.file(i % 2 ? "dark.tif" : "grey.tif");
            asynUser *user = pasynManager->createAsynUser(nullptr, nullptr);
            ASSERT_EQ(asynSuccess, pasynManager->connectDevice(user, _pluginName.c_str(), 0));
            int index = -1;
            ASSERT_EQ(asynSuccess, _plugin->findParam(SORAN_BackgroundLoadFileNameString, &index));
            user->reason = index;
            size_t actual = 0;
            statuses.push_back(_plugin->writeOctet(user, name.c_str(), name.size(), &actual));
            if (statuses.back() != asynSuccess) {
                // Read as the plugin holds it: an asyn client here would take asyn's port
                // lock under the plugin's, the other way round from asyn's order.
                refusal = user->errorMessage;
                int message = -1;
                ASSERT_EQ(asynSuccess, _plugin->findParam(SORAN_FileStatusMessageString, &message));
                _plugin->getStringParam(message, messageAtRefusal);
            }
            pasynManager->disconnect(user);
            pasynManager->freeAsynUser(user);
        }
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(asynSuccess, statuses[i]) << i;
    EXPECT_EQ(asynError, statuses[16]);
    const std::string text = "cannot read background " + _dir.file("grey.tif") + ": 16 file operations are waiting, try again";
    ASSERT_FALSE(refusal.empty());
    EXPECT_EQ(text.substr(0, refusal.size()), refusal) << "as much as the request's error message holds";
    EXPECT_EQ(text, messageAtRefusal);
    waitForFiles();
    EXPECT_EQ(0, intValue(SORAN_FileStatusString));
    EXPECT_EQ("read " + _dir.file("dark.tif"), stringValue(SORAN_FileStatusMessageString)) << "the 16th";
}

} // namespace
