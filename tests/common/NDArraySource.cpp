/*
 * Takes arrays from the port's own pool and sends them to plugins. The usual path is alloc(), fill
 * in the data, then publish(), which stamps the array, updates the port's parameters, delivers it
 * and gives up the caller's reference. published_ is both the running count and the source of
 * unique ids, and each access after construction takes the port lock; the pool calls do not take
 * it.
 */
#include "NDArraySource.h"

#include "epicsGuard.h"

NDArraySource::NDArraySource(const char *portName, int maxBuffers, size_t maxMemory, int maxAddr)
    : asynNDArrayDriver(portName, maxAddr, maxBuffers, maxMemory, 0, 0, ASYN_MULTIDEVICE | ASYN_DESTRUCTIBLE, 1, 0,
                        0),
      maxBuffers_(maxBuffers), published_(0)
{
    epicsGuard<asynPortDriver> guard(*this);
    for (int addr = 0; addr < maxAddr; ++addr) {
        setIntegerParam(addr, NDArrayCallbacks, 1);
        callParamCallbacks(addr);
    }
}

NDArraySource::~NDArraySource()
{
    // Deleted by its owner rather than by asyn: the port goes defunct before the
    // object does. After asyn's shutdown this does nothing.
    if (needsShutdown())
        shutdownPortDriver();
}

void NDArraySource::shutdownPortDriver()
{
    // Only released arrays are on the free list, so holders must give theirs back before the
    // shutdown.
    pNDArrayPool->emptyFreeList();
    asynNDArrayDriver::shutdownPortDriver();
}

NDArray *NDArraySource::alloc(size_t width, size_t height, NDDataType_t dataType)
{
    // Counts buffers handed out, not buffers in existence: with a limit of 2, two made and one
    // given back, one is in use and the call goes on.
    if (maxBuffers_ > 0 && buffersInUse() >= maxBuffers_)
        return nullptr;
    size_t dims[2] = {width, height};
    return pNDArrayPool->alloc(2, dims, dataType, 0, nullptr);
}

int NDArraySource::buffersAllocated()
{
    return pNDArrayPool->getNumBuffers();
}

int NDArraySource::buffersInUse()
{
    return pNDArrayPool->getNumBuffers() - pNDArrayPool->getNumFree();
}

int NDArraySource::takeUniqueId()
{
    epicsGuard<asynPortDriver> guard(*this);
    // Shares the counter with publish(): after an array published as 3 this returns 4, and the
    // next publish gives 5.
    return ++published_;
}

void NDArraySource::restartUniqueIds()
{
    epicsGuard<asynPortDriver> guard(*this);
    published_ = 0;
}

asynStatus NDArraySource::publish(NDArray *pArray, const epicsTimeStamp &ts, int addr)
{
    if (!pArray || addr < 0 || addr >= maxAddr)
        return asynError;
    {
        // One hold of the lock covers the id, the parameters and the delivery, so two publishing
        // threads cannot mix their frames.
        epicsGuard<asynPortDriver> guard(*this);
        ++published_;
        pArray->epicsTS = ts;
        pArray->timeStamp = ts.secPastEpoch + ts.nsec * 1e-9;
        pArray->uniqueId = published_;

        epicsInt32 counter = 0;
        getIntegerParam(addr, NDArrayCounter, &counter);
        setIntegerParam(addr, NDArrayCounter, counter + 1);
        // NDArray::getInfo would allocate; the sizes of the dimensions are enough here.
        size_t dims[ND_ARRAY_MAX_DIMS] = {};
        for (int i = 0; i < pArray->ndims && i < ND_ARRAY_MAX_DIMS; ++i)
            dims[i] = pArray->dims[i].size;
        NDArrayInfo_t info = {};
        NDArray::computeArrayInfo(pArray->ndims, dims, pArray->dataType, &info);
        setIntegerParam(addr, NDNDimensions, pArray->ndims);
        setIntegerParam(addr, NDArraySizeX, static_cast<int>(pArray->ndims > 0 ? dims[0] : 0));
        setIntegerParam(addr, NDArraySizeY, static_cast<int>(pArray->ndims > 1 ? dims[1] : 0));
        setIntegerParam(addr, NDArraySize, static_cast<int>(info.totalBytes));
        setIntegerParam(addr, NDDataType, static_cast<int>(pArray->dataType));
        setIntegerParam(addr, NDUniqueId, pArray->uniqueId);
        setDoubleParam(addr, NDTimeStamp, pArray->timeStamp);
        setIntegerParam(addr, NDEpicsTSSec, static_cast<int>(ts.secPastEpoch));
        setIntegerParam(addr, NDEpicsTSNsec, static_cast<int>(ts.nsec));
        setTimeStamp(&ts);

        epicsInt32 arrayCallbacks = 0;
        getIntegerParam(addr, NDArrayCallbacks, &arrayCallbacks);
        if (arrayCallbacks)
            doCallbacksGenericPointer(pArray, NDArrayData, addr);
        // Comes after the delivery, so clients told of the new counter find the array already
        // handed over.
        callParamCallbacks(addr);
    }
    pArray->release();
    return asynSuccess;
}

asynStatus NDArraySource::publish(NDArray *pArray)
{
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    return publish(pArray, now);
}

int NDArraySource::getPublished()
{
    epicsGuard<asynPortDriver> guard(*this);
    // Ids taken by takeUniqueId() count here too, and restartUniqueIds() sets this back to 0.
    return published_;
}
