#ifndef SORAN_PDXDATA_H
#define SORAN_PDXDATA_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <epicsMutex.h>
#include <epicsTypes.h>

#include "BeamDataHistory.h"

/*
 * Multicast groups of the PDX payload kinds; all of them use UDP port 10148.
 */
constexpr char PDX_EBEAM_GROUP[] = "239.255.24.0";
constexpr char PDX_PHASE_CAVITY_GROUP[] = "239.255.24.1";
constexpr char PDX_GAS_DETECTOR_GROUP[] = "239.255.24.2";

/*
 * Wire fields. A PDX packet is little-endian and packed: doubles sit at 4-byte
 * boundaries right after 32-bit words. The fields are held as plain bytes, so the
 * records below have no padding and an alignment of 1 on every compiler, and they
 * decode to the same values on hosts of either byte order.
 */

namespace soran {

/* Unsigned 32-bit integer, little-endian. */
struct Uint32_LE {
    unsigned char bytes[4];

    epicsUInt32 value() const
    {
        return static_cast<epicsUInt32>(bytes[0]) | static_cast<epicsUInt32>(bytes[1]) << 8 |
               static_cast<epicsUInt32>(bytes[2]) << 16 | static_cast<epicsUInt32>(bytes[3]) << 24;
    }
    void set(epicsUInt32 v)
    {
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    operator epicsUInt32() const { return value(); }
    Uint32_LE &operator=(epicsUInt32 v)
    {
        set(v);
        return *this;
    }
};

/* IEEE-754 binary64, little-endian. */
struct Double_LE {
    unsigned char bytes[8];

    double value() const
    {
        epicsUInt64 bits = 0;
        for (int i = 7; i >= 0; --i)
            bits = bits << 8 | bytes[i];
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    void set(double d)
    {
        epicsUInt64 bits;
        std::memcpy(&bits, &d, sizeof bits);
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    operator double() const { return value(); }
    Double_LE &operator=(double d)
    {
        set(d);
        return *this;
    }
};

/* The 60-byte packet header; the payload follows at byte 60. */
struct PDXHeader {
    Uint32_LE tv_sec;
    Uint32_LE tv_nsec;
    Uint32_LE mbz1;
    Uint32_LE fiducialId; /* pulse id of the data */
    Uint32_LE mbz2;
    Uint32_LE damage;
    Uint32_LE logicalId;
    Uint32_LE physicalId;
    Uint32_LE dataType;
    Uint32_LE extentSize;
    Uint32_LE damage2;
    Uint32_LE logicalId2;
    Uint32_LE physicalId2;
    Uint32_LE dataType2;
    Uint32_LE extentSize2;
};

/* Electron-beam payload, 140 bytes. */
struct PDXEBeam {
    Uint32_LE uDamageMask;
    Double_LE ebeamCharge;
    Double_LE ebeamL3Energy;
    Double_LE ebeamLTUPosX;
    Double_LE ebeamLTUPosY;
    Double_LE ebeamLTUAngX;
    Double_LE ebeamLTUAngY;
    Double_LE ebeamBC2Current;
    Double_LE ebeamBC2Energy;
    Double_LE ebeamBC1Current;
    Double_LE ebeamBC1Energy;
    Double_LE ebeamUndPosX;
    Double_LE ebeamUndPosY;
    Double_LE ebeamUndAngX;
    Double_LE ebeamUndAngY;
    Double_LE ebeamSORANAmpl;
    Double_LE ebeamSORANPhase;
    Double_LE ebeamDMP502Charge;
};

/* Phase-cavity payload, 32 bytes. */
struct PDXPhaseCavity {
    Double_LE fitTime1;
    Double_LE fitTime2;
    Double_LE charge1;
    Double_LE charge2;
};

/* Gas-detector payload, 32 bytes; also the snapshot type of GDETPayloadReader. */
struct PDXGasDetector {
    Double_LE f_11_ENRC;
    Double_LE f_12_ENRC;
    Double_LE f_21_ENRC;
    Double_LE f_22_ENRC;
};

static_assert(sizeof(PDXHeader) == 60 && alignof(PDXHeader) == 1, "PDX header must be 60 packed bytes");
static_assert(offsetof(PDXHeader, fiducialId) == 12, "fiducialId sits at byte 12");
static_assert(offsetof(PDXHeader, extentSize2) == 56, "extentSize2 sits at byte 56");
static_assert(sizeof(PDXEBeam) == 140 && alignof(PDXEBeam) == 1, "e-beam payload must be 140 packed bytes");
static_assert(offsetof(PDXEBeam, ebeamCharge) == 4, "ebeamCharge follows the damage mask directly");
static_assert(offsetof(PDXEBeam, ebeamDMP502Charge) == 132, "ebeamDMP502Charge sits at payload byte 132");
static_assert(sizeof(PDXPhaseCavity) == 32 && alignof(PDXPhaseCavity) == 1, "phase-cavity payload is 32 bytes");
static_assert(sizeof(PDXGasDetector) == 32 && alignof(PDXGasDetector) == 1, "gas-detector payload is 32 bytes");

} // namespace soran

/* The wire records and the readers below live in namespace soran so that their symbols
 * cannot meet another library's of the same name in an IOC; the names stay usable
 * unqualified. */
using soran::Uint32_LE;
using soran::Double_LE;
using soran::PDXHeader;
using soran::PDXEBeam;
using soran::PDXPhaseCavity;
using soran::PDXGasDetector;

/* Size of the packet header in bytes. */
constexpr int PDX_HEADER_SIZE = static_cast<int>(sizeof(PDXHeader));

/*
 * The header's dataType and extentSize, which the format leaves to the sender, as a
 * packet of each kind carries them (and pdxSend sends them): dataType numbers the kinds
 * (1 e-beam, 2 phase cavity, 3 gas detector: one more than the last byte of the
 * group's address), extentSize is the payload's size in bytes. The receivers refuse a
 * datagram whose header says otherwise; a site whose senders write other values sets
 * them per group with pdxHeaderCheck (PDXMCastReceiver::setHeaderCheck).
 */
constexpr epicsUInt32 PDX_EBEAM_DATA_TYPE = 1;
constexpr epicsUInt32 PDX_PHASE_CAVITY_DATA_TYPE = 2;
constexpr epicsUInt32 PDX_GAS_DETECTOR_DATA_TYPE = 3;
constexpr epicsUInt32 PDX_EBEAM_EXTENT_SIZE = sizeof(PDXEBeam);
constexpr epicsUInt32 PDX_PHASE_CAVITY_EXTENT_SIZE = sizeof(PDXPhaseCavity);
constexpr epicsUInt32 PDX_GAS_DETECTOR_EXTENT_SIZE = sizeof(PDXGasDetector);

namespace soran {

/*
 * How the beam data a frame takes were found (getForPulse): the packet of the frame's
 * own pulse, or the latest usable packet when that one has not come (or came damaged).
 */
struct BeamForFrame {
    soran::BeamMatch match = soran::BeamMatch::NoData;
    epicsUInt32 fiducialId = 0;   /* full pulse id of the packet the values are from (0: none) */
    epicsUInt32 pulsesBehind = 0; /* newest pulse id received minus fiducialId */
    epicsUInt64 receivedNs = 0;   /* when that packet was received, epicsMonotonicGet() (0: none) */
    bool matched() const { return match == soran::BeamMatch::Matched; }
};

/* Electron-beam values for a frame. */
struct EBeamForFrame : BeamForFrame {
    double dmpTmit = 0.0; /* ebeamDMP502Charge of that packet: the bunch charge, taken as pC */
};

/* Gas-detector values for a frame. */
struct GDETForFrame : BeamForFrame {
    PDXGasDetector gasDetector{}; /* the four pulse energies of that packet */
    double mean = 0.0;            /* their mean (what PDX_GDET publishes) */
};

/*
 * Base of the payload readers: keeps the pulse id of the last decoded packet and the
 * mutex that guards it together with the derived reader's values.
 *
 * Writer: one receiver thread, which holds the mutex around readPdx. Readers: any
 * thread, through the derived getLatest, which takes the same mutex, so a snapshot
 * never mixes two packets.
 */
class PayloadReader {
public:
    /* Holds a reader's mutex for its lifetime (the lock is recursive). */
    class Lock {
    public:
        explicit Lock(const PayloadReader &reader) : _id(reader._mutex) { epicsMutexLock(_id); }
        ~Lock() { epicsMutexUnlock(_id); }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        epicsMutexId _id;
    };

    /* Throws std::runtime_error when no mutex can be created. */
    PayloadReader(std::string multicastAddress, int size);
    explicit PayloadReader(std::string multicastAddress);
    /* Copies size, group and pulse id (under the other reader's lock); the copy has a
     * mutex of its own. */
    PayloadReader(const PayloadReader &other);
    PayloadReader &operator=(const PayloadReader &) = delete;
    virtual ~PayloadReader();

    /* Decodes the packet starting at header (the payload follows at byte 60); the
     * buffer must hold at least 60 + getSize() bytes. The caller holds the mutex. A
     * reader of a payload kind also appends the packet to its history (which takes a
     * lock of its own, after the reader's). */
    virtual void readPdx(PDXHeader *header);

    int getSize() const { return _size; }
    std::string getMulticastAddress() const { return _multicastAddress; }

    /*
     * The last packets decoded (BeamDataHistory.h: 1024 of them, some 8 s at 120 Hz),
     * damaged ones included, which readPdx appends to; readers of the payload kinds
     * keep one, the plain base class none (it stays empty). Its counters (received,
     * damaged, malformed) are the reader's. Any thread.
     */
    const soran::BeamDataHistory &history() const { return _history; }
    /* Lookups of getForPulse by their outcome (index: soran::BeamMatch), since
     * construction. Any thread. */
    epicsUInt64 lookups(soran::BeamMatch match) const
    {
        return _lookups[static_cast<size_t>(match) % _lookups.size()].load(std::memory_order_relaxed);
    }

protected:
    /* The sample of the frame's pulse (frame thread), counted by outcome. */
    soran::BeamLookup findForPulse(epicsUInt32 framePulseId) const;
    /* Fills the common part of a frame's values from a lookup. */
    static void describe(const soran::BeamLookup &lookup, BeamForFrame &out);

    /* The payload of the packet that starts at header. */
    template <class Payload>
    static const Payload *payloadOf(const PDXHeader *header)
    {
        return reinterpret_cast<const Payload *>(reinterpret_cast<const unsigned char *>(header) +
                                                 sizeof(PDXHeader));
    }

    int _size;
    epicsMutexId _mutex;
    unsigned int _pulseId;
    std::string _multicastAddress;
    /* Kind of payload the history decodes; no history for the plain base class. */
    bool _keepsHistory = false;
    soran::BeamPayload _kind = soran::BeamPayload::EBeam;
    soran::BeamDataHistory _history;
    mutable std::array<std::atomic<epicsUInt64>, 4> _lookups{};
};

/* Electron beam: keeps ebeamDMP502Charge. */
class EBeamPayloadReader : public PayloadReader {
public:
    EBeamPayloadReader();
    explicit EBeamPayloadReader(const PayloadReader &other);
    EBeamPayloadReader(const EBeamPayloadReader &other);

    void readPdx(PDXHeader *header) override;
    void getLatest(unsigned int &pulseId, double &dmpTmit);
    /* Frame thread: the charge of the packet whose fiducialId, cut to 17 bits, is the
     * frame's pulse id (only its low 17 bits are used), within one wrap of the newest
     * packet; without one, the latest usable packet's, saying so. Damaged packets are
     * never used. getLatest stays what it was: the latest packet, damaged or not. */
    EBeamForFrame getForPulse(epicsUInt32 framePulseId) const;

private:
    double _dmpTmit;
};

/* Phase cavity: keeps the two fit times and the two charges. */
class PCAVPayloadReader : public PayloadReader {
public:
    PCAVPayloadReader();
    explicit PCAVPayloadReader(const PayloadReader &other);
    PCAVPayloadReader(const PCAVPayloadReader &other);

    void readPdx(PDXHeader *header) override;
    void getLatest(unsigned int &pulseId, double &fitTime1, double &fitTime2, double &charge1,
                   double &charge2);
    /* The history's sample of the frame's pulse (values: fitTime1, fitTime2, charge1, charge2). */
    soran::BeamLookup getForPulse(epicsUInt32 framePulseId) const { return findForPulse(framePulseId); }

private:
    double _fitTime1;
    double _fitTime2;
    double _charge1;
    double _charge2;
};

/* Gas detector: keeps the four pulse energies. */
class GDETPayloadReader : public PayloadReader {
public:
    GDETPayloadReader();
    explicit GDETPayloadReader(const PayloadReader &other);
    GDETPayloadReader(const GDETPayloadReader &other);

    void readPdx(PDXHeader *header) override;
    void getLatest(unsigned int &pulseId, PDXGasDetector &gasDetector);
    /* Frame thread: the pulse energies of the frame's pulse, as EBeamPayloadReader::getForPulse. */
    GDETForFrame getForPulse(epicsUInt32 framePulseId) const;

private:
    double _f_11_ENRC;
    double _f_12_ENRC;
    double _f_21_ENRC;
    double _f_22_ENRC;
};

} // namespace soran

using soran::BeamForFrame;
using soran::EBeamForFrame;
using soran::GDETForFrame;
using soran::PayloadReader;
using soran::EBeamPayloadReader;
using soran::PCAVPayloadReader;
using soran::GDETPayloadReader;

#endif
