#ifndef SORAN_LASINGPROFILES_H
#define SORAN_LASINGPROFILES_H

/*
 * Lasing analysis of a streaked bunch: per-slice moments of the energy distribution,
 * the slice current, and the X-ray power reconstructed from a lasing frame and a
 * lasing-off reference.
 *
 * Geometry. The columns of the camera frame are time along the bunch, the rows are
 * energy. The image engine cuts its ROI into column slices and leaves, per slice, the
 * column count and the background-subtracted row profile (intensity of each ROI row
 * summed over the slice's columns). Everything here is placed in FRAME pixels (ROI
 * corner + index), so a frame and a reference compare whatever their ROIs were.
 *
 * Units.
 *   time     fs. One column is dt = (1 / s) x 3.3333333333333335 fs, s being the
 *            strength parameter (columns per micrometre of bunch length; light takes
 *            10/3 fs per micrometre). The product is formed in that order, as the
 *            engine's energy step forms it. dt is signed: a negative s makes time run
 *            towards smaller column numbers.
 *   charge   pC; current kA (pC / fs).
 *   energy   MeV when calibrated, else frame rows (EnergyUnit says which).
 *            Calibrated: E(row) = beamEnergy + energyPerRow x (row - referenceRow),
 *            an absolute energy that grows with the electrons' energy whatever the
 *            sign of energyPerRow. Uncalibrated: the frame row itself.
 *   power    GW (MeV x kA) when calibrated, else rows x kA.
 *   pulse    uJ (GW x fs, equivalently MeV x pC) when calibrated, else rows x pC.
 *
 * Threads: nothing here locks or keeps global state. The caller owns every object and
 * serialises calls on it (the plugin: its engine lock). After resize(), the per-frame
 * functions allocate nothing.
 */

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace soran {

/* Femtoseconds light needs for one micrometre: the double nearest 10/3 (= 1 / 0.3). */
constexpr double kFsPerMicrometre = 3.3333333333333335;

/* Unit of every energy output (centroid, spread, energy loss, power). */
enum class EnergyUnit : uint8_t {
    Rows = 0, /* frame rows: no energy calibration */
    MeV = 1,
};

/*
 * Calibration of one analysis. The time axis has a single calibration, the strength
 * parameter, shared with the engine's energy step; there is no other time constant.
 */
struct LasingCalibration {
    double strength = 0.0;     /* s, STRENGTH_PARAM: columns per micrometre of bunch */
    double charge = 0.0;       /* bunch charge, pC; must be finite and > 0 */
    double energyPerRow = 0.0; /* MeV per row, signed: < 0 when higher energy lies towards
                                  smaller row numbers; 0 or not finite: uncalibrated */
    double beamEnergy = 0.0;   /* MeV, the energy found at referenceRow */
    double referenceRow = 0.0; /* frame row (fractional allowed) at which the beam energy sits */
    /* Without an energy calibration only: +1 when energy grows with the row number,
     * -1 when it grows towards row 0. Gives the sign of the energy loss in rows. */
    int8_t rowEnergySign = 1;

    /* fs per column, signed; not finite when s is 0 or not finite. */
    double timePerColumn() const { return (1.0 / strength) * kFsPerMicrometre; }
    bool timeCalibrated() const
    {
        const double dt = timePerColumn();
        return std::isfinite(dt) && dt != 0.0;
    }
    bool chargeValid() const { return std::isfinite(charge) && charge > 0.0; }
    /* Calibrated when energyPerRow is finite and non-zero and beamEnergy and
     * referenceRow are finite; otherwise the energy outputs are in rows. */
    bool energyCalibrated() const
    {
        return std::isfinite(energyPerRow) && energyPerRow != 0.0 && std::isfinite(beamEnergy) &&
               std::isfinite(referenceRow);
    }
    EnergyUnit energyUnit() const { return energyCalibrated() ? EnergyUnit::MeV : EnergyUnit::Rows; }
};

/*
 * How the background's noise is kept out of the moments. The engine's background
 * subtraction floors every pixel at 0, so an empty row of a slice is not 0 but a
 * positive pedestal with noise; over a profile of a few hundred rows that pedestal
 * would pull the centroid towards the ROI's middle and inflate the spread, whose second
 * moment weighs far rows by their distance squared. Per slice, therefore:
 *
 *  1. Pedestal: the mean of the edgeRows rows at the top of the profile and the mean of
 *     the edgeRows rows at the bottom; the lower of the two is the slice's pedestal and
 *     the sample standard deviation of those same rows its row noise. The lower edge is
 *     taken because on a tilted (chirped) streak the beam of the first or last slices
 *     runs close to one edge of the ROI. Needs the ROI margin the detection adds above
 *     and below the beam (at least edgeRows rows); used only when the profile has at
 *     least 4 x edgeRows rows (else pedestal and noise are 0). edgeRows 0 switches the
 *     pedestal off.
 *  2. Beam or not: the slice holds beam when its peak above the pedestal exceeds
 *     detectSigmas x noise and its pedestal-subtracted intensity over all rows is
 *     positive. Otherwise it is empty.
 *  3. Window: from the peak row outwards, rows are taken while their value above the
 *     pedestal exceeds max(peakFraction x peak, noiseSigmas x noise); the first row at or
 *     below that ends the window on that side. The moments are the intensity-weighted
 *     mean and the square root of the second central moment of the rows in the window,
 *     weighted by their value above the pedestal (all positive inside the window, so no
 *     clipping is needed).
 *
 * The window cuts the tails of a Gaussian at about 3 sigma (peakFraction 0.01): its
 * centroid is unbiased, its spread is low by about 1.2 %. Both spreads of the
 * energy-spread method are cut alike and that method's constant is matched to the
 * energy-loss method, so the cut cancels to first order there.
 *
 * The charge share of a slice uses its pedestal-subtracted intensity over ALL rows, not
 * the window: charge is conserved by lasing while the window is not (lasing widens the
 * slice), and the pedestal-subtracted sum is free of the floor's positive bias.
 */
struct NoiseFloor {
    uint16_t edgeRows = 8;
    double detectSigmas = 5.0;
    double noiseSigmas = 3.0;
    double peakFraction = 0.01;
};

/*
 * What the engine's slicer left for one frame, borrowed for one call.
 * profiles[i] must hold at least `rows` entries for every slice with columns.
 */
struct SlicedFrame {
    int32_t roiLeft = 0;                        /* frame column of ROI column 0 (_topROI.x) */
    int32_t roiTop = 0;                         /* frame row of ROI row 0 (_topROI.y) */
    size_t rows = 0;                            /* ROI height H: profile entries 0 .. H-1 are read */
    size_t slices = 0;                          /* slice count (the configured one) */
    const int *sliceColumns = nullptr;          /* [slices] columns of each slice (_sliceSize) */
    const std::vector<int> *profiles = nullptr; /* [slices] row profiles (_roiVerticalProjection) */
};

/* Outcome of computeSliceMoments. NoBeam leaves the slice geometry (centres, times,
 * durations), NaN moments and zero shares and currents; the other failures leave every
 * per-slice output NaN (and `slices` 0 for more slices than sized). */
enum class MomentsStatus : uint8_t {
    Ok = 0,
    NoBeam = 1,             /* every slice is empty */
    BadTimeCalibration = 2, /* strength 0 or not finite */
    BadCharge = 3,          /* charge not finite or not positive */
    BadInput = 4,           /* no profiles or columns, more slices than sized, a profile shorter than H */
};

/*
 * Moments of every slice of one analysed image (a lasing frame, a lasing-off reference
 * or the average of several references). Structure of arrays, sized once by resize();
 * entries at and beyond `slices` are unspecified.
 *
 * Empty slices (no columns, total <= 0, or no beam above the noise floor) have NaN
 * centroids and spreads, share 0 and current 0. A slice with no columns (the slicer
 * makes them when the ROI is narrower than the slice count) also has NaN centre and time.
 */
struct SliceMoments {
    /* Sizes every per-slice vector for up to maxSlices slices (allocates; not per frame). */
    void resize(size_t maxSlices);
    size_t capacity() const { return centreColumn.size(); }
    /* Copies other into this without allocating when this was sized for other.slices;
     * false (this unchanged) when it was not. */
    bool assign(const SliceMoments &other);
    /* True when both were made with the same time and energy calibration, which makes
     * their times and energies comparable. The charge may differ. */
    bool sameCalibration(const SliceMoments &other) const;

    MomentsStatus status = MomentsStatus::BadInput;
    size_t slices = 0;     /* slices described */
    size_t beamSlices = 0; /* slices that are not empty */

    /* Calibration the values were made with. energy = energyOffset + energyScale x row;
     * a positive energy loss is energySign x (reference centroid - frame centroid). */
    EnergyUnit unit = EnergyUnit::Rows;
    double timePerColumn = std::numeric_limits<double>::quiet_NaN(); /* fs per column, signed */
    double energyScale = 1.0;                                        /* MeV per row, or 1 */
    double energyOffset = 0.0;                                       /* MeV, or 0 */
    int8_t energySign = 1;
    double charge = std::numeric_limits<double>::quiet_NaN(); /* pC */

    /* Current-weighted mean time of the slices (= share-weighted mean centre), in frame
     * columns and in fs; the marker by which references are aligned to a frame. */
    double currentCentroidColumn = std::numeric_limits<double>::quiet_NaN();
    double currentCentroidFs = std::numeric_limits<double>::quiet_NaN();

    std::vector<double> centreColumn; /* frame column of the slice's centre: first + (columns - 1) / 2 */
    std::vector<double> timeFs;       /* centreColumn x dt */
    std::vector<double> durationFs;   /* columns x |dt| */
    std::vector<double> centroidRow;  /* energy centroid, frame rows */
    std::vector<double> spreadRows;   /* energy spread (rms), rows */
    std::vector<double> centroid;     /* energy centroid in `unit` */
    std::vector<double> spread;       /* energy spread in `unit` (>= 0) */
    std::vector<double> share;        /* slice charge / bunch charge */
    std::vector<double> current;      /* kA: charge x share / duration */
    std::vector<double> pedestal;     /* pedestal subtracted per row (profile counts) */
};

/*
 * Computes the moments of every slice of `frame` into `out`, which must have been
 * sized (resize) for at least frame.slices. Per-frame step; allocates nothing.
 * Called on the frame (or reference) thread by the owner of `out`.
 */
MomentsStatus computeSliceMoments(const SlicedFrame &frame, const LasingCalibration &calibration,
                                  const NoiseFloor &noise, SliceMoments &out);

/*
 * Linear interpolation of values given at sorted node positions, evaluated at sorted
 * positions `at` (each + shift is compared with the nodes: the nodes are moved by
 * `shift`). Nodes whose position is NaN are skipped; positions `at` that are NaN give
 * NaN. A position on a node takes the node's value; between two nodes the linear blend,
 * NaN when either node's value is NaN; outside the nodes' span `outside`.
 * O(nodes + count); both position sequences must be non-decreasing apart from NaNs.
 */
void interpolateSorted(const double *nodePos, const double *nodeVal, size_t nodes, double shift,
                       const double *at, size_t count, double outside, double *out);

/* How the energy-spread method's constant A is fixed. */
struct PowerOptions {
    /* true: A is chosen so that the energy-spread method's pulse energy equals the
     * energy-loss method's over the slices where both are finite. false: A is
     * spreadConstant. */
    bool matchSpreadConstant = true;
    /* A in GW / (MeV^2 kA^(2/3)) (rows-kA / (rows^2 kA^(2/3)) uncalibrated): the fixed
     * constant when not matching, and in either mode the nominal constant the methods'
     * energy ratio is formed with. NaN: none. */
    double spreadConstant = std::numeric_limits<double>::quiet_NaN();
};

/* Outcome of computePower. Anything but Ok leaves every output NaN (and `slices` 0
 * for more slices than sized). */
enum class PowerStatus : uint8_t {
    Ok = 0,
    BadFrame = 1,            /* the frame's moments are not Ok */
    BadReference = 2,        /* the reference's moments are not Ok */
    CalibrationMismatch = 3, /* frame and reference were made with different calibrations */
    NoOverlap = 4,           /* no slice where the energy loss is finite */
    TooManySlices = 5,       /* the frame has more slices than `out` was sized for */
};

/*
 * X-ray power of one lasing frame against one lasing-off reference, on the frame's
 * slice times. Sized once by resize(); entries at and beyond `slices` are unspecified.
 *
 * Common time axis: the reference is moved in time so that its current-profile
 * centroid falls on the frame's (the bunch's arrival time jitters from shot to shot and
 * the ROIs may start at different columns; the current profile does not change with
 * lasing, so its centroid is a marker common to both), then its centroid, spread and
 * current are interpolated linearly at the frame's slice centres: NaN (current 0)
 * outside the reference's span of slice centres. Linear, because slices are a few fs
 * wide and the moments vary smoothly over that; anything of higher order would
 * overshoot at the bunch's ends, where the moments are noisy.
 *
 * Energy-loss method: P_loss(t) = dE(t) x I(t), dE = energySign x (reference centroid
 * - frame centroid), positive when the frame's centroid lies below the reference's in
 * energy, I the frame's current.
 * Energy-spread method: P_spread(t) = A x (sigma_frame^2 - sigma_ref^2)(t) x I(t)^(2/3).
 * Integrals over t are sums over slices of value x slice duration (each slice stands
 * for its own columns), so the loss method's pulse energy is also charge x
 * share-weighted mean energy loss.
 */
struct PowerProfiles {
    void resize(size_t maxSlices);
    size_t capacity() const { return energyLoss.size(); }

    PowerStatus status = PowerStatus::BadFrame;
    EnergyUnit unit = EnergyUnit::Rows;
    size_t slices = 0;        /* the frame's slice count */
    size_t finiteSlices = 0;  /* slices where both methods' profiles are finite */

    double shiftFs = std::numeric_limits<double>::quiet_NaN(); /* frame minus reference current
                                                                  centroid: the reference was moved by it */
    double lossPulseEnergy = std::numeric_limits<double>::quiet_NaN();   /* uJ: sum of P_loss x duration */
    double spreadPulseEnergy = std::numeric_limits<double>::quiet_NaN(); /* uJ, with the A in force */
    /* FWHM of P_loss: distance of the half-maximum crossings, each by linear
     * interpolation between the last slice above half and the first at or below it
     * (walking out from the peak over the finite slices); NaN when the peak is not
     * positive or P_loss does not fall to half on both sides. fs. */
    double fwhmFs = std::numeric_limits<double>::quiet_NaN();
    /* Square root of the second central moment of P_loss over t, fs. Weights are
     * P_loss x duration with negative power (noise) counted as 0; NaN without positive
     * power. */
    double rmsDurationFs = std::numeric_limits<double>::quiet_NaN();
    /* A in force: matched, or the fixed one; NaN when matching is impossible (either
     * method's integral over the common slices not positive). */
    double spreadConstant = std::numeric_limits<double>::quiet_NaN();
    bool spreadMatched = false;
    /* Agreement of the methods. energyRatio: the energy-spread method's pulse energy
     * with the NOMINAL constant (PowerOptions::spreadConstant) over the energy-loss
     * method's, both over the slices where both are finite, i.e. their ratio before A
     * is matched; NaN without a nominal constant.
     * (With A matched the two pulse energies are equal by construction; then the
     * matched A itself, compared with its nominal value or from shot to shot, says
     * whether the methods agree in scale.) correlation: Pearson coefficient of the two
     * profiles over the slices where both are finite; it does not depend on A (> 0).
     * NaN for fewer than 2 such slices or a constant profile. */
    double energyRatio = std::numeric_limits<double>::quiet_NaN();
    double correlation = std::numeric_limits<double>::quiet_NaN();

    /* Per frame slice. */
    std::vector<double> referenceCentroid; /* reference centroid at the frame's slice time, frame unit */
    std::vector<double> referenceSpread;   /* reference spread at that time */
    std::vector<double> referenceCurrent;  /* reference current at that time, kA (0 outside its span) */
    std::vector<double> energyLoss;        /* dE, MeV or rows */
    std::vector<double> lossPower;         /* P_loss, GW or rows kA */
    std::vector<double> spreadPower;       /* P_spread with the A in force, GW or rows kA */
};

/*
 * Reconstructs the power of `frame` against `reference` into `out` (sized for at least
 * frame.slices). Called only when asked: the caller gates it on a successful analysis
 * with a valid reference. Per-frame step; allocates nothing.
 */
PowerStatus computePower(const SliceMoments &frame, const SliceMoments &reference, const PowerOptions &options,
                         PowerProfiles &out);

} // namespace soran

#endif
