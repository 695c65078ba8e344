/*
 * Keeps the newest values of three kinds of PDX packet and answers which sample belongs to a given
 * frame pulse. A packet enters through a derived readPdx, which first lets the base record the
 * pulse id and push the packet to the history, then unpacks its own values. Readers of the newest
 * values use getLatest, which copies them under the reader's lock; getForPulse instead searches
 * the history and leaves the newest values alone. readPdx takes no lock here, so getLatest returns
 * a matching pulse id and values only if the caller of readPdx holds that lock.
 */
#include "PDXData.h"

#include <stdexcept>
#include <utility>

namespace {

// Turns a failed creation into an exception, so that no reader is ever constructed with a null
// mutex.
epicsMutexId createMutex(const std::string &group)
{
    epicsMutexId id = epicsMutexOsiCreate(__FILE__, __LINE__);
    if (!id)
        throw std::runtime_error("PDX reader for group " + group + ": cannot create its mutex");
    return id;
}

} // namespace

// createMutex reads the parameter that the last initialiser moves from, so _mutex must stay
// declared before _multicastAddress: members are initialised in declaration order.
PayloadReader::PayloadReader(std::string multicastAddress, int size)
    : _size(size), _mutex(createMutex(multicastAddress)), _pulseId(0),
      _multicastAddress(std::move(multicastAddress))
{
}

PayloadReader::PayloadReader(std::string multicastAddress) : PayloadReader(std::move(multicastAddress), 0) {}

// The copy gets a mutex of its own, and the history is not carried over. Only the pulse id is read
// under the other reader's lock; size and address are read before it.
PayloadReader::PayloadReader(const PayloadReader &other)
    : _size(other._size), _mutex(createMutex(other._multicastAddress)), _pulseId(0),
      _multicastAddress(other._multicastAddress)
{
    Lock lock(other);
    _pulseId = other._pulseId;
}

PayloadReader::~PayloadReader()
{
    epicsMutexDestroy(_mutex);
}

// With history on, the header and _size bytes after it are handed over, so the buffer must hold
// that much.
void PayloadReader::readPdx(PDXHeader *header)
{
    _pulseId = header->fiducialId.value();
    if (_keepsHistory)
        _history.pushPacket(header, sizeof(PDXHeader) + static_cast<size_t>(_size), _kind);
}

soran::BeamLookup PayloadReader::findForPulse(epicsUInt32 framePulseId) const
{
    const soran::BeamLookup lookup = _history.find(framePulseId);
    // The modulo keeps the index inside the array whatever the match value; relaxed order is
    // enough for a plain counter.
    _lookups[static_cast<size_t>(lookup.match) % _lookups.size()].fetch_add(1, std::memory_order_relaxed);
    return lookup;
}

// Without data the sample means nothing, so its pulse id and receive time are reported as 0.
void PayloadReader::describe(const soran::BeamLookup &lookup, BeamForFrame &out)
{
    out.match = lookup.match;
    out.fiducialId = lookup.match == soran::BeamMatch::NoData ? 0 : lookup.sample.fiducialId;
    out.pulsesBehind = lookup.pulsesBehind;
    out.receivedNs = lookup.match == soran::BeamMatch::NoData ? 0 : lookup.sample.receivedNs;
}

EBeamPayloadReader::EBeamPayloadReader() : PayloadReader(PDX_EBEAM_GROUP, sizeof(PDXEBeam)), _dmpTmit(0.0)
{
    _keepsHistory = true;
    _kind = soran::BeamPayload::EBeam;
}

// Takes over group and pulse id from a reader of any kind; the charge stays 0.0 until the next
// packet.
EBeamPayloadReader::EBeamPayloadReader(const PayloadReader &other) : PayloadReader(other), _dmpTmit(0.0)
{
    // readPdx reads a whole e-beam record: the size that sizes the receive buffer is its own.
    _size = sizeof(PDXEBeam);
    _keepsHistory = true;
    _kind = soran::BeamPayload::EBeam;
}

EBeamPayloadReader::EBeamPayloadReader(const EBeamPayloadReader &other) : PayloadReader(other), _dmpTmit(0.0)
{
    _keepsHistory = true;
    _kind = soran::BeamPayload::EBeam;
    Lock lock(other);
    // Read again although the base copied it: the lock was released in between. If the base copied
    // pulse 100 and packet 103 then arrived, the copy would pair 100 with the charge of 103.
    _pulseId = other._pulseId;
    _dmpTmit = other._dmpTmit;
}

void EBeamPayloadReader::readPdx(PDXHeader *header)
{
    PayloadReader::readPdx(header);
    _dmpTmit = payloadOf<PDXEBeam>(header)->ebeamDMP502Charge.value();
}

void EBeamPayloadReader::getLatest(unsigned int &pulseId, double &dmpTmit)
{
    Lock lock(*this);
    pulseId = _pulseId;
    dmpTmit = _dmpTmit;
}

// The charge is filled in only from a sample with the full number of values; otherwise dmpTmit
// keeps its default while the match details are still set.
EBeamForFrame EBeamPayloadReader::getForPulse(epicsUInt32 framePulseId) const
{
    const soran::BeamLookup lookup = findForPulse(framePulseId);
    EBeamForFrame out;
    describe(lookup, out);
    // ebeamDMP502Charge is the last of the payload's 17 doubles.
    if (lookup.match != soran::BeamMatch::NoData && lookup.sample.valueCount == soran::kBeamValuesMax)
        out.dmpTmit = lookup.sample.values[soran::kBeamValuesMax - 1];
    return out;
}

PCAVPayloadReader::PCAVPayloadReader()
    : PayloadReader(PDX_PHASE_CAVITY_GROUP, sizeof(PDXPhaseCavity)), _fitTime1(0.0), _fitTime2(0.0),
      _charge1(0.0), _charge2(0.0)
{
    _keepsHistory = true;
    _kind = soran::BeamPayload::PhaseCavity;
}

PCAVPayloadReader::PCAVPayloadReader(const PayloadReader &other)
    : PayloadReader(other), _fitTime1(0.0), _fitTime2(0.0), _charge1(0.0), _charge2(0.0)
{
    // The other reader may have been sized for a different payload, or for 0 bytes.
    _size = sizeof(PDXPhaseCavity);
    _keepsHistory = true;
    _kind = soran::BeamPayload::PhaseCavity;
}

PCAVPayloadReader::PCAVPayloadReader(const PCAVPayloadReader &other)
    : PayloadReader(other), _fitTime1(0.0), _fitTime2(0.0), _charge1(0.0), _charge2(0.0)
{
    _keepsHistory = true;
    _kind = soran::BeamPayload::PhaseCavity;
    Lock lock(other);
    // Pulse id and the four values are taken under one lock, so they belong together.
    _pulseId = other._pulseId;
    _fitTime1 = other._fitTime1;
    _fitTime2 = other._fitTime2;
    _charge1 = other._charge1;
    _charge2 = other._charge2;
}

void PCAVPayloadReader::readPdx(PDXHeader *header)
{
    // Must come first only by convention of the readers; both steps read the same packet.
    PayloadReader::readPdx(header);
    const PDXPhaseCavity *pcav = payloadOf<PDXPhaseCavity>(header);
    _fitTime1 = pcav->fitTime1.value();
    _fitTime2 = pcav->fitTime2.value();
    _charge1 = pcav->charge1.value();
    _charge2 = pcav->charge2.value();
}

void PCAVPayloadReader::getLatest(unsigned int &pulseId, double &fitTime1, double &fitTime2,
                                  double &charge1, double &charge2)
{
    Lock lock(*this);
    pulseId = _pulseId;
    fitTime1 = _fitTime1;
    fitTime2 = _fitTime2;
    charge1 = _charge1;
    charge2 = _charge2;
}

GDETPayloadReader::GDETPayloadReader()
    : PayloadReader(PDX_GAS_DETECTOR_GROUP, sizeof(PDXGasDetector)), _f_11_ENRC(0.0), _f_12_ENRC(0.0),
      _f_21_ENRC(0.0), _f_22_ENRC(0.0)
{
    _keepsHistory = true;
    _kind = soran::BeamPayload::GasDetector;
}

GDETPayloadReader::GDETPayloadReader(const PayloadReader &other)
    : PayloadReader(other), _f_11_ENRC(0.0), _f_12_ENRC(0.0), _f_21_ENRC(0.0), _f_22_ENRC(0.0)
{
    _size = sizeof(PDXGasDetector);
    _keepsHistory = true;
    _kind = soran::BeamPayload::GasDetector;
}

GDETPayloadReader::GDETPayloadReader(const GDETPayloadReader &other)
    : PayloadReader(other), _f_11_ENRC(0.0), _f_12_ENRC(0.0), _f_21_ENRC(0.0), _f_22_ENRC(0.0)
{
    _keepsHistory = true;
    _kind = soran::BeamPayload::GasDetector;
    Lock lock(other);
    _pulseId = other._pulseId;
    _f_11_ENRC = other._f_11_ENRC;
    _f_12_ENRC = other._f_12_ENRC;
    _f_21_ENRC = other._f_21_ENRC;
    _f_22_ENRC = other._f_22_ENRC;
}

void GDETPayloadReader::readPdx(PDXHeader *header)
{
    PayloadReader::readPdx(header);
    const PDXGasDetector *gdet = payloadOf<PDXGasDetector>(header);
    _f_11_ENRC = gdet->f_11_ENRC.value();
    _f_12_ENRC = gdet->f_12_ENRC.value();
    _f_21_ENRC = gdet->f_21_ENRC.value();
    _f_22_ENRC = gdet->f_22_ENRC.value();
}

// Writes just these four fields of the caller's structure.
void GDETPayloadReader::getLatest(unsigned int &pulseId, PDXGasDetector &gasDetector)
{
    Lock lock(*this);
    pulseId = _pulseId;
    gasDetector.f_11_ENRC = _f_11_ENRC;
    gasDetector.f_12_ENRC = _f_12_ENRC;
    gasDetector.f_21_ENRC = _f_21_ENRC;
    gasDetector.f_22_ENRC = _f_22_ENRC;
}

GDETForFrame GDETPayloadReader::getForPulse(epicsUInt32 framePulseId) const
{
    const soran::BeamLookup lookup = findForPulse(framePulseId);
    GDETForFrame out;
    describe(lookup, out);
    // Four values suffice here, as only the first four are used; with fewer, the readings and mean
    // keep their defaults.
    if (lookup.match != soran::BeamMatch::NoData && lookup.sample.valueCount >= 4) {
        const double *v = lookup.sample.values.data();
        out.gasDetector.f_11_ENRC = v[0];
        out.gasDetector.f_12_ENRC = v[1];
        out.gasDetector.f_21_ENRC = v[2];
        out.gasDetector.f_22_ENRC = v[3];
        // Plain average of the four readings: 1, 2, 3 and 6 give 12 * 0.25 = 3.
        out.mean = (v[0] + v[1] + v[2] + v[3]) * 0.25;
    }
    return out;
}
