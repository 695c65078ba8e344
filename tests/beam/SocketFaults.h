#ifndef SORAN_BEAM_SOCKETFAULTS_H
#define SORAN_BEAM_SOCKETFAULTS_H

#include <string>
#include <vector>

/*
 * Wrappers of socket(), setsockopt(), bind() and getsockname() that the test program
 * exports in front of libc. While a SocketCallLog lives on a thread, that thread's
 * calls are recorded, and one chosen call can be made to fail with a chosen errno
 * (without reaching libc). Other threads, and every thread without a log, reach libc
 * untouched.
 */
namespace sockfault {

enum Step {
    SOCKET,
    SET_RCVBUF,
    SET_REUSEADDR,
    SET_RCVTIMEO,
    BIND,
    GETSOCKNAME,
    ADD_MEMBERSHIP,
    OTHER_SETSOCKOPT
};

const char *stepName(Step step);

struct Call {
    Step step;
    int fd;                           /* for SOCKET: the descriptor returned */
    std::vector<unsigned char> value; /* option value or address, as passed */
};

class SocketCallLog {
public:
    SocketCallLog();
    ~SocketCallLog();
    SocketCallLog(const SocketCallLog &) = delete;
    SocketCallLog &operator=(const SocketCallLog &) = delete;

    /* The first call of this step fails with err; later calls of it go through. */
    void failAt(Step step, int err);
    const std::vector<Call> &calls() const { return _calls; }
    std::vector<Step> steps() const;
    /* Descriptor of the last socket() that succeeded, -1 if none. */
    int lastSocket() const;

    /* Used by the wrappers: records the call; true when it is to fail. */
    bool record(Step step, int fd, const void *value, unsigned size);
    void setLastFd(int fd) { _calls.back().fd = fd; }

private:
    std::vector<Call> _calls;
    bool _armed = false;
    Step _failStep = SOCKET;
    int _failErrno = 0;
};

/* The calling thread's log, or null. */
SocketCallLog *current();
/* Whether descriptor fd is open in this process. */
bool isOpen(int fd);

} // namespace sockfault

#endif
