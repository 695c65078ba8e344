// A whole measurement on synthetic screen images: a chirped Gaussian bunch, lasing in
// its core with a known power, seen through different ROIs and arrival times; the
// reconstructed power is compared with the one put in.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "LasingProfiles.h"
#include "LasingReferences.h"
#include "LasingTestSupport.h"

using namespace soran;
using lasingtest::Slices;

namespace {

constexpr double kCharge = 100.0;       // pC
constexpr double kStrength = 2.0;       // dt = 5/3 fs per column
constexpr double kEnergyPerRow = -0.2;  // MeV per row: lower energy lies at larger rows
constexpr double kSigmaColumns = 30.0;  // bunch length, columns (50 fs)
constexpr double kLossRows = 4.0;       // peak energy loss, rows (0.8 MeV)
constexpr double kLossSigma = 15.0;     // lasing part, columns
constexpr double kSpreadConstant = 2.0; // A put in: GW / (MeV^2 kA^(2/3))

const double kDt = (1.0 / kStrength) * kFsPerMicrometre;

/* The current the model puts in at column x, kA. */
double currentAt(double x, double x0)
{
    const double sigmaT = kSigmaColumns * kDt;
    const double d = (x - x0) / kSigmaColumns;
    return kCharge / (std::sqrt(2.0 * M_PI) * sigmaT) * std::exp(-0.5 * d * d);
}

struct Bunch {
    double x0;            /* current centroid, frame column */
    bool lasing;
    double energyOffset;  /* rows, the whole bunch (energy jitter) */
};

/* Profiles of the background-subtracted ROI at (left, top), width x rows, cut into 20
 * slices the way the slicer cuts them. Each pixel: the beam (column sum proportional to
 * the current; centroid row 250 + 0.05 (x - x0) + loss, rms 3 rows widened by lasing),
 * plus the floor the background subtraction leaves: 5 counts with noise -3..3. */
Slices render(const Bunch &b, int left, int top, int width, int rows)
{
    const size_t n = 20;
    Slices s(n, static_cast<size_t>(rows), left, top);
    int first = 0;
    for (size_t i = 0; i < n; ++i) {
        s.columns[i] = width / static_cast<int>(n) + (static_cast<int>(i) < width % static_cast<int>(n) ? 1 : 0);
        for (int x = left + first; x < left + first + s.columns[i]; ++x) {
            const double dx = x - b.x0;
            const double g = std::exp(-0.5 * dx * dx / (kSigmaColumns * kSigmaColumns));
            double centre = 250.0 + 0.05 * dx + b.energyOffset, variance = 9.0;
            if (b.lasing) {
                const double loss = kLossRows * std::exp(-0.5 * dx * dx / (kLossSigma * kLossSigma));
                centre += loss;
                // Spread growth that the energy-spread model turns back into the power
                // put in: dsigma^2 [MeV^2] = P / (A I^(2/3)), P = 0.2 loss I.
                const double power = -kEnergyPerRow * loss * currentAt(x, b.x0);
                const double i23 = std::pow(currentAt(x, b.x0), 2.0 / 3.0);
                variance += power / (kSpreadConstant * i23) / (kEnergyPerRow * kEnergyPerRow);
            }
            const double sigma = std::sqrt(variance);
            const double amplitude = 22560.0 * g / (std::sqrt(2.0 * M_PI) * sigma);
            for (int j = 0; j < rows; ++j) {
                const double dy = (top + j - centre) / sigma;
                uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(top + j) * 19349663u;
                h ^= h >> 13;
                h *= 0x5bd1e995u;
                const int noise = static_cast<int>((h >> 16) % 7u) - 3;
                const long pixel = std::lround(amplitude * std::exp(-0.5 * dy * dy)) + 5 + noise;
                s.profiles[i][static_cast<size_t>(j)] += static_cast<int>(pixel > 0 ? pixel : 0);
            }
        }
        first += s.columns[i];
    }
    return s;
}

LasingCalibration calibration()
{
    LasingCalibration c;
    c.strength = kStrength;
    c.charge = kCharge;
    c.energyPerRow = kEnergyPerRow;
    c.beamEnergy = 4000.0;
    c.referenceRow = 250.0;
    return c;
}

SliceMoments analyse(const Slices &s)
{
    SliceMoments m;
    m.resize(20);
    EXPECT_EQ(computeSliceMoments(s.view(), calibration(), NoiseFloor(), m), MomentsStatus::Ok);
    return m;
}

// What the model puts in. The power is 0.2 MeV/row x loss x current, a Gaussian in
// time of sigma_c = (1/30^2 + 1/15^2)^(-1/2) = 13.416 columns; its integral is
// 0.2 x 4 x Q x sigma_c / 30 uJ.
const double kSigmaPower = 1.0 / std::sqrt(1.0 / (kSigmaColumns * kSigmaColumns) + 1.0 / (kLossSigma * kLossSigma));
const double kPulseEnergy = -kEnergyPerRow * kLossRows * kCharge * kSigmaPower / kSigmaColumns;

TEST(LasingScenario, PowerOfALasingShot)
{
    // Reference: arrival 12 columns earlier, ROI 192 x 180 (12 slices of 10 columns and 8
    // of 9); frame: ROI 200 x 200 (20 slices of 10 columns).
    const SliceMoments ref = analyse(render({488.0, false, 0.0}, 488 - 96, 160, 192, 180));
    const SliceMoments frame = analyse(render({500.0, true, 0.0}, 400, 150, 200, 200));
    PowerProfiles p;
    p.resize(20);
    ASSERT_EQ(computePower(frame, ref, PowerOptions(), p), PowerStatus::Ok);

    // Arrival difference 12 columns = 20 fs. The share-weighted centres of slices of
    // unequal width, the ROIs' cut of the tails and the pedestal noise in the tail slices
    // move each current centroid by a tenth of a column or so: 0.5 fs (0.3 columns).
    EXPECT_NEAR(p.shiftFs, 12.0 * kDt, 0.5);
    // Pulse energy = Q x share-weighted mean loss, which is the pixel-weighted mean of
    // the loss put in whatever the slicing. Left: the pedestal estimate (0.2 % of a core
    // slice), the interpolation of the reference's chirp (0.01 rows against 4) and the
    // ROI cutting 0.1 % of the charge: 2 %.
    EXPECT_NEAR(p.lossPulseEnergy, kPulseEnergy, 0.02 * kPulseEnergy);
    // Durations: slices of 10 columns sample a pulse of sigma 13.4 columns. Averaging
    // over a slice widens it (variance + 100/12 columns^2: +2.3 % in width), which is
    // all the RMS sees: within 5 %. The FWHM also takes the largest slice as the peak;
    // here it lies 4.5 columns off the pulse's centre, at 0.945 of the true peak, so
    // the half level is 0.473 of it and the crossings move from 1.177 to 1.224 sigma
    // (+4 %); linear interpolation between samples 10 columns apart adds 1-2 %. All of
    // these widen: the FWHM is above the true one and within 10 % of it.
    const double fwhm = 2.0 * std::sqrt(2.0 * std::log(2.0)) * kSigmaPower * kDt;
    EXPECT_GT(p.fwhmFs, fwhm);
    EXPECT_NEAR(p.fwhmFs, fwhm, 0.10 * fwhm);
    EXPECT_NEAR(p.rmsDurationFs, kSigmaPower * kDt, 0.05 * kSigmaPower * kDt);
    // The energy-spread method: matched, it carries the same energy (to rounding); its
    // constant comes back as the one put in, raised by the window's cut of both spreads
    // (about 2 % less sigma^2 difference) and lowered by the loss varying across a
    // slice's columns (which widens the frame's slices by up to 0.2 rows^2 against
    // 5-9): 5 %. Both profiles are the model's power sampled alike: correlation above
    // 0.995.
    EXPECT_TRUE(p.spreadMatched);
    EXPECT_NEAR(p.spreadPulseEnergy, p.lossPulseEnergy, 1e-9 * p.lossPulseEnergy);
    EXPECT_NEAR(p.spreadConstant, kSpreadConstant, 0.05 * kSpreadConstant);
    EXPECT_GT(p.correlation, 0.995);
}

TEST(LasingScenario, ALasingOffShotHasNoPower)
{
    // The same bunch without lasing, arriving 7 columns later through another ROI.
    const SliceMoments ref = analyse(render({488.0, false, 0.0}, 488 - 96, 160, 192, 180));
    const SliceMoments off = analyse(render({495.0, false, 0.0}, 395, 150, 200, 200));
    PowerProfiles p;
    p.resize(20);
    ASSERT_EQ(computePower(off, ref, PowerOptions(), p), PowerStatus::Ok);
    // Left is the interpolation of the chirp and the pedestal noise: 1 % of the lasing
    // shot's pulse energy.
    EXPECT_NEAR(p.lossPulseEnergy, 0.0, 0.01 * kPulseEnergy);
}

TEST(LasingScenario, AveragedReferencesWithArrivalJitter)
{
    // Five lasing-off shots arriving at 480 .. 496 through the same ROI; the average is
    // as good a reference as a single one (the model has no shot noise to average
    // away), and the arrival jitter is the spread of the arrival columns,
    // sd(480, 484, 488, 492, 496) = 6.32 columns = 10.5 fs, to the 0.5 fs of the
    // centroid estimate.
    LasingReferences store(8, 20);
    for (double x0 : {480.0, 484.0, 488.0, 492.0, 496.0})
        ASSERT_EQ(store.add(analyse(render({x0, false, 0.0}, 388, 160, 200, 180))), ReferenceAdd::Added);
    EXPECT_NEAR(store.arrivalJitterFs(), std::sqrt(40.0) * kDt, 0.5);

    const SliceMoments frame = analyse(render({500.0, true, 0.0}, 400, 150, 200, 200));
    ReferenceChoice choice = store.choose(frame);
    ASSERT_NE(choice.reference, nullptr);
    PowerProfiles p;
    p.resize(20);
    ASSERT_EQ(computePower(frame, *choice.reference, PowerOptions(), p), PowerStatus::Ok);
    // The average's slices are the newest reference's (ROI from 388, bunch at 496): it
    // covers the frame's core; 2 % as for a single reference.
    EXPECT_NEAR(p.lossPulseEnergy, kPulseEnergy, 0.02 * kPulseEnergy);
}

TEST(LasingScenario, EnergyJitterOfTheReferenceAveragesOut)
{
    // Two references 0.5 rows above and below the frame's energy: each alone gives a
    // loss offset of +-0.1 MeV (+-10 uJ at 100 pC); their average none.
    LasingReferences store(4, 20);
    const SliceMoments up = analyse(render({488.0, false, -0.5}, 388, 160, 200, 180));
    const SliceMoments down = analyse(render({488.0, false, 0.5}, 388, 160, 200, 180));
    ASSERT_EQ(store.add(up), ReferenceAdd::Added);
    ASSERT_EQ(store.add(down), ReferenceAdd::Added);
    const SliceMoments frame = analyse(render({500.0, true, 0.0}, 400, 150, 200, 200));
    PowerProfiles single, averaged;
    single.resize(20);
    averaged.resize(20);
    ASSERT_EQ(computePower(frame, up, PowerOptions(), single), PowerStatus::Ok);
    ASSERT_EQ(computePower(frame, store.average(), PowerOptions(), averaged), PowerStatus::Ok);
    // The reference 0.5 rows higher in energy (smaller rows) adds 0.1 MeV x 100 pC.
    EXPECT_NEAR(single.lossPulseEnergy - kPulseEnergy, 10.0, 0.02 * kPulseEnergy);
    EXPECT_NEAR(averaged.lossPulseEnergy, kPulseEnergy, 0.02 * kPulseEnergy);
    // Per-slice jitter of the pair: sd(+0.1, -0.1) MeV = 0.1414 MeV, to the 0.005 MeV
    // (0.025 rows) the slice centroids of this model are good to.
    for (size_t i = 5; i < 15; ++i)
        EXPECT_NEAR(store.centroidJitter()[i], 0.1 * std::sqrt(2.0), 0.005) << i;
}

} // namespace
