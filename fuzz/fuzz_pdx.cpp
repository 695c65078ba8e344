/*
 * PDX decoding as the receiver does it: datagrams of any length and content are sent
 * over the loopback interface to the groups of the three payload kinds and received
 * by real PDXMCastReceivers (one per reader, joined on lo, with the default header
 * checks), which refuse or decode them into their readers. The program first moves
 * into a network namespace of its own (loopback only), as the socket tests do; where
 * that is not permitted it stops.
 *
 * An input is a sequence of at most 32 datagrams, each u8 op, then:
 *   op % 3: the group (e-beam, phase cavity, gas detector);
 *   op / 3 % 2 == 0, raw: u16 length, that many bytes (fewer at the end of the input);
 *   op / 3 % 2 == 1, a packet: u8 kind (% 3, of any group), u8 length choice, u32
 *     fiducialId, u32 damage word, u32 payload damage mask, four f64 values; a packet of
 *     that kind as its sender makes it (its header's dataType and extentSize; the values
 *     where a frame reads them), cut or padded with zeros to the chosen length: choice
 *     % 16 below 12 picks 0, 1, 59, 60 (the header alone), 61, 91, 92, 93 (around the
 *     gas detector's and phase cavity's 92), 199, 200, 201 (around the e-beam's 200),
 *     8192; otherwise a u16 length follows (at most 65507, the largest UDP datagram). So
 *     an e-beam packet reaches the gas
 *     detector's group whole and cut to 92 bytes, and so on.
 *
 * Checked after each datagram, once its receiver has counted it, against what the
 * datagram is: exactly one counter of its receiver moved, the one of its kind (empty,
 * short, long, wrong header, decoded). A decoded one (exactly header + payload bytes, a
 * header the group's check takes) sets the reader's pulse id to its fiducialId (all 32
 * bits) and its values to the doubles at their packet offsets, bit for bit, and is
 * kept in the history counted as the format says (damaged, not finite, beyond its
 * bound, or usable); any other leaves the reader and its history as they were. The
 * frame's lookup of its pulse never gives a value that is not finite or beyond its bound.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "NetNamespace.h"
#include "PDXData.h"
#include "PDXMCastReceiver.h"

namespace {

/* What a reader holds, as raw bits so that NaNs compare too. */
struct Values {
    unsigned int pulseId = 0;
    uint64_t bits[4] = {0, 0, 0, 0};
    int count = 0;
    bool operator==(const Values &o) const
    {
        return pulseId == o.pulseId && count == o.count && std::memcmp(bits, o.bits, sizeof bits) == 0;
    }
};

uint64_t bitsOf(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

double doubleOf(uint64_t b)
{
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

uint64_t leDouble(const std::vector<uint8_t> &p, size_t at)
{
    uint64_t b = 0;
    for (int i = 7; i >= 0; --i)
        b = b << 8 | p[at + static_cast<size_t>(i)];
    return b;
}

uint32_t leU32(const std::vector<uint8_t> &p, size_t at)
{
    return static_cast<uint32_t>(p[at] | p[at + 1] << 8 | p[at + 2] << 16) | static_cast<uint32_t>(p[at + 3]) << 24;
}

void putU32(std::vector<uint8_t> &p, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void putDouble(std::vector<uint8_t> &p, size_t at, double d)
{
    const uint64_t b = bitsOf(d);
    for (size_t i = 0; i < 8; ++i)
        p[at + i] = static_cast<uint8_t>(b >> (8 * i));
}

/* The receiver's counters, in one snapshot. */
struct Counts {
    unsigned long decoded, shorts, longs, empties, wrongHeaders;
    uint64_t received, damaged, notFinite, beyondBound;
    unsigned long handled() const { return decoded + shorts + longs + empties + wrongHeaders; }
};

struct Group {
    std::unique_ptr<PayloadReader> reader;
    std::unique_ptr<PDXMCastReceiver> receiver;
    soran::BeamPayload kind;
    size_t firstValue; /* packet offset of the first decoded double */
    int values;
    double bound; /* of the values a frame takes; 0 for none */

    Values latest()
    {
        Values v;
        v.count = values;
        if (auto *e = dynamic_cast<EBeamPayloadReader *>(reader.get())) {
            double d = 0;
            e->getLatest(v.pulseId, d);
            v.bits[0] = bitsOf(d);
        } else if (auto *c = dynamic_cast<PCAVPayloadReader *>(reader.get())) {
            double a = 0, b = 0, x = 0, y = 0;
            c->getLatest(v.pulseId, a, b, x, y);
            v.bits[0] = bitsOf(a);
            v.bits[1] = bitsOf(b);
            v.bits[2] = bitsOf(x);
            v.bits[3] = bitsOf(y);
        } else if (auto *g = dynamic_cast<GDETPayloadReader *>(reader.get())) {
            PDXGasDetector gd;
            g->getLatest(v.pulseId, gd);
            v.bits[0] = bitsOf(gd.f_11_ENRC.value());
            v.bits[1] = bitsOf(gd.f_12_ENRC.value());
            v.bits[2] = bitsOf(gd.f_21_ENRC.value());
            v.bits[3] = bitsOf(gd.f_22_ENRC.value());
        }
        return v;
    }

    Counts counts() const
    {
        const soran::BeamDataHistory &h = reader->history();
        return Counts{receiver->getDecodedCount(), receiver->getShortCount(),    receiver->getLongCount(),
                      receiver->getEmptyCount(),   receiver->getWrongHeaderCount(), h.received(),
                      h.damaged(),                 h.notFinite(),               h.beyondBound()};
    }

    /* The frame's lookup of a pulse gives only values that are finite and within their bound. */
    bool lookupUsable(uint32_t pulseId) const
    {
        if (auto *e = dynamic_cast<EBeamPayloadReader *>(reader.get())) {
            const EBeamForFrame f = e->getForPulse(pulseId);
            return f.match == soran::BeamMatch::NoData || (std::isfinite(f.dmpTmit) && std::fabs(f.dmpTmit) <= bound);
        }
        if (auto *g = dynamic_cast<GDETPayloadReader *>(reader.get())) {
            const GDETForFrame f = g->getForPulse(pulseId);
            if (f.match == soran::BeamMatch::NoData)
                return true;
            for (double v : {f.gasDetector.f_11_ENRC.value(), f.gasDetector.f_12_ENRC.value(),
                             f.gasDetector.f_21_ENRC.value(), f.gasDetector.f_22_ENRC.value()})
                if (!std::isfinite(v) || std::fabs(v) > bound)
                    return false;
        }
        return true;
    }
};

struct State {
    Group groups[3];
    int sender = -1;
};

State *state;

void makeGroup(Group &g, PayloadReader *reader, soran::BeamPayload kind, size_t firstValue, int values, double bound)
{
    g.reader.reset(reader);
    g.receiver.reset(new PDXMCastReceiver(reader));
    g.receiver->start();
    g.kind = kind;
    g.firstValue = firstValue;
    g.values = values;
    g.bound = bound;
}

bool waitHandled(const Group &g, unsigned long count)
{
    // A datagram on loopback is queued before sendto returns and taken within
    // microseconds: yield first (a sleep would take the timer's slack, some 50 us), then
    // sleep; the limit is only reached when it is lost.
    for (int i = 0; i < 200000; ++i) {
        if (g.receiver->getDecodedCount() + g.receiver->getShortCount() + g.receiver->getLongCount() +
                g.receiver->getEmptyCount() + g.receiver->getWrongHeaderCount() >=
            count)
            return true;
        if (i < 2000) {
            sched_yield();
        } else {
            struct timespec pause = {0, 20000};
            nanosleep(&pause, nullptr);
        }
    }
    return false;
}

/* Lengths of the packet mode's choices: around the header and every expected size. */
const size_t lengthChoices[] = {0, 1, 59, 60, 61, 91, 92, 93, 199, 200, 201, 8192};

/* A packet of a kind as its sender makes it, cut or padded to length. */
std::vector<uint8_t> packetOf(fuzz::Reader &in)
{
    const soran::BeamPayload kind = static_cast<soran::BeamPayload>(in.u8() % 3);
    const uint8_t choice = in.u8() % 16;
    const uint32_t fiducialId = in.u32(), damage = in.u32(), payloadDamage = in.u32();
    double v[4];
    for (double &x : v)
        x = in.f64();
    // The largest UDP datagram over IPv4 is 65507 bytes.
    const size_t length = choice < 12 ? lengthChoices[choice] : std::min<size_t>(in.u16(), 65507);
    const size_t payload = soran::beamPayloadSize(kind);
    std::vector<uint8_t> p(std::max(length, static_cast<size_t>(PDX_HEADER_SIZE) + payload), 0);
    putU32(p, 12, fiducialId);
    putU32(p, 20, damage);
    putU32(p, 32, kind == soran::BeamPayload::EBeam         ? PDX_EBEAM_DATA_TYPE
                  : kind == soran::BeamPayload::PhaseCavity ? PDX_PHASE_CAVITY_DATA_TYPE
                                                            : PDX_GAS_DETECTOR_DATA_TYPE);
    putU32(p, 36, static_cast<uint32_t>(payload));
    if (kind == soran::BeamPayload::EBeam) {
        putU32(p, 60, payloadDamage);
        putDouble(p, 64, v[1]); // ebeamCharge
        putDouble(p, 192, v[0]); // ebeamDMP502Charge, the one a frame takes
    } else {
        for (size_t k = 0; k < 4; ++k)
            putDouble(p, 60 + 8 * k, v[k]);
    }
    p.resize(length);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!netns::enterPrivateNetwork()) {
        std::string reason;
        netns::privateNetwork(reason);
        fuzz::fail("fuzz_pdx needs a network namespace of its own", reason);
    }
    if (!PDXMCastReceiver::setInterfaceName("lo"))
        fuzz::fail("cannot select lo");
    state = new State;
    makeGroup(state->groups[0], new EBeamPayloadReader, soran::BeamPayload::EBeam, 192, 1, soran::kEBeamChargeBound);
    makeGroup(state->groups[1], new PCAVPayloadReader, soran::BeamPayload::PhaseCavity, 60, 4, 0.0);
    makeGroup(state->groups[2], new GDETPayloadReader, soran::BeamPayload::GasDetector, 60, 4,
              soran::kPulseEnergyBound);

    state->sender = socket(AF_INET, SOCK_DGRAM, 0);
    if (state->sender < 0)
        fuzz::fail("socket", std::strerror(errno));
    struct in_addr loopback;
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char loop = 1, ttl = 0;
    if (setsockopt(state->sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0 ||
        setsockopt(state->sender, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        setsockopt(state->sender, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        fuzz::fail("sender options", std::strerror(errno));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    for (int n = 0; n < 32 && !in.done(); ++n) {
        const uint8_t op = in.u8();
        Group &g = state->groups[op % 3];
        std::vector<uint8_t> datagram;
        if ((op / 3) % 2 == 0)
            datagram = in.bytes(in.u16());
        else
            datagram = packetOf(in);

        const Values before = g.latest();
        const Counts was = g.counts();
        struct sockaddr_in to;
        std::memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(PDXMCastReceiver::PDX_PORT);
        to.sin_addr.s_addr = inet_addr(g.reader->getMulticastAddress().c_str());
        const ssize_t sent = sendto(state->sender, datagram.empty() ? "" : reinterpret_cast<const char *>(datagram.data()),
                                    datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        FUZZ_CHECK(sent == static_cast<ssize_t>(datagram.size()), std::strerror(errno));
        FUZZ_CHECK(waitHandled(g, was.handled() + 1), "the receiver did not take the datagram");

        const Values after = g.latest();
        const Counts now = g.counts();
        const size_t full = static_cast<size_t>(PDX_HEADER_SIZE + g.reader->getSize());
        const std::string what = "a " + std::to_string(datagram.size()) + "-byte datagram";
        const bool headerTaken = datagram.size() >= 40 &&
                                 g.receiver->getHeaderCheck().accepts(leU32(datagram, 32), leU32(datagram, 36));
        Counts expected = was;
        if (datagram.empty())
            ++expected.empties;
        else if (datagram.size() < full)
            ++expected.shorts;
        else if (datagram.size() > full)
            ++expected.longs;
        else if (!headerTaken)
            ++expected.wrongHeaders;
        else
            ++expected.decoded;
        FUZZ_CHECK(now.decoded == expected.decoded && now.shorts == expected.shorts && now.longs == expected.longs &&
                       now.empties == expected.empties && now.wrongHeaders == expected.wrongHeaders,
                   "the counter of its kind, and only it, counts " + what);

        if (now.decoded == was.decoded) {
            FUZZ_CHECK(after == before, what + " that was refused changed the reader");
            FUZZ_CHECK(now.received == was.received && now.damaged == was.damaged && now.notFinite == was.notFinite &&
                           now.beyondBound == was.beyondBound,
                       what + " that was refused reached the history");
            continue;
        }
        Values decoded;
        decoded.count = g.values;
        decoded.pulseId = leU32(datagram, 12);
        for (int k = 0; k < g.values; ++k)
            decoded.bits[k] = leDouble(datagram, g.firstValue + 8 * static_cast<size_t>(k));
        FUZZ_CHECK(after == decoded, "decoded values of " + what);

        // Kept and counted as the format says: damage first, then values not finite, then
        // values beyond their bound (the phase cavity's have none).
        const bool damaged = leU32(datagram, 20) != 0 || (g.kind == soran::BeamPayload::EBeam && leU32(datagram, 60) != 0);
        bool finite = true, within = true;
        for (int k = 0; k < g.values; ++k) {
            const double v = doubleOf(decoded.bits[k]);
            finite = finite && std::isfinite(v);
            within = within && (g.bound == 0.0 || std::fabs(v) <= g.bound);
        }
        FUZZ_CHECK(now.received == was.received + 1, "a decoded packet is kept");
        FUZZ_CHECK(now.damaged == was.damaged + (damaged ? 1 : 0), "damaged packets are counted");
        FUZZ_CHECK(now.notFinite == was.notFinite + (!damaged && !finite ? 1 : 0), "packets not finite are counted");
        FUZZ_CHECK(now.beyondBound == was.beyondBound + (!damaged && finite && !within ? 1 : 0),
                   "packets beyond their bound are counted");
        FUZZ_CHECK(g.lookupUsable(decoded.pulseId), "a frame takes only values finite and within their bound");
    }
    return 0;
}
