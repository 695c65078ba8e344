/*
 * Gives code outside a driver typed access to one parameter of a port, found by port name, address
 * and parameter name. The base constructor looks up the driver, checks that it has the interface
 * and turns the parameter name into the reason kept in pasynUser_. Reads and writes then go
 * through request, which holds the port lock around a direct call on the driver. Interrupt
 * callbacks use a second asynUser and a node on the driver's list for that interface; one client
 * holds at most one such registration.
 */
#include "asynPortClient.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "asynPortDriver.h"
#include "epicsGuard.h"

namespace {

// Turns an interface name into its mask bit by comparing the text. An unknown name gives 0, which
// matches no port, so the constructor rejects it.
int interfaceMask(const char *type)
{
    static const struct {
        const char *type;
        int mask;
    } masks[] = {
        {asynInt32Type, asynInt32Mask},
        {asynFloat64Type, asynFloat64Mask},
        {asynOctetType, asynOctetMask},
        {asynInt16ArrayType, asynInt16ArrayMask},
        {asynInt32ArrayType, asynInt32ArrayMask},
        {asynFloat64ArrayType, asynFloat64ArrayMask},
        {asynGenericPointerType, asynGenericPointerMask},
    };
    for (const auto &m : masks)
        if (!std::strcmp(m.type, type))
            return m.mask;
    return 0;
}

// Lets the base class keep a plain void (*)(void *) and still delete the interrupt structure as
// its real type.
template <class T> void deleteAs(void *p)
{
    delete static_cast<T *>(p);
}

/* The address an interrupt client is matched with: 0 on a port with one address. */
int interruptAddr(asynPortDriver *pDriver, int addr)
{
    // deliverTo compares addresses exactly, so the client has to register under the number the
    // driver delivers with. Address 3 stays 3 on a multi-device port but becomes 0 on a port
    // without that flag; -1 becomes 0 on both.
    if (!(pDriver->getAsynFlags() & ASYN_MULTIDEVICE) || addr < 0)
        return 0;
    return addr;
}

/* Runs one request with the port lock held and a cleared error message. */
template <class F> asynStatus request(asynPortDriver *pDriver, asynUser *pasynUser, F &&f)
{
    // An old message must not outlive its request: after a success getErrorMessage would still
    // return it.
    if (pasynUser->errorMessage && pasynUser->errorMessageSize > 0)
        pasynUser->errorMessage[0] = '\0';
    // Held until f has returned, so the driver method and the callbacks it runs see the port
    // locked.
    epicsGuard<asynPortDriver> guard(*pDriver);
    return f();
}

} // namespace

asynPortClient::asynPortClient(const char *portName, int addr, const char *asynInterfaceType,
                               const char *drvInfo, double timeout)
    : pasynUser_(nullptr), pasynUserInterrupt_(nullptr), pDriver_(nullptr),
      portName_(portName ? portName : ""), drvInfo_(drvInfo ? drvInfo : ""),
      interfaceType_(asynInterfaceType ? asynInterfaceType : ""), addr_(addr), pNode_(nullptr),
      pInterrupt_(nullptr), interruptDeleter_(nullptr)
{
    // findAsynPortDriver returns an asynPortDriver pointer as void *, so the cast back must name
    // exactly that class.
    pDriver_ = static_cast<asynPortDriver *>(findAsynPortDriver(portName_.c_str()));
    if (!pDriver_)
        throw std::runtime_error("asynPortClient: no port named \"" + portName_ + "\"");
    // Checked before an asynUser exists, so this throw has nothing to free.
    if (!(pDriver_->getInterfaceMask() & interfaceMask(interfaceType_.c_str())))
        throw std::runtime_error("asynPortClient: port " + portName_ + " has no " +
                                 interfaceType_ + " interface");
    pasynUser_ = pasynManager->createAsynUser(nullptr, nullptr);
    pasynUser_->timeout = timeout;
    pasynManager->connectDevice(pasynUser_, portName_.c_str(), addr);
    asynStatus status;
    {
        epicsGuard<asynPortDriver> guard(*pDriver_);
        // Stores the parameter's index in pasynUser_->reason, which the later requests hand to the
        // driver to pick the parameter.
        status = pDriver_->drvUserCreate(pasynUser_, drvInfo_.c_str(), nullptr, nullptr);
    }
    if (status != asynSuccess) {
        // The destructor does not run for an object whose constructor throws, so the asynUser is
        // freed here.
        pasynManager->freeAsynUser(pasynUser_);
        pasynUser_ = nullptr;
        throw std::runtime_error("asynPortClient: port " + portName_ + " has no parameter \"" +
                                 drvInfo_ + "\"");
    }
    // Duplicated only after drvUserCreate, because deliverTo matches clients by this user's
    // reason. A separate user keeps the status and time stamp written during a delivery out of the
    // one used for requests.
    pasynUserInterrupt_ = pasynManager->duplicateAsynUser(pasynUser_, nullptr, nullptr);
}

asynPortClient::~asynPortClient()
{
    // Comes first because removing the node still needs pasynUserInterrupt_.
    cancelInterruptUser();
    pasynManager->freeAsynUser(pasynUserInterrupt_);
    pasynManager->freeAsynUser(pasynUser_);
}

const char *asynPortClient::getPortName() const
{
    return portName_.c_str();
}

int asynPortClient::getAddr() const
{
    return addr_;
}

int asynPortClient::getReason() const
{
    return pasynUser_->reason;
}

const char *asynPortClient::getDrvInfo() const
{
    return drvInfo_.c_str();
}

asynPortDriver *asynPortClient::getPortDriver() const
{
    return pDriver_;
}

// Points into the asynUser's own buffer, so the text lasts until the next request clears it or the
// client is destroyed.
const char *asynPortClient::getErrorMessage() const
{
    return pasynUser_->errorMessage ? pasynUser_->errorMessage : "";
}

void asynPortClient::cancelInterruptUser()
{
    // Nothing registered: the destructor and registerInterrupt can call this without checking.
    if (!pNode_)
        return;
    pasynManager->removeInterruptUser(pasynUserInterrupt_, pNode_);
    pasynManager->freeInterruptNode(pasynUserInterrupt_, pNode_); // waits for a delivery
    // Deleted only after the node is gone, since a running delivery may still be reading the
    // structure.
    interruptDeleter_(pInterrupt_);
    pNode_ = nullptr;
    pInterrupt_ = nullptr;
    interruptDeleter_ = nullptr;
}

// Takes ownership of pInterrupt in both outcomes: it is deleted at once when the port has no list,
// otherwise by cancelInterruptUser. An earlier registration is dropped first, so a new callback
// replaces the old one, even when the new registration then fails.
asynStatus asynPortClient::registerInterrupt(void *pasynPvt, void *pInterrupt,
                                             void (*deleter)(void *))
{
    cancelInterruptUser();
    if (!pasynPvt) {
        deleter(pInterrupt);
        return asynError; // the port offers no interrupts on this interface
    }
    pNode_ = pasynManager->createInterruptNode(pasynPvt);
    // Filled in before the node joins the list, because a delivery on another thread may read it
    // from then on.
    pNode_->drvPvt = pInterrupt;
    pInterrupt_ = pInterrupt;
    interruptDeleter_ = deleter;
    return pasynManager->addInterruptUser(pasynUserInterrupt_, pNode_);
}

/* Each interface: the constructor names the interface, registerInterruptUser builds
 * that interface's interrupt structure. */
#define SORAN_CLIENT_INTERRUPT(Client, Interrupt, Callback, pvtMember)                              \
    asynStatus Client::registerInterruptUser(Callback pCallback, void *userPvt)                    \
    {                                                                                              \
        Interrupt *p = new Interrupt;                                                              \
        p->pasynUser = pasynUserInterrupt_;                                                        \
        p->addr = interruptAddr(pDriver_, getAddr());                                              \
        p->callback = pCallback;                                                                   \
        p->userPvt = userPvt;                                                                      \
        return registerInterrupt(pDriver_->getAsynStdInterfaces()->pvtMember, p,                   \
                                 &deleteAs<Interrupt>);                                            \
    }

// The structure named here must be the one deliverTo uses for the same list member. Both sides go
// through void *, so a mismatched pair would compile and then misread the client's data.
SORAN_CLIENT_INTERRUPT(asynInt32Client, asynInt32Interrupt, interruptCallbackInt32,
                       int32InterruptPvt)
SORAN_CLIENT_INTERRUPT(asynFloat64Client, asynFloat64Interrupt, interruptCallbackFloat64,
                       float64InterruptPvt)
SORAN_CLIENT_INTERRUPT(asynOctetClient, asynOctetInterrupt, interruptCallbackOctet,
                       octetInterruptPvt)
SORAN_CLIENT_INTERRUPT(asynInt16ArrayClient, asynInt16ArrayInterrupt, interruptCallbackInt16Array,
                       int16ArrayInterruptPvt)
SORAN_CLIENT_INTERRUPT(asynInt32ArrayClient, asynInt32ArrayInterrupt, interruptCallbackInt32Array,
                       int32ArrayInterruptPvt)
SORAN_CLIENT_INTERRUPT(asynFloat64ArrayClient, asynFloat64ArrayInterrupt,
                       interruptCallbackFloat64Array, float64ArrayInterruptPvt)
SORAN_CLIENT_INTERRUPT(asynGenericPointerClient, asynGenericPointerInterrupt,
                       interruptCallbackGenericPointer, genericPointerInterruptPvt)

#undef SORAN_CLIENT_INTERRUPT

asynInt32Client::asynInt32Client(const char *portName, int addr, const char *drvInfo,
                                 double timeout)
    : asynPortClient(portName, addr, asynInt32Type, drvInfo, timeout)
{
}

asynStatus asynInt32Client::read(epicsInt32 *value)
{
    return request(pDriver_, pasynUser_, [&] { return pDriver_->readInt32(pasynUser_, value); });
}

// The base driver stores the value and runs the interrupt callbacks before it returns, so they run
// on the calling thread with the port lock held.
asynStatus asynInt32Client::write(epicsInt32 value)
{
    return request(pDriver_, pasynUser_, [&] { return pDriver_->writeInt32(pasynUser_, value); });
}

asynStatus asynInt32Client::getBounds(epicsInt32 *low, epicsInt32 *high)
{
    return request(pDriver_, pasynUser_,
                   [&] { return pDriver_->getBounds(pasynUser_, low, high); });
}

asynFloat64Client::asynFloat64Client(const char *portName, int addr, const char *drvInfo,
                                     double timeout)
    : asynPortClient(portName, addr, asynFloat64Type, drvInfo, timeout)
{
}

asynStatus asynFloat64Client::read(epicsFloat64 *value)
{
    return request(pDriver_, pasynUser_, [&] { return pDriver_->readFloat64(pasynUser_, value); });
}

asynStatus asynFloat64Client::write(epicsFloat64 value)
{
    return request(pDriver_, pasynUser_, [&] { return pDriver_->writeFloat64(pasynUser_, value); });
}

asynOctetClient::asynOctetClient(const char *portName, int addr, const char *drvInfo,
                                 double timeout)
    : asynPortClient(portName, addr, asynOctetType, drvInfo, timeout)
{
}

// Copies up to bufferLen characters and stops at a terminator: the seven bytes "abc\0xyz" are sent
// as "abc" with length 3. A null buffer is sent as an empty string.
asynStatus asynOctetClient::write(const char *buffer, size_t bufferLen, size_t *nActual)
{
    // The driver reads a terminated string.
    std::string value(buffer ? buffer : "", buffer ? strnlen(buffer, bufferLen) : 0);
    // The driver may return before it sets the count, for instance on a bad address; the caller
    // then gets 0.
    size_t n = 0;
    asynStatus status = request(pDriver_, pasynUser_, [&] {
        return pDriver_->writeOctet(pasynUser_, value.c_str(), value.size(), &n);
    });
    if (nActual)
        *nActual = n;
    return status;
}

asynStatus asynOctetClient::read(char *buffer, size_t bufferLen, size_t *nActual, int *eomReason)
{
    // As in write, these defaults are what the caller sees when the driver fails early. The buffer
    // may then be unchanged, so the status must be checked before the text is used.
    size_t n = 0;
    int eom = 0;
    asynStatus status = request(pDriver_, pasynUser_, [&] {
        return pDriver_->readOctet(pasynUser_, buffer, bufferLen, &n, &eom);
    });
    if (nActual)
        *nActual = n;
    if (eomReason)
        *eomReason = eom;
    return status;
}

asynInt16ArrayClient::asynInt16ArrayClient(const char *portName, int addr, const char *drvInfo,
                                           double timeout)
    : asynPortClient(portName, addr, asynInt16ArrayType, drvInfo, timeout)
{
}

// The base driver refuses array requests with asynError and leaves value and nIn as they were; a
// useful answer needs a driver that implements the method.
asynStatus asynInt16ArrayClient::read(epicsInt16 *value, size_t nElements, size_t *nIn)
{
    return request(pDriver_, pasynUser_,
                   [&] { return pDriver_->readInt16Array(pasynUser_, value, nElements, nIn); });
}

asynStatus asynInt16ArrayClient::write(epicsInt16 *value, size_t nElements)
{
    return request(pDriver_, pasynUser_,
                   [&] { return pDriver_->writeInt16Array(pasynUser_, value, nElements); });
}

asynInt32ArrayClient::asynInt32ArrayClient(const char *portName, int addr, const char *drvInfo,
                                           double timeout)
    : asynPortClient(portName, addr, asynInt32ArrayType, drvInfo, timeout)
{
}

asynStatus asynInt32ArrayClient::read(epicsInt32 *value, size_t nElements, size_t *nIn)
{
    return request(pDriver_, pasynUser_,
                   [&] { return pDriver_->readInt32Array(pasynUser_, value, nElements, nIn); });
}

asynStatus asynInt32ArrayClient::write(epicsInt32 *value, size_t nElements)
{
    return request(pDriver_, pasynUser_,
                   [&] { return pDriver_->writeInt32Array(pasynUser_, value, nElements); });
}

asynFloat64ArrayClient::asynFloat64ArrayClient(const char *portName, int addr, const char *drvInfo,
                                               double timeout)
    : asynPortClient(portName, addr, asynFloat64ArrayType, drvInfo, timeout)
{
}

asynStatus asynFloat64ArrayClient::read(epicsFloat64 *value, size_t nElements, size_t *nIn)
{
    return request(pDriver_, pasynUser_,
                   [&] { return pDriver_->readFloat64Array(pasynUser_, value, nElements, nIn); });
}

asynStatus asynFloat64ArrayClient::write(epicsFloat64 *value, size_t nElements)
{
    return request(pDriver_, pasynUser_,
                   [&] { return pDriver_->writeFloat64Array(pasynUser_, value, nElements); });
}

asynGenericPointerClient::asynGenericPointerClient(const char *portName, int addr,
                                                   const char *drvInfo, double timeout)
    : asynPortClient(portName, addr, asynGenericPointerType, drvInfo, timeout)
{
}

// The pointer goes to the driver as it is; nothing here copies or frees what it refers to.
asynStatus asynGenericPointerClient::read(void *pointer)
{
    return request(pDriver_, pasynUser_,
                   [&] { return pDriver_->readGenericPointer(pasynUser_, pointer); });
}

asynStatus asynGenericPointerClient::write(void *pointer)
{
    return request(pDriver_, pasynUser_,
                   [&] { return pDriver_->writeGenericPointer(pasynUser_, pointer); });
}
