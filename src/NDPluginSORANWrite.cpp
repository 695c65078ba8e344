// The operator writes of NDPluginSORAN: writeInt32, writeFloat64 and writeOctet, the
// refusal of a setting outside its range, the slice count, the one-shot commands, the
// file operations they queue for the file thread, and the attributes file. Every
// function here runs on the writer's thread with the port lock held, and touches no
// part of the engine.
#include "NDPluginSORAN.h"

#include <algorithm>
#include <cmath>
#include <iterator>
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

namespace {

/* The limits of the refusals, one per refused parameter: a client that floods one
 * record hides the refusals of no other. The plugin's parameters, the framework's
 * before them, number about 220: each has a slot of its own (an index beyond the
 * slots would share one). Never destroyed, as every LogLimiter. */
struct RefusalLimiters {
    static const size_t SLOTS = 512;
    soran::LogLimiter slot[SLOTS];
};

template <size_t... I> RefusalLimiters *makeRefusalLimiters(std::index_sequence<I...>)
{
    return new RefusalLimiters{{soran::LogLimiter(__FILE__, __LINE__ + static_cast<int>(I * 0), Log::dpError)...}};
}

} // namespace

void NDPluginSORAN::logRefusal(int index, const std::string &text)
{
    // Every refusal of a write is shown on the console, whatever the topics' levels, and
    // at most LINES_PER_SECOND a second for each parameter: a client that writes in a
    // loop cannot flood it ("K lines like it suppressed" tells the rest).
    static RefusalLimiters *const limiters = makeRefusalLimiters(std::make_index_sequence<RefusalLimiters::SLOTS>());
    const size_t slot = static_cast<size_t>(index < 0 ? 0 : index) % RefusalLimiters::SLOTS;
    if (limiters->slot[slot].admit())
        Log::getInstance() << Log::showtime << Log::flagPlugin << Log::dpError << "ERROR: " << text << Log::cout;
}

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
        const soran::Setting *setting = settingOf(function);
        if (setting) {
            epicsInt32 slices = 1;
            readParam(_roiSlices, slices);
            const std::string refusal = soran::checkSetting(*setting, value, slices);
            if (!refusal.empty())
                return refuseSetting(pasynUser, function, value, refusal);
        }
        // The framework's queue, as at creation (below 1 the framework would make it 1
        // and leave the parameter as written).
        if (function == NDPluginDriverQueueSize && (value < 1 || value > SORAN_MAX_QUEUE_SIZE))
            return refuseSetting(pasynUser, function, value,
                                 std::string(NDPluginDriverQueueSizeString) + " " + std::to_string(value) +
                                     " refused: accepted range is 1 ... " + std::to_string(SORAN_MAX_QUEUE_SIZE));
        asynStatus result = asynSuccess;
        if (function == _roiSlices) {
            setROISlices(value);
        } else {
            if (function == _saveBackground || function == _saveReference || function == _processReference)
                writeOneShot(function, value);
            setIntegerParam(function, value);
            result = NDPluginDriver::writeInt32(pasynUser, value);
        }
        // The switches are no rows of the settings table, but the frame reads them with
        // the settings: a write of one is a new generation too.
        const int switches[] = {_rstProcTime, _rstCbTime, _enableTestFile, _useCharge, _enableAutoROI,
                                _enableWaveforms};
        if (setting || std::find(std::begin(switches), std::end(switches), function) != std::end(switches))
            nextGeneration();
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
        const soran::Setting *setting = settingOf(function);
        if (setting) {
            epicsInt32 slices = 1;
            readParam(_roiSlices, slices);
            const std::string refusal = soran::checkSetting(*setting, value, slices);
            if (!refusal.empty())
                return refuseSetting(pasynUser, function, value, refusal);
            nextGeneration();
        }
        // Stores the value and calls the callbacks; acts on the framework's own parameters.
        return NDPluginDriver::writeFloat64(pasynUser, value);
    } catch (const std::exception &e) {
        setErrorMessage(pasynUser, std::string("writeFloat64 failed: ") + e.what());
        return asynError;
    }
}

void NDPluginSORAN::nextGeneration()
{
    // From 0 again after the largest Int32 (wrap-around intended).
    _settingsGeneration = _settingsGeneration == INT32_MAX ? 0 : _settingsGeneration + 1;
}

void NDPluginSORAN::applyOrPoke()
{
    // A writer never waits for the engine: free (no frame in flight, no file handed
    // over), it applies the command itself at once; busy, the frame applies it when it
    // starts, or the file thread once the engine is free, should no frame come.
    if (_engineMutex.tryLock()) {
        bool captureEnded = false;
        applyEngineCommands(captureEnded);
        publishEngineState();
        _engineMutex.unlock();
        return;
    }
    _engineCommandsWaiting = true;
    _fileWork.signal();
}

void NDPluginSORAN::writeOneShot(int function, epicsInt32 value)
{
    // Every write is counted, 0 too: a frame clears only the command it read, so that
    // a command (or its cancellation) written during an analysis is not lost.
    const int k = function == _saveBackground ? shotSaveBackground
                  : function == _saveReference ? shotSaveReference
                                               : shotProcessReference;
    ++_oneShots[k].sequence;
    _oneShots[k].afterFiles = _fileJobsQueued;
    // A capture takes a frame acquired after its command (0 cancels it).
    if (function == _saveBackground) {
        if (value)
            armCapture(_backgroundCapture);
        else
            _backgroundCapture.waiting = false;
    } else if (function == _saveReference) {
        if (value && !_captureUnderWay) {
            armCapture(_referenceCapture);
        } else if (!value) {
            _referenceCapture.waiting = false;
            // The operator ends a capture of several frames; the frames taken stay the
            // set. The next frame applies it, or the file thread when none comes.
            if (_captureUnderWay) {
                ++_captureEndsAsked;
                applyOrPoke();
            }
        }
    }
}

asynStatus NDPluginSORAN::refuseSetting(asynUser *pasynUser, int index, double refused, const std::string &refusal)
{
    logRefusal(index, refusal);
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

void NDPluginSORAN::setROISlices(epicsInt32 value)
{
    // Checked against 1 ... 512 by the caller. The processors take the count from the
    // parameter (applyOrPoke).
    epicsInt32 previous = 0;
    readParam(_roiSlices, previous);
    setIntegerParam(_roiSlices, value);
    if (value != previous)
        applyOrPoke();
    // The selected slice stays below the count: the last slice when it was beyond.
    epicsInt32 selected = 0;
    if (readParam(_roiVerticalSlice, selected) && selected >= value) {
        SORAN_DP(flagPlugin, dpWarn) << "WARN: ROI_VERTICAL_SLICE " << selected << " moved to " << value - 1
                                     << ", the last of " << value << " slices" << Log::dp;
        setIntegerParam(_roiVerticalSlice, value - 1);
    }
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
            if (name[0] != '\0' && !queueFileOperation(function, name, reason)) {
                setErrorMessage(pasynUser, reason);
                result = asynError;
            }
        } else if (function < _currentPulseId) {
            // The framework's own string parameters.
            result = NDPluginDriver::writeOctet(pasynUser, text.c_str(), text.size(), nActual);
        }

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
    } else if (port.empty()) {
        refusal = "it names no port";
    } else {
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
        logRefusal(NDPluginDriverArrayPort, text);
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

bool NDPluginSORAN::queueFileOperation(int function, const std::string &given, std::string &reason)
{
    // The name is checked here, at once; the file is read or written by the file thread,
    // in the order the names were written.
    const bool write = function == _backgroundSaveFileName || function == _referenceSaveFileName ||
                       function == _referenceSetSaveFileName;
    FileJob job;
    job.function = function;
    job.given = given;
    std::string refusal;
    if (!soran::resolveFileName(given, write ? soran::FileAccess::Write : soran::FileAccess::Read, job.path,
                                refusal)) {
        // Refused names are not files: nothing is opened.
    } else if (_fileJobs.size() >= SORAN_MAX_FILE_JOBS) {
        refusal = std::to_string(_fileJobs.size()) + " file operations are waiting, try again";
    }
    if (!refusal.empty()) {
        reason = "cannot " + std::string(fileOperationName(function)) + " " + given + ": " + refusal;
        logRefusal(function, reason);
        setIntegerParam(_fileStatus, _fileJobs.empty() ? 1 : 2);
        setStringParam(_fileStatusMessage, reason);
        // A read refused keeps the file in force, and its name is shown again.
        if (const std::string *inForce = fileInForce(function))
            setStringParam(function, *inForce);
        return false;
    }
    // A background written is the one stored when the name came, whatever frames
    // capture meanwhile.
    if (function == _backgroundSaveFileName)
        job.background = _background;
    _fileJobs.push_back(std::move(job));
    ++_fileJobsQueued;
    setIntegerParam(_fileStatus, 2);
    _fileWork.signal();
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
        logRefusal(NDAttributesFile, message);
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
