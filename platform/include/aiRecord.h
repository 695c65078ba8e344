/* Analog input record: the common fields followed by its value. */
#ifndef SORAN_PLATFORM_AIRECORD_H
#define SORAN_PLATFORM_AIRECORD_H

#include "dbCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aiRecord {
    char name[61];
    epicsEnum16 stat;
    epicsEnum16 sevr;
    epicsEnum16 nsta;
    epicsEnum16 nsev;
    epicsEnum16 udf;
    epicsTimeStamp time;
    epicsFloat64 val;
} aiRecord;

#ifdef __cplusplus
}
#endif
#endif
