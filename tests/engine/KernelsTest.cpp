// The pixel kernels of the analysis: every set this processor runs against the scalar
// twins, and the scalar twins against sums worked out in 64 bits, on tables of shapes:
// lengths around the vector widths (8 and 16 pixels), 0 and 1 pixel, unaligned starts,
// odd strides, and sums that reach or pass the limits the contracts name.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImageKernels.h"

namespace {

namespace kernels = soran::kernels;

/* Pixels a line of a test is made of. */
enum class Fill { Zero, Small, Full, Saturated, Mixed };

std::vector<epicsUInt16> line(size_t n, Fill fill, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<epicsUInt16> p(n);
    for (size_t i = 0; i < n; ++i) {
        switch (fill) {
        case Fill::Zero:
            p[i] = 0;
            break;
        case Fill::Small:
            p[i] = static_cast<epicsUInt16>(random() % 300);
            break;
        case Fill::Full:
            p[i] = static_cast<epicsUInt16>(random());
            break;
        case Fill::Saturated:
            p[i] = 65535;
            break;
        case Fill::Mixed:
            // Saturated pixels among others, so that counts and maxima are not trivial.
            p[i] = random() % 5 == 0 ? 65535 : static_cast<epicsUInt16>(random() % 65535);
            break;
        }
    }
    return p;
}

const char *name(Fill fill)
{
    switch (fill) {
    case Fill::Zero:
        return "zero";
    case Fill::Small:
        return "small";
    case Fill::Full:
        return "full range";
    case Fill::Saturated:
        return "saturated";
    default:
        return "mixed";
    }
}

const Fill fills[] = {Fill::Zero, Fill::Small, Fill::Full, Fill::Saturated, Fill::Mixed};

/* Lengths around the vector widths and the window lengths they give (n / 10). */
const size_t lengths[] = {0,  1,  2,  7,  8,  9,  10, 11,  15,  16,  17,  19,   20,   23,   24,  25,
                          31, 32, 33, 39, 40, 41, 64, 97, 100, 160, 333, 1000, 1023, 1024, 1025, 4099};

/*
 * The windowed maximum worked out independently: the sum of the window (or prefix)
 * ending at every pixel from 64-bit prefix sums, reduced modulo 2^32 as the engine's
 * 32-bit arithmetic does, and the largest of those.
 */
epicsUInt32 windowMaxFromPrefixSums(const epicsUInt16 *p, size_t n, size_t stride)
{
    const size_t s = n / 10;
    std::vector<uint64_t> prefix(n + 1, 0);
    for (size_t i = 0; i < n; ++i)
        prefix[i + 1] = prefix[i] + p[i * stride];
    epicsUInt32 best = 0;
    for (size_t i = 0; i < n && s > 0; ++i) {
        const size_t first = i + 1 > s ? i + 1 - s : 0;
        best = std::max(best, static_cast<epicsUInt32>(prefix[i + 1] - prefix[first]));
    }
    return best;
}

/* Every set other than the scalar one, with the scalar one first for the sets loop. */
std::vector<const kernels::Kernels *> sets()
{
    std::vector<const kernels::Kernels *> all;
    for (size_t i = 0; i < kernels::count(); ++i)
        all.push_back(&kernels::available(i));
    return all;
}

TEST(Kernels, TheScalarSetComesFirstAndTheActiveSetIsOneOfThemChosenOnce)
{
    ASSERT_GE(kernels::count(), 1u);
    EXPECT_EQ(&kernels::available(0), &kernels::scalar());
    EXPECT_EQ(std::string(kernels::scalar().name), "scalar");
    const kernels::Kernels &active = kernels::active();
    EXPECT_EQ(&active, &kernels::active());
    bool listed = false;
    for (const kernels::Kernels *set : sets())
        listed = listed || set == &active;
    EXPECT_TRUE(listed) << active.name;
#if defined(__SSE2__)
    // A build for SSE2 always runs the SSE2 set, and uses the widest set there is.
    EXPECT_GE(kernels::count(), 2u);
    EXPECT_EQ(&active, &kernels::available(kernels::count() - 1));
    EXPECT_NE(&active, &kernels::scalar());
#endif
    std::printf("kernel sets:");
    for (const kernels::Kernels *set : sets())
        std::printf(" %s%s", set->name, set == &active ? " (active)" : "");
    std::printf("\n");
}

// The reference algorithm against the prefix sums, on contiguous lines and on columns
// of images of odd widths (strides).
TEST(Kernels, WindowMaxIsTheLargestWindowOrPrefixSum)
{
    for (Fill fill : fills)
        for (size_t n : lengths)
            for (size_t stride : {1u, 2u, 3u, 7u, 1025u}) {
                SCOPED_TRACE(testing::Message() << name(fill) << ", n " << n << ", stride " << stride);
                const std::vector<epicsUInt16> p = line(n * stride + 1, fill, static_cast<uint32_t>(n + stride));
                ASSERT_EQ(kernels::windowMax(p.data(), n, stride), windowMaxFromPrefixSums(p.data(), n, stride));
            }
}

TEST(Kernels, WindowMaxRowOfEverySetIsTheScalarOne)
{
    for (const kernels::Kernels *set : sets())
        for (Fill fill : fills)
            for (size_t n : lengths)
                for (size_t offset : {0u, 1u, 3u}) {
                    SCOPED_TRACE(testing::Message() << set->name << ", " << name(fill) << ", n " << n
                                                    << ", offset " << offset);
                    const std::vector<epicsUInt16> p = line(n + offset, fill, static_cast<uint32_t>(7 * n + offset));
                    const epicsUInt16 *start = p.data() + offset;
                    const epicsUInt32 expected = kernels::windowMax(start, n, 1);
                    ASSERT_EQ(kernels::scalar().windowMaxRow(start, n), expected);
                    ASSERT_EQ(set->windowMaxRow(start, n), expected);
                }
}

// Windows of more than 32767 pixels leave the vector path (signed lanes), and windows
// of 65536 saturated pixels and more pass 2^32: the sums wrap, in every set alike.
TEST(Kernels, WindowMaxRowOfLongLinesWrapsAsTheReference)
{
    struct Case {
        size_t n;
        Fill fill;
    } cases[] = {
        {327679, Fill::Saturated}, // windows of 32767 pixels: the largest below 2^31
        {327680, Fill::Saturated}, // 32768 pixels: the reference path
        {327680, Fill::Full},
        {655360, Fill::Saturated}, // 65536 x 65535 = 2^32 - 65536: just below the wrap
        {700000, Fill::Saturated}, // 70000 x 65535 wraps
        {700000, Fill::Mixed},
    };
    for (const Case &c : cases) {
        const std::vector<epicsUInt16> p = line(c.n, c.fill, 11);
        const epicsUInt32 expected = windowMaxFromPrefixSums(p.data(), c.n, 1);
        EXPECT_EQ(kernels::windowMax(p.data(), c.n, 1), expected) << c.n << " " << name(c.fill);
        for (const kernels::Kernels *set : sets())
            EXPECT_EQ(set->windowMaxRow(p.data(), c.n), expected) << set->name << " " << c.n << " " << name(c.fill);
    }
    // Worked out by hand: the windows of 32767 saturated pixels stay below 2^31.
    const std::vector<epicsUInt16> full = line(327679, Fill::Saturated, 0);
    EXPECT_EQ(kernels::active().windowMaxRow(full.data(), full.size()), 2147385345u);
    // Windows of 70000 of them sum to 4587450000, which wraps to 292482704 in 32 bits;
    // the largest wrapped sum is the prefix of 65537 pixels, 65537 x 65535 = 2^32 - 1.
    const std::vector<epicsUInt16> wraps = line(700000, Fill::Saturated, 0);
    EXPECT_EQ(kernels::active().windowMaxRow(wraps.data(), wraps.size()), 4294967295u);
}

TEST(Kernels, SumPixelsWrapsInThirtyTwoBits)
{
    for (size_t n : {0u, 1u, 65537u, 65538u, 100000u}) {
        const std::vector<epicsUInt16> p = line(n, Fill::Saturated, 0);
        EXPECT_EQ(kernels::sumPixels(p.data(), n), static_cast<epicsUInt32>(uint64_t(65535) * n)) << n;
    }
    const std::vector<epicsUInt16> p = line(1000, Fill::Full, 3);
    uint64_t total = 0;
    for (epicsUInt16 v : p)
        total += v;
    EXPECT_EQ(kernels::sumPixels(p.data(), p.size()), static_cast<epicsUInt32>(total));
}

TEST(Kernels, RowSumMaxOfEverySetIsTheScalarOne)
{
    std::vector<size_t> ns(std::begin(lengths), std::end(lengths));
    ns.push_back(65535);
    ns.push_back(65536); // the longest line the contract allows: 65536 x 65535 = 2^32 - 65536
    for (const kernels::Kernels *set : sets())
        for (Fill fill : fills)
            for (size_t n : ns)
                for (size_t offset : {0u, 1u}) {
                    SCOPED_TRACE(testing::Message() << set->name << ", " << name(fill) << ", n " << n
                                                    << ", offset " << offset);
                    const std::vector<epicsUInt16> p = line(n + offset, fill, static_cast<uint32_t>(n * 3 + offset));
                    const epicsUInt16 *start = p.data() + offset;
                    uint64_t total = 0;
                    epicsUInt32 largest = 0;
                    for (size_t i = 0; i < n; ++i) {
                        total += start[i];
                        largest = std::max<epicsUInt32>(largest, start[i]);
                    }
                    ASSERT_LT(total, uint64_t(1) << 32);
                    epicsUInt32 sum = 1, max = 1, scalarSum = 1, scalarMax = 1;
                    kernels::scalar().rowSumMax(start, n, scalarSum, scalarMax);
                    ASSERT_EQ(scalarSum, total);
                    ASSERT_EQ(scalarMax, largest);
                    set->rowSumMax(start, n, sum, max);
                    ASSERT_EQ(sum, scalarSum);
                    ASSERT_EQ(max, scalarMax);
                }
}

TEST(Kernels, CopyCountSaturatedOfEverySetIsTheScalarOne)
{
    std::vector<size_t> ns(std::begin(lengths), std::end(lengths));
    ns.push_back(262136); // the most the contract allows: 32767 per 16-bit lane
    const epicsUInt16 guard = 0x1234;
    // A 16-bit camera's full scale, a 12-bit camera's, and every pixel above 0.
    for (const epicsUInt16 level : {epicsUInt16(65535), epicsUInt16(4095), epicsUInt16(1)})
        for (const kernels::Kernels *set : sets())
            for (Fill fill : fills)
                for (size_t n : ns) {
                    SCOPED_TRACE(testing::Message() << set->name << ", " << name(fill) << ", n " << n << ", level "
                                                    << level);
                    const std::vector<epicsUInt16> src = line(n + 1, fill, static_cast<uint32_t>(n));
                    size_t saturated = 0;
                    for (size_t i = 1; i <= n; ++i)
                        saturated += src[i] >= level;
                    // Unaligned source and destination, and a pixel past the end that stays.
                    std::vector<epicsUInt16> scalarDst(n + 2, guard), dst(n + 2, guard);
                    ASSERT_EQ(kernels::scalar().copyCountSaturated(scalarDst.data() + 1, src.data() + 1, n, level),
                              saturated);
                    ASSERT_EQ(set->copyCountSaturated(dst.data() + 1, src.data() + 1, n, level), saturated);
                    ASSERT_EQ(dst, scalarDst);
                    ASSERT_TRUE(std::equal(src.begin() + 1, src.end(), dst.begin() + 1));
                    ASSERT_EQ(dst[0], guard);
                    ASSERT_EQ(dst[n + 1], guard);
                    ASSERT_EQ(set->countSaturated(src.data() + 1, n, level), saturated);
                }
}

TEST(Kernels, StreamPixelsOfEverySetCopiesEveryPixelAtEveryAlignment)
{
    // Streaming stores go to 16-byte boundaries of the destination: every start of the
    // destination within 16 bytes (pixels 0 ... 7 past one), lengths around the 8 and
    // 32 pixels of a step and a frame's row; the pixels on either side stay as they were.
    std::vector<size_t> ns(std::begin(lengths), std::end(lengths));
    ns.push_back(63);
    ns.push_back(65);
    const epicsUInt16 guard = 0x1234;
    for (const kernels::Kernels *set : sets())
        for (size_t n : ns)
            for (size_t dstOffset = 0; dstOffset < 8; ++dstOffset)
                for (size_t srcOffset : {size_t(0), size_t(1), size_t(3)}) {
                    SCOPED_TRACE(testing::Message() << set->name << ", n " << n << ", destination at pixel "
                                                    << dstOffset << ", source at pixel " << srcOffset);
                    const std::vector<epicsUInt16> src = line(n + srcOffset, Fill::Mixed, static_cast<uint32_t>(n));
                    // 16-byte aligned storage: a vector of 16-byte lanes.
                    std::vector<__int128> storage((n + dstOffset + 2) / 8 + 2);
                    epicsUInt16 *dst = reinterpret_cast<epicsUInt16 *>(storage.data()) + 1;
                    ASSERT_EQ(reinterpret_cast<uintptr_t>(dst - 1) % 16, 0u);
                    std::fill(dst - 1, dst + n + dstOffset + 1, guard);
                    set->streamPixels(dst + dstOffset, src.data() + srcOffset, n);
                    kernels::storeFence();
                    for (size_t i = 0; i < dstOffset; ++i)
                        ASSERT_EQ(dst[i], guard);
                    ASSERT_EQ(dst[-1], guard);
                    ASSERT_TRUE(std::equal(src.begin() + static_cast<long>(srcOffset), src.end(), dst + dstOffset));
                    ASSERT_EQ(dst[dstOffset + n], guard);
                }
}

TEST(Kernels, CountSaturatedCountsFramesOfAnySize)
{
    // Beyond what one pass of 16-bit lanes can count: a 2048 x 2048 frame, saturated
    // all over but for its last pixel, and one of 262137 pixels (one past a block).
    for (const kernels::Kernels *set : sets())
        for (size_t n : {size_t(262137), size_t(2048 * 2048)}) {
            SCOPED_TRACE(testing::Message() << set->name << ", n " << n);
            std::vector<epicsUInt16> frame(n, 65535);
            frame.back() = 65534;
            EXPECT_EQ(set->countSaturated(frame.data(), n, 65535), n - 1);
            EXPECT_EQ(set->countSaturated(frame.data(), n, 65534), n);
        }
}

TEST(Kernels, SubtractSaturatedOfEverySetIsTheScalarOne)
{
    for (const kernels::Kernels *set : sets())
        for (Fill roiFill : fills)
            for (Fill bgFill : {Fill::Zero, Fill::Small, Fill::Full, Fill::Saturated})
                for (size_t n : lengths) {
                    SCOPED_TRACE(testing::Message() << set->name << ", roi " << name(roiFill) << ", background "
                                                    << name(bgFill) << ", n " << n);
                    std::vector<epicsUInt16> roi = line(n + 2, roiFill, static_cast<uint32_t>(n));
                    std::vector<epicsUInt16> bg = line(n + 1, bgFill, static_cast<uint32_t>(n + 99));
                    // Some pixels equal to their background, some just below and above it.
                    for (size_t i = 0; i + 3 < n; i += 5) {
                        bg[i + 1] = roi[i + 1];
                        bg[i + 2] = roi[i + 2] < 65535 ? static_cast<epicsUInt16>(roi[i + 2] + 1) : 65535;
                        bg[i + 3] = roi[i + 3] > 0 ? static_cast<epicsUInt16>(roi[i + 3] - 1) : 0;
                    }
                    std::vector<epicsUInt16> expected = roi;
                    for (size_t i = 1; i <= n; ++i)
                        expected[i] = bg[i] > roi[i] ? 0 : static_cast<epicsUInt16>(roi[i] - bg[i]);
                    std::vector<epicsUInt16> scalarRoi = roi;
                    kernels::scalar().subtractSaturated(scalarRoi.data() + 1, bg.data() + 1, n);
                    ASSERT_EQ(scalarRoi, expected);
                    set->subtractSaturated(roi.data() + 1, bg.data() + 1, n);
                    ASSERT_EQ(roi, expected);
                }
}

/*
 * The column scan as the detection runs it: an image of `lanes` sampled columns and h
 * rows gathered batch by batch into a ring of window + 32 rows, each batch windowed by
 * the kernel. Returns the maxima of every lane.
 */
std::vector<epicsUInt32> scanColumns(const kernels::Kernels &set, const std::vector<epicsUInt16> &image, size_t lanes,
                                     size_t h, std::vector<epicsUInt32> *sumsOut = nullptr)
{
    const size_t s = h / 10, batch = 32, ringRows = s + batch;
    std::vector<epicsUInt16> ring(ringRows * lanes, 0);
    std::vector<epicsUInt32> sums(lanes, 0), maxima(lanes, 0);
    const kernels::ColumnRing columns{ring.data(), lanes, ringRows, s};
    for (size_t y0 = 0; y0 < h; y0 += batch) {
        const size_t y1 = std::min(h, y0 + batch);
        const size_t firstSlot = y0 % ringRows, firstOldSlot = (y0 + ringRows - s % ringRows) % ringRows;
        for (size_t y = y0, slot = firstSlot; y < y1; ++y, slot = slot + 1 == ringRows ? 0 : slot + 1)
            std::copy(image.begin() + static_cast<long>(y * lanes), image.begin() + static_cast<long>((y + 1) * lanes),
                      ring.begin() + static_cast<long>(slot * lanes));
        set.windowColumns(columns, firstSlot, firstOldSlot, y0, y1, sums.data(), maxima.data());
    }
    if (sumsOut)
        *sumsOut = sums;
    return maxima;
}

TEST(Kernels, WindowColumnsOfEverySetIsTheScalarOneAndTheReference)
{
    struct Case {
        size_t lanes, h;
        Fill fill;
    } cases[] = {
        {16, 10, Fill::Full},  {16, 19, Fill::Full},   {16, 31, Fill::Mixed},   {32, 32, Fill::Full},
        {32, 33, Fill::Small}, {48, 63, Fill::Full},   {48, 64, Fill::Saturated}, {16, 65, Fill::Full},
        {64, 100, Fill::Full}, {160, 333, Fill::Mixed}, {16, 480, Fill::Full},   {112, 1024, Fill::Full},
        {16, 2047, Fill::Zero},
        // Windows of 32767 saturated rows: sums up to 2147385345, the largest below 2^31.
        {16, 327679, Fill::Saturated},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lanes << " lanes, " << c.h << " rows, " << name(c.fill));
        const std::vector<epicsUInt16> image = line(c.lanes * c.h, c.fill, static_cast<uint32_t>(c.h));
        std::vector<epicsUInt32> scalarSums;
        const std::vector<epicsUInt32> scalarMaxima = scanColumns(kernels::scalar(), image, c.lanes, c.h, &scalarSums);
        for (size_t k = 0; k < c.lanes; ++k)
            ASSERT_EQ(scalarMaxima[k], kernels::windowMax(image.data() + k, c.h, c.lanes)) << "lane " << k;
        for (const kernels::Kernels *set : sets()) {
            SCOPED_TRACE(set->name);
            std::vector<epicsUInt32> sums;
            ASSERT_EQ(scanColumns(*set, image, c.lanes, c.h, &sums), scalarMaxima);
            ASSERT_EQ(sums, scalarSums);
        }
    }
}

} // namespace
