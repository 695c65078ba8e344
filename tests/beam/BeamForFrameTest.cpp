// The readers' history of packets and the lookup by a frame's pulse id: hand-built
// datagrams decoded as the receiver decodes them, and real receivers on loopback with
// packets that arrive before, after and without the frame's own.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <epicsTime.h>

#include "BeamTestSupport.h"
#include "NetNamespace.h"
#include "PDXMCastReceiver.h"
#include "TestSupport.h"

namespace {

const std::string EBEAM = "239.255.24.0";
const std::string GDET = "239.255.24.2";

/* An electron-beam packet of 200 bytes: charge at byte 192, damage word at 20, payload
 * damage mask at 60. */
Bytes ebeamPacket(uint32_t id, double charge, uint32_t damage = 0, uint32_t payloadDamage = 0)
{
    Bytes p = pdxPacket(200, id);
    putU32LE(p, 20, damage);
    putU32LE(p, 60, payloadDamage);
    putDoubleLE(p, 192, charge);
    return p;
}

/* A gas-detector packet of 92 bytes with the energies e, e + 1, e + 2, e + 3. */
Bytes gdetPacket(uint32_t id, double e)
{
    Bytes p = pdxPacket(92, id);
    for (int k = 0; k < 4; ++k)
        putDoubleLE(p, 60 + 8 * k, e + k);
    return p;
}

/* Decodes a datagram into the reader as the receiver does: under its lock. */
void decode(PayloadReader &reader, Bytes packet)
{
    PayloadReader::Lock lock(reader);
    reader.readPdx(reinterpret_cast<PDXHeader *>(packet.data()));
}

struct Sent {
    uint32_t id;
    double charge;
    uint32_t damage, payloadDamage;
};

TEST(BeamForFrame, ChargeOfTheFramesOwnPulse)
{
    const uint32_t wrap = 131072;
    const struct Case {
        const char *name;
        std::vector<Sent> packets;
        uint32_t frame; // the frame's pulse id, 17 bits
        soran::BeamMatch match;
        uint32_t fiducialId;
        double charge;
        uint32_t behind;
    } cases[] = {
        // Packets run ahead of the camera: the latest is another pulse's.
        {"the frame's packet and two later ones", {{1000, 0.25, 0, 0}, {1001, 0.5, 0, 0}, {1002, 0.75, 0, 0}}, 1000,
         soran::BeamMatch::Matched, 1000, 0.25, 2},
        {"the frame's packet is the latest", {{1000, 0.25, 0, 0}, {1001, 0.5, 0, 0}}, 1001, soran::BeamMatch::Matched,
         1001, 0.5, 0},
        // The frame's packet has not come (yet): the latest, flagged.
        {"no packet of the frame's pulse", {{1000, 0.25, 0, 0}, {1001, 0.5, 0, 0}}, 1005, soran::BeamMatch::NoMatch,
         1001, 0.5, 0},
        // Full 32-bit ids with the highest bit set; the frame knows their low 17 bits.
        {"32-bit ids cut to 17 bits",
         {{0x80000000u + 5 * wrap + 7, 1.5, 0, 0}, {0x80000000u + 5 * wrap + 8, 2.5, 0, 0}}, 7,
         soran::BeamMatch::Matched, 0x80000000u + 5 * wrap + 7, 1.5, 1},
        // Across the 17-bit wrap: 131071 is the frame's, 131072 (low bits 0) came after.
        {"across the 17-bit wrap", {{wrap - 1, 3.0, 0, 0}, {wrap, 4.0, 0, 0}, {wrap + 1, 5.0, 0, 0}}, wrap - 1,
         soran::BeamMatch::Matched, wrap - 1, 3.0, 2},
        {"just after the wrap", {{wrap - 1, 3.0, 0, 0}, {wrap, 4.0, 0, 0}, {wrap + 1, 5.0, 0, 0}}, 0,
         soran::BeamMatch::Matched, wrap, 4.0, 1},
        // The same 17 bits one wrap earlier name an earlier pulse: not the frame's.
        {"one wrap back is another pulse", {{1000, 0.25, 0, 0}, {1000 + wrap, 0.5, 0, 0}}, 1000,
         soran::BeamMatch::Matched, 1000 + wrap, 0.5, 0},
        // Damaged packets are not used: the frame's came damaged (either word).
        {"the frame's packet damaged", {{1000, 0.25, 0x4000, 0}, {1001, 0.5, 0, 0}}, 1000,
         soran::BeamMatch::MatchDamaged, 1001, 0.5, 0},
        {"the frame's payload damaged", {{1000, 0.25, 0, 0}, {1001, 0.5, 0, 2}}, 1001,
         soran::BeamMatch::MatchDamaged, 1000, 0.25, 1},
        {"only damaged packets", {{1000, 0.25, 1, 0}}, 1000, soran::BeamMatch::NoData, 0, 0.0, 0},
        // A charge that is not finite is not used either, as if the packet came damaged.
        {"the frame's charge NaN", {{999, 0.125, 0, 0}, {1000, NAN, 0, 0}, {1001, INFINITY, 0, 0}}, 1000,
         soran::BeamMatch::MatchDamaged, 999, 0.125, 2},
        {"only charges that are not finite", {{1000, -INFINITY, 0, 0}, {1001, NAN, 0, 0}}, 1001,
         soran::BeamMatch::NoData, 0, 0.0, 0},
        // A charge beyond 1e6 pC (1 uC) in magnitude is no measurement: not used either.
        {"the frame's charge 1e308", {{999, 0.125, 0, 0}, {1000, 1e308, 0, 0}}, 1000, soran::BeamMatch::MatchDamaged,
         999, 0.125, 1},
        {"the frame's charge -2e6", {{999, 0.125, 0, 0}, {1000, -2e6, 0, 0}}, 1000, soran::BeamMatch::MatchDamaged,
         999, 0.125, 1},
        {"the frame's charge just beyond 1e6", {{999, 0.125, 0, 0}, {1000, std::nextafter(1e6, 2e6), 0, 0}}, 1000,
         soran::BeamMatch::MatchDamaged, 999, 0.125, 1},
        {"the frame's charge exactly 1e6", {{1000, 1e6, 0, 0}}, 1000, soran::BeamMatch::Matched, 1000, 1e6, 0},
        {"the frame's charge -1e6", {{1000, -1e6, 0, 0}}, 1000, soran::BeamMatch::Matched, 1000, -1e6, 0},
        // A denormal is finite and within the bound: the analysis's business.
        {"the frame's charge 5e-324", {{1000, 5e-324, 0, 0}}, 1000, soran::BeamMatch::Matched, 1000, 5e-324, 0},
        {"only charges beyond the bound", {{1000, 1e308, 0, 0}, {1001, -1e300, 0, 0}}, 1000, soran::BeamMatch::NoData,
         0, 0.0, 0},
        // Damage comes first: a damaged packet with a charge beyond the bound counts as damaged.
        {"damaged and beyond the bound", {{999, 0.125, 0, 0}, {1000, 1e308, 4, 0}}, 1000,
         soran::BeamMatch::MatchDamaged, 999, 0.125, 1},
        {"no packet at all", {}, 1000, soran::BeamMatch::NoData, 0, 0.0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EBeamPayloadReader reader;
        for (const Sent &s : c.packets)
            decode(reader, ebeamPacket(s.id, s.charge, s.damage, s.payloadDamage));
        const EBeamForFrame found = reader.getForPulse(c.frame);
        EXPECT_EQ(found.match, c.match);
        EXPECT_EQ(found.fiducialId, c.fiducialId);
        EXPECT_EQ(found.dmpTmit, c.charge);
        EXPECT_EQ(found.pulsesBehind, c.behind);
        EXPECT_EQ(found.matched(), c.match == soran::BeamMatch::Matched);
        EXPECT_EQ(reader.lookups(c.match), 1u);
        // getLatest is what it was: the last packet decoded, damaged or not.
        unsigned int latestId = 0;
        double latestCharge = 0.0;
        reader.getLatest(latestId, latestCharge);
        EXPECT_EQ(latestId, c.packets.empty() ? 0u : c.packets.back().id);
        const double last = c.packets.empty() ? 0.0 : c.packets.back().charge;
        EXPECT_TRUE(latestCharge == last || (std::isnan(latestCharge) && std::isnan(last)));
        // Every packet is kept and counted; the damaged ones, those not finite and those
        // beyond the bound (1e6 pC) apart.
        size_t damaged = 0, notFinite = 0, beyond = 0;
        for (const Sent &s : c.packets) {
            const bool undamaged = s.damage == 0 && s.payloadDamage == 0;
            damaged += !undamaged;
            notFinite += undamaged && !std::isfinite(s.charge);
            beyond += undamaged && std::isfinite(s.charge) && std::fabs(s.charge) > 1e6;
        }
        EXPECT_EQ(reader.history().received(), c.packets.size());
        EXPECT_EQ(reader.history().damaged(), damaged);
        EXPECT_EQ(reader.history().notFinite(), notFinite);
        EXPECT_EQ(reader.history().beyondBound(), beyond);
    }
}

TEST(BeamForFrame, GasDetectorEnergiesOfTheFramesOwnPulse)
{
    GDETPayloadReader reader;
    decode(reader, gdetPacket(77, 1.0));
    decode(reader, gdetPacket(78, 10.0));
    const GDETForFrame found = reader.getForPulse(77);
    EXPECT_EQ(found.match, soran::BeamMatch::Matched);
    EXPECT_EQ(found.fiducialId, 77u);
    EXPECT_EQ(static_cast<double>(found.gasDetector.f_11_ENRC), 1.0);
    EXPECT_EQ(static_cast<double>(found.gasDetector.f_22_ENRC), 4.0);
    // (1 + 2 + 3 + 4) / 4, the mean PDX_GDET publishes.
    EXPECT_EQ(found.mean, 2.5);
    EXPECT_EQ(reader.getForPulse(79).match, soran::BeamMatch::NoMatch);
    EXPECT_EQ(reader.getForPulse(79).mean, 11.5);

    // One energy that is not finite makes the mean unusable: the packet is not used.
    Bytes bad = gdetPacket(79, 20.0);
    putDoubleLE(bad, 60 + 8 * 2, NAN);
    decode(reader, bad);
    const GDETForFrame after = reader.getForPulse(79);
    EXPECT_EQ(after.match, soran::BeamMatch::MatchDamaged);
    EXPECT_EQ(after.fiducialId, 78u);
    EXPECT_EQ(after.mean, 11.5);
    EXPECT_EQ(reader.history().notFinite(), 1u);
    EXPECT_EQ(reader.history().damaged(), 0u);
}

/* Each of the four energies must lie within 1e4 mJ (10 J) in magnitude for the packet
 * to be used; a denormal and the bound itself are taken. */
TEST(BeamForFrame, GasDetectorEnergiesBeyondTheirBoundAreNotUsed)
{
    const struct {
        const char *what;
        int index;     /* the energy changed */
        double energy; /* its value */
        bool used;
    } cases[] = {
        {"1e308", 0, 1e308, false},
        {"-1e5", 3, -1e5, false},
        {"just beyond 1e4", 1, std::nextafter(1e4, 2e4), false},
        {"exactly 1e4", 2, 1e4, true},
        {"exactly -1e4", 0, -1e4, true},
        {"5e-324", 1, 5e-324, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        GDETPayloadReader reader;
        decode(reader, gdetPacket(77, 1.0)); // 1, 2, 3, 4
        Bytes packet = gdetPacket(78, 1.0);
        putDoubleLE(packet, 60 + 8 * static_cast<size_t>(c.index), c.energy);
        decode(reader, packet);
        const GDETForFrame found = reader.getForPulse(78);
        EXPECT_EQ(found.match, c.used ? soran::BeamMatch::Matched : soran::BeamMatch::MatchDamaged);
        EXPECT_EQ(found.fiducialId, c.used ? 78u : 77u);
        if (!c.used) {
            EXPECT_EQ(found.mean, 2.5);
        }
        EXPECT_EQ(reader.history().beyondBound(), c.used ? 0u : 1u);
        EXPECT_EQ(reader.history().notFinite(), 0u);
        EXPECT_EQ(reader.history().received(), 2u);
    }
}

// The values a frame takes carry the time their packet was received (the monotonic
// clock when it was decoded, not the sender's time in its header), so that the plugin
// can refuse old ones; without a usable packet there is no time.
TEST(BeamForFrame, TheValuesCarryTheTimeTheirPacketWasReceived)
{
    EBeamPayloadReader ebeam;
    GDETPayloadReader gdet;
    EXPECT_EQ(ebeam.getForPulse(5).receivedNs, 0u);
    EXPECT_EQ(gdet.getForPulse(5).receivedNs, 0u);
    const epicsUInt64 before = epicsMonotonicGet();
    Bytes first = ebeamPacket(5, 0.25);
    putU32LE(first, 0, 12345); // the header's tv_sec: the sender's clock, not ours
    decode(ebeam, first);
    decode(gdet, gdetPacket(5, 1.0));
    const epicsUInt64 between = epicsMonotonicGet();
    decode(ebeam, ebeamPacket(6, 0.5));
    decode(ebeam, ebeamPacket(7, 0.75, 0x4000)); // damaged: never used
    const epicsUInt64 after = epicsMonotonicGet();
    const struct {
        const char *what;
        BeamForFrame found;
        soran::BeamMatch match;
        epicsUInt64 earliest, latest;
    } cases[] = {
        {"e-beam, own pulse", ebeam.getForPulse(5), soran::BeamMatch::Matched, before, between},
        {"e-beam, newer packet", ebeam.getForPulse(6), soran::BeamMatch::Matched, between, after},
        {"e-beam, damaged own: the latest usable", ebeam.getForPulse(7), soran::BeamMatch::MatchDamaged, between,
         after},
        {"e-beam, none of its pulse: the latest usable", ebeam.getForPulse(99), soran::BeamMatch::NoMatch, between,
         after},
        {"gas detector, own pulse", gdet.getForPulse(5), soran::BeamMatch::Matched, before, between},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.found.match, c.match);
        EXPECT_GE(c.found.receivedNs, c.earliest);
        EXPECT_LE(c.found.receivedNs, c.latest);
    }
    // The newer packet of pulse 6 came after that of pulse 5.
    EXPECT_GE(ebeam.getForPulse(6).receivedNs, ebeam.getForPulse(5).receivedNs);
}

// The history keeps the last 1024 packets: a frame 1024 packets behind finds its own, one
// 1025 behind no longer does.
TEST(BeamForFrame, HistoryReachesBackItsCapacity)
{
    EBeamPayloadReader reader;
    for (uint32_t id = 1; id <= 1025; ++id)
        decode(reader, ebeamPacket(id, id * 0.5));
    EXPECT_EQ(reader.getForPulse(2).match, soran::BeamMatch::Matched);
    EXPECT_EQ(reader.getForPulse(2).dmpTmit, 1.0);
    EXPECT_EQ(reader.getForPulse(1).match, soran::BeamMatch::NoMatch);
}

class BeamForFrameReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        _previous = PDXMCastReceiver::getInterfaceName();
        ASSERT_TRUE(PDXMCastReceiver::setInterfaceName("lo"));
    }
    void TearDown() override
    {
        if (!_previous.empty())
            PDXMCastReceiver::setInterfaceName(_previous);
    }
    std::string _previous;
};

// Packets over loopback, through a real receiver: the frame's pulse 3002 arrives between
// older and newer ones; a frame looks up its pulse before its packet has come and again
// after; a frame without a packet takes the latest.
TEST_F(BeamForFrameReceiver, PacketsBeforeAfterAndWithoutTheFramesPulse)
{
    EBeamPayloadReader ebeam;
    GDETPayloadReader gdet;
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    PDXMCastReceiver ebeamReceiver(&ebeam), gdetReceiver(&gdet);
    ebeamReceiver.start();
    gdetReceiver.start();
    auto send = [&](uint32_t id) {
        const unsigned long e = ebeamReceiver.getDecodedCount(), g = gdetReceiver.getDecodedCount();
        ASSERT_TRUE(sender.send(EBEAM, ebeamPacket(id, id * 0.25)));
        ASSERT_TRUE(sender.send(GDET, gdetPacket(id, id)));
        ASSERT_TRUE(waitFor([&] {
            return ebeamReceiver.getDecodedCount() > e && gdetReceiver.getDecodedCount() > g;
        }));
    };
    for (uint32_t id : {3000u, 3001u, 3002u, 3003u, 3004u})
        send(id);
    // Before: packets 3000 and 3001 came before the frame's, 3003 and 3004 after it.
    EBeamForFrame e = ebeam.getForPulse(3002);
    EXPECT_EQ(e.match, soran::BeamMatch::Matched);
    EXPECT_EQ(e.dmpTmit, 750.5);
    EXPECT_EQ(e.pulsesBehind, 2u);
    GDETForFrame g = gdet.getForPulse(3002);
    EXPECT_EQ(g.match, soran::BeamMatch::Matched);
    EXPECT_EQ(g.mean, 3003.5);
    // After: the frame of pulse 3006 is looked up before its packet has come ...
    e = ebeam.getForPulse(3006);
    EXPECT_EQ(e.match, soran::BeamMatch::NoMatch);
    EXPECT_EQ(e.fiducialId, 3004u);
    EXPECT_EQ(e.dmpTmit, 751.0);
    // ... and once it has, even with a later one behind it.
    send(3006);
    send(3007);
    e = ebeam.getForPulse(3006);
    EXPECT_EQ(e.match, soran::BeamMatch::Matched);
    EXPECT_EQ(e.dmpTmit, 751.5);
    // Without: pulse 3005 never came.
    e = ebeam.getForPulse(3005);
    EXPECT_EQ(e.match, soran::BeamMatch::NoMatch);
    EXPECT_EQ(e.fiducialId, 3007u);
    EXPECT_EQ(ebeam.history().received(), 7u);
    EXPECT_EQ(ebeam.lookups(soran::BeamMatch::Matched), 2u);
    EXPECT_EQ(ebeam.lookups(soran::BeamMatch::NoMatch), 2u);
}

// Through a real receiver: packets whose charge or an energy lies beyond its bound are
// decoded and kept (the reader's latest shows them) but no frame takes them; the
// counters say so.
TEST_F(BeamForFrameReceiver, PacketsBeyondTheirBoundArriveButNoFrameTakesThem)
{
    EBeamPayloadReader ebeam;
    GDETPayloadReader gdet;
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    {
        PDXMCastReceiver ebeamReceiver(&ebeam), gdetReceiver(&gdet);
        ebeamReceiver.start();
        gdetReceiver.start();
        Bytes hugeEnergy = gdetPacket(41, 1.0);
        putDoubleLE(hugeEnergy, 76, -1e308);
        const struct {
            const std::string &group;
            Bytes packet;
        } sends[] = {{EBEAM, ebeamPacket(40, 250.0)}, {EBEAM, ebeamPacket(41, 1e308)}, {GDET, gdetPacket(40, 1.0)},
                     {GDET, hugeEnergy}};
        for (const auto &s : sends)
            ASSERT_TRUE(sender.send(s.group, s.packet));
        ASSERT_TRUE(waitFor([&] { return ebeamReceiver.getDecodedCount() == 2 && gdetReceiver.getDecodedCount() == 2; }));
    }
    unsigned int id = 0;
    double charge = 0.0;
    ebeam.getLatest(id, charge);
    EXPECT_EQ(id, 41u);
    EXPECT_EQ(charge, 1e308);
    const EBeamForFrame e = ebeam.getForPulse(41);
    EXPECT_EQ(e.match, soran::BeamMatch::MatchDamaged);
    EXPECT_EQ(e.fiducialId, 40u);
    EXPECT_EQ(e.dmpTmit, 250.0);
    const GDETForFrame g = gdet.getForPulse(41);
    EXPECT_EQ(g.match, soran::BeamMatch::MatchDamaged);
    EXPECT_EQ(g.mean, 2.5);
    EXPECT_EQ(ebeam.history().beyondBound(), 1u);
    EXPECT_EQ(gdet.history().beyondBound(), 1u);
    EXPECT_EQ(ebeam.history().damaged() + ebeam.history().notFinite(), 0u);
}

} // namespace
