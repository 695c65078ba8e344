/* The asynFloat64Array interface: arrays of 64-bit floating-point values;
 * interrupt clients receive each array delivered. */
#ifndef SORAN_PLATFORM_ASYNFLOAT64ARRAY_H
#define SORAN_PLATFORM_ASYNFLOAT64ARRAY_H

#include <stddef.h>

#include "asynDriver.h"

#define asynFloat64ArrayType "asynFloat64Array"

/* Called during a delivery, normally with the port's lock held. data is only valid
 * during the call: a client copies what it keeps. */
typedef void (*interruptCallbackFloat64Array)(void *userPvt, asynUser *pasynUser, epicsFloat64 *data,
                                              size_t nelements);

/* What an interruptNode's drvPvt points at on this interface's list. */
typedef struct asynFloat64ArrayInterrupt {
    asynUser *pasynUser; /* reason: the parameter index */
    int addr;
    interruptCallbackFloat64Array callback;
    void *userPvt;
} asynFloat64ArrayInterrupt;

#endif
