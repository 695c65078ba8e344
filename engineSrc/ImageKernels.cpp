/*
 * Computes sliding-window sums, line sums and peaks, saturation counts, copies and background
 * subtraction over 16-bit pixels, as plain loops and again with SSE2 and partly AVX2 instructions.
 * Each instruction level is a constant table of function pointers, and callers go through a table
 * rather than naming a loop. The list of usable tables is built once, narrowest first; active()
 * takes its last entry and available() indexes it. The vector loops work on whole blocks and
 * finish the remainder pixel by pixel, except the column windows, which have no remainder loop and
 * keep their running state in the caller's arrays. Streamed copies need storeFence() before
 * another thread is told that the pixels are ready.
 */
#include "ImageKernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace soran {
namespace kernels {

// Keeps one running sum: the first n / 10 steps just add, later ones first drop the oldest pixel.
// With n = 20 the window is 2, so step i = 2 drops pixel 0 and adds pixel 2, leaving pixels 1 and
// 2. The comparison runs on prefixes too, which matters once a sum can wrap.
epicsUInt32 windowMax(const epicsUInt16 *p, size_t n, size_t stride)
{
    const size_t s = n / 10;
    epicsUInt32 sum = 0, max = 0;
    size_t tail = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i >= s) {
            // With n below 10, s is 0 and tail equals i, so a pixel is taken off just before it is
            // added. The unsigned sum wraps below zero and comes back to 0, which leaves max at 0.
            sum -= p[tail * stride];
            ++tail;
        }
        sum += p[i * stride];
        if (sum > max)
            max = sum;
    }
    return max;
}

namespace {

/* ---------------------------------------------------------------------------------- */
/* Scalar twins                                                                       */

/* The prefixes of the first window only grow, so the longest one is their maximum;
 * each window after it is the previous one plus p[i] - p[i - s]. */
epicsUInt32 windowMaxRowScalar(const epicsUInt16 *p, size_t n)
{
    const size_t s = n / 10;
    if (s == 0)
        return 0;
    // Above 65537 pixels a window sum can pass 2^32, and the longest prefix need no longer be the
    // largest, so windowMax compares every prefix instead. The switch already comes at n = 327680,
    // the same limit as in the SSE2 version.
    if (s > maxSignedWindow)
        return windowMax(p, n, 1);
    epicsUInt32 sum = sumPixels(p, s);
    epicsUInt32 max = sum;
    for (size_t i = s; i < n; ++i) {
        sum += p[i];
        sum -= p[i - s];
        if (sum > max)
            max = sum;
    }
    return max;
}

// An empty line gives 0 for both results. The references are written once, after the loop.
void rowSumMaxScalar(const epicsUInt16 *p, size_t n, epicsUInt32 &sum, epicsUInt32 &max)
{
    epicsUInt32 total = 0, largest = 0;
    for (size_t i = 0; i < n; ++i) {
        total += p[i];
        if (p[i] > largest)
            largest = p[i];
    }
    sum = total;
    max = largest;
}

size_t copyCountSaturatedScalar(epicsUInt16 *dst, const epicsUInt16 *src, size_t n, epicsUInt16 level)
{
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[i];
        // The comparison converts to 0 or 1, and a pixel equal to level counts as saturated.
        count += src[i] >= level;
    }
    return count;
}

void streamPixelsScalar(epicsUInt16 *dst, const epicsUInt16 *src, size_t n)
{
    // No pixels may come with null pointers, which memcpy must not be given.
    if (n > 0)
        std::memcpy(dst, src, n * sizeof(epicsUInt16));
}

size_t countSaturatedScalar(const epicsUInt16 *src, size_t n, epicsUInt16 level)
{
    size_t count = 0;
    for (size_t i = 0; i < n; ++i)
        count += src[i] >= level;
    return count;
}

// Works in place on roi. The comparison comes first because the narrowed difference would wrap:
// 100 - 130 must give 0, not 65506.
void subtractSaturatedScalar(epicsUInt16 *roi, const epicsUInt16 *bg, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        roi[i] = bg[i] > roi[i] ? 0 : static_cast<epicsUInt16>(roi[i] - bg[i]);
}

// Advances a ring index without a division: with 5 rows, 3 goes to 4 and 4 to 0. The slot must
// already be below rows, as a larger one would keep growing.
inline size_t nextSlot(size_t slot, size_t rows)
{
    return slot + 1 == rows ? 0 : slot + 1;
}

// Goes row by row and updates every lane of a row before the next. The running sums and maxima
// live in the caller's arrays, so an image can be fed in batches as long as the arrays are left
// untouched in between.
void windowColumnsScalar(const ColumnRing &ring, size_t firstSlot, size_t firstOldSlot, size_t y0, size_t y1,
                         epicsUInt32 *sums, epicsUInt32 *maxima)
{
    const size_t stride = ring.lanes, s = ring.window;
    // oldSlot advances even while no row leaves the window, so firstOldSlot must stand for row y0
    // - s modulo the ring size. With a window of 4, 6 ring rows, row r in slot r % 6 and y0 = 2,
    // it starts at 4, passes 5 and reaches slot 0 at y = 4, just when row 0 has to leave.
    for (size_t y = y0, slot = firstSlot, oldSlot = firstOldSlot; y < y1;
         ++y, slot = nextSlot(slot, ring.rowCount), oldSlot = nextSlot(oldSlot, ring.rowCount)) {
        const epicsUInt16 *in = ring.pixels + slot * stride;
        // y counts image rows, not rows of the batch, so a batch that starts at y0 >= s subtracts
        // from its first row on.
        const epicsUInt16 *out = y >= s ? ring.pixels + oldSlot * stride : nullptr;
        for (size_t k = 0; k < stride; ++k) {
            sums[k] += in[k];
            if (out)
                sums[k] -= out[k];
            // Compared only after the old pixel is gone; otherwise the maximum would cover a
            // window one row too long.
            if (sums[k] > maxima[k])
                maxima[k] = sums[k];
        }
    }
}

// The entries are matched to the members of Kernels by position. streamPixels and
// subtractSaturated have the same signature, so swapping those two would still compile.
const Kernels scalarSet = {"scalar",
                           windowMaxRowScalar,
                           rowSumMaxScalar,
                           copyCountSaturatedScalar,
                           streamPixelsScalar,
                           countSaturatedScalar,
                           subtractSaturatedScalar,
                           windowColumnsScalar};

/* ---------------------------------------------------------------------------------- */
/* SSE2                                                                               */

#ifdef __SSE2__
inline __m128i max32(__m128i a, __m128i b)
{
    // SSE2 has no 32-bit maximum, so a comparison mask picks the larger value per lane. The
    // comparison is signed: a sum of 2^31 or more would count as negative and lose, hence the
    // limit on window length.
    __m128i greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
}

// Folds four lanes into one, first across the halves, then across neighbours: {3, 9, 4, 7} becomes
// {4, 9, 4, 9}, then 9 in every lane.
inline epicsUInt32 horizontalMax(__m128i v)
{
    v = max32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = max32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<epicsUInt32>(_mm_cvtsi128_si32(v));
}

/* The first window as the scalar twin, then eight windows per step. */
epicsUInt32 windowMaxRowSse2(const epicsUInt16 *p, size_t n)
{
    const size_t s = n / 10;
    if (s == 0)
        return 0;
    // max32 needs sums below 2^31. The longest window allowed here, 32767 pixels of 65535, sums to
    // 2147385345, just under 2147483648.
    if (s > maxSignedWindow)
        return windowMax(p, n, 1);
    // The prefixes of the first window only grow, so the longest one is their maximum.
    epicsUInt32 sum = 0;
    for (size_t i = 0; i < s; ++i)
        sum += p[i];
    epicsUInt32 max = sum;
    size_t i = s;
    // Eight windows at a time: each is the previous one plus p[i] - p[i - s].
    const __m128i zero = _mm_setzero_si128();
    // carry holds the latest window sum in all four lanes. Starting vmax from it includes the
    // first window, even when n leaves no full block of eight.
    __m128i carry = _mm_set1_epi32(static_cast<int>(sum));
    __m128i vmax = carry;
    for (; i + 8 <= n; i += 8) {
        __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        // i starts at s, so this load does not reach back before p. For windows shorter than 8 the
        // two loads overlap, which is harmless because nothing is written.
        __m128i out = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i - s));
        // The pixels are widened to 32 bits before subtracting, since a difference can be negative
        // and would not fit 16 bits.
        __m128i d0 = _mm_sub_epi32(_mm_unpacklo_epi16(in, zero), _mm_unpacklo_epi16(out, zero));
        __m128i d1 = _mm_sub_epi32(_mm_unpackhi_epi16(in, zero), _mm_unpackhi_epi16(out, zero));
        // Shifting and adding twice turns the four differences into running totals: {5, -2, 1, 3}
        // becomes {5, 3, -1, 4} after the 4-byte shift and {5, 3, 4, 7} after the 8-byte one. With
        // a carry of 100 the window sums are 105, 103, 104 and 107.
        d0 = _mm_add_epi32(d0, _mm_slli_si128(d0, 4));
        d1 = _mm_add_epi32(d1, _mm_slli_si128(d1, 4));
        d0 = _mm_add_epi32(d0, _mm_slli_si128(d0, 8));
        d1 = _mm_add_epi32(d1, _mm_slli_si128(d1, 8));
        d0 = _mm_add_epi32(d0, carry);
        // The last lane of d0 already contains the carry, so d1 continues from the fourth window.
        // This must come after the carry has been added to d0.
        d1 = _mm_add_epi32(d1, _mm_shuffle_epi32(d0, _MM_SHUFFLE(3, 3, 3, 3)));
        carry = _mm_shuffle_epi32(d1, _MM_SHUFFLE(3, 3, 3, 3));
        vmax = max32(vmax, max32(d0, d1));
    }
    max = horizontalMax(vmax);
    // The tail resumes from the last window the vector loop finished, or from the first window if
    // that loop did not run.
    sum = static_cast<epicsUInt32>(_mm_cvtsi128_si32(carry));
    for (; i < n; ++i) {
        sum += p[i];
        sum -= p[i - s];
        if (sum > max)
            max = sum;
    }
    return max;
}

void rowSumMaxSse2(const epicsUInt16 *p, size_t n, epicsUInt32 &sum, epicsUInt32 &max)
{
    size_t i = 0;
    epicsUInt32 total = 0, largest = 0;
    const __m128i zero = _mm_setzero_si128();
    // SSE2 has a 16-bit maximum for signed values only. Flipping the top bit maps 0 ... 65535 onto
    // -32768 ... 32767 in the same order.
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    __m128i acc = zero;
    __m128i vmax = _mm_set1_epi16(static_cast<short>(0x8000)); /* biased 0 */
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        // The low and high halves are added into the same four 32-bit lanes; which pixel lands in
        // which lane does not matter for the total.
        acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_unpacklo_epi16(v, zero), _mm_unpackhi_epi16(v, zero)));
        vmax = _mm_max_epi16(vmax, _mm_xor_si128(v, bias));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    total = static_cast<epicsUInt32>(_mm_cvtsi128_si32(acc));
    // Three folds bring the largest of eight lanes into lane 0: across halves, across 32-bit
    // pairs, then across neighbouring pixels. The last one needs just the low half, as both halves
    // are equal by then.
    vmax = _mm_max_epi16(vmax, _mm_shuffle_epi32(vmax, _MM_SHUFFLE(1, 0, 3, 2)));
    vmax = _mm_max_epi16(vmax, _mm_shuffle_epi32(vmax, _MM_SHUFFLE(2, 3, 0, 1)));
    vmax = _mm_max_epi16(vmax, _mm_shufflelo_epi16(vmax, _MM_SHUFFLE(2, 3, 0, 1)));
    // Flipping the top bit again restores the pixel value: 40000 was held as 7232. With no full
    // block the biased 0 comes back as 0.
    largest = static_cast<epicsUInt32>(static_cast<epicsUInt16>(_mm_extract_epi16(vmax, 0) ^ 0x8000));
    for (; i < n; ++i) {
        total += p[i];
        if (p[i] > largest)
            largest = p[i];
    }
    sum = total;
    max = largest;
}

/* -1 in each lane of v at or above level: level - v, saturated at 0, is 0 there. */
inline __m128i atOrAbove(__m128i v, __m128i level)
{
    // SSE2 has no unsigned 16-bit comparison, hence the detour. With level 4000, a pixel of 4095
    // leaves 0 and matches, while 3999 leaves 1 and does not.
    return _mm_cmpeq_epi16(_mm_subs_epu16(level, v), _mm_setzero_si128());
}

/* The sum of the eight 16-bit lanes of counts (each a count, not a sign). */
inline size_t laneTotal(__m128i lanes)
{
    // Multiplying by 1 adds neighbouring counts into 32-bit lanes, which makes room for the total.
    // The inputs are read as signed, so a lane that had reached 32768 would be taken as negative.
    lanes = _mm_madd_epi16(lanes, _mm_set1_epi16(1));
    lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
    lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<size_t>(static_cast<epicsUInt32>(_mm_cvtsi128_si32(lanes)));
}

size_t copyCountSaturatedSse2(epicsUInt16 *dst, const epicsUInt16 *src, size_t n, epicsUInt16 level)
{
    size_t i = 0, count = 0;
    // Each 16-bit lane counts at most n / 8 saturated pixels, and madd reads the lanes
    // as signed: n at most 8 x 32767.
    const __m128i threshold = _mm_set1_epi16(static_cast<short>(level));
    __m128i lanes = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), v);
        // A match is -1, so subtracting it adds one to the lane's count.
        lanes = _mm_sub_epi16(lanes, atOrAbove(v, threshold));
    }
    count = laneTotal(lanes);
    for (; i < n; ++i) {
        dst[i] = src[i];
        count += src[i] >= level;
    }
    return count;
}

/* Plain stores up to the first 16-byte boundary of dst (pixels are 2-byte aligned),
 * non-temporal ones from there, plain ones for the rest. */
void streamPixelsSse2(epicsUInt16 *dst, const epicsUInt16 *src, size_t n)
{
    size_t i = 0;
    // _mm_stream_si128 requires a 16-byte aligned address. A dst 6 bytes past a boundary takes 5
    // plain stores to reach the next one.
    for (; i < n && reinterpret_cast<uintptr_t>(dst + i) % 16 != 0; ++i)
        dst[i] = src[i];
    // Aligning dst says nothing about src, so the loads stay unaligned. No fence is issued here:
    // the streamed stores are weakly ordered until the caller runs storeFence().
    for (; i + 32 <= n; i += 32) {
        const __m128i *in = reinterpret_cast<const __m128i *>(src + i);
        __m128i *out = reinterpret_cast<__m128i *>(dst + i);
        const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
        const __m128i c = _mm_loadu_si128(in + 2), d = _mm_loadu_si128(in + 3);
        _mm_stream_si128(out, a);
        _mm_stream_si128(out + 1, b);
        _mm_stream_si128(out + 2, c);
        _mm_stream_si128(out + 3, d);
    }
    for (; i + 8 <= n; i += 8)
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
    for (; i < n; ++i)
        dst[i] = src[i];
}

size_t countSaturatedSse2(const epicsUInt16 *src, size_t n, epicsUInt16 level)
{
    // In blocks whose lane counts stay below 32768.
    const size_t block = 8 * 32767;
    size_t count = 0, i = 0;
    const __m128i threshold = _mm_set1_epi16(static_cast<short>(level));
    while (i + 8 <= n) {
        // Ends at the last whole group of eight or after one block, whichever comes first. For n =
        // 300005 the first pass ends at 262136 and the second at 300000, leaving 5 pixels to the
        // scalar loop.
        const size_t end = std::min(n - (n - i) % 8, i + block);
        __m128i lanes = _mm_setzero_si128();
        for (; i < end; i += 8)
            lanes = _mm_sub_epi16(
                lanes, atOrAbove(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)), threshold));
        // The lanes are emptied into the wider count after each block and start again from zero,
        // which is what allows any n.
        count += laneTotal(lanes);
    }
    for (; i < n; ++i)
        count += src[i] >= level;
    return count;
}

void subtractSaturatedSse2(epicsUInt16 *roi, const epicsUInt16 *bg, size_t n)
{
    size_t i = 0;
    // The saturating subtraction clamps at 0 by itself, so it matches the comparison in the scalar
    // tail.
    for (; i + 8 <= n; i += 8) {
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(roi + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bg + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(roi + i), _mm_subs_epu16(r, b));
    }
    for (; i < n; ++i)
        roi[i] = bg[i] > roi[i] ? 0 : static_cast<epicsUInt16>(roi[i] - bg[i]);
}

/* Sixteen lanes per step, in four 32-bit vectors of sums and maxima. */
void windowColumnsSse2(const ColumnRing &columns, size_t firstSlot, size_t firstOldSlot, size_t y0, size_t y1,
                       epicsUInt32 *sums, epicsUInt32 *maxima)
{
    const epicsUInt16 *ring = columns.pixels;
    const size_t stride = columns.lanes, ringRows = columns.rowCount, s = columns.window;
    const __m128i zero = _mm_setzero_si128();
    // Lanes are the outer loop here, so the sums and maxima of 16 columns stay in registers
    // through all rows of the batch. A stride that is not a multiple of 16 would make the last
    // step read and write past the end of sums and maxima.
    for (size_t k = 0; k < stride; k += 16) {
        __m128i *sum = reinterpret_cast<__m128i *>(sums + k);
        __m128i *max = reinterpret_cast<__m128i *>(maxima + k);
        __m128i s0 = _mm_loadu_si128(sum), s1 = _mm_loadu_si128(sum + 1);
        __m128i s2 = _mm_loadu_si128(sum + 2), s3 = _mm_loadu_si128(sum + 3);
        __m128i m0 = _mm_loadu_si128(max), m1 = _mm_loadu_si128(max + 1);
        __m128i m2 = _mm_loadu_si128(max + 2), m3 = _mm_loadu_si128(max + 3);
        // Each group of columns walks the same rows again, so both slots start over.
        size_t slot = firstSlot, oldSlot = firstOldSlot;
        for (size_t y = y0; y < y1; ++y) {
            const __m128i *in = reinterpret_cast<const __m128i *>(ring + slot * stride + k);
            const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
            __m128i a0 = _mm_unpacklo_epi16(a, zero), a1 = _mm_unpackhi_epi16(a, zero);
            __m128i b0 = _mm_unpacklo_epi16(b, zero), b1 = _mm_unpackhi_epi16(b, zero);
            if (y >= s) {
                const __m128i *out = reinterpret_cast<const __m128i *>(ring + oldSlot * stride + k);
                const __m128i c = _mm_loadu_si128(out), d = _mm_loadu_si128(out + 1);
                // The difference may be negative; in two's complement, adding it to the running
                // sum still gives the exact window sum.
                a0 = _mm_sub_epi32(a0, _mm_unpacklo_epi16(c, zero));
                a1 = _mm_sub_epi32(a1, _mm_unpackhi_epi16(c, zero));
                b0 = _mm_sub_epi32(b0, _mm_unpacklo_epi16(d, zero));
                b1 = _mm_sub_epi32(b1, _mm_unpackhi_epi16(d, zero));
            }
            s0 = _mm_add_epi32(s0, a0);
            s1 = _mm_add_epi32(s1, a1);
            s2 = _mm_add_epi32(s2, b0);
            s3 = _mm_add_epi32(s3, b1);
            m0 = max32(m0, s0);
            m1 = max32(m1, s1);
            m2 = max32(m2, s2);
            m3 = max32(m3, s3);
            slot = slot + 1 == ringRows ? 0 : slot + 1;
            oldSlot = oldSlot + 1 == ringRows ? 0 : oldSlot + 1;
        }
        // Written back so that the next batch carries on from these sums and maxima.
        _mm_storeu_si128(sum, s0);
        _mm_storeu_si128(sum + 1, s1);
        _mm_storeu_si128(sum + 2, s2);
        _mm_storeu_si128(sum + 3, s3);
        _mm_storeu_si128(max, m0);
        _mm_storeu_si128(max + 1, m1);
        _mm_storeu_si128(max + 2, m2);
        _mm_storeu_si128(max + 3, m3);
    }
}

const Kernels sse2Set = {"sse2",
                         windowMaxRowSse2,
                         rowSumMaxSse2,
                         copyCountSaturatedSse2,
                         streamPixelsSse2,
                         countSaturatedSse2,
                         subtractSaturatedSse2,
                         windowColumnsSse2};
#endif

/* ---------------------------------------------------------------------------------- */
/* AVX2, for the kernels where it pays; the others are the SSE2 ones                  */

#if defined(__SSE2__) && defined(__x86_64__)
/*
 * Eight lanes per 256-bit vector: as the SSE2 version, with the 32-bit maximum in one
 * instruction. Window sums stay below 2^31 (at most 32767 pixels).
 */
__attribute__((target("avx2"))) void windowColumnsAvx2(const ColumnRing &columns, size_t firstSlot,
                                                       size_t firstOldSlot, size_t y0, size_t y1, epicsUInt32 *sums,
                                                       epicsUInt32 *maxima)
{
    const epicsUInt16 *ring = columns.pixels;
    const size_t stride = columns.lanes, ringRows = columns.rowCount, s = columns.window;
    for (size_t k = 0; k < stride; k += 16) {
        __m256i *sum = reinterpret_cast<__m256i *>(sums + k);
        __m256i *max = reinterpret_cast<__m256i *>(maxima + k);
        __m256i s0 = _mm256_loadu_si256(sum), s1 = _mm256_loadu_si256(sum + 1);
        __m256i m0 = _mm256_loadu_si256(max), m1 = _mm256_loadu_si256(max + 1);
        size_t slot = firstSlot, oldSlot = firstOldSlot;
        // y runs on through both loops below, which moves the test for a leaving row out of the
        // per-row work. If y0 is already at or past s, the first loop does nothing.
        size_t y = y0;
        // Rows whose window is still filling: nothing leaves it.
        for (; y < y1 && y < s; ++y) {
            const __m128i *in = reinterpret_cast<const __m128i *>(ring + slot * stride + k);
            // This conversion keeps the eight pixels in order across the full vector, so each lane
            // lines up with its entry in sums; a 256-bit unpack would interleave within the
            // 128-bit halves.
            s0 = _mm256_add_epi32(s0, _mm256_cvtepu16_epi32(_mm_loadu_si128(in)));
            s1 = _mm256_add_epi32(s1, _mm256_cvtepu16_epi32(_mm_loadu_si128(in + 1)));
            m0 = _mm256_max_epi32(m0, s0);
            m1 = _mm256_max_epi32(m1, s1);
            slot = slot + 1 == ringRows ? 0 : slot + 1;
            // Must advance here too, so that it points at image row 0 when y reaches s.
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
    // AVX2 has an unsigned 16-bit maximum, so unlike the SSE2 version no bias is needed and 0 is a
    // valid start.
    __m256i acc = zero, vmax = zero;
    for (; i + 16 <= n; i += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        // The unpacks work within each 128-bit half and so mix up the pixel order, which a sum
        // does not notice.
        acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_unpacklo_epi16(v, zero), _mm256_unpackhi_epi16(v, zero)));
        vmax = _mm256_max_epu16(vmax, v);
    }
    // The two 128-bit halves are joined first, then folded as in the SSE2 version.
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

// Seven functions, of which just the line sum and the column windows use AVX2. A faster version of
// another kernel is added by replacing its entry here.
const Kernels avx2Set = {"avx2",
                         windowMaxRowSse2,
                         rowSumMaxAvx2,
                         copyCountSaturatedSse2,
                         streamPixelsSse2,
                         countSaturatedSse2,
                         subtractSaturatedSse2,
                         windowColumnsAvx2};

/* Whether the processor runs AVX2 code (the library itself is built for SSE2). */
bool haveAvx2()
{
    // The functions marked for AVX2 contain instructions that an older processor cannot execute,
    // so their table may be listed only after this check succeeds.
    return __builtin_cpu_supports("avx2");
}
#endif

/* ---------------------------------------------------------------------------------- */
/* The sets this processor runs, and the choice                                       */

struct Sets {
    // Entries from count on are null and must not be dereferenced.
    const Kernels *set[3];
    size_t count;
};

Sets runnable()
{
    // The scalar set is listed unconditionally, so count is at least 1 and active() can take entry
    // count - 1 without a test.
    Sets sets = {{&scalarSet, nullptr, nullptr}, 1};
#ifdef __SSE2__
    // The order of these additions matters: active() picks the last one, so a wider set has to be
    // added after the narrower ones.
    sets.set[sets.count++] = &sse2Set;
#endif
#if defined(__SSE2__) && defined(__x86_64__)
    if (haveAvx2())
        sets.set[sets.count++] = &avx2Set;
#endif
    return sets;
}

const Sets &sets()
{
    // A function-local static is initialised once, even when several threads arrive together, so
    // the list and its indices stay the same for the life of the process.
    static const Sets found = runnable();
    return found;
}

} // namespace

void storeFence()
{
#ifdef __SSE2__
    // Without the fence, another processor could see a later flag before the streamed pixels. In a
    // build without SSE2 this function does nothing, and streamPixels is a plain memcpy there.
    _mm_sfence();
#endif
}

const Kernels &scalar()
{
    return scalarSet;
}

size_t count()
{
    return sets().count;
}

const Kernels &available(size_t index)
{
    // An index past the end yields the scalar set instead of a null entry, so a caller that needs
    // distinct sets must stay below count().
    return index < sets().count ? *sets().set[index] : scalarSet;
}

const Kernels &active()
{
    // The last set runnable is the widest: AVX2 where the processor has it, else SSE2.
    static const Kernels &chosen = *sets().set[sets().count - 1];
    return chosen;
}

} // namespace kernels
} // namespace soran
