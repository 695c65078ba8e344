/* Beam data in the frame path: the bunch charge and the gas-detector energy, taken from
 * the packets of the frame's own pulse (matched by pulse id), else from the latest
 * usable packet, saying which. */
#include <atomic>
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <epicsThread.h>
#include <epicsTime.h>

#include "BeamTestSupport.h"
#include "PluginTestSupport.h"

using namespace plugintest;

namespace {

const std::string EBEAM = "239.255.24.0";
const std::string GDET = "239.255.24.2";

/* An e-beam packet (60 + 140 bytes) whose ebeamDMP502Charge (payload byte 132) is
 * charge; damage is the header's damage word (byte 20). */
Bytes ebeamPacket(uint32_t pulseId, double charge, uint32_t damage = 0)
{
    Bytes packet = pdxPacket(200, pulseId);
    putDoubleLE(packet, 60 + 132, charge);
    putU32LE(packet, 20, damage);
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
    /* The packets' age is not what these cases are about: no limit (PDX_MAX_AGE 0),
     * whatever the time between a packet and the frames that look it up. */
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(asynSuccess, writeDouble(SORAN_PdxMaxAgeString, 0.0));
    }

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

    /* Sends a packet of pulse 400 to the group until a frame of that pulse finds it
     * (matched): from then on the receiver is in the group, and the packets sent to it
     * over loopback come, in the order they were sent. False after about 10 s. */
    bool receiverJoined(LoopbackSender &sender, bool ebeam)
    {
        const Bytes probe = ebeam ? ebeamPacket(400, 0.5) : gdetPacket(400, 0.5, 0.5, 0.5, 0.5);
        return waitFor([&] {
            sender.send(ebeam ? EBEAM : GDET, probe);
            publish(flatImage(16, 8, 0), epicsTimeStamp{1, 400});
            epicsInt32 match = -1;
            return readInt(ebeam ? SORAN_PdxChargeMatchString : SORAN_PdxGDETMatchString, match) == asynSuccess &&
                   match == 0;
        });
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
    // PDX_CHARGE is written only while the packets give the charge: NaN, no packet
    // having come (match 3, no data).
    double published = -1.0;
    const bool written = readDouble(SORAN_PdxChargeString, published) == asynSuccess;
    EXPECT_EQ(!c.useCharge, written);
    if (written) {
        EXPECT_TRUE(std::isnan(published)) << published;
        EXPECT_EQ(3, intValue(SORAN_PdxChargeMatchString));
    }
}

const ChargeCase chargeCases[] = {
    {"use charge, never written: 1.0", true, false, 0.0, 1.0},
    {"use charge 3.5", true, true, 3.5, 3.5},
    // No packet yet: no charge (NaN, which is not above 0).
    {"packets, none received", false, false, 0.0, 0.0},
    {"packets, CHARGE written and ignored", false, true, 3.5, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Charges, ChargeSource, ::testing::ValuesIn(chargeCases));

/* A frame of a pulse id, and the beam data it should get. */
struct MatchCase {
    const char *what;
    epicsUInt32 framePulseId; /* the low 17 bits of the frame's time stamp's ns */
    double charge;            /* PDX_CHARGE, and the charge of the energies */
    epicsInt32 match;         /* PDX_CHARGE_MATCH */
    epicsInt32 behind;        /* PDX_CHARGE_PULSES_BEHIND */
};

void PrintTo(const MatchCase &c, std::ostream *os)
{
    *os << c.what;
}

/* After the probe of pulse 400: packets of pulses 131070, 131071, 131072 (charges 1, 2,
 * 4: the 17-bit id wraps to 0 at the last), then 131073 damaged (charge 8), received in
 * that order. */
const MatchCase matchCases[] = {
    {"the newest usable packet's own frame", 0, 4.0, 0, 1},
    {"a frame one pulse older", 131071, 2.0, 0, 2},
    {"two older", 131070, 1.0, 0, 3},
    {"a frame whose packet came damaged: the newest usable one", 1, 4.0, 1, 1},
    {"a frame of a pulse never received: the newest usable one", 77, 4.0, 2, 1},
};

class BeamMatching : public BeamData, public ::testing::WithParamInterface<MatchCase> {
protected:
    /* Sends the packets one at a time, each once a frame of its pulse has found it (the
     * receiver runs apart from the frames, and its socket holds only a few packets). */
    void sendPackets()
    {
        LoopbackSender sender;
        ASSERT_TRUE(sender.ok());
        ASSERT_TRUE(receiverJoined(sender, true));
        const struct {
            epicsUInt32 fiducialId;
            double charge;
            epicsUInt32 damage;
        } packets[] = {{131070, 1.0, 0}, {131071, 2.0, 0}, {131072, 4.0, 0}, {131073, 8.0, 0x4000}};
        for (const auto &p : packets) {
            SCOPED_TRACE(p.fiducialId);
            ASSERT_TRUE(sender.send(EBEAM, ebeamPacket(p.fiducialId, p.charge, p.damage)));
            const epicsInt32 found = p.damage ? 1 : 0;
            ASSERT_TRUE(waitFor([&] {
                publish(flatImage(16, 8, 0), epicsTimeStamp{1, p.fiducialId & 0x1FFFFu});
                epicsInt32 match = -1;
                return readInt(SORAN_PdxChargeMatchString, match) == asynSuccess && match == found;
            }));
        }
    }
};

TEST_P(BeamMatching, TheFrameTakesThePacketOfItsOwnPulse)
{
    const MatchCase &c = GetParam();
    const double strength = 2.0;
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_StrengthParamString, strength));
    useBandTuning();
    ArrayLog<epicsInt64> &counters = watchInt64(SORAN_PdxMatchCounterString);
    sendPackets();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(1, intValue(SORAN_PdxDamagedString));
    storeDarkBackground();
    ArrayLog<epicsFloat64> &energy = watchFloat64(SORAN_RoiEnergyString);
    const std::vector<epicsInt64> before = counters.last().data;
    // The frame's time stamp: 17 bits of pulse id in its nanoseconds, above them other bits.
    publish(standardBand(), epicsTimeStamp{2, (5u << 17) | c.framePulseId});
    EXPECT_EQ(c.match, intValue(SORAN_PdxChargeMatchString));
    EXPECT_EQ(c.charge, doubleValue(SORAN_PdxChargeString));
    EXPECT_EQ(c.behind, intValue(SORAN_PdxChargePulsesBehindString));
    ASSERT_EQ(0, intValue(SORAN_EnergyInputStatusString));
    ASSERT_EQ(1u, energy.size());
    EXPECT_NEAR(c.charge, chargeOfLastAnalysis(energy, strength), 1e-12);
    // Every frame looked its packet up: the four counts add up to the frames so far, and
    // this frame added one under its match.
    const std::vector<epicsInt64> n = counters.last().data;
    ASSERT_EQ(4u, n.size());
    ASSERT_EQ(4u, before.size());
    EXPECT_EQ(processedFrames(), n[0] + n[1] + n[2] + n[3]);
    for (epicsInt32 code = 0; code < 4; ++code)
        EXPECT_EQ(before[code] + (code == c.match ? 1 : 0), n[code]) << code;
}

INSTANTIATE_TEST_SUITE_P(PulseIds, BeamMatching, ::testing::ValuesIn(matchCases));

TEST_F(BeamData, TheGasDetectorEnergyIsThatOfTheFramesPulse)
{
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(receiverJoined(sender, false));
    // One at a time, each once a frame of its pulse has found it.
    const Bytes packets[] = {gdetPacket(500, 1.0, 2.0, 3.0, 4.0), gdetPacket(501, 5.0, 6.0, 7.0, 8.0)};
    for (epicsUInt32 i = 0; i < 2; ++i) {
        ASSERT_TRUE(sender.send(GDET, packets[i]));
        ASSERT_TRUE(waitFor([&] {
            publish(flatImage(16, 8, 0), epicsTimeStamp{1, 500 + i});
            epicsInt32 match = -1;
            return readInt(SORAN_PdxGDETMatchString, match) == asynSuccess && match == 0;
        }));
    }
    EXPECT_EQ(6.5, doubleValue(SORAN_PdxGDETString));
    publish(flatImage(16, 8, 0), epicsTimeStamp{1, 500});
    EXPECT_EQ(0, intValue(SORAN_PdxGDETMatchString));
    EXPECT_EQ(2.5, doubleValue(SORAN_PdxGDETString));
    // No packet of pulse 502 yet: the latest, flagged.
    publish(flatImage(16, 8, 0), epicsTimeStamp{1, 502});
    EXPECT_EQ(2, intValue(SORAN_PdxGDETMatchString));
    EXPECT_EQ(6.5, doubleValue(SORAN_PdxGDETString));
}

/* A packet's age when its frame looks it up, against PDX_MAX_AGE. */
struct AgeCase {
    const char *what;
    double maxAge;     /* PDX_MAX_AGE, s */
    bool olderThan50ms; /* the frame comes once the packets are older than 50 ms */
    bool used;         /* PDX_CHARGE and PDX_GDET are the packets', else NaN */
};

void PrintTo(const AgeCase &c, std::ostream *os)
{
    *os << c.what;
}

const AgeCase ageCases[] = {
    {"no limit, packets older than 50 ms", 0.0, true, true},
    {"a limit of an hour", 3600.0, false, true},
    {"a limit of an hour, packets older than 50 ms", 3600.0, true, true},
    {"a limit of 50 ms, packets older", 0.05, true, false},
};

class BeamDataAge : public BeamData, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(BeamDataAge, APacketOlderThanTheLimitGivesNoValueAndNoEnergies)
{
    const AgeCase &c = GetParam();
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    // The frame's own packets of pulse 400: charge 0.5, pulse energies 0.5.
    ASSERT_TRUE(receiverJoined(sender, true));
    ASSERT_TRUE(receiverJoined(sender, false));
    const epicsUInt64 received = epicsMonotonicGet(); // both came before this
    storeDarkBackground();
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_PdxMaxAgeString, c.maxAge));
    EXPECT_EQ(c.maxAge, doubleValue(SORAN_PdxMaxAgeString));
    if (c.olderThan50ms) {
        // The age is the time since reception: there is no event to wait for but the
        // clock passing 50 ms after it.
        while (epicsMonotonicGet() - received <= 50000000u)
            epicsThreadSleep(0.005);
    }
    publish(standardBand(), epicsTimeStamp{2, 400});
    // The packets found are the frame's own, whatever their age.
    EXPECT_EQ(0, intValue(SORAN_PdxChargeMatchString));
    EXPECT_EQ(0, intValue(SORAN_PdxGDETMatchString));
    ASSERT_EQ(0, intValue(SORAN_RoiStatusString));
    if (c.used) {
        EXPECT_EQ(0.5, doubleValue(SORAN_PdxChargeString));
        EXPECT_EQ(0.5, doubleValue(SORAN_PdxGDETString));
        EXPECT_EQ(0, intValue(SORAN_EnergyInputStatusString)); // ENERGY_INPUT_OK
    } else {
        EXPECT_TRUE(std::isnan(doubleValue(SORAN_PdxChargeString)));
        EXPECT_TRUE(std::isnan(doubleValue(SORAN_PdxGDETString)));
        EXPECT_EQ(2, intValue(SORAN_EnergyInputStatusString)); // ENERGY_NO_CHARGE
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, BeamDataAge, ::testing::ValuesIn(ageCases));

TEST_F(BeamData, TheAgeLimitIsASettingOfZeroToAnHour)
{
    const struct {
        double value;
        const char *refusal; /* null: accepted */
    } cases[] = {
        {0.0, nullptr},
        {3600.0, nullptr},
        {0.001, nullptr},
        {-0.5, "PDX_MAX_AGE -0.5 refused: accepted range is 0 ... 3600"},
        {3600.5, "PDX_MAX_AGE 3600.5 refused: accepted range is 0 ... 3600"},
        {NAN, "PDX_MAX_AGE nan refused: accepted range is 0 ... 3600"},
    };
    double inForce = doubleValue(SORAN_PdxMaxAgeString);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value);
        std::string error;
        const asynStatus status = writeDouble(SORAN_PdxMaxAgeString, k.value, error);
        if (k.refusal) {
            EXPECT_EQ(asynError, status);
            EXPECT_EQ(k.refusal, error);
        } else {
            EXPECT_EQ(asynSuccess, status);
            inForce = k.value;
        }
        EXPECT_EQ(inForce, doubleValue(SORAN_PdxMaxAgeString));
    }
}

TEST_F(BeamData, PacketsArrivingWhileFramesLookThemUpAreNeverTooOld)
{
    // Packets keep coming while every frame looks its beam data up: one received
    // after the frame took the time is no older than that frame (age 0, not a
    // wrapped-around age that would count as too old).
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_PdxMaxAgeString, 2.0));
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(receiverJoined(sender, true));
    ASSERT_TRUE(receiverJoined(sender, false));
    std::atomic<bool> stop(false);
    std::thread senders([&] {
        for (uint32_t id = 1000; !stop; ++id) {
            sender.send(EBEAM, ebeamPacket(id, 0.5));
            sender.send(GDET, gdetPacket(id, 0.5, 0.5, 0.5, 0.5));
        }
    });
    ValueLog<epicsFloat64> &charge = watchDoubleValue(SORAN_PdxChargeString);
    ValueLog<epicsFloat64> &gdet = watchDoubleValue(SORAN_PdxGDETString);
    for (int i = 0; i < 300; ++i)
        publish(flatImage(16, 8, 0));
    stop = true;
    senders.join();
    for (ValueLog<epicsFloat64> *log : {&charge, &gdet})
        for (double v : log->all())
            EXPECT_EQ(0.5, v);
}

} // namespace

namespace {

TEST_F(BeamData, RefusedDatagramsAndValuesBeyondTheirBoundAreCountedByKind)
{
    // Into each group: one datagram too short, one too long, an empty one, and one of the
    // right length whose header is the other group's; then a gas-detector packet whose
    // first pulse energy is 1e308 (finite, far beyond any detector's). The counters are
    // e-beam and gas detector together.
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    ArrayLog<epicsInt64> &refused = watchInt64(SORAN_PdxRefusedString);
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(receiverJoined(sender, true));
    ASSERT_TRUE(receiverJoined(sender, false));
    Bytes gdetAsEBeam = pdxPacket(200, 9, soran::BeamPayload::GasDetector);
    Bytes ebeamAsGdet = pdxPacket(92, 9, soran::BeamPayload::EBeam);
    const struct {
        const std::string &group;
        Bytes packet;
    } sent[] = {
        {EBEAM, pdxPacket(199, 9)},      {EBEAM, pdxPacket(201, 9)}, {EBEAM, Bytes()}, {EBEAM, gdetAsEBeam},
        {GDET, pdxPacket(91, 9)},        {GDET, pdxPacket(200, 9)},  {GDET, Bytes()},  {GDET, ebeamAsGdet},
        {GDET, gdetPacket(10, 1e308, 1.0, 1.0, 1.0)},
    };
    // One at a time, each until a frame sees it counted under its kind and no other (a
    // receiver's socket holds little more than one packet: one sent again after a
    // second without a count may come twice).
    const size_t kinds[] = {0, 1, 2, 3, 0, 1, 2, 3}; // short, long, empty, header
    std::vector<epicsInt64> before(4, 0);
    for (size_t i = 0; i < 8; ++i) {
        const size_t k = kinds[i];
        std::vector<epicsInt64> now;
        auto lastSent = std::chrono::steady_clock::now() - std::chrono::seconds(2);
        EXPECT_TRUE(waitFor([&] {
            if (std::chrono::steady_clock::now() - lastSent > std::chrono::seconds(1)) {
                sender.send(sent[i].group, sent[i].packet);
                lastSent = std::chrono::steady_clock::now();
            }
            publish(flatImage(16, 8, 0));
            now = refused.last().data;
            return now.size() == 4 && now[k] > before[k];
        })) << i;
        for (size_t j = 0; j < 4 && now.size() == 4; ++j)
            if (j != k) {
                EXPECT_EQ(before[j], now[j]) << "datagram " << i << " counted as kind " << j;
            }
        before = now;
    }
    auto lastSent = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    EXPECT_TRUE(waitFor([&] {
        if (std::chrono::steady_clock::now() - lastSent > std::chrono::seconds(1)) {
            sender.send(sent[8].group, sent[8].packet);
            lastSent = std::chrono::steady_clock::now();
        }
        publish(flatImage(16, 8, 0));
        epicsInt32 bound = 0;
        return readInt(SORAN_PdxBeyondBoundString, bound) == asynSuccess && bound >= 1;
    }));
    EXPECT_EQ(before, refused.last().data) << "a packet beyond its bound is no refused datagram";
}

} // namespace
