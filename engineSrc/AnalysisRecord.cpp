/*
 * Turns an analysed image processor into a plain record and status codes into text. recordOf reads
 * the processor's getters into an AnalysisRecord: the general results go over as they are, while
 * the per-slice lasing vectors pass through head, which brings them to one common length and puts
 * NaN where the processor says nothing was computed. The record ends with either the power results
 * or the reference statistics, depending on which processor was read. The name functions and
 * recordUnits are independent lookups that need no processor.
 */
#include "AnalysisRecord.h"

#include <algorithm>
#include <cstddef>

namespace soran {

// The code itself is the index, so the strings must stand in the numerical order of the codes. The
// range is tested before the array is read; -1, for instance, gives "unknown". The result points
// to a string literal and is not to be freed.
const char *roiStatusName(int status)
{
    static const char *const names[] = {"OK",
                                        "no beam found (line scans)",
                                        "ROI cut-out failed",
                                        "ROI slicing failed",
                                        "ROI narrower than the slice count",
                                        "ROI of fewer than two rows",
                                        "no beam found (region)",
                                        "background missing or unusable"};
    return status >= 0 && status < ROI_STATUS_COUNT ? names[status] : "unknown";
}

const char *energyProfileStatusName(int status)
{
    static const char *const names[] = {"OK", "invalid reference", "no reference", "not analysed"};
    // Stops the build when a code is added without a name, which would let the range test below
    // admit an index past the array. It checks the count only, not the order.
    static_assert(sizeof names / sizeof names[0] == EP_STATUS_COUNT, "a name for every code");
    return status >= 0 && status < EP_STATUS_COUNT ? names[status] : "unknown";
}

const char *energyInputStatusName(int status)
{
    static const char *const names[] = {"OK", "no strength", "no charge", "not analysed", "energy scale not finite"};
    static_assert(sizeof names / sizeof names[0] == ENERGY_INPUT_STATUS_COUNT, "a name for every code");
    return status >= 0 && status < ENERGY_INPUT_STATUS_COUNT ? names[status] : "unknown";
}

const char *lasingStatusName(int status)
{
    static const char *const names[] = {"OK",         "not analysed",  "no beam",          "no reference",
                                        "calibration changed", "no overlap", "energy gained", "result not finite"};
    static_assert(sizeof names / sizeof names[0] == LASING_STATUS_COUNT, "a name for every code");
    return status >= 0 && status < LASING_STATUS_COUNT ? names[status] : "unknown";
}

RecordUnits recordUnits(bool calibrated)
{
    // The units follow from the products: 1 MeV x 1 kA is 1 GW and 1 MeV x 1 pC is 1 uJ. Without a
    // calibration, rows take the place of MeV in all three.
    if (calibrated)
        return {"MeV", "GW", "uJ"};
    return {"rows", "rows kA", "rows pC"};
}

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

/* The first n values, or n NaN when they were not computed. */
std::vector<double> head(const std::vector<double> &v, size_t n, bool valid)
{
    // Starting from n NaN makes short input harmless: with n = 5 and 3 values, the result is those
    // 3 followed by 2 NaN. Values beyond n are dropped.
    std::vector<double> out(n, nan);
    if (valid)
        std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())), out.begin());
    return out;
}

} // namespace

AnalysisRecord recordOf(const std::string &file, bool reference, bool ok, ImageProcessor &p)
{
    AnalysisRecord r;
    r.file = file;
    r.reference = reference;
    r.ok = ok;
    p.getROIPoints(r.topLeft, r.bottomRight);
    p.getROISize(r.width, r.height);
    r.roiStatus = static_cast<int>(p.getROIStatus());
    r.energyProfileStatus = static_cast<int>(p.getEnergyProfileStatus());
    r.energyInputStatus = static_cast<int>(p.getEnergyInputStatus());
    r.lasingStatus = static_cast<int>(p.getLasingStatus());
    r.saturated = p.getSaturatedPixels();
    r.signalToNoise = p.getSignalToNoise();
    r.noise = p.getNoise();
    r.sliceSize = p.getROISliceSize();
    r.profile = p.getROIProfile();
    r.energy = p.getROIEnergy();
    r.center = p.getROIEnergyCenter();
    r.rms = p.getROIEnergyRMS();
    r.centerDiff = p.getROIEnergyCenterDifference();
    r.energyProfile = p.getEnergyProfile();
    r.bunchEnergy = p.getBunchEnergy();
    // One slice count sizes all the per-slice vectors below, so the same index means the same
    // slice in each of them.
    const size_t n = p.getROISlices();
    const soran::SliceMoments &m = p.getSliceMoments();
    const bool moments = p.momentsUpdated();
    r.calibrated = p.energyCalibrated();
    r.time = head(m.timeFs, n, moments);
    r.duration = head(m.durationFs, n, moments);
    r.centroid = head(m.centroid, n, moments);
    r.spread = head(m.spread, n, moments);
    r.centroidRows = head(m.centroidRow, n, moments);
    r.spreadRows = head(m.spreadRows, n, moments);
    r.share = head(m.share, n, moments);
    r.current = head(m.current, n, moments);
    // A frame's record keeps the default zero counts of the reference fields; a reference's record
    // keeps power false and its power vectors empty.
    if (!reference) {
        const soran::PowerProfiles &w = p.getPowerProfiles();
        r.power = p.powerUpdated();
        r.refCentroid = head(w.referenceCentroid, n, r.power);
        r.refSpread = head(w.referenceSpread, n, r.power);
        r.refCurrent = head(w.referenceCurrent, n, r.power);
        r.energyLoss = head(w.energyLoss, n, r.power);
        r.lossPower = head(w.lossPower, n, r.power);
        r.spreadPower = head(w.spreadPower, n, r.power);
        // When no power was computed, the scalars keep their defaults: NaN, matched false and age
        // -1.
        if (r.power) {
            r.shiftFs = w.shiftFs;
            r.lossPulse = w.lossPulseEnergy;
            r.spreadPulse = w.spreadPulseEnergy;
            r.fwhm = w.fwhmFs;
            r.rmsDuration = w.rmsDurationFs;
            r.spreadA = w.spreadConstant;
            r.matched = w.spreadMatched;
            r.ratio = w.energyRatio;
            r.correlation = w.correlation;
            r.age = p.getReferenceChoice().age;
            r.distance = p.getReferenceChoice().distance;
        }
    } else {
        const soran::LasingReferences &store = p.getLasingReferences();
        r.images = p.referenceImageCount();
        r.analysed = p.referencesAnalysed();
        r.refused = p.referencesRefused();
        r.arrivalJitter = store.arrivalJitterFs();
        r.centroidJitter = head(store.centroidJitter(), n, p.hasLasingReferences());
    }
    return r;
}

} // namespace soran
