// What NDPluginSORAN publishes: the scalar results of a frame (port lock held), the
// waveforms and the images to their clients (without the port lock, the engine held),
// and the end of a frame (FRAME_COUNTER).
#include "NDPluginSORAN.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <asynStandardInterfaces.h>
#include <epicsTime.h>
#include <ellLib.h>

#include "ClientDelivery.h"
#include "FrameBuffer.h"
#include "Log.h"

namespace {

/* Delivers an image of 16-bit pixels whose buffer holds all of its elements, stamped
 * with the frame's time stamp; the client copies what it keeps. false, and nothing
 * delivered, for any other image. (NDArray::getInfo would allocate on every call.) */
bool deliverImage(asynInt16ArrayInterrupt *client, const soran::ImageView *picture, const epicsTimeStamp &stamp,
                  int alarmStatus = 0, int alarmSeverity = 0)
{
    const size_t elements = picture->width * picture->height;
    if (!picture->isImage() || soran::bytesPerPixel(picture->type) != sizeof(epicsInt16) || !picture->holdsPixels())
        return false;
    client->pasynUser->timestamp = stamp;
    client->pasynUser->auxStatus = asynSuccess;
    client->pasynUser->alarmStatus = alarmStatus;
    client->pasynUser->alarmSeverity = alarmSeverity;
    client->callback(client->userPvt, client->pasynUser, static_cast<epicsInt16 *>(const_cast<void *>(picture->data)), elements);
    return true;
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* Scalars                                                                            */

void NDPluginSORAN::publishFrame(const FrameInput &in, const FrameBeamData &beam, const FrameAction &action)
{
    setIntegerParam(_settingsGenerationParam, in.generation);
    publishBeamData(in, beam);
    publishTimes(_timeBetweenCallbacks, _maxCbTime, _minCbTime, _avgCbTime);
    setIntegerParam(_rateCbTime, static_cast<int>(_timeBetweenCallbacks.getRate()));
    publishAnalysis(action);
    publishEngineState();
    publishImageSizes();
    if (in.autoROI)
        publishTimes(_processingTime, _maxProcTime, _minProcTime, _avgProcTime);
}

void NDPluginSORAN::publishBeamData(const FrameInput &in, const FrameBeamData &beam)
{
    setIntegerParam(_currentPulseId, beam.pulseId);
    if (!in.useCharge) {
        setResult(_pdxCharge, beam.charge);
        setIntegerParam(_pdxChargeMatch, beam.chargeMatch);
        setIntegerParam(_pdxChargePulsesBehind, beam.pulsesBehind);
    }
    setResult(_pdxGDET, beam.gdet);
    setIntegerParam(_pdxGDETMatch, beam.gdetMatch);
    setInteger64Param(_pdxDamaged, beam.damaged);
    setInteger64Param(_pdxNotFinite, beam.notFinite);
    setInteger64Param(_pdxBeyondBound, beam.beyondBound);
    const Log::ConsoleCounts console = Log::consoleCounts();
    setInteger64Param(_logLinesDropped, static_cast<epicsInt64>(console.dropped));
    setInteger64Param(_logLinesSuppressed, static_cast<epicsInt64>(console.suppressed));
}

void NDPluginSORAN::publishAnalysis(const FrameAction &action)
{
    // What is no per-frame output: the capture's progress, the reference's results, the
    // failures' count. The outputs were staged (stageFrameResults).
    if (action.captured) {
        setIntegerParam(_refCaptureProgress, action.progress.captured);
        if (action.progress.ok)
            setStringParam(_referenceSource, action.referenceSource);
    }
    const Analysis &reference = action.reference;
    if (reference.analysed) {
        setIntegerParam(_refROIStatus, static_cast<int>(_refProcessor.getROIStatus()));
        setIntegerParam(_refAnalysed, _refProcessor.referencesAnalysed());
        setIntegerParam(_refRefused, _refProcessor.referencesRefused());
        setResult(_refArrivalJitter, _refProcessor.getLasingReferences().arrivalJitterFs());
    }
    if (action.frame.analysed && !action.frame.succeeded)
        setInteger64Param(_processFailCount, _processFailures);
    applyScalarOutputs();
}

void NDPluginSORAN::stageFrameResults(const FrameAction &action)
{
    const Analysis &frame = action.frame;
    if (!frame.analysed) {
        // A frame of the rule without an analysis (ENABLE_AUTO_ROI off) says so.
        if (_frameOutputs.applies) {
            stage(_energyProfileStatus, EP_NOT_ANALYSED);
            stage(_energyInputStatus, ENERGY_NOT_ANALYSED);
            stage(_lasingStatus, LASING_NOT_ANALYSED);
        }
        return;
    }
    stage(_roiStatus, static_cast<epicsInt32>(_processor.getROIStatus()));
    stage(_energyInputStatus, static_cast<epicsInt32>(_processor.getEnergyInputStatus()));
    stage(_energyProfileStatus, static_cast<epicsInt32>(_processor.getEnergyProfileStatus()));
    stage(_lasingStatus, static_cast<epicsInt32>(_processor.getLasingStatus()));
    // The saturation count, also of a failed frame (of the whole frame when it failed
    // before its ROI was cut out). At most 4,000,000 pixels: it fits 32 bits.
    const unsigned long saturated = _processor.getSaturatedPixels();
    stage(_saturatedPixels, static_cast<epicsInt32>(std::min<unsigned long>(saturated, INT32_MAX)));
    stage(_saturated, static_cast<epicsInt32>(saturated > 0 ? 1 : 0));
    if (_processor.seedJudged()) {
        stage(_roiSNR, _processor.getSignalToNoise());
        stage(_roiNoise, _processor.getNoise());
    }
    if (!frame.succeeded)
        return;
    stageROIResults();
    if (!frame.energies)
        return;
    if (frame.compared)
        stage(_bunchEnergy, _processor.getBunchEnergy());
    stageLasingResults(frame);
}

void NDPluginSORAN::publishEngineState()
{
    setIntegerParam(_referenceValid, _refProcessor.hasReference() ? 1 : 0);
    _captureUnderWay = !_refProcessor.referenceCaptureProgress().done;
}

void NDPluginSORAN::countStatus(Counters &counts, int status)
{
    // Every analysis is counted under its ROI status code.
    const unsigned code = static_cast<unsigned>(status);
    if (code < counts.size())
        ++counts[code];
}

void NDPluginSORAN::publishTimes(TimeAverage &times, int maxParam, int minParam, int avgParam)
{
    setIntegerParam(maxParam, static_cast<int>(times.getMax()));
    setIntegerParam(minParam, static_cast<int>(times.getMin()));
    setIntegerParam(avgParam, static_cast<int>(times.getAverage()));
}

void NDPluginSORAN::stageROIResults()
{
    int width = 0, height = 0;
    _processor.getROISize(width, height);
    stage(_roiSize0, width);
    stage(_roiSize1, height);
    Point topLeft, bottomRight;
    _processor.getROIPoints(topLeft, bottomRight);
    stage(_roiTopLeftX, topLeft.x);
    stage(_roiTopLeftY, topLeft.y);
    stage(_roiBottomRightX, bottomRight.x);
    stage(_roiBottomRightY, bottomRight.y);
}

void NDPluginSORAN::stageLasingResults(const Analysis &analysis)
{
    // What the analysis did not compute keeps the values of the last one that did.
    if (!analysis.moments)
        return;
    // The unit the moments were made in, whatever the settings are now.
    stage(_energyCalibrated, static_cast<epicsInt32>(
                                 _processor.getSliceMoments().unit == soran::EnergyUnit::MeV ? 1 : 0));
    if (!analysis.power)
        return;
    const soran::PowerProfiles &power = _processor.getPowerProfiles();
    // Into the set of the unit the moments were made in.
    stage(unitParam(_pulseEnergyLoss), power.lossPulseEnergy);
    stage(unitParam(_pulseEnergySpread), power.spreadPulseEnergy);
    stage(_pulseFWHM, power.fwhmFs);
    stage(_pulseRMS, power.rmsDurationFs);
    stage(_timeShift, power.shiftFs);
    stage(unitParam(_spreadConstantUsed), power.spreadConstant);
    stage(_energyRatio, power.energyRatio);
    stage(_powerCorrelation, power.correlation);
    const soran::ReferenceChoice &choice = _processor.getReferenceChoice();
    stage(_refChoiceAge, static_cast<epicsInt32>(choice.age));
    stage(_refChoiceDistance, choice.distance);
}

void NDPluginSORAN::publishSlicesChanged()
{
    // The results of the last frame were made with the old slices: they describe no
    // frame of this count, and no frame is compared before the reference is analysed
    // again. They go INVALID at once (engine and port lock held).
    markOutputsStale(stagesOfSlices);
}

void NDPluginSORAN::endFrame()
{
    // asyn calls the changed parameters back in the order of their first change since
    // the last callbacks: changed after everything else, the counter comes last, and a
    // client that waits for it reads the frame's results. From 0 again after the
    // largest Int32 (wrap-around intended).
    _framesFinished = _framesFinished == INT32_MAX ? 0 : _framesFinished + 1;
    setIntegerParam(_frameCounter, _framesFinished);
    callParamCallbacks();
}

void NDPluginSORAN::setResult(int index, double value)
{
    if (std::isnan(value)) {
        double held = 0.0;
        if (getDoubleParam(index, &held) == asynSuccess && std::isnan(held))
            return;
    }
    setDoubleParam(index, value);
}

/* ---------------------------------------------------------------------------------- */
/* Waveforms                                                                          */

void NDPluginSORAN::deliverArray(const std::vector<epicsInt32> &values, int reason, const epicsTimeStamp &stamp)
{
    // An output of the frame takes its alarm, and its values are kept for a delivery
    // with another alarm (see NDPluginSORANOutputs.cpp).
    OutputAlarm alarm;
    if (Output *o = outputOf(reason)) {
        alarm = o->intensity ? _frameOutputs.saturation : OutputAlarm();
        o->ints.assign(values.begin(), values.end());
        o->posted = alarm;
        o->delivered = true;
    }
    soran::deliverToClients<asynInt32ArrayInterrupt>(asynStdInterfaces.int32ArrayInterruptPvt, reason, values.data(),
                                                      values.size(), stamp, alarm.status, alarm.severity);
}

void NDPluginSORAN::deliverArray(const Counters &values, int reason, const epicsTimeStamp &stamp)
{
    soran::deliverToClients<asynInt64ArrayInterrupt>(asynStdInterfaces.int64ArrayInterruptPvt, reason, values.data(),
                                                      values.size(), stamp, 0, 0);
}

void NDPluginSORAN::deliverArray(const std::vector<double> &values, size_t count, int reason,
                                 const epicsTimeStamp &stamp)
{
    count = std::min(count, values.size());
    OutputAlarm alarm;
    // An output of the calibrated set goes to the set of the unit in use.
    reason = unitParam(reason);
    if (Output *o = outputOf(reason)) {
        alarm = o->intensity ? _frameOutputs.saturation : OutputAlarm();
        o->doubles.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
        o->posted = alarm;
        o->delivered = true;
    }
    soran::deliverToClients<asynFloat64ArrayInterrupt>(asynStdInterfaces.float64ArrayInterruptPvt, reason,
                                                        values.data(), count, stamp, alarm.status, alarm.severity);
}

void NDPluginSORAN::deliverFrameWaveforms(NDArray *pArray, const FrameInput &in, const FrameAction &action,
                                          bool ebeamLooked)
{
    // Only what this frame computed; a reference request analysed no frame.
    const epicsTimeStamp &stamp = pArray->epicsTS;
    const int slice = in.settings._selectedSlice;
    deliverWaveforms(frameWaveforms(), action.frame, slice, stamp);
    deliverLasingWaveforms(action.frame, stamp);
    deliverWaveforms(referenceWaveforms(), action.reference, slice, stamp);
    if (action.reference.moments)
        deliverReferenceLasingWaveforms(stamp);
    // Refused datagrams are rare: their counters go when they changed.
    if (_pdxRefusedArray != _pdxRefusedDelivered) {
        deliverArray(_pdxRefusedArray, _pdxRefused, stamp);
        _pdxRefusedDelivered = _pdxRefusedArray;
    }
    if (ebeamLooked) {
        for (size_t code = 0; code < _pdxMatchCounterArray.size(); ++code)
            _pdxMatchCounterArray[code] =
                static_cast<epicsInt64>(_ebeamPDXReader.lookups(static_cast<soran::BeamMatch>(code)));
        deliverArray(_pdxMatchCounterArray, _pdxMatchCounter, stamp);
    }
}

NDPluginSORAN::ProcessorWaveforms NDPluginSORAN::frameWaveforms()
{
    return {_processor, _roiStatusCounterArray, _roiStatusCounter, _roiProfile, _roiVerticalProfile,
            _roiVerticalEnergyProfile, _roiEnergy, _roiEnergyCenter, _roiEnergyRMS, _roiEnergyCenterDiff,
            _energyProfile};
}

NDPluginSORAN::ProcessorWaveforms NDPluginSORAN::referenceWaveforms()
{
    // The reference processor's analyses compare with nothing: no comparison waveforms.
    return {_refProcessor, _refROIStatusCounterArray, _refROIStatusCounter, _refROIProfile, _refROIVerticalProfile,
            _refROIVerticalEnergyProfile, _refROIEnergy, _refROIEnergyCenter, _refROIEnergyRMS, -1, -1};
}

void NDPluginSORAN::deliverWaveforms(const ProcessorWaveforms &p, const Analysis &analysis, int selected,
                                     const epicsTimeStamp &stamp)
{
    if (!analysis.analysed)
        return;
    deliverArray(p.statusCounts, p.statusCounter, stamp);
    if (!analysis.succeeded)
        return;
    // The slice number is used as an unsigned 16-bit value; writes keep it below the
    // slice count.
    const unsigned short slice = static_cast<unsigned short>(selected);
    deliverArray(p.processor.getROIProfile(), p.profile, stamp);
    deliverArray(p.processor.getROISliceProfile(slice), p.sliceProfile, stamp);
    if (!analysis.energies)
        return;
    const std::vector<double> &rowEnergies = p.processor.getROISliceEnergyProfile(slice);
    deliverArray(rowEnergies, rowEnergies.size(), p.sliceEnergy, stamp);
    deliverArray(p.processor.getROIEnergy(), p.processor.getROIEnergy().size(), p.energy, stamp);
    deliverArray(p.processor.getROIEnergyCenter(), p.processor.getROIEnergyCenter().size(), p.energyCenter, stamp);
    if (analysis.compared && p.energyCenterDiff >= 0 && p.energyProfile >= 0) {
        deliverArray(p.processor.getROIEnergyCenterDifference(), p.processor.getROIEnergyCenterDifference().size(),
                     p.energyCenterDiff, stamp);
        deliverArray(p.processor.getEnergyProfile(), p.processor.getEnergyProfile().size(), p.energyProfile, stamp);
    }
    deliverArray(p.processor.getROIEnergyRMS(), p.processor.getROIEnergyRMS().size(), p.energyRMS, stamp);
}

size_t NDPluginSORAN::deliverSliceMoments(const ImageProcessor &processor, int time, int centroid, int spread,
                                          int current, const epicsTimeStamp &stamp)
{
    const soran::SliceMoments &moments = processor.getSliceMoments();
    const size_t slices = std::min<size_t>(processor.getROISlices(), moments.capacity());
    deliverArray(moments.timeFs, slices, time, stamp);
    deliverArray(moments.centroid, slices, centroid, stamp);
    deliverArray(moments.spread, slices, spread, stamp);
    if (current >= 0)
        deliverArray(moments.current, slices, current, stamp);
    return slices;
}

void NDPluginSORAN::deliverLasingWaveforms(const Analysis &analysis, const epicsTimeStamp &stamp)
{
    if (!analysis.moments)
        return;
    const size_t slices =
        deliverSliceMoments(_processor, _sliceTime, _sliceCentroid, _sliceSpread, _sliceCurrent, stamp);
    if (!analysis.power)
        return;
    const soran::PowerProfiles &power = _processor.getPowerProfiles();
    const size_t n = std::min(slices, power.capacity());
    deliverArray(power.referenceCentroid, n, _refCentroid, stamp);
    deliverArray(power.referenceSpread, n, _refSpread, stamp);
    deliverArray(power.referenceCurrent, n, _refCurrent, stamp);
    deliverArray(power.energyLoss, n, _energyLoss, stamp);
    deliverArray(power.lossPower, n, _powerLoss, stamp);
    deliverArray(power.spreadPower, n, _powerSpread, stamp);
}

void NDPluginSORAN::deliverReferenceLasingWaveforms(const epicsTimeStamp &stamp)
{
    // The moments of the newest reference (analysed last), and the jitter of the
    // store's references per slice of their average.
    const size_t slices =
        deliverSliceMoments(_refProcessor, _refROISliceTime, _refROISliceCentroid, _refROISliceSpread, -1, stamp);
    if (!_refProcessor.hasLasingReferences())
        return;
    const std::vector<double> &jitter = _refProcessor.getLasingReferences().centroidJitter();
    deliverArray(jitter, std::min(slices, jitter.size()), _refCentroidJitter, stamp);
}

/* ---------------------------------------------------------------------------------- */
/* Images                                                                             */

bool NDPluginSORAN::deliverImages(const epicsTimeStamp &stamp, int waveforms, double imagePeriod)
{
    // At most every IMAGE_PERIOD (monotonic clock); what changes meanwhile is held
    // back until it is due. The ROI images wait for waveforms.
    const unsigned due =
        _changedImages & (waveforms ? ~0u : ~static_cast<unsigned>(imageROI | imageFullROI) | _imagesAlarmChanged);
    void *interruptPvt = asynStdInterfaces.int16ArrayInterruptPvt;
    if (!due || !interruptPvt)
        return false;
    const epicsUInt64 now = epicsMonotonicGet();
    const epicsUInt64 period = imagePeriod > 0.0 ? static_cast<epicsUInt64>(imagePeriod * 1e9) : 0;
    if (_imagesDeliveredOnce && now - _imagesDeliveredNs < period) {
        _heldImages.dueNs = _imagesDeliveredNs + period;
        _heldImages.stamp = stamp;
        _heldImages.waveforms = waveforms;
        return true;
    }
    _imagesDeliveredNs = now;
    _imagesDeliveredOnce = true;
    // A client that registers later gets an image at its next change.
    _changedImages &= ~due;
    _imagesAlarmChanged &= ~due;
    const OutputAlarm roiAlarm = imageAlarm(_roiArrayData), fullAlarm = imageAlarm(_roiArrayDataFull);

    ELLLIST *clients = nullptr;
    pasynManager->interruptStart(interruptPvt, &clients);
    for (ELLNODE *node = clients ? ellFirst(clients) : nullptr; node; node = ellNext(node)) {
        auto *client = static_cast<asynInt16ArrayInterrupt *>(reinterpret_cast<interruptNode *>(node)->drvPvt);
        const int reason = client->pasynUser->reason;
        if (reason == _roiArrayData) {
            if (due & imageROI)
                deliverImage(client, _processor.getROIArray(), stamp, roiAlarm.status, roiAlarm.severity);
        } else if (reason == _roiArrayDataFull) {
            if (due & imageFullROI)
                deliverImage(client, _processor.getROIArrayFull(), stamp, fullAlarm.status, fullAlarm.severity);
        } else if (reason == _backgroundArrayData) {
            if ((due & imageBackground) && _background && _background->dimensions == 2 &&
                deliverImage(client, _background.get(), stamp)) {
                _deliveredSizes[0] = static_cast<int>(_background->width);
                _deliveredSizes[1] = static_cast<int>(_background->height);
            }
        } else if (reason == _referenceArrayData || reason == _refROIArrayData) {
            const bool full = reason == _referenceArrayData;
            if (!(due & (full ? imageReference : imageRefROI)))
                continue;
            const soran::ImageView *picture = full ? _refProcessor.getROIArrayFull() : _refProcessor.getROIArray();
            const bool delivered = picture->dimensions == 2 && deliverImage(client, picture, stamp);
            int *sizes = _deliveredSizes + (full ? 2 : 4);
            sizes[0] = delivered ? static_cast<int>(picture->width) : 0;
            sizes[1] = delivered ? static_cast<int>(picture->height) : 0;
        }
    }
    pasynManager->interruptEnd(interruptPvt);
    return false;
}

void NDPluginSORAN::publishImageSizes()
{
    const int params[6] = {_backgroundSize0, _backgroundSize1, _referenceSize0,
                           _referenceSize1,  _refROISize0,     _refROISize1};
    for (int i = 0; i < 6; ++i) {
        if (_deliveredSizes[i] >= 0)
            setIntegerParam(params[i], _deliveredSizes[i]);
        _deliveredSizes[i] = -1;
    }
}
