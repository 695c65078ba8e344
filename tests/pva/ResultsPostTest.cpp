// What one post() puts in the results PV: the header, each field's value, alarm and
// time stamp, fields the frame did not produce, arrays at and beyond their capacity.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PvaRig.h"
#include "ResultsFrames.h"

using soran::pva::FieldDef;
using soran::pva::FieldValue;
using soran::pva::FrameHeader;

namespace {

// Each test posts frames to a PV and reads the structure back with a client get, so the checks
// cover what a client receives rather than what post() was handed. Most tests build a FrameOf(n),
// whose header and seven values follow from n, overwrite the entries under test, post it and
// compare the result with n. The values are positional: indexes 0 to 6 are energy, count, wide,
// state, profile, bins and note. Every test makes its own rig, so post counts and stored values
// start afresh.
TEST(ResultsPost, AFrameArrivesWholeWithItsHeader)
{
    PvaRig rig("TEST:Results", everyType());
    for (int32_t n : {1, 8, 13}) {
        SCOPED_TRACE(n);
        FrameOf frame(n);
        rig.pv.post(frame.header, frame.values);
        EXPECT_TRUE(carriesFrame(rig.get(), n));
    }
    // One count for each post() above; the gets between them add nothing.
    EXPECT_EQ(rig.pv.posts(), 3u);
}

TEST(ResultsPost, TheWidestNumbersAndTheLastNanosecondPassUnchanged)
{
    PvaRig rig("TEST:Results", everyType());
    // The header is filled by hand, since each number here sits at an end of its type's range.
    FrameHeader header;
    header.pulseId = std::numeric_limits<int64_t>::min();
    header.uniqueId = std::numeric_limits<int32_t>::max();
    header.timeStamp = {0xffffffffu, 999999999u};
    header.userTag = -1;
    header.frameCounter = std::numeric_limits<int32_t>::max();
    header.settingsGeneration = std::numeric_limits<int32_t>::min();
    // One entry per field of everyType(), because post() throws on any other count. Entries 3 to 6
    // stay not produced.
    std::vector<FieldValue> values(7, FieldValue::notProduced());
    // Negative zero compares equal to 0.0, so an equality check could not see a lost sign; signbit
    // does below.
    values[0] = FieldValue::real(-0.0);
    values[1] = FieldValue::whole(std::numeric_limits<int32_t>::min());
    values[2] = FieldValue::whole(std::numeric_limits<int64_t>::max());
    rig.pv.post(header, values);
    const pvxs::Value top = rig.get();
    ASSERT_TRUE(top);
    EXPECT_EQ(top["pulseId"].as<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(top["uniqueId"].as<int32_t>(), 2147483647);
    EXPECT_EQ(top["frameCounter"].as<int32_t>(), 2147483647);
    // Written as a subtraction because the literal 2147483648 does not fit an int.
    EXPECT_EQ(top["settingsGeneration"].as<int32_t>(), -2147483647 - 1);
    // 2^32 - 1 seconds after 1990 is beyond 2^32 after 1970: no 32-bit wrap.
    EXPECT_EQ(top["timeStamp.secondsPastEpoch"].as<int64_t>(), 4294967295LL + kEpicsEpochInPosix);
    EXPECT_EQ(top["timeStamp.nanoseconds"].as<int32_t>(), 999999999);
    EXPECT_EQ(top["timeStamp.userTag"].as<int32_t>(), -1);
    EXPECT_TRUE(std::signbit(top["energy.value"].as<double>()));
    EXPECT_EQ(top["count.value"].as<int32_t>(), -2147483647 - 1);
    EXPECT_EQ(top["wide.value"].as<int64_t>(), 9223372036854775807LL);
}

// One field withheld from a frame. The index is the position in the values and the field is the
// name the client reads, so the two have to be kept in step with everyType().
struct Missing {
    const char *field;
    int index;
    const char *why;        // given to notProduced()
    const char *message;    // what the field's alarm says
};

// Each round first posts a full frame 7, then frame 8 without one field, so a value left over from
// frame 7 would be there to be seen.
TEST(ResultsPost, AFieldNotProducedLosesItsLastValueAndSaysSo)
{
    // A null reason gives the default message, while an empty one is kept as an empty message; the
    // state row tells the two apart.
    const Missing cases[] = {
        {"energy", 0, nullptr, "not produced"},
        {"count", 1, "no beam", "no beam"},
        {"wide", 2, nullptr, "not produced"},
        {"state", 3, "", ""},
        {"profile", 4, "no lasing", "no lasing"},
        {"bins", 5, nullptr, "not produced"},
        {"note", 6, nullptr, "not produced"},
    };
    PvaRig rig("TEST:Results", everyType());
    for (const Missing &c : cases) {
        SCOPED_TRACE(c.field);
        FrameOf produced(7); // profile 7 elements, bins 1, every value non-zero
        rig.pv.post(produced.header, produced.values);
        FrameOf frame(8);
        frame.values[c.index] = FieldValue::notProduced(c.why);
        rig.pv.post(frame.header, frame.values);
        const pvxs::Value top = rig.get();
        ASSERT_TRUE(top);
        const std::string f = c.field;
        EXPECT_EQ(top[f + ".alarm.severity"].as<int32_t>(), 3);
        EXPECT_EQ(top[f + ".alarm.status"].as<int32_t>(), 6);
        EXPECT_EQ(top[f + ".alarm.message"].as<std::string>(), c.message);
        EXPECT_EQ(top["frameCounter"].as<int32_t>(), 8);
        // The other fields are frame 8's.
        if (f != "count") {
            // Skipped in the round that withholds count itself, where frame 8's -8 is not sent.
            EXPECT_EQ(top["count.value"].as<int32_t>(), -8);
        }
        if (f != "energy") {
            // 8.125 is 8 + 1/8, exact in binary, so the doubles can be compared for equality.
            EXPECT_EQ(top["energy.value"].as<double>(), 8.125);
        }
    }
    // Each empty value, checked after a post with every field not produced.
    FrameOf frame(9);
    // The last round withheld only note, so the other six fields still hold frame 8's values until
    // this post empties them.
    std::vector<FieldValue> none(7, FieldValue::notProduced());
    rig.pv.post(frame.header, none);
    const pvxs::Value top = rig.get();
    ASSERT_TRUE(top);
    // NaN is unequal even to itself, hence isnan instead of a comparison.
    EXPECT_TRUE(std::isnan(top["energy.value"].as<double>()));
    EXPECT_EQ(top["count.value"].as<int32_t>(), 0);
    EXPECT_EQ(top["wide.value"].as<int64_t>(), 0);
    // Index 0 is also the choice Idle, so only the alarm tells a state that was not produced from
    // a real Idle.
    EXPECT_EQ(top["state.value.index"].as<int32_t>(), 0);
    EXPECT_EQ(top["profile.value"].as<pvxs::shared_array<const double>>().size(), 0u);
    EXPECT_EQ(top["bins.value"].as<pvxs::shared_array<const int32_t>>().size(), 0u);
    EXPECT_EQ(top["note.value"].as<std::string>(), "");
}

TEST(ResultsPost, AProducedFieldCarriesTheAlarmItWasGiven)
{
    PvaRig rig("TEST:Results", everyType());
    FrameOf frame(2);
    frame.values[4].alarmSeverity = 2; // MAJOR
    frame.values[4].alarmStatus = 1;   // DEVICE
    frame.values[4].alarmMessage = "profile clipped";
    rig.pv.post(frame.header, frame.values);
    const pvxs::Value top = rig.get();
    ASSERT_TRUE(top);
    EXPECT_EQ(top["profile.alarm.severity"].as<int32_t>(), 2);
    EXPECT_EQ(top["profile.alarm.status"].as<int32_t>(), 1);
    EXPECT_EQ(top["profile.alarm.message"].as<std::string>(), "profile clipped");
    // An alarm does not withhold the value: frame 2's two elements still arrive.
    EXPECT_EQ(top["profile.value"].as<pvxs::shared_array<const double>>().size(), 2u);
    // The next frame's alarm replaces it: no alarm, no message.
    FrameOf next(3);
    rig.pv.post(next.header, next.values);
    EXPECT_TRUE(carriesFrame(rig.get(), 3));
}

// The element counts of profile and bins for one post, with a label for the failure trace.
struct Lengths {
    const char *why;
    size_t doubles;
    size_t ints;
};

TEST(ResultsPost, ArraysOfEveryLengthAroundTheirCapacity)
{
    // Capacities: profile 8 doubles, bins 4 ints. Each length is posted after a longer
    // array, so that an update showing stale elements or a stale length fails.
    const Lengths cases[] = {
        {"empty", 0, 0},           {"one", 1, 1},
        {"one below", 7, 3},       {"at the capacity", 8, 4},
        {"one beyond", 9, 5},      {"far beyond", 1000, 513},
        {"back to one", 1, 1},     {"empty again", 0, 0},
    };
    PvaRig rig("TEST:Results", everyType());
    // Runs on across both loops, so the 16 posts each have their own number.
    int32_t n = 0;
    for (const Lengths &c : cases) {
        SCOPED_TRACE(c.why);
        // The pass with 1200 fills both arrays to that length; the pass with 0 falls back to the
        // case's own lengths. The case "one below" thus posts 1200 and 1200 elements, then 7 and
        // 3.
        for (size_t longer : {size_t(1200), size_t(0)}) {
            ++n;
            std::vector<double> d(longer ? longer : c.doubles);
            std::vector<int32_t> i(longer ? longer : c.ints);
            // The value encodes post and position: element 2 of post 4 is 4002 here and -4002 in
            // bins. At one index two posts differ by at least 1000, so a stale element cannot
            // match.
            for (size_t k = 0; k < d.size(); ++k)
                d[k] = n * 1000.0 + k;
            for (size_t k = 0; k < i.size(); ++k)
                i[k] = -n * 1000 - int32_t(k);
            FrameOf frame(n);
            frame.values[4] = FieldValue::array(d.data(), d.size());
            frame.values[5] = FieldValue::array(i.data(), i.size());
            rig.pv.post(frame.header, frame.values);
            const pvxs::Value top = rig.get();
            ASSERT_TRUE(top);
            const auto gotD = top["profile.value"].as<pvxs::shared_array<const double>>();
            const auto gotI = top["bins.value"].as<pvxs::shared_array<const int32_t>>();
            // The sizes are asserted first, because the loops below index the received arrays by
            // the lengths sent.
            ASSERT_EQ(gotD.size(), d.size());
            ASSERT_EQ(gotI.size(), i.size());
            for (size_t k = 0; k < d.size(); ++k)
                ASSERT_EQ(gotD[k], n * 1000.0 + k) << k;
            for (size_t k = 0; k < i.size(); ++k)
                ASSERT_EQ(gotI[k], -n * 1000 - int32_t(k)) << k;
            // Going beyond the capacity is no alarm: 1000 doubles in a field described with 8
            // arrive whole, at severity 0.
            EXPECT_EQ(top["profile.alarm.severity"].as<int32_t>(), 0);
        }
    }
}

TEST(ResultsPost, AnArrayWithoutElementsButACountIsEmpty)
{
    PvaRig rig("TEST:Results", everyType());
    FrameOf frame(4);
    // The cast gives the null pointer an element type, so that the call selects the double form of
    // array().
    frame.values[4] = FieldValue::array(static_cast<const double *>(nullptr), 5);
    rig.pv.post(frame.header, frame.values);
    const pvxs::Value top = rig.get();
    ASSERT_TRUE(top);
    EXPECT_EQ(top["profile.value"].as<pvxs::shared_array<const double>>().size(), 0u);
    // Frame 4's four bins arrive untouched beside the emptied profile.
    EXPECT_EQ(top["bins.value"].as<pvxs::shared_array<const int32_t>>().size(), 4u);
}

TEST(ResultsPost, AStringFieldWithoutTextIsEmpty)
{
    PvaRig rig("TEST:Results", everyType());
    FrameOf frame(4);
    frame.values[6] = FieldValue::string(nullptr);
    rig.pv.post(frame.header, frame.values);
    const pvxs::Value top = rig.get();
    ASSERT_TRUE(top);
    EXPECT_EQ(top["note.value"].as<std::string>(), "");
    // Null text still counts as produced, with no alarm, whereas notProduced() gives the same
    // empty string with severity 3.
    EXPECT_EQ(top["note.alarm.severity"].as<int32_t>(), 0);
}

TEST(ResultsPost, TheWrongNumberOfValuesPostsNothing)
{
    PvaRig rig("TEST:Results", everyType());
    FrameOf frame(1);
    rig.pv.post(frame.header, frame.values);
    FrameOf next(2);
    // Nothing at all, one short of the seven fields, and one too many.
    for (size_t count : {size_t(0), size_t(6), size_t(8)}) {
        SCOPED_TRACE(count);
        std::vector<FieldValue> values(count, FieldValue::real(1.0));
        EXPECT_THROW(rig.pv.post(next.header, values), std::invalid_argument);
    }
    // A refused post is not counted.
    EXPECT_EQ(rig.pv.posts(), 1u);
    // Frame 1 is still whole, so the refused calls did not leave even frame 2's header behind.
    EXPECT_TRUE(carriesFrame(rig.get(), 1));
}

} // namespace
