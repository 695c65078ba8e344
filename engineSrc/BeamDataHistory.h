#ifndef SORAN_BEAMDATAHISTORY_H
#define SORAN_BEAMDATAHISTORY_H

/*
 * The last few seconds of beam-data packets of one kind (electron beam, phase cavity or
 * gas detector), so that a camera frame can take the values of its own pulse instead of
 * whatever arrived last.
 *
 * Pulse ids. A packet carries the full 32-bit fiducialId; a frame knows only the low
 * 17 bits of its pulse id (from its time stamp), which wrap every 131,072 pulses. A
 * packet matches a frame when the low 17 bits of its fiducialId equal the frame's id
 * AND it lies within one wrap period of the newest packet received (the signed 32-bit
 * distance of the two fiducialIds is below 131,072 either way; the 32-bit counter's own
 * wrap is handled by that modular distance): within one period the 17 bits name a
 * single pulse, and a match further back belongs to an earlier turn of the 17-bit
 * counter and cannot be meant. Of several packets that match (repeated sends), the most
 * recently received usable one is taken. Packets with a non-zero damage word, packets
 * whose values a frame takes are not finite (a NaN or infinite charge or pulse energy),
 * and packets with such a value beyond its physical bound (kEBeamChargeBound,
 * kPulseEnergyBound) are kept (they still advance the clock and tell that the frame's
 * own packet came unusable) but never used, and counted apart. Without a usable match
 * the latest usable packet is returned with a flag saying so.
 *
 * Threads: push() and pushPacket() are called by the receiver thread of the kind,
 * find() and the counters by the frame thread; an epicsMutex guards the ring. push()
 * holds it for one copy of a sample; find() holds it while it walks the 17-bit ids
 * from the newest backwards (at most capacity 4-byte compares, usually a few: a frame
 * is looked up soon after its pulse) and copies one sample. Nothing allocates after the
 * constructor.
 */

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <epicsMutex.h>

namespace soran {

/* Frame pulse ids are the low 17 bits of the time stamp's nanoseconds field. */
constexpr uint32_t kPulseIdBits = 17;
constexpr uint32_t kPulseIdPeriod = 1u << kPulseIdBits; /* 131,072 */
constexpr uint32_t kPulseIdMask = kPulseIdPeriod - 1u;

/*
 * Physical bounds of the values a frame takes. A finite value whose magnitude lies
 * beyond its bound (1e308, say) is no measurement: it is not usable, as a NaN is not.
 * The bounds are far above anything real, so that no machine's value comes near them;
 * tiny values (a denormal such as 5e-324) are finite and within them, and what they
 * mean is the analysis's business. The phase-cavity values are not taken by a frame
 * and have no bound.
 */
/* ebeamDMP502Charge, in pC: 1 uC, a thousand times and more the bunch charge of any
 * electron machine (a few nC at most). */
constexpr double kEBeamChargeBound = 1.0e6;
/* Each of the four gas-detector pulse energies, in mJ: 10 J, a thousand times and more
 * the pulse energy of any free-electron laser (tens of mJ at most). */
constexpr double kPulseEnergyBound = 1.0e4;

/* Most values one packet kind carries (the electron-beam payload's 17 doubles). */
constexpr size_t kBeamValuesMax = 17;

/* Payload kinds a datagram can be decoded as. */
enum class BeamPayload : uint8_t {
    EBeam = 0,       /* 140 bytes: damage mask, then 17 doubles in record order */
    PhaseCavity = 1, /* 32 bytes: fitTime1, fitTime2, charge1, charge2 */
    GasDetector = 2, /* 32 bytes: f_11_ENRC, f_12_ENRC, f_21_ENRC, f_22_ENRC */
};

/* Payload bytes of a kind (what follows the 60-byte header). */
size_t beamPayloadSize(BeamPayload kind);

/* One packet's data. */
struct BeamSample {
    uint32_t fiducialId = 0;    /* full 32-bit pulse id of the data */
    uint32_t damage = 0;        /* the header's damage word; non-zero: data bad */
    uint32_t payloadDamage = 0; /* the payload's own damage mask (electron beam), else 0 */
    uint32_t valueCount = 0;    /* values[0 .. valueCount-1] are the payload's doubles, in record order */
    std::array<double, kBeamValuesMax> values{};
    uint64_t receivedNs = 0;    /* time of reception: epicsMonotonicGet() when push() stored it */
    bool finite = true;         /* the values a frame takes are finite (pushPacket decides, by kind) */
    bool withinBound = true;    /* and within their physical bounds (pushPacket decides, by kind) */

    bool usable() const { return damage == 0 && payloadDamage == 0 && finite && withinBound; }
};

/* How find() answered. */
enum class BeamMatch : uint8_t {
    Matched = 0,      /* the sample is the frame's own pulse */
    MatchDamaged = 1, /* the frame's packet came, damaged, not finite or beyond a bound; the sample is the
                         latest usable one */
    NoMatch = 2,      /* no packet of the frame's pulse (yet); the sample is the latest usable one */
    NoData = 3,       /* no usable packet at all; the sample is zero */
};

struct BeamLookup {
    BeamMatch match = BeamMatch::NoData;
    BeamSample sample;
    /* Newest fiducialId received minus the sample's, modulo 2^32 (0 for the newest). */
    uint32_t pulsesBehind = 0;
};

class BeamDataHistory {
public:
    /* Keeps the last `capacity` (>= 1) packets; 1024 are some 8 s at 120 Hz. */
    explicit BeamDataHistory(size_t capacity = 1024);
    BeamDataHistory(const BeamDataHistory &) = delete;
    BeamDataHistory &operator=(const BeamDataHistory &) = delete;

    size_t capacity() const { return _samples.size(); }

    /* Receiver thread: appends a sample, replacing the oldest when full, stamped with
     * the time of its reception (receivedNs). A damaged one is stored and counted.
     * valueCount above kBeamValuesMax is cut to it. */
    void push(const BeamSample &sample);
    /* Receiver thread: decodes a datagram (60-byte header, then the payload of `kind`)
     * and pushes it; the values a frame takes must be finite for it to be usable: the
     * electron beam's charge (ebeamDMP502Charge), all four gas-detector energies, all
     * four phase-cavity values; and the charge and the energies within their bounds.
     * False, nothing stored, and the datagram counted as malformed when it is shorter
     * than header and payload. */
    bool pushPacket(const void *datagram, size_t length, BeamPayload kind);

    /* Frame thread: the sample for a frame of pulse id framePulseId (only its low 17
     * bits are used), by the rule in the header comment. */
    BeamLookup find(uint32_t framePulseId) const;

    /* Counters since construction (or clear); any thread. */
    uint64_t received() const;  /* packets pushed, damaged included */
    uint64_t damaged() const;   /* of those, with a non-zero damage word */
    uint64_t notFinite() const;   /* of those, undamaged but with values a frame takes not finite */
    uint64_t beyondBound() const; /* of those, undamaged and finite but with such a value beyond its bound */
    uint64_t malformed() const; /* datagrams refused by pushPacket */
    size_t size() const;        /* samples held */
    void clear();

private:
    mutable epicsMutex _mutex;
    std::vector<uint32_t> _ids;    /* fiducialIds, ring order (scanned by find) */
    std::vector<uint8_t> _usable;  /* 1 when the sample at the same index is usable */
    std::vector<BeamSample> _samples;
    size_t _next = 0;  /* index the next push writes */
    size_t _count = 0; /* samples held */
    uint64_t _received = 0, _damaged = 0, _notFinite = 0, _beyondBound = 0, _malformed = 0;
};

} // namespace soran

#endif
