/* db/NDSORAN.template against the plugin: every parameter has its records, and every
 * record follows the conventions an operator relies on (the template's head lists
 * them): descriptions, settings with readbacks, units and the plugin's limits,
 * one-shot commands that show the plugin's reset, results stamped with their frame,
 * statuses that name every code, file names that are no alarm until written. The
 * checks run over every record and parameter, also ones added later. */
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImageProcessor.h"
#include "ModuleFiles.h"
#include "AnalysisSettings.h"

namespace {

using modfiles::Database;
using modfiles::Parameter;
using modfiles::Record;

// Holds two parsed lists against each other, the plugin's parameters and the template's records,
// both read through module(). A test walks one list and looks up its partner in the other: by
// drvInfo from parameter to records, by drvInfo or record name from a record. Numeric settings are
// also compared with the rows of soran::settings, and status records with the engine's code
// counts. The tests share this constant data and nothing else, so they can run alone or in any
// order. A loop over an empty list would pass, so several tests also demand a minimum count.
const std::string sourceDir = SORAN_SOURCE_DIR;

const modfiles::PluginFiles &module()
{
    // A function-local static is filled on the first call and then shared, so the sources are read
    // and parsed once per test program. It is const: no test can change what a later one sees.
    static const modfiles::PluginFiles m = modfiles::readPluginFiles(sourceDir);
    return m;
}

// These four interfaces must stay the same as the keys of elementType in
// NumbersHaveTheirUnitsAndArraysTheirTypeAndLength, which looks them up with at(). An interface
// added here alone would end that test with an exception.
bool isArray(const Parameter &p)
{
    return p.interface == "asynInt32Array" || p.interface == "asynFloat64Array" ||
           p.interface == "asynInt64Array" || p.interface == "asynGenericPointer";
}

double number(const std::string &text)
{
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "2.5" gives 2.5, while "", "2.5 mm" and an unexpanded macro
    // give NAN. NAN equals nothing and is neither above nor below a limit, so a bad field fails
    // the EXPECT_EQ, EXPECT_GT, EXPECT_GE and EXPECT_LE checks instead of passing as 0.
    return end && *end == '\0' && !text.empty() ? v : NAN;
}

TEST(TemplateFile, ParsesIncludesThePluginBaseAndNamesEveryRecordOnce)
{
    const modfiles::PluginFiles &m = module();
    // A parse error ends this test here. The other tests do not look at the error, so read this
    // one first when many fail together.
    ASSERT_EQ(m.error, "");
    // A lower bound, not the exact count, so added parameters need no change here. It catches a
    // header scan that finds few or no parameters, which would leave the loops of the other tests
    // with little to check.
    ASSERT_GE(m.params.size(), 74u) << "the plugin's parameters, from its header";
    EXPECT_EQ(m.db.includes, std::vector<std::string>({"NDPluginBase.template"}));
    std::set<std::string> names;
    for (const Record &r : m.db.records) {
        SCOPED_TRACE(r.name);
        // insert() returns false in second for a name already in the set, so the second definition
        // of a record is the one reported.
        EXPECT_TRUE(names.insert(r.name).second) << "defined twice";
        // The prefix is eight characters, four for each macro. A shorter name is compared with the
        // characters it has and fails too.
        EXPECT_EQ(r.name.compare(0, 8, "$(P)$(R)"), 0) << "every name starts with $(P)$(R)";
        EXPECT_LE(r.shortName().size(), 40u) << "leaves 20 of a record name's 60 characters to the prefix";
    }
}

TEST(TemplateFile, AddsReadbacksToThePluginBasesRecordsThatThePluginRefusesValuesOf)
{
    // What autosave saves must be what is in force: the plugin puts the value in force
    // back after a refusal, and these records of NDPluginBase.template show it.
    std::set<std::string> names;
    for (const Record &r : module().db.extensions) {
        SCOPED_TRACE(r.name);
        names.insert(r.shortName());
        // The whole map is compared: a missing tag, another value or an additional info tag on
        // such a record fails.
        EXPECT_EQ(r.info, (std::map<std::string, std::string>{{"asyn:READBACK", "1"}}));
    }
    // Compared as a complete set, so a fifth extended record fails as well as a lost one.
    // Extending another record of the base template means adding its name here.
    EXPECT_EQ(names, (std::set<std::string>{"NDArrayPort", "QueueSize", "NDAttributesFile", "NDAttributesMacros"}));
}

TEST(TemplateRecords, EachHasADescriptionThatFitsItsField)
{
    for (const Record &r : module().db.records) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(r.field("DESC").empty());
        EXPECT_LE(r.field("DESC").size(), 40u) << "DESC holds 40 characters";
    }
}

/* The device types that reach a parameter of each asyn type. */
const std::map<std::string, std::set<std::string>> deviceTypes = {
    {"asynInt32", {"asynInt32"}},
    {"asynFloat64", {"asynFloat64"}},
    {"asynOctet", {"asynOctetWrite", "asynOctetRead"}},
    {"asynInt32Array", {"asynInt32ArrayIn"}},
    {"asynInt64", {"asynInt64"}},
    {"asynInt64Array", {"asynInt64ArrayIn"}},
    {"asynFloat64Array", {"asynFloat64ArrayIn"}},
    {"asynGenericPointer", {"asynInt16ArrayIn"}},
};

TEST(TemplateRecords, EachAsynLinkNamesAParameterOfThePluginThroughItsInterface)
{
    const modfiles::PluginFiles &m = module();
    for (const Record &r : m.db.records) {
        // Records without a drvInfo are not tied to a parameter.
        // SoftRecords.LinkOnlyToRecordsOfTheTemplate covers those.
        const std::string drvInfo = r.drvInfo();
        if (drvInfo.empty())
            continue;
        SCOPED_TRACE(r.name + " " + drvInfo);
        const Parameter *p = m.param(drvInfo);
        // Has to be an ASSERT, since p is dereferenced next. The check of deviceTypes after it
        // likewise keeps at() from throwing for an interface the map lacks.
        ASSERT_NE(p, nullptr) << "no parameter of the plugin";
        ASSERT_TRUE(deviceTypes.count(p->interface)) << p->interface;
        EXPECT_TRUE(deviceTypes.at(p->interface).count(r.field("DTYP"))) << r.field("DTYP") << " for " << p->interface;
        // A waveform keeps its address in INP even when it writes, as the file name records with
        // asynOctetWrite do. Other writing records use OUT.
        const std::string link = r.field(r.writes() && r.type != "waveform" ? "OUT" : "INP");
        const std::string head = "@asyn($(PORT),$(ADDR=0),$(TIMEOUT=1))";
        // Compares the start of the link alone; the drvInfo that follows was already matched to a
        // parameter above.
        EXPECT_EQ(link.compare(0, head.size(), head), 0) << link << ": the template's port, address and time-out";
    }
}

TEST(TemplateRecords, EachParameterHasItsRecordsAndOnlySettingsAndCommandsAreWritten)
{
    const modfiles::PluginFiles &m = module();
    for (const Parameter &p : m.params) {
        SCOPED_TRACE(p.drvInfo + " (" + p.access + ")");
        const std::vector<const Record *> records = m.db.withDrvInfo(p.drvInfo);
        EXPECT_FALSE(records.empty()) << "no record";
        int writers = 0;
        // writes() counts as 0 or 1 here, so writers becomes the number of records that write the
        // parameter.
        for (const Record *r : records)
            writers += r->writes();
        if (p.access == "r/o") {
            EXPECT_EQ(writers, 0) << "a result is only read";
        } else {
            // Anything besides "r/o", "r/w" and "cmd" ends the test here, because no rule below
            // would fit it. A new kind of access needs a branch of its own.
            ASSERT_TRUE(p.access == "r/w" || p.access == "cmd") << p.access;
            EXPECT_EQ(writers, 1) << "one record writes it";
            EXPECT_NE(m.readback(p.drvInfo), nullptr) << "its readback is the writer's name with _RBV";
            // Tested again because the EXPECT above does not stop the test. A parameter without a
            // readback is reported and the loop goes on to the next one.
            if (const Record *rbv = m.readback(p.drvInfo)) {
                EXPECT_EQ(rbv->drvInfo(), p.drvInfo);
                EXPECT_EQ(rbv->field("SCAN"), "I/O Intr");
            }
        }
    }
}

TEST(Settings, StartWithTheirDefaultWriteItAtStartAndFollowThePlugin)
{
    const modfiles::PluginFiles &m = module();
    for (const Parameter &p : m.params) {
        if (p.access != "r/w")
            continue;
        SCOPED_TRACE(p.drvInfo);
        const Record *w = m.writer(p.drvInfo);
        const Record *rbv = m.readback(p.drvInfo);
        ASSERT_NE(w, nullptr);
        ASSERT_NE(rbv, nullptr);
        if (p.interface == "asynOctet")
            continue; // file names: FileNames below
        EXPECT_EQ(w->field("PINI"), "YES") << "the default (or the restored value) reaches the plugin at start";
        // has() asks whether the field is written in the template at all, so an explicitly empty
        // value would count. The numeric value itself is compared with the plugin's in
        // SettingLimits.
        EXPECT_TRUE(w->has("VAL")) << "the default";
        auto readback = w->info.find("asyn:READBACK");
        EXPECT_TRUE(readback != w->info.end() && readback->second == "1")
            << "the record shows the value in force after the plugin refused one";
        if (w->type == "ao" || w->type == "longout") {
            EXPECT_TRUE(w->has("EGU")) << "units (an empty EGU says that it has none)";
            EXPECT_EQ(w->field("EGU"), rbv->field("EGU"));
            // Different PREC would make setting and readback show the same value with different
            // digits. Where both records leave the field out, the comparison still holds.
            EXPECT_EQ(w->field("PREC"), rbv->field("PREC"));
        } else {
            // Reached by any type other than ao and longout, so a setting written through another
            // record type, say an mbbo, stops the test here.
            ASSERT_EQ(w->type, "bo") << "a number is an ao or longout, a switch a bo";
            EXPECT_FALSE(w->field("ZNAM").empty());
            EXPECT_FALSE(w->field("ONAM").empty());
            EXPECT_EQ(w->field("ZNAM"), rbv->field("ZNAM"));
            EXPECT_EQ(w->field("ONAM"), rbv->field("ONAM"));
        }
    }
}

/* One row of the plugin's settings table: its records clamp to the range the plugin
 * accepts where that range is fixed, and leave the rest (not finite, 0, a slice beyond
 * the slice count) to the plugin's refusal. */
class SettingLimits : public ::testing::TestWithParam<int> {
protected:
    const soran::Setting &setting() const
    {
        int count = 0;
        // GetParam() is a row index produced by settingRows(), so it lies below count. The
        // reference points into the plugin's own table; nothing is copied.
        return soran::settings(count)[GetParam()];
    }
};

TEST_P(SettingLimits, AreTheRangeThePluginAccepts)
{
    const soran::Setting &s = setting();
    const modfiles::PluginFiles &m = module();
    // The table may be ahead of the header. Such a row shows as skipped, not failed, and is
    // checked as soon as the parameter exists.
    if (!m.param(s.name))
        GTEST_SKIP() << s.name << " is in the settings table but not yet a parameter of the plugin";
    const Record *w = m.writer(s.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->type, s.isInteger ? "longout" : "ao");
    EXPECT_EQ(number(w->field("VAL")), s.startValue) << "the record's default is the value the plugin starts from";
    // Both ends must be finite. A range open at one end, for example 0 to infinity, takes the else
    // branch, where the record must carry neither DRVL nor DRVH.
    const bool fixed = std::isfinite(s.min) && std::isfinite(s.max);
    if (fixed) {
        EXPECT_EQ(number(w->field("DRVL")), s.min);
        EXPECT_EQ(number(w->field("DRVH")), s.max);
        // The comparison is strict because the record support ignores the drive limits when they
        // are equal. With both at 0 a record would pass any value on.
        EXPECT_LT(s.min, s.max) << "a record clamps only while DRVH > DRVL";
        const std::string def = w->field("VAL");
        EXPECT_GE(number(def), s.min) << "the default lies in the range";
        EXPECT_LE(number(def), s.max);
        // Clamping cannot cut a hole into a range: with limits -5 and 5 the record lets 0 through
        // and the plugin refuses it. The default must therefore not be 0, or the start value would
        // itself be refused.
        if (s.zeroRefused) {
            EXPECT_NE(number(def), 0.0);
        }
    } else {
        EXPECT_FALSE(w->has("DRVL") || w->has("DRVH")) << "the plugin refuses what lies outside its range";
        EXPECT_TRUE(std::isfinite(number(w->field("VAL"))));
        if (s.zeroRefused) {
            EXPECT_NE(number(w->field("VAL")), 0.0);
        }
    }
}

// Called while the tests are registered, before any test body runs, so it relies on
// soran::settings alone and not on the parsed files.
std::vector<int> settingRows()
{
    int count = 0;
    soran::settings(count);
    std::vector<int> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(i);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, SettingLimits, ::testing::ValuesIn(settingRows()),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // Names the test after the setting instead of its row number, so a
                             // failure can be read directly and a filter survives reordering of
                             // the table. Names must be unique and made of letters, digits and
                             // underscores, as the test framework demands.
                             int count = 0;
                             return std::string(soran::settings(count)[info.param].name);
                         });

TEST(Commands, AreOneShotButtonsThatShowThePluginsReset)
{
    const modfiles::PluginFiles &m = module();
    int commands = 0;
    for (const Parameter &p : m.params) {
        if (p.access != "cmd")
            continue;
        ++commands;
        SCOPED_TRACE(p.drvInfo);
        const Record *w = m.writer(p.drvInfo);
        const Record *rbv = m.readback(p.drvInfo);
        ASSERT_NE(w, nullptr);
        ASSERT_NE(rbv, nullptr);
        EXPECT_EQ(w->type, "bo");
        EXPECT_EQ(rbv->type, "bi");
        EXPECT_EQ(w->field("VAL"), "0");
        EXPECT_EQ(w->field("PINI"), "YES") << "Done from the start, not undefined";
        auto readback = w->info.find("asyn:READBACK");
        EXPECT_TRUE(readback != w->info.end() && readback->second == "1") << "shows the plugin's reset";
        // Both records must use the same two words, so that button and readback agree on the state
        // they show.
        for (const Record *r : {w, rbv}) {
            EXPECT_EQ(r->field("ZNAM"), "Done");
            EXPECT_EQ(r->field("ONAM"), "Requested");
        }
    }
    EXPECT_GE(commands, 3) << "SAVE_BACKGROUND, SAVE_REFERENCE, PROCESS_REFERENCE";
}

TEST(Results, AreReadWhenThePluginPublishesThemAndCarryTheTimeOfTheirFrame)
{
    const modfiles::PluginFiles &m = module();
    // What a file read or write did, and where the stored images came from, are no
    // results of a frame: their records take the time they are processed at.
    const std::set<std::string> notOfAFrame = {"FILE_STATUS", "FILE_STATUS_MESSAGE", "BACKGROUND_SOURCE",
                                               "REFERENCE_SOURCE"};
    for (const Parameter &p : m.params) {
        if (p.access != "r/o")
            continue;
        for (const Record *r : m.db.withDrvInfo(p.drvInfo)) {
            SCOPED_TRACE(r->name);
            // With "I/O Intr" a record is processed when the driver reports a new value, so no
            // scan period can miss or repeat a frame.
            EXPECT_EQ(r->field("SCAN"), "I/O Intr");
            if (notOfAFrame.count(p.drvInfo))
                EXPECT_FALSE(r->has("TSE"));
            else
                EXPECT_EQ(r->field("TSE"), "-2") << "the time stamp of the frame (device time)";
        }
    }
}

TEST(Results, NumbersHaveTheirUnitsAndArraysTheirTypeAndLength)
{
    const modfiles::PluginFiles &m = module();
    const std::map<std::string, std::string> elementType = {
        {"asynInt32Array", "LONG"}, {"asynFloat64Array", "DOUBLE"}, {"asynInt64Array", "INT64"},
        {"asynGenericPointer", "USHORT"}};
    for (const Parameter &p : m.params) {
        if (p.access != "r/o")
            continue;
        for (const Record *r : m.db.withDrvInfo(p.drvInfo)) {
            SCOPED_TRACE(r->name);
            if (isArray(p)) {
                EXPECT_EQ(r->type, "waveform");
                // at() finds a key for each interface that isArray() accepts; see there before
                // adding one.
                EXPECT_EQ(r->field("FTVL"), elementType.at(p.interface));
                // NELM may be a macro with a default. Expanding it with no macros given leaves the
                // default, and if there is none, number() yields NAN and the check below fails.
                const std::string nelm = modfiles::expand(r->field("NELM"), {});
                EXPECT_GT(number(nelm), 0.0) << "NELM (or its macro's default): " << r->field("NELM");
                // A ring buffer, so that the plugin never waits for the record's lock:
                // two elements of the large images, three of the others.
                ASSERT_TRUE(r->info.count("asyn:FIFO")) << "no ring buffer";
                EXPECT_EQ(r->info.at("asyn:FIFO"), p.interface == "asynGenericPointer" ? "2" : "3");
            } else if (r->type == "ai") {
                EXPECT_TRUE(r->has("EGU")) << "units (an empty EGU says that it has none)";
            }
        }
    }
}

/* Status parameters whose codes the engine defines: their records have one state per code. */
const std::map<std::string, int> statusCodes = {
    {"ROI_ARRAY_STATUS", ROI_STATUS_COUNT},
    {"REFROI_STATUS", ROI_STATUS_COUNT},
    {"ENERGYPROFILE_STATUS", EP_STATUS_COUNT},
    {"ENERGY_INPUT_STATUS", ENERGY_INPUT_STATUS_COUNT},
    {"LASING_STATUS", LASING_STATUS_COUNT},
};
// The sixteen states of an mbbi in the order of their codes, so the index is the code: "ZR" is 0,
// "TH" is 3, "FF" is 15. Joined with ST, VL and SV they give the field names for text, value and
// severity.
const char *const statePrefixes[] = {"ZR", "ON", "TW", "TH", "FR", "FV", "SX", "SV",
                                     "EI", "NI", "TE", "EL", "TV", "TT", "FT", "FF"};

TEST(Statuses, NameEveryCodeAndRaiseAnAlarmForEachFailure)
{
    const modfiles::PluginFiles &m = module();
    int statuses = 0;
    std::map<std::string, std::vector<std::string>> states;
    for (const Parameter &p : m.params) {
        // The size check comes first because size() - 7 would wrap around for a shorter name.
        // FILE_STATUS has 11 characters and is compared from position 4; FILE_STATUS_MESSAGE ends
        // differently and is left out.
        const bool status = p.access == "r/o" && p.interface == "asynInt32" && p.drvInfo.size() > 7 &&
                            p.drvInfo.compare(p.drvInfo.size() - 7, 7, "_STATUS") == 0;
        if (!status)
            continue;
        for (const Record *r : m.db.withDrvInfo(p.drvInfo)) {
            ++statuses;
            SCOPED_TRACE(r->name);
            ASSERT_EQ(r->type, "mbbi") << "a status names its codes";
            int n = 0;
            for (const char *prefix : statePrefixes) {
                const std::string text = r->field(std::string(prefix) + "ST");
                // The first state without text ends the list. A gap therefore hides the states
                // behind it, and n falls short of the engine's count for the parameters in
                // statusCodes.
                if (text.empty())
                    break;
                EXPECT_LE(text.size(), 25u) << prefix << "ST: mbbi strings hold 25 characters";
                // The value must equal the position: the third state, TWVL, has to be "2".
                // Otherwise a code would show the text of another.
                EXPECT_EQ(r->field(std::string(prefix) + "VL"), std::to_string(n)) << "code " << n;
                const std::string severity = r->field(std::string(prefix) + "SV");
                // Code 0 is success, "Busy" (work under way) no failure either; every
                // other code is one.
                if (n == 0 || text == "Busy")
                    EXPECT_EQ(severity, "NO_ALARM") << "code " << n << " is no failure";
                else
                    EXPECT_TRUE(severity == "MINOR" || severity == "MAJOR") << "code " << n << ": " << severity;
                states[p.drvInfo].push_back(text);
                ++n;
            }
            EXPECT_GE(n, 2);
            EXPECT_EQ(r->field("UNSV"), "INVALID") << "a code the record does not know";
            auto known = statusCodes.find(p.drvInfo);
            if (known != statusCodes.end()) {
                // A code added to the engine raises the count and fails here until the record gets
                // a state for it. Statuses that are not in statusCodes have no count to meet.
                EXPECT_EQ(n, known->second) << "one state per code of the engine";
            }
        }
    }
    EXPECT_GE(statuses, 3);
    // Compares texts in the order of their codes, so a state renamed in one record must be renamed
    // in the other.
    EXPECT_EQ(states["ROI_ARRAY_STATUS"], states["REFROI_STATUS"]) << "the same codes, the same names";
}

TEST(FileNames, AreWaveformsOf256CharactersThatAreNoAlarmUntilWritten)
{
    const modfiles::PluginFiles &m = module();
    int names = 0;
    const std::string suffix = "FILE_NAME";
    for (const Parameter &p : m.params) {
        // As for the statuses, the length is checked first so that the subtraction cannot wrap
        // around. The suffix also decides what counts as a file name: other asynOctet parameters,
        // such as FILE_STATUS_MESSAGE, are passed over.
        if (p.interface != "asynOctet" || p.drvInfo.size() < suffix.size() ||
            p.drvInfo.compare(p.drvInfo.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        for (const Record *r : m.db.withDrvInfo(p.drvInfo)) {
            ++names;
            SCOPED_TRACE(r->name);
            EXPECT_EQ(r->type, "waveform");
            EXPECT_EQ(r->field("FTVL"), "CHAR");
            EXPECT_EQ(r->field("NELM"), "256") << "the plugin uses 255 characters";
            EXPECT_EQ(r->field("UDFS"), "NO_ALARM") << "a name never written is no alarm";
            EXPECT_FALSE(r->has("PINI")) << "an empty name is no file: the Reload records read restored names";
            // The remaining rules hold for the writing record; its readback has DTYP asynOctetRead
            // and takes no value from an operator.
            if (r->field("DTYP") == "asynOctetWrite") {
                EXPECT_EQ(r->field("ASG"), "$(FILE_ASG=DEFAULT)") << "a site can limit who names files";
                // A refused name is replaced by the one in force, which the record (and
                // autosave) then shows.
                ASSERT_TRUE(r->info.count("asyn:READBACK"));
                EXPECT_EQ(r->info.at("asyn:READBACK"), "1");
            }
        }
    }
    EXPECT_GE(names, 10) << "five file names, each with its readback";
}

TEST(SoftRecords, LinkOnlyToRecordsOfTheTemplate)
{
    const modfiles::PluginFiles &m = module();
    for (const Record &r : m.db.records) {
        if (!r.drvInfo().empty())
            continue;
        SCOPED_TRACE(r.name);
        for (const auto &f : r.fields) {
            // A value that starts with the prefix is taken as a link to a record. Constants, texts
            // and other macros are passed over.
            if (f.second.compare(0, 8, "$(P)$(R)") != 0)
                continue;
            // Cuts off a field name and link options: "$(P)$(R)Name.VAL PP" becomes
            // "$(P)$(R)Name". Without a dot or space find_first_of returns npos and substr keeps
            // the whole value.
            const std::string target = f.second.substr(0, f.second.find_first_of(". "));
            EXPECT_NE(m.db.find(target), nullptr) << f.first << " " << f.second;
        }
    }
}

} // namespace
