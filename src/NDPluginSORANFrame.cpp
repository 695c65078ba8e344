// The frame path of NDPluginSORAN: processCallbacks and the steps of a frame, the
// analyses of the frame and of the reference set, the beam data matched to the frame,
// and the hand-over to the plugins behind this one.
#include "NDPluginSORAN.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include <epicsGuard.h>
#include <epicsTime.h>

#include "FrameBuffer.h"
#include "Log.h"

namespace {

/* The pulse id of a frame: the low 17 bits of its time stamp's nanoseconds. */
const epicsUInt32 PULSEID_MASK = 0x1FFFF;

/* A count as an Int32 parameter: held at the largest value once it is beyond. */
epicsInt32 saturatedInt32(uint64_t count)
{
    return count > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<epicsInt32>(count);
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* Frame path                                                                         */

void NDPluginSORAN::processCallbacks(NDArray *pArray)
{
    // Nothing may escape into the framework's callback thread.
    try {
        processFrame(pArray);
    } catch (const std::exception &e) {
        Log::getInstance() << Log::flagPlugin << Log::dpError << "ERROR: Frame processing failed: " << e.what();
        Log::getInstance().flushMessage();
        // The frame has ended all the same: clients waiting for it are told.
        countFrame();
        callParamCallbacks();
    }
}

void NDPluginSORAN::driverCallback(asynUser *pasynUser, void *genericPointer)
{
    // Every frame passes here when the upstream driver delivers it, before the
    // framework queues it, so the newest id seen here is that of the newest frame
    // acquired: a capture command takes a frame after it, never one queued before.
    if (const NDArray *pArray = static_cast<const NDArray *>(genericPointer)) {
        epicsGuard<asynPortDriver> guard(*this);
        const epicsInt64 id = pArray->uniqueId;
        // An id below the newest is a camera whose counter started again (a restart,
        // or its wrap after 2^31 - 1 frames): a waiting capture then takes the first
        // frame processed with an id above this one's less one. Ids cannot tell the
        // frames after the restart from frames of higher ids queued before it, which
        // it may then take; a camera is normally stopped, its queue empty, to restart.
        for (PendingCapture *capture : {&_backgroundCapture, &_referenceCapture})
            if (capture->waiting && _receivedAny && id <= _newestReceivedId && id <= capture->afterId)
                capture->afterId = id - 1;
        _newestReceivedId = id;
        _receivedAny = true;
    }
    NDPluginDriver::driverCallback(pasynUser, genericPointer);
}

void NDPluginSORAN::armCapture(PendingCapture &capture)
{
    // Before any frame arrived, the first frame will do.
    capture.waiting = true;
    capture.afterId = _receivedAny ? _newestReceivedId : INT64_MIN;
}

bool NDPluginSORAN::captureMayTake(PendingCapture &capture, const NDArray *pArray)
{
    if (!capture.waiting)
        return true;
    if (static_cast<epicsInt64>(pArray->uniqueId) <= capture.afterId)
        return false;
    capture.waiting = false;
    return true;
}

std::string NDPluginSORAN::describeCapture(const char *what, const NDArray *frame, size_t width, size_t height)
{
    // what "1234 of 2026-12-24 04:05:06.123, 640x480" for a frame, what ", 640x480" for none
    char stamp[64] = "";
    if (frame) {
        epicsTimeToStrftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.%03f", &frame->epicsTS);
        return std::string(what) + " " + std::to_string(frame->uniqueId) + " of " + stamp + ", " +
               std::to_string(width) + "x" + std::to_string(height);
    }
    return std::string(what) + ", " + std::to_string(width) + "x" + std::to_string(height);
}

void NDPluginSORAN::processFrame(NDArray *pArray)
{
    startPerfMeasure(_framePerfMeasure);
    _timeBetweenCallbacks.end();

    SORAN_DP(flagPulseId, dpInfo) << "Image info: size[0]=" << static_cast<unsigned long>(pArray->dims[0].size)
                                  << ", size[1]=" << static_cast<unsigned long>(pArray->dims[1].size) << Log::dp;
    publishCallbackTimes();

    // The image, and whether the waveforms (and the full ROI image) are made.
    NDArray *image = selectImage(pArray);
    _processingTime.start();
    int waveforms = 1;
    readParam(_enableWaveforms, waveforms);
    _processor.setEnableWaveforms(waveforms);
    beginProcessCallbacks(pArray);

    // The frame's beam data and settings, then its one action.
    const FrameBeamData beam = readBeamData(pArray);
    readSettings();
    int autoROI = 1;
    readParam(_enableAutoROI, autoROI);
    const FrameAction action = runAction(pArray, image, autoROI, beam.charge);
    clearOneShots(action);

    // What the action changed or produced.
    printImageInfo(pArray);
    SORAN_DP(flagPulseId, dpInfo) << "NDPluginSORAN::processCallback() PulseId=" << beam.pulseId << Log::dp;
    arrayInterruptCallback(pArray, waveforms);
    readParam(_roiVerticalSlice, _properties._selectedSlice);
    if (waveforms)
        publishFrameWaveforms(action, beam.ebeamLooked);
    publishProcessingTimes(autoROI);

    // The frame goes on to the plugins behind; its scalars, the frame counter last.
    passDownstream(pArray, image);
    _timeBetweenCallbacks.start();
    endPerfMeasure(_framePerfMeasure);
    calcPerfMeasure(_framePerfMeasure);
    exitCallback();
}

NDArray *NDPluginSORAN::selectImage(NDArray *pArray)
{
    // Every analysis of the test image starts from the pixels read from its file.
    int useTestImage = 0;
    readParam(_enableTestFile, useTestImage);
    if (!useTestImage)
        return pArray;
    if (_testImage.ndims == 2 && _testImage.pData) {
        const size_t pixels = _testImage.dims[0].size * _testImage.dims[1].size;
        // The load kept the image within the buffer; the bound is checked again for safety.
        if (pixels <= _testImageArray.size() && pixels * sizeof(epicsUInt16) <= _testImage.dataSize)
            std::memcpy(_testImage.pData, _testImageArray.data(), pixels * sizeof(epicsUInt16));
    }
    return &_testImage;
}

NDPluginSORAN::FrameBeamData NDPluginSORAN::readBeamData(NDArray *pArray)
{
    FrameBeamData beam;
    beam.pulseId = static_cast<epicsInt32>(pArray->epicsTS.nsec & PULSEID_MASK);
    setIntegerParam(_currentPulseId, beam.pulseId);
    beam.charge = beamDataOfFrame(static_cast<epicsUInt32>(beam.pulseId), beam.ebeamLooked);
    _processor.setCharge(beam.charge);
    return beam;
}

NDPluginSORAN::FrameAction NDPluginSORAN::runAction(NDArray *pArray, NDArray *image, int autoROI, double charge)
{
    int saveBackground = 0, saveReference = 0, processReference = 0;
    readParam(_saveBackground, saveBackground);
    readParam(_saveReference, saveReference);
    readParam(_processReference, processReference);

    // At most one action per frame, in this order of priority.
    FrameAction action;
    // A capture waits for a frame acquired after its command: a frame queued before it
    // is analysed as if no command were asked for, and the commands stay for the frames
    // after them.
    action.commandsWait = (saveBackground && !captureMayTake(_backgroundCapture, pArray)) ||
                          (!saveBackground && saveReference && !captureMayTake(_referenceCapture, pArray));
    if (action.commandsWait)
        saveBackground = saveReference = processReference = 0;
    if (saveBackground) {
        // The camera frame, also while the test image is analysed; reserved so that
        // its pool does not reuse it while it is stored.
        if (pArray->reserve() == 0) {
            storeBackground(pArray, nullptr);
            NDArrayInfo info;
            pArray->getInfo(&info);
            setStringParam(_backgroundSource, describeCapture("captured from frame", pArray, info.xSize, info.ySize));
        } else {
            SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save background, cannot reserve the frame"
                                              << Log::dp;
        }
    } else if (saveReference) {
        captureReferenceFrame(pArray, image);
    } else if (autoROI == 1 && processReference) {
        action.reference = analyseReference(charge);
    } else if (autoROI == 1) {
        action.frame = analyseFrame(image);
    }
    // A successful analysis cut out a new ROI image (and, with waveforms, put it into
    // the full ROI image).
    if (action.frame.succeeded)
        _changedImages |= imageROI | imageFullROI;
    // Captures, reads and analyses of the reference processor may change it.
    publishReferenceValid();
    return action;
}

void NDPluginSORAN::clearOneShots(const FrameAction &action)
{
    // The one-shot commands live for this frame only, whichever action ran; a reference
    // capture of several frames keeps its command set until it is done. A frame that
    // came before a capture's command ran none of them: they stay.
    if (action.commandsWait)
        return;
    _backgroundCapture.waiting = _referenceCapture.waiting = false;
    setIntegerParam(_saveBackground, 0);
    setIntegerParam(_saveReference, _refProcessor.referenceCaptureProgress().done ? 0 : 1);
    setIntegerParam(_processReference, 0);
}

void NDPluginSORAN::publishCallbackTimes()
{
    int reset = 0;
    readParam(_rstCbTime, reset);
    if (reset >= 1)
        _timeBetweenCallbacks.clear();
    publishTimes(_timeBetweenCallbacks, _maxCbTime, _minCbTime, _avgCbTime);
    setIntegerParam(_rateCbTime, static_cast<int>(_timeBetweenCallbacks.getRate()));
}

void NDPluginSORAN::publishProcessingTimes(int autoROI)
{
    _processingTime.end();
    if (autoROI)
        publishTimes(_processingTime, _maxProcTime, _minProcTime, _avgProcTime);
    int reset = 0;
    readParam(_rstProcTime, reset);
    if (reset >= 1)
        _processingTime.clear();
}

void NDPluginSORAN::publishFrameWaveforms(const FrameAction &action, bool ebeamLooked)
{
    // Only what this frame computed; a reference request analysed no frame.
    publishWaveforms(frameWaveforms(), action.frame);
    publishLasingWaveforms(action.frame);
    publishWaveforms(referenceWaveforms(), action.reference);
    if (action.reference.moments)
        publishReferenceLasingWaveforms();
    if (ebeamLooked)
        publishBeamCounters();
}

NDPluginSORAN::Analysis NDPluginSORAN::analyseFrame(NDArray *image)
{
    if (_backgroundArray) {
        SORAN_DP(flagGlobal, dpInfo) << "Background dims=" << _backgroundArray->ndims << ", Size="
                                     << static_cast<unsigned long>(_backgroundArray->dims[0].size) << ","
                                     << static_cast<unsigned long>(_backgroundArray->dims[1].size) << Log::dp;
    }
    Analysis analysis;
    analysis.analysed = true;
    analysis.succeeded = _processor.process(image, &_refProcessor, false, _backgroundArray);
    // process returns false exactly when the status is not ROI_OK: every failure is
    // counted under the code of the step that failed.
    countStatus(_roiStatusCounterArray, _roiStatus, _processor.getROIStatus());
    setIntegerParam(_energyInputStatus, static_cast<int>(_processor.getEnergyInputStatus()));
    setIntegerParam(_lasingStatus, static_cast<int>(_processor.getLasingStatus()));
    if (!analysis.succeeded) {
        // What the frame processor holds is the last successful analysis's.
        setInteger64Param(_processFailCount, ++_processFailures);
        return analysis;
    }
    publishROIResults();
    // Without a usable strength or charge the energy and comparison outputs keep the
    // values of the last analysis that computed them, and are not published again.
    analysis.energies = _processor.energiesUpdated();
    if (!analysis.energies)
        return analysis;
    const EnergyProfileStatus_t comparison = _processor.getEnergyProfileStatus();
    setIntegerParam(_energyProfileStatus, static_cast<int>(comparison));
    // Without a reference analysis the comparison outputs are those of an earlier one.
    analysis.compared = comparison != EP_NO_REFERENCE;
    if (analysis.compared)
        setResult(_bunchEnergy, _processor.getBunchEnergy());
    publishLasingResults(analysis);
    return analysis;
}

/* ---------------------------------------------------------------------------------- */
/* Beam data, settings and the lasing references                                      */

double NDPluginSORAN::beamValue(const BeamForFrame &found, double value, double maxAge, epicsUInt64 now)
{
    if (found.match == soran::BeamMatch::NoData)
        return NAN;
    // Monotonic nanoseconds; a packet received while the frame looked it up, after
    // now, is of age 0.
    const double age = found.receivedNs >= now ? 0.0 : 1e-9 * static_cast<double>(now - found.receivedNs);
    return maxAge > 0.0 && age > maxAge ? NAN : value;
}

double NDPluginSORAN::beamDataOfFrame(epicsUInt32 pulseId, bool &ebeamLooked)
{
    int useCharge = 0;
    double charge = 1.0, maxAge = 0.0;
    readParam(_useCharge, useCharge);
    readParam(_pdxMaxAge, maxAge);
    ebeamLooked = !useCharge;
    const epicsUInt64 now = epicsMonotonicGet();
    if (useCharge) {
        readParam(_charge, charge);
    } else {
        // The packet of the frame's own pulse; without one (not come yet, or damaged)
        // the latest usable packet; no charge (NaN) without a usable packet or when
        // the one found is too old.
        const EBeamForFrame ebeam = _ebeamPDXReader.getForPulse(pulseId);
        charge = beamValue(ebeam, ebeam.dmpTmit, maxAge, now);
        setResult(_pdxCharge, charge);
        setIntegerParam(_pdxChargeMatch, static_cast<int>(ebeam.match));
        setIntegerParam(_pdxChargePulsesBehind, saturatedInt32(ebeam.pulsesBehind));
    }
    const GDETForFrame gdet = _gdetPDXReader.getForPulse(pulseId);
    setResult(_pdxGDET, beamValue(gdet, gdet.mean, maxAge, now));
    setIntegerParam(_pdxGDETMatch, static_cast<int>(gdet.match));
    setInteger64Param(_pdxDamaged, static_cast<epicsInt64>(_ebeamPDXReader.history().damaged() +
                                                           _gdetPDXReader.history().damaged()));
    setInteger64Param(_pdxNotFinite, static_cast<epicsInt64>(_ebeamPDXReader.history().notFinite() +
                                                             _gdetPDXReader.history().notFinite()));
    return charge;
}

void NDPluginSORAN::publishBeamCounters()
{
    for (size_t code = 0; code < _pdxMatchCounterArray.size(); ++code)
        _pdxMatchCounterArray[code] =
            static_cast<epicsInt64>(_ebeamPDXReader.lookups(static_cast<soran::BeamMatch>(code)));
    publishArray(_pdxMatchCounterArray, _pdxMatchCounter);
}

void NDPluginSORAN::readSettings()
{
    readParam(_strengthParam, _properties._strengthParam);
    readParam(_roiScanX, _properties._scanIntervalX);
    readParam(_roiScanY, _properties._scanIntervalY);
    readParam(_roiMaxWindow, _properties._averageRegion);
    readParam(_roiThresholdPercent, _properties._averagePercent);
    readParam(_roiExtraX, _properties._extraX);
    readParam(_roiExtraY, _properties._extraY);
    readParam(_roiMaxW, _properties._maxRoiW);
    readParam(_roiMaxH, _properties._maxRoiH);
    readParam(_roiMinSNR, _properties._minSignalToNoise);
    readParam(_energyPerRow, _properties._energyPerRow);
    readParam(_beamEnergy, _properties._beamEnergy);
    readParam(_energyReferenceRow, _properties._energyReferenceRow);
    readParam(_energyDirection, _properties._energyDirection);
    readParam(_referenceCount, _properties._referenceCount);
    readParam(_referenceStrategy, _properties._referenceStrategy);
    readParam(_spreadMatch, _properties._spreadMatch);
    readParam(_spreadConstant, _properties._spreadConstant);
}

void NDPluginSORAN::captureReferenceFrame(NDArray *pArray, NDArray *image)
{
    // The first frame of a capture takes REFERENCE_COUNT from the tuning record.
    const ReferenceCaptureProgress progress = _refProcessor.captureReference(image);
    setIntegerParam(_refCaptureProgress, progress.captured);
    if (progress.ok) {
        _changedImages |= imageReference;
        // The camera frame's id and time; the size of the image taken (the test
        // image while it is analysed).
        if (progress.captured <= 1)
            _referenceFirstId = pArray->uniqueId;
        const std::string what = progress.captured <= 1 ? std::string("captured from frame")
                                                        : "captured from frames " + std::to_string(_referenceFirstId) +
                                                              " to";
        setStringParam(_referenceSource, describeCapture(what.c_str(), pArray, image->dims[0].size,
                                                         image->ndims > 1 ? image->dims[1].size : 1));
    }
    if (!progress.ok) {
        SORAN_DP(flagReference, dpError) << "ERROR: Reference capture ended after " << progress.captured << " of "
                                         << progress.target << " frames, the frame could not be taken"
                                         << Log::dp;
    }
}

NDPluginSORAN::Analysis NDPluginSORAN::analyseReference(double charge)
{
    Analysis analysis;
    _refProcessor.setCharge(charge);
    analysis.analysed = true;
    analysis.succeeded = _refProcessor.processReference(_backgroundArray);
    analysis.energies = analysis.succeeded && _refProcessor.energiesUpdated();
    analysis.moments = _refProcessor.momentsUpdated();
    // The analyses of the set cut out the reference's ROI image anew.
    _changedImages |= imageRefROI;
    countStatus(_refROIStatusCounterArray, _refROIStatus, _refProcessor.getROIStatus());
    setIntegerParam(_refAnalysed, _refProcessor.referencesAnalysed());
    setIntegerParam(_refRefused, _refProcessor.referencesRefused());
    setResult(_refArrivalJitter, _refProcessor.getLasingReferences().arrivalJitterFs());
    return analysis;
}

void NDPluginSORAN::passDownstream(NDArray *pArray, NDArray *image)
{
    // The plugins behind this one receive the image this frame analysed (the test
    // image while it is in use, else the camera frame) as a copy carrying the
    // attributes of this plugin's NDAttributesFile. The input array is shared with
    // the camera's other plugins and is never changed. With ArrayCallbacks off the
    // framework only keeps the camera frame for PROCESS_PLUGIN, copying nothing.
    int arrayCallbacks = 0;
    readParam(NDArrayCallbacks, arrayCallbacks);
    if (image == pArray || !arrayCallbacks) {
        endProcessCallbacks(pArray, true, true);
        return;
    }
    // ENABLE_TEST_FILE without a usable test image (none read yet): the analysis failed
    // for want of an image, and there is nothing to pass on. A copy would read pixels
    // that do not exist.
    if (!soran::holdsImage(*image)) {
        SORAN_DP(flagPlugin, dpError) << "ERROR: No test image read (ENABLE_TEST_FILE is set), nothing passed on"
                                      << Log::dp;
        return;
    }
    image->uniqueId = pArray->uniqueId;
    image->timeStamp = pArray->timeStamp;
    image->epicsTS = pArray->epicsTS;
    NDArray *copy = pNDArrayPool ? pNDArrayPool->copy(image, nullptr, true) : nullptr;
    if (!copy) {
        SORAN_DP(flagPlugin, dpError) << "ERROR: No array for the test image copy, nothing passed on" << Log::dp;
        return;
    }
    // The framework takes over this reference.
    endProcessCallbacks(copy, false, true);
}

void NDPluginSORAN::printImageInfo(NDArray *pArray)
{
    SORAN_DP(flagGlobal, dpInfo) << "Dims=" << pArray->ndims << ", Size="
                                 << static_cast<unsigned long>(pArray->dims[0].size) << ","
                                 << static_cast<unsigned long>(pArray->dims[1].size) << Log::dp;
}
