/*
 * Builds and decodes little-endian packets byte by byte, and carries them as UDP datagrams over
 * multicast on the loopback interface. Sender and listener each own one descriptor: any failed
 * step of a constructor closes it and leaves -1, so a test asks ok() before using the object. A
 * listener has to exist before the datagram is sent, since a group's traffic reaches only sockets
 * that have already joined. The remaining helpers poll a condition and check a snapshot for values
 * mixed from two packets.
 */
#include "BeamTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

// Shifts pick the bytes, so the result does not depend on the host's byte order: 0x01020304 is
// stored as 04 03 02 01. The packet never grows; at() throws std::out_of_range when a byte falls
// past its end.
void putU32LE(Bytes &packet, size_t offset, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        packet.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
}

void putDoubleLE(Bytes &packet, size_t offset, double value)
{
    uint64_t bits;
    // The bit pattern is copied into an integer because shifts do not work on a double and a
    // pointer cast would break the aliasing rules.
    std::memcpy(&bits, &value, sizeof bits);
    for (size_t i = 0; i < 8; ++i)
        packet.at(offset + i) = static_cast<unsigned char>(bits >> (8 * i));
}

uint32_t getU32LE(const Bytes &packet, size_t offset)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(packet.at(offset + i)) << (8 * i);
    return v;
}

double getDoubleLE(const Bytes &packet, size_t offset)
{
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i)
        bits |= static_cast<uint64_t>(packet.at(offset + i)) << (8 * i);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

Bytes pdxPacket(size_t size, uint32_t fiducialId, soran::BeamPayload kind)
{
    // Written at their offsets, apart from the decoder's records.
    uint32_t dataType = 1, extentSize = 140;
    if (kind == soran::BeamPayload::PhaseCavity) {
        dataType = 2;
        extentSize = 32;
    } else if (kind == soran::BeamPayload::GasDetector) {
        dataType = 3;
        extentSize = 32;
    }
    // At least 60 bytes are allocated so that the header fields can be written with at() whatever
    // the size asked for; the resize below then cuts the packet. With size 20 only the fiducialId
    // in bytes 12 to 15 survives.
    Bytes packet(size < 60 ? 60 : size, 0);
    putU32LE(packet, 12, fiducialId);
    putU32LE(packet, 32, dataType);
    putU32LE(packet, 36, extentSize);
    packet.resize(size);
    return packet;
}

Bytes pdxPacket(size_t size, uint32_t fiducialId)
{
    return pdxPacket(size, fiducialId, size == 92 ? soran::BeamPayload::GasDetector : soran::BeamPayload::EBeam);
}

bool consistentSnapshot(unsigned int pulseId, const PDXGasDetector &e)
{
    // Quarters added to a 32-bit integer are exact in a double, so == is reliable here. For pulse
    // 7 the values must be 7, 7.25, 7.5 and 7.75; an 8.25 among them shows a mix of two packets.
    const double p = pulseId;
    if (pulseId == 0)
        return e.f_11_ENRC == 0.0 && e.f_12_ENRC == 0.0 && e.f_21_ENRC == 0.0 && e.f_22_ENRC == 0.0;
    return e.f_11_ENRC == p && e.f_12_ENRC == p + 0.25 && e.f_21_ENRC == p + 0.5 && e.f_22_ENRC == p + 0.75;
}

bool waitFor(const std::function<bool()> &cond, double timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!cond()) {
        // The condition is tested once more after the deadline, so one that came true during the
        // last sleep still counts. With a timeout of 0 it is still evaluated.
        if (std::chrono::steady_clock::now() > deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {

struct in_addr loopbackAddress()
{
    struct in_addr a;
    a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

LoopbackSender::LoopbackSender() : _fd(socket(AF_INET, SOCK_DGRAM, 0))
{
    if (_fd < 0)
        return;
    const struct in_addr lo = loopbackAddress();
    const unsigned char loop = 1, ttl = 1;
    // IP_MULTICAST_IF ties outgoing datagrams to lo; without it the routing table would choose the
    // interface.
    if (setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) != 0 ||
        setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        close(_fd);
        _fd = -1;
    }
}

LoopbackSender::~LoopbackSender()
{
    if (_fd >= 0)
        close(_fd);
}

// True means that the kernel took the whole datagram, not that anyone received it. After a failed
// constructor the descriptor is -1 and sendto fails, giving false.
bool LoopbackSender::send(const std::string &group, const Bytes &datagram, int port)
{
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, group.c_str(), &to.sin_addr) != 1)
        return false;
    return sendto(_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
}

LoopbackListener::LoopbackListener(const std::string &group, int port) : _fd(socket(AF_INET, SOCK_DGRAM, 0))
{
    if (_fd < 0)
        return;
    const int reuse = 1;
    struct timeval timeout = {5, 0};
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    struct ip_mreq membership;
    std::memset(&membership, 0, sizeof membership);
    membership.imr_interface = loopbackAddress();
    // The order matters: inet_pton fills the address that bind uses and that the membership copies
    // below, and SO_REUSEADDR must be set before bind to let several sockets share the port.
    // Binding to the group address instead of any address keeps out datagrams sent to other
    // destinations on this port.
    if (inet_pton(AF_INET, group.c_str(), &local.sin_addr) != 1 ||
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        bind(_fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
        close(_fd);
        _fd = -1;
        return;
    }
    membership.imr_multiaddr = local.sin_addr;
    if (setsockopt(_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        close(_fd);
        _fd = -1;
    }
}

LoopbackListener::~LoopbackListener()
{
    if (_fd >= 0)
        close(_fd);
}

bool LoopbackListener::receive(Bytes &datagram)
{
    // 65536 bytes exceed the largest UDP payload over IPv4, so no datagram is cut. An empty
    // datagram gives n = 0 and counts as received; only an error or the timeout gives false.
    datagram.resize(65536);
    const ssize_t n = recv(_fd, datagram.data(), datagram.size(), 0);
    if (n < 0) {
        datagram.clear();
        return false;
    }
    datagram.resize(static_cast<size_t>(n));
    return true;
}
