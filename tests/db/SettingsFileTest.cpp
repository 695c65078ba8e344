/* db/NDSORAN_settings.req, autosave's request file: it keeps every setting of the
 * template and nothing that must not come back after a restart (one-shot commands,
 * save-file names), and every file name it keeps is read again at start, the
 * background before the reference and the reference before its analysis. */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleFiles.h"

namespace {

using modfiles::Database;
using modfiles::Parameter;
using modfiles::Record;

const std::string sourceDir = SORAN_SOURCE_DIR;

struct Files : modfiles::PluginFiles {
    modfiles::RequestFile req;
    std::set<std::string> kept; /* record names the request file lists ($(P)$(R)...) */
};

const Files &files()
{
    static const Files f = [] {
        Files f;
        static_cast<modfiles::PluginFiles &>(f) = modfiles::readPluginFiles(sourceDir);
        std::string requestError;
        f.req = modfiles::readRequestFile(sourceDir + "/db/NDSORAN_settings.req", requestError);
        f.error += requestError;
        f.kept.insert(f.req.pvs.begin(), f.req.pvs.end());
        return f;
    }();
    return f;
}

/* The record that writes the parameter. */
const Record *writer(const Files &f, const std::string &drvInfo)
{
    for (const Record *r : f.db.withDrvInfo(drvInfo))
        if (r->writes())
            return r;
    return nullptr;
}

/* A file the plugin writes when its name is written: a restored name would overwrite it. */
bool savesAFile(const Parameter &p)
{
    return p.interface == "asynOctet" && p.drvInfo.find("SAVE_FILE_NAME") != std::string::npos;
}

TEST(SettingsFile, IncludesThePluginBaseAndListsOnlyOutputRecordsOfTheTemplate)
{
    const Files &f = files();
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.req.files.size(), 1u);
    EXPECT_EQ(f.req.files[0].first, "NDPluginBase_settings.req");
    EXPECT_EQ(f.req.files[0].second, "P=$(P), R=$(R)");
    std::set<std::string> seen;
    for (const std::string &pv : f.req.pvs) {
        SCOPED_TRACE(pv);
        EXPECT_TRUE(seen.insert(pv).second) << "listed twice";
        const Record *r = f.db.find(pv);
        ASSERT_NE(r, nullptr) << "no record of the template";
        EXPECT_EQ(r->name, pv) << "named with $(P)$(R)";
        EXPECT_TRUE(r->writes()) << "autosave keeps what an operator writes";
    }
}

TEST(SettingsFile, KeepsEverySettingOfThePlugin)
{
    const Files &f = files();
    for (const Parameter &p : f.params) {
        if (p.access != "r/w" || savesAFile(p))
            continue;
        SCOPED_TRACE(p.drvInfo);
        const Record *w = writer(f, p.drvInfo);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(f.kept.count(w->name)) << w->name << " is not kept over a restart";
    }
}

TEST(SettingsFile, NeverKeepsACommandOrTheNameOfAFileThePluginWrites)
{
    const Files &f = files();
    int checked = 0;
    for (const Parameter &p : f.params) {
        if (p.access != "cmd" && !savesAFile(p))
            continue;
        for (const Record *r : f.db.withDrvInfo(p.drvInfo)) {
            ++checked;
            SCOPED_TRACE(r->name);
            EXPECT_FALSE(f.kept.count(r->name));
        }
    }
    EXPECT_GE(checked, 7) << "three commands and two save names with their readbacks";
}

/* The records a PINI record sets going at start, in the order they write: each one's
 * OUT target, following forward links. */
std::vector<std::string> startChain(const Database &db, std::vector<std::string> &chainRecords)
{
    std::vector<std::string> targets;
    for (const Record &r : db.records) {
        if (r.field("PINI") != "YES" || !r.drvInfo().empty())
            continue;
        for (const Record *step = &r; step;) {
            chainRecords.push_back(step->name);
            const std::string out = step->field("OUT");
            targets.push_back(out.substr(0, out.find(' ')));
            const std::string next = step->field("FLNK");
            step = next.empty() ? nullptr : db.find(next);
            if (chainRecords.size() > db.records.size())
                break;
        }
    }
    return targets;
}

TEST(SettingsFile, EveryFileNameItKeepsIsReadAgainAtStartAfterTheSettingsInOrder)
{
    const Files &f = files();
    std::vector<std::string> chain;
    const std::vector<std::string> targets = startChain(f.db, chain);
    ASSERT_FALSE(chain.empty());
    const Record *head = f.db.find(chain.front());
    ASSERT_NE(head, nullptr);
    EXPECT_GT(std::atoi(head->field("PHAS").c_str()), 0) << "after the settings (PHAS 0) are written";
    for (const std::string &name : chain) {
        SCOPED_TRACE(name);
        const Record *r = f.db.find(name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, "calcout");
        EXPECT_EQ(r->field("OOPT"), "When Non-zero") << "a name never written reads nothing";
        EXPECT_EQ(r->field("CALC"), "A>1") << "more than the terminator";
        const std::string in = r->field("INPA");
        EXPECT_EQ(in.substr(in.find('.')), ".NORD NPP");
    }
    auto position = [&](const std::string &target) {
        return std::find(targets.begin(), targets.end(), target) - targets.begin();
    };
    for (const Parameter &p : f.params) {
        if (p.interface != "asynOctet" || p.access != "r/w" || savesAFile(p))
            continue;
        const Record *w = writer(f, p.drvInfo);
        ASSERT_NE(w, nullptr);
        SCOPED_TRACE(w->name);
        EXPECT_TRUE(f.kept.count(w->name));
        EXPECT_LT(position(w->name + ".PROC"), static_cast<long>(targets.size())) << "not read again at start";
    }
    // A new background forgets the reference analysis made against the old one: the
    // background comes first, then the reference and its analysis.
    const long background = position("$(P)$(R)BackgroundLoadFileName.PROC");
    const long reference = position("$(P)$(R)ReferenceLoadFileName.PROC");
    const long analysis = position("$(P)$(R)ProcessReference");
    EXPECT_LT(background, reference);
    EXPECT_LT(reference, analysis);
    EXPECT_LT(analysis, static_cast<long>(targets.size()));
    const Record *analyse = f.db.find(chain[static_cast<size_t>(analysis)]);
    ASSERT_NE(analyse, nullptr);
    EXPECT_EQ(analyse->field("INPA"), "$(P)$(R)ReferenceLoadFileName.NORD NPP") << "only when a reference was read";
    EXPECT_EQ(analyse->field("OUT"), "$(P)$(R)ProcessReference PP");
}

} // namespace
