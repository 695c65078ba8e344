/*
 * Implements mutexes as heap-allocated std::recursive_mutex objects behind an opaque id, with a C
 * interface and a C++ class that holds one id and forwards to it. The thread that owns a lock may
 * take it again and must unlock once per successful lock before another thread can get it.
 * Destroying an id frees the object, so it must be neither held nor used afterwards.
 */
#include "epicsMutex.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

struct epicsMutexParm {
    std::recursive_mutex mutex;
};

extern "C" epicsMutexId epicsMutexOsiCreate(const char *, int)
{
    // Allocation failure comes back as null, which epicsMutexOsiMustCreate tests for.
    return new (std::nothrow) epicsMutexParm;
}

extern "C" epicsMutexId epicsMutexOsiMustCreate(const char *pFileName, int lineno)
{
    epicsMutexId id = epicsMutexOsiCreate(pFileName, lineno);
    if (!id) {
        std::fprintf(stderr, "epicsMutexOsiMustCreate failed at %s:%d\n", pFileName, lineno);
        std::abort();
    }
    return id;
}

extern "C" void epicsMutexDestroy(epicsMutexId id)
{
    delete id;
}

extern "C" void epicsMutexUnlock(epicsMutexId id)
{
    if (id)
        id->mutex.unlock();
}

extern "C" epicsMutexLockStatus epicsMutexLock(epicsMutexId id)
{
    if (!id)
        return epicsMutexLockError;
    id->mutex.lock();
    return epicsMutexLockOK;
}

extern "C" epicsMutexLockStatus epicsMutexTryLock(epicsMutexId id)
{
    if (!id)
        return epicsMutexLockError;
    // A mutex that can't be taken at once counts as a timeout; the error status is for a null id.
    return id->mutex.try_lock() ? epicsMutexLockOK : epicsMutexLockTimeout;
}

extern "C" void epicsMutexShow(epicsMutexId id, unsigned int)
{
    std::printf("epicsMutexId %p\n", static_cast<void *>(id));
}

epicsMutex::epicsMutex() : id(epicsMutexMustCreate()) {}

epicsMutex::~epicsMutex()
{
    epicsMutexDestroy(id);
}

void epicsMutex::lock()
{
    epicsMutexLock(id);
}

void epicsMutex::unlock()
{
    epicsMutexUnlock(id);
}

bool epicsMutex::tryLock()
{
    return epicsMutexTryLock(id) == epicsMutexLockOK;
}

void epicsMutex::show(unsigned int level) const
{
    epicsMutexShow(id, level);
}
