// The accepted range of every operator setting, and the slice count's limits.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "AnalysisSettings.h"
#include "TestSupport.h"

namespace {

// The whole returned text is compared, not just whether there is one, so the wording, the number
// format (1.5, -0.25 and nan as typed, 2147483647 without an exponent) and the printed limits are
// all part of what is held fixed. A changed limit or message needs its row changed here too.
TEST(Settings, ValuesOutsideTheRangeAreRefusedWithNameValueAndRange)
{
    // NaN compares false with both limits of a range, so a check written as "below the minimum or
    // above the maximum" would let it through; the nan rows guard against that. HUGE_VAL is
    // positive infinity with IEEE doubles.
    const double nan = std::nan(""), inf = HUGE_VAL;
    struct Case {
        const char *name;
        // A double carries the integer settings as well, which is why a fraction such as 1.5 can
        // reach ROI_SCAN_X and has to be refused although it lies between the limits.
        double value;
        // Only the ROI_VERTICAL_SLICE rows depend on this: its upper limit is the count minus one,
        // so 20 slices allow 0 ... 19, 5 allow 0 ... 4, and 1 leaves 0 as the single choice.
        int slices;
        const char *error; /* empty: accepted */
    } cases[] = {
        {"ROI_ARRAY_SLICES", 0, 20, "ROI_ARRAY_SLICES 0 refused: accepted range is 1 ... 512"},
        {"ROI_ARRAY_SLICES", -1, 20, "ROI_ARRAY_SLICES -1 refused: accepted range is 1 ... 512"},
        {"ROI_ARRAY_SLICES", 513, 20, "ROI_ARRAY_SLICES 513 refused: accepted range is 1 ... 512"},
        {"ROI_ARRAY_SLICES", 2147483647, 20, "ROI_ARRAY_SLICES 2147483647 refused: accepted range is 1 ... 512"},
        {"ROI_ARRAY_SLICES", 1, 20, ""},
        {"ROI_ARRAY_SLICES", 512, 20, ""},
        {"ROI_VERTICAL_SLICE", 19, 20, ""},
        {"ROI_VERTICAL_SLICE", 0, 1, ""},
        {"ROI_VERTICAL_SLICE", 20, 20,
         "ROI_VERTICAL_SLICE 20 refused: accepted range is 0 ... 19 (the slice count is 20)"},
        {"ROI_VERTICAL_SLICE", -1, 5, "ROI_VERTICAL_SLICE -1 refused: accepted range is 0 ... 4 (the slice count is 5)"},
        {"ROI_SCAN_X", 0, 20, "ROI_SCAN_X 0 refused: accepted range is 1 ... 2147483647"},
        {"ROI_SCAN_X", 1, 20, ""},
        {"ROI_SCAN_X", 1.5, 20, "ROI_SCAN_X 1.5 refused: accepted range is 1 ... 2147483647"},
        {"ROI_SCAN_Y", -5, 20, "ROI_SCAN_Y -5 refused: accepted range is 1 ... 2147483647"},
        {"ROI_SCAN_Y", 2147483647, 20, ""},
        {"ROI_MAX_WIDTH", 0, 20, "ROI_MAX_WIDTH 0 refused: accepted range is 1 ... 1024"},
        {"ROI_MAX_WIDTH", -1, 20, "ROI_MAX_WIDTH -1 refused: accepted range is 1 ... 1024"},
        {"ROI_MAX_WIDTH", 1025, 20, "ROI_MAX_WIDTH 1025 refused: accepted range is 1 ... 1024"},
        {"ROI_MAX_WIDTH", 1, 20, ""},
        {"ROI_MAX_HEIGHT", 1024, 20, ""},
        {"ROI_MAX_HEIGHT", 0, 20, "ROI_MAX_HEIGHT 0 refused: accepted range is 1 ... 1024"},
        {"ROI_THRESHOLD", -1, 20, "ROI_THRESHOLD -1 refused: accepted range is 0 ... 100"},
        {"ROI_THRESHOLD", 1000, 20, "ROI_THRESHOLD 1000 refused: accepted range is 0 ... 100"},
        {"ROI_THRESHOLD", 0, 20, ""},
        {"ROI_THRESHOLD", 100, 20, ""},
        {"ROI_EXTRA_X", -1, 20, "ROI_EXTRA_X -1 refused: accepted range is 0 ... 2147483647"},
        {"ROI_EXTRA_Y", 0, 20, ""},
        {"ROI_MAX_WINDOW", -1, 20, "ROI_MAX_WINDOW -1 refused: accepted range is 0 ... 2147483647"},
        {"ROI_MAX_WINDOW", 0, 20, ""},
        {"STRENGTH_PARAM", 0, 20, "STRENGTH_PARAM 0 refused: accepted values are finite and not 0"},
        {"STRENGTH_PARAM", nan, 20, "STRENGTH_PARAM nan refused: accepted values are finite and not 0"},
        {"STRENGTH_PARAM", -inf, 20, "STRENGTH_PARAM -inf refused: accepted values are finite and not 0"},
        {"STRENGTH_PARAM", -2.5, 20, ""},
        {"STRENGTH_PARAM", 1e-300, 20, ""},
        {"CHARGE", nan, 20, "CHARGE nan refused: accepted values are finite"},
        {"CHARGE", inf, 20, "CHARGE inf refused: accepted values are finite"},
        {"CHARGE", 0, 20, ""},
        {"CHARGE", -1, 20, ""},
        {"ROI_MIN_SNR", -1, 20, "ROI_MIN_SNR -1 refused: accepted range is 0 ... 10000"},
        {"ROI_MIN_SNR", nan, 20, "ROI_MIN_SNR nan refused: accepted range is 0 ... 10000"},
        {"ROI_MIN_SNR", 0, 20, ""},
        {"ROI_MIN_SNR", 0.25, 20, ""},
        {"ROI_FOO", 1, 20, "ROI_FOO 1 refused: no such setting"},
        {"ENERGY_PER_ROW", -0.25, 20, ""},
        {"ENERGY_PER_ROW", 0, 20, ""},
        {"ENERGY_PER_ROW", nan, 20, "ENERGY_PER_ROW nan refused: accepted values are finite"},
        {"BEAM_ENERGY", -1, 20, "BEAM_ENERGY -1 refused: accepted range is 0 ... 1000000"},
        {"BEAM_ENERGY", 1e6, 20, ""},
        {"ENERGY_REFERENCE_ROW", 65535, 20, ""},
        {"ENERGY_REFERENCE_ROW", 65536, 20, "ENERGY_REFERENCE_ROW 65536 refused: accepted range is 0 ... 65535"},
        {"ENERGY_DIRECTION", -1, 20, ""},
        {"ENERGY_DIRECTION", 0, 20, "ENERGY_DIRECTION 0 refused: accepted range is -1 ... 1 without 0"},
        {"ENERGY_DIRECTION", 2, 20, "ENERGY_DIRECTION 2 refused: accepted range is -1 ... 1 without 0"},
        {"REFERENCE_COUNT", 0, 20, "REFERENCE_COUNT 0 refused: accepted range is 1 ... 32"},
        {"REFERENCE_COUNT", 32, 20, ""},
        {"REFERENCE_COUNT", 33, 20, "REFERENCE_COUNT 33 refused: accepted range is 1 ... 32"},
        {"REFERENCE_STRATEGY", 1, 20, ""},
        {"REFERENCE_STRATEGY", 2, 20, "REFERENCE_STRATEGY 2 refused: accepted range is 0 ... 1"},
        {"SPREAD_MATCH", 0, 20, ""},
        {"SPREAD_MATCH", -1, 20, "SPREAD_MATCH -1 refused: accepted range is 0 ... 1"},
        {"SPREAD_CONSTANT", 0, 20, ""},
        {"SPREAD_CONSTANT", -0.5, 20, "SPREAD_CONSTANT -0.5 refused: accepted range is 0 ... 1000000000000"},
    };
    for (const Case &c : cases) {
        // The trace names the row, since a failed comparison below would otherwise show only the
        // two texts.
        SCOPED_TRACE(testing::Message() << c.name << " " << c.value);
        EXPECT_EQ(soran::checkSetting(c.name, c.value, c.slices), c.error);
    }
}

// The plugin and soran-analyze start from values that analyse a frame; the record's own
// defaults stay as they were (a strength of 0 computes no energies).
TEST(Settings, StartValues)
{
    soran::AnalysisSettings record, start;
    EXPECT_EQ(record._strengthParam, 0.0);
    soran::applyStartValues(start);
    EXPECT_EQ(start._strengthParam, 1.0);
    EXPECT_EQ(start._minSignalToNoise, 8.0);
    EXPECT_EQ(record._minSignalToNoise, 8.0);
    // Growth limits of the whole visit mask, and 20 rows of margin above and below the
    // region for the rows without beam that the lasing moments take their pedestal from.
    const int ints[][2] = {{start._maxRoiW, 1024},     {start._maxRoiH, 1024},     {start._averageRegion, 1},
                           {start._averagePercent, 20}, {start._scanIntervalX, 10}, {start._scanIntervalY, 10},
                           {start._extraX, 0},          {start._extraY, 20},        {start._selectedSlice, 0}};
    for (const auto &field : ints)
        EXPECT_EQ(field[0], field[1]);
    int count = 0;
    const soran::Setting *settings = soran::settings(count);
    // The 13 settings of the analysis, the 8 of the lasing analysis, the saturation level,
    // and the plugin's beam-data age and image period.
    ASSERT_EQ(count, 24);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(settings[i].name);
        EXPECT_EQ(soran::checkSetting(settings[i], settings[i].startValue, 20), "");
        EXPECT_EQ(soran::findSetting(settings[i].name), &settings[i]);
    }
    EXPECT_EQ(std::string(settings[12].name), "ROI_MIN_SNR");
    EXPECT_EQ(std::string(settings[count - 4].name), "SPREAD_CONSTANT");
    EXPECT_EQ(std::string(settings[count - 3].name), "SATURATION_LEVEL");
    EXPECT_EQ(std::string(settings[count - 2].name), "PDX_MAX_AGE");
    EXPECT_EQ(std::string(settings[count - 1].name), "IMAGE_PERIOD");
    // What the offline tools take by name: the analysis's tuning fields, not the slice
    // count and the charge (options of their own) nor what acts in the plugin alone.
    std::vector<std::string> offline;
    for (int i = 0; i < count; ++i)
        if (soran::offlineSetting(settings[i]))
            offline.push_back(settings[i].name);
    const std::vector<std::string> expected = {
        "ROI_SCAN_X",     "ROI_SCAN_Y",     "STRENGTH_PARAM",     "ROI_MAX_WINDOW",   "ROI_THRESHOLD",
        "ROI_EXTRA_X",    "ROI_EXTRA_Y",    "ROI_MAX_WIDTH",      "ROI_MAX_HEIGHT",   "ROI_MIN_SNR",
        "ENERGY_PER_ROW", "BEAM_ENERGY",    "ENERGY_REFERENCE_ROW", "ENERGY_DIRECTION", "REFERENCE_STRATEGY",
        "SPREAD_MATCH",   "SPREAD_CONSTANT", "SATURATION_LEVEL"};
    EXPECT_EQ(offline, expected);
    // Every row names exactly one field to set, of the tuning record or of the frame's
    // settings: the frame's snapshot reads every row through it.
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(settings[i].name);
        const soran::Setting &s = settings[i];
        EXPECT_EQ(!!s.intField + !!s.doubleField + !!s.frameIntField + !!s.frameDoubleField, 1);
        EXPECT_EQ(s.isInteger, s.intField != nullptr || s.frameIntField != nullptr);
    }
    soran::FrameSettings frame;
    soran::applyStartValues(frame);
    EXPECT_EQ(frame.slices, 20);
    EXPECT_EQ(frame.charge, 1.0);
    EXPECT_EQ(frame.pdxMaxAge, 2.0);
    EXPECT_EQ(frame.imagePeriod, 0.1);
    // Uncalibrated energies, single-shot averaged references, A matched: the analysis as
    // it was, with the lasing outputs in rows.
    EXPECT_EQ(start._energyPerRow, 0.0);
    EXPECT_EQ(start._beamEnergy, 0.0);
    EXPECT_EQ(start._energyReferenceRow, 0.0);
    EXPECT_EQ(start._energyDirection, 1);
    EXPECT_EQ(start._referenceCount, 1);
    EXPECT_EQ(start._referenceStrategy, 0);
    EXPECT_EQ(start._spreadMatch, 1);
    EXPECT_EQ(start._spreadConstant, 0.0);
    // A 16-bit camera's full scale, in the record and as the start value.
    EXPECT_EQ(start._saturationLevel, 65535);
    EXPECT_EQ(record._saturationLevel, 65535);
}

// Slice counts outside 1 ... 512 are refused with a message and the count stays; a
// smaller count gives the memory of the dropped slices back.
TEST(ImageProcessorState, SetROISlicesRange)
{
    struct Case {
        // The type limits the cases: 65535 is the largest count a caller can pass, and a negative
        // one cannot be expressed.
        unsigned short slices;
        const char *message;
    } cases[] = {
        {0, "ERROR: Failed to set the number of slices to 0, keeping 7 slices"},
        {513, "ERROR: Failed to set the number of slices to 513, more than 512, keeping 7 slices"},
        {65535, "ERROR: Failed to set the number of slices to 65535, more than 512, keeping 7 slices"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slices);
        TestProcessor p;
        // A count other than the default of 20 is set first, so the 7 in the message and in the
        // getter can only come from the value that was kept.
        ASSERT_TRUE(p.setROISlices(7));
        LogLevels levels(Log::flagSlice, 2);
        StdoutCapture out;
        EXPECT_FALSE(p.setROISlices(c.slices));
        EXPECT_TRUE(containsLine(out.untimedLines(), c.message));
        EXPECT_EQ(p.getROISlices(), 7);
        // The storage is checked along with the count, because a refusal that came after the
        // vectors were resized would leave the two disagreeing.
        EXPECT_EQ(p.sliceProfiles().size(), 7u);
    }
    TestProcessor p;
    // 512 is the largest accepted count. Growing to it first gives the later call with 20
    // something to release.
    ASSERT_TRUE(p.setROISlices(512));
    EXPECT_EQ(p.sliceEnergies().size(), 512u);
    ASSERT_TRUE(p.setROISlices(20));
    // Capacity is what matters here: resizing a std::vector to fewer elements keeps its
    // allocation, so a plain resize would pass a size check and still fail this one.
    EXPECT_LE(p.sliceProfiles().capacity(), 20u);
    EXPECT_LE(p.sliceEnergies().capacity(), 20u);
    EXPECT_LE(p.getROIEnergy().capacity(), 20u);
}

} // namespace
