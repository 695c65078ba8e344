#ifndef SORAN_TEST_NETNAMESPACE_H
#define SORAN_TEST_NETNAMESPACE_H

#include <string>

/*
 * The test program's own network namespace. enterPrivateNetwork() runs before any
 * other thread exists (the shared main does it from the program's pre-initialisation,
 * before any library's initialisation): it moves the process into a new network
 * namespace and brings its loopback up with multicast on and a route for 224.0.0.0/4.
 * Later calls return the first call's result. Socket tests ask privateNetwork() first
 * and skip when it says no.
 */
namespace netns {

/* false (with the reason kept) when the namespace could not be made or set up. */
bool enterPrivateNetwork();

/* Checks, at the moment of asking, that the calling thread is in the namespace
 * made above (not the one the program started in) and that this namespace has no
 * interface but lo; otherwise false with the reason. */
bool privateNetwork(std::string &reason);

} // namespace netns

/* First statement of every test that opens a socket. */
#define REQUIRE_PRIVATE_NETWORK()                                                  \
    do {                                                                           \
        std::string requirePrivateNetworkReason_;                                  \
        if (!netns::privateNetwork(requirePrivateNetworkReason_))                  \
            GTEST_SKIP() << requirePrivateNetworkReason_;                          \
    } while (0)

#endif
