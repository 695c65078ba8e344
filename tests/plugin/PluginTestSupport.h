#ifndef SORAN_PLUGIN_TEST_SUPPORT_H
#define SORAN_PLUGIN_TEST_SUPPORT_H

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asynPortClient.h>
#include <epicsTypes.h>

#include "AsynPorts.h"
#include "Int64Clients.h"
#include "NDArraySource.h"
#include "NDPluginSORAN.h"
#include "TempDir.h"

namespace plugintest {

/* A 16-bit image made by a test, pixels row after row. */
struct Image {
    size_t w = 0;
    size_t h = 0;
    std::vector<epicsUInt16> pixels;

    epicsUInt16 at(size_t x, size_t y) const { return pixels[y * w + x]; }
    epicsUInt16 &at(size_t x, size_t y) { return pixels[y * w + x]; }
};

Image flatImage(size_t w, size_t h, epicsUInt16 value);

/*
 * A streaked band on a dark frame: level inside columns x0..x1 and rows y0..y1, and
 * peak along column cx and row cy inside the band, so that the brightest sampled
 * column and row are cx and cy.
 */
Image bandImage(size_t w, size_t h, size_t x0, size_t x1, size_t y0, size_t y1, epicsUInt16 level, size_t cx,
                size_t cy, epicsUInt16 peak);

/*
 * The scene most tests use: 160 x 120, band of 1000 over columns 40..120 and rows
 * 48..72, peak 2000 along column 80 and row 60, dark (0) elsewhere. With the start
 * tuning but no margins (scan intervals 10, 50 %, growth limits 1024; useBandTuning)
 * and a dark background the scans seed at (80, 60); the fill visits the lattice of that seed
 * (steps of 4) and accepts exactly the band's lattice points, whose edges 40, 120,
 * 48 and 72 lie on it: the ROI is (40, 48) .. (120, 72), 81 x 25 pixels.
 */
Image standardBand();
const int BAND_LEFT = 40, BAND_RIGHT = 120, BAND_TOP = 48, BAND_BOTTOM = 72;
const int BAND_W = 81, BAND_H = 25;
/* The plugin starts with 20 rows of margin above and below the region (ROI_EXTRA_Y 20)
 * and growth limits of 1024: the standard band's ROI is then (40, 28) .. (120, 92),
 * 81 x 65 pixels, the band in its rows 20 ... 44. */
const int START_ROI_TOP = BAND_TOP - 20, START_ROI_BOTTOM = BAND_BOTTOM + 20, START_ROI_H = BAND_H + 40;

/* TIFF files written and read with libtiff directly: 16-bit (or 8-bit) grey, one
 * sample per pixel, min-is-black, one row per strip. */
bool writeTiff16(const std::string &path, const Image &image);
bool writeTiff8(const std::string &path, size_t w, size_t h);
/* A file of two images: image (16-bit), then an 8-bit one of its size, which no reader
 * of this plugin takes. */
bool writeTiff16Then8(const std::string &path, const Image &image);
bool readTiff16(const std::string &path, Image &image);
bool fileExists(const std::string &path);

/* What the interrupt callbacks of one array client received; data is copied. */
template <class T> struct ArrayLog {
    struct Delivery {
        std::vector<T> data;
        const T *pointer;
        size_t count;
        epicsTimeStamp stamp;
        int alarmStatus = 0, alarmSeverity = 0; /* menuAlarmStat, menuAlarmSevr */
    };

    std::mutex mutex;
    std::vector<Delivery> deliveries;
    /* The order of deliveries over every log, shared by the logs of one harness
     * under orderMutex. */
    std::vector<std::string> *order = nullptr;
    std::mutex *orderMutex = nullptr;
    std::string name;

    /* The plugin's callback thread, port lock held. */
    static void callback(void *pvt, asynUser *pasynUser, T *data, size_t count)
    {
        auto *self = static_cast<ArrayLog *>(pvt);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->deliveries.push_back({std::vector<T>(data, data + count), data, count, pasynUser->timestamp,
                                    pasynUser->alarmStatus, pasynUser->alarmSeverity});
        if (self->order) {
            std::lock_guard<std::mutex> orderGuard(*self->orderMutex);
            self->order->push_back(self->name);
        }
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return deliveries.size();
    }
    Delivery last()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return deliveries.empty() ? Delivery{{}, nullptr, 0, {0, 0}, 0, 0} : deliveries.back();
    }
};

/* An alarm as asyn hands it to a client (menuAlarmStat, menuAlarmSevr). */
struct Alarm {
    int status = 0, severity = 0;
    bool operator==(const Alarm &o) const { return status == o.status && severity == o.severity; }
};
std::ostream &operator<<(std::ostream &os, const Alarm &a);

/* The values a scalar parameter's interrupt callbacks published, in order. */
template <class T> struct ValueLog {
    std::mutex mutex;
    std::vector<T> values;
    std::vector<int> severities; /* the alarm severity of each value */

    /* The thread that calls the parameter callbacks, port lock held. */
    static void callback(void *pvt, asynUser *pasynUser, T value)
    {
        auto *self = static_cast<ValueLog *>(pvt);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->values.push_back(value);
        self->severities.push_back(pasynUser->alarmSeverity);
    }
    std::vector<T> all()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return values;
    }
    std::vector<int> allSeverities()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return severities;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        values.clear();
        severities.clear();
    }
};

/*
 * One plugin fed by one test upstream port, both on ports of new names. The plugin is
 * built as NDSORANConfigure builds it (constructor, then start()), with queued
 * callbacks on its own thread; its receivers join on lo inside the test program's own
 * network namespace. ENABLE_CALLBACKS is written 1; nothing else is written. At the
 * end the clients go, then the plugin and its upstream are shut down through asyn
 * (which deletes them), in that order.
 */
class PluginHarness : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Parameters as records use them (clients, port lock taken by the client). A
     * parameter without a value, or another of the parameter library's own codes,
     * reads as asynError. */
    asynStatus writeInt(const char *drvInfo, epicsInt32 value);
    asynStatus readInt(const char *drvInfo, epicsInt32 &value);
    /* The value; a test failure (and -999999) when the parameter has none. */
    epicsInt32 intValue(const char *drvInfo);
    bool hasIntValue(const char *drvInfo);
    asynStatus writeDouble(const char *drvInfo, double value);
    asynStatus readDouble(const char *drvInfo, double &value);
    double doubleValue(const char *drvInfo);
    /* As above; error receives the error message the plugin gave the request (empty
     * when it gave none). */
    asynStatus writeInt(const char *drvInfo, epicsInt32 value, std::string &error);
    asynStatus writeDouble(const char *drvInfo, double value, std::string &error);
    asynStatus writeString(const char *drvInfo, const std::string &value);
    asynStatus writeString(const char *drvInfo, const std::string &value, std::string &error);
    /* A file-name write, and the file operation it queued, waited for: asynSuccess when
     * the plugin did it (FILE_STATUS 0); otherwise asynError, with error the write's
     * error message when the write itself was refused, else FILE_STATUS_MESSAGE. An
     * empty name (no operation) returns the write's status. */
    asynStatus writeFile(const char *drvInfo, const std::string &name);
    asynStatus writeFile(const char *drvInfo, const std::string &name, std::string &error);
    /* Waits until no file operation is queued or under way (FILE_STATUS is not 2). */
    void waitForFiles();
    std::string stringValue(const char *drvInfo);
    /* The alarm a parameter's clients get. */
    Alarm alarmOf(const char *drvInfo);

    /* Publishes one frame with these pixels (or of another type) and waits until the
     * plugin has processed it; none may have been dropped. */
    void publish(const Image &image, epicsTimeStamp ts);
    void publish(const Image &image);
    /* A frame from the upstream pool, shaped by the caller, published as it is. */
    NDArray *allocFrame(size_t w, size_t h, NDDataType_t type);
    void publishFrame(NDArray *frame, epicsTimeStamp ts);
    epicsTimeStamp lastStamp() const { return _lastStamp; }
    /* Frames that wait in the plugin's queue while it is busy: with the plugin's lock
     * held (as while it analyses a frame), each image is handed to its driverCallback
     * as the camera hands it (ids from the camera's sequence) and queued; then
     * whileQueued runs, still under the lock (a command written meanwhile, through
     * the plugin's own write functions as asyn calls them). The plugin processes the
     * frames once the lock is free; returns when it has. */
    void queueWhileBusy(const std::vector<Image> &images, const std::function<void()> &whileQueued);
    /* Writes as asyn writes them, for use while the plugin's lock is held. */
    asynStatus writeIntLocked(const char *drvInfo, epicsInt32 value);

    /* Registers an interrupt client; the log lives as long as the harness. An image
     * client (watchInt16) also writes IMAGE_PERIOD 0: the tests that watch images see
     * them with every frame that changes them (the tests of IMAGE_PERIOD write it back). */
    ArrayLog<epicsInt16> &watchInt16(const char *drvInfo);
    ArrayLog<epicsInt32> &watchInt32(const char *drvInfo);
    ArrayLog<epicsInt64> &watchInt64(const char *drvInfo); /* the 64-bit counters */
    ArrayLog<epicsFloat64> &watchFloat64(const char *drvInfo);
    /* Registers an interrupt client of a scalar parameter; the log lives as long as the
     * harness. */
    ValueLog<epicsInt32> &watchIntValue(const char *drvInfo);
    ValueLog<epicsFloat64> &watchDoubleValue(const char *drvInfo);

    /* Names of the array deliveries of the watched clients, in order. */
    std::vector<std::string> deliveryOrder();
    void clearDeliveryOrder();

    /* Writes the settings that make frames analysed and a dark background stored. */
    void storeDarkBackground(size_t w = 160, size_t h = 120);
    /* Frames analysed (ENABLE_AUTO_ROI 1) with the charge of CHARGE (USE_CHARGE 1), and
     * with the waveforms published when asked (ENABLE_WAVEFORMS 1). */
    void analyseWithTheChargeSetting(bool waveforms = false);
    /* The ROI of the standard band under useBandTuning: its corners and size. */
    void expectBandROI();
    /* frame captured as the reference and analysed (SAVE_REFERENCE, then
     * PROCESS_REFERENCE, each with a frame). */
    void captureAndAnalyseReference(const Image &frame);
    /* What most analyses start from: frames analysed with the charge setting and the
     * waveforms, useBandTuning, a dark background stored, the standard band captured
     * and analysed as the reference (REFERENCE_VALID 1). */
    void analyseBandsAgainstAReference();
    /* Writes ROI_EXTRA_Y 0: the ROI of the standard band is the band itself (its
     * edges lie on the fill's lattice), for tests that need its exact rows. */
    void useBandTuning();

    /* Frames the plugin has been through so far. */
    epicsInt32 processedFrames();

    std::string _sourceName;
    std::string _pluginName;
    asyntest::PortOwner<NDArraySource> _source;
    asyntest::PortOwner<NDPluginSORAN> _plugin;

private:
    std::string _previousInterface;
    epicsInt32 _published = 0;
    epicsTimeStamp _lastStamp = {0, 0};
    std::mutex _orderMutex;
    std::vector<std::string> _order;
    std::deque<std::unique_ptr<ArrayLog<epicsInt16>>> _int16Logs;
    std::deque<std::unique_ptr<ArrayLog<epicsInt32>>> _int32Logs;
    std::deque<std::unique_ptr<ArrayLog<epicsInt64>>> _int64Logs;
    std::deque<std::unique_ptr<ArrayLog<epicsFloat64>>> _float64Logs;
    std::deque<std::unique_ptr<ValueLog<epicsInt32>>> _intValueLogs;
    std::deque<std::unique_ptr<ValueLog<epicsFloat64>>> _doubleValueLogs;
    std::vector<std::unique_ptr<asynParamClient>> _clients;
    std::unique_ptr<asyntest::ProcessedFrames> _frames;
};

/* Threads of this process that are called name (a thread names itself once it
 * runs), or all of them for an empty name. */
int countThreads(const std::string &name);

} // namespace plugintest

#endif
