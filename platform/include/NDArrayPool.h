/* A pool of NDArrays whose buffers are reused once every reference is released. */
#ifndef SORAN_PLATFORM_NDARRAYPOOL_H
#define SORAN_PLATFORM_NDARRAYPOOL_H

#include <stddef.h>
#include <stdio.h>
#include <vector>

#include "epicsMutex.h"

class NDArray;
class asynNDArrayDriver;

/* Thread-safe. Arrays handed out by alloc() carry one reference; release() of the
 * last reference puts the array on the free list, whose buffers alloc() reuses. */
class NDArrayPool {
public:
    /* maxMemory: bytes of array buffers in use at most (0: no limit).
     * maxBuffers: arrays in existence at most (0: no limit). */
    NDArrayPool(asynNDArrayDriver *pDriver, size_t maxMemory, int maxBuffers = 0);
    virtual ~NDArrayPool();
    NDArrayPool(const NDArrayPool &) = delete;
    NDArrayPool &operator=(const NDArrayPool &) = delete;

    /* An array with the given shape; dataSize 0 means what the dimensions need.
     * pData non-zero wraps a caller buffer that the pool never frees. Returns 0
     * when a limit would be exceeded. */
    NDArray *alloc(int ndims, size_t *dims, NDDataType_t dataType, size_t dataSize, void *pData);
    /* Copies pIn into pOut (allocated from this pool when pOut is 0). */
    NDArray *copy(NDArray *pIn, NDArray *pOut, bool copyData, bool copyDimensions = true,
                  bool copyDataType = true);
    int reserve(NDArray *pArray);
    int release(NDArray *pArray);
    int report(FILE *fp, int details);

    int getNumBuffers();   /* arrays in existence (in use or free) */
    int getNumFree();      /* arrays on the free list */
    int getNumInUse();     /* arrays handed out and not yet released */
    size_t getMemorySize(); /* bytes of buffers in existence */
    size_t getMaxMemory();
    int getMaxBuffers();
    void emptyFreeList();

private:
    epicsMutex listLock_;
    asynNDArrayDriver *pDriver_;
    size_t maxMemory_;
    int maxBuffers_;
    size_t memorySize_;
    int numBuffers_;
    std::vector<NDArray *> freeList_;
    /* Frees an array taken off the free list; listLock_ must be held. */
    void destroyArray(NDArray *pArray);
};

#endif
