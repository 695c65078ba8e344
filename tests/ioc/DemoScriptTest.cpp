/* The soranIoc program and the demo scripts, run as an operator runs them. */
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

struct IocRun {
    int status = -1;
    std::string output; /* standard output and error */
    std::vector<std::string> lines;
    std::map<std::string, std::string> values; /* "NAME = VALUE" lines, the last of each */
};

std::string quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

/* NAME of a line "NAME = VALUE" (NAME in upper case, digits and '_'), or "". */
std::string valueName(const std::string &line)
{
    size_t n = 0;
    while (n < line.size() && (std::isupper(static_cast<unsigned char>(line[n])) ||
                               std::isdigit(static_cast<unsigned char>(line[n])) || line[n] == '_'))
        ++n;
    if (n == 0 || !std::isupper(static_cast<unsigned char>(line[0])) || line.compare(n, 3, " = ") != 0)
        return "";
    return line.substr(0, n);
}

IocRun run(const std::string &command)
{
    IocRun r;
    std::FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        r.lines.push_back(line);
        const std::string name = valueName(line);
        if (!name.empty())
            r.values[name] = line.substr(name.size() + 3);
    }
    return r;
}

/* "[N] v0 v1 ..." as numbers (without N). */
std::vector<double> arrayValues(const std::string &text, size_t &count)
{
    std::vector<double> v;
    count = 0;
    std::istringstream in(text);
    std::string first;
    in >> first;
    if (first.size() < 3 || first.front() != '[' || first.back() != ']')
        return v;
    count = std::stoul(first.substr(1, first.size() - 2));
    double x;
    while (in >> x)
        v.push_back(x);
    return v;
}

int intValue(const IocRun &r, const std::string &name)
{
    auto it = r.values.find(name);
    if (it == r.values.end()) {
        ADD_FAILURE() << name << " was not printed";
        return -1;
    }
    return std::atoi(it->second.c_str());
}

TEST(DemoScript, RunsTheWholeStoryAndSummarisesASuccessfulAnalysis)
{
    const IocRun r = run("cd " + quoted(IOCBOOT_DIR) + " && " + quoted(SORANIOC_PATH) + " st.cmd </dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(containsLine(r.lines, "SORAN Plugin constructor done."));

    // The background is a whole 640 x 480 frame; the reference was found and analysed.
    EXPECT_EQ(intValue(r, "BG_ARRAY_SIZE0"), 640);
    EXPECT_EQ(intValue(r, "BG_ARRAY_SIZE1"), 480);
    EXPECT_EQ(intValue(r, "REFROI_STATUS"), 0);
    EXPECT_EQ(r.values.at("REFROI_STATUS_COUNTER"), "[8] 1 0 0 0 0 0 0 0");

    // The last frame: ROI found, usable reference, nothing failed.
    EXPECT_EQ(intValue(r, "ROI_ARRAY_STATUS"), 0);
    EXPECT_EQ(intValue(r, "ENERGYPROFILE_STATUS"), 0);
    EXPECT_EQ(r.values.at("PROCESSFAILCOUNT"), "undefined") << "no analysis ever failed";
    // 1 + 60 lasing frames analysed, all with status 0.
    EXPECT_EQ(r.values.at("ROI_STATUS_COUNTER"), "[8] 61 0 0 0 0 0 0 0");

    // Corners and size agree, and the ROI lies inside the frame.
    const int w = intValue(r, "ROI_ARRAY_SIZE0");
    const int h = intValue(r, "ROI_ARRAY_SIZE1");
    const int x0 = intValue(r, "ROI_TOP_LEFT_X");
    const int y0 = intValue(r, "ROI_TOP_LEFT_Y");
    EXPECT_EQ(intValue(r, "ROI_BOTTOM_RIGHT_X") - x0 + 1, w);
    EXPECT_EQ(intValue(r, "ROI_BOTTOM_RIGHT_Y") - y0 + 1, h);
    EXPECT_GE(x0, 0);
    EXPECT_LT(x0 + w, 640);
    EXPECT_LT(y0 + h, 480);
    // The bunch spans 45 % of the width (288 columns) with soft edges.
    EXPECT_GT(w, 200);
    EXPECT_LT(w, 320);

    // The lasing slices lost energy: the lasing window (columns 298 ... 385 of the
    // sensor) holds the slices with the largest loss.
    size_t n = 0;
    const std::vector<double> profile = arrayValues(r.values.at("ROI_ENERGY_PROFILE"), n);
    ASSERT_EQ(n, 20u);
    ASSERT_EQ(profile.size(), 20u);
    const double sliceWidth = w / 20.0;
    double inside = 0.0, outside = 0.0;
    int nInside = 0, nOutside = 0;
    for (size_t i = 0; i < 20; ++i) {
        const double centre = x0 + (i + 0.5) * sliceWidth;
        EXPECT_GE(profile[i], 0.0);
        if (centre > 305 && centre < 380) {
            inside += profile[i];
            ++nInside;
        } else if (centre < 290 || centre > 395) {
            outside += profile[i];
            ++nOutside;
        }
    }
    ASSERT_GT(nInside, 0);
    ASSERT_GT(nOutside, 0);
    EXPECT_GT(inside / nInside, 5.0 * outside / nOutside);
    EXPECT_GT(std::atof(r.values.at("BUNCH_ENERGY").c_str()), 0.0);

    // Every frame the camera made reached the plugin; 64 frames from pulse id 0.
    EXPECT_EQ(intValue(r, "DROPPED_ARRAYS"), 0);
    EXPECT_EQ(intValue(r, "PULSEID"), 63);
    EXPECT_GT(intValue(r, "RATECBTIME"), 0);
    EXPECT_GT(intValue(r, "AVGTIME"), 0);
}

TEST(DemoScript, BeamDataIntakeRunsInANamespaceOfItsOwn)
{
    const std::string bin = SORAN_BIN_DIR;
    const std::string build = bin.substr(0, bin.rfind('/'));
    const IocRun r = run("SORAN_BUILD=" + quoted(build) + " " + quoted(std::string(IOCBOOT_DIR) + "/beamdata.sh"));
    if (r.status != 0 && r.output.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no network namespace here: " << r.output;
    ASSERT_EQ(r.status, 0) << r.output;
    // pdxSend sends charge 250 and the energies 1, 2, 3, 4.
    EXPECT_EQ(r.values.at("PDX_CHARGE"), "250");
    EXPECT_EQ(r.values.at("PDX_GDET"), "2.5");
    EXPECT_EQ(intValue(r, "ROI_ARRAY_STATUS"), 0);
    EXPECT_EQ(intValue(r, "REFROI_STATUS"), 0);
}

TEST(SoranIocProgram, ReadsCommandsFromStandardInputUntilItEnds)
{
    const IocRun r = run("printf 'help paramGet\\nparamGet NOPE X\\necho still here\\n' | " + quoted(SORANIOC_PATH));
    EXPECT_EQ(r.status, 1) << "a command failed";
    EXPECT_TRUE(containsLine(r.lines, "paramGet port param..."));
    EXPECT_TRUE(containsLine(r.lines, "paramGet: no port named \"NOPE\""));
    EXPECT_TRUE(containsLine(r.lines, "still here"));
}

TEST(SoranIocProgram, ExitEndsTheShell)
{
    const IocRun r = run("printf 'echo one\\nexit\\necho two\\n' | " + quoted(SORANIOC_PATH));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(containsLine(r.lines, "one"));
    EXPECT_FALSE(containsLine(r.lines, "two"));
}

TEST(SoranIocProgram, RegistersThePlatformHostAndSupportCommands)
{
    const IocRun r = run("echo help | " + quoted(SORANIOC_PATH));
    EXPECT_EQ(r.status, 0);
    for (const char *command : {"NDSORANConfigure", "xLogLevel", "xll", "simTCAVConfig", "paramSet",
                                "paramGet", "paramReport", "waitFrames", "iocInit", "epicsThreadSleep",
                                "perfMeasureShow", "asynReport", "exit"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(r.output.find(command), std::string::npos);
    }
}

TEST(SoranIocProgram, AMissingScriptIsAnError)
{
    const IocRun r = run(quoted(SORANIOC_PATH) + " /nonexistent/st.cmd </dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(containsLine(r.lines, "Can't open /nonexistent/st.cmd"));
    const IocRun usage = run(quoted(SORANIOC_PATH) + " a b </dev/null");
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(containsLine(usage.lines, "Usage: soranIoc [SCRIPT]"));
}

} // namespace
