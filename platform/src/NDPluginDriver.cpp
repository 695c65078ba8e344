/*
 * Receives NDArrays from an upstream asyn port and has processCallbacks work on them, either in
 * the upstream's thread or through a bounded queue served by worker threads. A registration made
 * by connectToArrayPort leads each delivery through arrayCallback to driverCallback, which
 * ignores, processes, queues or drops the array; run() empties the queue. Arrays get through only
 * once start() has run, callbacks are enabled and a registration exists. stop() takes this down in
 * order: registration, threads, then arrays still queued. The port lock covers processing,
 * queueMutex covers the ring and the counters, and the port lock is not requested while queueMutex
 * is held.
 */
#include "NDPluginDriver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "asynGenericPointer.h"
#include "epicsGuard.h"
#include "errlog.h"

namespace {

// Added to both masks of the base class whatever the caller passes: arrays travel as generic
// pointers, the dimensions as an Int32 array, and the plugin's own parameters are Int32, Float64
// and Octet.
const int ndArrayInterfaces =
    asynInt32Mask | asynFloat64Mask | asynOctetMask | asynInt32ArrayMask | asynGenericPointerMask;

// Runs in the thread that delivers for the upstream port. Exceptions end here, because they would
// otherwise unwind through the upstream's delivery code.
void arrayCallback(void *userPvt, asynUser *pasynUser, void *pointer)
{
    NDPluginDriver *plugin = static_cast<NDPluginDriver *>(userPvt);
    try {
        plugin->driverCallback(pasynUser, pointer);
    } catch (const std::exception &e) {
        errlogPrintf("NDPluginDriver: array callback failed: %s\n", e.what());
    } catch (...) {
        errlogPrintf("NDPluginDriver: array callback failed\n");
    }
}

// The steady clock is used so that a change of the system time cannot stretch or shorten the
// minimum callback interval.
long long steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* Waits on cond until pred holds; timeout < 0 waits without limit. */
template <class Pred>
bool waitFor(std::condition_variable &cond, std::unique_lock<std::mutex> &lock, double timeout,
             Pred pred)
{
    if (timeout < 0) {
        cond.wait(lock, pred);
        return true;
    }
    // Returns the final value of pred, so false means the time ran out with the condition still
    // unmet. A timeout of 0 is a plain check.
    return cond.wait_for(lock, std::chrono::duration<double>(timeout), pred);
}

/* One registration on an upstream port. */
struct Connection {
    asynUser *pasynUser = nullptr;
    interruptNode *pNode = nullptr;
    asynGenericPointerInterrupt *pInterrupt = nullptr;
};

} // namespace

// The atomics are read by driverCallback without a lock, in the upstream's thread. The three
// mutexes guard separate things: startMutex the thread list, connectMutex the registrations,
// queueMutex the ring and its counters.
struct NDPluginDriver::Impl {
    int numThreads = 1;
    unsigned int priority = epicsThreadPriorityMedium;
    unsigned int stackSize = 0;

    std::atomic<bool> started{false};
    // Set once by stop() and not cleared again, so a stopped plugin cannot be restarted.
    std::atomic<bool> stopping{false};
    std::atomic<bool> enabled{false};
    std::atomic<bool> blocking{false};
    std::atomic<double> minCallbackTime{0.0};
    // Steady time in nanoseconds of the last array let through by the rate limit; 0 means none
    // yet, which lets the next array pass at once.
    std::atomic<long long> lastAccepted{0};

    /* Registrations: current (0 when not connected), and earlier ones left while a
     * delivery might still be running; all are freed by stop(). */
    std::mutex connectMutex;
    Connection current;
    // The asynUsers in here stay allocated until stop(), so a new registration cannot get the
    // address of an old one, and the comparison in driverCallback remains reliable.
    std::vector<Connection> retired;
    // Mirrors current.pasynUser so that driverCallback and isConnected() can read it without
    // taking connectMutex.
    std::atomic<asynUser *> currentUser{nullptr};

    /* The queue: a ring of ring.size() places holding count arrays from head on.
     * inFlight counts arrays queued or being processed. */
    std::mutex queueMutex;
    // workCond wakes the threads in run(); idleCond wakes waitForIdle and waitForProcessedArrays.
    std::condition_variable workCond;
    std::condition_variable idleCond;
    std::vector<NDArray *> ring;
    size_t head = 0;
    size_t count = 0;
    unsigned long inFlight = 0;
    // Totals since construction. An array counts as processed even if processCallbacks threw,
    // since processArray catches that.
    unsigned long processed = 0;
    unsigned long dropped = 0;
    bool reserveErrorLogged = false;

    std::mutex startMutex;
    std::vector<std::unique_ptr<epicsThread>> threads;
};

// Leaves the plugin passive: callbacks are disabled, no thread runs and no upstream registration
// is made. The port name and address are only stored as parameters; connectToArrayPort() reads
// them later.
NDPluginDriver::NDPluginDriver(const char *portName, int queueSize, int blockingCallbacks,
                               const char *NDArrayPort, int NDArrayAddr, int maxAddr,
                               int maxBuffers, size_t maxMemory, int interfaceMask,
                               int interruptMask, int asynFlags, int autoConnect, int priority,
                               int stackSize, int maxThreads)
    : asynNDArrayDriver(portName, maxAddr, maxBuffers, maxMemory, interfaceMask | ndArrayInterfaces,
                        interruptMask | ndArrayInterfaces, asynFlags, autoConnect, priority,
                        stackSize),
      impl_(new Impl)
{
    Impl &d = *impl_;
    // The ring needs at least one place, because positions are computed modulo its size. A
    // queueSize of 0 therefore becomes 1.
    if (queueSize < 1)
        queueSize = 1;
    d.numThreads = maxThreads < 1 ? 1 : maxThreads;
    d.priority = priority > 0 ? static_cast<unsigned int>(priority) : epicsThreadPriorityMedium;
    d.stackSize = stackSize > 0 ? static_cast<unsigned int>(stackSize)
                                : epicsThreadGetStackSize(epicsThreadStackMedium);
    d.ring.assign(static_cast<size_t>(queueSize), nullptr);
    d.blocking = blockingCallbacks != 0;

    createParam(NDPluginDriverArrayPortString, asynParamOctet, &NDPluginDriverArrayPort);
    createParam(NDPluginDriverArrayAddrString, asynParamInt32, &NDPluginDriverArrayAddr);
    createParam(NDPluginDriverPluginTypeString, asynParamOctet, &NDPluginDriverPluginType);
    createParam(NDPluginDriverDroppedArraysString, asynParamInt32, &NDPluginDriverDroppedArrays);
    createParam(NDPluginDriverQueueSizeString, asynParamInt32, &NDPluginDriverQueueSize);
    createParam(NDPluginDriverQueueFreeString, asynParamInt32, &NDPluginDriverQueueFree);
    createParam(NDPluginDriverMaxThreadsString, asynParamInt32, &NDPluginDriverMaxThreads);
    createParam(NDPluginDriverNumThreadsString, asynParamInt32, &NDPluginDriverNumThreads);
    createParam(NDPluginDriverEnableCallbacksString, asynParamInt32,
                &NDPluginDriverEnableCallbacks);
    createParam(NDPluginDriverBlockingCallbacksString, asynParamInt32,
                &NDPluginDriverBlockingCallbacks);
    createParam(NDPluginDriverExecutionTimeString, asynParamFloat64, &NDPluginDriverExecutionTime);
    createParam(NDPluginDriverMinCallbackTimeString, asynParamFloat64,
                &NDPluginDriverMinCallbackTime);

    // An empty name stands for "no upstream port", and connectToArrayPort() treats it as a request
    // to stay disconnected.
    setStringParam(NDPluginDriverArrayPort, NDArrayPort ? NDArrayPort : "");
    setIntegerParam(NDPluginDriverArrayAddr, NDArrayAddr);
    setIntegerParam(NDPluginDriverDroppedArrays, 0);
    setIntegerParam(NDPluginDriverQueueSize, queueSize);
    setIntegerParam(NDPluginDriverQueueFree, queueSize);
    setIntegerParam(NDPluginDriverMaxThreads, maxThreads);
    setIntegerParam(NDPluginDriverNumThreads, d.numThreads);
    setIntegerParam(NDPluginDriverEnableCallbacks, 0);
    setIntegerParam(NDPluginDriverBlockingCallbacks, blockingCallbacks ? 1 : 0);
    setDoubleParam(NDPluginDriverExecutionTime, 0.0);
    setDoubleParam(NDPluginDriverMinCallbackTime, 0.0);
}

// stop() returns at once if it has run before, so calling it earlier and then destroying the
// object is fine.
NDPluginDriver::~NDPluginDriver()
{
    stop();
}

// Creates the worker threads once; a repeated call, or one after stop(), changes nothing and still
// reports success. Holding startMutex throughout keeps stop() from seeing a half-filled thread
// list.
asynStatus NDPluginDriver::start()
{
    Impl &d = *impl_;
    std::lock_guard<std::mutex> guard(d.startMutex);
    if (d.started || d.stopping)
        return asynSuccess;
    for (int i = 0; i < d.numThreads; ++i) {
        // With one thread, port CAM1 gets CAM1_Plugin; with two threads the names are
        // CAM1_Plugin_0 and CAM1_Plugin_1.
        std::string name = std::string(portName) + "_Plugin";
        if (d.numThreads > 1)
            name += "_" + std::to_string(i);
        d.threads.emplace_back(new epicsThread(*this, name.c_str(), d.stackSize, d.priority));
        d.threads.back()->start();
    }
    // Set only after all threads exist; until then driverCallback ignores incoming arrays.
    d.started = true;
    return asynSuccess;
}

// The caller must not hold the port lock: a worker or a blocking delivery may need that lock to
// finish, and this method waits for both.
void NDPluginDriver::stop()
{
    Impl &d = *impl_;
    {
        // A start() already running finishes first, and a later one sees stopping. Only the first
        // caller of stop() gets past the exchange.
        std::lock_guard<std::mutex> guard(d.startMutex);
        if (d.stopping.exchange(true))
            return;
    }

    // Leave the upstream port; freeing a node waits for a delivery in progress.
    std::vector<Connection> connections;
    {
        // connectToArrayPort() checks stopping under the same mutex, so a registration is either
        // made before this point and left here, or not made at all.
        std::lock_guard<std::mutex> guard(d.connectMutex);
        leaveArrayPort();
        connections.swap(d.retired);
    }
    // The node goes first, since a delivery still running may read the interrupt structure and the
    // asynUser. The list was swapped out so that this wait happens without connectMutex.
    for (Connection &c : connections) {
        pasynManager->freeInterruptNode(c.pasynUser, c.pNode);
        delete c.pInterrupt;
        pasynManager->freeAsynUser(c.pasynUser);
    }

    {
        // A thread between its check of stopping and its wait holds the mutex: taking it
        // here makes sure that thread is waiting before it is woken.
        std::lock_guard<std::mutex> guard(d.queueMutex);
    }
    d.workCond.notify_all();
    // run() returns as soon as it sees stopping, even with arrays waiting, so the queue may still
    // hold references once the threads are gone.
    for (auto &t : d.threads)
        t->exitWait();
    d.threads.clear();

    std::vector<NDArray *> queued;
    {
        std::lock_guard<std::mutex> guard(d.queueMutex);
        for (size_t i = 0; i < d.count; ++i)
            queued.push_back(d.ring[(d.head + i) % d.ring.size()]);
        // The arrays discarded here no longer count as in flight; without this a thread in
        // waitForIdle() would go on waiting for them.
        d.inFlight -= d.count;
        d.head = 0;
        d.count = 0;
    }
    for (NDArray *p : queued)
        p->release();
    d.idleCond.notify_all();
}

// This base version only publishes the array's properties as parameters; it sends nothing
// downstream, which takes a call of endProcessCallbacks.
void NDPluginDriver::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
}

// Entry point for each delivery, called in the upstream's thread. Arrays refused by the first
// checks or by the rate limit are not counted as dropped; that counter covers a full queue and
// arrays that cannot be reserved.
void NDPluginDriver::driverCallback(asynUser *pasynUser, void *genericPointer)
{
    Impl &d = *impl_;
    NDArray *pArray = static_cast<NDArray *>(genericPointer);
    if (!pArray || !d.started || d.stopping || !d.enabled)
        return;
    if (pasynUser != d.currentUser.load())
        return; // a delivery of a registration this plugin has left

    double minTime = d.minCallbackTime;
    if (minTime > 0) {
        long long now = steadyNanoseconds();
        long long last = d.lastAccepted;
        // With a minimum time of 0.5 s the limit is 5e8 ns: an array 0.3 s after the last accepted
        // one (3e8 ns) is ignored, one after 0.6 s passes.
        if (last != 0 && static_cast<double>(now - last) < minTime * 1e9)
            return;
        d.lastAccepted = now;
    }

    // Blocking mode processes the array before returning. No reserve() is needed, because the
    // upstream keeps the array for the length of this call. It is still counted in inFlight so
    // that waitForIdle() waits for it.
    if (d.blocking) {
        {
            std::lock_guard<std::mutex> guard(d.queueMutex);
            ++d.inFlight;
        }
        {
            epicsGuard<asynPortDriver> guard(*this);
            processArray(pArray);
        }
        {
            std::lock_guard<std::mutex> guard(d.queueMutex);
            --d.inFlight;
            ++d.processed;
        }
        d.idleCond.notify_all();
        return;
    }

    {
        std::lock_guard<std::mutex> guard(d.queueMutex);
        // A full queue drops the arriving array and keeps the older ones; the upstream is not made
        // to wait.
        if (d.count >= d.ring.size()) {
            ++d.dropped;
            return;
        }
        // The queue holds its own reference, taken before the array becomes visible to a worker,
        // which releases it after processing.
        if (pArray->reserve() != 0) {
            // Only arrays from a pool can wait in the queue.
            ++d.dropped;
            if (!d.reserveErrorLogged) {
                d.reserveErrorLogged = true;
                errlogPrintf("NDPluginDriver: port %s: an array not from a pool cannot be queued; "
                             "it is dropped\n",
                             portName);
            }
            return;
        }
        // The first free place follows the last array. With 3 places, head 2 and count 2, places 2
        // and 0 are taken and the new array goes to (2 + 2) % 3 = 1.
        d.ring[(d.head + d.count) % d.ring.size()] = pArray;
        ++d.count;
        ++d.inFlight;
    }
    d.workCond.notify_one();
}

// Body of each worker thread. It takes the oldest array under queueMutex and lets go of that mutex
// before asking for the port lock.
void NDPluginDriver::run()
{
    Impl &d = *impl_;
    for (;;) {
        NDArray *pArray = nullptr;
        {
            std::unique_lock<std::mutex> lock(d.queueMutex);
            d.workCond.wait(lock, [&d] { return d.stopping || d.count > 0; });
            if (d.stopping)
                return;
            // The place is free again before processing starts, so a queue of size 1 allows one
            // array in work and one waiting.
            pArray = d.ring[d.head];
            d.head = (d.head + 1) % d.ring.size();
            --d.count;
        }
        try {
            // The port lock is held around the whole call, so several threads process one at a
            // time except while processCallbacks itself gives up the lock.
            epicsGuard<asynPortDriver> guard(*this);
            processArray(pArray);
        } catch (const std::exception &e) {
            errlogPrintf("NDPluginDriver: port %s: callback thread: %s\n", portName, e.what());
        }
        // Released before inFlight goes down, so that when waitForIdle() returns, the queue's
        // references are gone too.
        pArray->release();
        {
            std::lock_guard<std::mutex> guard(d.queueMutex);
            --d.inFlight;
            ++d.processed;
        }
        d.idleCond.notify_all();
    }
}

// Shared by the blocking and the queued path; both call it with the port lock held. Exceptions
// from processCallbacks are logged and go no further, so the callers' counters stay balanced.
void NDPluginDriver::processArray(NDArray *pArray)
{
    auto t0 = std::chrono::steady_clock::now();
    try {
        processCallbacks(pArray);
    } catch (const std::exception &e) {
        errlogPrintf("NDPluginDriver: port %s: processCallbacks failed: %s\n", portName, e.what());
    } catch (...) {
        errlogPrintf("NDPluginDriver: port %s: processCallbacks failed\n", portName);
    }
    // Wall-clock time in milliseconds, including any time processCallbacks spends waiting.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
    setDoubleParam(NDPluginDriverExecutionTime, ms);
    publishQueueState();
    callParamCallbacks();
}

// Copies the numbers out under queueMutex and sets the parameters afterwards, which keeps the
// mutex from being held during calls into the base class. Clients are not told until
// callParamCallbacks() is called.
void NDPluginDriver::publishQueueState()
{
    Impl &d = *impl_;
    int freePlaces;
    unsigned long dropped;
    {
        std::lock_guard<std::mutex> guard(d.queueMutex);
        freePlaces = static_cast<int>(d.ring.size() - d.count);
        dropped = d.dropped;
    }
    setIntegerParam(NDPluginDriverQueueFree, freePlaces);
    setIntegerParam(NDPluginDriverDroppedArrays, static_cast<int>(dropped));
}

// Moves the waiting arrays, oldest first, into a new ring that starts at place 0. Both vectors are
// handled so that release() runs outside queueMutex.
void NDPluginDriver::resizeQueue(int size)
{
    Impl &d = *impl_;
    if (size < 1)
        size = 1;
    std::vector<NDArray *> ring(static_cast<size_t>(size), nullptr);
    std::vector<NDArray *> excess;
    {
        std::lock_guard<std::mutex> guard(d.queueMutex);
        // Example: 4 places, head 3, count 3 hold arrays in places 3, 0 and 1. Resized to 2, keep
        // is 2: those from 3 and 0 move to places 0 and 1, and the one from 1 is dropped.
        size_t keep = std::min(d.count, ring.size());
        for (size_t i = 0; i < d.count; ++i) {
            NDArray *p = d.ring[(d.head + i) % d.ring.size()];
            if (i < keep)
                ring[i] = p;
            else
                excess.push_back(p);
        }
        // The newest arrays that no longer fit are dropped.
        d.dropped += excess.size();
        d.inFlight -= excess.size();
        d.ring.swap(ring);
        d.head = 0;
        d.count = keep;
    }
    for (NDArray *p : excess)
        p->release();
    d.idleCond.notify_all();
}

// The caller holds connectMutex. The node is not freed here, because freeing waits for running
// deliveries, and such a delivery may itself be waiting for a port lock the caller holds.
void NDPluginDriver::leaveArrayPort()
{
    Impl &d = *impl_;
    if (!d.current.pNode)
        return;
    // Cleared first, so that a delivery still walking the old list is refused by driverCallback
    // from now on.
    d.currentUser = nullptr;
    pasynManager->removeInterruptUser(d.current.pasynUser, d.current.pNode);
    d.retired.push_back(d.current);
    d.current = Connection();
}

// Replaces the present registration with one on the port and address held in the parameters. The
// old one is left before the new port is looked up, so after an error the plugin is connected to
// nothing.
asynStatus NDPluginDriver::connectToArrayPort()
{
    Impl &d = *impl_;
    std::string upstreamName;
    int addr = 0;
    {
        epicsGuard<asynPortDriver> guard(*this);
        getStringParam(NDPluginDriverArrayPort, upstreamName);
        getIntegerParam(NDPluginDriverArrayAddr, &addr);
    }
    std::lock_guard<std::mutex> guard(d.connectMutex);
    leaveArrayPort();
    if (d.stopping || upstreamName.empty())
        return asynSuccess;

    asynPortDriver *upstream =
        static_cast<asynPortDriver *>(findAsynPortDriver(upstreamName.c_str()));
    if (!upstream) {
        errlogPrintf("NDPluginDriver::%s: port %s: cannot find NDArray port %s\n", __func__,
                     portName, upstreamName.c_str());
        return asynError;
    }
    // The upstream port is not locked here: its lock is taken before this one when it
    // delivers, so taking it the other way round could deadlock. Its parameters are
    // all created by the time plugins connect.
    int reason = -1;
    void *pvt = upstream->getAsynStdInterfaces()->genericPointerInterruptPvt;
    // Refuses this plugin itself as upstream, a port without a generic pointer interrupt list, and
    // one that lacks the array data parameter. The last check also yields the reason to register
    // for.
    if (upstream == this || !pvt || upstream->findParam(NDArrayDataString, &reason) != asynSuccess) {
        errlogPrintf("NDPluginDriver::%s: port %s: port %s offers no NDArrays\n", __func__,
                     portName, upstreamName.c_str());
        return asynError;
    }

    Connection c;
    c.pasynUser = pasynManager->createAsynUser(nullptr, nullptr);
    pasynManager->connectDevice(c.pasynUser, upstreamName.c_str(), addr);
    c.pasynUser->reason = reason;
    c.pInterrupt = new asynGenericPointerInterrupt;
    c.pInterrupt->pasynUser = c.pasynUser;
    // Address 3 is kept only if the upstream is multi-device; on a single-device port, or for a
    // negative address, it becomes 0.
    c.pInterrupt->addr = (upstream->getAsynFlags() & ASYN_MULTIDEVICE) && addr > 0 ? addr : 0;
    c.pInterrupt->callback = arrayCallback;
    c.pInterrupt->userPvt = this;
    c.pNode = pasynManager->createInterruptNode(pvt);
    // The node must be complete, and currentUser set, before addInterruptUser: the first delivery
    // may arrive at once in another thread and would be refused if currentUser did not match yet.
    c.pNode->drvPvt = c.pInterrupt;
    d.current = c;
    d.currentUser = c.pasynUser;
    pasynManager->addInterruptUser(c.pasynUser, c.pNode);
    return asynSuccess;
}

// Handles the integer parameters that have an effect beyond their stored value; the others go to
// the base class.
asynStatus NDPluginDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    Impl &d = *impl_;
    const int function = pasynUser->reason;
    if (function != NDPluginDriverEnableCallbacks && function != NDPluginDriverBlockingCallbacks &&
        function != NDPluginDriverQueueSize && function != NDPluginDriverDroppedArrays &&
        function != NDPluginDriverArrayAddr)
        return asynNDArrayDriver::writeInt32(pasynUser, value);

    int addr;
    asynStatus status = getAddress(pasynUser, &addr);
    if (status != asynSuccess)
        return status;
    // Corrected before being stored, so the parameter shows the value in use: a requested queue
    // size of 0 reads back as 1.
    if (function == NDPluginDriverQueueSize && value < 1)
        value = 1;
    if (function == NDPluginDriverDroppedArrays && value < 0)
        value = 0;
    // Stored before the effects below, since connectToArrayPort() reads the address back from the
    // parameter.
    status = setIntegerParam(addr, function, value);

    if (function == NDPluginDriverEnableCallbacks) {
        d.enabled = value != 0;
    } else if (function == NDPluginDriverBlockingCallbacks) {
        d.blocking = value != 0;
    } else if (function == NDPluginDriverQueueSize) {
        resizeQueue(value);
        publishQueueState();
    } else if (function == NDPluginDriverDroppedArrays) {
        std::lock_guard<std::mutex> guard(d.queueMutex);
        // Writing sets the counter itself, so that the next publishQueueState() does not bring the
        // old number back; writing 0 resets it.
        d.dropped = static_cast<unsigned long>(value);
    } else if (function == NDPluginDriverArrayAddr) {
        connectToArrayPort();
    }
    callParamCallbacks(addr, addr);
    return status;
}

asynStatus NDPluginDriver::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    if (pasynUser->reason == NDPluginDriverMinCallbackTime) {
        impl_->minCallbackTime = value;
        // Forgets the last accepted time, so the next array is judged afresh and passes at once
        // under the new interval.
        impl_->lastAccepted = 0;
    }
    return asynNDArrayDriver::writeFloat64(pasynUser, value);
}

asynStatus NDPluginDriver::writeOctet(asynUser *pasynUser, const char *value, size_t nChars,
                                      size_t *nActual)
{
    if (pasynUser->reason != NDPluginDriverArrayPort)
        return asynNDArrayDriver::writeOctet(pasynUser, value, nChars, nActual);
    int addr;
    asynStatus status = getAddress(pasynUser, &addr);
    if (status != asynSuccess)
        return status;
    status = setStringParam(addr, pasynUser->reason, value);
    // Has to follow setStringParam, because the new port name is read from the parameter. An empty
    // name disconnects.
    connectToArrayPort();
    callParamCallbacks(addr, addr);
    if (nActual)
        *nActual = nChars;
    return status;
}

// driverCallback drops and queues arrays without touching the parameters, so these two are
// refreshed before being read.
asynStatus NDPluginDriver::readInt32(asynUser *pasynUser, epicsInt32 *value)
{
    if (pasynUser->reason == NDPluginDriverQueueFree ||
        pasynUser->reason == NDPluginDriverDroppedArrays)
        publishQueueState();
    return asynNDArrayDriver::readInt32(pasynUser, value);
}

void NDPluginDriver::report(FILE *fp, int details)
{
    asynNDArrayDriver::report(fp, details);
    Impl &d = *impl_;
    // Held while printing so that the queue and the counters belong to the same moment.
    std::lock_guard<std::mutex> guard(d.queueMutex);
    std::fprintf(fp, "  plugin: connected=%s, queue %zu/%zu, processed=%lu, dropped=%lu\n",
                 d.currentUser.load() ? "yes" : "no", d.count, d.ring.size(), d.processed,
                 d.dropped);
}

// Tells only that a registration exists; arrays may still be ignored because the plugin is
// disabled or not started.
bool NDPluginDriver::isConnected() const
{
    return impl_->currentUser.load() != nullptr;
}

unsigned long NDPluginDriver::getProcessedArrays() const
{
    std::lock_guard<std::mutex> guard(impl_->queueMutex);
    return impl_->processed;
}

unsigned long NDPluginDriver::getDroppedArrays() const
{
    std::lock_guard<std::mutex> guard(impl_->queueMutex);
    return impl_->dropped;
}

// Waits until no array is queued or in work. Do not call it with the port lock held, as the
// workers need that lock to finish.
bool NDPluginDriver::waitForIdle(double timeout)
{
    Impl &d = *impl_;
    std::unique_lock<std::mutex> lock(d.queueMutex);
    return waitFor(d.idleCond, lock, timeout, [&d] { return d.inFlight == 0; });
}

// count is a total since construction, not a number of further arrays: to wait for 5 more, pass
// getProcessedArrays() + 5. Dropped arrays do not count.
bool NDPluginDriver::waitForProcessedArrays(unsigned long count, double timeout)
{
    Impl &d = *impl_;
    std::unique_lock<std::mutex> lock(d.queueMutex);
    return waitFor(d.idleCond, lock, timeout, [&d, count] { return d.processed >= count; });
}

// Publishes the array's properties as parameters and sends its dimensions out at once. The scalar
// values wait for the callParamCallbacks() in processArray.
void NDPluginDriver::beginProcessCallbacks(NDArray *pArray)
{
    epicsInt32 counter = 0;
    getIntegerParam(NDArrayCounter, &counter);
    setIntegerParam(NDArrayCounter, counter + 1);

    NDArrayInfo_t info;
    pArray->getInfo(&info);
    // Limits the loop below to the size of dims. A 640 by 480 array gives sizes X 640, Y 480 and Z
    // 0.
    const int ndims = std::max(0, std::min(pArray->ndims, ND_ARRAY_MAX_DIMS));
    epicsInt32 dims[ND_ARRAY_MAX_DIMS];
    for (int i = 0; i < ndims; ++i)
        dims[i] = static_cast<epicsInt32>(pArray->dims[i].size);
    setIntegerParam(NDNDimensions, ndims);
    setIntegerParam(NDArraySizeX, ndims > 0 ? dims[0] : 0);
    setIntegerParam(NDArraySizeY, ndims > 1 ? dims[1] : 0);
    setIntegerParam(NDArraySizeZ, ndims > 2 ? dims[2] : 0);
    setIntegerParam(NDArraySize, static_cast<int>(info.totalBytes));
    setIntegerParam(NDDataType, static_cast<int>(pArray->dataType));
    setIntegerParam(NDColorMode, static_cast<int>(info.colorMode));
    setIntegerParam(NDUniqueId, pArray->uniqueId);
    setDoubleParam(NDTimeStamp, pArray->timeStamp);
    // The counts are the 32-bit fields reinterpreted as int, as the records show them.
    setIntegerParam(NDEpicsTSSec, static_cast<int>(pArray->epicsTS.secPastEpoch));
    setIntegerParam(NDEpicsTSNsec, static_cast<int>(pArray->epicsTS.nsec));
    setTimeStamp(&pArray->epicsTS);
    doCallbacksInt32Array(dims, static_cast<size_t>(ndims), NDDimensions, 0);
}

// Makes the array the port's latest one in pArrays[0] and, if array callbacks are on, delivers it
// downstream. The last argument is ignored.
asynStatus NDPluginDriver::endProcessCallbacks(NDArray *pArray, bool copyArray, bool)
{
    NDArray *pOut = nullptr;
    // Either way pOut comes with a reference of its own: a fresh copy from the pool, or one more
    // hold on the caller's array.
    if (copyArray)
        pOut = pNDArrayPool->copy(pArray, nullptr, true);
    else if (pArray->reserve() == 0)
        pOut = pArray;
    if (!pOut) {
        errlogPrintf("NDPluginDriver::%s: port %s: cannot %s the array\n", __func__, portName,
                     copyArray ? "copy" : "reserve");
        return asynError;
    }
    // The old array is released only after the new one is held. If both are the same array, its
    // count goes up and then down again, and it survives.
    if (pArrays[0])
        pArrays[0]->release();
    pArrays[0] = pOut;
    epicsInt32 arrayCallbacks = 0;
    getIntegerParam(NDArrayCallbacks, &arrayCallbacks);
    if (arrayCallbacks)
        doCallbacksGenericPointer(pOut, NDArrayData, 0);
    return asynSuccess;
}
