/* Time stamps counted from the EPICS epoch (1990-01-01 00:00:00 UTC). */
#ifndef SORAN_PLATFORM_EPICSTIME_H
#define SORAN_PLATFORM_EPICSTIME_H

#include <stddef.h>
#include "epicsTypes.h"

/* Seconds between the POSIX epoch and the EPICS epoch. */
#define POSIX_TIME_AT_EPICS_EPOCH 631152000u

typedef struct epicsTimeStamp {
    epicsUInt32 secPastEpoch; /* seconds since 0000 Jan 1, 1990 */
    epicsUInt32 nsec;         /* nanoseconds within second */
} epicsTimeStamp;

#define epicsTimeOK 0
#define epicsTimeERROR (-1)

#ifdef __cplusplus
extern "C" {
#endif

/* Current wall-clock time; returns epicsTimeOK. */
int epicsTimeGetCurrent(epicsTimeStamp *pDest);
/* Formats pTS as local time with a strftime pattern; returns the length written. */
size_t epicsTimeToStrftime(char *pBuff, size_t bufLength, const char *pFormat,
                           const epicsTimeStamp *pTS);
/* Difference left - right in seconds. */
double epicsTimeDiffInSeconds(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);

#ifdef __cplusplus
}
#endif
#endif
