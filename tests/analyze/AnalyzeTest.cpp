// soran-analyze run on TIFF files written by the tests.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "TiffUtil.h"

namespace {

struct Result {
    int status = -1;
    std::string out, err;
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line))
            result.push_back(line);
        return result;
    }
};

std::string quote(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Result analyze(const TempDir &dir, const std::vector<std::string> &args)
{
    std::string command = quote(SORAN_ANALYZE_PATH);
    for (const std::string &arg : args)
        command += " " + quote(arg);
    command += " >" + quote(dir.file("stdout")) + " 2>" + quote(dir.file("stderr"));
    Result run;
    const int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(dir.file("stdout"));
    run.err = readFile(dir.file("stderr"));
    std::remove(dir.file("stdout").c_str());
    std::remove(dir.file("stderr").c_str());
    return run;
}

/* The raw text of a value in a JSON line: an array, an object, or a scalar. */
std::string field(const std::string &line, const std::string &key)
{
    const std::string marker = "\"" + key + "\": ";
    const size_t at = line.find(marker);
    if (at == std::string::npos)
        return "<missing " + key + ">";
    size_t begin = at + marker.size(), end = begin;
    if (line[begin] == '[' || line[begin] == '{') {
        int depth = 0;
        for (; end < line.size(); ++end) {
            if (line[end] == '[' || line[end] == '{')
                ++depth;
            else if ((line[end] == ']' || line[end] == '}') && --depth == 0)
                break;
        }
        ++end;
    } else {
        while (end < line.size() && line[end] != ',' && line[end] != '}')
            ++end;
    }
    return line.substr(begin, end - begin);
}

/* The numbers of an array value; null becomes NaN. Checks the 17-digit form of each. */
std::vector<double> numbers(const std::string &array)
{
    std::vector<double> values;
    std::string inner = array.substr(1, array.size() - 2);
    std::istringstream in(inner);
    std::string token;
    while (std::getline(in, token, ',')) {
        while (!token.empty() && token[0] == ' ')
            token.erase(0, 1);
        if (token == "null") {
            values.push_back(NAN);
            continue;
        }
        const double v = std::strtod(token.c_str(), nullptr);
        char again[40];
        std::snprintf(again, sizeof again, "%.17g", v);
        EXPECT_EQ(token, again);
        values.push_back(v);
    }
    return values;
}

/* 200 x 200: pedestal 100 and a block of 1100 at x 80..120, rows y0..y1; background 100. */
struct Files {
    TempDir dir;
    std::string background = dir.file("bg.tif");
    std::string frame = dir.file("frame.tif");
    std::string squeezed = dir.file("squeezed.tif");
    std::string dark = dir.file("dark.tif");
    std::string flat = dir.file("flat.tif");
    std::string output = dir.file("out.jsonl");
    Files()
    {
        Image bg = makeImage(200, 200, 100);
        Image f = makeImage(200, 200, 100);
        fillRect(*f, 80, 60, 120, 100, 1100);
        Image s = makeImage(200, 200, 100);
        fillRect(*s, 80, 70, 120, 90, 1100);
        Image d = makeImage(200, 200, 0);
        EXPECT_TRUE(TiffUtil::saveImageToFile(*bg, background));
        EXPECT_TRUE(TiffUtil::saveImageToFile(*f, frame));
        EXPECT_TRUE(TiffUtil::saveImageToFile(*s, squeezed));
        EXPECT_TRUE(TiffUtil::saveImageToFile(*d, dark));
        EXPECT_TRUE(TiffUtil::saveImageToFile(*bg, flat));
    }
};

std::string repeat(const std::string &item, int n, const std::string &first = "")
{
    std::string out = "[" + (first.empty() ? item : first);
    for (int i = 1; i < n; ++i)
        out += ", " + item;
    return out + "]";
}

TEST(Analyze, Help)
{
    TempDir dir;
    Result run = analyze(dir, {"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char *option : {"--background", "--reference", "--slices", "--charge", "--waveforms", "--set",
                               "--log", "--output", "--help", "ROI_SCAN_X", "ROI_SCAN_Y", "ROI_MAX_WINDOW",
                               "ROI_THRESHOLD", "ROI_EXTRA_X", "ROI_EXTRA_Y", "ROI_MAX_WIDTH", "ROI_MAX_HEIGHT",
                               "STRENGTH_PARAM"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

TEST(Analyze, UsageErrors)
{
    Files f;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {f.frame},
        {"--background", f.background},
        {"--background"},
        {"--background", f.background, "--bogus", f.frame},
        {"--background", f.background, "--slices", "0", f.frame},
        {"--background", f.background, "--slices", "65536", f.frame},
        {"--background", f.background, "--slices", "x", f.frame},
        {"--background", f.background, "--charge", "1.5e", f.frame},
        {"--background", f.background, "--waveforms", "2", f.frame},
        {"--background", f.background, "--set", "ROI_SCAN_Z=1", f.frame},
        {"--background", f.background, "--set", "ROI_SCAN_X=1.5", f.frame},
        {"--background", f.background, "--set", "ROI_SCAN_X", f.frame},
        {"--background", f.background, "--set", "STRENGTH_PARAM=abc", f.frame},
        {"--background", f.background, "--log", "6", f.frame},
        {"--background", f.background, "--log", "6=x", f.frame},
    };
    for (const auto &args : cases) {
        std::string text;
        for (const std::string &a : args)
            text += a + " ";
        SCOPED_TRACE(text);
        Result run = analyze(f.dir, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("soran-analyze: "), std::string::npos);
        EXPECT_TRUE(run.out.empty());
    }
}

TEST(Analyze, OneFrame)
{
    Files f;
    Result run = analyze(f.dir, {"--background", f.background, "--set", "STRENGTH_PARAM=2.5", "--charge", "3",
                              f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string &line = lines[0];
    // Compared with a reference processor that analysed nothing: its peaks are 0, below
    // every frame peak.
    const std::string head = "{\"file\": \"" + f.frame +
                             "\", \"reference\": false, \"ok\": true, \"roi_status\": 0, "
                             "\"energy_profile_status\": 1, \"roi\": {\"top_left\": [80, 60], \"bottom_right\": "
                             "[120, 100], \"width\": 41, \"height\": 41}, \"slice_size\": " +
                             repeat("2", 20, "3") + ", \"profile\": " + repeat("82000", 20, "123000") +
                             ", \"energy\": [";
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.back(), '}');
    double fudge = 0;
    for (int i = 0; i < 20; ++i) {
        const int size = i == 0 ? 3 : 2;
        fudge += size * 41000.0 * (size / 2.5 / 0.3);
    }
    fudge /= 3.0;
    const auto energy = numbers(field(line, "energy"));
    const auto center = numbers(field(line, "energy_center"));
    const auto rms = numbers(field(line, "energy_rms"));
    const auto diff = numbers(field(line, "energy_center_diff"));
    const auto profile = numbers(field(line, "energy_profile"));
    ASSERT_EQ(energy.size(), 20u);
    ASSERT_EQ(center.size(), 20u);
    ASSERT_EQ(rms.size(), 20u);
    ASSERT_EQ(diff.size(), 20u);
    ASSERT_EQ(profile.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        const int size = i == 0 ? 3 : 2;
        EXPECT_NEAR(energy[i], size * 41000.0 / fudge, 1e-15);
        EXPECT_NEAR(center[i], size * 1000.0 / fudge, 1e-15);
        EXPECT_NEAR(rms[i], size * 1000.0 / fudge, 1e-15);
        EXPECT_NEAR(diff[i], -size * 1000.0 / fudge, 1e-15);
        EXPECT_EQ(profile[i], 0.0);
    }
    EXPECT_EQ(field(line, "bunch_energy"), "0");
}

TEST(Analyze, ReferenceFirstThenFramesComparedWithIt)
{
    Files f;
    Result run = analyze(f.dir, {"--background", f.background, "--reference", f.squeezed, "--set", "STRENGTH_PARAM=2.5",
                              "--charge", "2", "--output", f.output, f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.empty());
    std::istringstream in(readFile(f.output));
    std::string refLine, frameLine, extra;
    ASSERT_TRUE(std::getline(in, refLine));
    ASSERT_TRUE(std::getline(in, frameLine));
    EXPECT_FALSE(std::getline(in, extra));
    EXPECT_EQ(field(refLine, "file"), "\"" + f.squeezed + "\"");
    EXPECT_EQ(field(refLine, "reference"), "true");
    EXPECT_EQ(field(refLine, "ok"), "true");
    EXPECT_EQ(field(refLine, "roi"), "{\"top_left\": [80, 70], \"bottom_right\": [120, 90], \"width\": 41, \"height\": 21}");
    EXPECT_EQ(field(frameLine, "reference"), "false");
    EXPECT_EQ(field(frameLine, "energy_profile_status"), "0");
    // The same slice totals over 21 rows instead of 41: reference peaks 41/21 of the frame's.
    const auto refCenter = numbers(field(refLine, "energy_center"));
    const auto center = numbers(field(frameLine, "energy_center"));
    const auto profile = numbers(field(frameLine, "energy_profile"));
    double bunch = 0;
    for (int i = 0; i < 20; ++i) {
        EXPECT_NEAR(refCenter[i], center[i] * 41.0 / 21.0, 1e-15);
        EXPECT_NEAR(profile[i], 2.0 * center[i] * 20.0 / 21.0, 1e-15);
        bunch += profile[i];
    }
    EXPECT_NEAR(std::strtod(field(frameLine, "bunch_energy").c_str(), nullptr), bunch, 1e-14);
}

// The frame processor carries its state from frame to frame: a frame whose analysis fails
// shows the results of the last analysed one with its own status.
TEST(Analyze, StateCarriesOver)
{
    Files f;
    Result run = analyze(f.dir, {"--background", f.background, "--set", "STRENGTH_PARAM=2.5", f.frame, f.dark,
                              f.squeezed});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(field(lines[1], "ok"), "false");
    EXPECT_EQ(field(lines[1], "roi_status"), "1");
    EXPECT_EQ(field(lines[1], "energy"), field(lines[0], "energy"));
    EXPECT_EQ(field(lines[1], "roi"), "{\"top_left\": [80, 60], \"bottom_right\": [120, 100], \"width\": 0, \"height\": 0}");
    EXPECT_EQ(field(lines[2], "ok"), "true");
    EXPECT_EQ(field(lines[2], "roi"), "{\"top_left\": [80, 70], \"bottom_right\": [120, 90], \"width\": 41, \"height\": 21}");
}

TEST(Analyze, UnreadableFilesAreReportedAndTheOthersDone)
{
    Files f;
    const std::string missing = f.dir.file("missing.tif");
    const std::string notTiff = f.dir.file("text.tif");
    writeFile(notTiff, "this is not an image\n");
    Result run = analyze(f.dir, {"--background", f.background, "--output", f.output, f.frame, missing, notTiff, f.frame});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("soran-analyze: cannot read " + missing + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("soran-analyze: cannot read " + notTiff + ": "), std::string::npos) << run.err;
    std::istringstream in(readFile(f.output));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(field(lines[0], "ok"), "true");
    EXPECT_EQ(lines[1].substr(0, lines[1].find(", \"error\": ")), "{\"file\": \"" + missing + "\"");
    EXPECT_NE(field(lines[1], "error").find("cannot open"), std::string::npos);
    EXPECT_EQ(lines[2].substr(0, lines[2].find(", \"error\": ")), "{\"file\": \"" + notTiff + "\"");
    EXPECT_EQ(field(lines[3], "ok"), "true");
}

TEST(Analyze, UnreadableBackgroundOrReference)
{
    Files f;
    const std::string missing = f.dir.file("missing.tif");
    Result run = analyze(f.dir, {"--background", missing, f.frame});
    EXPECT_EQ(run.status, 1);
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"error\": "), std::string::npos);
    // Without a background nothing is analysed.
    EXPECT_EQ(field(lines[1], "ok"), "false");
    run = analyze(f.dir, {"--background", f.background, "--reference", missing, f.frame});
    EXPECT_EQ(run.status, 1);
    lines = run.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, lines[0].find(", \"error\": ")), "{\"file\": \"" + missing + "\"");
    EXPECT_EQ(field(lines[1], "ok"), "true");
}

TEST(Analyze, SettingsReachTheEngine)
{
    Files f;
    Result run = analyze(f.dir, {"--background", f.background, "--slices", "5", "--set", "ROI_EXTRA_X=5", "--set",
                              "ROI_EXTRA_Y=300", "--waveforms", "1", f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "roi"), "{\"top_left\": [75, 0], \"bottom_right\": [125, 199], \"width\": 51, \"height\": 200}");
    EXPECT_EQ(field(lines[0], "slice_size"), "[11, 10, 10, 10, 10]");
    // A scan interval of 0 is a failed scan.
    run = analyze(f.dir, {"--background", f.background, "--set", "ROI_SCAN_X=0", f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "ok"), "false");
    EXPECT_EQ(field(lines[0], "roi_status"), "1");
}

TEST(Analyze, NotANumberIsNull)
{
    // The frame equals the background: the ROI is the seed pixel and every pixel of it 0
    // after subtraction, so the energies are 0 / 0.
    Files f;
    Image block = makeImage(200, 200, 100);
    fillRect(*block, 80, 60, 120, 100, 1100);
    ASSERT_TRUE(TiffUtil::saveImageToFile(*block, f.background));
    Result run = analyze(f.dir, {"--background", f.background, "--set", "STRENGTH_PARAM=2.5", f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "roi"), "{\"top_left\": [80, 60], \"bottom_right\": [80, 60], \"width\": 1, \"height\": 1}");
    EXPECT_EQ(field(lines[0], "energy"), repeat("null", 20));
    EXPECT_EQ(field(lines[0], "energy_rms"), repeat("null", 20));
    EXPECT_EQ(field(lines[0], "energy_center"), repeat("0", 20));
}

TEST(Analyze, LogLinesGoToStandardOutput)
{
    Files f;
    Result run = analyze(f.dir, {"--background", f.background, "--log", "6=4", "--output", f.output, f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Setting flag 6 (Crop) to level 4"), std::string::npos);
    EXPECT_NE(run.out.find("INFO: Segment ROI at x=80,120 y=60,100"), std::string::npos);
    EXPECT_EQ(run.out.find("\"file\""), std::string::npos);
    EXPECT_NE(readFile(f.output).find("\"ok\": true"), std::string::npos);
}

} // namespace
