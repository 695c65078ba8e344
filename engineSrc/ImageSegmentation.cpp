// The segmentation of ImageProcessor: the region grown from the seed over the frame
// minus the background, the beam's signal-to-noise ratio at the seed, and the ROI the
// region gives.
#include "ImageProcessor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ImageKernels.h"
#include "ImageSupport.h"
#include "Log.h"

using namespace soran::image;

namespace {

/* The noise estimate reads pairs of horizontally adjacent pixels of frame and
 * background in short runs: noiseRuns runs of noiseRunPixels pixels in each of
 * noiseRows rows spread over the frame (1024 pairs), so that it costs a few hundred
 * cache lines whatever the frame's size. Differences of noiseBins counts and more share
 * the last bin of the histogram. */
const size_t noiseRows = 16;
const size_t noiseRuns = 4;
const size_t noiseRunPixels = 17;
/* Median of |a - b| for a, b normal with the same rms s, in units of s: 0.6745 * sqrt(2). */
const double medianPairDifference = 0.95387255;
/* The noise is taken as at least one count: a camera's pixels are integers. */
const double minimumNoise = 1.0;
/* The square the beam's signal-to-noise ratio is taken over, centred on the seed. */
const int seedWindow = 8;

} // namespace

/* ---------------------------------------------------------------------------------- */
/* The square average                                                                 */

unsigned long ImageProcessor::getSquareAverage(const soran::ImageView *pArray, unsigned int leftX, unsigned int topY,
                                               unsigned int size)
{
    if (!pArray || pArray->dimensions != 2 || !pArray->data) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed on getSquareAverage() - no background loaded." << Log::dp;
        return 0;
    }
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    // Without wrap-around: a start left of or above the image arrives as a huge value.
    if (static_cast<uint64_t>(leftX) + size > w) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed on getSquareAverage(). "
                                          << "Check 'leftX + size > width' failed (" << leftX << " + " << size
                                          << " > " << w << ")" << Log::dp;
        return 0;
    }
    if (static_cast<uint64_t>(topY) + size > h) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed on getSquareAverage(). "
                                          << "Check 'topY + size > height' failed (" << topY << " + " << size
                                          << " > " << h << ")" << Log::dp;
        return 0;
    }
    epicsUInt32 total = 0;
    for (unsigned int r = 0; r < size; ++r) {
        const epicsUInt16 *start = pixelsOf(pArray) + (topY + r) * w + leftX;
        _imageRow.assign(start, start + size);
        total += soran::kernels::sumPixels(start, size);
    }
    // An empty square has no pixels to average: its average is 0.
    const epicsUInt32 area = size * size;
    const unsigned long average = area ? total / area : 0;
    SORAN_DP(flagBackground, dpInfo) << "INFO: average square intensity is " << average << Log::dp;
    return average;
}

/* ---------------------------------------------------------------------------------- */
/* Noise and the beam at the seed                                                     */

double ImageProcessor::frameNoise(const soran::ImageView *pArray, const soran::ImageView *backgroundArray)
{
    if (_noiseKnown)
        return _noise;
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    const epicsUInt16 *image = pixelsOf(pArray), *background = pixelsOf(backgroundArray);
    // At most 1024 pairs: 16-bit counts.
    epicsUInt16 *histogram = _noiseHistogram.data();
    std::fill(_noiseHistogram.begin(), _noiseHistogram.end(), static_cast<epicsUInt16>(0));
    // Narrow frames give one run over the whole row.
    const size_t runs = w >= noiseRuns * noiseRunPixels ? noiseRuns : 1;
    const size_t runLength = runs > 1 ? noiseRunPixels : w;
    const size_t rows = std::min(noiseRows, h);
    size_t pairs = 0;
    for (size_t i = 0; i < rows; ++i) {
        const size_t y = (2 * i + 1) * h / (2 * rows);
        const epicsUInt16 *in = image + y * w, *bg = background + y * w;
        for (size_t j = 0; j < runs && runLength >= 2; ++j) {
            const size_t centre = (2 * j + 1) * w / (2 * runs);
            const size_t x0 = std::min(centre >= runLength / 2 ? centre - runLength / 2 : 0, w - runLength);
            int previous = static_cast<int>(in[x0]) - static_cast<int>(bg[x0]);
            for (size_t x = x0 + 1; x < x0 + runLength; ++x) {
                const int d = static_cast<int>(in[x]) - static_cast<int>(bg[x]);
                const size_t step = static_cast<size_t>(d > previous ? d - previous : previous - d);
                ++histogram[std::min(step, noiseBins - 1)];
                previous = d;
            }
            pairs += runLength - 1;
        }
    }
    // The median, interpolated within its bin: bin v holds the differences that round
    // to v, i.e. v - 0.5 ... v + 0.5 (bin 0 only 0 ... 0.5, differences being absolute).
    double median = 0.0;
    const double half = 0.5 * static_cast<double>(pairs);
    double below = 0.0;
    for (size_t v = 0; v < noiseBins && pairs > 0; ++v) {
        const double count = histogram[v];
        if (below + count >= half && count > 0) {
            const double fraction = (half - below) / count;
            median = v == 0 ? 0.5 * fraction : static_cast<double>(v) - 0.5 + fraction;
            break;
        }
        below += count;
    }
    _noise = std::max(minimumNoise, median / medianPairDifference);
    _noiseKnown = true;
    return _noise;
}

double ImageProcessor::seedSignalToNoise(const soran::ImageView *pArray, const soran::ImageView *backgroundArray, int x, int y)
{
    const int w = static_cast<int>(widthOf(pArray)), h = static_cast<int>(heightOf(pArray));
    const int x0 = std::max(0, x - seedWindow / 2), x1 = std::min(w - 1, x + seedWindow / 2 - 1);
    const int y0 = std::max(0, y - seedWindow / 2), y1 = std::min(h - 1, y + seedWindow / 2 - 1);
    const epicsUInt16 *image = pixelsOf(pArray), *background = pixelsOf(backgroundArray);
    int64_t sum = 0;
    int pixels = 0;
    for (int row = y0; row <= y1; ++row) {
        const size_t at = static_cast<size_t>(row) * static_cast<size_t>(w);
        for (int column = x0; column <= x1; ++column)
            sum += static_cast<int>(image[at + column]) - static_cast<int>(background[at + column]);
        pixels += x1 >= x0 ? x1 - x0 + 1 : 0;
    }
    if (pixels == 0)
        return 0.0;
    const double mean = static_cast<double>(sum) / pixels;
    return mean * std::sqrt(static_cast<double>(pixels)) / frameNoise(pArray, backgroundArray);
}

bool ImageProcessor::segmentBeam(const soran::ImageView *pArray, bool isReference, const soran::ImageView *backgroundArray)
{
    const soran::AnalysisSettings &properties = _properties ? *_properties : defaultProperties;
    const double minimum = properties._minSignalToNoise;
    // What is wrong with the region last grown, if anything.
    enum Verdict { regionOK, noBeam, seedAlone, tooNarrow };
    auto judge = [&]() {
        _signalToNoise = seedSignalToNoise(pArray, backgroundArray, _seedX, _seedY);
        SORAN_DP(flagCrop, dpInfo) << "INFO: Beam at seed x=" << _seedX << ", y=" << _seedY
                                   << ": signal-to-noise ratio " << _signalToNoise << ", noise " << _noise
                                   << Log::dp;
        // Not a number switches the test off, as 0 does.
        if (minimum > 0 && _signalToNoise < minimum)
            return noBeam;
        if (_regionPixels <= 1)
            return seedAlone;
        // An ROI without columns (margins below 0) is the cut-out's to refuse.
        if (_roiW >= 1 && _roiW < static_cast<int>(_roiSlices))
            return tooNarrow;
        return regionOK;
    };
    auto why = [](Verdict verdict) {
        return verdict == noBeam ? "no beam" : verdict == seedAlone ? "the seed alone" : "narrower than the slices";
    };

    if (!segment(pArray, _seedX, _seedY, isReference, backgroundArray))
        return false;
    Verdict verdict = judge();
    if (verdict == regionOK)
        return true;
    // A tilted streak can leave the crossing of the brightest column and row off the
    // band: grow the region again from the pixel of that column that stands highest
    // above the background (the first of equals), if it is another one.
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    const epicsUInt16 *image = pixelsOf(pArray) + _seedX, *background = pixelsOf(backgroundArray) + _seedX;
    int best = 0, bestY = -1;
    for (size_t y = 0; y < h; ++y) {
        const int d = static_cast<int>(image[y * w]) - static_cast<int>(background[y * w]);
        if (d > best) {
            best = d;
            bestY = static_cast<int>(y);
        }
    }
    if (bestY >= 0 && bestY != _seedY) {
        SORAN_DP(flagCrop, dpInfo) << "INFO: Region from the seed at x=" << _seedX << ", y=" << _seedY << " is degenerate ("
                                   << why(verdict) << "), segmenting again from the brightest pixel of column "
                                   << _seedX << " at y=" << bestY << Log::dp;
        _seedY = bestY;
        // A seed without beam grows no region worth having.
        _signalToNoise = seedSignalToNoise(pArray, backgroundArray, _seedX, _seedY);
        if (minimum > 0 && _signalToNoise < minimum) {
            verdict = noBeam;
        } else {
            if (!segment(pArray, _seedX, _seedY, isReference, backgroundArray))
                return false;
            verdict = judge();
            if (verdict == regionOK)
                return true;
        }
    }
    if (verdict == noBeam) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to segment, no beam at seed x=" << _seedX << ", y=" << _seedY
                                    << " (signal-to-noise ratio " << _signalToNoise << " below " << minimum << ")"
                                    << Log::dp;
        _roiErrorStatus = ROI_FAIL_SEGMENT;
    } else if (verdict == seedAlone) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to segment, the region holds the seed at x=" << _seedX
                                    << ", y=" << _seedY << " alone" << Log::dp;
        _roiErrorStatus = ROI_FAIL_SEGMENT;
    } else {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to segment, ROI of " << _roiW
                                    << " columns is narrower than the " << _roiSlices << " slices" << Log::dp;
        _roiErrorStatus = ROI_TOO_SMALL_X;
    }
    return false;
}

/* ---------------------------------------------------------------------------------- */
/* The fill                                                                           */

void ImageProcessor::clearVisitMask()
{
    // Only the lattice columns the last fill examined can hold non-zero bytes (they lie 4
    // apart, starting at _maskMinX).
    if (_maskMaxX >= _maskMinX) {
        const size_t length = static_cast<size_t>(_maskMaxY - _maskMinY + 1);
        for (int x = _maskMinX; x <= _maskMaxX; x += 4)
            std::memset(&_visitMask[x][_maskMinY], 0, length);
    }
    _maskMinX = _maskMinY = INT_MAX;
    _maskMaxX = _maskMaxY = INT_MIN;
    if (_latticeMaxX >= _latticeMinX) {
        const size_t length = static_cast<size_t>(_latticeMaxX - _latticeMinX + 1);
        for (int y = _latticeMinY; y <= _latticeMaxY; ++y)
            std::memset(&_lattice[static_cast<size_t>(y * latticeStride + _latticeMinX)], 0, length);
    }
    _latticeMinX = _latticeMinY = INT_MAX;
    _latticeMaxX = _latticeMaxY = INT_MIN;
}

/*
 * The fill visits pixels in an order that defeats the caches' prefetching, and it stays
 * on the lattice rows of the seed, within maxW columns and maxH rows of it. When that
 * window is small, its lines of image and background are requested up front, all at
 * once, so that the fill does not wait for memory pixel by pixel. Changes no result.
 */
void ImageProcessor::prefetchLattice(const soran::ImageView *pArray, const soran::ImageView *backgroundArray, int x, int y, int maxW, int maxH)
{
    const int64_t w = static_cast<int64_t>(widthOf(pArray)), h = static_cast<int64_t>(heightOf(pArray));
    const int64_t reachX = std::max<int64_t>(maxW, 0) + 4, reachY = std::max<int64_t>(maxH, 0) + 4;
    const int64_t x0 = std::max<int64_t>(0, x - reachX), x1 = std::min<int64_t>(w - 1, x + reachX);
    const int64_t y0 = y - std::min<int64_t>(y, reachY) / 4 * 4, y1 = std::min<int64_t>(h - 1, y + reachY);
    const int64_t bytesPerRow = (x1 - x0 + 1) * static_cast<int64_t>(sizeof(epicsUInt16));
    if (bytesPerRow <= 0 || (y1 - y0) / 4 * bytesPerRow * 2 > 256 * 1024)
        return;
    const char *image = static_cast<const char *>(pArray->data);
    const char *background = static_cast<const char *>(backgroundArray->data);
    for (int64_t row = y0; row <= y1; row += 4) {
        const int64_t first = (row * w + x0) * static_cast<int64_t>(sizeof(epicsUInt16));
        for (int64_t offset = 0; offset < bytesPerRow + 64; offset += 64) {
            const int64_t at = first + std::min(offset, bytesPerRow - 1);
            __builtin_prefetch(image + at);
            __builtin_prefetch(background + at);
        }
    }
}

bool ImageProcessor::eval(const soran::ImageView *pArray, int x, int y, unsigned short threshold, bool, const soran::ImageView *backgroundArray)
{
    if (!backgroundArray)
        return false;
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    const size_t index = static_cast<size_t>(y) * w + static_cast<size_t>(x);
    const epicsUInt16 intensity = pixelsOf(pArray)[index];
    const epicsUInt16 background = pixelsOf(backgroundArray)[index];
    const epicsUInt16 beam = intensity >= background ? static_cast<epicsUInt16>(intensity - background) : 0;
    SORAN_DP(flagCrop, dpInfo) << "INFO: Visiting x=" << x << ", y=" << y << " int=" << intensity
                               << ", backint=" << background << ", beamInt=" << beam << ", thres=" << threshold
                               << Log::dp;
    if (beam < threshold)
        return false;
    _visitMask[x][y] = 250;
    ++_regionPixels;
    if (x < _roiX1)
        _roiX1 = x;
    else if (x > _roiX2)
        _roiX2 = x;
    if (y < _roiY1)
        _roiY1 = y;
    else if (y > _roiY2)
        _roiY2 = y;
    // Unsigned: below 20 pixels the test of that axis never fires.
    if (static_cast<size_t>(static_cast<unsigned int>(_roiX2 - _roiX1)) > w - 20 ||
        static_cast<size_t>(static_cast<unsigned int>(_roiY2 - _roiY1)) > h - 20) {
        SORAN_DP(flagCrop, dpWarn) << "WARN: Giving up segmentation... ROI too large" << Log::dp;
    }
    return true;
}

bool ImageProcessor::segment(const soran::ImageView *pArray, int x, int y, bool isReference, const soran::ImageView *backgroundArray)
{
    if (!backgroundArray)
        return false;
    if (!segmentationInputsUsable(pArray, x, y, backgroundArray))
        return false;
    const unsigned short threshold = seedThreshold(pArray, x, y, backgroundArray);
    fillRegion(pArray, x, y, threshold, isReference, backgroundArray);
    setSegmentedROI(pArray);
    return true;
}

bool ImageProcessor::segmentationInputsUsable(const soran::ImageView *pArray, int x, int y, const soran::ImageView *backgroundArray)
{
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    const size_t bgW = widthOf(backgroundArray), bgH = heightOf(backgroundArray);
    if (bgW != w || bgH != h) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to segment, invalid background image is " << w << "x" << h
                                    << " bg is " << bgW << "x" << bgH << Log::dp;
        _roiErrorStatus = ROI_INVALID_BACKGROUND;
        return false;
    }
    if (!isImage(backgroundArray) || backgroundArray->type != soran::PixelType::UInt16 || !holdsPixels(backgroundArray)) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to segment, background image is not a 2-D 16-bit image with "
                                    << "data (ndims=" << backgroundArray->dimensions
                                    << ", dataType=" << static_cast<int>(backgroundArray->type) << ")" << Log::dp;
        _roiErrorStatus = ROI_INVALID_BACKGROUND;
        return false;
    }
    // The visit mask covers 1024 x 1024 pixels.
    if (w > static_cast<size_t>(MAX_ROI_W) || h > static_cast<size_t>(MAX_ROI_H)) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to segment, image of " << w << "x" << h
                                    << " exceeds the maximum of " << MAX_ROI_W << "x" << MAX_ROI_H << Log::dp;
        _roiErrorStatus = ROI_FAIL_SEGMENT;
        return false;
    }
    if (!isImage(pArray) || x < 0 || y < 0 || static_cast<size_t>(x) >= w || static_cast<size_t>(y) >= h) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to segment, seed at x=" << x << ", y=" << y
                                    << " lies outside the image of " << w << "x" << h << Log::dp;
        _roiErrorStatus = ROI_FAIL_SEGMENT;
        return false;
    }
    return true;
}

unsigned short ImageProcessor::seedThreshold(const soran::ImageView *pArray, int x, int y, const soran::ImageView *backgroundArray)
{
    const soran::AnalysisSettings &properties = _properties ? *_properties : defaultProperties;
    const int r = properties._averageRegion;
    epicsUInt32 avgBack = 0, avgImg = 0;
    if (r >= 0) {
        const unsigned int left = static_cast<unsigned int>(x - r), top = static_cast<unsigned int>(y - r);
        const unsigned int size = static_cast<unsigned int>(r) + 1;
        avgBack = static_cast<epicsUInt32>(getSquareAverage(backgroundArray, left, top, size));
        avgImg = static_cast<epicsUInt32>(getSquareAverage(pArray, left, top, size));
    } else {
        SORAN_DP(flagBackground, dpWarn) << "WARN: Seed averaging reach " << r
                                         << " is negative: the square is empty, average 0" << Log::dp;
    }
    const epicsUInt16 average = static_cast<epicsUInt16>(avgBack < avgImg ? avgImg - avgBack : avgImg);
    // Signed 32-bit product with wrap-around, division toward zero, low 16 bits kept.
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(average) *
                                                 static_cast<uint32_t>(properties._averagePercent));
    const unsigned short threshold = static_cast<unsigned short>(product / 100);
    SORAN_DP(flagCrop, dpInfo) << "INFO: Average intensity around seed is " << avgImg << " background is "
                               << avgBack << ", thres=" << threshold << Log::dp;
    SORAN_DP(flagCrop, dpInfo) << "INFO: Segment starting with seed at x=" << x << ", y=" << y
                               << ", thres=" << threshold << Log::dp;
    return threshold;
}

void ImageProcessor::fillRegion(const soran::ImageView *pArray, int x, int y, unsigned short threshold, bool isReference,
                                const soran::ImageView *backgroundArray)
{
    const soran::AnalysisSettings &properties = _properties ? *_properties : defaultProperties;
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    clearVisitMask();
    _regionPixels = 0;
    _roiX1 = _roiX2 = x;
    _roiY1 = _roiY2 = y;
    const int width = static_cast<int>(w), height = static_cast<int>(h);
    const int maxW = properties._maxRoiW, maxH = properties._maxRoiH;
    prefetchLattice(pArray, backgroundArray, x, y, maxW, maxH);

    // The fill reads and marks a compact lattice mask, one byte per lattice pixel with a
    // border of one, and mirrors its marks into the visit mask, whose columns lie 4 KB
    // apart. Neighbours are pushed without branches: each is written on top of the
    // stack, and the top moves on only when the neighbour may be entered.
    const int x0 = x & 3, y0 = y & 3;
    unsigned char *lattice = _lattice.data();
    // Every lattice pixel is accepted at most once and then pushes at most 8 neighbours,
    // so the stack never holds more than 8 per lattice pixel of the image, plus the seed
    // and the slots written ahead of the top. Sized once per image size: the fill itself
    // never allocates, whatever the image holds.
    const size_t latticePixels = ((w + 3) / 4) * ((h + 3) / 4);
    if (_segmentationStack.size() < 8 * latticePixels + 16)
        _segmentationStack.resize(8 * latticePixels + 16, Pixel(0, 0));
    Pixel *stack = _segmentationStack.data();
    size_t depth = 0;
    stack[depth++] = Pixel(x, y);
    while (depth > 0) {
        const Pixel p = stack[--depth];
        const int lx = (p.x - x0) >> 2, ly = (p.y - y0) >> 2;
        unsigned char *cell = lattice + (ly + 1) * latticeStride + (lx + 1);
        if (*cell != 0)
            continue;
        *cell = 1;
        _visitMask[p.x][p.y] = 150;
        _latticeMinX = std::min(_latticeMinX, lx + 1);
        _latticeMaxX = std::max(_latticeMaxX, lx + 1);
        _latticeMinY = std::min(_latticeMinY, ly + 1);
        _latticeMaxY = std::max(_latticeMaxY, ly + 1);
        if (!eval(pArray, p.x, p.y, threshold, isReference, backgroundArray))
            continue;
        // Column 0 and row 0 are never entered; a move is checked against the growth
        // limit of each axis it moves along (the box as this pixel's eval left it).
        const int left = p.x - 4, right = p.x + 4, up = p.y - 4, down = p.y + 4;
        const int xLeft = (left > 0) & (_roiX2 - left < maxW);
        const int xStay = p.x > 0;
        const int xRight = (right < width) & (right - _roiX1 < maxW);
        const int yUp = (up > 0) & (_roiY2 - up < maxH);
        const int yStay = p.y > 0;
        const int yDown = (down < height) & (down - _roiY1 < maxH);
        // In this order; the last pushed (the one above) is examined first. A neighbour
        // examined already would be skipped when popped, so it is not pushed.
        const int s = latticeStride;
        stack[depth] = Pixel(left, up);
        depth += static_cast<size_t>(xLeft & yUp & (cell[-s - 1] == 0));
        stack[depth] = Pixel(left, p.y);
        depth += static_cast<size_t>(xLeft & yStay & (cell[-1] == 0));
        stack[depth] = Pixel(left, down);
        depth += static_cast<size_t>(xLeft & yDown & (cell[s - 1] == 0));
        stack[depth] = Pixel(p.x, down);
        depth += static_cast<size_t>(xStay & yDown & (cell[s] == 0));
        stack[depth] = Pixel(right, down);
        depth += static_cast<size_t>(xRight & yDown & (cell[s + 1] == 0));
        stack[depth] = Pixel(right, p.y);
        depth += static_cast<size_t>(xRight & yStay & (cell[1] == 0));
        stack[depth] = Pixel(right, up);
        depth += static_cast<size_t>(xRight & yUp & (cell[-s + 1] == 0));
        stack[depth] = Pixel(p.x, up);
        depth += static_cast<size_t>(xStay & yUp & (cell[-s] == 0));
    }
    // The part of the visit mask this fill wrote: its lattice pixels' extent.
    _maskMinX = x0 + 4 * (_latticeMinX - 1);
    _maskMaxX = x0 + 4 * (_latticeMaxX - 1);
    _maskMinY = y0 + 4 * (_latticeMinY - 1);
    _maskMaxY = y0 + 4 * (_latticeMaxY - 1);
    SORAN_DP(flagCrop, dpInfo) << "INFO: Segment ROI at x=" << _roiX1 << "," << _roiX2 << " y=" << _roiY1 << ","
                               << _roiY2 << Log::dp;
}

void ImageProcessor::setSegmentedROI(const soran::ImageView *pArray)
{
    const soran::AnalysisSettings &properties = _properties ? *_properties : defaultProperties;
    const int width = static_cast<int>(widthOf(pArray)), height = static_cast<int>(heightOf(pArray));
    const int left = sub32(_roiX1, properties._extraX);
    const int top = sub32(_roiY1, properties._extraY);
    const int right = add32(_roiX2, properties._extraX);
    const int bottom = add32(_roiY2, properties._extraY);
    _topROI.x = left < 0 ? 0 : left;
    _topROI.y = top < 0 ? 0 : top;
    _bottomROI.x = right < width ? right : width - 1;
    _bottomROI.y = bottom < height ? bottom : height - 1;
    _roiW = sub32(add32(_bottomROI.x, 1), _topROI.x);
    _roiH = sub32(add32(_bottomROI.y, 1), _topROI.y);
}
