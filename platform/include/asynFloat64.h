/* The asynFloat64 interface: 64-bit floating-point values; interrupt clients receive each new value. */
#ifndef SORAN_PLATFORM_ASYNFLOAT64_H
#define SORAN_PLATFORM_ASYNFLOAT64_H

#include "asynDriver.h"

#define asynFloat64Type "asynFloat64"

/* Called during a delivery with the port's lock held; pasynUser->auxStatus is the
 * value's status, pasynUser->timestamp the port's time stamp. */
typedef void (*interruptCallbackFloat64)(void *userPvt, asynUser *pasynUser, epicsFloat64 data);

/* What an interruptNode's drvPvt points at on this interface's list. */
typedef struct asynFloat64Interrupt {
    asynUser *pasynUser; /* reason: the parameter index */
    int addr;
    interruptCallbackFloat64 callback;
    void *userPvt;
} asynFloat64Interrupt;

#endif
