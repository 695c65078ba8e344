// Reading and writing the image files.
#include <csignal>
#include <cstring>
#include <random>

#include <sys/resource.h>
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

bool samePixels(const NDArray &a, const NDArray &b)
{
    return a.dims[0].size == b.dims[0].size && a.dims[1].size == b.dims[1].size &&
           std::memcmp(a.pData, b.pData, a.dims[0].size * a.dims[1].size * 2) == 0;
}

/* Writes a file with libtiff directly, in a layout the reader may not take. */
struct Layout {
    const char *name;
    uint32_t width, height;
    uint16_t bits, samples;
    bool tiled;
};

void writeLayout(const std::string &path, const Layout &l)
{
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (l.tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        std::vector<unsigned char> tile(TIFFTileSize(tiff), 7);
        for (uint32_t y = 0; y < l.height; y += 16)
            for (uint32_t x = 0; x < l.width; x += 16)
                TIFFWriteTile(tiff, tile.data(), x, y, 0, 0);
    } else {
        std::vector<unsigned char> line(TIFFScanlineSize(tiff), 7);
        for (uint32_t r = 0; r < l.height; ++r)
            TIFFWriteScanline(tiff, line.data(), r, 0);
    }
    TIFFClose(tiff);
}

/* A little-endian TIFF with one IFD per page, each of the given 16-bit/32-bit entries
 * and followed by 64 bytes of data (its strip). */
std::string handMadeTiffPages(const std::vector<std::vector<std::pair<uint16_t, uint32_t>>> &pages)
{
    std::string bytes = "II";
    auto put16 = [&](uint16_t v) { bytes.push_back(char(v & 0xff)), bytes.push_back(char(v >> 8)); };
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(char((v >> (8 * i)) & 0xff));
    };
    put16(42);
    put32(8);
    for (size_t p = 0; p < pages.size(); ++p) {
        const auto &entries = pages[p];
        const uint32_t ifd = static_cast<uint32_t>(bytes.size());
        const uint32_t dataOffset = ifd + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
        put16(static_cast<uint16_t>(entries.size()));
        for (const auto &entry : entries) {
            put16(entry.first);
            put16(4); // LONG
            put32(1);
            put32(entry.first == TIFFTAG_STRIPOFFSETS ? dataOffset : entry.second);
        }
        put32(p + 1 < pages.size() ? dataOffset + 64 : 0);
        bytes.append(64, '\x05');
    }
    return bytes;
}

/* A little-endian TIFF with one IFD of the given 16-bit/32-bit entries and 64 bytes of data. */
std::string handMadeTiff(const std::vector<std::pair<uint16_t, uint32_t>> &entries)
{
    return handMadeTiffPages({entries});
}

TEST(TiffFiles, RoundTrip)
{
    TempDir dir;
    const std::string path = dir.file("image.tif");
    Image image = randomImage(640, 480, 1);
    LogLevels levels;
    levels.set(Log::flagBackground, 4);
    levels.set(Log::flagGlobal, 4);
    {
        StdoutCapture out;
        ASSERT_TRUE(TiffUtil::saveImageToFile(*image, path));
        EXPECT_TRUE(containsLine(out.untimedLines(), "INFO: Saved image file: " + path));
    }
    NDArray back;
    StdoutCapture out;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(path, &back));
    auto lines = out.untimedLines();
    EXPECT_TRUE(containsLine(lines, "INFO: Loading image from file \"" + path + "\""));
    EXPECT_TRUE(containsLine(lines, "INFO: Reference image size width=640 height=480"));
    EXPECT_EQ(back.ndims, 2);
    EXPECT_EQ(back.dataType, NDUInt16);
    EXPECT_EQ(back.dataSize, 640u * 480u * 4u);
    EXPECT_EQ(back.dims[0].offset, 0u);
    EXPECT_EQ(back.dims[1].binning, 1); // as the framework's pool sets it
    EXPECT_TRUE(samePixels(back, *image));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.tif"});
}

// The loading line is logged at the error level: it shows whenever the topic shows errors.
TEST(TiffFiles, LoadingLineShowsWithErrors)
{
    TempDir dir;
    const std::string path = dir.file("image.tif");
    Image image = randomImage(8, 4, 2);
    ASSERT_TRUE(TiffUtil::saveImageToFile(*image, path));
    NDArray back;
    LogLevels levels(Log::flagGlobal, 2);
    StdoutCapture out;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(path, &back));
    auto lines = out.untimedLines();
    EXPECT_TRUE(containsLine(lines, "INFO: Loading image from file \"" + path + "\""));
    EXPECT_FALSE(containsLine(lines, "INFO: Reference image size"));
}

TEST(TiffFiles, WrittenLayout)
{
    TempDir dir;
    const std::string path = dir.file("layout.tif");
    Image image = makeImage(3, 2);
    pixels(*image)[0] = 0;
    pixels(*image)[1] = 1;
    pixels(*image)[2] = 65535;
    pixels(*image)[5] = 4242;
    ASSERT_TRUE(TiffUtil::saveImageToFile(*image, path));
    TIFF *tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    uint32_t w = 0, h = 0;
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
    uint16_t row[3];
    ASSERT_EQ(TIFFReadScanline(tiff, row, 0, 0), 1);
    EXPECT_EQ(row[2], 65535);
    ASSERT_EQ(TIFFReadScanline(tiff, row, 1, 0), 1);
    EXPECT_EQ(row[2], 4242);
    TIFFClose(tiff);
}

TEST(TiffFiles, ThinImagesAndLargeFiles)
{
    TempDir dir;
    struct Case {
        size_t w, h;
    } cases[] = {{1, 1}, {1, 37}, {37, 1}, {1392, 1040}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Image image = randomImage(c.w, c.h, static_cast<unsigned>(c.w * 7 + c.h));
        const std::string path = dir.file("thin.tif");
        ASSERT_TRUE(TiffUtil::saveImageToFile(*image, path));
        NDArray back;
        ASSERT_TRUE(TiffUtil::loadImageFromFile(path, &back));
        EXPECT_TRUE(samePixels(back, *image));
        EXPECT_EQ(back.dataSize, c.w * c.h * 4);
    }
}

TEST(TiffFiles, SignedSixteenBitPixelsAreWrittenUnchanged)
{
    TempDir dir;
    Image image = randomImage(20, 10, 3);
    image->dataType = NDInt16;
    ASSERT_TRUE(TiffUtil::saveImageToFile(*image, dir.file("s.tif")));
    NDArray back;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(dir.file("s.tif"), &back));
    EXPECT_TRUE(samePixels(back, *image));
    EXPECT_EQ(back.dataType, NDUInt16);
}

TEST(TiffFiles, MissingFile)
{
    TempDir dir;
    const std::string path = dir.file("missing.tif");
    Image dst = makeImage(4, 4, 9);
    LogLevels levels(Log::flagGlobal, 2);
    StdoutCapture out;
    EXPECT_FALSE(TiffUtil::loadImageFromFile(path, dst.get()));
    EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Failed to open image file \"" + path + "\""));
    EXPECT_EQ(dst->dims[0].size, 4u);
    EXPECT_EQ(pixels(*dst)[15], 9);
    std::string reason;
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
        Image dst = makeImage(5, 3, 77);
        LogLevels levels(Log::flagGlobal, 2);
        StdoutCapture out;
        std::string reason;
        EXPECT_FALSE(TiffUtil::loadImageFromFile(path, dst.get(), reason));
        EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Failed to read image file \"" + path + "\", "));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(dst->dims[0].size, 5u);
        EXPECT_EQ(dst->dims[1].size, 3u);
        EXPECT_EQ(pixels(*dst)[14], 77);
    }
}

// Files whose size tags are missing, zero or absurd: refused (by the reader or by libtiff
// itself), the destination untouched.
TEST(TiffFiles, SizesThatAreRefused)
{
    const uint16_t W = TIFFTAG_IMAGEWIDTH, L = TIFFTAG_IMAGELENGTH, B = TIFFTAG_BITSPERSAMPLE,
                   O = TIFFTAG_STRIPOFFSETS, C = TIFFTAG_STRIPBYTECOUNTS, R = TIFFTAG_ROWSPERSTRIP;
    struct Case {
        const char *name;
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
        writeFile(dir.file("ok.tif"), handMadeTiff({{W, 4}, {L, 4}, {B, 16}, {O, 0}, {R, 4}, {C, 32}}));
        NDArray ok;
        ASSERT_TRUE(TiffUtil::loadImageFromFile(dir.file("ok.tif"), &ok));
        EXPECT_EQ(pixels(ok)[15], 0x0505);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("size.tif");
        writeFile(path, handMadeTiff(c.entries));
        Image dst = makeImage(5, 3, 77);
        std::string reason;
        EXPECT_FALSE(TiffUtil::loadImageFromFile(path, dst.get(), reason));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(dst->dims[0].size, 5u);
        EXPECT_EQ(pixels(*dst)[14], 77);
    }
}

// Sizes declared by a tiny file (a compressed one can declare gigabytes in a few
// kilobytes): an image beyond 4096 x 4096 pixels, and a reference set beyond 32 images of
// 1024 x 1024 in all, are refused by their size, before their pixels are allocated; at
// the limits the file is read (and fails here only at its rows, which the file lacks).
TEST(TiffFiles, DeclaredSizesBeyondTheLimitsAreRefusedBeforeTheirPixelsAreAllocated)
{
    const uint16_t W = TIFFTAG_IMAGEWIDTH, L = TIFFTAG_IMAGELENGTH, B = TIFFTAG_BITSPERSAMPLE,
                   O = TIFFTAG_STRIPOFFSETS, C = TIFFTAG_STRIPBYTECOUNTS, R = TIFFTAG_ROWSPERSTRIP;
    auto page = [&](uint32_t w, uint32_t h) {
        return std::vector<std::pair<uint16_t, uint32_t>>{{W, w}, {L, h}, {B, 16}, {O, 0}, {R, 1}, {C, 32}};
    };
    TempDir dir;
    const std::string path = dir.file("declared.tif");
    const struct {
        const char *name;
        std::vector<std::vector<std::pair<uint16_t, uint32_t>>> pages;
        const char *imageReason, *setReason; /* null: not refused by its size */
    } cases[] = {
        {"4097 x 4096", {page(4097, 4096)}, "size 4097x4096 is too large (at most 16777216 pixels)",
         "page 0: size 4097x4096 is too large (at most 16777216 pixels)"},
        {"30000 x 30000", {page(30000, 30000)}, "size 30000x30000 is too large (at most 16777216 pixels)",
         "the images hold 900000000 pixels, at most 33554432 are taken"},
        {"4096 x 4096", {page(4096, 4096)}, nullptr, nullptr},
        // 4 x 8388608 = 33554432 pixels: the most a set holds; one more page is too many.
        {"4 pages of 4096 x 2048", {page(4096, 2048), page(4096, 2048), page(4096, 2048), page(4096, 2048)}, nullptr,
         nullptr},
        {"5 pages of 4096 x 2048",
         {page(4096, 2048), page(4096, 2048), page(4096, 2048), page(4096, 2048), page(4096, 2048)},
         nullptr, "the images hold 41943040 pixels, at most 33554432 are taken"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, handMadeTiffPages(c.pages));
        Image dst = makeImage(5, 3, 77);
        std::string reason;
        EXPECT_FALSE(TiffUtil::loadImageFromFile(path, dst.get(), reason));
        if (c.imageReason)
            EXPECT_EQ(reason, c.imageReason);
        else
            EXPECT_EQ(reason.find("too large"), std::string::npos) << reason;
        EXPECT_EQ(dst->dims[0].size, 5u);
        std::vector<soran::ReferencePage> pages(1);
        pages[0].width = 7;
        reason.clear();
        EXPECT_FALSE(soran::readReferenceFile(path, 32, pages, reason));
        if (c.setReason) {
            EXPECT_EQ(reason, c.setReason);
        } else {
            EXPECT_EQ(reason.find("too large"), std::string::npos) << reason;
            EXPECT_EQ(reason.find("pixels"), std::string::npos) << reason;
        }
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].width, 7u);
    }
}

// A file that fails part-way (a damaged compressed strip) leaves the destination as it was.
TEST(TiffFiles, ReadFailingPartWayLeavesTheDestination)
{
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
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 10u);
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
        uint64_t *offsets = nullptr, *counts = nullptr;
        ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets), 1);
        ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
        offset = offsets[6];
        count = counts[6];
        TIFFClose(tiff);
    }
    std::string bytes = readFile(path);
    ASSERT_LE(offset + count, bytes.size());
    for (uint64_t i = 0; i < count; ++i)
        bytes[offset + i] = static_cast<char>(0xA5 ^ i);
    writeFile(path, bytes);

    for (bool twin : {false, true}) {
        SCOPED_TRACE(twin);
        Image dst = makeImage(5, 3, 77);
        const void *data = dst->pData;
        LogLevels levels(twin ? Log::flagReference : Log::flagGlobal, 2);
        StdoutCapture out;
        TestProcessor p;
        EXPECT_FALSE(twin ? p.loadImageFromFile(path, dst.get()) : TiffUtil::loadImageFromFile(path, dst.get()));
        EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Failed to read reference image at row 60"));
        EXPECT_EQ(dst->pData, data);
        EXPECT_EQ(dst->dims[0].size, 5u);
        EXPECT_EQ(dst->dims[1].size, 3u);
        EXPECT_EQ(dst->dataSize, 30u);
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
    Image large = randomImage(512, 512, 9);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool saved = TiffUtil::saveImageToFile(*large, path);
        _exit(saved ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail";
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"background.tif"});
    NDArray back;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(path, &back));
    EXPECT_TRUE(samePixels(back, *old));
}

TEST(TiffFiles, SaveReplacesAnExistingFile)
{
    TempDir dir;
    const std::string path = dir.file("ref.tif");
    Image first = randomImage(30, 20, 1), second = randomImage(10, 5, 2);
    ASSERT_TRUE(TiffUtil::saveImageToFile(*first, path));
    ASSERT_TRUE(TiffUtil::saveImageToFile(*second, path));
    NDArray back;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(path, &back));
    EXPECT_TRUE(samePixels(back, *second));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ref.tif"});
}

TEST(TiffFiles, SaveIntoAMissingDirectory)
{
    TempDir dir;
    Image image = randomImage(4, 4, 1);
    LogLevels levels(Log::flagBackground, 5);
    StdoutCapture out;
    EXPECT_FALSE(TiffUtil::saveImageToFile(*image, dir.file("no/such/dir.tif")));
    EXPECT_FALSE(containsLine(out.untimedLines(), "INFO: Saved image file"));
}

TEST(TiffFiles, ReferenceTwins)
{
    TempDir dir;
    const std::string path = dir.file("twin.tif");
    Image image = makeImage(10, 10);
    for (size_t i = 0; i < 100; ++i)
        pixels(*image)[i] = static_cast<epicsUInt16>(i);
    TestProcessor p;
    ASSERT_TRUE(p.saveNDArray(*image, path));
    NDArray back;
    LogLevels levels;
    levels.set(Log::flagReference, 5);
    levels.set(Log::flagGlobal, 4);
    StdoutCapture out;
    ASSERT_TRUE(p.loadImageFromFile(path, &back));
    EXPECT_FALSE(p.loadImageFromFile(dir.file("missing.tif"), &back));
    auto lines = out.untimedLines();
    EXPECT_TRUE(containsLine(lines, "INFO: Loading reference image from file \"" + path + "\""));
    EXPECT_TRUE(containsLine(lines, "ERROR: Failed to open reference image file \"" + dir.file("missing.tif") + "\""));
    EXPECT_TRUE(containsLine(lines, "INFO: Reference image size width=10 height=10"));
    // Rows 0..2, 4..6 (around the middle row 5) and 7..9: pixels 0..2, 4..6 and 7..9.
    EXPECT_EQ(countLines(lines, "[row "), 9);
    EXPECT_TRUE(containsLine(lines, "[row 0]: 0 1 2 ... 4 5 6 ... 7 8 9 "));
    EXPECT_TRUE(containsLine(lines, "[row 5]: 50 51 52 ... 54 55 56 ... 57 58 59 "));
    EXPECT_FALSE(containsLine(lines, "[row 3]"));
    EXPECT_TRUE(samePixels(back, *image));
}

TEST(TiffFiles, ReferenceStore)
{
    TempDir dir;
    Image image = randomImage(1392, 1040, 5);
    ASSERT_TRUE(TiffUtil::saveImageToFile(*image, dir.file("big.tif")));
    Engine reference;
    ASSERT_TRUE(reference->loadReference(dir.file("big.tif")));
    EXPECT_TRUE(samePixels(*reference->getROIArrayFull(), *image));
    {
        StdoutCapture out;
        ASSERT_TRUE(reference->saveReference(dir.file("copy.tif")));
        EXPECT_TRUE(containsLine(out.lines(), "Saving reference to file " + dir.file("copy.tif")));
    }
    NDArray back;
    ASSERT_TRUE(TiffUtil::loadImageFromFile(dir.file("copy.tif"), &back));
    EXPECT_TRUE(samePixels(back, *image));
    // A failed load keeps the stored image.
    EXPECT_FALSE(reference->loadReference(dir.file("missing.tif")));
    EXPECT_EQ(reference->getROIArrayFull()->dims[0].size, 1392u);
    // Analysing it meets the 1024-pixel limit of the segmentation.
    Image background = makeImage(1392, 1040);
    fillRect(*reference->getROIArrayFull(), 600, 500, 640, 540, 60000);
    EXPECT_FALSE(reference->processReference(background.get()));
    EXPECT_EQ(reference->getROIStatus(), ROI_FAIL_SEGMENT);
}

} // namespace
