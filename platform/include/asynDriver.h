/* The asyn core: status codes, the request descriptor asynUser, interrupt lists and
 * the manager that connects users to ports.
 *
 * Requests are synchronous on this platform: there is no per-port queue thread.
 * A user locks the port (lockPort, or the port driver's lock()) and calls the
 * driver; this is what the queue does for a port that cannot block. */
#ifndef SORAN_PLATFORM_ASYNDRIVER_H
#define SORAN_PLATFORM_ASYNDRIVER_H

#include <stddef.h>
#include <stdio.h>

#include "ellLib.h"
#include "epicsTime.h"
#include "epicsTypes.h"
#include "errlog.h"
#include "shareLib.h"

typedef enum {
    asynSuccess = 0,
    asynTimeout,
    asynOverflow,
    asynError,
    asynDisconnected,
    asynDisabled,
    asynParamAlreadyExists,
    asynParamNotFound,
    asynParamWrongType,
    asynParamBadIndex,
    asynParamUndefined
} asynStatus;

typedef enum {
    asynExceptionConnect,
    asynExceptionEnable,
    asynExceptionAutoConnect,
    asynExceptionTraceMask,
    asynExceptionTraceIOMask,
    asynExceptionTraceInfoMask,
    asynExceptionTraceFile,
    asynExceptionTraceIOTruncateSize
} asynException;

/* Interface masks of asynPortDriver's interfaceMask and interruptMask. */
#define asynCommonMask 0x00000001
#define asynDrvUserMask 0x00000002
#define asynOptionMask 0x00000004
#define asynInt32Mask 0x00000008
#define asynUInt32DigitalMask 0x00000010
#define asynFloat64Mask 0x00000020
#define asynOctetMask 0x00000040
#define asynInt8ArrayMask 0x00000080
#define asynInt16ArrayMask 0x00000100
#define asynInt32ArrayMask 0x00000200
#define asynFloat32ArrayMask 0x00000400
#define asynFloat64ArrayMask 0x00000800
#define asynGenericPointerMask 0x00001000
#define asynEnumMask 0x00002000
#define asynInt64Mask 0x00004000

/* Port attributes (asynFlags). */
#define ASYN_MULTIDEVICE 0x0001 /* the port has several addresses */
#define ASYN_CANBLOCK 0x0002    /* requests may block */

/* End-of-message reasons of octet reads. */
#define ASYN_EOM_CNT 0x0001 /* the requested count was reached */
#define ASYN_EOM_EOS 0x0002 /* an end-of-string was seen */
#define ASYN_EOM_END 0x0004 /* the end of the message */

/* Trace masks: only ASYN_TRACE_ERROR messages are written (to the error log). */
#define ASYN_TRACE_ERROR 0x0001
#define ASYNTRACE_IO_DEVICE 0x0002
#define ASYN_TRACEIO_FILTER 0x0004
#define ASYN_TRACEIO_DRIVER 0x0008
#define ASYN_TRACE_FLOW 0x0010
#define ASYN_TRACE_WARNING 0x0020

#define asynCommonType "asynCommon"
#define asynDrvUserType "asynDrvUser"

/* One request: which parameter (reason) and, once connected, which port and address.
 * asynUsers made by createAsynUser carry an error-message buffer; others may set
 * errorMessage to 0, and drivers then write no message. */
typedef struct asynUser {
    char *errorMessage;
    int errorMessageSize;
    double timeout;    /* seconds; requests here never wait on a queue */
    void *userPvt;     /* for the user */
    void *userData;    /* for the user */
    void *drvUser;     /* for the driver */
    int reason;        /* parameter index, set by the driver's drvUserCreate */
    epicsTimeStamp timestamp;
    int auxStatus;     /* status of the value handed to an interrupt callback */
    int alarmStatus;
    int alarmSeverity;
} asynUser;

typedef struct asynInterface {
    const char *interfaceType; /* e.g. "asynInt32" */
    void *pinterface;
    void *drvPvt;
} asynInterface;

/* A node of an interrupt list. drvPvt points at the interface's interrupt
 * structure (asynInt32Interrupt, asynInt16ArrayInterrupt, ...), which carries the
 * client's asynUser, address, callback and private pointer. */
typedef struct interruptNode {
    ELLNODE node;
    void *drvPvt;
} interruptNode;

typedef void (*userCallback)(asynUser *pasynUser);

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The manager. Interrupt lists:
 *
 *   A delivery walks a list between interruptStart and interruptEnd and calls every
 *   node's callback:
 *       ELLLIST *plist;
 *       pasynManager->interruptStart(pasynPvt, &plist);
 *       for (interruptNode *p = (interruptNode *)ellFirst(plist); p;
 *            p = (interruptNode *)ellNext(&p->node)) { ... }
 *       pasynManager->interruptEnd(pasynPvt);
 *   The list does not change between the two calls. Several threads may deliver on
 *   one list at the same time, and a callback may start a delivery of its own.
 *
 *   addInterruptUser and removeInterruptUser never wait: while a delivery is in
 *   progress the change is recorded and made when the last delivery ends, so a node
 *   being removed may still see the delivery in progress. freeInterruptNode takes a
 *   node off its list and frees it; called outside a delivery it waits until no
 *   delivery that could reach the node is running, so once it returns the callback
 *   will not run again and its private data may go. Called from within a delivery on
 *   the same list, it frees the node when that delivery ends. The caller of
 *   freeInterruptNode must not hold a lock that a running callback needs.
 *
 *   A list outlives its port while nodes remain: freeing a node after the port is
 *   gone is safe.
 */
typedef struct asynManager {
    /* Lists the registered ports (all when portName is 0) on fp. */
    void (*report)(FILE *fp, int details, const char *portName);
    /* A new, unconnected asynUser with a 256-byte error-message buffer. The two
     * callbacks are accepted for compatibility and never called. */
    asynUser *(*createAsynUser)(userCallback process, userCallback timeout);
    asynUser *(*duplicateAsynUser)(asynUser *pasynUser, userCallback queue, userCallback timeout);
    asynStatus (*freeAsynUser)(asynUser *pasynUser);
    /* yesNo: 1 when the port has several addresses. */
    asynStatus (*isMultiDevice)(asynUser *pasynUser, const char *portName, int *yesNo);
    /* Connects a created asynUser to a port and address; the address of a port
     * with one address is recorded as -1. */
    asynStatus (*connectDevice)(asynUser *pasynUser, const char *portName, int addr);
    asynStatus (*disconnect)(asynUser *pasynUser);
    /* The connected address (-1 on a port with one address). */
    asynStatus (*getAddr)(asynUser *pasynUser, int *addr);
    asynStatus (*getPortName)(asynUser *pasynUser, const char **pportName);
    /* Locks / unlocks the connected port's lock (recursive). */
    asynStatus (*lockPort)(asynUser *pasynUser);
    asynStatus (*unlockPort)(asynUser *pasynUser);
    /* Creates an interrupt list; *pasynPvt identifies it in the calls below. */
    asynStatus (*registerInterruptSource)(const char *portName, asynInterface *pasynInterface,
                                          void **pasynPvt);
    /* The interrupt list of the connected port's interface ("asynInt32", ...). */
    asynStatus (*getInterruptPvt)(asynUser *pasynUser, const char *interfaceType, void **pasynPvt);
    /* A new node for the list; drvPvt is 0 until the caller sets it. */
    interruptNode *(*createInterruptNode)(void *pasynPvt);
    asynStatus (*freeInterruptNode)(asynUser *pasynUser, interruptNode *pnode);
    asynStatus (*addInterruptUser)(asynUser *pasynUser, interruptNode *pinterruptNode);
    asynStatus (*removeInterruptUser)(asynUser *pasynUser, interruptNode *pinterruptNode);
    /* *plist is the list to walk; a null pasynPvt gives an empty list and asynError. */
    asynStatus (*interruptStart)(void *pasynPvt, ELLLIST **plist);
    asynStatus (*interruptEnd)(void *pasynPvt);
} asynManager;

epicsShareExtern asynManager *pasynManager;

#ifdef __cplusplus
}
#endif

/* Writes an ASYN_TRACE_ERROR message to the error log; other reasons are hidden. */
#define asynPrint(pasynUser, reason, ...)                                                          \
    do {                                                                                           \
        (void)(pasynUser);                                                                         \
        if ((reason) & ASYN_TRACE_ERROR)                                                           \
            errlogPrintf(__VA_ARGS__);                                                             \
    } while (0)

#endif
