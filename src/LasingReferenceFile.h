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
 * Writes the pages, page 0 first, to a new file beside fileName that replaces it once
 * complete: a failed write leaves an existing file untouched. False with the reason.
 */
bool writeReferenceFile(const std::string &fileName, const std::vector<ReferencePageView> &pages,
                        std::string &reason);

/*
 * Reads every page of the file into pages (replaced only on success). Refuses a file of
 * more than maxPages pages, pages that are not 16-bit one-sample strip images of a
 * non-zero size, a page of more than 4096 x 4096 pixels and a set of more than
 * 32 x 1024 x 1024 pixels in all, each before its pixels are allocated, and nothing is
 * kept then. False with the reason.
 */
bool readReferenceFile(const std::string &fileName, size_t maxPages, std::vector<ReferencePage> &pages,
                       std::string &reason);

} // namespace soran

#endif
