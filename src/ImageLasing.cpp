// The lasing step of ImageProcessor: the slice moments of a frame, and its power
// profiles against the lasing-off references of the reference processor.
#include "ImageProcessor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ImageSupport.h"
#include "Log.h"

using namespace soran::image;

namespace {

/* No output of finite inputs may be infinite; NaN marks what does not apply (an empty
 * slice, a profile without a half maximum). */
bool noInfinity(const std::vector<double> &values, size_t count)
{
    const size_t n = std::min(count, values.size());
    for (size_t i = 0; i < n; ++i)
        if (std::isinf(values[i]))
            return false;
    return true;
}

// Gates what calculateLasing goes on to use: one infinite entry among the slices in use rejects
// the whole set of moments, while NaN passes.
bool momentsFinite(const soran::SliceMoments &m)
{
    return !std::isinf(m.currentCentroidFs) && noInfinity(m.timeFs, m.slices) && noInfinity(m.centroid, m.slices) &&
           noInfinity(m.spread, m.slices) && noInfinity(m.current, m.slices);
}

bool powerFinite(const soran::PowerProfiles &p)
{
    for (double v : {p.spreadPulseEnergy, p.fwhmFs, p.rmsDurationFs, p.shiftFs, p.spreadConstant, p.energyRatio,
                     p.correlation})
        if (std::isinf(v))
            return false;
    // The pulse energy is held to a stricter rule than the profiles: NaN fails it too, because it
    // goes on into the window of the gain test.
    return std::isfinite(p.lossPulseEnergy) && noInfinity(p.energyLoss, p.slices) &&
           noInfinity(p.lossPower, p.slices) && noInfinity(p.spreadPower, p.slices) &&
           noInfinity(p.referenceCentroid, p.slices) && noInfinity(p.referenceSpread, p.slices) &&
           noInfinity(p.referenceCurrent, p.slices);
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* The test for energy gained                                                         */

bool soran::EnergyGainTest::gained(double pulseEnergy, const Key &key)
{
    // Pulse energies taken under another key are not comparable, so a changed key empties the
    // window and the frame count starts again.
    if (!(key == _key)) {
        _key = key;
        _count = 0;
        _next = 0;
    }
    if (!std::isfinite(pulseEnergy))
        return false;
    _window[_next] = pulseEnergy;
    // The window is a ring: once full, the newest energy overwrites the oldest, and the order does
    // not matter to the mean.
    _next = (_next + 1) % WINDOW;
    if (_count < WINDOW)
        ++_count;
    // A frame that did not gain energy itself is not reported, whatever the window says.
    // MIN_FRAMES must be at least 2, since the variance below divides by _count - 1.
    if (pulseEnergy >= 0.0 || _count < MIN_FRAMES)
        return false;
    double mean = 0.0;
    for (size_t i = 0; i < _count; ++i)
        mean += _window[i];
    mean /= static_cast<double>(_count);
    double squares = 0.0;
    for (size_t i = 0; i < _count; ++i)
        squares += (_window[i] - mean) * (_window[i] - mean);
    // Sample variance divided by the count, then the root. For energies -1, -2, -3 and -2 the mean
    // is -2, the squares add up to 2, and the standard error is sqrt(2 / 3 / 4), about 0.41.
    const double standardError = std::sqrt(squares / static_cast<double>(_count - 1) / static_cast<double>(_count));
    return mean < -STANDARD_ERRORS * standardError;
}

soran::EnergyGainTest::Key ImageProcessor::energyGainKey(const ImageProcessor &references) const
{
    return {references._referenceGeneration, _roiSlices, _moments.energySign, _moments.unit};
}

soran::LasingCalibration ImageProcessor::lasingCalibration() const
{
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    soran::LasingCalibration c;
    c.strength = properties._strengthParam;
    c.charge = _charge;
    c.energyPerRow = properties._energyPerRow;
    c.beamEnergy = properties._beamEnergy;
    c.referenceRow = properties._energyReferenceRow;
    c.rowEnergySign = properties._energyDirection < 0 ? -1 : 1;
    return c;
}

// Each exit leaves its cause in _lasingStatus, so _power belongs to this frame only where
// computePower ran. It reads the slices and row profiles left by sliceROI, which must have run for
// the same frame.
void ImageProcessor::calculateLasing(ImageProcessor *refProcessor, bool isReference)
{
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    _referenceChoice = soran::ReferenceChoice();
    soran::SlicedFrame frame;
    frame.roiLeft = _topROI.x;
    frame.roiTop = _topROI.y;
    frame.rows = std::min<size_t>(_roiArray.dims[1].size, MAX_ROI_SLICES);
    frame.slices = _roiSlices;
    frame.sliceColumns = _sliceSize.data();
    frame.profiles = _roiVerticalProjection.data();
    const soran::MomentsStatus moments =
        soran::computeSliceMoments(frame, lasingCalibration(), soran::NoiseFloor(), _moments);
    // A frame without beam still counts as updated moments; the separate status tells the two
    // outcomes apart.
    _momentsUpdated = moments == soran::MomentsStatus::Ok || moments == soran::MomentsStatus::NoBeam;
    if (moments != soran::MomentsStatus::Ok) {
        _lasingStatus = moments == soran::MomentsStatus::NoBeam ? LASING_NO_BEAM : LASING_NOT_ANALYSED;
        return;
    }
    if (!momentsFinite(_moments)) {
        SORAN_DP(flagEnergy, dpWarn) << "WARN: Slice moments not finite (strength "
                                     << properties._strengthParam << ", charge " << _charge << ")" << Log::dp;
        // Withdraws the flag set above, so that moments with infinite entries are not taken for
        // new ones.
        _momentsUpdated = false;
        _lasingStatus = LASING_NOT_FINITE;
        return;
    }
    _lasingStatus = LASING_NO_REFERENCE;
    if (isReference || !refProcessor || refProcessor == this || !refProcessor->hasLasingReferences())
        return;
    soran::LasingReferences &references = *refProcessor->_lasingReferences;
    // The strategy is applied for each frame, so a changed property takes effect at the next
    // choice without analysing the references again.
    references.setStrategy(properties._referenceStrategy == 1 ? soran::ReferenceStrategy::BestMatch
                                                               : soran::ReferenceStrategy::Average);
    _referenceChoice = references.choose(_moments);
    if (!_referenceChoice.reference) {
        // Stored, but made with another calibration than this frame's.
        if (!references.stored(0).sameCalibration(_moments))
            _lasingStatus = LASING_CALIBRATION_CHANGED;
        return;
    }
    soran::PowerOptions options;
    options.matchSpreadConstant = properties._spreadMatch != 0;
    // A constant that is not above 0 is handed on as NaN rather than as a number to compute with.
    options.spreadConstant = properties._spreadConstant > 0.0 ? properties._spreadConstant
                                                              : std::numeric_limits<double>::quiet_NaN();
    switch (soran::computePower(_moments, *_referenceChoice.reference, options, _power)) {
    case soran::PowerStatus::Ok:
        _lasingStatus = LASING_OK;
        if (!powerFinite(_power)) {
            SORAN_DP(flagEnergy, dpWarn) << "WARN: Power profiles not finite (pulse energy " << _power.lossPulseEnergy
                                         << ")" << Log::dp;
            _lasingStatus = LASING_NOT_FINITE;
        } else if (_energyGain.gained(_power.lossPulseEnergy, energyGainKey(*refProcessor))) {
            _lasingStatus = LASING_ENERGY_GAINED;
        }
        break;
    case soran::PowerStatus::CalibrationMismatch:
        _lasingStatus = LASING_CALIBRATION_CHANGED;
        break;
    case soran::PowerStatus::NoOverlap:
        _lasingStatus = LASING_NO_OVERLAP;
        break;
    default:
        _lasingStatus = LASING_NO_REFERENCE;
        break;
    }
}
