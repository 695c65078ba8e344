#ifndef SORAN_TIFFUTIL_H
#define SORAN_TIFFUTIL_H

#include <cstdint>
#include <string>

#include <NDArray.h>
#include <tiffio.h>

class ImageProcessor;

namespace soran {

/*
 * TIFF files of 16-bit, one-sample, min-is-black images: background, reference and
 * test images. The operations share no state; each opens, uses and closes its own file.
 * libtiff's own warnings and errors about a file are routed to the logger (topic
 * flagGlobal, "WARN: libtiff ..." at dpWarn and "ERROR: libtiff ..." at dpError)
 * instead of standard error.
 */
class TiffUtil {
public:
    /* Largest image a file may hold, 4096 x 4096 pixels: a compressed file of a few
     * megabytes can declare far more, which would be allocated whole before the first
     * row is read. Four times what an analysis can use (1024 x 1024), room for the
     * frames of larger cameras. */
    static constexpr uint64_t MAX_FILE_PIXELS = 4096ull * 4096ull;
    /*
     * Reads the file into pArray, a stand-alone array (not one from a pool): on success
     * it becomes a 2-D NDUInt16 image of the file's size with 4 bytes allocated per pixel
     * (dataSize), pixels packed row by row. The whole file is read into scratch memory
     * first: on any failure pArray is left exactly as it was. Files that are not 16-bit,
     * one sample per pixel, strip-organised and of a non-zero size of at most
     * MAX_FILE_PIXELS are refused before any row is read.
     */
    static bool loadImageFromFile(std::string fileName, NDArray *pArray);
    /* As above; on failure, reason receives a short text saying why. */
    static bool loadImageFromFile(const std::string &fileName, NDArray *pArray, std::string &reason);

    /*
     * Writes a 2-D image of 16-bit pixels (taken as unsigned) to the file. The image is written to a new file beside
     * the target and renamed over it once complete, so a failed save leaves an existing
     * file of that name untouched and no partial file behind.
     */
    static bool saveImageToFile(NDArray &src, std::string fileName);
    static bool saveImageToFile(NDArray &src, const std::string &fileName, std::string &reason);

protected:
    /* Reads the image of an open file into pArray, with the guarantees of loadImageFromFile. */
    static bool loadTiffImage(TIFF *tiff, NDArray *pArray);

private:
    friend class ::ImageProcessor;

    /* Which messages a read produces: the plain ones, or those of the image processor's
     * reference twins (other texts and topics, and a dump of a few rows at dpDebug). */
    enum class Flavour { Plain, Reference };

    static bool loadFile(const std::string &fileName, NDArray *pArray, Flavour flavour, std::string *reason);
    static bool loadTiff(TIFF *tiff, NDArray *pArray, Flavour flavour, std::string *reason);
    static bool saveFile(NDArray &src, const std::string &fileName, std::string *reason);
};

} // namespace soran

/* The TIFF helpers live in namespace soran so that their symbols cannot meet another
 * library's of the same name in an IOC; the name stays usable unqualified. */
using soran::TiffUtil;

#endif
