#include "NDPluginSORAN.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <asynStandardInterfaces.h>
#include <ellLib.h>
#include <epicsExport.h>
#include <epicsGuard.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <errlog.h>
#include <iocsh.h>

#include "FrameBuffer.h"
#include "Log.h"
#include "NDPluginSORANVersion.h"
#include "TiffUtil.h"

/* Nothing reads it: a symbol that keeps the library linked into an IOC. */
extern "C" {
epicsShareDef int SORAN_PLUGIN_ANCHOR = 0;
}

namespace {

/* Longest file name used, with its terminator; longer names are cut. */
const int FILE_NAME_SIZE = 256;

/* The pulse id of a frame: the low 17 bits of its time stamp's nanoseconds. */
const epicsUInt32 PULSEID_MASK = 0x1FFFF;

const int SORAN_INTERFACES = asynOctetMask | asynInt16ArrayMask | asynInt32ArrayMask | asynFloat64ArrayMask |
                             asynGenericPointerMask; /* 0x1B40 */

/* Longest frame queue a plugin is created with. */
const int SORAN_MAX_QUEUE_SIZE = 10000;

/* True when a port of that name is registered (a port shut down keeps its name). */
bool portExists(const char *name)
{
    asynUser *user = pasynManager->createAsynUser(nullptr, nullptr);
    if (!user)
        return false;
    const bool exists = pasynManager->connectDevice(user, name, 0) == asynSuccess;
    if (exists)
        pasynManager->disconnect(user);
    pasynManager->freeAsynUser(user);
    return exists;
}

/* Elements of an array: the product of its dimension sizes (1 without dimensions, as
 * NDArray::getInfo counts them). */
size_t elementCount(const NDArray &a)
{
    size_t n = 1;
    for (int i = 0; i < a.ndims && i < ND_ARRAY_MAX_DIMS; ++i)
        n *= a.dims[i].size;
    return n;
}

/* A count as an Int32 parameter: held at the largest value once it is beyond. */
epicsInt32 saturatedInt32(uint64_t count)
{
    return count > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<epicsInt32>(count);
}

/* Settings of the plugin alone, declared and checked as the rows of soran::settings()
 * are; they set no tuning field (the frame path reads them itself). */
const soran::Setting pluginSettings[] = {
    {"PDX_MAX_AGE", false, nullptr, nullptr, 0, 3600, false, 2.0,
     "oldest beam-data packet a frame takes, by its time of reception, seconds; 0: no limit"},
};

/* Puts a short text into the request's error message, where the client gave room. */
void setErrorMessage(asynUser *pasynUser, const std::string &text)
{
    if (pasynUser && pasynUser->errorMessage && pasynUser->errorMessageSize > 0)
        std::snprintf(pasynUser->errorMessage, static_cast<size_t>(pasynUser->errorMessageSize), "%s",
                      text.c_str());
}

} // namespace

NDPluginSORAN::NDPluginSORAN(const char *portName, int queueSize, int blockingCallbacks, const char *NDArrayPort,
                             int NDArrayAddr, int maxBuffers, size_t maxMemory, int priority, int stackSize)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1, maxBuffers, maxMemory,
                     SORAN_INTERFACES, SORAN_INTERFACES, ASYN_MULTIDEVICE | ASYN_DESTRUCTIBLE, 1, priority, stackSize, 1),
      _processingTime(50, "SORAN Processing Time"), _timeBetweenCallbacks(50, "Time between plugin callbacks"),
      _backgroundArray(nullptr), _changedImages(0), _framesFinished(0),
      _testImageArray(SORAN_TEST_IMAGE_PIXELS, 0), p1(nullptr)
{
    _processor.setProperties(&_properties);
    _refProcessor.setProperties(&_properties);

    {
        // asyn's port callback thread calls the parameter callbacks, under the port
        // lock, as soon as interruptAccept is set (for a port made after iocInit at
        // once): the parameters are created and given their start values under that
        // lock, so that it never walks a parameter list being appended to.
        epicsGuard<asynPortDriver> guard(*this);
        createSoranParams();
        setStringParam(NDPluginDriverPluginType, "NDPluginSORAN");
        setStringParam(NDDriverVersion, SORAN_VERSION);
        setStartValues();
    }

    // No frame reaches processCallbacks before start(), which NDSORANConfigure calls
    // once this constructor has returned.
    connectToArrayPort();

    _roiStatusCounterArray.assign(ROI_STATUS_COUNT, 0);
    _refROIStatusCounterArray.assign(ROI_STATUS_COUNT, 0);
    _pdxMatchCounterArray.assign(4, 0);

    // A receiver that cannot be set up throws; the one already running must stop
    // before the readers it writes go away with this half-built object.
    try {
        _ebeamPDXReceiver.reset(new PDXMCastReceiver(&_ebeamPDXReader));
        _ebeamPDXReceiver->start();
        _gdetPDXReceiver.reset(new PDXMCastReceiver(&_gdetPDXReader));
        _gdetPDXReceiver->start();
    } catch (...) {
        stopReceivers();
        abandonPort();
        throw;
    }

    initPerfMeasure();
    p1 = makePerfMeasure("NDPluginSORAN", "Measures the plugin processing time");

    _backgroundArray = nullptr;

    std::fputs("SORAN Plugin constructor done.\n", stdout);
    std::fflush(stdout);
}

NDPluginSORAN::~NDPluginSORAN()
{
    // shutdownPortDriver has stopped the frame path already (asyn calls it before it
    // deletes the port); what is left is idempotent.
    stopReceivers();
    releaseBackground();
}

void NDPluginSORAN::shutdownPortDriver()
{
    // Called once by asyn, with the port unlocked, before the port is deleted (at IOC
    // exit, or when a client shuts the port down). Afterwards no frame reaches
    // processCallbacks, no receiver writes into a reader and every frame this plugin
    // held is back in its pool: the destructors can run.
    try {
        epicsGuard<asynPortDriver> guard(*this);
        // No new frame: ENABLE_CALLBACKS 0 leaves the upstream port (the framework drops
        // the lock meanwhile, so that a delivery in progress can end) and keeps the
        // framework from registering there again when it makes new callback threads.
        writeFrameworkInt(NDPluginDriverEnableCallbacks, 0);
        // Every queued frame is processed, then the callback threads are replaced by
        // idle ones: the framework does both when the queue size is written.
        int queueSize = 1;
        readParam(NDPluginDriverQueueSize, queueSize);
        writeFrameworkInt(NDPluginDriverQueueSize, queueSize);
        // The framework keeps the last input (for PROCESS_PLUGIN) and the last output;
        // its destructors would not give them back.
        if (pPrevInputArray_) {
            pPrevInputArray_->release();
            pPrevInputArray_ = nullptr;
        }
        for (int addr = 0; addr < maxAddr; ++addr) {
            if (pArrays[addr]) {
                pArrays[addr]->release();
                pArrays[addr] = nullptr;
            }
        }
        stopReceivers();
        releaseBackground();
    } catch (const std::exception &e) {
        errlogPrintf("NDPluginSORAN %s: ERROR: shutdown failed: %s\n", portName, e.what());
    }
    NDPluginDriver::shutdownPortDriver();
}

void NDPluginSORAN::writeFrameworkInt(int index, epicsInt32 value)
{
    asynUser *user = pasynManager->duplicateAsynUser(pasynUserSelf, nullptr, nullptr);
    if (!user)
        throw std::runtime_error("no asynUser for the framework's parameters");
    user->reason = index;
    NDPluginDriver::writeInt32(user, value);
    pasynManager->freeAsynUser(user);
}

void NDPluginSORAN::abandonPort()
{
    // The framework's destructors run next. They stop the callback threads with a
    // message that only a started thread answers (an unstarted one costs a time-out),
    // and a destructible port must be shut down before it is destroyed: asyn's shutdown
    // leaves the name registered but the port defunct, so that nobody reaches the
    // object through it. No frame can arrive: callbacks are not enabled yet.
    NDPluginDriver::start();
    asynPortDriver::shutdownPortDriver();
}

void NDPluginSORAN::createSoranParams()
{
    createParam(SORAN_PulseIdString, asynParamInt32, &_currentPulseId);
    createParam(SORAN_MaxProcTimeString, asynParamInt32, &_maxProcTime);
    createParam(SORAN_MinProcTimeString, asynParamInt32, &_minProcTime);
    createParam(SORAN_AvgProcTimeString, asynParamInt32, &_avgProcTime);
    createParam(SORAN_RstProcTimeString, asynParamInt32, &_rstProcTime);
    createParam(SORAN_MaxCbTimeString, asynParamInt32, &_maxCbTime);
    createParam(SORAN_MinCbTimeString, asynParamInt32, &_minCbTime);
    createParam(SORAN_AvgCbTimeString, asynParamInt32, &_avgCbTime);
    createParam(SORAN_RstCbTimeString, asynParamInt32, &_rstCbTime);
    createParam(SORAN_RateCbTimeString, asynParamInt32, &_rateCbTime);
    createParam(SORAN_ProcessFailCountString, asynParamInt32, &_processFailCount);
    createParam(SORAN_RoiArrayDataString, asynParamGenericPointer, &_roiArrayData);
    createParam(SORAN_RoiArrayDataFullString, asynParamGenericPointer, &_roiArrayDataFull);
    createParam(SORAN_RoiSize0String, asynParamInt32, &_roiSize0);
    createParam(SORAN_RoiSize1String, asynParamInt32, &_roiSize1);
    createParam(SORAN_RoiStatusString, asynParamInt32, &_roiStatus);
    createParam(SORAN_RoiSlicesString, asynParamInt32, &_roiSlices);
    createParam(SORAN_RoiProfileString, asynParamInt32Array, &_roiProfile);
    createParam(SORAN_RoiVerticalSliceString, asynParamInt32, &_roiVerticalSlice);
    createParam(SORAN_RoiVerticalProfileString, asynParamInt32Array, &_roiVerticalProfile);
    createParam(SORAN_RoiVerticalEnergyProfileString, asynParamFloat64Array, &_roiVerticalEnergyProfile);
    createParam(SORAN_RoiScanXString, asynParamInt32, &_roiScanX);
    createParam(SORAN_RoiScanYString, asynParamInt32, &_roiScanY);
    createParam(SORAN_TestFileNameString, asynParamOctet, &_testFileName);
    createParam(SORAN_EnableTestFileString, asynParamInt32, &_enableTestFile);
    createParam(SORAN_RoiTopLeftXString, asynParamInt32, &_roiTopLeftX);
    createParam(SORAN_RoiTopLeftYString, asynParamInt32, &_roiTopLeftY);
    createParam(SORAN_RoiBottomRightXString, asynParamInt32, &_roiBottomRightX);
    createParam(SORAN_RoiBottomRightYString, asynParamInt32, &_roiBottomRightY);
    createParam(SORAN_ChargeString, asynParamFloat64, &_charge);
    createParam(SORAN_UseChargeString, asynParamInt32, &_useCharge);
    createParam(SORAN_StrengthParamString, asynParamFloat64, &_strengthParam);
    createParam(SORAN_RoiEnergyString, asynParamFloat64Array, &_roiEnergy);
    createParam(SORAN_RoiEnergyCenterString, asynParamFloat64Array, &_roiEnergyCenter);
    createParam(SORAN_RoiEnergyCenterDiffString, asynParamFloat64Array, &_roiEnergyCenterDiff);
    createParam(SORAN_RoiEnergyRMSString, asynParamFloat64Array, &_roiEnergyRMS);
    createParam(SORAN_RoiMaxWindowString, asynParamInt32, &_roiMaxWindow);
    createParam(SORAN_RoiThresholdString, asynParamInt32, &_roiThresholdPercent);
    createParam(SORAN_RoiExtraXString, asynParamInt32, &_roiExtraX);
    createParam(SORAN_RoiExtraYString, asynParamInt32, &_roiExtraY);
    createParam(SORAN_RoiMaxWidthString, asynParamInt32, &_roiMaxW);
    createParam(SORAN_RoiMaxHeightString, asynParamInt32, &_roiMaxH);
    createParam(SORAN_EnableAutoROIString, asynParamInt32, &_enableAutoROI);
    createParam(SORAN_SaveBackgroundString, asynParamInt32, &_saveBackground);
    createParam(SORAN_BackgroundLoadFileNameString, asynParamOctet, &_backgroundLoadFileName);
    createParam(SORAN_BackgroundSaveFileNameString, asynParamOctet, &_backgroundSaveFileName);
    createParam(SORAN_SaveReferenceString, asynParamInt32, &_saveReference);
    createParam(SORAN_ReferenceLoadFileNameString, asynParamOctet, &_referenceLoadFileName);
    createParam(SORAN_ReferenceSaveFileNameString, asynParamOctet, &_referenceSaveFileName);
    createParam(SORAN_BackgroundArrayDataString, asynParamGenericPointer, &_backgroundArrayData);
    createParam(SORAN_BackgroundSize0String, asynParamInt32, &_backgroundSize0);
    createParam(SORAN_BackgroundSize1String, asynParamInt32, &_backgroundSize1);
    createParam(SORAN_ReferenceArrayDataString, asynParamGenericPointer, &_referenceArrayData);
    createParam(SORAN_ReferenceSize0String, asynParamInt32, &_referenceSize0);
    createParam(SORAN_ReferenceSize1String, asynParamInt32, &_referenceSize1);
    createParam(SORAN_ProcessReferenceString, asynParamInt32, &_processReference);
    createParam(SORAN_RefROIArrayDataString, asynParamGenericPointer, &_refROIArrayData);
    createParam(SORAN_RefROISize0String, asynParamInt32, &_refROISize0);
    createParam(SORAN_RefROISize1String, asynParamInt32, &_refROISize1);
    createParam(SORAN_RefROIProfileString, asynParamInt32Array, &_refROIProfile);
    createParam(SORAN_RefROIVerticalProfileString, asynParamInt32Array, &_refROIVerticalProfile);
    createParam(SORAN_RefROIVerticalEnergyProfileString, asynParamFloat64Array, &_refROIVerticalEnergyProfile);
    createParam(SORAN_RefROIEnergyString, asynParamFloat64Array, &_refROIEnergy);
    createParam(SORAN_RefROIEnergyCenterString, asynParamFloat64Array, &_refROIEnergyCenter);
    createParam(SORAN_RefROIEnergyRMSString, asynParamFloat64Array, &_refROIEnergyRMS);
    createParam(SORAN_RoiStatusCounterString, asynParamInt32Array, &_roiStatusCounter);
    createParam(SORAN_RefROIStatusString, asynParamInt32, &_refROIStatus);
    createParam(SORAN_RefROIStatusCounterString, asynParamInt32Array, &_refROIStatusCounter);
    createParam(SORAN_EnergyProfileStatusString, asynParamInt32, &_energyProfileStatus);
    createParam(SORAN_EnergyProfileString, asynParamFloat64Array, &_energyProfile);
    createParam(SORAN_EnableWaveformsString, asynParamInt32, &_enableWaveforms);
    createParam(SORAN_BunchEnergyString, asynParamFloat64, &_bunchEnergy);
    createParam(SORAN_PdxGDETString, asynParamFloat64, &_pdxGDET);
    createParam(SORAN_PdxChargeString, asynParamFloat64, &_pdxCharge);
    createParam(SORAN_RoiMinSNRString, asynParamFloat64, &_roiMinSNR);
    createParam(SORAN_EnergyInputStatusString, asynParamInt32, &_energyInputStatus);
    createParam(SORAN_SaturatedPixelsString, asynParamInt32, &_saturatedPixels);
    createParam(SORAN_SaturatedString, asynParamInt32, &_saturated);
    createParam(SORAN_RoiSNRString, asynParamFloat64, &_roiSNR);
    createParam(SORAN_RoiNoiseString, asynParamFloat64, &_roiNoise);
    createParam(SORAN_ReferenceValidString, asynParamInt32, &_referenceValid);
    createParam(SORAN_EnergyPerRowString, asynParamFloat64, &_energyPerRow);
    createParam(SORAN_BeamEnergyString, asynParamFloat64, &_beamEnergy);
    createParam(SORAN_EnergyReferenceRowString, asynParamFloat64, &_energyReferenceRow);
    createParam(SORAN_EnergyDirectionString, asynParamInt32, &_energyDirection);
    createParam(SORAN_ReferenceCountString, asynParamInt32, &_referenceCount);
    createParam(SORAN_ReferenceStrategyString, asynParamInt32, &_referenceStrategy);
    createParam(SORAN_SpreadMatchString, asynParamInt32, &_spreadMatch);
    createParam(SORAN_SpreadConstantString, asynParamFloat64, &_spreadConstant);
    createParam(SORAN_ReferenceSetSaveFileNameString, asynParamOctet, &_referenceSetSaveFileName);
    createParam(SORAN_LasingStatusString, asynParamInt32, &_lasingStatus);
    createParam(SORAN_EnergyCalibratedString, asynParamInt32, &_energyCalibrated);
    createParam(SORAN_SliceTimeString, asynParamFloat64Array, &_sliceTime);
    createParam(SORAN_SliceCentroidString, asynParamFloat64Array, &_sliceCentroid);
    createParam(SORAN_SliceSpreadString, asynParamFloat64Array, &_sliceSpread);
    createParam(SORAN_SliceCurrentString, asynParamFloat64Array, &_sliceCurrent);
    createParam(SORAN_RefCentroidString, asynParamFloat64Array, &_refCentroid);
    createParam(SORAN_RefSpreadString, asynParamFloat64Array, &_refSpread);
    createParam(SORAN_RefCurrentString, asynParamFloat64Array, &_refCurrent);
    createParam(SORAN_EnergyLossString, asynParamFloat64Array, &_energyLoss);
    createParam(SORAN_PowerLossString, asynParamFloat64Array, &_powerLoss);
    createParam(SORAN_PowerSpreadString, asynParamFloat64Array, &_powerSpread);
    createParam(SORAN_PulseEnergyLossString, asynParamFloat64, &_pulseEnergyLoss);
    createParam(SORAN_PulseEnergySpreadString, asynParamFloat64, &_pulseEnergySpread);
    createParam(SORAN_PulseFWHMString, asynParamFloat64, &_pulseFWHM);
    createParam(SORAN_PulseRMSString, asynParamFloat64, &_pulseRMS);
    createParam(SORAN_TimeShiftString, asynParamFloat64, &_timeShift);
    createParam(SORAN_SpreadConstantUsedString, asynParamFloat64, &_spreadConstantUsed);
    createParam(SORAN_EnergyRatioString, asynParamFloat64, &_energyRatio);
    createParam(SORAN_PowerCorrelationString, asynParamFloat64, &_powerCorrelation);
    createParam(SORAN_RefChoiceAgeString, asynParamInt32, &_refChoiceAge);
    createParam(SORAN_RefChoiceDistanceString, asynParamFloat64, &_refChoiceDistance);
    createParam(SORAN_RefCaptureProgressString, asynParamInt32, &_refCaptureProgress);
    createParam(SORAN_RefAnalysedString, asynParamInt32, &_refAnalysed);
    createParam(SORAN_RefRefusedString, asynParamInt32, &_refRefused);
    createParam(SORAN_RefArrivalJitterString, asynParamFloat64, &_refArrivalJitter);
    createParam(SORAN_RefCentroidJitterString, asynParamFloat64Array, &_refCentroidJitter);
    createParam(SORAN_RefROISliceTimeString, asynParamFloat64Array, &_refROISliceTime);
    createParam(SORAN_RefROISliceCentroidString, asynParamFloat64Array, &_refROISliceCentroid);
    createParam(SORAN_RefROISliceSpreadString, asynParamFloat64Array, &_refROISliceSpread);
    createParam(SORAN_PdxChargeMatchString, asynParamInt32, &_pdxChargeMatch);
    createParam(SORAN_PdxGDETMatchString, asynParamInt32, &_pdxGDETMatch);
    createParam(SORAN_PdxChargePulsesBehindString, asynParamInt32, &_pdxChargePulsesBehind);
    createParam(SORAN_PdxDamagedString, asynParamInt32, &_pdxDamaged);
    createParam(SORAN_PdxMatchCounterString, asynParamInt32Array, &_pdxMatchCounter);
    createParam(SORAN_PdxMaxAgeString, asynParamFloat64, &_pdxMaxAge);
    createParam(SORAN_FrameCounterString, asynParamInt32, &_frameCounter);
}

void NDPluginSORAN::setStartValues()
{
    soran::applyStartValues(_properties);
    auto start = [this](const soran::Setting &setting) {
        // A setting of the table without a parameter of this plugin keeps the start
        // value applied to its tuning field; nothing writes it.
        int index = -1;
        if (findParam(setting.name, &index) != asynSuccess)
            return;
        _settingParams.push_back({index, &setting});
        if (setting.isInteger)
            setIntegerParam(index, static_cast<epicsInt32>(setting.startValue));
        else
            setDoubleParam(index, setting.startValue);
        if (index == _roiSlices) {
            const unsigned short slices = static_cast<unsigned short>(setting.startValue);
            _processor.setROISlices(slices);
            _refProcessor.setROISlices(slices);
        }
    };
    int count = 0;
    const soran::Setting *table = soran::settings(count);
    for (int i = 0; i < count; ++i)
        start(table[i]);
    for (const soran::Setting &setting : pluginSettings)
        start(setting);
    // The switches and commands start with the values the frame path pre-sets for them.
    const struct {
        int index;
        epicsInt32 value;
    } switches[] = {{_rstProcTime, 0},     {_rstCbTime, 0},       {_enableTestFile, 0},
                    {_useCharge, 0},       {_enableAutoROI, 1},   {_enableWaveforms, 1},
                    {_saveBackground, 0},  {_saveReference, 0},   {_processReference, 0}};
    for (const auto &s : switches)
        setIntegerParam(s.index, s.value);
    // States rather than results: there is no reference analysis yet, and no frame.
    publishReferenceValid();
    setIntegerParam(_frameCounter, _framesFinished);
}

const soran::Setting *NDPluginSORAN::settingOf(int index) const
{
    for (const SettingParam &p : _settingParams)
        if (p.index == index)
            return p.setting;
    return nullptr;
}

void NDPluginSORAN::publishReferenceValid()
{
    setIntegerParam(_referenceValid, _refProcessor.hasReference() ? 1 : 0);
}

bool NDPluginSORAN::readParam(int index, epicsInt32 &value)
{
    epicsInt32 read = 0;
    if (getIntegerParam(index, &read) != asynSuccess)
        return false;
    value = read;
    return true;
}

bool NDPluginSORAN::readParam(int index, double &value)
{
    double read = 0.0;
    if (getDoubleParam(index, &read) != asynSuccess)
        return false;
    value = read;
    return true;
}

void NDPluginSORAN::stopReceivers()
{
    // Destroying a receiver stops its thread first.
    _gdetPDXReceiver.reset();
    _ebeamPDXReceiver.reset();
}

/* ---------------------------------------------------------------------------------- */
/* Stored background                                                                  */

void NDPluginSORAN::releaseBackground()
{
    // A captured frame goes back to its pool; an image read from a file is freed.
    if (_backgroundArray && _backgroundArray != _backgroundFile.get())
        _backgroundArray->release();
    _backgroundArray = nullptr;
    _backgroundFile.reset();
}

void NDPluginSORAN::storeBackground(NDArray *frame, std::unique_ptr<NDArray> file)
{
    // The reference was analysed against the background being replaced.
    _refProcessor.invalidateReference();
    releaseBackground();
    if (frame) {
        _backgroundArray = frame;
    } else {
        _backgroundFile = std::move(file);
        _backgroundArray = _backgroundFile.get();
    }
    _changedImages |= imageBackground;
}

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

void NDPluginSORAN::processFrame(NDArray *pArray)
{
    startPerfMeasure(p1);
    _timeBetweenCallbacks.end();

    SORAN_DP(flagPulseId, dpInfo) << "Image info: size[0]=" << static_cast<unsigned long>(pArray->dims[0].size)
                                  << ", size[1]=" << static_cast<unsigned long>(pArray->dims[1].size) << Log::dp;

    int resetCbTime = 0;
    readParam(_rstCbTime, resetCbTime);
    if (resetCbTime >= 1)
        _timeBetweenCallbacks.clear();
    setIntegerParam(_maxCbTime, static_cast<int>(_timeBetweenCallbacks.getMax()));
    setIntegerParam(_minCbTime, static_cast<int>(_timeBetweenCallbacks.getMin()));
    setIntegerParam(_avgCbTime, static_cast<int>(_timeBetweenCallbacks.getAverage()));
    setIntegerParam(_rateCbTime, static_cast<int>(_timeBetweenCallbacks.getRate()));

    // Every analysis of the test image starts from the pixels read from its file.
    int useTestImage = 0;
    readParam(_enableTestFile, useTestImage);
    NDArray *image = pArray;
    if (useTestImage) {
        if (_testImage.ndims == 2 && _testImage.pData) {
            const size_t pixels = _testImage.dims[0].size * _testImage.dims[1].size;
            // The load kept the image within the buffer; the bound is checked again for safety.
            if (pixels <= _testImageArray.size() && pixels * sizeof(epicsUInt16) <= _testImage.dataSize)
                std::memcpy(_testImage.pData, _testImageArray.data(), pixels * sizeof(epicsUInt16));
        }
        image = &_testImage;
    }

    _processingTime.start();

    int enableWaveforms = 1;
    readParam(_enableWaveforms, enableWaveforms);
    _processor.setEnableWaveforms(enableWaveforms);

    beginProcessCallbacks(pArray);

    const epicsInt32 pulseId = static_cast<epicsInt32>(pArray->epicsTS.nsec & PULSEID_MASK);
    setIntegerParam(_currentPulseId, pulseId);

    bool ebeamLooked = false;
    const double charge = beamDataOfFrame(static_cast<epicsUInt32>(pulseId), ebeamLooked);
    _processor.setCharge(charge);

    readSettings();

    int autoROI = 1, saveBackground = 0, saveReference = 0, processReference = 0;
    readParam(_enableAutoROI, autoROI);
    readParam(_saveBackground, saveBackground);
    readParam(_saveReference, saveReference);
    readParam(_processReference, processReference);

    // At most one action per frame, in this order of priority.
    Analysis analysis;
    ReferenceAnalysis reference;
    if (saveBackground) {
        // The camera frame, also while the test image is analysed; reserved so that
        // its pool does not reuse it while it is stored.
        if (pArray->reserve() == 0) {
            storeBackground(pArray, nullptr);
        } else {
            SORAN_DP(flagBackground, dpError) << "ERROR: Failed to save background, cannot reserve the frame"
                                              << Log::dp;
        }
    } else if (saveReference) {
        captureReferenceFrame(image);
    } else if (autoROI == 1 && processReference) {
        reference = analyseReference(charge);
    } else if (autoROI == 1) {
        analysis = analyseFrame(image);
    }
    // A successful analysis cut out a new ROI image (and, with waveforms, put it into
    // the full ROI image).
    if (analysis.succeeded)
        _changedImages |= imageROI | imageFullROI;
    // Captures, reads and analyses of the reference processor may change it.
    publishReferenceValid();

    // The one-shot commands live for this frame only, whichever action ran; a reference
    // capture of several frames keeps its command set until it is done.
    setIntegerParam(_saveBackground, 0);
    setIntegerParam(_saveReference, _refProcessor.referenceCaptureProgress().done ? 0 : 1);
    setIntegerParam(_processReference, 0);

    printImageInfo(pArray);
    SORAN_DP(flagPulseId, dpInfo) << "NDPluginSORAN::processCallback() PulseId=" << pulseId << Log::dp;

    arrayInterruptCallback(pArray, enableWaveforms);

    readParam(_roiVerticalSlice, _properties._selectedSlice);

    // Only what this frame computed; a reference request analysed no frame.
    if (enableWaveforms) {
        publishFrameWaveforms(analysis);
        publishLasingWaveforms(analysis);
        updateReferenceWaveforms(reference);
        if (reference.moments)
            publishReferenceLasingWaveforms();
    }
    if (enableWaveforms && ebeamLooked)
        publishBeamCounters();

    _processingTime.end();
    if (autoROI) {
        setIntegerParam(_maxProcTime, static_cast<int>(_processingTime.getMax()));
        setIntegerParam(_minProcTime, static_cast<int>(_processingTime.getMin()));
        setIntegerParam(_avgProcTime, static_cast<int>(_processingTime.getAverage()));
    }
    int resetProcTime = 0;
    readParam(_rstProcTime, resetProcTime);
    if (resetProcTime >= 1)
        _processingTime.clear();

    passDownstream(pArray, image);

    _timeBetweenCallbacks.start();

    endPerfMeasure(p1);
    calcPerfMeasure(p1);

    exitCallback();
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
    const unsigned status = static_cast<unsigned>(_processor.getROIStatus());
    if (status < _roiStatusCounterArray.size())
        ++_roiStatusCounterArray[status];
    setIntegerParam(_roiStatus, static_cast<int>(status));
    setIntegerParam(_energyInputStatus, static_cast<int>(_processor.getEnergyInputStatus()));
    setIntegerParam(_lasingStatus, static_cast<int>(_processor.getLasingStatus()));
    if (!analysis.succeeded) {
        // What the frame processor holds is the last successful analysis's.
        int failures = 0;
        readParam(_processFailCount, failures);
        setIntegerParam(_processFailCount, failures + 1);
        return analysis;
    }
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
    setIntegerParam(_pdxDamaged,
                    saturatedInt32(_ebeamPDXReader.history().damaged() + _gdetPDXReader.history().damaged()));
    return charge;
}

void NDPluginSORAN::publishBeamCounters()
{
    for (size_t code = 0; code < _pdxMatchCounterArray.size(); ++code)
        _pdxMatchCounterArray[code] = saturatedInt32(_ebeamPDXReader.lookups(static_cast<soran::BeamMatch>(code)));
    doCallbacksInt32Array(_pdxMatchCounterArray.data(), _pdxMatchCounterArray.size(), _pdxMatchCounter, 0);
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

void NDPluginSORAN::captureReferenceFrame(NDArray *image)
{
    // The first frame of a capture takes REFERENCE_COUNT from the tuning record.
    const ReferenceCaptureProgress progress = _refProcessor.captureReference(image);
    setIntegerParam(_refCaptureProgress, progress.captured);
    if (progress.ok)
        _changedImages |= imageReference;
    if (!progress.ok) {
        SORAN_DP(flagReference, dpError) << "ERROR: Reference capture ended after " << progress.captured << " of "
                                         << progress.target << " frames, the frame could not be taken"
                                         << Log::dp;
    }
}

NDPluginSORAN::ReferenceAnalysis NDPluginSORAN::analyseReference(double charge)
{
    ReferenceAnalysis analysis;
    _refProcessor.setCharge(charge);
    analysis.analysed = true;
    analysis.succeeded = _refProcessor.processReference(_backgroundArray);
    analysis.energies = analysis.succeeded && _refProcessor.energiesUpdated();
    analysis.moments = _refProcessor.momentsUpdated();
    // The analyses of the set cut out the reference's ROI image anew.
    _changedImages |= imageRefROI;
    const unsigned status = static_cast<unsigned>(_refProcessor.getROIStatus());
    if (status < _refROIStatusCounterArray.size())
        ++_refROIStatusCounterArray[status];
    setIntegerParam(_refROIStatus, static_cast<int>(status));
    setIntegerParam(_refAnalysed, _refProcessor.referencesAnalysed());
    setIntegerParam(_refRefused, _refProcessor.referencesRefused());
    setResult(_refArrivalJitter, _refProcessor.getLasingReferences().arrivalJitterFs());
    return analysis;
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
/* Array publication                                                                  */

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
/* Operator commands                                                                  */

asynStatus NDPluginSORAN::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    try {
        const int function = pasynUser->reason;
        if (const soran::Setting *setting = settingOf(function)) {
            const std::string refusal = soran::checkSetting(*setting, value, _processor.getROISlices());
            if (!refusal.empty())
                return refuseSetting(pasynUser, function, value, refusal);
        }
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
                const bool capturing = !_refProcessor.referenceCaptureProgress().done;
                const bool frameLoaded = _processor.loadReference(name);
                std::string reason;
                const bool refLoaded = _refProcessor.loadReferenceSet(name, reason);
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

/* ---------------------------------------------------------------------------------- */
/* IOC shell                                                                          */

extern "C" int NDSORANConfigure(const char *portName, int queueSize, int blockingCallbacks, const char *NDArrayPort,
                                int NDArrayAddr, int maxBuffers, size_t maxMemory, int priority, int stackSize)
{
    if (!portName || !*portName) {
        errlogPrintf("NDSORANConfigure: ERROR: no port name given, no plugin created\n");
        return asynError;
    }
    // Arguments the framework cannot take safely are refused here: a queue it cannot
    // allocate stops the IOC, a port name taken twice leaves a half-built port.
    std::string refusal;
    if (portExists(portName))
        refusal = "a port of that name exists already";
    else if (queueSize > SORAN_MAX_QUEUE_SIZE)
        refusal = "queue size " + std::to_string(queueSize) + " is above the maximum of " +
                  std::to_string(SORAN_MAX_QUEUE_SIZE);
    else if (NDArrayAddr < 0)
        refusal = "NDArrayAddr " + std::to_string(NDArrayAddr) + " is negative";
    else if (maxBuffers < 0)
        refusal = "maxBuffers " + std::to_string(maxBuffers) + " is negative";
    else if (priority < 0 || priority > epicsThreadPriorityMax)
        refusal = "priority " + std::to_string(priority) + " is outside 0 ... " + std::to_string(epicsThreadPriorityMax);
    else if (stackSize < 0)
        refusal = "stack size " + std::to_string(stackSize) + " is negative";
    if (!refusal.empty()) {
        errlogPrintf("NDSORANConfigure: ERROR: plugin %s not created: %s\n", portName, refusal.c_str());
        return asynError;
    }
    try {
        // The instance lives until the process ends, reached through its port.
        NDPluginSORAN *plugin = new NDPluginSORAN(portName, queueSize, blockingCallbacks,
                                                  NDArrayPort ? NDArrayPort : "", NDArrayAddr, maxBuffers,
                                                  maxMemory, priority, stackSize);
        return plugin->start();
    } catch (const std::exception &e) {
        errlogPrintf("NDSORANConfigure: ERROR: plugin %s not created: %s\n", portName, e.what());
        return asynError;
    }
}

namespace {

const iocshArg initArg0 = {"portName", iocshArgString};
const iocshArg initArg1 = {"frame queue size", iocshArgInt};
const iocshArg initArg2 = {"blocking callbacks", iocshArgInt};
const iocshArg initArg3 = {"NDArrayPort", iocshArgString};
const iocshArg initArg4 = {"NDArrayAddr", iocshArgInt};
const iocshArg initArg5 = {"maxBuffers", iocshArgInt};
const iocshArg initArg6 = {"maxMemory", iocshArgInt};
const iocshArg initArg7 = {"priority", iocshArgInt};
const iocshArg initArg8 = {"stackSize", iocshArgInt};
const iocshArg *const initArgs[] = {&initArg0, &initArg1, &initArg2, &initArg3, &initArg4,
                                    &initArg5, &initArg6, &initArg7, &initArg8};
const iocshFuncDef initFuncDef = {"NDSORANConfigure", 9, initArgs,
                                  "Creates a SORAN plugin port fed by NDArrayPort and starts it.\n"};

void initCallFunc(const iocshArgBuf *args)
{
    NDSORANConfigure(args[0].sval, args[1].ival, args[2].ival, args[3].sval, args[4].ival, args[5].ival,
                     static_cast<size_t>(args[6].ival), args[7].ival, args[8].ival);
}

const iocshArg xLogLevel_Arg0 = {"Flag", iocshArgInt};
const iocshArg xLogLevel_Arg1 = {"Level", iocshArgInt};
const iocshArg *const xLogLevel_Args[] = {&xLogLevel_Arg0, &xLogLevel_Arg1};
const iocshFuncDef xLogLevel_FuncDef = {"xLogLevel", 2, xLogLevel_Args,
                                       "Sets the level of a log topic (Flag) of the SORAN plugins.\n"};
const iocshFuncDef xll_FuncDef = {"xll", 2, xLogLevel_Args, "Short for xLogLevel.\n"};

void LoopLogLevel(const iocshArgBuf *args)
{
    Log::getInstance().setDebugLevel(args[0].ival, args[1].ival);
}

const iocshArg pdxInterface_Arg0 = {"interface", iocshArgString};
const iocshArg *const pdxInterface_Args[] = {&pdxInterface_Arg0};
const iocshFuncDef pdxInterface_FuncDef = {"pdxInterface", 1, pdxInterface_Args,
                                          "Names the network interface the PDX receivers of plugins\n"
                                          "created afterwards join their multicast groups on.\n"};

void pdxInterfaceCallFunc(const iocshArgBuf *args)
{
    const char *name = args[0].sval ? args[0].sval : "";
    if (!PDXMCastReceiver::setInterfaceName(name))
        errlogPrintf("pdxInterface: ERROR: interface name \"%s\" refused, keeping \"%s\"\n", name,
                     PDXMCastReceiver::getInterfaceName().c_str());
}

} // namespace

extern "C" void NDSORANRegister(void)
{
    iocshRegister(&initFuncDef, initCallFunc);
    iocshRegister(&xLogLevel_FuncDef, LoopLogLevel);
    iocshRegister(&xll_FuncDef, LoopLogLevel);
    iocshRegister(&pdxInterface_FuncDef, pdxInterfaceCallFunc);
}

epicsExportRegistrar(NDSORANRegister);
