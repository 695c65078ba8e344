/* Binary semaphores. */
#ifndef SORAN_PLATFORM_EPICSEVENT_H
#define SORAN_PLATFORM_EPICSEVENT_H

/* Lets one thread wait for a signal from another, through C functions on an opaque handle or a C++
   class that holds such a handle. Being binary, an event does not count: several triggers before a
   wait release just one wait. */
typedef struct epicsEventOSD *epicsEventId;

typedef enum { epicsEventOK = 0, epicsEventWaitTimeout, epicsEventError } epicsEventStatus;
typedef enum { epicsEventEmpty, epicsEventFull } epicsEventInitialState;

#ifdef __cplusplus
extern "C" {
#endif

epicsEventId epicsEventCreate(epicsEventInitialState initialState);
epicsEventId epicsEventMustCreate(epicsEventInitialState initialState);
void epicsEventDestroy(epicsEventId id);
epicsEventStatus epicsEventTrigger(epicsEventId id);
/* Discards the status, so call epicsEventTrigger directly where a failure must be noticed. */
#define epicsEventSignal(ID) ((void)epicsEventTrigger(ID))
epicsEventStatus epicsEventWait(epicsEventId id);
epicsEventStatus epicsEventWaitWithTimeout(epicsEventId id, double timeout);
epicsEventStatus epicsEventTryWait(epicsEventId id);

#ifdef __cplusplus
}

class epicsEvent {
public:
    explicit epicsEvent(epicsEventInitialState initial = epicsEventEmpty);
    ~epicsEvent();
    /* Not copyable, since two objects would otherwise share one handle. */
    epicsEvent(const epicsEvent &) = delete;
    epicsEvent &operator=(const epicsEvent &) = delete;
    void trigger();
    void signal() { trigger(); }
    void wait();
    /* true when the event was signalled, false on time-out. */
    bool wait(double timeout);
    bool tryWait();

private:
    epicsEventId id;
};
#endif
#endif
