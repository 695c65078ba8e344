/*
 * Keeps a ring of analysed lasing-off references and answers, for a frame, which one it is
 * compared with. An accepted add() or a clear() changes the ring and rebuilds the average at once,
 * so choose() finds it ready under the Average strategy; under BestMatch it searches the ring
 * instead. The rebuild runs in a fixed order: mean centroid, aligned sums, then the quotients,
 * handed on through the per-slice scratch members. choose() reuses one of these buffers, _value,
 * so nothing in it outlives a call.
 */
#include "LasingReferences.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace soran {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

// A capacity of 0 becomes 1, because the ring index is taken modulo the number of slots. The
// closing rebuild puts the average into its empty state.
LasingReferences::LasingReferences(size_t capacity, size_t maxSlices)
    : _maxSlices(maxSlices), _slots(capacity > 0 ? capacity : 1)
{
    for (SliceMoments &s : _slots)
        s.resize(maxSlices);
    _average.resize(maxSlices);
    _centroidJitter.assign(maxSlices, kNaN);
    for (std::vector<double> *v :
         {&_grid, &_value, &_covered, &_mean, &_m2, &_rowSum, &_spread2, &_spreadRows2, &_currentSum})
        v->assign(maxSlices, 0.0);
    rebuildAverage();
}

const SliceMoments &LasingReferences::stored(size_t age) const
{
    // With 3 slots and 4 additions _next is 1, so age 0 gives (1 + 3 - 1 - 0) % 3 = 0, the slot
    // written last. An age of count() or more would reach a slot that holds no current reference.
    return _slots[slot(age)];
}

ReferenceAdd LasingReferences::add(const SliceMoments &reference)
{
    if (reference.status != MomentsStatus::Ok)
        return ReferenceAdd::NotAnalysed;
    if (reference.slices > _maxSlices)
        return ReferenceAdd::TooManySlices;
    // Comparing with the newest is enough: each stored reference passed this same check when it
    // was added. A refusal leaves the ring and the average as they were.
    if (_count > 0 && !stored(0).sameCalibration(reference))
        return ReferenceAdd::CalibrationMismatch;
    _slots[_next].assign(reference);
    _next = (_next + 1) % _slots.size();
    _count = std::min(_count + 1, _slots.size());
    rebuildAverage();
    return ReferenceAdd::Added;
}

void LasingReferences::clear()
{
    // The slots keep their old contents; only the count makes them unreachable.
    _count = 0;
    _next = 0;
    rebuildAverage();
}

void LasingReferences::rebuildAverage()
{
    SliceMoments &avg = _average;
    // Reset first, because the later steps write a jitter only where at least two references
    // contribute; elsewhere this NaN must remain.
    std::fill(_centroidJitter.begin(), _centroidJitter.end(), kNaN);
    _arrivalJitterFs = kNaN;
    if (_count == 0) {
        avg.status = MomentsStatus::NoBeam;
        avg.slices = 0;
        avg.beamSlices = 0;
        avg.currentCentroidColumn = avg.currentCentroidFs = kNaN;
        return;
    }
    const double meanCentre = alignCentroids();
    accumulateReferences(meanCentre);
    finishAverage();
}

double LasingReferences::alignCentroids()
{
    const SliceMoments &base = stored(0);
    // Mean current centroid and its spread (arrival-time jitter), in columns.
    double meanCentre = 0.0;
    for (size_t k = 0; k < _count; ++k)
        meanCentre += stored(k).currentCentroidColumn;
    meanCentre /= static_cast<double>(_count);
    if (_count > 1) {
        double squares = 0.0;
        for (size_t k = 0; k < _count; ++k) {
            const double d = stored(k).currentCentroidColumn - meanCentre;
            squares += d * d;
        }
        // Centroids at columns 10 and 14 have mean 12 and squares 4 + 4, so the spread is sqrt(8 /
        // 1) = 2.83 columns. The absolute value keeps it positive when time runs against the
        // columns.
        _arrivalJitterFs = std::sqrt(squares / static_cast<double>(_count - 1)) * std::fabs(base.timePerColumn);
    }
    return meanCentre;
}

void LasingReferences::accumulateReferences(double meanCentre)
{
    const SliceMoments &base = stored(0);
    const size_t n = base.slices;
    // The grid: the newest reference's slice centres, moved to the mean centroid.
    for (size_t i = 0; i < n; ++i) {
        _grid[i] = base.centreColumn[i] - base.currentCentroidColumn + meanCentre;
        _covered[i] = _mean[i] = _m2[i] = _rowSum[i] = _spread2[i] = _spreadRows2[i] = _currentSum[i] = 0.0;
    }

    double *value = _value.data();
    // The five quantities pass through the same buffer in turn, so each must be summed before the
    // next interpolation overwrites it.
    for (size_t k = 0; k < _count; ++k) {
        const SliceMoments &r = stored(k);
        const double shift = meanCentre - r.currentCentroidColumn;
        const double *nodes = r.centreColumn.data();
        const size_t m = r.slices;
        // Centroid: running mean and sum of squared deviations (Welford), so that a jitter
        // of 0.1 MeV is not lost against a centroid of several GeV.
        interpolateSorted(nodes, r.centroid.data(), m, shift, _grid.data(), n, kNaN, value);
        // Only a finite centroid counts as coverage; the row and spread sums are later divided by
        // this count too. Values 4 and 6 give mean 5 and _m2 = 0 + 2 x 1 = 2, hence a jitter of
        // sqrt(2 / 1) = 1.41.
        for (size_t i = 0; i < n; ++i)
            if (std::isfinite(value[i])) {
                _covered[i] += 1.0;
                const double d = value[i] - _mean[i];
                _mean[i] += d / _covered[i];
                _m2[i] += d * (value[i] - _mean[i]);
            }
        interpolateSorted(nodes, r.centroidRow.data(), m, shift, _grid.data(), n, kNaN, value);
        for (size_t i = 0; i < n; ++i)
            if (std::isfinite(value[i]))
                _rowSum[i] += value[i];
        interpolateSorted(nodes, r.spread.data(), m, shift, _grid.data(), n, kNaN, value);
        for (size_t i = 0; i < n; ++i)
            if (std::isfinite(value[i]))
                _spread2[i] += value[i] * value[i];
        interpolateSorted(nodes, r.spreadRows.data(), m, shift, _grid.data(), n, kNaN, value);
        for (size_t i = 0; i < n; ++i)
            if (std::isfinite(value[i]))
                _spreadRows2[i] += value[i] * value[i];
        interpolateSorted(nodes, r.current.data(), m, shift, _grid.data(), n, 0.0, value);
        for (size_t i = 0; i < n; ++i)
            if (std::isfinite(value[i]))
                _currentSum[i] += value[i];
    }
}

void LasingReferences::finishAverage()
{
    SliceMoments &avg = _average;
    const SliceMoments &base = stored(0);
    const size_t n = base.slices;
    const double dt = base.timePerColumn;
    double charge = 0.0;
    size_t beamSlices = 0;
    for (size_t i = 0; i < n; ++i) {
        const double covered = _covered[i];
        avg.centreColumn[i] = _grid[i];
        avg.timeFs[i] = _grid[i] * dt;
        avg.durationFs[i] = base.durationFs[i];
        avg.pedestal[i] = kNaN;
        if (covered > 0.0) {
            avg.centroid[i] = _mean[i];
            avg.centroidRow[i] = _rowSum[i] / covered;
            // Spreads 3 and 4 give sqrt((9 + 16) / 2) = 3.54, not 3.5.
            avg.spread[i] = std::sqrt(_spread2[i] / covered);
            avg.spreadRows[i] = std::sqrt(_spreadRows2[i] / covered);
            ++beamSlices;
        } else {
            avg.centroid[i] = avg.centroidRow[i] = avg.spread[i] = avg.spreadRows[i] = kNaN;
        }
        if (covered > 1.0)
            _centroidJitter[i] = std::sqrt(_m2[i] / (covered - 1.0));
        // Divided by all stored references, not by the covering ones: if one of two gives 2 kA
        // here and the other nothing, the mean is 1 kA. A slice without a finite position gets 0,
        // which keeps NaN out of the charge.
        avg.current[i] = std::isfinite(_grid[i]) ? _currentSum[i] / static_cast<double>(_count) : 0.0;
        charge += avg.current[i] * avg.durationFs[i];
    }
    double centre = 0.0;
    // A second pass, since the shares need the total charge. Slices without a share are skipped
    // because 0 x NaN would turn the whole centroid into NaN.
    for (size_t i = 0; i < n; ++i) {
        avg.share[i] = charge > 0.0 ? avg.current[i] * avg.durationFs[i] / charge : 0.0;
        if (avg.share[i] > 0.0)
            centre += avg.share[i] * avg.centreColumn[i];
    }
    avg.slices = n;
    avg.beamSlices = beamSlices;
    avg.unit = base.unit;
    avg.timePerColumn = base.timePerColumn;
    avg.energyScale = base.energyScale;
    avg.energyOffset = base.energyOffset;
    avg.energySign = base.energySign;
    avg.charge = charge;
    const bool ok = beamSlices > 0 && charge > 0.0;
    avg.currentCentroidColumn = ok ? centre : kNaN;
    avg.currentCentroidFs = ok ? centre * dt : kNaN;
    avg.status = ok ? MomentsStatus::Ok : MomentsStatus::NoBeam;
}

ReferenceChoice LasingReferences::choose(const SliceMoments &frame)
{
    ReferenceChoice choice;
    // The slice limit protects _value, which has maxSlices entries. Each early return hands back
    // the default choice, a null reference.
    if (_count == 0 || frame.status != MomentsStatus::Ok || frame.slices > _maxSlices)
        return choice;
    if (_strategy == ReferenceStrategy::Average) {
        if (_average.status == MomentsStatus::Ok && _average.sameCalibration(frame))
            choice.reference = &_average;
        return choice;
    }
    const size_t n = frame.slices;
    double *value = _value.data();
    double best = std::numeric_limits<double>::infinity(), bestWidth = 0.0;
    for (size_t age = 0; age < _count; ++age) {
        const SliceMoments &r = stored(age);
        if (!r.sameCalibration(frame))
            continue;
        const double shift = frame.currentCentroidColumn - r.currentCentroidColumn;
        interpolateSorted(r.centreColumn.data(), r.current.data(), r.slices, shift, frame.centreColumn.data(), n,
                          0.0, value);
        double distance = 0.0, width = 0.0;
        // The width depends on the frame alone, so it is the same for each candidate and comparing
        // the plain sums ranks them as their rms would. A NaN sum fails the comparison below and
        // is not chosen.
        for (size_t i = 0; i < n; ++i)
            if (std::isfinite(frame.centreColumn[i])) {
                const double d = frame.current[i] - value[i];
                distance += frame.durationFs[i] * d * d;
                width += frame.durationFs[i];
            }
        if (distance < best) { // strict: the newest wins a tie
            best = distance;
            bestWidth = width;
            choice.reference = &r;
            choice.age = static_cast<int>(age);
        }
    }
    // Two slices of 2 fs differing by 1 and 3 kA sum to 2 + 18 = 20 over a width of 4, an rms of
    // 2.24 kA.
    if (choice.reference)
        choice.distance = bestWidth > 0.0 ? std::sqrt(best / bestWidth) : kNaN;
    return choice;
}

} // namespace soran
