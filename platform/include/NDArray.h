/* N-dimensional arrays passed between areaDetector drivers and plugins. */
#ifndef SORAN_PLATFORM_NDARRAY_H
#define SORAN_PLATFORM_NDARRAY_H

#include <stddef.h>
#include <stdio.h>

#include "epicsTime.h"
#include "epicsTypes.h"

#define ND_ARRAY_MAX_DIMS 10

typedef enum {
    NDInt8,
    NDUInt8,
    NDInt16,
    NDUInt16,
    NDInt32,
    NDUInt32,
    NDInt64,
    NDUInt64,
    NDFloat32,
    NDFloat64
} NDDataType_t;

typedef enum {
    NDColorModeMono,
    NDColorModeBayer,
    NDColorModeRGB1,
    NDColorModeRGB2,
    NDColorModeRGB3,
    NDColorModeYUV444,
    NDColorModeYUV422,
    NDColorModeYUV411
} NDColorMode_t;

typedef struct NDDimension {
    size_t size;   /* number of elements in this dimension */
    size_t offset; /* offset relative to the origin of the sensor */
    int binning;   /* binning relative to the sensor */
    int reverse;   /* non-zero when the dimension is reversed relative to the sensor */
} NDDimension_t;

typedef struct NDArrayInfo {
    size_t nElements;    /* product of the dimension sizes */
    int bytesPerElement; /* size of one element of dataType */
    size_t totalBytes;   /* nElements * bytesPerElement */
    NDColorMode_t colorMode;
    int xDim;
    int yDim;
    int colorDim;
    size_t xSize;
    size_t ySize;
    size_t colorSize;
    size_t xStride;
    size_t yStride;
    size_t colorStride;
} NDArrayInfo_t;

class NDArrayPool;

/* An array of 1 to ND_ARRAY_MAX_DIMS dimensions; dims[0] varies fastest.
 *
 * Memory: an array taken from an NDArrayPool has its buffer managed by that pool
 * and is given back with release(). A stand-alone array (default-constructed, or
 * constructed with dimensions) owns pData: the buffer is allocated with malloc()
 * (the owner may grow or shrink it with realloc()) and freed by the destructor. */
class NDArray {
public:
    NDArray();
    /* A stand-alone array; pData of 0 allocates dataSize bytes (or the size the
     * dimensions need when dataSize is 0), otherwise the array takes over pData,
     * which must come from malloc(). */
    NDArray(int ndims, size_t *dims, NDDataType_t dataType, size_t dataSize, void *pData);
    virtual ~NDArray();
    NDArray(const NDArray &) = delete;
    NDArray &operator=(const NDArray &) = delete;

    int initDimension(NDDimension_t *pDimension, size_t size);
    /* Fills pInfo from the dimensions and data type; 0 on success. */
    int getInfo(NDArrayInfo_t *pInfo);
    /* Takes one more reference on a pool array; 0 on success. */
    int reserve();
    /* Gives one reference back; the last one returns the array to its pool. */
    int release();
    int getReferenceCount() const;
    int report(FILE *fp, int details);

    static int bytesPerElement(NDDataType_t dataType);

    int uniqueId;
    double timeStamp;
    epicsTimeStamp epicsTS;
    int ndims;
    NDDimension_t dims[ND_ARRAY_MAX_DIMS];
    NDDataType_t dataType;
    size_t dataSize;
    void *pData;

    friend class NDArrayPool;

private:
    NDArrayPool *pNDArrayPool;
    int referenceCount;
    size_t allocatedBytes; /* size of the buffer behind pData */
    bool ownsData;         /* pData is freed by the destructor (or the pool) */
};

#include "NDArrayPool.h"

#endif
