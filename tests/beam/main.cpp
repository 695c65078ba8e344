#include <cstdio>

#include <gtest/gtest.h>

#include "NetNamespace.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Before any thread exists: every thread started later lives in the namespace.
    if (!netns::enterPrivateNetwork()) {
        std::string reason;
        netns::privateNetwork(reason);
        std::fprintf(stderr, "beam_tests: %s; the socket tests will skip\n", reason.c_str());
    }
    return RUN_ALL_TESTS();
}
