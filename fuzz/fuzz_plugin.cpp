/*
 * The plugin's parameter writes interleaved with frames, driven the way the plugin
 * tests drive it: a test upstream port (NDArraySource) publishes frames, the plugin
 * analyses them on its own callback thread, through its frame queue (a frame is awaited
 * through the plugin's FRAME_COUNTER, a file operation through FILE_STATUS), and
 * parameters are written and read through asyn
 * as records do. The program first moves into a network namespace of its own (loopback
 * only) and the plugin's PDX receivers join on lo.
 *
 * An input is a sequence of operations (one byte each, taken modulo 6):
 *   0 integer write: u8 parameter (modulo the integer list below), i32 value;
 *   1 float write:   u8 parameter (modulo the float list), f64 value;
 *   2 string write:  u8 parameter (modulo the string list: the file names, then the
 *                    framework's NDAttributesFile, NDAttributesMacros and
 *                    NDArrayPort), u8 choice of file (modulo 10, see fileName) or of
 *                    text (modulo 8, see frameworkString), u8 length and bytes for
 *                    choice 7;
 *   3 frame:         an image (FuzzSupport.h, readImageShape; at most 64 x 64) from the
 *                    upstream pool;
 *   4 odd frame:     u8 data type (modulo 10), u8 w, u8 h (each modulo 65), u8
 *                    dimensions (1 to 3);
 *   5 read every parameter of the lists.
 * At most 48 operations, 8 frames and 2 string writes (each reads or writes a file)
 * an input. Slice counts whose 16-bit value exceeds 1100 are written modulo 1100, so
 * that counts on both sides of the accepted 1 ... 512 come often. Parameters are found
 * by their drvInfo names and written through the interface of their type (asynInt32 or
 * asynInt64), whichever the plugin gives them.
 *
 * A file read or write costs about a millisecond, a capture the reads of the prepared
 * images in the reset, a slice-count change some 0.25 ms however small (both
 * processors reallocate their per-slice vectors, and the reset again) and some 15 us a
 * slice more; a frame about a tenth of a millisecond. So one input in 32, chosen by a
 * hash of the whole input (slow inputs), does everything above; the others (ordinary
 * inputs) read the same bytes and do the same, except that:
 *   - they write no file name (the choice and name bytes are read and dropped); the
 *     framework's strings (an attributes file read at once, its macros, the array
 *     port) every input writes;
 *   - a QUEUE_SIZE the plugin would take (1 ... 10000) is written as the start size
 *     (a new size makes the framework's callback threads anew), refused ones as they
 *     are;
 *   - SAVE_BACKGROUND, SAVE_REFERENCE and PROCESS_REFERENCE are written 0 whatever
 *     the value (nothing is captured or analysed; a pending capture is ended);
 *   - an accepted slice count (1 ... 512, after the modulo) is written as the count
 *     every input starts with, refused counts as they are: the count never changes.
 * Every other parameter is written with the input's value, and frames of every shape,
 * type and dimension count are published in both kinds of input. The choice depends on
 * the input alone, so a saved input does alone what it did in the run. File names
 * always point into the target's own temporary directory; the prepared files are
 * small (the ones beyond a limit are refused by the sizes they declare).
 *
 * The ports, the plugin and its receivers are made once and kept for the whole run (a
 * plugin allocates some 20 MB of images and buffers and starts five threads). The
 * prepared images are read once before the first input, and every input ends with a
 * reset to that state, so that every input starts from it and a saved input fails alone
 * as it failed in the run:
 *   - every parameter of the lists that had a value once the prepared images were read
 *     and has another one now is written back to it (settings, the slice count, the
 *     queue size, the one-shot commands, which also ends a pending capture, and the
 *     results an input wrote), and the framework's strings an input wrote;
 *   - after a slow input that may have changed them (a file name written, or a capture
 *     or reference command followed by a frame), the stored background, the reference
 *     set and the test image are read again from prepared files (a dark 64 x 48 image,
 *     a banded 64 x 48 image, the same); a background read forgets the reference
 *     analysis, and a reference read ends a reference capture;
 *   - the frame queue is empty: every frame an input publishes has been processed
 *     before the next operation.
 * What the plugin's interface cannot reset stays from the inputs before: its counters
 * (FRAME_COUNTER, the status counters, PROCESSFAILCOUNT, the framework's
 * ARRAY_COUNTER), the processing and callback-time averages, and what the processors
 * keep of their last analysis (ROI, profiles, scratch images); a plugin that was never
 * given a background cannot be had back either (the reset one has the dark image). A
 * finding that does not fail alone depends on those.
 *
 * Checked: no sanitizer report (libFuzzer's leak check after every input is off
 * unless the command line asks for it, see noLeakCheckPerInput; the one at exit
 * stays); every frame is processed, none dropped; every write
 * and read returns; every image and waveform delivered is readable in full.
 */
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <asynDriver.h>
#include <asynDrvUser.h>
#include <asynFloat64Array.h>
#include <asynInt16Array.h>
#include <asynInt32Array.h>
#include <asynInt64.h>
#include <asynInt64Array.h>
#include <asynPortClient.h>
#include <epicsThread.h>

#include "AsynPorts.h"
#include "FuzzSupport.h"
#include "NDArraySource.h"
#include "NDPluginSORAN.h"
#include "NetNamespace.h"
#include "PDXMCastReceiver.h"

namespace {

const char *const PLUGIN = "fuzzPlg";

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
    // The framework's queue (the plugin refuses sizes outside 1 ... 10000).
    NDPluginDriverQueueSizeString,
};
const size_t INT_PARAMS = sizeof intParams / sizeof intParams[0];

const char *const doubleParams[] = {SORAN_ChargeString, SORAN_StrengthParamString, SORAN_BunchEnergyString,
                                    SORAN_PdxGDETString, SORAN_PdxChargeString};
const size_t DOUBLE_PARAMS = sizeof doubleParams / sizeof doubleParams[0];

const char *const stringParams[] = {SORAN_BackgroundLoadFileNameString, SORAN_BackgroundSaveFileNameString,
                                    SORAN_ReferenceLoadFileNameString, SORAN_ReferenceSaveFileNameString,
                                    SORAN_TestFileNameString,
                                    // The framework's, which the plugin reads and checks itself.
                                    NDAttributesFileString, NDAttributesMacrosString, NDPluginDriverArrayPortString};
const size_t STRING_PARAMS = sizeof stringParams / sizeof stringParams[0];
/* The first of the framework's in the list above. */
const size_t FIRST_FRAMEWORK_STRING = 5;

/* One input in this many may write file names, captures and other slice counts (see
 * the top of the file and LLVMFuzzerTestOneInput). */
const uint32_t SLOW_INPUTS = 32;
const epicsInt32 MAX_SLICES = 512;

bool named(const char *param, const char *name) { return std::strcmp(param, name) == 0; }

/* An asyn client of one parameter of the plugin, on the interface of the type the
 * plugin gives it (asynPortClient has no 64-bit integer client). */
class Param {
public:
    Param(const char *name, const char *interfaceType) : _name(name)
    {
        _user = pasynManager->createAsynUser(nullptr, nullptr);
        if (pasynManager->connectDevice(_user, PLUGIN, 0) != asynSuccess)
            fuzz::fail("cannot connect to the plugin", name);
        asynInterface *drvUser = pasynManager->findInterface(_user, asynDrvUserType, 1);
        if (!drvUser ||
            static_cast<asynDrvUser *>(drvUser->pinterface)->create(drvUser->drvPvt, _user, name, nullptr, nullptr) !=
                asynSuccess)
            fuzz::fail("no such parameter", name);
        _interface = pasynManager->findInterface(_user, interfaceType, 1);
        if (!_interface)
            fuzz::fail("no interface for", name);
    }
    Param(const Param &) = delete;
    Param &operator=(const Param &) = delete;

    template <class Interface> Interface *as() const { return static_cast<Interface *>(_interface->pinterface); }
    void *drvPvt() const { return _interface->drvPvt; }
    asynUser *user() const { return _user; }
    const std::string &name() const { return _name; }

private:
    std::string _name;
    asynUser *_user = nullptr;
    asynInterface *_interface = nullptr;
};

/* The asyn type of a parameter of the plugin, by its drvInfo name. */
asynParamType typeOf(asynPortDriver &driver, const char *name)
{
    int index = -1;
    asynParamType type = asynParamNotDefined;
    if (driver.findParam(name, &index) != asynSuccess || driver.getParamType(index, &type) != asynSuccess)
        fuzz::fail("no such parameter", name);
    return type;
}

/* An integer parameter, 32 or 64 bits, and the value it had when the plugin was made. */
class IntParam {
public:
    IntParam(asynPortDriver &driver, const char *name)
        : _wide(typeOf(driver, name) == asynParamInt64), _param(name, _wide ? asynInt64Type : asynInt32Type)
    {
        takeStart();
    }
    /* The value now is the one every input starts with. */
    void takeStart() { _hasStart = read(_start); }
    bool read(epicsInt64 &value)
    {
        if (_wide) {
            epicsInt64 v = 0;
            if (as64()->read(_param.drvPvt(), _param.user(), &v) != asynSuccess)
                return false;
            value = v;
        } else {
            epicsInt32 v = 0;
            if (as32()->read(_param.drvPvt(), _param.user(), &v) != asynSuccess)
                return false;
            value = v;
        }
        return true;
    }
    void write(epicsInt64 value)
    {
        if (_wide)
            as64()->write(_param.drvPvt(), _param.user(), value);
        else
            as32()->write(_param.drvPvt(), _param.user(), static_cast<epicsInt32>(value));
    }
    /* Writes the start value back when the parameter has another one. */
    void reset()
    {
        epicsInt64 now = 0;
        if (_hasStart && (!read(now) || now != _start))
            write(_start);
    }
    const std::string &name() const { return _param.name(); }
    epicsInt64 start() const { return _start; }

private:
    asynInt32 *as32() const { return _param.as<asynInt32>(); }
    asynInt64 *as64() const { return _param.as<asynInt64>(); }
    bool _wide;
    Param _param;
    epicsInt64 _start = 0;
    bool _hasStart = false;
};

class DoubleParam {
public:
    explicit DoubleParam(const char *name) : _param(name, asynFloat64Type) { takeStart(); }
    void takeStart() { _hasStart = read(_start); }
    bool read(double &value) { return iface()->read(_param.drvPvt(), _param.user(), &value) == asynSuccess; }
    void write(double value) { iface()->write(_param.drvPvt(), _param.user(), value); }
    void reset()
    {
        double now = 0;
        // Compared bit for bit: a NaN start value is one too.
        if (_hasStart && (!read(now) || std::memcmp(&now, &_start, sizeof now) != 0))
            write(_start);
    }

private:
    asynFloat64 *iface() const { return _param.as<asynFloat64>(); }
    Param _param;
    double _start = 0;
    bool _hasStart = false;
};

struct State {
    fuzz::TempDir dir;
    asyntest::PortOwner<NDArraySource> source;
    asyntest::PortOwner<NDPluginSORAN> plugin;
    std::unique_ptr<asyntest::ProcessedFrames> frames;
    std::unique_ptr<asynInt32Client> dropped;
    std::unique_ptr<asynInt32Client> fileStatus;
    std::vector<std::unique_ptr<IntParam>> ints;
    std::vector<std::unique_ptr<DoubleParam>> doubles;
    std::vector<std::unique_ptr<asynOctetClient>> strings;
    std::vector<std::unique_ptr<Param>> watchers;
    std::string files[10];
    /* Names and texts the framework's string parameters are written with (see
     * frameworkString), and what each starts with. */
    std::string attributes[7];
    std::string startStrings[STRING_PARAMS];
    bool frameworkStringsChanged = false;
    /* The images every input starts with. */
    std::string startBackground, startReference, startTestImage;
    /* The inputs since the last reset may have changed the stored background, the
     * reference (set or analysis) or the test image (all three before the first). */
    bool backgroundChanged = true, referenceChanged = true, testImageChanged = true;
    /* The commands of this input that act on the next frame (a frame after one of them
     * may capture a background or reference, or analyse the reference). */
    bool backgroundArmed = false, referenceArmed = false;
    epicsInt32 published = 0;
    epicsUInt32 stamp = 1000;
};

State *state;

/* Image and waveform clients, as the displays have them: every element delivered must
 * be readable. */
void onInt16Array(void *, asynUser *, epicsInt16 *data, size_t n) { fuzz::checkReadable(data, n * sizeof *data, "int16 array"); }
void onInt32Array(void *, asynUser *, epicsInt32 *data, size_t n) { fuzz::checkReadable(data, n * sizeof *data, "int32 array"); }
void onInt64Array(void *, asynUser *, epicsInt64 *data, size_t n) { fuzz::checkReadable(data, n * sizeof *data, "int64 array"); }
void onFloat64Array(void *, asynUser *, epicsFloat64 *data, size_t n)
{
    fuzz::checkReadable(data, n * sizeof *data, "float64 array");
}

void watch(asynPortDriver &driver, const char *name)
{
    void *registrar = nullptr;
    switch (typeOf(driver, name)) {
    case asynParamGenericPointer: { // the images, to their 16-bit clients
        auto *p = new Param(name, asynInt16ArrayType);
        p->as<asynInt16Array>()->registerInterruptUser(p->drvPvt(), p->user(), onInt16Array, nullptr, &registrar);
        state->watchers.emplace_back(p);
        break;
    }
    case asynParamInt32Array: {
        auto *p = new Param(name, asynInt32ArrayType);
        p->as<asynInt32Array>()->registerInterruptUser(p->drvPvt(), p->user(), onInt32Array, nullptr, &registrar);
        state->watchers.emplace_back(p);
        break;
    }
    case asynParamInt64Array: {
        auto *p = new Param(name, asynInt64ArrayType);
        p->as<asynInt64Array>()->registerInterruptUser(p->drvPvt(), p->user(), onInt64Array, nullptr, &registrar);
        state->watchers.emplace_back(p);
        break;
    }
    case asynParamFloat64Array: {
        auto *p = new Param(name, asynFloat64ArrayType);
        p->as<asynFloat64Array>()->registerInterruptUser(p->drvPvt(), p->user(), onFloat64Array, nullptr,
                                                         &registrar);
        state->watchers.emplace_back(p);
        break;
    }
    default:
        fuzz::fail("not an array parameter", name);
    }
}

void writeImageFile(const std::string &path, uint32_t w, uint32_t h, int bits, bool banded = true)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * static_cast<size_t>(bits / 8), 0);
    for (uint32_t y = h / 3; banded && y < 2 * h / 3; ++y)
        for (uint32_t x = w / 4; x < 3 * w / 4; ++x) {
            const size_t i = (static_cast<size_t>(y) * w + x) * static_cast<size_t>(bits / 8);
            pixels[i] = 0xe8;
            if (bits == 16)
                pixels[i + 1] = 0x03; // 1000
        }
    if (!fuzz::writeTiff(path, w, h, bits, 1, pixels.data()))
        fuzz::fail("cannot write", path);
}

/* A text for the framework's string parameter p: NDAttributesFile an attributes file
 * (a good one, none, a FIFO, a device, the directory, one too large, inline XML) or the
 * input's bytes; NDAttributesMacros a few definitions or the input's bytes; NDArrayPort
 * the upstream port, none, the plugin itself, a port that does not exist or the input's
 * bytes. */
std::string frameworkString(size_t p, uint8_t choice, fuzz::Reader &in)
{
    choice %= 8;
    if (choice == 7) {
        const std::vector<uint8_t> raw = in.bytes(in.u8());
        std::string text;
        for (uint8_t c : raw)
            text += c == 0 ? ' ' : static_cast<char>(c);
        return text;
    }
    if (named(stringParams[p], NDAttributesFileString))
        return state->attributes[choice];
    if (named(stringParams[p], NDAttributesMacrosString)) {
        const char *const macros[] = {"", "V=1", "V=$(W)", "V=1,W=2", "=", "V", "V=1,V=2"};
        return macros[choice];
    }
    const char *const ports[] = {"fuzzSrc", "", PLUGIN, "noSuchPort", "fuzzSrc ", "FUZZSRC", "fuzzSrc"};
    return ports[choice];
}

/* Reads what fileName reads, and makes no name. */
void skipFileName(uint8_t choice, fuzz::Reader &in)
{
    if (choice % 10 != 7)
        return;
    for (uint8_t n = in.u8(); n > 0 && !in.done(); --n)
        in.u8();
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

void writeString(size_t p, const std::string &name)
{
    // The plugin's file thread reads or writes the file; the write returns at once.
    // The next operation waits for it (FILE_STATUS 2 while file operations wait or
    // run), so that an input does the same whatever the timing.
    size_t written = 0;
    state->strings[p]->write(name.c_str(), name.size(), &written);
    epicsInt32 status = 2;
    for (int i = 0; i < 60000 && state->fileStatus->read(&status) == asynSuccess && status == 2; ++i)
        epicsThreadSleep(0.0005);
    FUZZ_CHECK(status != 2, "the file operation did not end");
}

size_t stringIndex(const char *name)
{
    for (size_t i = 0; i < STRING_PARAMS; ++i)
        if (named(stringParams[i], name))
            return i;
    fuzz::fail("not a listed file-name parameter", name);
}

size_t intIndex(const char *name)
{
    for (size_t i = 0; i < INT_PARAMS; ++i)
        if (named(intParams[i], name))
            return i;
    fuzz::fail("not a listed integer parameter", name);
}

/* The commands that capture or analyse at the next frame. */
bool isCapture(const char *param)
{
    return named(param, SORAN_SaveBackgroundString) || named(param, SORAN_SaveReferenceString) ||
           named(param, SORAN_ProcessReferenceString);
}

/* Notes what a write of the parameter may change of the stored images: a file read at
 * once, a command at the next frame (see noteFrame). */
void noteWrite(const char *param, epicsInt32 value = 1)
{
    State &s = *state;
    if (named(param, SORAN_BackgroundLoadFileNameString))
        s.backgroundChanged = true;
    if (named(param, SORAN_ReferenceLoadFileNameString))
        s.referenceChanged = true;
    if (named(param, SORAN_TestFileNameString))
        s.testImageChanged = true;
    // A command written 0 asks for nothing (and cancels no capture an earlier write armed).
    if (value != 0 && named(param, SORAN_SaveBackgroundString))
        s.backgroundArmed = true;
    if (value != 0 && (named(param, SORAN_SaveReferenceString) || named(param, SORAN_ProcessReferenceString)))
        s.referenceArmed = true;
}

/* A frame was processed: the commands written before it may have acted on it. They
 * stay armed for the rest of the input (a reference capture takes several frames). */
void noteFrame()
{
    State &s = *state;
    s.backgroundChanged = s.backgroundChanged || s.backgroundArmed;
    s.referenceChanged = s.referenceChanged || s.referenceArmed;
}

void publish(NDArray *frame)
{
    epicsTimeStamp ts = {state->stamp, state->stamp * 7919u};
    ++state->stamp;
    FUZZ_CHECK(state->source->publish(frame, ts) == asynSuccess, "publish");
    ++state->published;
    noteFrame();
    FUZZ_CHECK(state->frames->waitFor(state->published, 60.0), "frame not processed");
    epicsInt32 dropped = -1;
    FUZZ_CHECK(state->dropped->read(&dropped) == asynSuccess && dropped == 0, "a frame was dropped");
}

void readAll()
{
    for (auto &p : state->ints) {
        epicsInt64 v = 0;
        p->read(v);
    }
    for (auto &p : state->doubles) {
        double v = 0;
        p->read(v);
    }
    for (auto &p : state->strings) {
        char buffer[512];
        size_t n = 0;
        int eom = 0;
        p->read(buffer, sizeof buffer, &n, &eom);
        FUZZ_CHECK(n < sizeof buffer, "string read within its buffer");
    }
}

/* The state every input starts from (see the top of the file). */
void reset()
{
    State &s = *state;
    for (auto &p : s.ints)
        p->reset();
    for (auto &p : s.doubles)
        p->reset();
    // Only what an input may have changed is read again (a file read takes longer than
    // the rest of an input). The reference first: the background read after it forgets
    // any reference analysis.
    if (s.referenceChanged)
        writeString(stringIndex(SORAN_ReferenceLoadFileNameString), s.startReference);
    if (s.backgroundChanged || s.referenceChanged)
        writeString(stringIndex(SORAN_BackgroundLoadFileNameString), s.startBackground);
    if (s.testImageChanged)
        writeString(stringIndex(SORAN_TestFileNameString), s.startTestImage);
    // The framework's strings: the macros first (the file is read again with them).
    if (s.frameworkStringsChanged)
        for (size_t p = STRING_PARAMS; p-- > FIRST_FRAMEWORK_STRING;)
            writeString(p, s.startStrings[p]);
    s.backgroundChanged = s.referenceChanged = s.testImageChanged = s.frameworkStringsChanged = false;
    s.backgroundArmed = s.referenceArmed = false;
}

} // namespace

/* libFuzzer's leak check after an input, unless the command line asks for it: the
 * plugin is kept from input to input and holds allocations of one input into the next
 * (the last frame and its attributes, strings grown), so that about one input in four
 * ends with more allocations than releases; each of those is run again and the heap
 * scanned, which took about two thirds of the run. The check at exit stays. */
static void noLeakCheckPerInput(int *argc, char ***argv)
{
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0)
            return;
    static std::vector<char *> args;
    static char flag[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.push_back(flag);
    args.push_back(nullptr);
    *argv = args.data();
    ++*argc;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    noLeakCheckPerInput(argc, argv);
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
    s.files[1] = s.dir.file("band-64x48.tif");
    writeImageFile(s.files[1], 64, 48, 16);
    s.files[2] = s.dir.file("eight-bit.tif");
    writeImageFile(s.files[2], 64, 48, 8);
    s.files[3] = s.dir.file("truncated.tif");
    {
        const std::string whole = s.dir.file("band-160x120.tif");
        writeImageFile(whole, 160, 120, 16);
        FILE *in = std::fopen(whole.c_str(), "rb");
        std::vector<uint8_t> bytes(50000);
        size_t n = in ? std::fread(bytes.data(), 1, bytes.size(), in) : 0;
        if (in)
            std::fclose(in);
        fuzz::writeFile(s.files[3], bytes.data(), n / 2);
    }
    s.files[4] = s.dir.file("missing.tif");
    s.files[5] = s.files[0].substr(0, s.files[0].rfind('/')); // the directory itself
    s.files[6] = "";
    s.files[8] = s.dir.file("too-large-2001x2001.tif"); // more pixels than the test-image buffer
    writeImageFile(s.files[8], 2001, 2001, 16, false);
    s.files[9] = s.dir.file("wide-1100x8.tif"); // wider than a capture may be
    writeImageFile(s.files[9], 1100, 8, 16);
    s.startBackground = s.dir.file("start-dark-64x48.tif");
    writeImageFile(s.startBackground, 64, 48, 16, false);
    s.startReference = s.files[1];
    s.startTestImage = s.files[1];
    s.attributes[0] = s.dir.file("attributes.xml");
    {
        const std::string xml = "<Attributes>"
                                "<Attribute name=\"P\" type=\"PARAM\" source=\"PULSEID\" datatype=\"INT\"/>"
                                "<Attribute name=\"E\" type=\"PARAM\" source=\"BUNCH_ENERGY\" datatype=\"DOUBLE\"/>"
                                "<Attribute name=\"$(V=C)\" type=\"CONST\" source=\"1\"/>"
                                "</Attributes>";
        fuzz::writeFile(s.attributes[0], reinterpret_cast<const uint8_t *>(xml.data()), xml.size());
    }
    s.attributes[1] = "";
    s.attributes[2] = s.dir.file("attributes.fifo");
    if (mkfifo(s.attributes[2].c_str(), 0600) != 0)
        fuzz::fail("cannot make", s.attributes[2]);
    s.attributes[3] = "/dev/zero";
    s.attributes[4] = s.files[5];
    s.attributes[5] = s.dir.file("attributes-large.xml");
    {
        const std::vector<uint8_t> large(300 * 1024, ' ');
        fuzz::writeFile(s.attributes[5], large.data(), large.size());
    }
    s.attributes[6] = "<Attributes><Attribute name=\"Site\" type=\"CONST\" source=\"fuzz\"/></Attributes>";

    s.source.reset(new NDArraySource("fuzzSrc"));
    s.plugin.reset(new NDPluginSORAN(PLUGIN, 16, 0, "fuzzSrc", 0, 0, 0, 0, 0));
    if (s.plugin->start() != asynSuccess)
        fuzz::fail("plugin start");
    s.frames.reset(new asyntest::ProcessedFrames(PLUGIN));
    s.dropped.reset(new asynInt32Client(PLUGIN, 0, NDPluginDriverDroppedArraysString));
    s.fileStatus.reset(new asynInt32Client(PLUGIN, 0, SORAN_FileStatusString));
    asynInt32Client enable(PLUGIN, 0, NDPluginDriverEnableCallbacksString);
    enable.write(1);
    asynPortDriver &driver = *s.plugin;
    for (const char *name : intParams)
        s.ints.emplace_back(new IntParam(driver, name));
    for (const char *name : doubleParams)
        s.doubles.emplace_back(new DoubleParam(name));
    for (const char *name : stringParams)
        s.strings.emplace_back(new asynOctetClient(PLUGIN, 0, name));
    for (size_t p = FIRST_FRAMEWORK_STRING; p < STRING_PARAMS; ++p) {
        char text[512] = "";
        size_t n = 0;
        int eom = 0;
        s.strings[p]->read(text, sizeof text - 1, &n, &eom);
        s.startStrings[p] = std::string(text, n);
    }
    const char *arrays[] = {SORAN_RoiArrayDataString,      SORAN_RoiArrayDataFullString,
                            SORAN_BackgroundArrayDataString, SORAN_ReferenceArrayDataString,
                            SORAN_RefROIArrayDataString,   SORAN_RoiProfileString,
                            SORAN_RoiVerticalProfileString, SORAN_RoiStatusCounterString,
                            SORAN_RefROIProfileString,     SORAN_RefROIStatusCounterString,
                            SORAN_RoiEnergyString,         SORAN_RoiEnergyCenterString,
                            SORAN_RoiEnergyCenterDiffString, SORAN_RoiEnergyRMSString,
                            SORAN_EnergyProfileString,     SORAN_RoiVerticalEnergyProfileString,
                            SORAN_RefROIEnergyString};
    for (const char *name : arrays)
        watch(driver, name);
    // The prepared images read, and what they set of the parameters is what every
    // input starts with.
    reset();
    for (auto &p : s.ints)
        p->takeStart();
    for (auto &p : s.doubles)
        p->takeStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    State &s = *state;

    // A file read or write takes about a millisecond; a capture costs the reads of the
    // prepared images in the reset; a slice-count change some 0.25 ms however small (both
    // processors reallocate their per-slice vectors, and the reset does it again) and
    // some 15 us more a slice. The rest of an input costs some tens of microseconds a
    // step, a frame about a tenth of a millisecond. Only one input in SLOW_INPUTS,
    // chosen by a hash of the whole input, does the costly ones; the others read the
    // same bytes and do the rest (see the top of the file).
    const bool maySlow = fuzz::hashOf(data, size) % SLOW_INPUTS == 0;
    const size_t slicesParam = intIndex(SORAN_RoiSlicesString);
    fuzz::Reader in(data, size);
    int frames = 0, fileWrites = 0;
    for (int step = 0; step < 48 && !in.done(); ++step) {
        switch (in.u8() % 6) {
        case 0: {
            const size_t p = in.u8() % INT_PARAMS;
            epicsInt32 value = in.i32();
            if (p == slicesParam) {
                const unsigned short count = static_cast<unsigned short>(value);
                if (count > 1100)
                    value = count % 1100;
                if (!maySlow && value >= 1 && value <= MAX_SLICES)
                    value = static_cast<epicsInt32>(s.ints[p]->start());
            }
            if (!maySlow && isCapture(intParams[p]))
                value = 0;
            // A queue size taken makes the framework's callback threads anew: only slow
            // inputs keep one; the others try the refused sizes.
            if (!maySlow && named(intParams[p], NDPluginDriverQueueSizeString) && value >= 1 && value <= 10000)
                value = static_cast<epicsInt32>(s.ints[p]->start());
            noteWrite(intParams[p], value);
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
            if (p >= FIRST_FRAMEWORK_STRING) {
                // Read and checked at once, without a file thread: every input may.
                s.frameworkStringsChanged = true;
                writeString(p, frameworkString(p, choice, in));
                break;
            }
            // Saves never replace the prepared files that loads read.
            const bool save = named(stringParams[p], SORAN_BackgroundSaveFileNameString) ||
                              named(stringParams[p], SORAN_ReferenceSaveFileNameString);
            if (save && (choice % 10 == 1 || choice % 10 == 2 || choice % 10 == 3 || choice % 10 == 8 ||
                         choice % 10 == 9))
                choice = 0;
            if (!maySlow) {
                skipFileName(choice, in);
                break;
            }
            const std::string name = fileName(choice, in);
            if (++fileWrites > 2)
                break;
            noteWrite(stringParams[p]);
            writeString(p, name);
            break;
        }
        case 3: {
            const fuzz::ImageShape shape = fuzz::readImageShape(in);
            if (shape.mode == 2 || shape.w == 0 || shape.h == 0 || ++frames > 8)
                break;
            NDArray *frame = s.source->alloc(shape.w, shape.h, static_cast<NDDataType_t>(shape.type));
            if (!frame)
                break;
            if (frame->pData && !shape.bytes.empty())
                std::memcpy(frame->pData, shape.bytes.data(), std::min(shape.bytes.size(), frame->dataSize));
            frame->ndims = shape.ndims;
            if (shape.ndims == 3)
                frame->initDimension(&frame->dims[2], 1);
            publish(frame);
            break;
        }
        case 4: {
            const NDDataType_t type = static_cast<NDDataType_t>(in.u8() % 10);
            const size_t w = in.u8() % (fuzz::MAX_IMAGE_SIDE + 1), h = in.u8() % (fuzz::MAX_IMAGE_SIDE + 1);
            const int ndims = 1 + in.u8() % 3;
            if (w == 0 || h == 0 || ++frames > 8)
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
    // Within the input, so that it gives back what it took: libFuzzer takes an input
    // that ends with more allocations than releases for a leak, runs it again and
    // scans the heap.
    reset();
    return 0;
}
