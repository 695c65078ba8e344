/*
 * Gives C++ clients for one 64-bit integer parameter, or array of them, on an asyn port. Each
 * client uses two paths: the SyncIO connection made in its constructor, and the port's own
 * interface, through which callbacks are registered. The asynParamClient base supplies the users,
 * the interface pointer and the interrupt handle that both paths share. The destructor undoes
 * both.
 */
#ifndef SORAN_TEST_INT64CLIENTS_H
#define SORAN_TEST_INT64CLIENTS_H

/* Port clients of the 64-bit integer interfaces, which asyn's asynPortClient.h does
 * not provide: the plugin's counters are asynInt64 and asynInt64Array parameters.
 * Built as asyn's own clients are (asynParamClient, the SyncIO interfaces). */

#include <stdexcept>
#include <string>

#include <asynInt64.h>
#include <asynInt64Array.h>
#include <asynInt64ArraySyncIO.h>
#include <asynInt64SyncIO.h>
#include <asynPortClient.h>

namespace asyntest {

class Int64Client : public asynParamClient {
public:
    Int64Client(const char *portName, int addr, const char *drvInfo, double timeout = DEFAULT_TIMEOUT)
        : asynParamClient(portName, addr, asynInt64Type, drvInfo, timeout)
    {
        // The base constructor has already looked up the interface, so pasynInterface_ can be used
        // here; the cast matches the asynInt64Type passed to it.
        _interface = static_cast<asynInt64 *>(pasynInterface_->pinterface);
        if (pasynInt64SyncIO->connect(portName, addr, &pasynUserSyncIO_, drvInfo))
            throw std::runtime_error("pasynInt64SyncIO->connect failed");
    }
    ~Int64Client() override
    {
        // A handle exists only after a registration. Cancelling it here, before the base
        // destructor runs, stops callbacks from reaching a userPvt whose owner is going away.
        if (_interface && interruptPvt_)
            _interface->cancelInterruptUser(pasynInterface_->drvPvt, pasynUser_, interruptPvt_);
        pasynInt64SyncIO->disconnect(pasynUserSyncIO_);
    }
    asynStatus read(epicsInt64 *value) { return pasynInt64SyncIO->read(pasynUserSyncIO_, value, timeout_); }
    asynStatus registerInterruptUser(interruptCallbackInt64 callback, void *userPvt = nullptr)
    {
        // One registration per client: a second would overwrite the handle, and the first could
        // then no longer be cancelled.
        if (interruptPvt_)
            return asynError;
        return _interface->registerInterruptUser(pasynInterface_->drvPvt, pasynUser_, callback, userPvt,
                                                 &interruptPvt_);
    }

private:
    asynInt64 *_interface;
};

// Follows the same life cycle as Int64Client but has no read: values arrive through the registered
// callback.
class Int64ArrayClient : public asynParamClient {
public:
    Int64ArrayClient(const char *portName, int addr, const char *drvInfo, double timeout = DEFAULT_TIMEOUT)
        : asynParamClient(portName, addr, asynInt64ArrayType, drvInfo, timeout)
    {
        _interface = static_cast<asynInt64Array *>(pasynInterface_->pinterface);
        if (pasynInt64ArraySyncIO->connect(portName, addr, &pasynUserSyncIO_, drvInfo))
            throw std::runtime_error("pasynInt64ArraySyncIO->connect failed");
    }
    ~Int64ArrayClient() override
    {
        if (_interface && interruptPvt_)
            _interface->cancelInterruptUser(pasynInterface_->drvPvt, pasynUser_, interruptPvt_);
        pasynInt64ArraySyncIO->disconnect(pasynUserSyncIO_);
    }
    asynStatus registerInterruptUser(interruptCallbackInt64Array callback, void *userPvt = nullptr)
    {
        if (interruptPvt_)
            return asynError;
        return _interface->registerInterruptUser(pasynInterface_->drvPvt, pasynUser_, callback, userPvt,
                                                 &interruptPvt_);
    }

private:
    asynInt64Array *_interface;
};

} // namespace asyntest

#endif
