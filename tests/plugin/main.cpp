#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "NetNamespace.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Before any thread exists: the plugins' receiver threads all live in the namespace.
    if (!netns::enterPrivateNetwork()) {
        std::string reason;
        netns::privateNetwork(reason);
        std::fprintf(stderr, "plugin_tests: %s; the plugin tests will skip\n", reason.c_str());
    }
    return RUN_ALL_TESTS();
}
