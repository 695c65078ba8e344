/* The demo scripts, run as an operator runs them: each starts the example IOC in a
 * network namespace of its own, tells its story over Channel Access and prints a
 * summary read back with caget. */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IocProcess.h"
#include "NetNamespace.h"
#include "TempDir.h"

namespace {

struct ScriptRun {
    int status = -1;
    std::vector<std::string> lines;
    /* Every "NAME = VALUE" line, in order (ARRAY_COUNTER comes twice). */
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> iocLines; /* the IOC's console, from the log the script names */

    std::string output() const
    {
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        return text;
    }
    /* The last value printed for name. */
    std::string value(const std::string &name) const
    {
        for (auto it = values.rbegin(); it != values.rend(); ++it)
            if (it->first == name)
                return it->second;
        ADD_FAILURE() << name << " was not printed";
        return "";
    }
    std::vector<std::string> all(const std::string &name) const
    {
        std::vector<std::string> found;
        for (const auto &v : values)
            if (v.first == name)
                found.push_back(v.second);
        return found;
    }
    int integer(const std::string &name) const { return std::atoi(value(name).c_str()); }
};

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

ScriptRun runScript(const std::string &script, const TempDir &dir, std::vector<std::string> env = {})
{
    const std::string log = dir.file("ioc.log");
    env.push_back("SORAN_IOC_LOG=" + log);
    ChildProcess run({SoranIoc::bootDir() + "/" + script}, dir.path(), env, "");
    ScriptRun r;
    r.status = run.wait(60.0);
    r.lines = run.lines();
    for (const std::string &line : r.lines) {
        const std::string name = valueName(line);
        if (!name.empty())
            r.values.emplace_back(name, line.substr(name.size() + 3));
    }
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        r.iocLines.push_back(line);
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

/* Whether some line holds the text (the IOC's prompt may share a line with what a
 * thread of the IOC printed meanwhile). */
bool contains(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

#define REQUIRE_DEMO_PREREQUISITES()                                               \
    do {                                                                           \
        REQUIRE_PRIVATE_NETWORK();                                                 \
        std::string requireDemoReason_;                                            \
        if (!SoranIoc::programBuilt(requireDemoReason_))                           \
            GTEST_SKIP() << requireDemoReason_;                                    \
    } while (0)

/* What both demos' IOCs print: the plugin was made, the database started without a
 * fault, the reference was captured, and the IOC was stopped with exit. */
void expectCleanIocConsole(const ScriptRun &r)
{
    EXPECT_TRUE(contains(r.iocLines, "SORAN Plugin constructor done."));
    EXPECT_TRUE(contains(r.iocLines, "iocRun: All initialization complete"));
    EXPECT_TRUE(contains(r.iocLines, "Saving to _refArray"));
    EXPECT_EQ(faultLines(r.iocLines), std::vector<std::string>());
    bool exited = false;
    for (const std::string &line : r.iocLines)
        exited = exited || (line.size() >= 4 && line.compare(line.size() - 4, 4, "exit") == 0);
    EXPECT_TRUE(exited) << "the IOC was stopped with exit";
}

TEST(DemoScript, RunsTheWholeStoryOverChannelAccessAndSummarisesASuccessfulAnalysis)
{
    REQUIRE_DEMO_PREREQUISITES();
    TempDir dir;
    const ScriptRun r = runScript("demo.sh", dir);
    ASSERT_EQ(r.status, 0) << r.output();
    expectCleanIocConsole(r);

    // The background is a whole 640 x 480 frame; the reference was found and analysed
    // once.
    EXPECT_EQ(r.integer("BG_ARRAY_SIZE0"), 640);
    EXPECT_EQ(r.integer("BG_ARRAY_SIZE1"), 480);
    EXPECT_EQ(r.value("REFROI_STATUS"), "0 (OK)");
    EXPECT_EQ(r.value("REFROI_STATUS_COUNTER"), "[8] 1 0 0 0 0 0 0 0");
    size_t n = 0;
    EXPECT_EQ(arrayValues(r.value("REFROI_ENERGY_CENTER"), n).size(), 20u);
    EXPECT_EQ(n, 20u) << "one energy centre per slice";

    // The last frame: ROI found, usable reference, nothing failed.
    EXPECT_EQ(r.value("ROI_ARRAY_STATUS"), "0 (OK)");
    EXPECT_EQ(r.value("ENERGYPROFILE_STATUS"), "0 (OK)");
    EXPECT_EQ(r.value("PROCESSFAILCOUNT"), "0") << "no analysis ever failed";
    // 1 + 60 lasing frames analysed, all with status 0.
    EXPECT_EQ(r.value("ROI_STATUS_COUNTER"), "[8] 61 0 0 0 0 0 0 0");
    EXPECT_EQ(r.value("CHARGE"), "250");

    // Corners and size agree, and the ROI lies inside the frame.
    const int w = r.integer("ROI_ARRAY_SIZE0");
    const int h = r.integer("ROI_ARRAY_SIZE1");
    const int x0 = r.integer("ROI_TOP_LEFT_X");
    const int y0 = r.integer("ROI_TOP_LEFT_Y");
    EXPECT_EQ(r.integer("ROI_BOTTOM_RIGHT_X") - x0 + 1, w);
    EXPECT_EQ(r.integer("ROI_BOTTOM_RIGHT_Y") - y0 + 1, h);
    EXPECT_GE(x0, 0);
    EXPECT_LT(x0 + w, 640);
    EXPECT_LT(y0 + h, 480);
    // The bunch spans 45 % of the width (288 columns) with soft edges.
    EXPECT_GT(w, 200);
    EXPECT_LT(w, 320);

    // The lasing slices lost energy: the lasing window (columns 298 ... 385 of the
    // sensor: centre 320, half length 0.225 * 640 = 144, from -0.15 to +0.45 half
    // lengths) holds the slices with the largest loss.
    const std::vector<double> profile = arrayValues(r.value("ROI_ENERGY_PROFILE"), n);
    ASSERT_EQ(n, 20u);
    ASSERT_EQ(profile.size(), 20u);
    const double sliceWidth = w / 20.0;
    double inside = 0.0, outside = 0.0, largestOutside = 0.0, smallestInside = 1e300;
    int nInside = 0, nOutside = 0;
    for (size_t i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const double centre = x0 + (i + 0.5) * sliceWidth;
        EXPECT_GE(profile[i], 0.0);
        if (centre > 305 && centre < 380) {
            inside += profile[i];
            smallestInside = std::min(smallestInside, profile[i]);
            ++nInside;
        } else if (centre < 290 || centre > 395) {
            outside += profile[i];
            largestOutside = std::max(largestOutside, profile[i]);
            ++nOutside;
        }
    }
    ASSERT_GT(nInside, 0);
    ASSERT_GT(nOutside, 0);
    EXPECT_GT(inside / nInside, 5.0 * outside / nOutside);
    EXPECT_GT(smallestInside, largestOutside) << "every lasing slice lost more than any other";
    EXPECT_GT(std::atof(r.value("BUNCH_ENERGY").c_str()), 0.0);

    // The X-ray pulse, against what the camera's model gives: its lasing slices carry
    // 32.4 % of the charge (the model's current profile weighted by its lasing window,
    // integrated) and their centroids move by SIM_LASING_LOSS (0.03 x 480 = 14.4 rows)
    // towards row 0, where the energy grows with the row number (ENERGY_DIRECTION 1):
    // 250 pC x 0.324 x 14.4 rows = 1166 rows x pC lost, a positive pulse energy by both
    // methods (the energy-spread method's constant is matched to the energy-loss
    // method's result). The power lasts as long as the lasing window, 0.6 half lengths
    // of 144 columns at (1 / 2.0) x 10/3 fs a column: 144 fs at half maximum, 43 fs rms.
    // The energy is uncalibrated, so the pulse energies are in rows x pC.
    const struct {
        const char *name;
        double expected;
        const char *units;
    } pulse[] = {
        {"PULSE_ENERGY_LOSS", 1166.0, "rows x pC"},
        {"PULSE_ENERGY_SPREAD", 1166.0, "rows x pC"},
        {"PULSE_FWHM", 144.0, "fs"},
        {"PULSE_RMS", 43.0, "fs"},
    };
    for (const auto &p : pulse) {
        SCOPED_TRACE(p.name);
        const std::string text = r.value(p.name);
        const std::string units = std::string(" ") + p.units;
        ASSERT_GT(text.size(), units.size());
        EXPECT_EQ(text.substr(text.size() - units.size()), units);
        EXPECT_NEAR(std::atof(text.c_str()), p.expected, 0.05 * p.expected);
    }
    const double loss = std::atof(r.value("PULSE_ENERGY_LOSS").c_str());
    EXPECT_NEAR(std::atof(r.value("PULSE_ENERGY_SPREAD").c_str()), loss, 1e-5 * loss)
        << "the energy-spread method matched to the energy-loss method";

    // Every frame the camera made reached the plugin: 64 frames from pulse id 0.
    EXPECT_EQ(r.all("ARRAY_COUNTER"), std::vector<std::string>({"64", "64"})) << "camera, then plugin";
    EXPECT_EQ(r.integer("FRAME_COUNTER"), 64) << "the plugin finished every frame it took";
    EXPECT_EQ(r.integer("DROPPED_ARRAYS"), 0);
    EXPECT_EQ(r.integer("PULSEID"), 63);
    // Built with pvxs, the last frame's update of the results PV came before the summary:
    // the same frame, the same pulse duration.
    if (!contains(r.lines, "(the IOC is built without pvxs: Channel Access only)")) {
        EXPECT_TRUE(contains(r.lines, "    frameCounter int32_t = 64")) << r.output();
        EXPECT_TRUE(contains(r.lines, "    pulseId int64_t = 63")) << r.output();
        const std::string fwhm = r.value("PULSE_FWHM");
        EXPECT_TRUE(contains(r.lines, "    PULSE_FWHM.value double = " + fwhm.substr(0, fwhm.find(' ')))) << r.output();
        EXPECT_TRUE(contains(r.lines, "    SLICE_CURRENT.display.units string = \"kA\"")) << r.output();
    }
    // 50 frames a second, analysed well within the 20 ms between them.
    EXPECT_GT(r.integer("RATECBTIME"), 40);
    EXPECT_LT(r.integer("RATECBTIME"), 60);
    EXPECT_GT(r.integer("AVGTIME"), 0);
    EXPECT_LE(r.integer("MINTIME"), r.integer("AVGTIME"));
    EXPECT_LE(r.integer("AVGTIME"), r.integer("MAXTIME"));
}

/* The sample of the demo's summary in README.md: the indented block after the line that
 * announces it, without its indentation; error says what could not be found. */
std::vector<std::string> readmeSummary(std::string &error)
{
    std::ifstream in(std::string(SORAN_SOURCE_DIR) + "/README.md");
    std::vector<std::string> block;
    bool announced = false;
    for (std::string line; std::getline(in, line);) {
        if (!announced) {
            announced = line.find("The summary looks like this") != std::string::npos;
            continue;
        }
        if (line.compare(0, 4, "    ") == 0)
            block.push_back(line.substr(4));
        else if (!block.empty())
            break;
    }
    if (block.empty())
        error = announced ? "README.md shows no summary after \"The summary looks like this\""
                          : "README.md has no \"The summary looks like this\"";
    return block;
}

bool isCount(const std::string &text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

/* The README's sample summary is what the demo prints: the camera's noise starts from
 * seed 1, so every line is the same in every run but the processing times (a count of
 * microseconds, or frames per second, each) and the log file's name. */
TEST(DemoScript, TheReadmesSampleSummaryIsWhatTheDemoPrints)
{
    REQUIRE_DEMO_PREREQUISITES();
    std::string error;
    const std::vector<std::string> sample = readmeSummary(error);
    ASSERT_EQ(error, "");
    TempDir dir;
    const ScriptRun r = runScript("demo.sh", dir);
    ASSERT_EQ(r.status, 0) << r.output();
    const auto heading = std::find_if(r.lines.begin(), r.lines.end(), [](const std::string &line) {
        return line.compare(0, 5, "# ===") == 0 && line.find(" Summary ") != std::string::npos;
    });
    ASSERT_NE(heading, r.lines.end()) << r.output();
    const std::vector<std::string> printed(heading, r.lines.end());

    const std::set<std::string> times = {"MINTIME", "AVGTIME", "MAXTIME", "AVGCBTIME", "RATECBTIME"};
    const std::string stopped = "The IOC stopped; its console output is in ";
    std::string sampleText, printedText;
    for (const std::string &line : sample)
        sampleText += "    " + line + "\n";
    for (const std::string &line : printed)
        printedText += "    " + line + "\n";
    EXPECT_EQ(printed.size(), sample.size())
        << "README.md shows\n" << sampleText << "the demo printed\n" << printedText;
    for (size_t i = 0; i < std::min(printed.size(), sample.size()); ++i) {
        SCOPED_TRACE("README.md: " + sample[i]);
        const std::string name = valueName(sample[i]);
        if (times.count(name)) {
            EXPECT_EQ(valueName(printed[i]), name);
            EXPECT_TRUE(isCount(sample[i].substr(name.size() + 3)));
            EXPECT_TRUE(isCount(printed[i].substr(std::min(printed[i].size(), name.size() + 3)))) << printed[i];
        } else if (sample[i].compare(0, stopped.size(), stopped) == 0) {
            EXPECT_EQ(sample[i], stopped + "/tmp/soranIOC.XXXXXX.log") << "the name of a default log file";
            EXPECT_EQ(printed[i], stopped + dir.file("ioc.log")) << "the log file SORAN_IOC_LOG named";
        } else {
            EXPECT_EQ(printed[i], sample[i]);
        }
    }
}

TEST(DemoScript, BeamDataComeFromPacketsSentInANamespaceOfItsOwn)
{
    REQUIRE_DEMO_PREREQUISITES();
    TempDir dir;
    const std::string bin = SORAN_BIN_DIR;
    const ScriptRun r = runScript("beamdata.sh", dir, {"SORAN_BUILD=" + bin.substr(0, bin.rfind('/'))});
    ASSERT_EQ(r.status, 0) << r.output();
    expectCleanIocConsole(r);
    // pdxSend sends charge 250 and the energies 1, 2, 3, 4.
    EXPECT_EQ(r.value("PDX_CHARGE"), "250");
    EXPECT_EQ(r.value("PDX_GDET"), "2.5");
    EXPECT_EQ(r.value("ROI_ARRAY_STATUS"), "0 (OK)");
    EXPECT_EQ(r.value("ENERGYPROFILE_STATUS"), "0 (OK)");
    EXPECT_EQ(r.value("REFROI_STATUS"), "0 (OK)");
    EXPECT_GT(std::atof(r.value("BUNCH_ENERGY").c_str()), 0.0);
}

TEST(DemoScript, AfterARestartTheSettingsAndFilesComeBackAndTheSameFramesGiveTheSameResults)
{
    REQUIRE_DEMO_PREREQUISITES();
    TempDir dir;
    const ScriptRun r = runScript("restart.sh", dir);
    ASSERT_EQ(r.status, 0) << r.output();
    // Two runs of the IOC, both clean, both stopped with exit.
    int constructed = 0, initialised = 0, exits = 0;
    for (const std::string &line : r.iocLines) {
        constructed += line.find("SORAN Plugin constructor done.") != std::string::npos;
        initialised += line.find("iocRun: All initialization complete") != std::string::npos;
        exits += line.size() >= 4 && line.compare(line.size() - 4, 4, "exit") == 0;
    }
    EXPECT_EQ(constructed, 2);
    EXPECT_EQ(initialised, 2);
    EXPECT_EQ(exits, 2);
    EXPECT_EQ(faultLines(r.iocLines), std::vector<std::string>());
    // The settings the demo wrote, as the readbacks show them after the restart.
    EXPECT_EQ(r.value("STRENGTH_PARAM"), "2");
    EXPECT_EQ(r.value("CHARGE"), "250");
    EXPECT_EQ(r.value("USE_CHARGE"), "1 (Setting)");
    EXPECT_EQ(r.value("ROI_MAX_WIDTH"), "400");
    EXPECT_EQ(r.value("ROI_MAX_HEIGHT"), "300");
    EXPECT_EQ(r.value("ROI_THRESHOLD"), "20");
    const std::vector<std::string> files = r.all("LOAD_FILE");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].substr(files[0].rfind('/')), "/background.tif");
    EXPECT_EQ(files[1].substr(files[1].rfind('/')), "/reference.tif");
    // The reference read again is analysed by the first frame after the restart.
    EXPECT_EQ(r.all("PROCESS_REFERENCE"), std::vector<std::string>({"1 (Requested)", "0 (Done)"}));
    EXPECT_EQ(r.all("REFROI_STATUS"), std::vector<std::string>({"0 (OK)", "0 (OK)"}));
    // The same ten frames before and after: the same results.
    for (const char *name : {"ROI_ARRAY_STATUS", "ENERGYPROFILE_STATUS", "ROI_ARRAY_SIZE0", "ROI_ARRAY_SIZE1",
                             "ROI_TOP_LEFT_X", "ROI_TOP_LEFT_Y", "ROI_ENERGY_PROFILE", "BUNCH_ENERGY"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> values = r.all(name);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(values[0], values[1]);
    }
    EXPECT_EQ(r.all("ROI_ARRAY_STATUS")[0], "0 (OK)");
    EXPECT_GT(std::atof(r.value("BUNCH_ENERGY").c_str()), 0.0);
}

TEST(DemoScript, SaysWhatIsMissingWhenTheIocIsNotBuilt)
{
    // A copy of the boot folder without envPaths: the IOC seems not to be built.
    TempDir dir;
    const std::string boot = dir.file("iocSoran");
    ASSERT_EQ(std::system(("mkdir '" + boot + "' && cp '" + SoranIoc::bootDir() + "/demo.sh' '" +
                           SoranIoc::bootDir() + "/demoSupport.sh' '" + boot + "/'").c_str()),
              0);
    ChildProcess run({boot + "/demo.sh"}, dir.path(), {}, "");
    EXPECT_EQ(run.wait(30.0), 1);
    const std::vector<std::string> lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "demo.sh: " + boot + "/envPaths is missing; build the IOC first (make at the module's top, or "
                        "./setup.sh demo)");
}

} // namespace
