/*
 * Implements a binary event on a mutex and condition variable. A trigger sets the full flag and
 * wakes a waiter, and a successful wait clears it again, so each waiter consumes the event it saw.
 * The C++ class at the end forwards to the C functions, which report a null id as an error.
 */
#include "epicsEvent.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

struct epicsEventOSD {
    std::mutex mutex;
    std::condition_variable cond;
    bool full = false;
};

extern "C" epicsEventId epicsEventCreate(epicsEventInitialState initialState)
{
    epicsEventId id = new (std::nothrow) epicsEventOSD;
    if (id)
        id->full = (initialState == epicsEventFull);
    return id;
}

extern "C" epicsEventId epicsEventMustCreate(epicsEventInitialState initialState)
{
    epicsEventId id = epicsEventCreate(initialState);
    if (!id) {
        std::fprintf(stderr, "epicsEventMustCreate failed\n");
        std::abort();
    }
    return id;
}

extern "C" void epicsEventDestroy(epicsEventId id)
{
    delete id;
}

extern "C" epicsEventStatus epicsEventTrigger(epicsEventId id)
{
    if (!id)
        return epicsEventError;
    {
        std::lock_guard<std::mutex> lock(id->mutex);
        // Triggers do not accumulate: two in a row before any wait leave one full event, which
        // satisfies a single wait.
        id->full = true;
    }
    id->cond.notify_one();
    return epicsEventOK;
}

extern "C" epicsEventStatus epicsEventWait(epicsEventId id)
{
    if (!id)
        return epicsEventError;
    std::unique_lock<std::mutex> lock(id->mutex);
    // The flag is tested before sleeping, so an earlier trigger is not missed, and again on each
    // wakeup, so a spurious one goes back to sleep.
    id->cond.wait(lock, [id] { return id->full; });
    id->full = false;
    return epicsEventOK;
}

extern "C" epicsEventStatus epicsEventWaitWithTimeout(epicsEventId id, double timeout)
{
    if (!id)
        return epicsEventError;
    std::unique_lock<std::mutex> lock(id->mutex);
    if (timeout < 0)
        timeout = 0;
    auto limit = std::chrono::duration<double>(timeout);
    // The timeout is in seconds. The result is the flag's state at the end, so an event that is
    // full when time runs out still counts as success.
    if (!id->cond.wait_for(lock, limit, [id] { return id->full; }))
        return epicsEventWaitTimeout;
    id->full = false;
    return epicsEventOK;
}

extern "C" epicsEventStatus epicsEventTryWait(epicsEventId id)
{
    if (!id)
        return epicsEventError;
    std::lock_guard<std::mutex> lock(id->mutex);
    if (!id->full)
        return epicsEventWaitTimeout;
    id->full = false;
    return epicsEventOK;
}

// Creation aborts on allocation failure, so id is never null after construction.
epicsEvent::epicsEvent(epicsEventInitialState initial) : id(epicsEventMustCreate(initial)) {}
epicsEvent::~epicsEvent() { epicsEventDestroy(id); }
void epicsEvent::trigger() { epicsEventTrigger(id); }
void epicsEvent::wait() { epicsEventWait(id); }
// False covers an error as well as a timeout.
bool epicsEvent::wait(double timeout) { return epicsEventWaitWithTimeout(id, timeout) == epicsEventOK; }
bool epicsEvent::tryWait() { return epicsEventTryWait(id) == epicsEventOK; }
