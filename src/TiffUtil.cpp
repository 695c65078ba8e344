/*
 * Reads 16-bit, one-sample TIFF images into an NDArray and writes them back, changing the
 * destination only once the whole image is through. The public calls lead to loadFile, which opens
 * the file and passes the handle to loadTiff, or to saveFile. A load checks the layout, fills a
 * scratch buffer row by row and gives it to the array last; a save fills a temporary file, syncs
 * and closes it, then renames it over the target. A TiffContext local to each call collects
 * libtiff's last error text for the reason string, so it must outlive the handle opened with it.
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

#include "FrameBuffer.h"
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
    // Each new error overwrites this, so it holds the latest text; empty means libtiff has
    // reported nothing through the per-file handler.
    std::string lastError;
};

// Text longer than the buffer is cut and still terminated by vsnprintf. A null format gives an
// empty text, and so does a formatting failure, so callers can print the result without a check.
void formatMessage(char *text, size_t size, const char *fmt, va_list ap)
{
    int n = std::vsnprintf(text, size, fmt ? fmt : "", ap);
    if (n < 0)
        text[0] = '\0';
}

#if defined(TIFFLIB_MAJOR_VERSION) /* 4.5.0 and later: handlers per file */
int tiffWarning(TIFF *, void *, const char *module, const char *fmt, va_list ap)
{
    // The text is formatted only when it will be shown. Unlike errors, warnings are not stored in
    // the context, so they never reach a reason string.
    if (Log::isShown(Log::flagGlobal, Log::dpWarn)) {
        char text[512];
        formatMessage(text, sizeof text, fmt, ap);
        Log::getInstance() << Log::showtime << Log::flagGlobal << Log::dpWarn << "WARN: libtiff "
                           << (module ? module : "") << ": " << text << Log::dp;
    }
    return 1; /* handled: nothing goes to standard error */
}

// The user pointer is the TiffContext that openTiff registered. The text is stored whether or not
// the log topic is shown, because loadFile and saveFile add it to the reason they return.
int tiffError(TIFF *, void *user, const char *module, const char *fmt, va_list ap)
{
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
    // The options are needed only during the open: libtiff copies the handlers and the context
    // pointer into the handle, so they can be freed at once. The context itself is not copied and
    // must stay alive until TIFFClose.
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
    // Reached with an older libtiff, or when the options could not be allocated. The context then
    // stays empty and reasons carry no libtiff text.
    return fd >= 0 ? TIFFFdOpen(fd, name, mode) : TIFFOpen(name, mode);
}

// TIFFClose also closes the file descriptor, including one passed in through openTiff. unique_ptr
// does not call this for a null handle, so a failed open needs no special case.
struct TiffCloser {
    void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
typedef std::unique_ptr<TIFF, TiffCloser> TiffHandle;

// For memory from malloc, such as the path realpath returns, which delete must not be given.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

// Puts libtiff's text in parentheses after the reason, as in "write error (text)"; without such a
// text the reason comes back unchanged.
std::string withLibtiffText(std::string reason, const TiffContext &context)
{
    if (!context.lastError.empty())
        reason += " (" + context.lastError + ")";
    return reason;
}

// The overloads without a reason argument pass null down to here, so the code that fails need not
// know which overload was called.
void setReason(std::string *reason, const std::string &text)
{
    if (reason)
        *reason = text;
}

/* One row of the reference twin's debug dump: pixels at the start, middle and end. */
void dumpRow(const epicsUInt16 *row, uint32_t width, uint32_t r)
{
    const long w = static_cast<long>(width);
    // For a width of 1024 these are pixels 0 1 2, 511 512 513 and 1021 1022 1023. The arithmetic
    // is signed so that w - 3 on a narrow image goes negative and is caught by the range test
    // below, instead of wrapping to a huge index.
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

bool isDumpedRow(uint32_t r, uint32_t height)
{
    // For a height of 1024 this picks rows 0-2, 511-513 and 1021-1023. The height >= 4 test keeps
    // the unsigned height - 4 from wrapping; shorter images have all their rows covered by row <=
    // 2.
    const long row = r, half = height / 2;
    return row <= 2 || (row >= half - 1 && row <= half + 1) || (height >= 4 && r > height - 4);
}

} // namespace

bool TiffUtil::loadImageFromFile(std::string fileName, NDArray *pArray)
{
    return loadFile(fileName, pArray, Flavour::Plain, nullptr);
}

bool TiffUtil::loadImageFromFile(const std::string &fileName, NDArray *pArray, std::string &reason)
{
    return loadFile(fileName, pArray, Flavour::Plain, &reason);
}

bool TiffUtil::saveImageToFile(NDArray &src, std::string fileName)
{
    return saveFile(src, fileName, nullptr);
}

bool TiffUtil::saveImageToFile(NDArray &src, const std::string &fileName, std::string &reason)
{
    return saveFile(src, fileName, &reason);
}

// The handle remains the caller's to close. The test for a pool's array is made in loadFile, so a
// caller coming this way must itself pass a stand-alone array.
bool TiffUtil::loadTiffImage(TIFF *tiff, NDArray *pArray)
{
    return loadTiff(tiff, pArray, Flavour::Plain, nullptr);
}

bool TiffUtil::loadFile(const std::string &fileName, NDArray *pArray, Flavour flavour, std::string *reason)
{
    const bool plain = flavour == Flavour::Plain;
    const Log::LogDebugFlag topic = plain ? Log::flagGlobal : Log::flagReference;
    const char *what = plain ? "image file " : "reference image file ";

    // The buffer of a pool's array belongs to the pool: never resize or free it here.
    if (!pArray || pArray->pNDArrayPool) {
        SORAN_DP_TOPIC(topic, dpError) << "ERROR: Failed to read " << what << quoted(fileName)
                                       << ", no stand-alone destination image" << Log::dp;
        setReason(reason, "no stand-alone destination image");
        return false;
    }

    TiffContext context;
    // Declared after the context so that it is destroyed first: libtiff may still report an error
    // through the context while closing.
    TiffHandle tiff(openTiff(fileName.c_str(), "r", &context));
    if (!tiff) {
        SORAN_DP_TOPIC(topic, dpError) << "ERROR: Failed to open " << what << quoted(fileName) << Log::dp;
        setReason(reason, withLibtiffText("cannot open the file", context));
        return false;
    }
    // Shown whenever the topic shows errors.
    SORAN_DP_TOPIC(topic, dpError) << (plain ? "INFO: Loading image from file " : "INFO: Loading reference image from file ")
                                   << quoted(fileName) << Log::dp;
    if (!loadTiff(tiff.get(), pArray, flavour, reason)) {
        // loadTiff sees only the handle, not the context, so libtiff's explanation is added here.
        // The find avoids giving the same text twice.
        if (reason && !context.lastError.empty() && reason->find(context.lastError) == std::string::npos)
            *reason = withLibtiffText(*reason, context);
        return false;
    }
    return true;
}

// Needs an open handle, which it neither closes nor keeps. Every refusal and read error returns
// before pArray is touched; the two calls at the end are the only ones that change it.
bool TiffUtil::loadTiff(TIFF *tiff, NDArray *pArray, Flavour flavour, std::string *reason)
{
    const bool plain = flavour == Flavour::Plain;
    const Log::LogDebugFlag topic = plain ? Log::flagGlobal : Log::flagReference;
    const char *fileName = TIFFFileName(tiff);
    const std::string name = quoted(fileName ? fileName : "");

    uint32_t width = 0, height = 0;
    const bool haveWidth = TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 1;
    const bool haveHeight = TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 1;
    SORAN_DP(flagGlobal, dpInfo) << "INFO: Reference image size width=" << width << " height=" << height << Log::dp;

    // The layout is checked before any row is read; a refused file leaves pArray as it was.
    std::string refusal;
    // A file without these tags gets the TIFF defaults of 1 bit and 1 sample, so a missing
    // BitsPerSample is refused below as not being 16.
    uint16_t bits = 1, samples = 1;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    // Widened before multiplying: the product of two 32-bit sizes fits in 64 bits, so a huge
    // declared size cannot wrap to a small one and pass the limit.
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    if (!pArray) {
        refusal = "no destination image";
    } else if (!haveWidth || !haveHeight) {
        refusal = "no ImageWidth or ImageLength tag";
    } else if (width == 0 || height == 0) {
        refusal = "zero size (" + std::to_string(width) + "x" + std::to_string(height) + ")";
    } else if (bits != 16) {
        refusal = "BitsPerSample is " + std::to_string(bits) + ", only 16 is supported";
    } else if (samples != 1) {
        refusal = "SamplesPerPixel is " + std::to_string(samples) + ", only 1 is supported";
    } else if (TIFFIsTiled(tiff)) {
        // Tiled files have to be refused before the rows are read, because libtiff's scanline
        // calls work on strips only.
        refusal = "tiled images are not supported";
    } else if (pixels > MAX_FILE_PIXELS || static_cast<uint64_t>(TIFFScanlineSize64(tiff)) < 2ull * width) {
        // The scanline part of this test ensures that a decoded row holds at least two bytes per
        // pixel, which the memcpy in the read loop relies on.
        refusal = "size " + std::to_string(width) + "x" + std::to_string(height) + " is too large (at most " +
                  std::to_string(MAX_FILE_PIXELS) + " pixels)";
    }
    if (!refusal.empty()) {
        SORAN_DP_TOPIC(topic, dpError) << (plain ? "ERROR: Failed to read image file " : "ERROR: Failed to read reference image file ")
                                       << name << ", " << refusal << Log::dp;
        setReason(reason, refusal);
        return false;
    }

    // Scratch image at 4 bytes per pixel; it replaces pArray's buffer once every row is in.
    const size_t dataSize = static_cast<size_t>(pixels) * 4;
    // At the limit of 4096 x 4096 pixels this is 67108864 bytes (64 MiB). A failed allocation
    // shows as a null get(), whereas the vector below throws; both end in the same refusal.
    soran::FrameBuffer buffer(dataSize);
    std::vector<unsigned char> scanline;
    bool allocated = buffer.get() != nullptr;
    if (allocated) {
        try {
            scanline.resize(static_cast<size_t>(TIFFScanlineSize64(tiff)));
        } catch (const std::bad_alloc &) {
            allocated = false;
        }
    }
    if (!allocated) {
        refusal = "cannot allocate " + std::to_string(dataSize) + " bytes";
        SORAN_DP_TOPIC(topic, dpError) << (plain ? "ERROR: Failed to read image file " : "ERROR: Failed to read reference image file ")
                                       << name << ", " << refusal << Log::dp;
        setReason(reason, refusal);
        return false;
    }

    epicsUInt16 *pixelsOut = static_cast<epicsUInt16 *>(buffer.get());
    const bool dump = !plain && Log::isShown(Log::flagReference, Log::dpDebug);
    // Rows are read strictly in ascending order, since compressed strips can in general only be
    // decoded forwards.
    for (uint32_t r = 0; r < height; ++r) {
        if (TIFFReadScanline(tiff, scanline.data(), r, 0) <= 0) {
            SORAN_DP_TOPIC(topic, dpError) << "ERROR: Failed to read reference image at row " << static_cast<int>(r)
                                           << Log::dp;
            setReason(reason, "read error at row " + std::to_string(r));
            return false;
        }
        // Rows are packed by image width, not by scanline size, so any extra bytes at the end of a
        // decoded line are left out. The offset is computed as size_t to avoid 32-bit overflow.
        epicsUInt16 *row = pixelsOut + static_cast<size_t>(r) * width;
        std::memcpy(row, scanline.data(), static_cast<size_t>(width) * sizeof(epicsUInt16));
        if (dump && isDumpedRow(r, height))
            dumpRow(row, width, r);
    }

    // The room beyond the pixels is never read as pixels; keep it defined.
    std::memset(pixelsOut + pixels, 0, dataSize - static_cast<size_t>(pixels) * sizeof(epicsUInt16));
    // From here on nothing returns failure. A 256 x 256 image arrives with a dataSize of 262144
    // bytes: 131072 of pixels, then 131072 of zeros.
    soran::replaceFrameBuffer(*pArray, buffer, dataSize);
    soran::setImageShape(*pArray, width, height);
    return true;
}

bool TiffUtil::saveFile(NDArray &src, const std::string &fileName, std::string *reason)
{
    // Read ahead of the check so that the error message can show them. In the check, the zero
    // tests must come before the division by height, and the division before width * height * 2,
    // which could otherwise overflow.
    const size_t width = src.dims[0].size, height = src.dims[1].size;
    // Any 16-bit pixels are written as unsigned 16-bit values.
    if (src.ndims != 2 || !src.pData || soran::bytesPerElement(src.dataType) != 2 || width == 0 || height == 0 ||
        width > UINT32_MAX || height > UINT32_MAX || width > SIZE_MAX / 2 / height ||
        src.dataSize < width * height * 2) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save image file " << quoted(fileName)
                                          << ", not a 2-D 16-bit image with data (ndims=" << src.ndims
                                          << ", dataType=" << static_cast<int>(src.dataType) << ", size "
                                          << width << "x" << height << ")" << Log::dp;
        setReason(reason, "not a 2-D 16-bit image with data");
        return false;
    }

    // A link is replaced through to the file it names.
    std::string target = fileName;
    struct stat info;
    if (::lstat(fileName.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        std::unique_ptr<char, FreeDeleter> resolved(::realpath(fileName.c_str(), nullptr));
        // A dangling link cannot be resolved; target then stays the link's own name, and the
        // rename replaces the link itself.
        if (resolved)
            target = resolved.get();
    }
    // An existing file's permission bits are carried over to its replacement, since the rename
    // would otherwise leave it with those of the new file. A file that did not exist keeps the
    // mode it was created with.
    const bool haveMode = ::stat(target.c_str(), &info) == 0;

    std::string tempName;
    // The temporary file sits in the target's directory because rename works only within one file
    // system.
    int fd = soran::createTempFile(target, O_WRONLY, tempName);
    if (fd < 0) {
        setReason(reason, std::string("cannot create the file (") + std::strerror(errno) + ")");
        return false;
    }
    // Guards the file from here on, so every early return below removes it. Being declared before
    // the TIFF handle, it is destroyed after it, and the file is closed before it is unlinked.
    soran::TempFile temp(tempName);
    if (haveMode)
        (void)::fchmod(fd, info.st_mode & 07777);

    TiffContext context;
    // On success the handle owns fd and closes it; only a failed open leaves fd to be closed here.
    TiffHandle tiff(openTiff(tempName.c_str(), "w", &context, fd));
    if (!tiff) {
        ::close(fd);
        setReason(reason, withLibtiffText("cannot create the file", context));
        return false;
    }

    // The tags must be set before the first scanline is written, because libtiff fixes the file's
    // layout at that point.
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);

    std::vector<unsigned char> scanline;
    try {
        tmsize_t lineSize = TIFFScanlineSize(tiff.get());
        // At least width * 2 bytes even if libtiff reports a smaller size or an error, so the row
        // copy below always fits; 1024 pixels need 2048 bytes.
        scanline.resize(std::max(static_cast<size_t>(lineSize > 0 ? lineSize : 0), width * 2));
    } catch (const std::bad_alloc &) {
        setReason(reason, "cannot allocate a scanline");
        return false;
    }
    const epicsUInt16 *pixels = static_cast<const epicsUInt16 *>(src.pData);
    for (size_t r = 0; r < height; ++r) {
        // Each row goes through a copy because TIFFWriteScanline may alter the buffer it is given,
        // for instance when swapping bytes, and src must keep its pixels.
        std::memcpy(scanline.data(), pixels + r * width, width * sizeof(epicsUInt16));
        if (TIFFWriteScanline(tiff.get(), scanline.data(), static_cast<uint32_t>(r), 0) <= 0) {
            SORAN_DP(flagBackground, dpError) << "ERROR: Failed to write image at row " << static_cast<int>(r) << Log::dp;
            setReason(reason, withLibtiffText("write error at row " + std::to_string(r), context));
            return false;
        }
    }
    // The flush hands libtiff's pending data and directory to the system, and fsync puts them on
    // disk. Both come before the rename, so that a crash cannot leave the target's name on an
    // incomplete file.
    if (!TIFFFlush(tiff.get()) || ::fsync(TIFFFileno(tiff.get())) != 0) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to write image file " << quoted(fileName) << Log::dp;
        setReason(reason, withLibtiffText("write error", context));
        return false;
    }
    // Closes the file before it takes the target's name.
    tiff.reset();
    if (::rename(tempName.c_str(), target.c_str()) != 0) {
        // Saved first, because the logging below may change errno.
        int error = errno;
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to replace image file " << quoted(fileName)
                                          << " (errno=" << error << ")" << Log::dp;
        setReason(reason, std::string("cannot replace the file (") + std::strerror(error) + ")");
        return false;
    }
    // The temporary name is gone after the rename, so the destructor must no longer unlink it.
    temp.commit();
    SORAN_DP(flagBackground, dpInfo) << "INFO: Saved image file: " << fileName << Log::dp;
    return true;
}
