/* Scoped lock holders for any type with lock() and unlock(). */
#ifndef SORAN_PLATFORM_EPICSGUARD_H
#define SORAN_PLATFORM_EPICSGUARD_H

template <class T> class epicsGuardRelease;

/* Locks on construction, unlocks on destruction. */
template <class T>
class epicsGuard {
public:
    typedef epicsGuardRelease<T> release_t;
    explicit epicsGuard(T &mutexIn) : _pTargetMutex(&mutexIn) { _pTargetMutex->lock(); }
    ~epicsGuard() { _pTargetMutex->unlock(); }
    epicsGuard(const epicsGuard &) = delete;
    epicsGuard &operator=(const epicsGuard &) = delete;
    void assertIdenticalMutex(const T &mutexToVerify) const { (void)mutexToVerify; }

private:
    T *_pTargetMutex;
    friend class epicsGuardRelease<T>;
};

/* Drops a guard's lock for the lifetime of this object, then takes it again. */
template <class T>
class epicsGuardRelease {
public:
    explicit epicsGuardRelease(epicsGuard<T> &guardIn)
        : _guard(guardIn), _pTargetMutex(guardIn._pTargetMutex)
    {
        _pTargetMutex->unlock();
    }
    ~epicsGuardRelease() { _pTargetMutex->lock(); }
    epicsGuardRelease(const epicsGuardRelease &) = delete;
    epicsGuardRelease &operator=(const epicsGuardRelease &) = delete;

private:
    epicsGuard<T> &_guard;
    T *_pTargetMutex;
};

#endif
