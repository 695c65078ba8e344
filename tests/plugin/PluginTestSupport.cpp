/*
 * Makes beam images, reads and writes them as TIFF files, and runs an upstream port and a plugin
 * as a pair for the tests. An image is copied into a frame from the upstream's pool and delivered
 * to the plugin; the harness then waits until the number of processed frames reaches its own
 * running count of published ones. Single parameter values go through short-lived asyn clients,
 * while the watches keep clients registered whose callbacks fill logs. SetUp has to come before
 * any of this, and TearDown removes the clients before the ports they are registered on.
 */
#include "PluginTestSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <tiffio.h>

#include <epicsGuard.h>

#include "BeamTestSupport.h"
#include "NetNamespace.h"
#include "PDXMCastReceiver.h"

namespace plugintest {

namespace {

const double waitLimit = 60.0; // seconds; only reached when something hangs

/* asyn's parameter library answers with codes of its own (asynParamUndefined and the
 * like) in an asynStatus, outside that enumeration's values; they come back as
 * asynError, so that no test holds an asynStatus the type cannot represent. */
asynStatus result(int status)
{
    // Relies on asynSuccess and asynDisabled being the first and last enumerators of asynStatus: a
    // code inside that range passes unchanged, one beyond it becomes asynError.
    return status >= asynSuccess && status <= asynDisabled ? static_cast<asynStatus>(status) : asynError;
}

/* Clients whose requests' error messages a test reads. */
class Int32Writer : public asynInt32Client {
public:
    using asynInt32Client::asynInt32Client;
    // The text belongs to this client's own asynUser, so it has to be read while the client
    // exists; the returned string is a copy that outlives it.
    std::string errorMessage() const { return pasynUserSyncIO_->errorMessage; }
};

class Float64Writer : public asynFloat64Client {
public:
    using asynFloat64Client::asynFloat64Client;
    std::string errorMessage() const { return pasynUserSyncIO_->errorMessage; }
};

class OctetWriter : public asynOctetClient {
public:
    using asynOctetClient::asynOctetClient;
    std::string errorMessage() const { return pasynUserSyncIO_->errorMessage; }
};

/* One image into the open file's current directory. */
bool writePage(TIFF *tiff, size_t w, size_t h, int bits, const void *pixels)
{
    // libtiff needs the tags before the first row is written. TIFFSetField is variadic, so the
    // casts matter: each argument must have exactly the type libtiff takes out for that tag.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(1));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(1));
    // Rows are packed without padding, and bits must be a multiple of 8: a 16-bit row of 160
    // pixels takes 320 bytes, an 8-bit one 160.
    const size_t rowBytes = w * static_cast<size_t>(bits / 8);
    std::vector<unsigned char> row(rowBytes);
    bool ok = true;
    for (size_t y = 0; y < h && ok; ++y) {
        // TIFFWriteScanline takes a non-const buffer and may change it, for example to swap bytes,
        // so each row is written from a copy and the caller's pixels stay as they were.
        std::memcpy(row.data(), static_cast<const unsigned char *>(pixels) + y * rowBytes, rowBytes);
        // A negative return is an error; it ends the loop, and writePage then returns false.
        ok = TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) >= 0;
    }
    return ok;
}

bool writeTiff(const std::string &path, size_t w, size_t h, int bits, const void *pixels)
{
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff)
        return false;
    // The file is closed whether or not the rows were written; closing also writes out the
    // directory that describes the page.
    const bool ok = writePage(tiff, w, h, bits, pixels);
    TIFFClose(tiff);
    return ok;
}

} // namespace

Image flatImage(size_t w, size_t h, epicsUInt16 value)
{
    Image image;
    image.w = w;
    image.h = h;
    image.pixels.assign(w * h, value);
    return image;
}

// Bounds are inclusive, so x1 must be below w and y1 below h. Inside the band, column cx and row
// cy have the peak value and the other pixels the level; outside it everything is 0, so the cross
// does not reach beyond the band.
Image bandImage(size_t w, size_t h, size_t x0, size_t x1, size_t y0, size_t y1, epicsUInt16 level, size_t cx,
                size_t cy, epicsUInt16 peak)
{
    Image image = flatImage(w, h, 0);
    for (size_t y = y0; y <= y1; ++y)
        for (size_t x = x0; x <= x1; ++x)
            image.at(x, y) = (x == cx || y == cy) ? peak : level;
    return image;
}

// A frame of 160 x 120 with a band at 1000 and a cross at 2000 through column 80 and row 60. The
// cross gives the band one brightest column and one brightest row.
Image standardBand()
{
    return bandImage(160, 120, BAND_LEFT, BAND_RIGHT, BAND_TOP, BAND_BOTTOM, 1000, 80, 60, 2000);
}

bool writeTiff16(const std::string &path, const Image &image)
{
    return writeTiff(path, image.w, image.h, 16, image.pixels.data());
}

// Every pixel is 7. The depth is what matters here: readTiff16 refuses such a file.
bool writeTiff8(const std::string &path, size_t w, size_t h)
{
    std::vector<unsigned char> pixels(w * h, 7);
    return writeTiff(path, w, h, 8, pixels.data());
}

// TIFFWriteDirectory ends the first page and starts an empty directory, which is why writePage
// sets all the tags again for the second. Both pages have the same width and height and differ in
// depth. TIFFClose writes the second directory.
bool writeTiff16Then8(const std::string &path, const Image &image)
{
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff)
        return false;
    const std::vector<unsigned char> eightBit(image.w * image.h, 7);
    const bool ok = writePage(tiff, image.w, image.h, 16, image.pixels.data()) && TIFFWriteDirectory(tiff) &&
                    writePage(tiff, image.w, image.h, 8, eightBit.data());
    TIFFClose(tiff);
    return ok;
}

bool readTiff16(const std::string &path, Image &image)
{
    TIFF *tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff)
        return false;
    // The zeros stand for tags the file does not have: a missing depth then fails the check for 16
    // bits.
    uint32_t w = 0, h = 0;
    uint16_t bits = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    // The row size must be exactly two bytes per pixel, since rows are read straight into the
    // image. A 160-pixel row must be 320 bytes; three samples per pixel would make it 960 and run
    // over the rows that follow.
    bool ok = bits == 16 && TIFFScanlineSize(tiff) == static_cast<tmsize_t>(w) * 2;
    // The image is replaced even when the check failed, and then holds zeros of the file's size;
    // it is left alone only when the file does not open.
    image = flatImage(w, h, 0);
    for (uint32_t y = 0; y < h && ok; ++y)
        ok = TIFFReadScanline(tiff, &image.pixels[static_cast<size_t>(y) * w], y, 0) >= 0;
    TIFFClose(tiff);
    return ok;
}

// True for anything stat can reach, directories included, and not only for regular files.
bool fileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Walks the kernel's list of this process's threads, one directory for each. An empty name counts
// them all; otherwise the whole name must match, and the kernel keeps only 15 characters, so a
// longer name has to be cut by the caller. Returns -1 if the list cannot be opened.
int countThreads(const std::string &name)
{
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string threadName;
        // A thread may end between the listing and the reading of its name; getline then fails and
        // it is not counted. With an empty name the entry alone counts.
        if (name.empty() || (std::getline(comm, threadName) && threadName == name))
            ++count;
    }
    closedir(dir);
    return count;
}

/* ---------------------------------------------------------------------------------- */

void PluginHarness::SetUp()
{
    REQUIRE_PRIVATE_NETWORK();
    _previousInterface = PDXMCastReceiver::getInterfaceName();
    // Set before the plugin is made and started, so that it runs on the loopback interface; the
    // previous name is kept for TearDown.
    ASSERT_TRUE(PDXMCastReceiver::setInterfaceName("lo"));
    _sourceName = asyntest::uniquePortName("sorSrc");
    _pluginName = asyntest::uniquePortName("sorPlg");
    {
        asyntest::PortConstruction window;
        _source.reset(new NDArraySource(_sourceName.c_str()));
        // A queue of 16 with callbacks not blocking: frames are processed on the plugin's own
        // thread, so a delivery returns before its frame is done. That is why publishing here has
        // to wait.
        _plugin.reset(new NDPluginSORAN(_pluginName.c_str(), 16, 0, _sourceName.c_str(), 0, 0, 0, 0, 0));
    }
    ASSERT_EQ(asynSuccess, _plugin->start());
    // The counter is in place before callbacks are enabled, so that no processed frame is missed
    // and its count can be compared with _published.
    _frames.reset(new asyntest::ProcessedFrames(_pluginName));
    ASSERT_EQ(asynSuccess, writeInt(NDPluginDriverEnableCallbacksString, 1));
}

// The logs are not cleared here: they are members and go with the harness, by which time the
// clients that write into them are gone.
void PluginHarness::TearDown()
{
    // Clients first (they leave the plugin's interrupt lists), then the plugin (it
    // leaves its upstream and gives its frames back), then its upstream.
    _clients.clear();
    _frames.reset();
    EXPECT_EQ(asynSuccess, _plugin.reset());
    EXPECT_EQ(asynSuccess, _source.reset());
    if (!_previousInterface.empty())
        PDXMCastReceiver::setInterfaceName(_previousInterface);
}

epicsInt32 PluginHarness::processedFrames()
{
    return _frames ? _frames->count() : 0;
}

asynStatus PluginHarness::writeInt(const char *drvInfo, epicsInt32 value)
{
    asynInt32Client client(_pluginName.c_str(), 0, drvInfo);
    return result(client.write(value));
}

asynStatus PluginHarness::readInt(const char *drvInfo, epicsInt32 &value)
{
    // The 64-bit counters are read through asynInt64, as their records read them;
    // the counts of a test fit 32 bits.
    int index = -1;
    asynParamType type = asynParamInt32;
    // An unknown parameter fails this test and goes on to the 32-bit client, whose error the
    // caller gets.
    if (_plugin->findParam(drvInfo, &index) == asynSuccess && _plugin->getParamType(index, &type) == asynSuccess &&
        type == asynParamInt64) {
        epicsInt64 wide = 0;
        asyntest::Int64Client client(_pluginName.c_str(), 0, drvInfo);
        const asynStatus status = result(client.read(&wide));
        // Checked before the narrowing below, so that a count beyond 32 bits fails the test and
        // does not pass as a truncated number. The start value 0 keeps the check defined when the
        // read fails.
        EXPECT_TRUE(wide >= INT32_MIN && wide <= INT32_MAX) << drvInfo << " " << wide;
        value = static_cast<epicsInt32>(wide);
        return status;
    }
    asynInt32Client client(_pluginName.c_str(), 0, drvInfo);
    return result(client.read(&value));
}

epicsInt32 PluginHarness::intValue(const char *drvInfo)
{
    // A start value unlike real results: if the read fails and stores nothing, the caller's own
    // comparison fails too, since EXPECT_EQ does not stop the test.
    epicsInt32 value = -999999;
    EXPECT_EQ(asynSuccess, readInt(drvInfo, value)) << drvInfo << " has no value";
    return value;
}

// Unlike intValue, a failed read is an answer here and not a test failure. A parameter never set
// answers with an undefined code, which result() turns into asynError, hence false; a misspelt
// name also gives false.
bool PluginHarness::hasIntValue(const char *drvInfo)
{
    epicsInt32 value = 0;
    return readInt(drvInfo, value) == asynSuccess;
}

asynStatus PluginHarness::writeDouble(const char *drvInfo, double value)
{
    asynFloat64Client client(_pluginName.c_str(), 0, drvInfo);
    return result(client.write(value));
}

asynStatus PluginHarness::readDouble(const char *drvInfo, double &value)
{
    asynFloat64Client client(_pluginName.c_str(), 0, drvInfo);
    return result(client.read(&value));
}

double PluginHarness::doubleValue(const char *drvInfo)
{
    double value = -999999.0;
    EXPECT_EQ(asynSuccess, readDouble(drvInfo, value)) << drvInfo << " has no value";
    return value;
}

asynStatus PluginHarness::writeInt(const char *drvInfo, epicsInt32 value, std::string &error)
{
    Int32Writer client(_pluginName.c_str(), 0, drvInfo);
    const asynStatus status = result(client.write(value));
    // Emptied on success, so that text from an earlier request in the caller's string is not taken
    // for this one's.
    error = status == asynSuccess ? std::string() : client.errorMessage();
    return status;
}

asynStatus PluginHarness::writeDouble(const char *drvInfo, double value, std::string &error)
{
    Float64Writer client(_pluginName.c_str(), 0, drvInfo);
    const asynStatus status = result(client.write(value));
    error = status == asynSuccess ? std::string() : client.errorMessage();
    return status;
}

asynStatus PluginHarness::writeString(const char *drvInfo, const std::string &value)
{
    std::string error;
    return writeString(drvInfo, value, error);
}

asynStatus PluginHarness::writeString(const char *drvInfo, const std::string &value, std::string &error)
{
    OctetWriter client(_pluginName.c_str(), 0, drvInfo);
    size_t written = 0;
    // The length excludes the terminating NUL, so an empty string is a write of 0 characters.
    const asynStatus status = result(client.write(value.c_str(), value.size(), &written));
    error = status == asynSuccess ? std::string() : client.errorMessage();
    return status;
}

asynStatus PluginHarness::writeFile(const char *drvInfo, const std::string &name)
{
    std::string error;
    return writeFile(drvInfo, name, error);
}

// Success here means that the file operation succeeded, not just that the write was accepted. A
// refused write or an empty name returns at once with the write's own status. Otherwise this waits
// for the file thread: FILE_STATUS 0 is success, and anything else, including a 2 left after the
// wait ran out, is asynError with the plugin's message.
asynStatus PluginHarness::writeFile(const char *drvInfo, const std::string &name, std::string &error)
{
    const asynStatus status = writeString(drvInfo, name, error);
    if (status != asynSuccess || name.empty())
        return status;
    waitForFiles();
    if (intValue(SORAN_FileStatusString) == 0)
        return asynSuccess;
    error = stringValue(SORAN_FileStatusMessageString);
    return asynError;
}

void PluginHarness::waitForFiles()
{
    // The write set FILE_STATUS to 2 before it returned; the file thread sets 0 or 1
    // once the last operation queued is done.
    const bool idle = waitFor([&] { return intValue(SORAN_FileStatusString) != 2; }, 30.0);
    EXPECT_TRUE(idle) << "the file operations did not end";
}

// GoogleTest prints an Alarm through this when a comparison fails, in place of its raw bytes.
std::ostream &operator<<(std::ostream &os, const Alarm &a)
{
    return os << "status " << a.status << ", severity " << a.severity;
}

Alarm PluginHarness::alarmOf(const char *drvInfo)
{
    NDPluginSORAN &plugin = *_plugin;
    // The parameter library is called directly from the test's thread, so the plugin's lock is
    // needed; held over both reads, it makes status and severity belong to the same moment.
    epicsGuard<asynPortDriver> guard(plugin);
    int index = -1;
    Alarm alarm;
    EXPECT_EQ(asynSuccess, plugin.findParam(drvInfo, &index)) << drvInfo;
    EXPECT_EQ(asynSuccess, plugin.getParamAlarmStatus(index, &alarm.status)) << drvInfo;
    EXPECT_EQ(asynSuccess, plugin.getParamAlarmSeverity(index, &alarm.severity)) << drvInfo;
    return alarm;
}

std::string PluginHarness::stringValue(const char *drvInfo)
{
    asynOctetClient client(_pluginName.c_str(), 0, drvInfo);
    std::vector<char> buffer(1024, '\0');
    size_t n = 0;
    int eom = 0;
    EXPECT_EQ(asynSuccess, client.read(buffer.data(), buffer.size(), &n, &eom));
    // The string ends at the first NUL, which the zero-filled buffer supplies after a shorter
    // value.
    return std::string(buffer.data());
}

NDArray *PluginHarness::allocFrame(size_t w, size_t h, NDDataType_t type)
{
    return _source->alloc(w, h, type);
}

// Gives the frame away and returns once the plugin has processed it, so results can be read right
// after. _published is a running total over the test: the third frame waits for a count of 3. The
// dropped count must stay 0, because a dropped frame would never be counted.
void PluginHarness::publishFrame(NDArray *frame, epicsTimeStamp ts)
{
    ASSERT_NE(nullptr, frame);
    _lastStamp = ts;
    ASSERT_EQ(asynSuccess, _source->publish(frame, ts));
    ++_published;
    ASSERT_TRUE(_frames->waitFor(_published, waitLimit)) << "frame " << _published << " not processed";
    ASSERT_EQ(0, intValue(NDPluginDriverDroppedArraysString));
}

// Puts frames in the plugin's queue while its lock is held, so that none can be finished, and runs
// whileQueued in that state. The lock is recursive, so this thread can still call into the plugin.
// whileQueued must not wait for a frame, as none is finished until it returns. More images than
// the queue of 16 can take would be dropped and fail the last check.
void PluginHarness::queueWhileBusy(const std::vector<Image> &images, const std::function<void()> &whileQueued)
{
    asynUser *user = pasynManager->createAsynUser(nullptr, nullptr);
    ASSERT_NE(nullptr, user);
    // The frames are made first: the camera's lock is never taken under the plugin's
    // (a camera takes its own, then the plugin's, to deliver).
    std::vector<NDArray *> frames;
    for (const Image &image : images) {
        NDArray *frame = allocFrame(image.w, image.h, NDUInt16);
        ASSERT_NE(nullptr, frame);
        std::memcpy(frame->pData, image.pixels.data(), image.pixels.size() * sizeof(epicsUInt16));
        // These frames do not pass through _source->publish, so the identifier and both time
        // stamps are filled in here.
        frame->uniqueId = _source->takeUniqueId();
        // Continues the numbering of publish(image). With 3 frames published, the second image
        // gets n = 3 + 1 = 4 and the stamp 1004 s, 5000 ns, as if it had been published singly.
        const epicsUInt32 n = static_cast<epicsUInt32>(_published + frames.size());
        frame->epicsTS = epicsTimeStamp{1000 + n, 1000 * (n + 1)};
        frame->timeStamp = frame->epicsTS.secPastEpoch + frame->epicsTS.nsec * 1e-9;
        frames.push_back(frame);
    }
    {
        epicsGuard<asynPortDriver> guard(*_plugin);
        for (NDArray *frame : frames) {
            _plugin->driverCallback(user, frame);
            frame->release(); // the plugin reserved what it queued
            ++_published;
        }
        whileQueued();
    }
    pasynManager->freeAsynUser(user);
    // Waits only after the guard's block has ended: with the lock still held, the plugin could not
    // finish a frame and the wait would run to its limit.
    ASSERT_TRUE(_frames->waitFor(_published, waitLimit)) << "frame " << _published << " not processed";
    ASSERT_EQ(0, intValue(NDPluginDriverDroppedArraysString));
}

// Calls the plugin's writeInt32 directly on this thread and takes no lock itself: the caller must
// hold the plugin's lock, as whileQueued does in queueWhileBusy.
asynStatus PluginHarness::writeIntLocked(const char *drvInfo, epicsInt32 value)
{
    // Connected to the plugin's port at address 0, as a record's asynUser is: the
    // framework reads the address of every write.
    asynUser *user = pasynManager->createAsynUser(nullptr, nullptr);
    int index = -1;
    asynStatus status = pasynManager->connectDevice(user, _pluginName.c_str(), 0);
    if (status == asynSuccess)
        status = _plugin->findParam(drvInfo, &index);
    if (status == asynSuccess) {
        // The reason tells the driver which parameter the write is for, so the index must have
        // been found first.
        user->reason = index;
        status = _plugin->writeInt32(user, value);
    }
    pasynManager->disconnect(user);
    pasynManager->freeAsynUser(user);
    return status;
}

void PluginHarness::publish(const Image &image, epicsTimeStamp ts)
{
    NDArray *frame = allocFrame(image.w, image.h, NDUInt16);
    ASSERT_NE(nullptr, frame);
    // The frame was allocated with the image's own size, two bytes per pixel, so the copy fits as
    // long as pixels holds w * h values: 38400 bytes for 160 x 120.
    std::memcpy(frame->pData, image.pixels.data(), image.pixels.size() * sizeof(epicsUInt16));
    publishFrame(frame, ts);
}

void PluginHarness::publish(const Image &image)
{
    // Seconds and nanoseconds both follow the count, so each frame has a stamp of its own: the
    // first gets 1000 s and 1000 ns, the next 1001 s and 2000 ns.
    const epicsUInt32 n = static_cast<epicsUInt32>(_published);
    publish(image, epicsTimeStamp{1000 + n, 1000 * (n + 1)});
}

// The log is made on the heap, so its address, which the callback holds, stays valid when more
// watches make the vector grow. Its fields are filled before registration, since a callback may
// come from the plugin's thread as soon as the client is registered. The array watches share
// _order and _orderMutex, which gives one delivery order across parameters.
ArrayLog<epicsInt16> &PluginHarness::watchInt16(const char *drvInfo)
{
    _int16Logs.emplace_back(new ArrayLog<epicsInt16>());
    ArrayLog<epicsInt16> &log = *_int16Logs.back();
    log.order = &_order;
    log.orderMutex = &_orderMutex;
    log.name = drvInfo;
    auto *client = new asynInt16ArrayClient(_pluginName.c_str(), 0, drvInfo);
    _clients.emplace_back(client);
    EXPECT_EQ(asynSuccess, client->registerInterruptUser(&ArrayLog<epicsInt16>::callback, &log));
    // Only this watch changes a plugin setting as well: a test that depends on the image period
    // must write it after calling watchInt16.
    EXPECT_EQ(asynSuccess, writeDouble(SORAN_ImagePeriodString, 0.0));
    return log;
}

ArrayLog<epicsInt32> &PluginHarness::watchInt32(const char *drvInfo)
{
    _int32Logs.emplace_back(new ArrayLog<epicsInt32>());
    ArrayLog<epicsInt32> &log = *_int32Logs.back();
    log.order = &_order;
    log.orderMutex = &_orderMutex;
    log.name = drvInfo;
    auto *client = new asynInt32ArrayClient(_pluginName.c_str(), 0, drvInfo);
    _clients.emplace_back(client);
    EXPECT_EQ(asynSuccess, client->registerInterruptUser(&ArrayLog<epicsInt32>::callback, &log));
    return log;
}

ArrayLog<epicsInt64> &PluginHarness::watchInt64(const char *drvInfo)
{
    _int64Logs.emplace_back(new ArrayLog<epicsInt64>());
    ArrayLog<epicsInt64> &log = *_int64Logs.back();
    log.order = &_order;
    log.orderMutex = &_orderMutex;
    log.name = drvInfo;
    auto *client = new asyntest::Int64ArrayClient(_pluginName.c_str(), 0, drvInfo);
    _clients.emplace_back(client);
    EXPECT_EQ(asynSuccess, client->registerInterruptUser(&ArrayLog<epicsInt64>::callback, &log));
    return log;
}

ArrayLog<epicsFloat64> &PluginHarness::watchFloat64(const char *drvInfo)
{
    _float64Logs.emplace_back(new ArrayLog<epicsFloat64>());
    ArrayLog<epicsFloat64> &log = *_float64Logs.back();
    log.order = &_order;
    log.orderMutex = &_orderMutex;
    log.name = drvInfo;
    auto *client = new asynFloat64ArrayClient(_pluginName.c_str(), 0, drvInfo);
    _clients.emplace_back(client);
    EXPECT_EQ(asynSuccess, client->registerInterruptUser(&ArrayLog<epicsFloat64>::callback, &log));
    return log;
}

// Scalar logs are not given _order, so their updates do not appear in deliveryOrder().
ValueLog<epicsInt32> &PluginHarness::watchIntValue(const char *drvInfo)
{
    _intValueLogs.emplace_back(new ValueLog<epicsInt32>());
    ValueLog<epicsInt32> &log = *_intValueLogs.back();
    auto *client = new asynInt32Client(_pluginName.c_str(), 0, drvInfo);
    _clients.emplace_back(client);
    EXPECT_EQ(asynSuccess, client->registerInterruptUser(&ValueLog<epicsInt32>::callback, &log));
    return log;
}

ValueLog<epicsFloat64> &PluginHarness::watchDoubleValue(const char *drvInfo)
{
    _doubleValueLogs.emplace_back(new ValueLog<epicsFloat64>());
    ValueLog<epicsFloat64> &log = *_doubleValueLogs.back();
    auto *client = new asynFloat64Client(_pluginName.c_str(), 0, drvInfo);
    _clients.emplace_back(client);
    EXPECT_EQ(asynSuccess, client->registerInterruptUser(&ValueLog<epicsFloat64>::callback, &log));
    return log;
}

// Returns a copy made under the mutex, as callbacks may add names from the plugin's thread
// meanwhile.
std::vector<std::string> PluginHarness::deliveryOrder()
{
    std::lock_guard<std::mutex> guard(_orderMutex);
    return _order;
}

void PluginHarness::clearDeliveryOrder()
{
    std::lock_guard<std::mutex> guard(_orderMutex);
    _order.clear();
}

// Removes the rows of margin, so that the region is the band itself. With the start value of 20
// the standard band's rows 48 to 72 give a region from 28 to 92, 65 rows; with 0 it has the band's
// 25. expectBandROI counts on this.
void PluginHarness::useBandTuning()
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiExtraYString, 0));
}

// The command comes first and the next frame published is the one it takes. The command reading 0
// again shows that this frame was used, so later frames are not captured.
void PluginHarness::storeDarkBackground(size_t w, size_t h)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveBackgroundString, 1));
    publish(flatImage(w, h, 0));
    ASSERT_EQ(0, intValue(SORAN_SaveBackgroundString));
}

// With waveforms false the switch is left as it is, not turned off.
void PluginHarness::analyseWithTheChargeSetting(bool waveforms)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_UseChargeString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    if (waveforms) {
        ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    }
}

// Uses EXPECT throughout, so one wrong edge does not hide the others. It holds for the standard
// band after useBandTuning.
void PluginHarness::expectBandROI()
{
    EXPECT_EQ(BAND_W, intValue(SORAN_RoiSize0String));
    EXPECT_EQ(BAND_H, intValue(SORAN_RoiSize1String));
    EXPECT_EQ(BAND_LEFT, intValue(SORAN_RoiTopLeftXString));
    EXPECT_EQ(BAND_TOP, intValue(SORAN_RoiTopLeftYString));
    EXPECT_EQ(BAND_RIGHT, intValue(SORAN_RoiBottomRightXString));
    EXPECT_EQ(BAND_BOTTOM, intValue(SORAN_RoiBottomRightYString));
}

void PluginHarness::analyseBandsAgainstAReference()
{
    analyseWithTheChargeSetting(true);
    // A failed ASSERT returns only from the function it is in, so the caller has to look for the
    // failure itself before going on.
    if (HasFatalFailure())
        return;
    useBandTuning();
    // The background has to be stored before the reference, so that the reference and the frames
    // after it are analysed against the same one.
    storeDarkBackground();
    captureAndAnalyseReference(standardBand());
    ASSERT_EQ(1, intValue(SORAN_ReferenceValidString));
}

// Takes two frames of the same image, one after each command: the first is captured as the
// reference, the second goes through with the processing command set. _published therefore rises
// by 2.
void PluginHarness::captureAndAnalyseReference(const Image &frame)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(frame);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(frame);
}

} // namespace plugintest
