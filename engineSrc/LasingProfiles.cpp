/*
 * Turns the per-slice profiles of a sliced image into beam moments, then compares two such records
 * to get the power a beam gave up along its length. computeSliceMoments finds each slice's
 * pedestal, centroid, spread and share of the charge. computePower shifts a reference record onto
 * the frame's current centroid, interpolates it at the frame's slices, and derives power from the
 * centroid loss and from the growth in spread. Results go into records that must be sized by
 * resize() beforehand. NaN marks a value that could not be determined, and the later steps skip
 * such slices. Failures blank the slices in use and report a status.
 */
#include "LasingProfiles.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace soran {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Needs n <= v.size(), so callers compare the slice count with the capacity before they come here.
// Entries past n keep their old content.
void fillNaN(std::vector<double> &v, size_t n)
{
    std::fill(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), kNaN);
}

/* Sets every per-slice output of the first n slices to NaN. */
void clearMoments(SliceMoments &out, size_t n)
{
    for (std::vector<double> *v : {&out.centreColumn, &out.timeFs, &out.durationFs, &out.centroidRow,
                                   &out.spreadRows, &out.centroid, &out.spread, &out.share, &out.current,
                                   &out.pedestal})
        fillNaN(*v, n);
    out.beamSlices = 0;
    out.currentCentroidColumn = kNaN;
    out.currentCentroidFs = kNaN;
}

// Also serves failures halfway through a computation, as the slices already written are wiped. The
// unit, energy scale and charge fields stay as they were, so they mean nothing unless the status
// allows it.
MomentsStatus fail(SliceMoments &out, MomentsStatus status, size_t n)
{
    clearMoments(out, n);
    out.status = status;
    out.slices = n;
    return status;
}

/* Mean and sample standard deviation of rows [first, first + count). */
void edgeStatistics(const int *p, size_t first, size_t count, double &mean, double &sd)
{
    // Needs count >= 1, since the mean divides by it. The mean comes from a first pass and the
    // squared deviations from a second.
    double sum = 0.0;
    for (size_t j = first; j < first + count; ++j)
        sum += p[j];
    mean = sum / static_cast<double>(count);
    double squares = 0.0;
    for (size_t j = first; j < first + count; ++j) {
        const double d = p[j] - mean;
        squares += d * d;
    }
    // A single row has no sample deviation and yields 0, which makes both sigma-based limits in
    // profileMoments vanish for one-row edges.
    sd = count > 1 ? std::sqrt(squares / static_cast<double>(count - 1)) : 0.0;
}

/* Moments of one slice's profile p[0 .. rows-1] under the noise floor. False when the
 * slice holds no beam; otherwise centroid (ROI row index, fractional), rms spread in
 * rows, pedestal and the pedestal-subtracted intensity over all rows. */
bool profileMoments(const int *p, size_t rows, const NoiseFloor &noise, double &centroid, double &spread,
                    double &pedestal, double &signal)
{
    // Summed in 64 bits, because many large int pixels could overflow a 32-bit total.
    int64_t total = 0;
    size_t peakRow = 0;
    int peakValue = std::numeric_limits<int>::min();
    for (size_t j = 0; j < rows; ++j) {
        total += p[j];
        // The strict comparison keeps the first of several equal maxima as the peak row.
        if (p[j] > peakValue) {
            peakValue = p[j];
            peakRow = j;
        }
    }
    pedestal = 0.0;
    signal = 0.0;
    // Centroid and spread are left untouched on this path, so the caller's NaN survives, while
    // pedestal and signal read 0.
    if (rows == 0 || total <= 0)
        return false;

    double rowNoise = 0.0;
    const size_t k = noise.edgeRows;
    // The two edge bands may cover at most half of the profile: 10 edge rows need at least 40
    // rows. With fewer rows the pedestal and the noise stay 0 and the raw values are used.
    if (k > 0 && rows >= 4 * k) {
        double topMean, topSd, bottomMean, bottomSd;
        edgeStatistics(p, 0, k, topMean, topSd);
        edgeStatistics(p, rows - k, k, bottomMean, bottomSd);
        // The darker edge supplies the pedestal and its noise, so a beam that reaches into one
        // edge does not raise the level subtracted from the whole slice.
        if (bottomMean < topMean) {
            pedestal = bottomMean;
            rowNoise = bottomSd;
        } else {
            pedestal = topMean;
            rowNoise = topSd;
        }
    }
    // With a total of 1000 over 50 rows and a pedestal of 4, the signal is 1000 - 200 = 800. It
    // covers all rows, not just the window chosen below.
    signal = static_cast<double>(total) - pedestal * static_cast<double>(rows);
    const double peak = peakValue - pedestal;
    // Written as negated comparisons so that a NaN in any of the terms also counts as no beam.
    if (!(signal > 0.0) || !(peak > noise.detectSigmas * rowNoise) || !(peak > 0.0))
        return false;

    // The stricter of the two limits wins: for a peak of 200, a fraction of 0.05 and 3 sigmas of
    // noise 4, the limits are 10 and 12, so 12 applies.
    const double threshold = std::max(noise.peakFraction * peak, noise.noiseSigmas * rowNoise);
    size_t lo = peakRow, hi = peakRow;
    // Grows one unbroken run of rows around the peak. A separate second spot beyond a row at or
    // below the threshold has no effect on centroid or spread, though it still counts in the
    // signal.
    while (lo > 0 && p[lo - 1] - pedestal > threshold)
        --lo;
    while (hi + 1 < rows && p[hi + 1] - pedestal > threshold)
        ++hi;

    // Offsets from the peak row keep the sums small and exact enough in double.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    for (size_t j = lo; j <= hi; ++j) {
        const double w = p[j] - pedestal;
        const double x = static_cast<double>(j) - static_cast<double>(peakRow);
        s0 += w;
        s1 += w * x;
        s2 += w * x * x;
    }
    const double mean = s1 / s0;
    // Rounding can push the variance of a very narrow profile just below zero, and the clamp keeps
    // the square root defined. Example: weights 30 at peak row 10 and 10 at row 11 give s0 = 40,
    // s1 = s2 = 10, so the centroid is 10.25 and the variance 0.25 - 0.0625 = 0.1875.
    const double variance = std::max(0.0, s2 / s0 - mean * mean);
    centroid = static_cast<double>(peakRow) + mean;
    spread = std::sqrt(variance);
    return true;
}

/* Index of the first finite value at or after `from` in p[0 .. n-1]; n when none. */
size_t finiteAfter(const std::vector<double> &p, size_t n, size_t from)
{
    for (size_t i = from; i < n; ++i)
        if (std::isfinite(p[i]))
            return i;
    return n;
}

/* Index of the last finite value at or before `from` in p; n when none. */
size_t finiteBefore(const std::vector<double> &p, size_t n, size_t from)
{
    // Counts down in an unsigned type: testing before the decrement lets index 0 be visited
    // without wrapping. From 2 it visits 2, 1, 0. Needs from < n.
    for (size_t i = from + 1; i-- > 0;)
        if (std::isfinite(p[i]))
            return i;
    return n;
}

/* Time of the half-maximum crossing between slice `inside` (above half) and slice
 * `outside` (at or below it). */
double crossing(const SliceMoments &f, const std::vector<double> &p, size_t inside, size_t outside, double half)
{
    // Straight-line interpolation. The divisor is not zero, because p1 lies above half and p0 does
    // not. With half 50, power 20 at time 10 and 80 at time 12, the result is 10 + 30/60 * 2 = 11.
    const double t0 = f.timeFs[outside], t1 = f.timeFs[inside];
    const double p0 = p[outside], p1 = p[inside];
    return t0 + (half - p0) / (p1 - p0) * (t1 - t0);
}

// Finds the highest finite slice and walks outwards to the first drop to half on either side.
// Further peaks beyond those drops do not widen the result. NaN slices are stepped over, and the
// crossing is interpolated across the gap.
double fwhm(const SliceMoments &f, const std::vector<double> &p, size_t n)
{
    size_t peak = n;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(p[i]) && (peak == n || p[i] > p[peak]))
            peak = i;
    if (peak == n || !(p[peak] > 0.0))
        return kNaN;
    const double half = 0.5 * p[peak];
    double left = kNaN, right = kNaN;
    // Walk out from the peak; `inside` is the last slice above half.
    for (size_t inside = peak; inside > 0;) {
        const size_t j = finiteBefore(p, n, inside - 1);
        if (j == n)
            break;
        if (p[j] <= half) {
            left = crossing(f, p, inside, j, half);
            break;
        }
        inside = j;
    }
    // Mirror of the walk to the left. The loop condition keeps inside + 1 within the array.
    for (size_t inside = peak; inside + 1 < n;) {
        const size_t j = finiteAfter(p, n, inside + 1);
        if (j == n)
            break;
        if (p[j] <= half) {
            right = crossing(f, p, inside, j, half);
            break;
        }
        inside = j;
    }
    // If the profile does not fall to half on one side, that edge is still NaN and so is the
    // result. The absolute value is needed because time runs backwards over the slices when the
    // time per column is negative.
    return std::fabs(right - left);
}

// Weights each slice by power times duration, its energy, so wide slices count more than narrow
// ones. Slices with negative power are left out, since negative weights could make the variance
// meaningless.
double rmsDuration(const SliceMoments &f, const std::vector<double> &p, size_t n)
{
    double w0 = 0.0, w1 = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(p[i]) && p[i] > 0.0) {
            const double w = p[i] * f.durationFs[i];
            w0 += w;
            w1 += w * f.timeFs[i];
        }
    if (!(w0 > 0.0))
        return kNaN;
    const double mean = w1 / w0;
    double w2 = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(p[i]) && p[i] > 0.0) {
            const double d = f.timeFs[i] - mean;
            w2 += p[i] * f.durationFs[i] * d * d;
        }
    return std::sqrt(w2 / w0);
}

/* Pearson coefficient of a and b over the slices where both are finite. */
double pearson(const std::vector<double> &a, const std::vector<double> &b, size_t n)
{
    // The means must be taken over exactly the slices the second loop uses, hence the same
    // finiteness test in both.
    size_t count = 0;
    double sa = 0.0, sb = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(a[i]) && std::isfinite(b[i])) {
            ++count;
            sa += a[i];
            sb += b[i];
        }
    if (count < 2)
        return kNaN;
    const double ma = sa / static_cast<double>(count), mb = sb / static_cast<double>(count);
    double saa = 0.0, sbb = 0.0, sab = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(a[i]) && std::isfinite(b[i])) {
            const double da = a[i] - ma, db = b[i] - mb;
            saa += da * da;
            sbb += db * db;
            sab += da * db;
        }
    // A series without variation has no defined correlation, and dividing by its zero sum is
    // avoided here.
    if (!(saa > 0.0) || !(sbb > 0.0))
        return kNaN;
    return sab / std::sqrt(saa * sbb);
}

void clearPower(PowerProfiles &out, size_t n)
{
    for (std::vector<double> *v : {&out.referenceCentroid, &out.referenceSpread, &out.referenceCurrent,
                                   &out.energyLoss, &out.lossPower, &out.spreadPower})
        fillNaN(*v, n);
    out.finiteSlices = 0;
    out.shiftFs = out.lossPulseEnergy = out.spreadPulseEnergy = out.fwhmFs = out.rmsDurationFs = kNaN;
    out.spreadConstant = out.energyRatio = out.correlation = kNaN;
    out.spreadMatched = false;
}

// computePower can get here after filling the arrays, so the clearing also removes intermediate
// values that were never scaled.
PowerStatus failPower(PowerProfiles &out, PowerStatus status, size_t n)
{
    clearPower(out, n);
    out.status = status;
    out.slices = n;
    return status;
}

/* The energy unit of the moments and the scale, offset and sign that turn a row into
 * an energy: MeV by the calibration, else rows in the direction the energy grows. */
void setEnergyScale(const LasingCalibration &calibration, SliceMoments &out)
{
    // Energy is later computed as offset + scale * row. With 0.5 MeV per row, beam energy 4000 and
    // reference row 500, the offset is 3750, and row 520 gives 4010.
    out.unit = calibration.energyUnit();
    if (out.unit == EnergyUnit::MeV) {
        out.energyScale = calibration.energyPerRow;
        out.energyOffset = calibration.beamEnergy - calibration.energyPerRow * calibration.referenceRow;
        // A negative energyPerRow already puts the direction into the energies, so the sign must
        // stay 1 or it would be applied twice. Without an energy calibration the scale is 1 and
        // the sign carries the direction instead.
        out.energySign = 1;
    } else {
        out.energyScale = 1.0;
        out.energyOffset = 0.0;
        out.energySign = calibration.rowEnergySign < 0 ? -1 : 1;
    }
}

} // namespace

// Fixes the number of slices the record can take; the computations write in place and do not grow
// it. The initial status makes computePower refuse a record that has not been filled.
void SliceMoments::resize(size_t maxSlices)
{
    for (std::vector<double> *v :
         {&centreColumn, &timeFs, &durationFs, &centroidRow, &spreadRows, &centroid, &spread, &share, &current,
          &pedestal})
        v->assign(maxSlices, kNaN);
    slices = 0;
    beamSlices = 0;
    status = MomentsStatus::BadInput;
}

// Copies into the existing storage and returns false, with nothing changed, when the other record
// has more slices than fit. Entries past the copied slices keep their old content.
bool SliceMoments::assign(const SliceMoments &other)
{
    if (other.slices > capacity())
        return false;
    const size_t n = other.slices;
    // A new per-slice vector has to be added here as well as in resize() and clearMoments(), or
    // copies and failed results would carry stale values.
    const std::pair<std::vector<double> *, const std::vector<double> *> fields[] = {
        {&centreColumn, &other.centreColumn}, {&timeFs, &other.timeFs},       {&durationFs, &other.durationFs},
        {&centroidRow, &other.centroidRow},   {&spreadRows, &other.spreadRows}, {&centroid, &other.centroid},
        {&spread, &other.spread},             {&share, &other.share},         {&current, &other.current},
        {&pedestal, &other.pedestal}};
    for (const auto &field : fields)
        std::copy(field.second->begin(), field.second->begin() + static_cast<std::ptrdiff_t>(n),
                  field.first->begin());
    status = other.status;
    slices = n;
    beamSlices = other.beamSlices;
    unit = other.unit;
    timePerColumn = other.timePerColumn;
    energyScale = other.energyScale;
    energyOffset = other.energyOffset;
    energySign = other.energySign;
    charge = other.charge;
    currentCentroidColumn = other.currentCentroidColumn;
    currentCentroidFs = other.currentCentroidFs;
    return true;
}

// Compares exactly, with no tolerance, so even a tiny change of calibration makes two records
// incompatible. Charge is not part of the comparison.
bool SliceMoments::sameCalibration(const SliceMoments &other) const
{
    return unit == other.unit && timePerColumn == other.timePerColumn && energyScale == other.energyScale &&
           energyOffset == other.energyOffset && energySign == other.energySign;
}

MomentsStatus computeSliceMoments(const SlicedFrame &frame, const LasingCalibration &calibration,
                                  const NoiseFloor &noise, SliceMoments &out)
{
    const size_t n = frame.slices;
    // Must come before the other checks, because fail() writes n entries; here it is given 0 so
    // that nothing is written past the end.
    if (n > out.capacity())
        return fail(out, MomentsStatus::BadInput, 0);
    if (!frame.profiles || !frame.sliceColumns)
        return fail(out, MomentsStatus::BadInput, n);
    if (!calibration.timeCalibrated())
        return fail(out, MomentsStatus::BadTimeCalibration, n);
    if (!calibration.chargeValid())
        return fail(out, MomentsStatus::BadCharge, n);

    // The signed value places slices in time, while its magnitude gives durations, which must not
    // be negative.
    const double dt = calibration.timePerColumn();
    const double width = std::fabs(dt);
    out.timePerColumn = dt;
    out.charge = calibration.charge;
    setEnergyScale(calibration, out);
    const double energyWidth = std::fabs(out.energyScale);

    // First pass: geometry, moments and each slice's signal (kept in `share` for now).
    int64_t firstColumn = frame.roiLeft;
    double totalSignal = 0.0;
    size_t beamSlices = 0;
    for (size_t i = 0; i < n; ++i) {
        const int columns = frame.sliceColumns[i];
        // A slice without columns takes no room in the image, so firstColumn does not advance and
        // the next slice starts at the same place.
        if (columns > 0) {
            if (frame.profiles[i].size() < frame.rows)
                return fail(out, MomentsStatus::BadInput, n);
            // The centre is the mean pixel index: 4 columns starting at 100 are pixels 100 to 103,
            // with centre 101.5.
            out.centreColumn[i] = static_cast<double>(firstColumn) + 0.5 * (columns - 1);
            out.timeFs[i] = out.centreColumn[i] * dt;
            out.durationFs[i] = columns * width;
            firstColumn += columns;
        } else {
            out.centreColumn[i] = out.timeFs[i] = kNaN;
            out.durationFs[i] = 0.0;
        }
        double centroid = kNaN, spread = kNaN, pedestal = kNaN, signal = 0.0;
        const bool beam = columns > 0 && profileMoments(frame.profiles[i].data(), frame.rows, noise, centroid,
                                                         spread, pedestal, signal);
        // The pedestal is kept even for a slice found to hold no beam, as long as the slice has
        // columns.
        out.pedestal[i] = columns > 0 ? pedestal : kNaN;
        if (beam) {
            // Row indices within the region become rows of the full image, which is what the
            // reference row of the energy scale is applied to.
            out.centroidRow[i] = frame.roiTop + centroid;
            out.spreadRows[i] = spread;
            out.centroid[i] = out.energyOffset + out.energyScale * out.centroidRow[i];
            out.spread[i] = energyWidth * spread;
            out.share[i] = signal;
            totalSignal += signal;
            ++beamSlices;
        } else {
            out.centroidRow[i] = out.spreadRows[i] = out.centroid[i] = out.spread[i] = kNaN;
            // Zero rather than NaN, so the second pass can divide and test the shares without
            // special cases.
            out.share[i] = 0.0;
        }
    }
    out.slices = n;
    out.beamSlices = beamSlices;
    // Unlike the failures above, this keeps the geometry and pedestals already found. Leaving here
    // also avoids dividing by a zero total signal.
    if (beamSlices == 0) {
        for (size_t i = 0; i < n; ++i)
            out.current[i] = 0.0;
        out.currentCentroidColumn = out.currentCentroidFs = kNaN;
        out.status = MomentsStatus::NoBeam;
        return out.status;
    }

    // Second pass: shares, currents and the current centroid.
    double centre = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Each beam slice has a positive signal, so the total is positive and the shares add up to
        // 1 within rounding.
        out.share[i] /= totalSignal;
        // The slice's part of the charge divided by its duration: charge 200, share 0.1 and
        // duration 2 give 10.
        out.current[i] = out.share[i] > 0.0 ? calibration.charge * out.share[i] / out.durationFs[i] : 0.0;
        if (out.share[i] > 0.0)
            centre += out.share[i] * out.centreColumn[i];
    }
    out.currentCentroidColumn = centre;
    out.currentCentroidFs = centre * dt;
    out.status = MomentsStatus::Ok;
    return out.status;
}

// Both the node positions and the query points must ascend, apart from NaN entries, because the
// search only moves forward and covers all points in one sweep. The shift is added to the node
// positions, not to the queries.
void interpolateSorted(const double *nodePos, const double *nodeVal, size_t nodes, double shift,
                       const double *at, size_t count, double outside, double *out)
{
    // a: last valid node at or before x; b: first valid node at or after x.
    size_t a = nodes;
    size_t next = 0; // first node not yet passed
    for (size_t i = 0; i < count; ++i) {
        const double x = at[i];
        if (std::isnan(x)) {
            out[i] = kNaN;
            continue;
        }
        while (next < nodes && (std::isnan(nodePos[next]) || nodePos[next] + shift <= x)) {
            if (!std::isnan(nodePos[next]))
                a = next;
            ++next;
        }
        // Looks ahead with a separate index, since the next query may still need the node at which
        // the sweep stopped.
        size_t b = next;
        while (b < nodes && std::isnan(nodePos[b]))
            ++b;
        // An exact hit is tested first, so a query on the last node gets its value instead of
        // counting as outside.
        if (a < nodes && nodePos[a] + shift == x) {
            out[i] = nodeVal[a];
        } else if (a == nodes || b == nodes) {
            out[i] = outside;
        } else {
            const double xa = nodePos[a] + shift, xb = nodePos[b] + shift;
            const double va = nodeVal[a], vb = nodeVal[b];
            // A missing value at either neighbour is not bridged, so gaps in the reference stay
            // gaps. Otherwise, nodes 10 and 20 with values 100 and 200 and shift 3 sit at 13 and
            // 23, and a query at 18 yields 150.
            if (std::isnan(va) || std::isnan(vb))
                out[i] = kNaN;
            else
                out[i] = va + (vb - va) * ((x - xa) / (xb - xa));
        }
    }
}

void PowerProfiles::resize(size_t maxSlices)
{
    for (std::vector<double> *v :
         {&referenceCentroid, &referenceSpread, &referenceCurrent, &energyLoss, &lossPower, &spreadPower})
        v->assign(maxSlices, kNaN);
    slices = 0;
    status = PowerStatus::BadFrame;
}

// The status checks come before the calibration comparison, because a failed record may hold
// calibration fields left from earlier use. Both records must be complete, with at least one beam
// slice each.
PowerStatus computePower(const SliceMoments &frame, const SliceMoments &reference, const PowerOptions &options,
                         PowerProfiles &out)
{
    const size_t n = frame.slices;
    if (n > out.capacity())
        return failPower(out, PowerStatus::TooManySlices, 0);
    if (frame.status != MomentsStatus::Ok)
        return failPower(out, PowerStatus::BadFrame, n);
    if (reference.status != MomentsStatus::Ok)
        return failPower(out, PowerStatus::BadReference, n);
    if (!frame.sameCalibration(reference))
        return failPower(out, PowerStatus::CalibrationMismatch, n);

    out.unit = frame.unit;
    out.slices = n;
    // Lines up the two current centroids: 512.5 in the frame and 500 in the reference move the
    // reference by 12.5 columns.
    const double shift = frame.currentCentroidColumn - reference.currentCentroidColumn;
    out.shiftFs = shift * frame.timePerColumn;
    const size_t m = reference.slices;
    const double *nodes = reference.centreColumn.data();
    interpolateSorted(nodes, reference.centroid.data(), m, shift, frame.centreColumn.data(), n, kNaN,
                      out.referenceCentroid.data());
    interpolateSorted(nodes, reference.spread.data(), m, shift, frame.centreColumn.data(), n, kNaN,
                      out.referenceSpread.data());
    // Beyond the reference beam the current is taken as 0, whereas centroid and spread have no
    // meaning there and become NaN.
    interpolateSorted(nodes, reference.current.data(), m, shift, frame.centreColumn.data(), n, 0.0,
                      out.referenceCurrent.data());

    // Energy loss and the unscaled spread term S = (sigma_f^2 - sigma_r^2) I^(2/3), kept
    // in spreadPower until A is known.
    double lossAll = 0.0, lossCommon = 0.0, spreadCommon = 0.0;
    size_t lossSlices = 0, common = 0;
    for (size_t i = 0; i < n; ++i) {
        const double current = frame.current[i];
        // Positive when the frame's slice has less energy than the reference; the sign corrects
        // for rows that count against the energy. NaN in either centroid carries through and drops
        // the slice from the sums.
        const double loss = frame.energySign * (out.referenceCentroid[i] - frame.centroid[i]);
        out.energyLoss[i] = loss;
        out.lossPower[i] = std::isfinite(loss) ? loss * current : kNaN;
        const double sf = frame.spread[i], sr = out.referenceSpread[i];
        // The cube root squared gives the 2/3 power: a current of 8 gives 2, then 4.
        const double i23 = std::cbrt(current);
        out.spreadPower[i] = (sf * sf - sr * sr) * (i23 * i23);
        // Two loss sums are kept: one over every slice with a finite loss power, the other over
        // slices where the spread term is finite too. The constant A must compare both methods on
        // the same slices.
        if (std::isfinite(out.lossPower[i])) {
            ++lossSlices;
            lossAll += out.lossPower[i] * frame.durationFs[i];
            if (std::isfinite(out.spreadPower[i])) {
                ++common;
                lossCommon += out.lossPower[i] * frame.durationFs[i];
                spreadCommon += out.spreadPower[i] * frame.durationFs[i];
            }
        }
    }
    out.finiteSlices = common;
    if (lossSlices == 0)
        return failPower(out, PowerStatus::NoOverlap, n);

    out.correlation = pearson(out.lossPower, out.spreadPower, n); // independent of A > 0
    const double nominal = options.spreadConstant;
    // Ratio of the spread energy with the nominal constant to the loss energy, before any
    // matching. A nominal 2, spread sum 15 and loss sum 60 give 0.5.
    out.energyRatio = std::isfinite(nominal) && lossCommon != 0.0 ? nominal * spreadCommon / lossCommon : kNaN;
    double a = kNaN;
    if (options.matchSpreadConstant) {
        // Both sums must be positive to give a usable positive constant: 60 and 20 give 3.
        // Otherwise A stays NaN, and there is no fallback to the nominal value.
        if (lossCommon > 0.0 && spreadCommon > 0.0) {
            a = lossCommon / spreadCommon;
            out.spreadMatched = true;
        } else {
            out.spreadMatched = false;
        }
    } else {
        out.spreadMatched = false;
        a = std::isfinite(nominal) ? nominal : kNaN;
    }
    out.spreadConstant = a;
    double spreadAll = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // A NaN constant turns the whole spread profile into NaN here. The sum would then be 0,
        // which is why the pulse energy below is set from the constant's finiteness.
        out.spreadPower[i] *= a;
        if (std::isfinite(out.spreadPower[i]))
            spreadAll += out.spreadPower[i] * frame.durationFs[i];
    }
    out.lossPulseEnergy = lossAll;
    out.spreadPulseEnergy = std::isfinite(a) ? spreadAll : kNaN;
    // Both durations describe the loss power, so they remain available when the spread constant
    // could not be determined.
    out.fwhmFs = fwhm(frame, out.lossPower, n);
    out.rmsDurationFs = rmsDuration(frame, out.lossPower, n);
    out.status = PowerStatus::Ok;
    return out.status;
}

} // namespace soran
