/*
 * Runs threads on std::thread and gives each a descriptor with its name and priority. There are
 * two ways in: epicsThreadCreate starts a detached thread on a C function, while epicsThread wraps
 * a runnable object that runs only after start() and can be waited for. Both make the thread-local
 * currentThread point to the descriptor before user code runs, and the self queries rely on that.
 * Threads started elsewhere get a descriptor on their first query. The priority is only recorded
 * in the descriptor, and the stack size isn't used.
 */
#include "epicsThread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

struct epicsThreadOSD {
    std::string name;
    unsigned int priority = epicsThreadPriorityMedium;
};

namespace {

// Stays null in a thread that wasn't started here; epicsThreadGetIdSelf then falls back to
// mainThread().
thread_local epicsThreadOSD *currentThread = nullptr;

epicsThreadOSD &mainThread()
{
    static thread_local epicsThreadOSD *self = nullptr;
    if (!self) {
        self = new epicsThreadOSD; // one per foreign thread, kept for the thread's life
        self->name = "_main_";
    }
    return *self;
}

void setOsName(const std::string &name)
{
    // The kernel keeps at most 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

} // namespace

extern "C" unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size)
{
    switch (size) {
    case epicsThreadStackSmall:
        return 128u * 1024u;
    case epicsThreadStackMedium:
        return 256u * 1024u;
    case epicsThreadStackBig:
    default:
        return 512u * 1024u;
    }
}

extern "C" epicsThreadId epicsThreadCreate(const char *name, unsigned int priority, unsigned int,
                                           EPICSTHREADFUNC funptr, void *parm)
{
    epicsThreadOSD *osd = new (std::nothrow) epicsThreadOSD;
    if (!osd)
        return nullptr;
    osd->name = name ? name : "";
    osd->priority = priority;
    try {
        // Detached threads keep their descriptor for the rest of the process, as ids
        // may be looked at after the thread has ended.
        std::thread([osd, funptr, parm] {
            // Set before funptr runs, so that epicsThreadGetIdSelf() inside it returns the same id
            // the creator receives.
            currentThread = osd;
            setOsName(osd->name);
            funptr(parm);
        }).detach();
    } catch (const std::exception &) {
        // The std::thread constructor throws when no thread can be started. The lambda never ran,
        // so nobody else holds osd.
        delete osd;
        return nullptr;
    }
    return osd;
}

extern "C" epicsThreadId epicsThreadMustCreate(const char *name, unsigned int priority,
                                               unsigned int stackSize, EPICSTHREADFUNC funptr,
                                               void *parm)
{
    epicsThreadId id = epicsThreadCreate(name, priority, stackSize, funptr, parm);
    if (!id) {
        std::fprintf(stderr, "epicsThreadMustCreate failed for %s\n", name ? name : "");
        std::abort();
    }
    return id;
}

extern "C" void epicsThreadSleep(double seconds)
{
    // Zero or a negative time only gives up the processor once.
    if (seconds <= 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

extern "C" epicsThreadId epicsThreadGetIdSelf(void)
{
    // Never null, as a foreign thread's descriptor is made on demand.
    return currentThread ? currentThread : &mainThread();
}

extern "C" const char *epicsThreadGetNameSelf(void)
{
    return epicsThreadGetIdSelf()->name.c_str();
}

extern "C" void epicsThreadGetName(epicsThreadId id, char *name, size_t size)
{
    if (!name || size == 0)
        return;
    // Cuts a long name to size - 1 characters and terminates it; a null id gives an empty string.
    std::snprintf(name, size, "%s", id ? id->name.c_str() : "");
}

epicsThreadRunable::~epicsThreadRunable() = default;

void epicsThreadRunable::show(unsigned int) const {}

// State shared between an epicsThread object and its running thread. The runnable is held by
// reference, so it must outlive the run.
class epicsThreadImpl {
public:
    epicsThreadRunable &runable;
    epicsThreadOSD osd;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cond;
    // Both flags are guarded by mutex. They only go from false to true, so a thread object runs
    // once.
    bool started = false;
    bool finished = false;

    epicsThreadImpl(epicsThreadRunable &r, const char *name, unsigned int priority) : runable(r)
    {
        osd.name = name ? name : "";
        osd.priority = priority;
    }

    void body()
    {
        currentThread = &osd;
        setOsName(osd.name);
        // An exception that left the thread function would end the whole process through
        // std::terminate, so it is reported and stopped here.
        try {
            runable.run();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "epicsThread %s: run() ended with exception: %s\n",
                         osd.name.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "epicsThread %s: run() ended with an unknown exception\n",
                         osd.name.c_str());
        }
        // Changing the flag under the mutex keeps a waiter from missing it between its test and
        // its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        cond.notify_all();
    }
};

epicsThread::epicsThread(epicsThreadRunable &runable, const char *name, unsigned int,
                         unsigned int priority)
    : impl(new epicsThreadImpl(runable, name, priority))
{
}

epicsThread::~epicsThread()
{
    exitWait();
    // The finished flag is set while body() is still returning, so waiting for it isn't enough
    // before impl is freed; join() waits for the real end. A thread that was never started isn't
    // joinable.
    if (impl->thread.joinable()) {
        if (impl->thread.get_id() == std::this_thread::get_id())
            impl->thread.detach(); // destroyed from its own run(): nothing to wait for
        else
            impl->thread.join();
    }
    delete impl;
}

void epicsThread::start()
{
    // Held until impl->thread is assigned. A very short run() can't report finished before that,
    // because body() needs the same mutex.
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->started)
        return;
    impl->started = true;
    impl->thread = std::thread(&epicsThreadImpl::body, impl);
}

void epicsThread::exitWait()
{
    // A thread waiting for its own end would never wake.
    if (isCurrentThread())
        return;
    std::unique_lock<std::mutex> lock(impl->mutex);
    // A thread that was never started counts as done, so the call returns at once.
    impl->cond.wait(lock, [this] { return !impl->started || impl->finished; });
}

bool epicsThread::exitWait(double delay)
{
    if (isCurrentThread())
        return false;
    std::unique_lock<std::mutex> lock(impl->mutex);
    // The result is the condition itself: false means the thread was still running when the delay
    // ran out. A negative delay just checks once.
    return impl->cond.wait_for(lock, std::chrono::duration<double>(delay < 0 ? 0 : delay),
                               [this] { return !impl->started || impl->finished; });
}

bool epicsThread::isCurrentThread() const
{
    // Compares descriptor addresses, so this also works before start(), when impl->thread has no
    // id yet.
    return currentThread == &impl->osd;
}

const char *epicsThread::getNameSelf() const
{
    return impl->osd.name.c_str();
}

unsigned int epicsThread::getPriority() const
{
    return impl->osd.priority;
}
