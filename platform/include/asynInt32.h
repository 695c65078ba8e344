/* The asynInt32 interface: 32-bit integers; interrupt clients receive each new value. */
#ifndef SORAN_PLATFORM_ASYNINT32_H
#define SORAN_PLATFORM_ASYNINT32_H

#include "asynDriver.h"

#define asynInt32Type "asynInt32"

/* Called during a delivery with the port's lock held; pasynUser->auxStatus is the
 * value's status, pasynUser->timestamp the port's time stamp. */
typedef void (*interruptCallbackInt32)(void *userPvt, asynUser *pasynUser, epicsInt32 data);

/* What an interruptNode's drvPvt points at on this interface's list. */
typedef struct asynInt32Interrupt {
    asynUser *pasynUser; /* reason: the parameter index */
    int addr;
    interruptCallbackInt32 callback;
    void *userPvt;
} asynInt32Interrupt;

#endif
