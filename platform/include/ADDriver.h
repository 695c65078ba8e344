/* The base of areaDetector camera drivers: the standard detector parameters. */
#ifndef SORAN_PLATFORM_ADDRIVER_H
#define SORAN_PLATFORM_ADDRIVER_H

#include <stddef.h>

#include "asynNDArrayDriver.h"

typedef enum { ADImageSingle, ADImageMultiple, ADImageContinuous } ADImageMode_t;

typedef enum {
    ADStatusIdle,
    ADStatusAcquire,
    ADStatusReadout,
    ADStatusCorrect,
    ADStatusSaving,
    ADStatusAborting,
    ADStatusError,
    ADStatusWaiting,
    ADStatusInitializing,
    ADStatusDisconnected,
    ADStatusAborted
} ADStatus_t;

typedef enum { ADTriggerInternal, ADTriggerExternal } ADTriggerMode_t;

typedef enum {
    ADFrameNormal,
    ADFrameBackground,
    ADFrameFlatField,
    ADFrameDoubleCorrelation
} ADFrameType_t;

/* drvInfo strings of the detector parameters, in creation order. */
#define ADManufacturerString "MANUFACTURER"          /* asynOctet, r/o: detector maker */
#define ADModelString "MODEL"                        /* asynOctet, r/o: detector model */
#define ADSerialNumberString "SERIAL_NUMBER"         /* asynOctet, r/o */
#define ADSDKVersionString "SDK_VERSION"             /* asynOctet, r/o */
#define ADFirmwareVersionString "FIRMWARE_VERSION"   /* asynOctet, r/o */
#define ADGainString "GAIN"                          /* asynFloat64, r/w */
#define ADBinXString "BIN_X"                         /* asynInt32, r/w: binning in x */
#define ADBinYString "BIN_Y"                         /* asynInt32, r/w: binning in y */
#define ADMinXString "MIN_X"                         /* asynInt32, r/w: first pixel in x */
#define ADMinYString "MIN_Y"                         /* asynInt32, r/w: first pixel in y */
#define ADSizeXString "SIZE_X"                       /* asynInt32, r/w: pixels read out in x */
#define ADSizeYString "SIZE_Y"                       /* asynInt32, r/w: pixels read out in y */
#define ADMaxSizeXString "MAX_SIZE_X"                /* asynInt32, r/o: sensor width */
#define ADMaxSizeYString "MAX_SIZE_Y"                /* asynInt32, r/o: sensor height */
#define ADReverseXString "REVERSE_X"                 /* asynInt32, r/w */
#define ADReverseYString "REVERSE_Y"                 /* asynInt32, r/w */
#define ADFrameTypeString "FRAME_TYPE"               /* asynInt32, r/w: ADFrameType_t */
#define ADImageModeString "IMAGE_MODE"               /* asynInt32, r/w: ADImageMode_t */
#define ADTriggerModeString "TRIGGER_MODE"           /* asynInt32, r/w: ADTriggerMode_t */
#define ADNumExposuresString "NEXPOSURES"            /* asynInt32, r/w: exposures per image */
#define ADNumExposuresCounterString "NEXPOSURES_COUNTER" /* asynInt32, r/o */
#define ADNumImagesString "NIMAGES"                  /* asynInt32, r/w: images per acquisition */
#define ADNumImagesCounterString "NIMAGES_COUNTER"   /* asynInt32, r/o: images of this acquisition */
#define ADAcquireTimeString "ACQ_TIME"               /* asynFloat64, r/w: exposure time, s */
#define ADAcquirePeriodString "ACQ_PERIOD"           /* asynFloat64, r/w: image period, s */
#define ADTimeRemainingString "TIME_REMAINING"       /* asynFloat64, r/o: s */
#define ADStatusString "STATUS"                      /* asynInt32, r/o: ADStatus_t */
#define ADAcquireString "ACQUIRE"                    /* asynInt32, r/w: 1 starts, 0 stops */
#define ADAcquireBusyString "ACQUIRE_BUSY"           /* asynInt32, r/o */
#define ADWaitForPluginsString "WAIT_FOR_PLUGINS"    /* asynInt32, r/w */
#define ADTemperatureString "TEMPERATURE"            /* asynFloat64, r/w: set point */
#define ADTemperatureActualString "TEMPERATURE_ACTUAL" /* asynFloat64, r/o */
#define ADStatusMessageString "STATUS_MESSAGE"       /* asynOctet, r/o */
#define ADReadStatusString "READ_STATUS"             /* asynInt32, r/w: asks for a status refresh */

/* Threads and locks: as asynPortDriver. The constructor gives ACQUIRE,
 * ACQUIRE_BUSY, NIMAGES_COUNTER, NEXPOSURES_COUNTER and TIME_REMAINING the value 0,
 * STATUS ADStatusIdle and STATUS_MESSAGE ""; the rest is the driver's to set. */
class ADDriver : public asynNDArrayDriver {
public:
    ADDriver(const char *portName, int maxAddr, int maxBuffers, size_t maxMemory,
             int interfaceMask, int interruptMask, int asynFlags, int autoConnect, int priority,
             int stackSize);
    virtual ~ADDriver();

protected:
    int ADManufacturer;
    int ADModel;
    int ADSerialNumber;
    int ADSDKVersion;
    int ADFirmwareVersion;
    int ADGain;
    int ADBinX;
    int ADBinY;
    int ADMinX;
    int ADMinY;
    int ADSizeX;
    int ADSizeY;
    int ADMaxSizeX;
    int ADMaxSizeY;
    int ADReverseX;
    int ADReverseY;
    int ADFrameType;
    int ADImageMode;
    int ADTriggerMode;
    int ADNumExposures;
    int ADNumExposuresCounter;
    int ADNumImages;
    int ADNumImagesCounter;
    int ADAcquireTime;
    int ADAcquirePeriod;
    int ADTimeRemaining;
    int ADStatus;
    int ADAcquire;
    int ADAcquireBusy;
    int ADWaitForPlugins;
    int ADTemperature;
    int ADTemperatureActual;
    int ADStatusMessage;
    int ADReadStatus;
};

#endif
