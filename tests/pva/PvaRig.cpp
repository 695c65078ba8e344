/*
 * Runs a pvxs server and its client in one process and gathers what a subscription delivers. The
 * client's worker pops updates into a deque guarded by _lock, while the test's thread sleeps on
 * _changed until its condition holds. Notices and disconnections are not cleared, so one that came
 * before the wait still satisfies it. The callback keeps a pointer to its Updates, which must
 * therefore outlive the subscription.
 */
#include "PvaRig.h"

#include <chrono>
#include <exception>

#include <gtest/gtest.h>

PvaRig::PvaRig(const std::string &pvName, std::vector<soran::pva::FieldDef> fields)
    : name(pvName), server(pvxs::server::Config::isolated().build()), pv(pvName, std::move(fields))
{
    pv.serveFrom(server);
    server.start();
    client = server.clientConfig().build();
}

PvaRig::~PvaRig()
{
    client.close();
    server.stop();
}

pvxs::Value PvaRig::get()
{
    try {
        return client.get(name).exec()->wait(10.0);
    } catch (std::exception &e) {
        // Not fatal: the test goes on with an empty Value.
        ADD_FAILURE() << "get of " << name << ": " << e.what();
        return pvxs::Value();
    }
}

std::function<void(pvxs::client::Subscription &)> Updates::collector(bool open)
{
    _open = open;
    return [this](pvxs::client::Subscription &sub) {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _noticed = true;
        }
        _changed.notify_all();
        if (_open)
            drain(sub);
    };
}

void Updates::open(pvxs::client::Subscription &sub)
{
    // Set before draining: an event arriving between a drain and a later store would find the
    // collector closed and leave its update queued.
    _open = true;
    drain(sub);
}

void Updates::drain(pvxs::client::Subscription &sub)
{
    // Held across pop and store; otherwise the worker and a thread in open() could pop values 1
    // and 2 and store 2 first.
    std::lock_guard<std::mutex> draining(_draining);
    for (;;) {
        try {
            pvxs::Value v = sub.pop();
            if (!v)
                break;
            std::lock_guard<std::mutex> guard(_lock);
            _values.push_back(std::move(v));
        } catch (pvxs::client::Disconnect &) {
            std::lock_guard<std::mutex> guard(_lock);
            _disconnected = true;
        } catch (std::exception &e) {
            std::lock_guard<std::mutex> guard(_lock);
            _error = e.what();
        }
        _changed.notify_all();
    }
}

bool Updates::waitUntil(const std::function<bool(const std::deque<pvxs::Value> &)> &ready, double seconds)
{
    std::unique_lock<std::mutex> lock(_lock);
    // ready runs with _lock held, so it must not call values() or error(), which lock the same
    // non-recursive mutex.
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ready(_values); });
}

bool Updates::waitForFrame(int32_t n, double seconds)
{
    // If frame 6 is stored before 5 was seen as the last value, a wait for 5 runs to its timeout.
    return waitUntil(
        [n](const std::deque<pvxs::Value> &v) { return !v.empty() && v.back()["frameCounter"].as<int32_t>() == n; },
        seconds);
}

bool Updates::waitForNotice(double seconds)
{
    std::unique_lock<std::mutex> lock(_lock);
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return _noticed; });
}

bool Updates::waitForDisconnect(double seconds)
{
    std::unique_lock<std::mutex> lock(_lock);
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return _disconnected; });
}

std::deque<pvxs::Value> Updates::values()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _values;
}

std::string Updates::error()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _error;
}
