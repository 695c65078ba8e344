/* Threads: the C interface and the C++ class that runs an epicsThreadRunable. */
#ifndef SORAN_PLATFORM_EPICSTHREAD_H
#define SORAN_PLATFORM_EPICSTHREAD_H

#include <stddef.h>
#include "shareLib.h"

typedef void (*EPICSTHREADFUNC)(void *parm);

#define epicsThreadPriorityMax 99
#define epicsThreadPriorityMin 0
#define epicsThreadPriorityLow 10
#define epicsThreadPriorityMedium 50
#define epicsThreadPriorityHigh 90

typedef enum {
    epicsThreadStackSmall,
    epicsThreadStackMedium,
    epicsThreadStackBig
} epicsThreadStackSizeClass;

typedef struct epicsThreadOSD *epicsThreadId;

#ifdef __cplusplus
extern "C" {
#endif

unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size);
/* Starts a detached thread running funptr(parm); returns 0 on failure. */
epicsThreadId epicsThreadCreate(const char *name, unsigned int priority, unsigned int stackSize,
                                EPICSTHREADFUNC funptr, void *parm);
epicsThreadId epicsThreadMustCreate(const char *name, unsigned int priority, unsigned int stackSize,
                                    EPICSTHREADFUNC funptr, void *parm);
void epicsThreadSleep(double seconds);
epicsThreadId epicsThreadGetIdSelf(void);
/* Name of the calling thread ("_main_" for threads this layer did not create). */
const char *epicsThreadGetNameSelf(void);
void epicsThreadGetName(epicsThreadId id, char *name, size_t size);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

/* The body of an epicsThread. */
class epicsThreadRunable {
public:
    virtual ~epicsThreadRunable();
    virtual void run() = 0;
    virtual void show(unsigned int level) const;
};

class epicsThreadImpl;

/* A thread that runs runable.run() once start() is called. The destructor waits
 * for a started thread to finish. */
class epicsThread {
public:
    epicsThread(epicsThreadRunable &runable, const char *name, unsigned int stackSize,
                unsigned int priority = epicsThreadPriorityLow);
    ~epicsThread();
    epicsThread(const epicsThread &) = delete;
    epicsThread &operator=(const epicsThread &) = delete;

    void start();
    /* Waits until run() has returned (returns at once if never started). */
    void exitWait();
    /* Waits at most delay seconds; true when run() has returned or never started. */
    bool exitWait(double delay);
    bool isCurrentThread() const;
    const char *getNameSelf() const;
    unsigned int getPriority() const;

private:
    epicsThreadImpl *impl;
};

#endif /* __cplusplus */
#endif
