#ifndef SORAN_SORANIOC_IOCHOST_H
#define SORAN_SORANIOC_IOCHOST_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <epicsTime.h>
#include <epicsTypes.h>

class asynPortClient;
class asynPortDriver;

namespace soranIoc {

/* The last array delivered to one parameter, as a waveform record would hold it. */
struct ArrayValue {
    enum Kind { None, Int16, Int32, Float64 };
    Kind kind = None;
    std::vector<epicsInt16> int16;
    std::vector<epicsInt32> int32;
    std::vector<epicsFloat64> float64;
    epicsTimeStamp timeStamp{};
    unsigned long deliveries = 0;

    size_t size() const;
    /* Element i as a double; 16-bit values count as unsigned (they are pixels). */
    double at(size_t i) const;
};

/*
 * The stand-in for the records of an IOC. connect() registers it, for every
 * parameter of an array type or a generic pointer of every port, as a client of
 * every array interface (16-bit, 32-bit and 64-bit float) the port offers, as
 * waveform records would be; each delivery is copied and kept as the parameter's
 * last array. The commands act the way records do: writes and reads through the
 * port's operations with the port lock taken.
 *
 * The commands print their result on standard output; failures print one line
 * starting with the command's name on the error log and return false.
 *
 * Threads: the commands run on the shell's thread (or a test's); deliveries arrive
 * on the delivering port's thread with that port's lock held and take only the
 * host's data lock. No command holds the data lock while it calls a port.
 */
class IocHost {
public:
    IocHost();
    /* Disconnects from every port (the ports must still exist). */
    ~IocHost();
    IocHost(const IocHost &) = delete;
    IocHost &operator=(const IocHost &) = delete;

    /* The host the IOC shell commands use. */
    static IocHost &instance();

    /* Connects to every registered port not connected yet; returns how many. */
    int connect();
    /* Drops every client; deliveries in progress finish first. */
    void disconnect();
    /* The ports connected, in order of name. */
    std::vector<std::string> connectedPorts() const;
    /* The array clients registered. */
    size_t arrayClientCount() const;

    /* paramSet PORT PARAM VALUE: writes by the parameter's type (writeInt32,
     * writeFloat64, writeOctet). */
    bool paramSet(const char *port, const char *param, const char *value);
    /* paramGet PORT PARAM: prints "PARAM = VALUE": a scalar's value (strings in
     * quotes) or "undefined"; for an array "[N]" and its values as last delivered.
     * The shell command takes several PARAMs, one line each. */
    bool paramGet(const char *port, const char *param);
    /* paramReport PORT: every parameter with index, drvInfo, type and value. */
    bool paramReport(const char *port);
    /* waitFrames PORT COUNT [TIMEOUT]: waits until PORT has processed COUNT more
     * frames (a plugin) or produced them (a driver) than it had just before the last
     * paramSet or the end of the last waitFrames on that port, whichever came later.
     * A timeout of 0 or less waits at most defaultWaitTimeout seconds. */
    bool waitFrames(const char *port, int count, double timeout);
    /* Stops every port that acquires (ACQUIRE = 0) and waits until the plugins have
     * no frame left; for the end of the IOC. */
    void stopAcquisition(double timeout);

    /* The text paramGet prints after "PARAM = ", or false with the reason. */
    bool valueText(const char *port, const char *param, std::string &text, std::string &error);
    /* A copy of the last array delivered to the parameter; false when none came. */
    bool lastArray(const char *port, const char *param, ArrayValue &value);
    /* Frames processed (plugins) or produced (drivers) so far; false when the port
     * counts no frames. */
    bool frameCount(const char *port, unsigned long &count, std::string &error);

    /* Commands of any host that failed since the process started. */
    static int failures();

    static const double defaultWaitTimeout;
    /* paramGet shows arrays of up to shownWhole values whole, longer ones by their
     * first shownValues values and "...". */
    static const size_t shownValues;
    static const size_t shownWhole;

    struct Port;
    struct Slot;

private:
    Port *findPort(const char *name, const char *command);
    bool findParam(Port &port, const char *param, const char *command, int &index);
    bool scalarText(Port &port, int index, std::string &text, std::string &error);
    bool arrayText(Port &port, int index, std::string &text);
    void takeBaselines();

    mutable std::mutex _portsMutex; /* the port table (shell thread and tests) */
    std::map<std::string, std::unique_ptr<Port>> _ports;
};

/* The port names the asyn manager knows, in its order. */
std::vector<std::string> registeredPorts();

/* Registers the host's IOC shell commands: iocInit, paramSet, paramGet,
 * paramReport and waitFrames (help, exit and epicsThreadSleep are the shell's). */
void registerHostCommands();

} // namespace soranIoc

#endif
