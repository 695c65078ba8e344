/*
 * Manages the pixel buffers of arrays that belong to no pool and converts between such arrays and
 * the engine's image view. A FrameBuffer owns its allocation until release() passes it to an
 * array, so a path that gives up early frees it by leaving scope. copyImage depends on that order:
 * it allocates, copies, replaces the buffer and sets the shape last, and the target stays as it
 * was until the allocation has succeeded.
 */
#include "FrameBuffer.h"

#include <cstring>
#include <utility>

namespace soran {

FrameBuffer::FrameBuffer(size_t bytes) : _data(bytes > 0 ? defaultFrameMalloc(bytes) : nullptr) {}

FrameBuffer::~FrameBuffer()
{
    if (_data)
        defaultFrameFree(_data);
}

void *FrameBuffer::release()
{
    void *data = _data;
    _data = nullptr;
    return data;
}

size_t bytesPerElement(NDDataType_t type)
{
    NDArrayInfo_t info;
    size_t dims[1] = {1};
    if (NDArray::computeArrayInfo(1, dims, type, &info) != ND_SUCCESS)
        return 0;
    return info.bytesPerElement;
}

void replaceFrameBuffer(NDArray &a, FrameBuffer &buffer, size_t bytes)
{
    if (a.pData)
        defaultFrameFree(a.pData);
    a.pData = buffer.release();
    // An empty holder leaves a null buffer, and the recorded size must then be 0.
    a.dataSize = a.pData ? bytes : 0;
}

void setImageShape(NDArray &a, size_t w, size_t h)
{
    a.ndims = 2;
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) {
        a.dims[i].size = i == 0 ? w : (i == 1 ? h : 0);
        a.dims[i].offset = 0;
        a.dims[i].binning = 1;
        a.dims[i].reverse = 0;
    }
    a.dataType = NDUInt16;
}

bool holdsImage(const NDArray &a)
{
    if (a.ndims != 2 || !a.pData || bytesPerElement(a.dataType) != sizeof(epicsUInt16))
        return false;
    const size_t w = a.dims[0].size, h = a.dims[1].size;
    // Dividing avoids the overflow a product of huge dimensions could have: 640 x 480 needs 614400
    // bytes, and 614400 / 2 / 480 = 640.
    return w > 0 && h > 0 && w <= a.dataSize / sizeof(epicsUInt16) / h;
}

void swapImages(NDArray &a, NDArray &b)
{
    std::swap(a.ndims, b.ndims);
    std::swap(a.dims, b.dims);
    std::swap(a.dataType, b.dataType);
    std::swap(a.dataSize, b.dataSize);
    std::swap(a.pData, b.pData);
}

ImageView imageOf(const NDArray &a)
{
    ImageView view;
    view.data = a.pData;
    view.bytes = a.pData ? a.dataSize : 0;
    view.width = a.dims[0].size;
    view.height = a.dims[1].size;
    view.dimensions = a.ndims;
    view.type = static_cast<PixelType>(a.dataType);
    return view;
}

bool copyImage(const ImageView &src, NDArray &dst)
{
    if (!src.holdsImage())
        return false;
    const size_t w = src.width, h = src.height, bytes = w * h * sizeof(epicsUInt16);
    FrameBuffer buffer(bytes);
    if (!buffer.get())
        return false;
    std::memcpy(buffer.get(), src.data, bytes);
    replaceFrameBuffer(dst, buffer, bytes);
    setImageShape(dst, w, h);
    return true;
}

} // namespace soran
