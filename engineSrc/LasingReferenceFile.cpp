/*
 * Saves a set of 16-bit greyscale images as one multi-page TIFF and loads such a set back through
 * libtiff. Writing goes page by page into a temporary file that takes the target's name only after
 * the data has been synced, so a failed save leaves the target as it was. Reading takes two passes
 * over the pages: the first checks layouts and adds up sizes, the second allocates and decodes.
 * Both directions return false with a readable reason, built from the system's error text and the
 * libtiff message kept in a per-call context.
 */
#include "LasingReferenceFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include "Log.h"
#include "TempFile.h"
#include "TiffUtil.h"

namespace soran {

namespace {

struct TiffCloser {
    void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
typedef std::unique_ptr<TIFF, TiffCloser> TiffHandle;

/* libtiff's last error text for one file. */
struct Context {
    // Holds the latest message only: each new error overwrites the one before.
    std::string lastError;
};

#if defined(TIFFLIB_MAJOR_VERSION) /* 4.5.0 and later: handlers per file */
// The user pointer is the Context given to open(), so that object must live as long as the TIFF
// handle does.
int onError(TIFF *, void *user, const char *module, const char *fmt, va_list ap)
{
    // A longer message is cut to 511 characters; vsnprintf always terminates it.
    char text[512];
    if (std::vsnprintf(text, sizeof text, fmt ? fmt : "", ap) < 0)
        text[0] = '\0';
    static_cast<Context *>(user)->lastError = text;
    SORAN_DP(flagReference, dpError) << "ERROR: libtiff " << (module ? module : "") << ": " << text << Log::dp;
    // Non-zero marks the error as handled, which keeps libtiff from passing it on to the global
    // handler as well.
    return 1;
}

int onWarning(TIFF *, void *, const char *, const char *, va_list)
{
    return 1; /* handled: nothing goes to standard error */
}
#endif

// With fd >= 0 the open descriptor is used and name serves libtiff as a label only; with -1 the
// file is opened by name.
TIFF *open(const std::string &name, const char *mode, Context &context, int fd = -1)
{
#if defined(TIFFLIB_MAJOR_VERSION)
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    // Without options the plain open below still works, but the context then stays empty and
    // reasons carry no libtiff text.
    if (options) {
        TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &context);
        TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &context);
        TIFF *tiff = fd >= 0 ? TIFFFdOpenExt(fd, name.c_str(), mode, options) : TIFFOpenExt(name.c_str(), mode, options);
        // The handle has its own copy of the handlers by now, so the options can go whether or not
        // the open succeeded.
        TIFFOpenOptionsFree(options);
        return tiff;
    }
#else
    (void)context;
#endif
    return fd >= 0 ? TIFFFdOpen(fd, name.c_str(), mode) : TIFFOpen(name.c_str(), mode);
}

/* The reason with its cause in brackets: the system's error text (error, an errno value,
 * 0 for none) and libtiff's last message, where there are. */
std::string withLibtiff(const std::string &reason, const Context &context, int error = 0)
{
    // With both causes present the result reads "reason (system text; libtiff text)"; with
    // neither, the reason comes back without brackets.
    std::string cause = error ? std::strerror(error) : "";
    if (!context.lastError.empty())
        cause += (cause.empty() ? "" : "; ") + context.lastError;
    return cause.empty() ? reason : reason + " (" + cause + ")";
}

/* Largest set in all: 32 captures of the largest frame a capture takes. A page is at
 * most what the analysis takes (TiffUtil::ANALYSIS_IMAGE). */
const uint64_t maxSetPixels = 32ull * 1024ull * 1024ull;

/* Reads the current page, whose layout was checked; false with the reason. */
bool readPage(TIFF *tiff, size_t index, ReferencePage &page, const Context &context, std::string &reason)
{
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    const std::string where = "page " + std::to_string(index) + ": ";
    try {
        // Widened before multiplying, so the product is not formed in 32 bits.
        page.pixels.resize(static_cast<size_t>(width) * height);
        std::vector<unsigned char> line(static_cast<size_t>(TIFFScanlineSize64(tiff)));
        for (uint32_t r = 0; r < height; ++r) {
            if (TIFFReadScanline(tiff, line.data(), r, 0) <= 0) {
                reason = withLibtiff(where + "read error at row " + std::to_string(r), context);
                return false;
            }
            // Rows are packed without padding: row r starts at sample r x width. For a width of
            // 1000, 2000 bytes are taken from the decoded line, which relies on the page being
            // 16-bit with one sample per pixel.
            std::memcpy(page.pixels.data() + static_cast<size_t>(r) * width, line.data(), width * sizeof(uint16_t));
        }
    } catch (const std::bad_alloc &) {
        reason = where + "cannot allocate its pixels";
        return false;
    }
    // Set last, so a page whose read failed does not announce dimensions for incomplete pixels.
    page.width = width;
    page.height = height;
    return true;
}

} // namespace

bool writeReferenceFile(const std::string &fileName, const std::vector<ReferencePageView> &pages, std::string &reason)
{
    if (pages.empty()) {
        reason = "no reference image to write";
        return false;
    }
    // All pages are checked before the temporary file is created. TIFF stores width and length in
    // 32 bits, hence the upper limits.
    for (const ReferencePageView &p : pages)
        if (!p.pixels || p.width == 0 || p.height == 0 || p.width > UINT32_MAX || p.height > UINT32_MAX) {
            reason = "a reference image without pixels";
            return false;
        }
    // The set is written beside the target and renamed over it once complete.
    const std::string target = replacedFile(fileName);
    std::string tempName;
    // Read and write: libtiff reads the directory chain back to append a page.
    const int fd = createTempFile(target, O_RDWR, tempName);
    if (fd < 0) {
        reason = std::string("cannot create the file (") + std::strerror(errno) + ")";
        return false;
    }
    // Declared before the TIFF handle and therefore destroyed after it: on an early return the
    // file is closed first.
    TempFile temp(tempName);
    Context context;
    // From a successful open on, the handle owns fd and TIFFClose closes it; only a failed open
    // leaves that to this function.
    TiffHandle tiff(open(tempName, "w", context, fd));
    if (!tiff) {
        ::close(fd);
        reason = withLibtiff("cannot write the file as TIFF", context);
        return false;
    }
    std::vector<unsigned char> line;
    for (size_t k = 0; k < pages.size(); ++k) {
        const ReferencePageView &p = pages[k];
        const std::string description =
            "SORAN reference image " + std::to_string(k + 1) + " of " + std::to_string(pages.size());
        // The tags are set anew for each page because TIFFWriteDirectory ends the current
        // directory and starts an empty one.
        TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
        TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
        TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff.get(), TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        // Page numbers count from 0 while the description counts from 1: the first of three pages
        // is numbered 0 of 3 and described as "1 of 3".
        if (pages.size() > 1) {
            TIFFSetField(tiff.get(), TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tiff.get(), TIFFTAG_PAGENUMBER, static_cast<uint16_t>(k), static_cast<uint16_t>(pages.size()));
        }
        try {
            // Sized per page, since the pages may differ in width.
            line.resize(p.width * sizeof(uint16_t));
        } catch (const std::bad_alloc &) {
            reason = "cannot allocate a scanline";
            return false;
        }
        for (size_t r = 0; r < p.height; ++r) {
            // libtiff takes a non-const buffer and may reorder bytes in it, so it gets a copy and
            // the caller's pixels stay untouched.
            std::memcpy(line.data(), p.pixels + r * p.width, p.width * sizeof(uint16_t));
            // Cleared so that a failure without a system error does not report a stale errno.
            errno = 0;
            if (TIFFWriteScanline(tiff.get(), line.data(), static_cast<uint32_t>(r), 0) <= 0) {
                reason = withLibtiff("write error at row " + std::to_string(r) + " of image " + std::to_string(k),
                                     context, errno);
                return false;
            }
        }
        errno = 0;
        if (!TIFFWriteDirectory(tiff.get())) {
            reason = withLibtiff("write error after image " + std::to_string(k), context, errno);
            return false;
        }
    }
    // Must come before the handle is closed, which also closes the descriptor, and before the
    // rename: otherwise a crash could leave the target's name on incomplete data.
    if (::fsync(TIFFFileno(tiff.get())) != 0) {
        reason = std::string("write error (") + std::strerror(errno) + ")";
        return false;
    }
    tiff.reset();
    if (::rename(tempName.c_str(), target.c_str()) != 0) {
        reason = std::string("cannot replace the file (") + std::strerror(errno) + ")";
        return false;
    }
    // Reached only after the rename, when the temporary name no longer exists; every earlier
    // return leaves the file uncommitted.
    temp.commit();
    SORAN_DP(flagReference, dpInfo) << "INFO: Saved " << pages.size() << " reference image(s) to " << fileName
                                    << Log::dp;
    return true;
}

// On failure pages keeps its previous content.
bool readReferenceFile(const std::string &fileName, size_t maxPages, std::vector<ReferencePage> &pages,
                       std::string &reason)
{
    const int fd = TiffUtil::openForReading(fileName, reason);
    if (fd < 0)
        return false;
    // Declared before the handle so that it outlives it; the error handler writes into it.
    Context context;
    TiffHandle tiff(open(fileName, "r", context, fd));
    if (!tiff) {
        ::close(fd);
        reason = withLibtiff("cannot read the file as TIFF", context);
        return false;
    }
    const size_t count = TIFFNumberOfDirectories(tiff.get());
    if (count == 0 || count > maxPages) {
        reason = "the file holds " + std::to_string(count) + " images, at most " + std::to_string(maxPages) +
                 " are taken";
        return false;
    }
    // Every page's layout and declared size, before any page's pixels are allocated.
    uint64_t setPixels = 0;
    for (size_t k = 0; k < count; ++k) {
        std::string refusal;
        if (!TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(k))) {
            reason = withLibtiff("cannot read image " + std::to_string(k), context);
            return false;
        }
        if (!TiffUtil::checkLayout(tiff.get(), TiffUtil::ANALYSIS_IMAGE, refusal)) {
            reason = "page " + std::to_string(k) + ": " + refusal;
            return false;
        }
        uint32_t width = 0, height = 0;
        TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
        // One factor is widened first: 65536 x 65536 would be 0 in 32 bits.
        setPixels += static_cast<uint64_t>(width) * height;
    }
    // The limit itself is accepted: 32 pages of 1024 x 1024 make exactly 33554432 pixels and pass.
    if (setPixels > maxSetPixels) {
        reason = "the images hold " + std::to_string(setPixels) + " pixels, at most " + std::to_string(maxSetPixels) +
                 " are taken";
        return false;
    }
    std::vector<ReferencePage> read(count);
    for (size_t k = 0; k < count; ++k) {
        // The checking pass left the last page current, so each page is selected again before its
        // pixels are read.
        if (!TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(k))) {
            reason = withLibtiff("cannot read image " + std::to_string(k), context);
            return false;
        }
        if (!readPage(tiff.get(), k, read[k], context, reason))
            return false;
    }
    // The caller's set is replaced only once every page has been read.
    pages.swap(read);
    return true;
}

} // namespace soran
