#ifndef SORAN_CLIENTDELIVERY_H
#define SORAN_CLIENTDELIVERY_H

#include <cstddef>

#include <asynDriver.h>
#include <ellLib.h>
#include <epicsTime.h>

namespace soran {

/*
 * Calls the clients of one array interface registered for reason at address 0 with
 * values, stamped and with the alarm given (menuAlarmStat, menuAlarmSevr): what the
 * framework's array callbacks do, without reading the parameter library, so that it
 * needs no port lock. The interrupt list has a lock of its own; each client copies the
 * values (into its record or its ring buffer). Interrupt is asyn's interrupt structure
 * of the interface (asynFloat64ArrayInterrupt, ...).
 */
template <class Interrupt, class T>
void deliverToClients(void *interruptPvt, int reason, const T *values, size_t count, const epicsTimeStamp &stamp,
                      int alarmStatus, int alarmSeverity)
{
    if (!interruptPvt)
        return;
    ELLLIST *clients = nullptr;
    pasynManager->interruptStart(interruptPvt, &clients);
    for (ELLNODE *node = clients ? ellFirst(clients) : nullptr; node; node = ellNext(node)) {
        auto *client = static_cast<Interrupt *>(reinterpret_cast<interruptNode *>(node)->drvPvt);
        if (client->pasynUser->reason != reason)
            continue;
        int address = 0;
        if (pasynManager->getAddr(client->pasynUser, &address) != asynSuccess || address == -1)
            address = 0;
        if (address != 0)
            continue;
        client->pasynUser->auxStatus = asynSuccess;
        client->pasynUser->alarmStatus = alarmStatus;
        client->pasynUser->alarmSeverity = alarmSeverity;
        client->pasynUser->timestamp = stamp;
        // asyn takes the values by a pointer to non-const; its clients only copy them.
        client->callback(client->userPvt, client->pasynUser, const_cast<T *>(values), count);
    }
    pasynManager->interruptEnd(interruptPvt);
}

} // namespace soran

#endif
