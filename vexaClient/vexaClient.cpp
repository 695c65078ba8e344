/*
 * Implements a publish and subscribe service inside the calling process, with all state in one
 * mutex-guarded object that the extern "C" functions lock on entry. Publishing stamps a PV's
 * latest blob with a number from one global counter and wakes the waiters. A blob set remembers
 * the number it last delivered for each member, so freshness is a plain comparison of two numbers.
 * A client initialises, looks up ids, subscribes, allocates a set, waits on it and then reads the
 * blobs one by one. Planned failures are queued and consumed by the first matching call.
 */
#include "vexaClient.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

// The two vectors run in parallel: index i is the member's position in both, and also its bit in
// the masks.
struct VexaBlobSetOSD {
    std::vector<VexaID> members;
    /* Publication number of the blob each member last delivered; 0: none yet. */
    std::vector<unsigned long> delivered;
};

namespace {

/* First id handed out for a PV that was not defined with an id of its own. */
const VexaID FIRST_AUTO_ID = 1000;

struct Pv {
    std::string name;
    VexaID id = 0;
    int subscriptions = 0;
    /* Publication number of the latest blob; 0: nothing published. */
    unsigned long published = 0;
    VexaBlob latest{};
    // Copy that vexaGetBlob points callers at. Publishing writes only to latest, so a blob being
    // read does not change under its reader. All callers asking for the same id share this one
    // copy.
    VexaBlob handedOut{};
};

struct Failure {
    VexaCall call;
    bool anyPv;
    std::string pvName;
    int status;
};

/* The whole service: everything below is guarded by mutex. */
struct Service {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, VexaID> ids;
    std::map<VexaID, Pv> pvs;
    VexaID nextId = FIRST_AUTO_ID;
    // Counts across all PVs, so a number is not reused until the reset. With A published as 1, B
    // as 2 and A again as 3, a set that delivered {1, 2} finds only A fresh.
    unsigned long publications = 0;
    // Registry of live sets. A handle is looked up here by address before it is dereferenced,
    // which is how a freed or unknown one is rejected.
    std::set<VexaBlobSetOSD *> sets;
    // Kept in the order planned; the earliest match is consumed first.
    std::vector<Failure> failures;
    bool initialized = false;
    VexaInterface initInterface = 0;
    int initBuffers = 0;
};

// Initialisation of a function-local static is thread-safe, so the first calls may come from
// several threads at once.
Service &service()
{
    // Never destroyed: client threads may still call in while the process exits.
    static Service *s = new Service;
    return *s;
}

Pv *findPv(Service &s, VexaID id)
{
    auto it = s.pvs.find(id);
    return it == s.pvs.end() ? nullptr : &it->second;
}

Pv *findPv(Service &s, const char *name)
{
    if (!name)
        return nullptr;
    auto it = s.ids.find(name);
    return it == s.ids.end() ? nullptr : findPv(s, it->second);
}

// Callers must hold the mutex. The returned reference stays good while other PVs are added,
// because map nodes do not move.
Pv &definePv(Service &s, const std::string &name)
{
    auto it = s.ids.find(name);
    if (it != s.ids.end())
        return s.pvs[it->second];
    // Steps over ids claimed through vexaServiceDefine, and over 0, which means "no PV" and could
    // come up after wraparound. If 1000 and 1001 are already taken, the new PV gets 1002.
    while (s.pvs.count(s.nextId) || s.nextId == 0)
        ++s.nextId;
    const VexaID id = s.nextId++;
    s.ids[name] = id;
    Pv &pv = s.pvs[id];
    pv.name = name;
    pv.id = id;
    return pv;
}

/* Takes the planned failure of this call for this PV, if any; 0 when none. */
int takeFailure(Service &s, VexaCall call, const Pv *pv)
{
    for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
        if (it->call != call)
            continue;
        // A failure tied to a name needs a known PV with that name. Calls that pass null, such as
        // vexaInit or the blob set calls, match only failures planned without a name.
        if (!it->anyPv && (!pv || pv->name != it->pvName))
            continue;
        const int status = it->status;
        s.failures.erase(it);
        return status;
    }
    return VEXA_OK;
}

/* Members of the set whose PV has a blob the set has not delivered yet. */
VexaBlobSetMask freshMask(Service &s, const VexaBlobSetOSD &set)
{
    VexaBlobSetMask mask = 0;
    for (size_t i = 0; i < set.members.size(); ++i) {
        const Pv *pv = findPv(s, set.members[i]);
        if (pv && pv->published > set.delivered[i])
            mask |= VexaBlobSetMask(1) << i;
    }
    return mask;
}

// The mask must come from freshMask under the same lock: that guarantees each flagged PV exists,
// so the lookup result is used without a null check. Blobs published in between are skipped, since
// only the latest is kept.
void markDelivered(Service &s, VexaBlobSetOSD &set, VexaBlobSetMask mask)
{
    for (size_t i = 0; i < set.members.size(); ++i) {
        if (mask & (VexaBlobSetMask(1) << i))
            set.delivered[i] = findPv(s, set.members[i])->published;
    }
}

int publish(const char *pvName, bool ownId, VexaID idnt, uint32_t tsLo, const float *values, unsigned count)
{
    if (!pvName || !*pvName || count > VEXA_BLOB_FLOATS || (count > 0 && !values))
        return VEXA_ERR_INVALID_ARGUMENT;
    Service &s = service();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        Pv &pv = definePv(s, pvName);
        // Zeroed first, so elements beyond count read 0 rather than values from an earlier blob.
        VexaBlob blob{};
        blob.hdr.idnt = ownId ? pv.id : idnt;
        blob.hdr.tsHi = static_cast<uint32_t>(std::time(nullptr));
        blob.hdr.tsLo = tsLo;
        for (unsigned i = 0; i < count; ++i)
            blob.p_flt[i] = values[i];
        pv.latest = blob;
        pv.published = ++s.publications;
    }
    // Notifying after the lock is released lets a woken waiter take the mutex without blocking on
    // this thread.
    s.changed.notify_all();
    return VEXA_OK;
}

} // namespace

extern "C" {

VexaInterface vexaUtilGethostbyname(const char *hostName, int)
{
    if (!hostName)
        return 0;
    if (std::strcmp(hostName, "localhost") == 0)
        return 0x7F000001u;
    struct in_addr address;
    // inet_pton accepts only a full dotted address and yields network byte order, hence the swap.
    // An all-zero address gives 0, the same result as an unresolved name.
    if (inet_pton(AF_INET, hostName, &address) == 1)
        return ntohl(address.s_addr);
    return 0;
}

int vexaInit(VexaInterface interfaceAddress, int buffers)
{
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Recorded before any check, so the accessors report the arguments of a failed attempt too. A
    // failed call leaves an earlier successful initialisation in force.
    s.initInterface = interfaceAddress;
    s.initBuffers = buffers;
    if (int status = takeFailure(s, VEXA_CALL_INIT, nullptr))
        return status;
    if (interfaceAddress == 0)
        return VEXA_ERR_RESOLVE;
    if (buffers < 1)
        return VEXA_ERR_INVALID_ARGUMENT;
    s.initialized = true;
    return VEXA_OK;
}

VexaID vexaORLAPV2VexaID(const char *pvName)
{
    if (!pvName || !*pvName)
        return 0;
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    return definePv(s, pvName).id;
}

int vexaSubscribe(VexaID id, int)
{
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialized)
        return VEXA_ERR_NOT_INITIALIZED;
    // Looked up before the planned failure is taken, because that may be tied to the PV's name. A
    // planned failure wins over the unknown-id error.
    Pv *pv = findPv(s, id);
    if (int status = takeFailure(s, VEXA_CALL_SUBSCRIBE, pv))
        return status;
    if (!pv)
        return VEXA_ERR_UNKNOWN_ID;
    ++pv->subscriptions;
    return VEXA_OK;
}

int vexaUnsubscribe(VexaID id)
{
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialized)
        return VEXA_ERR_NOT_INITIALIZED;
    Pv *pv = findPv(s, id);
    if (int status = takeFailure(s, VEXA_CALL_UNSUBSCRIBE, pv))
        return status;
    if (!pv)
        return VEXA_ERR_UNKNOWN_ID;
    if (pv->subscriptions == 0)
        return VEXA_ERR_NOT_SUBSCRIBED;
    // Blob sets are not touched: a set holding this id goes on reporting it fresh, while
    // vexaGetBlob refuses it once the count reaches 0.
    --pv->subscriptions;
    return VEXA_OK;
}

int vexaAllocBlobSet(const VexaID *ids, int count, VexaBlobSetRef *set)
{
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialized)
        return VEXA_ERR_NOT_INITIALIZED;
    if (int status = takeFailure(s, VEXA_CALL_ALLOC_BLOB_SET, nullptr))
        return status;
    if (!ids || !set || count < 1)
        return VEXA_ERR_INVALID_ARGUMENT;
    if (count > VEXA_MAX_SET_MEMBERS)
        return VEXA_ERR_SET_TOO_LARGE;
    // All ids are checked before anything is allocated, so an error leaves no half-built set.
    // Repeated ids are accepted, each position getting its own bit.
    for (int i = 0; i < count; ++i) {
        const Pv *pv = findPv(s, ids[i]);
        if (!pv)
            return VEXA_ERR_UNKNOWN_ID;
        if (pv->subscriptions == 0)
            return VEXA_ERR_NOT_SUBSCRIBED;
    }
    VexaBlobSetOSD *created = new (std::nothrow) VexaBlobSetOSD;
    if (!created)
        return VEXA_ERR_NO_MEMORY;
    created->members.assign(ids, ids + count);
    // Starting at 0 makes blobs published before the set existed count as fresh on the first wait.
    created->delivered.assign(static_cast<size_t>(count), 0);
    s.sets.insert(created);
    *set = created;
    return VEXA_OK;
}

int vexaGetBlobSet(VexaBlobSetRef set, VexaBlobSetMask *gotMask, VexaBlobSetMask waitMask, int flags,
                   int timeoutMs)
{
    Service &s = service();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.initialized)
        return VEXA_ERR_NOT_INITIALIZED;
    if (!set || !s.sets.count(set))
        return VEXA_ERR_INVALID_SET;
    if (!gotMask)
        return VEXA_ERR_INVALID_ARGUMENT;
    // Drops bits with no member behind them, which could never become fresh. With 3 members the
    // mask is cut to (1 << 3) - 1 = 7. A full set of 32 skips this, as shifting a 32-bit value by
    // 32 is undefined.
    if (set->members.size() < VEXA_MAX_SET_MEMBERS)
        waitMask &= (VexaBlobSetMask(1) << set->members.size()) - 1;

    if (int status = takeFailure(s, VEXA_CALL_GET_BLOB_SET, nullptr)) {
        *gotMask = 0;
        // This status still delivers: the fresh members are reported and marked just as in a real
        // partial result. Other planned statuses leave the mask at 0 and consume no blob.
        if (status == VEXA_INCOMPLETE_SET) {
            *gotMask = freshMask(s, *set) & waitMask;
            markDelivered(s, *set, *gotMask);
        }
        return status;
    }

    if (flags & VEXA_WAIT_ALL) {
        // A fixed deadline on the steady clock keeps unrelated publications and wall-clock changes
        // from stretching the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The set may be freed, or the service reset, while this call waits.
        s.changed.wait_until(lock, deadline, [&] {
            // The registry test must come first, since freshMask dereferences the set. An empty
            // wait mask is satisfied at once.
            return !s.sets.count(set) || (freshMask(s, *set) & waitMask) == waitMask;
        });
        if (!s.sets.count(set))
            return VEXA_ERR_INVALID_SET;
    }
    *gotMask = freshMask(s, *set) & waitMask;
    markDelivered(s, *set, *gotMask);
    // With a wait mask of 3 and only member 0 fresh, the got-mask is 1 and the result is
    // incomplete; member 1 stays pending for the next call.
    if (*gotMask == waitMask)
        return VEXA_OK;
    return *gotMask ? VEXA_INCOMPLETE_SET : VEXA_ERR_TIMEOUT;
}

int vexaGetBlob(VexaID id, VexaBlobRef *blob, int)
{
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialized)
        return VEXA_ERR_NOT_INITIALIZED;
    if (!blob)
        return VEXA_ERR_INVALID_ARGUMENT;
    Pv *pv = findPv(s, id);
    if (int status = takeFailure(s, VEXA_CALL_GET_BLOB, pv))
        return status;
    if (!pv)
        return VEXA_ERR_UNKNOWN_ID;
    if (pv->subscriptions == 0)
        return VEXA_ERR_NOT_SUBSCRIBED;
    if (pv->published == 0)
        return VEXA_ERR_NO_DATA;
    // Copies whatever is latest now, which may be newer than what the set reported. The set's
    // delivered numbers are not updated here, so such a blob is still reported fresh by the next
    // vexaGetBlobSet.
    pv->handedOut = pv->latest;
    *blob = &pv->handedOut;
    return VEXA_OK;
}

int vexaFreeBlobSet(VexaBlobSetRef set)
{
    Service &s = service();
    int status;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.initialized)
            return VEXA_ERR_NOT_INITIALIZED;
        // A planned failure leaves the set allocated, so it can still be used and must be freed by
        // another call.
        if ((status = takeFailure(s, VEXA_CALL_FREE_BLOB_SET, nullptr)) != VEXA_OK)
            return status;
        if (!set || !s.sets.erase(set))
            return VEXA_ERR_INVALID_SET;
        delete set;
    }
    // Wakes threads waiting on this set so that they return VEXA_ERR_INVALID_SET instead of
    // sleeping until their deadline.
    s.changed.notify_all();
    return VEXA_OK;
}

// Returns string literals, so the text needs no freeing and no lock. Arbitrary codes planned
// through vexaServiceFailNext end up in the default.
const char *vexaStrerror(int status)
{
    switch (status) {
    case VEXA_OK: return "success";
    case VEXA_ERR_NOT_INITIALIZED: return "library not initialised";
    case VEXA_ERR_INVALID_ARGUMENT: return "invalid argument";
    case VEXA_ERR_UNKNOWN_ID: return "unknown PV id";
    case VEXA_ERR_NOT_SUBSCRIBED: return "PV not subscribed";
    case VEXA_ERR_NO_DATA: return "no blob published for this PV yet";
    case VEXA_ERR_INVALID_SET: return "invalid blob set";
    case VEXA_ERR_SET_TOO_LARGE: return "too many members for one blob set";
    case VEXA_ERR_TIMEOUT: return "timed out waiting for the blob set";
    case VEXA_ERR_NO_MEMORY: return "out of memory";
    case VEXA_ERR_RESOLVE: return "network interface not resolved";
    case VEXA_ERR_ID_IN_USE: return "PV name or id already defined";
    case VEXA_INCOMPLETE_SET: return "blob set incomplete";
    default: return "unknown VEXA status";
    }
}

void vexaServiceReset(void)
{
    Service &s = service();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (VexaBlobSetOSD *set : s.sets)
            delete set;
        s.sets.clear();
        s.ids.clear();
        s.pvs.clear();
        s.failures.clear();
        s.nextId = FIRST_AUTO_ID;
        // Restarting the count is sound only because the PVs and sets holding old numbers were
        // dropped above under the same lock.
        s.publications = 0;
        s.initialized = false;
        s.initInterface = 0;
        s.initBuffers = 0;
    }
    s.changed.notify_all();
}

int vexaServiceDefine(const char *pvName, VexaID id)
{
    if (!pvName || !*pvName || id == 0)
        return VEXA_ERR_INVALID_ARGUMENT;
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Both maps are checked before either is written, keeping names and ids one to one. A name
    // already mentioned in a lookup or publication has an id and is refused here.
    if (s.ids.count(pvName) || s.pvs.count(id))
        return VEXA_ERR_ID_IN_USE;
    s.ids[pvName] = id;
    Pv &pv = s.pvs[id];
    pv.name = pvName;
    pv.id = id;
    return VEXA_OK;
}

int vexaServicePublish(const char *pvName, uint32_t tsLo, const float *values, unsigned count)
{
    return publish(pvName, true, 0, tsLo, values, count);
}

// The PV is still found by name and its freshness advances as usual; idnt ends up only in the blob
// header.
int vexaServicePublishAs(const char *pvName, VexaID idnt, uint32_t tsLo, const float *values, unsigned count)
{
    return publish(pvName, false, idnt, tsLo, values, count);
}

void vexaServiceFailNext(VexaCall call, const char *pvName, int status)
{
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The name is copied, so the caller's string need not outlive the call. It is not checked
    // against known PVs, which allows planning before the PV is defined.
    s.failures.push_back(Failure{call, pvName == nullptr, pvName ? pvName : "", status});
}

int vexaServiceSubscriptions(const char *pvName)
{
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Unlike vexaORLAPV2VexaID, this lookup does not define an unknown name.
    const Pv *pv = findPv(s, pvName);
    return pv ? pv->subscriptions : 0;
}

int vexaServiceBlobSets(void)
{
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.sets.size());
}

int vexaServiceInitialized(void)
{
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.initialized ? 1 : 0;
}

VexaInterface vexaServiceInitInterface(void)
{
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.initInterface;
}

int vexaServiceInitBuffers(void)
{
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.initBuffers;
}

} // extern "C"
