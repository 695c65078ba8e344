/*
 * Reads the real-time clock into stamps that count seconds from the EPICS epoch plus nanoseconds,
 * formats them in local time and subtracts them. POSIX_TIME_AT_EPICS_EPOCH is taken off when a
 * stamp is made and added back for formatting.
 */
#include "epicsTime.h"

#include <ctime>

extern "C" int epicsTimeGetCurrent(epicsTimeStamp *pDest)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    pDest->secPastEpoch = static_cast<epicsUInt32>(now.tv_sec - POSIX_TIME_AT_EPICS_EPOCH);
    pDest->nsec = static_cast<epicsUInt32>(now.tv_nsec);
    return epicsTimeOK;
}

extern "C" size_t epicsTimeToStrftime(char *pBuff, size_t bufLength, const char *pFormat,
                                      const epicsTimeStamp *pTS)
{
    if (!pBuff || bufLength == 0)
        return 0;
    time_t posix = static_cast<time_t>(pTS->secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH;
    struct tm local;
    if (!localtime_r(&posix, &local)) {
        pBuff[0] = '\0';
        return 0;
    }
    size_t n = strftime(pBuff, bufLength, pFormat, &local);
    // When the text doesn't fit, strftime returns 0 and leaves the buffer contents unspecified.
    if (n == 0)
        pBuff[0] = '\0';
    return n;
}

extern "C" double epicsTimeDiffInSeconds(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight)
{
    // Converted before subtracting, since unsigned values would wrap: 5.2 s minus 6 s gives -1 +
    // 0.2 = -0.8.
    double sec = static_cast<double>(pLeft->secPastEpoch) - static_cast<double>(pRight->secPastEpoch);
    double nsec = static_cast<double>(pLeft->nsec) - static_cast<double>(pRight->nsec);
    return sec + nsec * 1e-9;
}
