/*
 * Registers the standard detector parameters with the port and gives starting values to those that
 * describe an acquisition. The base class is constructed first because createParam and the setters
 * work on the parameter library it sets up. Each createParam call stores an index in a member, and
 * that index is the key for later reads and writes of the parameter, here and in derived drivers.
 */
#include "ADDriver.h"

ADDriver::ADDriver(const char *portName, int maxAddr, int maxBuffers, size_t maxMemory,
                   int interfaceMask, int interruptMask, int asynFlags, int autoConnect,
                   int priority, int stackSize)
    : asynNDArrayDriver(portName, maxAddr, maxBuffers, maxMemory, interfaceMask, interruptMask,
                        asynFlags, autoConnect, priority, stackSize)
{
    // The type given here fixes which setter fits the parameter: setStringParam for
    // asynParamOctet, setIntegerParam for asynParamInt32 and setDoubleParam for asynParamFloat64.
    createParam(ADManufacturerString, asynParamOctet, &ADManufacturer);
    createParam(ADModelString, asynParamOctet, &ADModel);
    createParam(ADSerialNumberString, asynParamOctet, &ADSerialNumber);
    createParam(ADSDKVersionString, asynParamOctet, &ADSDKVersion);
    createParam(ADFirmwareVersionString, asynParamOctet, &ADFirmwareVersion);
    createParam(ADGainString, asynParamFloat64, &ADGain);
    createParam(ADBinXString, asynParamInt32, &ADBinX);
    createParam(ADBinYString, asynParamInt32, &ADBinY);
    createParam(ADMinXString, asynParamInt32, &ADMinX);
    createParam(ADMinYString, asynParamInt32, &ADMinY);
    createParam(ADSizeXString, asynParamInt32, &ADSizeX);
    createParam(ADSizeYString, asynParamInt32, &ADSizeY);
    createParam(ADMaxSizeXString, asynParamInt32, &ADMaxSizeX);
    createParam(ADMaxSizeYString, asynParamInt32, &ADMaxSizeY);
    createParam(ADReverseXString, asynParamInt32, &ADReverseX);
    createParam(ADReverseYString, asynParamInt32, &ADReverseY);
    createParam(ADFrameTypeString, asynParamInt32, &ADFrameType);
    createParam(ADImageModeString, asynParamInt32, &ADImageMode);
    createParam(ADTriggerModeString, asynParamInt32, &ADTriggerMode);
    createParam(ADNumExposuresString, asynParamInt32, &ADNumExposures);
    createParam(ADNumExposuresCounterString, asynParamInt32, &ADNumExposuresCounter);
    createParam(ADNumImagesString, asynParamInt32, &ADNumImages);
    createParam(ADNumImagesCounterString, asynParamInt32, &ADNumImagesCounter);
    createParam(ADAcquireTimeString, asynParamFloat64, &ADAcquireTime);
    createParam(ADAcquirePeriodString, asynParamFloat64, &ADAcquirePeriod);
    createParam(ADTimeRemainingString, asynParamFloat64, &ADTimeRemaining);
    createParam(ADStatusString, asynParamInt32, &ADStatus);
    createParam(ADAcquireString, asynParamInt32, &ADAcquire);
    createParam(ADAcquireBusyString, asynParamInt32, &ADAcquireBusy);
    createParam(ADWaitForPluginsString, asynParamInt32, &ADWaitForPlugins);
    createParam(ADTemperatureString, asynParamFloat64, &ADTemperature);
    createParam(ADTemperatureActualString, asynParamFloat64, &ADTemperatureActual);
    createParam(ADStatusMessageString, asynParamOctet, &ADStatusMessage);
    createParam(ADReadStatusString, asynParamInt32, &ADReadStatus);

    // These calls must follow the createParam calls, which fill in the indexes used here. The port
    // starts out idle with its counters at zero; parameters not listed, such as the sizes and the
    // gain, get no value in this constructor.
    setIntegerParam(ADAcquire, 0);
    setIntegerParam(ADAcquireBusy, 0);
    setIntegerParam(ADNumImagesCounter, 0);
    setIntegerParam(ADNumExposuresCounter, 0);
    setDoubleParam(ADTimeRemaining, 0.0);
    setIntegerParam(ADStatus, ADStatusIdle);
    setStringParam(ADStatusMessage, "");
}

// Nothing to release here: the members filled by the constructor are plain integer indexes.
ADDriver::~ADDriver() = default;
