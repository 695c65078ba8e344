/*
 * PDX decoding as the receiver does it: arbitrary datagrams of any length are sent
 * over the loopback interface to the groups of the three payload kinds and received
 * by real PDXMCastReceivers (one per reader, joined on lo), which decode them into
 * their readers. The program first moves into a network namespace of its own
 * (loopback only), as the socket tests do; where that is not permitted it stops.
 *
 * An input is a sequence of datagrams: u8 group (modulo 3: e-beam, phase cavity, gas
 * detector), u16 length, that many bytes (fewer at the end of the input).
 *
 * Checked after each datagram, once its receiver has counted it: a datagram of exactly
 * header + payload bytes sets the reader's pulse id to its fiducialId (all 32 bits) and
 * its values to the doubles at their packet offsets, bit for bit; a shorter, longer or
 * empty one leaves the reader as it was.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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

struct Group {
    std::unique_ptr<PayloadReader> reader;
    std::unique_ptr<PDXMCastReceiver> receiver;
    size_t firstValue; /* packet offset of the first decoded double */
    int values;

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

    /* Datagrams the receiver has dealt with. */
    unsigned long handled() const
    {
        return receiver->getDecodedCount() + receiver->getShortCount() + receiver->getLongCount() +
               receiver->getEmptyCount() + receiver->getWrongHeaderCount();
    }
};

struct State {
    Group groups[3];
    int sender = -1;
};

State *state;

void makeGroup(Group &g, PayloadReader *reader, size_t firstValue, int values)
{
    g.reader.reset(reader);
    g.receiver.reset(new PDXMCastReceiver(reader));
    g.receiver->start();
    g.firstValue = firstValue;
    g.values = values;
}

bool waitHandled(const Group &g, unsigned long count)
{
    // A datagram on loopback arrives at once; the limit is only reached when it is lost.
    for (int i = 0; i < 200000; ++i) {
        if (g.handled() >= count)
            return true;
        struct timespec pause = {0, 20000};
        nanosleep(&pause, nullptr);
    }
    return false;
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
    makeGroup(state->groups[0], new EBeamPayloadReader, 192, 1);
    makeGroup(state->groups[1], new PCAVPayloadReader, 60, 4);
    makeGroup(state->groups[2], new GDETPayloadReader, 60, 4);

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
        Group &g = state->groups[in.u8() % 3];
        const size_t wanted = in.u16();
        const std::vector<uint8_t> datagram = in.bytes(wanted);

        const Values before = g.latest();
        const unsigned long handled = g.handled();
        struct sockaddr_in to;
        std::memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(PDXMCastReceiver::PDX_PORT);
        to.sin_addr.s_addr = inet_addr(g.reader->getMulticastAddress().c_str());
        const ssize_t sent = sendto(state->sender, datagram.empty() ? "" : reinterpret_cast<const char *>(datagram.data()),
                                    datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        FUZZ_CHECK(sent == static_cast<ssize_t>(datagram.size()), std::strerror(errno));
        FUZZ_CHECK(waitHandled(g, handled + 1), "the receiver did not take the datagram");

        const Values after = g.latest();
        const size_t full = static_cast<size_t>(PDX_HEADER_SIZE + g.reader->getSize());
        if (datagram.size() == full && g.receiver->getHeaderCheck().accepts(leU32(datagram, 32), leU32(datagram, 36))) {
            Values expected;
            expected.count = g.values;
            expected.pulseId = static_cast<unsigned int>(datagram[12] | datagram[13] << 8 | datagram[14] << 16 |
                                                         static_cast<uint32_t>(datagram[15]) << 24);
            for (int k = 0; k < g.values; ++k)
                expected.bits[k] = leDouble(datagram, g.firstValue + 8 * static_cast<size_t>(k));
            FUZZ_CHECK(after == expected, "decoded values of a " + std::to_string(datagram.size()) + "-byte datagram");
        } else {
            FUZZ_CHECK(after == before, "a " + std::to_string(datagram.size()) + "-byte datagram changed the reader");
        }
    }
    return 0;
}
