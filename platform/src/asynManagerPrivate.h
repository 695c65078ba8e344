/* What the asyn classes of this library share with the manager; not installed. */
#ifndef SORAN_PLATFORM_ASYNMANAGERPRIVATE_H
#define SORAN_PLATFORM_ASYNMANAGERPRIVATE_H

#include "asynDriver.h"

class asynPortDriver;

namespace asynPlatform {

/* Adds a port to the registry; false (nothing registered) when the name is taken. */
bool registerPort(const char *portName, asynPortDriver *pDriver, int asynFlags);
/* Removes the port if pDriver is the one registered under that name. */
void unregisterPort(const char *portName, asynPortDriver *pDriver);
asynPortDriver *findPort(const char *portName);
/* Drops the port's hold on an interrupt list made by registerInterruptSource; the
 * list goes once its last node is freed. */
void releaseInterruptSource(void *pasynPvt);
/* Writes a message into pasynUser->errorMessage when it has a buffer. */
void setErrorMessage(asynUser *pasynUser, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace asynPlatform

#endif
