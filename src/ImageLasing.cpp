// The lasing step of ImageProcessor: the slice moments of a frame, and its power
// profiles against the lasing-off references of the reference processor.
#include "ImageProcessor.h"

#include <algorithm>
#include <limits>

#include "ImageSupport.h"

using namespace soran::image;

soran::LasingCalibration ImageProcessor::lasingCalibration() const
{
    // Without properties the shared defaults apply, so the calibration can be built before
    // setProperties() is called.
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    soran::LasingCalibration c;
    c.strength = properties._strengthParam;
    c.charge = _charge;
    c.energyPerRow = properties._energyPerRow;
    c.beamEnergy = properties._beamEnergy;
    c.referenceRow = properties._energyReferenceRow;
    // Reduces the direction to a sign: -3 gives -1, while 0 and positive values give 1.
    c.rowEnergySign = properties._energyDirection < 0 ? -1 : 1;
    return c;
}

void ImageProcessor::calculateLasing(ImageProcessor *refProcessor, bool isReference)
{
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    // Cleared first, so that an early return leaves no choice from the previous frame.
    _referenceChoice = soran::ReferenceChoice();
    soran::SlicedFrame frame;
    frame.roiLeft = _topROI.x;
    frame.roiTop = _topROI.y;
    // Each slice's row profile holds MAX_ROI_SLICES entries, so a taller ROI is cut to that many
    // rows.
    frame.rows = std::min<size_t>(_roiArray.dims[1].size, MAX_ROI_SLICES);
    frame.slices = _roiSlices;
    // The frame borrows the arrays filled by the slicing, which must have run for this ROI.
    frame.sliceColumns = _sliceSize.data();
    frame.profiles = _roiVerticalProjection.data();
    const soran::MomentsStatus moments =
        soran::computeSliceMoments(frame, lasingCalibration(), soran::NoiseFloor(), _moments);
    // A frame without beam also counts as updated; processReference() reads this flag before it
    // offers the moments to the store.
    _momentsUpdated = moments == soran::MomentsStatus::Ok || moments == soran::MomentsStatus::NoBeam;
    if (moments != soran::MomentsStatus::Ok) {
        _lasingStatus = moments == soran::MomentsStatus::NoBeam ? LASING_NO_BEAM : LASING_NOT_ANALYSED;
        return;
    }
    _lasingStatus = LASING_NO_REFERENCE;
    // A reference analysis stops here with its moments alone. The null test must come before the
    // call through refProcessor.
    if (isReference || !refProcessor || refProcessor == this || !refProcessor->hasLasingReferences())
        return;
    soran::LasingReferences &references = *refProcessor->_lasingReferences;
    // The strategy is set for each frame, so a changed property takes effect on the next one.
    // Values other than 1 mean the average.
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
    // Zero, negative and NaN settings all fail the comparison and are passed on as NaN.
    options.spreadConstant = properties._spreadConstant > 0.0 ? properties._spreadConstant
                                                              : std::numeric_limits<double>::quiet_NaN();
    switch (soran::computePower(_moments, *_referenceChoice.reference, options, _power)) {
    case soran::PowerStatus::Ok:
        _lasingStatus = LASING_OK;
        break;
    case soran::PowerStatus::CalibrationMismatch:
        _lasingStatus = LASING_CALIBRATION_CHANGED;
        break;
    case soran::PowerStatus::NoOverlap:
        _lasingStatus = LASING_NO_OVERLAP;
        break;
    // Any other status is reported as a missing reference, so LASING_OK is set for PowerStatus::Ok
    // alone.
    default:
        _lasingStatus = LASING_NO_REFERENCE;
        break;
    }
}
