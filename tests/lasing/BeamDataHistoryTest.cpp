// Beam data matched to a frame's 17-bit pulse id: before, after and without the
// frame's packet, across both wraps, damaged packets, the ring, decoding and threads.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BeamDataHistory.h"
#include "PDXData.h"

using namespace soran;

namespace {

struct Push {
    uint32_t id;
    bool damaged = false;
    double tag = 0.0; /* values[0]; 0 means id x 0.5 */
    bool payloadDamaged = false;
};

BeamSample sampleOf(const Push &p)
{
    BeamSample s;
    s.fiducialId = p.id;
    s.damage = p.damaged ? 0x4000u : 0u;
    s.payloadDamage = p.payloadDamaged ? 0x2u : 0u;
    s.valueCount = 1;
    s.values[0] = p.tag != 0.0 ? p.tag : p.id * 0.5;
    return s;
}

std::vector<Push> run(uint32_t first, uint32_t last)
{
    std::vector<Push> v;
    for (uint32_t id = first; id != last + 1; ++id)
        v.push_back({id});
    return v;
}

struct MatchCase {
    const char *name;
    std::vector<Push> pushes;
    uint32_t frame;
    BeamMatch match;
    uint32_t id;      /* fiducialId of the sample returned */
    uint32_t behind;  /* newest id minus that one */
    double tag;       /* values[0] expected; 0: id x 0.5 */
};

const uint32_t W = 131072; // the 17-bit period

const MatchCase kMatchCases[] = {
    {"packet before the frame", run(1000, 1010), 1005, BeamMatch::Matched, 1005, 5, 0},
    {"no packet of the frame", run(1000, 1010), 2000, BeamMatch::NoMatch, 1010, 0, 0},
    {"frame ahead of every packet", run(1000, 1004), 1005, BeamMatch::NoMatch, 1004, 0, 0},
    // 131074 = 2^17 + 2: its low 17 bits are 2.
    {"across the 17-bit wrap", run(W - 2, W + 3), 2, BeamMatch::Matched, W + 2, 1, 0},
    {"just before the 17-bit wrap", run(W - 2, W + 3), W - 1, BeamMatch::Matched, W - 1, 4, 0},
    // The 32-bit counter wraps too: 0xFFFFFFFF is 17-bit id 0x1FFFF, two before id 1.
    {"across the 32-bit wrap", {{0xFFFFFFFEu}, {0xFFFFFFFFu}, {0u}, {1u}}, 0x1FFFFu, BeamMatch::Matched,
     0xFFFFFFFFu, 2, 0},
    {"after the 32-bit wrap", {{0xFFFFFFFEu}, {0xFFFFFFFFu}, {0u}, {1u}}, 0u, BeamMatch::Matched, 0u, 1, 0},
    // Packet 5 matches the 17 bits, but the newest is 131,071 pulses later: within one
    // period, so it is the frame's.
    {"one pulse less than a period back", {{5}, {5 + W - 1}}, 5, BeamMatch::Matched, 5, W - 1, 0},
    // 131,082 pulses back: an earlier turn of the 17-bit counter.
    {"more than a period back", {{5}, {5 + W + 10}}, 5, BeamMatch::NoMatch, 5 + W + 10, 0, 0},
    // Exactly one period back: too old. The newest (the frame's real pulse) came
    // damaged, so the latest usable one, packet 5, is returned with that flag.
    {"exactly a period back", {{5}, {5 + W, true}}, 5, BeamMatch::MatchDamaged, 5, W, 0},
    {"repeated send, newest copy", {{1005, false, 1.0}, {1006}, {1005, false, 2.0}}, 1005, BeamMatch::Matched, 1005,
     0, 2.0},
    {"frame's packet damaged", {{1004}, {1005, true}, {1006}}, 1005, BeamMatch::MatchDamaged, 1006, 0, 0},
    {"frame's packet with payload damage", {{1004}, {1005, false, 0, true}, {1006}}, 1005, BeamMatch::MatchDamaged,
     1006, 0, 0},
    {"damaged copy and good copy", {{1005, false, 1.0}, {1005, true, 2.0}}, 1005, BeamMatch::Matched, 1005, 0, 1.0},
    {"latest usable below a damaged newest", {{1000}, {1001}, {1002, true}}, 5000, BeamMatch::NoMatch, 1001, 1, 0},
    {"only damaged packets", {{1005, true}, {1006, true}}, 1005, BeamMatch::NoData, 0, 0, -1},
    {"no packets", {}, 1005, BeamMatch::NoData, 0, 0, -1},
    // The frame's id is cut to 17 bits whatever the caller passes.
    {"high bits of the frame id ignored", run(1000, 1010), 0xFFFE0000u | 1005u, BeamMatch::Matched, 1005, 5, 0},
    // 1002 came before 1001: 1002 is one pulse ahead of the newest, still the frame's.
    {"out-of-order arrival", {{1000}, {1002}, {1001}}, 1002, BeamMatch::Matched, 1002, 0xFFFFFFFFu, 0},
};

/* Failing cases print their name. */
void PrintTo(const MatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class BeamMatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(BeamMatchTable, Find)
{
    const MatchCase &c = GetParam();
    BeamDataHistory history(64);
    for (const Push &p : c.pushes)
        history.push(sampleOf(p));
    const BeamLookup r = history.find(c.frame);
    EXPECT_EQ(r.match, c.match);
    EXPECT_EQ(r.sample.fiducialId, c.id);
    if (c.match == BeamMatch::NoData) {
        EXPECT_EQ(r.sample.valueCount, 0u);
        return;
    }
    EXPECT_EQ(r.pulsesBehind, c.behind);
    EXPECT_EQ(r.sample.values[0], c.tag != 0.0 ? c.tag : c.id * 0.5);
    EXPECT_TRUE(r.sample.usable());
}

INSTANTIATE_TEST_SUITE_P(Table, BeamMatchTable, ::testing::ValuesIn(kMatchCases),
                         [](const ::testing::TestParamInfo<MatchCase> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(BeamDataHistory, PacketArrivingAfterTheFrame)
{
    BeamDataHistory history(64);
    for (uint32_t id = 1000; id < 1005; ++id)
        history.push(sampleOf({id}));
    EXPECT_EQ(history.find(1005).match, BeamMatch::NoMatch);
    history.push(sampleOf({1005}));
    const BeamLookup r = history.find(1005);
    EXPECT_EQ(r.match, BeamMatch::Matched);
    EXPECT_EQ(r.sample.fiducialId, 1005u);
    EXPECT_EQ(r.pulsesBehind, 0u);
}

TEST(BeamDataHistory, RingKeepsTheLastCapacityPackets)
{
    BeamDataHistory history(4);
    for (uint32_t id = 1; id <= 10; ++id)
        history.push(sampleOf({id}));
    EXPECT_EQ(history.size(), 4u);
    EXPECT_EQ(history.received(), 10u);
    EXPECT_EQ(history.find(6).match, BeamMatch::NoMatch); // overwritten
    EXPECT_EQ(history.find(7).match, BeamMatch::Matched); // the oldest kept
    EXPECT_EQ(history.find(10).match, BeamMatch::Matched);
    history.clear();
    EXPECT_EQ(history.size(), 0u);
    EXPECT_EQ(history.find(10).match, BeamMatch::NoData);
}

TEST(BeamDataHistory, DamagedPacketsAreCounted)
{
    BeamDataHistory history(16);
    history.push(sampleOf({1}));
    history.push(sampleOf({2, true}));
    history.push(sampleOf({3, false, 0, true}));
    history.push(sampleOf({4}));
    EXPECT_EQ(history.received(), 4u);
    EXPECT_EQ(history.damaged(), 2u);
}

TEST(BeamDataHistory, CapacityOfOne)
{
    BeamDataHistory history(1);
    history.push(sampleOf({7}));
    history.push(sampleOf({8}));
    EXPECT_EQ(history.find(8).match, BeamMatch::Matched);
    EXPECT_EQ(history.find(7).match, BeamMatch::NoMatch);
}

/* A datagram of the header and `payload` bytes, stored one byte past an aligned
 * address so that no field is naturally aligned. */
struct Datagram {
    std::vector<unsigned char> storage;
    unsigned char *bytes;
    size_t length;

    Datagram(uint32_t fiducialId, uint32_t damage, size_t payload)
        : storage(1 + sizeof(PDXHeader) + payload + 8, 0), bytes(storage.data() + 1),
          length(sizeof(PDXHeader) + payload)
    {
        PDXHeader *h = reinterpret_cast<PDXHeader *>(bytes);
        h->fiducialId = fiducialId;
        h->damage = damage;
    }
    unsigned char *payload() { return bytes + sizeof(PDXHeader); }
};

TEST(BeamDataHistory, DecodesGasDetectorPackets)
{
    Datagram d(0x12345u, 0, sizeof(PDXGasDetector));
    PDXGasDetector *g = reinterpret_cast<PDXGasDetector *>(d.payload());
    g->f_11_ENRC = 1.0;
    g->f_12_ENRC = 2.0;
    g->f_21_ENRC = 3.0;
    g->f_22_ENRC = 4.0;
    BeamDataHistory history(8);
    ASSERT_TRUE(history.pushPacket(d.bytes, d.length, BeamPayload::GasDetector));
    const BeamLookup r = history.find(0x12345u);
    ASSERT_EQ(r.match, BeamMatch::Matched);
    EXPECT_EQ(r.sample.fiducialId, 0x12345u);
    ASSERT_EQ(r.sample.valueCount, 4u);
    EXPECT_EQ(r.sample.values[0], 1.0);
    EXPECT_EQ(r.sample.values[3], 4.0);
}

TEST(BeamDataHistory, DecodesElectronBeamPacketsAndTheirDamageMask)
{
    // The charge value sits at packet byte 192, the first double at byte 64.
    Datagram good(0x80000001u, 0, sizeof(PDXEBeam));
    Double_LE v;
    v = 0.25;
    std::memcpy(good.bytes + 192, v.bytes, 8);
    v = 7.5;
    std::memcpy(good.bytes + 64, v.bytes, 8);
    Datagram masked(0x80000002u, 0, sizeof(PDXEBeam));
    reinterpret_cast<PDXEBeam *>(masked.payload())->uDamageMask = 4u;

    BeamDataHistory history(8);
    ASSERT_TRUE(history.pushPacket(good.bytes, good.length, BeamPayload::EBeam));
    ASSERT_TRUE(history.pushPacket(masked.bytes, masked.length, BeamPayload::EBeam));
    EXPECT_EQ(history.damaged(), 1u);
    const BeamLookup r = history.find(0x80000001u);
    ASSERT_EQ(r.match, BeamMatch::Matched);
    ASSERT_EQ(r.sample.valueCount, 17u);
    EXPECT_EQ(r.sample.values[0], 7.5);
    EXPECT_EQ(r.sample.values[16], 0.25);
    EXPECT_EQ(r.sample.fiducialId, 0x80000001u); // all 32 bits kept
    const BeamLookup m = history.find(0x80000002u);
    EXPECT_EQ(m.match, BeamMatch::MatchDamaged);
    EXPECT_EQ(m.sample.fiducialId, 0x80000001u);
}

TEST(BeamDataHistory, RefusesShortDatagrams)
{
    struct Case {
        BeamPayload kind;
        size_t payload;
    } cases[] = {{BeamPayload::EBeam, 140}, {BeamPayload::PhaseCavity, 32}, {BeamPayload::GasDetector, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(beamPayloadSize(c.kind), c.payload);
        BeamDataHistory history(8);
        Datagram d(9, 0, c.payload);
        EXPECT_FALSE(history.pushPacket(d.bytes, d.length - 1, c.kind)); // one byte short
        EXPECT_FALSE(history.pushPacket(nullptr, d.length, c.kind));
        EXPECT_EQ(history.malformed(), 2u);
        EXPECT_EQ(history.size(), 0u);
        EXPECT_TRUE(history.pushPacket(d.bytes, d.length, c.kind)); // exactly long enough
        EXPECT_EQ(history.size(), 1u);
    }
}

TEST(BeamDataHistory, ReaderAndWriterThreads)
{
    // The receiver pushes at least 20,000 packets whose values follow from their id; the
    // frame thread looks up the latest published id meanwhile. Every sample it gets must
    // be whole (values of its own id) and, when matched, of the id asked for.
    BeamDataHistory history(1024);
    const uint32_t count = 20000, most = 10000000;
    std::atomic<uint32_t> published{0}, last{0};
    std::atomic<bool> started{false}, done{false};
    std::atomic<uint64_t> lookups{0};
    uint64_t during = 0;
    std::thread writer([&] {
        // The lookups must overlap the writes, or a torn sample could not show: the
        // writes start once the reader runs, and go on (yielding, so that the reader gets
        // its turn) until a thousand lookups have fallen between the first and the last.
        while (!started.load())
            std::this_thread::yield();
        const uint64_t before = lookups.load();
        uint32_t id = 1;
        for (; id <= count || (lookups.load() - before < 1000 && id <= most); ++id) {
            BeamSample s;
            s.fiducialId = id;
            s.valueCount = 2;
            s.values[0] = id * 0.5;
            s.values[1] = -static_cast<double>(id);
            history.push(s);
            published.store(id, std::memory_order_release);
            if (id > count)
                std::this_thread::yield();
        }
        during = lookups.load() - before;
        last = id - 1;
        done = true;
    });
    uint64_t torn = 0, wrong = 0;
    started = true;
    while (!done.load()) {
        const uint32_t id = published.load(std::memory_order_acquire);
        if (id == 0)
            continue;
        const BeamLookup r = history.find(id);
        lookups.fetch_add(1, std::memory_order_relaxed);
        if (r.sample.values[0] != r.sample.fiducialId * 0.5 || r.sample.values[1] != -double(r.sample.fiducialId))
            ++torn;
        if (r.match == BeamMatch::Matched && (r.sample.fiducialId & kPulseIdMask) != (id & kPulseIdMask))
            ++wrong;
    }
    writer.join();
    EXPECT_GE(during, 1000u) << "lookups while the writes went on";
    EXPECT_EQ(torn, 0u) << "of " << lookups.load();
    EXPECT_EQ(wrong, 0u);
    EXPECT_GE(last.load(), count);
    EXPECT_EQ(history.received(), last.load());
    EXPECT_EQ(history.find(last).match, BeamMatch::Matched);
}

} // namespace
