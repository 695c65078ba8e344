/*
 * Pixel buffers of the stand-alone NDArrays the plugin owns (no pool): allocated and
 * freed with the framework's default frame functions (defaultFrameMalloc and
 * defaultFrameFree, which a site may replace), because NDArray's destructor frees the
 * buffer of an array without a pool with defaultFrameFree.
 */
#ifndef SORAN_FRAMEBUFFER_H
#define SORAN_FRAMEBUFFER_H

#include <cstddef>

#include <NDArray.h>

#include "Image.h"

namespace soran {

/* One buffer, freed when the holder goes unless released. */
class FrameBuffer {
public:
    /* A buffer of bytes (none for 0); get() is null when the allocation failed. */
    explicit FrameBuffer(size_t bytes);
    ~FrameBuffer();
    FrameBuffer(const FrameBuffer &) = delete;
    FrameBuffer &operator=(const FrameBuffer &) = delete;
    void *get() const { return _data; }
    void *release();

private:
    void *_data;
};

/* Bytes per element of an NDArray data type; 0 for a type the framework does not know. */
size_t bytesPerElement(NDDataType_t type);

/* Gives a stand-alone array (no pool) a new buffer of bytes and frees its old one. */
void replaceFrameBuffer(NDArray &a, FrameBuffer &buffer, size_t bytes);

/* Sets the shape of a w x h NDUInt16 image, dimensions as the framework's pool sets them
 * (offset 0, binning 1, not reversed). The buffer is not touched. */
void setImageShape(NDArray &a, size_t w, size_t h);

/* Whether a is a 2-D image of 16-bit pixels whose buffer holds all of them. */
bool holdsImage(const NDArray &a);

/* Moves the image of one stand-alone array into another: shape, type and buffer. */
void swapImages(NDArray &a, NDArray &b);

/* The engine's view of an array: no copy, valid while the array keeps its buffer. The
 * shape is the first two dimensions' sizes and the dimension count as they are (a
 * view of an array that is not 2-D is no image to the engine); the pixel type is the
 * array's data type by its number. */
ImageView imageOf(const NDArray &a);

/* A copy of a 2-D 16-bit image (its w x h pixels only) into a stand-alone array: its
 * buffer and shape replaced. false, dst unchanged, for no such image or no memory. */
bool copyImage(const ImageView &src, NDArray &dst);

} // namespace soran

#endif
