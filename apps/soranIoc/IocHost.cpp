/*
 * Gives the IOC shell direct access to the asyn port drivers of the process: writing, reading and
 * listing parameters, and waiting for frames. connect() builds a Port for a driver it hasn't met
 * and registers asyn clients, whose callbacks copy arrays and the frame counter into that Port
 * from the driver side. Scalars are read through asyn on demand, arrays from the last kept
 * delivery. Frame waits measure from a baseline that paramSet takes just before writing and a
 * finished wait moves on. _portsMutex guards the map of ports and each Port's dataMutex its
 * arrays, counter and baseline; commands drop the first before using a Port.
 */
#include "IocHost.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <NDPluginDriver.h>
#include <asynDriver.h>
#include <asynPortClient.h>
#include <asynPortDriver.h>
#include <epicsGuard.h>
#include <errlog.h>
#include <iocsh.h>

namespace soranIoc {

const double IocHost::defaultWaitTimeout = 10.0;
// An array of up to shownWhole elements is printed in full, a longer one by its first shownValues:
// 32 elements print as 32 values, 33 elements as 8 values and "...".
const size_t IocHost::shownValues = 8;
const size_t IocHost::shownWhole = 32;

/* One array client's target: the parameter's last array. */
struct IocHost::Slot {
    // Both pointers borrow from the owning Port. A Slot is allocated on its own because its
    // address is given to asyn as userPvt, and must not move when the slots vector grows.
    std::mutex *dataMutex;
    ArrayValue *value;
};

// A Port stays at one heap address from creation to destruction, since onArrayCounter receives it
// as userPvt and the slots point into it. The map owns it through a unique_ptr.
struct IocHost::Port {
    std::string name;
    // Borrowed, not owned. connect() compares this pointer with the driver now registered under
    // the name to notice that a port was replaced.
    asynPortDriver *driver = nullptr;
    NDPluginDriver *plugin = nullptr; /* set when the port is a plugin */
    int arrayCounter = -1;            /* ARRAY_COUNTER of a driver, -1 when none */

    std::mutex dataMutex; /* arrays, counter */
    std::condition_variable counterChanged;
    epicsInt32 counter = 0;
    // Also guarded by dataMutex once the Port is in the map. With 40 here, a wait for 5 frames
    // ends when the count reaches 45, even if some of the 5 came before the wait began.
    unsigned long baseline = 0; /* frames counted before the last write or wait */

    // Keyed by parameter index. It has to be a container that keeps its elements in place, as
    // std::map does, because the slots hold the addresses of the values.
    std::map<int, ArrayValue> arrays;
    std::vector<std::unique_ptr<Slot>> slots;
    std::unique_ptr<asynInt32Client> counterClient;
    std::vector<std::unique_ptr<asynPortClient>> clients; /* destroyed first */
    // Counts successful registrations, not parameters: one array parameter served by two
    // interfaces adds two.
    size_t arrayClients = 0;

    ~Port()
    {
        // Deliveries in progress end before the data they write goes.
        clients.clear();
        counterClient.reset();
    }
};

namespace {

const char *typeName(asynParamType type)
{
    switch (type) {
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
    case asynParamNotDefined: break;
    }
    return "undefined type";
}

const char *statusName(asynStatus status)
{
    switch (status) {
    case asynSuccess: return "asynSuccess";
    case asynTimeout: return "asynTimeout";
    case asynOverflow: return "asynOverflow";
    case asynError: return "asynError";
    case asynDisconnected: return "asynDisconnected";
    case asynDisabled: return "asynDisabled";
    case asynParamAlreadyExists: return "asynParamAlreadyExists";
    case asynParamNotFound: return "asynParamNotFound";
    case asynParamWrongType: return "asynParamWrongType";
    case asynParamBadIndex: return "asynParamBadIndex";
    case asynParamUndefined: return "asynParamUndefined";
    }
    return "unknown status";
}

// Decides how valueText gets a value: these types come from the last kept delivery, the others go
// to scalarText. asynGenericPointer counts as an array type, so such a parameter gets a slot in
// connect() too.
bool isArrayType(asynParamType type)
{
    return type == asynParamInt8Array || type == asynParamInt16Array ||
           type == asynParamInt32Array || type == asynParamInt64Array ||
           type == asynParamFloat32Array || type == asynParamFloat64Array ||
           type == asynParamGenericPointer;
}

std::string formatDouble(double v)
{
    char buf[64];
    // Six significant digits, so 1234567.0 becomes "1.23457e+06". The longest results are far
    // shorter than the buffer.
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

/* The whole text must be one integer of 32 bits (decimal, 0x hex or 0 octal). */
bool parseInt32(const char *text, epicsInt32 &out)
{
    // Empty text must be refused here: strtoll would convert nothing and leave end on the
    // terminator, which looks like a valid 0 to the test below.
    if (!text || !*text)
        return false;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old value would make
    // good text fail.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 0);
    // The value is parsed as long long so that the range test can see what doesn't fit:
    // "2147483648" parses but exceeds INT32_MAX. "12x" and "08" stop before the end of the text,
    // the latter because 8 is no octal digit.
    if (errno != 0 || !end || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<epicsInt32>(v);
    return true;
}

bool parseFloat64(const char *text, epicsFloat64 &out)
{
    if (!text || !*text)
        return false;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    // ERANGE refuses numbers such as "1e400". The words "inf" and "nan" are valid input to strtod
    // and pass as values.
    if (errno == ERANGE || !end || *end != '\0')
        return false;
    out = v;
    return true;
}

// Runs up over the life of the process and isn't reset by a new command. It is atomic so that
// failures() can read it without a lock.
std::atomic<int> g_failures(0);

// Adds one per message, not per command line: a paramGet with three unknown parameters counts
// three failures.
void fail(const char *command, const std::string &message)
{
    ++g_failures;
    errlogPrintf("%s: %s\n", command, message.c_str());
}

// Shared body of the three array callbacks. The store member and kind must belong together, since
// size() and at() pick the vector by kind. The data is copied under dataMutex, so a reader sees
// either the old array or the new one, not a mix, and the kept value doesn't depend on the
// driver's buffer after the callback returns.
template <class Value, class Store>
void keep(void *userPvt, asynUser *pasynUser, const Value *data, size_t n, ArrayValue::Kind kind,
          Store ArrayValue::*store)
{
    IocHost::Slot *slot = static_cast<IocHost::Slot *>(userPvt);
    std::lock_guard<std::mutex> guard(*slot->dataMutex);
    ArrayValue &v = *slot->value;
    // When a parameter is delivered through several interfaces, the latest delivery decides the
    // kind. The vectors of the other kinds keep their old contents, which size() and at() then
    // ignore.
    v.kind = kind;
    // assign() reuses the vector's room once it has seen the largest array.
    (v.*store).assign(data, data + n);
    v.timeStamp = pasynUser->timestamp;
    // Goes up even when the data is unchanged, so a caller of lastArray can tell a new delivery
    // from the one it already has.
    ++v.deliveries;
}

void onInt16Array(void *userPvt, asynUser *pasynUser, epicsInt16 *data, size_t n)
{
    keep(userPvt, pasynUser, data, n, ArrayValue::Int16, &ArrayValue::int16);
}

void onInt32Array(void *userPvt, asynUser *pasynUser, epicsInt32 *data, size_t n)
{
    keep(userPvt, pasynUser, data, n, ArrayValue::Int32, &ArrayValue::int32);
}

void onFloat64Array(void *userPvt, asynUser *pasynUser, epicsFloat64 *data, size_t n)
{
    keep(userPvt, pasynUser, data, n, ArrayValue::Float64, &ArrayValue::float64);
}

void onArrayCounter(void *userPvt, asynUser *, epicsInt32 value)
{
    IocHost::Port *port = static_cast<IocHost::Port *>(userPvt);
    {
        // The value is stored under the mutex that waitFrames holds while testing it; otherwise a
        // change between its test and its sleep could go unnoticed until the timeout.
        std::lock_guard<std::mutex> guard(port->dataMutex);
        port->counter = value;
    }
    // Notified after the lock is released, so that a woken waiter doesn't run straight into a held
    // mutex.
    port->counterChanged.notify_all();
}

/* Registers one waveform stand-in of the given interface for a parameter. */
template <class Client, class Callback>
void addArrayClient(IocHost::Port &port, const std::string &param, Callback callback, IocHost::Slot *slot)
{
    // The client belongs to the local pointer until registration succeeds. If asyn refuses, it is
    // dropped and not counted; an exception from its constructor goes up to connect(), which
    // reports it for that parameter.
    std::unique_ptr<Client> client(new Client(port.name.c_str(), 0, param.c_str()));
    if (client->registerInterruptUser(callback, slot) == asynSuccess) {
        port.clients.emplace_back(std::move(client));
        ++port.arrayClients;
    }
}

} // namespace

size_t ArrayValue::size() const
{
    switch (kind) {
    case Int16: return int16.size();
    case Int32: return int32.size();
    case Float64: return float64.size();
    case None: break;
    }
    return 0;
}

double ArrayValue::at(size_t i) const
{
    switch (kind) {
    // 16-bit elements are read as unsigned: a stored -1 comes out as 65535. 32-bit elements keep
    // their sign, and a double holds each of them exactly. An index past the end throws
    // std::out_of_range, except for kind None, which gives 0.0.
    case Int16: return static_cast<epicsUInt16>(int16.at(i));
    case Int32: return int32.at(i);
    case Float64: return float64.at(i);
    case None: break;
    }
    return 0.0;
}

// Gets the port names by having asynManager print its report into memory and cutting the name from
// the front of each port's line. If the memory stream can't be opened the list is empty, and
// connect() then adds nothing.
std::vector<std::string> registeredPorts()
{
    std::vector<std::string> names;
    char *text = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    if (!fp)
        return names;
    pasynManager->report(fp, 0, nullptr);
    // text and size are final only once the stream is flushed or closed, so this must come before
    // they are read. The buffer outlives the stream and is ours to free.
    std::fclose(fp);
    // One line per port: "NAME multiDevice:... canBlock:...".
    const std::string all(text ? text : "", size);
    std::free(text);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos)
            end = all.size();
        const std::string line = all.substr(pos, end - pos);
        // The last match is used, so a port name with spaces stays whole. A line starting "CAM1
        // multiDevice:" yields "CAM1"; lines without the tag, or with nothing before it, are
        // passed over.
        const size_t tag = line.rfind(" multiDevice:");
        if (tag != std::string::npos && tag > 0)
            names.push_back(line.substr(0, tag));
        // For a last line without a newline, end is the text's length, so pos goes past it and the
        // loop stops.
        pos = end + 1;
    }
    return names;
}

IocHost::IocHost() = default;

int IocHost::failures()
{
    return g_failures.load();
}

IocHost::~IocHost()
{
    disconnect();
}

IocHost &IocHost::instance()
{
    // Because the object isn't deleted, its destructor doesn't run at process exit. The clients
    // are dropped only if disconnect() is called.
    static IocHost *host = new IocHost; // lives until the process ends
    return *host;
}

// Can be called again at any time: ports already known with the same driver are skipped, and
// findPort relies on this to pick up ports created later. It returns the ports added by this call,
// so a repeat with nothing new gives 0.
int IocHost::connect()
{
    int connected = 0;
    for (const std::string &name : registeredPorts()) {
        asynPortDriver *driver = static_cast<asynPortDriver *>(findAsynPortDriver(name.c_str()));
        if (!driver)
            continue;
        // The old Port is moved out under the lock but destroyed after it. Its destructor ends
        // client deliveries, which may take a while, and other users of the map shouldn't wait for
        // that.
        std::unique_ptr<Port> stale;
        {
            std::lock_guard<std::mutex> guard(_portsMutex);
            auto known = _ports.find(name);
            if (known != _ports.end()) {
                if (known->second->driver == driver)
                    continue;
                // A new port under a name seen before: the old one has gone.
                stale = std::move(known->second);
                _ports.erase(known);
            }
        }
        stale.reset();
        std::unique_ptr<Port> port(new Port);
        port->name = name;
        port->driver = driver;
        // Null for a driver that isn't a plugin. This choice runs through the rest of the code:
        // plugins are counted by their processed arrays, other drivers by ARRAY_COUNTER.
        port->plugin = dynamic_cast<NDPluginDriver *>(driver);

        struct Param {
            int index;
            std::string name;
            asynParamType type;
        };
        std::vector<Param> params;
        {
            // The names are copied into params under the driver's lock, so that the lock isn't
            // held during the client registrations and reads below.
            epicsGuard<asynPortDriver> guard(*driver);
            const int n = driver->getNumParams(0);
            for (int i = 0; i < n; ++i) {
                const char *pname = nullptr;
                asynParamType type = asynParamNotDefined;
                if (driver->getParamName(i, &pname) != asynSuccess || !pname ||
                    driver->getParamType(i, &type) != asynSuccess)
                    continue;
                params.push_back({i, pname, type});
            }
        }
        // The mask describes the whole port, not one parameter. With the Int16 and Float64 bits
        // set, two array parameters lead to four registrations, and the two clients of one
        // parameter share its slot.
        const int mask = driver->getInterruptMask();
        for (const Param &p : params) {
            if (!port->plugin && p.name == "ARRAY_COUNTER" && p.type == asynParamInt32)
                port->arrayCounter = p.index;
            if (!isArrayType(p.type))
                continue;
            ArrayValue &value = port->arrays[p.index];
            port->slots.emplace_back(new Slot{&port->dataMutex, &value});
            Slot *slot = port->slots.back().get();
            // Caught per parameter, so one that can't be connected is reported and the others
            // still get their clients.
            try {
                if (mask & asynInt16ArrayMask)
                    addArrayClient<asynInt16ArrayClient>(*port, p.name, onInt16Array, slot);
                if (mask & asynInt32ArrayMask)
                    addArrayClient<asynInt32ArrayClient>(*port, p.name, onInt32Array, slot);
                if (mask & asynFloat64ArrayMask)
                    addArrayClient<asynFloat64ArrayClient>(*port, p.name, onFloat64Array, slot);
            } catch (const std::exception &e) {
                fail("iocInit", std::string("port ") + name + ", parameter " + p.name + ": " + e.what());
            }
        }
        if (port->arrayCounter >= 0) {
            try {
                port->counterClient.reset(new asynInt32Client(name.c_str(), 0, "ARRAY_COUNTER"));
                port->counterClient->registerInterruptUser(onArrayCounter, port.get());
                // This first read gives the counter and the baseline a value before any callback
                // has come, so frames from before the connection don't count towards a wait.
                epicsInt32 value = 0;
                if (port->counterClient->read(&value) == asynSuccess) {
                    std::lock_guard<std::mutex> guard(port->dataMutex);
                    port->counter = value;
                    port->baseline = static_cast<unsigned long>(value);
                }
            } catch (const std::exception &e) {
                fail("iocInit", std::string("port ") + name + ", ARRAY_COUNTER: " + e.what());
                // The port stays usable for reading and writing, but without this client
                // frameCount and waitFrames report that it counts no frames.
                port->counterClient.reset();
                port->arrayCounter = -1;
            }
        }
        if (port->plugin)
            port->baseline = port->plugin->getProcessedArrays();
        // The Port enters the map only when fully set up, so other threads don't find one half
        // built. That is also why the baseline could be set just above without dataMutex.
        std::lock_guard<std::mutex> guard(_portsMutex);
        _ports.emplace(name, std::move(port));
        ++connected;
    }
    return connected;
}

void IocHost::disconnect()
{
    std::map<std::string, std::unique_ptr<Port>> ports;
    {
        std::lock_guard<std::mutex> guard(_portsMutex);
        // The map is emptied under the lock and the Ports are destroyed outside it, as in
        // connect(). Pointers obtained from findPort end here. A second call finds an empty map
        // and does nothing.
        ports.swap(_ports);
    }
    ports.clear();
}

std::vector<std::string> IocHost::connectedPorts() const
{
    std::lock_guard<std::mutex> guard(_portsMutex);
    std::vector<std::string> names;
    for (const auto &p : _ports)
        names.push_back(p.first);
    return names;
}

size_t IocHost::arrayClientCount() const
{
    std::lock_guard<std::mutex> guard(_portsMutex);
    size_t n = 0;
    for (const auto &p : _ports)
        n += p.second->arrayClients;
    return n;
}

// Looks for new ports first, so a port created after iocInit is found as well. The result still
// belongs to the map: it ends with disconnect(), or when connect() finds another driver under the
// same name. A null return has already been reported through fail().
IocHost::Port *IocHost::findPort(const char *name, const char *command)
{
    if (!name || !*name) {
        fail(command, "no port named");
        return nullptr;
    }
    connect();
    std::lock_guard<std::mutex> guard(_portsMutex);
    auto p = _ports.find(name);
    if (p == _ports.end()) {
        fail(command, std::string("no port named \"") + name + "\"");
        return nullptr;
    }
    return p->second.get();
}

bool IocHost::findParam(Port &port, const char *param, const char *command, int &index)
{
    if (!param || !*param) {
        fail(command, "no parameter named");
        return false;
    }
    // On failure the message is already out and counted, so callers just return false.
    if (port.driver->findParam(param, &index) != asynSuccess) {
        fail(command, "port " + port.name + " has no parameter \"" + param + "\"");
        return false;
    }
    return true;
}

void IocHost::takeBaselines()
{
    // The pointers are collected first because frameCount locks _portsMutex itself, and locking a
    // std::mutex twice in one thread would deadlock.
    std::vector<Port *> ports;
    {
        std::lock_guard<std::mutex> guard(_portsMutex);
        for (auto &p : _ports)
            ports.push_back(p.second.get());
    }
    for (Port *p : ports) {
        unsigned long count = 0;
        std::string error;
        // A port that can't be counted keeps its old baseline; the error is dropped, since a port
        // without ARRAY_COUNTER is no failure of the write.
        if (frameCount(p->name.c_str(), count, error)) {
            std::lock_guard<std::mutex> guard(p->dataMutex);
            p->baseline = count;
        }
    }
}

// Looks only among the ports already connected and leaves reporting to the caller through error.
// count is written only on success.
bool IocHost::frameCount(const char *portName, unsigned long &count, std::string &error)
{
    Port *port = nullptr;
    {
        std::lock_guard<std::mutex> guard(_portsMutex);
        auto p = _ports.find(portName ? portName : "");
        if (p != _ports.end())
            port = p->second.get();
    }
    if (!port) {
        error = std::string("no port named \"") + (portName ? portName : "") + "\"";
        return false;
    }
    if (port->plugin) {
        count = port->plugin->getProcessedArrays();
        return true;
    }
    if (!port->counterClient) {
        error = "port " + port->name + " counts no frames (no ARRAY_COUNTER)";
        return false;
    }
    epicsInt32 value = 0;
    const asynStatus status = port->counterClient->read(&value);
    if (status != asynSuccess) {
        error = "port " + port->name + ": reading ARRAY_COUNTER failed (" + statusName(status) + ")";
        return false;
    }
    // Going through the unsigned 32-bit type stops sign extension where unsigned long has 64 bits:
    // a counter of -1 becomes 4294967295, not a value near 2^64.
    count = static_cast<unsigned long>(static_cast<epicsUInt32>(value));
    return true;
}

bool IocHost::paramSet(const char *portName, const char *param, const char *value)
{
    static const char *command = "paramSet";
    Port *port = findPort(portName, command);
    int index = 0;
    if (!port || !findParam(*port, param, command, index))
        return false;
    asynParamType type = asynParamNotDefined;
    port->driver->getParamType(index, &type);
    const std::string what = port->name + " " + param;
    try {
        asynStatus status = asynSuccess;
        // Taken from the client inside each branch, because the client is gone by the time the
        // status is checked.
        std::string message;
        if (type == asynParamInt32) {
            epicsInt32 v = 0;
            // Parsed before anything else happens, so bad text leaves the parameter and the
            // baselines untouched.
            if (!parseInt32(value, v)) {
                fail(command, std::string("\"") + (value ? value : "") + "\" is not a 32-bit integer; " +
                                  what + " is asynInt32");
                return false;
            }
            asynInt32Client client(portName, 0, param);
            // Must come right before the write, and for all ports, because the write may start
            // frames that run through several of them. If a plugin stands at 40 and the write
            // sends 5 frames, a later waitFrames for 5 aims at 45 and succeeds even if they have
            // already passed.
            takeBaselines();
            status = client.write(v);
            message = client.getErrorMessage();
        } else if (type == asynParamFloat64) {
            epicsFloat64 v = 0.0;
            if (!parseFloat64(value, v)) {
                fail(command, std::string("\"") + (value ? value : "") + "\" is not a number; " + what +
                                  " is asynFloat64");
                return false;
            }
            asynFloat64Client client(portName, 0, param);
            takeBaselines();
            status = client.write(v);
            message = client.getErrorMessage();
        } else if (type == asynParamOctet) {
            const char *text = value ? value : "";
            asynOctetClient client(portName, 0, param);
            takeBaselines();
            size_t nActual = 0;
            // The terminating NUL is sent too: "abc" goes out as 4 bytes, and a missing value as
            // the single byte of an empty string.
            status = client.write(text, std::strlen(text) + 1, &nActual);
            message = client.getErrorMessage();
        } else {
            fail(command, what + " is " + typeName(type) +
                              "; only asynInt32, asynFloat64 and asynOctet parameters are written here");
            return false;
        }
        if (status != asynSuccess) {
            fail(command, "writing " + what + " failed: " + statusName(status) +
                              (message.empty() ? "" : " (" + message + ")"));
            return false;
        }
    } catch (const std::exception &e) {
        fail(command, e.what());
        return false;
    }
    return true;
}

// Reads through an asyn client of the matching type, so the request goes the way any other asyn
// client's would. True means that text can be shown, which includes "undefined" and the note for
// types not read here; false comes with error filled in.
bool IocHost::scalarText(Port &port, int index, std::string &text, std::string &error)
{
    const char *name = nullptr;
    asynParamType type = asynParamNotDefined;
    port.driver->getParamName(index, &name);
    port.driver->getParamType(index, &type);
    asynStatus status = asynSuccess;
    std::string message;
    if (type == asynParamInt32) {
        asynInt32Client client(port.name.c_str(), 0, name);
        epicsInt32 v = 0;
        status = client.read(&v);
        message = client.getErrorMessage();
        if (status == asynSuccess)
            text = std::to_string(v);
    } else if (type == asynParamFloat64) {
        asynFloat64Client client(port.name.c_str(), 0, name);
        epicsFloat64 v = 0.0;
        status = client.read(&v);
        message = client.getErrorMessage();
        if (status == asynSuccess)
            text = formatDouble(v);
    } else if (type == asynParamOctet) {
        asynOctetClient client(port.name.c_str(), 0, name);
        std::vector<char> buf(4096, '\0');
        size_t nActual = 0;
        int eom = 0;
        status = client.read(buf.data(), buf.size(), &nActual, &eom);
        message = client.getErrorMessage();
        // The buffer is taken as a C string, so the text shown ends at the first NUL byte whatever
        // nActual says.
        if (status == asynSuccess)
            text = std::string("\"") + buf.data() + "\"";
    } else {
        text = std::string("(") + typeName(type) + " is not read here)";
        return true;
    }
    // A parameter that has not been set yet is an ordinary state, so paramReport can list it
    // without counting it as an error.
    if (status == asynParamUndefined) {
        text = "undefined";
        return true;
    }
    if (status != asynSuccess) {
        error = std::string("reading ") + port.name + " " + name + " failed: " + statusName(status) +
                (message.empty() ? "" : " (" + message + ")");
        return false;
    }
    return true;
}

bool IocHost::arrayText(Port &port, int index, std::string &text)
{
    // Held while the text is built, so a delivery can't replace the array halfway; a callback for
    // this port waits meanwhile.
    std::lock_guard<std::mutex> guard(port.dataMutex);
    auto a = port.arrays.find(index);
    if (a == port.arrays.end() || a->second.kind == ArrayValue::None) {
        text = "undefined";
        return true;
    }
    const ArrayValue &v = a->second;
    const size_t n = v.size();
    text = "[" + std::to_string(n) + "]";
    const size_t shown = n <= shownWhole ? n : shownValues;
    // Integers go through long long to print in full: 1234567 stays "1234567", where formatDouble
    // would round it to "1.23457e+06".
    for (size_t i = 0; i < shown; ++i)
        text += " " + (v.kind == ArrayValue::Float64 ? formatDouble(v.at(i))
                                                     : std::to_string(static_cast<long long>(v.at(i))));
    if (n > shown)
        text += " ...";
    return true;
}

// Doesn't call fail() itself, so each caller decides what an error means: paramGet reports and
// counts it, paramReport prints it in the row.
bool IocHost::valueText(const char *portName, const char *param, std::string &text, std::string &error)
{
    Port *port = nullptr;
    {
        std::lock_guard<std::mutex> guard(_portsMutex);
        auto p = _ports.find(portName ? portName : "");
        if (p != _ports.end())
            port = p->second.get();
    }
    if (!port) {
        error = std::string("no port named \"") + (portName ? portName : "") + "\"";
        return false;
    }
    int index = 0;
    if (!param || port->driver->findParam(param, &index) != asynSuccess) {
        error = "port " + port->name + " has no parameter \"" + (param ? param : "") + "\"";
        return false;
    }
    asynParamType type = asynParamNotDefined;
    port->driver->getParamType(index, &type);
    try {
        // No request goes to the driver for an array: the text shows the last delivery, or
        // "undefined" if there is none.
        if (isArrayType(type))
            return arrayText(*port, index, text);
        return scalarText(*port, index, text, error);
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

// Hands out a full copy made under the lock, so the caller can use it while new arrays arrive. On
// false, value is left as it was and nothing is reported.
bool IocHost::lastArray(const char *portName, const char *param, ArrayValue &value)
{
    Port *port = nullptr;
    {
        std::lock_guard<std::mutex> guard(_portsMutex);
        auto p = _ports.find(portName ? portName : "");
        if (p != _ports.end())
            port = p->second.get();
    }
    int index = 0;
    if (!port || !param || port->driver->findParam(param, &index) != asynSuccess)
        return false;
    std::lock_guard<std::mutex> guard(port->dataMutex);
    auto a = port->arrays.find(index);
    if (a == port->arrays.end() || a->second.kind == ArrayValue::None)
        return false;
    value = a->second;
    return true;
}

bool IocHost::paramGet(const char *portName, const char *param)
{
    static const char *command = "paramGet";
    Port *port = findPort(portName, command);
    int index = 0;
    if (!port || !findParam(*port, param, command, index))
        return false;
    std::string text, error;
    if (!valueText(portName, param, text, error)) {
        fail(command, error);
        return false;
    }
    std::printf("%s = %s\n", param, text.c_str());
    // Flushed at once so that the line doesn't sit in a buffer when stdout is a pipe or a file.
    std::fflush(stdout);
    return true;
}

bool IocHost::paramReport(const char *portName)
{
    static const char *command = "paramReport";
    Port *port = findPort(portName, command);
    if (!port)
        return false;
    const int n = port->driver->getNumParams(0);
    std::printf("%s: %d parameters\n", port->name.c_str(), n);
    std::printf("%5s  %-32s %-19s %s\n", "index", "drvInfo", "type", "value");
    // A value that can't be read turns the result false but doesn't end the listing, and it isn't
    // added to the failure count.
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        const char *name = nullptr;
        asynParamType type = asynParamNotDefined;
        if (port->driver->getParamName(i, &name) != asynSuccess || !name)
            continue;
        port->driver->getParamType(i, &type);
        std::string text, error;
        if (!valueText(portName, name, text, error)) {
            text = "error: " + error;
            ok = false;
        }
        std::printf("%5d  %-32s %-19s %s\n", i, name, typeName(type), text.c_str());
    }
    std::fflush(stdout);
    return ok;
}

bool IocHost::waitFrames(const char *portName, int count, double timeout)
{
    static const char *command = "waitFrames";
    Port *port = findPort(portName, command);
    if (!port)
        return false;
    if (count < 1) {
        fail(command, "the frame count must be 1 or more, not " + std::to_string(count));
        return false;
    }
    // Written as a negated test so that NaN gets the default as well as zero and negative values.
    // An omitted shell argument arrives as 0.
    if (!(timeout > 0.0))
        timeout = defaultWaitTimeout;
    unsigned long baseline = 0;
    {
        std::lock_guard<std::mutex> guard(port->dataMutex);
        baseline = port->baseline;
    }
    // Counted from the baseline, not from now, so frames that came between the write and this call
    // are included.
    const unsigned long target = baseline + static_cast<unsigned long>(count);
    unsigned long now = 0;
    bool reached = false;
    if (port->plugin) {
        reached = port->plugin->waitForProcessedArrays(target, timeout);
        now = port->plugin->getProcessedArrays();
    } else if (port->counterClient) {
        std::unique_lock<std::mutex> lock(port->dataMutex);
        // The condition is tested before sleeping, so a target already reached returns at once.
        // The lock is released during the sleep, which lets onArrayCounter store new values.
        reached = port->counterChanged.wait_for(
            lock, std::chrono::duration<double>(timeout),
            [&] { return static_cast<unsigned long>(static_cast<epicsUInt32>(port->counter)) >= target; });
        now = static_cast<unsigned long>(static_cast<epicsUInt32>(port->counter));
    } else {
        fail(command, "port " + port->name + " counts no frames (no ARRAY_COUNTER)");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(port->dataMutex);
        // Moved on after a timeout too. If the target was 45 and the count now stands at 47, the
        // next wait starts from 47 and the two extra frames don't count towards it.
        port->baseline = now;
    }
    if (!reached) {
        // A counter that was set back can be below the baseline, and the unsigned subtraction
        // would then wrap to a huge number: baseline 40 and count 3 give 0 seen.
        const unsigned long seen = now > baseline ? now - baseline : 0;
        fail(command, "port " + port->name + " went through " + std::to_string(seen) + " of " +
                          std::to_string(count) + " frames within " + formatDouble(timeout) + " s");
        return false;
    }
    return true;
}

// Works in two passes: first acquisition is stopped on the drivers, then the plugins are waited
// for. In the other order a running driver could give an idle plugin new frames. The timeout goes
// to each plugin in turn and isn't shared, so the whole call can take longer than one timeout.
void IocHost::stopAcquisition(double timeout)
{
    connect();
    std::vector<Port *> ports;
    {
        std::lock_guard<std::mutex> guard(_portsMutex);
        for (auto &p : _ports)
            ports.push_back(p.second.get());
    }
    for (Port *p : ports) {
        int index = 0;
        asynParamType type = asynParamNotDefined;
        // Plugins are left to the second pass, and ports without an asynInt32 ACQUIRE parameter
        // have nothing to stop.
        if (p->plugin || p->driver->findParam("ACQUIRE", &index) != asynSuccess ||
            p->driver->getParamType(index, &type) != asynSuccess || type != asynParamInt32)
            continue;
        try {
            asynInt32Client client(p->name.c_str(), 0, "ACQUIRE");
            epicsInt32 acquiring = 0;
            // Writes only when acquisition is on, so an idle driver doesn't get a needless stop
            // command.
            if (client.read(&acquiring) == asynSuccess && acquiring)
                client.write(0);
        } catch (const std::exception &e) {
            fail("exit", std::string("stopping ") + p->name + ": " + e.what());
        }
    }
    for (Port *p : ports)
        if (p->plugin)
            p->plugin->waitForIdle(timeout);
}

/* ---- IOC shell commands ---- */

namespace {

// The shell keeps pointers to these definitions, so they must last as long as the process, as
// objects at namespace scope do. The number in each iocshFuncDef has to match the length of its
// argument array.
const iocshArg portArg = {"port", iocshArgString};
const iocshArg paramArg = {"param", iocshArgString};
const iocshArg valueArg = {"value", iocshArgString};
const iocshArg countArg = {"frames", iocshArgInt};
const iocshArg timeoutArg = {"timeout", iocshArgDouble};

const iocshArg *const paramSetArgs[] = {&portArg, &paramArg, &valueArg};
const iocshFuncDef paramSetDef = {"paramSet", 3, paramSetArgs};
// Takes the rest of the command line, so it has to be the last argument.
const iocshArg paramsArg = {"param...", iocshArgArgv};
const iocshArg *const paramGetArgs[] = {&portArg, &paramsArg};
const iocshFuncDef paramGetDef = {"paramGet", 2, paramGetArgs};
const iocshArg *const paramReportArgs[] = {&portArg};
const iocshFuncDef paramReportDef = {"paramReport", 1, paramReportArgs};
const iocshArg *const waitFramesArgs[] = {&portArg, &countArg, &timeoutArg};
const iocshFuncDef waitFramesDef = {"waitFrames", 3, waitFramesArgs};
const iocshFuncDef iocInitDef = {"iocInit", 0, nullptr};

/* Runs a command body; nothing escapes into the shell. */
template <class F> void guarded(const char *command, F &&body)
{
    try {
        body();
    } catch (const std::exception &e) {
        // An exception counts as a failure of the command, just like an error it reports itself.
        fail(command, e.what());
    }
}

void paramSetCall(const iocshArgBuf *args)
{
    // An omitted argument arrives as a null sval; findPort, findParam and the parsers check for
    // that.
    guarded("paramSet", [&] { IocHost::instance().paramSet(args[0].sval, args[1].sval, args[2].sval); });
}

void paramGetCall(const iocshArgBuf *args)
{
    guarded("paramGet", [&] {
        const int ac = args[1].aval.ac;
        char **av = args[1].aval.av;
        // The argument vector starts one word before the first parameter: "paramGet CAM1 A B"
        // gives ac 3 with CAM1 at index 0. Below 2 no parameter was given, and the call with null
        // lets paramGet report that.
        if (ac < 2) {
            IocHost::instance().paramGet(args[0].sval, nullptr);
            return;
        }
        for (int i = 1; i < ac; ++i)
            IocHost::instance().paramGet(args[0].sval, av[i]);
    });
}

void paramReportCall(const iocshArgBuf *args)
{
    guarded("paramReport", [&] { IocHost::instance().paramReport(args[0].sval); });
}

void waitFramesCall(const iocshArgBuf *args)
{
    guarded("waitFrames",
            [&] { IocHost::instance().waitFrames(args[0].sval, args[1].ival, args[2].dval); });
}

void iocInitCall(const iocshArgBuf *)
{
    guarded("iocInit", [&] {
        IocHost &host = IocHost::instance();
        host.connect();
        std::string names;
        // Lists the ports connected so far, not just those this call added, so repeating iocInit
        // shows the complete state.
        for (const std::string &n : host.connectedPorts())
            names += (names.empty() ? "" : ", ") + n;
        std::printf("iocInit: records connected to %s (%zu array clients)\n",
                    names.empty() ? "no port" : names.c_str(), host.arrayClientCount());
        std::fflush(stdout);
    });
}

} // namespace

// The shell knows these commands only after this call, so it must run before a startup script or a
// user needs them.
void registerHostCommands()
{
    iocshRegister(&iocInitDef, iocInitCall);
    iocshRegister(&paramSetDef, paramSetCall);
    iocshRegister(&paramGetDef, paramGetCall);
    iocshRegister(&paramReportDef, paramReportCall);
    iocshRegister(&waitFramesDef, waitFramesCall);
}

} // namespace soranIoc
