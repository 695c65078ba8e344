// The cut-out of ImageProcessor: the ROI copied out of the frame (and into the full
// ROI image), the background subtracted from it, and the ROI cut into column slices.
#include "ImageProcessor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ImageKernels.h"
#include "ImageSupport.h"
#include "Log.h"

using namespace soran::image;
namespace kernels = soran::kernels;

/* ---------------------------------------------------------------------------------- */
/* The full ROI image                                                                 */

void ImageProcessor::clearFullImage()
{
    // With no buffer the tracking and dirty flags stay as they are, so a pending full clear is
    // still due once there is one.
    if (!_roiArrayFull.data)
        return;
    // An image put into _roiArrayFull from outside (through getROIArrayFull) is not
    // known to the dirty-rectangle bookkeeping: clear all of it then.
    if (_fullDirtyAll || _roiArrayFull.data != _fullTrackedData || _roiArrayFull.width != _fullTrackedW ||
        _roiArrayFull.bytes != _fullTrackedSize) {
        std::memset(_roiArrayFull.buffer(), 0, _roiArrayFull.bytes);
    } else if (_fullDirtyW > 0) {
        // Only the last ROI copied in can be non-zero.
        epicsUInt16 *full = _roiArrayFull.pixels();
        // The rectangle was recorded in pixels of this same buffer: the test above has compared
        // its address, width and size, so the row stride still fits.
        const size_t fullW = _roiArrayFull.width;
        for (size_t r = 0; r < _fullDirtyH; ++r)
            std::memset(full + (_fullDirtyY + r) * fullW + _fullDirtyX, 0, _fullDirtyW * sizeof(epicsUInt16));
    }
    // Both branches leave the image all zero, so the dirty state is dropped only now, and the
    // buffer just cleared becomes the one the next call compares with.
    _fullDirtyAll = false;
    _fullDirtyW = _fullDirtyH = 0;
    trackFullImage();
}

// Remembers which buffer the dirty rectangle refers to, by address, width and byte count. New
// pixels written into the same buffer do not show up in these three; _fullDirtyAll has to be set
// for that case.
void ImageProcessor::trackFullImage()
{
    _fullTrackedData = _roiArrayFull.data;
    _fullTrackedW = _roiArrayFull.width;
    _fullTrackedSize = _roiArrayFull.bytes;
}

// Acts only when pArray is the address of _roiArrayFull itself; for other images it changes
// nothing.
void ImageProcessor::markFullImageReplaced(const soran::ImageView *pArray)
{
    // A new reference image: the analysis of the old one no longer describes it.
    if (pArray == &_roiArrayFull) {
        // Until the next clearFullImage, saveROI and subtractBackgroundROI record no rectangle,
        // because the whole image will be wiped anyway.
        _fullDirtyAll = true;
        // Tells restoreAnalysisImage that the full image may no longer have the built shape and
        // has to be put back before an analysis copies into it.
        _fullFromStore = true;
        _hasReference = false;
        _referencesAnalysed = false;
    }
}

void ImageProcessor::replaceStoreImage(soran::Image &image)
{
    // Kept aside only where analyses copy their ROI into the full image (waveforms on):
    // the reference processor analyses the store itself and would hold 4 MB for nothing.
    const size_t builtBytes = static_cast<size_t>(MAX_ROI_W) * MAX_ROI_H * 4;
    // The buffer is set aside only while the spare is empty, so a second load in a row does not
    // displace the one already kept. The byte count stands in for the shape here.
    if (_enableWaveforms > 0 && !_fullSpare.data && _roiArrayFull.data && _roiArrayFull.bytes == builtBytes)
        _fullSpare.swap(_roiArrayFull);
    // The caller gets back what _roiArrayFull held: the earlier image, or the empty spare if the
    // buffer has just been set aside.
    _roiArrayFull.swap(image);
    markFullImageReplaced(&_roiArrayFull);
}

// Gives the full image its MAX_ROI_W by MAX_ROI_H shape again after an image from the store took
// its place. It prefers the buffer replaceStoreImage set aside and allocates only when there is
// none of that shape. saveROI calls it before clearFullImage, which then wipes whatever the buffer
// still holds.
void ImageProcessor::restoreAnalysisImage(const soran::ImageView *pArray)
{
    // The reference processor analyses the store itself (and its older images with it).
    if (!_fullFromStore || pArray == &_roiArrayFull || _analysingReferences)
        return;
    // Cleared before the shape is settled, so this work runs once per replaced image. If the
    // allocation below fails, later frames do not repeat it, and fullImageHolds decides whether
    // the ROI can be copied.
    _fullFromStore = false;
    _fullDirtyAll = true;
    const auto built = [this]() {
        return _roiArrayFull.dimensions == 2 && _roiArrayFull.width == static_cast<size_t>(MAX_ROI_W) &&
               _roiArrayFull.height == static_cast<size_t>(MAX_ROI_H);
    };
    if (!built() && _fullSpare.data)
        _roiArrayFull.swap(_fullSpare); // kept aside at the load: no allocation
    if (_fullSpare.data) {
        soran::Image unused; // the image from outside, or a second buffer of the built shape
        // The swap leaves _fullSpare without data, which replaceStoreImage requires before it sets
        // a buffer aside again.
        unused.swap(_fullSpare);
    }
    if (built())
        return;
    // After a capture: one allocation, the first frame after it.
    if (!shapeImage(_roiArrayFull, MAX_ROI_W, MAX_ROI_H)) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to allocate the full ROI image of " << MAX_ROI_W << "x"
                                    << MAX_ROI_H << " pixels" << Log::dp;
    }
}

/* Whether the ROI, at its frame position, lies inside _roiArrayFull; logs why not. */
bool ImageProcessor::fullImageHolds(const char *step)
{
    const size_t roiW = _roiArray.width, roiH = _roiArray.height;
    const size_t fullW = _roiArrayFull.width, fullH = _roiArrayFull.height;
    // The signs are tested before the casts because a negative position would wrap: -1 becomes the
    // largest size_t, and adding an ROI width of 10 gives 9, which would pass as fitting. Right
    // and bottom edges may touch the border: 100 + 924 fits a width of 1024.
    if (isImage(&_roiArrayFull) && holdsPixels(&_roiArrayFull) && _topROI.x >= 0 && _topROI.y >= 0 &&
        static_cast<size_t>(_topROI.x) + roiW <= fullW && static_cast<size_t>(_topROI.y) + roiH <= fullH)
        return true;
    SORAN_DP(flagCrop, dpError) << "ERROR: Failed to copy ROI into the full ROI image in " << step << ", ROI at ["
                                << _topROI.x << ", " << _topROI.y << "] of " << roiW << "x" << roiH
                                << " does not fit into " << fullW << "x" << fullH << Log::dp;
    // Both callers then skip only the copy into the full image and still succeed with _roiArray.
    return false;
}

/* ---------------------------------------------------------------------------------- */
/* Cut-out and background subtraction                                                 */

bool ImageProcessor::saveROI(const soran::ImageView *pArray, bool)
{
    if (!pArray || pArray->dimensions != 2)
        return false;
    // Reset before the checks, so an ROI rejected below does not keep the count of the previous
    // frame.
    _saturatedPixels = 0;
    _saveROITime.start();
    // The shape has to be restored first, so that the buffer cleared is the one the ROI goes into.
    // Both happen before the ROI is checked, so a rejected ROI leaves the full image blank instead
    // of showing the last one.
    if (_enableWaveforms > 0) {
        restoreAnalysisImage(pArray);
        clearFullImage();
    }
    // Both corners belong to the ROI, hence the added 1: columns 100 to 355 give a width of 256.
    const int width = sub32(add32(_bottomROI.x, 1), _topROI.x);
    const int height = sub32(add32(_bottomROI.y, 1), _topROI.y);
    // One unsigned comparison accepts exactly 1 to 1024. A width of 0 wraps to 4294967295 and
    // negative widths also become huge, so both are refused.
    if (static_cast<unsigned int>(width) - 1u > 1023u) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to save ROI, invalid ROI row size of "
                                    << static_cast<unsigned int>(width) << Log::dp;
        _saveROITime.clear();
        return false;
    }
    // A height of 0 passes: it gives an ROI without rows, for which the loops below do nothing and
    // sliceROI sets its slice sizes to 0.
    if (height < 0) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to save ROI, invalid ROI column size of " << height << Log::dp;
        _saveROITime.clear();
        return false;
    }
    // Taken from the bytes of the buffer, since width and height of _roiArray describe only the
    // last ROI cut, which may have been smaller.
    const size_t capacity = _roiArray.data ? _roiArray.bytes / sizeof(epicsUInt16) : 0;
    if (static_cast<size_t>(width) * static_cast<size_t>(height) > capacity) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to save ROI, ROI of " << width << "x" << height
                                    << " pixels exceeds the ROI image capacity of " << capacity << " pixels"
                                    << Log::dp;
        _saveROITime.clear();
        return false;
    }
    const size_t frameW = pArray->width, frameH = pArray->height;
    // The signs come first here too, as the casts after them would wrap. In a frame 640 wide, an
    // ROI from column 600 may be 40 wide, but not 41.
    if (!pArray->data || !holdsPixels(pArray) || _topROI.x < 0 || _topROI.y < 0 ||
        static_cast<size_t>(_topROI.x) + static_cast<size_t>(width) > frameW ||
        static_cast<size_t>(_topROI.y) + static_cast<size_t>(height) > frameH) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to save ROI, ROI at [" << _topROI.x << ", " << _topROI.y
                                    << "] of " << width << "x" << height << " lies outside the image of " << frameW
                                    << "x" << frameH << Log::dp;
        _saveROITime.clear();
        return false;
    }

    const size_t roiW = static_cast<size_t>(width), roiH = static_cast<size_t>(height);
    const size_t left = static_cast<size_t>(_topROI.x), top = static_cast<size_t>(_topROI.y);
    // The shape changes only after every check has passed, so a failed save leaves the previous
    // ROI intact. Rows are packed at this width without padding: row 2 of an ROI 100 wide starts
    // at pixel 200. fullImageHolds and the later steps read the size from here.
    _roiArray.width = roiW;
    _roiArray.height = roiH;
    const epicsUInt16 *frame = pixelsOf(pArray);
    epicsUInt16 *roi = _roiArray.pixels();
    size_t saturated = 0;
    // Saturated pixels are counted while copying, from the raw frame. It could not be done after
    // subtractBackgroundROI, which changes the pixel values.
    const auto copy = kernels::active().copyCountSaturated;
    const epicsUInt16 level = saturationLevel();
    for (size_t r = 0; r < roiH; ++r)
        saturated += copy(roi + r * roiW, frame + (top + r) * frameW + left, roiW, level);
    _saturatedPixels = saturated;
    _saturationOfROI = true;
    if (_enableWaveforms > 0 && fullImageHolds("saveROI")) {
        epicsUInt16 *full = _roiArrayFull.pixels();
        const size_t fullW = _roiArrayFull.width;
        // memmove: the reference processor may analyse its own full image.
        for (size_t r = 0; r < roiH; ++r)
            std::memmove(full + (top + r) * fullW + left, frame + (top + r) * frameW + left,
                         roiW * sizeof(epicsUInt16));
        // This rectangle is all that the next clearFullImage wipes, so it has to cover every pixel
        // just written. An ROI without rows wrote nothing and records nothing.
        if (!_fullDirtyAll && roiH > 0) {
            _fullDirtyX = left;
            _fullDirtyY = top;
            _fullDirtyW = roiW;
            _fullDirtyH = roiH;
        }
    }
    _saveROITime.end();
    SORAN_DP(flagTime, dpInfo) << "INFO: saveROI " << SORAN_TIMER_STATS(_saveROITime) << Log::dp;
    return true;
}

bool ImageProcessor::subtractBackgroundROI(bool, const soran::ImageView *backgroundArray)
{
    // No background given is reported by the result alone; the unusable ones below are also
    // logged.
    if (!backgroundArray)
        return false;
    if (!isImage(backgroundArray)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Background image not available for subtraction" << Log::dp;
        return false;
    }
    if (backgroundArray->type != soran::PixelType::UInt16 || !holdsPixels(backgroundArray)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Background image not available for subtraction, not a 16-bit "
                                          << "image with data (dataType="
                                          << static_cast<int>(backgroundArray->type) << ")" << Log::dp;
        return false;
    }
    if (!isImage(&_roiArray)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: ROI image not available for background subtraction" << Log::dp;
        return false;
    }
    const size_t roiW = _roiArray.width, roiH = _roiArray.height;
    const size_t bgW = backgroundArray->width, bgH = backgroundArray->height;
    // Going through unsigned int makes a negative position huge without wrapping the 64-bit sum:
    // -5 becomes 4294967291, far beyond a background's width, so this one comparison refuses it
    // too.
    if (static_cast<size_t>(static_cast<unsigned int>(_topROI.x)) + roiW > bgW) {
        SORAN_DP(flagBackground, dpError) << "ERROR: ROI X image dimensions do not fit into background" << Log::dp;
        return false;
    }
    if (static_cast<size_t>(static_cast<unsigned int>(_topROI.y)) + roiH > bgH) {
        SORAN_DP(flagBackground, dpError) << "ERROR: ROI Y image dimensions do not fit into background" << Log::dp;
        return false;
    }
    // The background is read at the ROI's position in the frame, so both images must share the
    // same pixel grid: ROI pixel [0,0] pairs with background pixel [left, top].
    const size_t left = static_cast<size_t>(_topROI.x), top = static_cast<size_t>(_topROI.y);
    epicsUInt16 *roi = _roiArray.pixels();
    const epicsUInt16 *background = pixelsOf(backgroundArray);
    const auto subtract = kernels::active().subtractSaturated;
    for (size_t i = 0; i < roiH; ++i) {
        epicsUInt16 *roiRow = roi + i * roiW;
        const epicsUInt16 *bgRow = background + (top + i) * bgW + left;
        if (i == 0 && roiW > 0) {
            SORAN_DP(flagBackground, dpInfo) << "INFO: pixel at roi [0,0] intensity " << static_cast<int>(roiRow[0])
                                             << ", background " << static_cast<int>(bgRow[0]) << " " << _roiW
                                             << Log::dp;
        }
        // Works in place on _roiArray, so a second call for the same frame would subtract the
        // background twice; saveROI has to cut the ROI afresh before each one.
        subtract(roiRow, bgRow, roiW);
        if (i == 0 && roiW > 0) {
            SORAN_DP(flagBackground, dpInfo) << "INFO: pixel at roi [0,0] intensity " << static_cast<int>(roiRow[0])
                                             << Log::dp;
        }
    }
    // Replaces the raw pixels saveROI put into the full image, so that it shows the same
    // subtracted ROI as _roiArray.
    if (_enableWaveforms > 0 && fullImageHolds("subtractBackgroundROI")) {
        epicsUInt16 *full = _roiArrayFull.pixels();
        const size_t fullW = _roiArrayFull.width;
        for (size_t i = 0; i < roiH; ++i)
            std::memcpy(full + (top + i) * fullW + left, roi + i * roiW, roiW * sizeof(epicsUInt16));
        if (!_fullDirtyAll && roiH > 0) {
            _fullDirtyX = left;
            _fullDirtyY = top;
            _fullDirtyW = roiW;
            _fullDirtyH = roiH;
        }
    }
    return true;
}

/* ---------------------------------------------------------------------------------- */
/* Slicing                                                                            */

bool ImageProcessor::sliceROI(bool)
{
    const size_t w = _roiArray.width, h = _roiArray.height;
    size_t n = _roiSlices;
    if (w < n) {
        SORAN_DP(flagSlice, dpInfo) << "INFO: Image has less columns (" << w << ") than the number"
                                    << " of desired slices (" << n << ")." << Log::dp;
        // Each slice then holds one column: 3 columns with 5 slices wanted give 3 slices.
        n = w;
    }
    const unsigned short q = static_cast<unsigned short>(w / _roiSlices);
    SORAN_DP(flagSlice, dpInfo) << "INFO: sliceSize=" << q << ", roiSlices=" << n << ", roi->width=" << w
                                << Log::dp;
    // Has to run before the sizes are set, since it zeroes _sliceSize as well.
    clearSliceOutputs(n, std::min<size_t>(h, MAX_ROI_SLICES));

    // The remainder goes to the first slices, one column each: 103 columns in 10 slices give base
    // 10 and extra 3, so three slices of 11 and seven of 10.
    const size_t base = n ? w / n : 0, extra = n ? w % n : 0;
    // The sizes are those of the row walk: an ROI without rows leaves them 0.
    for (size_t j = 0; j < n; ++j)
        _sliceSize[j] = h > 0 ? static_cast<int>(base + (j < extra ? 1 : 0)) : 0;
    // An ROI without columns has no slices, and sumSlices divides by n, so it is skipped then and
    // counts as success.
    const bool sliced = n == 0 || sumSlices(n);
    // Stored even if the slicing stopped early; the projection then covers the rows summed up to
    // that point.
    storeSliceTotals(n);
    if (!sliced)
        return false;

    if (Log::isShown(Log::flagSlice, Log::dpInfo)) {
        Log &log = Log::getInstance() << Log::showtime << Log::flagSlice << Log::dpInfo << "INFO: cols per slice: ";
        for (size_t j = 0; j < n; ++j)
            log << _sliceSize[j] << " ";
        log << Log::dp;
    }
    return true;
}

void ImageProcessor::clearSliceOutputs(size_t n, size_t rows)
{
    std::fill(_roiProjection.begin(), _roiProjection.end(), 0);
    std::fill(_sliceSize.begin(), _sliceSize.end(), 0);
    if (!_keepEnergies) {
        std::fill(_peakSliceEnergy.begin(), _peakSliceEnergy.end(), 0.0);
        std::fill(_sliceEnergyRMS.begin(), _sliceEnergyRMS.end(), 0.0);
    }
    std::fill(_sliceTotal.begin(), _sliceTotal.end(), 0);
    // Rows below the ROI height are rewritten by the slicing (profiles); the rest is
    // cleared. The row energies are cleared too, unless process keeps them for its
    // energy step. Beyond _rowsInUse every entry is 0 already.
    const size_t inUse = std::min<size_t>(_rowsInUse, MAX_ROI_SLICES);
    // Only stale rows need wiping: if 300 rows were in use and the new ROI has 200, profile
    // entries 200 to 299 are cleared and sumSlices overwrites 0 to 199.
    for (size_t j = 0; j < n; ++j) {
        if (rows < inUse)
            std::fill(_roiVerticalProjection[j].begin() + static_cast<long>(rows),
                      _roiVerticalProjection[j].begin() + static_cast<long>(inUse), 0);
        if (0 < inUse && !_keepEnergies)
            std::fill(_sliceEnergy[j].begin(),
                      _sliceEnergy[j].begin() + static_cast<long>(inUse), 0.0);
    }
    // Never lowered here: slices from n on were not cleared above and may still hold rows of a
    // taller ROI, which a later call with more slices must find and clear.
    _rowsInUse = std::max(_rowsInUse, rows);
}

// Fills the row profile and the total of each slice from _roiArray. The caller ensures n is
// neither 0 nor above the width. Returns false only when the ROI has more rows than the profiles
// can hold, after summing those that fit.
bool ImageProcessor::sumSlices(size_t n)
{
    const size_t w = _roiArray.width, h = _roiArray.height;
    const size_t rows = std::min<size_t>(h, MAX_ROI_SLICES);
    // Must divide the columns exactly as sliceROI does, because _sliceSize is set there and not
    // from this walk.
    const size_t base = w / n, extra = w % n;
    const epicsUInt16 *roi = static_cast<const epicsUInt16 *>(_roiArray.data);
    // Rows are packed: each row is cut the same way, the wider slices first. The ROI is
    // small enough to stay in the cache, so it is walked slice by slice.
    size_t offset = 0;
    for (size_t j = 0; j < n; ++j) {
        const size_t size = base + (j < extra ? 1 : 0);
        int *profile = _roiVerticalProjection[j].data();
        const epicsUInt16 *p = roi + offset;
        int64_t total = 0;
        for (size_t i = 0; i < rows; ++i, p += w) {
            const epicsUInt32 rowSum = kernels::sumPixels(p, size);
            if (i == 1) {
                // The first and the last slice each log their line: a single slice logs twice.
                if (j == 0) {
                    SORAN_DP(flagSlice, dpInfo) << "INFO: slice row sum=" << rowSum << " i=" << 1 << " j=" << 0
                                                << " sliceSize=" << size << Log::dp;
                }
                if (j == n - 1) {
                    SORAN_DP(flagSlice, dpInfo) << "INFO: slice row sum=" << rowSum << " i=" << 1 << " j="
                                                << static_cast<int>(j) << " sliceSize=" << size << Log::dp;
                }
            }
            // Fits an int: even 1024 pixels of 65535, the widest row saveROI accepts, sum to
            // 67107840. The total over 512 such rows would not, which is why it is kept in 64
            // bits.
            profile[i] = static_cast<int>(rowSum);
            total += rowSum;
        }
        _sliceTotal[j] = total;
        // Slice starts add up from the sizes: with 103 columns in 10 slices they are 0, 11, 22,
        // 33, 43 and so on.
        offset += size;
    }
    if (h > static_cast<size_t>(MAX_ROI_SLICES)) {
        // The row profiles end at 512 rows: the slicing stops at the first row beyond.
        const epicsUInt16 *row = roi + rows * w;
        // Takes the first slice of the row where the walk stops; that slice has the extra column
        // whenever there is a remainder.
        _imageRow.assign(row, row + base + (extra ? 1 : 0));
        SORAN_DP(flagSlice, dpError) << "ERROR: ROI of " << h << " rows is beyond the " << MAX_ROI_SLICES
                                     << " rows of the row profiles, slicing stopped there" << Log::dp;
        return false;
    }
    if (h > 0) {
        // The last slice is never a wider one, as extra is less than n, so it is the final base
        // pixels of the buffer. With 103 columns, 50 rows and base 10 it starts at pixel 5140,
        // column 93 of row 49.
        const epicsUInt16 *lastSlice = roi + h * w - base;
        _imageRow.assign(lastSlice, lastSlice + base);
    }
    return true;
}

void ImageProcessor::storeSliceTotals(size_t n)
{
    for (size_t j = 0; j < n; ++j) {
        // The projection holds ints, so larger totals are capped instead of wrapping negative:
        // 40000 pixels of 65535 make 2621400000, stored as 2147483647. _sliceTotal keeps the exact
        // value.
        if (_sliceTotal[j] > INT32_MAX) {
            SORAN_DP(flagSlice, dpWarn) << "WARN: Slice " << static_cast<int>(j) << " total of "
                                        << static_cast<long long>(_sliceTotal[j])
                                        << " exceeds the 32-bit range, its profile entry is limited to " << INT32_MAX
                                        << Log::dp;
            _roiProjection[j] = INT32_MAX;
        } else {
            _roiProjection[j] = static_cast<int>(_sliceTotal[j]);
        }
    }
}
