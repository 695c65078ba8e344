/*
 * Runs the pdxSend program as a child process and checks its exit code and the datagrams it puts
 * on loopback multicast. The tests that look at traffic join the group first, because multicast
 * sent before anyone has joined is lost; they then run the command to its end and read what has
 * queued up. The last test puts a real receiver and reader in place of the listener, so that
 * sender and receiver are checked against each other.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "BeamTestSupport.h"
#include "NetNamespace.h"
#include "PDXMCastReceiver.h"

namespace {

/* Runs pdxSend with the arguments (in this process's namespace); its exit code. */
int pdxSend(const std::string &arguments)
{
    const std::string command = std::string(PDXSEND_PATH) + " " + arguments + " >/dev/null 2>&1";
    // system() returns a wait status and not the exit code, so the code has to be extracted.
    // Anything but a normal exit gives -1, a value no test expects.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PdxSend, RefusesToRunWithoutAnInterfaceOrWithBadValues)
{
    // Option checks come before any socket exists.
    EXPECT_EQ(pdxSend("--help"), 0);
    EXPECT_EQ(pdxSend(""), 2);
    EXPECT_EQ(pdxSend("--kind ebeam"), 2);
    EXPECT_EQ(pdxSend("--interface lo --kind pcav --dry-run"), 2);
    EXPECT_EQ(pdxSend("--interface lo --group 10.0.0.1 --dry-run"), 2);
    EXPECT_EQ(pdxSend("--interface lo --gdet 1,2,3 --dry-run"), 2);
    EXPECT_EQ(pdxSend("--interface lo --size 65508 --dry-run"), 2);
    EXPECT_EQ(pdxSend("--interface lo --pulse-id 4294967296 --dry-run"), 2);
}

TEST(PdxSend, ElectronBeamPacketsInTheExactLayoutWithWrappingPulseIds)
{
    REQUIRE_PRIVATE_NETWORK();
    LoopbackListener listener("239.255.24.0");
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(pdxSend("--interface lo --kind ebeam --charge 0.25 --pulse-id 4294967290 --step 3 --count 3 "
                      "--rate 0"),
              0);
    // 4294967290 + 3 = 4294967293; + 3 = 2^32 + 0, which wraps to 0.
    const uint32_t expected[] = {4294967290u, 4294967293u, 0u};
    for (uint32_t pulseId : expected) {
        Bytes datagram;
        ASSERT_TRUE(listener.receive(datagram));
        // Asserted before the fields are read, since the charge takes up bytes 192 to 199.
        ASSERT_EQ(datagram.size(), 200u);
        EXPECT_EQ(getU32LE(datagram, 12), pulseId);
        // The header of an e-beam packet: dataType 1, extentSize 140 (what receivers check).
        EXPECT_EQ(getU32LE(datagram, 32), 1u);
        EXPECT_EQ(getU32LE(datagram, 36), 140u);
        EXPECT_EQ(getU32LE(datagram, 60), 0u); // uDamageMask
        EXPECT_EQ(getDoubleLE(datagram, 192), 0.25);
        // The eight bytes before the charge stay zero, so the value went into its own field only.
        EXPECT_EQ(getDoubleLE(datagram, 184), 0.0);
    }
}

TEST(PdxSend, GasDetectorPacketsAndChosenSizes)
{
    REQUIRE_PRIVATE_NETWORK();
    struct Case {
        const char *size;
        size_t bytes;
    };
    const Case cases[] = {{"", 92}, {"--size 91", 91}, {"--size 150", 150}, {"--size 0", 0}};
    LoopbackListener listener("239.255.24.2");
    ASSERT_TRUE(listener.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_EQ(pdxSend(std::string("--interface lo --kind gdet --gdet 1,2,3,4.5 --pulse-id 17 --rate 0 ") + c.size),
                  0);
        Bytes datagram;
        // Takes the one datagram of this run, so the next case starts with an empty queue.
        ASSERT_TRUE(listener.receive(datagram));
        ASSERT_EQ(datagram.size(), c.bytes);
        // Shorter datagrams are checked for length only, as their fields may be cut off: at 91
        // bytes the value at 84 is incomplete. At 150 bytes, 92 to 149 must be zero padding.
        if (c.bytes >= 92) {
            EXPECT_EQ(getU32LE(datagram, 12), 17u);
            EXPECT_EQ(getU32LE(datagram, 32), 3u);  // dataType of a gas-detector packet
            EXPECT_EQ(getU32LE(datagram, 36), 32u); // extentSize: its payload
            EXPECT_EQ(getDoubleLE(datagram, 60), 1.0);
            EXPECT_EQ(getDoubleLE(datagram, 68), 2.0);
            EXPECT_EQ(getDoubleLE(datagram, 76), 3.0);
            EXPECT_EQ(getDoubleLE(datagram, 84), 4.5);
            for (size_t i = 92; i < c.bytes; ++i)
                EXPECT_EQ(datagram[i], 0) << "padding byte " << i;
        }
    }
}

TEST(PdxSend, PacketsReachAReceiversReader)
{
    REQUIRE_PRIVATE_NETWORK();
    // There is no fixture here, so the shared interface name is saved and restored by hand.
    const std::string previous = PDXMCastReceiver::getInterfaceName();
    ASSERT_TRUE(PDXMCastReceiver::setInterfaceName("lo"));
    GDETPayloadReader reader;
    {
        PDXMCastReceiver receiver(&reader);
        receiver.start();
        EXPECT_EQ(pdxSend("--interface lo --kind gdet --gdet 1,2,3,4 --pulse-id 123456789 --rate 0"), 0);
        EXPECT_TRUE(waitFor([&] { return receiver.getDecodedCount() == 1; }));
    }
    PDXMCastReceiver::setInterfaceName(previous);
    unsigned int pulseId = 0;
    PDXGasDetector e;
    reader.getLatest(pulseId, e);
    EXPECT_EQ(pulseId, 123456789u);
    // The plugin publishes the mean of the four: (1 + 2 + 3 + 4) / 4 = 2.5.
    EXPECT_EQ((e.f_11_ENRC + e.f_12_ENRC + e.f_21_ENRC + e.f_22_ENRC) * 0.25, 2.5);
}

} // namespace
