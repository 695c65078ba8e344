/* Builders shared by the lasing tests: slice profiles laid out as the engine's slicer
 * leaves them, and moments written by hand. */
#ifndef SORAN_TESTS_LASING_SUPPORT_H
#define SORAN_TESTS_LASING_SUPPORT_H

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

#include "LasingProfiles.h"

namespace lasingtest {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/* The slicer's output: per slice a column count and a row profile of 512 entries (the
 * engine's fixed profile length), rows beyond the ROI height 0. */
struct Slices {
    std::vector<int> columns;
    std::vector<std::vector<int>> profiles;
    int left = 0;
    int top = 0;
    size_t rows = 0;

    Slices(size_t slices, size_t roiRows, int roiLeft = 0, int roiTop = 0)
        : columns(slices, 1), profiles(slices, std::vector<int>(512, 0)), left(roiLeft), top(roiTop), rows(roiRows)
    {
    }

    soran::SlicedFrame view() const
    {
        soran::SlicedFrame f;
        f.roiLeft = left;
        f.roiTop = top;
        f.rows = rows;
        f.slices = columns.size();
        f.sliceColumns = columns.data();
        f.profiles = profiles.data();
        return f;
    }
};

/* Calibration with time only: s = 2 (dt = 5/3 fs per column), charge 4 pC. */
inline soran::LasingCalibration timeOnly(double strength = 2.0, double charge = 4.0)
{
    soran::LasingCalibration c;
    c.strength = strength;
    c.charge = charge;
    return c;
}

/* A noise floor that does nothing: no pedestal, every positive row in the window. */
inline soran::NoiseFloor noFloor()
{
    soran::NoiseFloor n;
    n.edgeRows = 0;
    n.detectSigmas = 0.0;
    n.noiseSigmas = 0.0;
    n.peakFraction = 0.0;
    return n;
}

/* Moments written by hand: n slices at the given centre columns, all with duration
 * `duration` fs, dt fs per column, energies in MeV. */
struct HandMoments {
    soran::SliceMoments m;

    HandMoments(const std::vector<double> &centres, double dt, double duration, size_t capacity = 64)
    {
        m.resize(capacity);
        m.status = soran::MomentsStatus::Ok;
        m.slices = centres.size();
        m.beamSlices = centres.size();
        m.unit = soran::EnergyUnit::MeV;
        m.timePerColumn = dt;
        m.energyScale = 1.0;
        m.energyOffset = 0.0;
        m.energySign = 1;
        for (size_t i = 0; i < centres.size(); ++i) {
            m.centreColumn[i] = centres[i];
            m.timeFs[i] = centres[i] * dt;
            m.durationFs[i] = duration;
            m.centroid[i] = m.centroidRow[i] = 0.0;
            m.spread[i] = m.spreadRows[i] = 1.0;
            m.current[i] = 0.0;
            m.share[i] = 0.0;
        }
    }
    HandMoments &centroid(const std::vector<double> &v)
    {
        for (size_t i = 0; i < v.size(); ++i)
            m.centroid[i] = m.centroidRow[i] = v[i];
        return *this;
    }
    HandMoments &spread(const std::vector<double> &v)
    {
        for (size_t i = 0; i < v.size(); ++i)
            m.spread[i] = m.spreadRows[i] = v[i];
        return *this;
    }
    /* Sets the currents, and the shares and current centroid that follow from them. */
    HandMoments &current(const std::vector<double> &v)
    {
        double charge = 0.0, centre = 0.0;
        for (size_t i = 0; i < v.size(); ++i) {
            m.current[i] = v[i];
            charge += v[i] * m.durationFs[i];
        }
        for (size_t i = 0; i < v.size(); ++i) {
            m.share[i] = v[i] * m.durationFs[i] / charge;
            centre += m.share[i] * m.centreColumn[i];
        }
        m.charge = charge;
        m.currentCentroidColumn = centre;
        m.currentCentroidFs = centre * m.timePerColumn;
        return *this;
    }
    HandMoments &currentCentroid(double column)
    {
        m.currentCentroidColumn = column;
        m.currentCentroidFs = column * m.timePerColumn;
        return *this;
    }
};

/* Pearson coefficient written out directly, over the pairs where both are finite. */
inline double pearsonOf(const std::vector<double> &a, const std::vector<double> &b)
{
    double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!std::isfinite(a[i]) || !std::isfinite(b[i]))
            continue;
        n += 1;
        sa += a[i];
        sb += b[i];
        saa += a[i] * a[i];
        sbb += b[i] * b[i];
        sab += a[i] * b[i];
    }
    return (n * sab - sa * sb) / std::sqrt((n * saa - sa * sa) * (n * sbb - sb * sb));
}

} // namespace lasingtest

#endif
