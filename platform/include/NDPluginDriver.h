/* The base of areaDetector plugins: receives the NDArrays of an upstream port and
 * hands them to processCallbacks, on the plugin's own threads through a bounded
 * queue, or on the upstream driver's thread with blocking callbacks. */
#ifndef SORAN_PLATFORM_NDPLUGINDRIVER_H
#define SORAN_PLATFORM_NDPLUGINDRIVER_H

#include <stddef.h>
#include <stdio.h>

#include <memory>

#include "asynNDArrayDriver.h"
#include "epicsThread.h"

/* drvInfo strings of the plugin parameters, in creation order. */
#define NDPluginDriverArrayPortString "NDARRAY_PORT"             /* asynOctet, r/w: upstream port */
#define NDPluginDriverArrayAddrString "NDARRAY_ADDR"             /* asynInt32, r/w: upstream address */
#define NDPluginDriverPluginTypeString "PLUGIN_TYPE"             /* asynOctet, r/o: set by the plugin */
#define NDPluginDriverDroppedArraysString "DROPPED_ARRAYS"       /* asynInt32, r/w: arrays lost to a full queue */
#define NDPluginDriverQueueSizeString "QUEUE_SIZE"               /* asynInt32, r/w: queue capacity */
#define NDPluginDriverQueueFreeString "QUEUE_FREE"               /* asynInt32, r/o: free queue places */
#define NDPluginDriverMaxThreadsString "MAX_THREADS"             /* asynInt32, r/o: from the constructor */
#define NDPluginDriverNumThreadsString "NUM_THREADS"             /* asynInt32, r/o: callback threads */
#define NDPluginDriverEnableCallbacksString "ENABLE_CALLBACKS"   /* asynInt32, r/w: 0 ignores arrays (start: 0) */
#define NDPluginDriverBlockingCallbacksString "BLOCKING_CALLBACKS" /* asynInt32, r/w: 1 runs on the upstream thread */
#define NDPluginDriverExecutionTimeString "EXECUTION_TIME"       /* asynFloat64, r/o: ms of the last processCallbacks */
#define NDPluginDriverMinCallbackTimeString "MIN_CALLBACK_TIME"  /* asynFloat64, r/w: s; arrays closer together are ignored */

/*
 * The road of an array. The upstream driver calls doCallbacksGenericPointer(pArray,
 * NDArrayData, addr) with its own lock held; driverCallback then runs on the
 * upstream thread:
 *   - before start(), after stop(), or while ENABLE_CALLBACKS is 0: ignored;
 *   - closer than MIN_CALLBACK_TIME seconds to the last accepted array: ignored;
 *   - blocking callbacks: takes this port's lock, calls processCallbacks, publishes
 *     EXECUTION_TIME, calls the parameter callbacks, releases the lock;
 *   - otherwise: takes a reference on the array (reserve) and puts it on the queue
 *     without taking this port's lock; when the queue is full the array is not
 *     taken and DROPPED_ARRAYS counts it.
 * A callback thread takes the next array off the queue, takes this port's lock,
 * calls processCallbacks, publishes QUEUE_FREE, DROPPED_ARRAYS and EXECUTION_TIME,
 * calls the parameter callbacks, releases the lock, then releases the array (a
 * plugin that keeps it reserves it itself).
 *
 * processCallbacks is therefore called with this port's lock held, once (not
 * recursively), so an override may unlock() and lock() again. Exceptions
 * (std::exception) thrown by it are caught, written to the error log, and the next
 * array is processed.
 *
 * Life: the constructor creates the parameters; the derived constructor creates its
 * own and calls connectToArrayPort(); the Configure function calls start() once the
 * constructor has returned. No array reaches processCallbacks before start(). The
 * derived destructor calls stop() first, so that no array reaches a half-destroyed
 * plugin; the base destructor calls it again (harmless).
 */
class NDPluginDriver : public asynNDArrayDriver, public epicsThreadRunable {
public:
    /* queueSize < 1 counts as 1; maxThreads < 1 as 1 (that many callback threads are
     * started). Int32, Float64, Octet, Int32Array and GenericPointer are added to
     * both masks. ENABLE_CALLBACKS starts at 0, BLOCKING_CALLBACKS, QUEUE_SIZE,
     * NDARRAY_PORT and NDARRAY_ADDR from the arguments. */
    NDPluginDriver(const char *portName, int queueSize, int blockingCallbacks,
                   const char *NDArrayPort, int NDArrayAddr, int maxAddr, int maxBuffers,
                   size_t maxMemory, int interfaceMask, int interruptMask, int asynFlags,
                   int autoConnect, int priority, int stackSize, int maxThreads);
    virtual ~NDPluginDriver();

    /* Starts the callback threads; later calls do nothing. */
    virtual asynStatus start();
    /* Disconnects from the upstream port, waits for an array being delivered or
     * processed, stops the callback threads and releases the queued arrays. Call it
     * without holding this port's lock. Later calls do nothing; start() does not
     * restart a stopped plugin. */
    void stop();

    /* The plugin's work on one array; called as described above. The base version
     * calls beginProcessCallbacks. */
    virtual void processCallbacks(NDArray *pArray);
    /* The upstream port's generic-pointer callback (upstream thread). */
    virtual void driverCallback(asynUser *pasynUser, void *genericPointer);
    /* The body of the callback threads. */
    virtual void run();

    /* Registers on the generic-pointer interrupt list of the port named by
     * NDARRAY_PORT for its "NDARRAY_DATA" arrays at address NDARRAY_ADDR, after
     * leaving the previous one. An empty port name just leaves. asynError, with an
     * error-log message, when the port does not exist or offers no NDArrays. Port
     * lock held or not (it is taken). */
    virtual asynStatus connectToArrayPort();

    /* ENABLE_CALLBACKS, BLOCKING_CALLBACKS, QUEUE_SIZE (resizes the queue),
     * DROPPED_ARRAYS (sets the count) and NDARRAY_ADDR (reconnects) act at once;
     * every value is stored and the parameter callbacks called. */
    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value);
    /* MIN_CALLBACK_TIME acts at once. */
    virtual asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value);
    /* NDARRAY_PORT reconnects. */
    virtual asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t nChars,
                                  size_t *nActual);
    /* QUEUE_FREE and DROPPED_ARRAYS are refreshed before they are read. */
    virtual asynStatus readInt32(asynUser *pasynUser, epicsInt32 *value);
    virtual void report(FILE *fp, int details);

    /* For hosts and tests. */
    /* true while registered on an upstream port. */
    bool isConnected() const;
    /* Arrays that have been through processCallbacks (both modes), since construction. */
    unsigned long getProcessedArrays() const;
    /* Arrays dropped because the queue was full (the DROPPED_ARRAYS count). */
    unsigned long getDroppedArrays() const;
    /* Waits until the queue is empty and no array is being processed (in either
     * mode); false when timeout seconds pass first (a negative timeout waits without
     * limit). Do not call it with this port's lock held. */
    bool waitForIdle(double timeout);
    /* Waits until getProcessedArrays() >= count; false when timeout seconds pass first
     * (a negative timeout waits without limit). */
    bool waitForProcessedArrays(unsigned long count, double timeout);

protected:
    /* The per-array bookkeeping of a plugin (port lock held): ARRAY_COUNTER + 1,
     * UNIQUE_ID, TIME_STAMP, EPICS_TS_SEC, EPICS_TS_NSEC, ARRAY_NDIMENSIONS,
     * ARRAY_SIZE_X/Y/Z, ARRAY_SIZE, DATA_TYPE and COLOR_MODE from pArray, and
     * ARRAY_DIMENSIONS to its Int32Array clients. */
    virtual void beginProcessCallbacks(NDArray *pArray);
    /* Makes pArray (or, with copyArray, a copy from this plugin's pool) the plugin's
     * output: it replaces pArrays[0] and, while ARRAY_CALLBACKS is non-zero, goes to
     * this port's own NDARRAY_DATA clients. readAttributes is accepted and unused.
     * Port lock held. asynError when the array cannot be reserved or copied. */
    virtual asynStatus endProcessCallbacks(NDArray *pArray, bool copyArray = false,
                                           bool readAttributes = true);

    int NDPluginDriverArrayPort;
    int NDPluginDriverArrayAddr;
    int NDPluginDriverPluginType;
    int NDPluginDriverDroppedArrays;
    int NDPluginDriverQueueSize;
    int NDPluginDriverQueueFree;
    int NDPluginDriverMaxThreads;
    int NDPluginDriverNumThreads;
    int NDPluginDriverEnableCallbacks;
    int NDPluginDriverBlockingCallbacks;
    int NDPluginDriverExecutionTime;
    int NDPluginDriverMinCallbackTime;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    /* processCallbacks and the bookkeeping after it; port lock held. */
    void processArray(NDArray *pArray);
    /* Leaves the upstream port without waiting; the node is freed by stop(). */
    void leaveArrayPort();
    void resizeQueue(int size);
    /* QUEUE_FREE and DROPPED_ARRAYS from the queue; port lock held. */
    void publishQueueState();
};

#endif
