// The file thread of NDPluginSORAN: the file reads and writes that the file-name
// parameters ask for, in the order the names were written. A file is read holding no
// lock and handed to the engine whole, under _engineMutex, between two frames; a file
// written is copied out of the engine first (or, for the background, written from the
// image stored when the name came), so that frames go on while it is written.
#include "NDPluginSORAN.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <epicsGuard.h>

#include "FrameBuffer.h"
#include "LasingReferenceFile.h"
#include "Log.h"
#include "TiffUtil.h"

namespace {

/* A copy of a 2-D 16-bit image (its w x h pixels only) into a new stand-alone array. */
bool copyImage(const NDArray &src, NDArray &dst)
{
    if (!soran::holdsImage(src))
        return false;
    const size_t w = src.dims[0].size, h = src.dims[1].size, bytes = w * h * sizeof(epicsUInt16);
    soran::FrameBuffer buffer(bytes);
    if (!buffer.get())
        return false;
    std::memcpy(buffer.get(), src.pData, bytes);
    soran::replaceFrameBuffer(dst, buffer, bytes);
    soran::setImageShape(dst, w, h);
    return true;
}

} // namespace

const char *NDPluginSORAN::fileOperationName(int function) const
{
    return function == _testFileName             ? "read test image"
           : function == _backgroundLoadFileName ? "read background"
           : function == _backgroundSaveFileName ? "write background"
           : function == _referenceLoadFileName  ? "read reference"
           : function == _referenceSaveFileName  ? "write full ROI image"
                                                 : "write reference set";
}

std::string *NDPluginSORAN::fileInForce(int function)
{
    return function == _testFileName             ? &_testFileInForce
           : function == _backgroundLoadFileName ? &_backgroundFileInForce
           : function == _referenceLoadFileName  ? &_referenceFileInForce
                                                 : nullptr;
}

void NDPluginSORAN::runFileThread()
{
    // Woken by a file-name write, by a write the engine must apply, by a frame that held
    // images back, and to stop.
    for (;;) {
        epicsUInt64 heldDue = 0;
        {
            epicsGuard<asynPortDriver> port(*this);
            heldDue = _heldImagesDueNs;
        }
        if (heldDue) {
            const epicsUInt64 now = epicsMonotonicGet();
            if (now >= heldDue) {
                deliverHeldImages();
                continue;
            }
            _fileWork.wait(1e-9 * static_cast<double>(heldDue - now));
        } else {
            _fileWork.wait();
        }
        for (;;) {
            FileJob job;
            bool haveJob = false, engineCommands = false;
            {
                epicsGuard<asynPortDriver> port(*this);
                if (_fileThreadStop)
                    return;
                engineCommands = _engineCommandsWaiting;
                if (!_fileJobs.empty()) {
                    job = std::move(_fileJobs.front());
                    _fileJobs.pop_front();
                    haveJob = true;
                }
            }
            // Nothing may escape from this thread: a failed operation is reported as one.
            try {
                if (engineCommands)
                    applyEngineCommandsNow();
                if (haveJob)
                    runFileJob(job);
            } catch (const std::exception &e) {
                SORAN_DP(flagPlugin, dpError) << "ERROR: File operation failed: " << e.what() << Log::dp;
                if (haveJob) {
                    epicsGuard<asynPortDriver> port(*this);
                    ++_fileJobsDone;
                    reportFileJob(job, false, e.what(), "");
                    callParamCallbacks();
                }
            }
            if (!haveJob)
                break;
        }
    }
}

void NDPluginSORAN::deliverHeldImages()
{
    epicsGuard<epicsMutex> engine(_engineMutex);
    // A frame may have delivered them meanwhile, or held them again.
    if (_heldImages.dueNs && epicsMonotonicGet() >= _heldImages.dueNs) {
        const HeldImages held = _heldImages;
        _heldImages.dueNs = 0;
        double period = 0.0;
        {
            epicsGuard<asynPortDriver> port(*this);
            readParam(_imagePeriod, period);
        }
        if (deliverImages(held.stamp, held.waveforms, period))
            _heldImages.stamp = held.stamp;
    }
    epicsGuard<asynPortDriver> port(*this);
    _heldImagesDueNs = _heldImages.dueNs;
    publishImageSizes();
    callParamCallbacks();
}

void NDPluginSORAN::applyEngineCommandsNow()
{
    // A frame in flight applies them itself first; then there is nothing left to do.
    epicsGuard<epicsMutex> engine(_engineMutex);
    epicsGuard<asynPortDriver> port(*this);
    bool captureEnded = false;
    applyEngineCommands(captureEnded);
    publishEngineState();
    callParamCallbacks();
}

void NDPluginSORAN::runFileJob(const FileJob &job)
{
    std::string reason, note;
    bool done = false;
    if (job.function == _testFileName)
        done = loadTestImage(job, reason);
    else if (job.function == _backgroundLoadFileName)
        done = loadBackground(job, reason);
    else if (job.function == _referenceLoadFileName)
        done = loadReference(job, reason);
    else if (job.function == _backgroundSaveFileName)
        done = saveBackground(job, reason, note);
    else if (job.function == _referenceSaveFileName)
        done = saveFullROIImage(job, reason);
    else
        done = saveReferenceSet(job, reason);
    epicsGuard<asynPortDriver> port(*this);
    ++_fileJobsDone;
    reportFileJob(job, done, reason, note);
    callParamCallbacks();
}

void NDPluginSORAN::reportFileJob(const FileJob &job, bool done, const std::string &reason, const std::string &note)
{
    const bool write = job.function == _backgroundSaveFileName || job.function == _referenceSaveFileName ||
                       job.function == _referenceSetSaveFileName;
    const std::string message = !done           ? "cannot " + std::string(fileOperationName(job.function)) + " " +
                                                     job.given + ": " + reason
                                : !note.empty() ? note
                                                : std::string(write ? "wrote " : "read ") + job.path;
    if (done) {
        SORAN_DP(flagPlugin, dpInfo) << "INFO: " << message << Log::dp;
    } else {
        logRefusal(job.function, message);
        // A read that failed keeps the file in force, and its name is shown again.
        if (const std::string *inForce = fileInForce(job.function))
            setStringParam(job.function, *inForce);
    }
    // Busy while more wait; then how the last one went.
    setIntegerParam(_fileStatus, !_fileJobs.empty() ? 2 : done ? 0 : 1);
    setStringParam(_fileStatusMessage, message);
}

bool NDPluginSORAN::loadTestImage(const FileJob &job, std::string &reason)
{
    // Read aside first: a refused or failed file leaves the test image and its
    // pristine copy as they were.
    NDArray scratch;
    if (!TiffUtil::loadImageFromFile(job.path, &scratch, reason)) {
        SORAN_DP(flagPlugin, dpError) << "ERROR: Failed to load test image from " << job.path
                                      << ", keeping the test image" << Log::dp;
        return false;
    }
    const size_t width = scratch.dims[0].size, height = scratch.dims[1].size;
    if (scratch.ndims != 2 || scratch.dataType != NDUInt16) {
        reason = "pixels are not 16-bit unsigned";
        SORAN_DP(flagPlugin, dpError) << "ERROR: Refused test image " << job.path
                                      << ", pixels are not 16-bit unsigned, keeping the test image" << Log::dp;
        return false;
    }
    if (height != 0 && width > SORAN_TEST_IMAGE_PIXELS / height) {
        reason = std::to_string(width) + "x" + std::to_string(height) + " pixels, more than " +
                 std::to_string(SORAN_TEST_IMAGE_PIXELS);
        SORAN_DP(flagPlugin, dpError) << "ERROR: Refused test image " << job.path << " of "
                                      << static_cast<unsigned long>(width) << "x"
                                      << static_cast<unsigned long>(height) << " pixels, more than "
                                      << static_cast<unsigned long>(SORAN_TEST_IMAGE_PIXELS)
                                      << ", keeping the test image" << Log::dp;
        return false;
    }
    {
        epicsGuard<epicsMutex> engine(_engineMutex);
        soran::swapImages(_testImage, scratch);
        std::memcpy(_testImageArray.data(), _testImage.pData, width * height * sizeof(epicsUInt16));
        epicsGuard<asynPortDriver> port(*this);
        _testFileInForce = job.given;
    }
    // The image replaced goes with scratch, after the engine is free again.
    return true;
}

bool NDPluginSORAN::loadBackground(const FileJob &job, std::string &reason)
{
    // Read into a new plugin-owned image: a failed read keeps the stored background
    // (or none), and a captured frame goes back to its pool untouched.
    std::unique_ptr<NDArray> image(new NDArray());
    if (!TiffUtil::loadImageFromFile(job.path, image.get(), TiffUtil::ANALYSIS_IMAGE, reason)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to load background from " << job.path
                                          << ", keeping the stored background" << Log::dp;
        return false;
    }
    const std::string source = describeCapture(("read from " + job.path).c_str(), nullptr, image->dims[0].size,
                                               image->dims[1].size);
    Background background(image.release());
    epicsGuard<epicsMutex> engine(_engineMutex);
    epicsGuard<asynPortDriver> port(*this);
    storeBackground(std::move(background), source);
    _backgroundFileInForce = job.given;
    publishEngineState();
    return true;
}

bool NDPluginSORAN::loadReference(const FileJob &job, std::string &reason)
{
    // A file of several pages is a reference set (page 0 the newest image); a
    // single-image file a set of one. A capture under way ends with it. The whole set
    // is read before anything is replaced: a file refused (an unreadable later page)
    // replaces nothing, in neither processor.
    std::vector<soran::ReferencePage> pages;
    if (!soran::readReferenceFile(job.path, static_cast<size_t>(soran::MAX_REFERENCE_IMAGES), pages, reason)) {
        SORAN_DP(flagReference, dpError) << "ERROR: Failed to read the reference images of \"" << job.path
                                         << "\": " << reason << Log::dp;
        return false;
    }
    const size_t count = pages.size();
    epicsGuard<epicsMutex> engine(_engineMutex);
    const bool capturing = !_refProcessor.referenceCaptureProgress().done;
    if (!_refProcessor.adoptReferenceSet(pages, reason))
        return false;
    // The next frame delivers what the file replaced.
    _changedImages |= imageReference;
    if (!_processor.adoptReferenceImage(pages.front(), reason))
        return false;
    _changedImages |= imageFullROI;
    SORAN_DP(flagReference, dpInfo) << "INFO: Loaded " << count << " reference image(s) from \"" << job.path << "\""
                                    << Log::dp;
    const NDArray *full = _processor.getROIArrayFull();
    const std::string source =
        describeCapture(("read from " + job.path).c_str(), nullptr, full->dims[0].size, full->dims[1].size);
    epicsGuard<asynPortDriver> port(*this);
    setStringParam(_referenceSource, source);
    // Nothing compared with the references replaced holds.
    markOutputsStale(stagesOfReference);
    if (capturing && _refProcessor.referenceCaptureProgress().done)
        setIntegerParam(_saveReference, 0);
    _referenceFileInForce = job.given;
    publishEngineState();
    return true;
}

bool NDPluginSORAN::saveBackground(const FileJob &job, std::string &reason, std::string &note)
{
    // Nothing to write before a background exists; that is no failure.
    if (!job.background) {
        note = "no background stored, nothing written to " + job.path;
        return true;
    }
    return TiffUtil::saveImageToFile(*job.background, job.path, reason);
}

bool NDPluginSORAN::saveFullROIImage(const FileJob &job, std::string &reason)
{
    // The frame processor's full ROI image as it is now (the analyses go on while the
    // file is written): the one that the last analysis which found an ROI stored, or
    // the last reference file read, whichever came later.
    NDArray image;
    {
        epicsGuard<epicsMutex> engine(_engineMutex);
        if (!copyImage(*_processor.getROIArrayFull(), image)) {
            reason = "cannot copy the full ROI image";
            return false;
        }
    }
    const std::string line = "Saving reference to file " + job.path + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return TiffUtil::saveImageToFile(image, job.path, reason);
}

bool NDPluginSORAN::saveReferenceSet(const FileJob &job, std::string &reason)
{
    // The set in use, copied out of the engine: the reference store and the older images.
    std::vector<soran::ReferencePage> pages;
    {
        epicsGuard<epicsMutex> engine(_engineMutex);
        if (!_refProcessor.copyReferenceSet(pages, reason))
            return false;
    }
    std::vector<soran::ReferencePageView> views;
    for (const soran::ReferencePage &page : pages) {
        soran::ReferencePageView view;
        view.pixels = page.pixels.data();
        view.width = page.width;
        view.height = page.height;
        views.push_back(view);
    }
    if (!soran::writeReferenceFile(job.path, views, reason)) {
        SORAN_DP(flagReference, dpError) << "ERROR: Failed to save the reference images to \"" << job.path
                                         << "\": " << reason << Log::dp;
        return false;
    }
    return true;
}
