// The operator writes of NDPluginSORAN: writeInt32, writeFloat64 and writeOctet, the
// refusal of a setting outside its range, the slice count, and the files the writes
// read and write.
#include "NDPluginSORAN.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "FrameBuffer.h"
#include "Log.h"
#include "TiffUtil.h"

namespace {

/* Longest file name used, with its terminator; longer names are cut. */
const int FILE_NAME_SIZE = 256;

/* Puts a short text into the request's error message, where the client gave room. */
void setErrorMessage(asynUser *pasynUser, const std::string &text)
{
    if (pasynUser && pasynUser->errorMessage && pasynUser->errorMessageSize > 0)
        std::snprintf(pasynUser->errorMessage, static_cast<size_t>(pasynUser->errorMessageSize), "%s",
                      text.c_str());
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* Operator commands                                                                  */

const soran::Setting *NDPluginSORAN::settingOf(int index) const
{
    for (const SettingParam &p : _settingParams)
        if (p.index == index)
            return p.setting;
    return nullptr;
}

asynStatus NDPluginSORAN::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    try {
        const int function = pasynUser->reason;
        if (const soran::Setting *setting = settingOf(function)) {
            const std::string refusal = soran::checkSetting(*setting, value, _processor.getROISlices());
            if (!refusal.empty())
                return refuseSetting(pasynUser, function, value, refusal);
        }
        // The framework's queue, as at creation (below 1 the framework makes it 1).
        if (function == NDPluginDriverQueueSize && value > SORAN_MAX_QUEUE_SIZE)
            return refuseSetting(pasynUser, function, value,
                                 std::string(NDPluginDriverQueueSizeString) + " " + std::to_string(value) +
                                     " refused: accepted range is 1 ... " + std::to_string(SORAN_MAX_QUEUE_SIZE));
        asynStatus result = asynSuccess;
        if (function == _roiSlices) {
            if (!setROISlices(pasynUser, value))
                result = asynError;
        } else {
            if (function == _saveReference && value == 0) {
                // The operator ends a capture of several frames; the frames taken stay the set.
                const ReferenceCaptureProgress progress = _refProcessor.referenceCaptureProgress();
                if (!progress.done) {
                    _refProcessor.cancelReferenceCapture();
                    SORAN_DP(flagReference, dpInfo) << "INFO: Reference capture ended after " << progress.captured
                                                    << " of " << progress.target << " frames" << Log::dp;
                }
            }
            setIntegerParam(function, value);
            NDPluginDriver::writeInt32(pasynUser, value);
        }
        publishReferenceValid();
        const asynStatus status = callParamCallbacks();
        return result != asynSuccess ? result : status;
    } catch (const std::exception &e) {
        setErrorMessage(pasynUser, std::string("writeInt32 failed: ") + e.what());
        return asynError;
    }
}

asynStatus NDPluginSORAN::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    try {
        const int function = pasynUser->reason;
        if (const soran::Setting *setting = settingOf(function)) {
            const std::string refusal = soran::checkSetting(*setting, value, _processor.getROISlices());
            if (!refusal.empty())
                return refuseSetting(pasynUser, function, value, refusal);
        }
        // Stores the value and calls the callbacks; acts on the framework's own parameters.
        return NDPluginDriver::writeFloat64(pasynUser, value);
    } catch (const std::exception &e) {
        setErrorMessage(pasynUser, std::string("writeFloat64 failed: ") + e.what());
        return asynError;
    }
}

asynStatus NDPluginSORAN::refuseSetting(asynUser *pasynUser, int index, double refused, const std::string &refusal)
{
    SORAN_DP(flagPlugin, dpError) << "ERROR: " << refusal << Log::dp;
    setErrorMessage(pasynUser, refusal);
    // The value in force is put back over the refused one, so that the parameter's
    // callbacks run: a readback (or an output record reading back) shows what the
    // plugin uses. The two differ: the value in force was accepted.
    asynParamType type = asynParamInt32;
    getParamType(index, &type);
    if (type == asynParamFloat64) {
        double kept = 0.0;
        if (getDoubleParam(index, &kept) == asynSuccess) {
            setDoubleParam(index, refused);
            setDoubleParam(index, kept);
        }
    } else {
        epicsInt32 kept = 0;
        if (getIntegerParam(index, &kept) == asynSuccess) {
            setIntegerParam(index, static_cast<epicsInt32>(refused));
            setIntegerParam(index, kept);
        }
    }
    callParamCallbacks();
    return asynError;
}

bool NDPluginSORAN::setROISlices(asynUser *pasynUser, epicsInt32 value)
{
    // Checked against 1 ... 512 by the caller. Both processors cut their images the
    // same way, so that slice i of a frame is compared with slice i of the reference;
    // the reference needs analysing again (the processors forget it themselves).
    const unsigned short slices = static_cast<unsigned short>(value);
    const unsigned short previous = _processor.getROISlices();
    if (!_processor.setROISlices(slices) || !_refProcessor.setROISlices(slices)) {
        _processor.setROISlices(previous);
        setErrorMessage(pasynUser, "slice count " + std::to_string(value) + " not set, keeping " +
                                       std::to_string(previous));
        return false;
    }
    setIntegerParam(_roiSlices, value);
    // The selected slice stays below the count: the last slice when it was beyond.
    epicsInt32 selected = 0;
    if (readParam(_roiVerticalSlice, selected) && selected >= value) {
        SORAN_DP(flagPlugin, dpWarn) << "WARN: ROI_VERTICAL_SLICE " << selected << " moved to " << value - 1
                                     << ", the last of " << value << " slices" << Log::dp;
        setIntegerParam(_roiVerticalSlice, value - 1);
        _properties._selectedSlice = value - 1;
    }
    return true;
}

asynStatus NDPluginSORAN::writeOctet(asynUser *pasynUser, const char *value, size_t nChars, size_t *nActual)
{
    try {
        int address = 0;
        asynStatus status = getAddress(pasynUser, &address);
        if (status != asynSuccess)
            return status;

        // At most nChars characters, up to a terminator: the value need not be terminated.
        const std::string text(value ? value : "", value ? strnlen(value, nChars) : 0);
        const int function = pasynUser->reason;
        setStringParam(address, function, text);

        bool failed = false;
        if (function == _testFileName || function == _backgroundLoadFileName || function == _backgroundSaveFileName ||
            function == _referenceLoadFileName || function == _referenceSaveFileName ||
            function == _referenceSetSaveFileName) {
            char name[FILE_NAME_SIZE] = {};
            getStringParam(0, function, FILE_NAME_SIZE, name);
            if (name[0] == '\0') {
                // An empty name names no file: it is stored (a record cleared, autosave
                // restoring a name never given) and nothing is read or written.
            } else if (function == _testFileName) {
                failed = !loadTestImage(name);
            } else if (function == _backgroundLoadFileName) {
                failed = !loadBackground(name);
            } else if (function == _backgroundSaveFileName) {
                // Nothing to write before a background exists.
                if (_backgroundArray)
                    failed = !TiffUtil::saveImageToFile(*_backgroundArray, name);
            } else if (function == _referenceLoadFileName) {
                // A file of several pages is a reference set (page 0 the newest image);
                // a single-image file a set of one. A capture under way ends with it.
                // The set is read first: a file it refuses (an unreadable later page)
                // replaces nothing, in neither processor.
                const bool capturing = !_refProcessor.referenceCaptureProgress().done;
                std::string reason;
                const bool refLoaded = _refProcessor.loadReferenceSet(name, reason);
                const bool frameLoaded = refLoaded && _processor.loadReference(name);
                failed = !frameLoaded || !refLoaded;
                // The next frame delivers what the file replaced.
                if (frameLoaded)
                    _changedImages |= imageFullROI;
                if (refLoaded)
                    _changedImages |= imageReference;
                if (capturing && _refProcessor.referenceCaptureProgress().done)
                    setIntegerParam(_saveReference, 0);
            } else if (function == _referenceSetSaveFileName) {
                // The set in use: the reference store and the older images.
                std::string reason;
                failed = !_refProcessor.saveReferenceSet(name, reason);
            } else {
                failed = !_processor.saveReference(std::string(name));
            }
            if (failed)
                setErrorMessage(pasynUser, std::string("file operation failed on ") + name);
        } else if (function < _currentPulseId) {
            NDPluginDriver::writeOctet(pasynUser, text.c_str(), text.size(), nActual);
        }

        // A background or reference read from a file replaces what a reference analysis used.
        publishReferenceValid();
        status = callParamCallbacks(address, address);
        if (nActual)
            *nActual = nChars;
        return failed ? asynError : status;
    } catch (const std::exception &e) {
        setErrorMessage(pasynUser, std::string("writeOctet failed: ") + e.what());
        return asynError;
    }
}

bool NDPluginSORAN::loadTestImage(const char *fileName)
{
    // Read aside first: a refused or failed file leaves the test image and its
    // pristine copy as they were.
    NDArray scratch;
    if (!TiffUtil::loadImageFromFile(fileName, &scratch)) {
        SORAN_DP(flagPlugin, dpError) << "ERROR: Failed to load test image from " << fileName
                                      << ", keeping the test image" << Log::dp;
        return false;
    }
    const size_t width = scratch.dims[0].size, height = scratch.dims[1].size;
    if (scratch.ndims != 2 || scratch.dataType != NDUInt16) {
        SORAN_DP(flagPlugin, dpError) << "ERROR: Refused test image " << fileName
                                      << ", pixels are not 16-bit unsigned, keeping the test image" << Log::dp;
        return false;
    }
    if (height != 0 && width > SORAN_TEST_IMAGE_PIXELS / height) {
        SORAN_DP(flagPlugin, dpError) << "ERROR: Refused test image " << fileName << " of "
                                      << static_cast<unsigned long>(width) << "x"
                                      << static_cast<unsigned long>(height) << " pixels, more than "
                                      << static_cast<unsigned long>(SORAN_TEST_IMAGE_PIXELS)
                                      << ", keeping the test image" << Log::dp;
        return false;
    }
    soran::swapImages(_testImage, scratch);
    std::memcpy(_testImageArray.data(), _testImage.pData, width * height * sizeof(epicsUInt16));
    return true;
}

bool NDPluginSORAN::loadBackground(const char *fileName)
{
    // Read into a new plugin-owned image: a failed read keeps the stored background
    // (or none), and a captured frame goes back to its pool untouched.
    std::unique_ptr<NDArray> image(new NDArray());
    if (!TiffUtil::loadImageFromFile(fileName, image.get())) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to load background from " << fileName
                                          << ", keeping the stored background" << Log::dp;
        return false;
    }
    storeBackground(nullptr, std::move(image));
    return true;
}
