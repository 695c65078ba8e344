/* The fields every record shares, as far as support code touches them. */
#ifndef SORAN_PLATFORM_DBCOMMON_H
#define SORAN_PLATFORM_DBCOMMON_H

#include "epicsTypes.h"
#include "epicsTime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dbCommon {
    char name[61];      /* record name */
    epicsEnum16 stat;   /* alarm status */
    epicsEnum16 sevr;   /* alarm severity */
    epicsEnum16 nsta;   /* new alarm status, taken over when the record next processes */
    epicsEnum16 nsev;   /* new alarm severity */
    epicsEnum16 udf;    /* value undefined */
    epicsTimeStamp time;
} dbCommon;

#ifdef __cplusplus
}
#endif
#endif
