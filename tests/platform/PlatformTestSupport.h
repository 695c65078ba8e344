/*
 * Gives the platform tests a ready-made port, recorders for interrupt callbacks, and a plugin
 * whose processing a test can steer. A recorder is registered as the user pointer together with
 * its static callback, which takes the recorder's mutex because callbacks may come from another
 * thread. TestPlugin guards its list of seen arrays with a mutex of its own, while the arrays it
 * keeps rely on the port lock. To stop a frame halfway, a test sets holdNext, waits on entered,
 * makes its checks and then signals gate.
 */
#ifndef SORAN_PLATFORM_TEST_SUPPORT_H
#define SORAN_PLATFORM_TEST_SUPPORT_H

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <NDPluginDriver.h>
#include <asynPortDriver.h>
#include <epicsEvent.h>
#include <epicsThread.h>

namespace platformtest {

// Serves as the interface mask and as the default interrupt mask, so clients can register
// callbacks on these interfaces unless a test passes a smaller interrupt mask.
const int allInterfaces = asynInt32Mask | asynFloat64Mask | asynOctetMask | asynInt16ArrayMask |
                          asynInt32ArrayMask | asynFloat64ArrayMask | asynGenericPointerMask;

/* A port with every interface and the default operations. */
class TestPort : public asynPortDriver {
public:
    explicit TestPort(const char *name, int maxAddr = 1, int asynFlags = ASYN_MULTIDEVICE,
                      int interruptMask = allInterfaces)
        : asynPortDriver(name, maxAddr, allInterfaces, interruptMask, asynFlags, 1, 0, 0)
    {
    }
};

/* Records what interrupt callbacks of one kind receive. */
template <class T> struct ScalarRecorder {
    std::mutex mutex;
    // The three vectors grow together under the mutex, so the same position in each belongs to one
    // delivery. Read them directly only when no callback can be running; size() takes the lock and
    // suits polling.
    std::vector<T> values;
    std::vector<int> auxStatus;
    std::vector<epicsTimeStamp> stamps;

    // Registration takes a plain function pointer, hence a static method that gets its object back
    // from pvt.
    static void callback(void *pvt, asynUser *pasynUser, T value)
    {
        auto *self = static_cast<ScalarRecorder *>(pvt);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->values.push_back(value);
        self->auxStatus.push_back(pasynUser->auxStatus);
        self->stamps.push_back(pasynUser->timestamp);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return values.size();
    }
};

struct OctetRecorder {
    std::mutex mutex;
    std::vector<std::string> values;

    static void callback(void *pvt, asynUser *, char *data, size_t numchars, int)
    {
        auto *self = static_cast<OctetRecorder *>(pvt);
        std::lock_guard<std::mutex> guard(self->mutex);
        // The length comes from numchars, so the data needs no terminating zero.
        self->values.emplace_back(data, numchars);
    }
};

template <class T> struct ArrayRecorder {
    // Holds the address and not the contents, which lets a test see whether an array was passed on
    // without a copy. The memory may be reused after the callback, so the pointer is good for
    // comparing but not for reading unless the test keeps the array alive.
    struct Delivery {
        T *data;
        size_t count;
        epicsTimeStamp stamp;
        int reason;
    };
    std::mutex mutex;
    std::vector<Delivery> deliveries;

    static void callback(void *pvt, asynUser *pasynUser, T *data, size_t count)
    {
        auto *self = static_cast<ArrayRecorder *>(pvt);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->deliveries.push_back({data, count, pasynUser->timestamp, pasynUser->reason});
    }
};

struct PointerRecorder {
    std::mutex mutex;
    // Stored without a reservation, so an entry can outlast the use of the array it points to.
    std::vector<void *> pointers;
    std::vector<epicsTimeStamp> stamps;

    static void callback(void *pvt, asynUser *pasynUser, void *pointer)
    {
        auto *self = static_cast<PointerRecorder *>(pvt);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->pointers.push_back(pointer);
        self->stamps.push_back(pasynUser->timestamp);
    }
};

/* true when another thread can take the port lock right now. */
inline bool otherThreadCanLock(asynPortDriver &port)
{
    // The port lock is recursive, so a try on the calling thread would succeed even while that
    // thread holds it. A new thread gives the true answer, and join makes its result visible
    // before it is read.
    bool locked = false;
    std::thread t([&] {
        locked = port.tryLock();
        if (locked)
            port.unlock();
    });
    t.join();
    return locked;
}

/*
 * A plugin that records every array processCallbacks sees. It can hold an array
 * (gate), keep it reserved, or throw for a chosen unique id.
 */
class TestPlugin : public NDPluginDriver {
public:
    struct Seen {
        NDArray *array;
        // The id and the stamp are copied at once, because the array may be reused for another
        // frame before a test looks at this entry.
        int uniqueId;
        epicsTimeStamp stamp;
        std::thread::id thread;
        std::string threadName;
        bool lockedAgainstOthers;
    };

    TestPlugin(const char *name, int queueSize, int blockingCallbacks, const char *upstream,
               int upstreamAddr = 0)
        : NDPluginDriver(name, queueSize, blockingCallbacks, upstream, upstreamAddr, 1, 0, 0,
                         asynInt16ArrayMask, asynInt16ArrayMask, ASYN_MULTIDEVICE, 1, 0, 0, 1)
    {
        createParam("TEST_VALUE", asynParamInt32, &testValue);
        setStringParam(NDPluginDriverPluginType, "NDPluginTest");
        // Connecting comes last, so the parameters exist before an array can arrive. The status is
        // kept for tests to check, as a constructor cannot return it.
        connectStatus = connectToArrayPort();
    }

    ~TestPlugin()
    {
        // Must come first: a worker still in processCallbacks could add to kept during the loop or
        // use members that are about to be destroyed.
        stop();
        for (NDArray *p : kept)
            p->release();
    }

    void processCallbacks(NDArray *pArray) override
    {
        NDPluginDriver::processCallbacks(pArray);
        {
            std::lock_guard<std::mutex> guard(seenMutex);
            seen.push_back({pArray, pArray->uniqueId, pArray->epicsTS, std::this_thread::get_id(),
                            epicsThreadGetNameSelf(), !otherThreadCanLock(*this)});
        }
        // exchange tests and clears the flag in one step, so each time a test sets it one frame is
        // held and the following ones pass.
        if (holdNext.exchange(false)) {
            // The flag is read again after the wait, so it must not change while a frame is held,
            // or unlock and lock would no longer pair up.
            if (unlockWhileHeld)
                unlock();
            // Signalled before the wait, so a test that wakes on entered knows this frame has left
            // the queue and can fill the queue behind it.
            entered.signal();
            gate.wait();
            if (unlockWhileHeld)
                lock();
        }
        // The extra reservation keeps the array from being reused until the destructor releases
        // it. The port lock has been taken back by now, as kept requires.
        if (keepArrays) {
            pArray->reserve();
            kept.push_back(pArray);
        }
        if (forward)
            endProcessCallbacks(pArray, copyForward, true);
        // Thrown last, so the array has already been recorded and, if asked for, kept and
        // forwarded.
        if (throwFor == pArray->uniqueId)
            throw std::runtime_error("processing failed on purpose");
    }

    // Returns a copy, so the caller can walk through it while further frames are being added.
    std::vector<Seen> seenCopy()
    {
        std::lock_guard<std::mutex> guard(seenMutex);
        return seen;
    }

    /* Parameter helpers for tests (take the lock). */
    int intParam(int index)
    {
        epicsGuard<asynPortDriver> guard(*this);
        // A failed get leaves v alone, so a result of -12345 means that the parameter has no value
        // or could not be read.
        epicsInt32 v = -12345;
        getIntegerParam(index, &v);
        return v;
    }
    double doubleParam(int index)
    {
        epicsGuard<asynPortDriver> guard(*this);
        double v = -12345.0;
        getDoubleParam(index, &v);
        return v;
    }

    using NDPluginDriver::NDArrayCounter;
    using NDPluginDriver::NDArraySize;
    using NDPluginDriver::NDArraySizeX;
    using NDPluginDriver::NDArraySizeY;
    using NDPluginDriver::NDDataType;
    using NDPluginDriver::NDEpicsTSNsec;
    using NDPluginDriver::NDEpicsTSSec;
    using NDPluginDriver::NDNDimensions;
    using NDPluginDriver::NDPluginDriverDroppedArrays;
    using NDPluginDriver::NDPluginDriverEnableCallbacks;
    using NDPluginDriver::NDPluginDriverExecutionTime;
    using NDPluginDriver::NDPluginDriverQueueFree;
    using NDPluginDriver::NDPluginDriverQueueSize;
    using NDPluginDriver::NDTimeStamp;
    using NDPluginDriver::NDUniqueId;

    int testValue = -1;
    asynStatus connectStatus = asynSuccess;
    // Atomic because a test sets it while another thread may be clearing it. The plain flags below
    // have no such protection and should be set before frames arrive or with the port lock held.
    std::atomic<bool> holdNext{false};
    bool unlockWhileHeld = false; /* a held frame leaves the port lock free */
    // An event remembers one signal, so signalling gate too early lets the next held frame pass
    // without stopping.
    epicsEvent entered;
    epicsEvent gate;
    bool keepArrays = false;
    bool forward = false;
    bool copyForward = false;
    int throwFor = -1;
    std::vector<NDArray *> kept; /* touched with the port lock held, or after stop() */

private:
    std::mutex seenMutex;
    std::vector<Seen> seen;
};

} // namespace platformtest

#endif
