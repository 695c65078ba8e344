// The reference-set file: every page is checked as an image the analysis takes before
// any page's pixels are allocated.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "LasingReferenceFile.h"
#include "TempDir.h"

namespace {

/* A set of two pages of w x 4 pixels (page k's pixels all 100 + k) written by libtiff;
 * the tags of the case are set on top of the usual ones of page 1. */
void writeSet(const std::string &path, uint32_t width1, const std::function<void(TIFF *)> &page1Tags)
{
    // Mode "w" truncates an existing file, so the cases can share one path without pages of an
    // earlier case staying behind.
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    for (int k = 0; k < 2; ++k) {
        // Page 0 is the same valid 8 x 4 page in every case, so a refusal can only come from page
        // 1.
        const uint32_t w = k == 0 ? 8 : width1;
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 4u);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        // These must come before the first scanline, because libtiff refuses to change most layout
        // tags once pixel data has been written.
        if (k == 1)
            page1Tags(tiff);
        std::vector<uint16_t> row(w, static_cast<uint16_t>(100 + k));
        for (uint32_t r = 0; r < 4; ++r)
            ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), r, 0), 1);
        // Ends the page and starts an empty directory, which is why the loop sets all the tags
        // again for page 1.
        ASSERT_TRUE(TIFFWriteDirectory(tiff));
    }
    TIFFClose(tiff);
}

TEST(ReferenceFile, EveryPageIsAnImageTheAnalysisTakes)
{
    // Widths 1024 and 1025 sit on either side of the size limit. The other refused cases keep page
    // 1 at 8 columns, so one tag alone decides them.
    const struct {
        const char *name;
        uint32_t width1;
        std::function<void(TIFF *)> tags;
        const char *reason; /* null: read */
    } cases[] = {
        {"two good pages", 8, [](TIFF *) {}, nullptr},
        {"page 1 of 1024 columns", 1024, [](TIFF *) {}, nullptr},
        {"page 1 of 1025 columns", 1025, [](TIFF *) {},
         "page 1: size 1025x4 is too large for a background or reference image (at most 1024x1024)"},
        {"page 1 signed", 8, [](TIFF *t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT); },
         "page 1: SampleFormat is 2 (signed integer), only 1 (unsigned integer) is accepted"},
        {"page 1 half float", 8, [](TIFF *t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP); },
         "page 1: SampleFormat is 3 (IEEE floating point), only 1 (unsigned integer) is accepted"},
        {"page 1 min-is-white", 8, [](TIFF *t) { TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE); },
         "page 1: PhotometricInterpretation is 0 (min-is-white), only 1 (min-is-black) is accepted"},
    };
    TempDir dir;
    const std::string path = dir.file("set.tif");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeSet(path, c.width1, c.tags);
        std::vector<soran::ReferencePage> pages(1);
        // No page in the file is 3 wide, so this entry shows whether a failed read left the
        // caller's vector alone and a good one replaced it.
        pages[0].width = 3;
        std::string reason;
        const bool ok = soran::readReferenceFile(path, 32, pages, reason);
        if (c.reason) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(reason, c.reason);
            // Nothing is kept.
            ASSERT_EQ(pages.size(), 1u);
            EXPECT_EQ(pages[0].width, 3u);
            continue;
        }
        ASSERT_TRUE(ok) << reason;
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[0].width, 8u);
        EXPECT_EQ(pages[1].width, c.width1);
        EXPECT_EQ(pages[1].height, 4u);
        // Page 0 has 8 x 4 = 32 pixels, so 31 is the last index.
        EXPECT_EQ(pages[0].pixels.at(31), 100);
        // The last pixel again: index 31 for 8 columns, 4095 for 1024. The value 101 tells page
        // 1's data from page 0's.
        EXPECT_EQ(pages[1].pixels.at(c.width1 * 4 - 1), 101);
    }
}

} // namespace
