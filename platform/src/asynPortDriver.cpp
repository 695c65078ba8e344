/*
 * Implements a port as a set of parameter lists, one per address, with a cached value, status and
 * alarm for each parameter. createParam hands out indices, drvUserCreate turns a name into such an
 * index, and that index travels as pasynUser->reason in requests and deliveries. Setters store a
 * value and mark it changed; callParamCallbacks later delivers the changed ones to the interrupt
 * clients with the same reason and address. Array and pointer data skip the lists and go straight
 * out through the doCallbacks methods. Apart from lock, unlock and tryLock nothing here touches
 * the mutex, so callers must hold the port lock around the rest.
 */
#include "asynPortDriver.h"

#include <cstring>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "asynManagerPrivate.h"
#include "errlog.h"

namespace {

// One parameter in one list. The type decides which of ival, dval and sval is in use; array and
// pointer types have no stored value.
struct Param {
    std::string name;
    asynParamType type = asynParamNotDefined;
    // False until the first successful set; until then reads return asynParamUndefined and nothing
    // is delivered.
    bool defined = false;
    // Set when the value, status or alarm differs from before, cleared by callParamCallbacks.
    bool changed = false;
    // Status and alarms travel with deliveries. They do not alter what readInt32 and the other
    // reads return.
    asynStatus status = asynSuccess;
    int alarmStatus = 0;
    int alarmSeverity = 0;
    epicsInt32 ival = 0;
    double dval = 0.0;
    std::string sval;
};

/* A deque keeps each parameter (and its name) in place as the list grows. */
typedef std::deque<Param> ParamList;

const char *typeName(asynParamType type)
{
    switch (type) {
    case asynParamNotDefined: return "asynParamNotDefined";
    case asynParamInt32: return "asynInt32";
    case asynParamInt64: return "asynInt64";
    case asynParamUInt32Digital: return "asynUInt32Digital";
    case asynParamFloat64: return "asynFloat64";
    case asynParamOctet: return "asynOctet";
    case asynParamInt8Array: return "asynInt8Array";
    case asynParamInt16Array: return "asynInt16Array";
    case asynParamInt32Array: return "asynInt32Array";
    case asynParamInt64Array: return "asynInt64Array";
    case asynParamFloat32Array: return "asynFloat32Array";
    case asynParamFloat64Array: return "asynFloat64Array";
    case asynParamGenericPointer: return "asynGenericPointer";
    }
    // Reached for a value that is none of the enumerators, which a cast integer can be.
    return "unknown";
}

// Ties an interface's mask bit and name to its two fields in asynStandardInterfaces. The pointers
// to members let the constructor and destructor handle the interfaces in one loop.
struct InterfaceSource {
    int mask;
    const char *type;
    int asynStandardInterfaces::*canInterrupt;
    void *asynStandardInterfaces::*pvt;
};

// An interface needs a row here to get an interrupt list; a bit in interruptMask without a row
// creates none.
const InterfaceSource interfaceSources[] = {
    {asynInt32Mask, asynInt32Type, &asynStandardInterfaces::int32CanInterrupt,
     &asynStandardInterfaces::int32InterruptPvt},
    {asynFloat64Mask, asynFloat64Type, &asynStandardInterfaces::float64CanInterrupt,
     &asynStandardInterfaces::float64InterruptPvt},
    {asynOctetMask, asynOctetType, &asynStandardInterfaces::octetCanInterrupt,
     &asynStandardInterfaces::octetInterruptPvt},
    {asynInt16ArrayMask, asynInt16ArrayType, &asynStandardInterfaces::int16ArrayCanInterrupt,
     &asynStandardInterfaces::int16ArrayInterruptPvt},
    {asynInt32ArrayMask, asynInt32ArrayType, &asynStandardInterfaces::int32ArrayCanInterrupt,
     &asynStandardInterfaces::int32ArrayInterruptPvt},
    {asynFloat64ArrayMask, asynFloat64ArrayType, &asynStandardInterfaces::float64ArrayCanInterrupt,
     &asynStandardInterfaces::float64ArrayInterruptPvt},
    {asynGenericPointerMask, asynGenericPointerType,
     &asynStandardInterfaces::genericPointerCanInterrupt,
     &asynStandardInterfaces::genericPointerInterruptPvt},
};

/*
 * Walks an interrupt list and calls deliver(pInterrupt) for every client with this
 * reason and address. A callback that throws is logged; the walk goes on.
 */
template <class Interrupt, class Deliver>
void deliverTo(void *pasynPvt, int reason, int addr, const char *portName, Deliver &&deliver)
{
    // The list pointer is null when the driver did not ask for interrupts on this interface.
    if (!pasynPvt)
        return;
    ELLLIST *plist;
    // Must be paired with interruptEnd below. Callbacks run in between, which is why their
    // exceptions are caught inside the loop: one that escaped would skip interruptEnd.
    pasynManager->interruptStart(pasynPvt, &plist);
    for (interruptNode *pnode = (interruptNode *)ellFirst(plist); pnode;
         pnode = (interruptNode *)ellNext(&pnode->node)) {
        // The template argument has to be the type the client stored for this list, as void *
        // carries no check.
        Interrupt *pInterrupt = static_cast<Interrupt *>(pnode->drvPvt);
        // Reason and address must both match exactly: a client on parameter 5 at address 0 gets
        // nothing from a delivery for parameter 5 at address 1.
        if (!pInterrupt || pInterrupt->pasynUser->reason != reason || pInterrupt->addr != addr)
            continue;
        try {
            deliver(pInterrupt);
        } catch (const std::exception &e) {
            errlogPrintf("port %s: interrupt callback for parameter %d failed: %s\n", portName,
                         reason, e.what());
        } catch (...) {
            errlogPrintf("port %s: interrupt callback for parameter %d failed\n", portName, reason);
        }
    }
    pasynManager->interruptEnd(pasynPvt);
}

} // namespace

// State behind the public class. Its helpers do the index and type checks for the parameter
// methods, so those need no checks of their own.
struct asynPortDriver::Impl {
    // portName points into this string, so it must not change after construction.
    std::string name;
    // The position is the address. Sized once in the constructor and not resized later, so
    // pointers to parameters stay good.
    std::vector<ParamList> lists;
    int interfaceMask = 0;
    int interruptMask = 0;
    int asynFlags = 0;
    // False when the name was already taken; the destructor must then leave the registry entry
    // alone.
    bool registered = false;
    // One stamp for the whole port, not one per parameter. Zero until updateTimeStamp or
    // setTimeStamp is called.
    epicsTimeStamp timeStamp = {0, 0};

    /* The parameter, or 0 with *status set to asynParamBadIndex. */
    Param *find(int list, int index, asynStatus *status)
    {
        // Both ends are checked because the index often comes from pasynUser->reason, which the
        // caller controls.
        if (list < 0 || list >= static_cast<int>(lists.size()) || index < 0 ||
            index >= static_cast<int>(lists[list].size())) {
            *status = asynParamBadIndex;
            return nullptr;
        }
        *status = asynSuccess;
        return &lists[list][index];
    }

    /* Errors a caller should hear about: bad indices and wrong types. */
    void report(const char *function, asynStatus status, int list, int index)
    {
        // Undefined parameters are not logged: reading a value before it is first set is an
        // ordinary case, told by the status alone.
        if (status == asynParamBadIndex) {
            errlogPrintf("%s: port=%s: no parameter %d in list %d\n", function, name.c_str(), index,
                         list);
        } else if (status == asynParamWrongType) {
            // A wrong type is found only after the lookup worked, so indexing the lists again is
            // within bounds.
            errlogPrintf("%s: port=%s: parameter %d (%s) in list %d is of type %s\n", function,
                         name.c_str(), index, lists[list][index].name.c_str(), list,
                         typeName(lists[list][index].type));
        }
    }

    /* The parameter if it exists and has the type; reports the error otherwise. */
    Param *typed(const char *function, int list, int index, asynParamType type, asynStatus *status)
    {
        Param *p = find(list, index, status);
        if (p && p->type != type) {
            *status = asynParamWrongType;
            // Callers test the pointer alone; *status tells them why it is null.
            p = nullptr;
        }
        if (!p)
            report(function, *status, list, index);
        return p;
    }

    /* Sets one of a parameter's status fields, marking it changed when it differs. */
    template <typename T>
    asynStatus setField(int list, int index, T Param::*field, T value)
    {
        asynStatus status;
        Param *p = find(list, index, &status);
        // A differing field marks the parameter changed, so its value goes out again with the new
        // status or alarm even though the value is the same. A bad index is returned without a log
        // line, unlike in typed.
        if (p && p->*field != value) {
            p->*field = value;
            p->changed = true;
        }
        return status;
    }

    // Leaves *value alone when the index is bad.
    template <typename T>
    asynStatus getField(int list, int index, T Param::*field, T *value)
    {
        asynStatus status;
        Param *p = find(list, index, &status);
        if (p)
            *value = p->*field;
        return status;
    }
};

asynPortDriver::asynPortDriver(const char *portNameIn, int maxAddrIn, int interfaceMask,
                               int interruptMask, int asynFlags, int, int, int)
    : portName(nullptr), maxAddr(maxAddrIn < 1 ? 1 : maxAddrIn), pasynUserSelf(nullptr),
      asynStdInterfaces(), impl_(new Impl)
{
    impl_->name = portNameIn ? portNameIn : "";
    // For an empty name this is the address of the terminator, so portName is a valid string in
    // that case too.
    portName = &impl_->name[0];
    // maxAddr was raised to at least 1, so list 0 exists and the methods without a list argument
    // have something to work on.
    impl_->lists.resize(static_cast<size_t>(maxAddr));
    // These two interfaces are reported whether or not the caller asked for them.
    impl_->interfaceMask = interfaceMask | asynCommonMask | asynDrvUserMask;
    impl_->interruptMask = interruptMask;
    impl_->asynFlags = asynFlags;

    impl_->registered = asynPlatform::registerPort(portName, this, asynFlags);
    // The object can still be used through a direct pointer, but a lookup by name finds the port
    // that came first.
    if (!impl_->registered)
        errlogPrintf("asynPortDriver: port %s is already registered; this one is not\n", portName);

    for (const InterfaceSource &s : interfaceSources) {
        if (!(interruptMask & s.mask))
            continue;
        asynInterface iface = {s.type, nullptr, this};
        void *pvt = nullptr;
        pasynManager->registerInterruptSource(portName, &iface, &pvt);
        // Clients read this pointer to register and deliverTo walks the list behind it. Interfaces
        // not asked for keep the null set by the initializer list.
        asynStdInterfaces.*(s.pvt) = pvt;
        asynStdInterfaces.*(s.canInterrupt) = 1;
    }

    pasynUserSelf = pasynManager->createAsynUser(nullptr, nullptr);
    // Connecting by name would reach the other port if this one did not get the name.
    if (impl_->registered)
        pasynManager->connectDevice(pasynUserSelf, portName, 0);
}

asynPortDriver::~asynPortDriver()
{
    // Done first so that a lookup by name no longer hands out a driver being torn down. portName
    // is still readable, as impl_ is destroyed after this body.
    if (impl_->registered)
        asynPlatform::unregisterPort(portName, this);
    pasynManager->freeAsynUser(pasynUserSelf);
    for (const InterfaceSource &s : interfaceSources) {
        // Clients may outlive the driver: the list stays until their nodes are freed, so they can
        // still cancel their interrupts.
        asynPlatform::releaseInterruptSource(asynStdInterfaces.*(s.pvt));
        asynStdInterfaces.*(s.pvt) = nullptr;
    }
}

// Together with unlock this is what epicsGuard calls, so a guard can be made directly on the
// driver.
asynStatus asynPortDriver::lock()
{
    mutex_.lock();
    return asynSuccess;
}

asynStatus asynPortDriver::unlock()
{
    mutex_.unlock();
    return asynSuccess;
}

// Does not wait. After true the caller owes one unlock, after false none.
bool asynPortDriver::tryLock()
{
    return mutex_.tryLock();
}

// Turns the user's address into a list number for the read and write methods. *address is written
// only on success.
asynStatus asynPortDriver::getAddress(asynUser *pasynUser, int *address)
{
    int addr = 0;
    if (pasynManager->getAddr(pasynUser, &addr) != asynSuccess || addr < 0)
        addr = 0; // one-address ports and users not connected through the manager
    // With maxAddr 4 the addresses 0 to 3 pass and 4 is refused.
    if (addr > maxAddr - 1) {
        asynPlatform::setErrorMessage(pasynUser, "%s: port=%s invalid address=%d, max=%d",
                                      __func__, portName, addr, maxAddr - 1);
        return asynError;
    }
    *address = addr;
    return asynSuccess;
}

// Answers from the stored value; a driver that must ask its hardware does so in an override or
// keeps the parameter up to date itself.
asynStatus asynPortDriver::readInt32(asynUser *pasynUser, epicsInt32 *value)
{
    int addr;
    asynStatus status = getAddress(pasynUser, &addr);
    if (status != asynSuccess)
        return status;
    // The address picks the list and the reason the parameter within it. A bad index or wrong type
    // is logged by the getter as well as written to the user's message.
    status = getIntegerParam(addr, pasynUser->reason, value);
    pasynUser->timestamp = impl_->timeStamp;
    if (status != asynSuccess)
        asynPlatform::setErrorMessage(pasynUser, "%s: port=%s, parameter %d, status=%d", __func__,
                                      portName, pasynUser->reason, status);
    return status;
}

// Stores the value and tells the interrupt clients before returning. Writing the value already
// stored marks nothing changed, so it causes no callback by itself.
asynStatus asynPortDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    int addr;
    asynStatus status = getAddress(pasynUser, &addr);
    if (status != asynSuccess)
        return status;
    status = setIntegerParam(addr, pasynUser->reason, value);
    // Delivers whatever is pending in this list, not just the parameter written. Values an
    // override set beforehand therefore go out here too.
    callParamCallbacks(addr, addr);
    if (status != asynSuccess)
        asynPlatform::setErrorMessage(pasynUser, "%s: port=%s, parameter %d, status=%d", __func__,
                                      portName, pasynUser->reason, status);
    return status;
}

asynStatus asynPortDriver::getBounds(asynUser *, epicsInt32 *low, epicsInt32 *high)
{
    // 0 and 0: no conversion limits.
    *low = 0;
    *high = 0;
    return asynSuccess;
}

asynStatus asynPortDriver::readFloat64(asynUser *pasynUser, epicsFloat64 *value)
{
    int addr;
    asynStatus status = getAddress(pasynUser, &addr);
    if (status != asynSuccess)
        return status;
    // As in readInt32, an undefined parameter gives an error status and leaves *value untouched.
    status = getDoubleParam(addr, pasynUser->reason, value);
    pasynUser->timestamp = impl_->timeStamp;
    if (status != asynSuccess)
        asynPlatform::setErrorMessage(pasynUser, "%s: port=%s, parameter %d, status=%d", __func__,
                                      portName, pasynUser->reason, status);
    return status;
}

// Same steps as writeInt32, for parameters of type asynParamFloat64.
asynStatus asynPortDriver::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    int addr;
    asynStatus status = getAddress(pasynUser, &addr);
    if (status != asynSuccess)
        return status;
    status = setDoubleParam(addr, pasynUser->reason, value);
    callParamCallbacks(addr, addr);
    if (status != asynSuccess)
        asynPlatform::setErrorMessage(pasynUser, "%s: port=%s, parameter %d, status=%d", __func__,
                                      portName, pasynUser->reason, status);
    return status;
}

asynStatus asynPortDriver::readOctet(asynUser *pasynUser, char *value, size_t maxChars,
                                     size_t *nActual, int *eomReason)
{
    int addr;
    asynStatus status = getAddress(pasynUser, &addr);
    if (status != asynSuccess)
        return status;
    // At least one character is needed for the terminator, and the getter takes an int, so a
    // larger size would not survive the cast below.
    if (maxChars < 1 || maxChars > static_cast<size_t>(0x7fffffff))
        return asynError;
    status = getStringParam(addr, pasynUser->reason, static_cast<int>(maxChars), value);
    pasynUser->timestamp = impl_->timeStamp;
    if (status != asynSuccess) {
        asynPlatform::setErrorMessage(pasynUser, "%s: port=%s, parameter %d, status=%d", __func__,
                                      portName, pasynUser->reason, status);
        return status;
    }
    // Counts what was copied, without the terminator. With "hello" stored and maxChars 4, value is
    // "hel" and the count is 3; the cut is not reported as an error.
    if (nActual)
        *nActual = std::strlen(value);
    if (eomReason)
        *eomReason = ASYN_EOM_END;
    return asynSuccess;
}

asynStatus asynPortDriver::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                      size_t *nActual)
{
    int addr;
    asynStatus status = getAddress(pasynUser, &addr);
    if (status != asynSuccess)
        return status;
    // Reads value up to its terminator and does not use maxChars as a limit, so callers must pass
    // a terminated string, as asynOctetClient::write does. Null is stored as an empty string.
    status = setStringParam(addr, pasynUser->reason, value);
    callParamCallbacks(addr, addr);
    if (status != asynSuccess)
        asynPlatform::setErrorMessage(pasynUser, "%s: port=%s, parameter %d, status=%d", __func__,
                                      portName, pasynUser->reason, status);
    if (nActual)
        *nActual = maxChars;
    return status;
}

namespace {
// Common answer of the array and pointer methods. The caller passes its own __func__ so that the
// message names the method that was asked for; buffers and counts stay untouched.
asynStatus notImplemented(asynUser *pasynUser, const char *function, const char *portName)
{
    asynPlatform::setErrorMessage(pasynUser, "%s: port=%s, parameter %d: not implemented", function,
                                  portName, pasynUser->reason);
    return asynError;
}
} // namespace

// The parameter lists hold no array data, so there is nothing to answer from. A driver with arrays
// supplies its own version of this and the methods below.
asynStatus asynPortDriver::readInt16Array(asynUser *pasynUser, epicsInt16 *, size_t, size_t *)
{
    return notImplemented(pasynUser, __func__, portName);
}

asynStatus asynPortDriver::writeInt16Array(asynUser *pasynUser, epicsInt16 *, size_t)
{
    return notImplemented(pasynUser, __func__, portName);
}

asynStatus asynPortDriver::readInt32Array(asynUser *pasynUser, epicsInt32 *, size_t, size_t *)
{
    return notImplemented(pasynUser, __func__, portName);
}

asynStatus asynPortDriver::writeInt32Array(asynUser *pasynUser, epicsInt32 *, size_t)
{
    return notImplemented(pasynUser, __func__, portName);
}

asynStatus asynPortDriver::readFloat64Array(asynUser *pasynUser, epicsFloat64 *, size_t, size_t *)
{
    return notImplemented(pasynUser, __func__, portName);
}

asynStatus asynPortDriver::writeFloat64Array(asynUser *pasynUser, epicsFloat64 *, size_t)
{
    return notImplemented(pasynUser, __func__, portName);
}

asynStatus asynPortDriver::readGenericPointer(asynUser *pasynUser, void *)
{
    return notImplemented(pasynUser, __func__, portName);
}

asynStatus asynPortDriver::writeGenericPointer(asynUser *pasynUser, void *)
{
    return notImplemented(pasynUser, __func__, portName);
}

// Resolves a parameter name for a new user. It must run before that user's first request, since
// reads and writes take the parameter from the reason set here.
asynStatus asynPortDriver::drvUserCreate(asynUser *pasynUser, const char *drvInfo,
                                         const char **pptypeName, size_t *psize)
{
    int index;
    // Searches list 0 whatever the user's address. That suffices for parameters made by the
    // createParam without a list argument, which gives a name the same index in every list.
    asynStatus status = findParam(drvInfo, &index);
    if (status != asynSuccess) {
        asynPlatform::setErrorMessage(pasynUser, "%s: port=%s, no parameter named %s", __func__,
                                      portName, drvInfo ? drvInfo : "");
        return status;
    }
    pasynUser->reason = index;
    // The name belongs to the driver and stays in place while it lives; the caller must not free
    // it.
    if (pptypeName)
        *pptypeName = impl_->lists[0][index].name.c_str();
    if (psize)
        *psize = sizeof(int);
    return asynSuccess;
}

// drvUserCreate allocates nothing for the user, so there is nothing to undo.
asynStatus asynPortDriver::drvUserDestroy(asynUser *)
{
    return asynSuccess;
}

// Details 0 prints these summary lines; 1 or more adds the parameters. The number shown is that of
// list 0.
void asynPortDriver::report(FILE *fp, int details)
{
    std::fprintf(fp, "Port: %s\n", portName);
    std::fprintf(fp, "  maxAddr: %d, parameters: %d, interfaceMask: 0x%x, interruptMask: 0x%x\n",
                 maxAddr, getNumParams(0), impl_->interfaceMask, impl_->interruptMask);
    if (details >= 1)
        reportParams(fp, details);
}

void asynPortDriver::reportParams(FILE *fp, int)
{
    for (size_t list = 0; list < impl_->lists.size(); ++list) {
        std::fprintf(fp, "Parameter list %zu\n", list);
        const ParamList &pl = impl_->lists[list];
        for (size_t i = 0; i < pl.size(); ++i) {
            const Param &p = pl[i];
            std::fprintf(fp, "Parameter %zu type=%s, name=%s, ", i, typeName(p.type), p.name.c_str());
            // The value fields still hold their initial contents here, which would look like real
            // data. Array and pointer parameters end up here too, as no setter defines them.
            if (!p.defined) {
                std::fprintf(fp, "value is undefined\n");
                continue;
            }
            switch (p.type) {
            case asynParamInt32:
                std::fprintf(fp, "value=%d, status=%d\n", p.ival, p.status);
                break;
            case asynParamFloat64:
                std::fprintf(fp, "value=%g, status=%d\n", p.dval, p.status);
                break;
            case asynParamOctet:
                std::fprintf(fp, "value=%s, status=%d\n", p.sval.c_str(), p.status);
                break;
            default:
                std::fprintf(fp, "status=%d\n", p.status);
                break;
            }
        }
    }
}

// Creates the parameter in every list under one index. Clients carry a single reason whatever
// their address, so the index has to agree across the lists.
asynStatus asynPortDriver::createParam(const char *name, asynParamType type, int *index)
{
    // If the name is already in list 0, *index still receives its index, so the caller can use it
    // despite the asynParamAlreadyExists status.
    asynStatus status = findParam(0, name, index);
    if (status == asynSuccess)
        return asynParamAlreadyExists;
    int first = -1;
    for (int list = 0; list < maxAddr; ++list) {
        int i;
        status = createParam(list, name, type, &i);
        if (status != asynSuccess)
            return status;
        // List 0 sets the index the others must match. If list 1 had been given an extra parameter
        // through the form with a list argument, a name could get 5 in list 0 and 6 in list 1, and
        // the call fails. Entries added up to that point remain.
        if (first < 0)
            first = i;
        else if (i != first) {
            errlogPrintf("%s: port=%s: parameter %s has index %d in list %d but %d in list 0\n",
                         __func__, portName, name, i, list, first);
            return asynError;
        }
    }
    *index = first;
    return asynSuccess;
}

asynStatus asynPortDriver::createParam(int list, const char *name, asynParamType type, int *index)
{
    if (list < 0 || list >= maxAddr)
        return asynParamBadIndex;
    if (!name)
        return asynError;
    // An existing name is left as it is, even if the type asked for differs, and *index is set to
    // its position.
    if (findParam(list, name, index) == asynSuccess)
        return asynParamAlreadyExists;
    ParamList &pl = impl_->lists[list];
    // Added at the end, so the index is the old length: the first parameter gets 0, the next 1.
    // Nothing removes parameters, so an index handed out stays valid.
    pl.emplace_back();
    pl.back().name = name;
    pl.back().type = type;
    *index = static_cast<int>(pl.size()) - 1;
    return asynSuccess;
}

// Here and below, the forms without a list argument work on list 0.
asynStatus asynPortDriver::findParam(const char *name, int *index)
{
    return findParam(0, name, index);
}

// Compares names in order, case included, and leaves *index alone when nothing matches. The cost
// grows with the list, so look a name up once and keep the index.
asynStatus asynPortDriver::findParam(int list, const char *name, int *index)
{
    if (list < 0 || list >= maxAddr)
        return asynParamBadIndex;
    if (!name)
        return asynParamNotFound;
    const ParamList &pl = impl_->lists[list];
    for (size_t i = 0; i < pl.size(); ++i) {
        if (pl[i].name == name) {
            *index = static_cast<int>(i);
            return asynSuccess;
        }
    }
    return asynParamNotFound;
}

asynStatus asynPortDriver::getParamName(int index, const char **name)
{
    return getParamName(0, index, name);
}

// The returned pointer is the driver's own string and lasts as long as the driver.
asynStatus asynPortDriver::getParamName(int list, int index, const char **name)
{
    asynStatus status;
    Param *p = impl_->find(list, index, &status);
    if (p)
        *name = p->name.c_str();
    return status;
}

asynStatus asynPortDriver::getParamType(int index, asynParamType *type)
{
    return getParamType(0, index, type);
}

asynStatus asynPortDriver::getParamType(int list, int index, asynParamType *type)
{
    asynStatus status;
    Param *p = impl_->find(list, index, &status);
    if (p)
        *type = p->type;
    return status;
}

asynStatus asynPortDriver::setParamStatus(int index, asynStatus status)
{
    return setParamStatus(0, index, status);
}

// Clients receive this as auxStatus at the next callParamCallbacks. A direct read does not report
// it; use getParamStatus for that.
asynStatus asynPortDriver::setParamStatus(int list, int index, asynStatus paramStatus)
{
    return impl_->setField(list, index, &Param::status, paramStatus);
}

asynStatus asynPortDriver::getParamStatus(int index, asynStatus *paramStatus)
{
    return getParamStatus(0, index, paramStatus);
}

asynStatus asynPortDriver::getParamStatus(int list, int index, asynStatus *paramStatus)
{
    return impl_->getField(list, index, &Param::status, paramStatus);
}

asynStatus asynPortDriver::setParamAlarmStatus(int index, int alarmStatus)
{
    return setParamAlarmStatus(0, index, alarmStatus);
}

// Copied into the client's pasynUser->alarmStatus on delivery. Alarm status and severity are
// stored separately, so set both before the callbacks run or clients may see a mixed pair.
asynStatus asynPortDriver::setParamAlarmStatus(int list, int index, int alarmStatus)
{
    return impl_->setField(list, index, &Param::alarmStatus, alarmStatus);
}

asynStatus asynPortDriver::getParamAlarmStatus(int index, int *alarmStatus)
{
    return getParamAlarmStatus(0, index, alarmStatus);
}

asynStatus asynPortDriver::getParamAlarmStatus(int list, int index, int *alarmStatus)
{
    return impl_->getField(list, index, &Param::alarmStatus, alarmStatus);
}

asynStatus asynPortDriver::setParamAlarmSeverity(int index, int severity)
{
    return setParamAlarmSeverity(0, index, severity);
}

// As with the alarm status, a new severity alone is enough to have the value delivered again.
asynStatus asynPortDriver::setParamAlarmSeverity(int list, int index, int severity)
{
    return impl_->setField(list, index, &Param::alarmSeverity, severity);
}

asynStatus asynPortDriver::getParamAlarmSeverity(int index, int *severity)
{
    return getParamAlarmSeverity(0, index, severity);
}

asynStatus asynPortDriver::getParamAlarmSeverity(int list, int index, int *severity)
{
    return impl_->getField(list, index, &Param::alarmSeverity, severity);
}

asynStatus asynPortDriver::setIntegerParam(int index, int value)
{
    return setIntegerParam(0, index, value);
}

// Stores the value and marks it for delivery, but calls no one; that is left to callParamCallbacks
// so that several parameters can be set first.
asynStatus asynPortDriver::setIntegerParam(int list, int index, int value)
{
    asynStatus status;
    Param *p = impl_->typed(__func__, list, index, asynParamInt32, &status);
    if (!p)
        return status;
    // The test of defined matters for a first value of 0: ival already holds 0, yet clients have
    // not been told.
    if (!p->defined || p->ival != value) {
        p->defined = true;
        p->ival = value;
        // Stays set until the next callParamCallbacks. Going from 0 to 5 and back to 0 in between
        // gives one delivery, with the value 0.
        p->changed = true;
    }
    return asynSuccess;
}

asynStatus asynPortDriver::setDoubleParam(int index, double value)
{
    return setDoubleParam(0, index, value);
}

// Works like setIntegerParam. Since 0.0 and -0.0 compare equal, a change of sign on zero is
// neither stored nor delivered.
asynStatus asynPortDriver::setDoubleParam(int list, int index, double value)
{
    asynStatus status;
    Param *p = impl_->typed(__func__, list, index, asynParamFloat64, &status);
    if (!p)
        return status;
    // A NaN never equals the stored value, so it is always delivered.
    if (!p->defined || !(p->dval == value)) {
        p->defined = true;
        p->dval = value;
        p->changed = true;
    }
    return asynSuccess;
}

asynStatus asynPortDriver::setStringParam(int index, const char *value)
{
    return setStringParam(0, index, value);
}

asynStatus asynPortDriver::setStringParam(int list, int index, const char *value)
{
    asynStatus status;
    Param *p = impl_->typed(__func__, list, index, asynParamOctet, &status);
    if (!p)
        return status;
    // Must precede the comparison below, which cannot take a null pointer.
    if (!value)
        value = "";
    if (!p->defined || p->sval != value) {
        p->defined = true;
        p->sval = value;
        p->changed = true;
    }
    return asynSuccess;
}

// Passes through a C string, so text after an embedded zero character is dropped: "ab\0cd" is
// stored as "ab".
asynStatus asynPortDriver::setStringParam(int index, const std::string &value)
{
    return setStringParam(0, index, value.c_str());
}

asynStatus asynPortDriver::setStringParam(int list, int index, const std::string &value)
{
    return setStringParam(list, index, value.c_str());
}

asynStatus asynPortDriver::getIntegerParam(int index, epicsInt32 *value)
{
    return getIntegerParam(0, index, value);
}

// *value is written only on success, so a default the caller put there survives an undefined
// parameter or a bad index.
asynStatus asynPortDriver::getIntegerParam(int list, int index, epicsInt32 *value)
{
    asynStatus status;
    Param *p = impl_->typed(__func__, list, index, asynParamInt32, &status);
    if (!p)
        return status;
    if (!p->defined)
        return asynParamUndefined;
    *value = p->ival;
    return asynSuccess;
}

asynStatus asynPortDriver::getDoubleParam(int index, double *value)
{
    return getDoubleParam(0, index, value);
}

asynStatus asynPortDriver::getDoubleParam(int list, int index, double *value)
{
    asynStatus status;
    Param *p = impl_->typed(__func__, list, index, asynParamFloat64, &status);
    if (!p)
        return status;
    if (!p->defined)
        return asynParamUndefined;
    *value = p->dval;
    return asynSuccess;
}

asynStatus asynPortDriver::getStringParam(int index, int maxChars, char *value)
{
    return getStringParam(0, index, maxChars, value);
}

// Copies into a caller's buffer of maxChars bytes, terminator included. Text that does not fit is
// cut and the call still succeeds.
asynStatus asynPortDriver::getStringParam(int list, int index, int maxChars, char *value)
{
    asynStatus status;
    Param *p = impl_->typed(__func__, list, index, asynParamOctet, &status);
    if (!p)
        return status;
    if (!p->defined)
        return asynParamUndefined;
    if (maxChars < 1 || !value)
        return asynError;
    // One byte is kept for the terminator: with maxChars 4, n is at most 3.
    size_t n = p->sval.size();
    if (n > static_cast<size_t>(maxChars - 1))
        n = static_cast<size_t>(maxChars - 1);
    std::memcpy(value, p->sval.data(), n);
    value[n] = '\0';
    return asynSuccess;
}

asynStatus asynPortDriver::getStringParam(int index, std::string &value)
{
    return getStringParam(0, index, value);
}

// Returns the whole string; use this form where a cut must not happen.
asynStatus asynPortDriver::getStringParam(int list, int index, std::string &value)
{
    asynStatus status;
    Param *p = impl_->typed(__func__, list, index, asynParamOctet, &status);
    if (!p)
        return status;
    if (!p->defined)
        return asynParamUndefined;
    value = p->sval;
    return asynSuccess;
}

// Covers address 0 alone. Changes made in other lists stay pending until they are flushed with
// their own address.
asynStatus asynPortDriver::callParamCallbacks()
{
    return callParamCallbacks(0, 0);
}

asynStatus asynPortDriver::callParamCallbacks(int addr)
{
    return callParamCallbacks(addr, addr);
}

// Delivers the pending changes of one list in index order. The list chooses the parameters and
// addr chooses the clients; they are usually the same number, as in the form above. A second call
// with nothing set in between delivers nothing.
asynStatus asynPortDriver::callParamCallbacks(int list, int addr)
{
    if (list < 0 || list >= maxAddr)
        return asynParamBadIndex;
    // Indices rather than references: a callback may create parameters.
    for (size_t i = 0; i < impl_->lists[list].size(); ++i) {
        Param &p = impl_->lists[list][i];
        if (!p.changed)
            continue;
        // Cleared before the callbacks, so that a set made by a callback is not lost. A parameter
        // further down the list goes out in this same pass; this one or an earlier one waits for
        // the next call.
        p.changed = false;
        // A status set before the first value is not sent now, but it stays stored and goes out
        // with that value.
        if (!p.defined)
            continue;
        const int reason = static_cast<int>(i);
        // Copied before the callbacks start, since one of them may set this parameter again. The
        // clients of this pass then still get the same value, status and time.
        const asynStatus status = p.status;
        const int alarmStatus = p.alarmStatus;
        const int alarmSeverity = p.alarmSeverity;
        const epicsTimeStamp ts = impl_->timeStamp;
        // Fills in the client's own asynUser just before its callback, which finds status, alarms
        // and time there.
        auto stamp = [&](asynUser *u) {
            u->auxStatus = status;
            u->alarmStatus = alarmStatus;
            u->alarmSeverity = alarmSeverity;
            u->timestamp = ts;
        };
        switch (p.type) {
        case asynParamInt32: {
            const epicsInt32 value = p.ival;
            deliverTo<asynInt32Interrupt>(asynStdInterfaces.int32InterruptPvt, reason, addr,
                                          portName, [&](asynInt32Interrupt *pi) {
                                              stamp(pi->pasynUser);
                                              pi->callback(pi->userPvt, pi->pasynUser, value);
                                          });
            break;
        }
        case asynParamFloat64: {
            const double value = p.dval;
            deliverTo<asynFloat64Interrupt>(asynStdInterfaces.float64InterruptPvt, reason, addr,
                                            portName, [&](asynFloat64Interrupt *pi) {
                                                stamp(pi->pasynUser);
                                                pi->callback(pi->userPvt, pi->pasynUser, value);
                                            });
            break;
        }
        case asynParamOctet: {
            // Avoids copying the string when the port has no octet interrupts.
            if (!asynStdInterfaces.octetInterruptPvt)
                break;
            // The callback takes a writable pointer and may itself set the parameter, which could
            // move the stored text. The copy keeps both away from sval.
            std::string value = p.sval;
            deliverTo<asynOctetInterrupt>(asynStdInterfaces.octetInterruptPvt, reason, addr,
                                          portName, [&](asynOctetInterrupt *pi) {
                                              stamp(pi->pasynUser);
                                              // The length leaves out the terminator, and an empty
                                              // string still gives a valid pointer with length 0.
                                              pi->callback(pi->userPvt, pi->pasynUser, &value[0],
                                                           value.size(), ASYN_EOM_END);
                                          });
            break;
        }
        default:
            break;
        }
    }
    return asynSuccess;
}

// Sends an array straight to the clients of this reason and address. Nothing is stored or
// compared, so repeated calls with the same data deliver it again. The clients get the caller's
// buffer itself, one after another, so it must stay valid until this returns.
asynStatus asynPortDriver::doCallbacksInt16Array(epicsInt16 *value, size_t nElements, int reason,
                                                 int addr)
{
    const epicsTimeStamp ts = impl_->timeStamp;
    deliverTo<asynInt16ArrayInterrupt>(asynStdInterfaces.int16ArrayInterruptPvt, reason, addr,
                                       portName, [&](asynInt16ArrayInterrupt *pi) {
                                           // Overwrites what an earlier delivery left in the
                                           // client's user. The alarm fields are not touched here.
                                           pi->pasynUser->auxStatus = asynSuccess;
                                           pi->pasynUser->timestamp = ts;
                                           pi->callback(pi->userPvt, pi->pasynUser, value, nElements);
                                       });
    return asynSuccess;
}

asynStatus asynPortDriver::doCallbacksInt32Array(epicsInt32 *value, size_t nElements, int reason,
                                                 int addr)
{
    const epicsTimeStamp ts = impl_->timeStamp;
    deliverTo<asynInt32ArrayInterrupt>(asynStdInterfaces.int32ArrayInterruptPvt, reason, addr,
                                       portName, [&](asynInt32ArrayInterrupt *pi) {
                                           pi->pasynUser->auxStatus = asynSuccess;
                                           pi->pasynUser->timestamp = ts;
                                           pi->callback(pi->userPvt, pi->pasynUser, value, nElements);
                                       });
    // Success says nothing about the clients: it is returned with no one registered, or when a
    // callback threw and was logged.
    return asynSuccess;
}

asynStatus asynPortDriver::doCallbacksFloat64Array(epicsFloat64 *value, size_t nElements,
                                                   int reason, int addr)
{
    const epicsTimeStamp ts = impl_->timeStamp;
    deliverTo<asynFloat64ArrayInterrupt>(asynStdInterfaces.float64ArrayInterruptPvt, reason, addr,
                                         portName, [&](asynFloat64ArrayInterrupt *pi) {
                                             pi->pasynUser->auxStatus = asynSuccess;
                                             pi->pasynUser->timestamp = ts;
                                             pi->callback(pi->userPvt, pi->pasynUser, value,
                                                          nElements);
                                         });
    return asynSuccess;
}

// Hands on the pointer without looking at what it refers to or taking a hold on it. A client that
// wants to keep the object after its callback has to arrange that itself.
asynStatus asynPortDriver::doCallbacksGenericPointer(void *pointer, int reason, int addr)
{
    const epicsTimeStamp ts = impl_->timeStamp;
    deliverTo<asynGenericPointerInterrupt>(asynStdInterfaces.genericPointerInterruptPvt, reason,
                                           addr, portName, [&](asynGenericPointerInterrupt *pi) {
                                               pi->pasynUser->auxStatus = asynSuccess;
                                               pi->pasynUser->timestamp = ts;
                                               pi->callback(pi->userPvt, pi->pasynUser, pointer);
                                           });
    return asynSuccess;
}

// Sets the stamp that later reads and deliveries carry. Call it before callParamCallbacks or a
// doCallbacks method, as those copy the stamp when they start.
asynStatus asynPortDriver::updateTimeStamp()
{
    epicsTimeGetCurrent(&impl_->timeStamp);
    return asynSuccess;
}

asynStatus asynPortDriver::updateTimeStamp(epicsTimeStamp *pTimeStamp)
{
    epicsTimeGetCurrent(&impl_->timeStamp);
    // Null is allowed here, for callers that do not need the time back.
    if (pTimeStamp)
        *pTimeStamp = impl_->timeStamp;
    return asynSuccess;
}

asynStatus asynPortDriver::getTimeStamp(epicsTimeStamp *pTimeStamp)
{
    *pTimeStamp = impl_->timeStamp;
    return asynSuccess;
}

// Lets the driver use a time of its own, such as that of the acquisition, in place of the current
// time. It holds until the next update or set; pTimeStamp must not be null.
asynStatus asynPortDriver::setTimeStamp(const epicsTimeStamp *pTimeStamp)
{
    impl_->timeStamp = *pTimeStamp;
    return asynSuccess;
}

// Returns the driver's live structure, not a copy. The clients take their list pointer from it
// when they register.
asynStandardInterfaces *asynPortDriver::getAsynStdInterfaces()
{
    return &asynStdInterfaces;
}

// An unknown list counts as empty, so callers can loop up to this number without checking the list
// first.
int asynPortDriver::getNumParams(int list) const
{
    if (list < 0 || list >= static_cast<int>(impl_->lists.size()))
        return 0;
    return static_cast<int>(impl_->lists[list].size());
}

// Includes the common and drvUser bits the constructor added, so it can differ from the mask
// passed in.
int asynPortDriver::getInterfaceMask() const
{
    return impl_->interfaceMask;
}

int asynPortDriver::getInterruptMask() const
{
    return impl_->interruptMask;
}

// The client code tests ASYN_MULTIDEVICE in these flags to decide whether addresses count when
// matching interrupts.
int asynPortDriver::getAsynFlags() const
{
    return impl_->asynFlags;
}

// The pointer must be cast back to asynPortDriver first; going from void * directly to a derived
// class is not valid if the base sits at another offset. The caller does not own the driver.
void *findAsynPortDriver(const char *portName)
{
    return asynPlatform::findPort(portName);
}
