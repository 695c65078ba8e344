#ifndef SORAN_TEST_PVARIG_H
#define SORAN_TEST_PVARIG_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <pvxs/client.h>
#include <pvxs/data.h>
#include <pvxs/server.h>

#include "SORANResultsPV.h"

/* A pvxs server of its own (pvxs's isolated configuration: loopback only, ports of its
 * own choosing, no beacons to other hosts) serving one results PV, and a client of that
 * server. The test's thread posts; the client's worker delivers. */
struct PvaRig {
    PvaRig(const std::string &name, std::vector<soran::pva::FieldDef> fields);
    ~PvaRig();
    PvaRig(const PvaRig &) = delete;
    PvaRig &operator=(const PvaRig &) = delete;

    /* The PV's value as a get returns it (fails the test after 10 s without one). */
    pvxs::Value get();

    const std::string name;
    pvxs::server::Server server;
    soran::pva::ResultsPV pv;
    pvxs::client::Context client;
};

/* The values a subscription delivers, collected by its event callback on the client's
 * worker; the test's thread waits for them. Disconnection and errors are kept too. */
class Updates {
public:
    /* For MonitorBuilder::event(): pops everything queued, one caller at a time (in the
     * order the subscription gives). Closed, it leaves the subscription's queue as it is
     * until open(). */
    std::function<void(pvxs::client::Subscription &)> collector(bool open = true);
    /* Opens the collector and pops what sub has queued meanwhile. */
    void open(pvxs::client::Subscription &sub);
    /* Waits until the subscription has had something queued, read or not. */
    bool waitForNotice(double seconds);
    /* Waits until ready(values so far) holds; false after seconds. */
    bool waitUntil(const std::function<bool(const std::deque<pvxs::Value> &)> &ready, double seconds);
    /* Waits until the last value's frameCounter is n. */
    bool waitForFrame(int32_t n, double seconds);
    bool waitForDisconnect(double seconds);
    std::deque<pvxs::Value> values();
    std::string error();

private:
    void drain(pvxs::client::Subscription &sub);

    std::mutex _draining; // held while popping, so that values keep their order
    std::atomic<bool> _open{true};
    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<pvxs::Value> _values;
    bool _disconnected = false;
    bool _noticed = false;
    std::string _error;
};

#endif
