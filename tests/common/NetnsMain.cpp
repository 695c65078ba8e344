// The main of every test program that opens sockets or starts IOCs: before any test
// runs (and before any thread exists) the program moves into a network namespace of
// its own, loopback only, so nothing it does reaches the host's network. Where that
// is not permitted, the tests that need it skip.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "NetNamespace.h"

#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

// ThreadSanitizer's runtime (gcc 12's and clang 14's) forgets a thread whose
// pthread_join fails, and then aborts in pthread_detach of that thread ("CHECK failed"
// in ThreadDetach). libCom does exactly that when an epicsThread object is deleted on
// its own thread (epicsThreadMustJoin: pthread_join, EDEADLK, pthread_detach), as
// asyn's callbackThread does when it ends, for every port. A thread's join of itself
// is answered here as libc answers it (EDEADLK), before the runtime sees it; every
// other join goes on to the runtime. libCom's calls bind to this definition, which the
// linker exports because libCom needs the symbol.
extern "C" int pthread_join(pthread_t thread, void **result)
{
    if (pthread_equal(thread, pthread_self()))
        return EDEADLK;
    using Join = int (*)(pthread_t, void **);
    static const Join next = reinterpret_cast<Join>(dlsym(RTLD_NEXT, "pthread_join"));
    return next ? next(thread, result) : ENOSYS;
}
#endif

namespace {

// The namespace is entered from the program's pre-initialisation array, which runs
// before the libraries' initialisation: the framework's libCom starts (and ends) a
// thread of its own while it initialises, and ThreadSanitizer's runtime starts a
// thread that stays along with a program's first one, so by main() a program built
// for ThreadSanitizer is no longer alone.
void enterFirst(int, char **, char **)
{
    netns::enterPrivateNetwork();
}

__attribute__((section(".preinit_array"), used)) void (*const enterFirstEntry)(int, char **, char **) = enterFirst;

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!netns::enterPrivateNetwork()) {
        std::string reason;
        netns::privateNetwork(reason);
        std::fprintf(stderr, "%s: %s; the tests that need it will skip\n", argv[0], reason.c_str());
    }
    return RUN_ALL_TESTS();
}
