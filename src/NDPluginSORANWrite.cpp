// The operator writes of NDPluginSORAN: writeInt32, writeFloat64 and writeOctet, the
// refusal of a setting outside its range, the slice count, and the files the writes
// read and write.
#include "NDPluginSORAN.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <NDAttributeList.h>

#include "AttributesFile.h"
#include "FileFolder.h"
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
            // A capture takes a frame acquired after its command (0 cancels it).
            if (function == _saveBackground) {
                if (value)
                    armCapture(_backgroundCapture);
                else
                    _backgroundCapture.waiting = false;
            } else if (function == _saveReference) {
                if (value && _refProcessor.referenceCaptureProgress().done)
                    armCapture(_referenceCapture);
                else if (!value)
                    _referenceCapture.waiting = false;
            }
            setIntegerParam(function, value);
            result = NDPluginDriver::writeInt32(pasynUser, value);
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
    if (slices != previous) {
        // The comparison of the last frame was made with the old slices: it no longer
        // describes a frame of this count, and no frame is compared before the
        // reference is analysed again. Its outputs are NaN meanwhile (their records
        // go INVALID), one per new slice.
        setResult(_bunchEnergy, NAN);
        const std::vector<double> none(slices, NAN);
        publishArray(none, _roiEnergyCenterDiff);
        publishArray(none, _energyProfile);
    }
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
        if (function == NDPluginDriverArrayPort)
            return writeArrayPort(pasynUser, text, nChars, nActual);
        setStringParam(address, function, text);
        if (function == NDAttributesFile || function == NDAttributesMacros) {
            // The framework's write would read them too, and report every failure as
            // a success.
            std::string message;
            status = readNDAttributesFile();
            if (status != asynSuccess) {
                getStringParam(_fileStatusMessage, message);
                setErrorMessage(pasynUser, message);
            }
            const asynStatus callbacks = callParamCallbacks(address, address);
            if (nActual)
                *nActual = nChars;
            return status != asynSuccess ? status : callbacks;
        }

        asynStatus result = asynSuccess;
        if (function == _testFileName || function == _backgroundLoadFileName || function == _backgroundSaveFileName ||
            function == _referenceLoadFileName || function == _referenceSaveFileName ||
            function == _referenceSetSaveFileName) {
            char name[FILE_NAME_SIZE] = {};
            getStringParam(0, function, FILE_NAME_SIZE, name);
            // An empty name names no file: it is stored (a record cleared, autosave
            // restoring a name never given) and nothing is read or written.
            std::string reason;
            if (name[0] != '\0' && !fileOperation(function, name, reason)) {
                setErrorMessage(pasynUser, reason);
                result = asynError;
            }
        } else if (function < _currentPulseId) {
            // The framework's own string parameters.
            result = NDPluginDriver::writeOctet(pasynUser, text.c_str(), text.size(), nActual);
        }

        // A background or reference read from a file replaces what a reference analysis used.
        publishReferenceValid();
        status = callParamCallbacks(address, address);
        if (nActual)
            *nActual = nChars;
        return result != asynSuccess ? result : status;
    } catch (const std::exception &e) {
        setErrorMessage(pasynUser, std::string("writeOctet failed: ") + e.what());
        return asynError;
    }
}

asynStatus NDPluginSORAN::writeArrayPort(asynUser *pasynUser, const std::string &port, size_t nChars, size_t *nActual)
{
    // The framework connects to whatever NDARRAY_PORT names and reports no failure:
    // a name of no port, or of a port without frames, would leave the plugin without
    // frames and the write a success; this plugin itself would deliver its frames to
    // itself. Such a name is refused and the port in force kept.
    std::string refusal;
    if (port == portName) {
        refusal = "it is this plugin";
    } else if (!port.empty()) {
        asynUser *probe = pasynManager->createAsynUser(nullptr, nullptr);
        int address = 0;
        readParam(NDPluginDriverArrayAddr, address);
        if (!probe) {
            refusal = "no asynUser to look the port up";
        } else {
            if (pasynManager->connectDevice(probe, port.c_str(), address) != asynSuccess)
                refusal = "no such port";
            else if (!pasynManager->findInterface(probe, asynGenericPointerType, 1))
                refusal = "the port delivers no frames (no asynGenericPointer interface)";
            pasynManager->disconnect(probe);
            pasynManager->freeAsynUser(probe);
        }
    }
    if (!refusal.empty()) {
        std::string kept;
        getStringParam(NDPluginDriverArrayPort, kept);
        const std::string text = std::string(NDPluginDriverArrayPortString) + " \"" + port + "\" refused: " + refusal +
                                 ", keeping \"" + kept + "\"";
        SORAN_DP(flagPlugin, dpError) << "ERROR: " << text << Log::dp;
        setErrorMessage(pasynUser, text);
        // The readback shows the port in force again.
        setStringParam(NDPluginDriverArrayPort, port);
        setStringParam(NDPluginDriverArrayPort, kept);
        callParamCallbacks();
        if (nActual)
            *nActual = 0;
        return asynError;
    }
    const asynStatus status = NDPluginDriver::writeOctet(pasynUser, port.c_str(), port.size(), nActual);
    if (nActual)
        *nActual = nChars;
    return status;
}

bool NDPluginSORAN::fileOperation(int function, const std::string &given, std::string &reason)
{
    const bool write = function == _backgroundSaveFileName || function == _referenceSaveFileName ||
                       function == _referenceSetSaveFileName;
    const char *what = function == _testFileName               ? "read test image"
                       : function == _backgroundLoadFileName   ? "read background"
                       : function == _backgroundSaveFileName   ? "write background"
                       : function == _referenceLoadFileName    ? "read reference"
                       : function == _referenceSaveFileName    ? "write full ROI image"
                                                               : "write reference set";
    std::string name, note;
    bool done = soran::resolveFileName(given, write ? soran::FileAccess::Write : soran::FileAccess::Read, name,
                                       reason);
    if (!done) {
        // Refused names are not files: nothing is opened.
    } else if (function == _testFileName) {
        done = loadTestImage(name, reason);
    } else if (function == _backgroundLoadFileName) {
        done = loadBackground(name, reason);
    } else if (function == _backgroundSaveFileName) {
        // Nothing to write before a background exists; that is no failure.
        if (!_backgroundArray) {
            note = "no background stored, nothing written to " + name;
        } else {
            done = TiffUtil::saveImageToFile(*_backgroundArray, name, reason);
        }
    } else if (function == _referenceLoadFileName) {
        // A file of several pages is a reference set (page 0 the newest image); a
        // single-image file a set of one. A capture under way ends with it. The set is
        // read first: a file it refuses (an unreadable later page) replaces nothing,
        // in neither processor.
        const bool capturing = !_refProcessor.referenceCaptureProgress().done;
        const bool setLoaded = _refProcessor.loadReferenceSet(name, reason);
        done = setLoaded && _processor.loadReference(name, reason);
        // The next frame delivers what the file replaced.
        if (setLoaded)
            _changedImages |= imageReference;
        if (done) {
            _changedImages |= imageFullROI;
            const NDArray *full = _processor.getROIArrayFull();
            setStringParam(_referenceSource, describeCapture(("read from " + name).c_str(), nullptr,
                                                             full->dims[0].size, full->dims[1].size));
        }
        if (capturing && _refProcessor.referenceCaptureProgress().done)
            setIntegerParam(_saveReference, 0);
    } else if (function == _referenceSetSaveFileName) {
        // The set in use: the reference store and the older images.
        done = _refProcessor.saveReferenceSet(name, reason);
    } else {
        done = _processor.saveReference(name, reason);
    }

    const std::string message = !done          ? "cannot " + std::string(what) + " " + given + ": " + reason
                                : !note.empty() ? note
                                                : std::string(write ? "wrote " : "read ") + name;
    if (done) {
        SORAN_DP(flagPlugin, dpInfo) << "INFO: " << message << Log::dp;
    } else {
        SORAN_DP(flagPlugin, dpError) << "ERROR: " << message << Log::dp;
        reason = message;
    }
    setIntegerParam(_fileStatus, done ? 0 : 1);
    setStringParam(_fileStatusMessage, message);
    return done;
}

bool NDPluginSORAN::loadTestImage(const std::string &fileName, std::string &reason)
{
    // Read aside first: a refused or failed file leaves the test image and its
    // pristine copy as they were.
    NDArray scratch;
    if (!TiffUtil::loadImageFromFile(fileName, &scratch, reason)) {
        SORAN_DP(flagPlugin, dpError) << "ERROR: Failed to load test image from " << fileName
                                      << ", keeping the test image" << Log::dp;
        return false;
    }
    const size_t width = scratch.dims[0].size, height = scratch.dims[1].size;
    if (scratch.ndims != 2 || scratch.dataType != NDUInt16) {
        reason = "pixels are not 16-bit unsigned";
        SORAN_DP(flagPlugin, dpError) << "ERROR: Refused test image " << fileName
                                      << ", pixels are not 16-bit unsigned, keeping the test image" << Log::dp;
        return false;
    }
    if (height != 0 && width > SORAN_TEST_IMAGE_PIXELS / height) {
        reason = std::to_string(width) + "x" + std::to_string(height) + " pixels, more than " +
                 std::to_string(SORAN_TEST_IMAGE_PIXELS);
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

bool NDPluginSORAN::loadBackground(const std::string &fileName, std::string &reason)
{
    // Read into a new plugin-owned image: a failed read keeps the stored background
    // (or none), and a captured frame goes back to its pool untouched.
    std::unique_ptr<NDArray> image(new NDArray());
    if (!TiffUtil::loadImageFromFile(fileName, image.get(), TiffUtil::ANALYSIS_IMAGE, reason)) {
        SORAN_DP(flagBackground, dpError) << "ERROR: Failed to load background from " << fileName
                                          << ", keeping the stored background" << Log::dp;
        return false;
    }
    const std::string source = describeCapture(("read from " + fileName).c_str(), nullptr, image->dims[0].size,
                                               image->dims[1].size);
    storeBackground(nullptr, std::move(image));
    setStringParam(_backgroundSource, source);
    return true;
}

asynStatus NDPluginSORAN::readNDAttributesFile()
{
    std::string given, macros, xml, reason;
    getStringParam(NDAttributesFile, given);
    getStringParam(NDAttributesMacros, macros);
    // What the framework reads: the text itself when it holds an <Attributes> element,
    // else a file of that name.
    const bool inlineText = given.find("<Attributes>") != std::string::npos;
    int failure = NDAttributesOK;
    std::string path;
    if (given.empty()) {
        // No attributes.
    } else if (inlineText) {
        // Where file names are confined, a client may only choose among the files the
        // site put in the folder, not write attributes of its own.
        if (!soran::fileFolder().empty()) {
            reason = "inline <Attributes> text is not taken while file names are confined to " + soran::fileFolder();
            failure = NDAttributesFileNotFound;
        } else {
            xml = given;
        }
    } else if (!soran::resolveFileName(given, soran::FileAccess::Read, path, reason) ||
               !soran::readTextFile(path, soran::MAX_ATTRIBUTES_BYTES, xml, reason)) {
        failure = NDAttributesFileNotFound;
    }
    if (failure == NDAttributesOK && !given.empty() && !soran::expandMacros(macros, xml, reason))
        failure = NDAttributesMacroError;
    std::unique_ptr<NDAttributeList> list(new NDAttributeList());
    if (failure == NDAttributesOK && !given.empty() && !soran::parseAttributes(xml, this, *list, reason))
        failure = NDAttributesXMLSyntaxError;

    const std::string shown = inlineText ? std::string("text") : given;
    if (failure != NDAttributesOK) {
        const std::string message = "cannot read attributes " + shown + ": " + reason;
        SORAN_DP(flagPlugin, dpError) << "ERROR: " << message << Log::dp;
        setIntegerParam(NDAttributesStatus, failure);
        setIntegerParam(_fileStatus, 1);
        setStringParam(_fileStatusMessage, message);
        // The attributes in force stay, and so do the name and macros they were read
        // with: a readback, and autosave, see what is in force.
        setStringParam(NDAttributesFile, _attributesFileInForce);
        setStringParam(NDAttributesMacros, _attributesMacrosInForce);
        return asynError;
    }
    // The frame path reads the list under the port lock, held here.
    list->updateValues();
    std::unique_ptr<NDAttributeList> previous(pAttributeList);
    pAttributeList = list.release();
    _attributesFileInForce = given;
    _attributesMacrosInForce = macros;
    setIntegerParam(NDAttributesStatus, NDAttributesOK);
    if (!given.empty()) {
        const std::string message = "read attributes " + shown + " (" + std::to_string(pAttributeList->count()) +
                                    " attributes)";
        SORAN_DP(flagPlugin, dpInfo) << "INFO: " << message << Log::dp;
        setIntegerParam(_fileStatus, 0);
        setStringParam(_fileStatusMessage, message);
    }
    return asynSuccess;
}
