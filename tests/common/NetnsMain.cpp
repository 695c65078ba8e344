// The main of every test program that opens sockets or starts IOCs: before any test
// runs (and before any thread exists) the program moves into a network namespace of
// its own, loopback only, so nothing it does reaches the host's network. Where that
// is not permitted, the tests that need it skip.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "NetNamespace.h"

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
