#ifndef SORAN_ANALYSISRECORD_H
#define SORAN_ANALYSISRECORD_H

#include <limits>
#include <string>
#include <vector>

#include "ImageProcessor.h"

namespace soran {

/*
 * Everything soran-analyze writes about one image, and the Python module returns:
 * copied out of a processor after its analysis (recordOf). Units: the peak-based energy
 * outputs (energy, center, rms, centerDiff, energyProfile, bunchEnergy) are arbitrary
 * units (a.u.); the moments and power those of recordUnits(calibrated); times fs,
 * currents kA, the ROI pixels, the slice sizes columns, the profile and noise counts.
 */
struct AnalysisRecord {
    static double nan() { return std::numeric_limits<double>::quiet_NaN(); }
    std::string file;
    bool reference = false;
    std::string error; /* not empty: the file could not be read */
    bool ok = false;
    int roiStatus = 0, energyProfileStatus = 0, energyInputStatus = 0, lasingStatus = LASING_NOT_ANALYSED;
    unsigned long saturated = 0;
    double signalToNoise = 0, noise = 0;
    Point topLeft, bottomRight;
    int width = 0, height = 0;
    Waveform sliceSize, profile;
    WaveformDouble energy, center, rms, centerDiff, energyProfile;
    double bunchEnergy = 0;
    /* Lasing: moments (NaN when not computed for this image), power (frames only). */
    bool calibrated = false;
    std::vector<double> time, duration, centroid, spread, centroidRows, spreadRows, share, current;
    bool power = false;
    std::vector<double> refCentroid, refSpread, refCurrent, energyLoss, lossPower, spreadPower;
    double shiftFs = nan(), lossPulse = nan(), spreadPulse = nan(), fwhm = nan(), rmsDuration = nan(), spreadA = nan(),
           ratio = nan(), correlation = nan(), distance = nan();
    bool matched = false;
    int age = -1;
    /* Reference only. */
    int images = 0, analysed = 0, refused = 0;
    double arrivalJitter = nan();
    std::vector<double> centroidJitter;
};

/*
 * The record of the last analysis of p: file names the image, reference whether it was
 * the reference processor's analysis, ok what the caller judged of it (analysed through
 * its energies). Per-slice lasing values not computed by that analysis are NaN. Any
 * thread that may call p's getters (the owner's).
 */
AnalysisRecord recordOf(const std::string &file, bool reference, bool ok, ImageProcessor &p);

/* Units of the moments and power outputs: MeV, GW and uJ with an energy calibration,
 * rows, rows kA and rows pC without. */
struct RecordUnits {
    const char *energy;
    const char *power;
    const char *pulseEnergy;
};
RecordUnits recordUnits(bool calibrated);

/* Names of the status codes, as soran-analyze writes them; "unknown" for a number that
 * is no code. */
const char *roiStatusName(int status);
const char *energyProfileStatusName(int status);
const char *energyInputStatusName(int status);
const char *lasingStatusName(int status);

} // namespace soran

#endif
