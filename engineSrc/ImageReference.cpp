// The reference store of ImageProcessor: the reference image and the older images of
// a reference set, captured from frames, copied in, and read from and written to files.
#include "ImageProcessor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ImageSupport.h"
#include "LasingReferenceFile.h"
#include "Log.h"
#include "TiffUtil.h"

using namespace soran::image;

/* ---------------------------------------------------------------------------------- */
/* Copies into the store                                                              */

bool ImageProcessor::copyImage(const soran::ImageView *src, soran::Image &dst)
{
    // The copy serves the reference captures too: the texts below say "background" all
    // the same, as the console and the tests know them (part of the plugin's contract).
    SORAN_DP(flagBackground, dpInfo) << "INFO: Saving background image." << Log::dp;
    const size_t w = widthOf(src), h = heightOf(src);
    // The size is judged before the kind of image, so an oversized frame gets the size message
    // even if its type is wrong too. The limits themselves pass: only a width above MAX_ROI_W or a
    // height above MAX_ROI_H is refused.
    if (w > static_cast<size_t>(MAX_ROI_W) || h > static_cast<size_t>(MAX_ROI_H)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save background, size greater than maximum of "
                                          << "1024x1024 (" << w << "x" << h << ")" << Log::dp;
        return false;
    }
    // Both refusals come before dst is shaped, so a refused source leaves the stored image as it
    // was; captureReference relies on this when it takes back the older image it has just pushed.
    if (!isImage(src) || src->type != soran::PixelType::UInt16 || !holdsPixels(src) || w == 0 || h == 0) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save background, not a 2-D 16-bit image with data "
                                          << "(ndims=" << (src ? src->dimensions : 0)
                                          << ", dataType=" << (src ? static_cast<int>(src->type) : 0) << ")"
                                          << Log::dp;
        return false;
    }
    if (!shapeImage(dst, w, h)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save background, cannot allocate " << w * h * 4
                                          << " bytes" << Log::dp;
        return false;
    }
    const size_t bytes = w * h * sizeof(epicsUInt16);
    // An image copied onto itself already has its pixels in place, and memcpy must not be given
    // overlapping ranges.
    if (src != &dst)
        std::memcpy(dst.buffer(), src->data, bytes);
    // The buffer can be larger than its 16-bit pixels; zeroing the rest keeps remains of an
    // earlier image out of it.
    std::memset(dst.buffer() + bytes, 0, dst.bytes - bytes);
    markFullImageReplaced(&dst);
    return true;
}

// The older images and a running capture are given up only once the copy has succeeded; a refused
// frame leaves the whole set untouched.
bool ImageProcessor::saveReference(const soran::ImageView *pArray)
{
    Log::getInstance().consoleLine("Saving to _refArray");
    if (!copyImage(pArray, _roiArrayFull))
        return false;
    // A single-shot reference: a set of one.
    clearReferenceSet();
    return true;
}

/* ---------------------------------------------------------------------------------- */
/* Reference sets                                                                     */

void ImageProcessor::clearReferenceSet()
{
    // Only the older images go: the newest one lives in _roiArrayFull and stays. Ending the
    // capture as well makes the next captureReference call start a new set.
    _olderReferences.clear();
    _capturing = false;
    _captured = _captureTarget = 0;
}

// Takes one frame per call and keeps its state in _capturing, _captured and _captureTarget between
// calls. The newest image sits in _roiArrayFull, the ones before it in _olderReferences, oldest
// first. With a target of 3, the third call finishes with images 1 and 2 in the older ones and
// image 3 in the store.
ReferenceCaptureProgress ImageProcessor::captureReference(const soran::ImageView *pArray)
{
    const soran::AnalysisSettings &properties = _properties ? *_properties : defaultProperties;
    if (!_capturing) {
        // A new capture: the set it replaces is forgotten at once.
        clearReferenceSet();
        // The target is fixed at the first frame, so a setting changed halfway does not alter the
        // running capture. A count of 0 or less becomes 1, which also keeps the reserve below from
        // going negative.
        _captureTarget = std::max(1, std::min(properties._referenceCount, soran::MAX_REFERENCE_IMAGES));
        _capturing = true;
        _olderReferences.reserve(static_cast<size_t>(_captureTarget - 1));
    }
    ReferenceCaptureProgress progress;
    progress.target = _captureTarget;
    const size_t w = widthOf(pArray), h = heightOf(pArray);
    // On the first frame the store still holds an image of the replaced set, which must not enter
    // the new one. The size and shape tests spare a copy for frames that copyImage would refuse
    // anyway; its other refusals are undone after the call.
    if (_captured > 0 && w <= static_cast<size_t>(MAX_ROI_W) && h <= static_cast<size_t>(MAX_ROI_H) &&
        isImage(pArray)) {
        // The image taken before moves into the older ones.
        ReferenceImage older;
        const size_t fw = _roiArrayFull.width, fh = _roiArrayFull.height;
        const epicsUInt16 *full = pixelsOf(&_roiArrayFull);
        // A real copy is needed because copyImage writes the new frame into this same store image.
        // The dimensions are the stored image's own, which may differ from the new frame's.
        older.pixels.assign(full, full + fw * fh);
        older.width = fw;
        older.height = fh;
        _olderReferences.push_back(std::move(older));
    }
    Log::getInstance().consoleLine("Saving to _refArray");
    // Tells whether this call pushed an image. Without it, a frame refused before the push would
    // cost the set a valid older image.
    const size_t olderBefore = _olderReferences.size();
    progress.ok = copyImage(pArray, _roiArrayFull);
    if (progress.ok)
        ++_captured;
    else if (_olderReferences.size() > olderBefore)
        _olderReferences.pop_back(); // the store kept that image
    progress.captured = _captured;
    // A failed frame ends the capture early but keeps what was taken: if the second of 3 fails,
    // progress reports 1 of 3, done and not ok, and the next call starts a new set.
    if (!progress.ok || _captured >= _captureTarget)
        _capturing = false;
    progress.done = !_capturing;
    // Reset on failure too, since a failed first frame has already dropped the older images.
    _hasReference = false;
    _referencesAnalysed = false;
    return progress;
}

void ImageProcessor::cancelReferenceCapture()
{
    // Images and counts stay, so the progress can read 2 of 5 and done. The next captureReference
    // call starts over instead of resuming.
    _capturing = false;
}

ReferenceCaptureProgress ImageProcessor::referenceCaptureProgress() const
{
    ReferenceCaptureProgress progress;
    progress.captured = _captured;
    progress.target = _captureTarget;
    // Also true when no capture was ever started, or after the set was cleared; the counts are
    // then 0 of 0.
    progress.done = !_capturing;
    return progress;
}

bool ImageProcessor::saveReferenceSet(const std::string &fileName, std::string &reason)
{
    if (!isImage(&_roiArrayFull) || !holdsPixels(&_roiArrayFull)) {
        reason = "no reference image";
        return false;
    }
    // The views only point into the store and the older images, so neither may change until the
    // file is written. For images A, B, C taken in that order, the pages are C, B, A.
    std::vector<soran::ReferencePageView> pages;
    soran::ReferencePageView newest;
    newest.pixels = pixelsOf(&_roiArrayFull);
    newest.width = _roiArrayFull.width;
    newest.height = _roiArrayFull.height;
    pages.push_back(newest);
    // Newest first: page k is the image taken k captures before the newest.
    for (auto it = _olderReferences.rbegin(); it != _olderReferences.rend(); ++it) {
        soran::ReferencePageView page;
        page.pixels = it->pixels.data();
        page.width = it->width;
        page.height = it->height;
        pages.push_back(page);
    }
    if (!soran::writeReferenceFile(fileName, pages, reason)) {
        SORAN_DP(flagReference, dpError) << "ERROR: Failed to save the reference images to \"" << fileName
                                         << "\": " << reason << Log::dp;
        return false;
    }
    return true;
}

bool ImageProcessor::loadReferenceSet(const std::string &fileName, std::string &reason)
{
    // Read into a local list first: a file that cannot be read leaves the current set in place.
    std::vector<soran::ReferencePage> pages;
    if (!soran::readReferenceFile(fileName, static_cast<size_t>(soran::MAX_REFERENCE_IMAGES), pages, reason)) {
        SORAN_DP(flagReference, dpError) << "ERROR: Failed to read the reference images of \"" << fileName
                                         << "\": " << reason << Log::dp;
        return false;
    }
    const size_t count = pages.size();
    if (!adoptReferenceSet(pages, reason))
        return false;
    SORAN_DP(flagReference, dpInfo) << "INFO: Loaded " << count << " reference image(s) from \"" << fileName << "\""
                                    << Log::dp;
    return true;
}

// Expects the pages newest first and consumes them: the pixels of every page after the first are
// moved out, so the caller must not use them afterwards.
bool ImageProcessor::adoptReferenceSet(std::vector<soran::ReferencePage> &pages, std::string &reason)
{
    if (pages.empty()) {
        reason = "no reference image";
        return false;
    }
    // Must come before the older pages are added, because it clears _olderReferences.
    if (!adoptReferenceImage(pages.front(), reason))
        return false;
    // Runs from the last page down to page 1, restoring the oldest-first order: 3 pages give k =
    // 2, then 1, and a single page gives no pass.
    for (size_t k = pages.size(); k-- > 1;) {
        ReferenceImage older;
        older.pixels.swap(pages[k].pixels);
        older.width = pages[k].width;
        older.height = pages[k].height;
        _olderReferences.push_back(std::move(older));
    }
    return true;
}

bool ImageProcessor::adoptReferenceImage(const soran::ReferencePage &page, std::string &reason)
{
    soran::Image image;
    // The pixel count is checked because the memcpy below reads width * height pixels from the
    // page. Surplus pixels are ignored.
    if (page.pixels.size() < page.width * page.height || !shapeImage(image, page.width, page.height)) {
        reason = "cannot allocate the reference image";
        return false;
    }
    const size_t bytes = page.width * page.height * sizeof(epicsUInt16);
    std::memcpy(image.buffer(), page.pixels.data(), bytes);
    std::memset(image.buffer() + bytes, 0, image.bytes - bytes);
    // The new image is complete by now, so a failure above leaves both the store and the older
    // images unchanged.
    replaceStoreImage(image);
    clearReferenceSet();
    return true;
}

// Makes deep copies, unlike the views of saveReferenceSet, so the result outlives later captures.
// The order is the one adoptReferenceSet expects, so a copied set can be handed back to it.
bool ImageProcessor::copyReferenceSet(std::vector<soran::ReferencePage> &pages, std::string &reason) const
{
    if (!isImage(&_roiArrayFull) || !holdsPixels(&_roiArrayFull)) {
        reason = "no reference image";
        return false;
    }
    // Emptied only after the check, so the caller's list survives a failure.
    pages.clear();
    soran::ReferencePage newest;
    newest.width = _roiArrayFull.width;
    newest.height = _roiArrayFull.height;
    const epicsUInt16 *pixels = pixelsOf(&_roiArrayFull);
    newest.pixels.assign(pixels, pixels + newest.width * newest.height);
    pages.push_back(std::move(newest));
    // Newest first: page k is the image taken k captures before the newest.
    for (auto it = _olderReferences.rbegin(); it != _olderReferences.rend(); ++it) {
        soran::ReferencePage page;
        page.pixels = it->pixels;
        page.width = it->width;
        page.height = it->height;
        pages.push_back(std::move(page));
    }
    return true;
}

/* ---------------------------------------------------------------------------------- */
/* Single-image files                                                                 */

bool ImageProcessor::saveReference(std::string fileName)
{
    std::string reason;
    return saveReference(fileName, reason);
}

// Writes the newest image alone; the older ones of a set are saved only by saveReferenceSet.
bool ImageProcessor::saveReference(const std::string &fileName, std::string &reason)
{
    Log::getInstance().consoleLine("Saving reference to file " + fileName);
    return TiffUtil::saveImageToFile(_roiArrayFull, fileName, reason);
}

bool ImageProcessor::loadReference(std::string fileName)
{
    std::string reason;
    return loadReference(fileName, reason);
}

bool ImageProcessor::loadReference(const std::string &fileName, std::string &reason)
{
    // Read aside: a refused or failed file keeps the stored image.
    soran::Image loaded;
    if (!TiffUtil::loadImageFromFile(fileName, &loaded, TiffUtil::ANALYSIS_IMAGE, reason))
        return false;
    replaceStoreImage(loaded);
    // The loaded image becomes a set of one, and a capture in progress ends.
    clearReferenceSet();
    return true;
}

/* ---------------------------------------------------------------------------------- */
/* File twins                                                                         */

bool ImageProcessor::saveImage(const soran::ImageView &src, std::string fileName)
{
    return TiffUtil::saveImageToFile(src, fileName);
}

// Loads straight into the caller's image under ANY_IMAGE, where loadReference asks for
// ANALYSIS_IMAGE, and gives no reason on failure. The older references and a running capture are
// not touched.
bool ImageProcessor::loadImageFromFile(std::string fileName, soran::Image *pArray)
{
    if (!TiffUtil::loadFile(fileName, pArray, TiffUtil::Flavour::Reference, TiffUtil::ANY_IMAGE, nullptr))
        return false;
    markFullImageReplaced(pArray);
    return true;
}

bool ImageProcessor::loadTiffImage(TIFF *tiff, soran::Image *pArray)
{
    if (!TiffUtil::loadTiff(tiff, pArray, TiffUtil::Flavour::Reference, TiffUtil::ANY_IMAGE, nullptr))
        return false;
    // Reached only after a successful load, as in loadImageFromFile.
    markFullImageReplaced(pArray);
    return true;
}
