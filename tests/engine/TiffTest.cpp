// Reading and writing the image files.
#include <csignal>
#include <cstring>
#include <functional>
#include <random>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "EngineTestSupport.h"
#include "LasingReferenceFile.h"
#include "TestSupport.h"
#include "TiffUtil.h"

namespace {

Image randomImage(size_t w, size_t h, unsigned seed)
{
    Image image = makeImage(w, h);
    std::mt19937 random(seed);
    for (size_t i = 0; i < w * h; ++i)
        pixels(*image)[i] = static_cast<epicsUInt16>(random());
    return image;
}

// Compares size and pixel bytes only; type, bytes and dimensions are left out, so tests that care
// about those check them separately.
bool samePixels(const soran::Image &a, const soran::Image &b)
{
    // The sizes have to be compared first: && stops at a mismatch, so memcmp only runs when the
    // byte count taken from a also describes b. The count is 2 bytes a pixel, for example 640 x
    // 480 x 2 = 614400.
    return a.width == b.width && a.height == b.height &&
           std::memcmp(a.data, b.data, a.width * a.height * 2) == 0;
}

/* Writes a file with libtiff directly, in a layout the reader may not take. */
struct Layout {
    // Shown through SCOPED_TRACE, so a failed check names its layout.
    const char *name;
    uint32_t width, height;
    uint16_t bits, samples;
    // Chooses between 16 x 16 tiles and scanlines; the two need different libtiff write calls.
    bool tiled;
};

// A failed ASSERT in this helper returns from the helper only and the calling test goes on. The
// pixel bytes are all 7, since the tests that use it expect a refusal and do not look at the
// values.
void writeLayout(const std::string &path, const Layout &l)
{
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    // Three samples are declared as RGB so that the file is well formed for its sample count; one
    // or two samples stay min-is-black.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (l.tiled) {
        // TIFF requires tile sides that are multiples of 16, so 16 is the smallest tile possible.
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        // The tile size follows from the tags set above: 16 x 16 pixels of 2 bytes make 512 bytes
        // for the 16-bit layout. TIFFWriteTile takes the pixel position of a tile, not its index,
        // hence the steps of 16; a 32 x 32 image gets four tiles.
        std::vector<unsigned char> tile(TIFFTileSize(tiff), 7);
        for (uint32_t y = 0; y < l.height; y += 16)
            for (uint32_t x = 0; x < l.width; x += 16)
                TIFFWriteTile(tiff, tile.data(), x, y, 0, 0);
    } else {
        // TIFFScanlineSize is computed from width, bits and samples, so it can only be asked for
        // once those tags are set. Three 16-bit samples at width 16 give 96 bytes.
        std::vector<unsigned char> line(TIFFScanlineSize(tiff), 7);
        for (uint32_t r = 0; r < l.height; ++r)
            TIFFWriteScanline(tiff, line.data(), r, 0);
    }
    TIFFClose(tiff);
}

/* A 16-bit one-sample strip file written by libtiff, with tags of the case set on top
 * (after the usual min-is-black ones). */
void writeTagged(const std::string &path, uint32_t w, uint32_t h, const std::function<void(TIFF *)> &tags)
{
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The case's tags have to come after the defaults, so that they can replace the photometric
    // value, and before the first scanline, because libtiff refuses changes to most tags once
    // writing has begun.
    tags(tiff);
    // Two bytes of 7 make a pixel of 0x0707, which is the value the accepted case looks for after
    // loading.
    std::vector<unsigned char> line(TIFFScanlineSize(tiff), 7);
    for (uint32_t r = 0; r < h; ++r)
        ASSERT_EQ(TIFFWriteScanline(tiff, line.data(), r, 0), 1);
    TIFFClose(tiff);
}

/* A little-endian TIFF with one IFD per page, each of the given 16-bit/32-bit entries
 * and followed by 64 bytes of data (its strip). */
std::string handMadeTiffPages(const std::vector<std::vector<std::pair<uint16_t, uint32_t>>> &pages)
{
    // "II" marks the file as little-endian, so the numbers below must be written low byte first
    // whatever the byte order of the host.
    std::string bytes = "II";
    auto put16 = [&](uint16_t v) { bytes.push_back(char(v & 0xff)), bytes.push_back(char(v >> 8)); };
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(char((v >> (8 * i)) & 0xff));
    };
    // 42 is the fixed TIFF identification number. With "II" and the 4-byte offset that follows, it
    // makes up the 8-byte header.
    put16(42);
    // The first IFD starts right behind the header, at offset 8.
    put32(8);
    for (size_t p = 0; p < pages.size(); ++p) {
        const auto &entries = pages[p];
        const uint32_t ifd = static_cast<uint32_t>(bytes.size());
        // An IFD is a 2-byte entry count, 12 bytes an entry and a 4-byte link to the next IFD; the
        // strip follows directly. With two pages of 7 entries, the first strip is at 8 + 2 + 84 +
        // 4 = 98, the second IFD at 98 + 64 = 162 and the second strip at 162 + 90 = 252.
        const uint32_t dataOffset = ifd + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
        put16(static_cast<uint16_t>(entries.size()));
        // Entries are written in the order given. TIFF wants them in ascending tag order, so
        // callers list width, length, bits, compression, strip offsets, rows per strip, strip byte
        // counts.
        for (const auto &entry : entries) {
            put16(entry.first);
            // LONG is used for each entry, BitsPerSample included. One LONG fills the 4-byte value
            // field exactly, so no value has to be stored elsewhere in the file.
            put16(4); // LONG
            put32(1);
            // Where the strip lies is known only here, so the number a caller passes for
            // StripOffsets is ignored; the tests pass 0.
            put32(entry.first == TIFFTAG_STRIPOFFSETS ? dataOffset : entry.second);
        }
        // The next IFD begins right after the 64 data bytes of this page. The last page writes 0,
        // which ends the chain; another value would send a reader on to a page that does not
        // exist.
        put32(p + 1 < pages.size() ? dataOffset + 64 : 0);
        // Uncompressed, these bytes read as 16-bit pixels of 0x0505. As deflate data they cannot
        // be decoded, because 0x05 is not a valid first byte of a zlib stream.
        bytes.append(64, '\x05');
    }
    return bytes;
}

/* A little-endian TIFF with one IFD of the given 16-bit/32-bit entries and 64 bytes of data. */
std::string handMadeTiff(const std::vector<std::pair<uint16_t, uint32_t>> &entries)
{
    // The braces build a list of one page, so the link written after the entries is 0.
    return handMadeTiffPages({entries});
}

TEST(TiffFiles, RoundTrip)
{
    TempDir dir;
    const std::string path = dir.file("image.tif");
    Image image = randomImage(640, 480, 1);
    LogLevels levels;
    // Saving logs under flagBackground and loading under flagGlobal, so both topics have to be
    // raised to see the lines of a round trip.
    levels.set(Log::flagBackground, 4);
    levels.set(Log::flagGlobal, 4);
    {
        // This capture ends with its block, before the one for the load starts, so each check sees
        // only the output of its own step.
        StdoutCapture out;
        ASSERT_TRUE(TiffUtil::saveImageToFile(*image, path));
        EXPECT_TRUE(containsLine(out.untimedLines(), "INFO: Saved image file: " + path));
    }
    soran::Image back;
    StdoutCapture out;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(path, &back));
    auto lines = out.untimedLines();
    EXPECT_TRUE(containsLine(lines, "INFO: Loading image from file \"" + path + "\""));
    EXPECT_TRUE(containsLine(lines, "INFO: Reference image size width=640 height=480"));
    EXPECT_EQ(back.dimensions, 2);
    EXPECT_EQ(back.type, soran::PixelType::UInt16);
    // The loader sets bytes to four per pixel, 1228800 here, although a UInt16 pixel takes two. An
    // image from makeImage counts two per pixel, so bytes is not compared between the two images.
    EXPECT_EQ(back.bytes, 640u * 480u * 4u);
    EXPECT_EQ(back.width, 640u);
    EXPECT_EQ(back.height, 480u);
    EXPECT_TRUE(samePixels(back, *image));
    // The directory holds nothing besides the image, so the save has removed or renamed whatever
    // it wrote on the way.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.tif"});
}

// The loading line is logged at the error level: it shows whenever the topic shows errors.
TEST(TiffFiles, LoadingLineShowsWithErrors)
{
    TempDir dir;
    const std::string path = dir.file("image.tif");
    Image image = randomImage(8, 4, 2);
    ASSERT_TRUE(TiffUtil::saveImageToFile(*image, path));
    soran::Image back;
    // At level 2 the loading line appears and the size line does not; RoundTrip sees both at level
    // 4.
    LogLevels levels(Log::flagGlobal, 2);
    StdoutCapture out;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(path, &back));
    auto lines = out.untimedLines();
    EXPECT_TRUE(containsLine(lines, "INFO: Loading image from file \"" + path + "\""));
    EXPECT_FALSE(containsLine(lines, "INFO: Reference image size"));
}

// Reads the saved file back with libtiff itself and not with loadImageFromFile, so that a mistake
// made alike by the saver and the loader cannot cancel out.
TEST(TiffFiles, WrittenLayout)
{
    TempDir dir;
    const std::string path = dir.file("layout.tif");
    Image image = makeImage(3, 2);
    pixels(*image)[0] = 0;
    pixels(*image)[1] = 1;
    pixels(*image)[2] = 65535;
    // Index 5 is row 1, column 2 (1 x 3 + 2), the last pixel. Distinct values at the end of both
    // rows show a wrong row length or swapped rows.
    pixels(*image)[5] = 4242;
    ASSERT_TRUE(TiffUtil::saveImageToFile(*image, path));
    TIFF *tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    uint32_t w = 0, h = 0;
    // 9 is neither min-is-white (0) nor min-is-black (1), so a tag that was not read cannot be
    // mistaken for a stored value.
    uint16_t bits = 0, samples = 0, photometric = 9;
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w), 1);
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h), 1);
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits), 1);
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples), 1);
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric), 1);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(photometric, PHOTOMETRIC_MINISBLACK);
    // Holds one scanline: 3 samples of 2 bytes.
    uint16_t row[3];
    ASSERT_EQ(TIFFReadScanline(tiff, row, 0, 0), 1);
    EXPECT_EQ(row[2], 65535);
    ASSERT_EQ(TIFFReadScanline(tiff, row, 1, 0), 1);
    EXPECT_EQ(row[2], 4242);
    TIFFClose(tiff);
}

// Single rows and columns exercise the edges of the row handling. 1392 x 1040 is 1447680 pixels:
// more than the 1024 x 1024 taken for analysis, but below the 4000000 that a plain load accepts.
TEST(TiffFiles, ThinImagesAndLargeFiles)
{
    TempDir dir;
    struct Case {
        size_t w, h;
    } cases[] = {{1, 1}, {1, 37}, {37, 1}, {1392, 1040}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        // The seed depends on both sides: 8, 44, 260 and 10784 for the four cases. The 1 x 37 and
        // 37 x 1 images therefore hold different pixels, and a file left over from the case before
        // cannot pass for the new one.
        Image image = randomImage(c.w, c.h, static_cast<unsigned>(c.w * 7 + c.h));
        // The name is the same for each case, so each save after the first also replaces a file.
        const std::string path = dir.file("thin.tif");
        ASSERT_TRUE(TiffUtil::saveImageToFile(*image, path));
        soran::Image back;
        ASSERT_TRUE(TiffUtil::loadImageFromFile(path, &back));
        EXPECT_TRUE(samePixels(back, *image));
        EXPECT_EQ(back.bytes, c.w * c.h * 4);
    }
}

// The saver accepts Int16 and writes the bits as they are, without a conversion. The signedness is
// lost in the file: the image comes back as UInt16, so a pixel of -1 would be read as 65535.
TEST(TiffFiles, SignedSixteenBitPixelsAreWrittenUnchanged)
{
    TempDir dir;
    Image image = randomImage(20, 10, 3);
    image->type = soran::PixelType::Int16;
    ASSERT_TRUE(TiffUtil::saveImageToFile(*image, dir.file("s.tif")));
    soran::Image back;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(dir.file("s.tif"), &back));
    EXPECT_TRUE(samePixels(back, *image));
    EXPECT_EQ(back.type, soran::PixelType::UInt16);
}

TEST(TiffFiles, MissingFile)
{
    TempDir dir;
    const std::string path = dir.file("missing.tif");
    // The destination has a size and a fill value of its own, so that a failed load which resized
    // or cleared it would be noticed.
    Image dst = makeImage(4, 4, 9);
    LogLevels levels(Log::flagGlobal, 2);
    StdoutCapture out;
    EXPECT_FALSE(TiffUtil::loadImageFromFile(path, dst.get()));
    EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Failed to open image file \"" + path + "\""));
    EXPECT_EQ(dst->width, 4u);
    EXPECT_EQ(pixels(*dst)[15], 9);
    std::string reason;
    // The overload with a reason must fail in the same way and also say why; only the part that
    // does not depend on the system is checked here.
    EXPECT_FALSE(TiffUtil::loadImageFromFile(path, dst.get(), reason));
    EXPECT_NE(reason.find("cannot open"), std::string::npos);
}

// Layouts the reader cannot take are refused before any row is read.
TEST(TiffFiles, LayoutsThatAreRefused)
{
    const Layout layouts[] = {
        {"8-bit", 16, 16, 8, 1, false},
        {"32-bit", 16, 16, 32, 1, false},
        {"two samples", 16, 16, 16, 2, false},
        {"three samples", 16, 16, 16, 3, false},
        {"tiled", 32, 32, 16, 1, true},
    };
    TempDir dir;
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string path = dir.file("layout.tif");
        writeLayout(path, l);
        // A 5 x 3 image is smaller than each of the layouts, so both a changed size and changed
        // pixels would be seen. Index 14 is its last pixel.
        Image dst = makeImage(5, 3, 77);
        LogLevels levels(Log::flagGlobal, 2);
        StdoutCapture out;
        std::string reason;
        EXPECT_FALSE(TiffUtil::loadImageFromFile(path, dst.get(), reason));
        // The expected text stops after the comma because the wording of the reason is not fixed
        // here, only that there is one.
        EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Failed to read image file \"" + path + "\", "));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(dst->width, 5u);
        EXPECT_EQ(dst->height, 3u);
        EXPECT_EQ(pixels(*dst)[14], 77);
    }
}

// Files whose size tags are missing, zero or absurd: refused (by the reader or by libtiff
// itself), the destination untouched.
TEST(TiffFiles, SizesThatAreRefused)
{
    // Short names keep the entry tables on one line each. They are listed in ascending tag order,
    // as handMadeTiffPages needs them.
    const uint16_t W = TIFFTAG_IMAGEWIDTH, L = TIFFTAG_IMAGELENGTH, B = TIFFTAG_BITSPERSAMPLE,
                   O = TIFFTAG_STRIPOFFSETS, C = TIFFTAG_STRIPBYTECOUNTS, R = TIFFTAG_ROWSPERSTRIP;
    struct Case {
        const char *name;
        // Tag and value pairs in file order. The 32 bytes in StripByteCounts are what 4 x 4 pixels
        // of 16 bits take, so apart from the size tags the entries describe a readable file.
        std::vector<std::pair<uint16_t, uint32_t>> entries;
    } cases[] = {
        {"no width", {{L, 4}, {B, 16}, {O, 0}, {R, 4}, {C, 32}}},
        {"no length", {{W, 4}, {B, 16}, {O, 0}, {R, 4}, {C, 32}}},
        {"zero width", {{W, 0}, {L, 4}, {B, 16}, {O, 0}, {R, 4}, {C, 32}}},
        {"zero length", {{W, 4}, {L, 0}, {B, 16}, {O, 0}, {R, 4}, {C, 32}}},
        {"huge", {{W, 0xFFFFFFFFu}, {L, 0xFFFFFFFFu}, {B, 16}, {O, 0}, {R, 1}, {C, 32}}},
    };
    TempDir dir;
    // The hand-made layout itself is readable when it is complete.
    {
        // Without this check the refusals below could come from a mistake in the hand-made bytes
        // and not from the size tags.
        writeFile(dir.file("ok.tif"), handMadeTiff({{W, 4}, {L, 4}, {B, 16}, {O, 0}, {R, 4}, {C, 32}}));
        soran::Image ok;
        ASSERT_TRUE(TiffUtil::loadImageFromFile(dir.file("ok.tif"), &ok));
        // Index 15 is the last of the 4 x 4 pixels, so the whole strip was read from the right
        // offset.
        EXPECT_EQ(pixels(ok)[15], 0x0505);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("size.tif");
        writeFile(path, handMadeTiff(c.entries));
        Image dst = makeImage(5, 3, 77);
        std::string reason;
        // Whether libtiff or the reader refuses the file differs between the cases, so only a
        // failure with some reason is asked for, not a given text.
        EXPECT_FALSE(TiffUtil::loadImageFromFile(path, dst.get(), reason));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(dst->width, 5u);
        EXPECT_EQ(pixels(*dst)[14], 77);
    }
}

// Sizes declared by a tiny file (a compressed one can declare gigabytes in a few
// kilobytes) are refused by their size, before their pixels are allocated: any image
// beyond 4,000,000 pixels; a background or reference image (the analysis limit, which
// the reference-set reader applies to every page) beyond 1024 x 1024; a reference set
// beyond 32 images of 1024 x 1024 in all. At the limits the file is read (and fails
// here only at its pixels, which the file lacks).
TEST(TiffFiles, DeclaredSizesBeyondTheLimitsAreRefusedBeforeTheirPixelsAreAllocated)
{
    const uint16_t W = TIFFTAG_IMAGEWIDTH, L = TIFFTAG_IMAGELENGTH, B = TIFFTAG_BITSPERSAMPLE,
                   O = TIFFTAG_STRIPOFFSETS, C = TIFFTAG_STRIPBYTECOUNTS, R = TIFFTAG_ROWSPERSTRIP,
                   Z = TIFFTAG_COMPRESSION;
    // One deflate strip of 32 bytes: within the file, whatever the size declared.
    auto page = [&](uint32_t w, uint32_t h) {
        // Compression 8 is deflate. RowsPerStrip equals the height, which puts the whole image
        // into one strip, so a single offset and byte count are enough for each size.
        return std::vector<std::pair<uint16_t, uint32_t>>{{W, w}, {L, h}, {B, 16}, {Z, 8}, {O, 0}, {R, h}, {C, 32}};
    };
    // The common end of the messages, shared by the analysis load and by the reference-set reader,
    // which puts the page number in front.
    const std::string forAnalysis = " is too large for a background or reference image (at most 1024x1024)";
    TempDir dir;
    const std::string path = dir.file("declared.tif");
    struct Case {
        const char *name;
        std::string file;
        // One expected reason for each way of reading: a plain load, a load for analysis, and a
        // reference set.
        std::string anyReason, analysisReason, setReason; /* empty: not refused by its size */
    };
    // Uncompressed, unlike the other cases. The six entries and the data come to 150 bytes; the
    // zeros appended below only lengthen the file and belong to no tag.
    std::string wide = handMadeTiff({{W, 0x80000000u}, {L, 1}, {B, 16}, {O, 0}, {R, 1}, {C, 32}});
    wide.resize(8192, '\0'); // 2^31 x 1 pixels (4 GiB) declared by a file of 8 KB
    // Each page is exactly at the limit for one image, so only the sum can be refused: 33 x
    // 1048576 = 34603008 pixels against 32 x 1048576 = 33554432.
    const std::vector<std::vector<std::pair<uint16_t, uint32_t>>> full(33, page(1024, 1024));
    const Case cases[] = {
        {"2^31 x 1 in 8 KB", wide, "size 2147483648x1 is too large (at most 4000000 pixels)",
         "size 2147483648x1" + forAnalysis, "page 0: size 2147483648x1" + forAnalysis},
        {"20000 x 20000 deflate", handMadeTiffPages({page(20000, 20000)}),
         "size 20000x20000 is too large (at most 4000000 pixels)", "size 20000x20000" + forAnalysis,
         "page 0: size 20000x20000" + forAnalysis},
        {"4000001 x 1", handMadeTiffPages({page(4000001, 1)}), "size 4000001x1 is too large (at most 4000000 pixels)",
         "size 4000001x1" + forAnalysis, "page 0: size 4000001x1" + forAnalysis},
        {"2000 x 2000", handMadeTiffPages({page(2000, 2000)}), "", "size 2000x2000" + forAnalysis,
         "page 0: size 2000x2000" + forAnalysis},
        {"1025 x 1024", handMadeTiffPages({page(1025, 1024)}), "", "size 1025x1024" + forAnalysis,
         "page 0: size 1025x1024" + forAnalysis},
        {"1 x 1025", handMadeTiffPages({page(1, 1025)}), "", "size 1x1025" + forAnalysis,
         "page 0: size 1x1025" + forAnalysis},
        {"1024 x 1024", handMadeTiffPages({page(1024, 1024)}), "", "", ""},
        {"a later page of 1025 x 16", handMadeTiffPages({page(16, 16), page(1025, 16)}), "", "",
         "page 1: size 1025x16" + forAnalysis},
        // 33 x 1048576 pixels (with room for 40 pages): one page more than a set holds.
        {"33 pages of 1024 x 1024", handMadeTiffPages(full), "", "",
         "the images hold 34603008 pixels, at most 33554432 are taken"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.file);
        for (const std::string *expected : {&c.anyReason, &c.analysisReason}) {
            // The addresses are compared and not the strings, since both reasons can be empty or
            // equal in a case and the text would not tell the two loads apart.
            const bool any = expected == &c.anyReason;
            SCOPED_TRACE(any ? "any image" : "analysis image");
            Image dst = makeImage(5, 3, 77);
            LogLevels levels(Log::flagGlobal, 2);
            StdoutCapture out;
            std::string reason;
            // Both loads fail in each case. Sizes within the limits get past the size check and
            // then fail on the pixel data, so what tells the cases apart is the reason, not the
            // result.
            EXPECT_FALSE(any ? TiffUtil::loadImageFromFile(path, dst.get(), reason)
                             : TiffUtil::loadImageFromFile(path, dst.get(), TiffUtil::ANALYSIS_IMAGE, reason));
            if (!expected->empty()) {
                EXPECT_EQ(reason, *expected);
                EXPECT_TRUE(containsLine(out.untimedLines(),
                                         "ERROR: Failed to read image file \"" + path + "\", " + *expected));
            } else {
                // For a size within the limits the failure must have another cause than the size.
                EXPECT_EQ(reason.find("too large"), std::string::npos) << reason;
                EXPECT_FALSE(reason.empty());
            }
            EXPECT_EQ(dst->width, 5u);
            EXPECT_EQ(pixels(*dst)[14], 77);
        }
        // Starts with one page of width 7, so that a failed read which cleared or partly filled
        // the vector is caught by the checks at the end of the loop.
        std::vector<soran::ReferencePage> pages(1);
        pages[0].width = 7;
        std::string reason;
        // The page limit of 40 is above the 33 pages of the largest file, so the page count cannot
        // be what stops the read.
        EXPECT_FALSE(soran::readReferenceFile(path, 40, pages, reason));
        if (!c.setReason.empty()) {
            EXPECT_EQ(reason, c.setReason);
        } else {
            EXPECT_EQ(reason.find("too large"), std::string::npos) << reason;
            // "are taken" ends the message about the pixel total of a set, which must not appear
            // for files that are within that limit.
            EXPECT_EQ(reason.find("are taken"), std::string::npos) << reason;
        }
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].width, 7u);
    }
}

// Samples that are not unsigned integers, photometric interpretations other than
// min-is-black and colour maps are refused before any row is read, the destination
// untouched; a file without the photometric tag is taken as min-is-black.
TEST(TiffFiles, SampleFormatsAndColoursThatAreRefused)
{
    // For 16-bit samples libtiff takes 65536 entries for each colour. The lambda passes the start
    // of the vector for all three, so each colour reads the same zeros. The vector has to outlive
    // the calls, as the lambda refers to it.
    std::vector<uint16_t> map(3 * 65536, 0);
    auto colorMap = [&](TIFF *t) { TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data()); };
    const struct {
        const char *name;
        std::function<void(TIFF *)> tags;
        // A null reason marks the case that must be accepted.
        const char *reason;
    } cases[] = {
        {"signed 16-bit", [](TIFF *t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT); },
         "SampleFormat is 2 (signed integer), only 1 (unsigned integer) is accepted"},
        {"half float", [](TIFF *t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP); },
         "SampleFormat is 3 (IEEE floating point), only 1 (unsigned integer) is accepted"},
        {"untyped", [](TIFF *t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_VOID); },
         "SampleFormat is 4 (untyped), only 1 (unsigned integer) is accepted"},
        {"complex integer", [](TIFF *t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_COMPLEXINT); },
         "SampleFormat is 5 (complex signed integer), only 1 (unsigned integer) is accepted"},
        {"min-is-white", [](TIFF *t) { TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE); },
         "PhotometricInterpretation is 0 (min-is-white), only 1 (min-is-black) is accepted"},
        {"palette with a colour map",
         [&](TIFF *t) {
             // The photometric value replaces the default set by writeTagged. The reader reports
             // it before the colour map, as the expected message shows.
             TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
             colorMap(t);
         },
         "PhotometricInterpretation is 3 (palette), only 1 (min-is-black) is accepted"},
        {"min-is-black with a colour map", colorMap, "the file has a ColorMap, only images without one are accepted"},
        {"unsigned, min-is-black", [](TIFF *t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT); }, nullptr},
    };
    TempDir dir;
    const std::string path = dir.file("format.tif");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeTagged(path, 12, 4, c.tags);
        // Each file goes through both loaders: TiffUtil, and the one of the processor, which logs
        // under flagReference and says "reference image file" in its messages. The refusals have
        // to agree between them.
        for (bool twin : {false, true}) {
            SCOPED_TRACE(twin ? "reference twin" : "plain");
            Image dst = makeImage(5, 3, 77);
            LogLevels levels(twin ? Log::flagReference : Log::flagGlobal, 2);
            StdoutCapture out;
            std::string reason;
            TestProcessor p;
            // Only the TiffUtil call fills reason; the processor's loader has no such argument, so
            // its cause is checked through the log line alone.
            const bool ok = twin ? p.loadImageFromFile(path, dst.get()) : TiffUtil::loadImageFromFile(path, dst.get(), reason);
            if (!c.reason) {
                EXPECT_TRUE(ok);
                // Index 47 is the last of the 12 x 4 pixels. It exists only once the load has
                // replaced the 5 x 3 destination.
                EXPECT_EQ(pixels(*dst)[47], 0x0707);
                // The checks below are for refused files: they expect an error line and an
                // untouched destination.
                continue;
            }
            EXPECT_FALSE(ok);
            if (!twin) {
                EXPECT_EQ(reason, c.reason);
            }
            EXPECT_TRUE(containsLine(out.untimedLines(), std::string(twin ? "ERROR: Failed to read reference image file \""
                                                                          : "ERROR: Failed to read image file \"") +
                                                             path + "\", " + c.reason));
            EXPECT_EQ(dst->width, 5u);
            EXPECT_EQ(dst->height, 3u);
            EXPECT_EQ(pixels(*dst)[14], 77);
        }
        std::vector<soran::ReferencePage> pages;
        std::string reason;
        // The set reader must accept and refuse the same files as the single-image loaders; its
        // reason only adds the page.
        EXPECT_EQ(soran::readReferenceFile(path, 32, pages, reason), c.reason == nullptr);
        if (c.reason) {
            EXPECT_EQ(reason, std::string("page 0: ") + c.reason);
        }
    }
    // The hand-made files carry no photometric tag at all, and are read.
    const uint16_t W = TIFFTAG_IMAGEWIDTH, L = TIFFTAG_IMAGELENGTH, B = TIFFTAG_BITSPERSAMPLE,
                   O = TIFFTAG_STRIPOFFSETS, C = TIFFTAG_STRIPBYTECOUNTS, R = TIFFTAG_ROWSPERSTRIP;
    writeFile(path, handMadeTiff({{W, 4}, {L, 4}, {B, 16}, {O, 0}, {R, 4}, {C, 32}}));
    soran::Image plain;
    EXPECT_TRUE(TiffUtil::loadImageFromFile(path, &plain));
}

// Strips the file cannot hold: the rows of an uncompressed strip beyond the end of the
// file, a strip of any compression declaring more bytes than the file holds. Refused
// before the pixels are allocated (libtiff would allocate a compressed strip whole).
TEST(TiffFiles, StripsBeyondTheEndOfTheFileAreRefused)
{
    const uint16_t W = TIFFTAG_IMAGEWIDTH, L = TIFFTAG_IMAGELENGTH, B = TIFFTAG_BITSPERSAMPLE,
                   O = TIFFTAG_STRIPOFFSETS, C = TIFFTAG_STRIPBYTECOUNTS, R = TIFFTAG_ROWSPERSTRIP,
                   Z = TIFFTAG_COMPRESSION;
    // 6 entries: the strip at 8 + 2 + 6 * 12 + 4 = 86, the file 86 + 64 = 150 bytes.
    // 7 entries: the strip at 98, the file 162 bytes.
    const struct {
        const char *name;
        std::vector<std::pair<uint16_t, uint32_t>> entries;
        // The two kinds of strip are checked differently. Uncompressed, 16 x 4 pixels need 128
        // bytes and 86 + 128 = 214 is past 150, while 8 x 4 need 64 and end exactly at 150. A
        // compressed strip is measured by its declared count against the file size alone: 162 of
        // 162 passes although the strip starts at 98.
        const char *reason;
    } cases[] = {
        {"uncompressed 16 x 4 needs 128 bytes", {{W, 16}, {L, 4}, {B, 16}, {O, 0}, {R, 4}, {C, 64}},
         "strip 0 needs 128 bytes at offset 86, beyond the end of the file (150 bytes)"},
        {"uncompressed 8 x 4 needs 64 bytes: exactly the file", {{W, 8}, {L, 4}, {B, 16}, {O, 0}, {R, 4}, {C, 64}},
         nullptr},
        {"deflate strip of 1000000 bytes", {{W, 16}, {L, 4}, {B, 16}, {Z, 8}, {O, 0}, {R, 4}, {C, 1000000}},
         "strip 0 declares 1000000 bytes, more than the file holds (162 bytes)"},
        {"deflate strip of 162 bytes", {{W, 16}, {L, 4}, {B, 16}, {Z, 8}, {O, 0}, {R, 4}, {C, 162}}, nullptr},
    };
    TempDir dir;
    const std::string path = dir.file("strips.tif");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, handMadeTiff(c.entries));
        Image dst = makeImage(5, 3, 77);
        std::string reason;
        const bool ok = TiffUtil::loadImageFromFile(path, dst.get(), reason);
        if (c.reason) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(reason, c.reason);
            std::vector<soran::ReferencePage> pages;
            EXPECT_FALSE(soran::readReferenceFile(path, 32, pages, reason));
            EXPECT_EQ(reason, std::string("page 0: ") + c.reason);
        } else {
            // Read, failing only at the pixels the file lacks.
            EXPECT_EQ(reason.find("beyond the end"), std::string::npos) << reason;
            EXPECT_EQ(reason.find("more than the file holds"), std::string::npos) << reason;
        }
        // Passing the strip check does not decide whether the pixels can be read, so the
        // destination is only required to be unchanged when the load failed.
        if (!ok) {
            EXPECT_EQ(dst->width, 5u);
            EXPECT_EQ(pixels(*dst)[14], 77);
        }
    }
}

// A file that fails part-way (a damaged compressed strip) leaves the destination as it was.
TEST(TiffFiles, ReadFailingPartWayLeavesTheDestination)
{
    // A libtiff built without deflate could not write the file this test damages, so the test is
    // skipped and not failed.
    if (!TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE))
        GTEST_SKIP() << "libtiff without deflate";
    TempDir dir;
    const std::string path = dir.file("damaged.tif");
    {
        TIFF *tiff = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tiff, nullptr);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 64u);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 100u);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        // 100 rows in strips of 10 give ten strips, and strip 6 holds rows 60..69. The strips
        // before it stay intact, so the reader gets through 60 good rows before it fails.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 10u);
        // Random pixels hardly compress, so each strip keeps a good number of bytes to overwrite.
        std::mt19937 random(4);
        std::vector<uint16_t> row(64);
        for (uint32_t r = 0; r < 100; ++r) {
            for (uint16_t &v : row)
                v = static_cast<uint16_t>(random());
            TIFFWriteScanline(tiff, row.data(), r, 0);
        }
        TIFFClose(tiff);
    }
    // Overwrite the compressed bytes of the strip of rows 60..69.
    uint64_t offset = 0, count = 0;
    {
        TIFF *tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        // libtiff hands out pointers to arrays it owns, which are gone after TIFFClose. The two
        // numbers are therefore copied to the variables outside the block.
        uint64_t *offsets = nullptr, *counts = nullptr;
        ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets), 1);
        ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
        offset = offsets[6];
        count = counts[6];
        TIFFClose(tiff);
    }
    std::string bytes = readFile(path);
    // Guards the writes below, which index the string without a check of their own.
    ASSERT_LE(offset + count, bytes.size());
    // The strip keeps its length and place, so the directory and the other strips stay valid and
    // only this strip fails to decode. The first byte becomes 0xA5, which cannot start a zlib
    // stream.
    for (uint64_t i = 0; i < count; ++i)
        bytes[offset + i] = static_cast<char>(0xA5 ^ i);
    writeFile(path, bytes);

    for (bool twin : {false, true}) {
        SCOPED_TRACE(twin);
        Image dst = makeImage(5, 3, 77);
        // The address is kept as well as the pixels, to show that the destination still has its
        // own buffer and not a new one with equal contents.
        const void *data = dst->data;
        LogLevels levels(twin ? Log::flagReference : Log::flagGlobal, 2);
        StdoutCapture out;
        TestProcessor p;
        std::string reason;
        EXPECT_FALSE(twin ? p.loadImageFromFile(path, dst.get()) : TiffUtil::loadImageFromFile(path, dst.get(), reason));
        // The row, and libtiff's own message about it.
        const std::string line = std::string(twin ? "ERROR: Failed to read reference image file \""
                                                  : "ERROR: Failed to read image file \"") +
                                 path + "\", read error at row 60 (";
        EXPECT_TRUE(containsLine(out.untimedLines(), line));
        // This line comes in addition to the one naming the file, and has the same wording for
        // both loaders.
        EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Failed to read reference image at row 60"));
        if (!twin) {
            // 20 is the length of "read error at row 60"; libtiff's message follows it in
            // brackets.
            EXPECT_EQ(reason.substr(0, 20), "read error at row 60");
            EXPECT_NE(reason.find("Decoding error"), std::string::npos) << reason;
        }
        EXPECT_EQ(dst->data, data);
        EXPECT_EQ(dst->width, 5u);
        EXPECT_EQ(dst->height, 3u);
        // makeImage counts 2 bytes a pixel: 5 x 3 x 2 = 30.
        EXPECT_EQ(dst->bytes, 30u);
        EXPECT_EQ(pixels(*dst)[14], 77);
    }
}

// A save that fails part-way (the file size limit is reached) never destroys the file of
// that name and leaves no partial file behind. Run in a child process, whose limit does
// not touch the tests.
TEST(TiffFiles, FailedSaveKeepsTheExistingFile)
{
    TempDir dir;
    const std::string path = dir.file("background.tif");
    Image old = randomImage(50, 40, 8);
    ASSERT_TRUE(TiffUtil::saveImageToFile(*old, path));
    const std::string before = readFile(path);
    // Its pixels take 512 x 512 x 2 = 524288 bytes, eight times the limit of 65536 set below, so
    // the write is bound to fail part-way. The old image needs only 4000 bytes.
    Image large = randomImage(512, 512, 9);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which the
        // save can then report.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string reason;
        const bool saved = TiffUtil::saveImageToFile(*large, path, reason);
        // The cause is the system's: the write beyond the limit fails with EFBIG.
        _exit(!saved && reason.find("File too large") != std::string::npos ? 0 : 1);
    }
    // The child ends through _exit, so it neither runs the exit handlers nor flushes the output
    // buffers it inherited from the test program. Its result comes back only as the exit code: 0
    // when the save failed with the expected cause.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Told apart from an exit code, since a child ended by a signal has none.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail, or not with \"File too large\"";
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"background.tif"});
    soran::Image back;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(path, &back));
    EXPECT_TRUE(samePixels(back, *old));
}

TEST(TiffFiles, SaveReplacesAnExistingFile)
{
    TempDir dir;
    const std::string path = dir.file("ref.tif");
    // The second image is smaller in both directions, so a size or pixels left over from the first
    // would show.
    Image first = randomImage(30, 20, 1), second = randomImage(10, 5, 2);
    ASSERT_TRUE(TiffUtil::saveImageToFile(*first, path));
    ASSERT_TRUE(TiffUtil::saveImageToFile(*second, path));
    soran::Image back;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(path, &back));
    EXPECT_TRUE(samePixels(back, *second));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ref.tif"});
}

TEST(TiffFiles, SaveIntoAMissingDirectory)
{
    TempDir dir;
    Image image = randomImage(4, 4, 1);
    // The level is above the one at which RoundTrip sees the "Saved" line, so its absence means
    // that it was not logged, not that it was filtered out.
    LogLevels levels(Log::flagBackground, 5);
    StdoutCapture out;
    EXPECT_FALSE(TiffUtil::saveImageToFile(*image, dir.file("no/such/dir.tif")));
    EXPECT_FALSE(containsLine(out.untimedLines(), "INFO: Saved image file"));
}

// Every file error names its cause: the system's error text for what cannot be
// opened, created or renamed, libtiff's message for what it cannot read; in the reason
// and in the log line, for the image files and the reference-set files alike.
TEST(TiffFiles, FileErrorsNameTheirCause)
{
    TempDir dir;
    writeFile(dir.file("text.tif"), "this is not an image\n");
    ASSERT_EQ(::mkdir(dir.file("folder.tif").c_str(), 0755), 0);
    const struct {
        const char *name;
        // An empty path stands for the FIFO and is filled in by the loop. The reason is compared
        // as a prefix, because libtiff's text goes on after "Not a TIFF".
        std::string path, reason;
    } reads[] = {
        {"missing file", dir.file("missing.tif"), "cannot open the file (No such file or directory)"},
        {"missing folder", dir.file("no/such.tif"), "cannot open the file (No such file or directory)"},
        {"a directory", dir.file("folder.tif"), "cannot open the file (Is a directory)"},
        {"a FIFO", "", "cannot open the file (not a regular file)"},
        {"not a TIFF", dir.file("text.tif"), "cannot read the file as TIFF (Not a TIFF"},
    };
    // Opening a FIFO to read normally waits for a writer, and there is none here. A loader that
    // did so would hang the test, so it has to find out the file type without waiting.
    ASSERT_EQ(::mkfifo(dir.file("fifo.tif").c_str(), 0600), 0);
    for (const auto &c : reads) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path.empty() ? dir.file("fifo.tif") : c.path;
        Image dst = makeImage(5, 3, 77);
        LogLevels levels(Log::flagGlobal, 2);
        StdoutCapture out;
        std::string reason;
        EXPECT_FALSE(TiffUtil::loadImageFromFile(path, dst.get(), reason));
        EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason);
        // libtiff opens a file by reading its header: each of these fails to open.
        EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Failed to open image file \"" + path + "\", " + c.reason));
        EXPECT_EQ(pixels(*dst)[14], 77);
        std::vector<soran::ReferencePage> pages;
        EXPECT_FALSE(soran::readReferenceFile(path, 32, pages, reason));
        EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason);
    }

    Image image = randomImage(6, 4, 1);
    const uint16_t *p = static_cast<const uint16_t *>(image->data);
    // The view holds a pointer to the pixels with width and height, so image has to stay alive as
    // long as set is used.
    const std::vector<soran::ReferencePageView> set = {{p, 6, 4}};
    const struct {
        const char *name;
        // The two cases fail at different steps: in a missing folder the new file cannot be
        // created, while for a directory it is created and then cannot take the place of the
        // target.
        std::string path, reason;
    } writes[] = {
        {"missing folder", dir.file("no/such.tif"), "cannot create the file (No such file or directory)"},
        {"a directory", dir.file("folder.tif"), "cannot replace the file (Is a directory)"},
    };
    for (const auto &c : writes) {
        SCOPED_TRACE(c.name);
        LogLevels levels(Log::flagBackground, 2);
        StdoutCapture out;
        std::string reason;
        EXPECT_FALSE(TiffUtil::saveImageToFile(*image, c.path, reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Failed to save image file \"" + c.path + "\", " + c.reason));
        // Cleared so that the next comparison cannot pass on the text the image save left behind.
        reason.clear();
        EXPECT_FALSE(soran::writeReferenceFile(c.path, set, reason));
        EXPECT_EQ(reason, c.reason);
    }
    // No temporary file stays behind.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fifo.tif", "folder.tif", "text.tif"}));
}

// Permissions, which do not hold for root: checked in a child process that leaves its
// privileges behind in a user namespace of its own (files owned by an unmapped user).
TEST(TiffFiles, PermissionErrorsNameTheirCause)
{
    TempDir dir;
    Image image = randomImage(6, 4, 1);
    ASSERT_TRUE(TiffUtil::saveImageToFile(*image, dir.file("locked.tif")));
    // Mode 0 refuses reading even to the owner; 0555 below lets the folder be entered and listed
    // but no file be created in it.
    ASSERT_EQ(::chmod(dir.file("locked.tif").c_str(), 0), 0);
    ASSERT_EQ(::mkdir(dir.file("readonly").c_str(), 0555), 0);
    // Made before the fork so that both processes hold the ends; the child sends its messages back
    // through it.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // Only root needs the new namespace, as permissions already hold for other users. Exit
        // code 2 is kept for a system that does not allow it, and the parent turns it into a skip.
        if (geteuid() == 0 && ::unshare(CLONE_NEWUSER) != 0)
            _exit(2);
        // The results of the three calls are not looked at; the reasons they leave are sent to the
        // parent and compared there.
        std::string load, save, set;
        soran::Image dst;
        TiffUtil::loadImageFromFile(dir.file("locked.tif"), &dst, load);
        TiffUtil::saveImageToFile(*image, dir.file("readonly/new.tif"), save);
        const std::vector<soran::ReferencePageView> pages = {{static_cast<const uint16_t *>(image->data), 6, 4}};
        soran::writeReferenceFile(dir.file("readonly/set.tif"), pages, set);
        const std::string all = load + "\n" + save + "\n" + set + "\n";
        (void)!::write(pipeFds[1], all.data(), all.size());
        _exit(0);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[512];
    // read returns 0 only when no process holds the write end any more, so the parent must have
    // closed its own copy first or this loop would not end. Reading before waitpid also keeps the
    // child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "running as root without user namespaces: permissions cannot be refused";
    // The lines come in the order of the calls: loading the locked file, saving an image, writing
    // a set.
    EXPECT_EQ(text, "cannot open the file (Permission denied)\n"
                    "cannot create the file (Permission denied)\n"
                    "cannot create the file (Permission denied)\n");
}

// The temporary file of a save is a short name beside the target: a name as long as a
// path of 255 characters allows (its last part 247 characters) is saved, and read back.
// The new file has the mode of a plain create (0666 less the umask), an existing file
// keeps its own. In a child process, whose working directory and umask are its own.
TEST(TiffFiles, LongNamesAndTheModesOfSavedFiles)
{
    TempDir dir;
    Image image = randomImage(6, 4, 2);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Becomes the exit code, so 0 has to mean success; that is why check stores number + 1.
        int failed = 0; // the first check that failed, counted from 1
        auto check = [&](bool ok, int number) {
            if (!ok && !failed)
                failed = number + 1;
        };
        // The path must be relative to come to exactly 255 characters whatever the length of the
        // temporary directory's own name.
        check(::chdir(dir.path().c_str()) == 0 && ::mkdir("abcdefg", 0755) == 0, 0);
        // 8 characters of folder, 243 letters and 4 of extension make 255, of which 247 are the
        // file name. File systems commonly allow names of 255, so a temporary name made by adding
        // more than 8 characters to this one could not be created.
        const std::string image247 = "abcdefg/" + std::string(243, 'i') + ".tif";
        const std::string set247 = "abcdefg/" + std::string(243, 's') + ".tif";
        check(image247.size() == 255 && set247.size() == 255, 1);
        std::string reason;
        check(TiffUtil::saveImageToFile(*image, image247, reason), 2);
        soran::Image back;
        check(TiffUtil::loadImageFromFile(image247, &back) && samePixels(back, *image), 3);
        const std::vector<soran::ReferencePageView> pages = {{static_cast<const uint16_t *>(image->data), 6, 4}};
        check(soran::writeReferenceFile(set247, pages, reason), 4);
        std::vector<soran::ReferencePage> read;
        check(soran::readReferenceFile(set247, 32, read, reason) && read.size() == 1 && read[0].width == 6, 5);
        // Modes: 0666 less the umask for new files, the old mode for replaced ones.
        struct stat info;
        ::umask(022);
        // 0666 less 022 is 0644. The mask 07777 drops the file type bits from st_mode but keeps
        // the set-id and sticky bits, which must be clear too.
        check(TiffUtil::saveImageToFile(*image, "new022.tif") && ::stat("new022.tif", &info) == 0 &&
                  (info.st_mode & 07777) == 0644,
              6);
        ::umask(027);
        // 0666 less 027 is 0640. The second umask shows that the mode follows the current mask and
        // is not a fixed 0644.
        check(soran::writeReferenceFile("set027.tif", pages, reason) && ::stat("set027.tif", &info) == 0 &&
                  (info.st_mode & 07777) == 0640,
              7);
        // A new file would get 0640 under the umask still in force, so 0604 can only come from the
        // file being replaced.
        check(::chmod("new022.tif", 0604) == 0 && TiffUtil::saveImageToFile(*image, "new022.tif") &&
                  ::stat("new022.tif", &info) == 0 && (info.st_mode & 07777) == 0604,
              8);
        // The same for the set writer: 0660 holds a group write bit that the umask 027 would have
        // taken away.
        check(::chmod("set027.tif", 0660) == 0 && soran::writeReferenceFile("set027.tif", pages, reason) &&
                  ::stat("set027.tif", &info) == 0 && (info.st_mode & 07777) == 0660,
              9);
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Takes back the 1 added in the child, so the message gives the number passed to check.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) - 1 << " failed";
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"abcdefg", "new022.tif", "set027.tif"}));
}

TEST(TiffFiles, ReferenceTwins)
{
    TempDir dir;
    const std::string path = dir.file("twin.tif");
    Image image = makeImage(10, 10);
    // The value is 10 times the row plus the column, so the numbers in the log lines below tell
    // which pixels were printed.
    for (size_t i = 0; i < 100; ++i)
        pixels(*image)[i] = static_cast<epicsUInt16>(i);
    TestProcessor p;
    ASSERT_TRUE(p.saveImage(*image, path));
    soran::Image back;
    LogLevels levels;
    levels.set(Log::flagReference, 5);
    levels.set(Log::flagGlobal, 4);
    StdoutCapture out;
    ASSERT_TRUE(p.loadImageFromFile(path, &back));
    // Loads into the image that was just read; the comparison at the end of the test shows that
    // the failure left it alone.
    EXPECT_FALSE(p.loadImageFromFile(dir.file("missing.tif"), &back));
    auto lines = out.untimedLines();
    EXPECT_TRUE(containsLine(lines, "INFO: Loading reference image from file \"" + path + "\""));
    EXPECT_TRUE(containsLine(lines, "ERROR: Failed to open reference image file \"" + dir.file("missing.tif") + "\""));
    EXPECT_TRUE(containsLine(lines, "INFO: Reference image size width=10 height=10"));
    // Rows 0..2, 4..6 (around the middle row 5) and 7..9: pixels 0..2, 4..6 and 7..9.
    EXPECT_EQ(countLines(lines, "[row "), 9);
    EXPECT_TRUE(containsLine(lines, "[row 0]: 0 1 2 ... 4 5 6 ... 7 8 9 "));
    EXPECT_TRUE(containsLine(lines, "[row 5]: 50 51 52 ... 54 55 56 ... 57 58 59 "));
    // Row 3 lies in the gap between the first group of rows and the middle one, so it must not be
    // printed.
    EXPECT_FALSE(containsLine(lines, "[row 3]"));
    EXPECT_TRUE(samePixels(back, *image));
}

TEST(TiffFiles, ReferenceStore)
{
    TempDir dir;
    // Exactly the largest size the analysis takes, so this also checks that the limit itself is
    // accepted.
    Image image = randomImage(1024, 1024, 5);
    ASSERT_TRUE(TiffUtil::saveImageToFile(*image, dir.file("big.tif")));
    Engine reference;
    ASSERT_TRUE(reference->loadReference(dir.file("big.tif")));
    // A loaded reference becomes the image that getROIArrayFull returns; the checks after the
    // failed loads use this to see that it is still the same one.
    EXPECT_TRUE(samePixels(*reference->getROIArrayFull(), *image));
    {
        StdoutCapture out;
        std::string reason;
        ASSERT_TRUE(reference->saveReference(dir.file("copy.tif"), reason)) << reason;
        EXPECT_TRUE(containsLine(out.lines(), "Saving reference to file " + dir.file("copy.tif")));
    }
    soran::Image back;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(dir.file("copy.tif"), &back));
    EXPECT_TRUE(samePixels(back, *image));
    // A failed load keeps the stored image, and so does a file larger than what the
    // analysis takes (which any other image file may be).
    std::string reason;
    EXPECT_FALSE(reference->loadReference(dir.file("missing.tif"), reason));
    EXPECT_EQ(reason, "cannot open the file (No such file or directory)");
    // The first two cases exceed one side by a single pixel each, which shows that width and
    // height are limited separately; the third exceeds both.
    const struct {
        size_t w, h;
        const char *reason;
    } larger[] = {
        {1025, 1024, "size 1025x1024 is too large for a background or reference image (at most 1024x1024)"},
        {1024, 1025, "size 1024x1025 is too large for a background or reference image (at most 1024x1024)"},
        {1392, 1040, "size 1392x1040 is too large for a background or reference image (at most 1024x1024)"},
    };
    for (const auto &c : larger) {
        SCOPED_TRACE(c.reason);
        Image wide = randomImage(c.w, c.h, 6);
        ASSERT_TRUE(TiffUtil::saveImageToFile(*wide, dir.file("wide.tif")));
        // The plain load takes the same file, so the refusal that follows comes from the analysis
        // limit and not from the file itself.
        ASSERT_TRUE(TiffUtil::loadImageFromFile(dir.file("wide.tif"), &back));
        LogLevels levels(Log::flagGlobal, 2);
        StdoutCapture out;
        EXPECT_FALSE(reference->loadReference(dir.file("wide.tif"), reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(containsLine(out.untimedLines(),
                                 "ERROR: Failed to read image file \"" + dir.file("wide.tif") + "\", " + c.reason));
        // Checked after each refused file, as each one could have replaced the stored reference.
        EXPECT_TRUE(samePixels(*reference->getROIArrayFull(), *image));
    }
}

} // namespace
