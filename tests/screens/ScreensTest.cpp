/* The operator screens as files: every Phoebus display is well-formed XML whose PVs
 * are records of the plugin's template (or of ADCore's plugin base, which it includes)
 * under the macros P and R the screens expect; the MEDM displays name the same kind of
 * PVs; every parameter of the plugin has a widget; the displays they open or embed
 * exist; the committed screens are those op/make_screens.py makes of its layout now. */
#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "ModuleFiles.h"
#include "TempDir.h"

namespace {

using modfiles::Database;

// The screens are parsed into plain records, Phoebus files with libxml2 and MEDM files with
// regular expressions, and compared with the record names in the database templates and the
// parameters in the plugin's header. The set of known records and the list of Phoebus screens are
// read on first use and kept for the whole run, while MEDM files are read again by each test that
// needs them. The last test runs the generator and compares its output with the committed files.
const std::string sourceDir = SORAN_SOURCE_DIR;
const std::string adcoreDb = ADCORE_DB_DIR;

// Returns bare file names, not paths. They are sorted because readdir() promises no order and
// lists from two folders are compared with ==. A folder that cannot be opened gives an empty list,
// so callers check for that themselves.
std::vector<std::string> filesIn(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            // The length test comes first because the subtraction would wrap for a name shorter
            // than the suffix. Being strict, it also leaves out a file named just ".bob".
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

/* The record names the screens may use, with $(P)$(R) as written in the templates. */
const std::set<std::string> &knownRecords()
{
    // Filled once, on the first call, by whichever test comes first.
    static const std::set<std::string> names = [] {
        std::set<std::string> n;
        for (const std::string &path : {sourceDir + "/db/NDSORAN.template", adcoreDb + "/NDPluginBase.template",
                                        adcoreDb + "/NDArrayBase.template"}) {
            std::string error;
            for (const modfiles::Record &r : modfiles::readDatabase(path, error).records)
                n.insert(r.name);
            // A template that fails to read is reported with its path, but only in the test that
            // triggered the filling.
            EXPECT_EQ(error, "") << path;
        }
        return n;
    }();
    return names;
}

/* A PV a screen names is a record of the templates, perhaps with a field. */
bool isRecord(const std::string &pv)
{
    // Drops a field name: $(P)$(R)Gain.EGU becomes $(P)$(R)Gain. Without a dot, find() returns
    // npos and substr() keeps the whole string.
    const std::string name = pv.substr(0, pv.find('.'));
    return knownRecords().count(name) > 0;
}

// What one display file yields. A file that does not parse keeps wellFormed false and its lists
// empty.
struct Bob {
    std::string file;
    bool wellFormed = false;
    std::string root;
    std::vector<std::string> pvs;                         /* pv_name, x_pv, y_pv, rule and action PVs */
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> embedded; /* file, macros */
    std::vector<std::string> opened;                      /* open_display files */
};

// Visits the tree depth first, looping over siblings and recursing into children, and appends what
// it finds to bob. PVs of rules and actions need no case of their own, as their pv_name elements
// are met on the way down.
void walk(xmlNode *node, Bob &bob)
{
    for (xmlNode *n = node; n; n = n->next) {
        // Text between elements and XML comments are nodes too, and are passed over.
        if (n->type != XML_ELEMENT_NODE)
            continue;
        const std::string name = reinterpret_cast<const char *>(n->name);
        auto text = [](xmlNode *e) {
            // libxml2 returns a copy that the caller has to free, or null; the string is built
            // before the release.
            xmlChar *c = xmlNodeGetContent(e);
            std::string s = c ? reinterpret_cast<const char *>(c) : "";
            xmlFree(c);
            return s;
        };
        if (name == "pv_name" || name == "x_pv" || name == "y_pv") {
            const std::string pv = text(n);
            // A widget with its PV left blank adds nothing, so it does not fail the record checks.
            if (!pv.empty())
                bob.pvs.push_back(pv);
        } else if (name == "widget") {
            // Also a copy to be freed, and null when the element has no type attribute.
            xmlChar *type = xmlGetProp(n, reinterpret_cast<const xmlChar *>("type"));
            const bool embedded = type && std::string(reinterpret_cast<const char *>(type)) == "embedded";
            xmlFree(type);
            if (embedded) {
                std::string file;
                std::map<std::string, std::string> macros;
                // Looks at direct children only, so a file element deeper inside is not taken for
                // the embedded one. In macros, each child's name is the key and its text the
                // value: a P element holding $(P) gives macros["P"] = "$(P)".
                for (xmlNode *c = n->children; c; c = c->next) {
                    if (c->type != XML_ELEMENT_NODE)
                        continue;
                    const std::string cn = reinterpret_cast<const char *>(c->name);
                    if (cn == "file")
                        file = text(c);
                    if (cn == "macros")
                        for (xmlNode *m = c->children; m; m = m->next)
                            if (m->type == XML_ELEMENT_NODE)
                                macros[reinterpret_cast<const char *>(m->name)] = text(m);
                }
                // Added even when no file was found, so an incomplete embedded widget still shows
                // up in the count.
                bob.embedded.emplace_back(file, macros);
            }
        } else if (name == "action") {
            xmlChar *type = xmlGetProp(n, reinterpret_cast<const xmlChar *>("type"));
            const std::string t = type ? reinterpret_cast<const char *>(type) : "";
            xmlFree(type);
            // Only an open_display action contributes its file; a file named by an action of
            // another type is ignored.
            for (xmlNode *c = n->children; c; c = c->next)
                if (c->type == XML_ELEMENT_NODE && t == "open_display" &&
                    std::string(reinterpret_cast<const char *>(c->name)) == "file")
                    bob.opened.push_back(text(c));
        }
        // Runs for the elements handled above as well, otherwise widgets nested in groups and the
        // PVs inside actions would be missed.
        walk(n->children, bob);
    }
}

Bob readBob(const std::string &file)
{
    Bob bob;
    bob.file = file;
    // NONET keeps the parser off the network, and NOERROR silences its messages, so a malformed
    // file shows only as a null document.
    xmlDoc *doc = xmlReadFile((sourceDir + "/op/bob/" + file).c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
    if (!doc)
        return bob;
    bob.wellFormed = true;
    xmlNode *root = xmlDocGetRootElement(doc);
    bob.root = root ? reinterpret_cast<const char *>(root->name) : "";
    walk(root, bob);
    // Everything kept in bob is a std::string copy, so the tree can go now.
    xmlFreeDoc(doc);
    return bob;
}

// The vector is built once and not changed afterwards, so pointers to its elements stay valid;
// mainScreen below depends on that.
const std::vector<Bob> &bobs()
{
    static const std::vector<Bob> all = [] {
        std::vector<Bob> b;
        for (const std::string &f : filesIn(sourceDir + "/op/bob", ".bob"))
            b.push_back(readBob(f));
        return b;
    }();
    return all;
}

/* The PVs of a MEDM display: its chan, xdata and ydata strings; the displays it embeds
 * (composite file) and opens (related display name). */
struct Adl {
    std::string file;
    // Goes negative when there are more closing braces than opening ones.
    int depth = 0; /* braces left open at the end */
    std::vector<std::string> pvs, embedded, opened;
};

// A file that cannot be opened reads as empty text, which balances but has no PVs, so the check
// for PVs is the one that fails.
Adl readAdl(const std::string &file)
{
    Adl adl;
    adl.file = file;
    std::ifstream in(sourceDir + "/op/adl/" + file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // Braces inside quoted strings are text, not structure, and are not counted.
    bool quoted = false;
    for (char c : s) {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '{')
            ++adl.depth;
        else if (!quoted && c == '}')
            --adl.depth;
    }
    // The three keywords sit in a non-capturing group, so capture 1 is the quoted PV string.
    const std::regex pv(R"re((?:chan|xdata|ydata)="([^"]*)")re");
    for (std::sregex_iterator it(s.begin(), s.end(), pv), end; it != end; ++it)
        adl.pvs.push_back((*it)[1]);
    // The capture stops at the first semicolon, which cuts off the macros:
    // "NDPluginBase.adl;P=$(P)" yields NDPluginBase.adl.
    const std::regex composite(R"re("composite file"="([^";]*))re");
    for (std::sregex_iterator it(s.begin(), s.end(), composite), end; it != end; ++it)
        adl.embedded.push_back((*it)[1]);
    // Other name strings are common in a display; requiring the .adl ending picks out the ones
    // that name a file.
    const std::regex related(R"re(name="([^"]*\.adl)")re");
    for (std::sregex_iterator it(s.begin(), s.end(), related), end; it != end; ++it)
        adl.opened.push_back((*it)[1]);
    return adl;
}

TEST(PhoebusScreens, AreWellFormedDisplays)
{
    // Without at least one screen the loops here would pass without checking anything.
    ASSERT_GE(bobs().size(), 1u);
    bool main = false;
    for (const Bob &b : bobs()) {
        SCOPED_TRACE(b.file);
        EXPECT_TRUE(b.wellFormed);
        EXPECT_EQ(b.root, "display");
        EXPECT_FALSE(b.pvs.empty());
        main = main || b.file == "NDPluginSORAN.bob";
    }
    EXPECT_TRUE(main) << "op/bob/NDPluginSORAN.bob, the plugin's screen";
}

TEST(PhoebusScreens, NameOnlyRecordsOfTheTemplatesUnderTheirMacros)
{
    for (const Bob &b : bobs()) {
        SCOPED_TRACE(b.file);
        for (const std::string &pv : b.pvs) {
            // 8 is the length of $(P)$(R), so this compares just the prefix.
            EXPECT_EQ(pv.compare(0, 8, "$(P)$(R)"), 0) << pv << ": the screens' macros are P and R";
            EXPECT_TRUE(isRecord(pv)) << pv << " is no record of NDSORAN.template or NDPluginBase.template";
        }
    }
}

TEST(PhoebusScreens, EmbedADCoresPluginBaseAndOpenOnlyScreensOfTheModule)
{
    const Bob *mainScreen = nullptr;
    std::set<std::string> files;
    for (const Bob &b : bobs()) {
        files.insert(b.file);
        if (b.file == "NDPluginSORAN.bob")
            mainScreen = &b;
    }
    // Asserted because the pointer is dereferenced on the next lines.
    ASSERT_NE(mainScreen, nullptr);
    ASSERT_EQ(mainScreen->embedded.size(), 1u);
    EXPECT_EQ(mainScreen->embedded[0].first, "NDPluginBase.bob") << "ADCore's plugin screen";
    // The whole map is compared, so a missing, renamed or additional macro fails.
    EXPECT_EQ(mainScreen->embedded[0].second, (std::map<std::string, std::string>{{"P", "$(P)"}, {"R", "$(R)"}}));
    for (const Bob &b : bobs())
        for (const std::string &opened : b.opened)
            EXPECT_TRUE(files.count(opened)) << b.file << " opens " << opened;
}

TEST(Screens, EveryParameterOfThePluginHasAWidget)
{
    std::string error;
    const Database db = modfiles::readDatabase(sourceDir + "/db/NDSORAN.template", error);
    const std::vector<modfiles::Parameter> params = modfiles::readParameters(sourceDir + "/src/NDPluginSORAN.h", error);
    ASSERT_EQ(error, "");
    std::set<std::string> shown, shownAdl;
    // Strings go in exactly as the screens write them, field names included.
    for (const Bob &b : bobs())
        shown.insert(b.pvs.begin(), b.pvs.end());
    for (const std::string &f : filesIn(sourceDir + "/op/adl", ".adl")) {
        const Adl a = readAdl(f);
        shownAdl.insert(a.pvs.begin(), a.pvs.end());
    }
    for (const modfiles::Parameter &p : params) {
        SCOPED_TRACE(p.drvInfo);
        bool onBob = false, onAdl = false;
        // A parameter can have several records, and one of them on a screen is enough. The full
        // string is looked up, so a widget that names only a field, such as a record's .EGU, does
        // not count.
        for (const modfiles::Record *r : db.withDrvInfo(p.drvInfo)) {
            onBob = onBob || shown.count(r->name);
            onAdl = onAdl || shownAdl.count(r->name);
        }
        EXPECT_TRUE(onBob) << "no Phoebus widget shows one of its records";
        // Parameters passed as generic pointers are excused from the MEDM screens only; the
        // Phoebus check above still applies to them.
        if (p.interface != "asynGenericPointer") {
            EXPECT_TRUE(onAdl) << "no MEDM widget shows one of its records";
        }
    }
}

TEST(MedmScreens, AreBalancedAndNameOnlyRecordsOfTheTemplates)
{
    const std::vector<std::string> files = filesIn(sourceDir + "/op/adl", ".adl");
    ASSERT_FALSE(files.empty());
    std::set<std::string> ours(files.begin(), files.end());
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        const Adl a = readAdl(f);
        EXPECT_EQ(a.depth, 0) << "braces";
        EXPECT_FALSE(a.pvs.empty());
        for (const std::string &pv : a.pvs)
            EXPECT_TRUE(isRecord(pv)) << pv;
        // ADCore's plugin base is the one display a MEDM screen here may embed, while those it
        // opens have to be in op/adl.
        for (const std::string &e : a.embedded)
            EXPECT_EQ(e, "NDPluginBase.adl");
        for (const std::string &o : a.opened)
            EXPECT_TRUE(ours.count(o)) << "opens " << o;
    }
}

} // namespace

namespace {

// Binary mode keeps line endings as they are, for a comparison byte for byte. A missing file reads
// as an empty string.
std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

/* A layout changed without running the generator, or a screen edited by hand, leaves the
 * committed screens behind what make_screens.py writes: it is run into a folder of the
 * test's own and every file compared byte for byte, both ways. */
TEST(Screens, AreThoseTheGeneratorMakesOfItsLayout)
{
    TempDir out;
    // The single quotes let paths contain spaces, but a path with a single quote in it would end
    // the argument early. Only standard output is discarded, so the generator's error messages
    // remain visible.
    const std::string command = std::string("'") + SORAN_PYTHON + "' '" + sourceDir + "/op/make_screens.py' --out '" +
                                out.path() + "' >/dev/null";
    const int status = std::system(command.c_str());
    // system() returns a wait status, and the exit code is meaningful only after a normal exit. A
    // failed run stops the test here, before a partly written folder is compared.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    // The kind is both the folder's name and the file extension.
    for (const std::string kind : {"bob", "adl"}) {
        const std::string made = out.path() + "/" + kind, committed = sourceDir + "/op/" + kind;
        const std::vector<std::string> names = filesIn(made, "." + kind);
        EXPECT_FALSE(names.empty());
        // Both lists are sorted, so equality catches a screen that was never committed as well as
        // one the generator no longer writes.
        EXPECT_EQ(filesIn(committed, "." + kind), names) << "op/" << kind << " holds the screens the generator writes";
        for (const std::string &name : names) {
            SCOPED_TRACE("op/" + kind + "/" + name);
            // Comparing inside EXPECT_TRUE keeps two whole files out of the failure message, which
            // EXPECT_EQ would print.
            EXPECT_TRUE(fileText(made + "/" + name) == fileText(committed + "/" + name))
                << "differs from what python3 op/make_screens.py writes: run it and commit the result";
        }
    }
}
