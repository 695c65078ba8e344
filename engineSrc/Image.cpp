/*
 * Implements the shape checks of a pixel view and the buffer handling of the owning image. An
 * owning image keeps data and bytes in step with its buffer, so the checks inherited from the view
 * hold for it too.
 */
#include "Image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace soran {

size_t bytesPerPixel(PixelType type)
{
    switch (type) {
    case PixelType::Int8:
    case PixelType::UInt8: return 1;
    case PixelType::Int16:
    case PixelType::UInt16: return 2;
    case PixelType::Int32:
    case PixelType::UInt32:
    case PixelType::Float32: return 4;
    case PixelType::Int64:
    case PixelType::UInt64:
    case PixelType::Float64: return 8;
    }
    return 0;
}

ImageView ImageView::of(const epicsUInt16 *pixels, size_t w, size_t h)
{
    ImageView view;
    view.data = pixels;
    view.bytes = w * h * sizeof(epicsUInt16);
    view.width = w;
    view.height = h;
    view.dimensions = 2;
    view.type = PixelType::UInt16;
    return view;
}

bool ImageView::holdsPixels() const
{
    // Dividing instead of multiplying keeps the product below from overflowing. A zero width or
    // height needs 0 bytes and passes, which is why holdsImage tests both separately.
    if (width != 0 && height > SIZE_MAX / 2 / width)
        return false;
    return bytes >= width * height * 2;
}

bool ImageView::holdsImage() const
{
    return isImage() && type == PixelType::UInt16 && width > 0 && height > 0 && holdsPixels();
}

Image::Image(size_t w, size_t h, PixelType type, size_t bytes)
{
    width = w;
    height = h;
    dimensions = 2;
    this->type = type;
    // If this allocation fails, the shape stays set but data is null, so isImage is false.
    resizeBuffer(bytes);
}

Image::Image(Image &&other) noexcept
{
    swap(other);
}

Image &Image::operator=(Image &&other) noexcept
{
    // Going through a temporary frees the old buffer at return, leaves other empty, and lets
    // self-assignment keep its content.
    Image moved(std::move(other));
    swap(moved);
    return *this;
}

bool Image::resizeBuffer(size_t size)
{
    if (size == bytes && (size == 0 || _buffer))
        return true;
    std::unique_ptr<unsigned char[]> buffer;
    if (size > 0) {
        buffer.reset(new (std::nothrow) unsigned char[size]);
        if (!buffer)
            return false;
        if (_buffer)
            std::memcpy(buffer.get(), _buffer.get(), std::min(size, bytes));
    }
    // Replaced after allocation and copy have succeeded, so a failure above leaves the old buffer
    // intact.
    _buffer = std::move(buffer);
    data = _buffer.get();
    bytes = _buffer ? size : 0;
    return true;
}

void Image::setShape(size_t w, size_t h)
{
    width = w;
    height = h;
    dimensions = 2;
    type = PixelType::UInt16;
}

void Image::swap(Image &other) noexcept
{
    std::swap(static_cast<ImageView &>(*this), static_cast<ImageView &>(other));
    // Must accompany the swap of the views, or each data would point into the other image's
    // buffer.
    std::swap(_buffer, other._buffer);
}

} // namespace soran
