// The ROI cut-out, the full-size ROI image, background subtraction and image capture.
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "TestSupport.h"
#include "TiffUtil.h"

namespace {

/* pixel (x, y) = x + 3 * y, kept to 16 bits */
Image ramp(size_t w, size_t h)
{
    Image image = makeImage(w, h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            at(*image, x, y) = static_cast<epicsUInt16>(x + 3 * y);
    return image;
}

// Counts bytes, not pixels: a 16-bit pixel of 0x0101 adds 2. The result is therefore good for a
// comparison with 0 but not as a number of lit pixels. It runs over image.bytes, so buffer room
// beyond width x height is counted too.
size_t nonZero(const soran::Image &image)
{
    const unsigned char *p = static_cast<const unsigned char *>(image.data);
    size_t n = 0;
    for (size_t i = 0; i < image.bytes; ++i)
        n += p[i] != 0;
    return n;
}

TEST(SaveROI, CopiesTheRowsPacked)
{
    Image frame = ramp(100, 50);
    TestProcessor p;
    // Both corners are inclusive: columns 10 to 14 give a width of 5 and rows 20 to 22 a height of
    // 3.
    p.setROI(10, 20, 14, 22);
    ASSERT_TRUE(p.saveROI(frame.get(), false));
    const soran::Image *roi = p.getROIArray();
    EXPECT_EQ(roi->width, 5u);
    EXPECT_EQ(roi->height, 3u);
    // The output is indexed with a stride of 5, the ROI width, not the frame's 100. The first
    // pixel is 10 + 3 * 20 = 70 and the last 14 + 3 * 22 = 80, so a wrong offset or stride shows
    // up as a wrong value.
    for (size_t y = 0; y < 3; ++y)
        for (size_t x = 0; x < 5; ++x)
            ASSERT_EQ(pixels(*roi)[y * 5 + x], 10 + x + 3 * (20 + y));
    // The full image stays untouched with waveforms off.
    EXPECT_EQ(nonZero(*p.getROIArrayFull()), 0u);
}

// The width is x1 - x0 + 1, and 1024 is the largest accepted. Corners in the wrong order are
// refused by the same limit: 5 to 4 gives 0, and 5 to 3 gives -1, which the message prints as the
// unsigned 4294967295.
TEST(SaveROI, WidthLimits)
{
    struct Case {
        int x0, x1;
        bool ok;
        const char *message;
    } cases[] = {
        {0, 1023, true, nullptr},
        {0, 1024, false, "ERROR: Failed to save ROI, invalid ROI row size of 1025"},
        {5, 4, false, "ERROR: Failed to save ROI, invalid ROI row size of 0"},
        {5, 3, false, "ERROR: Failed to save ROI, invalid ROI row size of 4294967295"},
    };
    // The frame is 1100 wide so that the ROI of 1025 columns still lies inside it; the refusal
    // then comes from the width limit and not from the frame's edge.
    Image frame = ramp(1100, 10);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x1);
        TestProcessor p;
        // A valid 10 x 2 cut-out comes first, so that a refused second one has known contents to
        // leave alone. The rows of the second ROI differ (2 to 4), which makes an accidental
        // overwrite visible in the height and the pixels.
        p.setROI(0, 0, 9, 1);
        ASSERT_TRUE(p.saveROI(frame.get(), false));
        p.setROI(c.x0, 2, c.x1, 4);
        LogLevels levels(Log::flagCrop, 2);
        StdoutCapture out;
        EXPECT_EQ(p.saveROI(frame.get(), false), c.ok);
        if (c.message) {
            EXPECT_TRUE(containsLine(out.untimedLines(), c.message));
            // The ROI image keeps its previous contents.
            EXPECT_EQ(p.getROIArray()->width, 10u);
            EXPECT_EQ(p.getROIArray()->height, 2u);
            // Index 19 is column 9 of row 1 in the 10-wide cut-out, so the ramp gives 9 + 3 * 1 =
            // 12.
            EXPECT_EQ(pixels(*p.getROIArray())[10 + 9], 9 + 3);
        } else {
            EXPECT_EQ(p.getROIArray()->width, 1024u);
        }
    }
}

TEST(SaveROI, NotTwoDimensional)
{
    // The ROI of 6 x 6 fits the 20 x 20 frame, which leaves the dimension count as the reason for
    // the refusal. This refusal prints nothing, even with the crop level at 5, so a caller learns
    // of it from the return value alone.
    Image frame = ramp(20, 20);
    frame->dimensions = 1;
    TestProcessor p;
    p.setROI(0, 0, 5, 5);
    LogLevels levels(Log::flagCrop, 5);
    StdoutCapture out;
    EXPECT_FALSE(p.saveROI(frame.get(), false));
    EXPECT_TRUE(out.text().empty());
}

// The ROI image holds 2,097,152 pixels: a taller ROI is refused before anything is copied.
TEST(SaveROI, ROITallerThanTheROIImageHolds)
{
    // The frame has one row more than the largest ROI, so both ROIs lie inside it. 1024 x 2048 is
    // exactly 2,097,152 pixels and passes; the row added below makes 2,098,176 and fails.
    Image frame = makeImage(1024, 2049, 7);
    TestProcessor p;
    p.setROI(0, 0, 1023, 2047);
    ASSERT_TRUE(p.saveROI(frame.get(), false));
    EXPECT_EQ(p.getROIArray()->height, 2048u);
    p.setROI(0, 0, 1023, 2048);
    LogLevels levels(Log::flagCrop, 2);
    StdoutCapture out;
    EXPECT_FALSE(p.saveROI(frame.get(), false));
    EXPECT_TRUE(containsLine(out.untimedLines(),
                             "ERROR: Failed to save ROI, ROI of 1024x2049 pixels exceeds the ROI image capacity of "
                             "2097152 pixels"));
    // The height still belongs to the accepted cut-out: the refusal must not change the shape of
    // the ROI image.
    EXPECT_EQ(p.getROIArray()->height, 2048u);
}

// A frame larger than the full-size ROI image (1024 x 1024): an ROI at a frame position
// outside it is not copied into it.
TEST(SaveROI, FullImageCopyOutsideItIsRefused)
{
    Image frame = makeImage(1392, 1040, 9);
    Image background = makeImage(1392, 1040, 0);
    TestProcessor p;
    // With waveforms on, the cut-out and the subtraction also write to the full ROI image, which
    // is the copy this test makes impossible.
    p.setEnableWaveforms(1);
    // Columns 1100 to 1199 lie inside the 1392-wide frame but beyond column 1023, the last of the
    // full image.
    p.setROI(1100, 50, 1199, 69);
    LogLevels levels(Log::flagCrop, 2);
    StdoutCapture out;
    // Both steps succeed although their copy into the full image is refused: the ROI image is the
    // main result, and the full image is a by-product whose failure is logged but does not stop
    // the analysis.
    EXPECT_TRUE(p.saveROI(frame.get(), false));
    EXPECT_TRUE(p.subtractBackgroundROI(false, background.get()));
    auto lines = out.untimedLines();
    EXPECT_TRUE(containsLine(lines, "ERROR: Failed to copy ROI into the full ROI image in saveROI, ROI at [1100, 50] "
                                    "of 100x20 does not fit into 1024x1024"));
    EXPECT_TRUE(containsLine(lines, "ERROR: Failed to copy ROI into the full ROI image in subtractBackgroundROI"));
    EXPECT_EQ(p.getROIArrayFull()->width, 1024u);
    EXPECT_EQ(nonZero(*p.getROIArrayFull()), 0u);
    // The cut-out itself is made.
    EXPECT_EQ(pixels(*p.getROIArray())[0], 9);
}

// The reference store is the full ROI image of a frame analysis. A reference of another
// shape than the frames (read from a file, or captured) is the store until the next
// analysis copies its ROI there: then the full image has its own shape again,
// 1024 x 1024, and holds the subtracted ROI at its frame position, 0 elsewhere. A save
// in between writes the stored reference. After a file the buffer kept aside serves
// again (no allocation in the frame path).
TEST(FullROIImage, TakesItsShapeAgainAfterAReferenceOfAnotherShape)
{
    TempDir dir;
    Image stored = makeImage(40, 25, 500);
    // The last pixel differs from the rest, so a stored copy that loses its end or is written with
    // another shape does not pass for the whole reference.
    pixels(*stored)[40 * 25 - 1] = 501;
    ASSERT_TRUE(TiffUtil::saveImageToFile(*stored, dir.file("ref.tif")));
    Image background = makeImage(64, 48, 100);
    for (bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile ? "reference file" : "captured reference");
        TestProcessor p;
        p.setEnableWaveforms(1);
        // The address of the buffer the processor starts with, compared further down to show that
        // the same memory serves again after a file reference.
        const void *built = p.getROIArrayFull()->data;
        if (fromFile)
            ASSERT_TRUE(p.loadReference(dir.file("ref.tif")));
        else
            ASSERT_TRUE(p.saveReference(stored.get()));
        // The store has taken the shape of the reference, which is the state the frames below must
        // undo.
        ASSERT_EQ(p.getROIArrayFull()->width, 40u);
        std::string reason;
        // Saving happens before any frame is analysed; afterwards the store would hold a frame's
        // ROI and no longer the reference.
        ASSERT_TRUE(p.saveReference(dir.file("copy.tif"), reason)) << reason;
        soran::Image copy;
        ASSERT_TRUE(TiffUtil::loadImageFromFile(dir.file("copy.tif"), &copy));
        EXPECT_EQ(copy.width, 40u);
        EXPECT_EQ(copy.height, 25u);
        EXPECT_EQ(pixels(copy)[0], 500);
        EXPECT_EQ(pixels(copy)[40 * 25 - 1], 501);
        // Two frames, the first ROI beyond the stored 40 x 25, the second inside it.
        struct Step {
            int x0, y0, x1, y1;
        } steps[] = {{30, 20, 49, 39}, {2, 3, 11, 7}};
        // The same processor takes both frames, so the second pass also checks that the first ROI
        // (columns 30 to 49, rows 20 to 39) has been cleared from the full image.
        for (const Step &st : steps) {
            SCOPED_TRACE(st.x0);
            Image frame = ramp(64, 48);
            // The frame is the ramp raised by the background level of 100, so the subtraction
            // gives the plain ramp back. The largest value is 63 + 3 * 47 + 100 = 304, far from
            // the 16-bit limit.
            for (size_t i = 0; i < 64 * 48; ++i)
                pixels(*frame)[i] = static_cast<epicsUInt16>(pixels(*frame)[i] + 100);
            p.setROI(st.x0, st.y0, st.x1, st.y1);
            LogLevels levels(Log::flagCrop, 2);
            StdoutCapture out;
            ASSERT_TRUE(p.saveROI(frame.get(), false));
            ASSERT_TRUE(p.subtractBackgroundROI(false, background.get()));
            // A leftover 40 x 25 shape would refuse the first ROI with this message, as its corner
            // (49, 39) lies outside.
            EXPECT_FALSE(containsLine(out.untimedLines(), "does not fit into"));
            const soran::Image &full = *p.getROIArrayFull();
            ASSERT_EQ(full.width, 1024u);
            ASSERT_EQ(full.height, 1024u);
            ASSERT_GE(full.bytes, 1024u * 1024u * 2u);
            // The address is compared for the file case alone; after a captured reference the test
            // leaves open which buffer is used.
            if (fromFile) {
                EXPECT_EQ(full.data, built);
            }
            // Mismatches are counted and checked once, because an assertion per pixel would run
            // over a million times for each step.
            size_t wrong = 0;
            for (size_t y = 0; y < 1024; ++y)
                for (size_t x = 0; x < 1024; ++x) {
                    // The coordinates are cast to int because the corners are signed; both corners
                    // count as inside.
                    const bool inside = int(x) >= st.x0 && int(x) <= st.x1 && int(y) >= st.y0 && int(y) <= st.y1;
                    // ramp + 100 less the background of 100
                    if (pixels(full)[y * 1024 + x] != (inside ? x + 3 * y : 0))
                        ++wrong;
                }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// The difference stops at 0 instead of wrapping: 100 - 130 gives 0, not 65506. The cases with
// 65535 catch arithmetic that takes the pixels as signed 16-bit values.
TEST(SubtractBackground, FloorAtZero)
{
    struct Case {
        epicsUInt16 roi, background, result;
    } cases[] = {{100, 100, 0}, {100, 130, 0}, {130, 100, 30}, {65535, 0, 65535}, {0, 65535, 0}, {1, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.roi << " - " << c.background);
        // A ROI of 17 x 2 exercises both the wide and the narrow steps of the loop.
        Image frame = makeImage(40, 10, c.roi);
        Image background = makeImage(40, 10, c.background);
        TestProcessor p;
        // Columns 3 to 19 and rows 4 to 5 give 17 x 2 pixels, the 34 checked below.
        p.setROI(3, 4, 19, 5);
        ASSERT_TRUE(p.saveROI(frame.get(), false));
        ASSERT_TRUE(p.subtractBackgroundROI(false, background.get()));
        for (size_t i = 0; i < 34; ++i)
            ASSERT_EQ(pixels(*p.getROIArray())[i], c.result) << i;
    }
}

// The background must be read at the ROI's place in the frame, not from its own corner. The first
// ROI pixel lies at (4, 6), where the ramp is 4 + 18 = 22, so the result is 978; reading
// background pixel (0, 0) instead would leave 1000.
TEST(SubtractBackground, BackgroundUnderEachPixel)
{
    Image frame = makeImage(30, 20, 1000);
    Image background = ramp(30, 20);
    TestProcessor p;
    p.setROI(4, 6, 12, 9);
    ASSERT_TRUE(p.saveROI(frame.get(), false));
    ASSERT_TRUE(p.subtractBackgroundROI(false, background.get()));
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 9; ++j)
            ASSERT_EQ(pixels(*p.getROIArray())[i * 9 + j], 1000 - ((4 + j) + 3 * (6 + i)));
}

TEST(SubtractBackground, Failures)
{
    // The ROI ends at column 99 and row 19. A background 99 wide ends at column 98 and one 19 high
    // at row 18, so each of these two misses the ROI by a single line. The last case has a fitting
    // size but the wrong dimension count.
    struct Case {
        size_t bgW, bgH;
        int dimensions;
        const char *message;
    } cases[] = {
        {100, 50, 2, nullptr},
        {99, 50, 2, "ERROR: ROI X image dimensions do not fit into background"},
        {100, 19, 2, "ERROR: ROI Y image dimensions do not fit into background"},
        {100, 50, 3, "ERROR: Background image not available for subtraction"},
    };
    Image frame = makeImage(100, 50, 500);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bgW * 1000 + c.bgH);
        Image background = makeImage(c.bgW, c.bgH, 100);
        background->dimensions = c.dimensions;
        TestProcessor p;
        // The right edge on the background's last column, the bottom one row above its end.
        p.setROI(90, 10, 99, 19);
        ASSERT_TRUE(p.saveROI(frame.get(), false));
        LogLevels levels(Log::flagBackground, 2);
        StdoutCapture out;
        EXPECT_EQ(p.subtractBackgroundROI(false, background.get()), c.message == nullptr);
        if (c.message) {
            EXPECT_TRUE(containsLine(out.untimedLines(), c.message));
            EXPECT_EQ(pixels(*p.getROIArray())[0], 500); // left as the cut-out made it
        } else {
            // 500 less the background of 100.
            EXPECT_EQ(pixels(*p.getROIArray())[0], 400);
        }
    }
    // A null background is refused without a line in the log even at level 5, unlike a background
    // of the wrong shape, which is reported at level 2.
    TestProcessor p;
    LogLevels levels(Log::flagBackground, 5);
    StdoutCapture out;
    EXPECT_FALSE(p.subtractBackgroundROI(false, nullptr));
    EXPECT_TRUE(out.text().empty());
}

TEST(SubtractBackground, ROIImageNotTwoDimensional)
{
    Image background = makeImage(100, 50);
    TestProcessor p;
    // The background is valid here, so the refusal has to come from the ROI image, and its message
    // names that image.
    p.roiImage().dimensions = 1;
    LogLevels levels(Log::flagBackground, 2);
    StdoutCapture out;
    EXPECT_FALSE(p.subtractBackgroundROI(false, background.get()));
    EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: ROI image not available for background subtraction"));
}

TEST(SubtractBackground, PixelZeroLines)
{
    Image frame = makeImage(50, 50, 300);
    Image background = makeImage(50, 50, 120);
    TestProcessor p;
    p.setROI(10, 10, 16, 20);
    ASSERT_TRUE(p.saveROI(frame.get(), false));
    LogLevels levels(Log::flagBackground, 4);
    StdoutCapture out;
    ASSERT_TRUE(p.subtractBackgroundROI(false, background.get()));
    auto lines = out.untimedLines();
    // The shared start of the text matches two lines, one from before the subtraction with the
    // background value and one from after it: 300 - 120 = 180.
    EXPECT_EQ(countLines(lines, "INFO: pixel at roi [0,0] intensity "), 2);
    EXPECT_TRUE(containsLine(lines, "INFO: pixel at roi [0,0] intensity 300, background 120 7"));
    EXPECT_TRUE(containsLine(lines, "INFO: pixel at roi [0,0] intensity 180"));
}

// With waveforms on, the full image holds the subtracted ROI at its frame position and 0
// elsewhere, also after a later frame put its ROI somewhere else.
TEST(FullROIImage, HoldsTheSubtractedROIOnly)
{
    Image background = makeImage(640, 480, 100);
    // One processor serves the three steps, so pixels left over from an earlier ROI would be
    // counted as wrong in a later step.
    TestProcessor p;
    p.setEnableWaveforms(1);
    struct Step {
        int x0, y0, x1, y1;
    } steps[] = {{600, 400, 639, 479}, {0, 0, 9, 9}, {300, 200, 310, 260}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.x0);
        Image frame = ramp(640, 480);
        // Adding the background level of 100 beforehand makes the subtracted result equal the ramp
        // again. The highest value, 639 + 3 * 479 + 100 = 2176, fits in 16 bits.
        for (size_t i = 0; i < 640 * 480; ++i)
            pixels(*frame)[i] = static_cast<epicsUInt16>(pixels(*frame)[i] + 100);
        p.setROI(s.x0, s.y0, s.x1, s.y1);
        ASSERT_TRUE(p.saveROI(frame.get(), false));
        ASSERT_TRUE(p.subtractBackgroundROI(false, background.get()));
        const soran::Image &full = *p.getROIArrayFull();
        ASSERT_EQ(full.width, 1024u);
        const epicsUInt16 *f = pixels(full);
        size_t count = 0;
        for (size_t y = 0; y < 1024; ++y)
            for (size_t x = 0; x < 1024; ++x) {
                const bool inside = int(x) >= s.x0 && int(x) <= s.x1 && int(y) >= s.y0 && int(y) <= s.y1;
                const epicsUInt16 expected = inside ? static_cast<epicsUInt16>(x + 3 * y) : 0;
                if (f[y * 1024 + x] != expected)
                    ++count;
            }
        EXPECT_EQ(count, 0u);
        // The room beyond the pixels stays clear as well.
        const unsigned char *extra = static_cast<const unsigned char *>(full.data) + 1024 * 1024 * 2;
        size_t extraNonZero = 0;
        for (size_t i = 0; i < 1024 * 1024 * 2; ++i)
            extraNonZero += extra[i] != 0;
        EXPECT_EQ(extraNonZero, 0u);
    }
}

TEST(Capture, SizesAndLimits)
{
    TestProcessor p;
    Image big = makeImage(1024, 1024, 3);
    soran::Image dst;
    LogLevels levels(Log::flagBackground, 4);
    {
        // The inner block ends this capture before the second one starts below.
        StdoutCapture out;
        ASSERT_TRUE(p.copyImage(big.get(), dst));
        EXPECT_TRUE(containsLine(out.untimedLines(), "INFO: Saving background image."));
    }
    EXPECT_EQ(dst.dimensions, 2);
    EXPECT_EQ(dst.width, 1024u);
    EXPECT_EQ(dst.height, 1024u);
    EXPECT_EQ(dst.type, soran::PixelType::UInt16);
    // The copy keeps the full-size buffer of 4,194,304 bytes, although the pixels fill 2,097,152
    // of them.
    EXPECT_EQ(dst.bytes, 4194304u);
    EXPECT_EQ(pixels(dst)[1024 * 1024 - 1], 3);

    // 1025 x 10 is far fewer pixels than 1024 x 1024, so the refusal shows that the limit holds
    // for the width itself and not for the pixel count.
    Image wide = makeImage(1025, 10, 4);
    StdoutCapture out;
    EXPECT_FALSE(p.copyImage(wide.get(), dst));
    EXPECT_TRUE(containsLine(out.untimedLines(),
                             "ERROR: Failed to save background, size greater than maximum of 1024x1024 (1025x10)"));
    // After the refusal the destination still holds the earlier capture, in shape and in pixels.
    EXPECT_EQ(dst.width, 1024u);
    EXPECT_EQ(pixels(dst)[0], 3);
}

// Pixels of another width are refused before they are read.
TEST(Capture, NotSixteenBit)
{
    TestProcessor p;
    Image good = makeImage(8, 8, 5);
    soran::Image dst;
    // A good capture of fives goes first; the bad images hold nines, so a refused image that was
    // copied in part would show.
    ASSERT_TRUE(p.copyImage(good.get(), dst));
    for (soran::PixelType type : {soran::PixelType::UInt8, soran::PixelType::Int32, soran::PixelType::Float64}) {
        SCOPED_TRACE(static_cast<int>(type));
        Image bad = makeImage(8, 8, 9, type);
        LogLevels levels(Log::flagBackground, 2);
        StdoutCapture out;
        EXPECT_FALSE(p.copyImage(bad.get(), dst));
        EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Failed to save background, not a 2-D 16-bit image"));
        EXPECT_EQ(pixels(dst)[0], 5);
    }
}

} // namespace
