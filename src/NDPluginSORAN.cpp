// NDPluginSORAN: construction (the parameters and their start values), the stored
// background, and the end of the port (shutdown and destruction). The frame path is
// in NDPluginSORANFrame.cpp, what it publishes in NDPluginSORANPublish.cpp, the
// operator writes in NDPluginSORANWrite.cpp, the file thread in NDPluginSORANFiles.cpp
// and the IOC shell commands in NDPluginSORANShell.cpp.
#include "NDPluginSORAN.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asynStandardInterfaces.h>
#include <epicsExport.h>
#include <epicsGuard.h>
#include <errlog.h>

#include "FrameBuffer.h"
#include "Log.h"
#include "NDPluginSORANVersion.h"

/* Nothing reads it: a symbol that keeps the library linked into an IOC. */
extern "C" {
epicsShareDef int SORAN_PLUGIN_ANCHOR = 0;
}

namespace {

/* The framework adds the scalar interfaces it uses itself; the 64-bit counters need
 * asynInt64 and asynInt64Array. */
const int SORAN_INTERFACES = asynOctetMask | asynInt16ArrayMask | asynInt32ArrayMask | asynFloat64ArrayMask |
                             asynGenericPointerMask | asynInt64Mask | asynInt64ArrayMask;

} // namespace

namespace {

/* The SORAN plugins made and not yet destroyed, for lookups by port name. Never destroyed:
 * plugins go in the framework's exit handlers, after the library's statics. */
std::mutex &pluginsMutex()
{
    static std::mutex *const m = new std::mutex;
    return *m;
}

std::vector<NDPluginSORAN *> &pluginsAlive()
{
    static std::vector<NDPluginSORAN *> *const v = new std::vector<NDPluginSORAN *>;
    return *v;
}

} // namespace

bool NDPluginSORAN::withPlugin(const char *portName, const std::function<void(NDPluginSORAN &)> &use)
{
    if (!portName)
        return false;
    std::lock_guard<std::mutex> guard(pluginsMutex());
    for (NDPluginSORAN *p : pluginsAlive())
        if (p->portName && std::strcmp(p->portName, portName) == 0) {
            use(*p);
            return true;
        }
    return false;
}

NDPluginSORAN::NDPluginSORAN(const char *portName, int queueSize, int blockingCallbacks, const char *NDArrayPort,
                             int NDArrayAddr, int maxBuffers, size_t maxMemory, int priority, int stackSize)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1, maxBuffers, maxMemory,
                     SORAN_INTERFACES, SORAN_INTERFACES, ASYN_MULTIDEVICE | ASYN_DESTRUCTIBLE, 1, priority, stackSize, 1),
      _processingTime(50, "SORAN Processing Time"), _timeBetweenCallbacks(50, "Time between plugin callbacks"),
      _changedImages(0), _imagesDeliveredNs(0), _imagesDeliveredOnce(false), _deliveredSizes{-1, -1, -1, -1, -1, -1},
      _framesFinished(0), _newestReceivedId(0), _receivedAny(false), _settingsGeneration(0), _captureEndsAsked(0),
      _captureEndsApplied(0), _captureUnderWay(false), _fileJobsQueued(0), _fileJobsDone(0),
      _engineCommandsWaiting(false), _fileThreadStop(false), _fileRunner(*this),
      _fileThread(_fileRunner, (std::string(portName) + "_Files").c_str(),
                  epicsThreadGetStackSize(epicsThreadStackMedium), epicsThreadPriorityLow),
      _fileThreadStarted(false), _testImageArray(SORAN_TEST_IMAGE_PIXELS, 0), _processFailures(0),
      _framePerfMeasure(nullptr)
{
    _processor.setProperties(&_properties);
    _refProcessor.setProperties(&_properties);

    {
        // asyn's port callback thread calls the parameter callbacks, under the port
        // lock, as soon as interruptAccept is set (for a port made after iocInit at
        // once): the parameters are created and given their start values under that
        // lock, so that it never walks a parameter list being appended to.
        epicsGuard<epicsMutex> engine(_engineMutex);
        epicsGuard<asynPortDriver> guard(*this);
        createSoranParams();
        setStringParam(NDPluginDriverPluginType, "NDPluginSORAN");
        setStringParam(NDDriverVersion, SORAN_VERSION);
        setStartValues();
        initOutputs();
    }

    // No frame reaches processCallbacks before start(), which NDSORANConfigure calls
    // once this constructor has returned.
    connectToArrayPort();

    _roiStatusCounterArray.assign(ROI_STATUS_COUNT, 0);
    _refROIStatusCounterArray.assign(ROI_STATUS_COUNT, 0);
    _pdxMatchCounterArray.assign(4, 0);
    _pdxRefusedArray.assign(4, 0);
    _pdxRefusedDelivered.assign(4, -1);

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
    _framePerfMeasure = makePerfMeasure("NDPluginSORAN", "Measures the plugin processing time");

    {
        std::lock_guard<std::mutex> guard(pluginsMutex());
        pluginsAlive().push_back(this);
    }
    std::fputs("SORAN Plugin constructor done.\n", stdout);
    std::fflush(stdout);
}

NDPluginSORAN::~NDPluginSORAN()
{
    {
        std::lock_guard<std::mutex> guard(pluginsMutex());
        std::vector<NDPluginSORAN *> &alive = pluginsAlive();
        alive.erase(std::remove(alive.begin(), alive.end(), this), alive.end());
    }
    // shutdownPortDriver has stopped the frame path and the file thread already (asyn
    // calls it before it deletes the port); what is left is idempotent.
    stopFileThread();
    stopReceivers();
    _background.reset();
}

asynStatus NDPluginSORAN::start()
{
    // The file thread first: file names written once the callbacks run find it.
    _fileThread.start();
    _fileThreadStarted = true;
    return NDPluginDriver::start();
}

void NDPluginSORAN::shutdownPortDriver()
{
    // Called once by asyn, with the port unlocked, before the port is deleted (at IOC
    // exit, or when a client shuts the port down). Afterwards no frame reaches
    // processCallbacks, no file is read or written, no receiver writes into a reader
    // and every frame this plugin held is back in its pool: the destructors can run.
    try {
        {
            epicsGuard<asynPortDriver> guard(*this);
            // No new frame: ENABLE_CALLBACKS 0 leaves the upstream port (the framework
            // drops the lock meanwhile, so that a delivery in progress can end) and
            // keeps the framework from registering there again when it makes new
            // callback threads.
            writeFrameworkInt(NDPluginDriverEnableCallbacks, 0);
            // Every queued frame is processed, then the callback threads are replaced
            // by idle ones once the analysis in flight has ended: the framework does
            // both when the queue size is written.
            int queueSize = 1;
            readParam(NDPluginDriverQueueSize, queueSize);
            writeFrameworkInt(NDPluginDriverQueueSize, queueSize);
        }
        // The file operation under way ends; the ones waiting are dropped.
        stopFileThread();
        epicsGuard<epicsMutex> engine(_engineMutex);
        epicsGuard<asynPortDriver> guard(*this);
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
        _fileJobs.clear();
        _background.reset();
    } catch (const std::exception &e) {
        errlogPrintf("NDPluginSORAN %s: ERROR: shutdown failed: %s\n", portName, e.what());
    }
    NDPluginDriver::shutdownPortDriver();
}

void NDPluginSORAN::stopFileThread()
{
    if (!_fileThreadStarted)
        return;
    {
        epicsGuard<asynPortDriver> guard(*this);
        _fileThreadStop = true;
    }
    _fileWork.signal();
    _fileThread.exitWait();
    _fileThreadStarted = false;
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
    // Longer than the other functions on purpose: one line per parameter, in the order
    // of the drvInfo list of NDPluginSORAN.h (the order asyn numbers them in), kept as
    // one list so that it reads line by line against that one.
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
    createParam(SORAN_ProcessFailCountString, asynParamInt64, &_processFailCount);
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
    createParam(SORAN_RoiStatusCounterString, asynParamInt64Array, &_roiStatusCounter);
    createParam(SORAN_RefROIStatusString, asynParamInt32, &_refROIStatus);
    createParam(SORAN_RefROIStatusCounterString, asynParamInt64Array, &_refROIStatusCounter);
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
    createParam(SORAN_PdxDamagedString, asynParamInt64, &_pdxDamaged);
    createParam(SORAN_PdxMatchCounterString, asynParamInt64Array, &_pdxMatchCounter);
    createParam(SORAN_PdxMaxAgeString, asynParamFloat64, &_pdxMaxAge);
    createParam(SORAN_FrameCounterString, asynParamInt32, &_frameCounter);
    createParam(SORAN_FileStatusString, asynParamInt32, &_fileStatus);
    createParam(SORAN_FileStatusMessageString, asynParamOctet, &_fileStatusMessage);
    createParam(SORAN_BackgroundSourceString, asynParamOctet, &_backgroundSource);
    createParam(SORAN_ReferenceSourceString, asynParamOctet, &_referenceSource);
    createParam(SORAN_PdxNotFiniteString, asynParamInt64, &_pdxNotFinite);
    createParam(SORAN_ImagePeriodString, asynParamFloat64, &_imagePeriod);
    createParam(SORAN_SettingsGenerationString, asynParamInt32, &_settingsGenerationParam);
    createParam(SORAN_PdxRefusedString, asynParamInt64Array, &_pdxRefused);
    createParam(SORAN_PdxBeyondBoundString, asynParamInt64, &_pdxBeyondBound);
    createParam(SORAN_LogLinesDroppedString, asynParamInt64, &_logLinesDropped);
    createParam(SORAN_LogLinesSuppressedString, asynParamInt64, &_logLinesSuppressed);
    createParam(SORAN_SaturationLevelString, asynParamInt32, &_saturationLevel);
    createParam(SORAN_SliceCentroidRowsString, asynParamFloat64Array, &_sliceCentroidRows);
    createParam(SORAN_SliceSpreadRowsString, asynParamFloat64Array, &_sliceSpreadRows);
    createParam(SORAN_RefCentroidRowsString, asynParamFloat64Array, &_refCentroidRows);
    createParam(SORAN_RefSpreadRowsString, asynParamFloat64Array, &_refSpreadRows);
    createParam(SORAN_EnergyLossRowsString, asynParamFloat64Array, &_energyLossRows);
    createParam(SORAN_PowerLossRowsString, asynParamFloat64Array, &_powerLossRows);
    createParam(SORAN_PowerSpreadRowsString, asynParamFloat64Array, &_powerSpreadRows);
    createParam(SORAN_PulseEnergyLossRowsString, asynParamFloat64, &_pulseEnergyLossRows);
    createParam(SORAN_PulseEnergySpreadRowsString, asynParamFloat64, &_pulseEnergySpreadRows);
    createParam(SORAN_SpreadConstantUsedRowsString, asynParamFloat64, &_spreadConstantUsedRows);
    createParam(SORAN_RefCentroidJitterRowsString, asynParamFloat64Array, &_refCentroidJitterRows);
    createParam(SORAN_RefROISliceCentroidRowsString, asynParamFloat64Array, &_refROISliceCentroidRows);
    createParam(SORAN_RefROISliceSpreadRowsString, asynParamFloat64Array, &_refROISliceSpreadRows);
}

void NDPluginSORAN::setStartValues()
{
    soran::applyStartValues(_properties);
    soran::applyStartValues(_frameInput.frame);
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
    publishEngineState();
    setIntegerParam(_frameCounter, _framesFinished);
    setIntegerParam(_settingsGenerationParam, _settingsGeneration);
    // Nothing read, written or captured yet: empty texts (a record without alarm).
    for (int text : {_fileStatusMessage, _backgroundSource, _referenceSource})
        setStringParam(text, "");
    setIntegerParam(_fileStatus, 0);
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

NDPluginSORAN::Background NDPluginSORAN::capturedBackground(NDArray *frame)
{
    // The frame goes back to its pool when the last holder (the engine, or a file
    // write under way) lets go.
    return Background(new soran::ImageView(soran::imageOf(*frame)), [frame](const soran::ImageView *view) {
        delete view;
        frame->release();
    });
}

void NDPluginSORAN::storeBackground(Background background, const std::string &source)
{
    // The reference was analysed against the background being replaced.
    _refProcessor.invalidateReference();
    _background = std::move(background);
    _changedImages |= imageBackground;
    setStringParam(_backgroundSource, source);
    // Every result was made against the background replaced.
    markOutputsStale(stagesOfResults);
}
