/* Operator settings: writes outside a setting's range are refused with their reason and
 * leave the value in force; the values at the edges of the ranges are taken; the slice
 * count goes to both processors, moves the selected slice along and gives memory back. */
#include <malloc.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <epicsThread.h>

#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

/* Frames analysed against a dark background with the charge of 1 the plugin starts
 * with, so that energies are computed (ENERGY_INPUT_STATUS 0), the band's ROI without
 * margins. */
class Settings : public PluginHarness {
protected:
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        analyseWithTheChargeSetting();
        useBandTuning();
        storeDarkBackground();
    }
    /* The standard band is found as with the start values (without margins), and
     * energies computed. */
    void expectBandAnalysed()
    {
        publish(standardBand());
        EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
        EXPECT_EQ(0, intValue(SORAN_EnergyInputStatusString));
        EXPECT_EQ(BAND_LEFT, intValue(SORAN_RoiTopLeftXString));
        EXPECT_EQ(BAND_TOP, intValue(SORAN_RoiTopLeftYString));
        EXPECT_EQ(BAND_RIGHT, intValue(SORAN_RoiBottomRightXString));
        EXPECT_EQ(BAND_BOTTOM, intValue(SORAN_RoiBottomRightYString));
    }
    /* Writes the setting as its record would, through its asyn type. */
    asynStatus write(const char *name, bool isDouble, double value, std::string &error)
    {
        return isDouble ? writeDouble(name, value, error) : writeInt(name, static_cast<epicsInt32>(value), error);
    }
    double read(const char *name, bool isDouble)
    {
        return isDouble ? doubleValue(name) : intValue(name);
    }
};

struct RefusalCase {
    const char *what;
    const char *name;
    bool isDouble;
    double refused;
    double kept; /* the value in force, which stays: the start value (ROI_EXTRA_Y: the fixture's 0, QUEUE_SIZE: its 16) */
    const char *text;
};

/* Test names show the case's description. */
void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.what;
}

const RefusalCase refusalCases[] = {
    // The framework's frame queue, written at run time: what creation takes.
    {"queue size 10001", "QUEUE_SIZE", false, 10001, 16, "QUEUE_SIZE 10001 refused: accepted range is 1 ... 10000"},
    {"queue size 2147483647", "QUEUE_SIZE", false, 2147483647, 16,
     "QUEUE_SIZE 2147483647 refused: accepted range is 1 ... 10000"},
    // Below 1 the framework makes it 1, and its parameter keeps what was written.
    {"queue size 0", "QUEUE_SIZE", false, 0, 16, "QUEUE_SIZE 0 refused: accepted range is 1 ... 10000"},
    {"queue size -5", "QUEUE_SIZE", false, -5, 16, "QUEUE_SIZE -5 refused: accepted range is 1 ... 10000"},
    {"slice count 0", "ROI_ARRAY_SLICES", false, 0, 20, "ROI_ARRAY_SLICES 0 refused: accepted range is 1 ... 512"},
    {"slice count 513", "ROI_ARRAY_SLICES", false, 513, 20,
     "ROI_ARRAY_SLICES 513 refused: accepted range is 1 ... 512"},
    // Cut to 16 bits, 65556 was 20 slices before.
    {"slice count 65556", "ROI_ARRAY_SLICES", false, 65556, 20,
     "ROI_ARRAY_SLICES 65556 refused: accepted range is 1 ... 512"},
    {"slice count -1", "ROI_ARRAY_SLICES", false, -1, 20, "ROI_ARRAY_SLICES -1 refused: accepted range is 1 ... 512"},
    {"selected slice at the slice count", "ROI_VERTICAL_SLICE", false, 20, 0,
     "ROI_VERTICAL_SLICE 20 refused: accepted range is 0 ... 19 (the slice count is 20)"},
    {"selected slice -1", "ROI_VERTICAL_SLICE", false, -1, 0,
     "ROI_VERTICAL_SLICE -1 refused: accepted range is 0 ... 19 (the slice count is 20)"},
    {"selected slice 65536, 0 in 16 bits", "ROI_VERTICAL_SLICE", false, 65536, 0,
     "ROI_VERTICAL_SLICE 65536 refused: accepted range is 0 ... 19 (the slice count is 20)"},
    {"column spacing 0", "ROI_SCAN_X", false, 0, 10, "ROI_SCAN_X 0 refused: accepted range is 1 ... 2147483647"},
    {"row spacing -10", "ROI_SCAN_Y", false, -10, 10, "ROI_SCAN_Y -10 refused: accepted range is 1 ... 2147483647"},
    {"averaging reach -1", "ROI_MAX_WINDOW", false, -1, 1,
     "ROI_MAX_WINDOW -1 refused: accepted range is 0 ... 2147483647"},
    {"threshold 101 %", "ROI_THRESHOLD", false, 101, 20, "ROI_THRESHOLD 101 refused: accepted range is 0 ... 100"},
    {"threshold -1 %", "ROI_THRESHOLD", false, -1, 20, "ROI_THRESHOLD -1 refused: accepted range is 0 ... 100"},
    {"margin x -1", "ROI_EXTRA_X", false, -1, 0, "ROI_EXTRA_X -1 refused: accepted range is 0 ... 2147483647"},
    {"margin y -1", "ROI_EXTRA_Y", false, -1, 0, "ROI_EXTRA_Y -1 refused: accepted range is 0 ... 2147483647"},
    {"width limit 0", "ROI_MAX_WIDTH", false, 0, 1024, "ROI_MAX_WIDTH 0 refused: accepted range is 1 ... 1024"},
    {"width limit 1025", "ROI_MAX_WIDTH", false, 1025, 1024, "ROI_MAX_WIDTH 1025 refused: accepted range is 1 ... 1024"},
    {"height limit 0", "ROI_MAX_HEIGHT", false, 0, 1024, "ROI_MAX_HEIGHT 0 refused: accepted range is 1 ... 1024"},
    {"height limit 1025", "ROI_MAX_HEIGHT", false, 1025, 1024,
     "ROI_MAX_HEIGHT 1025 refused: accepted range is 1 ... 1024"},
    {"charge not a number", "CHARGE", true, NaN, 1.0, "CHARGE nan refused: accepted values are finite"},
    {"charge -inf", "CHARGE", true, -Inf, 1.0, "CHARGE -inf refused: accepted values are finite"},
    {"strength 0", "STRENGTH_PARAM", true, 0.0, 1.0,
     "STRENGTH_PARAM 0 refused: accepted values are finite and not 0"},
    {"strength inf", "STRENGTH_PARAM", true, Inf, 1.0,
     "STRENGTH_PARAM inf refused: accepted values are finite and not 0"},
    {"signal-to-noise minimum -1", "ROI_MIN_SNR", true, -1.0, 8.0,
     "ROI_MIN_SNR -1 refused: accepted range is 0 ... 10000"},
    {"signal-to-noise minimum 10000.5", "ROI_MIN_SNR", true, 10000.5, 8.0,
     "ROI_MIN_SNR 10000.5 refused: accepted range is 0 ... 10000"},
    {"signal-to-noise minimum not a number", "ROI_MIN_SNR", true, NaN, 8.0,
     "ROI_MIN_SNR nan refused: accepted range is 0 ... 10000"},
    {"energy per row not a number", "ENERGY_PER_ROW", true, NaN, 0.0,
     "ENERGY_PER_ROW nan refused: accepted values are finite"},
    {"energy per row inf", "ENERGY_PER_ROW", true, Inf, 0.0, "ENERGY_PER_ROW inf refused: accepted values are finite"},
    {"beam energy -1 MeV", "BEAM_ENERGY", true, -1.0, 0.0, "BEAM_ENERGY -1 refused: accepted range is 0 ... 1000000"},
    {"beam energy 1000000.5 MeV", "BEAM_ENERGY", true, 1000000.5, 0.0,
     "BEAM_ENERGY 1000000.5 refused: accepted range is 0 ... 1000000"},
    {"reference row -0.5", "ENERGY_REFERENCE_ROW", true, -0.5, 0.0,
     "ENERGY_REFERENCE_ROW -0.5 refused: accepted range is 0 ... 65535"},
    {"reference row 65536", "ENERGY_REFERENCE_ROW", true, 65536.0, 0.0,
     "ENERGY_REFERENCE_ROW 65536 refused: accepted range is 0 ... 65535"},
    {"energy direction 0", "ENERGY_DIRECTION", false, 0, 1,
     "ENERGY_DIRECTION 0 refused: accepted range is -1 ... 1 without 0"},
    {"energy direction 2", "ENERGY_DIRECTION", false, 2, 1,
     "ENERGY_DIRECTION 2 refused: accepted range is -1 ... 1 without 0"},
    {"energy direction -2", "ENERGY_DIRECTION", false, -2, 1,
     "ENERGY_DIRECTION -2 refused: accepted range is -1 ... 1 without 0"},
    {"reference count 0", "REFERENCE_COUNT", false, 0, 1, "REFERENCE_COUNT 0 refused: accepted range is 1 ... 32"},
    {"reference count 33", "REFERENCE_COUNT", false, 33, 1, "REFERENCE_COUNT 33 refused: accepted range is 1 ... 32"},
    {"reference strategy 2", "REFERENCE_STRATEGY", false, 2, 0,
     "REFERENCE_STRATEGY 2 refused: accepted range is 0 ... 1"},
    {"reference strategy -1", "REFERENCE_STRATEGY", false, -1, 0,
     "REFERENCE_STRATEGY -1 refused: accepted range is 0 ... 1"},
    {"spread match 2", "SPREAD_MATCH", false, 2, 1, "SPREAD_MATCH 2 refused: accepted range is 0 ... 1"},
    {"spread constant -1", "SPREAD_CONSTANT", true, -1.0, 0.0,
     "SPREAD_CONSTANT -1 refused: accepted range is 0 ... 1000000000000"},
    {"spread constant 1.5e12", "SPREAD_CONSTANT", true, 1.5e12, 0.0,
     "SPREAD_CONSTANT 1500000000000 refused: accepted range is 0 ... 1000000000000"},
    {"spread constant not a number", "SPREAD_CONSTANT", true, NaN, 0.0,
     "SPREAD_CONSTANT nan refused: accepted range is 0 ... 1000000000000"},
};

class Refusal : public Settings, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, TheWriteFailsWithItsReasonAndTheValueInForceStaysAndIsShown)
{
    const RefusalCase &c = GetParam();
    ValueLog<epicsInt32> *ints = c.isDouble ? nullptr : &watchIntValue(c.name);
    ValueLog<epicsFloat64> *doubles = c.isDouble ? &watchDoubleValue(c.name) : nullptr;
    std::string error;
    std::vector<std::string> lines;
    {
        LogLevels levels(Log::flagPlugin, Log::dpError);
        StdoutCapture capture;
        EXPECT_EQ(asynError, write(c.name, c.isDouble, c.refused, error));
        lines = capture.untimedLines();
    }
    EXPECT_EQ(c.text, error);
    EXPECT_TRUE(containsLine(lines, std::string("ERROR: ") + c.text));
    // The readback is told the value in force, once.
    EXPECT_EQ(c.kept, read(c.name, c.isDouble));
    if (ints) {
        EXPECT_EQ(std::vector<epicsInt32>{static_cast<epicsInt32>(c.kept)}, ints->all());
    } else {
        EXPECT_EQ(std::vector<double>{c.kept}, doubles->all());
    }
    // The engine never saw the value: the analysis is that of the start values.
    expectBandAnalysed();
}

INSTANTIATE_TEST_SUITE_P(Writes, Refusal, ::testing::ValuesIn(refusalCases));

TEST_F(Settings, EveryRefusalIsShownAtAnyLevelAndAFloodIsLimited)
{
    // At the levels a plugin starts with (all 0), every refusal still reaches the
    // console, a second one of the same record in a row too; a client writing refused
    // values in a loop gets 10 lines a second and one line for the rest. The limit is
    // the call site's, over the whole process: the test starts in a second of its own,
    // of which no earlier test used a line.
    const unsigned long long second = soran::LogLimiter::currentSecond();
    while (soran::LogLimiter::currentSecond() == second)
        epicsThreadSleep(0.001);
    std::vector<std::string> lines;
    {
        StdoutCapture capture;
        std::string error;
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(asynError, writeInt(SORAN_RoiThresholdString, 101, error));
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(asynError, writeInt(SORAN_RoiScanXString, -i, error));
        // The next line of the call site tells the ones held back.
        Log::drain();
        lines = capture.untimedLines();
    }
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ("ERROR: ROI_THRESHOLD 101 refused: accepted range is 0 ... 100", lines[0]);
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ("ERROR: ROI_SCAN_X 0 refused: accepted range is 1 ... 2147483647", lines[2]);
    int refusals = 0;
    for (const std::string &line : lines)
        refusals += line.compare(0, 7, "ERROR: ") == 0;
    // 10 in the first second of the site (all of them, unless the second turned); the
    // rest are told in a "suppressed" line as soon as the site's next second begins.
    EXPECT_LE(refusals, 20);
    EXPECT_GE(refusals, 10);
}

struct AcceptedCase {
    const char *what;
    const char *name;
    bool isDouble;
    double value;
};

/* Test names show the case's description. */
void PrintTo(const AcceptedCase &c, std::ostream *os)
{
    *os << c.what;
}

const AcceptedCase acceptedCases[] = {
    {"one slice", "ROI_ARRAY_SLICES", false, 1},
    {"512 slices", "ROI_ARRAY_SLICES", false, 512},
    {"the last of 20 slices", "ROI_VERTICAL_SLICE", false, 19},
    {"column spacing 1", "ROI_SCAN_X", false, 1},
    {"row spacing 2147483647", "ROI_SCAN_Y", false, 2147483647},
    {"averaging reach 0", "ROI_MAX_WINDOW", false, 0},
    {"threshold 0 %", "ROI_THRESHOLD", false, 0},
    {"threshold 100 %", "ROI_THRESHOLD", false, 100},
    {"margin x 2147483647", "ROI_EXTRA_X", false, 2147483647},
    {"margin y 7", "ROI_EXTRA_Y", false, 7},
    {"width limit 1", "ROI_MAX_WIDTH", false, 1},
    {"height limit 1", "ROI_MAX_HEIGHT", false, 1},
    {"charge 0", "CHARGE", true, 0.0},
    {"charge -1.5", "CHARGE", true, -1.5},
    {"strength -2.5", "STRENGTH_PARAM", true, -2.5},
    {"strength 1e-300", "STRENGTH_PARAM", true, 1e-300},
    {"signal-to-noise test off", "ROI_MIN_SNR", true, 0.0},
    {"signal-to-noise minimum 10000", "ROI_MIN_SNR", true, 10000.0},
    {"energy per row -0.25 MeV", "ENERGY_PER_ROW", true, -0.25},
    {"energy per row 1e-9 MeV", "ENERGY_PER_ROW", true, 1e-9},
    {"beam energy 1000000 MeV", "BEAM_ENERGY", true, 1e6},
    {"reference row 65535", "ENERGY_REFERENCE_ROW", true, 65535.0},
    {"reference row 12.5", "ENERGY_REFERENCE_ROW", true, 12.5},
    {"energy direction -1", "ENERGY_DIRECTION", false, -1},
    {"reference count 32", "REFERENCE_COUNT", false, 32},
    {"best-match references", "REFERENCE_STRATEGY", false, 1},
    {"fixed spread constant", "SPREAD_MATCH", false, 0},
    {"spread constant 1e12", "SPREAD_CONSTANT", true, 1e12},
};

class Accepted : public Settings, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(Accepted, TheValueIsTakenAndShown)
{
    const AcceptedCase &c = GetParam();
    ValueLog<epicsInt32> *ints = c.isDouble ? nullptr : &watchIntValue(c.name);
    ValueLog<epicsFloat64> *doubles = c.isDouble ? &watchDoubleValue(c.name) : nullptr;
    std::string error;
    EXPECT_EQ(asynSuccess, write(c.name, c.isDouble, c.value, error));
    EXPECT_EQ("", error);
    EXPECT_EQ(c.value, read(c.name, c.isDouble));
    if (ints) {
        EXPECT_EQ(std::vector<epicsInt32>{static_cast<epicsInt32>(c.value)}, ints->all());
    } else {
        EXPECT_EQ(std::vector<double>{c.value}, doubles->all());
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, Accepted, ::testing::ValuesIn(acceptedCases));

TEST_F(Settings, AFrameworkFloatParameterStillReachesTheFramework)
{
    // MinCallbackTime is the framework's: stored and shown as before.
    std::string error;
    EXPECT_EQ(asynSuccess, writeDouble(NDPluginDriverMinCallbackTimeString, 0.25, error));
    EXPECT_EQ(0.25, doubleValue(NDPluginDriverMinCallbackTimeString));
}

TEST_F(Settings, TheSignalToNoiseMinimumReachesTheBeamFinder)
{
    // The band's seed (80, 60) stands 9875 times the noise floor of 1 out of the dark
    // frame: the mean of its 8 x 8 pixels (15 at 2000, 49 at 1000) is 1234.375, times
    // the square root of 64.
    expectBandAnalysed();
    EXPECT_EQ(9875.0, doubleValue(SORAN_RoiSNRString));
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_RoiMinSNRString, 9876.0));
    publish(standardBand());
    EXPECT_EQ(6, intValue(SORAN_RoiStatusString)); // ROI_FAIL_SEGMENT: no beam
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_RoiMinSNRString, 9875.0));
    expectBandAnalysed();
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_RoiMinSNRString, 0.0)); // the test off
    expectBandAnalysed();
}

/* A band 600 columns wide and 40 rows high on a 640 x 64 frame: wide enough for 512
 * slices; the growth limits let the region take all of it. */
Image wideBand()
{
    return bandImage(640, 64, 20, 619, 12, 51, 1000, 320, 30, 2000);
}

class SliceCount : public Settings {
protected:
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        analyseWithTheChargeSetting(true);
        ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiMaxWidthString, 1024));
        storeDarkBackground(640, 64);
        _profile = &watchInt32(SORAN_RoiProfileString);
        _refProfile = &watchInt32(SORAN_RefROIProfileString);
        ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
        publish(wideBand());
    }
    /* Slices of the frame processor: the ROI_PROFILE length of an analysis. */
    size_t frameSlices()
    {
        const size_t before = _profile->size();
        publish(wideBand());
        EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
        EXPECT_EQ(before + 1, _profile->size());
        return _profile->last().count;
    }
    /* Slices of the reference processor: the REFROI_PROFILE length of a reference analysis. */
    size_t referenceSlices()
    {
        const size_t before = _refProfile->size();
        EXPECT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
        publish(wideBand());
        EXPECT_EQ(0, intValue(SORAN_RefROIStatusString));
        EXPECT_EQ(before + 1, _refProfile->size());
        return _refProfile->last().count;
    }

    ArrayLog<epicsInt32> *_profile = nullptr;
    ArrayLog<epicsInt32> *_refProfile = nullptr;
};

TEST_F(SliceCount, ACountInRangeGoesToBothProcessorsAndOneOutsideChangesNeither)
{
    struct Case {
        epicsInt32 written;
        bool accepted;
        size_t slices; /* in force afterwards */
    } cases[] = {
        {9, true, 9},     {1, true, 1},     {512, true, 512},    {0, false, 512}, {513, false, 512},
        {20, true, 20},   {65556, false, 20}, {-65536 + 7, false, 20}, {511, true, 511},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        std::string error;
        EXPECT_EQ(c.accepted ? asynSuccess : asynError, writeInt(SORAN_RoiSlicesString, c.written, error));
        EXPECT_EQ(static_cast<epicsInt32>(c.slices), intValue(SORAN_RoiSlicesString));
        EXPECT_EQ(c.slices, frameSlices());
        EXPECT_EQ(c.slices, referenceSlices());
        // The selected slice is bounded by the count in force.
        const epicsInt32 last = static_cast<epicsInt32>(c.slices) - 1;
        EXPECT_EQ(asynSuccess, writeInt(SORAN_RoiVerticalSliceString, last));
        EXPECT_EQ(asynError, writeInt(SORAN_RoiVerticalSliceString, last + 1));
        EXPECT_EQ(asynSuccess, writeInt(SORAN_RoiVerticalSliceString, 0));
    }
}

TEST_F(SliceCount, WritingTheCountInForceKeepsTheReferenceAnalysis)
{
    EXPECT_EQ(20u, referenceSlices());
    EXPECT_EQ(1, intValue(SORAN_ReferenceValidString));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, 20));
    EXPECT_EQ(1, intValue(SORAN_ReferenceValidString));
    std::string error;
    ASSERT_EQ(asynError, writeInt(SORAN_RoiSlicesString, 0, error));
    EXPECT_EQ(1, intValue(SORAN_ReferenceValidString));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, 21));
    EXPECT_EQ(0, intValue(SORAN_ReferenceValidString));
}

/* Row intensities of one slice of c columns of the standard band: its 25 rows, row 12
 * the bright row 60, then zeros up to 512 entries. */
std::vector<epicsInt32> bandSliceRows(epicsInt32 columns, bool brightColumn)
{
    std::vector<epicsInt32> rows(512, 0);
    for (int i = 0; i < BAND_H; ++i)
        rows[i] = i == 60 - BAND_TOP ? 2000 * columns : 1000 * (columns - 1) + (brightColumn ? 2000 : 1000);
    return rows;
}

TEST_F(Settings, TheSelectedSliceMovesToTheLastSliceWhenTheCountDropsBelowIt)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    ArrayLog<epicsInt32> &rows = watchInt32(SORAN_RoiVerticalProfileString);
    ValueLog<epicsInt32> &selected = watchIntValue(SORAN_RoiVerticalSliceString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiVerticalSliceString, 15));
    selected.clear();
    std::vector<std::string> lines;
    {
        LogLevels levels(Log::flagPlugin, Log::dpWarn);
        StdoutCapture capture;
        ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, 9));
        lines = capture.untimedLines();
    }
    EXPECT_TRUE(containsLine(lines, "WARN: ROI_VERTICAL_SLICE 15 moved to 8, the last of 9 slices"));
    EXPECT_EQ(8, intValue(SORAN_RoiVerticalSliceString));
    EXPECT_EQ(std::vector<epicsInt32>{8}, selected.all());
    // 81 columns in 9 slices of 9: slice 8 is columns 112 ... 120, without the bright
    // column 80.
    publish(standardBand());
    ASSERT_EQ(0, intValue(SORAN_RoiStatusString));
    EXPECT_EQ(bandSliceRows(9, false), rows.last().data);

    // A larger count, or one still above the selected slice, leaves it.
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, 30));
    EXPECT_EQ(8, intValue(SORAN_RoiVerticalSliceString));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiVerticalSliceString, 4));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, 9));
    EXPECT_EQ(4, intValue(SORAN_RoiVerticalSliceString));
    EXPECT_EQ((std::vector<epicsInt32>{8, 4}), selected.all());
    // Slice 4 is columns 76 ... 84, with the bright column 80.
    publish(standardBand());
    EXPECT_EQ(bandSliceRows(9, true), rows.last().data);
    // The selected slice equal to the new count moves too.
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, 4));
    EXPECT_EQ(3, intValue(SORAN_RoiVerticalSliceString));
}

/* Bytes the program's malloc hands out at the moment. */
size_t heapInUse()
{
    return mallinfo2().uordblks;
}

TEST_F(Settings, FewerSlicesGiveTheMemoryOfTheOthersBack)
{
#ifdef SORAN_SANITIZER_BUILD
    GTEST_SKIP() << "the heap is counted by the sanitizer's allocator under " SORAN_SANITIZER_BUILD;
#endif
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, 512));
    const size_t many = heapInUse();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, 1));
    const size_t one = heapInUse();
    // Every slice of each processor keeps room for 1024 row intensities (4 bytes) and
    // 1024 row energies (8 bytes): 511 slices of 2 processors give back 12,558,336 bytes.
    ASSERT_GT(many, one);
    EXPECT_GE(many - one, 2u * 511u * (1024u * 4u + 1024u * 8u));
    // Back to 512: the memory is taken again, as much as was given back.
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, 512));
    const size_t again = heapInUse();
    EXPECT_GE(again - one, 2u * 511u * (1024u * 4u + 1024u * 8u));
}

} // namespace
