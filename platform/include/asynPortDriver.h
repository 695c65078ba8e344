/* The base class of asyn port drivers: a named port with a parameter library,
 * interrupt lists per interface and the port lock. */
#ifndef SORAN_PLATFORM_ASYNPORTDRIVER_H
#define SORAN_PLATFORM_ASYNPORTDRIVER_H

#include <stddef.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "asynDriver.h"
#include "asynParamType.h"
#include "asynStandardInterfaces.h"
#include "epicsMutex.h"
#include "epicsTime.h"
#include "epicsTypes.h"

/*
 * Locking: the port lock is a recursive epicsMutex taken with lock()/unlock() (or
 * epicsGuard<asynPortDriver>). Clients call the read and write operations with it
 * held; the parameter library and the doCallbacks* operations expect it held by
 * their caller whenever another thread may use the port, and interrupt callbacks
 * therefore run with it held.
 *
 * Parameter library: each address has a list; createParam(name, ...) creates the
 * parameter in every list with one index, indices counting from 0 in creation
 * order. A parameter has no value until it is first set: a get then returns
 * asynParamUndefined and leaves the caller's variable as it was. A get or set of the
 * wrong type returns asynParamWrongType, an index that was never created
 * asynParamBadIndex, a list (address) out of range asynParamBadIndex; these two and
 * asynParamWrongType are also written to the error log, asynParamUndefined is not.
 * A set marks the parameter changed when it gives it its first value or a different
 * one; callParamCallbacks(list, addr) hands every changed scalar of the list to the
 * Int32, Float64 or Octet interrupt clients registered with that parameter index
 * (reason) and address, then clears the marks.
 *
 * The default read and write operations act on the parameter library at the
 * request's address: a write stores the value, calls the parameter callbacks for
 * that address and returns the status of the store; a read returns the stored value
 * or the get's error. Arrays and generic pointers are not stored: their default
 * read and write operations return asynError.
 */
class asynPortDriver {
public:
    /* Registers the port under portName (a second port with a name already taken
     * is left unregistered, with an error-log message). Interrupt lists are created
     * for the interfaces in interruptMask among Int32, Float64, Octet, Int16Array,
     * Int32Array, Float64Array and GenericPointer. autoConnect, priority and
     * stackSize are accepted for compatibility: requests run on the caller's thread. */
    asynPortDriver(const char *portName, int maxAddr, int interfaceMask, int interruptMask,
                   int asynFlags, int autoConnect, int priority, int stackSize);
    /* Unregisters the port. Clients and plugins of the port must be gone or
     * disconnected first; interrupt nodes still registered stay safe to free. */
    virtual ~asynPortDriver();
    asynPortDriver(const asynPortDriver &) = delete;
    asynPortDriver &operator=(const asynPortDriver &) = delete;

    virtual asynStatus lock();
    virtual asynStatus unlock();

    /* The request's address: 0 for a port with one address or an asynUser that was
     * not connected through the manager; asynError (with a message in
     * errorMessage) when it is not below maxAddr. */
    virtual asynStatus getAddress(asynUser *pasynUser, int *address);

    virtual asynStatus readInt32(asynUser *pasynUser, epicsInt32 *value);
    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value);
    virtual asynStatus getBounds(asynUser *pasynUser, epicsInt32 *low, epicsInt32 *high);
    virtual asynStatus readFloat64(asynUser *pasynUser, epicsFloat64 *value);
    virtual asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value);
    /* Copies at most maxChars-1 characters and terminates; eomReason ASYN_EOM_END. */
    virtual asynStatus readOctet(asynUser *pasynUser, char *value, size_t maxChars,
                                 size_t *nActual, int *eomReason);
    /* value must be terminated; *nActual is set to maxChars. */
    virtual asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                  size_t *nActual);
    virtual asynStatus readInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements,
                                      size_t *nIn);
    virtual asynStatus writeInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements);
    virtual asynStatus readInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements,
                                      size_t *nIn);
    virtual asynStatus writeInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements);
    virtual asynStatus readFloat64Array(asynUser *pasynUser, epicsFloat64 *value, size_t nElements,
                                        size_t *nIn);
    virtual asynStatus writeFloat64Array(asynUser *pasynUser, epicsFloat64 *value,
                                         size_t nElements);
    virtual asynStatus readGenericPointer(asynUser *pasynUser, void *pointer);
    virtual asynStatus writeGenericPointer(asynUser *pasynUser, void *pointer);

    /* Sets pasynUser->reason to the index of the parameter named drvInfo (list 0);
     * asynParamNotFound when there is none. pptypeName and psize may be 0. */
    virtual asynStatus drvUserCreate(asynUser *pasynUser, const char *drvInfo,
                                     const char **pptypeName, size_t *psize);
    virtual asynStatus drvUserDestroy(asynUser *pasynUser);

    virtual void report(FILE *fp, int details);
    /* Every parameter of every list with its index, name, type and value. */
    virtual void reportParams(FILE *fp, int details);

    virtual asynStatus createParam(const char *name, asynParamType type, int *index);
    /* Creates the parameter in one list; asynParamAlreadyExists (with *index set to
     * the existing one) when the name is taken in that list. */
    virtual asynStatus createParam(int list, const char *name, asynParamType type, int *index);
    virtual asynStatus findParam(const char *name, int *index);
    virtual asynStatus findParam(int list, const char *name, int *index);
    virtual asynStatus getParamName(int index, const char **name);
    virtual asynStatus getParamName(int list, int index, const char **name);
    virtual asynStatus getParamType(int index, asynParamType *type);
    virtual asynStatus getParamType(int list, int index, asynParamType *type);

    /* The status handed to interrupt clients with the value (auxStatus). */
    virtual asynStatus setParamStatus(int index, asynStatus status);
    virtual asynStatus setParamStatus(int list, int index, asynStatus status);
    virtual asynStatus getParamStatus(int index, asynStatus *status);
    virtual asynStatus getParamStatus(int list, int index, asynStatus *status);
    virtual asynStatus setParamAlarmStatus(int index, int status);
    virtual asynStatus setParamAlarmStatus(int list, int index, int status);
    virtual asynStatus getParamAlarmStatus(int index, int *status);
    virtual asynStatus getParamAlarmStatus(int list, int index, int *status);
    virtual asynStatus setParamAlarmSeverity(int index, int severity);
    virtual asynStatus setParamAlarmSeverity(int list, int index, int severity);
    virtual asynStatus getParamAlarmSeverity(int index, int *severity);
    virtual asynStatus getParamAlarmSeverity(int list, int index, int *severity);

    virtual asynStatus setIntegerParam(int index, int value);
    virtual asynStatus setIntegerParam(int list, int index, int value);
    virtual asynStatus setDoubleParam(int index, double value);
    virtual asynStatus setDoubleParam(int list, int index, double value);
    virtual asynStatus setStringParam(int index, const char *value);
    virtual asynStatus setStringParam(int list, int index, const char *value);
    virtual asynStatus setStringParam(int index, const std::string &value);
    virtual asynStatus setStringParam(int list, int index, const std::string &value);
    virtual asynStatus getIntegerParam(int index, epicsInt32 *value);
    virtual asynStatus getIntegerParam(int list, int index, epicsInt32 *value);
    virtual asynStatus getDoubleParam(int index, double *value);
    virtual asynStatus getDoubleParam(int list, int index, double *value);
    /* Copies at most maxChars-1 characters and terminates; asynError when
     * maxChars < 1 (nothing is written then). */
    virtual asynStatus getStringParam(int index, int maxChars, char *value);
    virtual asynStatus getStringParam(int list, int index, int maxChars, char *value);
    virtual asynStatus getStringParam(int index, std::string &value);
    virtual asynStatus getStringParam(int list, int index, std::string &value);

    /* callParamCallbacks() is callParamCallbacks(0, 0); (addr) is (addr, addr). */
    virtual asynStatus callParamCallbacks();
    virtual asynStatus callParamCallbacks(int addr);
    virtual asynStatus callParamCallbacks(int list, int addr);

    /* Deliver to the clients of the interface's list registered with this reason and
     * address, each stamped with the port's time stamp; asynSuccess also when there is
     * none. The data is only valid during the callbacks. */
    virtual asynStatus doCallbacksInt16Array(epicsInt16 *value, size_t nElements, int reason,
                                             int addr);
    virtual asynStatus doCallbacksInt32Array(epicsInt32 *value, size_t nElements, int reason,
                                             int addr);
    virtual asynStatus doCallbacksFloat64Array(epicsFloat64 *value, size_t nElements, int reason,
                                               int addr);
    virtual asynStatus doCallbacksGenericPointer(void *pointer, int reason, int addr);

    /* The port's time stamp, handed to interrupt clients; starts at 0. */
    virtual asynStatus updateTimeStamp();                              /* to the current time */
    virtual asynStatus updateTimeStamp(epicsTimeStamp *pTimeStamp);    /* same, also returned */
    virtual asynStatus getTimeStamp(epicsTimeStamp *pTimeStamp);
    virtual asynStatus setTimeStamp(const epicsTimeStamp *pTimeStamp);

    asynStandardInterfaces *getAsynStdInterfaces();

    /* Introspection for hosts and tests. */
    /* Parameters in a list (0 for a list out of range). */
    int getNumParams(int list = 0) const;
    int getInterfaceMask() const;
    int getInterruptMask() const;
    int getAsynFlags() const;
    /* Takes the port lock when it is free or already held by this thread. */
    bool tryLock();

    char *portName;
    int maxAddr;
    /* An asynUser of the port itself, connected at address 0. */
    asynUser *pasynUserSelf;

protected:
    asynStandardInterfaces asynStdInterfaces;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    epicsMutex mutex_;
};

/* The registered port of that name as an asynPortDriver*, or 0. */
void *findAsynPortDriver(const char *portName);

#endif
