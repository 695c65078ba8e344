/*
 * Client library of the VEXA data-distribution service, as an in-process stand-in.
 *
 * Beam instruments publish per-pulse values ("blobs") under PV names; a client looks
 * up a PV's id, subscribes to it, groups subscribed ids into a blob set and waits for
 * the set. Here the service lives in the same process: tests and demos publish blobs
 * through the vexaService* calls at the end of this header, and may make chosen
 * client calls fail with chosen status codes.
 *
 * Every call is thread-safe. Status results: VEXA_OK (0) on success, otherwise one of
 * the codes below, which vexaStrerror turns into text.
 */
#ifndef SORAN_PLATFORM_VEXACLIENT_H
#define SORAN_PLATFORM_VEXACLIENT_H

#include <stdint.h>


/* Identifier of a PV in the service. */
typedef uint32_t VexaID;
/* One bit per member of a blob set, bit i for the i-th id given to vexaAllocBlobSet. */
typedef uint32_t VexaBlobSetMask;
/* Interface designation produced by vexaUtilGethostbyname: an IPv4 address in host
 * byte order, 0 when the name could not be resolved. */
typedef uint32_t VexaInterface;

/* Floats carried by every blob; elements not published read 0. */
#define VEXA_BLOB_FLOATS 8
/* Members a blob set can have (one mask bit each). */
#define VEXA_MAX_SET_MEMBERS 32
/* vexaGetBlobSet flag: wait (up to the time-out) until every member in the wait
 * mask has a blob newer than the set last delivered. Without it the call only looks. */
#define VEXA_WAIT_ALL 1

#define VEXA_OK 0
#define VEXA_ERR_NOT_INITIALIZED 1
#define VEXA_ERR_INVALID_ARGUMENT 2
#define VEXA_ERR_UNKNOWN_ID 3
#define VEXA_ERR_NOT_SUBSCRIBED 4
#define VEXA_ERR_NO_DATA 5
#define VEXA_ERR_INVALID_SET 6
#define VEXA_ERR_SET_TOO_LARGE 7
#define VEXA_ERR_TIMEOUT 8
#define VEXA_ERR_NO_MEMORY 9
#define VEXA_ERR_RESOLVE 10
#define VEXA_ERR_ID_IN_USE 11
/* The wait ended with some, not all, members of the wait mask fresh; the fresh ones
 * are flagged in the got-mask and their blobs can be read. */
#define VEXA_INCOMPLETE_SET 12

typedef struct VexaBlobHdr {
    VexaID idnt;   /* id of the PV the blob was published under */
    uint32_t tsHi; /* time stamp, seconds */
    uint32_t tsLo; /* time stamp, low word; its low 17 bits carry the pulse id */
} VexaBlobHdr;

typedef struct VexaBlob {
    VexaBlobHdr hdr;
    float p_flt[VEXA_BLOB_FLOATS];
} VexaBlob;

/* A delivered blob; stays valid and unchanged until the next vexaGetBlob of the same
 * id (or vexaServiceReset). */
typedef const VexaBlob *VexaBlobRef;

typedef struct VexaBlobSetOSD *VexaBlobSetRef;

#ifdef __cplusplus
extern "C" {
#endif

/* Resolves the host name of a network interface: "localhost" or a dotted IPv4
 * address (no name service is consulted). flags: must be 0. */
VexaInterface vexaUtilGethostbyname(const char *hostName, int flags);
/* Makes the library ready on that interface with the given number of receive
 * buffers (at least 1); VEXA_ERR_RESOLVE for interface 0. */
int vexaInit(VexaInterface interfaceAddress, int buffers);
/* The id of a PV name (the service defines unknown names on first mention, with
 * ascending ids); 0 for a null or empty name. */
VexaID vexaORLAPV2VexaID(const char *pvName);
/* Subscriptions are counted: each vexaSubscribe needs one vexaUnsubscribe. */
int vexaSubscribe(VexaID id, int flags);
int vexaUnsubscribe(VexaID id);
/* Groups count subscribed ids (1 .. VEXA_MAX_SET_MEMBERS) into a set; *set is
 * written on success only. */
int vexaAllocBlobSet(const VexaID *ids, int count, VexaBlobSetRef *set);
/* Waits at most timeoutMs for the members in waitMask (see VEXA_WAIT_ALL) and sets
 * *gotMask to the members that are fresh. VEXA_OK when all of waitMask is fresh,
 * VEXA_INCOMPLETE_SET when some is, VEXA_ERR_TIMEOUT when none is. */
int vexaGetBlobSet(VexaBlobSetRef set, VexaBlobSetMask *gotMask, VexaBlobSetMask waitMask,
                   int flags, int timeoutMs);
/* The latest blob of a subscribed id. */
int vexaGetBlob(VexaID id, VexaBlobRef *blob, int flags);
int vexaFreeBlobSet(VexaBlobSetRef set);
/* Text of a status code; never null. */
const char *vexaStrerror(int status);

/* ---- The service side, for tests and demos ---- */

typedef enum {
    VEXA_CALL_INIT,
    VEXA_CALL_SUBSCRIBE,
    VEXA_CALL_UNSUBSCRIBE,
    VEXA_CALL_ALLOC_BLOB_SET,
    VEXA_CALL_GET_BLOB_SET,
    VEXA_CALL_GET_BLOB,
    VEXA_CALL_FREE_BLOB_SET
} VexaCall;

/* Forgets every PV, blob, subscription, blob set, planned failure and the library's
 * initialisation; blob sets handed out before become invalid. */
void vexaServiceReset(void);
/* Defines a PV with a chosen id; VEXA_ERR_ID_IN_USE when the name or the id is taken,
 * VEXA_ERR_INVALID_ARGUMENT for id 0. */
int vexaServiceDefine(const char *pvName, VexaID id);
/* Publishes a blob of count floats (at most VEXA_BLOB_FLOATS) under the PV's own id;
 * waiting blob sets see it at once. */
int vexaServicePublish(const char *pvName, uint32_t tsLo, const float *values, unsigned count);
/* As vexaServicePublish, but the blob's header carries idnt instead of the PV's id. */
int vexaServicePublishAs(const char *pvName, VexaID idnt, uint32_t tsLo, const float *values,
                         unsigned count);
/* Makes the next call of that kind fail with status (once). For the calls that take
 * an id, pvName picks the PV the failure waits for; NULL means whichever comes first.
 * Status VEXA_INCOMPLETE_SET for VEXA_CALL_GET_BLOB_SET returns at once with the
 * got-mask of the members that are fresh. */
void vexaServiceFailNext(VexaCall call, const char *pvName, int status);
/* Current subscription count of a PV (0 for an unknown name). */
int vexaServiceSubscriptions(const char *pvName);
/* Number of blob sets allocated and not freed. */
int vexaServiceBlobSets(void);
/* Whether vexaInit succeeded since the last reset, and the arguments of its last call. */
int vexaServiceInitialized(void);
VexaInterface vexaServiceInitInterface(void);
int vexaServiceInitBuffers(void);

#ifdef __cplusplus
}
#endif

#endif
