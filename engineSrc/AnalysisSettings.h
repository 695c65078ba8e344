#ifndef SORAN_ANALYSISSETTINGS_H
#define SORAN_ANALYSISSETTINGS_H

#include <string>

/*
 * Tuning values of the image analysis. The plugin owns one record and refreshes it
 * before every frame from the snapshot of its parameters taken under the port lock;
 * both image processors read it through a pointer. Written and read with the
 * plugin's engine lock held (soran-analyze and the Python module: one thread).
 *
 * The defaults below are those of the record itself, for any caller of the engine.
 * The settings table (soran::settings) gives the range each operator setting is
 * accepted in and the value the plugin and soran-analyze start from; those start
 * values analyse a camera frame (a strength of 1.0, where the record has 0.0, with
 * which no energies are computed). The engine copes with any value a field holds.
 */
namespace soran {

class AnalysisSettings {
public:
    AnalysisSettings();

    int _maxRoiW;          /* limit on the horizontal growth of the segmented region, pixels */
    int _maxRoiH;          /* limit on its vertical growth */
    int _averageRegion;    /* reach r of the seed-averaging square (side r + 1) */
    int _averagePercent;   /* segmentation threshold, percent of the seed's beam average */
    int _scanIntervalX;    /* spacing of the sampled columns; width of the provisional band */
    int _scanIntervalY;    /* spacing of the sampled rows */
    int _extraX;           /* margin added left and right of the segmented region */
    int _extraY;           /* margin added above and below it */
    /* Strength parameter s: columns per micrometre of bunch length. One column is
     * (1 / s) x 10/3 fs (light takes 10/3 fs per micrometre); the energy step and the
     * slice times use that one time calibration. 0 computes no energies. */
    double _strengthParam;
    int _selectedSlice;    /* slice whose profiles are published; used as unsigned 16-bit */
    /* Signal-to-noise ratio the beam must reach at the seed of a region: the mean of
     * frame minus background over the 8 x 8 pixels around the seed, against the
     * standard error of that mean for the frame's noise. A region below it holds no
     * beam. 0 (or a value that is not a number) switches the test off. Default 8:
     * frames without beam stay below 4, beams of a peak five times the noise above 13. */
    double _minSignalToNoise;

    /* Energy calibration of the slice moments and power profiles (not of the peak-based
     * energies, which stay in their own units). E(row) = _beamEnergy + _energyPerRow x
     * (row - _energyReferenceRow), MeV, row a frame row. */
    double _energyPerRow;       /* MeV per row, signed: > 0 when energy grows with the row
                                   number, < 0 when it grows towards row 0; 0: uncalibrated,
                                   the energy outputs are in rows */
    double _beamEnergy;         /* MeV, the energy at _energyReferenceRow (0: energies relative to it) */
    double _energyReferenceRow; /* frame row at which the beam energy is found */
    int _energyDirection;       /* without a calibration: +1 when energy grows with the row
                                   number, -1 when towards row 0 (sign of an energy loss in rows) */
    /* Lasing-off references. */
    int _referenceCount;        /* frames one reference capture takes, 1 ... MAX_REFERENCE_IMAGES */
    int _referenceStrategy;     /* 0: compare with their average, 1: with the best-matching one */
    /* Energy-spread method: P = A (sigma^2 - sigma_ref^2) I^(2/3). */
    int _spreadMatch;           /* 1: A matched to the energy-loss method's pulse energy; 0: A = _spreadConstant */
    double _spreadConstant;     /* A, GW / (MeV^2 kA^(2/3)) (rows kA / (rows^2 kA^(2/3)) uncalibrated);
                                   0: none (the methods' energy ratio is then not formed) */
    /* Raw pixel value at and above which a pixel counts as saturated, 1 ... 65535: the
     * camera's full scale (4095 for a 12-bit camera in 16-bit frames). */
    int _saturationLevel;
};

/* Slice counts the engine accepts: 1 ... MAX_ROI_SLICES of ImageProcessor.h. */
const int MAX_SLICE_COUNT = 512;
/* Most frames one reference capture keeps: 32 images of at most 1024 x 1024 16-bit
 * pixels, 64 MiB, allocated when a capture starts. */
const int MAX_REFERENCE_IMAGES = 32;

/* The settings of a frame that set no tuning field: the slice count and the charge, which
 * the owner sets on the processors by their own calls (setROISlices, setCharge), and
 * the plugin's own (the beam-data age limit, the image period). Zero until
 * applyStartValues sets the table's start values. */
struct FrameSettings {
    int slices = 0;          /* ROI_ARRAY_SLICES */
    double charge = 0;       /* CHARGE, pC */
    double pdxMaxAge = 0;    /* PDX_MAX_AGE, s (0: no limit) */
    double imagePeriod = 0;  /* IMAGE_PERIOD, s (0: every frame) */
};

/* Where a setting acts. Analysis: in the analysis of an image, so soran-analyze and the
 * Python module take it as the plugin does. Plugin: in what only the IOC's plugin does
 * around the analysis (which slice's profiles it publishes, how many frames a capture
 * takes, which beam-data packets a frame takes, how often images are published); the
 * offline tools refuse it. */
enum class SettingUse { Analysis, Plugin };

/*
 * One operator setting: its asyn parameter name, the field it sets (a tuning field of
 * AnalysisSettings, or else one of FrameSettings: every row names exactly one), the
 * range of values it is accepted in, the value the plugin and soran-analyze start from,
 * and where it acts. Every setting is declared once, in the table of
 * settings(); the plugin's parameters' start values and refusals, the frame's settings
 * snapshot, soran-analyze's --set, --help and header, and the Python module's keywords
 * derive from it, so all refuse with the same words. The database template's records
 * (VAL, DRVL, DRVH) are checked against it by the tests.
 */
struct Setting {
    const char *name;                             /* asyn parameter (drvInfo) name */
    bool isInteger;                               /* asynInt32 (true) or asynFloat64 */
    int AnalysisSettings::*intField;       /* tuning field, or null */
    double AnalysisSettings::*doubleField; /* tuning field, or null */
    double min, max;    /* accepted range, inclusive (for ROI_VERTICAL_SLICE max is slices - 1) */
    bool zeroRefused;   /* 0 is refused although it lies in the range */
    double startValue;  /* the value the plugin and soran-analyze start from */
    const char *meaning;
    SettingUse use;
    int FrameSettings::*frameIntField = nullptr;       /* the frame's field, for a row without a tuning field */
    double FrameSettings::*frameDoubleField = nullptr;
};

/* Every setting, in the order of the plugin's parameters (the new ones last). */
const Setting *settings(int &count);
/* Whether soran-analyze and the Python module take the setting by its name: a tuning
 * field that acts in the analysis (the slice count and the charge have their own
 * options there). */
bool offlineSetting(const Setting &setting);
/* The setting of that parameter name, or null. */
const Setting *findSetting(const std::string &name);
/*
 * Empty when the setting accepts the value; otherwise the error text, naming the
 * setting, the value and the accepted range, e.g.
 *   "ROI_ARRAY_SLICES -1 refused: accepted range is 1 ... 512"
 *   "STRENGTH_PARAM 0 refused: accepted values are finite and not 0"
 * sliceCount is the slice count in use, which bounds ROI_VERTICAL_SLICE.
 */
std::string checkSetting(const Setting &setting, double value, int sliceCount);
/* As above by parameter name; a name that is no setting is refused too. */
std::string checkSetting(const std::string &name, double value, int sliceCount);
/* Sets the tuning fields, or the frame's fields, to the start values of the table. */
void applyStartValues(AnalysisSettings &properties);
void applyStartValues(FrameSettings &frame);
/* Sets the field the row names, of either record, to value (taken as an integer for an
 * integer setting); the caller has checked it (checkSetting). */
void applySetting(const Setting &setting, double value, AnalysisSettings &properties, FrameSettings &frame);

} // namespace soran

#endif
