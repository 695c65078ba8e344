#ifndef SORAN_IMAGESUPPORT_H
#define SORAN_IMAGESUPPORT_H

/*
 * What the stages of ImageProcessor share (private to the library, not installed): the
 * reading of a view as an image, 32-bit arithmetic on tuning values, the shaping of
 * the processor's own images, the tuning used when none is set, and the timer line.
 */
#include <cstddef>
#include <cstdint>

#include <epicsTypes.h>

#include "AnalysisSettings.h"
#include "Image.h"
#include "ImageProcessor.h"

namespace soran {
namespace image {

/* Row length of the compact lattice mask of the segmentation: lattice pixels lie 4 apart
 * in a 1024-pixel image, with a border of one on either side. */
const int latticeStride = MAX_ROI_W / 4 + 2;
/* Bins of the histogram of pixel-to-pixel differences the noise estimate keeps. */
const size_t noiseBins = 512;

/* The tuning record of a processor that was given none. */
extern const soran::AnalysisSettings defaultProperties;

inline bool isImage(const soran::ImageView *a)
{
    return a && a->isImage();
}

inline size_t widthOf(const soran::ImageView *a)
{
    return a ? a->width : 0;
}

inline size_t heightOf(const soran::ImageView *a)
{
    return a ? a->height : 0;
}

inline const epicsUInt16 *pixelsOf(const soran::ImageView *a)
{
    return static_cast<const epicsUInt16 *>(a->data);
}

/* Whether the buffer holds the W x H 16-bit pixels the dimensions promise. */
inline bool holdsPixels(const soran::ImageView *a)
{
    return a->holdsPixels();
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
 * Gives a stand-alone array the shape of a w x h soran::PixelType::UInt16 image with 4 bytes allocated
 * per pixel, keeping the buffer's content up to the new size. A failed allocation
 * leaves the array as it was.
 */
bool shapeImage(soran::Image &a, size_t w, size_t h);

} // namespace image
} // namespace soran

#define SORAN_TIMER_STATS(timer) "(max=" << (timer).getMax() << ", min=" << (timer).getMin() << ", avg=" << (timer).getAverage() << ")"

#endif
