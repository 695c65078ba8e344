/*
 * Turns a camera frame into slice profiles and energies. process() finds the brightest sampled
 * column and row, grows a region from their crossing on a lattice of every fourth pixel, cuts that
 * ROI out, subtracts the background and sums the slices; energies and lasing results follow from
 * those sums. Reference images take the same path and are kept in _roiArrayFull and
 * _olderReferences. The steps hand their results on in members such as _seedX, _topROI and
 * _roiVerticalProjection, so they must run in that order for one frame.
 */
#include "ImageProcessor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "FrameBuffer.h"
#include "LasingReferenceFile.h"
#include "Log.h"
#include "TiffUtil.h"

namespace {

// Used by the methods while no properties have been set, so they can read settings without a null
// case of their own.
const NDPluginSORANProperties defaultProperties;

// Checks shape and buffer pointer only. The pixel type and the buffer's size are separate checks,
// which process() makes before pixels are read as 16-bit values.
inline bool isImage(const NDArray *a)
{
    return a && a->ndims == 2 && a->pData;
}

inline size_t widthOf(const NDArray *a)
{
    return a ? a->dims[0].size : 0;
}

inline size_t heightOf(const NDArray *a)
{
    return a ? a->dims[1].size : 0;
}

// The caller must have checked that the array exists and holds 16-bit pixels, because the cast
// takes that for granted.
inline const epicsUInt16 *pixelsOf(const NDArray *a)
{
    return static_cast<const epicsUInt16 *>(a->pData);
}

/* Whether the buffer holds the W x H 16-bit pixels the dimensions promise. */
inline bool holdsPixels(const NDArray *a)
{
    const size_t w = a->dims[0].size, h = a->dims[1].size;
    // The division keeps w * h * 2 from wrapping around, which would make a huge image look as if
    // it fitted a small buffer.
    if (w != 0 && h > SIZE_MAX / 2 / w)
        return false;
    return a->dataSize >= w * h * 2;
}

/* Signed 32-bit sum and difference with wrap-around, for unvalidated tuning values. */
inline int add32(int a, int b)
{
    // Unsigned arithmetic wraps by definition where signed overflow is undefined: add32(INT_MAX,
    // 1) gives INT_MIN, which the callers' range checks can then handle.
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int sub32(int a, int b)
{
    return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

/*
 * Gives a stand-alone array the shape of a w x h NDUInt16 image with 4 bytes allocated
 * per pixel, keeping the buffer's content up to the new size. A failed allocation
 * leaves the array as it was.
 */
bool shapeImage(NDArray &a, size_t w, size_t h)
{
    if (w != 0 && h > SIZE_MAX / 4 / w)
        return false;
    // Four bytes are reserved per pixel although a pixel takes two, so a 1024 x 1024 image has
    // 4194304 bytes. Callers that fill the array clear the unused half themselves.
    const size_t bytes = w * h * 4;
    // With an equal byte count and a live buffer only the shape changes, so storing images of one
    // size again and again allocates nothing.
    if (bytes != a.dataSize || (bytes > 0 && !a.pData)) {
        soran::FrameBuffer buffer(bytes);
        if (bytes > 0 && !buffer.get())
            return false;
        // The bytes are carried over in a row, not rearranged: after a change of width the old
        // pixels no longer lie at their old coordinates.
        if (bytes > 0 && a.pData)
            std::memcpy(buffer.get(), a.pData, std::min(bytes, a.dataSize));
        soran::replaceFrameBuffer(a, buffer, bytes);
    }
    soran::setImageShape(a, w, h);
    return true;
}

/* The windowed maximum of a line of n pixels, stride apart, with 32-bit wrap-around:
 * the reference algorithm, for any line. */
epicsUInt32 windowMaxGeneric(const epicsUInt16 *p, size_t n, size_t stride)
{
    // The window is a tenth of the line. For n = 20 it holds 2 pixels: at i = 2 the sum drops p[0]
    // and takes p[2]. Below 10 pixels the window is empty, each pixel is dropped and added in the
    // same step, and the result is 0.
    const size_t s = n / 10;
    epicsUInt32 sum = 0, max = 0;
    size_t tail = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i >= s) {
            sum -= p[tail * stride];
            ++tail;
        }
        sum += p[i * stride];
        if (sum > max)
            max = sum;
    }
    return max;
}

/* Window sums of at most 32767 pixels stay below 2^31, so signed lanes compare them. */
const size_t maxSignedWindow = 32767;

/* Row length of the compact lattice mask: lattice pixels lie 4 apart in a 1024-pixel
 * image, with a border of one on either side. */
const int latticeStride = MAX_ROI_W / 4 + 2;

/* The noise estimate reads pairs of horizontally adjacent pixels of frame and
 * background in short runs: noiseRuns runs of noiseRunPixels pixels in each of
 * noiseRows rows spread over the frame (1024 pairs), so that it costs a few hundred
 * cache lines whatever the frame's size. Differences of noiseBins counts and more share
 * the last bin of the histogram. */
const size_t noiseRows = 16;
const size_t noiseRuns = 4;
const size_t noiseRunPixels = 17;
// Bounds the histogram for any input: 16-bit pixels can differ by far more than 512 counts, and
// such steps are counted in bin 511 instead of being written past the end.
const size_t noiseBins = 512;
/* Median of |a - b| for a, b normal with the same rms s, in units of s: 0.6745 * sqrt(2). */
const double medianPairDifference = 0.95387255;
/* The noise is taken as at least one count: a camera's pixels are integers. */
const double minimumNoise = 1.0;
/* The square the beam's signal-to-noise ratio is taken over, centred on the seed. */
const int seedWindow = 8;

#ifdef __SSE2__
// SSE2 has no 32-bit maximum, so a comparison mask picks the larger lane. The comparison is
// signed, hence the callers keep window sums below 2^31.
inline __m128i max32(__m128i a, __m128i b)
{
    __m128i greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
}

// Folds the four lanes in two steps: first the upper pair onto the lower, then the remaining two
// onto each other, which leaves the largest in lane 0.
inline epicsUInt32 horizontalMax(__m128i v)
{
    v = max32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = max32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<epicsUInt32>(_mm_cvtsi128_si32(v));
}
#endif

/* The windowed maximum of a contiguous line, equal to windowMaxGeneric(p, n, 1). */
epicsUInt32 windowMaxRow(const epicsUInt16 *p, size_t n)
{
    const size_t s = n / 10;
    // Fewer than 10 pixels give an empty window, for which windowMaxGeneric returns 0 as well.
    if (s == 0)
        return 0;
    // Larger windows could reach 2^31 and turn negative in the signed lanes, so the unsigned
    // scalar version takes them.
    if (s > maxSignedWindow)
        return windowMaxGeneric(p, n, 1);
    // The prefixes of the first window only grow, so the longest one is their maximum.
    epicsUInt32 sum = 0;
    for (size_t i = 0; i < s; ++i)
        sum += p[i];
    epicsUInt32 max = sum;
    size_t i = s;
#ifdef __SSE2__
    // Eight windows at a time: each is the previous one plus p[i] - p[i - s].
    const __m128i zero = _mm_setzero_si128();
    // carry holds the sum of the last finished window in all four lanes. It starts with the first
    // full window, so every lane computed below is a complete window sum.
    __m128i carry = _mm_set1_epi32(static_cast<int>(sum));
    __m128i vmax = carry;
    for (; i + 8 <= n; i += 8) {
        __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        __m128i out = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i - s));
        __m128i d0 = _mm_sub_epi32(_mm_unpacklo_epi16(in, zero), _mm_unpacklo_epi16(out, zero));
        __m128i d1 = _mm_sub_epi32(_mm_unpackhi_epi16(in, zero), _mm_unpackhi_epi16(out, zero));
        // Two shift-and-add steps turn four differences into running sums: a, b, c, d become a,
        // a+b, b+c, c+d after the 4-byte shift, and a, a+b, a+b+c, a+b+c+d after the 8-byte shift.
        d0 = _mm_add_epi32(d0, _mm_slli_si128(d0, 4));
        d1 = _mm_add_epi32(d1, _mm_slli_si128(d1, 4));
        d0 = _mm_add_epi32(d0, _mm_slli_si128(d0, 8));
        d1 = _mm_add_epi32(d1, _mm_slli_si128(d1, 8));
        d0 = _mm_add_epi32(d0, carry);
        // The upper four windows continue from the last of the lower four, so d0 must already
        // include carry at this point.
        d1 = _mm_add_epi32(d1, _mm_shuffle_epi32(d0, _MM_SHUFFLE(3, 3, 3, 3)));
        carry = _mm_shuffle_epi32(d1, _MM_SHUFFLE(3, 3, 3, 3));
        vmax = max32(vmax, max32(d0, d1));
    }
    max = horizontalMax(vmax);
    // Hands the last window's sum to the scalar loop, which finishes the fewer than eight pixels
    // left.
    sum = static_cast<epicsUInt32>(_mm_cvtsi128_si32(carry));
#endif
    for (; i < n; ++i) {
        sum += p[i];
        sum -= p[i - s];
        if (sum > max)
            max = sum;
    }
    return max;
}

/* Sum and largest pixel of a contiguous line of fewer than 65537 pixels. */
void rowSumMax(const epicsUInt16 *p, size_t n, epicsUInt32 &sum, epicsUInt32 &max)
{
    size_t i = 0;
    // 32 bits are enough for the allowed length: 65536 pixels of 65535 add up to 4294901760, just
    // below 2^32.
    epicsUInt32 total = 0, largest = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    // SSE2 compares 16-bit lanes as signed only. Flipping the top bit maps 0 to -32768 and 65535
    // to 32767, which keeps the order of the pixels.
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    __m128i acc = zero;
    __m128i vmax = _mm_set1_epi16(static_cast<short>(0x8000)); /* biased 0 */
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_unpacklo_epi16(v, zero), _mm_unpackhi_epi16(v, zero)));
        vmax = _mm_max_epi16(vmax, _mm_xor_si128(v, bias));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    total = static_cast<epicsUInt32>(_mm_cvtsi128_si32(acc));
    // Eight lanes need three folds: halves, then pairs, then neighbours.
    vmax = _mm_max_epi16(vmax, _mm_shuffle_epi32(vmax, _MM_SHUFFLE(1, 0, 3, 2)));
    vmax = _mm_max_epi16(vmax, _mm_shuffle_epi32(vmax, _MM_SHUFFLE(2, 3, 0, 1)));
    vmax = _mm_max_epi16(vmax, _mm_shufflelo_epi16(vmax, _MM_SHUFFLE(2, 3, 0, 1)));
    // Flips the top bit back. The cast to 16 bits comes first so that no sign bits reach the
    // 32-bit result.
    largest = static_cast<epicsUInt32>(static_cast<epicsUInt16>(_mm_extract_epi16(vmax, 0) ^ 0x8000));
#endif
    for (; i < n; ++i) {
        total += p[i];
        if (p[i] > largest)
            largest = p[i];
    }
    sum = total;
    max = largest;
}

/* Sum of n contiguous pixels. */
inline epicsUInt32 sumPixels(const epicsUInt16 *p, size_t n)
{
    // The total fits 32 bits up to 65537 pixels of full scale; the callers here sum rows of frames
    // or ROIs, where the sliced ones are at most 1024 wide.
    epicsUInt32 sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += p[i];
    return sum;
}

/* Copies n pixels, n at most 262136, and returns how many of them are saturated (65535). */
size_t copyCountSaturated(epicsUInt16 *dst, const epicsUInt16 *src, size_t n)
{
    size_t i = 0, count = 0;
#ifdef __SSE2__
    // Each 16-bit lane counts at most n / 8 saturated pixels.
    const __m128i full = _mm_set1_epi16(-1);
    // The limit on n comes from these lanes: 262136 / 8 = 32767, the largest count a signed 16-bit
    // lane can hold when the pairs are added below.
    __m128i lanes = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), v);
        // An equal lane compares as -1, so subtracting the mask adds one for each saturated pixel.
        lanes = _mm_sub_epi16(lanes, _mm_cmpeq_epi16(v, full));
    }
    // Multiplying by 1 and adding neighbours widens the eight 16-bit counts to four 32-bit ones,
    // which the two folds then bring together.
    lanes = _mm_madd_epi16(lanes, _mm_set1_epi16(1));
    lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
    lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
    count = static_cast<size_t>(static_cast<epicsUInt32>(_mm_cvtsi128_si32(lanes)));
#endif
    for (; i < n; ++i) {
        dst[i] = src[i];
        count += src[i] == 0xFFFF;
    }
    return count;
}

/* roi[i] = roi[i] - bg[i], or 0 where the background is brighter. */
void subtractSaturated(epicsUInt16 *roi, const epicsUInt16 *bg, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    // The unsigned saturating subtraction stops at 0, as the scalar tail does: a pixel of 100 over
    // a background of 130 becomes 0, not 65506.
    for (; i + 8 <= n; i += 8) {
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(roi + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bg + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(roi + i), _mm_subs_epu16(r, b));
    }
#endif
    for (; i < n; ++i)
        roi[i] = bg[i] > roi[i] ? 0 : static_cast<epicsUInt16>(roi[i] - bg[i]);
}


#if defined(__SSE2__) && defined(__x86_64__)
/* Whether the processor runs AVX2 code (the library itself is built for SSE2). */
bool haveAvx2()
{
    // The processor is asked once, at the first call; later calls read the stored answer.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

/*
 * The column-window step of columnBrightness for the rows y0..y1 of a batch, eight
 * sampled columns per 256-bit lane group: as the SSE2 loop there, with the 32-bit
 * maximum in one instruction. Window sums stay below 2^31 (at most 32767 pixels).
 */
__attribute__((target("avx2"))) void windowColumnsAvx2(const epicsUInt16 *ring, size_t stride, size_t ringRows,
                                                       size_t firstSlot, size_t firstOldSlot, size_t y0, size_t y1,
                                                       size_t s, epicsUInt32 *sums, epicsUInt32 *maxima)
{
    // stride must be a multiple of 16, which the caller ensures by rounding up. Sums and maxima
    // are loaded and stored around each batch, because a window runs on from one batch into the
    // next.
    for (size_t k = 0; k < stride; k += 16) {
        __m256i *sum = reinterpret_cast<__m256i *>(sums + k);
        __m256i *max = reinterpret_cast<__m256i *>(maxima + k);
        __m256i s0 = _mm256_loadu_si256(sum), s1 = _mm256_loadu_si256(sum + 1);
        __m256i m0 = _mm256_loadu_si256(max), m1 = _mm256_loadu_si256(max + 1);
        // Both ring positions start again for each group of sixteen columns, since every group
        // walks the same rows.
        size_t slot = firstSlot, oldSlot = firstOldSlot;
        size_t y = y0;
        // Rows whose window is still filling: nothing leaves it.
        for (; y < y1 && y < s; ++y) {
            const __m128i *in = reinterpret_cast<const __m128i *>(ring + slot * stride + k);
            s0 = _mm256_add_epi32(s0, _mm256_cvtepu16_epi32(_mm_loadu_si128(in)));
            s1 = _mm256_add_epi32(s1, _mm256_cvtepu16_epi32(_mm_loadu_si128(in + 1)));
            m0 = _mm256_max_epi32(m0, s0);
            m1 = _mm256_max_epi32(m1, s1);
            slot = slot + 1 == ringRows ? 0 : slot + 1;
            // The old position moves on even while nothing leaves the window, so that it points at
            // row 0 when row s arrives.
            oldSlot = oldSlot + 1 == ringRows ? 0 : oldSlot + 1;
        }
        for (; y < y1; ++y) {
            const __m128i *in = reinterpret_cast<const __m128i *>(ring + slot * stride + k);
            const __m128i *out = reinterpret_cast<const __m128i *>(ring + oldSlot * stride + k);
            const __m256i d0 = _mm256_sub_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(in)),
                                                _mm256_cvtepu16_epi32(_mm_loadu_si128(out)));
            const __m256i d1 = _mm256_sub_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(in + 1)),
                                                _mm256_cvtepu16_epi32(_mm_loadu_si128(out + 1)));
            s0 = _mm256_add_epi32(s0, d0);
            s1 = _mm256_add_epi32(s1, d1);
            m0 = _mm256_max_epi32(m0, s0);
            m1 = _mm256_max_epi32(m1, s1);
            slot = slot + 1 == ringRows ? 0 : slot + 1;
            oldSlot = oldSlot + 1 == ringRows ? 0 : oldSlot + 1;
        }
        _mm256_storeu_si256(sum, s0);
        _mm256_storeu_si256(sum + 1, s1);
        _mm256_storeu_si256(max, m0);
        _mm256_storeu_si256(max + 1, m1);
    }
}

/* rowSumMax for processors with AVX2: sixteen pixels per step. */
__attribute__((target("avx2"))) void rowSumMaxAvx2(const epicsUInt16 *p, size_t n, epicsUInt32 &sum,
                                                   epicsUInt32 &max)
{
    size_t i = 0;
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc = zero, vmax = zero;
    for (; i + 16 <= n; i += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        // The unpacking works within each 128-bit half, so the lanes are not in pixel order. A sum
        // does not depend on that.
        acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_unpacklo_epi16(v, zero), _mm256_unpackhi_epi16(v, zero)));
        // AVX2 offers the unsigned 16-bit maximum, so the sign flip of the SSE2 version is not
        // needed.
        vmax = _mm256_max_epu16(vmax, v);
    }
    __m128i acc128 = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    acc128 = _mm_add_epi32(acc128, _mm_shuffle_epi32(acc128, _MM_SHUFFLE(1, 0, 3, 2)));
    acc128 = _mm_add_epi32(acc128, _mm_shuffle_epi32(acc128, _MM_SHUFFLE(2, 3, 0, 1)));
    __m128i max128 = _mm_max_epu16(_mm256_castsi256_si128(vmax), _mm256_extracti128_si256(vmax, 1));
    max128 = _mm_max_epu16(max128, _mm_shuffle_epi32(max128, _MM_SHUFFLE(1, 0, 3, 2)));
    max128 = _mm_max_epu16(max128, _mm_shuffle_epi32(max128, _MM_SHUFFLE(2, 3, 0, 1)));
    max128 = _mm_max_epu16(max128, _mm_shufflelo_epi16(max128, _MM_SHUFFLE(2, 3, 0, 1)));
    epicsUInt32 total = static_cast<epicsUInt32>(_mm_cvtsi128_si32(acc128));
    epicsUInt32 largest = static_cast<epicsUInt32>(_mm_extract_epi16(max128, 0));
    for (; i < n; ++i) {
        total += p[i];
        if (p[i] > largest)
            largest = p[i];
    }
    sum = total;
    max = largest;
}
#endif
} // namespace

// Expands to a chain of stream operands, so it can stand only behind a << in a log statement. The
// timer expression is evaluated three times.
#define SORAN_TIMER_STATS(timer) "(max=" << (timer).getMax() << ", min=" << (timer).getMin() << ", avg=" << (timer).getAverage() << ")"

// The extents start with minimum above maximum, which means empty: the first pixel sets both ends,
// and clearVisitMask skips them until then. _properties stays null until setProperties is called.
ImageProcessor::ImageProcessor()
    : _properties(nullptr), _roiSlices(0), _roiW(0), _roiH(0), _enableWaveforms(0), _roiErrorStatus(ROI_OK),
      _energyStatus(EP_OK), _charge(1.0), _fudge(0.0), _bunchEnergy(0.0), _visitMask{}, _roiX1(0), _roiX2(0),
      _roiY1(0), _roiY2(0), _seedX(0), _seedY(0), _findROITime(1, "findROI() execution time"),
      _saveROITime(1, "saveROI() execution time"), _segmentTime(1, "segment execution time"),
      _processTime(1, "process execution time"), _findPointsTime(1, "findPoints execution time"),
      _hasReference(false), _keepEnergies(false), _energyInput(ENERGY_INPUT_OK),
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
    // Gives each per-slice vector its first length. It must run before anything is analysed or
    // read, since the accessors fall back to slice 0 and need it to exist.
    setROISlices(20);
    // Rows of up to MAX_ROI_W pixels can then be copied into _imageRow without allocating.
    _imageRow.reserve(MAX_ROI_W);
}

// Keeps the pointer, not a copy: the object must stay alive while it is set, and a changed value
// counts from the next read. Null goes back to the defaults.
void ImageProcessor::setProperties(NDPluginSORANProperties *properties)
{
    _properties = properties;
}

/* ---------------------------------------------------------------------------------- */
/* Storage and accessors                                                              */

void ImageProcessor::allocROIArray()
{
    // On failure the method only logs and returns. saveROI later sees a capacity of 0 for a
    // missing ROI buffer and refuses the cut-out.
    if (!shapeImage(_roiArray, MAX_ROI_W, MAX_ROI_H) || !shapeImage(_roiArrayFull, MAX_ROI_W, MAX_ROI_H)) {
        SORAN_DP(flagGlobal, dpError) << "ERROR: Failed to allocate the ROI images of " << MAX_ROI_W << "x"
                                      << MAX_ROI_H << " pixels" << Log::dp;
        return;
    }
    // Starts the bookkeeping from a known state: with the whole image at 0 and an empty dirty
    // rectangle, the next clearFullImage has nothing to do.
    std::memset(_roiArrayFull.pData, 0, _roiArrayFull.dataSize);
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
    // Slice i of a reference covered another share of the ROI under the old count, so earlier
    // reference results cannot be compared with new frames. Setting the same count again keeps
    // them.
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
    // Zeroes the row profiles of the old slices as well as the new ones. The reset of _rowsInUse
    // further down depends on it.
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
    // States that no profile row holds anything but 0, so the next sliceROI has no leftover rows
    // to clear.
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

// These are the sizes of the last detection, with both set to 0 when a scan starts and filled in
// as the detection proceeds. They can differ from the dimensions of _roiArray when the cut-out was
// refused.
void ImageProcessor::getROISize(int &w, int &h)
{
    w = _roiW;
    h = _roiH;
}

NDArray *ImageProcessor::getROIArray()
{
    return &_roiArray;
}

// This is the working image itself, not a copy. If a caller gives it another buffer, width or
// size, clearFullImage notices the difference and clears the whole image instead of the last ROI.
NDArray *ImageProcessor::getROIArrayFull()
{
    return &_roiArrayFull;
}

// Any value is taken here. energyInput() judges it at the next process(), which skips the energies
// for a charge that is not finite or not above 0.
void ImageProcessor::setCharge(double charge)
{
    _charge = charge;
}

// Above 0, saveROI and subtractBackgroundROI also maintain the full-size image with the ROI at its
// frame position; otherwise that work is skipped.
void ImageProcessor::setEnableWaveforms(int enable)
{
    _enableWaveforms = enable;
}

// Both corners belong to the ROI: its width is bottomRight.x + 1 - topLeft.x, so corners at 10 and
// 19 mean 10 columns.
void ImageProcessor::getROIPoints(Point &topLeft, Point &bottomRight)
{
    topLeft = _topROI;
    bottomRight = _bottomROI;
}

// Returns the live vector: the next sliceROI overwrites it, and setROISlices may move its memory,
// so a reference's data pointer must not be kept across a change of count.
Waveform &ImageProcessor::getROIProfile()
{
    return _roiProjection;
}

// A number at or beyond the slice count gives slice 0 instead of reading past the vector, so the
// caller cannot tell from the result that it was out of range.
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

// process() sets this for each frame, with ROI_OK only if detection, cut-out, subtraction and
// slicing all succeeded. Skipped energies do not show here.
ROIStatus_t ImageProcessor::getROIStatus()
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

// Holds the sum of the last comparison that was made. A frame without a usable reference leaves it
// alone, so read it together with the energy status.
double ImageProcessor::getBunchEnergy()
{
    return _bunchEnergy;
}

// The methods in this class do not take this lock themselves. Callers that share the reference
// between threads hold it around their calls and pair it with unlockReference() on the same
// thread.
void ImageProcessor::lockReference()
{
    _refMutex.lock();
}

void ImageProcessor::unlockReference()
{
    _refMutex.unlock();
}

/* ---------------------------------------------------------------------------------- */
/* Line sums and the square average                                                   */

unsigned long ImageProcessor::sumRow(NDArray *pArray, unsigned int rowIndex)
{
    // Besides the sum, the row is left in _imageRow. A row outside the image gives 0 and leaves
    // _imageRow as it was.
    if (!isImage(pArray) || rowIndex >= heightOf(pArray))
        return 0;
    const size_t w = widthOf(pArray);
    const epicsUInt16 *row = pixelsOf(pArray) + rowIndex * w;
    _imageRow.assign(row, row + w);
    return sumPixels(row, w);
}

// Steps through the image by whole rows. Unlike sumRow it does not touch _imageRow.
unsigned long ImageProcessor::sumColumn(NDArray *pArray, unsigned int columnIndex)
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

// Returns not the whole row's sum but the largest sum of w / 10 adjacent pixels, so a short bright
// streak counts for more than a faint glow along the row. For a row of 1024 pixels the window is
// 102 wide.
unsigned long ImageProcessor::sumRow2(NDArray *pArray, unsigned int rowIndex)
{
    if (!isImage(pArray) || rowIndex >= heightOf(pArray))
        return 0;
    const size_t w = widthOf(pArray);
    if (w == 0)
        return 0;
    const epicsUInt16 *row = pixelsOf(pArray) + rowIndex * w;
    _imageRow.assign(row, row + w);
    return windowMaxRow(row, w);
}

// The same windowed maximum for a column: consecutive pixels lie one image width apart, so the
// strided scalar version is used.
unsigned long ImageProcessor::sumColumn2(NDArray *pArray, unsigned int columnIndex)
{
    if (!isImage(pArray) || columnIndex >= widthOf(pArray))
        return 0;
    return windowMaxGeneric(pixelsOf(pArray) + columnIndex, heightOf(pArray), widthOf(pArray));
}

unsigned long ImageProcessor::getSquareAverage(NDArray *pArray, unsigned int leftX, unsigned int topY,
                                               unsigned int size)
{
    if (!pArray || pArray->ndims != 2 || !pArray->pData) {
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
    // The rows are also copied into _imageRow one after the other, so the last row of the square
    // is what remains there.
    epicsUInt32 total = 0;
    for (unsigned int r = 0; r < size; ++r) {
        const epicsUInt16 *start = pixelsOf(pArray) + (topY + r) * w + leftX;
        _imageRow.assign(start, start + size);
        total += sumPixels(start, size);
    }
    // An empty square has no pixels to average: its average is 0.
    const epicsUInt32 area = size * size;
    // The division drops the fraction: four pixels of 10, 11, 12 and 14 add up to 47 and average
    // 11. A result of 0 can mean a dark square, an empty one or a refused one.
    const unsigned long average = area ? total / area : 0;
    SORAN_DP(flagBackground, dpInfo) << "INFO: average square intensity is " << average << Log::dp;
    return average;
}

/* ---------------------------------------------------------------------------------- */
/* ROI detection                                                                      */

/*
 * Brightness of the sampled columns into _lineBrightness, equal to sumColumn2 of each,
 * read in one row-major pass: batches of rows have their sampled pixels gathered into a
 * ring of compact rows, whose columns are then windowed sixteen at a time. The ring
 * keeps the window's length of rows before the batch for the pixels leaving it.
 */
void ImageProcessor::columnBrightness(NDArray *pArray, unsigned int start, unsigned int scanInterval,
                                      unsigned int numScans)
{
    // Lines that are not computed below, because they lie beyond the right edge or the image is
    // too low for a window, keep this 0.
    _lineBrightness.assign(numScans, 0);
    if (!isImage(pArray) || numScans == 0)
        return;
    const size_t w = widthOf(pArray), h = heightOf(pArray), s = h / 10;
    if (s == 0)
        return;
    // Computed in 64 bits so that an index beyond the 32-bit range is seen here instead of
    // wrapping back into the image.
    const uint64_t last = start + static_cast<uint64_t>(numScans - 1) * scanInterval;
    if (last > UINT32_MAX || s > maxSignedWindow || scanInterval == 0) {
        // Indexes that wrap around, very tall images: line by line.
        for (unsigned int k = 0; k < numScans; ++k)
            _lineBrightness[k] = static_cast<epicsUInt32>(sumColumn2(pArray, start + k * scanInterval));
        return;
    }
    // Lines at or beyond the right edge stay dark; the lines inside come first.
    size_t lines = 0;
    // Counts the sampled lines inside the image. With w = 100, start 5 and an interval of 10 it is
    // (99 - 5) / 10 + 1 = 10, the last line being column 95.
    if (start < w)
        lines = std::min<size_t>(numScans, (w - 1 - start) / scanInterval + 1);
    if (lines == 0)
        return;

    const size_t batch = 32;
    // Rounded up to a multiple of 16 so that the vector loops need no tail: 20 lines take 32
    // places per ring row.
    const size_t stride = (lines + 15) & ~static_cast<size_t>(15);
    // Room for the s rows that still have to leave the window and for the new batch, so that
    // gathering a batch does not overwrite a row still needed.
    const size_t ringRows = s + batch;
    // The scratch buffers grow but are not shrunk here, so frames of a size seen before cause no
    // allocation.
    if (_scanColumns.size() < ringRows * stride)
        _scanColumns.resize(ringRows * stride);
    if (_scanSums.size() < 2 * stride)
        _scanSums.resize(2 * stride);
    epicsUInt16 *ring = _scanColumns.data();
    epicsUInt32 *sums = _scanSums.data(), *maxima = sums + stride;
    // Sums and maxima run on from batch to batch and the buffer is reused between frames, so both
    // must start at 0 for every image.
    std::fill(sums, sums + 2 * stride, 0u);
    const epicsUInt16 *image = pixelsOf(pArray) + start;
    const size_t step = scanInterval;

    for (size_t y0 = 0; y0 < h; y0 += batch) {
        const size_t y1 = std::min(h, y0 + batch);
        // Ring slots of the batch's rows and of the rows leaving the window.
        const size_t firstSlot = y0 % ringRows, firstOldSlot = (y0 + ringRows - s % ringRows) % ringRows;
        // Traced for h = 1024: s is 102 and the ring has 134 rows. The batch at row 128 writes
        // from slot 128, and the first row leaving is in slot (128 + 134 - 102) % 134 = 26, which
        // holds row 26 = 128 - 102.
        for (size_t y = y0, slot = firstSlot; y < y1; ++y, slot = slot + 1 == ringRows ? 0 : slot + 1) {
            const epicsUInt16 *in = image + y * w;
            epicsUInt16 *out = ring + slot * stride;
            size_t k = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            // Four samples per store: the gather is bound by its stores otherwise.
            for (; k + 4 <= lines; k += 4, in += 4 * step) {
                // On a little-endian machine the lowest 16 bits are stored first, so in[0] lands
                // in out[k] and the other three samples follow in order.
                const uint64_t packed = static_cast<uint64_t>(in[0]) | static_cast<uint64_t>(in[step]) << 16 |
                                        static_cast<uint64_t>(in[2 * step]) << 32 |
                                        static_cast<uint64_t>(in[3 * step]) << 48;
                std::memcpy(out + k, &packed, sizeof packed);
            }
#endif
            for (; k < lines; ++k, in += step)
                out[k] = in[0];
            // The lanes from lines to stride are never reported: whatever they hold
            // (zeros, or samples of an earlier image) only feeds their own sums.
        }
#if defined(__SSE2__) && defined(__x86_64__)
        // The AVX2 version handles the whole batch, so the loops below are skipped for it.
        if (haveAvx2()) {
            windowColumnsAvx2(ring, stride, ringRows, firstSlot, firstOldSlot, y0, y1, s, sums, maxima);
            continue;
        }
#endif
#ifdef __SSE2__
        const __m128i zero = _mm_setzero_si128();
        // Columns are the outer loop and rows the inner one, so that the running sums of sixteen
        // columns stay in registers for the length of a batch.
        for (size_t k = 0; k < stride; k += 16) {
            __m128i *sum = reinterpret_cast<__m128i *>(sums + k);
            __m128i *max = reinterpret_cast<__m128i *>(maxima + k);
            __m128i s0 = _mm_loadu_si128(sum), s1 = _mm_loadu_si128(sum + 1);
            __m128i s2 = _mm_loadu_si128(sum + 2), s3 = _mm_loadu_si128(sum + 3);
            __m128i m0 = _mm_loadu_si128(max), m1 = _mm_loadu_si128(max + 1);
            __m128i m2 = _mm_loadu_si128(max + 2), m3 = _mm_loadu_si128(max + 3);
            size_t slot = firstSlot, oldSlot = firstOldSlot;
            for (size_t y = y0; y < y1; ++y) {
                const __m128i *in = reinterpret_cast<const __m128i *>(ring + slot * stride + k);
                const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
                __m128i a0 = _mm_unpacklo_epi16(a, zero), a1 = _mm_unpackhi_epi16(a, zero);
                __m128i b0 = _mm_unpacklo_epi16(b, zero), b1 = _mm_unpackhi_epi16(b, zero);
                // Until row s the window is still filling and nothing leaves it; the ring slot at
                // oldSlot holds no row of this window yet.
                if (y >= s) {
                    const __m128i *out = reinterpret_cast<const __m128i *>(ring + oldSlot * stride + k);
                    const __m128i c = _mm_loadu_si128(out), d = _mm_loadu_si128(out + 1);
                    a0 = _mm_sub_epi32(a0, _mm_unpacklo_epi16(c, zero));
                    a1 = _mm_sub_epi32(a1, _mm_unpackhi_epi16(c, zero));
                    b0 = _mm_sub_epi32(b0, _mm_unpacklo_epi16(d, zero));
                    b1 = _mm_sub_epi32(b1, _mm_unpackhi_epi16(d, zero));
                }
                s0 = _mm_add_epi32(s0, a0);
                s1 = _mm_add_epi32(s1, a1);
                s2 = _mm_add_epi32(s2, b0);
                s3 = _mm_add_epi32(s3, b1);
                // The maximum is taken for the filling rows too. Their partial sums only grow, so
                // they cannot exceed the first full window.
                m0 = max32(m0, s0);
                m1 = max32(m1, s1);
                m2 = max32(m2, s2);
                m3 = max32(m3, s3);
                slot = slot + 1 == ringRows ? 0 : slot + 1;
                oldSlot = oldSlot + 1 == ringRows ? 0 : oldSlot + 1;
            }
            _mm_storeu_si128(sum, s0);
            _mm_storeu_si128(sum + 1, s1);
            _mm_storeu_si128(sum + 2, s2);
            _mm_storeu_si128(sum + 3, s3);
            _mm_storeu_si128(max, m0);
            _mm_storeu_si128(max + 1, m1);
            _mm_storeu_si128(max + 2, m2);
            _mm_storeu_si128(max + 3, m3);
        }
#else
        // Plain version for processors without SSE2. It stops at lines, because without vectors
        // the padding up to stride need not be summed.
        for (size_t y = y0, slot = firstSlot, oldSlot = firstOldSlot; y < y1;
             ++y, slot = slot + 1 == ringRows ? 0 : slot + 1, oldSlot = oldSlot + 1 == ringRows ? 0 : oldSlot + 1) {
            const epicsUInt16 *in = ring + slot * stride;
            const epicsUInt16 *out = y >= s ? ring + oldSlot * stride : nullptr;
            for (size_t k = 0; k < lines; ++k) {
                sums[k] += in[k];
                if (out)
                    sums[k] -= out[k];
                if (sums[k] > maxima[k])
                    maxima[k] = sums[k];
            }
        }
#endif
    }
    // Copies the lines inside the image only; the entries behind them stay 0.
    std::copy(maxima, maxima + lines, _lineBrightness.begin());
}

/*
 * The brightest sampled row and its brightness (the first of equals), as sumRow2 would
 * find them, without windowing every row: a row's window sum is bounded by its total
 * and by s times its largest pixel, and rows are windowed in falling order of that
 * bound until no remaining row can beat the best one. Leaves the last sampled row in
 * _imageRow, as sumRow2 on every sampled row does.
 */
bool ImageProcessor::brightestRow(NDArray *pArray, unsigned int start, unsigned int scanInterval,
                                  unsigned int numScans, epicsUInt32 &brightness, unsigned int &line)
{
    if (!isImage(pArray) || numScans == 0)
        return false;
    const size_t w = widthOf(pArray), h = heightOf(pArray), s = w / 10;
    const uint64_t last = start + static_cast<uint64_t>(numScans - 1) * scanInterval;
    size_t lines = 0;
    if (last <= UINT32_MAX && start < h)
        lines = scanInterval == 0 ? numScans : std::min<size_t>(numScans, (h - 1 - start) / scanInterval + 1);
    // These cases go through sumRow2 line by line: no sampled row inside the image, an empty
    // window, rows too long for the 32-bit total or the signed window, or indexes that wrap
    // around.
    if (lines == 0 || s == 0 || w >= 65537 || s > maxSignedWindow || last > UINT32_MAX) {
        // Nothing to bound (or sums that may wrap): every line as sumRow2 takes it.
        epicsUInt32 best = 0;
        for (unsigned int k = 0; k < numScans; ++k) {
            const unsigned int i = start + k * scanInterval;
            const epicsUInt32 b = static_cast<epicsUInt32>(sumRow2(pArray, i));
            // Strictly greater keeps the first of equally bright rows. If all rows are dark, line
            // is not written and the method returns false.
            if (b > best) {
                best = b;
                line = i;
            }
        }
        brightness = best;
        return best > 0;
    }

    const epicsUInt16 *image = pixelsOf(pArray);
    _rowBound.resize(lines);
    _rowOrder.resize(lines);
    for (size_t k = 0; k < lines; ++k) {
        epicsUInt32 total, largest;
#if defined(__SSE2__) && defined(__x86_64__)
        if (haveAvx2())
            rowSumMaxAvx2(image + (start + k * scanInterval) * w, w, total, largest);
        else
#endif
            rowSumMax(image + (start + k * scanInterval) * w, w, total, largest);
        // Both terms limit the window sum from above. With s = 102 and a total of 5000, a largest
        // pixel of 40 gives the bound 4080, while one of 60 would allow 6120 and the total
        // decides.
        _rowBound[k] = static_cast<epicsUInt32>(std::min<uint64_t>(total, static_cast<uint64_t>(largest) * s));
        _rowOrder[k] = static_cast<unsigned int>(k);
    }
    // Equal bounds are ordered by row, so that the loop below can stop at a tie as soon as a later
    // row can no longer win.
    std::sort(_rowOrder.begin(), _rowOrder.end(), [this](unsigned int a, unsigned int b) {
        return _rowBound[a] != _rowBound[b] ? _rowBound[a] > _rowBound[b] : a < b;
    });
    epicsUInt32 best = 0;
    size_t bestK = SIZE_MAX;
    for (unsigned int k : _rowOrder) {
        const epicsUInt32 bound = _rowBound[k];
        // The bounds only fall from here, so no later row can do better. Traced for bounds 900,
        // 700 and 500: if the first row reaches 650, the second is still windowed because 700 is
        // larger; if that gives 600, the bound of 500 ends the search.
        if (bound == 0 || bound < best || (bound == best && k > bestK))
            break;
        const epicsUInt32 b = windowMaxRow(image + (start + k * scanInterval) * w, w);
        // Rows are visited by bound rather than by position, so a tie must go to the smaller index
        // to give the row a scan from the top would find.
        if (b > best || (b == best && k < bestK)) {
            best = b;
            bestK = k;
        }
    }
    const epicsUInt16 *lastRow = image + (start + (lines - 1) * scanInterval) * w;
    _imageRow.assign(lastRow, lastRow + w);
    // Nothing but dark rows: the caller's brightness and line keep the values they had.
    if (best == 0)
        return false;
    brightness = best;
    line = static_cast<unsigned int>(start + bestK * scanInterval);
    return true;
}

bool ImageProcessor::brightestLine(NDArray *pArray, unsigned int start, unsigned int scanInterval,
                                   unsigned int numScans, bool isColumn, bool logEach, epicsUInt32 &brightness,
                                   unsigned int &line)
{
    // The quick search does not learn the brightness of every row. When each line is to be logged,
    // the loop below windows all of them instead.
    if (!isColumn && !logEach)
        return brightestRow(pArray, start, scanInterval, numScans, brightness, line);
    // All columns are computed in one pass beforehand, and the loop then only looks them up.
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

bool ImageProcessor::scanMax(NDArray *pArray, unsigned int start, unsigned int scanInterval, unsigned int numScans,
                             Point &before, Point &after, bool isColumn)
{
    // The extent of the axis being searched: the width when columns are compared, the height for
    // rows. The upper end of the band is limited to it.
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
    // Each scan sets one coordinate of the seed, so the segmentation needs both scans to have
    // succeeded for the same frame.
    if (isColumn)
        _seedX = static_cast<int>(m);
    else
        _seedY = static_cast<int>(m);
    SORAN_DP(flagCrop, dpInfo) << "INFO: Line with max intensity of " << largest << " found at " << m << Log::dp;
    return true;
}

bool ImageProcessor::findCoarseROIPoints(NDArray *pArray, unsigned int scanInterval, Point &before, Point &after,
                                         bool isColumn)
{
    _roiW = 0;
    _roiH = 0;
    const unsigned int n = static_cast<unsigned int>(isColumn ? widthOf(pArray) : heightOf(pArray));
    // On failure the caller gets -1 for both points, which no successful scan can be mistaken for
    // once the negative check in findROIPoints has run.
    before.x = before.y = -1;
    before.intensity = 0;
    after = before;
    // An interval of 0 samples nothing, so the scan fails.
    unsigned int numScans = 0, start = 0;
    if (scanInterval > 0) {
        // Example for an even count: n = 1024 with an interval of 100 gives 10 scans and a
        // remainder of 24, so they start at 12. For an odd count, n = 1000 with 200 gives 5 scans
        // starting at 500 - 400 = 100, the middle one on 500.
        numScans = n / scanInterval;
        const unsigned int r = n % scanInterval;
        // Symmetric placement: an odd count puts its middle line on line n / 2.
        start = numScans % 2 == 0 ? r / 2 : n / 2 - (numScans / 2) * scanInterval;
    }
    SORAN_DP(flagCrop, dpInfo) << "INFO: Scanning starting at pixel " << start << ", num scans=" << numScans
                               << Log::dp;
    return scanMax(pArray, start, scanInterval, numScans, before, after, isColumn);
}

bool ImageProcessor::findROIPoints(NDArray *pArray, unsigned int scanInterval, Point &before, Point &after,
                                   bool isColumn, bool)
{
    if (!findCoarseROIPoints(pArray, scanInterval, before, after, isColumn)) {
        _roiErrorStatus = ROI_FAIL_CROP;
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to find before point, giving up." << Log::dp;
        return false;
    }
    // Both corners are reset and only the scanned axis is filled, so after the row scan the column
    // limits are gone from the members. findROI restores them from its own copies.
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
    // scanMax writes the same value into x and y, so testing x covers the row scan too. A
    // brightest line within half an interval of the left or top edge ends here, and findROI sets
    // the error code.
    if (before.x < 0 || after.x < 0) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Invalid points before=" << before.x << ", after=" << after.x
                                    << Log::dp;
        return false;
    }
    return true;
}

bool ImageProcessor::findROI(NDArray *pArray, ImageProcessor *refProcessor, bool isReference,
                             NDArray *backgroundArray)
{
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    // Negative intervals become huge unsigned ones, which sample nothing.
    return findROI(pArray, static_cast<unsigned int>(properties._scanIntervalX),
                   static_cast<unsigned int>(properties._scanIntervalY), refProcessor, isReference, backgroundArray);
}

bool ImageProcessor::findROI(NDArray *pArray, unsigned int scanIntervalX, unsigned int scanIntervalY,
                             ImageProcessor *, bool isReference, NDArray *backgroundArray)
{
    _findROITime.start();
    _findPointsTime.start();
    Point scanXLeft, scanXRight, scanYTop, scanYBottom;
    // The row scan runs only if the column scan succeeded. Both outcomes of a failure, no bright
    // line or a band starting before the edge, get the same code.
    if (!findROIPoints(pArray, scanIntervalX, scanXLeft, scanXRight, true, isReference) ||
        !findROIPoints(pArray, scanIntervalY, scanYTop, scanYBottom, false, isReference)) {
        _roiErrorStatus = ROI_FAIL_CROP;
        _findROITime.end();
        _findPointsTime.clear();
        SORAN_DP(flagTime, dpInfo) << "INFO: findROI ERROR " << SORAN_TIMER_STATS(_findROITime) << Log::dp;
        return false;
    }
    // Joins the two scans: the second one has overwritten what the first left in the corners. This
    // coarse box is provisional, as a successful segmentation replaces it.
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
    // Works from _seedX and _seedY, not from the coarse box, and sets its own error codes. They
    // are not overwritten here.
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

/* ---------------------------------------------------------------------------------- */
/* Segmentation                                                                       */

double ImageProcessor::frameNoise(NDArray *pArray, NDArray *backgroundArray)
{
    // The estimate depends on the frame and background alone, so a second seed of the same frame
    // reuses it. process() clears the flag for each new frame.
    if (_noiseKnown)
        return _noise;
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    const epicsUInt16 *image = pixelsOf(pArray), *background = pixelsOf(backgroundArray);
    // At most 1024 pairs: 16-bit counts.
    epicsUInt16 *histogram = _noiseHistogram.data();
    // The histogram is a member that is reused, so the counts of the previous frame must go first.
    std::fill(_noiseHistogram.begin(), _noiseHistogram.end(), static_cast<epicsUInt16>(0));
    // Narrow frames give one run over the whole row.
    const size_t runs = w >= noiseRuns * noiseRunPixels ? noiseRuns : 1;
    // Four runs of 17 pixels need 68 columns; a narrower frame is read as one run over its full
    // width. A frame one pixel wide has no pairs at all.
    const size_t runLength = runs > 1 ? noiseRunPixels : w;
    const size_t rows = std::min(noiseRows, h);
    size_t pairs = 0;
    for (size_t i = 0; i < rows; ++i) {
        // Takes the middle of each of the equal bands: for 1024 rows and 16 bands these are rows
        // 32, 96 and so on up to 992.
        const size_t y = (2 * i + 1) * h / (2 * rows);
        const epicsUInt16 *in = image + y * w, *bg = background + y * w;
        for (size_t j = 0; j < runs && runLength >= 2; ++j) {
            // The runs are centred in the same way: for 1024 columns they lie around 128, 384, 640
            // and 896, the first one starting at 120. The start is then limited so that a run
            // stays inside the row.
            const size_t centre = (2 * j + 1) * w / (2 * runs);
            const size_t x0 = std::min(centre >= runLength / 2 ? centre - runLength / 2 : 0, w - runLength);
            int previous = static_cast<int>(in[x0]) - static_cast<int>(bg[x0]);
            for (size_t x = x0 + 1; x < x0 + runLength; ++x) {
                // Two subtractions remove what is not noise: the background takes out the fixed
                // pattern, and the difference of neighbours takes out light that changes slowly
                // along the row.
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
        // Traced for 1024 pairs, half being 512: if 300 differences lie below bin 3 and 400 in it,
        // the fraction is 212 / 400 = 0.53 and the median 3 - 0.5 + 0.53 = 3.03. Divided by 0.954,
        // that is a noise of about 3.18.
        if (below + count >= half && count > 0) {
            const double fraction = (half - below) / count;
            median = v == 0 ? 0.5 * fraction : static_cast<double>(v) - 0.5 + fraction;
            break;
        }
        below += count;
    }
    // The lower limit also covers a frame without pairs, whose median is 0, and keeps the division
    // by the noise in seedSignalToNoise defined.
    _noise = std::max(minimumNoise, median / medianPairDifference);
    _noiseKnown = true;
    return _noise;
}

// Frame and background must have the same size, because one index is used for both. segmentBeam
// calls segment first, which checks that.
double ImageProcessor::seedSignalToNoise(NDArray *pArray, NDArray *backgroundArray, int x, int y)
{
    const int w = static_cast<int>(widthOf(pArray)), h = static_cast<int>(heightOf(pArray));
    // The square runs from 4 pixels before the seed to 3 after it, 8 in all, and is cut at the
    // frame's edges: at x = 0 only columns 0 to 3 remain.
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
    // A seed so far outside that no pixel remains has no signal, and the mean below must not be
    // divided by 0.
    if (pixels == 0)
        return 0.0;
    const double mean = static_cast<double>(sum) / pixels;
    // Averaging N pixels of independent noise lowers the noise by the root of N. For 64 pixels
    // with a mean of 5 counts and a noise of 2 the ratio is 5 * 8 / 2 = 20.
    return mean * std::sqrt(static_cast<double>(pixels)) / frameNoise(pArray, backgroundArray);
}

// Grows a region from the scanned seed and judges it. If it is degenerate, one more attempt starts
// from the brightest pixel of the seed's column; if that fails too, the last verdict decides the
// error code. There is no third attempt.
bool ImageProcessor::segmentBeam(NDArray *pArray, bool isReference, NDArray *backgroundArray)
{
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    const double minimum = properties._minSignalToNoise;
    // What is wrong with the region last grown, if anything.
    enum Verdict { regionOK, noBeam, seedAlone, tooNarrow };
    // The verdicts are ranked: missing beam is reported before a lone seed, and that before a
    // narrow ROI. Signal and noise are stored in members here, so they describe the last seed
    // judged even when the frame fails.
    auto judge = [&]() {
        _signalToNoise = seedSignalToNoise(pArray, backgroundArray, _seedX, _seedY);
        SORAN_DP(flagCrop, dpInfo) << "INFO: Beam at seed x=" << _seedX << ", y=" << _seedY
                                   << ": signal-to-noise ratio " << _signalToNoise << ", noise " << _noise
                                   << Log::dp;
        // Not a number switches the test off, as 0 does.
        if (minimum > 0 && _signalToNoise < minimum)
            return noBeam;
        // _regionPixels counts the lattice pixels that reached the threshold. It is 0 when the
        // seed itself did not, and 1 when none of its neighbours joined it.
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

    // Runs before judge on purpose: it checks the size and type of the background that the
    // signal-to-noise ratio then reads. If it refuses, its error code stands.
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
    // Starting at 0 means that only a pixel brighter than its background qualifies. If the column
    // has none, bestY stays -1 and there is no second attempt.
    int best = 0, bestY = -1;
    for (size_t y = 0; y < h; ++y) {
        const int d = static_cast<int>(image[y * w]) - static_cast<int>(background[y * w]);
        if (d > best) {
            best = d;
            bestY = static_cast<int>(y);
        }
    }
    // The same seed would grow the same region again, so the attempt is made only from another
    // row.
    if (bestY >= 0 && bestY != _seedY) {
        SORAN_DP(flagCrop, dpInfo) << "INFO: Region from the seed at x=" << _seedX << ", y=" << _seedY << " is degenerate ("
                                   << why(verdict) << "), segmenting again from the brightest pixel of column "
                                   << _seedX << " at y=" << bestY << Log::dp;
        // Replaces the row found by the scan for good: the log and the signal-to-noise ratio refer
        // to the new seed from here on.
        _seedY = bestY;
        // A seed without beam grows no region worth having.
        _signalToNoise = seedSignalToNoise(pArray, backgroundArray, _seedX, _seedY);
        if (minimum > 0 && _signalToNoise < minimum) {
            verdict = noBeam;
        } else {
            // Starts the region afresh: segment clears the marks, the pixel count and the box of
            // the first attempt.
            if (!segment(pArray, _seedX, _seedY, isReference, backgroundArray))
                return false;
            verdict = judge();
            if (verdict == regionOK)
                return true;
        }
    }
    // No beam and a lone seed share ROI_FAIL_SEGMENT and differ in the log only; an ROI narrower
    // than the slice count has a code of its own.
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

void ImageProcessor::clearVisitMask()
{
    // Only the lattice columns the last fill examined can hold non-zero bytes (they lie 4
    // apart, starting at _maskMinX).
    if (_maskMaxX >= _maskMinX) {
        // The mask is indexed by column first, so the pixels of one column are contiguous and each
        // memset clears a run of rows.
        const size_t length = static_cast<size_t>(_maskMaxY - _maskMinY + 1);
        for (int x = _maskMinX; x <= _maskMaxX; x += 4)
            std::memset(&_visitMask[x][_maskMinY], 0, length);
    }
    // Marks the extent as empty, so that calling this twice in a row clears nothing the second
    // time.
    _maskMinX = _maskMinY = INT_MAX;
    _maskMaxX = _maskMaxY = INT_MIN;
    // The compact mask is stored row by row, so here a memset covers a run of columns. Its limits
    // are kept in lattice units with the border included.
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
void ImageProcessor::prefetchLattice(NDArray *pArray, NDArray *backgroundArray, int x, int y, int maxW, int maxH)
{
    const int64_t w = static_cast<int64_t>(widthOf(pArray)), h = static_cast<int64_t>(heightOf(pArray));
    // One lattice step is added to the growth limits, because pixels just beyond them can be read
    // too. Negative limits count as 0.
    const int64_t reachX = std::max<int64_t>(maxW, 0) + 4, reachY = std::max<int64_t>(maxH, 0) + 4;
    const int64_t x0 = std::max<int64_t>(0, x - reachX), x1 = std::min<int64_t>(w - 1, x + reachX);
    // Going up in multiples of 4 stays on the seed's lattice rows: for y = 101 and a reach of 24
    // the first row is 77, and both leave remainder 1.
    const int64_t y0 = y - std::min<int64_t>(y, reachY) / 4 * 4, y1 = std::min<int64_t>(h - 1, y + reachY);
    const int64_t bytesPerRow = (x1 - x0 + 1) * static_cast<int64_t>(sizeof(epicsUInt16));
    // Limits the request to about 256 KB for both images together. For reaches of 204 around a
    // seed well inside the frame it is 102 * 818 * 2 = 166872 bytes, so that window is still
    // requested.
    if (bytesPerRow <= 0 || (y1 - y0) / 4 * bytesPerRow * 2 > 256 * 1024)
        return;
    const char *image = static_cast<const char *>(pArray->pData);
    const char *background = static_cast<const char *>(backgroundArray->pData);
    for (int64_t row = y0; row <= y1; row += 4) {
        const int64_t first = (row * w + x0) * static_cast<int64_t>(sizeof(epicsUInt16));
        // Advances by 64 bytes. The one extra step, held at the row's last byte, covers a row that
        // begins in the middle of a cache line and so ends in one more.
        for (int64_t offset = 0; offset < bytesPerRow + 64; offset += 64) {
            const int64_t at = first + std::min(offset, bytesPerRow - 1);
            __builtin_prefetch(image + at);
            __builtin_prefetch(background + at);
        }
    }
}

// Decides whether a pixel joins the region and, if so, widens the region's box. The fill reads
// that box straight afterwards for its growth limits. The coordinates must lie inside the image,
// and the background must have its size.
bool ImageProcessor::eval(NDArray *pArray, int x, int y, unsigned short threshold, bool, NDArray *backgroundArray)
{
    if (!backgroundArray)
        return false;
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    const size_t index = static_cast<size_t>(y) * w + static_cast<size_t>(x);
    const epicsUInt16 intensity = pixelsOf(pArray)[index];
    const epicsUInt16 background = pixelsOf(backgroundArray)[index];
    // The pixels are unsigned, so a pixel darker than its background has to be set to 0
    // explicitly; the difference would otherwise wrap to a bright value.
    const epicsUInt16 beam = intensity >= background ? static_cast<epicsUInt16>(intensity - background) : 0;
    SORAN_DP(flagCrop, dpInfo) << "INFO: Visiting x=" << x << ", y=" << y << " int=" << intensity
                               << ", backint=" << background << ", beamInt=" << beam << ", thres=" << threshold
                               << Log::dp;
    // The comparison admits equality, so a threshold of 0 accepts any pixel, even one at or below
    // the background.
    if (beam < threshold)
        return false;
    // Overwrites the 150 that the fill wrote for an examined pixel, so the mask tells accepted
    // pixels from merely examined ones.
    _visitMask[x][y] = 250;
    ++_regionPixels;
    // The box starts as the seed alone, with both limits equal, so a pixel can widen one side of
    // an axis at most and one branch is enough.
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

bool ImageProcessor::segment(NDArray *pArray, int x, int y, bool isReference, NDArray *backgroundArray)
{
    if (!backgroundArray)
        return false;
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    const size_t bgW = widthOf(backgroundArray), bgH = heightOf(backgroundArray);
    // The background is read at the frame's own indexes, so equal dimensions are required, not
    // merely enough pixels.
    if (bgW != w || bgH != h) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to segment, invalid background image is " << w << "x" << h
                                    << " bg is " << bgW << "x" << bgH << Log::dp;
        _roiErrorStatus = ROI_INVALID_BACKGROUND;
        return false;
    }
    if (!isImage(backgroundArray) || backgroundArray->dataType != NDUInt16 || !holdsPixels(backgroundArray)) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to segment, background image is not a 2-D 16-bit image with "
                                    << "data (ndims=" << backgroundArray->ndims
                                    << ", dataType=" << static_cast<int>(backgroundArray->dataType) << ")" << Log::dp;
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
    // The seed comes from scans that ran before, but it is checked here because both masks are
    // written at its position without a further test.
    if (!isImage(pArray) || x < 0 || y < 0 || static_cast<size_t>(x) >= w || static_cast<size_t>(y) >= h) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to segment, seed at x=" << x << ", y=" << y
                                    << " lies outside the image of " << w << "x" << h << Log::dp;
        _roiErrorStatus = ROI_FAIL_SEGMENT;
        return false;
    }

    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    const int r = properties._averageRegion;
    epicsUInt32 avgBack = 0, avgImg = 0;
    if (r >= 0) {
        // The square ends at the seed: for r = 4 and a seed at (100, 200) it covers columns 96 to
        // 100 and rows 196 to 200. Near the left or top edge the start becomes a huge unsigned
        // number, which getSquareAverage refuses with 0.
        const unsigned int left = static_cast<unsigned int>(x - r), top = static_cast<unsigned int>(y - r);
        const unsigned int size = static_cast<unsigned int>(r) + 1;
        avgBack = static_cast<epicsUInt32>(getSquareAverage(backgroundArray, left, top, size));
        avgImg = static_cast<epicsUInt32>(getSquareAverage(pArray, left, top, size));
    } else {
        SORAN_DP(flagBackground, dpWarn) << "WARN: Seed averaging reach " << r
                                         << " is negative: the square is empty, average 0" << Log::dp;
    }
    // The background is taken off only where the frame is brighter. Otherwise the frame's average
    // is used as it is, which avoids an unsigned wrap-around.
    const epicsUInt16 average = static_cast<epicsUInt16>(avgBack < avgImg ? avgImg - avgBack : avgImg);
    // Signed 32-bit product with wrap-around, division toward zero, low 16 bits kept.
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(average) *
                                                 static_cast<uint32_t>(properties._averagePercent));
    // The threshold is a percentage of the seed's brightness: an average of 200 with 30 percent
    // gives 6000 / 100 = 60 counts above the background.
    const unsigned short threshold = static_cast<unsigned short>(product / 100);
    SORAN_DP(flagCrop, dpInfo) << "INFO: Average intensity around seed is " << avgImg << " background is "
                               << avgBack << ", thres=" << threshold << Log::dp;
    SORAN_DP(flagCrop, dpInfo) << "INFO: Segment starting with seed at x=" << x << ", y=" << y
                               << ", thres=" << threshold << Log::dp;

    // Needs the extents of the previous fill, which tell it what to clear, so it must run before
    // this fill records new ones.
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
    // x0 and y0 are the seed's remainders by 4 and fix the lattice for this fill. A seed at x =
    // 101 gives x0 = 1 and lattice column (101 - 1) / 4 = 25, and only columns with remainder 1
    // are visited.
    unsigned char *lattice = _lattice.data();
    // Every lattice pixel is accepted at most once and then pushes at most 8 neighbours,
    // so the stack never holds more than 8 per lattice pixel of the image, plus the seed
    // and the slots written ahead of the top. Sized once per image size: the fill itself
    // never allocates, whatever the image holds.
    const size_t latticePixels = ((w + 3) / 4) * ((h + 3) / 4);
    // For 1024 x 1024 pixels there are 256 * 256 = 65536 lattice pixels, hence 524304 entries.
    if (_segmentationStack.size() < 8 * latticePixels + 16)
        _segmentationStack.resize(8 * latticePixels + 16, Pixel(0, 0));
    Pixel *stack = _segmentationStack.data();
    size_t depth = 0;
    stack[depth++] = Pixel(x, y);
    while (depth > 0) {
        const Pixel p = stack[--depth];
        // Converts the pixel to lattice coordinates; the added 1 in the cell address skips the
        // border row and column.
        const int lx = (p.x - x0) >> 2, ly = (p.y - y0) >> 2;
        unsigned char *cell = lattice + (ly + 1) * latticeStride + (lx + 1);
        // Several neighbours can push the same pixel before it is examined. The first copy popped
        // handles it and the others end here, which also makes the loop finish.
        if (*cell != 0)
            continue;
        *cell = 1;
        _visitMask[p.x][p.y] = 150;
        // The extents cover examined pixels, not just accepted ones, because rejected pixels carry
        // a mark that has to be cleared as well.
        _latticeMinX = std::min(_latticeMinX, lx + 1);
        _latticeMaxX = std::max(_latticeMaxX, lx + 1);
        _latticeMinY = std::min(_latticeMinY, ly + 1);
        _latticeMaxY = std::max(_latticeMaxY, ly + 1);
        // A rejected pixel pushes no neighbours, so the region ends there. It stays marked and is
        // not evaluated again.
        if (!eval(pArray, p.x, p.y, threshold, isReference, backgroundArray))
            continue;
        // Column 0 and row 0 are never entered; a move is checked against the growth
        // limit of each axis it moves along (the box as this pixel's eval left it).
        const int left = p.x - 4, right = p.x + 4, up = p.y - 4, down = p.y + 4;
        // The single & evaluates both sides and so avoids a branch. With the box's right edge at
        // 120 and a limit of 100, a move to column 24 is allowed since 96 is below 100, but one to
        // column 20 is not.
        const int xLeft = (left > 0) & (_roiX2 - left < maxW);
        const int xStay = p.x > 0;
        const int xRight = (right < width) & (right - _roiX1 < maxW);
        const int yUp = (up > 0) & (_roiY2 - up < maxH);
        const int yStay = p.y > 0;
        const int yDown = (down < height) & (down - _roiY1 < maxH);
        // In this order; the last pushed (the one above) is examined first. A neighbour
        // examined already would be skipped when popped, so it is not pushed.
        const int s = latticeStride;
        // The slot is written whether or not the neighbour counts, and depth moves on only if it
        // does; a rejected neighbour is overwritten by the next one. The border of the compact
        // mask keeps the cell[...] reads inside the array for pixels at the edge.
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

    // Adds the configured margins to the box and cuts the result at the frame. In a frame 1024
    // wide, a box from 40 to 1000 with a margin of 50 becomes -10 to 1050 and then 0 to 1023.
    const int left = sub32(_roiX1, properties._extraX);
    const int top = sub32(_roiY1, properties._extraY);
    const int right = add32(_roiX2, properties._extraX);
    const int bottom = add32(_roiY2, properties._extraY);
    _topROI.x = left < 0 ? 0 : left;
    _topROI.y = top < 0 ? 0 : top;
    _bottomROI.x = right < width ? right : width - 1;
    _bottomROI.y = bottom < height ? bottom : height - 1;
    // Both corners are inclusive, hence the added 1. Negative margins can bring this to 0 or
    // below, which segmentBeam lets pass and saveROI refuses.
    _roiW = sub32(add32(_bottomROI.x, 1), _topROI.x);
    _roiH = sub32(add32(_bottomROI.y, 1), _topROI.y);
    return true;
}

/* ---------------------------------------------------------------------------------- */
/* ROI extraction and background subtraction                                          */

void ImageProcessor::clearFullImage()
{
    if (!_roiArrayFull.pData)
        return;
    // An image put into _roiArrayFull from outside (through getROIArrayFull) is not
    // known to the dirty-rectangle bookkeeping: clear all of it then.
    if (_fullDirtyAll || _roiArrayFull.pData != _fullTrackedData || _roiArrayFull.dims[0].size != _fullTrackedW ||
        _roiArrayFull.dataSize != _fullTrackedSize) {
        std::memset(_roiArrayFull.pData, 0, _roiArrayFull.dataSize);
    } else if (_fullDirtyW > 0) {
        // Only the last ROI copied in can be non-zero.
        epicsUInt16 *full = static_cast<epicsUInt16 *>(_roiArrayFull.pData);
        const size_t fullW = _roiArrayFull.dims[0].size;
        for (size_t r = 0; r < _fullDirtyH; ++r)
            std::memset(full + (_fullDirtyY + r) * fullW + _fullDirtyX, 0, _fullDirtyW * sizeof(epicsUInt16));
    }
    // The image is now all 0, so the rectangle is empty, and the buffer's identity is recorded
    // anew in case it had been exchanged.
    _fullDirtyAll = false;
    _fullDirtyW = _fullDirtyH = 0;
    trackFullImage();
}

// Buffer address, width and size together identify the image the dirty rectangle refers to. If any
// of them differs later, the rectangle is no longer trusted to describe the contents.
void ImageProcessor::trackFullImage()
{
    _fullTrackedData = _roiArrayFull.pData;
    _fullTrackedW = _roiArrayFull.dims[0].size;
    _fullTrackedSize = _roiArrayFull.dataSize;
}

// The loading and saving methods pass whatever array they filled, and any array but the
// processor's own full image is ignored. For that one the whole image counts as dirty and
// reference results lapse.
void ImageProcessor::markFullImageReplaced(NDArray *pArray)
{
    // A new reference image: the analysis of the old one no longer describes it.
    if (pArray == &_roiArrayFull) {
        _fullDirtyAll = true;
        _hasReference = false;
        _referencesAnalysed = false;
    }
}

/* Whether the ROI, at its frame position, lies inside _roiArrayFull; logs why not. */
bool ImageProcessor::fullImageHolds(const char *step)
{
    // The signs are tested before the corners are converted to unsigned values, so the sums below
    // them are those of real positions. A misfit affects the full image only; the callers carry on
    // with the ROI itself.
    const size_t roiW = _roiArray.dims[0].size, roiH = _roiArray.dims[1].size;
    const size_t fullW = _roiArrayFull.dims[0].size, fullH = _roiArrayFull.dims[1].size;
    if (isImage(&_roiArrayFull) && holdsPixels(&_roiArrayFull) && _topROI.x >= 0 && _topROI.y >= 0 &&
        static_cast<size_t>(_topROI.x) + roiW <= fullW && static_cast<size_t>(_topROI.y) + roiH <= fullH)
        return true;
    SORAN_DP(flagCrop, dpError) << "ERROR: Failed to copy ROI into the full ROI image in " << step << ", ROI at ["
                                << _topROI.x << ", " << _topROI.y << "] of " << roiW << "x" << roiH
                                << " does not fit into " << fullW << "x" << fullH << Log::dp;
    return false;
}

bool ImageProcessor::saveROI(NDArray *pArray, bool)
{
    if (!pArray || pArray->ndims != 2)
        return false;
    // Reset before the checks, so that a refused ROI does not report the saturated pixels of the
    // frame before.
    _saturatedPixels = 0;
    _saveROITime.start();
    if (_enableWaveforms > 0)
        clearFullImage();
    const int width = sub32(add32(_bottomROI.x, 1), _topROI.x);
    const int height = sub32(add32(_bottomROI.y, 1), _topROI.y);
    // One unsigned comparison covers both ends: a width of 0 or less turns into a huge number, and
    // 1025 gives 1024, while 1 to 1024 pass.
    if (static_cast<unsigned int>(width) - 1u > 1023u) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to save ROI, invalid ROI row size of "
                                    << static_cast<unsigned int>(width) << Log::dp;
        _saveROITime.clear();
        return false;
    }
    // A height of 0 is let through and gives an empty ROI. process() has already refused frames
    // with fewer than two rows.
    if (height < 0) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to save ROI, invalid ROI column size of " << height << Log::dp;
        _saveROITime.clear();
        return false;
    }
    // Counts the 16-bit pixels the buffer can hold. allocROIArray reserves four bytes per pixel,
    // so it is twice the number of pixels in the largest shape.
    const size_t capacity = _roiArray.pData ? _roiArray.dataSize / sizeof(epicsUInt16) : 0;
    if (static_cast<size_t>(width) * static_cast<size_t>(height) > capacity) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to save ROI, ROI of " << width << "x" << height
                                    << " pixels exceeds the ROI image capacity of " << capacity << " pixels"
                                    << Log::dp;
        _saveROITime.clear();
        return false;
    }
    const size_t frameW = pArray->dims[0].size, frameH = pArray->dims[1].size;
    // Checks the source rectangle before the copy. The signs come first because the casts after
    // them would turn a negative corner into a huge position.
    if (!pArray->pData || !holdsPixels(pArray) || _topROI.x < 0 || _topROI.y < 0 ||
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
    // The shape changes only after all checks have passed, so a refused cut-out leaves the
    // previous ROI and its dimensions together. Rows are packed at the new width without a gap.
    _roiArray.dims[0].size = roiW;
    _roiArray.dims[1].size = roiH;
    const epicsUInt16 *frame = pixelsOf(pArray);
    epicsUInt16 *roi = static_cast<epicsUInt16 *>(_roiArray.pData);
    size_t saturated = 0;
    for (size_t r = 0; r < roiH; ++r)
        saturated += copyCountSaturated(roi + r * roiW, frame + (top + r) * frameW + left, roiW);
    _saturatedPixels = saturated;
    // The full image is an extra: if the ROI does not fit into it, that is logged and the cut-out
    // still succeeds.
    if (_enableWaveforms > 0 && fullImageHolds("saveROI")) {
        epicsUInt16 *full = static_cast<epicsUInt16 *>(_roiArrayFull.pData);
        const size_t fullW = _roiArrayFull.dims[0].size;
        // memmove: the reference processor may analyse its own full image.
        for (size_t r = 0; r < roiH; ++r)
            std::memmove(full + (top + r) * fullW + left, frame + (top + r) * frameW + left,
                         roiW * sizeof(epicsUInt16));
        // Records what has to be cleared next time. While the whole image counts as dirty, a
        // rectangle would understate it, so the flag is left in charge.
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

// Works in place on _roiArray, so it must run exactly once after each saveROI; a second call would
// take the background off again.
bool ImageProcessor::subtractBackgroundROI(bool, NDArray *backgroundArray)
{
    if (!backgroundArray)
        return false;
    if (!isImage(backgroundArray)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Background image not available for subtraction" << Log::dp;
        return false;
    }
    if (backgroundArray->dataType != NDUInt16 || !holdsPixels(backgroundArray)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Background image not available for subtraction, not a 16-bit "
                                          << "image with data (dataType="
                                          << static_cast<int>(backgroundArray->dataType) << ")" << Log::dp;
        return false;
    }
    if (!isImage(&_roiArray)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: ROI image not available for background subtraction" << Log::dp;
        return false;
    }
    const size_t roiW = _roiArray.dims[0].size, roiH = _roiArray.dims[1].size;
    const size_t bgW = backgroundArray->dims[0].size, bgH = backgroundArray->dims[1].size;
    // A negative corner becomes a huge unsigned number here and fails the comparison, so the
    // conversion to a position further down is made with valid values.
    if (static_cast<size_t>(static_cast<unsigned int>(_topROI.x)) + roiW > bgW) {
        SORAN_DP(flagBackground, dpError) << "ERROR: ROI X image dimensions do not fit into background" << Log::dp;
        return false;
    }
    if (static_cast<size_t>(static_cast<unsigned int>(_topROI.y)) + roiH > bgH) {
        SORAN_DP(flagBackground, dpError) << "ERROR: ROI Y image dimensions do not fit into background" << Log::dp;
        return false;
    }
    const size_t left = static_cast<size_t>(_topROI.x), top = static_cast<size_t>(_topROI.y);
    epicsUInt16 *roi = static_cast<epicsUInt16 *>(_roiArray.pData);
    const epicsUInt16 *background = pixelsOf(backgroundArray);
    // ROI row i belongs to background row top + i from column left on, because the ROI is packed
    // while the background has the frame's full width.
    for (size_t i = 0; i < roiH; ++i) {
        epicsUInt16 *roiRow = roi + i * roiW;
        const epicsUInt16 *bgRow = background + (top + i) * bgW + left;
        if (i == 0 && roiW > 0) {
            SORAN_DP(flagBackground, dpInfo) << "INFO: pixel at roi [0,0] intensity " << static_cast<int>(roiRow[0])
                                             << ", background " << static_cast<int>(bgRow[0]) << " " << _roiW
                                             << Log::dp;
        }
        subtractSaturated(roiRow, bgRow, roiW);
        if (i == 0 && roiW > 0) {
            SORAN_DP(flagBackground, dpInfo) << "INFO: pixel at roi [0,0] intensity " << static_cast<int>(roiRow[0])
                                             << Log::dp;
        }
    }
    // Replaces the raw pixels that saveROI copied there with the subtracted ones, so the full
    // image shows the ROI as it is analysed.
    if (_enableWaveforms > 0 && fullImageHolds("subtractBackgroundROI")) {
        epicsUInt16 *full = static_cast<epicsUInt16 *>(_roiArrayFull.pData);
        const size_t fullW = _roiArrayFull.dims[0].size;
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

// Copies an image into an array that owns its buffer. Everything that can be refused is checked
// before dst is touched, and a failed allocation leaves dst as it was too.
bool ImageProcessor::saveNDArray(NDArray *src, NDArray &dst)
{
    SORAN_DP(flagBackground, dpInfo) << "INFO: Saving background image." << Log::dp;
    const size_t w = widthOf(src), h = heightOf(src);
    if (w > static_cast<size_t>(MAX_ROI_W) || h > static_cast<size_t>(MAX_ROI_H)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save background, size greater than maximum of "
                                          << "1024x1024 (" << w << "x" << h << ")" << Log::dp;
        return false;
    }
    if (!isImage(src) || src->dataType != NDUInt16 || !holdsPixels(src) || w == 0 || h == 0) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save background, not a 2-D 16-bit image with data "
                                          << "(ndims=" << (src ? src->ndims : 0)
                                          << ", dataType=" << (src ? static_cast<int>(src->dataType) : 0) << ")"
                                          << Log::dp;
        return false;
    }
    // The buffer of a pool's array belongs to the pool.
    if (dst.pNDArrayPool || !shapeImage(dst, w, h)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save background, cannot allocate " << w * h * 4
                                          << " bytes" << Log::dp;
        return false;
    }
    const size_t bytes = w * h * sizeof(epicsUInt16);
    // An array may be saved onto itself: its size is then unchanged or the buffer was replaced
    // with its contents carried over, so there is nothing to copy.
    if (src != &dst)
        std::memcpy(dst.pData, src->pData, bytes);
    // The buffer has four bytes per pixel and the image fills two, so the second half is set to 0
    // instead of keeping data of an earlier image.
    std::memset(static_cast<char *>(dst.pData) + bytes, 0, dst.dataSize - bytes);
    markFullImageReplaced(&dst);
    return true;
}

/* ---------------------------------------------------------------------------------- */
/* Slicing                                                                            */

bool ImageProcessor::sliceROI(bool)
{
    // Relies on a width of at least the slice count, which the detection ensures. With fewer
    // columns only the first w slices are filled and the others stay 0.
    const size_t w = _roiArray.dims[0].size, h = _roiArray.dims[1].size;
    size_t n = _roiSlices;
    if (w < n) {
        SORAN_DP(flagSlice, dpInfo) << "INFO: Image has less columns (" << w << ") than the number"
                                    << " of desired slices (" << n << ")." << Log::dp;
        n = w;
    }
    // Goes into the log only; the cutting below uses base and extra.
    const unsigned short q = static_cast<unsigned short>(w / _roiSlices);
    SORAN_DP(flagSlice, dpInfo) << "INFO: sliceSize=" << q << ", roiSlices=" << n << ", roi->dims[0].size=" << w
                                << Log::dp;

    std::fill(_roiProjection.begin(), _roiProjection.end(), 0);
    std::fill(_sliceSize.begin(), _sliceSize.end(), 0);
    // process() sets _keepEnergies around its call, so that a frame without usable strength or
    // charge leaves the last computed energies readable. A direct call clears them.
    if (!_keepEnergies) {
        std::fill(_peakSliceEnergy.begin(), _peakSliceEnergy.end(), 0.0);
        std::fill(_sliceEnergyRMS.begin(), _sliceEnergyRMS.end(), 0.0);
    }
    std::fill(_sliceTotal.begin(), _sliceTotal.end(), 0);
    // Rows below the ROI height are rewritten here (profiles); the rest is cleared. The
    // row energies are cleared too, unless process keeps them for its energy step.
    const size_t rows = std::min<size_t>(h, MAX_ROI_SLICES);
    // Beyond _rowsInUse every entry is 0 already.
    const size_t inUse = std::min<size_t>(_rowsInUse, MAX_ROI_SLICES);
    for (size_t j = 0; j < n; ++j) {
        // Removes what a taller earlier ROI left behind: after one of 300 rows, an ROI of 120 rows
        // clears entries 120 to 299. Rows up to 119 are overwritten below anyway.
        if (rows < inUse)
            std::fill(_roiVerticalProjection[j].begin() + static_cast<long>(rows),
                      _roiVerticalProjection[j].begin() + static_cast<long>(inUse), 0);
        if (0 < inUse && !_keepEnergies)
            std::fill(_sliceEnergy[j].begin(),
                      _sliceEnergy[j].begin() + static_cast<long>(inUse), 0.0);
    }
    // Only grows here; setROISlices is what sets it back to 0. It must not understate the rows in
    // use, or old entries would survive the clearing.
    _rowsInUse = std::max(_rowsInUse, rows);

    // Spreads the remainder over the first slices. For 103 columns and 20 slices base is 5 and
    // extra 3: three slices of 6 columns and seventeen of 5 make 18 + 85 = 103.
    const size_t base = n ? w / n : 0, extra = n ? w % n : 0;
    // The sizes are those of the row walk: an ROI without rows leaves them 0.
    for (size_t j = 0; j < n; ++j)
        _sliceSize[j] = h > 0 ? static_cast<int>(base + (j < extra ? 1 : 0)) : 0;

    const epicsUInt16 *roi = static_cast<const epicsUInt16 *>(_roiArray.pData);
    bool sliced = true;
    if (n > 0) {
        // Rows are packed: each row is cut the same way, the wider slices first. The ROI
        // is small enough to stay in the cache, so it is walked slice by slice.
        size_t offset = 0;
        for (size_t j = 0; j < n; ++j) {
            const size_t size = base + (j < extra ? 1 : 0);
            int *profile = _roiVerticalProjection[j].data();
            const epicsUInt16 *p = roi + offset;
            int64_t total = 0;
            // p moves down by a whole ROI row while the slice's columns stay the same, so each sum
            // covers the slice's part of one row.
            for (size_t i = 0; i < rows; ++i, p += w) {
                const epicsUInt32 rowSum = sumPixels(p, size);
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
                // A row sum fits an int: even 1024 columns of 65535 give 67107840.
                profile[i] = static_cast<int>(rowSum);
                total += rowSum;
            }
            // The total needs 64 bits: 512 rows of 1024 full-scale pixels add up to 34359214080.
            _sliceTotal[j] = total;
            offset += size;
        }
        // The first 512 rows have been summed and stay in the profiles, but the slicing reports
        // failure and process() ends with ROI_FAIL_SLICE.
        if (h > static_cast<size_t>(MAX_ROI_SLICES)) {
            // The row profiles end at 512 rows: the slicing stops at the first row beyond.
            const epicsUInt16 *row = roi + rows * w;
            _imageRow.assign(row, row + base + (extra ? 1 : 0));
            SORAN_DP(flagSlice, dpError) << "ERROR: std::out_of_range exception!" << Log::dp;
            sliced = false;
        } else if (h > 0) {
            // The last slice is never one of the wider ones, since extra is less than n, so base
            // is its width. Its bottom row is what remains in _imageRow.
            const epicsUInt16 *lastSlice = roi + h * w - base;
            _imageRow.assign(lastSlice, lastSlice + base);
        }
    }
    for (size_t j = 0; j < n; ++j) {
        // The profile entries are 32-bit, so a larger total is held at the limit. sliceTotal()
        // recognises that value and returns the exact total, which keeps the energies right.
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
    if (!sliced)
        return false;

    // Asked beforehand so that the loop over the slices costs nothing when the message would not
    // be shown.
    if (Log::isShown(Log::flagSlice, Log::dpInfo)) {
        Log &log = Log::getInstance() << Log::showtime << Log::flagSlice << Log::dpInfo << "INFO: cols per slice: ";
        for (size_t j = 0; j < n; ++j)
            log << _sliceSize[j] << " ";
        log << Log::dp;
    }
    return true;
}

/* ---------------------------------------------------------------------------------- */
/* Energies and the comparison with the reference                                     */

bool ImageProcessor::calculateEnergy(bool)
{
    // Scales the totals so that the energies, each multiplied by its slice's deltaT, add up to the
    // charge. Strength and charge must have passed energyInput(), because both are divided by.
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    const double s = properties._strengthParam;
    const size_t n = _roiSlices;
    std::fill(_energy.begin(), _energy.end(), 0.0);
    _fudge = 0;
    for (size_t i = 0; i < n; ++i) {
        const double deltaT = (1.0 / s) * 3.3333333333333335 * _sliceSize[i];
        _fudge += static_cast<double>(sliceTotal(i)) * deltaT;
    }
    // Traced with s = 10, two slices of 6 columns and a charge of 4: deltaT is 2 for both, totals
    // of 300 and 100 give 800, and _fudge is 200. The energies are 1.5 and 0.5, and 1.5 * 2 + 0.5
    // * 2 = 4.
    _fudge = _fudge / _charge;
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

bool ImageProcessor::calculateSliceEnergyRMS(ImageProcessor *refProcessor, bool isReference)
{
    const size_t n = _roiSlices, h = _roiArray.dims[1].size;
    for (size_t i = 0; i < n; ++i) {
        const Waveform &profile = _roiVerticalProjection[i];
        WaveformDouble &energies = _sliceEnergy[i];
        // An ROI taller than the profiles would read past their end, so the shorter length counts.
        const size_t rows = std::min(h, profile.size());
        double maxEnergy = 0.0, sumSquares = 0.0;
        for (size_t j = 0; j < rows; ++j) {
            // Uses the scale calculateEnergy has just set, so that method must have run for this
            // frame first.
            const double e = profile[j] / _fudge;
            energies[j] = e;
            if (e > maxEnergy)
                maxEnergy = e;
            sumSquares += e * e;
        }
        // For two rows of 300 and 400 with a scale of 100 the energies are 3 and 4, so the peak is
        // 4 and the rms is sqrt(25 / 2), about 3.54. Empty rows of the ROI count in the mean.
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

    // An analysis without a reference to compare with ends here and leaves the energy status, the
    // differences and the bunch energy as they were.
    if (isReference || !refProcessor)
        return true;
    // Only a reference analysis of the current store, background and slice count is
    // compared with: slice i of the reference must cover the same share of its ROI as
    // slice i of this frame.
    if (!refProcessor->_hasReference || refProcessor->_roiErrorStatus != ROI_OK ||
        refProcessor->_roiArray.ndims != 2 || refProcessor->_roiSlices != _roiSlices ||
        refProcessor->_peakSliceEnergy.size() < n) {
        // The profile and bunch energy of the last comparison are not cleared, so the status is
        // what tells a reader that they are not this frame's.
        _energyStatus = EP_NO_REFERENCE;
        return true;
    }
    _energyStatus = EP_OK;
    _bunchEnergy = 0.0;
    int negativeCount = 0;
    const WaveformDouble &offEnergy = refProcessor->_peakSliceEnergy;
    for (size_t i = 0; i < n; ++i) {
        // Reference minus frame, so a positive value means that the frame's peak lies lower.
        const double diff = offEnergy[i] - _peakSliceEnergy[i];
        _diffPeakSliceEnergy[i] = diff;
        if (diff < 0) {
            ++negativeCount;
            _energyProfile[i] = 0.0;
        } else {
            // With a reference peak of 5, a frame peak of 3 and a charge of 2 the slice adds 4.
            // With 2 against 3 the difference of -1 is kept, but the slice adds nothing.
            _energyProfile[i] = diff * _charge;
            _bunchEnergy += _energyProfile[i];
        }
    }
    // A single negative slice marks the comparison as invalid, yet the sum over the other slices
    // remains available.
    if (negativeCount > 0)
        _energyStatus = EP_INVALID_REFERENCE;
    return true;
}

/* ---------------------------------------------------------------------------------- */
/* Lasing analysis: slice moments and power profiles                                  */

soran::LasingCalibration ImageProcessor::lasingCalibration() const
{
    // Collects the settings afresh for each analysis. References carry the calibration they were
    // made with, and calculateLasing compares it with the frame's, so a changed setting shows up
    // as a changed calibration.
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    soran::LasingCalibration c;
    c.strength = properties._strengthParam;
    c.charge = _charge;
    c.energyPerRow = properties._energyPerRow;
    c.beamEnergy = properties._beamEnergy;
    c.referenceRow = properties._energyReferenceRow;
    // Only the sign of the setting counts: any negative value gives -1, and 0 counts as 1.
    c.rowEnergySign = properties._energyDirection < 0 ? -1 : 1;
    return c;
}

void ImageProcessor::calculateLasing(ImageProcessor *refProcessor, bool isReference)
{
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    // Cleared first, so that a frame leaving by one of the early returns does not show the choice
    // made for an earlier frame.
    _referenceChoice = soran::ReferenceChoice();
    soran::SlicedFrame frame;
    frame.roiLeft = _topROI.x;
    frame.roiTop = _topROI.y;
    // The profiles have 512 entries, so no more rows than that may be announced with their
    // pointers.
    frame.rows = std::min<size_t>(_roiArray.dims[1].size, MAX_ROI_SLICES);
    frame.slices = _roiSlices;
    frame.sliceColumns = _sliceSize.data();
    // The frame description holds pointers into the members, not copies, so the slices must not be
    // resized while it is in use.
    frame.profiles = _roiVerticalProjection.data();
    const soran::MomentsStatus moments =
        soran::computeSliceMoments(frame, lasingCalibration(), soran::NoiseFloor(), _moments);
    // An analysed frame without beam also has updated moments; any other failure leaves the flag
    // false and the frame counts as not analysed.
    _momentsUpdated = moments == soran::MomentsStatus::Ok || moments == soran::MomentsStatus::NoBeam;
    if (moments != soran::MomentsStatus::Ok) {
        _lasingStatus = moments == soran::MomentsStatus::NoBeam ? LASING_NO_BEAM : LASING_NOT_ANALYSED;
        return;
    }
    // The status to report if one of the next two returns is taken. A reference analysis stops at
    // its moments, which processReference then stores.
    _lasingStatus = LASING_NO_REFERENCE;
    if (isReference || !refProcessor || refProcessor == this || !refProcessor->hasLasingReferences())
        return;
    // The store belongs to the reference processor, and setting its strategy changes it, so the
    // caller must keep others from using that processor meanwhile.
    soran::LasingReferences &references = *refProcessor->_lasingReferences;
    references.setStrategy(properties._referenceStrategy == 1 ? soran::ReferenceStrategy::BestMatch
                                                               : soran::ReferenceStrategy::Average);
    // A null reference means that none of the stored ones could be used for this frame.
    // hasLasingReferences() was checked above, so the store is expected to have a first entry to
    // ask.
    _referenceChoice = references.choose(_moments);
    if (!_referenceChoice.reference) {
        // Stored, but made with another calibration than this frame's.
        if (!references.stored(0).sameCalibration(_moments))
            _lasingStatus = LASING_CALIBRATION_CHANGED;
        return;
    }
    soran::PowerOptions options;
    options.matchSpreadConstant = properties._spreadMatch != 0;
    options.spreadConstant = properties._spreadConstant > 0.0 ? properties._spreadConstant
                                                              : std::numeric_limits<double>::quiet_NaN();
    // The result is written to _power. Its content belongs to this frame only when the status ends
    // as LASING_OK.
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
    default:
        _lasingStatus = LASING_NO_REFERENCE;
        break;
    }
}

/* ---------------------------------------------------------------------------------- */
/* Pipeline and reference image                                                       */

bool ImageProcessor::process(NDArray *pArray, ImageProcessor *refProcessor, bool isReference,
                             NDArray *backgroundArray)
{
    // Whatever this analysis ends with, the peaks are no longer those of a reference
    // analysis (processReference sets it again once the peaks are computed).
    _hasReference = false;
    // The analyses processReference makes of its set are what the store holds.
    if (!_analysingReferences)
        _referencesAnalysed = false;
    // These flags tell the caller which outputs belong to this frame. They are cleared before the
    // first possible return, so a failed frame cannot claim results of an earlier one.
    _energiesUpdated = false;
    _momentsUpdated = false;
    _lasingStatus = LASING_NOT_ANALYSED;
    // Forces frameNoise to measure again; both seeds of this frame then share one estimate.
    _noiseKnown = false;
    // Determined before anything can fail, so the status of strength and charge is current for a
    // refused frame too.
    _energyInput = energyInput();
    if (!backgroundArray) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to process image, no background image" << Log::dp;
        _roiErrorStatus = ROI_INVALID_BACKGROUND;
        return false;
    }
    _roiErrorStatus = ROI_OK;
    // An array that is no image at all is not caught here; the scans in findROI find no line in it
    // and end with the same code.
    if (isImage(pArray) && pArray->dataType != NDUInt16) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to process image, pixels are not 16-bit unsigned (dataType="
                                    << static_cast<int>(pArray->dataType) << ")" << Log::dp;
        _roiErrorStatus = ROI_FAIL_CROP;
        return false;
    }
    if (isImage(pArray) && !holdsPixels(pArray)) {
        SORAN_DP(flagCrop, dpError) << "ERROR: Failed to process image, " << pArray->dataSize
                                    << " bytes of data do not hold " << pArray->dims[0].size << "x"
                                    << pArray->dims[1].size << " 16-bit pixels" << Log::dp;
        _roiErrorStatus = ROI_FAIL_CROP;
        return false;
    }
    if (!findROI(pArray, refProcessor, isReference, backgroundArray)) {
        // Every failure of the detection has a code of its own.
        if (_roiErrorStatus == ROI_OK)
            _roiErrorStatus = ROI_FAIL_SEGMENT;
        return false;
    }
    // ROI detection leaves an ROI at least as wide as the slice count; fewer than two
    // rows have no profile to speak of. Non-positive sizes are the cut-out's to refuse.
    if (_roiH >= 0 && _roiH < 2) {
        // Sets a code of its own for ROIs of 0 or 1 rows. A negative height passes and is refused
        // by saveROI.
        SORAN_DP(flagSlice, dpError) << "ERROR: ROI of " << _roiH << " rows is too small, at least 2 are needed"
                                     << Log::dp;
        _roiErrorStatus = ROI_TOO_SMALL_Y;
        return false;
    }
    if (!saveROI(pArray, isReference)) {
        _roiErrorStatus = ROI_FAIL_SAVE;
        return false;
    }
    if (pArray->dims[0].size != backgroundArray->dims[0].size ||
        pArray->dims[1].size != backgroundArray->dims[1].size) {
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
    const bool energies = _energyInput == ENERGY_INPUT_OK;
    // Set for this one call only and withdrawn before the result is looked at, so that no return
    // can leave it on.
    _keepEnergies = true;
    const bool sliced = sliceROI(isReference);
    _keepEnergies = false;
    if (!sliced) {
        _processTime.clear();
        _roiErrorStatus = ROI_FAIL_SLICE;
        return false;
    }
    if (energies) {
        // The energy step rewrites the row energies below the ROI height; those of
        // taller earlier ROIs are cleared.
        const size_t rows = _roiArray.dims[1].size, inUse = std::min<size_t>(_rowsInUse, MAX_ROI_SLICES);
        // After a frame of 300 rows, one of 120 rows has entries 120 to 299 cleared here; sliceROI
        // left them because _keepEnergies was set.
        for (size_t j = 0; j < _roiSlices && rows < inUse; ++j)
            std::fill(_sliceEnergy[j].begin() + static_cast<long>(rows),
                      _sliceEnergy[j].begin() + static_cast<long>(inUse), 0.0);
        // The order matters: this sets the scale that the slice statistics divide by, and the
        // lasing step follows once the energies are complete.
        calculateEnergy(isReference);
        calculateSliceEnergyRMS(refProcessor, isReference);
        _energiesUpdated = true;
        if (_lasingEnabled)
            calculateLasing(refProcessor, isReference);
    } else if (_energyInput == ENERGY_NO_STRENGTH) {
        SORAN_DP(flagEnergy, dpWarn) << "WARN: Energies not computed, the strength parameter is "
                                     << (_properties ? _properties->_strengthParam : 0.0) << Log::dp;
    } else {
        // A frame without energies still counts as processed, since its ROI and profiles are
        // valid. _energiesUpdated stays false and _energyInput holds the cause.
        SORAN_DP(flagEnergy, dpWarn) << "WARN: Energies not computed, the charge is " << _charge << Log::dp;
    }
    _processTime.end();
    SORAN_DP(flagTime, dpInfo) << "INFO: process " << SORAN_TIMER_STATS(_processTime) << Log::dp;
    return true;
}

// The strength is tested first, so it is the one reported when both are unusable. A negative
// strength passes, while the charge must be above 0; NaN fails for either.
EnergyInputStatus_t ImageProcessor::energyInput() const
{
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    const double s = properties._strengthParam;
    if (!std::isfinite(s) || s == 0.0)
        return ENERGY_NO_STRENGTH;
    if (!std::isfinite(_charge) || !(_charge > 0.0))
        return ENERGY_NO_CHARGE;
    return ENERGY_INPUT_OK;
}

bool ImageProcessor::processReference(NDArray *backgroundArray)
{
    if (_roiArrayFull.ndims != 2) {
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
    // A store of the right size is kept and merely emptied below; it is replaced only when the
    // number of images has changed.
    if (_lasingReferences->capacity() != images)
        _lasingReferences.reset(new soran::LasingReferences(images, MAX_ROI_SLICES));
    _lasingReferences->clear();
    _referencesRefused = 0;
    // Keeps process() from withdrawing _referencesAnalysed while the set is being analysed. It
    // must be reset after the last image, or later frames would not withdraw it.
    _analysingReferences = true;
    // Counts the image as refused if its analysis gave no moments or the store did not take them.
    // It looks at the last process() call, so it must follow each one directly.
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
        std::memcpy(_referenceScratch.pData, image.pixels.data(), image.pixels.size() * sizeof(epicsUInt16));
        // The result is not needed, as the moments flag tells keep what came of it. The null
        // processor means that no comparison is made.
        process(&_referenceScratch, nullptr, true, backgroundArray);
        keep();
    }
    // The full image is both the input and, with waveforms enabled, the place where saveROI puts
    // its cut-out.
    const bool analysed = process(&_roiArrayFull, nullptr, true, backgroundArray);
    keep();
    _analysingReferences = false;
    // One usable image is enough for the set to count as analysed, even if the newest was refused.
    _referencesAnalysed = _lasingReferences->count() > 0;
    if (_referencesRefused > 0) {
        SORAN_DP(flagReference, dpWarn) << "WARN: " << _referencesRefused << " of " << images
                                        << " reference images hold no beam to compare with" << Log::dp;
    }
    // Speaks for the newest image alone; failures of the older ones show in _referencesRefused.
    return analysed;
}

// Forgets the older images and the progress of a capture. The newest image in _roiArrayFull stays,
// so the caller decides what becomes of it.
void ImageProcessor::clearReferenceSet()
{
    _olderReferences.clear();
    _capturing = false;
    _captured = _captureTarget = 0;
}

ReferenceCaptureProgress ImageProcessor::captureReference(NDArray *pArray)
{
    const NDPluginSORANProperties &properties = _properties ? *_properties : defaultProperties;
    if (!_capturing) {
        // A new capture: the set it replaces is forgotten at once.
        clearReferenceSet();
        // The count is limited to 1 up to MAX_REFERENCE_IMAGES and then fixed, so a property
        // changed in mid-capture applies to the next capture.
        _captureTarget = std::max(1, std::min(properties._referenceCount, soran::MAX_REFERENCE_IMAGES));
        _capturing = true;
        _olderReferences.reserve(static_cast<size_t>(_captureTarget - 1));
    }
    ReferenceCaptureProgress progress;
    progress.target = _captureTarget;
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    // Makes the cheaper checks of saveNDArray in advance, so that the stored image is not copied
    // for a frame that is plainly going to be refused.
    if (_captured > 0 && w <= static_cast<size_t>(MAX_ROI_W) && h <= static_cast<size_t>(MAX_ROI_H) &&
        isImage(pArray)) {
        // The image taken before moves into the older ones.
        ReferenceImage older;
        const size_t fw = _roiArrayFull.dims[0].size, fh = _roiArrayFull.dims[1].size;
        const epicsUInt16 *full = pixelsOf(&_roiArrayFull);
        // Copies the pixels because saveNDArray reuses the same buffer for the new image. For a
        // target of 3 the older list ends as images 1 and 2, and image 3 is in the store.
        older.pixels.assign(full, full + fw * fh);
        older.width = fw;
        older.height = fh;
        _olderReferences.push_back(std::move(older));
    }
    std::fputs("Saving to _refArray\n", stdout);
    std::fflush(stdout);
    const size_t olderBefore = _olderReferences.size();
    // The previous image must be in the older list by now, because this call overwrites it.
    progress.ok = saveNDArray(pArray, _roiArrayFull);
    if (progress.ok)
        ++_captured;
    else if (_olderReferences.size() > olderBefore)
        _olderReferences.pop_back(); // the store kept that image
    progress.captured = _captured;
    // A failed frame ends the capture as well as a complete set does. The images taken so far
    // remain, and the next call starts a new set.
    if (!progress.ok || _captured >= _captureTarget)
        _capturing = false;
    progress.done = !_capturing;
    _hasReference = false;
    _referencesAnalysed = false;
    return progress;
}

// Stops the capture but keeps the images and the count, so the set consists of what was taken. The
// next captureReference() begins anew.
void ImageProcessor::cancelReferenceCapture()
{
    _capturing = false;
}

// Reports the counts without changing anything. With no capture running done is true, also before
// the first one, when both counts are 0.
ReferenceCaptureProgress ImageProcessor::referenceCaptureProgress() const
{
    ReferenceCaptureProgress progress;
    progress.captured = _captured;
    progress.target = _captureTarget;
    progress.done = !_capturing;
    return progress;
}

bool ImageProcessor::saveReferenceSet(const std::string &fileName, std::string &reason)
{
    if (!isImage(&_roiArrayFull) || !holdsPixels(&_roiArrayFull)) {
        reason = "no reference image";
        return false;
    }
    std::vector<soran::ReferencePageView> pages;
    soran::ReferencePageView newest;
    // The page views point into the processor's own images, so the set must not change until the
    // file has been written.
    newest.pixels = pixelsOf(&_roiArrayFull);
    newest.width = _roiArrayFull.dims[0].size;
    newest.height = _roiArrayFull.dims[1].size;
    pages.push_back(newest);
    // Newest first: page k is the image taken k captures before the newest.
    for (auto it = _olderReferences.rbegin(); it != _olderReferences.rend(); ++it) {
        soran::ReferencePageView page;
        page.pixels = it->pixels.data();
        page.width = it->width;
        page.height = it->height;
        pages.push_back(page);
    }
    if (!soran::writeReferenceFile(fileName, pages, reason)) {
        SORAN_DP(flagReference, dpError) << "ERROR: Failed to save the reference images to \"" << fileName
                                         << "\": " << reason << Log::dp;
        return false;
    }
    return true;
}

bool ImageProcessor::loadReferenceSet(const std::string &fileName, std::string &reason)
{
    // The whole file is read into local pages first. If that fails, the set in memory is
    // untouched.
    std::vector<soran::ReferencePage> pages;
    if (!soran::readReferenceFile(fileName, static_cast<size_t>(soran::MAX_REFERENCE_IMAGES), pages, reason)) {
        SORAN_DP(flagReference, dpError) << "ERROR: Failed to read the reference images of \"" << fileName
                                         << "\": " << reason << Log::dp;
        return false;
    }
    // Page 0 is the newest image and goes into the store, matching the order in which
    // saveReferenceSet writes.
    const soran::ReferencePage &newest = pages.front();
    if (!shapeImage(_roiArrayFull, newest.width, newest.height)) {
        reason = "cannot allocate the reference image";
        return false;
    }
    std::memcpy(_roiArrayFull.pData, newest.pixels.data(), newest.pixels.size() * sizeof(epicsUInt16));
    const size_t bytes = newest.pixels.size() * sizeof(epicsUInt16);
    std::memset(static_cast<char *>(_roiArrayFull.pData) + bytes, 0, _roiArrayFull.dataSize - bytes);
    markFullImageReplaced(&_roiArrayFull);
    // Comes after the store has been filled, so a failed allocation above leaves the older images
    // in place.
    clearReferenceSet();
    // Runs from the last page down to page 1: for three pages k is 2 and then 1, which puts the
    // oldest image first again. Page 0 is left out, being in the store already.
    for (size_t k = pages.size(); k-- > 1;) {
        ReferenceImage older;
        // Swapping takes over the pixel memory without a copy; the pages are discarded after the
        // loop.
        older.pixels.swap(pages[k].pixels);
        older.width = pages[k].width;
        older.height = pages[k].height;
        _olderReferences.push_back(std::move(older));
    }
    SORAN_DP(flagReference, dpInfo) << "INFO: Loaded " << pages.size() << " reference image(s) from \"" << fileName
                                    << "\"" << Log::dp;
    return true;
}

bool ImageProcessor::saveReference(NDArray *pArray)
{
    std::fputs("Saving to _refArray\n", stdout);
    std::fflush(stdout);
    // The older images are dropped only once the new one is stored, so a refused frame leaves the
    // set complete.
    if (!saveNDArray(pArray, _roiArrayFull))
        return false;
    // A single-shot reference: a set of one.
    clearReferenceSet();
    return true;
}

bool ImageProcessor::saveReference(std::string fileName)
{
    std::string line = "Saving reference to file " + fileName + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    // Writes the newest image alone; saveReferenceSet is the method that writes the older ones
    // too.
    return TiffUtil::saveImageToFile(_roiArrayFull, fileName);
}

bool ImageProcessor::loadReference(std::string fileName)
{
    std::string reason;
    // Same loading for callers that need no explanation: the reason is dropped.
    return loadReference(fileName, reason);
}

bool ImageProcessor::loadReference(const std::string &fileName, std::string &reason)
{
    if (!TiffUtil::loadImageFromFile(fileName, &_roiArrayFull, reason))
        return false;
    // After a successful load the reference has to be analysed again before frames are compared
    // with it, and the older images no longer belong to it.
    markFullImageReplaced(&_roiArrayFull);
    clearReferenceSet();
    return true;
}

/* ---------------------------------------------------------------------------------- */
/* File twins                                                                         */

bool ImageProcessor::saveNDArray(NDArray &src, std::string fileName)
{
    return TiffUtil::saveImageToFile(src, fileName);
}

bool ImageProcessor::loadImageFromFile(std::string fileName, NDArray *pArray)
{
    if (!TiffUtil::loadFile(fileName, pArray, TiffUtil::Flavour::Reference, nullptr))
        return false;
    // Has an effect only if the image went into the processor's own full image. The older
    // reference images are left alone here, unlike in loadReference.
    markFullImageReplaced(pArray);
    return true;
}

bool ImageProcessor::loadTiffImage(TIFF *tiff, NDArray *pArray)
{
    if (!TiffUtil::loadTiff(tiff, pArray, TiffUtil::Flavour::Reference, nullptr))
        return false;
    // The same follow-up as for a file name, for an image read from a TIFF that the caller has
    // already opened.
    markFullImageReplaced(pArray);
    return true;
}
