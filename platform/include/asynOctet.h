/* The asynOctet interface: strings; interrupt clients receive each new value. */
#ifndef SORAN_PLATFORM_ASYNOCTET_H
#define SORAN_PLATFORM_ASYNOCTET_H

#include <stddef.h>

#include "asynDriver.h"

#define asynOctetType "asynOctet"

/* Called during a delivery with the port's lock held; data is terminated and only
 * valid during the call; numchars excludes the terminator. */
typedef void (*interruptCallbackOctet)(void *userPvt, asynUser *pasynUser, char *data,
                                       size_t numchars, int eomReason);

/* What an interruptNode's drvPvt points at on this interface's list. */
typedef struct asynOctetInterrupt {
    asynUser *pasynUser; /* reason: the parameter index */
    int addr;
    interruptCallbackOctet callback;
    void *userPvt;
} asynOctetInterrupt;

#endif
