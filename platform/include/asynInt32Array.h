/* The asynInt32Array interface: arrays of 32-bit integers;
 * interrupt clients receive each array delivered. */
#ifndef SORAN_PLATFORM_ASYNINT32ARRAY_H
#define SORAN_PLATFORM_ASYNINT32ARRAY_H

#include <stddef.h>

#include "asynDriver.h"

#define asynInt32ArrayType "asynInt32Array"

/* Called during a delivery, normally with the port's lock held. data is only valid
 * during the call: a client copies what it keeps. */
typedef void (*interruptCallbackInt32Array)(void *userPvt, asynUser *pasynUser, epicsInt32 *data,
                                            size_t nelements);

/* What an interruptNode's drvPvt points at on this interface's list. */
typedef struct asynInt32ArrayInterrupt {
    asynUser *pasynUser; /* reason: the parameter index */
    int addr;
    interruptCallbackInt32Array callback;
    void *userPvt;
} asynInt32ArrayInterrupt;

#endif
