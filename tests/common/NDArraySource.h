/* An upstream areaDetector port for tests and benchmarks: it publishes the NDArrays
 * it is handed, with the time stamps the caller chooses, to its plugins through the
 * standard generic-pointer path. */
#ifndef SORAN_PLATFORM_NDARRAYSOURCE_H
#define SORAN_PLATFORM_NDARRAYSOURCE_H

#include <stddef.h>

#include "asynNDArrayDriver.h"
#include "epicsTime.h"

/*
 * Threads and locks: alloc() may be called from any thread; publish() takes the
 * port lock and delivers on the calling thread, so plugins with blocking callbacks
 * run their processCallbacks inside publish().
 */
class NDArraySource : public asynNDArrayDriver {
public:
    /* maxBuffers and maxMemory limit the pool as in asynNDArrayDriver (0: none). */
    NDArraySource(const char *portName, int maxBuffers = 0, size_t maxMemory = 0,
                  int maxAddr = 1);
    virtual ~NDArraySource();

    /* A 2-D array of width x height elements from the pool, with one reference held
     * by the caller; its data is not cleared (a reused buffer keeps its old pixels).
     * 0 when a pool limit would be exceeded. */
    NDArray *alloc(size_t width, size_t height, NDDataType_t dataType);

    /* Stamps pArray (epicsTS = ts, timeStamp = its seconds since the EPICS epoch,
     * uniqueId = 1, 2, ... in publish order), updates ARRAY_COUNTER, UNIQUE_ID, the
     * time-stamp and size parameters, hands the array to the NDARRAY_DATA clients of
     * addr while ARRAY_CALLBACKS is non-zero, calls the parameter callbacks, and then
     * releases the caller's reference: a plugin that keeps the array has reserved
     * it. asynError (and nothing released) for a null array or addr out of range. */
    asynStatus publish(NDArray *pArray, const epicsTimeStamp &ts, int addr = 0);
    /* The same, stamped with the current time. */
    asynStatus publish(NDArray *pArray);

    /* Arrays published so far. */
    int getPublished();

private:
    int published_;
};

#endif
