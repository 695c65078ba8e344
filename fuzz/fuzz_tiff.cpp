/*
 * TIFF reading on arbitrary bytes: the file is written to a temporary file and read
 * by TiffUtil::loadImageFromFile (the background and test-image loads), by the image
 * processor's reference twin with its row dump shown, and by loadReference into the
 * reference store.
 *
 * Checked on every input: a successful read gives a 2-D soran::PixelType::UInt16 image with a
 * non-zero size and 4 bytes per pixel; a failed one leaves the destination exactly as
 * it was (dimensions, type, size and every byte) and, for loadReference, keeps the
 * stored reference.
 *
 * The processor and the temporary file are made once. Every input starts from the same
 * state, so that a saved input fails alone as it failed in the run: both destinations
 * are new, empty arrays and the reference store holds the 3 x 2 image it was given
 * first (a set of one), whatever the inputs before read.
 *
 * Files whose ImageWidth x ImageLength exceed 64 Mpixels are not read: the loader
 * allocates the whole image (4 bytes a pixel) before the first row, which is what it
 * should do for a real file but exceeds the fuzzer's memory limit.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tiffio.h>

#include "FuzzSupport.h"
#include "ImageProcessor.h"
#include "Log.h"
#include "TiffUtil.h"

namespace {

struct Snapshot {
    int dimensions;
    size_t dims[2];
    soran::PixelType type;
    size_t size;
    std::vector<unsigned char> bytes;
};

Snapshot snapshot(const soran::ImageView &a)
{
    Snapshot s;
    s.dimensions = a.dimensions;
    s.dims[0] = a.width;
    s.dims[1] = a.height;
    s.type = a.type;
    s.size = a.bytes;
    if (a.data)
        s.bytes.assign(static_cast<const unsigned char *>(a.data),
                       static_cast<const unsigned char *>(a.data) + a.bytes);
    return s;
}

bool same(const Snapshot &s, const soran::ImageView &a)
{
    if (s.dimensions != a.dimensions || s.dims[0] != a.width || s.dims[1] != a.height ||
        s.type != a.type || s.size != a.bytes)
        return false;
    if (!a.data)
        return s.bytes.empty();
    return std::memcmp(s.bytes.data(), a.data, s.bytes.size()) == 0;
}

void checkRead(bool ok, const Snapshot &before, const soran::ImageView &image, const char *who)
{
    if (ok) {
        FUZZ_CHECK(image.dimensions == 2, who);
        FUZZ_CHECK(image.type == soran::PixelType::UInt16, who);
        FUZZ_CHECK(image.width > 0 && image.height > 0, who);
        FUZZ_CHECK(image.bytes == image.width * image.height * 4, who);
        FUZZ_CHECK(image.data != nullptr, who);
        // Every pixel is readable (AddressSanitizer checks the buffer).
        const epicsUInt16 *p = static_cast<const epicsUInt16 *>(image.data);
        unsigned long sum = 0;
        for (size_t i = 0, n = image.width * image.height; i < n; ++i)
            sum += p[i];
        (void)sum;
    } else {
        FUZZ_CHECK(same(before, image), std::string(who) + ": a failed read changed the destination");
    }
}

/* The declared size, read from memory with libtiff's own parser; false when libtiff
 * cannot even open the bytes. */
struct Memory {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

tsize_t memRead(thandle_t h, tdata_t buf, tsize_t n)
{
    Memory *m = static_cast<Memory *>(h);
    if (m->pos >= m->size)
        return 0;
    size_t k = std::min(static_cast<size_t>(n), m->size - m->pos);
    std::memcpy(buf, m->data + m->pos, k);
    m->pos += k;
    return static_cast<tsize_t>(k);
}
tsize_t memWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t memSeek(thandle_t h, toff_t off, int whence)
{
    Memory *m = static_cast<Memory *>(h);
    uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    m->pos = static_cast<size_t>(base + off);
    return m->pos;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<Memory *>(h)->size; }
int memMap(thandle_t, tdata_t *, toff_t *) { return 0; }
void memUnmap(thandle_t, tdata_t, toff_t) {}

void quietHandler(const char *, const char *, va_list) {}

bool declaredPixels(const uint8_t *data, size_t size, uint64_t &pixels)
{
    Memory m{data, size, 0};
    TIFFErrorHandler oldError = TIFFSetErrorHandler(quietHandler);
    TIFFErrorHandler oldWarning = TIFFSetWarningHandler(quietHandler);
    TIFF *tiff = TIFFClientOpen("memory", "rm", &m, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
    bool ok = tiff != nullptr;
    if (ok) {
        uint32_t w = 0, h = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
        pixels = static_cast<uint64_t>(w) * h;
        TIFFClose(tiff);
    }
    TIFFSetErrorHandler(oldError);
    TIFFSetWarningHandler(oldWarning);
    return ok;
}

const uint64_t PIXEL_LIMIT = 64ull << 20;

struct State {
    fuzz::TempDir dir;
    std::string path = dir.file("image.tif");
    ImageProcessor processor;
    std::unique_ptr<soran::Image> plain;
    std::unique_ptr<soran::Image> twin;
    std::unique_ptr<soran::Image> first; /* the reference every input starts with */
};

State *state;

/* A 3 x 2 image of known pixels: what every input's destinations and the reference
 * store hold before the reads, and a failed read must keep. */
soran::Image *knownImage()
{
    soran::Image *image = new soran::Image(3, 2, soran::PixelType::UInt16, 24);
    const epicsUInt16 pixels[6] = {1, 2, 3, 4, 5, 6};
    std::memset(image->buffer(), 0, 24);
    std::memcpy(image->buffer(), pixels, sizeof pixels);
    return image;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    state = new State;
    // Every message of the readers is built and written (libFuzzer is run with
    // standard output closed), including the reference twin's row dump.
    Log::getInstance().setDebugLevel(Log::flagGlobal, Log::dpDebug);
    Log::getInstance().setDebugLevel(Log::flagReference, Log::dpDebug);
    state->first.reset(knownImage());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint64_t pixels = 0;
    if (declaredPixels(data, size, pixels) && pixels > PIXEL_LIMIT)
        return -1; // not added to the corpus
    fuzz::writeFile(state->path, data, size);
    state->plain.reset(knownImage());
    state->twin.reset(knownImage());
    if (!state->processor.saveReference(state->first.get()))
        fuzz::fail("cannot store the initial reference");

    Snapshot before = snapshot(*state->plain);
    std::string reason;
    bool ok = TiffUtil::loadImageFromFile(state->path, state->plain.get(), reason);
    checkRead(ok, before, *state->plain, "TiffUtil::loadImageFromFile");
    FUZZ_CHECK(ok || !reason.empty(), "a failed read gives a reason");

    before = snapshot(*state->twin);
    const bool twinOk = state->processor.loadImageFromFile(state->path, state->twin.get());
    checkRead(twinOk, before, *state->twin, "ImageProcessor::loadImageFromFile");
    FUZZ_CHECK(twinOk == ok, "both readers agree");

    const soran::Image *store = state->processor.getROIArrayFull();
    before = snapshot(*store);
    const bool refOk = state->processor.loadReference(state->path);
    checkRead(refOk, before, *store, "ImageProcessor::loadReference");
    // The reference store takes what the analysis can use, at most 1024 x 1024.
    const bool analysable = ok && state->plain->width <= TiffUtil::ANALYSIS_IMAGE.maxWidth &&
                            state->plain->height <= TiffUtil::ANALYSIS_IMAGE.maxHeight;
    FUZZ_CHECK(refOk == analysable, "loadReference agrees with the plain reader within its limits");
    if (analysable) {
        FUZZ_CHECK(store->width == state->plain->width &&
                       store->height == state->plain->height,
                   "the reference has the file's size");
        const size_t n = state->plain->width * state->plain->height * 2;
        FUZZ_CHECK(std::memcmp(store->data, state->plain->data, n) == 0, "the reference has the file's pixels");
    }
    if (ok) {
        const size_t n = state->plain->width * state->plain->height * 2;
        FUZZ_CHECK(std::memcmp(state->twin->data, state->plain->data, n) == 0, "the twin has the file's pixels");
    }
    return 0;
}
