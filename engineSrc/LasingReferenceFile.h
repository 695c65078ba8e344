#ifndef SORAN_LASINGREFERENCEFILE_H
#define SORAN_LASINGREFERENCEFILE_H

/*
 * The file of a set of lasing-off reference images: a multi-page TIFF, one page per
 * image, each page laid out as every image file of the plugin (16-bit unsigned pixels,
 * one sample, min-is-black, strips). Page 0 is the newest image, the one the peak-based
 * reference outputs are analysed from; pages 1, 2, ... are older ones. A single-image
 * TIFF file is a set of one. Each page's ImageDescription reads
 * "SORAN reference image K of N" (informational; not needed to read the file).
 *
 * Why images and not their analyses: the analysis of a reference depends on the
 * background and the settings it is analysed with; the images can be analysed again
 * with a new background, exactly as a single reference image can today.
 *
 * Threads: no shared state; each call opens, uses and closes its own file. Allocates
 * (operator-driven file operations).
 */

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace soran {

/* One image of a set, borrowed for a write. */
struct ReferencePageView {
    const uint16_t *pixels = nullptr; /* width x height pixels, row after row */
    size_t width = 0, height = 0;
};

/* One image read from a file. */
struct ReferencePage {
    std::vector<uint16_t> pixels;
    size_t width = 0, height = 0;
};

/*
 * Writes the pages, page 0 first, to a new file beside fileName (a short temporary name
 * in its directory, with the mode a plain create gives or the existing file's
 * permissions) that replaces it once complete: a failed write leaves an existing file
 * untouched. False with the reason, which names the cause (the system's error text or
 * libtiff's message).
 */
bool writeReferenceFile(const std::string &fileName, const std::vector<ReferencePageView> &pages,
                        std::string &reason);

/*
 * Reads every page of the file into pages (replaced only on success). Refuses a file of
 * more than maxPages pages, a page that TiffUtil::checkLayout refuses with the limits
 * of TiffUtil::ANALYSIS_IMAGE (at most 1024 x 1024 pixels; 16-bit unsigned one-sample
 * min-is-black strips inside the file, no colour map), and a set of more than
 * 32 x 1024 x 1024 pixels in all, each before any page's pixels are allocated, and
 * nothing is kept then. False with the reason ("page K: " and the refusal for a page).
 */
bool readReferenceFile(const std::string &fileName, size_t maxPages, std::vector<ReferencePage> &pages,
                       std::string &reason);

} // namespace soran

#endif
