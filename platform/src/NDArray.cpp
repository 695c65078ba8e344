/*
 * Implements a single N-dimensional array: its construction, size calculations and reference
 * counting. An array either stands alone or belongs to an NDArrayPool, and pNDArrayPool tells
 * which. The destructor frees the buffer of a standalone array, while reserve and release only
 * forward to the pool, which keeps the count under its own lock.
 */
#include "NDArray.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

NDArray::NDArray()
    : uniqueId(0), timeStamp(0.0), epicsTS{0, 0}, ndims(0), dims{}, dataType(NDInt8), dataSize(0),
      pData(nullptr), pNDArrayPool(nullptr), referenceCount(0), allocatedBytes(0), ownsData(true)
{
}

// Builds a standalone array. The number of dimensions is clamped to 0..ND_ARRAY_MAX_DIMS, and a
// null dimsIn gives dimensions of size 0.
NDArray::NDArray(int nDims, size_t *dimsIn, NDDataType_t dataTypeIn, size_t dataSizeIn, void *pDataIn)
    : NDArray()
{
    if (nDims < 0)
        nDims = 0;
    if (nDims > ND_ARRAY_MAX_DIMS)
        nDims = ND_ARRAY_MAX_DIMS;
    ndims = nDims;
    dataType = dataTypeIn;
    // Starting at 0 without dimensions keeps an empty product from counting as one element.
    size_t elements = nDims > 0 ? 1 : 0;
    for (int i = 0; i < nDims; ++i) {
        initDimension(&dims[i], dimsIn ? dimsIn[i] : 0);
        elements *= dims[i].size;
    }
    // An explicit size wins over the computed one; 4 x 3 elements of NDUInt16 otherwise need 12 *
    // 2 = 24 bytes.
    size_t bytes = dataSizeIn ? dataSizeIn : elements * static_cast<size_t>(bytesPerElement(dataTypeIn));
    if (pDataIn) {
        pData = pDataIn;
        dataSize = bytes;
    } else if (bytes > 0) {
        // The new buffer is zeroed. If allocation fails, pData stays null and dataSize 0, which is
        // how the caller can tell.
        pData = std::calloc(1, bytes);
        dataSize = pData ? bytes : 0;
    }
    allocatedBytes = dataSize;
}

NDArray::~NDArray()
{
    // A pool frees its buffers itself and clears both pointers before it deletes an array.
    if (!pNDArrayPool && ownsData)
        std::free(pData);
}

int NDArray::initDimension(NDDimension_t *pDimension, size_t size)
{
    pDimension->size = size;
    pDimension->offset = 0;
    pDimension->binning = 1;
    pDimension->reverse = 0;
    return 0;
}

int NDArray::bytesPerElement(NDDataType_t type)
{
    switch (type) {
    case NDInt8:
    case NDUInt8:
        return 1;
    case NDInt16:
    case NDUInt16:
        return 2;
    case NDInt32:
    case NDUInt32:
    case NDFloat32:
        return 4;
    case NDInt64:
    case NDUInt64:
    case NDFloat64:
        return 8;
    }
    // Reached for a value outside the enumeration; sizes computed from it become 0.
    return 0;
}

// Derives the layout from the dimensions, treating the array as mono with x varying fastest. For
// 640 x 480 NDUInt16, nElements is 307200, totalBytes 614400 and yStride 640. Further dimensions
// count in nElements but not in xSize or ySize.
int NDArray::getInfo(NDArrayInfo_t *pInfo)
{
    std::memset(pInfo, 0, sizeof(*pInfo));
    pInfo->bytesPerElement = bytesPerElement(dataType);
    pInfo->nElements = ndims > 0 ? 1 : 0;
    for (int i = 0; i < ndims && i < ND_ARRAY_MAX_DIMS; ++i)
        pInfo->nElements *= dims[i].size;
    pInfo->totalBytes = pInfo->nElements * static_cast<size_t>(pInfo->bytesPerElement);
    pInfo->colorMode = NDColorModeMono;
    pInfo->xDim = 0;
    pInfo->yDim = 1;
    pInfo->colorDim = 0;
    pInfo->xSize = ndims > 0 ? dims[0].size : 0;
    pInfo->ySize = ndims > 1 ? dims[1].size : 1;
    pInfo->colorSize = 1;
    pInfo->xStride = 1;
    pInfo->yStride = pInfo->xSize;
    pInfo->colorStride = 1;
    return 0;
}

int NDArray::reserve()
{
    if (!pNDArrayPool)
        return -1;
    return pNDArrayPool->reserve(this);
}

// Gives up one reference, or returns -1 for a standalone array. After the last one the pool may
// reuse or delete the array, so the caller must not touch it again.
int NDArray::release()
{
    if (!pNDArrayPool)
        return -1;
    return pNDArrayPool->release(this);
}

int NDArray::getReferenceCount() const
{
    return referenceCount;
}

int NDArray::report(FILE *fp, int)
{
    std::fprintf(fp, "NDArray %p: uniqueId=%d ndims=%d dataType=%d dataSize=%zu refs=%d dims=[", 
                 static_cast<void *>(this), uniqueId, ndims, static_cast<int>(dataType), dataSize,
                 referenceCount);
    for (int i = 0; i < ndims; ++i)
        std::fprintf(fp, "%s%zu", i ? " " : "", dims[i].size);
    std::fprintf(fp, "]\n");
    return 0;
}
