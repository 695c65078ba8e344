// After its first frame, the analysis of a stream of frames allocates nothing.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "ImageProcessor.h"
#include "AnalysisSettings.h"

extern "C" {
// These glibc entry points do the real work behind the replacements below. Calling malloc from
// inside the replaced malloc would recurse without end, so each replacement counts and then goes
// straight to its __libc_ counterpart. free needs no replacement, since the memory still comes
// from glibc's own heap and releases are not counted.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);
}

namespace {

// Both atomics are constant-initialised, so they are valid even when malloc runs before main or
// before other static constructors. Being atomic, they also take in allocations made on other
// threads.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

// Runs inside malloc itself, so it must not allocate.
inline void count()
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}

/* Allocations made by f. */
template <class F> long allocationsOf(F f)
{
    // The total is reset before counting is switched on, so each call reports only its own f. The
    // state is global: calls must not nest or overlap, and allocations by other threads during f
    // are included.
    allocations = 0;
    counting = true;
    f();
    counting = false;
    return allocations.load();
}

} // namespace

extern "C" {
void *malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    count();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
    count();
    return __libc_realloc(p, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

void *memalign(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **p, size_t alignment, size_t size)
{
    count();
    *p = __libc_memalign(alignment, size);
    return *p ? 0 : ENOMEM;
}
}

// Goes to __libc_malloc rather than malloc, so one new counts once, not twice. A size of 0 is
// raised to 1 because new must return a non-null pointer even for an empty request.
void *operator new(size_t size)
{
    count();
    void *p = __libc_malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void *operator new[](size_t size)
{
    count();
    void *p = __libc_malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    count();
    return __libc_malloc(size ? size : 1);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    count();
    return __libc_malloc(size ? size : 1);
}

// The delete forms mirror the new forms above, which take their memory from __libc_malloc. The
// sized variants ignore the size, as the heap does not need it.
void operator delete(void *p) noexcept
{
    __libc_free(p);
}

void operator delete[](void *p) noexcept
{
    __libc_free(p);
}

void operator delete(void *p, size_t) noexcept
{
    __libc_free(p);
}

void operator delete[](void *p, size_t) noexcept
{
    __libc_free(p);
}

namespace {

typedef std::unique_ptr<soran::Image> Image;

Image makeImage(size_t w, size_t h)
{
    // The last argument is the buffer size in bytes: 640 x 480 pixels of 2 bytes give 614400.
    return Image(new soran::Image(w, h, soran::PixelType::UInt16, w * h * sizeof(epicsUInt16)));
}

/* Pedestal 100 with a little noise, and a tilted streak of the given peak centred at
 * (cx, cy) with half-widths sx, sy. */
void paint(soran::Image &image, double cx, double cy, double sx, double sy, double peak, uint32_t seed)
{
    const size_t w = image.width, h = image.height;
    epicsUInt16 *p = image.pixels();
    uint32_t state = seed;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            // A small generator with wrapping 32-bit arithmetic makes the noise depend on the seed
            // alone, so each run sees identical images. The remainder below spans 0 to 20, which
            // puts the pedestal between 90 and 110.
            state = state * 1664525u + 1013904223u;
            double value = 100.0 + static_cast<double>((state >> 16) % 21) - 10.0;
            const double dx = (static_cast<double>(x) - cx) / sx;
            // The streak's centre line moves 0.1 row per column: 100 columns right of cx it lies
            // 10 rows further down. sx and sy must not be zero, or the centre pixel could become
            // 0/0.
            const double dy = (static_cast<double>(y) - cy - 0.1 * (static_cast<double>(x) - cx)) / sy;
            value += peak * std::exp(-0.5 * (dx * dx + dy * dy));
            // The cap keeps the conversion to 16 bits in range. The brightest frame here peaks
            // near 60000 + 110, just below it.
            p[y * w + x] = static_cast<epicsUInt16>(std::min(value, 65535.0));
        }
}

struct Stream {
    // Declared before the processors, which are given its address, so it is destroyed after them.
    soran::AnalysisSettings properties;
    std::unique_ptr<ImageProcessor> frameProcessor{new ImageProcessor};
    std::unique_ptr<ImageProcessor> referenceProcessor{new ImageProcessor};
    Image background, reference;
    std::vector<Image> frames;

    Stream(size_t w, size_t h)
    {
        properties._strengthParam = 2.5;
        // The lasing analysis too: calibrated energies and room around the beam for the
        // moments' pedestal.
        properties._energyPerRow = -0.5;
        properties._beamEnergy = 4000.0;
        properties._extraY = 30;
        properties._spreadConstant = 2.0;
        frameProcessor->setProperties(&properties);
        referenceProcessor->setProperties(&properties);
        frameProcessor->setEnableWaveforms(1);
        background = makeImage(w, h);
        paint(*background, 0, 0, 1, 1, 0, 99);
        reference = makeImage(w, h);
        paint(*reference, 0.5 * w, 0.5 * h, 0.12 * w, 0.03 * h, 3000, 7);
        struct Beam {
            double cx, cy, sx, sy, peak;
        } beams[] = {
            {0.5, 0.5, 0.12, 0.03, 3000}, {0.3, 0.6, 0.05, 0.02, 800},  {0.7, 0.3, 0.2, 0.05, 20000},
            {0.5, 0.5, 0.01, 0.01, 500},  {0.5, 0.5, 0.4, 0.2, 60000}, {0.1, 0.9, 0.03, 0.03, 1500},
            {0.5, 0.5, 0.0001, 0.0001, 0}, // no beam: pedestal only
        };
        // Beam positions and widths are fractions of the image size, so the same list suits every
        // size: 0.3 of 640 columns puts a centre at 192. Each frame gets its own seed and
        // therefore different noise.
        uint32_t seed = 1;
        for (const Beam &b : beams) {
            Image frame = makeImage(w, h);
            paint(*frame, b.cx * w, b.cy * h, b.sx * w, b.sy * h, b.peak, seed++);
            frames.push_back(std::move(frame));
        }
        Image dark = makeImage(w, h); // all zero: the line scans fail
        frames.push_back(std::move(dark));
    }
};

// Proves that the hooks are in effect; without this, a count of zero in the stream test could just
// mean that nothing was being counted.
TEST(EngineAllocations, CounterSeesAllocations)
{
    EXPECT_GE(allocationsOf([] {
                  // The volatile pointer keeps the compiler from removing the unused new and
                  // delete pair.
                  int *volatile p = new int(3);
                  delete p;
              }),
              1);
    EXPECT_GE(allocationsOf([] {
                  void *volatile p = malloc(16);
                  free(p);
              }),
              1);
    EXPECT_GE(allocationsOf([] { std::vector<int> v(100); }), 1);
    // The processor's own set-up allocates (its images and vectors).
    EXPECT_GE(allocationsOf([] { ImageProcessor p; }), 1);
}

class SteadyStream : public testing::TestWithParam<std::pair<size_t, size_t>> {};

TEST_P(SteadyStream, ProcessAllocatesNothingAfterTheFirstFrame)
{
    Stream s(GetParam().first, GetParam().second);
    // The reference must be saved and processed before the first frame, which takes
    // referenceProcessor as an input. These steps and the first frame stay outside the counted
    // section, where they may allocate.
    ASSERT_TRUE(s.referenceProcessor->saveReference(s.reference.get()));
    ASSERT_TRUE(s.referenceProcessor->processReference(s.background.get()));
    // The first frame sizes the scratch memory for frames of this size.
    ASSERT_TRUE(s.frameProcessor->process(s.frames[0].get(), s.referenceProcessor.get(), false, s.background.get()));
    int analysed = 0, failed = 0, powers = 0;
    // Results are only tallied inside the lambda and checked after counting stops, so gtest's own
    // allocations cannot enter n.
    const long n = allocationsOf([&] {
        // Three rounds over 8 frames make 24 calls, so good and failing frames follow each other
        // repeatedly. The strategy changes at the end of a round: round 1 runs with 0 and round 2
        // with 1. The processReference calls are counted too.
        for (int round = 0; round < 3; ++round) {
            for (const Image &frame : s.frames) {
                if (s.frameProcessor->process(frame.get(), s.referenceProcessor.get(), false, s.background.get()))
                    ++analysed;
                else
                    ++failed;
                powers += s.frameProcessor->powerUpdated();
            }
            // Both ways of choosing the reference.
            s.properties._referenceStrategy = round % 2;
            s.referenceProcessor->processReference(s.background.get());
        }
    });
    EXPECT_EQ(n, 0);
    // The stream held analysed and failed frames alike.
    EXPECT_GT(analysed, 0);
    // Without these checks, the zero above could come from a stream that took only one path
    // through process.
    EXPECT_GT(failed, 0);
    // ... and frames whose power profiles were computed.
    EXPECT_GT(powers, 0);
    EXPECT_EQ(s.frameProcessor->getEnergyProfileStatus() == EP_NO_REFERENCE, false);
}

// A non-square and a square size, each with a fresh Stream and so its own first frame.
INSTANTIATE_TEST_SUITE_P(Engine, SteadyStream,
                         testing::Values(std::make_pair(size_t(640), size_t(480)),
                                         std::make_pair(size_t(1024), size_t(1024))));

} // namespace
