/*
 * Soak run of the plugin: a simulated camera publishes frames at full speed into
 * NDPluginSORAN (queued callbacks on the plugin's own thread), with image and waveform
 * clients registered; a second thread writes settings, takes background and reference
 * captures, analyses the reference, loads and saves files and switches the test image
 * on and off; a third sends PDX packets to the plugin's receivers. Not part of CI.
 *
 *   build/bin/soak [--frames N] [--width W] [--height H] [--warmup N] [--quiet]
 *
 * defaults: 1000000 frames of 640 x 480, warm-up 10 % of the frames (at least 20000).
 * At the end it prints the figures and checks:
 *   - resident size: not grown after the warm-up (final minus warm-up end, and the
 *     largest value seen after it, within 4 MB);
 *   - frames: published = processed + dropped (counted by the queue), and once the
 *     plugin is shut down (through asyn, as an IOC ends it) every frame pulled from the
 *     pool given back;
 *   - counters: the frame-analysis status counters sum to the number of frame
 *     analyses (processed frames minus the frames that ran a one-shot command), the
 *     reference status counters to the number of reference analyses, and the failure
 *     count to the analyses whose status is not ROI_OK.
 * The exit status is 0 when every check holds.
 *
 * The program first moves into a network namespace of its own (loopback only); the
 * receivers join on lo and the packets never leave it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asynPortClient.h>

#include "AsynPorts.h"
#include "Int64Clients.h"
#include "BenchSupport.h"
#include "NDArraySource.h"
#include "NDPluginSORAN.h"
#include "NetNamespace.h"
#include "PDXData.h"
#include "PDXMCastReceiver.h"
#include "TiffUtil.h"

namespace {

const double WAIT_LIMIT = 120.0; // seconds; only reached when something hangs

struct Options {
    unsigned long frames = 1000000;
    size_t width = 640;
    size_t height = 480;
    unsigned long warmup = 0;
    bool quiet = false;
};

long residentKiB()
{
    FILE *fp = std::fopen("/proc/self/statm", "r");
    if (!fp)
        return -1;
    long size = 0, resident = 0;
    if (std::fscanf(fp, "%ld %ld", &size, &resident) != 2)
        resident = -1;
    std::fclose(fp);
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool privateNetwork()
{
    if (!netns::enterPrivateNetwork()) {
        std::string reason;
        netns::privateNetwork(reason);
        std::printf("soak: %s\n", reason.c_str());
        return false;
    }
    return true;
}

/* The last delivery of an Int32 waveform, copied. */
struct CountersLast {
    std::mutex mutex;
    std::vector<epicsInt64> data;
    unsigned long deliveries = 0;
    static void callback(void *pvt, asynUser *, epicsInt64 *values, size_t n)
    {
        auto *self = static_cast<CountersLast *>(pvt);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->data.assign(values, values + n);
        ++self->deliveries;
    }
    long sum()
    {
        std::lock_guard<std::mutex> guard(mutex);
        long s = 0;
        for (epicsInt64 v : data)
            s += v;
        return s;
    }
    long at(size_t i)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return i < data.size() ? data[i] : 0;
    }
};

std::atomic<unsigned long> g_imageDeliveries(0), g_waveformDeliveries(0);

void onImage(void *, asynUser *, epicsInt16 *data, size_t n)
{
    volatile epicsInt16 probe = n ? data[n - 1] : 0;
    (void)probe;
    ++g_imageDeliveries;
}
void onWaveform(void *, asynUser *, epicsFloat64 *data, size_t n)
{
    volatile double probe = n ? data[n - 1] : 0.0;
    (void)probe;
    ++g_waveformDeliveries;
}

/* Commands run by the control thread, each counted once the frame path took it. */
struct Commands {
    std::atomic<unsigned long> background{0}, reference{0}, processReference{0};
    std::atomic<unsigned long> fileLoads{0}, fileSaves{0}, settings{0}, failedWrites{0};
};

class Soak {
public:
    explicit Soak(const Options &o) : _o(o) {}
    int run();

private:
    void camera();
    void control();
    void packets();
    bool command(const char *drvInfo);
    void writeInt(const char *drvInfo, epicsInt32 v);
    void writeDouble(const char *drvInfo, double v);
    void writeString(const char *drvInfo, const std::string &v);
    epicsInt32 readInt(const char *drvInfo);
    unsigned long processed() { return static_cast<unsigned long>(_frames->count()); }
    unsigned long dropped();
    /* Waits until the plugin has been through every frame published or dropped it. */
    bool waitIdle();

    Options _o;
    asyntest::PortOwner<NDArraySource> _source;
    asyntest::PortOwner<NDPluginSORAN> _plugin;
    std::unique_ptr<asyntest::ProcessedFrames> _frames;
    std::vector<std::unique_ptr<asynParamClient>> _watchers;
    CountersLast _roiCounter, _refCounter;
    Commands _commands;
    std::atomic<bool> _stop{false};
    std::atomic<unsigned long> _published{0}, _poolWaits{0};
    std::string _dir, _bgFile, _refFile, _testFile;
    std::vector<std::unique_ptr<soran::Image>> _scenes;
};

void Soak::writeInt(const char *drvInfo, epicsInt32 v)
{
    asynInt32Client c("soakPlg", 0, drvInfo);
    if (c.write(v) != asynSuccess)
        ++_commands.failedWrites;
}

void Soak::writeDouble(const char *drvInfo, double v)
{
    asynFloat64Client c("soakPlg", 0, drvInfo);
    if (c.write(v) != asynSuccess)
        ++_commands.failedWrites;
}

void Soak::writeString(const char *drvInfo, const std::string &v)
{
    asynOctetClient c("soakPlg", 0, drvInfo);
    size_t n = 0;
    if (c.write(v.c_str(), v.size(), &n) != asynSuccess)
        ++_commands.failedWrites;
}

epicsInt32 Soak::readInt(const char *drvInfo)
{
    asynInt32Client c("soakPlg", 0, drvInfo);
    epicsInt32 v = -1;
    c.read(&v);
    return v;
}

unsigned long Soak::dropped()
{
    const epicsInt32 n = readInt(NDPluginDriverDroppedArraysString);
    return n > 0 ? static_cast<unsigned long>(n) : 0;
}

bool Soak::waitIdle()
{
    // Frames published before the first counted one (the background) are in _published
    // by then too.
    return _frames->waitFor(static_cast<epicsInt32>(_published + 1 - dropped()), WAIT_LIMIT);
}

/* Writes a one-shot command and waits until a frame has taken it (the parameter is
 * back to 0); one command at a time, so each runs on exactly one frame. */
bool Soak::command(const char *drvInfo)
{
    writeInt(drvInfo, 1);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readInt(drvInfo) != 0) {
        if (_stop || std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::yield();
    }
    return true;
}

void Soak::camera()
{
    size_t next = 0;
    const unsigned long total = _o.frames;
    for (unsigned long n = 0; n < total; ++n) {
        NDArray *frame = nullptr;
        while (!(frame = _source->alloc(_o.width, _o.height, NDUInt16))) {
            ++_poolWaits; // every buffer is queued or in use: the camera waits for one
            std::this_thread::yield();
        }
        const soran::Image &scene = *_scenes[next];
        next = (next + 1) % _scenes.size();
        std::memcpy(frame->pData, scene.data, _o.width * _o.height * sizeof(epicsUInt16));
        epicsTimeStamp ts = {static_cast<epicsUInt32>(1000 + n / 120), static_cast<epicsUInt32>((n % 120) * 8333333u)};
        _source->publish(frame, ts);
        ++_published;
    }
}

void Soak::control()
{
    std::mt19937 random(12345);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    unsigned long round = 0;
    while (!_stop) {
        ++round;
        // Tuning within the ranges an operator uses.
        writeInt(SORAN_RoiScanXString, pick(5, 20));
        writeInt(SORAN_RoiScanYString, pick(5, 20));
        writeInt(SORAN_RoiThresholdString, pick(30, 70));
        writeInt(SORAN_RoiMaxWindowString, pick(2, 8));
        writeInt(SORAN_RoiExtraXString, pick(0, 5));
        writeInt(SORAN_RoiExtraYString, pick(0, 5));
        writeInt(SORAN_RoiMaxWidthString, pick(100, 400));
        writeInt(SORAN_RoiMaxHeightString, pick(50, 200));
        writeInt(SORAN_RoiVerticalSliceString, pick(0, 25));
        writeDouble(SORAN_StrengthParamString, 0.5 + pick(0, 100) / 50.0);
        writeInt(SORAN_UseChargeString, pick(0, 1));
        writeDouble(SORAN_ChargeString, 0.1 + pick(0, 100) / 100.0);
        _commands.settings += 12;
        if (round % 5 == 0) {
            writeInt(SORAN_RoiSlicesString, pick(10, 40));
            ++_commands.settings;
        }
        if (round % 3 == 0 && command(SORAN_SaveBackgroundString))
            ++_commands.background;
        if (round % 4 == 0 && command(SORAN_SaveReferenceString))
            ++_commands.reference;
        if (round % 2 == 0 && command(SORAN_ProcessReferenceString))
            ++_commands.processReference;
        if (round % 7 == 0) {
            writeString(SORAN_BackgroundLoadFileNameString, _bgFile);
            writeString(SORAN_ReferenceLoadFileNameString, _refFile);
            writeString(SORAN_TestFileNameString, _testFile);
            _commands.fileLoads += 3;
        }
        if (round % 11 == 0)
            writeInt(SORAN_EnableTestFileString, 1);
        if (round % 11 == 2)
            writeInt(SORAN_EnableTestFileString, 0);
        if (round % 50 == 0) {
            writeString(SORAN_BackgroundSaveFileNameString, _dir + "/saved-bg.tif");
            writeString(SORAN_ReferenceSaveFileNameString, _dir + "/saved-ref.tif");
            _commands.fileSaves += 2;
        }
        // A few frames between rounds, as an operator's writes are far apart.
        _frames->waitFor(static_cast<epicsInt32>(processed() + 50), 1.0);
    }
}

void Soak::packets()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct in_addr loopback;
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char loop = 1, ttl = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    unsigned char ebeam[200] = {}, gdet[92] = {};
    for (epicsUInt32 pulse = 1; !_stop; ++pulse) {
        PDXHeader header;
        std::memset(&header, 0, sizeof header);
        header.fiducialId = pulse;
        header.dataType = PDX_EBEAM_DATA_TYPE;
        header.extentSize = PDX_EBEAM_EXTENT_SIZE;
        std::memcpy(ebeam, &header, sizeof header);
        header.dataType = PDX_GAS_DETECTOR_DATA_TYPE;
        header.extentSize = PDX_GAS_DETECTOR_EXTENT_SIZE;
        std::memcpy(gdet, &header, sizeof header);
        Double_LE charge;
        charge = 0.25 + (pulse % 100) / 400.0;
        std::memcpy(ebeam + 192, &charge, sizeof charge);
        for (int k = 0; k < 4; ++k) {
            Double_LE e;
            e = 1.0 + k;
            std::memcpy(gdet + 60 + 8 * k, &e, sizeof e);
        }
        struct sockaddr_in to;
        std::memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(PDXMCastReceiver::PDX_PORT);
        to.sin_addr.s_addr = inet_addr(PDX_EBEAM_GROUP);
        sendto(fd, ebeam, sizeof ebeam, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        to.sin_addr.s_addr = inet_addr(PDX_GAS_DETECTOR_GROUP);
        sendto(fd, gdet, sizeof gdet, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::microseconds(8333)); // the beam rate, 120 Hz
    }
    close(fd);
}

int Soak::run()
{
    if (!privateNetwork())
        return 2;
    PDXMCastReceiver::setInterfaceName("lo");
    char pattern[] = "/tmp/soran-soak-XXXXXX";
    if (!mkdtemp(pattern))
        return 2;
    _dir = pattern;
    _bgFile = _dir + "/bg.tif";
    _refFile = _dir + "/ref.tif";
    _testFile = _dir + "/test.tif";

    // Scenes: the beam at a few places, a dark frame and a background.
    const size_t w = _o.width, h = _o.height;
    for (int i = 0; i < 6; ++i) {
        _scenes.push_back(bench::makeImage(w, h));
        bench::paint(*_scenes.back(), 0.5 * w + 4 * (i - 3), 0.5 * h + 2 * (i % 3) - 2, i != 5,
                     static_cast<uint32_t>(i + 1));
    }
    std::unique_ptr<soran::Image> bg = bench::makeImage(w, h), ref = bench::makeImage(w, h);
    bench::paint(*bg, 0, 0, false, 77);
    bench::paint(*ref, 0.5 * w + 3, 0.5 * h - 6, true, 78);
    if (!TiffUtil::saveImageToFile(*bg, _bgFile) || !TiffUtil::saveImageToFile(*ref, _refFile) ||
        !TiffUtil::saveImageToFile(*_scenes[0], _testFile)) {
        std::printf("soak: cannot write the image files in %s\n", _dir.c_str());
        return 2;
    }

    // More buffers than the plugin's queue holds: a camera faster than the analysis
    // fills the queue, and the frames beyond it are dropped (and counted).
    _source.reset(new NDArraySource("soakSrc", 40));
    _plugin.reset(new NDPluginSORAN("soakPlg", 16, 0, "soakSrc", 0, 0, 0, 0, 0));
    _plugin->start();
    _frames.reset(new asyntest::ProcessedFrames("soakPlg"));
    writeInt(NDPluginDriverEnableCallbacksString, 1);
    writeInt(SORAN_EnableWaveformsString, 1);
    writeInt(SORAN_EnableAutoROIString, 1);

    const char *images[] = {SORAN_RoiArrayDataString, SORAN_RoiArrayDataFullString, SORAN_BackgroundArrayDataString,
                            SORAN_ReferenceArrayDataString, SORAN_RefROIArrayDataString};
    for (const char *name : images) {
        auto *c = new asynInt16ArrayClient("soakPlg", 0, name);
        _watchers.emplace_back(c);
        c->registerInterruptUser(onImage, nullptr);
    }
    const char *waveforms[] = {SORAN_RoiEnergyString, SORAN_RoiEnergyCenterString, SORAN_RoiEnergyRMSString,
                               SORAN_EnergyProfileString, SORAN_RefROIEnergyString};
    for (const char *name : waveforms) {
        auto *c = new asynFloat64ArrayClient("soakPlg", 0, name);
        _watchers.emplace_back(c);
        c->registerInterruptUser(onWaveform, nullptr);
    }
    auto *roiCounter = new asyntest::Int64ArrayClient("soakPlg", 0, SORAN_RoiStatusCounterString);
    _watchers.emplace_back(roiCounter);
    roiCounter->registerInterruptUser(&CountersLast::callback, &_roiCounter);
    auto *refCounter = new asyntest::Int64ArrayClient("soakPlg", 0, SORAN_RefROIStatusCounterString);
    _watchers.emplace_back(refCounter);
    refCounter->registerInterruptUser(&CountersLast::callback, &_refCounter);

    // A background before counting starts, so that every analysis has one.
    {
        asynInt32Client c("soakPlg", 0, SORAN_SaveBackgroundString);
        c.write(1);
        NDArray *frame = _source->alloc(w, h, NDUInt16);
        std::memcpy(frame->pData, bg->data, w * h * sizeof(epicsUInt16));
        _source->publish(frame);
        _frames->waitFor(1, WAIT_LIMIT);
        ++_commands.background;
    }
    const unsigned long firstPublished = 1;

    const unsigned long warmup = _o.warmup ? _o.warmup : std::max(20000ul, _o.frames / 10);
    std::printf("soak: %lu frames of %zu x %zu, warm-up %lu frames, files in %s\n", _o.frames, w, h, warmup,
                _dir.c_str());
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    std::thread camera(&Soak::camera, this);
    std::thread control(&Soak::control, this);
    std::thread packets(&Soak::packets, this);

    long rssWarm = -1, rssMaxAfter = 0, rssMin = 1L << 40;
    unsigned long nextReport = warmup;
    const unsigned long step = std::max(1ul, _o.frames / 20);
    while (_published < _o.frames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const unsigned long done = _published;
        const long rss = residentKiB();
        if (rssWarm < 0 && done >= warmup)
            rssWarm = rss;
        if (rssWarm >= 0) {
            rssMaxAfter = std::max(rssMaxAfter, rss);
            rssMin = std::min(rssMin, rss);
        }
        if (!_o.quiet && done >= nextReport) {
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("  %9lu frames  %7.1f s  %6.0f frames/s  rss %ld KiB  dropped %lu\n", done, s, done / s, rss,
                        dropped());
            std::fflush(stdout);
            nextReport = done + step;
        }
    }
    camera.join();
    _stop = true;
    control.join();
    packets.join();
    waitIdle();
    // A command the control thread left waiting when the camera stopped runs on one
    // more frame, and is counted then.
    struct Pending {
        const char *drvInfo;
        std::atomic<unsigned long> &count;
    } pending[] = {{SORAN_SaveBackgroundString, _commands.background},
                   {SORAN_SaveReferenceString, _commands.reference},
                   {SORAN_ProcessReferenceString, _commands.processReference}};
    for (Pending &p : pending) {
        if (readInt(p.drvInfo) == 0)
            continue;
        NDArray *frame = _source->alloc(w, h, NDUInt16);
        std::memcpy(frame->pData, _scenes[0]->data, w * h * sizeof(epicsUInt16));
        _source->publish(frame);
        ++_published;
        waitIdle();
        ++p.count;
    }
    // One more analysis frame, so the last counters are delivered.
    {
        NDArray *frame = _source->alloc(w, h, NDUInt16);
        std::memcpy(frame->pData, _scenes[0]->data, w * h * sizeof(epicsUInt16));
        _source->publish(frame);
        ++_published;
        waitIdle();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rssEnd = residentKiB();
    if (rssWarm < 0)
        rssWarm = rssEnd;

    const unsigned long published = _published + firstPublished;
    const unsigned long processed = this->processed();
    const unsigned long dropped = this->dropped();
    const unsigned long commands = _commands.background + _commands.reference + _commands.processReference;
    const unsigned long analyses = processed - commands;
    const long roiSum = _roiCounter.sum(), refSum = _refCounter.sum();
    // The failure count has no value until the first failure.
    epicsInt64 failCount = 0;
    {
        asyntest::Int64Client c("soakPlg", 0, SORAN_ProcessFailCountString);
        if (c.read(&failCount) != asynSuccess)
            failCount = 0;
    }
    const long notOk = roiSum - _roiCounter.at(ROI_OK);
    // The plugin ends as an IOC ends it; every frame it held goes back to the pool.
    const int poolAlloc = _source->buffersAllocated();
    const int inUseBefore = _source->buffersInUse();
    _watchers.clear();
    _frames.reset();
    const asynStatus shutdown = _plugin.reset();
    const int inUseAfter = _source->buffersInUse();

    std::printf("\nsoak figures\n");
    std::printf("  time                  %.1f s (%.0f frames/s published, %.0f/s analysed)\n", seconds,
                published / seconds, processed / seconds);
    std::printf("  published             %lu\n", published);
    std::printf("  processed             %lu\n", processed);
    std::printf("  dropped (queue full)  %lu\n", dropped);
    std::printf("  camera waits for pool %lu\n", _poolWaits.load());
    std::printf("  pool buffers          %d allocated, %d in use at the end, %d after the shutdown\n", poolAlloc,
                inUseBefore, inUseAfter);
    std::printf("  commands              %lu background, %lu reference captures, %lu reference analyses\n",
                _commands.background.load(), _commands.reference.load(), _commands.processReference.load());
    std::printf("  settings written      %lu, file loads %lu, file saves %lu, refused writes %lu\n",
                _commands.settings.load(), _commands.fileLoads.load(), _commands.fileSaves.load(),
                _commands.failedWrites.load());
    std::printf("  frame analyses        %lu; status counters sum %ld:", analyses, roiSum);
    for (int i = 0; i < ROI_STATUS_COUNT; ++i)
        std::printf(" %ld", _roiCounter.at(static_cast<size_t>(i)));
    std::printf("\n  reference analyses    %lu; reference counters sum %ld\n", _commands.processReference.load(),
                refSum);
    std::printf("  PROCESSFAILCOUNT      %lld; analyses not ROI_OK %ld\n", static_cast<long long>(failCount), notOk);
    std::printf("  deliveries            %lu images, %lu waveforms\n", g_imageDeliveries.load(),
                g_waveformDeliveries.load());
    std::printf("  resident size         %ld KiB after warm-up, %ld KiB at the end, %ld..%ld KiB after warm-up\n",
                rssWarm, rssEnd, rssMin, rssMaxAfter);

    bool ok = true;
    auto check = [&](bool condition, const char *what) {
        std::printf("  %-4s %s\n", condition ? "ok" : "FAIL", what);
        ok = ok && condition;
    };
    std::printf("\nchecks\n");
    check(published == processed + dropped, "published = processed + dropped");
    check(shutdown == asynSuccess && inUseAfter == 0, "plugin shut down, every pool buffer given back");
    check(roiSum == static_cast<long>(analyses), "status counters sum to the frame analyses");
    check(refSum == static_cast<long>(_commands.processReference.load()),
          "reference counters sum to the reference analyses");
    check(failCount == notOk, "PROCESSFAILCOUNT = analyses not ROI_OK");
    check(rssEnd - rssWarm <= 4096 && rssMaxAfter - rssWarm <= 4096, "resident size not grown after warm-up (4 MB)");

    _source.reset();
    for (const char *f : {"bg.tif", "ref.tif", "test.tif", "saved-bg.tif", "saved-ref.tif"})
        unlink((_dir + "/" + f).c_str());
    rmdir(_dir.c_str());
    std::printf("\nsoak %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> unsigned long {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "soak: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return std::strtoul(argv[++i], nullptr, 0);
        };
        if (a == "--frames")
            o.frames = value();
        else if (a == "--width")
            o.width = value();
        else if (a == "--height")
            o.height = value();
        else if (a == "--warmup")
            o.warmup = value();
        else if (a == "--quiet")
            o.quiet = true;
        else {
            std::fprintf(stderr, "usage: %s [--frames N] [--width W] [--height H] [--warmup N] [--quiet]\n", argv[0]);
            return 2;
        }
    }
    if (o.frames == 0 || o.width < 16 || o.height < 16) {
        std::fprintf(stderr, "soak: at least one frame of 16 x 16\n");
        return 2;
    }
    Soak soak(o);
    return soak.run();
}
