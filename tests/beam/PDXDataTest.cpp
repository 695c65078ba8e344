#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "BeamTestSupport.h"
#include "PDXData.h"

namespace {

uint64_t bitsOf(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

PDXHeader *asHeader(Bytes &packet)
{
    return reinterpret_cast<PDXHeader *>(packet.data());
}

struct EBeamCase {
    const char *name;
    unsigned char fiducial[4];  // bytes 12..15
    unsigned char charge[8];    // bytes 192..199
    unsigned int pulseId;       // worked out by hand from the bytes
    uint64_t chargeBits;
};

// Little-endian: the first byte on the wire is the least significant.
const EBeamCase ebeamCases[] = {
    {"high bit set, 0.25", {0x01, 0x00, 0x00, 0x80}, {0, 0, 0, 0, 0, 0, 0xD0, 0x3F}, 2147483649u,
     0x3FD0000000000000ull},
    {"all ones, every byte distinct", {0xFF, 0xFF, 0xFF, 0xFF}, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01},
     4294967295u, 0x0123456789ABCDEFull},
    {"0x12345678, -1.0", {0x78, 0x56, 0x34, 0x12}, {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}, 305419896u,
     0xBFF0000000000000ull},
};

TEST(PDXData, ElectronBeamValueAtPacketOffset192AndFullPulseId)
{
    for (const EBeamCase &c : ebeamCases) {
        SCOPED_TRACE(c.name);
        Bytes packet(200, 0);
        std::memcpy(&packet[12], c.fiducial, 4);
        std::memcpy(&packet[192], c.charge, 8);
        // Damage words are not evaluated: set them all.
        putU32LE(packet, 20, 0xFFFFFFFFu);
        putU32LE(packet, 40, 0xFFFFFFFFu);
        putU32LE(packet, 60, 0xFFFFFFFFu); // uDamageMask
        // Neighbours: ebeamSORANPhase at 184, ebeamCharge at 64. A record padded
        // after the mask would read 196..203 instead, which the distinct bytes catch.
        putDoubleLE(packet, 184, 7.0);
        putDoubleLE(packet, 64, 9.0);

        EBeamPayloadReader reader;
        reader.readPdx(asHeader(packet));
        unsigned int pulseId = 0;
        double charge = 0.0;
        reader.getLatest(pulseId, charge);
        EXPECT_EQ(pulseId, c.pulseId);
        EXPECT_EQ(bitsOf(charge), c.chargeBits);
    }
}

TEST(PDXData, FourDoublesAtOffsets60To84InRecordOrder)
{
    Bytes packet = pdxPacket(92, 77);
    putDoubleLE(packet, 60, 1.0);
    putDoubleLE(packet, 68, 2.0);
    putDoubleLE(packet, 76, 3.0);
    putDoubleLE(packet, 84, 4.0);

    GDETPayloadReader gdet;
    gdet.readPdx(asHeader(packet));
    unsigned int pulseId = 0;
    PDXGasDetector energies;
    gdet.getLatest(pulseId, energies);
    EXPECT_EQ(pulseId, 77u);
    EXPECT_EQ(static_cast<double>(energies.f_11_ENRC), 1.0);
    EXPECT_EQ(static_cast<double>(energies.f_12_ENRC), 2.0);
    EXPECT_EQ(static_cast<double>(energies.f_21_ENRC), 3.0);
    EXPECT_EQ(static_cast<double>(energies.f_22_ENRC), 4.0);

    PCAVPayloadReader pcav;
    pcav.readPdx(asHeader(packet));
    double fitTime1 = 0, fitTime2 = 0, charge1 = 0, charge2 = 0;
    pcav.getLatest(pulseId, fitTime1, fitTime2, charge1, charge2);
    EXPECT_EQ(pulseId, 77u);
    EXPECT_EQ(fitTime1, 1.0);
    EXPECT_EQ(fitTime2, 2.0);
    EXPECT_EQ(charge1, 3.0);
    EXPECT_EQ(charge2, 4.0);
}

TEST(PDXData, NextPacketReplacesEveryValue)
{
    GDETPayloadReader gdet;
    Bytes first = pdxPacket(92, 1);
    for (int i = 0; i < 4; ++i)
        putDoubleLE(first, 60 + 8 * i, 1.0 + i);
    Bytes second = pdxPacket(92, 2);
    for (int i = 0; i < 4; ++i)
        putDoubleLE(second, 60 + 8 * i, 5.0 + i);
    gdet.readPdx(asHeader(first));
    gdet.readPdx(asHeader(second));

    unsigned int pulseId = 0;
    PDXGasDetector e;
    gdet.getLatest(pulseId, e);
    EXPECT_EQ(pulseId, 2u);
    EXPECT_EQ(static_cast<double>(e.f_11_ENRC), 5.0);
    EXPECT_EQ(static_cast<double>(e.f_12_ENRC), 6.0);
    EXPECT_EQ(static_cast<double>(e.f_21_ENRC), 7.0);
    EXPECT_EQ(static_cast<double>(e.f_22_ENRC), 8.0);
}

TEST(PDXData, GetLatestBeforeAnyPacketGivesZeros)
{
    unsigned int pulseId = 99;
    EBeamPayloadReader ebeam;
    double charge = 99.0;
    ebeam.getLatest(pulseId, charge);
    EXPECT_EQ(pulseId, 0u);
    EXPECT_EQ(charge, 0.0);

    GDETPayloadReader gdet;
    PDXGasDetector e;
    std::memset(&e, 0xFF, sizeof e);
    pulseId = 99;
    gdet.getLatest(pulseId, e);
    EXPECT_EQ(pulseId, 0u);
    EXPECT_EQ(bitsOf(e.f_11_ENRC), 0u);
    EXPECT_EQ(bitsOf(e.f_12_ENRC), 0u);
    EXPECT_EQ(bitsOf(e.f_21_ENRC), 0u);
    EXPECT_EQ(bitsOf(e.f_22_ENRC), 0u);

    PCAVPayloadReader pcav;
    double a = 9, b = 9, c = 9, d = 9;
    pulseId = 99;
    pcav.getLatest(pulseId, a, b, c, d);
    EXPECT_EQ(pulseId, 0u);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 0.0);
    EXPECT_EQ(c, 0.0);
    EXPECT_EQ(d, 0.0);
}

TEST(PDXData, ReadersCarryTheirGroupAndPayloadSize)
{
    EBeamPayloadReader ebeam;
    PCAVPayloadReader pcav;
    GDETPayloadReader gdet;
    EXPECT_EQ(ebeam.getMulticastAddress(), "239.255.24.0");
    EXPECT_EQ(ebeam.getSize(), 140);
    EXPECT_EQ(pcav.getMulticastAddress(), "239.255.24.1");
    EXPECT_EQ(pcav.getSize(), 32);
    EXPECT_EQ(gdet.getMulticastAddress(), "239.255.24.2");
    EXPECT_EQ(gdet.getSize(), 32);

    // A reader made from a reader of another kind still reads its own record, so its
    // size (which sizes the receive buffer) is its own record's.
    EXPECT_EQ(EBeamPayloadReader(static_cast<const PayloadReader &>(gdet)).getSize(), 140);
    EXPECT_EQ(PCAVPayloadReader(static_cast<const PayloadReader &>(ebeam)).getSize(), 32);
    EXPECT_EQ(GDETPayloadReader(static_cast<const PayloadReader &>(ebeam)).getSize(), 32);
}

TEST(PDXData, CopyKeepsTheValuesAndHasAMutexOfItsOwn)
{
    EBeamPayloadReader original;
    Bytes packet = pdxPacket(200, 5);
    putDoubleLE(packet, 192, 0.5);
    original.readPdx(asHeader(packet));
    EBeamPayloadReader copy(original);

    // The original's lock held by another thread must not block the copy.
    std::promise<void> locked, release;
    std::thread holder([&] {
        PayloadReader::Lock lock(original);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto snapshot = std::async(std::launch::async, [&] {
        unsigned int pulseId = 0;
        double charge = 0.0;
        copy.getLatest(pulseId, charge);
        return std::make_pair(pulseId, charge);
    });
    const bool done = snapshot.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    holder.join();
    ASSERT_TRUE(done) << "the copy shares the original's mutex";
    EXPECT_EQ(snapshot.get(), std::make_pair(5u, 0.5));
}

// A writer that decodes under the reader's lock, as the receiver does, and a thread
// of snapshots: every snapshot must come from one packet.
TEST(PDXData, SnapshotsNeverMixTwoPackets)
{
    GDETPayloadReader gdet;
    std::atomic<bool> done(false);
    std::atomic<long> mixed(0), snapshots(0);
    std::thread snapshotter([&] {
        while (!done) {
            unsigned int pulseId = 0;
            PDXGasDetector e;
            gdet.getLatest(pulseId, e);
            if (!consistentSnapshot(pulseId, e))
                ++mixed;
            ++snapshots;
        }
    });
    Bytes packet = pdxPacket(92, 0);
    // The snapshots must overlap the writes, or a mix could not show.
    waitFor([&] { return snapshots.load() > 0; });
    const long before = snapshots.load();
    // Writes go on until a thousand snapshots have fallen between them; the writer
    // yields after each packet so that the lock changes hands.
    for (uint32_t p = 1; p <= 20000 || (snapshots.load() - before < 1000 && p < 50000000); ++p) {
        putU32LE(packet, 12, p);
        for (int i = 0; i < 4; ++i)
            putDoubleLE(packet, 60 + 8 * i, p + 0.25 * i);
        {
            PayloadReader::Lock lock(gdet);
            gdet.readPdx(asHeader(packet));
        }
        std::this_thread::yield();
    }
    const long after = snapshots.load();
    done = true;
    snapshotter.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GE(after - before, 1000);
}

} // namespace
