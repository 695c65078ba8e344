/* I/O interrupt scan lists: records attached to a list process when it is requested. */
#ifndef SORAN_PLATFORM_DBSCAN_H
#define SORAN_PLATFORM_DBSCAN_H

#include "shareLib.h"

struct dbCommon;
typedef struct ioscan_head *IOSCANPVT;

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a scan list; *ppios stays valid until process exit. */
void scanIoInit(IOSCANPVT *ppios);
/* Asks every record on the list to process; returns how many were asked (0 for a null list). */
unsigned int scanIoRequest(IOSCANPVT pios);
/* Attaches a record to a list; its process callback runs on every request. */
typedef void (*scanIoProcessFunc)(struct dbCommon *precord);
void scanIoAddRecord(IOSCANPVT pios, struct dbCommon *precord, scanIoProcessFunc process);
/* Requests made on the list since it was created. */
unsigned int scanIoRequestCount(IOSCANPVT pios);

#ifdef __cplusplus
}
#endif
#endif
