/* The base of areaDetector drivers and plugins: an asyn port with an NDArray pool
 * and the parameters that describe the arrays it produces. */
#ifndef SORAN_PLATFORM_ASYNNDARRAYDRIVER_H
#define SORAN_PLATFORM_ASYNNDARRAYDRIVER_H

#include <stddef.h>
#include <stdio.h>

#include <memory>
#include <vector>

#include "NDArray.h"
#include "asynPortDriver.h"

/* drvInfo strings of the standard parameters, in creation order. */
#define NDPortNameSelfString "PORT_NAME_SELF"           /* asynOctet, r/o: this port's name */
#define NDArraySizeXString "ARRAY_SIZE_X"               /* asynInt32, r/o: size of dimension 0 */
#define NDArraySizeYString "ARRAY_SIZE_Y"               /* asynInt32, r/o: size of dimension 1 */
#define NDArraySizeZString "ARRAY_SIZE_Z"               /* asynInt32, r/o: size of dimension 2 */
#define NDArraySizeString "ARRAY_SIZE"                  /* asynInt32, r/o: bytes of the array's data */
#define NDNDimensionsString "ARRAY_NDIMENSIONS"         /* asynInt32, r/o: number of dimensions */
#define NDDimensionsString "ARRAY_DIMENSIONS"           /* asynInt32Array, r/o: dimension sizes */
#define NDDataTypeString "DATA_TYPE"                    /* asynInt32, r/o: NDDataType_t */
#define NDColorModeString "COLOR_MODE"                  /* asynInt32, r/o: NDColorMode_t */
#define NDUniqueIdString "UNIQUE_ID"                    /* asynInt32, r/o: uniqueId of the array */
#define NDTimeStampString "TIME_STAMP"                  /* asynFloat64, r/o: timeStamp of the array */
#define NDEpicsTSSecString "EPICS_TS_SEC"               /* asynInt32, r/o: epicsTS.secPastEpoch */
#define NDEpicsTSNsecString "EPICS_TS_NSEC"             /* asynInt32, r/o: epicsTS.nsec */
#define NDArrayCounterString "ARRAY_COUNTER"            /* asynInt32, r/w: arrays produced */
#define NDArrayCallbacksString "ARRAY_CALLBACKS"        /* asynInt32, r/w: 0 stops array callbacks */
#define NDArrayDataString "NDARRAY_DATA"                /* asynGenericPointer, r/o: the arrays */
#define NDPoolMaxBuffersString "POOL_MAX_BUFFERS"       /* asynInt32, r/o: pool buffer limit (0: none) */
#define NDPoolAllocBuffersString "POOL_ALLOC_BUFFERS"   /* asynInt32, r/o: pool buffers in existence */
#define NDPoolFreeBuffersString "POOL_FREE_BUFFERS"     /* asynInt32, r/o: pool buffers free for reuse */
#define NDPoolMaxMemoryString "POOL_MAX_MEMORY"         /* asynFloat64, r/o: pool memory limit, MB */
#define NDPoolUsedMemoryString "POOL_USED_MEMORY"       /* asynFloat64, r/o: pool memory in use, MB */
#define NDPoolEmptyFreeListString "POOL_EMPTY_FREELIST" /* asynInt32, w: frees the free buffers */

/*
 * Threads and locks: as asynPortDriver. The pool is thread-safe by itself.
 *
 * Reading POOL_ALLOC_BUFFERS, POOL_FREE_BUFFERS or POOL_USED_MEMORY through a client
 * refreshes it from the pool first; updatePoolParams() does the same for all of
 * them (port lock held).
 */
class asynNDArrayDriver : public asynPortDriver {
public:
    /* maxBuffers: arrays the pool may hold at most (0: no limit); maxMemory: bytes of
     * array buffers at most (0: no limit). Int32, Float64, Octet, Int32Array and
     * GenericPointer are added to both masks. */
    asynNDArrayDriver(const char *portName, int maxAddr, int maxBuffers, size_t maxMemory,
                      int interfaceMask, int interruptMask, int asynFlags, int autoConnect,
                      int priority, int stackSize);
    /* Releases the arrays held in pArrays and frees the pool's free arrays. */
    virtual ~asynNDArrayDriver();

    virtual asynStatus readInt32(asynUser *pasynUser, epicsInt32 *value);
    virtual asynStatus readFloat64(asynUser *pasynUser, epicsFloat64 *value);
    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value);
    virtual void report(FILE *fp, int details);

    /* Copies the pool's counts into the pool parameters; port lock held. */
    void updatePoolParams();

    NDArrayPool *pNDArrayPool;
    /* The last array of each address (maxAddr entries, 0 when none); each one holds
     * a reference that the driver releases when it replaces the array. */
    NDArray **pArrays;

protected:
    int NDPortNameSelf;
    int NDArraySizeX;
    int NDArraySizeY;
    int NDArraySizeZ;
    int NDArraySize;
    int NDNDimensions;
    int NDDimensions;
    int NDDataType;
    int NDColorMode;
    int NDUniqueId;
    int NDTimeStamp;
    int NDEpicsTSSec;
    int NDEpicsTSNsec;
    int NDArrayCounter;
    int NDArrayCallbacks;
    int NDArrayData;
    int NDPoolMaxBuffers;
    int NDPoolAllocBuffers;
    int NDPoolFreeBuffers;
    int NDPoolMaxMemory;
    int NDPoolUsedMemory;
    int NDPoolEmptyFreeList;

private:
    std::unique_ptr<NDArrayPool> pool_;
    std::vector<NDArray *> arrays_;
};

#endif
