/* The interrupt lists an asynPortDriver offers, one per interface. */
#ifndef SORAN_PLATFORM_ASYNSTANDARDINTERFACES_H
#define SORAN_PLATFORM_ASYNSTANDARDINTERFACES_H

#include "asynDriver.h"
#include "asynFloat64.h"
#include "asynFloat64Array.h"
#include "asynGenericPointer.h"
#include "asynInt16Array.h"
#include "asynInt32.h"
#include "asynInt32Array.h"
#include "asynOctet.h"

/* Each *InterruptPvt identifies the port's interrupt list of that interface for
 * pasynManager->interruptStart/interruptEnd/createInterruptNode; it is 0 when the
 * port's interruptMask does not name the interface. The lists live as long as the
 * port (and as long as a node still refers to them). */
typedef struct asynStandardInterfaces {
    int int32CanInterrupt;
    void *int32InterruptPvt;
    int float64CanInterrupt;
    void *float64InterruptPvt;
    int octetCanInterrupt;
    void *octetInterruptPvt;
    int int16ArrayCanInterrupt;
    void *int16ArrayInterruptPvt;
    int int32ArrayCanInterrupt;
    void *int32ArrayInterruptPvt;
    int float64ArrayCanInterrupt;
    void *float64ArrayInterruptPvt;
    int genericPointerCanInterrupt;
    void *genericPointerInterruptPvt;
} asynStandardInterfaces;

#endif
