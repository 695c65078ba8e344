/* Recursive mutexes: the C handle interface and the C++ class. */
#ifndef SORAN_PLATFORM_EPICSMUTEX_H
#define SORAN_PLATFORM_EPICSMUTEX_H

#include "shareLib.h"

typedef struct epicsMutexParm *epicsMutexId;

typedef enum {
    epicsMutexLockOK = 0,
    epicsMutexLockTimeout,
    epicsMutexLockError
} epicsMutexLockStatus;

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a recursive mutex; returns 0 when none can be created. */
epicsMutexId epicsMutexOsiCreate(const char *pFileName, int lineno);
/* As epicsMutexOsiCreate, but aborts the process when creation fails. */
epicsMutexId epicsMutexOsiMustCreate(const char *pFileName, int lineno);
void epicsMutexDestroy(epicsMutexId id);
void epicsMutexUnlock(epicsMutexId id);
epicsMutexLockStatus epicsMutexLock(epicsMutexId id);
epicsMutexLockStatus epicsMutexTryLock(epicsMutexId id);
void epicsMutexShow(epicsMutexId id, unsigned int level);

#ifdef __cplusplus
}
#endif

#define epicsMutexCreate() epicsMutexOsiCreate(__FILE__, __LINE__)
#define epicsMutexMustCreate() epicsMutexOsiMustCreate(__FILE__, __LINE__)
#define epicsMutexMustLock(ID) ((void)epicsMutexLock(ID))

#ifdef __cplusplus

#include "epicsGuard.h"

/* Recursive mutex: the owning thread may lock it again. */
class epicsMutex {
public:
    typedef epicsGuard<epicsMutex> guard_t;
    typedef epicsGuardRelease<epicsMutex> release_t;

    epicsMutex();
    ~epicsMutex();
    epicsMutex(const epicsMutex &) = delete;
    epicsMutex &operator=(const epicsMutex &) = delete;

    void lock();
    void unlock();
    bool tryLock();
    void show(unsigned int level) const;

private:
    epicsMutexId id;
};

#endif /* __cplusplus */
#endif
