// The energies of ImageProcessor: the energy of every slice, the slice statistics (peak
// and rms of the row energies), and the comparison of the peaks with a reference's.
#include "ImageProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ImageSupport.h"
#include "Log.h"

using namespace soran::image;

/* ---------------------------------------------------------------------------------- */
/* Slice energies                                                                     */

bool ImageProcessor::calculateEnergy(bool)
{
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    const double s = properties._strengthParam;
    const size_t n = _roiSlices;
    // The energy scale first: finite strength and charge can still give a scale that is
    // not finite, or 0 (a strength near the smallest double, slices without counts);
    // then nothing is written and the energies stay those of the last analysis.
    double fudge = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double deltaT = (1.0 / s) * 3.3333333333333335 * _sliceSize[i];
        fudge += static_cast<double>(sliceTotal(i)) * deltaT;
    }
    fudge = fudge / _charge;
    if (!std::isfinite(fudge) || fudge == 0.0 || !std::isfinite(1.0 / fudge)) {
        SORAN_DP(flagEnergy, dpWarn) << "WARN: Energies not computed, the strength " << s << " and the charge "
                                     << _charge << " give an energy scale of " << fudge << Log::dp;
        return false;
    }
    _fudge = fudge;
    std::fill(_energy.begin(), _energy.end(), 0.0);
    for (size_t i = 0; i < n; ++i) {
        const int64_t total = sliceTotal(i);
        _energy[i] = static_cast<double>(total) / _fudge;
        SORAN_DP(flagEnergy, dpInfo) << "INFO: fudge=" << _fudge << " energy=" << _energy[i] << " charge=" << _charge
                                     << " sum=" << static_cast<long long>(total) << " s=" << s
                                     << " pixels=" << _sliceSize[i] << Log::dp;
    }
    return true;
}

int64_t ImageProcessor::sliceTotal(size_t slice) const
{
    // A profile entry held at the 32-bit limit stands for the wide total behind it.
    const int profile = _roiProjection[slice];
    if (profile == INT32_MAX && slice < _sliceTotal.size() && _sliceTotal[slice] > INT32_MAX)
        return _sliceTotal[slice];
    return profile;
}

/* ---------------------------------------------------------------------------------- */
/* Slice statistics                                                                   */

bool ImageProcessor::calculateSliceEnergyRMS(bool isReference)
{
    const size_t n = _roiSlices, h = _roiArray.dims[1].size;
    for (size_t i = 0; i < n; ++i) {
        const Waveform &profile = _roiVerticalProjection[i];
        WaveformDouble &energies = _sliceEnergy[i];
        const size_t rows = std::min(h, profile.size());
        double maxEnergy = 0.0, sumSquares = 0.0;
        for (size_t j = 0; j < rows; ++j) {
            const double e = profile[j] / _fudge;
            energies[j] = e;
            if (e > maxEnergy)
                maxEnergy = e;
            sumSquares += e * e;
        }
        const double rms = std::sqrt(sumSquares / static_cast<double>(h));
        _peakSliceEnergy[i] = maxEnergy;
        _sliceEnergyRMS[i] = rms;
        SORAN_DP(flagEnergy, dpInfo) << "INFO: slice " << static_cast<int>(i) << " energy center=" << maxEnergy
                                     << " rms=" << rms << " (" << h << " elements in slice)" << Log::dp;
    }
    _rowsInUse = std::max(_rowsInUse, std::min<size_t>(h, MAX_ROI_SLICES));
    // The peaks of a reference analysis are what frames are compared with.
    if (isReference)
        _hasReference = true;
    return true;
}

/* ---------------------------------------------------------------------------------- */
/* The comparison with the reference                                                  */

void ImageProcessor::compareWithReference(const ImageProcessor &reference)
{
    const size_t n = _roiSlices;
    // Only a reference analysis of the current store, background and slice count is
    // compared with: slice i of the reference must cover the same share of its ROI as
    // slice i of this frame.
    const WaveformDouble &offEnergy = reference.getROIEnergyCenter();
    if (!reference.hasReference() || reference.getROIStatus() != ROI_OK || reference.getROIArray()->ndims != 2 ||
        reference.getROISlices() != _roiSlices || offEnergy.size() < n) {
        _energyStatus = EP_NO_REFERENCE;
        return;
    }
    _energyStatus = EP_OK;
    _bunchEnergy = 0.0;
    int negativeCount = 0;
    for (size_t i = 0; i < n; ++i) {
        const double diff = offEnergy[i] - _peakSliceEnergy[i];
        _diffPeakSliceEnergy[i] = diff;
        if (diff < 0) {
            ++negativeCount;
            _energyProfile[i] = 0.0;
        } else {
            _energyProfile[i] = diff * _charge;
            _bunchEnergy += _energyProfile[i];
        }
    }
    if (negativeCount > 0)
        _energyStatus = EP_INVALID_REFERENCE;
}
