#ifndef SORAN_TIFFUTIL_H
#define SORAN_TIFFUTIL_H

#include <cstdint>
#include <string>

#include "Image.h"
#include <tiffio.h>

class ImageProcessor;

namespace soran {

/*
 * The largest image a file may hold for one use, checked on the sizes the file declares
 * before any pixel is allocated: a compressed file of a few kilobytes can declare far
 * more than it holds, and the reader allocates the whole image before its first row.
 */
struct ImageLimits {
    uint32_t maxWidth, maxHeight;
    uint64_t maxPixels;
    /* Named in a refusal after "is too large": "" or " for a background or reference image". */
    const char *use;
};

/*
 * TIFF files of 16-bit, one-sample, min-is-black images: background, reference and
 * test images. The operations share no state; each opens, uses and closes its own file.
 * libtiff's own warnings and errors about a file are routed to the logger (topic
 * flagGlobal, "WARN: libtiff ..." at dpWarn and "ERROR: libtiff ..." at dpError)
 * instead of standard error.
 *
 * Reasons: every failure gives a short text that starts in lower case and names its
 * cause: the system's error text for a file that cannot be opened, created, written or
 * renamed, libtiff's own message where libtiff failed, or what the file holds and what
 * is accepted. The log line is the operation, the quoted name and that reason.
 */
class TiffUtil {
public:
    /* Largest image of any use, 4,000,000 pixels (the largest test image the plugin takes). */
    static constexpr uint64_t MAX_FILE_PIXELS = 4000000;
    /* Any image: a test image, a frame read from a file. */
    static constexpr ImageLimits ANY_IMAGE = {UINT32_MAX, UINT32_MAX, MAX_FILE_PIXELS, ""};
    /* What the analysis takes: a background or reference image of at most 1024 x 1024. */
    static constexpr ImageLimits ANALYSIS_IMAGE = {1024, 1024, 1024ull * 1024ull,
                                                   " for a background or reference image"};

    /*
     * Reads the file into pArray, a stand-alone array (not one from a pool): on success
     * it becomes a 2-D soran::PixelType::UInt16 image of the file's size with 4 bytes allocated per pixel
     * (dataSize), pixels packed row by row. The whole file is read into scratch memory
     * first: on any failure pArray is left exactly as it was. Refused before any pixel
     * is allocated (checkLayout): a file that is not a regular file, samples other than
     * 16-bit unsigned integers, more than one sample per pixel, a photometric
     * interpretation other than min-is-black (an absent tag is taken as min-is-black), a
     * colour map, tiles, a zero size, a size beyond limits, and strips the file cannot
     * hold. So the memory a load takes is bounded by the accepted size, whatever the
     * file declares. The overloads without limits take ANY_IMAGE.
     */
    static bool loadImageFromFile(std::string fileName, soran::Image *pArray);
    /* As above; on failure, reason receives a short text saying why. */
    static bool loadImageFromFile(const std::string &fileName, soran::Image *pArray, std::string &reason);
    static bool loadImageFromFile(const std::string &fileName, soran::Image *pArray, const ImageLimits &limits,
                                  std::string &reason);

    /*
     * Writes a 2-D image of 16-bit pixels (taken as unsigned) to the file. The image is
     * written to a new file beside the target (a short temporary name in the same
     * directory, see createTempFile) and renamed over it once complete, so a failed save
     * leaves an existing file of that name untouched and no partial file behind. The new
     * file has the mode a plain create gives, or the existing file's permissions.
     */
    static bool saveImageToFile(const soran::ImageView &src, std::string fileName);
    static bool saveImageToFile(const soran::ImageView &src, const std::string &fileName, std::string &reason);

    /* Why an image of that size is refused under limits ("zero size (0x5)", "size
     * 2000x10 is too large for a background or reference image (at most 1024x1024)"),
     * the reason a read of such a file gives; empty when it is accepted. */
    static std::string sizeRefusal(uint64_t width, uint64_t height, const ImageLimits &limits);

    /* The steps of a read, shared with the reference-set reader. */
    /* Opens a regular file for reading: its descriptor (close-on-exec), or -1 with the
     * reason, e.g. "cannot open the file (No such file or directory)", "cannot open the
     * file (Is a directory)". */
    static int openForReading(const std::string &fileName, std::string &reason);
    /* Whether the current directory of tiff is an image the readers take, within limits
     * and with strips inside the file; false with the refusal. Reads no pixel. */
    static bool checkLayout(TIFF *tiff, const ImageLimits &limits, std::string &refusal);

protected:
    /* Reads the image of an open file into pArray, with the guarantees of loadImageFromFile. */
    static bool loadTiffImage(TIFF *tiff, soran::Image *pArray);

private:
    friend class ::ImageProcessor;

    /* Which messages a read produces: the plain ones, or those of the image processor's
     * reference twins (other texts and topics, and a dump of a few rows at dpDebug). */
    enum class Flavour { Plain, Reference };

    static bool loadFile(const std::string &fileName, soran::Image *pArray, Flavour flavour, const ImageLimits &limits,
                         std::string *reason);
    /* libtiffText: libtiff's last message for the file (none for a handle opened elsewhere). */
    static bool loadTiff(TIFF *tiff, soran::Image *pArray, Flavour flavour, const ImageLimits &limits,
                         std::string *reason, const std::string *libtiffText = nullptr);
    static bool saveFile(const soran::ImageView &src, const std::string &fileName, std::string *reason);
};

} // namespace soran

/* The TIFF helpers live in namespace soran so that their symbols cannot meet another
 * library's of the same name in an IOC; the name stays usable unqualified. */
using soran::TiffUtil;

#endif
