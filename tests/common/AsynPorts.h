/* Lifetimes of asyn ports in test programs: names, shutdown through asyn, owners, and
 * waiting for a plugin's frames. */
#ifndef SORAN_TEST_ASYNPORTS_H
#define SORAN_TEST_ASYNPORTS_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <asynDriver.h>
#include <epicsTypes.h>

class asynInt32Client;
class asynPortDriver;

namespace asyntest {

/* A port name never handed out before in this process: prefix and a serial number.
 * asyn keeps the name of a port that was shut down, so every port needs a new one. */
std::string uniquePortName(const std::string &prefix);

/* Shuts the port down through asyn, as asyn does at IOC exit: on an asynUser connected
 * to it, pasynManager->shutdownPort; for a driver made with ASYN_DESTRUCTIBLE asyn then
 * calls its shutdownPortDriver and deletes it. asynSuccess also when the port was shut
 * down already; otherwise asyn's status, with its message in error when given. Call it
 * without holding the port's lock. */
asynStatus shutdownPort(const std::string &name, std::string *error = nullptr);

/* true while a port of that name is registered and not shut down. */
bool portLive(const std::string &name);

/* The driver of a live port, or null. */
asynPortDriver *findDriver(const std::string &name);

/* asyn hands parameter callbacks to clients only once interruptAccept is set, which
 * iocInit does; programs without an IOC set it here, once their ports are made. */
void acceptParameterCallbacks();

/*
 * A window in which ports are made as an IOC makes them before iocInit: interruptAccept
 * is 0 while it is open and 1 once it closes. asyn gives every port a callback thread
 * that, as soon as interruptAccept is set, walks the port's parameter list under the
 * port's lock, while the constructors of asyn's and ADCore's drivers are still filling
 * that list without it: a port made while interruptAccept is 1 can be walked while its
 * list grows. Make every port of a test inside one (and nothing else in between).
 */
class PortConstruction {
public:
    PortConstruction();
    ~PortConstruction();
    PortConstruction(const PortConstruction &) = delete;
    PortConstruction &operator=(const PortConstruction &) = delete;
};

/*
 * Owns a driver made with new and ASYN_DESTRUCTIBLE: reset() and the destructor end it
 * through asyn's shutdown (never by delete), after which the pointer is gone. Not for
 * drivers that asyn cannot shut down.
 */
template <class Driver> class PortOwner {
public:
    PortOwner() = default;
    explicit PortOwner(Driver *driver) { reset(driver); }
    ~PortOwner() { reset(); }
    PortOwner(const PortOwner &) = delete;
    PortOwner &operator=(const PortOwner &) = delete;

    Driver *get() const { return _driver; }
    Driver *operator->() const { return _driver; }
    Driver &operator*() const { return *_driver; }
    explicit operator bool() const { return _driver != nullptr; }
    const std::string &name() const { return _name; }

    /* Shuts the driver held down (asynSuccess when none), then holds driver. */
    asynStatus reset(Driver *driver = nullptr)
    {
        asynStatus status = asynSuccess;
        if (_driver)
            status = shutdownPort(_name);
        _driver = driver;
        _name = driver ? portNameOf(driver) : std::string();
        return status;
    }

private:
    static std::string portNameOf(Driver *driver);
    Driver *_driver = nullptr;
    std::string _name;
};

template <class Driver> std::string PortOwner<Driver>::portNameOf(Driver *driver)
{
    return driver->portName;
}

/*
 * Frames a plugin has been through: the FRAME_COUNTER updates its parameter callbacks
 * publish (the plugin counts every frame it has finished, last of the frame's results,
 * with the port lock held until the framework's end of the frame is done). Needs
 * acceptParameterCallbacks(), which the constructor calls. Callbacks come on the
 * plugin's callback thread.
 */
class ProcessedFrames {
public:
    /* Registers on the plugin port's ARRAY_COUNTER; throws std::runtime_error when the
     * port or the parameter is not there. */
    explicit ProcessedFrames(const std::string &pluginPort);
    ~ProcessedFrames();
    ProcessedFrames(const ProcessedFrames &) = delete;
    ProcessedFrames &operator=(const ProcessedFrames &) = delete;

    /* The last count published. */
    epicsInt32 count();
    /* Waits until the count is at least count, then takes the plugin's lock once: the
     * framework's work after processCallbacks (the frame released, QUEUE_FREE and
     * EXECUTION_TIME set) is done then, since the plugin holds that lock from the
     * count on. false when timeout seconds pass first. */
    bool waitFor(epicsInt32 count, double timeout);

private:
    static void callback(void *pvt, asynUser *pasynUser, epicsInt32 value);

    std::string _port;
    std::mutex _mutex;
    std::condition_variable _changed;
    epicsInt32 _count = 0;
    std::unique_ptr<asynInt32Client> _client;
};

} // namespace asyntest

#endif
