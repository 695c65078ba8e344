#ifndef SORAN_IMAGEKERNELS_H
#define SORAN_IMAGEKERNELS_H

/*
 * The pixel loops of the image analysis (private to the library, not installed): each
 * kernel has a scalar twin that states what it computes, and vector versions for the
 * processors that run them. One set of kernels is chosen the first time active() is
 * called, from what the processor runs (AVX2, else SSE2, else none), and kept. Every
 * set gives the same results, to the bit, for the inputs its contract allows: the tests
 * compare each set the processor runs with the scalar one.
 *
 * Pixels are unsigned 16-bit. Sums are unsigned 32-bit: where a contract does not bound
 * the input, they wrap around modulo 2^32, on purpose (the line scans have always
 * measured brightness that way).
 */
#include <cstddef>

#include <epicsTypes.h>

namespace soran {
namespace kernels {

/* Window sums of at most this many pixels stay below 2^31, so that signed vector
 * lanes compare them. */
const size_t maxSignedWindow = 32767;

/*
 * Rows of sampled columns gathered for the column scan: rowCount rows of `lanes`
 * pixels each, row r at pixels + r * lanes, used as a ring (the row after the last is
 * row 0). Lane k of every row holds a pixel of sampled column k.
 */
struct ColumnRing {
    const epicsUInt16 *pixels = nullptr;
    size_t lanes = 0;    /* a multiple of 16 for the vector versions */
    size_t rowCount = 0; /* ring rows */
    size_t window = 0;   /* window length in rows, at most maxSignedWindow, below rowCount */
};

/* One set of kernels. */
struct Kernels {
    const char *name;
    /*
     * The largest window sum of a contiguous line of n pixels (windows of n / 10
     * pixels, and the prefixes shorter than a window): windowMax(p, n, 1).
     */
    epicsUInt32 (*windowMaxRow)(const epicsUInt16 *p, size_t n);
    /* Sum and largest pixel of a contiguous line; n below 65537 (the sum cannot wrap). */
    void (*rowSumMax)(const epicsUInt16 *p, size_t n, epicsUInt32 &sum, epicsUInt32 &max);
    /* Copies n pixels (n at most 262136) and returns how many are saturated: at or
     * above level (1 ... 65535). */
    size_t (*copyCountSaturated)(epicsUInt16 *dst, const epicsUInt16 *src, size_t n, epicsUInt16 level);
    /* Copies n pixels (any n, any alignment) past the caches where the processor
     * can: for a destination nobody here reads again. The stores are complete for
     * other threads after storeFence(). */
    void (*streamPixels)(epicsUInt16 *dst, const epicsUInt16 *src, size_t n);
    /* How many of n pixels (any n) are at or above level (1 ... 65535). */
    size_t (*countSaturated)(const epicsUInt16 *src, size_t n, epicsUInt16 level);
    /* roi[i] = roi[i] - bg[i], or 0 where the background is brighter. */
    void (*subtractSaturated)(epicsUInt16 *roi, const epicsUInt16 *bg, size_t n);
    /*
     * The column windows of ring rows y0 ... y1 - 1 of an image: row y sits in ring
     * row firstSlot + (y - y0) (modulo rowCount), the row leaving its window, y - window,
     * in ring row firstOldSlot + (y - y0). For every lane k, sums[k] is the running
     * window sum (the pixels of rows y - window + 1 ... y), maxima[k] the largest sum
     * so far; both carry over from the previous batch. The caller keeps every window
     * sum below 2^31 (window at most maxSignedWindow).
     */
    void (*windowColumns)(const ColumnRing &ring, size_t firstSlot, size_t firstOldSlot, size_t y0, size_t y1,
                          epicsUInt32 *sums, epicsUInt32 *maxima);
};

/*
 * The windowed maximum of any line of n pixels, stride apart: the largest sum of a
 * window of n / 10 consecutive pixels or of a prefix shorter than a window, summed in
 * 32 bits with wrap-around (0 when a window holds no pixel). The reference algorithm.
 */
epicsUInt32 windowMax(const epicsUInt16 *p, size_t n, size_t stride);

/* Sum of n contiguous pixels, with 32-bit wrap-around. */
inline epicsUInt32 sumPixels(const epicsUInt16 *p, size_t n)
{
    epicsUInt32 sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += p[i];
    return sum;
}

/* Orders the stores of streamPixels before every later store (of a flag, a lock). */
void storeFence();

/* The scalar set, the twin every other set is checked against. */
const Kernels &scalar();
/* The sets this processor runs: index 0 the scalar one; count() of them. */
size_t count();
const Kernels &available(size_t index);
/* The set the analysis uses: chosen once, on the first call. */
const Kernels &active();

} // namespace kernels
} // namespace soran

#endif
