/* Beam data in the frame path: the bunch charge and the gas-detector energy. */
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BeamTestSupport.h"
#include "PluginTestSupport.h"

using namespace plugintest;

namespace {

const std::string EBEAM = "239.255.24.0";
const std::string GDET = "239.255.24.2";

/* An e-beam packet (60 + 140 bytes) whose ebeamDMP502Charge (payload byte 132) is charge. */
Bytes ebeamPacket(uint32_t pulseId, double charge)
{
    Bytes packet = pdxPacket(200, pulseId);
    putDoubleLE(packet, 60 + 132, charge);
    return packet;
}

/* A gas-detector packet (60 + 32 bytes) with its four pulse energies. */
Bytes gdetPacket(uint32_t pulseId, double e11, double e12, double e21, double e22)
{
    Bytes packet = pdxPacket(92, pulseId);
    putDoubleLE(packet, 60, e11);
    putDoubleLE(packet, 68, e12);
    putDoubleLE(packet, 76, e21);
    putDoubleLE(packet, 84, e22);
    return packet;
}

class BeamData : public PluginHarness {
protected:
    /* Publishes frames until the parameter reads value (the receivers run apart from
     * the frames); false after about 10 s. */
    bool framesUntil(const char *drvInfo, double value)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            publish(flatImage(16, 8, 0));
            double current = 0.0;
            if (readDouble(drvInfo, current) == asynSuccess && current == value)
                return true;
        }
        return false;
    }

    /* The charge an analysis used: the slice energies weighted by the slice time widths,
     * (1 / s) * 10/3 * columns, add up to it. 81 columns in 20 slices: 5, then 4 each. */
    double chargeOfLastAnalysis(ArrayLog<epicsFloat64> &energy, double strength)
    {
        const std::vector<double> e = energy.last().data;
        EXPECT_EQ(20u, e.size());
        double sum = 0.0;
        for (size_t i = 0; i < e.size(); ++i)
            sum += e[i] * (1.0 / strength) * (10.0 / 3.0) * (i == 0 ? 5 : 4);
        return sum;
    }
};

TEST_F(BeamData, GasDetectorEnergyIsTheMeanOfTheFourPulseEnergies)
{
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(sender.send(GDET, gdetPacket(42, 1.0, 2.0, 3.0, 4.0)));
    EXPECT_TRUE(framesUntil(SORAN_PdxGDETString, 2.5));
    ASSERT_TRUE(sender.send(GDET, gdetPacket(43, -1.0, 0.5, 0.25, 8.25)));
    EXPECT_TRUE(framesUntil(SORAN_PdxGDETString, 2.0));
}

TEST_F(BeamData, EBeamChargeIsPublishedAndUsedWhileUseChargeIsZero)
{
    const double strength = 2.0;
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_StrengthParamString, strength));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(sender.send(EBEAM, ebeamPacket(7, 0.25)));
    ASSERT_TRUE(framesUntil(SORAN_PdxChargeString, 0.25));

    // CHARGE is ignored while USE_CHARGE is 0.
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_ChargeString, 3.5));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    storeDarkBackground();
    ArrayLog<epicsFloat64> &energy = watchFloat64(SORAN_RoiEnergyString);
    publish(standardBand());
    EXPECT_NEAR(0.25, chargeOfLastAnalysis(energy, strength), 1e-12);
    EXPECT_EQ(0.25, doubleValue(SORAN_PdxChargeString));
}

struct ChargeCase {
    const char *what;
    bool useCharge;
    bool writeCharge;
    double charge;   /* written to CHARGE when writeCharge */
    double expected; /* charge the analysis uses; not above 0: no energies */
};

/* Test names show the case's description. */
void PrintTo(const ChargeCase &c, std::ostream *os)
{
    *os << c.what;
}

class ChargeSource : public BeamData, public ::testing::WithParamInterface<ChargeCase> {};

TEST_P(ChargeSource, TheAnalysisGetsTheChargeFromTheParameterOrTheLatestPacket)
{
    const ChargeCase &c = GetParam();
    const double strength = 2.0;
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_StrengthParamString, strength));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_UseChargeString, c.useCharge ? 1 : 0));
    if (c.writeCharge) {
        ASSERT_EQ(asynSuccess, writeDouble(SORAN_ChargeString, c.charge));
    }
    storeDarkBackground();
    ArrayLog<epicsFloat64> &energy = watchFloat64(SORAN_RoiEnergyString);
    publish(standardBand());
    ASSERT_EQ(0, intValue(SORAN_RoiStatusString));
    if (c.expected > 0) {
        EXPECT_EQ(0, intValue(SORAN_EnergyInputStatusString)); // ENERGY_INPUT_OK
        ASSERT_EQ(1u, energy.size());
        EXPECT_NEAR(c.expected, chargeOfLastAnalysis(energy, strength), 1e-12);
    } else {
        // A charge not above 0 computes no energies, and none are published.
        EXPECT_EQ(2, intValue(SORAN_EnergyInputStatusString)); // ENERGY_NO_CHARGE
        EXPECT_EQ(0u, energy.size());
    }
    // PDX_CHARGE is written only while the packets give the charge.
    double published = -1.0;
    const bool written = readDouble(SORAN_PdxChargeString, published) == asynSuccess;
    EXPECT_EQ(!c.useCharge, written);
    if (written) {
        EXPECT_EQ(0.0, published); // no packet received
    }
}

const ChargeCase chargeCases[] = {
    {"use charge, never written: 1.0", true, false, 0.0, 1.0},
    {"use charge 3.5", true, true, 3.5, 3.5},
    // No packet yet: the charge 0.
    {"packets, none received", false, false, 0.0, 0.0},
    {"packets, CHARGE written and ignored", false, true, 3.5, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Charges, ChargeSource, ::testing::ValuesIn(chargeCases));

} // namespace
