/* The flags and figures of an analysis: whether the energy inputs were usable (a
 * charge not above 0 gives no energies, and none are published), saturated pixels in
 * the ROI, and the beam finder's signal-to-noise ratio and noise. */
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <alarm.h>

#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

/* Frames analysed against a dark background, the charge taken from CHARGE, waveforms
 * on, the band's ROI without margins, and a reference analysis of the band to compare
 * with. */
class Results : public PluginHarness {
protected:
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        analyseBandsAgainstAReference();
        if (HasFatalFailure())
            return;
    }
};

struct ChargeCase {
    const char *what;
    double charge;
    epicsInt32 inputStatus; /* ENERGY_INPUT_STATUS */
    epicsInt32 comparison;  /* ENERGYPROFILE_STATUS afterwards */
    bool bunchEnergy;       /* a new bunch energy (above 0) is published */
};

/* Test names show the case's description. */
void PrintTo(const ChargeCase &c, std::ostream *os)
{
    *os << c.what;
}

/* The energies of a slice are its share of the charge: with the charge of the
 * reference's analysis (1) or less, the frame's peaks lie below the reference's
 * (EP_OK, a bunch energy above 0); with twice the charge they lie above them in every
 * slice (EP_INVALID_REFERENCE, no slice adds to the bunch energy, which stays 0).
 * Without a charge above 0 nothing is compared (EP_NOT_ANALYSED). */
const ChargeCase chargeCases[] = {
    {"charge 0 (no packet yet, beam off)", 0.0, 2, 3, false},
    {"negative charge", -2.5, 2, 3, false},
    {"charge 0.001", 0.001, 0, 0, true},
    {"charge 1", 1.0, 0, 0, true},
    {"charge 2", 2.0, 0, 1, false},
};

class EnergyInputs : public Results, public ::testing::WithParamInterface<ChargeCase> {};

TEST_P(EnergyInputs, AChargeNotAbove0IsFlaggedAndGivesNoEnergies)
{
    const ChargeCase &c = GetParam();
    // A first frame with the charge of 1: energies computed and compared.
    publish(standardBand());
    ASSERT_EQ(0, intValue(SORAN_EnergyInputStatusString));
    ASSERT_EQ(0, intValue(SORAN_EnergyProfileStatusString));
    ASSERT_EQ(0.0, doubleValue(SORAN_BunchEnergyString));
    const char *const energyWaves[] = {SORAN_RoiVerticalEnergyProfileString, SORAN_RoiEnergyString,
                                       SORAN_RoiEnergyCenterString,          SORAN_RoiEnergyCenterDiffString,
                                       SORAN_EnergyProfileString,            SORAN_RoiEnergyRMSString};
    for (const char *name : energyWaves)
        watchFloat64(name);
    ArrayLog<epicsInt32> &profile = watchInt32(SORAN_RoiProfileString);
    ValueLog<epicsFloat64> &bunchEnergy = watchDoubleValue(SORAN_BunchEnergyString);
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_ChargeString, c.charge));
    clearDeliveryOrder();

    // The next frame's bright row and column have 1500 counts where the reference's
    // have 2000: a smaller share of every slice's total lies in its peak row.
    publish(bandImage(160, 120, BAND_LEFT, BAND_RIGHT, BAND_TOP, BAND_BOTTOM, 1000, 80, 60, 1500));
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString)); // analysed all the same
    EXPECT_EQ(1u, profile.size());
    EXPECT_EQ(c.inputStatus, intValue(SORAN_EnergyInputStatusString));
    const bool energies = c.inputStatus == 0;
    std::vector<std::string> expected = {SORAN_RoiProfileString};
    if (energies)
        expected.insert(expected.end(), std::begin(energyWaves), std::end(energyWaves));
    else
        // The first frame's energies and comparison, delivered again INVALID (UDF).
        expected.insert(expected.end(), {SORAN_RoiVerticalEnergyProfileString, SORAN_RoiEnergyString,
                                         SORAN_RoiEnergyCenterString, SORAN_RoiEnergyRMSString,
                                         SORAN_RoiEnergyCenterDiffString, SORAN_EnergyProfileString});
    EXPECT_EQ(expected, deliveryOrder());
    EXPECT_EQ(c.comparison, intValue(SORAN_EnergyProfileStatusString));
    const std::vector<double> published = bunchEnergy.all();
    if (c.bunchEnergy) {
        ASSERT_EQ(1u, published.size());
        EXPECT_GT(published[0], 0.0);
        EXPECT_EQ(std::vector<int>{0}, bunchEnergy.allSeverities());
    } else if (energies) {
        EXPECT_EQ(std::vector<double>{}, published);
        EXPECT_EQ(0.0, doubleValue(SORAN_BunchEnergyString));
    } else {
        // Without energies the comparison of the first frame stays, INVALID: the value
        // once more, with the alarm.
        EXPECT_EQ(std::vector<double>{0.0}, published);
        EXPECT_EQ(std::vector<int>{epicsSevInvalid}, bunchEnergy.allSeverities());
    }
}

INSTANTIATE_TEST_SUITE_P(Charges, EnergyInputs, ::testing::ValuesIn(chargeCases));

TEST_F(Results, WithoutAReferenceTheComparisonIsNotPublished)
{
    publish(standardBand());
    ASSERT_EQ(0, intValue(SORAN_EnergyProfileStatusString));
    ArrayLog<epicsFloat64> &difference = watchFloat64(SORAN_RoiEnergyCenterDiffString);
    ArrayLog<epicsFloat64> &energyProfile = watchFloat64(SORAN_EnergyProfileString);
    ArrayLog<epicsFloat64> &energy = watchFloat64(SORAN_RoiEnergyString);
    ValueLog<epicsFloat64> &bunchEnergy = watchDoubleValue(SORAN_BunchEnergyString);
    // A new slice count forgets the reference analysis: the write puts the comparison
    // outputs into INVALID at once (one delivery each, their values kept); the frame's
    // energies are new, and the frame publishes no comparison, which would be the last
    // one, of 20 slices.
    const double compared = doubleValue(SORAN_BunchEnergyString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, 9));
    ASSERT_EQ(1u, difference.size());
    ASSERT_EQ(1u, energyProfile.size());
    EXPECT_EQ(20u, difference.last().count);
    EXPECT_EQ(epicsSevInvalid, difference.last().alarmSeverity);
    ASSERT_EQ(1u, bunchEnergy.all().size());
    EXPECT_EQ(compared, bunchEnergy.all()[0]);
    EXPECT_EQ(std::vector<int>{epicsSevInvalid}, bunchEnergy.allSeverities());
    publish(standardBand());
    EXPECT_EQ(2, intValue(SORAN_EnergyProfileStatusString)); // EP_NO_REFERENCE
    ASSERT_EQ(2u, energy.size()); // the 20 slices' made INVALID by the write, then the frame's
    EXPECT_EQ(9u, energy.last().count);
    EXPECT_EQ(0, energy.last().alarmSeverity);
    EXPECT_EQ(1u, difference.size());
    EXPECT_EQ(1u, energyProfile.size());
    EXPECT_EQ(1u, bunchEnergy.all().size());
}

TEST_F(Results, SaturatedPixelsInTheRoiAreCountedAndFlagged)
{
    // Seven pixels of row 49 (and rows 51, 53) at 65535, between the sampled lines and
    // off the fill's lattice: the ROI stays the band (81 x 25 = 2025 pixels, of which
    // 1 % is 20.25).
    auto saturatedRows = [](size_t rows) {
        Image image = standardBand();
        for (size_t y = 49; y < 49 + 2 * rows; y += 2)
            for (size_t x = 41; x <= 47; ++x)
                image.at(x, y) = 65535;
        // And one outside the band, which is not counted.
        image.at(5, 5) = 65535;
        return image;
    };
    ArrayLog<epicsFloat64> &energy = watchFloat64(SORAN_RoiEnergyString);
    const struct {
        const char *what;
        Image image;
        epicsInt32 pixels;
        int severity; /* of the energy and lasing results */
    } frames[] = {
        {"seven saturated: MINOR", saturatedRows(1), 7, epicsSevMinor},
        {"twenty-one saturated, above 1 % of the ROI: MAJOR", saturatedRows(3), 21, epicsSevMajor},
        {"none", standardBand(), 0, epicsSevNone},
        {"one short of saturation", [] {
             Image image = standardBand();
             image.at(41, 49) = 65534;
             return image;
         }(), 0, epicsSevNone},
    };
    for (const auto &frame : frames) {
        SCOPED_TRACE(frame.what);
        publish(frame.image);
        ASSERT_EQ(0, intValue(SORAN_RoiStatusString));
        EXPECT_EQ(BAND_LEFT, intValue(SORAN_RoiTopLeftXString));
        EXPECT_EQ(BAND_BOTTOM, intValue(SORAN_RoiBottomRightYString));
        EXPECT_EQ(frame.pixels, intValue(SORAN_SaturatedPixelsString));
        EXPECT_EQ(frame.pixels > 0 ? 1 : 0, intValue(SORAN_SaturatedString));
        const Alarm marked{frame.severity == epicsSevNone ? 0 : epicsAlarmHwLimit, frame.severity};
        EXPECT_EQ(marked, alarmOf(SORAN_BunchEnergyString));
        EXPECT_EQ(frame.severity, energy.last().alarmSeverity);
        // The ROI itself is no intensity: not marked.
        EXPECT_EQ(Alarm(), alarmOf(SORAN_RoiSize0String));
    }
    // A camera of 12 bits in 16-bit frames: its full scale counts as saturated.
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaturationLevelString, 4095));
    Image twelveBits = standardBand();
    twelveBits.at(41, 49) = 4095;
    publish(twelveBits);
    EXPECT_EQ(1, intValue(SORAN_SaturatedPixelsString));
    EXPECT_EQ((Alarm{epicsAlarmHwLimit, epicsSevMinor}), alarmOf(SORAN_BunchEnergyString));
}

TEST_F(Results, TheBeamFindersFiguresAreThoseOfTheSeed)
{
    // The seed (80, 60): the 8 x 8 pixels around it (columns 76 ... 83, rows 56 ... 63)
    // hold 15 of 2000 and 49 of 1000 counts over the dark background, a mean of 1234.375;
    // the noise of a frame without any is the floor of 1 count, and the ratio is the
    // mean over the noise of a mean of 64 pixels: 1234.375 * 8 = 9875.
    publish(standardBand());
    EXPECT_EQ(1.0, doubleValue(SORAN_RoiNoiseString));
    EXPECT_EQ(9875.0, doubleValue(SORAN_RoiSNRString));
    // Twice the counts, twice the ratio.
    Image doubled = standardBand();
    for (epicsUInt16 &p : doubled.pixels)
        p = static_cast<epicsUInt16>(2 * p);
    publish(doubled);
    ASSERT_EQ(0, intValue(SORAN_RoiStatusString));
    EXPECT_EQ(1.0, doubleValue(SORAN_RoiNoiseString));
    EXPECT_EQ(19750.0, doubleValue(SORAN_RoiSNRString));
}

} // namespace
