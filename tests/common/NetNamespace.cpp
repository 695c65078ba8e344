/*
 * Moves the process into a fresh network namespace where only loopback exists, and lets tests ask
 * whether that worked. enterPrivateNetwork() must run first, while there is a single thread; it
 * records the device and inode of the old and new namespaces and sets g_ready as its last step.
 * privateNetwork() then compares the calling thread's namespace with those records. A failure on
 * the way leaves its text in g_failure, which privateNetwork() passes on as the reason.
 */
#include "NetNamespace.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace netns {

namespace {

// Constant-initialised only: enterPrivateNetwork() may run before any constructor of
// the program's (from its pre-initialisation array, see NetnsMain.cpp).
bool g_entered = false;
bool g_ready = false;
char g_failure[512] = "the network namespace was not set up";
struct stat g_original {};
struct stat g_private {};

bool sameNamespace(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Each thread has a directory in /proc/self/task; the dot test leaves out . and .. from the count.
// The -1 for an unreadable directory also differs from 1, so the caller refuses to go on.
int threadCount()
{
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    int n = 0;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

// Always returns false, so that a caller can store the message and leave in one statement. With
// err at 0 the colon and error text are left out.
bool fail(const char *what, int err = 0)
{
    std::snprintf(g_failure, sizeof g_failure,
                  "no private network namespace for the socket tests (%s%s%s); they need to run as root or with "
                  "CAP_SYS_ADMIN and CAP_NET_ADMIN",
                  what, err ? ": " : "", err ? std::strerror(err) : "");
    return false;
}

void setAddress(struct sockaddr &target, const char *dotted)
{
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sin.sin_addr);
    std::memcpy(&target, &sin, sizeof sin);
}

} // namespace

bool enterPrivateNetwork()
{
    // Once per program; a later call gives the first one's result.
    if (g_entered)
        return g_ready;
    // Set before the work, so a failed first attempt is not repeated.
    g_entered = true;
    if (stat("/proc/self/ns/net", &g_original) != 0)
        return fail("cannot read /proc/self/ns/net", errno);
    // Threads that exist already would stay behind in the old namespace.
    if (threadCount() != 1)
        return fail("the program has more than one thread before entering the namespace");
    if (unshare(CLONE_NEWNET) != 0)
        return fail("unshare(CLONE_NEWNET)", errno);
    if (stat("/proc/self/ns/net", &g_private) != 0 || sameNamespace(g_private, g_original))
        return fail("the namespace did not change");

    // Opened after unshare() because a socket belongs to the namespace it was created in; it only
    // carries the ioctl calls below.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return fail("socket", errno);
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok) {
        const int err = errno;
        close(fd);
        return fail("bringing lo up", err);
    }
    struct rtentry route;
    std::memset(&route, 0, sizeof route);
    setAddress(route.rt_dst, "224.0.0.0");
    // Four leading one bits cover the whole IPv4 multicast range; an existing route (EEXIST)
    // counts as success below.
    setAddress(route.rt_genmask, "240.0.0.0");
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    if (ioctl(fd, SIOCADDRT, &route) != 0 && errno != EEXIST) {
        const int err = errno;
        close(fd);
        return fail("adding the multicast route on lo", err);
    }
    close(fd);
    g_ready = true;
    return true;
}

bool privateNetwork(std::string &reason)
{
    if (!g_ready) {
        reason = g_failure;
        return false;
    }
    struct stat now;
    // thread-self is the calling thread, whereas self would show the main thread's namespace.
    if (stat("/proc/thread-self/ns/net", &now) != 0 || !sameNamespace(now, g_private) ||
        sameNamespace(now, g_original)) {
        reason = "this thread is not in the test's own network namespace";
        return false;
    }
    struct if_nameindex *names = if_nameindex();
    if (!names) {
        reason = std::string("cannot list the interfaces: ") + std::strerror(errno);
        return false;
    }
    bool onlyLoopback = true;
    // The list ends with an entry whose index is 0.
    for (struct if_nameindex *n = names; n->if_index != 0; ++n)
        if (std::strcmp(n->if_name, "lo") != 0)
            onlyLoopback = false;
    if_freenameindex(names);
    if (!onlyLoopback) {
        reason = "the network namespace has interfaces other than lo";
        return false;
    }
    return true;
}

} // namespace netns
