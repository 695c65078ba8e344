#include "NDArraySource.h"

#include "epicsGuard.h"

NDArraySource::NDArraySource(const char *portName, int maxBuffers, size_t maxMemory, int maxAddr)
    : asynNDArrayDriver(portName, maxAddr, maxBuffers, maxMemory, 0, 0, ASYN_MULTIDEVICE, 1, 0, 0),
      published_(0)
{
}

NDArraySource::~NDArraySource() = default;

NDArray *NDArraySource::alloc(size_t width, size_t height, NDDataType_t dataType)
{
    size_t dims[2] = {width, height};
    return pNDArrayPool->alloc(2, dims, dataType, 0, nullptr);
}

asynStatus NDArraySource::publish(NDArray *pArray, const epicsTimeStamp &ts, int addr)
{
    if (!pArray || addr < 0 || addr >= maxAddr)
        return asynError;
    {
        epicsGuard<asynPortDriver> guard(*this);
        ++published_;
        pArray->epicsTS = ts;
        pArray->timeStamp = ts.secPastEpoch + ts.nsec * 1e-9;
        pArray->uniqueId = published_;

        epicsInt32 counter = 0;
        getIntegerParam(NDArrayCounter, &counter);
        setIntegerParam(NDArrayCounter, counter + 1);
        NDArrayInfo_t info;
        pArray->getInfo(&info);
        setIntegerParam(NDNDimensions, pArray->ndims);
        setIntegerParam(NDArraySizeX, static_cast<int>(info.xSize));
        setIntegerParam(NDArraySizeY, static_cast<int>(info.ySize));
        setIntegerParam(NDArraySize, static_cast<int>(info.totalBytes));
        setIntegerParam(NDDataType, static_cast<int>(pArray->dataType));
        setIntegerParam(NDUniqueId, pArray->uniqueId);
        setDoubleParam(NDTimeStamp, pArray->timeStamp);
        setIntegerParam(NDEpicsTSSec, static_cast<int>(ts.secPastEpoch));
        setIntegerParam(NDEpicsTSNsec, static_cast<int>(ts.nsec));
        setTimeStamp(&ts);

        epicsInt32 arrayCallbacks = 0;
        getIntegerParam(NDArrayCallbacks, &arrayCallbacks);
        if (arrayCallbacks)
            doCallbacksGenericPointer(pArray, NDArrayData, addr);
        callParamCallbacks();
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
    return published_;
}
