// The header check of the PDX receivers: a datagram of the group's length whose header
// carries another dataType or extentSize (a packet of another kind cut to that length)
// is refused, counted and logged; the check per group, its defaults, and the shell
// command pdxHeaderCheck that sets it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <errlog.h>
#include <iocsh.h>

#include "BeamTestSupport.h"
#include "NDPluginSORAN.h"
#include "NetNamespace.h"
#include "PDXMCastReceiver.h"
#include "TestSupport.h"

namespace {

// A field holds 0 to 4294967295, or -1 for "not checked", so its type has to be wider than 32
// bits: with 32, -1 and 4294967295 would be the same value.
typedef PDXMCastReceiver::HeaderCheck Check;

// These strings are the keys by which checks are set and looked up, and GDET is also the
// destination of the datagrams sent below.
const std::string EBEAM = "239.255.24.0", PCAV = "239.255.24.1", GDET = "239.255.24.2";

// The parameters are long long so that out-of-range values reach setHeaderCheck unchanged. As a
// 32-bit unsigned, 4294967296 would wrap to 0 and be accepted.
Check check(long long dataType, long long extentSize)
{
    Check c;
    c.dataType = dataType;
    c.extentSize = extentSize;
    return c;
}

/* Puts every group's check back to its default afterwards. */
class HeaderChecks : public ::testing::Test {
protected:
    // The checks are static state of PDXMCastReceiver, shared by every test in the process, so a
    // check left changed here would alter which packets later receivers decode.
    void TearDown() override
    {
        for (const std::string &group : {EBEAM, PCAV, GDET})
            PDXMCastReceiver::setHeaderCheck(group, PDXMCastReceiver::defaultHeaderCheck(group));
    }
};

/* What the project's senders put in the header: the defaults. */
TEST_F(HeaderChecks, TheDefaultsAreWhatPacketsOfEachKindCarry)
{
    EXPECT_EQ(PDXMCastReceiver::getHeaderCheck(EBEAM), check(1, 140));
    EXPECT_EQ(PDXMCastReceiver::getHeaderCheck(PCAV), check(2, 32));
    EXPECT_EQ(PDXMCastReceiver::getHeaderCheck(GDET), check(3, 32));
    EXPECT_EQ(PDXMCastReceiver::getHeaderCheck("239.255.24.3"), check(-1, -1)); // no kind: nothing checked
    // Without a kind, a length of 200 (60 + 140) gives an e-beam header and 92 (60 + 32) a
    // gas-detector one. Phase-cavity packets are 92 bytes long too, so that kind has to be named.
    const Bytes ebeam = pdxPacket(200, 1), gdet = pdxPacket(92, 1);
    const Bytes pcav = pdxPacket(92, 1, soran::BeamPayload::PhaseCavity);
    EXPECT_EQ(getU32LE(ebeam, 32), 1u);
    EXPECT_EQ(getU32LE(ebeam, 36), 140u);
    EXPECT_EQ(getU32LE(pcav, 32), 2u);
    EXPECT_EQ(getU32LE(gdet, 32), 3u);
    EXPECT_EQ(getU32LE(gdet, 36), 32u);
}

// Both ends of the range are tried: 0 and 4294967295 are taken, 4294967296 and -2 are not. A
// refused call returns false and changes nothing.
TEST_F(HeaderChecks, SettingAGroupsCheckRefusesOtherGroupsAndValuesBeyond32Bits)
{
    EXPECT_TRUE(PDXMCastReceiver::setHeaderCheck(GDET, check(7, -1)));
    EXPECT_EQ(PDXMCastReceiver::getHeaderCheck(GDET), check(7, -1));
    EXPECT_TRUE(PDXMCastReceiver::setHeaderCheck(GDET, check(0, 4294967295ll)));
    EXPECT_EQ(PDXMCastReceiver::getHeaderCheck(GDET), check(0, 4294967295ll));
    EXPECT_FALSE(PDXMCastReceiver::setHeaderCheck(GDET, check(4294967296ll, 32)));
    EXPECT_FALSE(PDXMCastReceiver::setHeaderCheck(GDET, check(3, -2)));
    EXPECT_FALSE(PDXMCastReceiver::setHeaderCheck("239.255.24.3", check(3, 32)));
    EXPECT_FALSE(PDXMCastReceiver::setHeaderCheck("", check(3, 32)));
    // The last accepted check is still in force after the four refusals, and the e-beam group
    // never moved from its default.
    EXPECT_EQ(PDXMCastReceiver::getHeaderCheck(GDET), check(0, 4294967295ll));
    EXPECT_EQ(PDXMCastReceiver::getHeaderCheck(EBEAM), check(1, 140));
}

// Adds a loopback interface to the check reset, for tests that send real multicast datagrams to
// running receivers.
class HeaderCheckReceiver : public HeaderChecks {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        // Saved before the change, since the interface name is static as well and would otherwise
        // stay "lo" for later tests.
        _previous = PDXMCastReceiver::getInterfaceName();
        ASSERT_TRUE(PDXMCastReceiver::setInterfaceName("lo"));
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp ended early, in which case no name was saved and there is
        // none to put back.
        if (!_previous.empty())
            PDXMCastReceiver::setInterfaceName(_previous);
        // This override replaces the base version, so without this call the checks changed by a
        // test would stay in force.
        HeaderChecks::TearDown();
    }
    std::string _previous;
};

/* A gas-detector packet of pulse id, energies e, e + 1, e + 2, e + 3, and the header's
 * dataType and extentSize. */
Bytes gdetPacket(uint32_t id, double e, uint32_t dataType, uint32_t extentSize)
{
    Bytes p = pdxPacket(92, id);
    // Overwrites the two header fields that pdxPacket filled in for its own kind; the length stays
    // 92, so only the header can cause a refusal.
    putU32LE(p, 32, dataType);
    putU32LE(p, 36, extentSize);
    // The doubles start at 60, 68, 76 and 84, and the last one ends exactly at byte 92.
    for (int k = 0; k < 4; ++k)
        putDoubleLE(p, 60 + 8 * static_cast<size_t>(k), e + k);
    return p;
}

// The decoded flag chooses what the reader must show next: this datagram's values if true, those
// of the last decoded one if false.
struct HeaderCase {
    const char *what;
    Bytes datagram;
    bool decoded;
};

/* To the gas-detector group (check: dataType 3, extentSize 32): an e-beam packet cut to
 * 92 bytes was decoded as gas-detector energies (its charge's neighbours: 1.3e-315). */
TEST_F(HeaderCheckReceiver, DatagramsOfTheRightLengthWithAnotherKindsHeaderAreRefused)
{
    Bytes ebeamCut = pdxPacket(200, 500);
    putDoubleLE(ebeamCut, 60 + 4, 250.0); // ebeamCharge, the bytes f_11_ENRC would take
    // Cutting leaves the header alone: the length now fits the gas-detector group, but the header
    // still says dataType 1, extentSize 140.
    ebeamCut.resize(92);
    const HeaderCase cases[] = {
        {"a gas-detector packet", gdetPacket(100, 1.0, 3, 32), true},
        {"an e-beam packet cut to 92 bytes", ebeamCut, false},
        {"a phase-cavity packet", gdetPacket(501, 9.0, 2, 32), false},
        {"a header of zeros", gdetPacket(502, 9.0, 0, 0), false},
        {"the right dataType, another extent", gdetPacket(503, 9.0, 3, 140), false},
        {"another dataType, the right extent", gdetPacket(504, 9.0, 1, 32), false},
        {"a gas-detector packet again", gdetPacket(101, 5.0, 3, 32), true},
    };
    LogLevels levels(Log::flagPDX, Log::dpWarn);
    GDETPayloadReader reader;
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    StdoutCapture capture;
    {
        // The receiver works on the reader through a pointer, so the reader is declared outside
        // this block and outlives it.
        PDXMCastReceiver receiver(&reader);
        EXPECT_EQ(receiver.getHeaderCheck(), check(3, 32));
        receiver.start();
        // What the reader must hold at each step. Through the five refusals it stays at pulse 100
        // and energy 1.0, then moves to 101 and 5.0.
        unsigned int lastId = 0;
        double lastE = 0.0;
        for (const HeaderCase &c : cases) {
            SCOPED_TRACE(c.what);
            // Read before sending: taken afterwards, the total could already include this datagram
            // and the wait would see no growth. The sum covers both outcomes, so a datagram
            // decoded by mistake fails the checks below instead of running into the timeout.
            const unsigned long handled = receiver.getDecodedCount() + receiver.getWrongHeaderCount();
            ASSERT_TRUE(sender.send(GDET, c.datagram));
            ASSERT_TRUE(
                waitFor([&] { return receiver.getDecodedCount() + receiver.getWrongHeaderCount() > handled; }));
            unsigned int id = 0;
            PDXGasDetector e;
            reader.getLatest(id, e);
            if (c.decoded) {
                // The expected values come from the datagram itself: pulse id at offset 12, first
                // energy at 60.
                lastId = getU32LE(c.datagram, 12);
                lastE = getDoubleLE(c.datagram, 60);
            }
            EXPECT_EQ(id, lastId);
            EXPECT_EQ(static_cast<double>(e.f_11_ENRC), lastE);
        }
        EXPECT_EQ(receiver.getDecodedCount(), 2u);
        EXPECT_EQ(receiver.getWrongHeaderCount(), 5u);
        // Every datagram was 92 bytes, so none may be counted by length as well; a refused header
        // goes into its own counter only.
        EXPECT_EQ(receiver.getShortCount() + receiver.getLongCount() + receiver.getEmptyCount(), 0u);
    }
    // The frame's lookup never sees the refused ones either: pulse 500 has no packet.
    EXPECT_EQ(reader.getForPulse(500).match, soran::BeamMatch::NoMatch);
    // The history counts the two decoded packets, not the seven that arrived.
    EXPECT_EQ(reader.history().received(), 2u);
    const std::vector<std::string> lines = capture.untimedLines();
    EXPECT_TRUE(containsLine(lines, "WARN: PDX header refused for group 239.255.24.2: dataType 1, extentSize 140, "
                                    "expected dataType 3, extentSize 32, not decoded"));
    EXPECT_TRUE(containsLine(lines, "WARN: PDX header refused for group 239.255.24.2: dataType 0, extentSize 0, "
                                    "expected dataType 3, extentSize 32, not decoded"));
    // Counts the lines by their first 27 characters. Each of the five refusals must have its own
    // line, with none merged or dropped.
    int refused = 0;
    for (const std::string &line : lines)
        refused += line.compare(0, 27, "WARN: PDX header refused fo") == 0;
    EXPECT_EQ(refused, 5);
}

/* A receiver takes the group's check when it is made: later changes are for later
 * receivers. A field not checked takes any value. */
TEST_F(HeaderCheckReceiver, AReceiverKeepsTheCheckOfItsMakingAndAFieldNotCheckedTakesAnyValue)
{
    LogLevels levels(Log::flagPDX, Log::dpWarn);
    // One reader for each receiver: both listen to the same group, so each datagram reaches both,
    // and separate readers show which receiver decoded it.
    GDETPayloadReader before, after;
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    StdoutCapture capture;
    {
        // Has to be made before the check is changed, so that it holds dataType 3 while the next
        // receiver holds -1.
        PDXMCastReceiver old(&before);
        ASSERT_TRUE(PDXMCastReceiver::setHeaderCheck(GDET, check(PDXMCastReceiver::NOT_CHECKED, 32)));
        PDXMCastReceiver made(&after);
        EXPECT_EQ(old.getHeaderCheck(), check(3, 32));
        EXPECT_EQ(made.getHeaderCheck(), check(-1, 32));
        old.start();
        made.start();
        // dataType 9 passes the new receiver only; extentSize 31 passes neither.
        ASSERT_TRUE(sender.send(GDET, gdetPacket(7, 1.0, 9, 32)));
        ASSERT_TRUE(sender.send(GDET, gdetPacket(8, 2.0, 3, 31)));
        // The old receiver refuses both, 9 for its dataType and 31 for its extent; the new one
        // decodes pulse 7 and refuses pulse 8. Waiting for the exact counts ensures that both have
        // handled both datagrams before the readers are examined.
        ASSERT_TRUE(waitFor([&] {
            return old.getWrongHeaderCount() == 2 && made.getDecodedCount() == 1 && made.getWrongHeaderCount() == 1;
        }));
        EXPECT_EQ(old.getDecodedCount(), 0u);
    }
    unsigned int id = 0;
    PDXGasDetector e;
    after.getLatest(id, e);
    EXPECT_EQ(id, 7u);
    // Still 0, the value before any packet, because the old receiver decoded nothing.
    before.getLatest(id, e);
    EXPECT_EQ(id, 0u);
    // This line can come only from the new receiver: it prints "any" for the unchecked field,
    // where the old one expects 3.
    EXPECT_TRUE(containsLine(capture.untimedLines(),
                             "WARN: PDX header refused for group 239.255.24.2: dataType 3, extentSize 31, expected "
                             "dataType any, extentSize 32, not decoded"));
}

/* pdxHeaderCheck GROUP DATATYPE EXTENT, as a start-up script gives it. */
TEST_F(HeaderChecks, TheShellCommandSetsAGroupsCheckOrSaysWhyNot)
{
    // Registers the plugin's shell commands, so it has to come before the lookup.
    NDSORANRegister();
    const iocshCmdDef *command = findShellCommand("pdxHeaderCheck");
    ASSERT_NE(command, nullptr);
    ASSERT_EQ(command->pFuncDef->nargs, 3);
    // All three arguments are strings, which leaves the parsing to the command: it can take 0x20
    // as 32, refuse "3x" or "+3", and quote the refused text.
    const char *const names[] = {"group", "dataType", "extentSize"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(command->pFuncDef->arg[i]->name, names[i]);
        EXPECT_EQ(command->pFuncDef->arg[i]->type, iocshArgString);
    }
    // The middle part shared by the refusal messages. The cases for -2, 3x and +3 expect the
    // message only up to here.
    const std::string refusedValue = " refused: 0 ... 4294967295 or -1 (not checked) is taken; ";
    // A group may be given by address or by name, in capitals too. For the unknown group, the row
    // looks at GDET to see that nothing changed.
    const struct {
        const char *line;
        std::string group;
        Check after;
        std::string printed; /* on standard output, or empty */
        std::string error;   /* in the error log, or empty */
    } cases[] = {
        {"pdxHeaderCheck gdet 7 0x20", GDET, check(7, 32),
         "pdxHeaderCheck: receivers of 239.255.24.2 (gdet) created from now on check dataType 7, extentSize 32", ""},
        {"pdxHeaderCheck 239.255.24.0 -1 140", EBEAM, check(-1, 140),
         "pdxHeaderCheck: receivers of 239.255.24.0 (ebeam) created from now on check dataType not checked, "
         "extentSize 140",
         ""},
        {"pdxHeaderCheck PCAV 4294967295 0", PCAV, check(4294967295ll, 0),
         "pdxHeaderCheck: receivers of 239.255.24.1 (pcav) created from now on check dataType 4294967295, "
         "extentSize 0",
         ""},
        {"pdxHeaderCheck gdet 4294967296 32", GDET, check(3, 32), "",
         "pdxHeaderCheck: ERROR: dataType \"4294967296\"" + refusedValue +
             "239.255.24.2 (gdet) keeps dataType 3, extentSize 32"},
        {"pdxHeaderCheck gdet 3", GDET, check(3, 32), "",
         "pdxHeaderCheck: ERROR: extentSize \"\"" + refusedValue +
             "239.255.24.2 (gdet) keeps dataType 3, extentSize 32"},
        {"pdxHeaderCheck gdet -2 32", GDET, check(3, 32), "", "pdxHeaderCheck: ERROR: dataType \"-2\"" + refusedValue},
        {"pdxHeaderCheck gdet 3 3x", GDET, check(3, 32), "", "pdxHeaderCheck: ERROR: extentSize \"3x\"" + refusedValue},
        {"pdxHeaderCheck gdet +3 32", GDET, check(3, 32), "", "pdxHeaderCheck: ERROR: dataType \"+3\"" + refusedValue},
        {"pdxHeaderCheck 239.255.24.3 1 1", GDET, check(3, 32), "",
         "pdxHeaderCheck: ERROR: no PDX group \"239.255.24.3\" (ebeam, pcav, gdet or 239.255.24.0, .1, .2), nothing "
         "changed"},
        {"pdxHeaderCheck", EBEAM, check(1, 140), "pdxHeaderCheck: 239.255.24.0 (ebeam): dataType 1, extentSize 140",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The first case leaves gdet at dataType 7, for example, while the later refusals must
        // report that it keeps 3.
        TearDown(); // every case from the defaults
        ErrlogCapture errors;
        std::vector<std::string> printed;
        {
            StdoutCapture capture;
            // The result is 0 for refused commands as well, so a refusal shows only in the error
            // log and in the unchanged check.
            EXPECT_EQ(iocshCmd(c.line), 0);
            printed = capture.lines();
        }
        EXPECT_EQ(PDXMCastReceiver::getHeaderCheck(c.group), c.after);
        // Output goes to one place only: a refusal prints nothing on standard output, and a
        // success leaves no mention of the command in the error log.
        if (c.printed.empty())
            EXPECT_TRUE(printed.empty());
        else
            EXPECT_TRUE(containsLine(printed, c.printed));
        if (c.error.empty())
            EXPECT_FALSE(containsLine(errors.messages(), "pdxHeaderCheck"));
        else
            EXPECT_TRUE(containsLine(errors.messages(), c.error));
    }
    // Without arguments: the three checks in force.
    std::vector<std::string> printed;
    {
        StdoutCapture capture;
        iocshCmd("pdxHeaderCheck");
        printed = capture.lines();
    }
    // Compares the whole output, so the order of the groups counts and no further line may appear;
    // the table's last case looks for the e-beam line alone. The defaults are in force because
    // that case reset them and changed nothing.
    EXPECT_EQ(printed, (std::vector<std::string>{"pdxHeaderCheck: 239.255.24.0 (ebeam): dataType 1, extentSize 140",
                                                 "pdxHeaderCheck: 239.255.24.1 (pcav): dataType 2, extentSize 32",
                                                 "pdxHeaderCheck: 239.255.24.2 (gdet): dataType 3, extentSize 32"}));
}

} // namespace
