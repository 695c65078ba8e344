#ifndef SORAN_IMAGESUPPORT_H
#define SORAN_IMAGESUPPORT_H

/*
 * What the stages of ImageProcessor share (private to the library, not installed): the
 * reading of an NDArray as an image, 32-bit arithmetic on tuning values, the shaping of
 * the processor's own images, the tuning used when none is set, and the timer line.
 */
#include <cstddef>
#include <cstdint>

#include <NDArray.h>
#include <epicsTypes.h>

#include "ImageProcessor.h"
#include "NDPluginSORANProperties.h"

namespace soran {
namespace image {

/* Row length of the compact lattice mask of the segmentation: lattice pixels lie 4 apart
 * in a 1024-pixel image, with a border of one on either side. */
const int latticeStride = MAX_ROI_W / 4 + 2;
/* Bins of the histogram of pixel-to-pixel differences the noise estimate keeps. */
const size_t noiseBins = 512;

/* The tuning record of a processor that was given none. */
extern const NDPluginSORANProperties defaultProperties;

inline bool isImage(const NDArray *a)
{
    return a && a->ndims == 2 && a->pData;
}

inline size_t widthOf(const NDArray *a)
{
    return a ? a->dims[0].size : 0;
}

inline size_t heightOf(const NDArray *a)
{
    return a ? a->dims[1].size : 0;
}

inline const epicsUInt16 *pixelsOf(const NDArray *a)
{
    return static_cast<const epicsUInt16 *>(a->pData);
}

/* Whether the buffer holds the W x H 16-bit pixels the dimensions promise. */
inline bool holdsPixels(const NDArray *a)
{
    const size_t w = a->dims[0].size, h = a->dims[1].size;
    if (w != 0 && h > SIZE_MAX / 2 / w)
        return false;
    return a->dataSize >= w * h * 2;
}

/* Signed 32-bit sum and difference with wrap-around, for unvalidated tuning values. */
inline int add32(int a, int b)
{
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int sub32(int a, int b)
{
    return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

/*
 * Gives a stand-alone array the shape of a w x h NDUInt16 image with 4 bytes allocated
 * per pixel, keeping the buffer's content up to the new size. A failed allocation
 * leaves the array as it was.
 */
bool shapeImage(NDArray &a, size_t w, size_t h);

} // namespace image
} // namespace soran

#define SORAN_TIMER_STATS(timer) "(max=" << (timer).getMax() << ", min=" << (timer).getMin() << ", avg=" << (timer).getAverage() << ")"

#endif
