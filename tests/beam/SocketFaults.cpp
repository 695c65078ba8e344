/*
 * Defines C-linkage functions with libc's names, so calls from the test program bind to them, and
 * passes each call on to the next definition found by the dynamic linker. Each wrapper asks
 * current() for the thread's log; if there is one, record() stores the call and decides whether
 * the wrapper returns -1 at once. The log registers itself in its constructor and unregisters in
 * its destructor.
 */
#include "SocketFaults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sockfault {

namespace {

// One slot per thread: the constructor overwrites it and the destructor sets it to null without
// restoring an earlier log. Logs must therefore not overlap on a thread, and each must be
// destroyed on the thread that created it.
thread_local SocketCallLog *t_log = nullptr;

template <class F>
F realFunction(const char *name)
{
    // RTLD_NEXT searches only the objects after this one, so it finds libc's function; a default
    // lookup could return the wrapper itself and recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

Step optionStep(int level, int name)
{
    // Option numbers are unique only within their level, so both must match.
    if (level == SOL_SOCKET && name == SO_RCVBUF)
        return SET_RCVBUF;
    if (level == SOL_SOCKET && name == SO_REUSEADDR)
        return SET_REUSEADDR;
    if (level == SOL_SOCKET && name == SO_RCVTIMEO)
        return SET_RCVTIMEO;
    if (level == IPPROTO_IP && name == IP_ADD_MEMBERSHIP)
        return ADD_MEMBERSHIP;
    return OTHER_SETSOCKOPT;
}

} // namespace

const char *stepName(Step step)
{
    switch (step) {
    case SOCKET: return "socket";
    case SET_RCVBUF: return "SO_RCVBUF";
    case SET_REUSEADDR: return "SO_REUSEADDR";
    case SET_RCVTIMEO: return "SO_RCVTIMEO";
    case BIND: return "bind";
    case GETSOCKNAME: return "getsockname";
    case ADD_MEMBERSHIP: return "IP_ADD_MEMBERSHIP";
    case OTHER_SETSOCKOPT: return "setsockopt";
    }
    return "?";
}

SocketCallLog::SocketCallLog()
{
    t_log = this;
}

SocketCallLog::~SocketCallLog()
{
    t_log = nullptr;
}

// Holds a single pending fault; a second call replaces the first.
void SocketCallLog::failAt(Step step, int err)
{
    _armed = true;
    _failStep = step;
    _failErrno = err;
}

std::vector<Step> SocketCallLog::steps() const
{
    std::vector<Step> out;
    for (const Call &c : _calls)
        out.push_back(c.step);
    return out;
}

int SocketCallLog::lastSocket() const
{
    for (auto it = _calls.rbegin(); it != _calls.rend(); ++it)
        if (it->step == SOCKET && it->fd >= 0)
            return it->fd;
    return -1;
}

// Stores the call before deciding its fate, so failed calls are in the log too. The bytes are
// copied because the caller's buffer may not outlive the call. The fault is disarmed before
// returning, and errno is set after the push_back so that an allocation cannot disturb it.
bool SocketCallLog::record(Step step, int fd, const void *value, unsigned size)
{
    Call call{step, fd, {}};
    if (value)
        call.value.assign(static_cast<const unsigned char *>(value), static_cast<const unsigned char *>(value) + size);
    _calls.push_back(call);
    if (_armed && step == _failStep) {
        _armed = false;
        errno = _failErrno;
        return true;
    }
    return false;
}

SocketCallLog *current()
{
    return t_log;
}

bool isOpen(int fd)
{
    // F_GETFD fails on a closed descriptor. Numbers are reused, so true may also mean that another
    // file now has this one.
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

} // namespace sockfault

using sockfault::current;

extern "C" int socket(int domain, int type, int protocol) noexcept
{
    static auto real = sockfault::realFunction<int (*)(int, int, int)>("socket");
    if (sockfault::SocketCallLog *log = current()) {
        if (log->record(sockfault::SOCKET, -1, nullptr, 0))
            return -1;
        const int fd = real(domain, type, protocol);
        // Replaces the -1 logged above once the descriptor is known. It writes to the newest
        // entry, so no other call may be recorded in between.
        log->setLastFd(fd);
        return fd;
    }
    return real(domain, type, protocol);
}

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t size) noexcept
{
    static auto real = sockfault::realFunction<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
    if (sockfault::SocketCallLog *log = current())
        if (log->record(sockfault::optionStep(level, name), fd, value, size))
            return -1;
    return real(fd, level, name, value, size);
}

extern "C" int bind(int fd, const struct sockaddr *address, socklen_t size) noexcept
{
    static auto real = sockfault::realFunction<int (*)(int, const struct sockaddr *, socklen_t)>("bind");
    if (sockfault::SocketCallLog *log = current())
        if (log->record(sockfault::BIND, fd, address, size))
            return -1;
    return real(fd, address, size);
}

extern "C" int getsockname(int fd, struct sockaddr *address, socklen_t *size) noexcept
{
    static auto real = sockfault::realFunction<int (*)(int, struct sockaddr *, socklen_t *)>("getsockname");
    // The address is an output and not yet filled in, so no bytes are recorded.
    if (sockfault::SocketCallLog *log = current())
        if (log->record(sockfault::GETSOCKNAME, fd, nullptr, 0))
            return -1;
    return real(fd, address, size);
}
