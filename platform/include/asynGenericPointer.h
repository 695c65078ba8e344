/* The asynGenericPointer interface: pointers to structures the driver and its clients
 * agree on (areaDetector passes NDArray* this way). */
#ifndef SORAN_PLATFORM_ASYNGENERICPOINTER_H
#define SORAN_PLATFORM_ASYNGENERICPOINTER_H

#include "asynDriver.h"

#define asynGenericPointerType "asynGenericPointer"

/* Called during a delivery, normally with the port's lock held. The pointer is
 * valid during the call; what the client keeps it must take a reference on (for
 * an NDArray: reserve()). */
typedef void (*interruptCallbackGenericPointer)(void *userPvt, asynUser *pasynUser, void *pointer);

/* What an interruptNode's drvPvt points at on this interface's list. */
typedef struct asynGenericPointerInterrupt {
    asynUser *pasynUser; /* reason: the parameter index */
    int addr;
    interruptCallbackGenericPointer callback;
    void *userPvt;
} asynGenericPointerInterrupt;

#endif
