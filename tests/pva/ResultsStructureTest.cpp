// The results PV's structure as a pvAccess client sees it: the Normative Types of its
// fields, their units, descriptions and choices, the state before any frame, and the
// descriptions the PV refuses.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PvaRig.h"
#include "ResultsFrames.h"

using pvxs::TypeCode;
using soran::pva::FieldDef;
using soran::pva::ResultsPV;

namespace {

// A client get supplies the structure that the first tests compare with the table of expected
// shapes, before and after posts. The constructor is then given field lists it has to reject with
// an exception, and names at the edge of what it accepts. The serving tests follow a PV's life: it
// is constructed, handed to a server with serveFrom(), posted to and destroyed, with the server
// stopped before or after it. Where the moment of destruction matters, the PV is held by a
// unique_ptr and reset by hand.
struct FieldShape {
    const char *name;
    const char *typeId;
    const char *valuePath; // the field carrying the value
    TypeCode valueType;
    const char *units;     // nullptr: no display.units (NTEnum)
    const char *description;
};

// The rows repeat the names, units and descriptions of everyType() and have to change with it. An
// enum's value is itself a structure, so its path goes on to the index. The empty units of note
// differ from a null: they mean display.units is present but empty.
const FieldShape kShapes[] = {
    {"energy", "epics:nt/NTScalar:1.0", "value", TypeCode::Float64, "mJ", "Pulse energy"},
    {"count", "epics:nt/NTScalar:1.0", "value", TypeCode::Int32, "pixels", "Pixels above the threshold"},
    {"wide", "epics:nt/NTScalar:1.0", "value", TypeCode::Int64, "ns", "A count beyond 32 bits"},
    {"state", "epics:nt/NTEnum:1.0", "value.index", TypeCode::Int32, nullptr, "Lasing state"},
    {"profile", "epics:nt/NTScalarArray:1.0", "value", TypeCode::Float64A, "fs", "Current profile"},
    {"bins", "epics:nt/NTScalarArray:1.0", "value", TypeCode::Int32A, "counts", "Histogram"},
    {"note", "epics:nt/NTScalar:1.0", "value", TypeCode::String, "", "Analysis note"},
};

TEST(ResultsStructure, EveryFieldIsItsNormativeTypeWithUnitsAndDescription)
{
    PvaRig rig("TEST:Results", everyType());
    const pvxs::Value top = rig.get();
    ASSERT_TRUE(top);
    EXPECT_EQ(top.id(), "soran:pva/Results:1.0");
    EXPECT_EQ(top["timeStamp"].id(), "time_t");
    EXPECT_EQ(top["pulseId"].type(), TypeCode::Int64);
    for (const char *header : {"uniqueId", "frameCounter", "settingsGeneration"})
        EXPECT_EQ(top[header].type(), TypeCode::Int32) << header;
    for (const FieldShape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        const pvxs::Value field = top[shape.name];
        // A field that does not exist gives an invalid Value, which tests false; the absence
        // checks below rely on the same rule.
        ASSERT_TRUE(field);
        EXPECT_EQ(field.id(), shape.typeId);
        EXPECT_EQ(field[shape.valuePath].type(), shape.valueType);
        EXPECT_EQ(field["alarm"].id(), "alarm_t");
        // A field's time is the structure's: no timeStamp of its own.
        EXPECT_FALSE(field["timeStamp"]);
        EXPECT_EQ(field["display.description"].as<std::string>(), shape.description);
        // Tests the pointer, not the text, so note's empty units are still compared.
        if (shape.units)
            EXPECT_EQ(field["display.units"].as<std::string>(), shape.units);
        else
            EXPECT_FALSE(field["display.units"]);
    }
}

// A posted state is an index into this list, so the order carries meaning: 1 reads as Lasing only
// while Lasing stands second.
TEST(ResultsStructure, AnEnumCarriesItsChoicesInOrder)
{
    PvaRig rig("TEST:Results", everyType());
    const pvxs::Value top = rig.get();
    ASSERT_TRUE(top);
    const auto choices = top["state.value.choices"].as<pvxs::shared_array<const std::string>>();
    // Asserted before the elements are indexed.
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0], "Idle");
    EXPECT_EQ(choices[1], "Lasing");
    EXPECT_EQ(choices[2], "Off");
}

TEST(ResultsStructure, MetadataStaysAfterPostsThatDoNotCarryIt)
{
    PvaRig rig("TEST:Results", everyType());
    for (int32_t n = 1; n <= 3; ++n) {
        FrameOf frame(n);
        rig.pv.post(frame.header, frame.values);
    }
    const pvxs::Value top = rig.get();
    ASSERT_TRUE(top);
    // Shows first that the third post arrived, so the metadata below is read next to posted values
    // and not from the initial state.
    EXPECT_TRUE(carriesFrame(top, 3));
    EXPECT_EQ(top["profile.display.units"].as<std::string>(), "fs");
    EXPECT_EQ(top["energy.display.description"].as<std::string>(), "Pulse energy");
    EXPECT_EQ(top["state.value.choices"].as<pvxs::shared_array<const std::string>>().size(), 3u);
}

TEST(ResultsStructure, BeforeAnyFrameEveryFieldIsNotProduced)
{
    PvaRig rig("TEST:Results", everyType());
    const pvxs::Value top = rig.get();
    ASSERT_TRUE(top);
    // A counter of 0 does not by itself say that no frame came; the INVALID alarm on each field
    // does.
    EXPECT_EQ(top["frameCounter"].as<int32_t>(), 0);
    EXPECT_EQ(top["pulseId"].as<int64_t>(), 0);
    for (const FieldShape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        EXPECT_EQ(top[std::string(shape.name) + ".alarm.severity"].as<int32_t>(), 3); // INVALID
        EXPECT_EQ(top[std::string(shape.name) + ".alarm.status"].as<int32_t>(), 6);   // UNDEFINED
        EXPECT_EQ(top[std::string(shape.name) + ".alarm.message"].as<std::string>(), "not produced");
    }
    EXPECT_TRUE(std::isnan(top["energy.value"].as<double>()));
    EXPECT_EQ(top["profile.value"].as<pvxs::shared_array<const double>>().size(), 0u);
}

// Holds a whole field list rather than one field, since a duplicate name takes two entries to
// show.
struct Refused {
    const char *why;
    std::vector<FieldDef> fields;
};

TEST(ResultsStructure, RefusesFieldsTheStructureCannotTake)
{
    // The rows keep to one reason for refusal each, so an exception points to the rule named in
    // its label. An empty choice list is refused for an Enum but accepted for a Float64, as the
    // names taken below show.
    const Refused cases[] = {
        {"empty name", {{"", FieldDef::Float64, {}, "", "", 0}}},
        {"a dash", {{"centroid-x", FieldDef::Float64, {}, "", "", 0}}},
        {"a dot", {{"centroid.x", FieldDef::Float64, {}, "", "", 0}}},
        {"a leading digit", {{"2nd", FieldDef::Float64, {}, "", "", 0}}},
        {"a header's name", {{"frameCounter", FieldDef::Int32, {}, "", "", 0}}},
        {"timeStamp", {{"timeStamp", FieldDef::Float64, {}, "", "", 0}}},
        {"twice", {{"x", FieldDef::Float64, {}, "", "", 0}, {"x", FieldDef::Int32, {}, "", "", 0}}},
        {"an Enum without choices", {{"state", FieldDef::Enum, {}, "", "", 0}}},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.why);
        // The constructor itself throws, so no server is needed and a refused PV never exists.
        EXPECT_THROW(ResultsPV("TEST:Refused", c.fields), std::invalid_argument);
    }
    // The fields are the accepted ones, which leaves the empty PV name as the only cause.
    EXPECT_THROW(ResultsPV("", everyType()), std::invalid_argument);
    // The boundaries of a name that is taken: one character, '_' first, digits after.
    EXPECT_NO_THROW(ResultsPV("TEST:Taken", {{"x", FieldDef::Float64, {}, "", "", 0},
                                             {"_a9", FieldDef::Float64, {}, "", "", 0}}));
}

TEST(ResultsStructure, NoFieldsIsAHeaderOnlyStructure)
{
    PvaRig rig("TEST:Results", {});
    FrameOf frame(5);
    // An empty list is the right number of values for a PV with no fields, so this post goes
    // through.
    rig.pv.post(frame.header, {});
    const pvxs::Value top = rig.get();
    ASSERT_TRUE(top);
    EXPECT_EQ(top["frameCounter"].as<int32_t>(), 5);
    // Frame 5 is stamped 1000005 seconds after the 1990 EPICS epoch; the constant moves that to
    // the 1970 epoch pvAccess uses.
    EXPECT_EQ(top["timeStamp.secondsPastEpoch"].as<int64_t>(), 1000005 + kEpicsEpochInPosix);
}

TEST(ResultsServing, WithoutAnIocServerServeFromIocSaysWhy)
{
    ResultsPV pv("TEST:NoIoc", everyType());
    std::string why;
    // Failure here is a false return, not an exception, and the reason goes to the caller's string
    // with the PV's name in it.
    EXPECT_FALSE(pv.serveFromIoc(&why));
    EXPECT_NE(why.find("TEST:NoIoc"), std::string::npos) << why;
    EXPECT_FALSE(pv.served());
    // The reason is optional, and the call can be repeated after a failure.
    EXPECT_FALSE(pv.serveFromIoc());
}

TEST(ResultsServing, ANameServedTwiceByOneServerIsRefused)
{
    PvaRig rig("TEST:Results", everyType());
    // Two PVs of one name may exist together; the clash comes only when the second is added to the
    // same server.
    ResultsPV other("TEST:Results", everyType());
    EXPECT_THROW(other.serveFrom(rig.server), std::logic_error);
    // The failed serveFrom() leaves this PV unserved, as if it had not been called.
    EXPECT_FALSE(other.served());
    // The first PV is still the one served.
    FrameOf frame(7);
    rig.pv.post(frame.header, frame.values);
    EXPECT_TRUE(carriesFrame(rig.get(), 7));
}

TEST(ResultsServing, TheReportListsThePVsAlive)
{
    PvaRig rig("TEST:Reported", everyType());
    FrameOf frame(1);
    rig.pv.post(frame.header, frame.values);
    // Posting the same frame again counts as a second post.
    rig.pv.post(frame.header, frame.values);
    {
        // The inner block ends this PV's life before the report is taken again below.
        ResultsPV unserved("TEST:Unserved", {});
        const std::string report = ResultsPV::report();
        // Matching up to the newline pins the whole tail of the line. The rig's client has not
        // subscribed, hence 0 subscribers.
        EXPECT_NE(report.find("TEST:Reported: 7 fields, 2 posts, served, 0 subscribers\n"), std::string::npos) << report;
        EXPECT_NE(report.find("TEST:Unserved: 0 fields, 0 posts, not served, 0 subscribers\n"), std::string::npos) << report;
    }
    EXPECT_EQ(ResultsPV::report().find("TEST:Unserved"), std::string::npos);
}

TEST(ResultsServing, APutIsRefusedAndChangesNothing)
{
    PvaRig rig("TEST:Results", everyType());
    FrameOf frame(6);
    rig.pv.post(frame.header, frame.values);
    // The put goes out with exec() and its failure surfaces in wait(). A RemoteError means the
    // server answered with a refusal, which a mere timeout would not satisfy.
    EXPECT_THROW(rig.client.put(rig.name).set("frameCounter", 99).exec()->wait(10.0), pvxs::client::RemoteError);
    EXPECT_TRUE(carriesFrame(rig.get(), 6));
}

TEST(ResultsServing, ThePVPostsAndGoesAfterItsServerStopped)
{
    // As in an IOC that exits: pvxs stops its server before the plugins go, with their
    // results PVs still holding it and subscribers connected.
    auto server = pvxs::server::Config::isolated().build();
    auto pv = std::make_unique<ResultsPV>("TEST:Stopped", everyType());
    pv->serveFrom(server);
    server.start();
    auto client = server.clientConfig().build();
    Updates updates;
    auto sub = client.monitor("TEST:Stopped").event(updates.collector()).exec();
    // Waits for the first value, so that the server is stopped under an established subscription
    // and not one still connecting.
    ASSERT_TRUE(updates.waitUntil([](const std::deque<pvxs::Value> &v) { return !v.empty(); }, 10.0));
    server.stop();
    FrameOf frame(1);
    EXPECT_NO_THROW(pv->post(frame.header, frame.values));
    EXPECT_NO_THROW(pv->post(frame.header, frame.values));
    // Posts go on being counted with no server running.
    EXPECT_EQ(pv->posts(), 2u);
    // Destroys the PV while the stopped server object and the subscription are both still alive.
    EXPECT_NO_THROW(pv.reset());
    sub.reset();
    client.close();
}

TEST(ResultsServing, ClientsAreDisconnectedWhenThePVGoes)
{
    auto server = pvxs::server::Config::isolated().build();
    auto pv = std::make_unique<ResultsPV>("TEST:Going", everyType());
    pv->serveFrom(server);
    server.start();
    auto client = server.clientConfig().build();
    Updates updates;
    auto sub = client.monitor("TEST:Going").event(updates.collector()).exec();
    ASSERT_TRUE(updates.waitUntil([](const std::deque<pvxs::Value> &v) { return !v.empty(); }, 10.0));
    // The server keeps running until the end of the test, so the disconnect seen next comes from
    // the PV's destruction alone.
    pv.reset();
    // The notice reaches the client asynchronously, hence a wait with a limit.
    EXPECT_TRUE(updates.waitForDisconnect(10.0));
    sub.reset();
    client.close();
    server.stop();
}

} // namespace
