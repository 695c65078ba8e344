// What NDPluginSORAN publishes: the scalar results of an analysis, the waveforms, the
// images to their 16-bit array clients, and the end of a frame (FRAME_COUNTER).
#include "NDPluginSORAN.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <asynStandardInterfaces.h>
#include <epicsTime.h>
#include <ellLib.h>

#include "FrameBuffer.h"

namespace {

/* Elements of an array: the product of its dimension sizes (1 without dimensions, as
 * NDArray::getInfo counts them). */
size_t elementCount(const NDArray &a)
{
    size_t n = 1;
    for (int i = 0; i < a.ndims && i < ND_ARRAY_MAX_DIMS; ++i)
        n *= a.dims[i].size;
    return n;
}

/* Delivers an image of 16-bit pixels whose buffer holds all of its elements, stamped
 * with the frame's time stamp; the client copies what it keeps. false, and nothing
 * delivered, for any other image. (NDArray::getInfo would allocate on every call.) */
bool deliverImage(asynInt16ArrayInterrupt *client, NDArray *picture, const epicsTimeStamp &stamp)
{
    const size_t elements = elementCount(*picture);
    if (!picture->pData || soran::bytesPerElement(picture->dataType) != sizeof(epicsInt16) ||
        picture->dataSize / sizeof(epicsInt16) < elements)
        return false;
    client->pasynUser->timestamp = stamp;
    client->callback(client->userPvt, client->pasynUser, static_cast<epicsInt16 *>(picture->pData), elements);
    return true;
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* Scalars                                                                            */

void NDPluginSORAN::publishReferenceValid()
{
    setIntegerParam(_referenceValid, _refProcessor.hasReference() ? 1 : 0);
}

void NDPluginSORAN::countStatus(Counters &counts, int statusParam, int status)
{
    // Every analysis is counted under its ROI status code.
    const unsigned code = static_cast<unsigned>(status);
    if (code < counts.size())
        ++counts[code];
    setIntegerParam(statusParam, static_cast<int>(code));
}

void NDPluginSORAN::publishTimes(TimeAverage &times, int maxParam, int minParam, int avgParam)
{
    setIntegerParam(maxParam, static_cast<int>(times.getMax()));
    setIntegerParam(minParam, static_cast<int>(times.getMin()));
    setIntegerParam(avgParam, static_cast<int>(times.getAverage()));
}

void NDPluginSORAN::publishROIResults()
{
    int width = 0, height = 0;
    _processor.getROISize(width, height);
    setIntegerParam(_roiSize0, width);
    setIntegerParam(_roiSize1, height);
    Point topLeft, bottomRight;
    _processor.getROIPoints(topLeft, bottomRight);
    setIntegerParam(_roiTopLeftX, topLeft.x);
    setIntegerParam(_roiTopLeftY, topLeft.y);
    setIntegerParam(_roiBottomRightX, bottomRight.x);
    setIntegerParam(_roiBottomRightY, bottomRight.y);
    // The count is of one ROI of at most 1024 x 1024 pixels: it fits 32 bits.
    const unsigned long saturated = _processor.getSaturatedPixels();
    setIntegerParam(_saturatedPixels, static_cast<epicsInt32>(saturated));
    setIntegerParam(_saturated, saturated > 0 ? 1 : 0);
    setResult(_roiSNR, _processor.getSignalToNoise());
    setResult(_roiNoise, _processor.getNoise());
}

void NDPluginSORAN::publishLasingResults(Analysis &analysis)
{
    // What the analysis did not compute keeps the values of the last one that did, and
    // is not published again.
    analysis.moments = _processor.momentsUpdated();
    if (!analysis.moments)
        return;
    // The unit the moments were made in, whatever the settings are now.
    setIntegerParam(_energyCalibrated, _processor.getSliceMoments().unit == soran::EnergyUnit::MeV ? 1 : 0);
    analysis.power = _processor.powerUpdated();
    if (!analysis.power)
        return;
    const soran::PowerProfiles &power = _processor.getPowerProfiles();
    setResult(_pulseEnergyLoss, power.lossPulseEnergy);
    setResult(_pulseEnergySpread, power.spreadPulseEnergy);
    setResult(_pulseFWHM, power.fwhmFs);
    setResult(_pulseRMS, power.rmsDurationFs);
    setResult(_timeShift, power.shiftFs);
    setResult(_spreadConstantUsed, power.spreadConstant);
    setResult(_energyRatio, power.energyRatio);
    setResult(_powerCorrelation, power.correlation);
    const soran::ReferenceChoice &choice = _processor.getReferenceChoice();
    setIntegerParam(_refChoiceAge, choice.age);
    setResult(_refChoiceDistance, choice.distance);
}

void NDPluginSORAN::exitCallback()
{
    // Lets waiting writers in for a moment, then publishes every scalar of this frame,
    // the frame counter last.
    unlock();
    lock();
    countFrame();
    callParamCallbacks();
}

void NDPluginSORAN::countFrame()
{
    // asyn calls the changed parameters back in the order of their first change since
    // the last callbacks: changed after everything else, the counter comes last, and a
    // client that waits for it reads the frame's results. From 0 again after the
    // largest Int32 (wrap-around intended).
    _framesFinished = _framesFinished == INT32_MAX ? 0 : _framesFinished + 1;
    setIntegerParam(_frameCounter, _framesFinished);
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

void NDPluginSORAN::publishArray(const std::vector<epicsInt32> &values, int reason)
{
    // asyn takes the values by a pointer to non-const; its clients only copy them.
    doCallbacksInt32Array(const_cast<epicsInt32 *>(values.data()), values.size(), reason, 0);
}

void NDPluginSORAN::publishArray(const Counters &values, int reason)
{
    doCallbacksInt64Array(const_cast<epicsInt64 *>(values.data()), values.size(), reason, 0);
}

void NDPluginSORAN::publishArray(const std::vector<double> &values, int reason)
{
    publishArray(values, values.size(), reason);
}

void NDPluginSORAN::publishArray(const std::vector<double> &values, size_t count, int reason)
{
    doCallbacksFloat64Array(const_cast<double *>(values.data()), count, reason, 0);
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

void NDPluginSORAN::publishWaveforms(const ProcessorWaveforms &p, const Analysis &analysis)
{
    if (!analysis.analysed)
        return;
    publishArray(p.statusCounts, p.statusCounter);
    if (!analysis.succeeded)
        return;
    // The slice number is used as an unsigned 16-bit value; writes keep it below the
    // slice count.
    const unsigned short slice = static_cast<unsigned short>(_properties._selectedSlice);
    publishArray(p.processor.getROIProfile(), p.profile);
    publishArray(p.processor.getROISliceProfile(slice), p.sliceProfile);
    if (!analysis.energies)
        return;
    publishArray(p.processor.getROISliceEnergyProfile(slice), p.sliceEnergy);
    publishArray(p.processor.getROIEnergy(), p.energy);
    publishArray(p.processor.getROIEnergyCenter(), p.energyCenter);
    if (analysis.compared && p.energyCenterDiff >= 0 && p.energyProfile >= 0) {
        publishArray(p.processor.getROIEnergyCenterDifference(), p.energyCenterDiff);
        publishArray(p.processor.getEnergyProfile(), p.energyProfile);
    }
    publishArray(p.processor.getROIEnergyRMS(), p.energyRMS);
}

size_t NDPluginSORAN::publishSliceMoments(const ImageProcessor &processor, int time, int centroid, int spread,
                                          int current)
{
    const soran::SliceMoments &moments = processor.getSliceMoments();
    const size_t slices = std::min<size_t>(processor.getROISlices(), moments.capacity());
    publishArray(moments.timeFs, slices, time);
    publishArray(moments.centroid, slices, centroid);
    publishArray(moments.spread, slices, spread);
    if (current >= 0)
        publishArray(moments.current, slices, current);
    return slices;
}

void NDPluginSORAN::publishLasingWaveforms(const Analysis &analysis)
{
    if (!analysis.moments)
        return;
    const size_t slices = publishSliceMoments(_processor, _sliceTime, _sliceCentroid, _sliceSpread, _sliceCurrent);
    if (!analysis.power)
        return;
    const soran::PowerProfiles &power = _processor.getPowerProfiles();
    const size_t n = std::min(slices, power.capacity());
    publishArray(power.referenceCentroid, n, _refCentroid);
    publishArray(power.referenceSpread, n, _refSpread);
    publishArray(power.referenceCurrent, n, _refCurrent);
    publishArray(power.energyLoss, n, _energyLoss);
    publishArray(power.lossPower, n, _powerLoss);
    publishArray(power.spreadPower, n, _powerSpread);
}

void NDPluginSORAN::publishReferenceLasingWaveforms()
{
    // The moments of the newest reference (analysed last), and the jitter of the
    // store's references per slice of their average.
    const size_t slices =
        publishSliceMoments(_refProcessor, _refROISliceTime, _refROISliceCentroid, _refROISliceSpread, -1);
    if (!_refProcessor.hasLasingReferences())
        return;
    const std::vector<double> &jitter = _refProcessor.getLasingReferences().centroidJitter();
    publishArray(jitter, std::min(slices, jitter.size()), _refCentroidJitter);
}

/* ---------------------------------------------------------------------------------- */
/* Images                                                                             */

void NDPluginSORAN::setSizeParams(int size0, int size1, const NDArray *picture)
{
    setIntegerParam(size0, picture ? static_cast<int>(picture->dims[0].size) : 0);
    setIntegerParam(size1, picture ? static_cast<int>(picture->dims[1].size) : 0);
}

void NDPluginSORAN::arrayInterruptCallback(NDArray *pArray, int waveforms)
{
    // The ROI images wait for waveforms; the others go with the next frame.
    const unsigned due = _changedImages & (waveforms ? ~0u : ~(imageROI | imageFullROI));
    void *interruptPvt = asynStdInterfaces.int16ArrayInterruptPvt;
    if (!due || !interruptPvt)
        return;
    // A client that registers later gets an image at its next change.
    _changedImages &= ~due;

    ELLLIST *clients = nullptr;
    pasynManager->interruptStart(interruptPvt, &clients);
    for (ELLNODE *node = clients ? ellFirst(clients) : nullptr; node; node = ellNext(node)) {
        auto *client = static_cast<asynInt16ArrayInterrupt *>(reinterpret_cast<interruptNode *>(node)->drvPvt);
        const int reason = client->pasynUser->reason;
        if (reason == _roiArrayData) {
            if (due & imageROI)
                deliverImage(client, _processor.getROIArray(), pArray->epicsTS);
        } else if (reason == _roiArrayDataFull) {
            if (due & imageFullROI)
                deliverImage(client, _processor.getROIArrayFull(), pArray->epicsTS);
        } else if (reason == _backgroundArrayData) {
            if ((due & imageBackground) && _backgroundArray && _backgroundArray->ndims == 2 &&
                deliverImage(client, _backgroundArray, pArray->epicsTS))
                setSizeParams(_backgroundSize0, _backgroundSize1, _backgroundArray);
        } else if (reason == _referenceArrayData || reason == _refROIArrayData) {
            const bool full = reason == _referenceArrayData;
            if (!(due & (full ? imageReference : imageRefROI)))
                continue;
            NDArray *picture = full ? _refProcessor.getROIArrayFull() : _refProcessor.getROIArray();
            const bool delivered = picture->ndims == 2 && deliverImage(client, picture, pArray->epicsTS);
            setSizeParams(full ? _referenceSize0 : _refROISize0, full ? _referenceSize1 : _refROISize1,
                          delivered ? picture : nullptr);
        }
    }
    pasynManager->interruptEnd(interruptPvt);
}
