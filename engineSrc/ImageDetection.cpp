// The line scans of ImageProcessor: line sums and windowed maxima, and the detection
// of the ROI from the brightest sampled column and row.
#include "ImageProcessor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ImageKernels.h"
#include "ImageSupport.h"
#include "Log.h"

using namespace soran::image;
namespace kernels = soran::kernels;

namespace {

/* Rows of a batch into the ring of the column scan: row y's sampled pixels (lines
 * columns, step apart from the first, start pixels into the row) into ring row slot,
 * the slot after the last being 0. With copy, each whole row of frame also goes to
 * copy + y * w while it is in the cache, past the caches (nobody here reads it). */
void gatherSampledColumns(const epicsUInt16 *frame, size_t start, size_t w, size_t step, size_t lines, size_t y0,
                          size_t y1, size_t firstSlot, const kernels::ColumnRing &ring, epicsUInt16 *rows,
                          epicsUInt16 *copy, const kernels::Kernels &set)
{
    const size_t stride = ring.lanes, ringRows = ring.rowCount;
    for (size_t y = y0, slot = firstSlot; y < y1; ++y, slot = slot + 1 == ringRows ? 0 : slot + 1) {
        const epicsUInt16 *in = frame + y * w + start;
        epicsUInt16 *out = rows + slot * stride;
        size_t k = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Four samples per store: the gather is bound by its stores otherwise.
        for (; k + 4 <= lines; k += 4, in += 4 * step) {
            const uint64_t packed = static_cast<uint64_t>(in[0]) | static_cast<uint64_t>(in[step]) << 16 |
                                    static_cast<uint64_t>(in[2 * step]) << 32 |
                                    static_cast<uint64_t>(in[3 * step]) << 48;
            std::memcpy(out + k, &packed, sizeof packed);
        }
#endif
        for (; k < lines; ++k, in += step)
            out[k] = in[0];
        if (copy)
            set.streamPixels(copy + y * w, frame + y * w, w);
        // The lanes from lines to stride are never reported: whatever they hold
        // (zeros, or samples of an earlier image) only feeds their own sums.
    }
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* Line sums                                                                          */

unsigned long ImageProcessor::sumRow(const soran::ImageView *pArray, unsigned int rowIndex)
{
    if (!isImage(pArray) || rowIndex >= heightOf(pArray))
        return 0;
    const size_t w = widthOf(pArray);
    const epicsUInt16 *row = pixelsOf(pArray) + rowIndex * w;
    _imageRow.assign(row, row + w);
    return kernels::sumPixels(row, w);
}

unsigned long ImageProcessor::sumColumn(const soran::ImageView *pArray, unsigned int columnIndex)
{
    if (!isImage(pArray) || columnIndex >= widthOf(pArray))
        return 0;
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    const epicsUInt16 *p = pixelsOf(pArray) + columnIndex;
    epicsUInt32 sum = 0;
    for (size_t y = 0; y < h; ++y)
        sum += p[y * w];
    return sum;
}

unsigned long ImageProcessor::sumRow2(const soran::ImageView *pArray, unsigned int rowIndex)
{
    if (!isImage(pArray) || rowIndex >= heightOf(pArray))
        return 0;
    const size_t w = widthOf(pArray);
    if (w == 0)
        return 0;
    const epicsUInt16 *row = pixelsOf(pArray) + rowIndex * w;
    _imageRow.assign(row, row + w);
    return kernels::active().windowMaxRow(row, w);
}

unsigned long ImageProcessor::sumColumn2(const soran::ImageView *pArray, unsigned int columnIndex)
{
    if (!isImage(pArray) || columnIndex >= widthOf(pArray))
        return 0;
    return kernels::windowMax(pixelsOf(pArray) + columnIndex, heightOf(pArray), widthOf(pArray));
}

/* ---------------------------------------------------------------------------------- */
/* The brightest sampled lines                                                        */

/*
 * Brightness of the sampled columns into _lineBrightness, equal to sumColumn2 of each,
 * read in one row-major pass: batches of rows have their sampled pixels gathered into a
 * ring of compact rows, whose columns are then windowed sixteen at a time. The ring
 * keeps the window's length of rows before the batch for the pixels leaving it.
 */
void ImageProcessor::columnBrightness(const soran::ImageView *pArray, unsigned int start, unsigned int scanInterval,
                                      unsigned int numScans)
{
    _lineBrightness.assign(numScans, 0);
    if (!isImage(pArray) || numScans == 0)
        return;
    const size_t w = widthOf(pArray), h = heightOf(pArray), s = h / 10;
    if (s == 0)
        return;
    const uint64_t last = start + static_cast<uint64_t>(numScans - 1) * scanInterval;
    if (last > UINT32_MAX || s > kernels::maxSignedWindow || scanInterval == 0) {
        // Indexes that wrap around, very tall images: line by line.
        for (unsigned int k = 0; k < numScans; ++k)
            _lineBrightness[k] = static_cast<epicsUInt32>(sumColumn2(pArray, start + k * scanInterval));
        return;
    }
    // Lines at or beyond the right edge stay dark; the lines inside come first.
    size_t lines = 0;
    if (start < w)
        lines = std::min<size_t>(numScans, (w - 1 - start) / scanInterval + 1);
    if (lines == 0)
        return;

    const size_t batch = 32;
    const size_t stride = (lines + 15) & ~static_cast<size_t>(15);
    const size_t ringRows = s + batch;
    if (_scanColumns.size() < ringRows * stride)
        _scanColumns.resize(ringRows * stride);
    if (_scanSums.size() < 2 * stride)
        _scanSums.resize(2 * stride);
    epicsUInt16 *ring = _scanColumns.data();
    epicsUInt32 *sums = _scanSums.data(), *maxima = sums + stride;
    std::fill(sums, sums + 2 * stride, 0u);
    const epicsUInt16 *frame = pixelsOf(pArray);
    const size_t step = scanInterval;
    const kernels::ColumnRing columns{ring, stride, ringRows, s};
    const kernels::Kernels &set = kernels::active();
    // The frame copy asked for, made as the rows pass (every row of the frame does).
    epicsUInt16 *copy = _frameCopySource && _frameCopySource == pArray->data ? _frameCopy : nullptr;

    for (size_t y0 = 0; y0 < h; y0 += batch) {
        const size_t y1 = std::min(h, y0 + batch);
        // Ring slots of the batch's rows and of the rows leaving the window.
        const size_t firstSlot = y0 % ringRows, firstOldSlot = (y0 + ringRows - s % ringRows) % ringRows;
        gatherSampledColumns(frame, start, w, step, lines, y0, y1, firstSlot, columns, ring, copy, set);
        set.windowColumns(columns, firstSlot, firstOldSlot, y0, y1, sums, maxima);
    }
    std::copy(maxima, maxima + lines, _lineBrightness.begin());
    if (copy) {
        kernels::storeFence();
        _frameCopied = true;
        _frameCopySource = nullptr;
        _frameCopy = nullptr;
    }
}

/*
 * The brightest sampled row and its brightness (the first of equals), as sumRow2 would
 * find them, without windowing every row: a row's window sum is bounded by its total
 * and by s times its largest pixel, and rows are windowed in falling order of that
 * bound until no remaining row can beat the best one. Leaves the last sampled row in
 * _imageRow, as sumRow2 on every sampled row does.
 */
bool ImageProcessor::brightestRow(const soran::ImageView *pArray, unsigned int start, unsigned int scanInterval,
                                  unsigned int numScans, epicsUInt32 &brightness, unsigned int &line)
{
    if (!isImage(pArray) || numScans == 0)
        return false;
    const size_t w = widthOf(pArray), h = heightOf(pArray), s = w / 10;
    const uint64_t last = start + static_cast<uint64_t>(numScans - 1) * scanInterval;
    size_t lines = 0;
    if (last <= UINT32_MAX && start < h)
        lines = scanInterval == 0 ? numScans : std::min<size_t>(numScans, (h - 1 - start) / scanInterval + 1);
    if (lines == 0 || s == 0 || w >= 65537 || s > kernels::maxSignedWindow || last > UINT32_MAX) {
        // Nothing to bound (or sums that may wrap): every line as sumRow2 takes it.
        epicsUInt32 best = 0;
        for (unsigned int k = 0; k < numScans; ++k) {
            const unsigned int i = start + k * scanInterval;
            const epicsUInt32 b = static_cast<epicsUInt32>(sumRow2(pArray, i));
            if (b > best) {
                best = b;
                line = i;
            }
        }
        brightness = best;
        return best > 0;
    }

    const epicsUInt16 *image = pixelsOf(pArray);
    const kernels::Kernels &set = kernels::active();
    _rowBound.resize(lines);
    _rowOrder.resize(lines);
    for (size_t k = 0; k < lines; ++k) {
        epicsUInt32 total, largest;
        set.rowSumMax(image + (start + k * scanInterval) * w, w, total, largest);
        _rowBound[k] = static_cast<epicsUInt32>(std::min<uint64_t>(total, static_cast<uint64_t>(largest) * s));
        _rowOrder[k] = static_cast<unsigned int>(k);
    }
    std::sort(_rowOrder.begin(), _rowOrder.end(), [this](unsigned int a, unsigned int b) {
        return _rowBound[a] != _rowBound[b] ? _rowBound[a] > _rowBound[b] : a < b;
    });
    epicsUInt32 best = 0;
    size_t bestK = SIZE_MAX;
    for (unsigned int k : _rowOrder) {
        const epicsUInt32 bound = _rowBound[k];
        if (bound == 0 || bound < best || (bound == best && k > bestK))
            break;
        const epicsUInt32 b = set.windowMaxRow(image + (start + k * scanInterval) * w, w);
        if (b > best || (b == best && k < bestK)) {
            best = b;
            bestK = k;
        }
    }
    const epicsUInt16 *lastRow = image + (start + (lines - 1) * scanInterval) * w;
    _imageRow.assign(lastRow, lastRow + w);
    if (best == 0)
        return false;
    brightness = best;
    line = static_cast<unsigned int>(start + bestK * scanInterval);
    return true;
}

bool ImageProcessor::brightestLine(const soran::ImageView *pArray, unsigned int start, unsigned int scanInterval,
                                   unsigned int numScans, bool isColumn, bool logEach, epicsUInt32 &brightness,
                                   unsigned int &line)
{
    if (!isColumn && !logEach)
        return brightestRow(pArray, start, scanInterval, numScans, brightness, line);
    if (isColumn)
        columnBrightness(pArray, start, scanInterval, numScans);
    epicsUInt32 best = 0;
    for (unsigned int k = 0; k < numScans; ++k) {
        const unsigned int i = start + k * scanInterval;
        const epicsUInt32 b = isColumn ? _lineBrightness[k] : static_cast<epicsUInt32>(sumRow2(pArray, i));
        SORAN_DP(flagCrop, dpInfo) << "INFO: Scanning at pixel " << i << ", interval=" << scanInterval
                                   << ", intensity=" << b << ", backint=" << 0 << Log::dp;
        if (b > best) {
            best = b;
            line = i;
        }
    }
    brightness = best;
    return best > 0;
}

bool ImageProcessor::scanMax(const soran::ImageView *pArray, unsigned int start, unsigned int scanInterval, unsigned int numScans,
                             Point &before, Point &after, bool isColumn)
{
    const size_t n = isColumn ? widthOf(pArray) : heightOf(pArray);
    epicsUInt32 largest = 0;
    unsigned int m = 0;
    if (numScans == 0 ||
        !brightestLine(pArray, start, scanInterval, numScans, isColumn, Log::isShown(Log::flagCrop, Log::dpInfo),
                       largest, m)) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Line with max intensity of " << 0
                                    << " found... there may be a problem with the image" << Log::dp;
        return false;
    }
    const unsigned int h = scanInterval / 2;
    // The lower bound may lie left of (or above) the image; the upper one stops at n.
    const int lower = static_cast<int>(static_cast<int64_t>(m) - h);
    const uint64_t upperWanted = static_cast<uint64_t>(m) + h;
    const int upper = static_cast<int>(upperWanted > n ? n : upperWanted);
    const epicsUInt32 intensity = static_cast<epicsUInt32>(largest / n);
    before.x = before.y = lower;
    after.x = after.y = upper;
    before.intensity = after.intensity = intensity;
    if (isColumn)
        _seedX = static_cast<int>(m);
    else
        _seedY = static_cast<int>(m);
    SORAN_DP(flagCrop, dpInfo) << "INFO: Line with max intensity of " << largest << " found at " << m << Log::dp;
    return true;
}

bool ImageProcessor::findCoarseROIPoints(const soran::ImageView *pArray, unsigned int scanInterval, Point &before, Point &after,
                                         bool isColumn)
{
    _roiW = 0;
    _roiH = 0;
    const unsigned int n = static_cast<unsigned int>(isColumn ? widthOf(pArray) : heightOf(pArray));
    before.x = before.y = -1;
    before.intensity = 0;
    after = before;
    // An interval of 0 samples nothing, so the scan fails.
    unsigned int numScans = 0, start = 0;
    if (scanInterval > 0) {
        numScans = n / scanInterval;
        const unsigned int r = n % scanInterval;
        // Symmetric placement: an odd count puts its middle line on line n / 2.
        start = numScans % 2 == 0 ? r / 2 : n / 2 - (numScans / 2) * scanInterval;
    }
    SORAN_DP(flagCrop, dpInfo) << "INFO: Scanning starting at pixel " << start << ", num scans=" << numScans
                               << Log::dp;
    return scanMax(pArray, start, scanInterval, numScans, before, after, isColumn);
}

bool ImageProcessor::findROIPoints(const soran::ImageView *pArray, unsigned int scanInterval, Point &before, Point &after,
                                   bool isColumn, bool)
{
    if (!findCoarseROIPoints(pArray, scanInterval, before, after, isColumn)) {
        _roiErrorStatus = ROI_FAIL_CROP;
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to find before point, giving up." << Log::dp;
        return false;
    }
    _topROI.x = _topROI.y = 0;
    _bottomROI.x = _bottomROI.y = 0;
    if (isColumn) {
        _topROI.x = before.x;
        _bottomROI.x = after.x;
    } else {
        _topROI.y = before.y;
        _bottomROI.y = after.y;
    }
    _roiH = _bottomROI.y + 1 - _topROI.y;
    _roiW = _bottomROI.x + 1 - _topROI.x;
    if (before.x < 0 || after.x < 0) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Invalid points before=" << before.x << ", after=" << after.x
                                    << Log::dp;
        return false;
    }
    return true;
}

bool ImageProcessor::findROI(const soran::ImageView *pArray, ImageProcessor *refProcessor, bool isReference,
                             const soran::ImageView *backgroundArray)
{
    const soran::AnalysisSettings &properties = _properties ? *_properties : defaultProperties;
    // Negative intervals become huge unsigned ones, which sample nothing.
    return findROI(pArray, static_cast<unsigned int>(properties._scanIntervalX),
                   static_cast<unsigned int>(properties._scanIntervalY), refProcessor, isReference, backgroundArray);
}

bool ImageProcessor::findROI(const soran::ImageView *pArray, unsigned int scanIntervalX, unsigned int scanIntervalY,
                             ImageProcessor *, bool isReference, const soran::ImageView *backgroundArray)
{
    _findROITime.start();
    _findPointsTime.start();
    Point scanXLeft, scanXRight, scanYTop, scanYBottom;
    if (!findROIPoints(pArray, scanIntervalX, scanXLeft, scanXRight, true, isReference) ||
        !findROIPoints(pArray, scanIntervalY, scanYTop, scanYBottom, false, isReference)) {
        _roiErrorStatus = ROI_FAIL_CROP;
        _findROITime.end();
        _findPointsTime.clear();
        SORAN_DP(flagTime, dpInfo) << "INFO: findROI ERROR " << SORAN_TIMER_STATS(_findROITime) << Log::dp;
        return false;
    }
    _topROI.x = scanXLeft.x;
    _topROI.y = scanYTop.y;
    _bottomROI.x = scanXRight.x;
    _bottomROI.y = scanYBottom.y;
    SORAN_DP(flagCrop, dpInfo) << "INFO: top left [" << _topROI.x << ", " << _topROI.y << "] bottom right ["
                               << _bottomROI.x << ", " << _bottomROI.y << "]; roiH=" << _roiH << ", roiW=" << _roiW
                               << Log::dp;
    _roiErrorStatus = ROI_OK;
    _findPointsTime.end();
    SORAN_DP(flagTime, dpInfo) << "INFO: points " << SORAN_TIMER_STATS(_findPointsTime) << Log::dp;

    _segmentTime.start();
    const bool segmented = segmentBeam(pArray, isReference, backgroundArray);
    _segmentTime.end();
    if (segmented) {
        SORAN_DP(flagTime, dpInfo) << "INFO: segment " << SORAN_TIMER_STATS(_segmentTime) << Log::dp;
        _findROITime.end();
        SORAN_DP(flagTime, dpInfo) << "INFO: findROI " << SORAN_TIMER_STATS(_findROITime) << Log::dp;
        return true;
    }
    _findROITime.end();
    SORAN_DP(flagTime, dpInfo) << "INFO: segment ERROR " << SORAN_TIMER_STATS(_segmentTime) << Log::dp;
    SORAN_DP(flagTime, dpInfo) << "INFO: findROI ERROR(segment) " << SORAN_TIMER_STATS(_findROITime) << Log::dp;
    return false;
}
