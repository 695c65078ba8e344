#ifndef SORAN_TEST_BEAMTESTSUPPORT_H
#define SORAN_TEST_BEAMTESTSUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PDXData.h"

/* Packet bytes written at literal offsets, independently of the decoder's records. */
typedef std::vector<unsigned char> Bytes;

void putU32LE(Bytes &packet, size_t offset, uint32_t value);
void putDoubleLE(Bytes &packet, size_t offset, double value);
/* A packet of size bytes, zero except the fiducialId at byte 12 and the header's
 * dataType (byte 32) and extentSize (byte 36) of a packet of that kind, as far as the
 * size reaches. Without a kind: a gas detector's for 92 bytes (60 + 32), an e-beam's
 * for any other size. */
Bytes pdxPacket(size_t size, uint32_t fiducialId, soran::BeamPayload kind);
Bytes pdxPacket(size_t size, uint32_t fiducialId);
uint32_t getU32LE(const Bytes &packet, size_t offset);
double getDoubleLE(const Bytes &packet, size_t offset);

/* Gas-detector packet p of the race tests carries p, p + 0.25, p + 0.5, p + 0.75;
 * before any packet all is 0. Whether a snapshot is one of those. */
bool consistentSnapshot(unsigned int pulseId, const PDXGasDetector &e);

/* Polls cond until it holds or about timeoutSeconds have passed; returns cond(). */
bool waitFor(const std::function<bool()> &cond, double timeoutSeconds = 10.0);

/* Sends datagrams to a multicast group through lo (127.0.0.1), loop on, TTL 1.
 * Only inside the test's own network namespace. */
class LoopbackSender {
public:
    LoopbackSender();
    ~LoopbackSender();
    LoopbackSender(const LoopbackSender &) = delete;
    LoopbackSender &operator=(const LoopbackSender &) = delete;
    bool ok() const { return _fd >= 0; }
    bool send(const std::string &group, const Bytes &datagram, int port = 10148);

private:
    int _fd;
};

/* A socket that joins a group on lo and receives whole datagrams. */
class LoopbackListener {
public:
    explicit LoopbackListener(const std::string &group, int port = 10148);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;
    bool ok() const { return _fd >= 0; }
    /* One datagram (up to 64 KiB), or false after a 5-second wait. */
    bool receive(Bytes &datagram);

private:
    int _fd;
};

#endif
