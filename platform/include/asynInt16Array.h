/* The asynInt16Array interface: arrays of 16-bit integers;
 * interrupt clients receive each array delivered. */
#ifndef SORAN_PLATFORM_ASYNINT16ARRAY_H
#define SORAN_PLATFORM_ASYNINT16ARRAY_H

#include <stddef.h>

#include "asynDriver.h"

#define asynInt16ArrayType "asynInt16Array"

/* Called during a delivery, normally with the port's lock held. data is only valid
 * during the call: a client copies what it keeps. */
typedef void (*interruptCallbackInt16Array)(void *userPvt, asynUser *pasynUser, epicsInt16 *data,
                                            size_t nelements);

/* What an interruptNode's drvPvt points at on this interface's list. */
typedef struct asynInt16ArrayInterrupt {
    asynUser *pasynUser; /* reason: the parameter index */
    int addr;
    interruptCallbackInt16Array callback;
    void *userPvt;
} asynInt16ArrayInterrupt;

#endif
