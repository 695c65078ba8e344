/*
 * Turns Channel Access callbacks, which arrive on CA's threads, into calls that block the test's
 * thread up to a deadline. A read or put hands CA a Slot, flushes the request and waits on a
 * Pending; the callback fills the slot and counts the Pending down. Channels are created once,
 * kept by name in _channels and shared by reads, puts and monitors. waitFor combines a monitor
 * with periodic reads, both judged under one mutex.
 */
#include "CaClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "IocProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't stretch or cut a wait.
Clock::time_point deadlineIn(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

/* Requests in flight: each callback fills its slot and counts down; the test's thread
 * waits for the count to reach 0. CA calls back on its own threads (preemptive
 * callbacks). */
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    int open = 0;

    void finish()
    {
        std::lock_guard<std::mutex> guard(mutex);
        --open;
        // Notified with the mutex still held: the waiter can't return, and so destroy this
        // Pending, before notify_all is done with it.
        done.notify_all();
    }
    bool wait(double seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // With no request in flight the predicate already holds and the wait returns true at once.
        return done.wait_until(lock, deadlineIn(seconds), [&] { return open <= 0; });
    }
};

struct Slot {
    Pending *pending;
    CaValue *value;
    bool string; /* the DBR_STRING part of the read */
    bool ok = false;
};

// Copies the data out here because args.dbr is valid only during the callback. A failed read
// leaves ok false but still counts down, so the waiter isn't held up.
void readDone(event_handler_args args)
{
    Slot *slot = static_cast<Slot *>(args.usr);
    if (args.status == ECA_NORMAL && args.dbr) {
        std::lock_guard<std::mutex> guard(slot->pending->mutex);
        if (slot->string) {
            slot->value->text = static_cast<const char *>(args.dbr);
        } else {
            const dbr_time_double *v = static_cast<const dbr_time_double *>(args.dbr);
            slot->value->status = v->status;
            slot->value->severity = v->severity;
            slot->value->stamp = v->stamp;
            // The elements follow one another from the struct's value member; args.count says how
            // many came.
            const dbr_double_t *first = &v->value;
            slot->value->values.assign(first, first + args.count);
        }
        slot->ok = true;
    }
    slot->pending->finish();
}

void putDone(event_handler_args args)
{
    Slot *slot = static_cast<Slot *>(args.usr);
    {
        std::lock_guard<std::mutex> guard(slot->pending->mutex);
        slot->ok = args.status == ECA_NORMAL;
    }
    slot->pending->finish();
}

} // namespace

std::string CaValue::chars() const
{
    std::string s;
    for (double v : values) {
        if (v == 0.0)
            break;
        // By way of int, since a byte above 127, such as 200, may not fit a signed char straight
        // from double. 65, 66, 0, 67 gives "AB".
        s += static_cast<char>(static_cast<int>(v));
    }
    return s;
}

CaClient::CaClient()
{
    // Must come before the context is created, as CA takes its addresses and ports from the
    // environment then.
    for (const std::string &variable : SoranIoc::caEnvironment()) {
        const size_t eq = variable.find('=');
        setenv(variable.substr(0, eq).c_str(), variable.substr(eq + 1).c_str(), 1);
    }
    ca_context_create(ca_enable_preemptive_callback);
}

CaClient::~CaClient()
{
    for (auto &c : _channels)
        ca_clear_channel(c.second);
    ca_context_destroy();
}

chid CaClient::channel(const std::string &name, double seconds)
{
    auto found = _channels.find(name);
    if (found == _channels.end()) {
        chid id = nullptr;
        if (ca_create_channel(name.c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &id) != ECA_NORMAL)
            return nullptr;
        found = _channels.emplace(name, id).first;
    }
    // A channel that missed its time stays in the map, so a later call can find it connected after
    // all.
    if (ca_state(found->second) != cs_conn)
        ca_pend_io(seconds);
    return ca_state(found->second) == cs_conn ? found->second : nullptr;
}

std::vector<std::string> CaClient::integers(const std::vector<std::string> &names, double seconds)
{
    std::vector<std::string> result;
    // The cast drops the fraction: 2.9 gives "2".
    for (const CaValue &v : read(names, seconds))
        result.push_back(v.ok ? std::to_string(static_cast<long>(v.number())) : "");
    return result;
}

// The time given applies to the search and again to the reads, so a call can take about twice as
// long.
std::vector<CaValue> CaClient::read(const std::vector<std::string> &names, double seconds)
{
    // One search for all of them first.
    for (const std::string &name : names)
        if (!_channels.count(name)) {
            chid id = nullptr;
            if (ca_create_channel(name.c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &id) == ECA_NORMAL)
                _channels.emplace(name, id);
        }
    ca_pend_io(seconds);

    // Sized once and never grown, because the slots keep pointers to its elements.
    std::vector<CaValue> values(names.size());
    Pending pending;
    // Each slot is allocated on its own, so the address CA holds stays good when the vector grows.
    std::vector<std::unique_ptr<Slot>> slots;
    for (size_t i = 0; i < names.size(); ++i) {
        auto found = _channels.find(names[i]);
        if (found == _channels.end() || ca_state(found->second) != cs_conn)
            continue;
        values[i].nativeType = ca_field_type(found->second);
        values[i].nativeCount = ca_element_count(found->second);
        // Numbers first, then text: the evaluation below relies on this order of the two slots.
        for (bool string : {false, true}) {
            slots.emplace_back(new Slot{&pending, &values[i], string});
            {
                // Callbacks of earlier requests may be counting down at the same moment.
                std::lock_guard<std::mutex> guard(pending.mutex);
                ++pending.open;
            }
            // Count 0: as many elements as the record holds now.
            if (ca_array_get_callback(string ? DBR_STRING : DBR_TIME_DOUBLE, string ? 1 : 0, found->second, readDone,
                                      slots.back().get()) != ECA_NORMAL)
                pending.finish();
        }
    }
    ca_flush_io();
    // The result isn't needed: a request unanswered in time leaves its slot's ok false, which
    // fails only its own channel.
    pending.wait(seconds);
    std::lock_guard<std::mutex> guard(pending.mutex);
    for (size_t i = 0, s = 0; i < names.size(); ++i) {
        // Channels that weren't connected got no slots, so s stays put. With A and C connected and
        // B not, A has slots 0 and 1, C has 2 and 3.
        if (values[i].nativeType == TYPENOTCONN)
            continue;
        // A string record's text need not be a number: its text alone is its value.
        values[i].ok = (slots[s]->ok || values[i].nativeType == DBF_STRING) && slots[s + 1]->ok;
        s += 2;
    }
    return values;
}

CaValue CaClient::read(const std::string &name, double seconds)
{
    return read(std::vector<std::string>{name}, seconds)[0];
}

// A false after a timeout doesn't mean the record is unchanged, since the request had already been
// sent.
bool CaClient::put(const std::string &name, double value, double seconds)
{
    chid id = channel(name, seconds);
    if (!id)
        return false;
    Pending pending;
    Slot slot{&pending, nullptr, false};
    pending.open = 1;
    const dbr_double_t v = value;
    if (ca_array_put_callback(DBR_DOUBLE, 1, id, &v, putDone, &slot) != ECA_NORMAL)
        return false;
    ca_flush_io();
    if (!pending.wait(seconds))
        return false;
    std::lock_guard<std::mutex> guard(pending.mutex);
    return slot.ok;
}

bool CaClient::putText(const std::string &name, const std::string &text, double seconds)
{
    chid id = channel(name, seconds);
    if (!id)
        return false;
    Pending pending;
    Slot slot{&pending, nullptr, false};
    pending.open = 1;
    int status;
    if (ca_field_type(id) == DBR_CHAR) {
        std::vector<dbr_char_t> chars(text.begin(), text.end());
        // The terminator counts as an element: "abc" is sent as 4.
        chars.push_back(0);
        status = ca_array_put_callback(DBR_CHAR, chars.size(), id, chars.data(), putDone, &slot);
    } else {
        dbr_string_t s = {};
        // Copies at most 39 characters into the zeroed 40-byte buffer, so it stays terminated;
        // longer text is cut.
        std::strncpy(s, text.c_str(), sizeof s - 1);
        status = ca_array_put_callback(DBR_STRING, 1, id, s, putDone, &slot);
    }
    if (status != ECA_NORMAL)
        return false;
    ca_flush_io();
    if (!pending.wait(seconds))
        return false;
    std::lock_guard<std::mutex> guard(pending.mutex);
    return slot.ok;
}

CaMonitor::CaMonitor(chid channel, std::function<void(const CaValue &)> update)
    : _update(std::move(update)), _id(nullptr)
{
    // CA gets this object's address, and the first callback may come before the constructor ends;
    // _update is therefore set beforehand. Count 0 asks for the record's current number of
    // elements.
    if (ca_create_subscription(DBR_TIME_DOUBLE, 0, channel, DBE_VALUE | DBE_ALARM, &CaMonitor::callback, this,
                               &_id) != ECA_NORMAL)
        _id = nullptr;
    ca_flush_io();
}

CaMonitor::~CaMonitor()
{
    if (_id) {
        ca_clear_subscription(_id);
        ca_flush_io();
    }
}

void CaMonitor::callback(event_handler_args args)
{
    if (args.status != ECA_NORMAL || !args.dbr)
        return;
    const dbr_time_double *v = static_cast<const dbr_time_double *>(args.dbr);
    // Only the time-stamped doubles are delivered: text stays empty and nativeType stays
    // TYPENOTCONN in a monitor's values.
    CaValue value;
    value.ok = true;
    value.status = v->status;
    value.severity = v->severity;
    value.stamp = v->stamp;
    value.values.assign(&v->value, &v->value + args.count);
    static_cast<CaMonitor *>(args.usr)->_update(value);
}

std::unique_ptr<CaMonitor> CaClient::monitor(const std::string &name, std::function<void(const CaValue &)> update,
                                             double seconds)
{
    chid id = channel(name, seconds);
    if (!id)
        return nullptr;
    std::unique_ptr<CaMonitor> m(new CaMonitor(id, std::move(update)));
    return m->ok() ? std::move(m) : nullptr;
}

// Connecting has its own limit of seconds before the deadline starts. The accept function should
// judge by numbers or alarm, as values from the monitor carry no text. It runs with the mutex
// held, so its calls don't overlap.
bool CaClient::waitFor(const std::string &name, const std::function<bool(const CaValue &)> &accept, double seconds,
                       CaValue *last)
{
    // Each value is judged on CA's thread as it comes; the test's thread waits for the
    // verdict.
    std::mutex mutex;
    std::condition_variable changed;
    CaValue seen;
    bool accepted = false;
    std::unique_ptr<CaMonitor> watch = monitor(
        name,
        [&](const CaValue &v) {
            std::lock_guard<std::mutex> guard(mutex);
            // Later updates are ignored, so seen remains the value that was accepted.
            if (accepted)
                return;
            seen = v;
            accepted = accept(v);
            changed.notify_all();
        },
        seconds);
    if (!watch)
        return false;
    // The record is also read once a second: under load a monitor update has been seen
    // not to arrive (the record already holding the value a read then returned), and a
    // test must not wait the whole time for it.
    const Clock::time_point deadline = deadlineIn(seconds);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Wakes after a second or at the deadline, whichever is sooner: with 2.5 seconds left,
            // the first wait lasts 1.
            const Clock::time_point next = std::min(deadline, Clock::now() + std::chrono::seconds(1));
            if (changed.wait_until(lock, next, [&] { return accepted; }) || Clock::now() >= deadline)
                break;
        }
        // Read without the mutex, which the monitor's callback needs on CA's thread.
        const CaValue v = read(name, 1.0);
        std::lock_guard<std::mutex> guard(mutex);
        // The monitor may have accepted a value during the read; that one is kept.
        if (v.ok && !accepted) {
            seen = v;
            accepted = accept(v);
        }
        if (accepted)
            break;
    }
    // Ends the callbacks before seen and accepted are read without the lock and go out of scope.
    watch.reset();
    // Also filled when time ran out, with the latest value seen; left untouched if the monitor
    // could not be made.
    if (last)
        *last = seen;
    return accepted;
}
