/* Clients of one parameter of a port, used the way records use a port: read, write
 * and interrupt callbacks. */
#ifndef SORAN_PLATFORM_ASYNPORTCLIENT_H
#define SORAN_PLATFORM_ASYNPORTCLIENT_H

#include <stddef.h>

#include <string>

#include "asynDriver.h"
#include "asynFloat64.h"
#include "asynFloat64Array.h"
#include "asynGenericPointer.h"
#include "asynInt16Array.h"
#include "asynInt32.h"
#include "asynInt32Array.h"
#include "asynOctet.h"

#define DEFAULT_TIMEOUT 1.0

class asynPortDriver;

/*
 * A client finds its port by name and its parameter by drvInfo when it is
 * constructed, and throws std::runtime_error when the port does not exist, lacks
 * the interface or has no such parameter. The address is not checked here: the
 * driver answers an out-of-range address on each request.
 *
 * read and write take the port lock and call the driver's virtual read or write
 * operation on the caller's thread. The port must outlive the client.
 *
 * registerInterruptUser puts the callback on the port's interrupt list of the
 * interface, with this client's parameter index and address; it replaces an earlier
 * registration of the same client. The callback runs on the delivering thread,
 * normally with the port lock held. Destroying the client (or a later
 * registerInterruptUser) waits for a delivery in progress to finish, so it must not
 * happen while holding a lock that the callback needs.
 */
class asynPortClient {
public:
    asynPortClient(const char *portName, int addr, const char *asynInterfaceType,
                   const char *drvInfo, double timeout);
    virtual ~asynPortClient();
    asynPortClient(const asynPortClient &) = delete;
    asynPortClient &operator=(const asynPortClient &) = delete;

    const char *getPortName() const;
    int getAddr() const;
    /* The parameter index the port gave drvInfo. */
    int getReason() const;
    const char *getDrvInfo() const;
    asynPortDriver *getPortDriver() const;
    /* The message of the last failed request ("" when none). */
    const char *getErrorMessage() const;
    /* Takes the callback off the interrupt list (no-op when not registered). */
    void cancelInterruptUser();

protected:
    /* Puts pInterrupt (an interface interrupt structure with pasynUser, addr, callback
     * and userPvt set) on the interrupt list pasynPvt, replacing an earlier
     * registration; the client frees it with deleter once its node is freed. */
    asynStatus registerInterrupt(void *pasynPvt, void *pInterrupt, void (*deleter)(void *));
    asynUser *pasynUser_;          /* requests */
    asynUser *pasynUserInterrupt_; /* interrupt deliveries */
    asynPortDriver *pDriver_;

private:
    std::string portName_;
    std::string drvInfo_;
    std::string interfaceType_;
    int addr_;
    interruptNode *pNode_;
    void *pInterrupt_;
    void (*interruptDeleter_)(void *);
};

class asynInt32Client : public asynPortClient {
public:
    asynInt32Client(const char *portName, int addr, const char *drvInfo,
                    double timeout = DEFAULT_TIMEOUT);
    asynStatus read(epicsInt32 *value);
    asynStatus write(epicsInt32 value);
    asynStatus getBounds(epicsInt32 *low, epicsInt32 *high);
    asynStatus registerInterruptUser(interruptCallbackInt32 pCallback, void *userPvt = 0);
};

class asynFloat64Client : public asynPortClient {
public:
    asynFloat64Client(const char *portName, int addr, const char *drvInfo,
                      double timeout = DEFAULT_TIMEOUT);
    asynStatus read(epicsFloat64 *value);
    asynStatus write(epicsFloat64 value);
    asynStatus registerInterruptUser(interruptCallbackFloat64 pCallback, void *userPvt = 0);
};

class asynOctetClient : public asynPortClient {
public:
    asynOctetClient(const char *portName, int addr, const char *drvInfo,
                    double timeout = DEFAULT_TIMEOUT);
    /* Writes the first bufferLen characters of buffer (up to a terminator) as a
     * string; *nActual (may be 0) is what the driver reports. */
    asynStatus write(const char *buffer, size_t bufferLen, size_t *nActual);
    /* Reads a terminated string of at most bufferLen-1 characters; nActual and
     * eomReason may be 0. */
    asynStatus read(char *buffer, size_t bufferLen, size_t *nActual, int *eomReason);
    asynStatus registerInterruptUser(interruptCallbackOctet pCallback, void *userPvt = 0);
};

class asynInt16ArrayClient : public asynPortClient {
public:
    asynInt16ArrayClient(const char *portName, int addr, const char *drvInfo,
                         double timeout = DEFAULT_TIMEOUT);
    asynStatus read(epicsInt16 *value, size_t nElements, size_t *nIn);
    asynStatus write(epicsInt16 *value, size_t nElements);
    asynStatus registerInterruptUser(interruptCallbackInt16Array pCallback, void *userPvt = 0);
};

class asynInt32ArrayClient : public asynPortClient {
public:
    asynInt32ArrayClient(const char *portName, int addr, const char *drvInfo,
                         double timeout = DEFAULT_TIMEOUT);
    asynStatus read(epicsInt32 *value, size_t nElements, size_t *nIn);
    asynStatus write(epicsInt32 *value, size_t nElements);
    asynStatus registerInterruptUser(interruptCallbackInt32Array pCallback, void *userPvt = 0);
};

class asynFloat64ArrayClient : public asynPortClient {
public:
    asynFloat64ArrayClient(const char *portName, int addr, const char *drvInfo,
                           double timeout = DEFAULT_TIMEOUT);
    asynStatus read(epicsFloat64 *value, size_t nElements, size_t *nIn);
    asynStatus write(epicsFloat64 *value, size_t nElements);
    asynStatus registerInterruptUser(interruptCallbackFloat64Array pCallback, void *userPvt = 0);
};

class asynGenericPointerClient : public asynPortClient {
public:
    asynGenericPointerClient(const char *portName, int addr, const char *drvInfo,
                             double timeout = DEFAULT_TIMEOUT);
    asynStatus read(void *pointer);
    asynStatus write(void *pointer);
    asynStatus registerInterruptUser(interruptCallbackGenericPointer pCallback,
                                     void *userPvt = 0);
};

#endif
