/*
 * Keeps the process-wide registry of ports and asynUsers and the interrupt lists through which
 * ports reach their clients, offered as a function table behind pasynManager. One mutex guards the
 * registry, and each interrupt list has its own. A client creates a node, fills in its drvPvt,
 * adds it, and later removes and frees it; a port walks the list between interruptStart and
 * interruptEnd. The walk happens without the list's mutex, so changes made meanwhile are held back
 * until the last delivery ends. Reference counts let a list outlive its port while nodes remain.
 */
#include "asynDriver.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "asynManagerPrivate.h"
#include "asynPortDriver.h"

namespace {

const int errorMessageSize = 256;

// The driver is not owned: the registry stores the pointer and does not delete it.
struct PortEntry {
    asynPortDriver *driver;
    int flags;
};

// One allocation holds the user and its message buffer. errorMessage points into the same block,
// so a block must not be copied or moved.
struct UserBlock {
    asynUser user;
    char message[errorMessageSize];
};

// Connection state kept beside the asynUser and found by its address. addr is -1 when not
// connected and also for a port that is not multi-device.
struct UserInfo {
    UserBlock *block;
    bool connected = false;
    std::string portName;
    int addr = -1;
};

class InterruptSource;

/* A node as the manager allocates it: the public part first, so that the
 * interruptNode* handed out converts back (the struct is standard-layout). */
struct NodeImpl {
    // Linked and PendingRemove nodes are on the list; Idle and PendingAdd nodes are not. A pending
    // node is also in the vector named after its state.
    enum State { Idle, Linked, PendingAdd, PendingRemove };
    interruptNode node;
    InterruptSource *source;
    State state;
    // Set when a node is freed from within a delivery; applyPending then hands it over for
    // deletion.
    bool freeWhenUnlinked;
};

/*
 * One interrupt list. While deliveries are active (active > 0) the list itself
 * is left alone: additions and removals wait in pendingAdd / pendingRemove and are
 * made by the interruptEnd that ends the last delivery. A thread that must wait
 * for the list to be quiet (freeInterruptNode) counts itself in waiters; new
 * deliveries from threads not already delivering hold back while there are
 * waiters, so a steady stream of deliveries cannot starve it.
 *
 * Lifetime: the port holds the source until releaseInterruptSource, every node
 * until it is freed; the last of them deletes it.
 */
class InterruptSource {
public:
    explicit InterruptSource(std::string n) : name(std::move(n)) { ellInit(&list); }
    InterruptSource(const InterruptSource &) = delete;
    InterruptSource &operator=(const InterruptSource &) = delete;

    std::string name;
    std::mutex mutex;
    std::condition_variable cond;
    ELLLIST list;
    int active = 0;
    int waiters = 0;
    int holders = 1; /* the port, and each node */
    // Holds one entry for each delivery in progress, so its size equals active and a thread with
    // nested deliveries appears more than once.
    std::vector<std::thread::id> deliverers;
    std::vector<NodeImpl *> pendingAdd;
    std::vector<NodeImpl *> pendingRemove;

    bool isDeliverer(std::thread::id id) const
    {
        return std::find(deliverers.begin(), deliverers.end(), id) != deliverers.end();
    }

    /* mutex held, active == 0. Collects the nodes to delete. */
    void applyPending(std::vector<NodeImpl *> &toDelete)
    {
        for (NodeImpl *n : pendingRemove) {
            ellDelete(&list, &n->node.node);
            n->state = NodeImpl::Idle;
            if (n->freeWhenUnlinked)
                toDelete.push_back(n);
        }
        pendingRemove.clear();
        for (NodeImpl *n : pendingAdd) {
            ellAdd(&list, &n->node.node);
            n->state = NodeImpl::Linked;
        }
        pendingAdd.clear();
    }
};

static_assert(std::is_standard_layout<NodeImpl>::value, "NodeImpl must convert from its node");

/* Drops one hold on the source (its mutex not held); the last one deletes it. */
void dropHold(InterruptSource *s)
{
    bool last;
    {
        std::lock_guard<std::mutex> guard(s->mutex);
        last = (--s->holders == 0);
    }
    if (last)
        delete s;
}

/* Deletes nodes that are off their list (no source mutex held). */
void deleteNodes(std::vector<NodeImpl *> &nodes)
{
    for (NodeImpl *n : nodes) {
        // Read before the node is deleted. Dropping the hold may delete the source as well, so
        // callers must not use it afterwards.
        InterruptSource *s = n->source;
        delete n;
        dropHold(s);
    }
    nodes.clear();
}

struct Manager {
    std::mutex mutex;
    std::map<std::string, PortEntry> ports;
    std::unordered_map<asynUser *, UserInfo> users;
};

Manager &manager()
{
    static Manager *m = new Manager; // lives until process exit, past static destructors
    return *m;
}

// Valid only for nodes made by createInterruptNode, which are the first member of a NodeImpl.
NodeImpl *toImpl(interruptNode *pnode)
{
    return reinterpret_cast<NodeImpl *>(pnode);
}

InterruptSource *toSource(void *pasynPvt)
{
    return static_cast<InterruptSource *>(pasynPvt);
}

void erasePending(std::vector<NodeImpl *> &v, NodeImpl *n)
{
    v.erase(std::remove(v.begin(), v.end(), n), v.end());
}

/* The driver of the port the user is connected to, or 0. */
asynPortDriver *connectedDriver(asynUser *pasynUser)
{
    // The port is looked up by name on each call, so a user whose port has since been unregistered
    // gets null although it still counts as connected.
    Manager &m = manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto u = m.users.find(pasynUser);
    if (u == m.users.end() || !u->second.connected)
        return nullptr;
    auto p = m.ports.find(u->second.portName);
    return p == m.ports.end() ? nullptr : p->second.driver;
}

// Lists the ports in name order; a null or empty portName selects all of them. Entries are copied
// first, so that a driver's report can call the manager without meeting its mutex already locked.
void report(FILE *fp, int details, const char *portName)
{
    std::vector<std::pair<std::string, PortEntry>> ports;
    {
        Manager &m = manager();
        std::lock_guard<std::mutex> guard(m.mutex);
        for (const auto &p : m.ports)
            if (!portName || !*portName || p.first == portName)
                ports.push_back(p);
    }
    for (const auto &p : ports) {
        std::fprintf(fp, "%s multiDevice:%s canBlock:%s\n", p.first.c_str(),
                     (p.second.flags & ASYN_MULTIDEVICE) ? "Yes" : "No",
                     (p.second.flags & ASYN_CANBLOCK) ? "Yes" : "No");
        if (details > 0)
            p.second.driver->report(fp, details);
    }
}

// The two callbacks are accepted but not used. The result belongs to the caller and must be given
// back through freeAsynUser.
asynUser *createAsynUser(userCallback, userCallback)
{
    UserBlock *block = new UserBlock;
    // Clears the public fields too, so userPvt, drvUser and reason start as zero.
    std::memset(block, 0, sizeof(*block));
    block->user.errorMessage = block->message;
    block->user.errorMessageSize = errorMessageSize;
    block->user.timeout = 1.0;
    Manager &m = manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    UserInfo info;
    info.block = block;
    m.users.emplace(&block->user, info);
    return &block->user;
}

// The copy shares the pointers and the connection of the original but has its own, empty message
// buffer.
asynUser *duplicateAsynUser(asynUser *pasynUser, userCallback queue, userCallback timeout)
{
    // Called before the guard below, because createAsynUser locks the same non-recursive mutex.
    asynUser *copy = createAsynUser(queue, timeout);
    copy->timeout = pasynUser->timeout;
    copy->userPvt = pasynUser->userPvt;
    copy->userData = pasynUser->userData;
    copy->drvUser = pasynUser->drvUser;
    copy->reason = pasynUser->reason;
    Manager &m = manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto from = m.users.find(pasynUser);
    if (from != m.users.end()) {
        // The entry for copy already exists, so this inserts nothing and the iterator from stays
        // valid.
        UserInfo &to = m.users[copy];
        to.connected = from->second.connected;
        to.portName = from->second.portName;
        to.addr = from->second.addr;
    }
    return copy;
}

// The pointer is only looked up, not followed, until it is found in the registry; an unknown one
// gives an error. The block is deleted after the mutex is released.
asynStatus freeAsynUser(asynUser *pasynUser)
{
    UserBlock *block = nullptr;
    {
        Manager &m = manager();
        std::lock_guard<std::mutex> guard(m.mutex);
        auto u = m.users.find(pasynUser);
        if (u == m.users.end())
            return asynError;
        block = u->second.block;
        m.users.erase(u);
    }
    delete block;
    return asynSuccess;
}

// Asks about a port by name and needs no connection; pasynUser serves only to carry the error
// message.
asynStatus isMultiDevice(asynUser *pasynUser, const char *portName, int *yesNo)
{
    Manager &m = manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto p = m.ports.find(portName ? portName : "");
    if (p == m.ports.end()) {
        asynPlatform::setErrorMessage(pasynUser, "port %s not found", portName ? portName : "");
        return asynError;
    }
    *yesNo = (p->second.flags & ASYN_MULTIDEVICE) ? 1 : 0;
    return asynSuccess;
}

// A user is connected to one port at a time and has to disconnect before choosing another.
// Connecting does not call the driver.
asynStatus connectDevice(asynUser *pasynUser, const char *portName, int addr)
{
    Manager &m = manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto u = m.users.find(pasynUser);
    if (u == m.users.end())
        return asynError;
    if (u->second.connected) {
        asynPlatform::setErrorMessage(pasynUser, "already connected to port %s",
                                      u->second.portName.c_str());
        return asynError;
    }
    auto p = m.ports.find(portName ? portName : "");
    if (p == m.ports.end()) {
        asynPlatform::setErrorMessage(pasynUser, "port %s not found", portName ? portName : "");
        return asynError;
    }
    u->second.connected = true;
    u->second.portName = p->first;
    // Address 3 on a port without ASYN_MULTIDEVICE is stored as -1, which is what getAddr then
    // reports.
    u->second.addr = (p->second.flags & ASYN_MULTIDEVICE) ? addr : -1;
    return asynSuccess;
}

asynStatus disconnect(asynUser *pasynUser)
{
    Manager &m = manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto u = m.users.find(pasynUser);
    if (u == m.users.end() || !u->second.connected)
        return asynError;
    u->second.connected = false;
    u->second.portName.clear();
    u->second.addr = -1;
    return asynSuccess;
}

asynStatus getAddr(asynUser *pasynUser, int *addr)
{
    Manager &m = manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto u = m.users.find(pasynUser);
    if (u == m.users.end() || !u->second.connected)
        return asynError;
    *addr = u->second.addr;
    return asynSuccess;
}

// The string handed out belongs to the registry and must not be freed or kept beyond the life of
// the port.
asynStatus getPortName(asynUser *pasynUser, const char **pportName)
{
    Manager &m = manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto u = m.users.find(pasynUser);
    if (u == m.users.end() || !u->second.connected)
        return asynError;
    auto p = m.ports.find(u->second.portName);
    if (p == m.ports.end())
        return asynError;
    *pportName = p->first.c_str(); // the registry key lives as long as the port
    return asynSuccess;
}

// connectedDriver has released the manager's mutex before the driver is locked. Waiting for a port
// while holding it would block other manager calls, including those of the thread that has the
// port.
asynStatus lockPort(asynUser *pasynUser)
{
    asynPortDriver *driver = connectedDriver(pasynUser);
    if (!driver)
        return asynError;
    return driver->lock();
}

asynStatus unlockPort(asynUser *pasynUser)
{
    asynPortDriver *driver = connectedDriver(pasynUser);
    if (!driver)
        return asynError;
    return driver->unlock();
}

// Creates the interrupt list for one interface of a port. The initial hold belongs to the port,
// which gives it up through releaseInterruptSource. The name joins both parts, as in
// SIM1:asynInt32.
asynStatus registerInterruptSource(const char *portName, asynInterface *pasynInterface,
                                   void **pasynPvt)
{
    std::string name = portName ? portName : "";
    name += ":";
    name += (pasynInterface && pasynInterface->interfaceType) ? pasynInterface->interfaceType : "";
    *pasynPvt = new InterruptSource(name);
    return asynSuccess;
}

// Finds the interrupt list of the connected port for an interface type, compared by text and not
// by pointer. An unknown type and an interface without a list end in the same error.
asynStatus getInterruptPvt(asynUser *pasynUser, const char *interfaceType, void **pasynPvt)
{
    asynPortDriver *driver = connectedDriver(pasynUser);
    if (!driver || !interfaceType)
        return asynError;
    asynStandardInterfaces *p = driver->getAsynStdInterfaces();
    void *pvt = nullptr;
    if (!std::strcmp(interfaceType, asynInt32Type))
        pvt = p->int32InterruptPvt;
    else if (!std::strcmp(interfaceType, asynFloat64Type))
        pvt = p->float64InterruptPvt;
    else if (!std::strcmp(interfaceType, asynOctetType))
        pvt = p->octetInterruptPvt;
    else if (!std::strcmp(interfaceType, asynInt16ArrayType))
        pvt = p->int16ArrayInterruptPvt;
    else if (!std::strcmp(interfaceType, asynInt32ArrayType))
        pvt = p->int32ArrayInterruptPvt;
    else if (!std::strcmp(interfaceType, asynFloat64ArrayType))
        pvt = p->float64ArrayInterruptPvt;
    else if (!std::strcmp(interfaceType, asynGenericPointerType))
        pvt = p->genericPointerInterruptPvt;
    if (!pvt) {
        asynPlatform::setErrorMessage(pasynUser, "no interrupt list for %s", interfaceType);
        return asynError;
    }
    *pasynPvt = pvt;
    return asynSuccess;
}

// The new node is not on the list yet: set drvPvt first, then call addInterruptUser. Its hold
// keeps the source alive even if the port goes away before the node is freed.
interruptNode *createInterruptNode(void *pasynPvt)
{
    if (!pasynPvt)
        return nullptr;
    InterruptSource *s = toSource(pasynPvt);
    NodeImpl *n = new NodeImpl;
    n->node.node.next = nullptr;
    n->node.node.previous = nullptr;
    n->node.drvPvt = nullptr;
    n->source = s;
    n->state = NodeImpl::Idle;
    n->freeWhenUnlinked = false;
    std::lock_guard<std::mutex> guard(s->mutex);
    ++s->holders;
    return &n->node;
}

// During a delivery the node is only noted, and takes part from the first delivery after the
// active ones have ended.
asynStatus addInterruptUser(asynUser *, interruptNode *pnode)
{
    if (!pnode)
        return asynError;
    NodeImpl *n = toImpl(pnode);
    InterruptSource &s = *n->source;
    std::lock_guard<std::mutex> guard(s.mutex);
    switch (n->state) {
    case NodeImpl::Linked:
    case NodeImpl::PendingAdd:
        return asynError; // already on the list
    case NodeImpl::PendingRemove:
        // The node has not left the list yet, so cancelling the removal is enough and it keeps its
        // place.
        erasePending(s.pendingRemove, n);
        n->state = NodeImpl::Linked;
        n->freeWhenUnlinked = false;
        return asynSuccess;
    case NodeImpl::Idle:
        break;
    }
    if (s.active == 0) {
        ellAdd(&s.list, &n->node.node);
        n->state = NodeImpl::Linked;
    } else {
        s.pendingAdd.push_back(n);
        n->state = NodeImpl::PendingAdd;
    }
    return asynSuccess;
}

// Does not wait. If a delivery is running, the node stays on the list and may still be called, so
// drvPvt and what it points to must remain valid until freeInterruptNode has returned outside a
// delivery.
asynStatus removeInterruptUser(asynUser *, interruptNode *pnode)
{
    if (!pnode)
        return asynError;
    NodeImpl *n = toImpl(pnode);
    InterruptSource &s = *n->source;
    std::lock_guard<std::mutex> guard(s.mutex);
    switch (n->state) {
    case NodeImpl::Idle:
    case NodeImpl::PendingRemove:
        return asynError; // not on the list
    case NodeImpl::PendingAdd:
        // The node was never put on the list, so the removal is complete at once.
        erasePending(s.pendingAdd, n);
        n->state = NodeImpl::Idle;
        return asynSuccess;
    case NodeImpl::Linked:
        break;
    }
    if (s.active == 0) {
        ellDelete(&s.list, &n->node.node);
        n->state = NodeImpl::Idle;
    } else {
        s.pendingRemove.push_back(n);
        n->state = NodeImpl::PendingRemove;
    }
    return asynSuccess;
}

// Takes the node off its list if needed and deletes it, waiting for running deliveries to end. The
// caller must not hold a lock that such a delivery needs.
asynStatus freeInterruptNode(asynUser *, interruptNode *pnode)
{
    if (!pnode)
        return asynError;
    NodeImpl *n = toImpl(pnode);
    InterruptSource &s = *n->source;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (n->state == NodeImpl::PendingAdd) {
        erasePending(s.pendingAdd, n);
        n->state = NodeImpl::Idle;
    }
    if (n->state == NodeImpl::Linked && s.active == 0) {
        ellDelete(&s.list, &n->node.node);
        n->state = NodeImpl::Idle;
    }
    if (n->state != NodeImpl::Idle) {
        // A node already in PendingRemove is in the vector and must not be added a second time, or
        // applyPending would unlink it twice.
        if (n->state == NodeImpl::Linked) {
            s.pendingRemove.push_back(n);
            n->state = NodeImpl::PendingRemove;
        }
        // A delivering thread cannot wait here: active would not reach 0 until this same thread
        // calls interruptEnd.
        if (s.isDeliverer(std::this_thread::get_id())) {
            // Freed from within a delivery: the last interruptEnd deletes it.
            n->freeWhenUnlinked = true;
            return asynSuccess;
        }
        // While this is above 0, threads not already delivering wait in interruptStart, so active
        // can fall to 0. applyPending then sets the node to Idle.
        ++s.waiters;
        s.cond.wait(lock, [n] { return n->state == NodeImpl::Idle; });
        --s.waiters;
        // Wakes the threads held in interruptStart, which look at waiters again.
        s.cond.notify_all();
    }
    // Must come before deleteNodes, which locks the same mutex and may delete the source that
    // contains it.
    lock.unlock();
    std::vector<NodeImpl *> one{n};
    deleteNodes(one);
    return asynSuccess;
}

// Gives a caller without an interrupt source a list it can still walk, with no entries.
ELLLIST *emptyList()
{
    static ELLLIST list = ELLLIST_INIT;
    return &list;
}

// Hands out the list itself, not a copy; it does not change until the matching interruptEnd.
// Several threads may deliver at the same time.
asynStatus interruptStart(void *pasynPvt, ELLLIST **plist)
{
    if (!pasynPvt) {
        if (plist)
            *plist = emptyList();
        return asynError;
    }
    InterruptSource &s = *toSource(pasynPvt);
    std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(s.mutex);
    // A nested delivery must not wait: the waiter needs active to reach 0, which needs this thread
    // to finish its outer delivery.
    if (!s.isDeliverer(self))
        s.cond.wait(lock, [&s] { return s.waiters == 0; });
    ++s.active;
    s.deliverers.push_back(self);
    if (plist)
        *plist = &s.list;
    return asynSuccess;
}

// Must be called in the thread that called interruptStart, once for each start.
asynStatus interruptEnd(void *pasynPvt)
{
    if (!pasynPvt)
        return asynError;
    InterruptSource &s = *toSource(pasynPvt);
    std::vector<NodeImpl *> toDelete;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        auto it = std::find(s.deliverers.begin(), s.deliverers.end(), std::this_thread::get_id());
        if (it == s.deliverers.end() || s.active == 0)
            return asynError; // no delivery of this thread to end
        s.deliverers.erase(it);
        // With threads A and B delivering, active is 2. A node removed now stays listed when A
        // ends (1) and is unlinked when B ends (0).
        if (--s.active == 0) {
            s.applyPending(toDelete);
            s.cond.notify_all();
        }
    }
    // s is not touched after this: deleting the nodes may delete it.
    deleteNodes(toDelete);
    return asynSuccess;
}

// Filled by position, so the order must match the members of asynManager. Several functions share
// a signature, such as addInterruptUser and removeInterruptUser, and the compiler would accept
// them swapped.
asynManager managerTable = {
    report,
    createAsynUser,
    duplicateAsynUser,
    freeAsynUser,
    isMultiDevice,
    connectDevice,
    disconnect,
    getAddr,
    getPortName,
    lockPort,
    unlockPort,
    registerInterruptSource,
    getInterruptPvt,
    createInterruptNode,
    freeInterruptNode,
    addInterruptUser,
    removeInterruptUser,
    interruptStart,
    interruptEnd,
};

} // namespace

extern "C" {
asynManager *pasynManager = &managerTable;
}

namespace asynPlatform {

// Returns false if the name is taken, leaving the first registration as it was.
bool registerPort(const char *portName, asynPortDriver *pDriver, int asynFlags)
{
    Manager &m = manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    return m.ports.emplace(portName ? portName : "", PortEntry{pDriver, asynFlags}).second;
}

void unregisterPort(const char *portName, asynPortDriver *pDriver)
{
    Manager &m = manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto p = m.ports.find(portName ? portName : "");
    // The driver is compared as well, so a port refused as a duplicate cannot remove the one that
    // holds the name.
    if (p != m.ports.end() && p->second.driver == pDriver)
        m.ports.erase(p);
}

asynPortDriver *findPort(const char *portName)
{
    if (!portName)
        return nullptr;
    Manager &m = manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto p = m.ports.find(portName);
    return p == m.ports.end() ? nullptr : p->second.driver;
}

// Gives up the port's hold. The source goes now if no nodes are left, otherwise with the last of
// them.
void releaseInterruptSource(void *pasynPvt)
{
    if (pasynPvt)
        dropHold(toSource(pasynPvt));
}

void setErrorMessage(asynUser *pasynUser, const char *format, ...)
{
    if (!pasynUser || !pasynUser->errorMessage || pasynUser->errorMessageSize <= 0)
        return;
    va_list args;
    va_start(args, format);
    // Longer text is cut to fit and still terminated: a buffer of 256 takes at most 255
    // characters.
    std::vsnprintf(pasynUser->errorMessage, static_cast<size_t>(pasynUser->errorMessageSize),
                   format, args);
    va_end(args);
}

} // namespace asynPlatform
