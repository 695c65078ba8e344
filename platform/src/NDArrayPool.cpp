/*
 * Hands out reference-counted arrays and keeps released ones on a free list, so that their buffers
 * can be used again. alloc returns an array with one reference, reserve adds one, and the release
 * that drops the last puts the array back on the list. numBuffers_ counts existing arrays, free or
 * in use, and memorySize_ sums the buffers the pool owns, leaving out wrapped caller buffers.
 * listLock_ guards the list, both totals and the reference counts.
 */
#include "NDArray.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

NDArrayPool::NDArrayPool(asynNDArrayDriver *pDriver, size_t maxMemory, int maxBuffers)
    : pDriver_(pDriver), maxMemory_(maxMemory), maxBuffers_(maxBuffers < 0 ? 0 : maxBuffers),
      memorySize_(0), numBuffers_(0)
{
}

NDArrayPool::~NDArrayPool()
{
    // Arrays still handed out are the holders' problem; free what the pool holds.
    emptyFreeList();
}

// Returns an array holding one reference, or null when the dimension count is out of range, a
// limit is reached or memory runs out. A non-null pData is wrapped rather than copied: the pool
// never frees it, so it must outlive the array's use.
NDArray *NDArrayPool::alloc(int ndims, size_t *dims, NDDataType_t dataType, size_t dataSize, void *pData)
{
    if (ndims < 0 || ndims > ND_ARRAY_MAX_DIMS)
        return nullptr;
    size_t elements = ndims > 0 ? 1 : 0;
    for (int i = 0; i < ndims; ++i)
        elements *= dims[i];
    size_t needed = dataSize ? dataSize : elements * static_cast<size_t>(NDArray::bytesPerElement(dataType));

    epicsGuard<epicsMutex> guard(listLock_);
    NDArray *pArray = nullptr;
    if (!pData) {
        // Reuse the free array whose buffer fits best.
        auto best = freeList_.end();
        // Takes the smallest buffer that is large enough: with 100, 400 and 250 bytes free and 200
        // needed, the 250-byte one. On a tie the earlier entry stays.
        for (auto it = freeList_.begin(); it != freeList_.end(); ++it) {
            if ((*it)->ownsData && (*it)->allocatedBytes >= needed &&
                (best == freeList_.end() || (*it)->allocatedBytes < (*best)->allocatedBytes))
                best = it;
        }
        if (best != freeList_.end()) {
            pArray = *best;
            freeList_.erase(best);
        }
    }
    if (!pArray) {
        // A limit of 0 means unlimited. Dropping one free array lowers numBuffers_, so the new one
        // keeps the count within the limit.
        if (maxBuffers_ > 0 && numBuffers_ >= maxBuffers_) {
            // Make room by dropping a free array whose buffer did not fit.
            if (freeList_.empty())
                return nullptr;
            destroyArray(freeList_.back());
            freeList_.pop_back();
        }
        pArray = new (std::nothrow) NDArray;
        if (!pArray)
            return nullptr;
        pArray->pNDArrayPool = this;
        ++numBuffers_;
    }
    if (pData) {
        if (pArray->ownsData && pArray->pData) {
            memorySize_ -= pArray->allocatedBytes;
            std::free(pArray->pData);
        }
        pArray->pData = pData;
        pArray->ownsData = false;
        pArray->allocatedBytes = needed;
    } else if (pArray->allocatedBytes < needed || !pArray->pData) {
        // Only the growth counts against the limit, as the present buffer is already in
        // memorySize_.
        size_t grow = needed - std::min(needed, pArray->allocatedBytes);
        // Drops free arrays from the back until the growth fits. With a limit of 1000, 900 in use
        // by buffers and 300 needed, dropping a free 200-byte buffer leaves 700 + 300 = 1000,
        // which is allowed. pArray is not on the list at this point, so it cannot be dropped
        // itself.
        while (maxMemory_ > 0 && memorySize_ + grow > maxMemory_ && !freeList_.empty()) {
            destroyArray(freeList_.back());
            freeList_.pop_back();
        }
        if (maxMemory_ > 0 && memorySize_ + grow > maxMemory_) {
            // The array is already counted in numBuffers_, so it goes on the free list instead of
            // being lost.
            freeList_.push_back(pArray);
            return nullptr;
        }
        // Asking for at least 1 byte gives even an empty array a non-null pData. On failure
        // realloc leaves the old buffer intact, so the array can go back on the list.
        void *p = std::realloc(pArray->pData, needed ? needed : 1);
        if (!p) {
            freeList_.push_back(pArray);
            return nullptr;
        }
        memorySize_ += grow;
        pArray->pData = p;
        pArray->allocatedBytes = needed;
        pArray->ownsData = true;
    }
    // A reused array still carries the description of its last use, so every field is set again.
    // The buffer contents are not cleared.
    pArray->ndims = ndims;
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i)
        pArray->initDimension(&pArray->dims[i], i < ndims ? dims[i] : 0);
    pArray->dataType = dataType;
    pArray->dataSize = needed;
    pArray->uniqueId = 0;
    pArray->timeStamp = 0.0;
    pArray->epicsTS = {0, 0};
    pArray->referenceCount = 1;
    return pArray;
}

// Copies into pOut, or into a newly allocated array when pOut is null; the caller then owns its
// one reference. Identity and time stamps are copied regardless of the flags.
NDArray *NDArrayPool::copy(NDArray *pIn, NDArray *pOut, bool copyData, bool copyDimensions,
                           bool copyDataType)
{
    if (!pIn)
        return nullptr;
    if (!pOut) {
        size_t dimsIn[ND_ARRAY_MAX_DIMS];
        for (int i = 0; i < pIn->ndims; ++i)
            dimsIn[i] = pIn->dims[i].size;
        pOut = alloc(pIn->ndims, dimsIn, pIn->dataType, 0, nullptr);
        if (!pOut)
            return nullptr;
    }
    pOut->uniqueId = pIn->uniqueId;
    pOut->timeStamp = pIn->timeStamp;
    pOut->epicsTS = pIn->epicsTS;
    if (copyDimensions) {
        pOut->ndims = pIn->ndims;
        // Also brings over offset, binning and reverse, which alloc resets to their defaults.
        std::memcpy(pOut->dims, pIn->dims, sizeof(pIn->dims));
    }
    if (copyDataType)
        pOut->dataType = pIn->dataType;
    if (copyData) {
        NDArrayInfo_t info;
        pIn->getInfo(&info);
        // The smallest of the three sizes keeps the copy inside both buffers: 24 bytes of input
        // and a 16-byte pOut copy 16.
        size_t n = std::min(info.totalBytes, std::min(pIn->dataSize, pOut->dataSize));
        if (n && pIn->pData && pOut->pData)
            std::memcpy(pOut->pData, pIn->pData, n);
    }
    return pOut;
}

int NDArrayPool::reserve(NDArray *pArray)
{
    epicsGuard<epicsMutex> guard(listLock_);
    // A count of 0 means the array is on the free list, and a new reference must not revive it
    // there.
    if (!pArray || pArray->pNDArrayPool != this || pArray->referenceCount <= 0)
        return -1;
    ++pArray->referenceCount;
    return 0;
}

int NDArrayPool::release(NDArray *pArray)
{
    epicsGuard<epicsMutex> guard(listLock_);
    if (!pArray || pArray->pNDArrayPool != this || pArray->referenceCount <= 0)
        return -1;
    if (--pArray->referenceCount == 0) {
        if (!pArray->ownsData) {
            // A wrapped caller buffer is never reused for another array.
            pArray->pData = nullptr;
            // Wrapped bytes were never added to memorySize_, so they must be zeroed before
            // ownsData is set, or destroyArray would subtract them.
            pArray->allocatedBytes = 0;
            pArray->ownsData = true;
        }
        freeList_.push_back(pArray);
    }
    return 0;
}

int NDArrayPool::report(FILE *fp, int)
{
    epicsGuard<epicsMutex> guard(listLock_);
    std::fprintf(fp, "NDArrayPool: buffers=%d (max %d), free=%zu, memory=%zu bytes (max %zu)\n",
                 numBuffers_, maxBuffers_, freeList_.size(), memorySize_, maxMemory_);
    return 0;
}

int NDArrayPool::getNumBuffers()
{
    epicsGuard<epicsMutex> guard(listLock_);
    return numBuffers_;
}

int NDArrayPool::getNumFree()
{
    epicsGuard<epicsMutex> guard(listLock_);
    return static_cast<int>(freeList_.size());
}

int NDArrayPool::getNumInUse()
{
    epicsGuard<epicsMutex> guard(listLock_);
    // Arrays that exist but are not on the free list are the ones handed out.
    return numBuffers_ - static_cast<int>(freeList_.size());
}

size_t NDArrayPool::getMemorySize()
{
    epicsGuard<epicsMutex> guard(listLock_);
    return memorySize_;
}

size_t NDArrayPool::getMaxMemory()
{
    return maxMemory_;
}

int NDArrayPool::getMaxBuffers()
{
    return maxBuffers_;
}

void NDArrayPool::emptyFreeList()
{
    epicsGuard<epicsMutex> guard(listLock_);
    for (NDArray *p : freeList_)
        destroyArray(p);
    freeList_.clear();
}

// Call with listLock_ held. The caller takes the pointer off freeList_ itself.
void NDArrayPool::destroyArray(NDArray *pArray)
{
    if (pArray->ownsData) {
        memorySize_ -= pArray->allocatedBytes;
        std::free(pArray->pData);
    }
    // Must be cleared before the delete: with no pool set, the NDArray destructor would free the
    // buffer a second time.
    pArray->pData = nullptr;
    pArray->pNDArrayPool = nullptr;
    delete pArray;
    --numBuffers_;
}
