/*
 * Sends UDP datagrams over loopback multicast to PDXMCastReceiver and checks what it counts, what
 * its reader keeps and what it prints. Most cases follow one path: build a packet with pdxPacket,
 * send it through a LoopbackSender, wait for a receiver counter to move, then compare the reader's
 * latest values or the captured lines. The receiver decodes in its own thread, so the wait on a
 * counter has to come before values are compared. The set-up cases work through SocketCallLog,
 * which records socket calls or makes a chosen one fail. The interface name is static state shared
 * by all receivers, so a test that changes it must put it back.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <epicsThread.h>
#include <iocsh.h>

#include "BeamTestSupport.h"
#include "NDPluginSORAN.h"
#include "NetNamespace.h"
#include "PDXMCastReceiver.h"
#include "SocketFaults.h"
#include "TestSupport.h"

namespace {

// Multicast groups of the e-beam and the gas-detector reader. They have to match the addresses the
// two readers give their receivers, or nothing sent here would arrive.
const std::string EBEAM = "239.255.24.0";
const std::string GDET = "239.255.24.2";

// Matches at the start of a line only. For a line shorter than the prefix, compare() sees just the
// characters there are and reports a difference, so such a line is not counted.
int countLines(const std::vector<std::string> &lines, const std::string &prefix)
{
    int n = 0;
    for (const std::string &line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

/* Remembers the name of the thread that decodes. */
class ThreadNamingReader : public EBeamPayloadReader {
public:
    // Runs in whichever thread hands the packet over, so the name kept is that of the decoding
    // thread. The base call comes first and keeps normal decoding, so getLatest() works as with a
    // plain reader.
    void readPdx(PDXHeader *header) override
    {
        EBeamPayloadReader::readPdx(header);
        _threadName = epicsThreadGetNameSelf(); // under the reader's lock
    }
    std::string threadName()
    {
        // The receiver's thread may be assigning the string at this moment, so the copy is made
        // under the same lock.
        PayloadReader::Lock lock(*this);
        return _threadName;
    }

private:
    std::string _threadName;
};

/* Socket tests: inside the test's own namespace, receivers join on lo. */
class PDXReceiver : public ::testing::Test {
protected:
    // The old name is saved before it is replaced, so TearDown has something to restore even if
    // the setter's assertion fails.
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        _previousInterface = PDXMCastReceiver::getInterfaceName();
        ASSERT_TRUE(PDXMCastReceiver::setInterfaceName("lo"));
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp stopped early. The name is then still empty
        // and the setting was not touched.
        if (!_previousInterface.empty())
            PDXMCastReceiver::setInterfaceName(_previousInterface);
    }

    std::string _previousInterface;
};

// Needs no sockets, so it uses plain TEST and not the fixture. The name is read again after the
// two refusals to show that a refused name leaves the setting as it was.
TEST(PDXReceiverSetting, InterfaceNameDefaultsToEth0AndRefusesImpossibleNames)
{
    // Holds whatever ran before only as long as tests that change the name restore it, as the
    // fixture's TearDown does.
    EXPECT_EQ(PDXMCastReceiver::getInterfaceName(), "eth0");
    EXPECT_FALSE(PDXMCastReceiver::setInterfaceName(""));
    EXPECT_FALSE(PDXMCastReceiver::setInterfaceName("sixteen-chars-xx")); // 16: no room for the NUL
    EXPECT_EQ(PDXMCastReceiver::getInterfaceName(), "eth0");
    EXPECT_TRUE(PDXMCastReceiver::setInterfaceName("fifteen-chars-x"));
    EXPECT_EQ(PDXMCastReceiver::getInterfaceName(), "fifteen-chars-x");
    // No fixture restores the name here, and the default is what other tests expect to find.
    EXPECT_TRUE(PDXMCastReceiver::setInterfaceName("eth0"));
}

// Which one of the receiver's four counters a datagram must raise by one.
enum Outcome { DECODED, SHORT, LONG, EMPTY };

// One datagram to send and the state expected after it. pulseAfter and chargeAfter are what the
// reader holds then: the packet's own values if it was decoded, otherwise those of the last
// decoded one.
struct SizeCase {
    const char *what;
    size_t size;
    uint32_t fiducialId;
    double charge; // written at byte 192 when the datagram reaches it
    Outcome outcome;
    uint32_t pulseAfter;
    double chargeAfter;
};

/* Only a datagram of exactly 60 + 140 bytes is an e-beam packet: any other length is
 * refused and counted by its kind, and the reader keeps the last packet. A longer one
 * is seen at its whole length (MSG_TRUNC), not cut to the buffer and taken. */
TEST_F(PDXReceiver, ElectronBeamDatagramsOfEverySizeClass)
{
    // The order of the rows matters. The first row leaves 0x80000007 and 0.25 in the reader, and
    // the eight refused rows must not disturb them; the last row then shows that decoding still
    // works after the refusals. The first pulse id has its top bit set, so an id treated as signed
    // on the way would show.
    const SizeCase cases[] = {
        {"exactly 60 + 140 bytes", 200, 0x80000007u, 0.25, DECODED, 0x80000007u, 0.25},
        {"one byte short", 199, 8, 7.5, SHORT, 0x80000007u, 0.25},
        {"header only", 60, 9, 0.0, SHORT, 0x80000007u, 0.25},
        {"one byte", 1, 0, 0.0, SHORT, 0x80000007u, 0.25},
        {"empty", 0, 0, 0.0, EMPTY, 0x80000007u, 0.25},
        {"a gas-detector packet's length", 92, 12, 0.0, SHORT, 0x80000007u, 0.25},
        {"one byte long", 201, 13, 2.0, LONG, 0x80000007u, 0.25},
        {"longer than the buffer", 1500, 10, 2.0, LONG, 0x80000007u, 0.25},
        {"the largest datagram", 65507, 14, 2.0, LONG, 0x80000007u, 0.25},
        {"exactly 200 again", 200, 11, -3.5, DECODED, 11, -3.5},
    };
    LogLevels levels(Log::flagPDX, Log::dpWarn);
    // The receiver keeps a pointer to the reader, so the reader is declared outside the block and
    // outlives it.
    ThreadNamingReader reader;
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    StdoutCapture capture;
    {
        PDXMCastReceiver receiver(&reader);
        receiver.start();
        for (const SizeCase &c : cases) {
            SCOPED_TRACE(c.what);
            // Built with at least 200 bytes so that the charge at 192 to 199 can be written
            // whatever the case, and cut to the wanted size afterwards. For size 199 the charge
            // loses its last byte; for size 0 nothing is left.
            Bytes datagram = pdxPacket(std::max<size_t>(c.size, 200), c.fiducialId);
            putDoubleLE(datagram, 192, c.charge);
            for (size_t i = 200; i < datagram.size(); ++i)
                datagram[i] = 0xFF;
            datagram.resize(c.size);

            // Counts before the send. The wait below ends when the sum of the four grows, so a
            // datagram put in the wrong class fails in the exact comparisons that follow and not
            // as a time-out.
            const unsigned long decoded = receiver.getDecodedCount();
            const unsigned long shorts = receiver.getShortCount();
            const unsigned long longs = receiver.getLongCount();
            const unsigned long empties = receiver.getEmptyCount();
            ASSERT_TRUE(sender.send(EBEAM, datagram));
            ASSERT_TRUE(waitFor([&] {
                return receiver.getDecodedCount() + receiver.getShortCount() + receiver.getLongCount() +
                           receiver.getEmptyCount() >
                       decoded + shorts + longs + empties;
            }));
            // The comparison adds 1 for the expected kind and 0 for the others, so each counter is
            // also checked for not moving.
            EXPECT_EQ(receiver.getDecodedCount(), decoded + (c.outcome == DECODED));
            EXPECT_EQ(receiver.getShortCount(), shorts + (c.outcome == SHORT));
            EXPECT_EQ(receiver.getLongCount(), longs + (c.outcome == LONG));
            EXPECT_EQ(receiver.getEmptyCount(), empties + (c.outcome == EMPTY));

            unsigned int pulseId = 0;
            double charge = 0.0;
            reader.getLatest(pulseId, charge);
            EXPECT_EQ(pulseId, c.pulseAfter);
            EXPECT_EQ(charge, c.chargeAfter);
        }
        EXPECT_EQ(reader.threadName(), "PDXReceiver");
        // Of the ten: 2 decoded, 4 short, 3 long, 1 empty.
        EXPECT_EQ(receiver.getDecodedCount(), 2u);
        EXPECT_EQ(receiver.getShortCount(), 4u);
        EXPECT_EQ(receiver.getLongCount(), 3u);
        EXPECT_EQ(receiver.getEmptyCount(), 1u);
    }
    // Read after the receiver's block has ended, so its thread can add no more lines.
    const std::vector<std::string> lines = capture.untimedLines();
    EXPECT_EQ(countLines(lines, "WARN: Short PDX datagram"), 4);
    for (const char *size : {"199", "60", "1", "92"})
        EXPECT_TRUE(containsLine(lines, std::string("WARN: Short PDX datagram for group 239.255.24.0: ") + size +
                                            " bytes, expected 200, not decoded"))
            << size;
    EXPECT_EQ(countLines(lines, "WARN: Long PDX datagram"), 3);
    for (const char *size : {"201", "1500", "65507"})
        EXPECT_TRUE(containsLine(lines, std::string("WARN: Long PDX datagram for group 239.255.24.0: ") + size +
                                            " bytes, expected 200, not decoded"))
            << size;
    // An empty datagram has no errno to tell.
    EXPECT_EQ(countLines(lines, "WARN: Empty PDX datagram for group 239.255.24.0, not decoded"), 1);
    EXPECT_FALSE(containsLine(lines, "errno"));
    EXPECT_FALSE(containsLine(lines, "Message size"));
    EXPECT_EQ(countLines(lines, "ERROR"), 0);
}

/* At the default level (0, silent) a refused datagram prints nothing at all. */
TEST_F(PDXReceiver, RefusedDatagramsAreSilentAtTheDefaultLevel)
{
    // No LogLevels object here: the test is about the level that holds when nobody sets one.
    GDETPayloadReader reader;
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    StdoutCapture capture;
    {
        PDXMCastReceiver receiver(&reader);
        receiver.start();
        // A gas-detector packet is 60 + 32 = 92 bytes, so 91 is one short and 93 one long. With
        // the three empty ones, each kind of size refusal occurs at least once.
        for (size_t size : {size_t(0), size_t(0), size_t(91), size_t(93), size_t(0)})
            ASSERT_TRUE(sender.send(GDET, pdxPacket(size, 5)));
        ASSERT_TRUE(waitFor([&] {
            return receiver.getEmptyCount() == 3 && receiver.getShortCount() == 1 && receiver.getLongCount() == 1;
        }));
        EXPECT_EQ(receiver.getDecodedCount(), 0u);
    }
    // Compared after the receiver is destroyed, so that its start and stop are covered by the
    // silence too.
    EXPECT_EQ(capture.text(), "");
}

/* A flood of empty datagrams (an outside sender's fault) shows ten lines a second and
 * tells the rest in a line; every datagram is counted. */
TEST_F(PDXReceiver, AFloodOfEmptyDatagramsIsCountedAndItsLinesLimited)
{
    LogLevels levels(Log::flagPDX, Log::dpWarn);
    GDETPayloadReader reader;
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    const int floodSize = 2000;
    // These console counts are shared and may already hold lines from earlier tests, so only the
    // differences from here on are used.
    const Log::ConsoleCounts before = Log::consoleCounts();
    std::vector<std::string> lines;
    unsigned long empties = 0;
    {
        StdoutCapture capture;
        {
            PDXMCastReceiver receiver(&reader);
            receiver.start();
            // One at a time: the small receive buffer holds few of them.
            for (int sent = 1; sent <= floodSize; ++sent) {
                ASSERT_TRUE(sender.send(GDET, Bytes()));
                ASSERT_TRUE(waitFor([&] { return receiver.getEmptyCount() >= static_cast<unsigned long>(sent); }));
            }
            empties = receiver.getEmptyCount();
        }
        // The receiver is gone, so no new empty-datagram lines arise. The capture stays open until
        // every suppressed line has been told, because the last summary line may come some time
        // after the flood.
        EXPECT_TRUE(waitFor([&] {
            const Log::ConsoleCounts now = Log::consoleCounts();
            return now.suppressedReported - before.suppressedReported == now.suppressed - before.suppressed;
        }));
        lines = capture.untimedLines();
    }
    EXPECT_EQ(empties, static_cast<unsigned long>(floodSize));
    const int shown = countLines(lines, "WARN: Empty PDX datagram for group 239.255.24.2, not decoded");
    unsigned long long told = 0;
    for (const std::string &line : lines) {
        unsigned long long k = 0;
        // %*d reads the source line number without storing it, so a result of 1 means that k was
        // read. A flood lasting several seconds may give several summary lines, hence the sum.
        if (std::sscanf(line.c_str(), "WARN: PDXMCastReceiver.cpp:%*d: %llu lines like it suppressed", &k) == 1)
            told += k;
    }
    // The limit is per second, so a flood that runs into a second or third second shows more than
    // one allowance. Only the lower bound is fixed; staying below floodSize proves that some lines
    // were held back.
    EXPECT_GE(shown, soran::LogLimiter::LINES_PER_SECOND);
    EXPECT_LT(shown, floodSize);
    // No line is lost without being told: if 10 are shown, the summaries must add up to 1990.
    EXPECT_EQ(static_cast<unsigned long long>(shown) + told, static_cast<unsigned long long>(floodSize));
}

/* pdxReport: the counters of each receiver alive and of the packets its reader keeps. */
TEST_F(PDXReceiver, PdxReportCountsEveryKindOfRefusal)
{
    // iocshCmd finds only registered commands, so the registration has to come before the report.
    NDSORANRegister();
    EBeamPayloadReader ebeam;
    GDETPayloadReader gdet;
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    std::vector<std::string> lines;
    unsigned long ebeamTimeouts = 0, gdetTimeouts = 0;
    {
        // The expected report lists the receivers in the order in which they are constructed here.
        PDXMCastReceiver ebeamReceiver(&ebeam), gdetReceiver(&gdet);
        ebeamReceiver.start();
        gdetReceiver.start();
        // Three packets of correct length with one thing changed in each. A non-zero word at
        // offset 20 marks damage: the packet is still decoded but counted as damaged. Clearing
        // offsets 32 and 36 wipes dataType and extentSize, so the header is refused. The value
        // 1e308 is finite, so it counts as beyond bound and not as not finite.
        Bytes damaged = pdxPacket(200, 2), zeros = pdxPacket(200, 3), huge = pdxPacket(92, 5);
        putU32LE(damaged, 20, 0x4000);
        putU32LE(zeros, 32, 0);
        putU32LE(zeros, 36, 0);
        putDoubleLE(huge, 60, 1e308);
        const struct {
            // A reference is enough, since EBEAM and GDET live longer than the table.
            const std::string &group;
            Bytes datagram;
        } sends[] = {{EBEAM, pdxPacket(200, 1)}, {EBEAM, damaged},         {EBEAM, pdxPacket(199, 9)},
                     {EBEAM, pdxPacket(201, 9)}, {EBEAM, Bytes()},         {EBEAM, zeros},
                     {GDET, pdxPacket(92, 4)},   {GDET, huge}};
        for (const auto &s : sends) {
            // One sum over every counter these eight datagrams can raise. Waiting for it to grow
            // after each send keeps datagrams from piling up in the small receive buffer, where
            // one could be dropped and upset the totals.
            const unsigned long before = ebeamReceiver.getDecodedCount() + ebeamReceiver.getShortCount() +
                                         ebeamReceiver.getLongCount() + ebeamReceiver.getEmptyCount() +
                                         ebeamReceiver.getWrongHeaderCount() + gdetReceiver.getDecodedCount();
            ASSERT_TRUE(sender.send(s.group, s.datagram));
            ASSERT_TRUE(waitFor([&] {
                return ebeamReceiver.getDecodedCount() + ebeamReceiver.getShortCount() + ebeamReceiver.getLongCount() +
                           ebeamReceiver.getEmptyCount() + ebeamReceiver.getWrongHeaderCount() +
                           gdetReceiver.getDecodedCount() >
                       before;
            }));
        }
        {
            StdoutCapture capture;
            EXPECT_EQ(iocshCmd("pdxReport"), 0);
            lines = capture.lines();
        }
        // The number of time-outs depends on how long the sends took, so the expected text is
        // built from the live counters and not from constants.
        ebeamTimeouts = ebeamReceiver.getTimeoutCount();
        gdetTimeouts = gdetReceiver.getTimeoutCount();
    }
    // Six datagrams went to the e-beam group: 2 decoded + 1 short + 1 long + 1 empty + 1 wrong
    // header = 6. Both gas-detector packets were decoded. The last line of each block comes from
    // the reader and counts only packets that reached it, so its "received" equals "decoded".
    const std::vector<std::string> expected = {
        "PDX receiver of 239.255.24.0 on lo, checking dataType 1, extentSize 140",
        "  datagrams: 2 decoded; refused: 1 short, 1 long, 1 empty, 1 with a wrong header; " +
            std::to_string(ebeamTimeouts) + " time-outs, 0 receive errors",
        "  packets kept: 2 received, 1 damaged, 0 not finite, 0 beyond bound, 0 malformed",
        "PDX receiver of 239.255.24.2 on lo, checking dataType 3, extentSize 32",
        "  datagrams: 2 decoded; refused: 0 short, 0 long, 0 empty, 0 with a wrong header; " +
            std::to_string(gdetTimeouts) + " time-outs, 0 receive errors",
        "  packets kept: 2 received, 0 damaged, 0 not finite, 1 beyond bound, 0 malformed",
    };
    EXPECT_EQ(lines, expected);
    // Gone with their receivers.
    StdoutCapture capture;
    EXPECT_EQ(iocshCmd("pdxReport"), 0);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"pdxReport: no PDX receiver"});
}

// The four doubles start at 60, 68, 76 and 84 and end at byte 92, so a packet of 91 bytes lacks
// the last byte of the fourth value.
TEST_F(PDXReceiver, GasDetectorPacketArrivesAndAShortOneDoesNot)
{
    GDETPayloadReader reader;
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    PDXMCastReceiver receiver(&reader);
    receiver.start();

    Bytes packet = pdxPacket(92, 4242);
    putDoubleLE(packet, 60, 1.0);
    putDoubleLE(packet, 68, 2.0);
    putDoubleLE(packet, 76, 3.0);
    putDoubleLE(packet, 84, 4.0);
    ASSERT_TRUE(sender.send(GDET, packet));
    ASSERT_TRUE(waitFor([&] { return receiver.getDecodedCount() == 1; }));

    // Its pulse id 4243 and its fourth value differ from the first packet's, so the checks below
    // would notice if it had been decoded.
    Bytes shortPacket = pdxPacket(92, 4243);
    putDoubleLE(shortPacket, 84, 8.0);
    shortPacket.resize(91);
    ASSERT_TRUE(sender.send(GDET, shortPacket));
    ASSERT_TRUE(waitFor([&] { return receiver.getShortCount() == 1; }));

    unsigned int pulseId = 0;
    PDXGasDetector e;
    reader.getLatest(pulseId, e);
    EXPECT_EQ(pulseId, 4242u);
    EXPECT_EQ(static_cast<double>(e.f_11_ENRC), 1.0);
    EXPECT_EQ(static_cast<double>(e.f_12_ENRC), 2.0);
    EXPECT_EQ(static_cast<double>(e.f_21_ENRC), 3.0);
    EXPECT_EQ(static_cast<double>(e.f_22_ENRC), 4.0);
    EXPECT_EQ(receiver.getDecodedCount(), 1u);
}

TEST_F(PDXReceiver, SilenceGivesTimeOutWarningsAndLeavesTheReader)
{
    LogLevels levels(Log::flagPDX, Log::dpWarn);
    GDETPayloadReader reader;
    StdoutCapture capture;
    {
        PDXMCastReceiver receiver(&reader);
        receiver.start();
        // The first warning comes after one 2-second receive time-out.
        ASSERT_TRUE(waitFor([&] { return receiver.getTimeoutCount() >= 1; }));
        // Stopped while the capture is still open, so whatever stopping prints is checked below as
        // well.
        receiver.stop();
    }
    const std::vector<std::string> lines = capture.untimedLines();
    // 11 is EAGAIN on Linux, the error a receive gives when its SO_RCVTIMEO runs out.
    const std::string warning = "WARN: No messages received for group 239.255.24.2, timed out. (errno=11)";
    EXPECT_GE(countLines(lines, warning), 1);
    // Equal counts mean that no such warning named another group or another errno.
    EXPECT_EQ(countLines(lines, "WARN: No messages"), countLines(lines, warning));
    // stop() wakes the receive without a datagram: no empty-datagram line.
    EXPECT_EQ(countLines(lines, "Message size: ZERO"), 0);
    EXPECT_EQ(countLines(lines, "ERROR"), 0);

    // Starts at 7 so that the 0 checked below must come from getLatest(): a reader that has had no
    // packet reports zeros, and does not leave the caller's variables alone.
    unsigned int pulseId = 7;
    PDXGasDetector e;
    reader.getLatest(pulseId, e);
    EXPECT_EQ(pulseId, 0u);
    EXPECT_EQ(static_cast<double>(e.f_11_ENRC), 0.0);
    EXPECT_EQ(static_cast<double>(e.f_22_ENRC), 0.0);
}

TEST_F(PDXReceiver, SetUpCallsInOrderWithTheirValues)
{
    struct Case {
        bool ebeam;
        // Value passed to SO_RCVBUF: the reader's payload size plus 2124, so 140 + 2124 = 2264 and
        // 32 + 2124 = 2156. The same number appears as the buffer size in serverLine.
        int receiveBuffer;
        unsigned char lastOctet;
        const char *serverLine;
        const char *interfaceLine;
    };
    // inet_addr of 239.255.24.x in memory order read as a little-endian integer:
    // 239 + 255 * 2^8 + 24 * 2^16 + x * 2^24.
    const Case cases[] = {
        {true, 140 + 2124, 0, "INFO: Server addr=239.255.24.0 port=10148 buffer size=2264",
         "INFO: Multicast interface IP: 127.0.0.1, inet_addr=1638383"},
        {false, 32 + 2124, 2, "INFO: Server addr=239.255.24.2 port=10148 buffer size=2156",
         "INFO: Multicast interface IP: 127.0.0.1, inet_addr=35192815"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serverLine);
        LogLevels levels(Log::flagPDX, Log::dpDebug);
        EBeamPayloadReader ebeam;
        GDETPayloadReader gdet;
        // The cast gives both branches one type. Pointers to two sibling classes have no common
        // type of their own, so the expression would not compile without it.
        PayloadReader *reader = c.ebeam ? static_cast<PayloadReader *>(&ebeam) : &gdet;
        // Made before the log, whose thread's calls it records.
        LoopbackSender sender;
        ASSERT_TRUE(sender.ok());
        StdoutCapture capture;
        sockfault::SocketCallLog log;
        {
            PDXMCastReceiver receiver(reader);
            receiver.start();
            // A thread stopped before it began never runs: one datagram decoded shows
            // that the receive loop ran (and said so) before it is stopped.
            ASSERT_TRUE(sender.send(reader->getMulticastAddress(), pdxPacket(60 + reader->getSize(), 5)));
            ASSERT_TRUE(waitFor([&] { return receiver.getDecodedCount() == 1; }));
            receiver.stop();
        }
        const std::vector<sockfault::Call> calls = log.calls();
        const std::vector<sockfault::Step> expected = {sockfault::SOCKET,        sockfault::SET_RCVBUF,
                                                       sockfault::SET_REUSEADDR, sockfault::SET_RCVTIMEO,
                                                       sockfault::BIND,          sockfault::GETSOCKNAME,
                                                       sockfault::ADD_MEMBERSHIP};
        // Stops the test on a mismatch, because calls[1] to calls[6] below are picked by their
        // place in this order.
        ASSERT_EQ(log.steps(), expected);

        // The recorded option values are raw bytes. The size is asserted before each memcpy so
        // that the copy cannot run past them, and copying avoids reading an int or a struct at an
        // unaligned address.
        int value = 0;
        ASSERT_EQ(calls[1].value.size(), sizeof value);
        std::memcpy(&value, calls[1].value.data(), sizeof value);
        EXPECT_EQ(value, c.receiveBuffer);
        ASSERT_EQ(calls[2].value.size(), sizeof value);
        std::memcpy(&value, calls[2].value.data(), sizeof value);
        EXPECT_EQ(value, 1);
        struct timeval timeout;
        ASSERT_EQ(calls[3].value.size(), sizeof timeout);
        std::memcpy(&timeout, calls[3].value.data(), sizeof timeout);
        EXPECT_EQ(timeout.tv_sec, 2);
        EXPECT_EQ(timeout.tv_usec, 0);

        // The socket is bound to the group's own address and not to any address. On Linux that
        // keeps out datagrams for other groups on the same port, which matters because both
        // readers use port 10148.
        struct sockaddr_in bound;
        ASSERT_EQ(calls[4].value.size(), sizeof bound);
        std::memcpy(&bound, calls[4].value.data(), sizeof bound);
        EXPECT_EQ(bound.sin_family, AF_INET);
        // Port and addresses are compared byte by byte in memory order, so these checks do not
        // depend on the host's byte order.
        const unsigned char *port = reinterpret_cast<const unsigned char *>(&bound.sin_port);
        EXPECT_EQ(port[0], 0x27); // 10148 = 0x27A4, network order
        EXPECT_EQ(port[1], 0xA4);
        const unsigned char *address = reinterpret_cast<const unsigned char *>(&bound.sin_addr);
        EXPECT_EQ(Bytes(address, address + 4), (Bytes{239, 255, 24, c.lastOctet}));

        struct ip_mreq membership;
        ASSERT_EQ(calls[6].value.size(), sizeof membership);
        std::memcpy(&membership, calls[6].value.data(), sizeof membership);
        const unsigned char *group = reinterpret_cast<const unsigned char *>(&membership.imr_multiaddr);
        const unsigned char *local = reinterpret_cast<const unsigned char *>(&membership.imr_interface);
        EXPECT_EQ(Bytes(group, group + 4), (Bytes{239, 255, 24, c.lastOctet}));
        EXPECT_EQ(Bytes(local, local + 4), (Bytes{127, 0, 0, 1}));

        const std::vector<std::string> lines = capture.untimedLines();
        EXPECT_TRUE(containsLine(lines, c.serverLine));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // The inet_addr figure is the address's memory read as an integer, so the expected number
        // is right only on a little-endian host.
        EXPECT_TRUE(containsLine(lines, c.interfaceLine));
#endif
        EXPECT_TRUE(containsLine(lines, "INFO: Waiting for PDX packets from group " + reader->getMulticastAddress()));
    }
}

// Makes each set-up call fail in turn. The constructor must log the failure once, make no further
// call, close the socket if it has one, and throw.
TEST_F(PDXReceiver, FailingSetUpCallLogsOneLineClosesTheSocketAndThrows)
{
    struct Case {
        sockfault::Step step;
        int err;
        const char *line;
    };
    // The numbers are Linux errno values: 24 EMFILE, 105 ENOBUFS, 22 EINVAL, 33 EDOM, 98
    // EADDRINUSE, 9 EBADF. The lines are compared whole, so they must follow the receiver's texts
    // letter by letter.
    const Case cases[] = {
        {sockfault::SOCKET, 24, "ERROR: Failed to create socked (errno=24)"},
        {sockfault::SET_RCVBUF, 105, "ERROR: Failed to set SO_RECVBUF socket option (errno=105)"},
        {sockfault::SET_REUSEADDR, 22, "ERROR: Failed to set SO_REUSEADDR socket option (errno=22)"},
        {sockfault::SET_RCVTIMEO, 33, "ERROR: Failed to set SO_RECVTIMEO socket option (errno=33)"},
        {sockfault::BIND, 98, "ERROR: Failed to bind socket (errno=98)"},
        {sockfault::GETSOCKNAME, 9, "ERROR: Failed on getsockname() (errno=9)"},
        {sockfault::ADD_MEMBERSHIP, 105, "ERROR: Failed to set IP_ADD_MEMBERSHIP socket option (errno=105)"},
    };
    // Must list the steps in the same order as cases, since i indexes both. For BIND i is 4, so
    // the log must hold the first five steps, SOCKET to BIND, and no more.
    const std::vector<sockfault::Step> order = {sockfault::SOCKET,       sockfault::SET_RCVBUF,
                                                sockfault::SET_REUSEADDR, sockfault::SET_RCVTIMEO,
                                                sockfault::BIND,          sockfault::GETSOCKNAME,
                                                sockfault::ADD_MEMBERSHIP};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(sockfault::stepName(c.step));
        LogLevels levels(Log::flagPDX, Log::dpError);
        EBeamPayloadReader reader;
        std::string what;
        StdoutCapture capture;
        sockfault::SocketCallLog log;
        // Armed before the receiver is made, because all the set-up calls happen in its
        // constructor.
        log.failAt(c.step, c.err);
        try {
            PDXMCastReceiver receiver(&reader);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            what = e.what();
        }
        EXPECT_EQ(capture.untimedLines(), std::vector<std::string>{c.line});
        // Nothing after the failing call was attempted.
        EXPECT_EQ(log.steps(), std::vector<sockfault::Step>(order.begin(), order.begin() + i + 1));
        // When socket() itself fails there is no descriptor to close. In the other cases the
        // destructor does not run, because the constructor threw, so the constructor's own failure
        // path has to close the socket.
        if (c.step != sockfault::SOCKET) {
            EXPECT_NE(log.lastSocket(), -1);
            EXPECT_FALSE(sockfault::isOpen(log.lastSocket()));
        }
        EXPECT_NE(what.find("239.255.24.0"), std::string::npos) << what;
        // substr(7) drops "ERROR: ", seven characters, so the exception has to carry the same text
        // as the log, such as "Failed to bind socket (errno=98)".
        EXPECT_NE(what.find(std::string(c.line).substr(7)), std::string::npos) << what;
    }
}

// A real bind failure, with no injected error. On Linux two UDP sockets share an address and port
// only if both allow reuse, so the receiver's own SO_REUSEADDR does not help against this blocker.
TEST_F(PDXReceiver, GroupAddressAlreadyTakenFailsTheBind)
{
    // A socket bound to the same group and port without address reuse.
    const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(blocker, 0);
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(10148);
    inet_pton(AF_INET, EBEAM.c_str(), &local.sin_addr);
    ASSERT_EQ(bind(blocker, reinterpret_cast<struct sockaddr *>(&local), sizeof local), 0);

    LogLevels levels(Log::flagPDX, Log::dpError);
    EBeamPayloadReader reader;
    StdoutCapture capture;
    EXPECT_THROW(PDXMCastReceiver receiver(&reader), std::runtime_error);
    // EXPECT_THROW does not end the test when it fails, so the blocker is closed either way and
    // the port is free for the tests that follow.
    close(blocker);
    EXPECT_EQ(capture.untimedLines(), std::vector<std::string>{"ERROR: Failed to bind socket (errno=98)"});
}

TEST_F(PDXReceiver, MissingInterfaceIsLoggedAndTheReceiverStillRuns)
{
    // The namespace has lo only: "eth0" is as absent as a made-up name.
    for (const char *name : {"eth0", "nosuch0"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(PDXMCastReceiver::setInterfaceName(name));
        LogLevels levels(Log::flagPDX, Log::dpError);
        EBeamPayloadReader reader;
        StdoutCapture capture;
        sockfault::SocketCallLog log;
        {
            PDXMCastReceiver receiver(&reader);
            // The receiver reports the name it was given even though no address was found for it.
            EXPECT_EQ(receiver.getInterfaceNameUsed(), name);
            receiver.start();
            receiver.stop();
        }
        EXPECT_EQ(capture.untimedLines(),
                  std::vector<std::string>{std::string("ERROR: Cannot get IP address from network interface") + name});
        // Without an interface address the receiver skips joining the group and does not treat
        // that as a set-up failure, so the constructor does not throw.
        for (sockfault::Step step : log.steps())
            EXPECT_NE(step, sockfault::ADD_MEMBERSHIP);
    }
}

// Covers three ways to the end: stop() on a receiver never started, stop() on a running one, and
// the destructor with no stop() before it.
TEST_F(PDXReceiver, StopAndDestructionEndTheThreadAndCloseTheSocket)
{
    for (bool started : {false, true}) {
        SCOPED_TRACE(started ? "started" : "never started");
        EBeamPayloadReader reader;
        sockfault::SocketCallLog log;
        std::unique_ptr<PDXMCastReceiver> receiver(new PDXMCastReceiver(&reader));
        // Noted right after the construction. The sender made further down opens a socket in this
        // same thread, which could become the log's last one.
        const int fd = log.lastSocket();
        ASSERT_TRUE(sockfault::isOpen(fd));
        if (started) {
            receiver->start();
            LoopbackSender sender;
            ASSERT_TRUE(sender.send(EBEAM, pdxPacket(200, 1)));
            ASSERT_TRUE(waitFor([&] { return receiver->getDecodedCount() == 1; }));
        }
        receiver->stop();
        // Checked at once, because a socket opened later could be given the same descriptor number
        // and look like this one still open.
        EXPECT_FALSE(sockfault::isOpen(fd));
        receiver->stop(); // again: nothing left to do
        // Runs the destructor after stop(), which must find nothing left to close or join.
        receiver.reset();
    }
    // The destructor alone stops a running receiver.
    EBeamPayloadReader reader;
    sockfault::SocketCallLog log;
    auto *receiver = new PDXMCastReceiver(&reader);
    const int fd = log.lastSocket();
    // There is no wait before the delete, so the destructor may meet a thread that has not yet
    // entered its receive loop.
    receiver->start();
    delete receiver;
    EXPECT_FALSE(sockfault::isOpen(fd));
}

// Both sockets are bound to the same group and port, which works because each sets SO_REUSEADDR. A
// multicast datagram is delivered to every socket that joined, so one send has to raise both
// counters.
TEST_F(PDXReceiver, TwoReceiversOnOneGroupBothDecode)
{
    EBeamPayloadReader first, second;
    PDXMCastReceiver a(&first), b(&second);
    a.start();
    b.start();
    Bytes packet = pdxPacket(200, 31);
    putDoubleLE(packet, 192, 1.25);
    LoopbackSender sender;
    ASSERT_TRUE(sender.send(EBEAM, packet));
    ASSERT_TRUE(waitFor([&] { return a.getDecodedCount() == 1 && b.getDecodedCount() == 1; }));
    for (EBeamPayloadReader *reader : {&first, &second}) {
        unsigned int pulseId = 0;
        double charge = 0.0;
        reader->getLatest(pulseId, charge);
        EXPECT_EQ(pulseId, 31u);
        EXPECT_EQ(charge, 1.25);
    }
}

// Packets stream in while another thread takes snapshots: each snapshot's values
// must belong to its pulse id.
TEST_F(PDXReceiver, SnapshotsDuringAStreamNeverMixPackets)
{
    GDETPayloadReader reader;
    PDXMCastReceiver receiver(&reader);
    receiver.start();
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());

    // Shared between the test's thread and the snapshot thread, hence atomic. The thread only
    // counts mismatches; the check is made here after it has been joined.
    std::atomic<bool> done(false);
    std::atomic<long> mixed(0), snapshots(0);
    std::thread snapshotter([&] {
        while (!done) {
            unsigned int pulseId = 0;
            PDXGasDetector e;
            // The first rounds may come before any packet, so consistentSnapshot must accept the
            // zeros of an empty reader as well.
            reader.getLatest(pulseId, e);
            if (!consistentSnapshot(pulseId, e))
                ++mixed;
            ++snapshots;
        }
    });
    // Ties every value to the pulse id: value i is p + 0.25 * i, so p = 8 gives 8, 8.25, 8.5 and
    // 8.75. A snapshot holding parts of two packets breaks this relation.
    auto packetOf = [](uint32_t p) {
        Bytes packet = pdxPacket(92, p);
        for (int i = 0; i < 4; ++i)
            putDoubleLE(packet, 60 + 8 * i, p + 0.25 * i);
        return packet;
    };
    // Datagrams that find the small receive buffer full are dropped; that is fine.
    for (uint32_t p = 1; p <= 3000; ++p)
        ASSERT_TRUE(sender.send(GDET, packetOf(p)));
    // The last packet may be dropped by a full buffer: send it until it is seen.
    const uint32_t last = 5000;
    // The outer wait sends the packet again on each try; the inner one gives it 0.05 seconds to
    // reach the reader. Pulse id 5000 lies above the streamed 1 to 3000, so it cannot be mistaken
    // for one of those.
    ASSERT_TRUE(waitFor([&] {
        sender.send(GDET, packetOf(last));
        return waitFor(
            [&] {
                unsigned int pulseId = 0;
                PDXGasDetector e;
                reader.getLatest(pulseId, e);
                return pulseId == last;
            },
            0.05);
    }));
    done = true;
    snapshotter.join();
    EXPECT_EQ(mixed.load(), 0);
    // Without at least one snapshot, zero mixed ones would prove nothing.
    EXPECT_GT(snapshots.load(), 0);
    // The bound is low because the number of streamed packets that get through depends on timing.
    EXPECT_GE(receiver.getDecodedCount(), 2u);
}

} // namespace
