#ifndef SORAN_TEST_CACLIENT_H
#define SORAN_TEST_CACLIENT_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cadef.h>
#include <epicsTime.h>

/* What one read of a channel gave: its elements as doubles (as many as the record
 * holds, NORD for an array), its value as text, its alarm and its time stamp. */
struct CaValue {
    bool ok = false;                /* connected and read */
    std::vector<double> values;     /* DBR_TIME_DOUBLE */
    std::string text;               /* DBR_STRING of the first element (the state name of an mbbi) */
    short status = 0;               /* alarm status (epicsAlarmCondition) */
    short severity = 0;             /* alarm severity (epicsAlarmSeverity) */
    epicsTimeStamp stamp{};
    chtype nativeType = TYPENOTCONN;
    unsigned long nativeCount = 0;

    double number() const { return values.empty() ? 0.0 : values[0]; }
    /* A CHAR waveform's elements as the string they hold (up to its terminator). */
    std::string chars() const;
};

/* A monitor of one channel: CA calls its function on CA's own thread with the first
 * value and every change, until the object goes (its destructor waits for a call in
 * progress). */
class CaMonitor {
public:
    CaMonitor(chid channel, std::function<void(const CaValue &)> update);
    ~CaMonitor();
    CaMonitor(const CaMonitor &) = delete;
    CaMonitor &operator=(const CaMonitor &) = delete;
    bool ok() const { return _id != nullptr; }

private:
    static void callback(event_handler_args args);
    std::function<void(const CaValue &)> _update;
    evid _id;
};

/* The Channel Access client of a test, on loopback like the IOC (the environment of
 * SoranIoc::caEnvironment). One CA context for the object's life, on the creating
 * thread; channels are made on first use and kept. Every call waits with a deadline. */
class CaClient {
public:
    CaClient();
    ~CaClient();
    CaClient(const CaClient &) = delete;
    CaClient &operator=(const CaClient &) = delete;

    /* Each channel's value as an integer, after one search for all of them; "" for a
     * channel that did not connect within the time given. */
    std::vector<std::string> integers(const std::vector<std::string> &names, double seconds = 15.0);
    /* Reads every channel (one search, one round of reads); a channel that does not
     * connect within the time given comes back with ok false. */
    std::vector<CaValue> read(const std::vector<std::string> &names, double seconds = 15.0);
    CaValue read(const std::string &name, double seconds = 5.0);
    /* Writes and waits until the record has processed (ca_put_callback): false when the
     * channel does not connect, the put fails or does not complete within the time. */
    bool put(const std::string &name, double value, double seconds = 30.0);
    /* Writes text: as a string to a string field, as characters with their terminator
     * to a CHAR array (a file-name waveform). */
    bool putText(const std::string &name, const std::string &text, double seconds = 30.0);
    /* Reads the channel until the test accepts its value; false when the time is over
     * first (the last value read is in last, when given). */
    bool waitFor(const std::string &name, const std::function<bool(const CaValue &)> &accept, double seconds,
                 CaValue *last = nullptr);
    /* A monitor of the channel (values as DBR_TIME_DOUBLE); null when it does not
     * connect within the time given. */
    std::unique_ptr<CaMonitor> monitor(const std::string &name, std::function<void(const CaValue &)> update,
                                       double seconds = 5.0);

private:
    chid channel(const std::string &name, double seconds);
    std::map<std::string, chid> _channels;
};

#endif
