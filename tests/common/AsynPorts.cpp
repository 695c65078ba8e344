#include "AsynPorts.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <asynPortClient.h>
#include <asynPortDriver.h>
#include <dbAccessDefs.h>
#include <epicsGuard.h>

namespace asyntest {

namespace {

/* An asynUser connected to a port, freed with its connection. */
class PortUser {
public:
    explicit PortUser(const std::string &name) : _user(pasynManager->createAsynUser(nullptr, nullptr))
    {
        _connected = _user && pasynManager->connectDevice(_user, name.c_str(), 0) == asynSuccess;
    }
    ~PortUser()
    {
        if (_connected)
            pasynManager->disconnect(_user);
        if (_user)
            pasynManager->freeAsynUser(_user);
    }
    PortUser(const PortUser &) = delete;
    PortUser &operator=(const PortUser &) = delete;
    asynUser *get() const { return _user; }
    bool connected() const { return _connected; }

private:
    asynUser *_user;
    bool _connected = false;
};

} // namespace

std::string uniquePortName(const std::string &prefix)
{
    static std::atomic<unsigned long> serial(0);
    return prefix + std::to_string(++serial);
}

asynStatus shutdownPort(const std::string &name, std::string *error)
{
    PortUser user(name);
    if (!user.connected()) {
        if (error)
            *error = user.get() ? user.get()->errorMessage : "no asynUser";
        return asynError;
    }
    const asynStatus status = pasynManager->shutdownPort(user.get());
    if (status != asynSuccess && error)
        *error = user.get()->errorMessage;
    return status;
}

bool portLive(const std::string &name)
{
    PortUser user(name);
    int enabled = 0;
    return user.connected() && pasynManager->isEnabled(user.get(), &enabled) == asynSuccess && enabled &&
           findDriver(name) != nullptr;
}

asynPortDriver *findDriver(const std::string &name)
{
    // Null for a port that is not there or has been shut down (asyn refuses to hand
    // out the interfaces of a defunct port).
    return static_cast<asynPortDriver *>(findAsynPortDriver(name.c_str()));
}

void acceptParameterCallbacks()
{
    if (!interruptAccept)
        interruptAccept = 1;
}

PortConstruction::PortConstruction()
{
    // A port made before whose callback thread has not had its pass yet waits for the
    // window to close; its pass walks only its own, finished, parameter list.
    interruptAccept = 0;
}

PortConstruction::~PortConstruction()
{
    acceptParameterCallbacks();
}

ProcessedFrames::ProcessedFrames(const std::string &pluginPort) : _port(pluginPort)
{
    acceptParameterCallbacks();
    _client.reset(new asynInt32Client(pluginPort.c_str(), 0, "FRAME_COUNTER"));
    // The read takes the port's lock, which the callbacks hold when they take _mutex:
    // never the other way round.
    epicsInt32 start = 0;
    if (_client->read(&start) != asynSuccess)
        start = 0;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _count = start;
    }
    if (_client->registerInterruptUser(&ProcessedFrames::callback, this) != asynSuccess)
        throw std::runtime_error("cannot register for FRAME_COUNTER of " + pluginPort);
}

ProcessedFrames::~ProcessedFrames() = default;

void ProcessedFrames::callback(void *pvt, asynUser *, epicsInt32 value)
{
    auto *self = static_cast<ProcessedFrames *>(pvt);
    {
        std::lock_guard<std::mutex> guard(self->_mutex);
        self->_count = value;
    }
    self->_changed.notify_all();
}

epicsInt32 ProcessedFrames::count()
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _count;
}

bool ProcessedFrames::waitFor(epicsInt32 count, double timeout)
{
    {
        std::unique_lock<std::mutex> lock(_mutex);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        if (!_changed.wait_until(lock, limit, [&] { return _count >= count; }))
            return false;
    }
    asynPortDriver *driver = findDriver(_port);
    if (!driver)
        return false;
    epicsGuard<asynPortDriver> guard(*driver);
    return true;
}

} // namespace asyntest
