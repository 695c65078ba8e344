/* The example IOC built with pvxs serves its records over pvAccess beside Channel Access:
 * one pvAccess server (QSRV 2, not switched off by an older one linked beside it), the
 * plugin's records with the values and metadata Channel Access gives, and writes through
 * pvAccess reaching the plugin. pvxs's own client tools (pvxget, pvxput) are the client,
 * on loopback in the test's network namespace. An IOC built without pvxs skips. */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "OperatorSupport.h"

using namespace operatorview;

namespace {

bool printed(const std::vector<std::string> &lines, const std::string &text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return line.find(text) != std::string::npos; });
}

/* Runs one of pvxs's tools with the pvAccess environment of the tests; its output lines,
 * and its exit status in status. */
std::vector<std::string> pvxTool(const std::string &tool, const std::vector<std::string> &args, int &status)
{
    std::vector<std::string> argv{std::string(PVXS_BIN_DIR) + "/" + tool};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess run(argv, "", SoranIoc::pvaEnvironment(), "");
    status = run.wait(30.0);
    return run.lines();
}

/* The text after "NAME TYPE = " of pvxget's line for field name ("value", "display.units"). */
std::string fieldText(const std::vector<std::string> &lines, const std::string &name)
{
    for (const std::string &line : lines) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, name.size() + 1, name + " ") != 0)
            continue;
        const size_t equals = line.find(" = ", start);
        if (equals != std::string::npos)
            return line.substr(equals + 3);
    }
    return "";
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

class IocPvAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_EXAMPLE_IOC();
        ioc.reset(new Ioc(dir, "ioc.log"));
        ASSERT_TRUE(ioc->ready());
        if (!printed(ioc->ioc().startupLines(), "PVXS QSRV2 is loaded"))
            GTEST_SKIP() << "the example IOC was built without pvxs (WITH_PVXS=NO): Channel Access only";
        if (std::string(PVXS_BIN_DIR).empty())
            GTEST_SKIP() << "this build knows no pvxs client tools (SORAN_WITH_PVXS is off)";
    }
    TempDir dir;
    std::unique_ptr<Ioc> ioc;
};

TEST_F(IocPvAccess, OnePvAccessServerServesTheIoc)
{
    const std::vector<std::string> &lines = ioc->ioc().startupLines();
    EXPECT_TRUE(printed(lines, "PVXS QSRV2 is loaded, permitted, and ENABLED.")) << joined(lines);
    EXPECT_FALSE(printed(lines, "QSRV1 detected")) << joined(lines);
    const std::string report = joined(ioc->ioc().command("pvxsr"));
    EXPECT_NE(report.find("Source: qsrvSingle"), std::string::npos) << report;
    EXPECT_NE(joined(ioc->ioc().command("soranPvaReport")).find(soran + "Results: 65 fields"), std::string::npos);
}

TEST_F(IocPvAccess, APluginRecordReadsOverPvAccessAsOverChannelAccess)
{
    ASSERT_TRUE(ioc->put(cam + "ImageMode", 1) && ioc->put(cam + "AcquirePeriod", 0.02) && ioc->acquire(3));
    const CaValue ca = ioc->read(soran + "FrameCounter_RBV");
    ASSERT_TRUE(ca.ok);
    ASSERT_GE(ca.number(), 3.0);
    int status = -1;
    const std::vector<std::string> got = pvxTool("pvxget", {"-w", "10", soran + "FrameCounter_RBV"}, status);
    ASSERT_EQ(status, 0) << joined(got);
    EXPECT_EQ(fieldText(got, "value"), std::to_string(static_cast<long>(ca.number()))) << joined(got);
    EXPECT_EQ(fieldText(got, "display.units"), "\"frames\"") << joined(got);
    EXPECT_EQ(fieldText(got, "alarm.severity"), "0") << joined(got);
}

TEST_F(IocPvAccess, AWriteOverPvAccessReachesThePlugin)
{
    int status = -1;
    const std::vector<std::string> put = pvxTool("pvxput", {"-w", "10", soran + "StrengthParam", "2.75"}, status);
    ASSERT_EQ(status, 0) << joined(put);
    CaValue last;
    EXPECT_TRUE(ioc->ca().waitFor(soran + "StrengthParam_RBV", [](const CaValue &v) { return v.number() == 2.75; },
                                  10.0, &last))
        << "StrengthParam_RBV is " << last.number();
}

} // namespace
