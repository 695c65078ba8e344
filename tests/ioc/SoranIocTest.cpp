/* The example IOC as make builds it, run with its st.cmd: it starts cleanly, every
 * record it loads answers over Channel Access, its shell knows the commands of every
 * module it links, and it ends when told to. */
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaClient.h"
#include "IocProcess.h"
#include "NetNamespace.h"
#include "TempDir.h"

namespace {

#define REQUIRE_BUILT_IOC()                                                        \
    do {                                                                           \
        std::string requireBuiltIocReason_;                                        \
        if (!SoranIoc::programBuilt(requireBuiltIocReason_))                       \
            GTEST_SKIP() << requireBuiltIocReason_;                                \
    } while (0)

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

/* The record names a template defines, with its macros replaced. */
std::vector<std::string> templateRecords(const std::string &path, const std::map<std::string, std::string> &macros)
{
    std::ifstream in(path);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 7, "record(") != 0)
            continue;
        const size_t open = line.find('"', start);
        const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close == std::string::npos)
            continue;
        std::string name = line.substr(open + 1, close - open - 1);
        for (const auto &m : macros) {
            const std::string key = "$(" + m.first + ")";
            for (size_t at; (at = name.find(key)) != std::string::npos;)
                name.replace(at, key.size(), m.second);
        }
        names.push_back(name);
    }
    return names;
}

/* The words of a text. */
std::set<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::set<std::string> found;
    for (std::string word; in >> word;)
        found.insert(word);
    return found;
}

/* NAME.FIELD for each name. */
std::vector<std::string> fields(const std::vector<std::string> &names, const char *field)
{
    std::vector<std::string> f;
    for (const std::string &name : names)
        f.push_back(name + "." + field);
    return f;
}

class SoranIocTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        REQUIRE_BUILT_IOC();
        ioc.reset(new SoranIoc(dir.file("ioc.log")));
        ASSERT_TRUE(ioc->ready()) << "st.cmd did not finish:\n" << joined(ioc->process().lines());
    }
    TempDir dir;
    std::unique_ptr<SoranIoc> ioc;
};

TEST_F(SoranIocTest, StartsWithoutAnyErrorOrWarning)
{
    const std::vector<std::string> &lines = ioc->startupLines();
    EXPECT_EQ(faultLines(lines), std::vector<std::string>()) << joined(lines);
    for (const char *expected : {"SORAN Plugin constructor done.", "iocRun: All initialization complete"}) {
        SCOPED_TRACE(expected);
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << joined(lines);
    }
}

TEST_F(SoranIocTest, EveryRecordItLoadsAnswersOverChannelAccessAndNoneIsStuck)
{
    std::vector<std::string> records = ioc->command("dbl");
    ASSERT_GT(records.size(), 500u) << "camera, statistics, time series, SORAN and TIFF records";
    const std::set<std::string> loaded(records.begin(), records.end());

    // Every record of the templates of this module and of the camera is loaded.
    struct Template {
        std::string path;
        std::map<std::string, std::string> macros;
    };
    const Template templates[] = {
        {std::string(SORAN_DB_DIR) + "/NDSORAN.template", {{"P", "SORAN:"}, {"R", "SORAN1:"}}},
        {std::string(SORAN_IOC_DB_DIR) + "/simTCAV.template", {{"P", "SORAN:"}, {"R", "cam1:"}}},
    };
    for (const Template &t : templates) {
        SCOPED_TRACE(t.path);
        const std::vector<std::string> names = templateRecords(t.path, t.macros);
        EXPECT_GT(names.size(), 10u);
        for (const std::string &name : names)
            EXPECT_TRUE(loaded.count(name)) << name << " is not loaded";
    }

    // Each answers; a record whose device support failed to start stays active
    // (PACT 1) for ever, while records that process now and then are active for a
    // moment at most: a record found active is read again.
    CaClient ca;
    const std::vector<std::string> active = ca.integers(fields(records, "PACT"));
    std::vector<std::string> silent, stuck;
    for (size_t i = 0; i < records.size(); ++i) {
        if (active[i].empty())
            silent.push_back(records[i]);
        else if (active[i] != "0")
            stuck.push_back(records[i]);
    }
    EXPECT_EQ(silent, std::vector<std::string>());
    for (int again = 0; again < 3 && !stuck.empty(); ++again) {
        const std::vector<std::string> now = ca.integers(fields(stuck, "PACT"));
        std::vector<std::string> still;
        for (size_t i = 0; i < stuck.size(); ++i)
            if (now[i] != "0")
                still.push_back(stuck[i]);
        stuck = still;
    }
    EXPECT_EQ(stuck, std::vector<std::string>());
    // Nothing went wrong meanwhile (the lines of dbl are record names, one of them
    // ProcessFailCount_RBV).
    std::vector<std::string> printed;
    for (const std::string &line : ioc->process().lines())
        if (!loaded.count(line))
            printed.push_back(line);
    EXPECT_EQ(faultLines(printed), std::vector<std::string>());
}

TEST_F(SoranIocTest, ItsShellKnowsTheCommandsOfEveryModuleItLinks)
{
    const std::string help = joined(ioc->command("help"));
    const std::set<std::string> listed = words(help);
    const char *const commands[] = {
        "NDSORANConfigure", "xLogLevel", "xll", "pdxInterface",      // the plugin
        "perfMeasureShow",                                          // its perfMeasure library
        "simTCAVConfig",                                            // the camera
        "NDFileTIFFConfigure", "NDStatsConfigure", "NDTimeSeriesConfigure", // ADCore
        "asynReport", "create_monitor_set", "dbLoadRecords", "iocInit", "exit", // asyn, autosave, base
    };
    for (const char *command : commands) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(listed.count(command)) << help;
    }
}

TEST_F(SoranIocTest, ExitEndsItAndWhatFollowsIsNotRun)
{
    ioc->process().send("echo one\nexit\necho two\n");
    EXPECT_EQ(ioc->process().wait(10.0), 0);
    const std::vector<std::string> lines = ioc->process().lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "one"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "two"), lines.end());
}

TEST_F(SoranIocTest, TheEndOfItsInputEndsIt)
{
    ioc->process().closeInput();
    EXPECT_EQ(ioc->process().wait(10.0), 0);
}

TEST(SoranIocProgram, AScriptThatCannotBeReadStopsIt)
{
    REQUIRE_BUILT_IOC();
    ChildProcess run({SoranIoc::program(), "/nonexistent/st.cmd"}, "", {}, "");
    EXPECT_NE(run.wait(10.0), 0);
    const std::string out = joined(run.lines());
    EXPECT_NE(out.find("Can't open /nonexistent/st.cmd"), std::string::npos) << out;
}

} // namespace
