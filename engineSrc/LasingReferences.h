#ifndef SORAN_LASINGREFERENCES_H
#define SORAN_LASINGREFERENCES_H

/*
 * The lasing-off references a lasing frame can be compared with.
 *
 * Up to `capacity` analysed references (their SliceMoments) are kept in a ring; a new
 * one replaces the oldest when the ring is full. Two ways to pick what a frame is
 * compared with:
 *
 *  Average (the default): every stored reference is moved in time so that its
 *  current-profile centroid falls on the mean of their centroids (arrival-time jitter
 *  removed), interpolated linearly at the slice centres of the newest reference
 *  (shifted the same way), and averaged slice by slice: centroid and current as means,
 *  the spread as the root of the mean of the squared spreads (the energy-spread method
 *  subtracts sigma^2_ref, so the mean of sigma^2 is the reference it needs). The
 *  standard deviation of the aligned centroids per slice is reported as the
 *  shot-to-shot jitter of the reference; the standard deviation of the current
 *  centroids as the arrival-time jitter.
 *
 *  BestMatch: each frame is compared with the stored reference whose current profile,
 *  aligned to the frame's by the current centroids, is closest in least squares
 *  (sum over the frame's slices of duration x (I_frame - I_ref)^2).
 *
 * Why average by default: the energy-loss power is dE(t) x I(t), so every error of the
 * reference's centroid at t goes straight into the power. Once arrival-time jitter is
 * removed by the alignment, what remains between lasing-off shots is mostly the
 * measurement noise of single-shot slice centroids and the beam's energy jitter, both
 * uncorrelated from shot to shot: averaging N references cuts them by sqrt(N), while a
 * single best-matched reference keeps its full noise and its own energy offset. Best
 * match wins only when the compression varies so much that the current profile (and with
 * it the energy chirp) differs visibly from shot to shot, and enough references are
 * stored for a close one to exist; the plugin may choose it then. The jitter per slice
 * of the average is the error bar of the reconstructed energy loss either way.
 *
 * All references must share one calibration (SliceMoments::sameCalibration): a new
 * calibration means the stored references no longer apply, and the owner clears them.
 *
 * Threads: no lock; the owner serialises every call (the plugin: its engine lock, with
 * add() on the thread that analysed the reference and choose() on the frame thread).
 * Memory: everything is sized by the constructor; add(), clear() and choose() allocate
 * nothing. Pointers returned stay valid until the next add() or clear().
 */

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "LasingProfiles.h"

namespace soran {

enum class ReferenceStrategy : uint8_t {
    Average = 0,
    BestMatch = 1,
};

/* Outcome of LasingReferences::add. */
enum class ReferenceAdd : uint8_t {
    Added = 0,
    NotAnalysed = 1,         /* the moments' status is not Ok */
    TooManySlices = 2,       /* more slices than the store was made for */
    CalibrationMismatch = 3, /* made with another calibration than the stored ones */
};

/* What a frame is compared with. */
struct ReferenceChoice {
    const SliceMoments *reference = nullptr; /* null: nothing to compare with */
    /* BestMatch: age of the chosen reference (0 = newest) and the rms difference of the
     * aligned current profiles over the frame's slices, kA. Average: -1 and NaN. */
    int age = -1;
    double distance = std::numeric_limits<double>::quiet_NaN();
};

class LasingReferences {
public:
    /* capacity >= 1 references of up to maxSlices slices each (allocates). */
    LasingReferences(size_t capacity, size_t maxSlices);
    LasingReferences(const LasingReferences &) = delete;
    LasingReferences &operator=(const LasingReferences &) = delete;

    size_t capacity() const { return _slots.size(); }
    size_t maxSlices() const { return _maxSlices; }
    size_t count() const { return _count; }

    void setStrategy(ReferenceStrategy strategy) { _strategy = strategy; }
    ReferenceStrategy strategy() const { return _strategy; }

    /* Stores a copy of an analysed reference and rebuilds the average. O(count x slices). */
    ReferenceAdd add(const SliceMoments &reference);
    /* Forgets every reference. */
    void clear();

    /* The reference stored age additions ago (0 = newest); age < count(). */
    const SliceMoments &stored(size_t age) const;
    /* The average of the stored references; status NoBeam (0 slices) when none is stored. */
    const SliceMoments &average() const { return _average; }
    /* Per slice of the average: standard deviation of the aligned centroids (N - 1 in
     * the denominator), energy unit of the references; NaN where fewer than 2
     * references cover the slice. */
    const std::vector<double> &centroidJitter() const { return _centroidJitter; }
    /* Standard deviation of the references' current centroids, fs; NaN below 2. */
    double arrivalJitterFs() const { return _arrivalJitterFs; }

    /* The reference to compare `frame` with under the current strategy: nothing when
     * the store is empty, the frame's moments are not Ok, the frame has more slices
     * than maxSlices, or no stored reference has the frame's calibration. Per-frame step: O(count x slices) for BestMatch. */
    ReferenceChoice choose(const SliceMoments &frame);

private:
    size_t slot(size_t age) const { return (_next + _slots.size() - 1 - age) % _slots.size(); }
    /* Rebuilds the average and the jitters from the stored references, in three steps:
     * the mean current centroid (and the arrival jitter), the sums of the references
     * aligned to it on the newest reference's grid, and the average made of the sums. */
    void rebuildAverage();
    double alignCentroids();
    void accumulateReferences(double meanCentre);
    void finishAverage();

    size_t _maxSlices;
    std::vector<SliceMoments> _slots;
    size_t _next = 0;  /* slot the next addition goes to */
    size_t _count = 0; /* stored references */
    ReferenceStrategy _strategy = ReferenceStrategy::Average;

    SliceMoments _average;
    std::vector<double> _centroidJitter;
    double _arrivalJitterFs = std::numeric_limits<double>::quiet_NaN();

    /* Scratch of the average and of the best match, maxSlices entries each. */
    std::vector<double> _grid, _value, _covered, _mean, _m2, _rowSum, _spread2, _spreadRows2, _currentSum;
};

} // namespace soran

#endif
