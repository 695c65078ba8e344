// The frame path of NDPluginSORAN: processCallbacks and the steps of a frame, the
// frame's input (the settings snapshot and the one-shot commands), the analyses of the
// frame and of the reference set, the beam data matched to the frame, and the
// hand-over to the plugins behind this one.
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
    // The framework calls with the port lock held: it is given back for the frame, so
    // that the camera, the plugins behind it and the writers never wait for an
    // analysis. The frame takes it again to publish and keeps it: the framework's own
    // end of the frame (the frame released, the queue and the execution time written)
    // follows under the same hold, so that a client that sees FRAME_COUNTER change
    // and then takes the port lock finds the whole frame done. Lock order: the engine
    // first, then the port lock.
    unlock();
    bool locked = false;
    {
        epicsGuard<epicsMutex> engine(_engineMutex);
        // Nothing may escape into the framework's callback thread.
        try {
            processFrame(pArray, locked);
        } catch (const std::exception &e) {
            SORAN_DP(flagPlugin, dpError) << "ERROR: Frame processing failed: " << e.what() << Log::dp;
            // The frame has ended all the same: clients waiting for it are told.
            if (!locked) {
                lock();
                locked = true;
            }
            endFrame();
        }
    }
    if (!locked)
        lock();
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
    // Not under this plugin's guard: with BlockingCallbacks the framework analyses the
    // frame in here, and the frame path gives the port lock back for the analysis.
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

void NDPluginSORAN::processFrame(NDArray *pArray, bool &locked)
{
    FrameInput &in = _frameInput;
    {
        epicsGuard<asynPortDriver> port(*this);
        takeFrameInput(pArray, in);
        bool captureEnded = false;
        applyEngineCommands(captureEnded);
    }

    // The frame's analysis, holding the engine alone.
    startPerfMeasure(_framePerfMeasure);
    _timeBetweenCallbacks.end();
    SORAN_DP(flagPulseId, dpInfo) << "Image info: size[0]=" << static_cast<unsigned long>(pArray->dims[0].size)
                                  << ", size[1]=" << static_cast<unsigned long>(pArray->dims[1].size) << Log::dp;
    if (in.resetCallbackTimes >= 1)
        _timeBetweenCallbacks.clear();
    _properties = in.settings;
    NDArray *image = selectImage(pArray, in);
    _processingTime.start();
    _processor.setEnableWaveforms(in.waveforms);
    const FrameBeamData beam = readBeamData(pArray, in);
    NDArray *started = startDownstreamCopy(pArray, image, in);
    // A frame that ends by an exception gives the copy back; every frame withdraws its
    // request to the processor.
    struct StartedCopy {
        ImageProcessor &processor;
        NDArray *&array;
        ~StartedCopy()
        {
            processor.copyFrameDuringScan(nullptr, nullptr);
            if (array)
                array->release();
        }
    } startedGuard{_processor, started};
    const FrameAction action = runAction(pArray, image, in, beam.charge);
    printImageInfo(pArray);
    SORAN_DP(flagPulseId, dpInfo) << "NDPluginSORAN::processCallbacks: PulseId=" << beam.pulseId << Log::dp;

    // Waveforms and images to their clients, still without the port lock, with the
    // alarms of what the frame produced (what it did not goes again with its new
    // alarm); the copy for the plugins behind.
    _frameOutputs = frameOutputs(in, action);
    stageFrameResults(action);
    updateImageAlarms(_frameOutputs);
    _heldImages.dueNs = 0;
    const bool imagesHeld = deliverImages(pArray->epicsTS, in.waveforms, in.frame.imagePeriod);
    if (in.waveforms)
        deliverFrameWaveforms(pArray, in, action, beam.ebeamLooked);
    repostOutputs(_frameOutputs, pArray->epicsTS);
    tellResultsListeners(pArray, in, beam, action);
    _processingTime.end();
    bool passNothing = false;
    NDArray *copy = copyForDownstream(pArray, image, in, started, passNothing);
    started = nullptr; // the copy now, if it was started

    // The scalars, the frame passed on, the frame counter last; the port lock stays
    // taken for the framework (see processCallbacks).
    lock();
    locked = true;
    publishFrame(in, beam, action);
    // Images held back go with the next frame that is due, or with the file thread
    // when they are due and no frame came.
    _heldImagesDueNs = imagesHeld ? _heldImages.dueNs : 0;
    if (imagesHeld)
        _fileWork.signal();
    if (in.resetProcessingTimes >= 1)
        _processingTime.clear();
    clearOneShots(in, action);
    passDownstream(pArray, copy, passNothing);
    _timeBetweenCallbacks.start();
    endPerfMeasure(_framePerfMeasure);
    calcPerfMeasure(_framePerfMeasure);
    endFrame();
}

void NDPluginSORAN::takeFrameInput(NDArray *pArray, FrameInput &in)
{
    beginProcessCallbacks(pArray);

    // The settings snapshot: every row of the settings table, through the field it names
    // (a tuning field, or one of the frame's); a parameter without a value leaves its
    // field as it was.
    in.settings = _properties;
    for (const SettingParam &p : _settingParams) {
        const soran::Setting &s = *p.setting;
        if (s.intField)
            readParam(p.index, in.settings.*(s.intField));
        else if (s.doubleField)
            readParam(p.index, in.settings.*(s.doubleField));
        else if (s.frameIntField)
            readParam(p.index, in.frame.*(s.frameIntField));
        else if (s.frameDoubleField)
            readParam(p.index, in.frame.*(s.frameDoubleField));
    }
    in.generation = _settingsGeneration;
    readParam(_useCharge, in.useCharge);
    readParam(_enableWaveforms, in.waveforms);
    readParam(_enableAutoROI, in.autoROI);
    readParam(_enableTestFile, in.useTestImage);
    readParam(_rstCbTime, in.resetCallbackTimes);
    readParam(_rstProcTime, in.resetProcessingTimes);
    readParam(NDArrayCallbacks, in.arrayCallbacks);

    // The one-shot commands. A command waits for the file operations asked for before
    // it (a reference analysed right after a reference file is the file's), and a
    // capture for a frame acquired after its command: a frame that comes before them is
    // analysed as if none were asked for, and the commands stay for the frames after.
    const int params[ONE_SHOT_COUNT] = {_saveBackground, _saveReference, _processReference};
    bool filesPending = false;
    for (int k = 0; k < ONE_SHOT_COUNT; ++k) {
        epicsInt32 value = 0;
        readParam(params[k], value);
        in.shot[k] = value != 0;
        in.sequence[k] = _oneShots[k].sequence;
        filesPending = filesPending || (in.shot[k] && _oneShots[k].afterFiles > _fileJobsDone);
    }
    in.commandsWait = filesPending ||
                      (in.shot[shotSaveBackground] && !captureMayTake(_backgroundCapture, pArray)) ||
                      (!in.shot[shotSaveBackground] && in.shot[shotSaveReference] &&
                       !captureMayTake(_referenceCapture, pArray));
    if (in.commandsWait)
        in.shot[shotSaveBackground] = in.shot[shotSaveReference] = in.shot[shotProcessReference] = false;
}

bool NDPluginSORAN::applyEngineCommands(bool &captureEnded)
{
    // Both processors cut their images the same way, so that slice i of a frame is
    // compared with slice i of the reference; the reference needs analysing again (the
    // processors forget it themselves). The count was checked when it was written.
    _engineCommandsWaiting = false;
    epicsInt32 slices = _processor.getROISlices();
    readParam(_roiSlices, slices);
    const unsigned short count = static_cast<unsigned short>(slices);
    bool changed = false;
    if (count != _processor.getROISlices() && count >= 1 && count <= MAX_ROI_SLICES) {
        changed = _processor.setROISlices(count) && _refProcessor.setROISlices(count);
    }
    captureEnded = _captureEndsApplied != _captureEndsAsked;
    if (captureEnded) {
        // The operator ended a capture of several frames; the frames taken stay the set.
        _captureEndsApplied = _captureEndsAsked;
        const ReferenceCaptureProgress progress = _refProcessor.referenceCaptureProgress();
        if (!progress.done) {
            _refProcessor.cancelReferenceCapture();
            SORAN_DP(flagReference, dpInfo) << "INFO: Reference capture ended after " << progress.captured << " of "
                                            << progress.target << " frames" << Log::dp;
        }
    }
    if (changed)
        publishSlicesChanged();
    return changed;
}

NDArray *NDPluginSORAN::selectImage(NDArray *pArray, const FrameInput &in)
{
    // Every analysis of the test image starts from the pixels read from its file.
    if (!in.useTestImage)
        return pArray;
    if (_testImage.ndims == 2 && _testImage.pData) {
        const size_t pixels = _testImage.dims[0].size * _testImage.dims[1].size;
        // The load kept the image within the buffer; the bound is checked again for safety.
        if (pixels <= _testImageArray.size() && pixels * sizeof(epicsUInt16) <= _testImage.dataSize)
            std::memcpy(_testImage.pData, _testImageArray.data(), pixels * sizeof(epicsUInt16));
    }
    return &_testImage;
}

NDPluginSORAN::FrameBeamData NDPluginSORAN::readBeamData(NDArray *pArray, const FrameInput &in)
{
    FrameBeamData beam;
    beam.pulseId = static_cast<epicsInt32>(pArray->epicsTS.nsec & PULSEID_MASK);
    beamDataOfFrame(static_cast<epicsUInt32>(beam.pulseId), in, beam);
    _processor.setCharge(beam.charge);
    return beam;
}

NDPluginSORAN::FrameAction NDPluginSORAN::runAction(NDArray *pArray, NDArray *image, const FrameInput &in,
                                                    double charge)
{
    // At most one action per frame, in this order of priority.
    FrameAction action;
    action.command = in.shot[shotSaveBackground] || in.shot[shotSaveReference] ||
                     (in.autoROI == 1 && in.shot[shotProcessReference]);
    if (in.shot[shotSaveBackground]) {
        // The camera frame, also while the test image is analysed; reserved so that
        // its pool does not reuse it while it is stored.
        if (pArray->reserve() == 0) {
            NDArrayInfo info;
            pArray->getInfo(&info);
            const std::string source = describeCapture("captured from frame", pArray, info.xSize, info.ySize);
            epicsGuard<asynPortDriver> port(*this);
            storeBackground(capturedBackground(pArray), source);
            action.backgroundStored = true;
        } else {
            SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save background, cannot reserve the frame"
                                              << Log::dp;
            action.backgroundRefused = true;
        }
    } else if (in.shot[shotSaveReference]) {
        captureReferenceFrame(pArray, image, action);
    } else if (in.autoROI == 1 && in.shot[shotProcessReference]) {
        action.reference = analyseReference(charge);
    } else if (in.autoROI == 1) {
        action.frame = analyseFrame(image);
    }
    // A successful analysis cut out a new ROI image (and, with waveforms, put it into
    // the full ROI image).
    if (action.frame.succeeded)
        _changedImages |= imageROI | imageFullROI;
    return action;
}

void NDPluginSORAN::clearOneShots(const FrameInput &in, const FrameAction &action)
{
    // The one-shot commands live for this frame only, whichever action ran; a reference
    // capture of several frames keeps its command set until it is done. A frame that
    // came before the commands could run ran none of them: they stay. A command
    // written again while the frame was analysed is the next frame's.
    if (in.commandsWait)
        return;
    const int params[ONE_SHOT_COUNT] = {_saveBackground, _saveReference, _processReference};
    for (int k = 0; k < ONE_SHOT_COUNT; ++k) {
        if (_oneShots[k].sequence != in.sequence[k])
            continue;
        epicsInt32 value = 0;
        if (k == shotSaveReference) {
            const bool underWay = action.captured ? !action.progress.done : _captureUnderWay;
            value = underWay ? 1 : 0;
            _referenceCapture.waiting = false;
        } else if (k == shotSaveBackground) {
            _backgroundCapture.waiting = false;
        }
        setIntegerParam(params[k], value);
    }
}

NDPluginSORAN::Analysis NDPluginSORAN::analyseFrame(NDArray *image)
{
    if (_background) {
        SORAN_DP(flagGlobal, dpInfo) << "Background dims=" << _background->dimensions << ", Size="
                                     << static_cast<unsigned long>(_background->width) << ","
                                     << static_cast<unsigned long>(_background->height) << Log::dp;
    }
    Analysis analysis;
    analysis.analysed = true;
    const soran::ImageView frame = soran::imageOf(*image);
    analysis.succeeded = _processor.process(&frame, &_refProcessor, false, _background.get());
    // process returns false exactly when the status is not ROI_OK: every failure is
    // counted under the code of the step that failed.
    countStatus(_roiStatusCounterArray, _processor.getROIStatus());
    if (!analysis.succeeded) {
        // What the frame processor holds is the last successful analysis's.
        ++_processFailures;
        return analysis;
    }
    // Without a usable strength or charge the energy and comparison outputs keep the
    // values of the last analysis that computed them, and are not published again.
    analysis.energies = _processor.energiesUpdated();
    if (!analysis.energies)
        return analysis;
    // Without a reference analysis the comparison outputs are those of an earlier one.
    analysis.compared = _processor.getEnergyProfileStatus() != EP_NO_REFERENCE;
    analysis.moments = _processor.momentsUpdated();
    analysis.power = analysis.moments && _processor.powerUpdated();
    return analysis;
}

/* ---------------------------------------------------------------------------------- */
/* Beam data, the reference captures and analyses                                     */

double NDPluginSORAN::beamValue(const BeamForFrame &found, double value, double maxAge, epicsUInt64 now)
{
    if (found.match == soran::BeamMatch::NoData)
        return NAN;
    // Monotonic nanoseconds; a packet received while the frame looked it up, after
    // now, is of age 0.
    const double age = found.receivedNs >= now ? 0.0 : 1e-9 * static_cast<double>(now - found.receivedNs);
    return maxAge > 0.0 && age > maxAge ? NAN : value;
}

void NDPluginSORAN::beamDataOfFrame(epicsUInt32 pulseId, const FrameInput &in, FrameBeamData &beam)
{
    beam.ebeamLooked = !in.useCharge;
    const epicsUInt64 now = epicsMonotonicGet();
    if (in.useCharge) {
        beam.charge = in.frame.charge;
    } else {
        // The packet of the frame's own pulse; without one (not come yet, or damaged)
        // the latest usable packet; no charge (NaN) without a usable packet or when
        // the one found is too old.
        const EBeamForFrame ebeam = _ebeamPDXReader.getForPulse(pulseId);
        beam.charge = beamValue(ebeam, ebeam.dmpTmit, in.frame.pdxMaxAge, now);
        beam.chargeMatch = static_cast<int>(ebeam.match);
        beam.pulsesBehind = saturatedInt32(ebeam.pulsesBehind);
    }
    const GDETForFrame gdet = _gdetPDXReader.getForPulse(pulseId);
    beam.gdet = beamValue(gdet, gdet.mean, in.frame.pdxMaxAge, now);
    beam.gdetMatch = static_cast<int>(gdet.match);
    beam.damaged =
        static_cast<epicsInt64>(_ebeamPDXReader.history().damaged() + _gdetPDXReader.history().damaged());
    beam.notFinite =
        static_cast<epicsInt64>(_ebeamPDXReader.history().notFinite() + _gdetPDXReader.history().notFinite());
    beam.beyondBound =
        static_cast<epicsInt64>(_ebeamPDXReader.history().beyondBound() + _gdetPDXReader.history().beyondBound());
    // The datagrams the receivers refused, by kind (their counters are atomic).
    const PDXMCastReceiver *receivers[] = {_ebeamPDXReceiver.get(), _gdetPDXReceiver.get()};
    _pdxRefusedArray.assign(4, 0);
    for (const PDXMCastReceiver *r : receivers) {
        if (!r)
            continue;
        _pdxRefusedArray[0] += static_cast<epicsInt64>(r->getShortCount());
        _pdxRefusedArray[1] += static_cast<epicsInt64>(r->getLongCount());
        _pdxRefusedArray[2] += static_cast<epicsInt64>(r->getEmptyCount());
        _pdxRefusedArray[3] += static_cast<epicsInt64>(r->getWrongHeaderCount());
    }
}

void NDPluginSORAN::captureReferenceFrame(NDArray *pArray, NDArray *image, FrameAction &action)
{
    // The first frame of a capture takes REFERENCE_COUNT from the tuning record.
    const soran::ImageView frame = soran::imageOf(*image);
    const ReferenceCaptureProgress progress = _refProcessor.captureReference(&frame);
    action.captured = true;
    action.progress = progress;
    if (progress.ok) {
        _changedImages |= imageReference;
        // The camera frame's id and time; the size of the image taken (the test image
        // while it is analysed).
        if (progress.captured <= 1)
            _referenceFirstId = pArray->uniqueId;
        const std::string what = progress.captured <= 1 ? std::string("captured from frame")
                                                        : "captured from frames " + std::to_string(_referenceFirstId) +
                                                              " to";
        action.referenceSource = describeCapture(what.c_str(), pArray, image->dims[0].size,
                                                 image->ndims > 1 ? image->dims[1].size : 1);
    } else {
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
    analysis.succeeded = _refProcessor.processReference(_background.get());
    analysis.energies = analysis.succeeded && _refProcessor.energiesUpdated();
    analysis.moments = _refProcessor.momentsUpdated();
    // The analyses of the set cut out the reference's ROI image anew.
    _changedImages |= imageRefROI;
    countStatus(_refROIStatusCounterArray, _refProcessor.getROIStatus());
    return analysis;
}

/* ---------------------------------------------------------------------------------- */
/* The plugins behind                                                                 */

NDArray *NDPluginSORAN::startDownstreamCopy(NDArray *pArray, NDArray *image, const FrameInput &in)
{
    // The copy the framework would make at the end of the frame, as it makes it (a
    // frame of the pool of the same shape, with the frame's ids, time stamps and
    // attributes), but filled by the scan that reads the frame anyway. Compressed or
    // other frames are left to the framework. The pool is the frame's own, the one the
    // framework keeps for the port (which it sets under the port lock).
    NDArrayPool *pool = pArray->pNDArrayPool;
    if (image != pArray || !in.arrayCallbacks || !pool || !pArray->codec.empty() || !soran::holdsImage(*pArray))
        return nullptr;
    size_t dims[2] = {pArray->dims[0].size, pArray->dims[1].size};
    NDArray *copy = pool->alloc(2, dims, pArray->dataType, 0, nullptr);
    if (!copy)
        return nullptr;
    pool->copy(pArray, copy, false);
    _processor.copyFrameDuringScan(pArray->pData, static_cast<epicsUInt16 *>(copy->pData));
    return copy;
}

NDArray *NDPluginSORAN::copyForDownstream(NDArray *pArray, NDArray *image, const FrameInput &in, NDArray *started,
                                          bool &passNothing)
{
    // The plugins behind this one receive the image this frame analysed (the test
    // image while it is in use, else the camera frame). The input array is shared with
    // the camera's other plugins and is never changed; the test image is copied into a
    // frame of the camera's pool here, without the port lock (the pool has a lock of
    // its own). With ArrayCallbacks off the framework only keeps the camera frame for
    // PROCESS_PLUGIN, copying nothing.
    passNothing = false;
    if (started) {
        // The rows of the camera frame no scan copied (the frame was not analysed, or
        // its analysis ended before the scan): all of them.
        if (!_processor.frameCopied())
            std::memcpy(started->pData, pArray->pData,
                        pArray->dims[0].size * pArray->dims[1].size * sizeof(epicsUInt16));
        return started;
    }
    if (image == pArray || !in.arrayCallbacks)
        return nullptr;
    // ENABLE_TEST_FILE without a usable test image (none read yet): the analysis failed
    // for want of an image, and there is nothing to pass on. A copy would read pixels
    // that do not exist.
    if (!soran::holdsImage(*image)) {
        SORAN_DP(flagPlugin, dpError) << "ERROR: No test image read (ENABLE_TEST_FILE is set), nothing passed on"
                                      << Log::dp;
        passNothing = true;
        return nullptr;
    }
    image->uniqueId = pArray->uniqueId;
    image->timeStamp = pArray->timeStamp;
    image->epicsTS = pArray->epicsTS;
    NDArray *copy = pArray->pNDArrayPool ? pArray->pNDArrayPool->copy(image, nullptr, true) : nullptr;
    if (!copy) {
        SORAN_DP(flagPlugin, dpError) << "ERROR: No array for the test image copy, nothing passed on" << Log::dp;
        passNothing = true;
    }
    return copy;
}

void NDPluginSORAN::passDownstream(NDArray *pArray, NDArray *copy, bool passNothing)
{
    // The frame (or the copy made for it) carries the attributes of this plugin's
    // NDAttributesFile, read under the port lock held here.
    if (passNothing)
        return;
    if (!copy) {
        endProcessCallbacks(pArray, true, true);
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
