#ifndef SORAN_IMAGE_H
#define SORAN_IMAGE_H

/*
 * The engine's images: a view of pixels someone else owns (a camera frame, a numpy
 * array), and an image that owns its pixels (the background and reference images, the
 * ROI images of an analysis). Pixel (x, y) is element y * width + x, rows one after
 * another without padding.
 *
 * An image whose dimensions is not 2, or without data, is "no image". The shape fields
 * describe what the buffer is meant to hold and may promise more than it does: the
 * analysis checks holdsPixels before it reads a pixel. The fields of a view are the
 * caller's to set; those of an Image other than data and bytes too (the analysis narrows
 * the ROI image within its buffer), while data and bytes are set by its own operations.
 */
#include <cstddef>
#include <memory>

#include <epicsTypes.h>

namespace soran {

/* The type of a pixel. The numbers are those of the framework's NDDataType_t, so that a
 * camera frame's type passes the boundary as its number and log lines name the same
 * number for it. Only UInt16 is analysed. */
enum class PixelType : int {
    Int8 = 0,
    UInt8 = 1,
    Int16 = 2,
    UInt16 = 3,
    Int32 = 4,
    UInt32 = 5,
    Int64 = 6,
    UInt64 = 7,
    Float32 = 8,
    Float64 = 9
};

/* Bytes of one pixel of the type; 0 for a number that is no type. */
size_t bytesPerPixel(PixelType type);

/* Pixels someone else owns; copied by value, never frees anything. */
struct ImageView {
    const void *data = nullptr; /* the first pixel; null: no pixels */
    size_t bytes = 0;           /* bytes of the buffer from data on */
    size_t width = 0;           /* columns (x) */
    size_t height = 0;          /* rows (y) */
    int dimensions = 0;         /* dimensions of the source: 2 for an image */
    PixelType type = PixelType::UInt16;

    /* A view of w x h 16-bit pixels packed in rows. */
    static ImageView of(const epicsUInt16 *pixels, size_t w, size_t h);

    /* A 2-D image with data (its pixels may still be of another type). */
    bool isImage() const { return dimensions == 2 && data != nullptr; }
    /* Whether the buffer holds the width x height 16-bit pixels the shape promises
     * (the type is not looked at). */
    bool holdsPixels() const;
    /* A 2-D image of 16-bit unsigned pixels whose buffer holds all of them, at least
     * one. */
    bool holdsImage() const;
    const epicsUInt16 *pixels() const { return static_cast<const epicsUInt16 *>(data); }
};

/*
 * An image that owns its buffer (allocated with new[], aligned for any pixel type).
 * Movable, not copyable. A failed allocation leaves the image as it was and says so;
 * nothing here throws.
 */
class Image : public ImageView {
public:
    Image() = default;
    /* A 2-D image of w x h pixels of type in a buffer of bytes, left uninitialised;
     * no data (and bytes 0) when bytes is 0 or cannot be allocated. */
    Image(size_t w, size_t h, PixelType type, size_t bytes);
    Image(Image &&other) noexcept;
    Image &operator=(Image &&other) noexcept;
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    /* Gives the image a buffer of bytes, keeping the content up to the smaller size (the
     * rest uninitialised); 0 frees it. False, the image as it was, when it cannot be
     * allocated. The shape is not touched. */
    bool resizeBuffer(size_t bytes);
    /* Sets the shape of a 2-D image of w x h 16-bit unsigned pixels; the buffer is not
     * touched. */
    void setShape(size_t w, size_t h);
    /* Exchanges everything, shape and buffer, with other. */
    void swap(Image &other) noexcept;

    epicsUInt16 *pixels() { return reinterpret_cast<epicsUInt16 *>(_buffer.get()); }
    const epicsUInt16 *pixels() const { return reinterpret_cast<const epicsUInt16 *>(_buffer.get()); }
    unsigned char *buffer() { return _buffer.get(); }

private:
    std::unique_ptr<unsigned char[]> _buffer;
};

} // namespace soran

#endif
