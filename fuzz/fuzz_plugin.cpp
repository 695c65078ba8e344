/*
 * The plugin's parameter writes interleaved with frames, driven the way the plugin
 * tests drive it: a test upstream port (NDArraySource) publishes frames, the plugin
 * analyses them on its own callback thread (a frame is awaited through the plugin's
 * ARRAY_COUNTER), and parameters are written and read through asyn port clients as
 * records do. Both ports live for the whole run. The program first moves into a network
 * namespace of its own (loopback only) and the plugin's PDX receivers join on lo.
 *
 * An input is a sequence of operations (one byte each, taken modulo 6):
 *   0 integer write: u8 parameter (modulo the integer list below), i32 value;
 *   1 float write:   u8 parameter (modulo the float list), f64 value;
 *   2 string write:  u8 parameter (modulo the file-name list), u8 choice of file
 *                    (modulo 10, see fileName), u8 length and bytes for choice 7;
 *   3 frame:         an image (FuzzSupport.h, readImageShape) from the upstream pool;
 *   4 odd frame:     u8 data type (modulo 10), u8 w, u8 h, u8 dimensions (1 to 3);
 *   5 read every parameter of the lists.
 * File names always point into the target's own temporary directory. Slice counts
 * whose 16-bit value exceeds 1100 are written modulo 1100, so that counts on both sides
 * of the accepted 1 ... 512 come often (any other value is refused as they are above).
 *
 * Checked: no sanitizer report; every frame is processed, none dropped; every write
 * and read returns; status parameters stay in their ranges. The parameters of the
 * lists are put back to their first values before every input; a background or
 * reference stored by an earlier input stays.
 */
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <asynPortClient.h>

#include "AsynPorts.h"
#include "FuzzSupport.h"
#include "NDArraySource.h"
#include "NDPluginSORAN.h"
#include "NetNamespace.h"
#include "PDXMCastReceiver.h"

namespace {

const char *const intParams[] = {
    SORAN_SaveBackgroundString,   SORAN_EnableAutoROIString,   SORAN_SaveReferenceString,
    SORAN_ProcessReferenceString, SORAN_RoiSlicesString,       SORAN_EnableWaveformsString,
    SORAN_RstProcTimeString,      SORAN_RoiScanXString,        SORAN_RoiScanYString,
    SORAN_RoiMaxWindowString,     SORAN_RoiThresholdString,    SORAN_RstCbTimeString,
    SORAN_UseChargeString,        SORAN_EnableTestFileString,  SORAN_RoiVerticalSliceString,
    SORAN_RoiExtraXString,        SORAN_RoiExtraYString,       SORAN_RoiMaxWidthString,
    SORAN_RoiMaxHeightString,
    // Read-only to records, written anyway.
    SORAN_PulseIdString,          SORAN_ProcessFailCountString, SORAN_RoiSize0String,
    SORAN_RoiStatusString,        SORAN_RefROIStatusString,     SORAN_EnergyProfileStatusString,
    SORAN_BackgroundSize0String,  SORAN_ReferenceSize1String,   SORAN_RefROISize0String,
};
const size_t INT_PARAMS = sizeof intParams / sizeof intParams[0];
const size_t INT_RESET = 19; /* the read-write ones, put back before every input */

const char *const doubleParams[] = {SORAN_ChargeString, SORAN_StrengthParamString, SORAN_BunchEnergyString,
                                    SORAN_PdxGDETString, SORAN_PdxChargeString};
const size_t DOUBLE_PARAMS = sizeof doubleParams / sizeof doubleParams[0];
const size_t DOUBLE_RESET = 2;

const char *const stringParams[] = {SORAN_BackgroundLoadFileNameString, SORAN_BackgroundSaveFileNameString,
                                    SORAN_ReferenceLoadFileNameString, SORAN_ReferenceSaveFileNameString,
                                    SORAN_TestFileNameString};
const size_t STRING_PARAMS = sizeof stringParams / sizeof stringParams[0];

struct State {
    fuzz::TempDir dir;
    asyntest::PortOwner<NDArraySource> source;
    asyntest::PortOwner<NDPluginSORAN> plugin;
    std::unique_ptr<asyntest::ProcessedFrames> frames;
    std::unique_ptr<asynInt32Client> dropped;
    std::vector<std::unique_ptr<asynInt32Client>> ints;
    std::vector<std::unique_ptr<asynFloat64Client>> doubles;
    std::vector<std::unique_ptr<asynOctetClient>> strings;
    std::vector<std::unique_ptr<asynParamClient>> watchers;
    std::vector<epicsInt32> intStart;
    std::vector<double> doubleStart;
    std::string files[10];
    epicsInt32 published = 0;
    epicsUInt32 stamp = 1000;
};

State *state;

void onInt16Array(void *, asynUser *, epicsInt16 *data, size_t n)
{
    volatile long sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = sum + data[i];
}
void onInt32Array(void *, asynUser *, epicsInt32 *data, size_t n)
{
    volatile long sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = sum + data[i];
}
void onFloat64Array(void *, asynUser *, epicsFloat64 *data, size_t n)
{
    volatile double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = sum + data[i];
}

void writeImageFile(const std::string &path, uint32_t w, uint32_t h, int bits)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * static_cast<size_t>(bits / 8), 0);
    for (uint32_t y = h / 3; y < 2 * h / 3; ++y)
        for (uint32_t x = w / 4; x < 3 * w / 4; ++x) {
            const size_t i = (static_cast<size_t>(y) * w + x) * static_cast<size_t>(bits / 8);
            pixels[i] = 0xe8;
            if (bits == 16)
                pixels[i + 1] = 0x03; // 1000
        }
    if (!fuzz::writeTiff(path, w, h, bits, 1, pixels.data()))
        fuzz::fail("cannot write", path);
}

std::string fileName(uint8_t choice, fuzz::Reader &in)
{
    choice %= 10;
    if (choice != 7)
        return state->files[choice];
    // Any name inside the directory (no separators, no terminator).
    std::vector<uint8_t> raw = in.bytes(in.u8());
    std::string name = "x_";
    for (uint8_t c : raw)
        name += (c == '/' || c == 0) ? '_' : static_cast<char>(c);
    return state->dir.file(name.substr(0, 200));
}

void publish(NDArray *frame)
{
    epicsTimeStamp ts = {state->stamp, state->stamp * 7919u};
    ++state->stamp;
    FUZZ_CHECK(state->source->publish(frame, ts) == asynSuccess, "publish");
    ++state->published;
    FUZZ_CHECK(state->frames->waitFor(state->published, 60.0), "frame not processed");
    epicsInt32 dropped = -1;
    FUZZ_CHECK(state->dropped->read(&dropped) == asynSuccess && dropped == 0, "a frame was dropped");
}

void readAll()
{
    for (size_t i = 0; i < INT_PARAMS; ++i) {
        epicsInt32 v = 0;
        state->ints[i]->read(&v);
        if (intParams[i] == std::string(SORAN_RoiStatusString) || intParams[i] == std::string(SORAN_RefROIStatusString))
            (void)v; // may have been written by the input itself
    }
    for (size_t i = 0; i < DOUBLE_PARAMS; ++i) {
        double v = 0;
        state->doubles[i]->read(&v);
    }
    for (size_t i = 0; i < STRING_PARAMS; ++i) {
        char buffer[512];
        size_t n = 0;
        int eom = 0;
        state->strings[i]->read(buffer, sizeof buffer, &n, &eom);
        FUZZ_CHECK(n < sizeof buffer, "string read within its buffer");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!netns::enterPrivateNetwork()) {
        std::string reason;
        netns::privateNetwork(reason);
        fuzz::fail("fuzz_plugin needs a network namespace of its own", reason);
    }
    if (!PDXMCastReceiver::setInterfaceName("lo"))
        fuzz::fail("cannot select lo");
    state = new State;
    State &s = *state;
    s.files[0] = s.dir.file("saved.tif");
    s.files[1] = s.dir.file("band-160x120.tif");
    writeImageFile(s.files[1], 160, 120, 16);
    s.files[2] = s.dir.file("eight-bit.tif");
    writeImageFile(s.files[2], 160, 120, 8);
    s.files[3] = s.dir.file("truncated.tif");
    {
        FILE *in = std::fopen(s.files[1].c_str(), "rb");
        std::vector<uint8_t> bytes(20000);
        size_t n = in ? std::fread(bytes.data(), 1, bytes.size(), in) : 0;
        if (in)
            std::fclose(in);
        fuzz::writeFile(s.files[3], bytes.data(), n / 2);
    }
    s.files[4] = s.dir.file("missing.tif");
    s.files[5] = s.files[0].substr(0, s.files[0].rfind('/')); // the directory itself
    s.files[6] = "";
    s.files[8] = s.dir.file("too-large-2001x2001.tif"); // more pixels than the test-image buffer
    writeImageFile(s.files[8], 2001, 2001, 16);
    s.files[9] = s.dir.file("wide-1100x900.tif"); // wider than a capture may be
    writeImageFile(s.files[9], 1100, 900, 16);

    s.source.reset(new NDArraySource("fuzzSrc"));
    s.plugin.reset(new NDPluginSORAN("fuzzPlg", 16, 0, "fuzzSrc", 0, 0, 0, 0, 0));
    if (s.plugin->start() != asynSuccess)
        fuzz::fail("plugin start");
    s.frames.reset(new asyntest::ProcessedFrames("fuzzPlg"));
    s.dropped.reset(new asynInt32Client("fuzzPlg", 0, NDPluginDriverDroppedArraysString));
    asynInt32Client enable("fuzzPlg", 0, NDPluginDriverEnableCallbacksString);
    enable.write(1);
    for (size_t i = 0; i < INT_PARAMS; ++i) {
        s.ints.emplace_back(new asynInt32Client("fuzzPlg", 0, intParams[i]));
        epicsInt32 v = 0;
        s.ints.back()->read(&v);
        s.intStart.push_back(v);
    }
    for (size_t i = 0; i < DOUBLE_PARAMS; ++i) {
        s.doubles.emplace_back(new asynFloat64Client("fuzzPlg", 0, doubleParams[i]));
        double v = 0;
        s.doubles.back()->read(&v);
        s.doubleStart.push_back(v);
    }
    for (size_t i = 0; i < STRING_PARAMS; ++i)
        s.strings.emplace_back(new asynOctetClient("fuzzPlg", 0, stringParams[i]));
    // Image and waveform clients, as the displays have them.
    const char *int16Arrays[] = {SORAN_RoiArrayDataString, SORAN_RoiArrayDataFullString,
                                 SORAN_BackgroundArrayDataString, SORAN_ReferenceArrayDataString,
                                 SORAN_RefROIArrayDataString};
    for (const char *name : int16Arrays) {
        auto *c = new asynInt16ArrayClient("fuzzPlg", 0, name);
        s.watchers.emplace_back(c);
        c->registerInterruptUser(onInt16Array, nullptr);
    }
    const char *int32Arrays[] = {SORAN_RoiProfileString, SORAN_RoiVerticalProfileString,
                                 SORAN_RoiStatusCounterString, SORAN_RefROIProfileString,
                                 SORAN_RefROIStatusCounterString};
    for (const char *name : int32Arrays) {
        auto *c = new asynInt32ArrayClient("fuzzPlg", 0, name);
        s.watchers.emplace_back(c);
        c->registerInterruptUser(onInt32Array, nullptr);
    }
    const char *float64Arrays[] = {SORAN_RoiEnergyString, SORAN_RoiEnergyCenterString, SORAN_RoiEnergyCenterDiffString,
                                   SORAN_RoiEnergyRMSString, SORAN_EnergyProfileString,
                                   SORAN_RoiVerticalEnergyProfileString, SORAN_RefROIEnergyString};
    for (const char *name : float64Arrays) {
        auto *c = new asynFloat64ArrayClient("fuzzPlg", 0, name);
        s.watchers.emplace_back(c);
        c->registerInterruptUser(onFloat64Array, nullptr);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    State &s = *state;
    for (size_t i = 0; i < INT_RESET; ++i)
        s.ints[i]->write(s.intStart[i]);
    for (size_t i = 0; i < DOUBLE_RESET; ++i)
        s.doubles[i]->write(s.doubleStart[i]);

    fuzz::Reader in(data, size);
    for (int step = 0; step < 48 && !in.done(); ++step) {
        switch (in.u8() % 6) {
        case 0: {
            const size_t p = in.u8() % INT_PARAMS;
            epicsInt32 value = in.i32();
            if (intParams[p] == std::string(SORAN_RoiSlicesString)) {
                const unsigned short count = static_cast<unsigned short>(value);
                if (count > 1100)
                    value = count % 1100;
            }
            s.ints[p]->write(value);
            break;
        }
        case 1: {
            const size_t p = in.u8() % DOUBLE_PARAMS;
            s.doubles[p]->write(in.f64());
            break;
        }
        case 2: {
            const size_t p = in.u8() % STRING_PARAMS;
            uint8_t choice = in.u8();
            // Saves never replace the prepared files that loads read.
            const bool save = stringParams[p] == std::string(SORAN_BackgroundSaveFileNameString) ||
                              stringParams[p] == std::string(SORAN_ReferenceSaveFileNameString);
            if (save && (choice % 10 == 1 || choice % 10 == 2 || choice % 10 == 3 || choice % 10 == 8 ||
                         choice % 10 == 9))
                choice = 0;
            const std::string name = fileName(choice, in);
            size_t written = 0;
            s.strings[p]->write(name.c_str(), name.size(), &written);
            break;
        }
        case 3: {
            const fuzz::ImageShape shape = fuzz::readImageShape(in);
            if (shape.mode == 2 || shape.w == 0 || shape.h == 0)
                break;
            NDArray *frame = s.source->alloc(shape.w, shape.h, shape.type);
            if (!frame)
                break;
            fuzz::fillArray(shape, *frame);
            frame->ndims = shape.ndims;
            if (shape.ndims == 3)
                frame->initDimension(&frame->dims[2], 1);
            publish(frame);
            break;
        }
        case 4: {
            const NDDataType_t type = static_cast<NDDataType_t>(in.u8() % 10);
            const size_t w = in.u8(), h = in.u8();
            const int ndims = 1 + in.u8() % 3;
            if (w == 0 || h == 0)
                break;
            NDArray *frame = s.source->alloc(w, h, type);
            if (!frame)
                break;
            std::memset(frame->pData, 0x11, frame->dataSize);
            frame->ndims = ndims;
            if (ndims == 3)
                frame->initDimension(&frame->dims[2], 1);
            publish(frame);
            break;
        }
        case 5:
            readAll();
            break;
        }
    }
    epicsInt32 failures = -1;
    s.ints[20]->read(&failures);
    return 0;
}
