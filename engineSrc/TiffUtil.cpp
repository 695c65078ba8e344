/*
 * Reads and writes grey-level TIFF images with one unsigned 16-bit sample per pixel, through
 * libtiff. A load opens a regular file, wraps its descriptor in a TIFF handle, checks the layout
 * and the strip positions, then reads the rows into a scratch image that is swapped into the
 * caller's image at the end, so a failed load leaves that image unchanged. A save writes a
 * temporary file beside the target, flushes and syncs it, and renames it over the target last. The
 * public functions are thin fronts for the private load and save functions. Failures go to the log
 * and, where the caller passed a string for it, to a reason text that also carries libtiff's own
 * message.
 */
#include "TiffUtil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "TempFile.h"

/* A debug print whose topic is chosen at run time; built only when it will be shown. */
#define SORAN_DP_TOPIC(topic, level)                 \
    if (!Log::isShown((topic), Log::level)) {        \
    } else                                           \
        Log::getInstance() << Log::showtime << (topic) << Log::level

namespace {

/* Per-file state shared with libtiff's message handlers. */
struct TiffContext {
    // Each new error overwrites the text, so after a failure it holds the last thing libtiff
    // reported for this file.
    std::string lastError;
};

// Leaves text terminated in every case: a long message is cut to size - 1 characters, and a null
// format or a formatting failure gives an empty string.
void formatMessage(char *text, size_t size, const char *fmt, va_list ap)
{
    int n = std::vsnprintf(text, size, fmt ? fmt : "", ap);
    if (n < 0)
        text[0] = '\0';
}

#if defined(TIFFLIB_MAJOR_VERSION) /* 4.5.0 and later: handlers per file */
int tiffWarning(TIFF *, void *, const char *module, const char *fmt, va_list ap)
{
    // The message is formatted only when it will be shown; unlike an error, a warning is not kept
    // in the context.
    if (Log::isShown(Log::flagGlobal, Log::dpWarn)) {
        char text[512];
        formatMessage(text, sizeof text, fmt, ap);
        Log::getInstance() << Log::showtime << Log::flagGlobal << Log::dpWarn << "WARN: libtiff "
                           << (module ? module : "") << ": " << text << Log::dp;
    }
    return 1; /* handled: nothing goes to standard error */
}

int tiffError(TIFF *, void *user, const char *module, const char *fmt, va_list ap)
{
    // Formatted even when the log hides errors, because the text is also stored for the reason
    // given to the caller.
    char text[512];
    formatMessage(text, sizeof text, fmt, ap);
    if (user)
        static_cast<TiffContext *>(user)->lastError = text;
    SORAN_DP(flagGlobal, dpError) << "ERROR: libtiff " << (module ? module : "") << ": " << text << Log::dp;
    return 1;
}
#endif

/* Opens a file by name (fd < 0) or an open descriptor, which the handle then owns. */
TIFF *openTiff(const char *name, const char *mode, TiffContext *context, int fd = -1)
{
#if defined(TIFFLIB_MAJOR_VERSION)
    // The handlers are bound to this one handle, so files open in other threads do not mix their
    // messages. The options can be freed once the open returns, but libtiff keeps the context
    // pointer: the context must outlive the handle.
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (options) {
        TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, context);
        TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, context);
        TIFF *tiff = fd >= 0 ? TIFFFdOpenExt(fd, name, mode, options) : TIFFOpenExt(name, mode, options);
        TIFFOpenOptionsFree(options);
        return tiff;
    }
#else
    (void)context;
#endif
    // Used with a libtiff that has no per-file handlers, or when the options cannot be allocated.
    // The context then stays empty and failure texts lack libtiff's part.
    return fd >= 0 ? TIFFFdOpen(fd, name, mode) : TIFFOpen(name, mode);
}

// TIFFClose also closes the descriptor the handle was opened on, so nobody else may close it after
// a successful open.
struct TiffCloser {
    void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
typedef std::unique_ptr<TIFF, TiffCloser> TiffHandle;

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

/* The cause of a failure in brackets after text: the system's error text (error, an
 * errno value, 0 for none) and libtiff's last message for the file, where there are. */
std::string withCause(const std::string &text, int error, const TiffContext &context)
{
    // With both causes known the result reads "write error at row 7 (No space left on device;
    // <libtiff's text>)"; with neither, the text comes back without brackets.
    std::string cause = error ? std::strerror(error) : "";
    if (!context.lastError.empty())
        cause += (cause.empty() ? "" : "; ") + context.lastError;
    return cause.empty() ? text : text + " (" + cause + ")";
}

// For failures where errno need not belong to the cause, as when the file's contents are not TIFF.
std::string withLibtiffText(const std::string &text, const TiffContext &context)
{
    return withCause(text, 0, context);
}

// A null reason means the caller did not ask for the text; callers need not test it themselves.
void setReason(std::string *reason, const std::string &text)
{
    if (reason)
        *reason = text;
}

/* A descriptor closed when the guard goes, unless released (to a TIFF handle). */
class FdGuard {
public:
    explicit FdGuard(int fd) : _fd(fd) {}
    ~FdGuard()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    // A copy would close the same descriptor a second time, by then perhaps reused for another
    // file.
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    int get() const { return _fd; }
    // After this the guard holds -1 and its destructor does nothing; closing is up to whoever
    // takes the returned value.
    int release()
    {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

private:
    int _fd;
};

// Words for the refusal texts of checkLayout; values outside the list give "unknown", as the
// number comes from the file.
const char *sampleFormatName(uint16_t format)
{
    switch (format) {
    case SAMPLEFORMAT_UINT: return "unsigned integer";
    case SAMPLEFORMAT_INT: return "signed integer";
    case SAMPLEFORMAT_IEEEFP: return "IEEE floating point";
    case SAMPLEFORMAT_VOID: return "untyped";
    case SAMPLEFORMAT_COMPLEXINT: return "complex signed integer";
    case SAMPLEFORMAT_COMPLEXIEEEFP: return "complex IEEE floating point";
    default: return "unknown";
    }
}

const char *photometricName(uint16_t photometric)
{
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: return "min-is-white";
    case PHOTOMETRIC_MINISBLACK: return "min-is-black";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_MASK: return "transparency mask";
    case PHOTOMETRIC_SEPARATED: return "separated";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    case PHOTOMETRIC_ICCLAB: return "ICC L*a*b*";
    case PHOTOMETRIC_ITULAB: return "ITU L*a*b*";
    case PHOTOMETRIC_CFA: return "colour filter array";
    case PHOTOMETRIC_LOGL: return "LogL";
    case PHOTOMETRIC_LOGLUV: return "LogLuv";
    default: return "unknown";
    }
}

std::string sizeText(uint64_t width, uint64_t height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

/* Whether the strips of the current directory lie within the file; false with the
 * refusal. Uncompressed strips are read row by row from the file: the bytes the rows
 * need must be inside it. A strip of any compression is read whole into a buffer of its
 * byte count: no count may exceed the file. */
bool stripsInsideTheFile(TIFF *tiff, uint32_t height, std::string &refusal)
{
    // The size is asked through the handle's own size function, so it also works for a handle the
    // caller opened over something other than a plain file.
    const uint64_t fileSize = static_cast<uint64_t>(TIFFGetSizeProc(tiff)(TIFFClientdata(tiff)));
    uint16_t compression = COMPRESSION_NONE;
    uint32_t rowsPerStrip = height;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // A file without RowsPerStrip gets libtiff's default, a huge number meaning one strip for the
    // whole image; capping it at height keeps the row arithmetic below correct.
    if (rowsPerStrip == 0 || rowsPerStrip > height)
        rowsPerStrip = height;
    const uint64_t lineBytes = static_cast<uint64_t>(TIFFScanlineSize64(tiff));
    const uint32_t strips = TIFFNumberOfStrips(tiff);
    for (uint32_t s = 0; s < strips; ++s) {
        const uint64_t count = TIFFGetStrileByteCount(tiff, s);
        // Without this test a tiny file could declare a strip of gigabytes and make libtiff
        // allocate a buffer for it.
        if (count > fileSize) {
            refusal = "strip " + std::to_string(s) + " declares " + std::to_string(count) +
                      " bytes, more than the file holds (" + std::to_string(fileSize) + " bytes)";
            return false;
        }
        // The stored size of a compressed strip cannot be derived from its rows, so the byte count
        // test above is all that applies to it.
        if (compression != COMPRESSION_NONE)
            continue;
        // With height 100 and 32 rows per strip, the strips start at rows 0, 32, 64 and 96, and
        // the last one needs 4 rows. A strip starting at or past height holds no row that will be
        // read.
        const uint64_t first = static_cast<uint64_t>(s) * rowsPerStrip;
        if (first >= height)
            break;
        const uint64_t rows = std::min<uint64_t>(rowsPerStrip, height - first);
        const uint64_t needed = rows * lineBytes, offset = TIFFGetStrileOffset(tiff, s);
        // The offset is compared first so that fileSize - offset cannot wrap; adding offset and
        // needed instead could overflow with an offset taken from the file.
        if (offset > fileSize || needed > fileSize - offset) {
            refusal = "strip " + std::to_string(s) + " needs " + std::to_string(needed) + " bytes at offset " +
                      std::to_string(offset) + ", beyond the end of the file (" + std::to_string(fileSize) +
                      " bytes)";
            return false;
        }
    }
    return true;
}

/* One row of the reference twin's debug dump: pixels at the start, middle and end. */
void dumpRow(const epicsUInt16 *row, uint32_t width, uint32_t r)
{
    // Signed, so that places left of a narrow image become negative and are caught below. For
    // width 8 the columns are 0 1 2 ... 3 4 5 ... 5 6 7; groups may overlap.
    const long w = static_cast<long>(width);
    const long index[9] = {0, 1, 2, w / 2 - 1, w / 2, w / 2 + 1, w - 3, w - 2, w - 1};
    Log &log = Log::getInstance() << Log::showtime << Log::flagReference << Log::dpDebug << "[row "
                                  << static_cast<int>(r) << "]: ";
    for (int i = 0; i < 9; ++i) {
        if (i == 3 || i == 6)
            log << " ... ";
        else if (i > 0)
            log << " ";
        // Images narrower than 3 pixels have no pixel at some of these places.
        if (index[i] >= 0 && index[i] < w)
            log << static_cast<int>(row[index[i]]);
        else
            log << "-";
    }
    log << " " << Log::dp;
}

// Picks the first three rows, three around the middle and the last three: for height 10 these are
// 0-2, 4-6 and 7-9. The height >= 4 test keeps the unsigned height - 4 from wrapping; below that,
// the first test already takes every row.
bool isDumpedRow(uint32_t r, uint32_t height)
{
    const long row = r, half = height / 2;
    return row <= 2 || (row >= half - 1 && row <= half + 1) || (height >= 4 && r > height - 4);
}

} // namespace

// Applies ANY_IMAGE as its limits and reports the cause of a failure in the log alone.
bool TiffUtil::loadImageFromFile(std::string fileName, soran::Image *pArray)
{
    return loadFile(fileName, pArray, Flavour::Plain, ANY_IMAGE, nullptr);
}

bool TiffUtil::loadImageFromFile(const std::string &fileName, soran::Image *pArray, std::string &reason)
{
    return loadFile(fileName, pArray, Flavour::Plain, ANY_IMAGE, &reason);
}

bool TiffUtil::loadImageFromFile(const std::string &fileName, soran::Image *pArray, const ImageLimits &limits,
                                 std::string &reason)
{
    return loadFile(fileName, pArray, Flavour::Plain, limits, &reason);
}

bool TiffUtil::saveImageToFile(const soran::ImageView &src, std::string fileName)
{
    return saveFile(src, fileName, nullptr);
}

bool TiffUtil::saveImageToFile(const soran::ImageView &src, const std::string &fileName, std::string &reason)
{
    return saveFile(src, fileName, &reason);
}

// The handle stays the caller's: it is read at its current directory and not closed here.
bool TiffUtil::loadTiffImage(TIFF *tiff, soran::Image *pArray)
{
    return loadTiff(tiff, pArray, Flavour::Plain, ANY_IMAGE, nullptr);
}

// Returns a descriptor the caller must close, or -1 with reason set. On every early return the
// guard closes what was opened.
int TiffUtil::openForReading(const std::string &fileName, std::string &reason)
{
    // Non-blocking, so that a FIFO or a device cannot hold the caller in open().
    FdGuard fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info;
    // errno is that of whichever call failed: fstat is skipped when open did not succeed.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
        reason = std::string("cannot open the file (") + std::strerror(errno) + ")";
        return -1;
    }
    // Opening a directory read-only succeeds, so it has to be refused here; EISDIR supplies the
    // system's usual wording.
    if (S_ISDIR(info.st_mode)) {
        reason = std::string("cannot open the file (") + std::strerror(EISDIR) + ")";
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "cannot open the file (not a regular file)";
        return -1;
    }
    // The flag was needed for the open alone. By now the file is known to be regular, and later
    // reads get an ordinary blocking descriptor.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd.release();
}

// Tests run in order and the first that fails writes refusal, so a file with several faults
// reports one. On true, refusal is left untouched; loadTiff relies on that and looks at the text,
// not at the return value.
bool TiffUtil::checkLayout(TIFF *tiff, const ImageLimits &limits, std::string &refusal)
{
    uint32_t width = 0, height = 0;
    // The return values are kept so that a missing tag can be told from a stored zero; the two get
    // different refusals.
    const bool haveWidth = TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 1;
    const bool haveHeight = TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 1;
    uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
    // An absent tag yields the TIFF default: 1 bit, 1 sample, unsigned integer. A file without
    // BitsPerSample is therefore refused as 1-bit, while one without SampleFormat passes.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    // No PhotometricInterpretation tag: taken as min-is-black, the way a 16-bit
    // grey-level image is read everywhere (and the files of some writers lack it).
    const bool havePhotometric = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    const bool haveColorMap = TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) == 1;
    if (!haveWidth || !haveHeight) {
        refusal = "no ImageWidth or ImageLength tag";
    } else if (width == 0 || height == 0) {
        refusal = sizeRefusal(width, height, limits);
    } else if (bits != 16) {
        refusal = "BitsPerSample is " + std::to_string(bits) + ", only 16 is supported";
    } else if (samples != 1) {
        refusal = "SamplesPerPixel is " + std::to_string(samples) + ", only 1 is supported";
    } else if (format != SAMPLEFORMAT_UINT) {
        refusal = "SampleFormat is " + std::to_string(format) + " (" + sampleFormatName(format) +
                  "), only 1 (unsigned integer) is accepted";
    } else if (havePhotometric && photometric != PHOTOMETRIC_MINISBLACK) {
        refusal = "PhotometricInterpretation is " + std::to_string(photometric) + " (" +
                  photometricName(photometric) + "), only 1 (min-is-black) is accepted";
    } else if (haveColorMap) {
        refusal = "the file has a ColorMap, only images without one are accepted";
    } else if (TIFFIsTiled(tiff)) {
        refusal = "tiled images are not supported";
    } else if (!sizeRefusal(width, height, limits).empty()) {
        refusal = sizeRefusal(width, height, limits);
    } else if (static_cast<uint64_t>(TIFFScanlineSize64(tiff)) < 2ull * width) {
        // A line libtiff cannot size: beyond what any image of the limits needs.
        refusal = "size " + sizeText(width, height) + " is too large" + limits.use + " (at most " +
                  std::to_string(limits.maxPixels) + " pixels)";
    } else if (!stripsInsideTheFile(tiff, height, refusal)) {
        // refusal set
    } else {
        return true;
    }
    return false;
}

// Returns an empty string when the size is acceptable. Zero is tested first, then each side, then
// the product, so the text names the limit that was exceeded.
std::string TiffUtil::sizeRefusal(uint64_t width, uint64_t height, const ImageLimits &limits)
{
    if (width == 0 || height == 0)
        return "zero size (" + sizeText(width, height) + ")";
    if (width > limits.maxWidth || height > limits.maxHeight)
        return "size " + sizeText(width, height) + " is too large" + limits.use + " (at most " +
               sizeText(limits.maxWidth, limits.maxHeight) + ")";
    // The sides checkLayout passes come from 32-bit tags, so their product fits in 64 bits; the
    // product still needs its own limit, as two permitted sides can multiply to too many pixels.
    if (width * height > limits.maxPixels)
        return "size " + sizeText(width, height) + " is too large" + limits.use + " (at most " +
               std::to_string(limits.maxPixels) + " pixels)";
    return "";
}

// The flavour selects the log topic and the wording here, and in loadTiff also whether rows are
// dumped; the accepted layouts are the same for both.
bool TiffUtil::loadFile(const std::string &fileName, soran::Image *pArray, Flavour flavour, const ImageLimits &limits,
                        std::string *reason)
{
    const bool plain = flavour == Flavour::Plain;
    const Log::LogDebugFlag topic = plain ? Log::flagGlobal : Log::flagReference;
    const char *what = plain ? "image file " : "reference image file ";

    if (!pArray) {
        SORAN_DP_TOPIC(topic, dpError) << "ERROR: Failed to read " << what << quoted(fileName)
                                       << ", no destination image" << Log::dp;
        setReason(reason, "no destination image");
        return false;
    }

    std::string failure;
    // The guard keeps the descriptor until libtiff has accepted it, since a failed open leaves it
    // with the caller.
    FdGuard fd(openForReading(fileName, failure));
    if (fd.get() < 0) {
        SORAN_DP_TOPIC(topic, dpError) << "ERROR: Failed to open " << what << quoted(fileName) << ", " << failure
                                       << Log::dp;
        setReason(reason, failure);
        return false;
    }
    // Declared before the handle and so destroyed after it: libtiff may still report an error into
    // it while closing.
    TiffContext context;
    TiffHandle tiff(openTiff(fileName.c_str(), "r", &context, fd.get()));
    if (!tiff) {
        // libtiff opens a file by reading its header: a file that is no TIFF fails to open.
        failure = withLibtiffText("cannot read the file as TIFF", context);
        SORAN_DP_TOPIC(topic, dpError) << "ERROR: Failed to open " << what << quoted(fileName) << ", " << failure
                                       << Log::dp;
        setReason(reason, failure);
        return false;
    }
    fd.release(); // the handle owns it now
    // Shown whenever the topic shows errors.
    SORAN_DP_TOPIC(topic, dpError) << (plain ? "INFO: Loading image from file " : "INFO: Loading reference image from file ")
                                   << quoted(fileName) << Log::dp;
    // Passes the address of the text, not a copy, so that errors raised while rows are read are
    // seen by loadTiff.
    return loadTiff(tiff.get(), pArray, flavour, limits, reason, &context.lastError);
}

// Does the reading for an already open handle, which it never closes. libtiffText may be null, and
// a read error is then reported without libtiff's message.
bool TiffUtil::loadTiff(TIFF *tiff, soran::Image *pArray, Flavour flavour, const ImageLimits &limits, std::string *reason,
                        const std::string *libtiffText)
{
    const bool plain = flavour == Flavour::Plain;
    const Log::LogDebugFlag topic = plain ? Log::flagGlobal : Log::flagReference;
    const char *fileName = TIFFFileName(tiff);
    const std::string name = quoted(fileName ? fileName : "");
    const char *prefix = plain ? "ERROR: Failed to read image file " : "ERROR: Failed to read reference image file ";

    // A missing tag leaves the zero in place; checkLayout refuses such a file before the values
    // are used for sizes.
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    SORAN_DP(flagGlobal, dpInfo) << "INFO: Reference image size width=" << width << " height=" << height << Log::dp;

    // The layout is checked before any row is read; a refused file leaves pArray as it was.
    std::string refusal;
    if (!pArray)
        refusal = "no destination image";
    else
        checkLayout(tiff, limits, refusal);
    if (!refusal.empty()) {
        SORAN_DP_TOPIC(topic, dpError) << prefix << name << ", " << refusal << Log::dp;
        setReason(reason, refusal);
        return false;
    }

    // Scratch image at 4 bytes per pixel; it replaces pArray's buffer once every row is in.
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    // Twice what the 16-bit pixels need: a 1000x1000 image gets 4,000,000 bytes, of which the rows
    // fill the first 2,000,000 and the rest is zeroed at the end.
    const size_t dataSize = static_cast<size_t>(pixels) * 4;
    soran::Image scratch(width, height, soran::PixelType::UInt16, dataSize);
    std::vector<unsigned char> scanline;
    bool allocated = scratch.data != nullptr;
    if (allocated) {
        // A failed scanline allocation is turned into the same refusal as a failed image buffer,
        // so the exception does not reach the caller.
        try {
            scanline.resize(static_cast<size_t>(TIFFScanlineSize64(tiff)));
        } catch (const std::bad_alloc &) {
            allocated = false;
        }
    }
    if (!allocated) {
        refusal = "cannot allocate " + std::to_string(dataSize) + " bytes";
        SORAN_DP_TOPIC(topic, dpError) << prefix << name << ", " << refusal << Log::dp;
        setReason(reason, refusal);
        return false;
    }

    epicsUInt16 *pixelsOut = scratch.pixels();
    const bool dump = !plain && Log::isShown(Log::flagReference, Log::dpDebug);
    for (uint32_t r = 0; r < height; ++r) {
        // A damaged row ends the load. The rows read so far are in scratch and go with it, so the
        // caller never gets a half-filled image.
        if (TIFFReadScanline(tiff, scanline.data(), r, 0) <= 0) {
            refusal = "read error at row " + std::to_string(r);
            if (libtiffText && !libtiffText->empty())
                refusal += " (" + *libtiffText + ")";
            // The row first, as it was always logged, then the file and the cause.
            SORAN_DP_TOPIC(topic, dpError) << "ERROR: Failed to read reference image at row " << static_cast<int>(r)
                                           << Log::dp;
            SORAN_DP_TOPIC(topic, dpError) << prefix << name << ", " << refusal << Log::dp;
            setReason(reason, refusal);
            return false;
        }
        // Widened before multiplying, as r * width in 32 bits could wrap for a large image.
        epicsUInt16 *row = pixelsOut + static_cast<size_t>(r) * width;
        // checkLayout has made sure that a scanline holds at least 2 * width bytes. libtiff has
        // already put the samples in the host's byte order, so a plain copy is enough.
        std::memcpy(row, scanline.data(), static_cast<size_t>(width) * sizeof(epicsUInt16));
        if (dump && isDumpedRow(r, height))
            dumpRow(row, width, r);
    }

    // The room beyond the pixels is never read as pixels; keep it defined.
    std::memset(pixelsOut + pixels, 0, dataSize - static_cast<size_t>(pixels) * sizeof(epicsUInt16));
    // The last step and one without a failure path; pArray's former contents move into scratch and
    // leave with it.
    pArray->swap(scratch);
    return true;
}

// Every failure after the temporary file exists returns through the guards, which close the handle
// and remove that file; the target is first touched by the rename.
bool TiffUtil::saveFile(const soran::ImageView &src, const std::string &fileName, std::string *reason)
{
    const std::string name = quoted(fileName);
    // Returns false so that a failure can be logged, reported and returned in one statement.
    // Callers build the text, errno included, before the logging here can change errno.
    auto fail = [&](const std::string &text) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save image file " << name << ", " << text << Log::dp;
        setReason(reason, text);
        return false;
    };
    // In the test below, width > SIZE_MAX / 2 / height stands for width * height * 2 overflowing.
    // It must follow the zero test, which prevents a division by zero, and precede the comparison
    // with src.bytes, which computes that product.
    const size_t width = src.width, height = src.height;
    // Any 16-bit pixels are written as unsigned 16-bit values.
    if (src.dimensions != 2 || !src.data || soran::bytesPerPixel(src.type) != 2 || width == 0 || height == 0 ||
        width > UINT32_MAX || height > UINT32_MAX || width > SIZE_MAX / 2 / height ||
        src.bytes < width * height * 2) {
        // Does not use fail, because the log line gives the image's details while the caller's
        // reason stays short.
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save image file " << name
                                          << ", not a 2-D 16-bit image with data (ndims=" << src.dimensions
                                          << ", dataType=" << static_cast<int>(src.type) << ", size "
                                          << width << "x" << height << ")" << Log::dp;
        setReason(reason, "not a 2-D 16-bit image with data");
        return false;
    }

    // The temporary file is made beside the resolved target, which keeps the later rename within
    // one directory.
    const std::string target = soran::replacedFile(fileName);
    std::string tempName;
    int fd = soran::createTempFile(target, O_WRONLY, tempName);
    if (fd < 0)
        return fail(std::string("cannot create the file (") + std::strerror(errno) + ")");
    // Declared before the handle, so on an early return the handle closes first and the file is
    // removed afterwards.
    soran::TempFile temp(tempName);

    TiffContext context;
    // On success the handle owns fd and closes it; on failure fd is still ours and is closed
    // below.
    TiffHandle tiff(openTiff(tempName.c_str(), "w", &context, fd));
    if (!tiff) {
        ::close(fd);
        return fail(withLibtiffText("cannot write the file as TIFF", context));
    }

    // The layout must be set before the first row is written. Compression and SampleFormat are
    // left at libtiff's defaults, uncompressed and unsigned, which checkLayout accepts when the
    // file is loaded again.
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);

    std::vector<unsigned char> scanline;
    try {
        tmsize_t lineSize = TIFFScanlineSize(tiff.get());
        // At least one row of pixels even if libtiff reports a line size of 0 or less, so the copy
        // below cannot run past the buffer.
        scanline.resize(std::max(static_cast<size_t>(lineSize > 0 ? lineSize : 0), width * 2));
    } catch (const std::bad_alloc &) {
        return fail("cannot allocate a scanline");
    }
    const epicsUInt16 *pixels = static_cast<const epicsUInt16 *>(src.data);
    for (size_t r = 0; r < height; ++r) {
        // libtiff may alter the buffer it is given, so it gets a copy and not the caller's pixels.
        // Rows are taken to follow each other without gaps, width pixels apart.
        std::memcpy(scanline.data(), pixels + r * width, width * sizeof(epicsUInt16));
        // Cleared so that a failure libtiff reports without a system error does not pick up a
        // stale errno.
        errno = 0;
        if (TIFFWriteScanline(tiff.get(), scanline.data(), static_cast<uint32_t>(r), 0) <= 0) {
            // Saved because the log line may change errno before the cause is put together.
            const int error = errno;
            SORAN_DP(flagBackground, dpError) << "ERROR: Failed to write image at row " << static_cast<int>(r) << Log::dp;
            errno = error;
            return fail(withCause("write error at row " + std::to_string(r), errno, context));
        }
    }
    errno = 0;
    // Writes out the pending strip and the directory here, where a full disk can still be
    // reported; TIFFClose returns no status.
    if (!TIFFFlush(tiff.get()))
        return fail(withCause("write error", errno, context));
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(TIFFFileno(tiff.get())) != 0)
        return fail(std::string("write error (") + std::strerror(errno) + ")");
    // Closes the file before it takes over the target's name; temp still removes it if the rename
    // fails.
    tiff.reset();
    if (::rename(tempName.c_str(), target.c_str()) != 0)
        return fail(std::string("cannot replace the file (") + std::strerror(errno) + ")");
    // From here the temporary name no longer exists, so the guard must not try to unlink it.
    temp.commit();
    SORAN_DP(flagBackground, dpInfo) << "INFO: Saved image file: " << fileName << Log::dp;
    return true;
}
