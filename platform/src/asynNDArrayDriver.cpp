/*
 * Adds an array pool, one array slot per address and a standard set of parameters to an
 * asynPortDriver. The constructor builds the pool, creates the parameters and publishes the pool's
 * limits and present usage. The pool, not the parameter list, holds the true usage figures:
 * updatePoolParams copies them over, and the read and write overrides call it just before handing
 * the request to the base class. The destructor gives back the arrays still in the slots while the
 * pool exists.
 */
#include "asynNDArrayDriver.h"

#include "NDArrayPool.h"

namespace {
// ORed into both masks the caller passes, so a derived driver gets these interfaces and their
// interrupt lists without asking.
const int ndArrayInterfaces =
    asynInt32Mask | asynFloat64Mask | asynOctetMask | asynInt32ArrayMask | asynGenericPointerMask;
const double bytesPerMB = 1048576.0;
} // namespace

asynNDArrayDriver::asynNDArrayDriver(const char *portName, int maxAddr, int maxBuffers,
                                     size_t maxMemory, int interfaceMask, int interruptMask,
                                     int asynFlags, int autoConnect, int priority, int stackSize)
    : asynPortDriver(portName, maxAddr, interfaceMask | ndArrayInterfaces,
                     interruptMask | ndArrayInterfaces, asynFlags, autoConnect, priority,
                     stackSize),
      pNDArrayPool(nullptr), pArrays(nullptr),
      pool_(new NDArrayPool(this, maxMemory, maxBuffers < 0 ? 0 : maxBuffers)),
      arrays_(static_cast<size_t>(this->maxAddr), nullptr)
{
    // Plain views of what pool_ and arrays_ own. pArrays points into the vector's storage, so
    // arrays_ must keep its size for the life of the driver.
    pNDArrayPool = pool_.get();
    pArrays = arrays_.data();

    createParam(NDPortNameSelfString, asynParamOctet, &NDPortNameSelf);
    createParam(NDArraySizeXString, asynParamInt32, &NDArraySizeX);
    createParam(NDArraySizeYString, asynParamInt32, &NDArraySizeY);
    createParam(NDArraySizeZString, asynParamInt32, &NDArraySizeZ);
    createParam(NDArraySizeString, asynParamInt32, &NDArraySize);
    createParam(NDNDimensionsString, asynParamInt32, &NDNDimensions);
    createParam(NDDimensionsString, asynParamInt32Array, &NDDimensions);
    createParam(NDDataTypeString, asynParamInt32, &NDDataType);
    createParam(NDColorModeString, asynParamInt32, &NDColorMode);
    createParam(NDUniqueIdString, asynParamInt32, &NDUniqueId);
    createParam(NDTimeStampString, asynParamFloat64, &NDTimeStamp);
    createParam(NDEpicsTSSecString, asynParamInt32, &NDEpicsTSSec);
    createParam(NDEpicsTSNsecString, asynParamInt32, &NDEpicsTSNsec);
    createParam(NDArrayCounterString, asynParamInt32, &NDArrayCounter);
    createParam(NDArrayCallbacksString, asynParamInt32, &NDArrayCallbacks);
    createParam(NDArrayDataString, asynParamGenericPointer, &NDArrayData);
    createParam(NDPoolMaxBuffersString, asynParamInt32, &NDPoolMaxBuffers);
    createParam(NDPoolAllocBuffersString, asynParamInt32, &NDPoolAllocBuffers);
    createParam(NDPoolFreeBuffersString, asynParamInt32, &NDPoolFreeBuffers);
    createParam(NDPoolMaxMemoryString, asynParamFloat64, &NDPoolMaxMemory);
    createParam(NDPoolUsedMemoryString, asynParamFloat64, &NDPoolUsedMemory);
    createParam(NDPoolEmptyFreeListString, asynParamInt32, &NDPoolEmptyFreeList);

    setStringParam(NDPortNameSelf, portName ? portName : "");
    setIntegerParam(NDArrayCounter, 0);
    setIntegerParam(NDArrayCallbacks, 1);
    setIntegerParam(NDPoolMaxBuffers, pNDArrayPool->getMaxBuffers());
    setDoubleParam(NDPoolMaxMemory, static_cast<double>(pNDArrayPool->getMaxMemory()) / bytesPerMB);
    updatePoolParams();
}

asynNDArrayDriver::~asynNDArrayDriver()
{
    // This body runs before the members are destroyed, so the pool is still there when the arrays
    // are released.
    for (NDArray *&p : arrays_) {
        if (p)
            p->release();
        p = nullptr;
    }
    // pool_ frees its free arrays; arrays still held elsewhere are their holders'.
}

// Stores the figures in list 0 without running callbacks; interrupt clients hear of them at the
// next callParamCallbacks. Memory is given in megabytes: 3145728 bytes become 3.0.
void asynNDArrayDriver::updatePoolParams()
{
    setIntegerParam(NDPoolAllocBuffers, pNDArrayPool->getNumBuffers());
    setIntegerParam(NDPoolFreeBuffers, pNDArrayPool->getNumFree());
    setDoubleParam(NDPoolUsedMemory, static_cast<double>(pNDArrayPool->getMemorySize()) / bytesPerMB);
}

asynStatus asynNDArrayDriver::readInt32(asynUser *pasynUser, epicsInt32 *value)
{
    if (pasynUser->reason == NDPoolAllocBuffers || pasynUser->reason == NDPoolFreeBuffers)
        updatePoolParams();
    return asynPortDriver::readInt32(pasynUser, value);
}

asynStatus asynNDArrayDriver::readFloat64(asynUser *pasynUser, epicsFloat64 *value)
{
    if (pasynUser->reason == NDPoolUsedMemory)
        updatePoolParams();
    return asynPortDriver::readFloat64(pasynUser, value);
}

asynStatus asynNDArrayDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    // The written value does not matter, 0 empties the free list too. The figures are refreshed
    // before the base call because its callParamCallbacks then delivers them along with the
    // written value when the address is 0.
    if (pasynUser->reason == NDPoolEmptyFreeList) {
        pNDArrayPool->emptyFreeList();
        updatePoolParams();
    }
    return asynPortDriver::writeInt32(pasynUser, value);
}

void asynNDArrayDriver::report(FILE *fp, int details)
{
    asynPortDriver::report(fp, details);
    pNDArrayPool->report(fp, details);
}
