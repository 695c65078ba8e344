// Slice moments: centroid and spread under the noise floor, shares, currents, slice
// times, calibration and the refusal of bad input.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LasingProfiles.h"
#include "LasingTestSupport.h"

using namespace soran;
using lasingtest::kNaN;
using lasingtest::noFloor;
using lasingtest::Slices;
using lasingtest::timeOnly;

namespace {

// Hand-worked values are sums and quotients of small integers; 1e-12 leaves room for
// the rounding of a handful of double operations and nothing else.
constexpr double kExact = 1e-12;

struct ProfileCase {
    const char *name;
    size_t rows;
    int top;
    NoiseFloor floor;
    std::vector<int> profile; /* rows entries, or fewer: the rest 0 */
    bool beam;
    double centroidRow; /* frame rows */
    double spreadRows;
};

NoiseFloor withFraction(double fraction)
{
    NoiseFloor n = noFloor();
    n.peakFraction = fraction;
    return n;
}

NoiseFloor sigmaWindow(double sigmas)
{
    NoiseFloor n; // edge pedestal with 8 rows
    n.noiseSigmas = sigmas;
    return n;
}

/* rows entries of `base`, then `add` added at the given first row. */
std::vector<int> profile(size_t rows, int base, size_t first, const std::vector<int> &add)
{
    std::vector<int> p(rows, base);
    for (size_t k = 0; k < add.size(); ++k)
        p[first + k] += add[k];
    return p;
}

/* 100 + 2 on even rows, 100 - 2 on odd rows: a pedestal with a row noise whose sample
 * standard deviation over 8 rows is sqrt(8 x 4 / 7) = 2.138. */
std::vector<int> alternating(size_t rows)
{
    std::vector<int> p(rows);
    for (size_t j = 0; j < rows; ++j)
        p[j] = j % 2 == 0 ? 102 : 98;
    return p;
}

std::vector<int> plus(std::vector<int> p, size_t first, const std::vector<int> &add)
{
    for (size_t k = 0; k < add.size(); ++k)
        p[first + k] += add[k];
    return p;
}

const ProfileCase kProfileCases[] = {
    // 1,2,1 at rows 10..12: mean 11, variance (1 + 1) / 4.
    {"centred triple", 20, 0, noFloor(), profile(20, 0, 10, {1, 2, 1}), true, 11.0, std::sqrt(0.5)},
    // 1,3 at rows 4,5: mean 4.75, variance (0.5625 + 3 x 0.0625) / 4 = 0.1875.
    {"asymmetric pair", 20, 0, noFloor(), profile(20, 0, 4, {1, 3}), true, 4.75, std::sqrt(0.1875)},
    {"single row", 20, 0, noFloor(), profile(20, 0, 7, {5}), true, 7.0, 0.0},
    {"roi top offset", 20, 200, noFloor(), profile(20, 0, 10, {1, 2, 1}), true, 211.0, std::sqrt(0.5)},
    {"first and last row", 2, 0, noFloor(), {1, 1}, true, 0.5, 0.5},
    // Flat pedestal 10 found in the edges and removed: what is left is 10,20,10.
    {"flat pedestal", 40, 0, NoiseFloor(), profile(40, 10, 19, {10, 20, 10}), true, 20.0, std::sqrt(0.5)},
    // Beam in rows 0..4 of a 64-row ROI on pedestal 50: the top edge's mean is 105, the
    // bottom edge's 50 is taken. Weights 20,100,200,100,20: mean 2, variance 360 / 440.
    {"beam on top edge", 64, 0, NoiseFloor(), profile(64, 50, 0, {20, 100, 200, 100, 20}), true, 2.0,
     std::sqrt(360.0 / 440.0)},
    {"beam on bottom edge", 64, 0, NoiseFloor(), profile(64, 50, 59, {20, 100, 200, 100, 20}), true, 61.0,
     std::sqrt(360.0 / 440.0)},
    // Threshold 10% of the peak 100 keeps 50,100,50 only.
    {"peak fraction cuts tails", 20, 0, withFraction(0.1), profile(20, 0, 5, {1, 5, 50, 100, 50, 5, 1}), true,
     8.0, std::sqrt(100.0 / 200.0)},
    // The same without a cut: weights 1,5,50,100,50,5,1, variance 158 / 212.
    {"no cut keeps tails", 20, 0, noFloor(), profile(20, 0, 5, {1, 5, 50, 100, 50, 5, 1}), true, 8.0,
     std::sqrt(158.0 / 212.0)},
    // Pedestal 100 +-2, beam 5,60,200,60,5 on rows 18..22. 3 sigma = 6.41: rows 18..22
    // stay (7,58,202,58,7 above the pedestal), variance 172 / 332.
    {"noise window 3 sigma", 40, 0, sigmaWindow(3.0), plus(alternating(40), 18, {5, 60, 200, 60, 5}), true, 20.0,
     std::sqrt(172.0 / 332.0)},
    // 4 sigma = 8.55: rows 18 and 22 (7 above) drop out, variance 116 / 318.
    {"noise window 4 sigma", 40, 0, sigmaWindow(4.0), plus(alternating(40), 18, {5, 60, 200, 60, 5}), true, 20.0,
     std::sqrt(116.0 / 318.0)},
    // Empty slices.
    {"all zero", 20, 0, NoiseFloor(), std::vector<int>(20, 0), false, kNaN, kNaN},
    {"negative total", 20, 0, noFloor(), profile(20, 0, 3, {-5}), false, kNaN, kNaN},
    {"negative total with a positive row", 20, 0, noFloor(), profile(20, 0, 3, {4, -5}), false, kNaN, kNaN},
    {"pedestal only", 40, 0, NoiseFloor(), std::vector<int>(40, 10), false, kNaN, kNaN},
    // A spike 10 above the pedestal is below 5 sigma = 10.69: noise, not beam.
    {"noise spike", 40, 0, NoiseFloor(), plus(alternating(40), 20, {8}), false, kNaN, kNaN},
    {"no rows", 0, 0, NoiseFloor(), {}, false, kNaN, kNaN},
};

/* Failing cases print their name. */
void PrintTo(const ProfileCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProfileMoments : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileMoments, CentroidAndSpread)
{
    const ProfileCase &c = GetParam();
    Slices s(1, c.rows, 0, c.top);
    std::copy(c.profile.begin(), c.profile.end(), s.profiles[0].begin());
    SliceMoments m;
    m.resize(4);
    const MomentsStatus status = computeSliceMoments(s.view(), timeOnly(), c.floor, m);
    if (!c.beam) {
        EXPECT_EQ(status, MomentsStatus::NoBeam);
        EXPECT_TRUE(std::isnan(m.centroidRow[0]));
        EXPECT_TRUE(std::isnan(m.spreadRows[0]));
        EXPECT_TRUE(std::isnan(m.centroid[0]));
        EXPECT_EQ(m.current[0], 0.0);
        EXPECT_EQ(m.share[0], 0.0);
        EXPECT_EQ(m.beamSlices, 0u);
        return;
    }
    ASSERT_EQ(status, MomentsStatus::Ok);
    EXPECT_NEAR(m.centroidRow[0], c.centroidRow, kExact * (1 + std::fabs(c.centroidRow)));
    EXPECT_NEAR(m.spreadRows[0], c.spreadRows, kExact);
    // Uncalibrated: the energy outputs are the rows themselves.
    EXPECT_EQ(m.unit, EnergyUnit::Rows);
    EXPECT_EQ(m.centroid[0], m.centroidRow[0]);
    EXPECT_EQ(m.spread[0], m.spreadRows[0]);
    EXPECT_EQ(m.share[0], 1.0);
}

INSTANTIATE_TEST_SUITE_P(Table, ProfileMoments, ::testing::ValuesIn(kProfileCases),
                         [](const ::testing::TestParamInfo<ProfileCase> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(SliceMoments, NoiseFloorRemovesThePedestalBias)
{
    // A Gaussian of sigma 4 rows, peak 5000, centred on row 100 of a 200-row ROI on the
    // pedestal 100 +-2. The window ends where the beam falls below 1 % of its peak: rows
    // within |k| <= 12 (5000 exp(-144/32) = 55.5 is above 50 + 2, 5000 exp(-169/32) = 25.5
    // is not). Expected: the moments of the rounded beam alone over those rows.
    const size_t rows = 200;
    Slices s(1, rows);
    std::vector<int> beam(rows, 0);
    for (size_t j = 0; j < rows; ++j) {
        const double k = static_cast<double>(j) - 100.0;
        beam[j] = static_cast<int>(std::lround(5000.0 * std::exp(-k * k / 32.0)));
        s.profiles[0][j] = beam[j] + (j % 2 == 0 ? 102 : 98);
    }
    double w = 0, wk2 = 0;
    for (int k = -12; k <= 12; ++k) {
        w += beam[100 + k];
        wk2 += beam[100 + k] * static_cast<double>(k) * k;
    }
    const double expected = std::sqrt(wk2 / w);

    SliceMoments m;
    m.resize(1);
    ASSERT_EQ(computeSliceMoments(s.view(), timeOnly(), NoiseFloor(), m), MomentsStatus::Ok);
    // The +-2 row noise moves each weight by at most 2 against weights of 55 and more:
    // at most 0.2 % of the spread; the pattern is symmetric about row 100, so the
    // centroid moves by less than 0.01 rows.
    EXPECT_NEAR(m.spreadRows[0], expected, 0.002 * expected);
    EXPECT_NEAR(m.centroidRow[0], 100.0, 0.01);
    // The Gaussian cut at 3.03 sigma keeps 98.8 % of sigma (truncated-normal variance
    // 1 - 2 a phi(a) / (2 Phi(a) - 1)); the sampled one agrees within 0.5 %.
    const double a = 12.5 / 4.0;
    const double phi = std::exp(-0.5 * a * a) / std::sqrt(2.0 * M_PI);
    const double truncated = 4.0 * std::sqrt(1.0 - 2.0 * a * phi / std::erf(a / std::sqrt(2.0)));
    EXPECT_NEAR(m.spreadRows[0], truncated, 0.005 * truncated);

    // Without the floor the pedestal over 200 rows dominates the second moment.
    SliceMoments raw;
    raw.resize(1);
    ASSERT_EQ(computeSliceMoments(s.view(), timeOnly(), noFloor(), raw), MomentsStatus::Ok);
    EXPECT_GT(raw.spreadRows[0], 20.0);
}

TEST(SliceMoments, SharesAndCurrents)
{
    // Slices of 5 columns with intensities 300 and 100, s = 2, charge 4 pC:
    // dt = 5/3 fs, duration 25/3 fs, shares 3/4 and 1/4, currents 4 x 0.75 / (25/3) =
    // 0.36 kA and 0.12 kA; current x duration adds up to the charge.
    Slices s(2, 1, 100, 0);
    s.columns = {5, 5};
    s.profiles[0][0] = 300;
    s.profiles[1][0] = 100;
    SliceMoments m;
    m.resize(2);
    ASSERT_EQ(computeSliceMoments(s.view(), timeOnly(2.0, 4.0), noFloor(), m), MomentsStatus::Ok);
    const double dt = 5.0 / 3.0;
    EXPECT_NEAR(m.timePerColumn, dt, kExact);
    EXPECT_NEAR(m.durationFs[0], 25.0 / 3.0, kExact);
    EXPECT_NEAR(m.share[0], 0.75, kExact);
    EXPECT_NEAR(m.share[1], 0.25, kExact);
    EXPECT_NEAR(m.current[0], 0.36, kExact);
    EXPECT_NEAR(m.current[1], 0.12, kExact);
    EXPECT_NEAR(m.current[0] * m.durationFs[0] + m.current[1] * m.durationFs[1], 4.0, kExact);
    // Columns 100..104 and 105..109: centres 102 and 107; current centroid
    // 0.75 x 102 + 0.25 x 107 = 103.25 columns.
    EXPECT_EQ(m.centreColumn[0], 102.0);
    EXPECT_EQ(m.centreColumn[1], 107.0);
    EXPECT_NEAR(m.currentCentroidColumn, 103.25, kExact * 100);
    EXPECT_NEAR(m.currentCentroidFs, 103.25 * dt, kExact * 200);
}

TEST(SliceMoments, TimePerColumnIsTheEnergyStepsConstant)
{
    // Formed as (1 / s) x 3.3333333333333335, in that order, to the bit.
    const double strengths[] = {2.0, 2.5, 3.0, 0.7, -2.0};
    for (double s : strengths) {
        SCOPED_TRACE(s);
        LasingCalibration c = timeOnly(s);
        volatile double inverse = 1.0 / s;
        EXPECT_EQ(c.timePerColumn(), inverse * 3.3333333333333335);
    }
    EXPECT_EQ(kFsPerMicrometre, 10.0 / 3.0);
}

TEST(SliceMoments, UnevenSlicesAndTheirTimes)
{
    // An ROI of 103 columns from frame column 7 in 20 slices: 3 of 6 columns, then 17 of
    // 5, as the slicer cuts it. Slice 0 is columns 7..12 (centre 9.5), slice 2 19..24
    // (21.5), slice 3 25..29 (27), slice 19 105..109 (107).
    Slices s(20, 3, 7, 0);
    for (size_t i = 0; i < 20; ++i) {
        s.columns[i] = i < 3 ? 6 : 5;
        s.profiles[i][1] = 10;
    }
    SliceMoments m;
    m.resize(20);
    ASSERT_EQ(computeSliceMoments(s.view(), timeOnly(2.0), noFloor(), m), MomentsStatus::Ok);
    const double dt = (1.0 / 2.0) * 3.3333333333333335;
    const std::pair<size_t, double> centres[] = {{0, 9.5}, {1, 15.5}, {2, 21.5}, {3, 27.0}, {19, 107.0}};
    for (const auto &c : centres) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(m.centreColumn[c.first], c.second);
        EXPECT_EQ(m.timeFs[c.first], c.second * dt);
    }
    EXPECT_NEAR(m.durationFs[0], 10.0, kExact);
    EXPECT_NEAR(m.durationFs[3], 25.0 / 3.0, kExact);
}

TEST(SliceMoments, SlicesWithoutColumnsAreEmptyWhateverTheirProfile)
{
    // An ROI narrower than the slice count: the slicer leaves slices beyond its width at
    // 0 columns with the profiles of an earlier frame.
    Slices s(3, 5, 40, 0);
    s.columns = {2, 0, 0};
    s.profiles[0][2] = 50;
    s.profiles[1][1] = 999; // left over
    s.profiles[2][3] = 999;
    SliceMoments m;
    m.resize(3);
    ASSERT_EQ(computeSliceMoments(s.view(), timeOnly(), noFloor(), m), MomentsStatus::Ok);
    EXPECT_EQ(m.beamSlices, 1u);
    EXPECT_EQ(m.share[0], 1.0);
    for (size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(std::isnan(m.centroid[i]));
        EXPECT_TRUE(std::isnan(m.spread[i]));
        EXPECT_TRUE(std::isnan(m.centreColumn[i]));
        EXPECT_TRUE(std::isnan(m.timeFs[i]));
        EXPECT_EQ(m.current[i], 0.0);
        EXPECT_EQ(m.share[i], 0.0);
    }
    EXPECT_EQ(m.currentCentroidColumn, 40.5);
}

TEST(SliceMoments, EmptySlicesBetweenBeamSlices)
{
    Slices s(3, 4);
    s.columns = {1, 1, 1};
    s.profiles[0][1] = 10;
    s.profiles[2][2] = 30;
    SliceMoments m;
    m.resize(3);
    ASSERT_EQ(computeSliceMoments(s.view(), timeOnly(), noFloor(), m), MomentsStatus::Ok);
    EXPECT_TRUE(std::isnan(m.centroid[1]));
    EXPECT_EQ(m.current[1], 0.0);
    EXPECT_FALSE(std::isnan(m.timeFs[1])); // an empty slice still has its place in time
    EXPECT_EQ(m.share[0], 0.25);
    EXPECT_EQ(m.share[2], 0.75);
}

TEST(SliceMoments, NoBeamAnywhere)
{
    Slices s(4, 16);
    SliceMoments m;
    m.resize(4);
    EXPECT_EQ(computeSliceMoments(s.view(), timeOnly(), NoiseFloor(), m), MomentsStatus::NoBeam);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::isnan(m.centroid[i]));
        EXPECT_EQ(m.current[i], 0.0);
    }
    EXPECT_TRUE(std::isnan(m.currentCentroidFs));
}

TEST(SliceMoments, WideSumsDoNotWrap)
{
    // Two rows of 2e9: the slice total 4e9 is beyond 32 bits.
    Slices s(1, 4);
    s.profiles[0][1] = 2000000000;
    s.profiles[0][2] = 2000000000;
    SliceMoments m;
    m.resize(1);
    ASSERT_EQ(computeSliceMoments(s.view(), timeOnly(), noFloor(), m), MomentsStatus::Ok);
    EXPECT_EQ(m.centroidRow[0], 1.5);
    EXPECT_EQ(m.spreadRows[0], 0.5);
}

TEST(SliceMoments, FramesWithDifferentRoisAgreeInFramePixels)
{
    // The same beam (rows 250..252 of the frame: 1,2,1) seen through ROIs whose corners
    // differ: the frame-row centroids and the slice times agree.
    Slices a(1, 100, 300, 200), b(1, 60, 300, 230);
    a.profiles[0][50] = 1, a.profiles[0][51] = 2, a.profiles[0][52] = 1;
    b.profiles[0][20] = 1, b.profiles[0][21] = 2, b.profiles[0][22] = 1;
    SliceMoments ma, mb;
    ma.resize(1);
    mb.resize(1);
    ASSERT_EQ(computeSliceMoments(a.view(), timeOnly(), noFloor(), ma), MomentsStatus::Ok);
    ASSERT_EQ(computeSliceMoments(b.view(), timeOnly(), noFloor(), mb), MomentsStatus::Ok);
    EXPECT_EQ(ma.centroidRow[0], 251.0);
    EXPECT_EQ(mb.centroidRow[0], 251.0);
    EXPECT_EQ(ma.timeFs[0], mb.timeFs[0]);
}

TEST(SliceMoments, EnergyCalibration)
{
    // -0.05 MeV per row (higher energy towards row 0), 4000 MeV at frame row 300: a
    // centroid on row 310 is at 4000 - 0.5 = 3999.5 MeV; a spread of sqrt(0.5) rows is
    // 0.05 sqrt(0.5) MeV.
    Slices s(1, 20, 0, 300);
    s.profiles[0][9] = 1, s.profiles[0][10] = 2, s.profiles[0][11] = 1;
    LasingCalibration c = timeOnly();
    c.energyPerRow = -0.05;
    c.beamEnergy = 4000.0;
    c.referenceRow = 300.0;
    SliceMoments m;
    m.resize(1);
    ASSERT_EQ(computeSliceMoments(s.view(), c, noFloor(), m), MomentsStatus::Ok);
    EXPECT_EQ(m.unit, EnergyUnit::MeV);
    EXPECT_EQ(m.centroidRow[0], 310.0);
    EXPECT_NEAR(m.centroid[0], 3999.5, kExact * 4000);
    EXPECT_NEAR(m.spread[0], 0.05 * std::sqrt(0.5), kExact);
}

struct CalibrationCase {
    const char *name;
    double energyPerRow, beamEnergy, referenceRow;
    EnergyUnit unit;
};

TEST(SliceMoments, EnergyUnitFollowsTheCalibration)
{
    const double inf = std::numeric_limits<double>::infinity();
    const CalibrationCase cases[] = {
        {"calibrated", 0.1, 4000, 300, EnergyUnit::MeV},
        {"negative scale", -0.1, 4000, 300, EnergyUnit::MeV},
        {"zero scale", 0.0, 4000, 300, EnergyUnit::Rows},
        {"negative zero scale", -0.0, 4000, 300, EnergyUnit::Rows},
        {"NaN scale", kNaN, 4000, 300, EnergyUnit::Rows},
        {"infinite scale", inf, 4000, 300, EnergyUnit::Rows},
        {"NaN beam energy", 0.1, kNaN, 300, EnergyUnit::Rows},
        {"NaN reference row", 0.1, 4000, kNaN, EnergyUnit::Rows},
    };
    for (const CalibrationCase &c : cases) {
        SCOPED_TRACE(c.name);
        LasingCalibration cal = timeOnly();
        cal.energyPerRow = c.energyPerRow;
        cal.beamEnergy = c.beamEnergy;
        cal.referenceRow = c.referenceRow;
        EXPECT_EQ(cal.energyUnit(), c.unit);
    }
}

struct StatusCase {
    const char *name;
    double strength, charge;
    MomentsStatus status;
};

TEST(SliceMoments, BadCalibrationIsRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    const StatusCase cases[] = {
        {"zero strength", 0.0, 4.0, MomentsStatus::BadTimeCalibration},
        {"negative zero strength", -0.0, 4.0, MomentsStatus::BadTimeCalibration},
        {"NaN strength", kNaN, 4.0, MomentsStatus::BadTimeCalibration},
        {"infinite strength", inf, 4.0, MomentsStatus::BadTimeCalibration},
        {"denormal strength", 1e-320, 4.0, MomentsStatus::BadTimeCalibration},
        {"zero charge", 2.0, 0.0, MomentsStatus::BadCharge},
        {"negative charge", 2.0, -1.0, MomentsStatus::BadCharge},
        {"NaN charge", 2.0, kNaN, MomentsStatus::BadCharge},
        {"infinite charge", 2.0, inf, MomentsStatus::BadCharge},
        {"negative strength", -2.0, 4.0, MomentsStatus::Ok},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        Slices s(2, 3);
        s.profiles[0][1] = 10;
        SliceMoments m;
        m.resize(2);
        EXPECT_EQ(computeSliceMoments(s.view(), timeOnly(c.strength, c.charge), noFloor(), m), c.status);
        if (c.status != MomentsStatus::Ok) {
            EXPECT_TRUE(std::isnan(m.centroid[0]));
            EXPECT_TRUE(std::isnan(m.current[0]));
            EXPECT_TRUE(std::isnan(m.timeFs[0]));
        }
    }
}

TEST(SliceMoments, NegativeStrengthRunsTimeTheOtherWay)
{
    // s = -2: dt = -5/3 fs per column. Times fall along the slices; durations and
    // currents stay positive.
    Slices s(2, 1, 0, 0);
    s.columns = {5, 5};
    s.profiles[0][0] = 300;
    s.profiles[1][0] = 100;
    SliceMoments m;
    m.resize(2);
    ASSERT_EQ(computeSliceMoments(s.view(), timeOnly(-2.0, 4.0), noFloor(), m), MomentsStatus::Ok);
    EXPECT_LT(m.timeFs[1], m.timeFs[0]);
    EXPECT_NEAR(m.timeFs[0], -2.0 * 5.0 / 3.0, kExact);
    EXPECT_NEAR(m.durationFs[0], 25.0 / 3.0, kExact);
    EXPECT_NEAR(m.current[0], 0.36, kExact);
}

TEST(SliceMoments, BadInputIsRefused)
{
    SliceMoments m;
    m.resize(2);
    Slices s(2, 3);
    s.profiles[0][1] = 10;

    SlicedFrame noProfiles = s.view();
    noProfiles.profiles = nullptr;
    EXPECT_EQ(computeSliceMoments(noProfiles, timeOnly(), noFloor(), m), MomentsStatus::BadInput);

    SlicedFrame noColumns = s.view();
    noColumns.sliceColumns = nullptr;
    EXPECT_EQ(computeSliceMoments(noColumns, timeOnly(), noFloor(), m), MomentsStatus::BadInput);

    // A profile shorter than the ROI (the engine's hold 512 rows; a taller ROI).
    SlicedFrame tall = s.view();
    tall.rows = 513;
    EXPECT_EQ(computeSliceMoments(tall, timeOnly(), noFloor(), m), MomentsStatus::BadInput);
    EXPECT_TRUE(std::isnan(m.centroid[0]));

    // Exactly 512 rows is fine.
    SlicedFrame full = s.view();
    full.rows = 512;
    EXPECT_EQ(computeSliceMoments(full, timeOnly(), noFloor(), m), MomentsStatus::Ok);

    // One slice more than sized.
    Slices three(3, 3);
    three.profiles[0][1] = 10;
    EXPECT_EQ(computeSliceMoments(three.view(), timeOnly(), noFloor(), m), MomentsStatus::BadInput);
    EXPECT_EQ(m.slices, 0u);
}

} // namespace
