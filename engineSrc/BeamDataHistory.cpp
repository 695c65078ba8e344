/*
 * Keeps recent packets of one kind in a ring and answers which of them belongs to a given frame. A
 * datagram enters through pushPacket, which decodes it into a sample and judges its values without
 * holding the mutex, then hands it to push, which stores it and counts it. The ids and usable
 * flags sit in arrays parallel to the samples, so find can walk newest to oldest without touching
 * the large records and copy just the one it returns. The write index and the count together
 * define which slots are valid.
 */
#include "BeamDataHistory.h"

#include <algorithm>
#include <cmath>

#include <epicsGuard.h>
#include <epicsTime.h>

#include "PDXData.h"

namespace soran {

namespace {

typedef epicsGuard<epicsMutex> Guard;

/* Copies the doubles of a packed payload record, in record order. */
template <class Field, size_t N> void copyValues(const Field (&fields)[N], BeamSample &sample)
{
    // N comes from the array's type and must not exceed kBeamValuesMax, the size of sample.values.
    for (size_t i = 0; i < N; ++i)
        sample.values[i] = fields[i].value();
    sample.valueCount = static_cast<uint32_t>(N);
}

/* Whether values[first .. first+count-1] of the sample are finite. */
bool finiteValues(const BeamSample &sample, size_t first, size_t count)
{
    for (size_t i = first; i < first + count; ++i)
        if (!std::isfinite(sample.values[i]))
            return false;
    return true;
}

/* Whether the magnitudes of values[first .. first+count-1] are at most bound. */
bool withinBound(const BeamSample &sample, size_t first, size_t count, double bound)
{
    // The negated comparison makes a NaN fail as well, since comparing a NaN is false.
    for (size_t i = first; i < first + count; ++i)
        if (!(std::fabs(sample.values[i]) <= bound))
            return false;
    return true;
}

} // namespace

size_t beamPayloadSize(BeamPayload kind)
{
    switch (kind) {
    case BeamPayload::EBeam:
        return sizeof(PDXEBeam);
    case BeamPayload::PhaseCavity:
        return sizeof(PDXPhaseCavity);
    case BeamPayload::GasDetector:
        return sizeof(PDXGasDetector);
    }
    return 0;
}

// A capacity of 0 becomes 1, so the modulo by the ring size never divides by zero. _ids is
// declared first, so its size can set that of the other two arrays.
BeamDataHistory::BeamDataHistory(size_t capacity)
    : _ids(capacity > 0 ? capacity : 1, 0u), _usable(_ids.size(), 0u), _samples(_ids.size())
{
}

void BeamDataHistory::push(const BeamSample &sample)
{
    Guard guard(_mutex);
    BeamSample &s = _samples[_next];
    s = sample;
    s.valueCount = std::min<uint32_t>(s.valueCount, kBeamValuesMax);
    s.receivedNs = epicsMonotonicGet();
    _ids[_next] = sample.fiducialId;
    // Written under the same lock as the id and the sample, because find trusts the three arrays
    // to agree at each index.
    _usable[_next] = sample.usable() ? 1u : 0u;
    _next = (_next + 1) % _samples.size();
    _count = std::min(_count + 1, _samples.size());
    ++_received;
    // The branches are exclusive: a damaged packet that also holds a NaN counts as damaged alone.
    if (sample.damage != 0 || sample.payloadDamage != 0)
        ++_damaged;
    else if (!sample.finite)
        ++_notFinite;
    else if (!sample.withinBound)
        ++_beyondBound;
}

bool BeamDataHistory::pushPacket(const void *datagram, size_t length, BeamPayload kind)
{
    const size_t payload = beamPayloadSize(kind);
    // The length is checked before any field is read. An electron-beam datagram needs 60 + 140 =
    // 200 bytes: 199 are refused, while bytes beyond 200 are ignored. A kind outside the
    // enumeration has payload size 0 and is refused here too.
    if (!datagram || payload == 0 || length < sizeof(PDXHeader) + payload) {
        Guard guard(_mutex);
        ++_malformed;
        return false;
    }
    // The wire records are byte arrays (alignment 1), so any datagram address will do.
    const unsigned char *bytes = static_cast<const unsigned char *>(datagram);
    const PDXHeader *header = reinterpret_cast<const PDXHeader *>(bytes);
    const unsigned char *body = bytes + sizeof(PDXHeader);
    BeamSample sample;
    sample.fiducialId = header->fiducialId.value();
    sample.damage = header->damage.value();
    switch (kind) {
    case BeamPayload::EBeam: {
        const PDXEBeam *e = reinterpret_cast<const PDXEBeam *>(body);
        sample.payloadDamage = e->uDamageMask.value();
        // The order here fixes the index of each value; the charge must stay last, at index 16,
        // because the two checks below look there.
        const Double_LE fields[] = {e->ebeamCharge,      e->ebeamL3Energy,     e->ebeamLTUPosX,   e->ebeamLTUPosY,
                                    e->ebeamLTUAngX,     e->ebeamLTUAngY,      e->ebeamBC2Current, e->ebeamBC2Energy,
                                    e->ebeamBC1Current,  e->ebeamBC1Energy,    e->ebeamUndPosX,   e->ebeamUndPosY,
                                    e->ebeamUndAngX,     e->ebeamUndAngY,      e->ebeamSORANAmpl, e->ebeamSORANPhase,
                                    e->ebeamDMP502Charge};
        copyValues(fields, sample);
        // The charge is what a frame takes (its last value).
        sample.finite = finiteValues(sample, kBeamValuesMax - 1, 1);
        sample.withinBound = withinBound(sample, kBeamValuesMax - 1, 1, kEBeamChargeBound);
        break;
    }
    case BeamPayload::PhaseCavity: {
        const PDXPhaseCavity *p = reinterpret_cast<const PDXPhaseCavity *>(body);
        const Double_LE fields[] = {p->fitTime1, p->fitTime2, p->charge1, p->charge2};
        copyValues(fields, sample);
        sample.finite = finiteValues(sample, 0, 4);
        break;
    }
    case BeamPayload::GasDetector: {
        const PDXGasDetector *g = reinterpret_cast<const PDXGasDetector *>(body);
        const Double_LE fields[] = {g->f_11_ENRC, g->f_12_ENRC, g->f_21_ENRC, g->f_22_ENRC};
        copyValues(fields, sample);
        // PDX_GDET is the mean of all four.
        sample.finite = finiteValues(sample, 0, 4);
        sample.withinBound = withinBound(sample, 0, 4, kPulseEnergyBound);
        break;
    }
    }
    push(sample);
    return true;
}

// Walks back from the newest packet and stops at the first usable match, remembering on the way
// the newest usable sample as the fallback. Without a match the walk covers all samples held.
BeamLookup BeamDataHistory::find(uint32_t framePulseId) const
{
    const uint32_t wanted = framePulseId & kPulseIdMask;
    const size_t size = _samples.size();
    BeamLookup result;
    Guard guard(_mutex);
    if (_count == 0)
        return result;
    // The size is added before subtracting so that the unsigned index cannot go below zero: with
    // _next 0 and size 1024 the newest is at 1023.
    const size_t newest = (_next + size - 1) % size;
    const uint32_t clock = _ids[newest];
    bool damagedMatch = false;
    // The value size is no valid index and stands for "none found yet".
    size_t latestUsable = size;
    for (size_t age = 0; age < _count; ++age) {
        const size_t i = (newest + size - age) % size;
        if (_usable[i] && latestUsable == size)
            latestUsable = i;
        const uint32_t id = _ids[i];
        if ((id & kPulseIdMask) != wanted)
            continue;
        // Signed distance to the newest id; the 32-bit subtraction wraps on purpose.
        const int64_t distance = static_cast<int32_t>(clock - id);
        // With the newest id 262150 and a frame id of 5, id 262149 matches at distance 1, while
        // 131077 has the same low bits but lies 131073 back and is skipped.
        if (distance >= static_cast<int64_t>(kPulseIdPeriod) || distance <= -static_cast<int64_t>(kPulseIdPeriod))
            continue;
        // An unusable match does not end the walk, as an older usable packet of the same pulse may
        // still follow.
        if (!_usable[i]) {
            damagedMatch = true;
            continue;
        }
        result.match = BeamMatch::Matched;
        result.sample = _samples[i];
        result.pulsesBehind = clock - id;
        return result;
    }
    if (latestUsable == size)
        return result; // NoData
    result.match = damagedMatch ? BeamMatch::MatchDamaged : BeamMatch::NoMatch;
    result.sample = _samples[latestUsable];
    result.pulsesBehind = clock - _samples[latestUsable].fiducialId;
    return result;
}

uint64_t BeamDataHistory::received() const
{
    Guard guard(_mutex);
    return _received;
}

uint64_t BeamDataHistory::damaged() const
{
    Guard guard(_mutex);
    return _damaged;
}

uint64_t BeamDataHistory::notFinite() const
{
    Guard guard(_mutex);
    return _notFinite;
}

uint64_t BeamDataHistory::beyondBound() const
{
    Guard guard(_mutex);
    return _beyondBound;
}

uint64_t BeamDataHistory::malformed() const
{
    Guard guard(_mutex);
    return _malformed;
}

size_t BeamDataHistory::size() const
{
    Guard guard(_mutex);
    return _count;
}

// The arrays keep their old contents; with _count 0 find returns before reading them, and later
// walks stay within the slots pushed since.
void BeamDataHistory::clear()
{
    Guard guard(_mutex);
    _next = 0;
    _count = 0;
    _received = _damaged = _notFinite = _beyondBound = _malformed = 0;
}

} // namespace soran
