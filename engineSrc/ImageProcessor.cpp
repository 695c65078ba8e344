// ImageProcessor: construction, settings, storage and getters, and the pipeline that
// runs the stages (ImageDetection.cpp, ImageSegmentation.cpp, ImageExtraction.cpp,
// ImageEnergy.cpp, ImageLasing.cpp) on a frame or on the reference set
// (ImageReference.cpp). The stages' pixel loops are in ImageKernels.cpp, what the
// stages share in ImageSupport.h.
#include "ImageProcessor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "ImageKernels.h"
#include "ImageSupport.h"
#include "Log.h"

namespace soran {
namespace image {

const soran::AnalysisSettings defaultProperties;

bool shapeImage(soran::Image &a, size_t w, size_t h)
{
    if (w != 0 && h > SIZE_MAX / 4 / w)
        return false;
    if (!a.resizeBuffer(w * h * 4))
        return false;
    a.setShape(w, h);
    return true;
}

} // namespace image
} // namespace soran

using namespace soran::image;
namespace kernels = soran::kernels;

ImageProcessor::ImageProcessor()
    : _properties(nullptr), _roiSlices(0), _roiW(0), _roiH(0), _enableWaveforms(0), _roiErrorStatus(ROI_OK),
      _energyStatus(EP_NOT_ANALYSED), _charge(1.0), _fudge(0.0), _bunchEnergy(0.0), _visitMask{}, _roiX1(0), _roiX2(0),
      _roiY1(0), _roiY2(0), _seedX(0), _seedY(0), _findROITime(1, "findROI() execution time"),
      _saveROITime(1, "saveROI() execution time"), _segmentTime(1, "segment execution time"),
      _processTime(1, "process execution time"), _findPointsTime(1, "findROIPoints execution time"),
      _hasReference(false), _keepEnergies(false), _energyInput(ENERGY_NOT_ANALYSED),
      _energiesUpdated(false), _saturatedPixels(0), _regionPixels(0), _signalToNoise(0.0), _noise(0.0),
      _noiseKnown(false), _noiseHistogram(noiseBins, 0), _rowsInUse(0), _maskMinX(INT_MAX), _maskMaxX(INT_MIN),
      _maskMinY(INT_MAX), _maskMaxY(INT_MIN), _lattice(static_cast<size_t>(latticeStride) * latticeStride, 0),
      _latticeMinX(INT_MAX), _latticeMaxX(INT_MIN), _latticeMinY(INT_MAX), _latticeMaxY(INT_MIN), _fullDirtyAll(true), _fullDirtyX(0), _fullDirtyY(0), _fullDirtyW(0),
      _fullDirtyH(0), _fullTrackedData(nullptr), _fullTrackedW(0), _fullTrackedSize(0),
      _lasingStatus(LASING_NOT_ANALYSED), _momentsUpdated(false),
      _lasingReferences(new soran::LasingReferences(1, MAX_ROI_SLICES)), _referencesAnalysed(false),
      _analysingReferences(false), _referencesRefused(0), _capturing(false), _captureTarget(0), _captured(0)
{
    // Sized for the most slices there can be: a new slice count allocates nothing here.
    _moments.resize(MAX_ROI_SLICES);
    _power.resize(MAX_ROI_SLICES);
    allocROIArray();
    setROISlices(20);
    _imageRow.reserve(MAX_ROI_W);
}

void ImageProcessor::setProperties(soran::AnalysisSettings *properties)
{
    _properties = properties;
}

/* ---------------------------------------------------------------------------------- */
/* Storage and accessors                                                              */

void ImageProcessor::allocROIArray()
{
    if (!shapeImage(_roiArray, MAX_ROI_W, MAX_ROI_H) || !shapeImage(_roiArrayFull, MAX_ROI_W, MAX_ROI_H)) {
        SORAN_DP(flagGlobal, dpError) << "ERROR: Failed to allocate the ROI images of " << MAX_ROI_W << "x"
                                      << MAX_ROI_H << " pixels" << Log::dp;
        return;
    }
    std::memset(_roiArrayFull.buffer(), 0, _roiArrayFull.bytes);
    _fullDirtyAll = false;
    _fullDirtyW = _fullDirtyH = 0;
    trackFullImage();
}

bool ImageProcessor::setROISlices(unsigned short roiSlices)
{
    // The slicing divides the ROI width by the count.
    if (roiSlices == 0) {
        SORAN_DP(flagSlice, dpError) << "ERROR: Failed to set the number of slices to 0, keeping " << _roiSlices
                                     << " slices" << Log::dp;
        return false;
    }
    // Every slice keeps row profiles of 512 entries: more slices than that only cost
    // memory and time.
    if (roiSlices > MAX_ROI_SLICES) {
        SORAN_DP(flagSlice, dpError) << "ERROR: Failed to set the number of slices to " << roiSlices
                                     << ", more than " << MAX_ROI_SLICES << ", keeping " << _roiSlices << " slices"
                                     << Log::dp;
        return false;
    }
    if (roiSlices != _roiSlices) {
        _hasReference = false;
        _referencesAnalysed = false;
    }
    // The count changes only once every vector has grown: a failed allocation leaves
    // each vector at least as long as the count in use.
    _roiProjection.resize(roiSlices, 0);
    _sliceSize.resize(roiSlices, 0);
    _energy.resize(roiSlices, 0.0);
    _roiVerticalProjection.resize(roiSlices);
    _sliceEnergy.resize(roiSlices);
    _peakSliceEnergy.resize(roiSlices, 0.0);
    _sliceEnergyRMS.resize(roiSlices, 0.0);
    _diffPeakSliceEnergy.resize(roiSlices, 0.0);
    _energyProfile.resize(roiSlices, 0.0);
    for (Waveform &profile : _roiVerticalProjection) {
        profile.reserve(2 * MAX_ROI_SLICES);
        profile.assign(MAX_ROI_SLICES, 0);
    }
    for (WaveformDouble &profile : _sliceEnergy) {
        profile.reserve(2 * MAX_ROI_SLICES);
        profile.assign(MAX_ROI_SLICES, 0.0);
    }
    _sliceTotal.resize(roiSlices, 0);
    _roiSlices = roiSlices;
    _rowsInUse = 0;
    // A smaller count gives the memory of the slices it drops back.
    _roiProjection.shrink_to_fit();
    _sliceSize.shrink_to_fit();
    _energy.shrink_to_fit();
    _roiVerticalProjection.shrink_to_fit();
    _sliceEnergy.shrink_to_fit();
    _peakSliceEnergy.shrink_to_fit();
    _sliceEnergyRMS.shrink_to_fit();
    _diffPeakSliceEnergy.shrink_to_fit();
    _energyProfile.shrink_to_fit();
    _sliceTotal.shrink_to_fit();
    return true;
}

void ImageProcessor::getROISize(int &w, int &h)
{
    w = _roiW;
    h = _roiH;
}

void ImageProcessor::setCharge(double charge)
{
    _charge = charge;
}

void ImageProcessor::setEnableWaveforms(int enable)
{
    _enableWaveforms = enable;
}

void ImageProcessor::getROIPoints(Point &topLeft, Point &bottomRight)
{
    topLeft = _topROI;
    bottomRight = _bottomROI;
}

Waveform &ImageProcessor::getROIProfile()
{
    return _roiProjection;
}

Waveform &ImageProcessor::getROISliceProfile(unsigned short sliceNumber)
{
    return _roiVerticalProjection[sliceNumber < _roiSlices ? sliceNumber : 0];
}

WaveformDouble &ImageProcessor::getROISliceEnergyProfile(unsigned short sliceNumber)
{
    return _sliceEnergy[sliceNumber < _roiSlices ? sliceNumber : 0];
}

WaveformDouble &ImageProcessor::getROIEnergy()
{
    return _energy;
}

WaveformDouble &ImageProcessor::getROIEnergyCenter()
{
    return _peakSliceEnergy;
}

WaveformDouble &ImageProcessor::getROIEnergyCenterDifference()
{
    return _diffPeakSliceEnergy;
}

WaveformDouble &ImageProcessor::getROIEnergyRMS()
{
    return _sliceEnergyRMS;
}

ROIStatus_t ImageProcessor::getROIStatus() const
{
    return _roiErrorStatus;
}

EnergyProfileStatus_t ImageProcessor::getEnergyProfileStatus()
{
    return _energyStatus;
}

WaveformDouble &ImageProcessor::getEnergyProfile()
{
    return _energyProfile;
}

double ImageProcessor::getBunchEnergy()
{
    return _bunchEnergy;
}

/* ---------------------------------------------------------------------------------- */
/* Pipeline                                                                           */

bool ImageProcessor::process(const soran::ImageView *pArray, ImageProcessor *refProcessor, bool isReference,
                             const soran::ImageView *backgroundArray)
{
    startAnalysis();
    const bool analysed = analyse(pArray, refProcessor, isReference, backgroundArray);
    // An analysis that ended before the cut-out counted no pixels: the frame's count
    // says whether saturation made it fail (a saturated beam fills its region).
    if (!_saturationOfROI && isImage(pArray) && pArray->type == soran::PixelType::UInt16 && holdsPixels(pArray))
        _saturatedPixels = kernels::active().countSaturated(pixelsOf(pArray), widthOf(pArray) * heightOf(pArray),
                                                            saturationLevel());
    return analysed;
}

epicsUInt16 ImageProcessor::saturationLevel() const
{
    const soran::AnalysisSettings &properties = _properties ? *_properties : defaultProperties;
    const int level = properties._saturationLevel;
    return static_cast<epicsUInt16>(level < 1 ? 1 : level > 65535 ? 65535 : level);
}

bool ImageProcessor::analyse(const soran::ImageView *pArray, ImageProcessor *refProcessor, bool isReference,
                             const soran::ImageView *backgroundArray)
{
    if (!frameAnalysable(pArray, backgroundArray))
        return false;
    if (!findROI(pArray, refProcessor, isReference, backgroundArray)) {
        // Every failure of the detection has a code of its own.
        if (_roiErrorStatus == ROI_OK)
            _roiErrorStatus = ROI_FAIL_SEGMENT;
        return false;
    }
    // ROI detection leaves an ROI at least as wide as the slice count; fewer than two
    // rows have no profile to speak of. Non-positive sizes are the cut-out's to refuse.
    if (_roiH >= 0 && _roiH < 2) {
        SORAN_DP(flagSlice, dpError) << "ERROR: ROI of " << _roiH << " rows is too small, at least 2 are needed"
                                     << Log::dp;
        _roiErrorStatus = ROI_TOO_SMALL_Y;
        return false;
    }
    if (!saveROI(pArray, isReference)) {
        _roiErrorStatus = ROI_FAIL_SAVE;
        return false;
    }
    if (pArray->width != backgroundArray->width ||
        pArray->height != backgroundArray->height) {
        _roiErrorStatus = ROI_INVALID_BACKGROUND;
        return false;
    }
    _processTime.start();
    if (!subtractBackgroundROI(isReference, backgroundArray)) {
        _processTime.clear();
        _roiErrorStatus = ROI_INVALID_BACKGROUND;
        return false;
    }
    // A failed slicing ends the analysis: the energy steps would read past the row
    // profiles. The slicing leaves the energy outputs to the energy step, so that a
    // frame that computes no energies keeps those of the last one that did.
    _keepEnergies = true;
    const bool sliced = sliceROI(isReference);
    _keepEnergies = false;
    if (!sliced) {
        _processTime.clear();
        _roiErrorStatus = ROI_FAIL_SLICE;
        return false;
    }
    analyseEnergies(refProcessor, isReference);
    _processTime.end();
    SORAN_DP(flagTime, dpInfo) << "INFO: process " << SORAN_TIMER_STATS(_processTime) << Log::dp;
    return true;
}

void ImageProcessor::startAnalysis()
{
    // Whatever this analysis ends with, the peaks are no longer those of a reference
    // analysis (processReference sets it again once the peaks are computed).
    _hasReference = false;
    // The analyses processReference makes of its set are what the store holds.
    if (!_analysingReferences)
        _referencesAnalysed = false;
    _energiesUpdated = false;
    _momentsUpdated = false;
    _lasingStatus = LASING_NOT_ANALYSED;
    _energyStatus = EP_NOT_ANALYSED;
    _saturatedPixels = 0;
    _saturationOfROI = false;
    _noiseKnown = false;
    _energyInput = energyInput();
}

bool ImageProcessor::frameAnalysable(const soran::ImageView *pArray, const soran::ImageView *backgroundArray)
{
    if (!backgroundArray) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to process image, no background image" << Log::dp;
        _roiErrorStatus = ROI_INVALID_BACKGROUND;
        return false;
    }
    _roiErrorStatus = ROI_OK;
    const std::string problem = frameProblem(pArray);
    if (!problem.empty()) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to process image, " << problem << Log::dp;
        _roiErrorStatus = ROI_FAIL_CROP;
        return false;
    }
    return true;
}

std::string ImageProcessor::frameProblem(const soran::ImageView *frame)
{
    if (isImage(frame) && frame->type != soran::PixelType::UInt16)
        return "pixels are not 16-bit unsigned (dataType=" + std::to_string(static_cast<int>(frame->type)) + ")";
    if (isImage(frame) && !holdsPixels(frame))
        return std::to_string(frame->bytes) + " bytes of data do not hold " + std::to_string(frame->width) + "x" +
               std::to_string(frame->height) + " 16-bit pixels";
    return "";
}

void ImageProcessor::analyseEnergies(ImageProcessor *refProcessor, bool isReference)
{
    if (_energyInput == ENERGY_NO_STRENGTH) {
        SORAN_DP(flagEnergy, dpWarn) << "WARN: Energies not computed, the strength parameter is "
                                     << (_properties ? _properties->_strengthParam : 0.0) << Log::dp;
        return;
    }
    if (_energyInput != ENERGY_INPUT_OK) {
        SORAN_DP(flagEnergy, dpWarn) << "WARN: Energies not computed, the charge is " << _charge << Log::dp;
        return;
    }
    if (!calculateEnergy(isReference)) {
        _energyInput = ENERGY_NOT_FINITE;
        return;
    }
    // The energy step rewrites the row energies below the ROI height; those of taller
    // earlier ROIs are cleared.
    const size_t rows = _roiArray.height, inUse = std::min<size_t>(_rowsInUse, MAX_ROI_SLICES);
    for (size_t j = 0; j < _roiSlices && rows < inUse; ++j)
        std::fill(_sliceEnergy[j].begin() + static_cast<long>(rows),
                  _sliceEnergy[j].begin() + static_cast<long>(inUse), 0.0);
    calculateSliceEnergyRMS(isReference);
    // A frame's peaks against those of the reference processor's last reference analysis.
    if (!isReference && refProcessor)
        compareWithReference(*refProcessor);
    _energiesUpdated = true;
    if (_lasingEnabled)
        calculateLasing(refProcessor, isReference);
}

EnergyInputStatus_t ImageProcessor::energyInput() const
{
    const soran::AnalysisSettings &properties = _properties ? *_properties : defaultProperties;
    const double s = properties._strengthParam;
    if (!std::isfinite(s) || s == 0.0)
        return ENERGY_NO_STRENGTH;
    if (!std::isfinite(_charge) || !(_charge > 0.0))
        return ENERGY_NO_CHARGE;
    return ENERGY_INPUT_OK;
}

bool ImageProcessor::processReference(const soran::ImageView *backgroundArray)
{
    if (_roiArrayFull.dimensions != 2) {
        SORAN_DP(flagReference, dpError) << "ERROR: Cannot process reference image - no image loaded from file."
                                         << Log::dp;
        // As for a frame that is no image.
        _hasReference = false;
        _referencesAnalysed = false;
        _roiErrorStatus = ROI_FAIL_CROP;
        return false;
    }
    SORAN_DP(flagReference, dpInfo) << "INFO: Processing reference image." << Log::dp;
    // A store of one slot per image of the set (an operator command: it may allocate).
    const size_t images = static_cast<size_t>(referenceImageCount());
    if (_lasingReferences->capacity() != images)
        _lasingReferences.reset(new soran::LasingReferences(images, MAX_ROI_SLICES));
    _lasingReferences->clear();
    _referencesRefused = 0;
    ++_referenceGeneration;
    _analysingReferences = true;
    auto keep = [this]() {
        if (!_momentsUpdated || _lasingReferences->add(_moments) != soran::ReferenceAdd::Added)
            ++_referencesRefused;
    };
    // The older images first, in the order they were taken; the newest (the store) last,
    // so that the processor ends with its analysis, as with a single reference.
    for (const ReferenceImage &image : _olderReferences) {
        if (!shapeImage(_referenceScratch, image.width, image.height)) {
            ++_referencesRefused;
            continue;
        }
        std::memcpy(_referenceScratch.buffer(), image.pixels.data(), image.pixels.size() * sizeof(epicsUInt16));
        process(&_referenceScratch, nullptr, true, backgroundArray);
        keep();
    }
    const bool analysed = process(&_roiArrayFull, nullptr, true, backgroundArray);
    keep();
    _analysingReferences = false;
    _referencesAnalysed = _lasingReferences->count() > 0;
    if (_referencesRefused > 0) {
        SORAN_DP(flagReference, dpWarn) << "WARN: " << _referencesRefused << " of " << images
                                        << " reference images hold no beam to compare with" << Log::dp;
    }
    return analysed;
}
