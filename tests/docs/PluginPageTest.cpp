/* docs/NDPluginSORAN.md, the plugin's page, against what it describes: its parameter
 * table names every parameter of the plugin with its asyn interface, access, records,
 * record types and units as the header and the template have them; its settings table
 * gives each setting's default, range and what happens outside it as the records and
 * the plugin's settings table do; its status tables give each code's text and severity
 * as the status records do; the records it names exist. */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleFiles.h"
#include "AnalysisSettings.h"

namespace {

using modfiles::Database;
using modfiles::Parameter;
using modfiles::Record;
using modfiles::Table;

// Reads the tables of the page once, together with the plugin's parameters and records, and
// compares them cell by cell. Tables are picked by their exact header row, so the column titles
// below are the key that ties a test to its tables. The parameter and settings tests collect rows
// by drvInfo, strike out each one that matches and report what is left, which finds missing and
// surplus rows alike. The status test goes from table to records and then back from records to
// tables. Cells are compared as text, so number() and joined() must write values just as the page
// does.
const std::string sourceDir = SORAN_SOURCE_DIR;

// Adds the page's tables to the parsed plugin files, so that one object answers for both sides of
// a comparison.
struct Sources : modfiles::PluginFiles {
    std::vector<Table> tables;

    /* The tables whose header is exactly this. */
    std::vector<const Table *> tablesWith(const std::vector<std::string> &header) const
    {
        // The pointers lead into tables and stay valid while that vector is unchanged, which holds
        // for the constant object that sources() returns. No match gives an empty list, so callers
        // check the size before they take element 0.
        std::vector<const Table *> found;
        for (const Table &t : tables)
            if (t.header == header)
                found.push_back(&t);
        return found;
    }
};

const Sources &sources()
{
    static const Sources s = [] {
        Sources s;
        // Assigns the base part alone, since readPluginFiles knows nothing of tables. Those are
        // filled in afterwards.
        static_cast<modfiles::PluginFiles &>(s) = modfiles::readPluginFiles(sourceDir);
        std::string tableError;
        s.tables = modfiles::readTables(sourceDir + "/docs/NDPluginSORAN.md", tableError);
        // Appended, so that an error from the page does not hide one from the header or template.
        // ReadsAsTablesOfTheirColumns expects the sum of both to be empty.
        s.error += tableError;
        return s;
    }();
    return s;
}

const std::vector<std::string> parameterHeader = {"drvInfo", "asyn interface", "Access", "Description",
                                                  "Records", "Record types", "Units"};
const std::vector<std::string> settingHeader = {"drvInfo", "Default", "Accepted", "Outside the range"};
const std::vector<std::string> statusHeader = {"Code", "Name", "Record shows", "Severity", "Meaning", "What to do"};

/* A number as the page writes it: an integer without decimals, else %g. */
std::string number(double v)
{
    char text[40];
    // The limit keeps the cast within the range of long long and sends infinity to %g. So 20.0
    // gives "20" and 0.25 gives "0.25", while 1234567.5 gives "1.23457e+06", as %g keeps six
    // significant digits.
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
    else
        std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string number(const std::string &field)
{
    // Brings a template field into the page's form: "0.50" becomes "0.5" and "10.0" becomes "10".
    // An empty field gives "0".
    return number(std::strtod(field.c_str(), nullptr));
}

std::string joined(const std::vector<std::string> &parts, const char *separator)
{
    std::string s;
    // The separator goes in once s holds text: "ao" and "ai" with ", " give "ao, ai". No parts
    // give an empty string.
    for (const std::string &p : parts)
        s += (s.empty() ? "" : separator) + p;
    return s;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(PluginPage, ReadsAsTablesOfTheirColumns)
{
    EXPECT_EQ(sources().error, "");
    // A retitled column takes its table out of the selection. These counts turn that into a
    // failure here instead of a comparison that silently covers less.
    EXPECT_GE(sources().tablesWith(parameterHeader).size(), 5u);
    EXPECT_EQ(sources().tablesWith(settingHeader).size(), 1u);
    EXPECT_GE(sources().tablesWith(statusHeader).size(), 3u);
}

TEST(PluginPage, ItsParameterTableNamesEveryParameterOnceAsHeaderAndTemplateHaveIt)
{
    const Sources &s = sources();
    std::map<std::string, std::vector<std::string>> rows;
    for (const Table *t : s.tablesWith(parameterHeader)) {
        for (const std::vector<std::string> &row : t->rows) {
            const std::vector<std::string> name = modfiles::quoted(row[0]);
            // The first cell must hold exactly one quoted name, which becomes the key of the row.
            ASSERT_EQ(name.size(), 1u) << t->heading << ": " << row[0];
            // emplace() keeps the first row and returns false for a second one of the same name,
            // so the later row is reported and not compared.
            EXPECT_TRUE(rows.emplace(name[0], row).second) << name[0] << " has two rows";
        }
    }
    for (const Parameter &p : s.params) {
        SCOPED_TRACE(p.drvInfo);
        auto found = rows.find(p.drvInfo);
        if (found == rows.end()) {
            // Reports and goes on, where an ASSERT would stop at the first gap. One run thus lists
            // all parameters the page lacks.
            ADD_FAILURE() << "no row in the page's parameter table";
            continue;
        }
        const std::vector<std::string> &row = found->second;
        EXPECT_EQ(row[1], p.interface);
        EXPECT_EQ(row[2], p.access);
        EXPECT_FALSE(row[3].empty()) << "a description";
        std::vector<std::string> names, types, units;
        for (const Record *r : s.db.withDrvInfo(p.drvInfo)) {
            names.push_back(r->shortName());
            types.push_back(r->type);
            const std::string egu = r->field("EGU");
            // A unit is listed once, in order of first appearance: a setting and its readback both
            // in "mm" give "mm". Record types are not merged this way, so the same pair gives two
            // types.
            if (!egu.empty() && std::find(units.begin(), units.end(), egu) == units.end())
                units.push_back(egu);
        }
        EXPECT_EQ(modfiles::quoted(row[4]), names) << "its records, in the template's order";
        EXPECT_EQ(row[5], joined(types, ", "));
        EXPECT_EQ(row[6], units.empty() ? "—" : joined(units, ", "));
        // Struck out once compared. What remains after the loop names no parameter of the plugin.
        rows.erase(found);
    }
    for (const auto &left : rows)
        ADD_FAILURE() << left.first << ": a row for no parameter of the plugin";
}

TEST(PluginPage, ItsSettingsTableGivesEverySettingsDefaultRangeAndWhatHappensOutsideIt)
{
    const Sources &s = sources();
    ASSERT_EQ(s.tablesWith(settingHeader).size(), 1u);
    std::map<std::string, std::vector<std::string>> rows;
    for (const std::vector<std::string> &row : s.tablesWith(settingHeader)[0]->rows) {
        const std::vector<std::string> name = modfiles::quoted(row[0]);
        ASSERT_EQ(name.size(), 1u) << row[0];
        EXPECT_TRUE(rows.emplace(name[0], row).second) << name[0] << " has two rows";
    }
    for (const Parameter &p : s.params) {
        // File names and other texts have no range and no row here. A row for one would stay in
        // the map and be reported at the end.
        if (p.access != "r/w" || p.interface == "asynOctet")
            continue;
        SCOPED_TRACE(p.drvInfo);
        auto found = rows.find(p.drvInfo);
        if (found == rows.end()) {
            ADD_FAILURE() << "no row in the settings table";
            continue;
        }
        const std::vector<std::string> &row = found->second;
        const Record *w = s.writer(p.drvInfo);
        ASSERT_NE(w, nullptr);
        if (w->type == "bo") {
            // A switch without a VAL counts as 0, the value such a record starts with. With VAL
            // "1", ZNAM "Off" and ONAM "On" the page must say "1 (On)" and, as accepted values, "0
            // (Off), 1 (On)".
            const std::string val = w->field("VAL").empty() ? "0" : w->field("VAL");
            EXPECT_EQ(row[1], val + " (" + w->field(val == "1" ? "ONAM" : "ZNAM") + ")");
            EXPECT_EQ(row[2], "0 (" + w->field("ZNAM") + "), 1 (" + w->field("ONAM") + ")");
        } else {
            EXPECT_EQ(row[1], number(w->field("VAL"))) << "the record's default";
            // Whether the record has drive limits decides which wording the page owes the reader.
            // With DRVL 0 and DRVH 100 the cell must contain "the record clamps to 0 ... 100";
            // more text around it is allowed.
            if (w->has("DRVL")) {
                EXPECT_TRUE(contains(row[3], "the record clamps to " + number(w->field("DRVL")) + " ... " +
                                                  number(w->field("DRVH"))))
                    << row[3];
            } else {
                EXPECT_TRUE(contains(row[3], "the plugin refuses")) << row[3];
            }
        }
        // findSetting returns null for a parameter that is not in the plugin's table, and the
        // accepted range is then not compared.
        if (const soran::Setting *setting = soran::findSetting(p.drvInfo)) {
            if (std::isfinite(setting->min) && std::isfinite(setting->max)) {
                EXPECT_TRUE(contains(row[2], number(setting->min)) && contains(row[2], number(setting->max)))
                    << row[2] << ": the plugin accepts " << setting->min << " ... " << setting->max;
            } else {
                EXPECT_TRUE(contains(row[2], "finite")) << row[2];
            }
            // The exception matters where 0 lies strictly inside the range, say -5 to 5. For a
            // range that ends at 0 or leaves it out this check does not apply.
            if (setting->zeroRefused && setting->min < 0 && setting->max > 0) {
                // The cell passes if it says "but 0", or if it has no 0 after a space that could
                // read as accepted.
                EXPECT_TRUE(contains(row[2], "but 0") || !contains(row[2], " 0")) << row[2] << ": 0 is refused";
            }
        }
        rows.erase(found);
    }
    for (const auto &left : rows)
        ADD_FAILURE() << left.first << ": a row for no setting";
}

/* The state strings and severities of an mbbi, by code. */
std::vector<std::pair<std::string, std::string>> states(const Record &r)
{
    static const char *const prefixes[] = {"ZR", "ON", "TW", "TH", "FR", "FV", "SX", "SV",
                                           "EI", "NI", "TE", "EL", "TV", "TT", "FT", "FF"};
    std::vector<std::pair<std::string, std::string>> s;
    for (const char *p : prefixes) {
        const std::string text = r.field(std::string(p) + "ST");
        // Stops at the first state without text, so the position in the result is the code.
        if (text.empty())
            break;
        const std::string severity = r.field(std::string(p) + "SV");
        // A severity left out of the template means NO_ALARM, the default of the record, and the
        // page has to spell it out.
        s.emplace_back(text, severity.empty() ? "NO_ALARM" : severity);
    }
    return s;
}

TEST(PluginPage, ItsStatusTablesGiveEveryCodesTextAndSeverityAsTheRecordsHaveThem)
{
    const Sources &s = sources();
    std::set<std::string> documented;
    for (const Table *t : s.tablesWith(statusHeader)) {
        SCOPED_TRACE(t->heading);
        // A heading may quote several parameters that share one table of codes. The rows are then
        // compared with the record of each.
        const std::vector<std::string> names = modfiles::quoted(t->heading);
        ASSERT_FALSE(names.empty()) << "the heading names the parameters";
        for (const std::string &drvInfo : names) {
            const std::vector<const Record *> records = s.db.withDrvInfo(drvInfo);
            ASSERT_EQ(records.size(), 1u) << drvInfo;
            ASSERT_EQ(records[0]->type, "mbbi") << drvInfo;
            const auto codes = states(*records[0]);
            // Must hold before the loop, which indexes the rows by code.
            ASSERT_EQ(t->rows.size(), codes.size()) << drvInfo << ": one row per code";
            for (size_t n = 0; n < codes.size(); ++n) {
                SCOPED_TRACE(drvInfo + " code " + std::to_string(n));
                const std::vector<std::string> &row = t->rows[n];
                EXPECT_EQ(row[0], std::to_string(n));
                EXPECT_EQ(modfiles::quoted(row[2]), std::vector<std::string>({codes[n].first}));
                EXPECT_EQ(row[3], codes[n].second);
                EXPECT_FALSE(row[4].empty());
            }
            // Remembered for the second half of the test, which asks the reverse question: whether
            // each mbbi that shows a result has a table.
            documented.insert(drvInfo);
        }
    }
    for (const Parameter &p : s.params) {
        if (p.access != "r/o")
            continue;
        for (const Record *r : s.db.withDrvInfo(p.drvInfo)) {
            if (r->type == "mbbi") {
                EXPECT_TRUE(documented.count(p.drvInfo)) << p.drvInfo << ": its codes have no table";
            }
        }
    }
}

TEST(PluginPage, RecordsItNamesExistAndMacrosTheTemplateUsesAreListed)
{
    const Sources &s = sources();
    const std::vector<std::string> alarmHeader = {"Records", "Alarm", "When", "What to do"};
    // Exactly one such table is required, since the loop takes element 0.
    ASSERT_EQ(s.tablesWith(alarmHeader).size(), 1u);
    for (const std::vector<std::string> &row : s.tablesWith(alarmHeader)[0]->rows)
        for (const std::string &name : modfiles::quoted(row[0]))
            EXPECT_NE(s.db.find(name), nullptr) << name << " (Alarms)";

    const std::vector<std::string> macroHeader = {"Macro", "Default", "Meaning"};
    ASSERT_EQ(s.tablesWith(macroHeader).size(), 1u);
    std::set<std::string> listed;
    for (const std::vector<std::string> &row : s.tablesWith(macroHeader)[0]->rows)
        for (const std::string &m : modfiles::quoted(row[0]))
            listed.insert(m);
    std::set<std::string> used;
    // Captures the name after "$(" and stops before "=" or ")": "$(ADDR=0)" gives ADDR. As the
    // match ends with the name, a macro inside another's default is found too.
    const std::regex macro(R"(\$\(([A-Z_][A-Z0-9_]*))");
    for (const Record &r : s.db.records) {
        std::string text = r.name;
        // The space keeps the end of one value and the start of the next from reading as one
        // macro.
        for (const auto &f : r.fields)
            text += " " + f.second;
        for (std::sregex_iterator it(text.begin(), text.end(), macro), end; it != end; ++it)
            used.insert((*it)[1]);
    }
    // Works in one direction: a macro used in a record must be listed, while a listed one need not
    // occur in a record.
    for (const std::string &m : used)
        EXPECT_TRUE(listed.count(m)) << "$(" << m << ") is not in the macro table";
}

} // namespace
