#ifndef SORAN_NDPLUGINSORAN_H
#define SORAN_NDPLUGINSORAN_H

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <NDPluginDriver.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsThread.h>
#include <epicsTypes.h>
#include <perfMeasure.h>

#include "ImageProcessor.h"
#include "NDSORANConfigure.h"
#include "AnalysisSettings.h"
#include "PDXData.h"
#include "PDXMCastReceiver.h"
#include "SORANFrameResults.h"
#include "TimeUtil.h"

/*
 * drvInfo strings of the plugin's parameters, in creation order (after the
 * framework's own). Directions: r/o is written by the plugin only, r/w is written by
 * records and read by the plugin, cmd is a one-shot command that the plugin resets to
 * 0 after the next frame. Times are in microseconds.
 *
 * Every r/w and cmd parameter has its start value from construction (the settings of
 * soran::settings() their start values, the switches and commands the values the frame
 * path pre-sets); a write outside a setting's range is refused and the setting keeps
 * its value. Results have no value until an analysis produces them, and only the frame
 * that produced a result publishes it: the ROI size, corners, profiles, saturation and
 * beam-finder figures a successful analysis; the energies (row energies, peaks, RMS)
 * an analysis that computed them (ENERGY_INPUT_STATUS 0); the comparison (difference,
 * energy profile, BUNCH_ENERGY) an analysis compared with a reference; the statuses
 * and counters every analysis.
 *
 * ROI status codes (ROI_ARRAY_STATUS, REFROI_STATUS, the positions of the counters):
 * 0 ok; 1 and 6 no beam found (1: the line scans found no bright line, or the image is
 * no 16-bit image; 6: the region holds no beam, or only its seed); 2 cut-out failed;
 * 3 slicing failed (ROI taller than 512 rows); 4 ROI narrower than the slice count;
 * 5 ROI of fewer than 2 rows; 7 background missing, of another size, or unusable.
 *
 * Lasing status codes (LASING_STATUS): 0 moments and powers computed; 1 not analysed
 * through the energies (nothing computed); 2 moments computed, no slice holds beam;
 * 3 moments computed, no analysed lasing-off reference; 4 moments computed, the
 * references were analysed with another calibration (analyse them again); 5 moments
 * computed, the reference covers none of the frame's slices. The moments (SLICE_*) are
 * published by an analysis that computed them (codes 0, 2 to 5; those of a frame
 * without beam are NaN), the powers, the reference at the frame's times and the pulse
 * figures by one of code 0; the reference's (REFROI_SLICE_*, REF_CENTROID_JITTER,
 * REF_ANALYSED, REF_REFUSED, REF_ARRIVAL_JITTER) by a PROCESS_REFERENCE that analysed it.
 */
/* Frame identity, timing statistics and failures */
#define SORAN_PulseIdString "PULSEID"                  /* asynInt32, r/o: low 17 bits of the frame's time-stamp ns */
#define SORAN_MaxProcTimeString "MAXTIME"              /* asynInt32, r/o: longest processing time */
#define SORAN_MinProcTimeString "MINTIME"              /* asynInt32, r/o: shortest processing time */
#define SORAN_AvgProcTimeString "AVGTIME"              /* asynInt32, r/o: average processing time */
#define SORAN_RstProcTimeString "RSTTIME"              /* asynInt32, r/w: >= 1 clears the processing times each frame */
#define SORAN_MaxCbTimeString "MAXCBTIME"              /* asynInt32, r/o: longest gap between frames */
#define SORAN_MinCbTimeString "MINCBTIME"              /* asynInt32, r/o: shortest gap between frames */
#define SORAN_AvgCbTimeString "AVGCBTIME"              /* asynInt32, r/o: average gap between frames */
#define SORAN_RstCbTimeString "RSTCBTIME"              /* asynInt32, r/w: >= 1 clears the gaps each frame */
#define SORAN_RateCbTimeString "RATECBTIME"            /* asynInt32, r/o: frames per second from the average gap */
#define SORAN_ProcessFailCountString "PROCESSFAILCOUNT" /* asynInt64, r/o: frame analyses that failed (status not 0) */
/* Frame analysis results and settings */
#define SORAN_RoiArrayDataString "ROI_ARRAY_DATA"           /* asynGenericPointer, r/o: reason of the ROI image (Int16 array clients) */
#define SORAN_RoiArrayDataFullString "ROI_ARRAY_DATA_FULL"  /* asynGenericPointer, r/o: reason of the full ROI image */
#define SORAN_RoiSize0String "ROI_ARRAY_SIZE0"              /* asynInt32, r/o: ROI width, after a successful analysis */
#define SORAN_RoiSize1String "ROI_ARRAY_SIZE1"              /* asynInt32, r/o: ROI height, after a successful analysis */
#define SORAN_RoiStatusString "ROI_ARRAY_STATUS"            /* asynInt32, r/o: ROI status code of the last analysis (codes above) */
#define SORAN_RoiSlicesString "ROI_ARRAY_SLICES"            /* asynInt32, r/w: slice count of both processors, 1 ... 512 (acts at once) */
#define SORAN_RoiProfileString "ROI_PROFILE"                /* asynInt32Array, r/o: total intensity per slice */
#define SORAN_RoiVerticalSliceString "ROI_VERTICAL_SLICE"   /* asynInt32, r/w: slice of the slice waveforms, below the slice count */
#define SORAN_RoiVerticalProfileString "ROI_VERTICAL_PROFILE" /* asynInt32Array, r/o: row intensities of the slice */
#define SORAN_RoiVerticalEnergyProfileString "ROI_VERTICAL_ENERGY_PROFILE" /* asynFloat64Array, r/o: row energies of the slice */
#define SORAN_RoiScanXString "ROI_SCAN_X"                   /* asynInt32, r/w: spacing of the sampled columns */
#define SORAN_RoiScanYString "ROI_SCAN_Y"                   /* asynInt32, r/w: spacing of the sampled rows */
/* Test image */
#define SORAN_TestFileNameString "TEST_FILE_NAME"           /* asynOctet, r/w: TIFF file read as test image (acts at once) */
#define SORAN_EnableTestFileString "ENABLE_TEST_FILE"       /* asynInt32, r/w: non-zero analyses the test image instead */
/* ROI corners, charge, energies */
#define SORAN_RoiTopLeftXString "ROI_TOP_LEFT_X"            /* asynInt32, r/o: ROI top-left x, after a successful analysis */
#define SORAN_RoiTopLeftYString "ROI_TOP_LEFT_Y"            /* asynInt32, r/o: ROI top-left y */
#define SORAN_RoiBottomRightXString "ROI_BOTTOM_RIGHT_X"    /* asynInt32, r/o: ROI bottom-right x */
#define SORAN_RoiBottomRightYString "ROI_BOTTOM_RIGHT_Y"    /* asynInt32, r/o: ROI bottom-right y */
#define SORAN_ChargeString "CHARGE"                         /* asynFloat64, r/w: bunch charge while USE_CHARGE is non-zero; finite */
#define SORAN_UseChargeString "USE_CHARGE"                  /* asynInt32, r/w: non-zero takes CHARGE, 0 the e-beam packets */
#define SORAN_StrengthParamString "STRENGTH_PARAM"          /* asynFloat64, r/w: calibration divisor of the energies; finite, not 0 */
#define SORAN_RoiEnergyString "ROI_ENERGY"                  /* asynFloat64Array, r/o: energy per slice */
#define SORAN_RoiEnergyCenterString "ROI_ENERGY_CENTER"     /* asynFloat64Array, r/o: peak row energy per slice */
#define SORAN_RoiEnergyCenterDiffString "ROI_ENERGY_CENTER_DIFF" /* asynFloat64Array, r/o: reference peak minus frame peak */
#define SORAN_RoiEnergyRMSString "ROI_ENERGY_RMS"           /* asynFloat64Array, r/o: RMS of the row energies per slice */
#define SORAN_RoiMaxWindowString "ROI_MAX_WINDOW"           /* asynInt32, r/w: reach of the seed-averaging square */
#define SORAN_RoiThresholdString "ROI_THRESHOLD"            /* asynInt32, r/w: threshold, percent of the seed's average */
#define SORAN_RoiExtraXString "ROI_EXTRA_X"                 /* asynInt32, r/w: margin left and right of the region */
#define SORAN_RoiExtraYString "ROI_EXTRA_Y"                 /* asynInt32, r/w: margin above and below the region */
#define SORAN_RoiMaxWidthString "ROI_MAX_WIDTH"             /* asynInt32, r/w: horizontal growth limit of the region */
#define SORAN_RoiMaxHeightString "ROI_MAX_HEIGHT"           /* asynInt32, r/w: vertical growth limit of the region */
#define SORAN_EnableAutoROIString "ENABLE_AUTO_ROI"         /* asynInt32, r/w: 1 analyses frames; non-zero publishes the times */
/* Background image */
#define SORAN_SaveBackgroundString "SAVE_BACKGROUND"        /* asynInt32, cmd: the next frame becomes the background */
#define SORAN_BackgroundLoadFileNameString "BACKGROUND_LOAD_FILE_NAME" /* asynOctet, r/w: TIFF file read as background (acts at once) */
#define SORAN_BackgroundSaveFileNameString "BACKGROUND_SAVE_FILE_NAME" /* asynOctet, r/w: TIFF file the background is written to (acts at once) */
/* Reference image */
#define SORAN_SaveReferenceString "SAVE_REFERENCE"          /* asynInt32, cmd: the next image becomes the reference */
#define SORAN_ReferenceLoadFileNameString "REFERENCE_LOAD_FILE_NAME" /* asynOctet, r/w: TIFF file read as reference (acts at once) */
#define SORAN_ReferenceSaveFileNameString "REFERENCE_SAVE_FILE_NAME" /* asynOctet, r/w: TIFF file the full ROI image is written to (acts at once) */
#define SORAN_BackgroundArrayDataString "BG_ARRAY_DATA"     /* asynGenericPointer, r/o: reason of the background image */
#define SORAN_BackgroundSize0String "BG_ARRAY_SIZE0"        /* asynInt32, r/o: background width, when delivered */
#define SORAN_BackgroundSize1String "BG_ARRAY_SIZE1"        /* asynInt32, r/o: background height, when delivered */
#define SORAN_ReferenceArrayDataString "REF_ARRAY_DATA"     /* asynGenericPointer, r/o: reason of the reference image */
#define SORAN_ReferenceSize0String "REF_ARRAY_SIZE0"        /* asynInt32, r/o: reference width (0: none) */
#define SORAN_ReferenceSize1String "REF_ARRAY_SIZE1"        /* asynInt32, r/o: reference height (0: none) */
#define SORAN_ProcessReferenceString "PROCESS_REFERENCE"    /* asynInt32, cmd: the next frame analyses the reference */
#define SORAN_RefROIArrayDataString "REFROI_ARRAY_DATA"     /* asynGenericPointer, r/o: reason of the reference's ROI image */
#define SORAN_RefROISize0String "REFROI_ARRAY_SIZE0"        /* asynInt32, r/o: reference ROI width (0: none) */
#define SORAN_RefROISize1String "REFROI_ARRAY_SIZE1"        /* asynInt32, r/o: reference ROI height (0: none) */
#define SORAN_RefROIProfileString "REFROI_PROFILE"          /* asynInt32Array, r/o: reference intensity per slice */
#define SORAN_RefROIVerticalProfileString "REFROI_VERTICAL_PROFILE" /* asynInt32Array, r/o: reference row intensities of the slice */
#define SORAN_RefROIVerticalEnergyProfileString "REFROI_VERTICAL_ENERGY_PROFILE" /* asynFloat64Array, r/o: reference row energies of the slice */
#define SORAN_RefROIEnergyString "REFROI_ENERGY"            /* asynFloat64Array, r/o: reference energy per slice */
#define SORAN_RefROIEnergyCenterString "REFROI_ENERGY_CENTER" /* asynFloat64Array, r/o: reference peak row energy per slice */
#define SORAN_RefROIEnergyRMSString "REFROI_ENERGY_RMS"     /* asynFloat64Array, r/o: reference RMS per slice */
/* Status codes, counters, profile, beam data */
#define SORAN_RoiStatusCounterString "ROI_STATUS_COUNTER"   /* asynInt64Array, r/o: frame analyses per ROI status code */
#define SORAN_RefROIStatusString "REFROI_STATUS"            /* asynInt32, r/o: ROI status code of the last reference analysis (codes above) */
#define SORAN_RefROIStatusCounterString "REFROI_STATUS_COUNTER" /* asynInt64Array, r/o: reference analyses per ROI status code */
#define SORAN_EnergyProfileStatusString "ENERGYPROFILE_STATUS" /* asynInt32, r/o: energy-profile status of the last analysis that computed energies */
#define SORAN_EnergyProfileString "ROI_ENERGY_PROFILE"      /* asynFloat64Array, r/o: energy profile per slice */
#define SORAN_EnableWaveformsString "ENABLE_WAVEFORMS"      /* asynInt32, r/w: non-zero publishes the waveforms */
#define SORAN_BunchEnergyString "BUNCH_ENERGY"              /* asynFloat64, r/o: sum of the energy profile, when a frame was compared */
#define SORAN_PdxGDETString "PDX_GDET"                      /* asynFloat64, r/o: mean pulse energy of the frame's gas-detector packet (PDX_GDET_MATCH) */
#define SORAN_PdxChargeString "PDX_CHARGE"                  /* asynFloat64, r/o: charge of the frame's e-beam packet (PDX_CHARGE_MATCH), while USE_CHARGE is 0 */
/* Beam finder, energy inputs, saturation and reference */
#define SORAN_RoiMinSNRString "ROI_MIN_SNR"                 /* asynFloat64, r/w: signal-to-noise ratio the beam must reach at the seed, 0 ... 10000 (0: no test) */
#define SORAN_EnergyInputStatusString "ENERGY_INPUT_STATUS" /* asynInt32, r/o: energy inputs of the last analysis: 0 ok, 1 no strength, 2 no charge (no energies) */
#define SORAN_SaturatedPixelsString "SATURATED_PIXELS"      /* asynInt32, r/o: pixels at 65535 in the ROI, after a successful analysis */
#define SORAN_SaturatedString "SATURATED"                   /* asynInt32, r/o: 1 when SATURATED_PIXELS is above 0, else 0 */
#define SORAN_RoiSNRString "ROI_SNR"                        /* asynFloat64, r/o: signal-to-noise ratio at the seed, after a successful analysis */
#define SORAN_RoiNoiseString "ROI_NOISE"                    /* asynFloat64, r/o: noise of frame minus background, rms counts, after a successful analysis */
#define SORAN_ReferenceValidString "REFERENCE_VALID"        /* asynInt32, r/o: 1 while there is a reference analysis to compare frames with, else 0 */
/* Lasing analysis: settings (energy calibration, references, energy-spread method) */
#define SORAN_EnergyPerRowString "ENERGY_PER_ROW"           /* asynFloat64, r/w: energy calibration, signed (> 0: energy grows with the row number); finite, 0: uncalibrated, energy outputs in rows, MeV/row */
#define SORAN_BeamEnergyString "BEAM_ENERGY"                /* asynFloat64, r/w: beam energy at ENERGY_REFERENCE_ROW, 0 ... 1e6, MeV */
#define SORAN_EnergyReferenceRowString "ENERGY_REFERENCE_ROW" /* asynFloat64, r/w: frame row at which the beam energy is, 0 ... 65535, rows */
#define SORAN_EnergyDirectionString "ENERGY_DIRECTION"      /* asynInt32, r/w: uncalibrated only: 1 energy grows with the row number, -1 towards row 0 */
#define SORAN_ReferenceCountString "REFERENCE_COUNT"        /* asynInt32, r/w: frames one SAVE_REFERENCE captures, 1 ... 32, frames */
#define SORAN_ReferenceStrategyString "REFERENCE_STRATEGY"  /* asynInt32, r/w: frames are compared with 0 the average of the references, 1 the best match */
#define SORAN_SpreadMatchString "SPREAD_MATCH"              /* asynInt32, r/w: 1 the energy-spread constant is matched to the energy-loss method, 0 it is SPREAD_CONSTANT */
#define SORAN_SpreadConstantString "SPREAD_CONSTANT"        /* asynFloat64, r/w: constant A of the energy-spread method, 0 ... 1e12 (0: none), GW/(MeV^2 kA^(2/3)) */
#define SORAN_ReferenceSetSaveFileNameString "REFERENCE_SET_SAVE_FILE_NAME" /* asynOctet, r/w: multi-page TIFF file the reference set in use is written to (acts at once) */
/* Lasing analysis: results of a frame. Energies are in MeV while ENERGY_CALIBRATED is 1,
 * in frame rows while it is 0 (powers then in rows x kA, pulse energies in rows x pC).
 * Per-slice waveforms hold the first ROI_ARRAY_SLICES entries, slice i at SLICE_TIME[i]. */
#define SORAN_LasingStatusString "LASING_STATUS"            /* asynInt32, r/o: lasing status of the last analysis (codes above) */
#define SORAN_EnergyCalibratedString "ENERGY_CALIBRATED"    /* asynInt32, r/o: 1 the energy outputs of the last moments are in MeV, 0 in rows */
#define SORAN_SliceTimeString "SLICE_TIME"                  /* asynFloat64Array, r/o: time of each slice's centre, the axis of the lasing waveforms, fs */
#define SORAN_SliceCentroidString "SLICE_CENTROID"          /* asynFloat64Array, r/o: energy centroid per slice (NaN without beam), MeV or rows */
#define SORAN_SliceSpreadString "SLICE_SPREAD"              /* asynFloat64Array, r/o: energy spread (rms) per slice, MeV or rows */
#define SORAN_SliceCurrentString "SLICE_CURRENT"            /* asynFloat64Array, r/o: current per slice, kA */
#define SORAN_RefCentroidString "REF_CENTROID"              /* asynFloat64Array, r/o: reference centroid at the frame's slice times, MeV or rows */
#define SORAN_RefSpreadString "REF_SPREAD"                  /* asynFloat64Array, r/o: reference spread at the frame's slice times, MeV or rows */
#define SORAN_RefCurrentString "REF_CURRENT"                /* asynFloat64Array, r/o: reference current at the frame's slice times (0 outside it), kA */
#define SORAN_EnergyLossString "ENERGY_LOSS"                /* asynFloat64Array, r/o: energy loss per slice, reference minus frame centroid, MeV or rows */
#define SORAN_PowerLossString "POWER_LOSS"                  /* asynFloat64Array, r/o: power of the energy-loss method per slice, GW or rows x kA */
#define SORAN_PowerSpreadString "POWER_SPREAD"              /* asynFloat64Array, r/o: power of the energy-spread method per slice, GW or rows x kA */
#define SORAN_PulseEnergyLossString "PULSE_ENERGY_LOSS"     /* asynFloat64, r/o: pulse energy of the energy-loss method, uJ or rows x pC */
#define SORAN_PulseEnergySpreadString "PULSE_ENERGY_SPREAD" /* asynFloat64, r/o: pulse energy of the energy-spread method, uJ or rows x pC */
#define SORAN_PulseFWHMString "PULSE_FWHM"                  /* asynFloat64, r/o: full width at half maximum of POWER_LOSS (NaN: none), fs */
#define SORAN_PulseRMSString "PULSE_RMS"                    /* asynFloat64, r/o: rms duration of POWER_LOSS, fs */
#define SORAN_TimeShiftString "TIME_SHIFT"                  /* asynFloat64, r/o: frame minus reference current centroid, by which the reference was moved, fs */
#define SORAN_SpreadConstantUsedString "SPREAD_CONSTANT_USED" /* asynFloat64, r/o: constant A the energy-spread method used (NaN: none), GW/(MeV^2 kA^(2/3)) */
#define SORAN_EnergyRatioString "ENERGY_RATIO"              /* asynFloat64, r/o: spread over loss pulse energy with SPREAD_CONSTANT (NaN without one) */
#define SORAN_PowerCorrelationString "POWER_CORRELATION"    /* asynFloat64, r/o: correlation of POWER_LOSS and POWER_SPREAD, -1 ... 1 */
#define SORAN_RefChoiceAgeString "REF_CHOICE_AGE"           /* asynInt32, r/o: best match: references taken after the one compared with (0: newest), -1 the average */
#define SORAN_RefChoiceDistanceString "REF_CHOICE_DISTANCE" /* asynFloat64, r/o: best match: rms current difference to the frame (NaN for the average), kA */
/* Lasing references */
#define SORAN_RefCaptureProgressString "REF_CAPTURE_PROGRESS" /* asynInt32, r/o: frames the reference capture has taken, frames */
#define SORAN_RefAnalysedString "REF_ANALYSED"              /* asynInt32, r/o: references the last PROCESS_REFERENCE analysed into the store, frames */
#define SORAN_RefRefusedString "REF_REFUSED"                /* asynInt32, r/o: references of the set it could not use (no beam), frames */
#define SORAN_RefArrivalJitterString "REF_ARRIVAL_JITTER"   /* asynFloat64, r/o: rms of the references' current centroids (NaN below 2), fs */
#define SORAN_RefCentroidJitterString "REF_CENTROID_JITTER" /* asynFloat64Array, r/o: rms of the references' aligned centroids per slice of their average (NaN: fewer than 2), MeV or rows */
#define SORAN_RefROISliceTimeString "REFROI_SLICE_TIME"     /* asynFloat64Array, r/o: reference: time of each slice's centre, fs */
#define SORAN_RefROISliceCentroidString "REFROI_SLICE_CENTROID" /* asynFloat64Array, r/o: reference: energy centroid per slice, MeV or rows */
#define SORAN_RefROISliceSpreadString "REFROI_SLICE_SPREAD" /* asynFloat64Array, r/o: reference: energy spread per slice, MeV or rows */
/* Beam data matched to the frame by pulse id. Match codes: 0 the frame's own packet; 1
 * the frame's packet came damaged, 2 none of the frame's pulse (both: the latest usable
 * packet's values), 3 no usable packet (values 0). */
#define SORAN_PdxChargeMatchString "PDX_CHARGE_MATCH"       /* asynInt32, r/o: match code of the e-beam packet of PDX_CHARGE (codes above) */
#define SORAN_PdxGDETMatchString "PDX_GDET_MATCH"           /* asynInt32, r/o: match code of the gas-detector packet of PDX_GDET (codes above) */
#define SORAN_PdxChargePulsesBehindString "PDX_CHARGE_PULSES_BEHIND" /* asynInt32, r/o: newest e-beam pulse id minus that of PDX_CHARGE's packet, pulses */
#define SORAN_PdxDamagedString "PDX_DAMAGED"                /* asynInt64, r/o: damaged packets received, e-beam and gas detector, packets */
#define SORAN_PdxMatchCounterString "PDX_MATCH_COUNTER"     /* asynInt64Array, r/o: e-beam lookups per match code (4 counters), frames */
/* Age of the beam data, and the end of a frame. PDX_CHARGE and PDX_GDET are NaN for a
 * frame that found no usable packet (match code 3) or only one received longer than
 * PDX_MAX_AGE ago; the match code still says which packet was found. */
#define SORAN_PdxMaxAgeString "PDX_MAX_AGE"                 /* asynFloat64, r/w: oldest beam-data packet a frame takes, by its time of reception, 0 ... 3600 (0: no limit), s */
#define SORAN_FrameCounterString "FRAME_COUNTER"            /* asynInt32, r/o: frames the plugin has finished, changed after every other result of the frame, frames (from 0 again after 2147483647) */
/* Files, captures and beam values not used. The counters are 64-bit: they never
 * overflow in the life of an IOC. */
#define SORAN_FileStatusString "FILE_STATUS"                /* asynInt32, r/o: the last file read or write of a file-name parameter: 0 done, 1 failed */
#define SORAN_FileStatusMessageString "FILE_STATUS_MESSAGE" /* asynOctet, r/o: what the last file read or write did, or why it failed */
#define SORAN_BackgroundSourceString "BACKGROUND_SOURCE"    /* asynOctet, r/o: where the stored background came from: the frame and time of its capture, or its file, and its size */
#define SORAN_ReferenceSourceString "REFERENCE_SOURCE"      /* asynOctet, r/o: where the reference came from: the frames and time of its capture, or its file, and its size */
#define SORAN_PdxNotFiniteString "PDX_NOT_FINITE"           /* asynInt64, r/o: packets not used because the charge or a pulse energy was not finite, e-beam and gas detector, packets */
/* What the frame path publishes for its clients */
#define SORAN_ImagePeriodString "IMAGE_PERIOD"              /* asynFloat64, r/w: shortest time between two publications of the image waveforms, 0 ... 3600 (0: every frame), s */
#define SORAN_SettingsGenerationString "SETTINGS_GENERATION" /* asynInt32, r/o: generation of the settings the frame was analysed with (each accepted setting write is one more), from 0 again after 2147483647 */
/* Beam data refused and console lines lost (64-bit counters) */
#define SORAN_PdxRefusedString "PDX_REFUSED"                /* asynInt64Array, r/o: datagrams refused, not decoded, e-beam and gas detector: [0] short, [1] long, [2] empty, [3] header not the group's, datagrams */
#define SORAN_PdxBeyondBoundString "PDX_BEYOND_BOUND"       /* asynInt64, r/o: packets not used because the charge or a pulse energy was beyond its physical bound, e-beam and gas detector, packets */
#define SORAN_LogLinesDroppedString "LOG_LINES_DROPPED"     /* asynInt64, r/o: console lines dropped because the console did not keep up (the whole IOC), lines */
#define SORAN_LogLinesSuppressedString "LOG_LINES_SUPPRESSED" /* asynInt64, r/o: error and warning lines held back by the limit per message (the whole IOC), lines */
/* Saturation, and the records of fixed units. The energy outputs of the moments and
 * powers come in two sets: the calibrated one (the parameters above, in MeV, GW, uJ)
 * while ENERGY_PER_ROW is set, the one in rows (below) while it is 0; the set not in use
 * is INVALID (DISABLE) with the values it last had. */
#define SORAN_SaturationLevelString "SATURATION_LEVEL"      /* asynInt32, r/w: raw pixel value at and above which a pixel counts as saturated, 1 ... 65535 (the camera's full scale), counts */
#define SORAN_SliceCentroidRowsString "SLICE_CENTROID_ROWS" /* asynFloat64Array, r/o: SLICE_CENTROID while uncalibrated, rows */
#define SORAN_SliceSpreadRowsString "SLICE_SPREAD_ROWS"     /* asynFloat64Array, r/o: SLICE_SPREAD while uncalibrated, rows */
#define SORAN_RefCentroidRowsString "REF_CENTROID_ROWS"     /* asynFloat64Array, r/o: REF_CENTROID while uncalibrated, rows */
#define SORAN_RefSpreadRowsString "REF_SPREAD_ROWS"         /* asynFloat64Array, r/o: REF_SPREAD while uncalibrated, rows */
#define SORAN_EnergyLossRowsString "ENERGY_LOSS_ROWS"       /* asynFloat64Array, r/o: ENERGY_LOSS while uncalibrated, rows */
#define SORAN_PowerLossRowsString "POWER_LOSS_ROWS"         /* asynFloat64Array, r/o: POWER_LOSS while uncalibrated, rows x kA */
#define SORAN_PowerSpreadRowsString "POWER_SPREAD_ROWS"     /* asynFloat64Array, r/o: POWER_SPREAD while uncalibrated, rows x kA */
#define SORAN_PulseEnergyLossRowsString "PULSE_ENERGY_LOSS_ROWS" /* asynFloat64, r/o: PULSE_ENERGY_LOSS while uncalibrated, rows x pC */
#define SORAN_PulseEnergySpreadRowsString "PULSE_ENERGY_SPREAD_ROWS" /* asynFloat64, r/o: PULSE_ENERGY_SPREAD while uncalibrated, rows x pC */
#define SORAN_SpreadConstantUsedRowsString "SPREAD_CONSTANT_USED_ROWS" /* asynFloat64, r/o: SPREAD_CONSTANT_USED while uncalibrated, kA^(1/3) / rows */
#define SORAN_RefCentroidJitterRowsString "REF_CENTROID_JITTER_ROWS" /* asynFloat64Array, r/o: REF_CENTROID_JITTER of references analysed uncalibrated, rows */
#define SORAN_RefROISliceCentroidRowsString "REFROI_SLICE_CENTROID_ROWS" /* asynFloat64Array, r/o: REFROI_SLICE_CENTROID analysed uncalibrated, rows */
#define SORAN_RefROISliceSpreadRowsString "REFROI_SLICE_SPREAD_ROWS" /* asynFloat64Array, r/o: REFROI_SLICE_SPREAD analysed uncalibrated, rows */

/* Longest frame queue of a plugin, at creation and when QUEUE_SIZE is written: the
 * framework allocates the queue whole and cannot go on when that fails. */
const int SORAN_MAX_QUEUE_SIZE = 10000;

/* Pixels of the test-image buffer: the largest test image that can be used. */
const size_t SORAN_TEST_IMAGE_PIXELS = 4000000;

/* File operations that may wait for the file thread at a time; a file-name write
 * beyond them is refused. */
const size_t SORAN_MAX_FILE_JOBS = 16;

/*
 * The areaDetector plugin that analyses the streaked beam images of one camera.
 *
 * Sources: NDPluginSORAN.cpp construction, the parameters and their start values, the
 * stored background, shutdown and destruction; NDPluginSORANFrame.cpp the frame path
 * (processCallbacks and its steps, the analyses, the beam data of a frame);
 * NDPluginSORANPublish.cpp the scalars, waveforms and images it publishes;
 * NDPluginSORANWrite.cpp the operator writes and refused settings;
 * NDPluginSORANFiles.cpp the file thread (the file reads and writes the file-name
 * parameters ask for, and the hand-over of what was read); NDPluginSORANShell.cpp the
 * IOC shell commands and their registration (NDSORANConfigure, xLogLevel and xll, the
 * PDX commands, and soranFileFolder: the one folder every file name a file-name
 * parameter takes is confined to, FileFolder.h).
 *
 * Threads, and what each one owns:
 *  - The engine (both processors, the tuning record, the stored background, the test
 *    image, the frame path's counters, timers and images not yet delivered) belongs to
 *    whoever holds _engineMutex, and only the two threads below take it.
 *  - The frame thread: the plugin's callback thread (MaxThreads is 1), or the upstream
 *    driver's thread while BlockingCallbacks is 1. processCallbacks gives back the port
 *    lock the framework calls it with and analyses holding _engineMutex alone. It takes
 *    the port lock twice per frame, for a moment each: to take the frame's input (the
 *    settings snapshot, the one-shot commands, the slice count) and to publish the
 *    frame's scalars and pass the frame on. Waveforms and images go to their clients in
 *    between, without the port lock.
 *  - The file thread ("PORT_Files", this plugin's own): reads and writes the files that
 *    the file-name parameters name, holding no lock, and hands what it read to the
 *    engine under _engineMutex, between two frames. When a frame held the engine as a
 *    write came and no other frame follows, it also applies the slice count and the end
 *    of a capture that the write asked for.
 *  - Writers (writeInt32, writeFloat64, writeOctet: the CA server's, asyn's or the
 *    shell's thread) and driverCallback (the upstream driver's thread) hold the port
 *    lock and never wait for _engineMutex: they store values, refuse what is out of
 *    range, and queue one-shot commands and file operations. A new slice count or the
 *    end of a capture they apply themselves only when the engine is free at once
 *    (tryLock), else they leave it to the engine's next holder. None of them waits for
 *    an analysis or a file.
 *  - The two PDX receiver threads write only their readers, under each reader's mutex.
 * Lock order: _engineMutex before the port lock. Each member below says what guards it;
 * "both" means written with both held, so that either one suffices to read it.
 *
 * Life: NDSORANConfigure constructs the plugin on the heap and then calls start(),
 * which starts the file thread and then the callback threads; no frame reaches
 * processCallbacks before. A constructor that fails (a receiver that cannot be set up)
 * stops the receiver it already started before the readers go, and leaves its port
 * defunct. The port is destructible: it ends through asyn's shutdown
 * (pasynManager->shutdownPort, or asyn at IOC exit), never by delete.
 * shutdownPortDriver leaves the upstream port, lets the queued frames and the analysis
 * in flight through, replaces the callback threads by idle ones, stops the file thread
 * after the file operation under way, stops both receivers and gives back every frame
 * it holds (the stored background, the framework's last input and output) to its
 * upstream pool, so the upstream port must still exist then; asyn deletes the object
 * afterwards.
 */
class NDPluginSORAN : public NDPluginDriver {
public:
    /* Throws std::exception (naming the multicast group and the cause) when a PDX
     * receiver cannot be set up. */
    NDPluginSORAN(const char *portName, int queueSize, int blockingCallbacks, const char *NDArrayPort,
                  int NDArrayAddr, int maxBuffers, size_t maxMemory, int priority, int stackSize);
    virtual ~NDPluginSORAN();
    NDPluginSORAN(const NDPluginSORAN &) = delete;
    NDPluginSORAN &operator=(const NDPluginSORAN &) = delete;

    /* Starts the file thread, then the framework's callback threads. */
    virtual asynStatus start() override;
    /* Operator writes; port lock held. A setting outside its range (soran::checkSetting)
     * is refused: asynError, the refusal text in the request's error message and in the
     * log (flagPlugin, dpError), and the setting and its parameter keep their value. A
     * file name is checked here (refused names fail the write) and its file read or
     * written by the file thread: FILE_STATUS reads 2 (busy) until every file operation
     * asked for is done, then says how the last one went. */
    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    virtual asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    virtual asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t nChars,
                                  size_t *nActual) override;
    /* The per-frame path; the frame thread, called with the port lock held, which it
     * gives back while it analyses. */
    virtual void processCallbacks(NDArray *pArray) override;
    /* Every frame of the upstream port as it arrives, before the framework queues it
     * (the upstream driver's thread): notes its unique id for the captures, then hands
     * it to the framework. */
    virtual void driverCallback(asynUser *pasynUser, void *genericPointer) override;
    /* Stops the frame path, the file thread and the receivers before asyn deletes the
     * port. */
    virtual void shutdownPortDriver() override;
    /* NDAttributesFile and NDAttributesMacros: reads the attributes of the frames passed
     * on, as the plugin's other files are read (AttributesFile.h): the name confined to
     * the file folder, a regular file of at most 256 kB opened without blocking; inline
     * <Attributes> text only while names are not confined. Anything refused keeps the
     * attributes in force and puts their file name and macros back, with the cause in
     * FILE_STATUS_MESSAGE and ND_ATTRIBUTES_STATUS. Port lock held. */
    virtual asynStatus readNDAttributesFile() override;

    /* The per-frame outputs a results listener gets (SORANFrameResults.h), in the order
     * it gets them: the name and kind of each, no value. The same from construction on;
     * any thread. */
    std::vector<soran::FrameResult> resultsLayout() const;
    /* Adds a listener of every finished frame's results, from the next frame on. Takes
     * the engine (waits for the frame under analysis, if any): the IOC shell's thread,
     * never a framework thread. */
    void addResultsListener(std::shared_ptr<soran::FrameResultsListener> listener);
    /* Calls use with the SORAN plugin of asyn port portName, while it cannot go; false
     * where no SORAN plugin has that port. Found among the plugins made (a port of
     * another kind is never taken for one). Any thread but the plugin's own. */
    static bool withPlugin(const char *portName, const std::function<void(NDPluginSORAN &)> &use);

protected:
    void printImageInfo(NDArray *pArray);

private:
    /* 64-bit counters of a waveform (counts never overflow in an IOC's life). */
    typedef std::vector<epicsInt64> Counters;
    /* The stored background: a frame captured from the pipeline (reserved in its pool,
     * given back when its last holder lets go) or an image read from a file. Never
     * changed once stored: a file write may hold it while frames go on. */
    typedef std::shared_ptr<const soran::ImageView> Background;

    /* A capture of the background or of the reference: asked for by its command, it
     * takes the first frame acquired after the command, which is the first with a
     * unique id above the newest one received when the command came. Port lock. */
    struct PendingCapture {
        bool waiting = false;    /* the command came and no frame after it arrived yet */
        epicsInt64 afterId = 0;  /* the newest unique id received when it came */
    };
    /* The one-shot commands. Each write of one counts its sequence number, so that a
     * frame clears only the command it read (one written during its analysis stays),
     * and notes the file operations asked for before it, which it waits for. Port lock. */
    enum OneShotCommand { shotSaveBackground, shotSaveReference, shotProcessReference, ONE_SHOT_COUNT };
    struct OneShot {
        epicsUInt32 sequence = 0; /* writes of a non-zero value so far (wrap-around intended) */
        epicsUInt64 afterFiles = 0; /* file operations queued when it was last written */
    };
    /* What an analysis by either processor produced on this frame: the frame
     * processor's (ENABLE_AUTO_ROI) or the reference processor's (PROCESS_REFERENCE,
     * which compares with nothing and computes no powers). */
    struct Analysis {
        bool analysed = false;  /* the processor analysed this frame (or its reference set) */
        bool succeeded = false; /* ... and found the ROI (of the newest reference) */
        bool energies = false;  /* ... and computed the energies */
        bool compared = false;  /* ... and compared them with a reference */
        bool moments = false;   /* ... and computed the slice moments */
        bool power = false;     /* ... and the power profiles against the lasing references */
    };
    /* The frame's input, taken under the port lock at its start: the settings snapshot
     * and everything else the frame reads of the parameters. */
    struct FrameInput {
        soran::AnalysisSettings settings; /* the tuning fields, from the settings table */
        soran::FrameSettings frame;       /* the rows without a tuning field, from it too */
        epicsInt32 generation = 0;        /* SETTINGS_GENERATION of the snapshot */
        int waveforms = 1, autoROI = 1, useTestImage = 0, useCharge = 0, arrayCallbacks = 0;
        int resetCallbackTimes = 0, resetProcessingTimes = 0;
        /* The one-shot commands this frame carries out, after the capture rules; the
         * sequence numbers it read; whether commands wait for a later frame (a capture
         * for a frame acquired after its command, any of them for file operations). */
        bool shot[ONE_SHOT_COUNT] = {false, false, false};
        epicsUInt32 sequence[ONE_SHOT_COUNT] = {0, 0, 0};
        bool commandsWait = false;
        bool cancelCapture = false; /* a SAVE_REFERENCE 0 ended the capture under way */
    };
    /* The one action a frame runs, and what it produced. */
    struct FrameAction {
        Analysis frame;     /* the frame processor's analysis */
        Analysis reference; /* the reference processor's (PROCESS_REFERENCE) */
        bool backgroundStored = false; /* SAVE_BACKGROUND took this frame */
        bool backgroundRefused = false; /* ... or could not reserve it */
        bool captured = false;          /* SAVE_REFERENCE ran */
        bool command = false;           /* a one-shot command ran instead of the analysis */
        ReferenceCaptureProgress progress; /* ... and where its capture stands */
        std::string referenceSource;    /* ... and REFERENCE_SOURCE when it took the frame */
    };
    /*
     * The rule for the per-frame outputs (NDPluginSORANOutputs.cpp): each output belongs
     * to the stage of the analysis that produces it. A frame of the rule (one analysed,
     * or one with ENABLE_AUTO_ROI off) puts every output it did not produce into
     * INVALID (UDF), keeping its value; one it produced is without alarm, or for the
     * energy and lasing results MINOR or MAJOR (HWLIMIT) with saturated pixels in the
     * ROI. Frames of a one-shot command (captures, PROCESS_REFERENCE) change nothing:
     * the command's own effect does (a new background makes every result stale, a new
     * reference the comparison and the powers, a new slice count the per-slice results),
     * at once. Of the two sets of fixed units the one not in use is INVALID (DISABLE).
     * Reference results, counters and sources are no per-frame outputs; the reference's
     * energy waveforms keep the rule of units only. Engine held; scalars' alarms also
     * under the port lock.
     */
    enum OutputStage : unsigned {
        stageStatus = 1u << 0,    /* ENERGYPROFILE_, ENERGY_INPUT_, LASING_STATUS: every frame of the rule */
        stageAnalysed = 1u << 1,  /* every analysed frame: ROI_ARRAY_STATUS, the saturation count */
        stageSeed = 1u << 2,      /* the seed judged: ROI_SNR, ROI_NOISE */
        stageROI = 1u << 3,       /* the ROI found and cut out */
        stageEnergies = 1u << 4,  /* the energies computed */
        stageCompared = 1u << 5,  /* compared with the reference */
        stageMoments = 1u << 6,   /* the slice moments */
        stagePower = 1u << 7,     /* the power profiles */
        stageReference = 1u << 8, /* the reference's moments (units only) */
        stagesOfFrames = 0xFFu,
        stagesOfResults = stageSeed | stageROI | stageEnergies | stageCompared | stageMoments | stagePower,
        stagesOfSlices = stageEnergies | stageCompared | stageMoments | stagePower,
        stagesOfReference = stageCompared | stagePower,
    };
    enum class OutputKind : unsigned char { scalar, array, image };
    enum class OutputUnit : unsigned char { none, calibrated, rows };
    struct OutputAlarm {
        int status = 0, severity = 0; /* menuAlarmStat, menuAlarmSevr */
        bool operator==(const OutputAlarm &o) const { return status == o.status && severity == o.severity; }
        bool operator!=(const OutputAlarm &o) const { return !(*this == o); }
    };
    struct Output {
        int param = -1;
        int twin = -1; /* the other unit's output (an index into _outputs), or -1 */
        unsigned stage = 0;
        OutputKind kind = OutputKind::scalar;
        OutputUnit unit = OutputUnit::none;
        bool intensity = false; /* an energy or lasing result: marked by saturation */
        OutputAlarm posted;     /* the alarm clients have */
        bool delivered = false; /* delivered by the frame being published */
        /* A scalar's value (number for a Float64 parameter, integer for an Int32 one),
         * whether it has one, and whether the frame being published staged it. */
        bool floating = false;
        double number = 0.0;
        epicsInt32 integer = 0;
        bool known = false, staged = false;
        /* An array's values last delivered, posted again with a new alarm. */
        std::vector<double> doubles;
        std::vector<epicsInt32> ints;
    };
    /* What the frame being published produced, and what went stale. */
    struct FrameOutputs {
        bool applies = false; /* a frame of the rule */
        bool waveforms = false;
        unsigned produced = 0, stale = 0;
        OutputAlarm saturation; /* of the intensity outputs produced */
    };
    /* The pulse id of a frame and the beam data matched to it. */
    struct FrameBeamData {
        epicsInt32 pulseId = 0;
        double charge = 0.0;      /* the charge the energies take (NaN: none) */
        bool ebeamLooked = false; /* the e-beam history was looked up (USE_CHARGE 0) */
        int chargeMatch = 0;
        epicsInt32 pulsesBehind = 0;
        double gdet = 0.0;
        int gdetMatch = 0;
        epicsInt64 damaged = 0, notFinite = 0, beyondBound = 0;
    };
    /* The parameters of the waveforms one processor publishes: the frame processor's
     * (ROI_*) or the reference processor's (REFROI_*; no comparison waveforms, -1). */
    struct ProcessorWaveforms {
        ImageProcessor &processor;
        const Counters &statusCounts;
        int statusCounter;
        int profile;
        int sliceProfile;
        int sliceEnergy;
        int energy;
        int energyCenter;
        int energyRMS;
        int energyCenterDiff;
        int energyProfile;
    };
    /* A file operation of a file-name parameter, for the file thread: the parameter, the
     * name as written and the path it resolved to, and for a background written the
     * background stored when the write came. Port lock while queued. */
    struct FileJob {
        int function = -1;
        std::string given;
        std::string path;
        Background background;
    };
    /* Runs the file thread. */
    class FileThread : public epicsThreadRunable {
    public:
        explicit FileThread(NDPluginSORAN &plugin) : _plugin(plugin) {}
        void run() override { _plugin.runFileThread(); }

    private:
        NDPluginSORAN &_plugin;
    };

    /* ---- The frame path (NDPluginSORANFrame.cpp) ---- */
    /* One frame, processCallbacks' steps in order; the frame thread, _engineMutex held,
     * the port lock not. Takes the port lock at the end and keeps it (locked says so). */
    void processFrame(NDArray *pArray, bool &locked);
    /* The frame's input: the framework's bookkeeping of the frame, the settings
     * snapshot, the one-shot commands by the capture and file rules, and the engine
     * commands applied. Both locks held. */
    void takeFrameInput(NDArray *pArray, FrameInput &in);
    /* The slice count and the end of a capture that writes asked for, applied to the
     * processors; true when the slice count changed. Both locks held. */
    bool applyEngineCommands(bool &captureEnded);
    /* The image this frame analyses: the test image (its pixels restored from the
     * file's) while ENABLE_TEST_FILE is non-zero, else the camera frame. */
    NDArray *selectImage(NDArray *pArray, const FrameInput &in);
    /* The frame's pulse id and the beam data matched to it; gives the frame processor
     * its charge. */
    FrameBeamData readBeamData(NDArray *pArray, const FrameInput &in);
    /* Runs at most one of: capture of the background, a reference capture, the
     * reference analysis, the frame analysis (in this order of priority). */
    FrameAction runAction(NDArray *pArray, NDArray *image, const FrameInput &in, double charge);
    Analysis analyseFrame(NDArray *image);
    Analysis analyseReference(double charge);
    /* One frame of a reference capture (SAVE_REFERENCE), into the action. */
    void captureReferenceFrame(NDArray *pArray, NDArray *image, FrameAction &action);
    /* With ArrayCallbacks on, the camera frame analysed: a frame of the pool for the
     * copy the plugins behind receive, which the analysis's column scan fills as it
     * reads the frame (copyForDownstream completes it where no scan did); null
     * otherwise, or when the pool has no frame to give (the framework copies then).
     * No lock needed (the pool has its own). */
    NDArray *startDownstreamCopy(NDArray *pArray, NDArray *image, const FrameInput &in);
    /* The copy of the image for the plugins behind (ArrayCallbacks on: the test image
     * in use, or the camera frame copied into started), made outside the port lock;
     * null when the framework is to copy the camera frame, or nothing goes on. */
    NDArray *copyForDownstream(NDArray *pArray, NDArray *image, const FrameInput &in, NDArray *started,
                               bool &passNothing);
    /* Ends the frame for the plugins behind this one; port lock held. */
    void passDownstream(NDArray *pArray, NDArray *copy, bool passNothing);
    /* Resets the one-shot commands this frame carried out, unless written again
     * meanwhile (SAVE_REFERENCE stays set while a capture is under way, all stay while
     * commands wait for a later frame). Port lock held. */
    void clearOneShots(const FrameInput &in, const FrameAction &action);
    /* The charge of this frame: CHARGE while USE_CHARGE is non-zero, else that of the
     * e-beam packet of the frame's pulse (the latest usable one, flagged, when that one
     * has not come or came damaged); NaN, which computes no energies, when there is no
     * usable packet or the one found is older than PDX_MAX_AGE. */
    void beamDataOfFrame(epicsUInt32 pulseId, const FrameInput &in, FrameBeamData &beam);
    /* The values of a packet found for the frame, or NaN when none was usable or it
     * was received longer than PDX_MAX_AGE ago (seconds, 0: no limit) before now
     * (epicsMonotonicGet). */
    static double beamValue(const BeamForFrame &found, double value, double maxAge, epicsUInt64 now);
    /* Notes that a capture command came: it waits for a frame acquired after now. Port lock. */
    void armCapture(PendingCapture &capture);
    /* Whether frame pArray may be taken by the capture (acquired after its command). Port lock. */
    bool captureMayTake(PendingCapture &capture, const NDArray *pArray);
    /* A short description of a capture or file for BACKGROUND_SOURCE and REFERENCE_SOURCE. */
    static std::string describeCapture(const char *what, const NDArray *frame, size_t width, size_t height);

    /* ---- Publication (NDPluginSORANPublish.cpp) ---- */
    /* The frame's scalars, statuses and counters; port lock held (and _engineMutex). */
    void publishFrame(const FrameInput &in, const FrameBeamData &beam, const FrameAction &action);
    void publishBeamData(const FrameInput &in, const FrameBeamData &beam);
    /* The frame's parameters that are no per-frame output, then the outputs staged. */
    void publishAnalysis(const FrameAction &action);
    /* The frame's scalar outputs (statuses, saturation, the seed's figures, the ROI, the
     * comparison, the lasing results), staged into the outputs table: engine held, no
     * port lock (their values are what the frame's pvAccess update carries). */
    void stageFrameResults(const FrameAction &action);
    void stageROIResults();
    void stageLasingResults(const Analysis &analysis);
    /* After a new slice count: the comparison of the last frame was made with the old
     * slices; its outputs are NaN (records INVALID), one per new slice. Both locks. */
    void publishSlicesChanged();
    /* The outputs and their rule (see OutputStage). initOutputs builds the table and
     * gives the scalar results their first value, NaN or nothing, INVALID (UDF).
     * frameOutputs says what the frame produced (and notes the units of its moments);
     * wantedAlarm the alarm an output takes for it; unitParam the parameter of the unit
     * in use for an output of the calibrated set. The frame's arrays take their alarm
     * as deliverArray hands them over; repostOutputs delivers again, with their new
     * alarm, the arrays that did not come with the frame; updateImageAlarms flags the
     * images whose alarm changed for deliverImages; applyScalarAlarms (port lock) sets
     * the scalars' alarms.
     * markOutputsStale applies the rule at once for a command's effect on stages (port
     * lock and engine held). */
    void initOutputs();
    FrameOutputs frameOutputs(const FrameInput &in, const FrameAction &action);
    OutputAlarm wantedAlarm(const Output &output, const FrameOutputs &frame) const;
    Output *outputOf(int param);
    int unitParam(int calibratedParam) const;
    void repostOutputs(const FrameOutputs &frame, const epicsTimeStamp &stamp);
    void updateImageAlarms(const FrameOutputs &frame);
    void applyScalarAlarms(const FrameOutputs &frame);
    /* Stages the value of a scalar output for the frame (engine); applyScalarOutputs
     * writes the staged values into their parameters and sets the scalars' alarms for
     * _frameOutputs (port lock and engine). */
    void stage(int param, double value);
    void stage(int param, epicsInt32 value);
    void applyScalarOutputs();
    void markOutputsStale(unsigned stages);
    /* The frame's results to the results listeners (engine held, no port lock): the
     * outputs table as the frame left it, with the alarms of the rule. */
    void tellResultsListeners(NDArray *pArray, const FrameInput &in, const FrameBeamData &beam,
                              const FrameAction &action);
    /* The alarm of an image reason (the ROI images follow the rule, the others none). */
    OutputAlarm imageAlarm(int reason) const;
    /* What the engine holds that writes and clients see: REFERENCE_VALID, the capture
     * under way, the background and reference sources. Both locks. */
    void publishEngineState();
    /* Counts an analysis under its ROI status code (engine) ... */
    void countStatus(Counters &counts, int status);
    /* Writes the longest, shortest and average time of a measurement. */
    void publishTimes(TimeAverage &times, int maxParam, int minParam, int avgParam);
    /* Writes a floating-point result. asyn takes a NaN written over a NaN for a change
     * and would call it back again; here it is none. Port lock held. */
    void setResult(int index, double value);
    /* Counts a finished frame into FRAME_COUNTER and calls the parameter callbacks:
     * FRAME_COUNTER changes last. Port lock held. */
    void endFrame();
    /* The waveforms the frame's action produced (and the beam-data counters when the
     * e-beam history was looked up), to their clients without the port lock; only while
     * waveforms are on. _engineMutex held. */
    void deliverFrameWaveforms(NDArray *pArray, const FrameInput &in, const FrameAction &action, bool ebeamLooked);
    /* Delivers the waveforms of one processor that the analysis produced (none without
     * one). */
    void deliverWaveforms(const ProcessorWaveforms &waveforms, const Analysis &analysis, int slice,
                          const epicsTimeStamp &stamp);
    ProcessorWaveforms frameWaveforms();
    ProcessorWaveforms referenceWaveforms();
    /* Delivers the lasing waveforms of the frame's analysis: the moments, and the
     * powers when it computed them; the first getROISlices() entries of each. */
    void deliverLasingWaveforms(const Analysis &analysis, const epicsTimeStamp &stamp);
    /* Delivers a processor's slice times, centroids, spreads and (current >= 0)
     * currents; returns the number of slices delivered. */
    size_t deliverSliceMoments(const ImageProcessor &processor, int time, int centroid, int spread, int current,
                               const epicsTimeStamp &stamp);
    /* Delivers the reference's lasing waveforms (after analyseReference computed them). */
    void deliverReferenceLasingWaveforms(const epicsTimeStamp &stamp);
    /* Array callbacks of a whole vector, or of its first count values, to the clients
     * of parameter reason: without the port lock (the values are the engine's, stable
     * while _engineMutex is held), stamped with stamp. */
    void deliverArray(const std::vector<epicsInt32> &values, int reason, const epicsTimeStamp &stamp);
    void deliverArray(const Counters &values, int reason, const epicsTimeStamp &stamp);
    void deliverArray(const std::vector<double> &values, size_t count, int reason, const epicsTimeStamp &stamp);
    /* Hands the images that changed since they were last delivered (_changedImages) to
     * their 16-bit integer array clients, stamped with stamp, once IMAGE_PERIOD has
     * passed since the last delivery; the ROI and full ROI images only while waveforms
     * is non-zero (they wait meanwhile). Walks no client list when nothing is due.
     * Records the sizes of the background and reference images delivered for
     * publishImageSizes. true when changed images are held back (_heldImages says until
     * when). _engineMutex held, not the port lock. */
    bool deliverImages(const epicsTimeStamp &stamp, int waveforms, double imagePeriod);
    /* The images a frame held back, once they are due and no frame came to deliver
     * them: the file thread. Takes both locks. */
    void deliverHeldImages();
    /* Writes the sizes deliverImages recorded. Port lock held. */
    void publishImageSizes();

    /* ---- Writes (NDPluginSORANWrite.cpp) ---- */
    /* The settings table row of a parameter, or null. */
    const soran::Setting *settingOf(int index) const;
    /* Shows a refused write of parameter index (or a file it named that could not be
     * read or written) on the console, whatever the levels, limited to
     * LogLimiter::LINES_PER_SECOND lines a second for each parameter; any thread. */
    static void logRefusal(int index, const std::string &text);
    /* Refuses the write of value refused: logs the refusal and puts it into the
     * request's error message, and calls the callbacks of the parameter with the value
     * in force, which it keeps. Returns asynError. Port lock held. */
    asynStatus refuseSetting(asynUser *pasynUser, int index, double refused, const std::string &refusal);
    /* The slice count written: stored for the processors, which the next frame (or the
     * file thread) gives it; the selected slice moves to the last one when it is no
     * longer below the count. Port lock held. */
    void setROISlices(epicsInt32 value);
    /* A one-shot command written: its sequence, the captures' rules. Port lock held. */
    void writeOneShot(int function, epicsInt32 value);
    /* A file-name write: the name checked and the file operation queued for the file
     * thread; false, with reason, when the name is refused or too many wait. */
    bool queueFileOperation(int function, const std::string &given, std::string &reason);
    /* What a file-name parameter's operation is called in messages ("read background"). */
    const char *fileOperationName(int function) const;
    /* The name of the file in force of a read's parameter (port lock), or null for a write's. */
    std::string *fileInForce(int function);
    /* Writes NDARRAY_PORT, refused (the port in force kept) when it names no port
     * that delivers frames, or this plugin itself. */
    asynStatus writeArrayPort(asynUser *pasynUser, const std::string &port, size_t nChars, size_t *nActual);
    /* Counts an accepted setting write into the settings generation. Port lock held. */
    void nextGeneration();
    /* Applies the slice count and the end of a capture at once while the engine is
     * free, else leaves them to the next frame or the file thread (whichever holds the
     * engine first); never waits. Port lock held. */
    void applyOrPoke();

    /* ---- The file thread (NDPluginSORANFiles.cpp) ---- */
    void runFileThread();
    /* One file operation: the read or write, then what it changed handed over. */
    void runFileJob(const FileJob &job);
    /* The reads; false, with reason, when the file was refused or unreadable (and
     * nothing was changed). */
    bool loadTestImage(const FileJob &job, std::string &reason);
    bool loadBackground(const FileJob &job, std::string &reason);
    bool loadReference(const FileJob &job, std::string &reason);
    /* The writes; note says what was done instead when there was nothing to write. */
    bool saveBackground(const FileJob &job, std::string &reason, std::string &note);
    bool saveFullROIImage(const FileJob &job, std::string &reason);
    bool saveReferenceSet(const FileJob &job, std::string &reason);
    /* What a file operation did, or why it failed, into FILE_STATUS and
     * FILE_STATUS_MESSAGE and the log; a failed read puts the name in force back on its
     * parameter, with the record in WRITE alarm. Port lock held. */
    void reportFileJob(const FileJob &job, bool done, const std::string &reason, const std::string &note);
    /* The slice count and capture end that writes asked for, when no frame came to
     * apply them; takes both locks. */
    void applyEngineCommandsNow();

    /* ---- Construction and the stored background (NDPluginSORAN.cpp) ---- */
    /* Reads a parameter into value only when it has one (asyn zeroes the variable
     * before it reports asynParamUndefined): true when it had one. */
    bool readParam(int index, epicsInt32 &value);
    bool readParam(int index, double &value);
    /* Creates the plugin's parameters, in the order of the drvInfo list above; constructor only,
     * port lock held. */
    void createSoranParams();
    /* Gives the tuning record, both processors and every r/w and cmd parameter their
     * start values; constructor only, port lock held. */
    void setStartValues();
    /* Makes background the stored background; the reference analysis, made against the
     * background before, is forgotten. Both locks held. */
    void storeBackground(Background background, const std::string &source);
    /* The background of a frame captured from the pipeline (reserved by the caller). */
    static Background capturedBackground(NDArray *frame);
    void stopReceivers();
    void stopFileThread();
    /* For a constructor that fails: readies the framework's part for destruction. */
    void abandonPort();
    /* Writes a parameter of the framework's through NDPluginDriver::writeInt32, which
     * acts on it (and may drop the port lock for a while); port lock held. */
    void writeFrameworkInt(int index, epicsInt32 value);

    /* The engine; _engineMutex. */
    epicsMutex _engineMutex;
    ImageProcessor _processor;
    ImageProcessor _refProcessor;
    soran::AnalysisSettings _properties;
    TimeAverage _processingTime;
    TimeAverage _timeBetweenCallbacks;
    /* The frame's input; the frame thread. */
    FrameInput _frameInput;
    std::unique_ptr<PDXMCastReceiver> _ebeamPDXReceiver;
    EBeamPayloadReader _ebeamPDXReader;
    std::unique_ptr<PDXMCastReceiver> _gdetPDXReceiver;
    GDETPayloadReader _gdetPDXReader;
    /* The stored background, or null; both (a write of BACKGROUND_SAVE_FILE_NAME takes
     * it under the port lock). */
    Background _background;
    /* Images changed since their clients last had them (ImageChange bits): set by the
     * captures, file reads and analyses that change them, cleared by their delivery;
     * _engineMutex. */
    enum ImageChange : unsigned {
        imageROI = 1u,        /* the frame processor's ROI image (ROI_ARRAY_DATA) */
        imageFullROI = 2u,    /* its full ROI image (ROI_ARRAY_DATA_FULL) */
        imageBackground = 4u, /* the stored background (BG_ARRAY_DATA) */
        imageReference = 8u,  /* the reference store (REF_ARRAY_DATA) */
        imageRefROI = 16u,    /* the reference processor's ROI image (REFROI_ARRAY_DATA) */
    };
    unsigned _changedImages;
    /* When images were last delivered (epicsMonotonicGet, ns), and the sizes delivered
     * since their parameters were last written (-1: none); _engineMutex. */
    epicsUInt64 _imagesDeliveredNs;
    bool _imagesDeliveredOnce;
    int _deliveredSizes[6];
    /* Images a frame held back: when they are due (0: none), with that frame's time
     * stamp and waveforms switch (_engineMutex); and the due time the file thread waits
     * for (port lock). */
    struct HeldImages {
        epicsUInt64 dueNs = 0;
        epicsTimeStamp stamp = {0, 0};
        int waveforms = 1;
    } _heldImages;
    epicsUInt64 _heldImagesDueNs = 0;
    /* Frames finished, as FRAME_COUNTER publishes it (from 0 again after INT32_MAX);
     * _engineMutex (written under both). */
    epicsInt32 _framesFinished;
    /* The newest unique id driverCallback has seen (and whether it saw any), and the
     * captures waiting for a frame acquired after their command; port lock. */
    epicsInt64 _newestReceivedId;
    bool _receivedAny;
    PendingCapture _backgroundCapture;
    PendingCapture _referenceCapture;
    OneShot _oneShots[ONE_SHOT_COUNT];
    /* The settings generation (port lock), and the slice count and capture ends writes
     * asked for (port lock) against those the engine applied (_engineMutex). */
    epicsInt32 _settingsGeneration;
    epicsUInt32 _captureEndsAsked;
    epicsUInt32 _captureEndsApplied;
    /* A capture under way, as the engine last said (both). */
    bool _captureUnderWay;
    /* The unique id of the first frame of the reference capture under way or last done;
     * _engineMutex. */
    epicsInt64 _referenceFirstId = 0;
    /* The attributes file and macros of the attribute list in force; port lock. */
    std::string _attributesFileInForce;
    std::string _attributesMacrosInForce;
    /* The file operations waiting for the file thread, those queued and done so far,
     * whether engine commands wait for it, whether it is to stop, and the name of the
     * file in force of each read (what a failed read puts back); port lock. */
    std::deque<FileJob> _fileJobs;
    epicsUInt64 _fileJobsQueued;
    epicsUInt64 _fileJobsDone;
    bool _engineCommandsWaiting;
    bool _fileThreadStop;
    std::string _testFileInForce;
    std::string _backgroundFileInForce;
    std::string _referenceFileInForce;
    epicsEvent _fileWork;
    FileThread _fileRunner;
    epicsThread _fileThread;
    bool _fileThreadStarted;


    /* Parameter indices, in creation order. */
    int _currentPulseId;
    int _maxProcTime;
    int _minProcTime;
    int _avgProcTime;
    int _rstProcTime;
    int _maxCbTime;
    int _minCbTime;
    int _avgCbTime;
    int _rstCbTime;
    int _rateCbTime;
    int _processFailCount;
    int _roiArrayData;
    int _roiArrayDataFull;
    int _roiSize0;
    int _roiSize1;
    int _roiStatus;
    int _roiSlices;
    int _roiProfile;
    int _roiVerticalSlice;
    int _roiVerticalProfile;
    int _roiVerticalEnergyProfile;
    int _roiScanX;
    int _roiScanY;
    int _testFileName;
    int _enableTestFile;
    int _roiTopLeftX;
    int _roiTopLeftY;
    int _roiBottomRightX;
    int _roiBottomRightY;
    int _charge;
    int _useCharge;
    int _strengthParam;
    int _roiEnergy;
    int _roiEnergyCenter;
    int _roiEnergyCenterDiff;
    int _roiEnergyRMS;
    int _roiMaxWindow;
    int _roiThresholdPercent;
    int _roiExtraX;
    int _roiExtraY;
    int _roiMaxW;
    int _roiMaxH;
    int _enableAutoROI;
    int _saveBackground;
    int _backgroundLoadFileName;
    int _backgroundSaveFileName;
    int _saveReference;
    int _referenceLoadFileName;
    int _referenceSaveFileName;
    int _backgroundArrayData;
    int _backgroundSize0;
    int _backgroundSize1;
    int _referenceArrayData;
    int _referenceSize0;
    int _referenceSize1;
    int _processReference;
    int _refROIArrayData;
    int _refROISize0;
    int _refROISize1;
    int _refROIProfile;
    int _refROIVerticalProfile;
    int _refROIVerticalEnergyProfile;
    int _refROIEnergy;
    int _refROIEnergyCenter;
    int _refROIEnergyRMS;
    int _roiStatusCounter;
    int _refROIStatus;
    int _refROIStatusCounter;
    int _energyProfileStatus;
    int _energyProfile;
    int _enableWaveforms;
    int _bunchEnergy;
    int _pdxGDET;
    int _pdxCharge;
    int _roiMinSNR;
    int _energyInputStatus;
    int _saturatedPixels;
    int _saturated;
    int _roiSNR;
    int _roiNoise;
    int _referenceValid;
    int _energyPerRow;
    int _beamEnergy;
    int _energyReferenceRow;
    int _energyDirection;
    int _referenceCount;
    int _referenceStrategy;
    int _spreadMatch;
    int _spreadConstant;
    int _referenceSetSaveFileName;
    int _lasingStatus;
    int _energyCalibrated;
    int _sliceTime;
    int _sliceCentroid;
    int _sliceSpread;
    int _sliceCurrent;
    int _refCentroid;
    int _refSpread;
    int _refCurrent;
    int _energyLoss;
    int _powerLoss;
    int _powerSpread;
    int _pulseEnergyLoss;
    int _pulseEnergySpread;
    int _pulseFWHM;
    int _pulseRMS;
    int _timeShift;
    int _spreadConstantUsed;
    int _energyRatio;
    int _powerCorrelation;
    int _refChoiceAge;
    int _refChoiceDistance;
    int _refCaptureProgress;
    int _refAnalysed;
    int _refRefused;
    int _refArrivalJitter;
    int _refCentroidJitter;
    int _refROISliceTime;
    int _refROISliceCentroid;
    int _refROISliceSpread;
    int _pdxChargeMatch;
    int _pdxGDETMatch;
    int _pdxChargePulsesBehind;
    int _pdxDamaged;
    int _pdxMatchCounter;
    int _pdxMaxAge;
    int _frameCounter;
    int _fileStatus;
    int _fileStatusMessage;
    int _backgroundSource;
    int _referenceSource;
    int _pdxNotFinite;
    int _imagePeriod;
    int _settingsGenerationParam;
    int _pdxRefused;
    int _pdxBeyondBound;
    int _logLinesDropped;
    int _logLinesSuppressed;
    /* The per-frame outputs (engine), indexed through _outputOf by parameter; the
     * outputs of the frame being published; the units of the last moments of each
     * processor (known once moments were made). */
    std::vector<Output> _outputs;
    std::vector<int> _outputOf;
    FrameOutputs _frameOutputs;
    /* The results listeners (engine) and what they get of each frame: one entry per
     * output but the images, _resultOutputs naming its output, then the frame's beam data
     * (PDX_CHARGE, PDX_CHARGE_MATCH, PDX_CHARGE_PULSES_BEHIND, PDX_GDET, PDX_GDET_MATCH);
     * fixed after construction. */
    std::vector<std::shared_ptr<soran::FrameResultsListener>> _resultsListeners;
    std::vector<soran::FrameResult> _results;
    std::vector<size_t> _resultOutputs;
    bool _frameUnitKnown = false, _frameUnitRows = false;
    bool _refUnitKnown = false, _refUnitRows = false;
    /* Images whose alarm changed: delivered again, also with waveforms off. */
    unsigned _imagesAlarmChanged = 0;
    int _saturationLevel;
    int _sliceCentroidRows;
    int _sliceSpreadRows;
    int _refCentroidRows;
    int _refSpreadRows;
    int _energyLossRows;
    int _powerLossRows;
    int _powerSpreadRows;
    int _pulseEnergyLossRows;
    int _pulseEnergySpreadRows;
    int _spreadConstantUsedRows;
    int _refCentroidJitterRows;
    int _refROISliceCentroidRows;
    int _refROISliceSpreadRows;

    /* Parameter index and settings table row of every setting; set at construction. */
    struct SettingParam {
        int index;
        const soran::Setting *setting;
    };
    std::vector<SettingParam> _settingParams;

    /* Test image as read from a file (no dimensions until one is read), and the
     * pristine copy of its pixels that every frame restores; _engineMutex. */
    NDArray _testImage;
    std::vector<epicsUInt16> _testImageArray;
    /* The counters of ROI_STATUS_COUNTER, REFROI_STATUS_COUNTER and PROCESSFAILCOUNT;
     * _engineMutex. */
    Counters _roiStatusCounterArray;
    Counters _refROIStatusCounterArray;
    epicsInt64 _processFailures;
    /* PDX_MATCH_COUNTER's values, one per soran::BeamMatch code; PDX_REFUSED's, as now
     * and as last delivered; _engineMutex. */
    Counters _pdxMatchCounterArray;
    Counters _pdxRefusedArray;
    Counters _pdxRefusedDelivered;
    /* The frame path's processing time, shown by perfMeasureShow as "NDPluginSORAN". */
    PerfMeasure *_framePerfMeasure;
};

/* Registers NDSORANConfigure, xLogLevel, xll and pdxInterface with the IOC shell. */
extern "C" void NDSORANRegister(void);

#endif
