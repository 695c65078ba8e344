// What NDPluginSORAN publishes: the scalar results of an analysis, the waveforms, the
// images to their 16-bit array clients, and the end of a frame (FRAME_COUNTER).
#include "NDPluginSORAN.h"

#include <algorithm>
#include <cmath>

#include <asynStandardInterfaces.h>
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

} // namespace

/* ---------------------------------------------------------------------------------- */
/* Scalars                                                                            */

void NDPluginSORAN::publishReferenceValid()
{
    setIntegerParam(_referenceValid, _refProcessor.hasReference() ? 1 : 0);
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

void NDPluginSORAN::publishLasingWaveforms(const Analysis &analysis)
{
    if (!analysis.moments)
        return;
    const soran::SliceMoments &moments = _processor.getSliceMoments();
    const size_t slices = std::min<size_t>(_processor.getROISlices(), moments.capacity());
    doCallbacksFloat64Array(const_cast<double *>(moments.timeFs.data()), slices, _sliceTime, 0);
    doCallbacksFloat64Array(const_cast<double *>(moments.centroid.data()), slices, _sliceCentroid, 0);
    doCallbacksFloat64Array(const_cast<double *>(moments.spread.data()), slices, _sliceSpread, 0);
    doCallbacksFloat64Array(const_cast<double *>(moments.current.data()), slices, _sliceCurrent, 0);
    if (!analysis.power)
        return;
    const soran::PowerProfiles &power = _processor.getPowerProfiles();
    const size_t n = std::min(slices, power.capacity());
    doCallbacksFloat64Array(const_cast<double *>(power.referenceCentroid.data()), n, _refCentroid, 0);
    doCallbacksFloat64Array(const_cast<double *>(power.referenceSpread.data()), n, _refSpread, 0);
    doCallbacksFloat64Array(const_cast<double *>(power.referenceCurrent.data()), n, _refCurrent, 0);
    doCallbacksFloat64Array(const_cast<double *>(power.energyLoss.data()), n, _energyLoss, 0);
    doCallbacksFloat64Array(const_cast<double *>(power.lossPower.data()), n, _powerLoss, 0);
    doCallbacksFloat64Array(const_cast<double *>(power.spreadPower.data()), n, _powerSpread, 0);
}

void NDPluginSORAN::publishReferenceLasingWaveforms()
{
    // The moments of the newest reference (analysed last), and the jitter of the
    // store's references per slice of their average.
    const soran::SliceMoments &moments = _refProcessor.getSliceMoments();
    const size_t slices = std::min<size_t>(_refProcessor.getROISlices(), moments.capacity());
    doCallbacksFloat64Array(const_cast<double *>(moments.timeFs.data()), slices, _refROISliceTime, 0);
    doCallbacksFloat64Array(const_cast<double *>(moments.centroid.data()), slices, _refROISliceCentroid, 0);
    doCallbacksFloat64Array(const_cast<double *>(moments.spread.data()), slices, _refROISliceSpread, 0);
    if (!_refProcessor.hasLasingReferences())
        return;
    const std::vector<double> &jitter = _refProcessor.getLasingReferences().centroidJitter();
    const size_t n = std::min(slices, jitter.size());
    doCallbacksFloat64Array(const_cast<double *>(jitter.data()), n, _refCentroidJitter, 0);
}

void NDPluginSORAN::publishFrameWaveforms(const Analysis &analysis)
{
    if (!analysis.analysed)
        return;
    doCallbacksInt32Array(_roiStatusCounterArray.data(), _roiStatusCounterArray.size(), _roiStatusCounter, 0);
    if (!analysis.succeeded)
        return;
    // The slice number is used as an unsigned 16-bit value; writes keep it below the
    // slice count.
    const unsigned short slice = static_cast<unsigned short>(_properties._selectedSlice);
    Waveform &profile = _processor.getROIProfile();
    doCallbacksInt32Array(profile.data(), profile.size(), _roiProfile, 0);
    Waveform &sliceProfile = _processor.getROISliceProfile(slice);
    doCallbacksInt32Array(sliceProfile.data(), sliceProfile.size(), _roiVerticalProfile, 0);
    if (!analysis.energies)
        return;
    WaveformDouble &sliceEnergy = _processor.getROISliceEnergyProfile(slice);
    doCallbacksFloat64Array(sliceEnergy.data(), sliceEnergy.size(), _roiVerticalEnergyProfile, 0);
    WaveformDouble &energy = _processor.getROIEnergy();
    doCallbacksFloat64Array(energy.data(), energy.size(), _roiEnergy, 0);
    WaveformDouble &center = _processor.getROIEnergyCenter();
    doCallbacksFloat64Array(center.data(), center.size(), _roiEnergyCenter, 0);
    if (analysis.compared) {
        WaveformDouble &difference = _processor.getROIEnergyCenterDifference();
        doCallbacksFloat64Array(difference.data(), difference.size(), _roiEnergyCenterDiff, 0);
        WaveformDouble &energyProfile = _processor.getEnergyProfile();
        doCallbacksFloat64Array(energyProfile.data(), energyProfile.size(), _energyProfile, 0);
    }
    WaveformDouble &rms = _processor.getROIEnergyRMS();
    doCallbacksFloat64Array(rms.data(), rms.size(), _roiEnergyRMS, 0);
}

void NDPluginSORAN::updateReferenceWaveforms(const ReferenceAnalysis &analysis)
{
    if (!analysis.analysed)
        return;
    doCallbacksInt32Array(_refROIStatusCounterArray.data(), _refROIStatusCounterArray.size(), _refROIStatusCounter,
                          0);
    if (!analysis.succeeded)
        return;
    // The slice number is used as an unsigned 16-bit value.
    const unsigned short slice = static_cast<unsigned short>(_properties._selectedSlice);
    Waveform &profile = _refProcessor.getROIProfile();
    doCallbacksInt32Array(profile.data(), profile.size(), _refROIProfile, 0);
    Waveform &sliceProfile = _refProcessor.getROISliceProfile(slice);
    doCallbacksInt32Array(sliceProfile.data(), sliceProfile.size(), _refROIVerticalProfile, 0);
    if (!analysis.energies)
        return;
    WaveformDouble &sliceEnergy = _refProcessor.getROISliceEnergyProfile(slice);
    doCallbacksFloat64Array(sliceEnergy.data(), sliceEnergy.size(), _refROIVerticalEnergyProfile, 0);
    WaveformDouble &energy = _refProcessor.getROIEnergy();
    doCallbacksFloat64Array(energy.data(), energy.size(), _refROIEnergy, 0);
    WaveformDouble &center = _refProcessor.getROIEnergyCenter();
    doCallbacksFloat64Array(center.data(), center.size(), _refROIEnergyCenter, 0);
    WaveformDouble &rms = _refProcessor.getROIEnergyRMS();
    doCallbacksFloat64Array(rms.data(), rms.size(), _refROIEnergyRMS, 0);
}

/* ---------------------------------------------------------------------------------- */
/* Array publication                                                                  */

/* ---------------------------------------------------------------------------------- */
/* Images                                                                             */

void NDPluginSORAN::arrayInterruptCallback(NDArray *pArray, int waveforms)
{
    // The ROI images wait for waveforms; the others go with the next frame.
    const unsigned due = _changedImages & (waveforms ? ~0u : ~(imageROI | imageFullROI));
    void *interruptPvt = asynStdInterfaces.int16ArrayInterruptPvt;
    if (!due || !interruptPvt)
        return;
    // A client that registers later gets an image at its next change.
    _changedImages &= ~due;

    // Delivers an image of 16-bit pixels whose buffer holds all of its elements; the
    // client copies what it keeps. (NDArray::getInfo would allocate on every call.)
    auto deliver = [pArray](asynInt16ArrayInterrupt *client, NDArray *picture) {
        const size_t elements = elementCount(*picture);
        if (!picture->pData || soran::bytesPerElement(picture->dataType) != sizeof(epicsInt16) ||
            picture->dataSize / sizeof(epicsInt16) < elements)
            return false;
        client->pasynUser->timestamp = pArray->epicsTS;
        client->callback(client->userPvt, client->pasynUser, static_cast<epicsInt16 *>(picture->pData), elements);
        return true;
    };

    ELLLIST *clients = nullptr;
    pasynManager->interruptStart(interruptPvt, &clients);
    for (ELLNODE *node = clients ? ellFirst(clients) : nullptr; node; node = ellNext(node)) {
        auto *client = static_cast<asynInt16ArrayInterrupt *>(reinterpret_cast<interruptNode *>(node)->drvPvt);
        const int reason = client->pasynUser->reason;
        if (reason == _roiArrayData) {
            if (due & imageROI)
                deliver(client, _processor.getROIArray());
        } else if (reason == _roiArrayDataFull) {
            if (due & imageFullROI)
                deliver(client, _processor.getROIArrayFull());
        } else if (reason == _backgroundArrayData) {
            if ((due & imageBackground) && _backgroundArray && _backgroundArray->ndims == 2 &&
                deliver(client, _backgroundArray)) {
                setIntegerParam(_backgroundSize0, static_cast<int>(_backgroundArray->dims[0].size));
                setIntegerParam(_backgroundSize1, static_cast<int>(_backgroundArray->dims[1].size));
            }
        } else if (reason == _referenceArrayData || reason == _refROIArrayData) {
            const bool full = reason == _referenceArrayData;
            if (!(due & (full ? imageReference : imageRefROI)))
                continue;
            NDArray *picture = full ? _refProcessor.getROIArrayFull() : _refProcessor.getROIArray();
            const int size0 = full ? _referenceSize0 : _refROISize0;
            const int size1 = full ? _referenceSize1 : _refROISize1;
            if (picture->ndims == 2 && deliver(client, picture)) {
                setIntegerParam(size0, static_cast<int>(picture->dims[0].size));
                setIntegerParam(size1, static_cast<int>(picture->dims[1].size));
            } else {
                setIntegerParam(size0, 0);
                setIntegerParam(size1, 0);
            }
        }
    }
    pasynManager->interruptEnd(interruptPvt);
}
