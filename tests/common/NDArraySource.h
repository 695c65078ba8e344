/* An upstream areaDetector port for tests, benchmarks and fuzz targets: a real
 * asynNDArrayDriver that publishes the NDArrays of its pool, with the time stamps the
 * caller chooses, to its plugins through the standard generic-pointer path. */
#ifndef SORAN_TEST_NDARRAYSOURCE_H
#define SORAN_TEST_NDARRAYSOURCE_H

#include <stddef.h>

#include "asynNDArrayDriver.h"
#include "epicsTime.h"

/*
 * Threads and locks: alloc() may be called from any thread (the buffer limit holds for
 * one allocating thread at a time); publish() takes the port lock and delivers on the
 * calling thread, so plugins with blocking callbacks run their processCallbacks inside
 * publish().
 *
 * Life: the port is made with ASYN_DESTRUCTIBLE. It ends in one of two ways:
 *   - through asyn: pasynManager->shutdownPort on an asynUser connected to it (see
 *     asyntest::shutdownPort); asyn calls shutdownPortDriver and deletes the object,
 *     which must then live on the heap and be deleted by nobody else;
 *   - deleted by its owner (a stack instance going out of scope, a unique_ptr): the
 *     destructor shuts the port down first, as asyn asks of drivers deleted directly.
 * Either way the port is defunct afterwards (asyn keeps its name registered: a new
 * source needs a new name) and the plugins fed by it must have gone first, or at
 * least left it and given back every frame they kept (a frame belongs to this pool).
 * The shutdown frees the buffers on the pool's free list, which the framework's pool
 * would otherwise keep for ever.
 */
class NDArraySource : public asynNDArrayDriver {
public:
    /* maxBuffers: buffers handed out and not yet given back at most (0: no limit);
     * maxMemory: bytes of buffers at most, as the framework's pool counts them (0: no
     * limit). ARRAY_CALLBACKS starts at 1, as a camera's database sets it. */
    NDArraySource(const char *portName, int maxBuffers = 0, size_t maxMemory = 0, int maxAddr = 1);
    virtual ~NDArraySource();
    NDArraySource(const NDArraySource &) = delete;
    NDArraySource &operator=(const NDArraySource &) = delete;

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
    /* The unique id publish() would give next, taken for an array a test hands to a
     * plugin itself; restartUniqueIds() makes the next one 1 again, as a camera whose
     * counter is reset. */
    int takeUniqueId();
    void restartUniqueIds();
    /* Buffers of the pool in existence, and those handed out and not given back by
     * every holder. */
    int buffersAllocated();
    int buffersInUse();

    /* Frees the pool's free buffers, then shuts the port down (asyn, or the
     * destructor, calls it once). */
    virtual void shutdownPortDriver() override;

private:
    const int maxBuffers_;
    int published_;
};

#endif
