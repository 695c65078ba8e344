#include <cstdio>

#include <gtest/gtest.h>

#include "NetNamespace.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Before any thread exists: the IOCs started by the demo tests inherit it.
    if (!netns::enterPrivateNetwork()) {
        std::string reason;
        netns::privateNetwork(reason);
        std::fprintf(stderr, "ioc_tests: %s; the demo IOCs use the host's loopback interface\n",
                     reason.c_str());
    }
    return RUN_ALL_TESTS();
}
