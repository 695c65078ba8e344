// soran-analyze run on TIFF files written by the tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <hdf5.h>

#include "CameraScene.h"
#include "EngineImages.h"
#include "TempDir.h"
#include "LasingReferenceFile.h"
#include "TiffUtil.h"

namespace {

// Runs soran-analyze as a child process through the shell and checks its exit status, both output
// streams and the files it writes against values worked out by hand from synthetic images. A test
// first creates Files or LasingFiles, whose constructors write the input images, then passes their
// paths to analyze(), which returns what the run left in a Result. field() cuts the raw text of
// one value out of a JSON line and numbers() turns an array into doubles, so that some results are
// compared as exact text and others within a tolerance. The exit statuses seen here are 0 for a
// completed run, 1 when a file could not be read and 2 for refused arguments. A frame without a
// beam still counts as a completed run.
struct Result {
    // Stays -1 for a child that did not exit by itself (ended by a signal, say), which matches
    // none of the statuses the tests expect.
    int status = -1;
    std::string out, err;
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::istringstream in(out);
        std::string line;
        // The newline that ends the last line adds no empty entry: "a\nb\n" gives two lines. The
        // size of the result can therefore be compared with the number of records expected.
        while (std::getline(in, line))
            result.push_back(line);
        return result;
    }
};

std::string quote(const std::string &text)
{
    // Between single quotes the shell takes every character literally except the quote itself.
    // Such a quote closes the string, adds an escaped quote and opens the string again: it's
    // becomes 'it'\''s'. An empty text becomes '' and so still reaches the program as an argument.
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
    // The redirections are added outside quote(), because the shell has to interpret them; only
    // the file names are quoted. Every run in one directory uses the same two names, so two runs
    // sharing a TempDir must not overlap.
    command += " >" + quote(dir.file("stdout")) + " 2>" + quote(dir.file("stderr"));
    Result run;
    // std::system() returns only when the child has ended, so both files are complete when they
    // are read below, and so is anything the tool wrote through --output, --hdf5 or --plot.
    const int status = std::system(command.c_str());
    // The value from std::system() is a wait status, not the exit code, and has to be decoded
    // before it can be compared with 0, 1 or 2. A program the shell cannot find shows up here as
    // 127.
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
    // The opening quote and the colon belong to the marker, so "energy" matches neither
    // "energy_rms" nor "bunch_energy". The single blank after the colon must be as the tool writes
    // it. The first match in the line wins, at whatever depth it is nested.
    const std::string marker = "\"" + key + "\": ";
    const size_t at = line.find(marker);
    // A missing key gives a text that no expected value equals, so the failing comparison prints
    // the key's name and the test does not stop at an exception.
    if (at == std::string::npos)
        return "<missing " + key + ">";
    size_t begin = at + marker.size(), end = begin;
    if (line[begin] == '[' || line[begin] == '{') {
        // Depth counts both kinds of bracket, so that the arrays inside an object do not end it.
        // For {"top_left": [80, 60], "bottom_right": [120, 100]} it runs 1, 2, 1, 2, 1, 0, and the
        // loop stops at the last brace.
        int depth = 0;
        for (; end < line.size(); ++end) {
            if (line[end] == '[' || line[end] == '{')
                ++depth;
            else if ((line[end] == ']' || line[end] == '}') && --depth == 0)
                break;
        }
        // The loop stops on the closing bracket itself; one step further puts it into the returned
        // text, where numbers() expects it.
        ++end;
    } else {
        // A scalar ends at the next comma or closing brace. A string value keeps its quotes, which
        // is why the tests compare with "\"MeV\"" and not with "MeV".
        while (end < line.size() && line[end] != ',' && line[end] != '}')
            ++end;
    }
    return line.substr(begin, end - begin);
}

/* The numbers of an array value; null becomes NaN. Checks the 17-digit form of each. */
std::vector<double> numbers(const std::string &array)
{
    std::vector<double> values;
    // Drops the first and the last character, taken to be the brackets, so the text needs at least
    // two characters. "[]" leaves nothing to split and gives an empty vector.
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
        // 17 significant digits are enough to get every double back exactly. Printing the parsed
        // value again and comparing the texts shows that the tool wrote this form: 0.1 has to
        // appear as 0.10000000000000001. The tests that compare doubles with EXPECT_EQ rely on it.
        std::snprintf(again, sizeof again, "%.17g", v);
        EXPECT_EQ(token, again);
        values.push_back(v);
    }
    return values;
}

/* 200 x 200: pedestal 100 and a block of 1100 at x 80..120, rows y0..y1; background 100. */
struct Files {
    // Must stay the first member: members are initialised in the order of their declaration, and
    // the initialisers below call dir.file().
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
        // The corners given to fillRect() are inclusive: 80 to 120 is 41 columns and 60 to 100 is
        // 41 rows. With the background of 100 subtracted, each pixel of the block holds 1000
        // counts and each of its columns 41000, the number the expected energies start from.
        fillRect(*f, 80, 60, 120, 100, 1100);
        Image s = makeImage(200, 200, 100);
        fillRect(*s, 80, 70, 120, 90, 1100);
        Image d = makeImage(200, 200, 0);
        // EXPECT_ and not ASSERT_, because the fatal forms return from the function, which a
        // constructor does not allow. A failed write is reported, but the test goes on.
        EXPECT_TRUE(TiffUtil::saveImageToFile(*bg, background));
        EXPECT_TRUE(TiffUtil::saveImageToFile(*f, frame));
        EXPECT_TRUE(TiffUtil::saveImageToFile(*s, squeezed));
        EXPECT_TRUE(TiffUtil::saveImageToFile(*d, dark));
        EXPECT_TRUE(TiffUtil::saveImageToFile(*bg, flat));
    }
};

std::string repeat(const std::string &item, int n, const std::string &first = "")
{
    // first replaces the first item only: repeat("2", 20, "3") gives "[3, 2, ..., 2]" with 20
    // entries. The result is compared as text, so the separator has to be exactly the tool's comma
    // and blank.
    std::string out = "[" + (first.empty() ? item : first);
    for (int i = 1; i < n; ++i)
        out += ", " + item;
    return out + "]";
}

TEST(Analyze, Help)
{
    TempDir dir;
    // Help is given without a background or a frame, so it has to be answered before the required
    // arguments are checked.
    Result run = analyze(dir, {"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char *option : {"--background", "--reference", "--slices", "--charge", "--waveforms", "--set",
                               "--log", "--output", "--help", "ROI_SCAN_X", "ROI_SCAN_Y", "ROI_MAX_WINDOW",
                               "ROI_THRESHOLD", "ROI_EXTRA_X", "ROI_EXTRA_Y", "ROI_MAX_WIDTH", "ROI_MAX_HEIGHT",
                               "STRENGTH_PARAM", "ROI_MIN_SNR"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    // Every ROI status code, with what it means.
    for (const char *code : {"  0 OK\n", "  1 no beam found: the line scans found no bright line",
                             "  2 the ROI could not be cut out\n", "  3 the ROI could not be sliced",
                             "  4 the ROI is narrower than the slice count\n", "  5 the ROI has fewer than two rows\n",
                             "  6 no beam found: the region holds no beam",
                             "  7 the background is missing, of another size, or unusable\n",
                             "STRENGTH_PARAM  a finite number other than 0, start 1:",
                             "ROI_MIN_SNR     a number 0 ... 10000, start 8:",
                             "ROI_MAX_WIDTH   an integer 1 ... 1024, start 1024:",
                             "ROI_EXTRA_Y     an integer 0 ... 2147483647, start 20:"})
        EXPECT_NE(run.out.find(code), std::string::npos) << code;
}

TEST(Analyze, UsageErrors)
{
    Files f;
    // Each row holds one mistake: something required left out, an option without its value, an
    // unknown name, a malformed number or a number out of range. The other arguments are valid, so
    // the refusal can come only from that mistake. The first row runs the tool with no arguments
    // at all.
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
        {"--background", f.background, "--slices", "513", f.frame},
        {"--background", f.background, "--charge", "nan", f.frame},
        {"--background", f.background, "--set", "ROI_THRESHOLD=1000", f.frame},
        {"--background", f.background, "--set", "ROI_SCAN_X=", f.frame},
        {"--background", f.background, "--set", "ROI_VERTICAL_SLICE=1", f.frame},
    };
    for (const auto &args : cases) {
        std::string text;
        for (const std::string &a : args)
            text += a + " ";
        SCOPED_TRACE(text);
        Result run = analyze(f.dir, args);
        EXPECT_EQ(run.status, 2);
        // Only the prefix is looked for, since the wording differs from case to case;
        // SettingsOutsideTheirRangesAreRefused compares whole messages. Standard output has to
        // stay empty, so that a program reading results from it never receives an error text as a
        // record.
        EXPECT_NE(run.err.find("soran-analyze: "), std::string::npos);
        EXPECT_TRUE(run.out.empty());
    }
}

// A file the tool writes must not be one it reads: it would be emptied before it is read
// (or replaced by the results); the input stays as it was.
TEST(Analyze, AnOutputThatIsAnInputIsRefused)
{
    Files f;
    // Read before any run. Comparing these bytes after each refusal shows that the tool decided
    // before it opened the output, since opening it for writing would already have emptied the
    // frame.
    const std::string frameBytes = readFile(f.frame);
    // The last case names no input at all: the two outputs share one path, and each would
    // overwrite the other.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--output", f.frame}, "--output " + f.frame + " is a frame"},
        {{"--output", f.background}, "--output " + f.background + " is the background"},
        {{"--hdf5", f.frame}, "--hdf5 " + f.frame + " is a frame"},
        {{"--output", f.dir.file("r.jsonl"), "--hdf5", f.dir.file("r.jsonl")},
         "--hdf5 " + f.dir.file("r.jsonl") + " is the --output file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        std::vector<std::string> args = {"--background", f.background};
        args.insert(args.end(), c.first.begin(), c.first.end());
        args.push_back(f.frame);
        Result run = analyze(f.dir, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "soran-analyze: " + c.second + " (see --help)\n");
        EXPECT_EQ(readFile(f.frame), frameBytes);
    }
}

// Settings outside their ranges are refused with the words the plugin uses.
TEST(Analyze, SettingsOutsideTheirRangesAreRefused)
{
    Files f;
    // A value given through its own option is refused under the name of its setting: --slices as
    // ROI_ARRAY_SLICES, --charge as CHARGE. The message repeats the value as it was given, and a
    // fraction for a whole-number setting (1.5 for ROI_SCAN_Y) gets the same range text as a
    // number outside the range.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--slices", "0"}, "ROI_ARRAY_SLICES 0 refused: accepted range is 1 ... 512"},
        {{"--slices", "65535"}, "ROI_ARRAY_SLICES 65535 refused: accepted range is 1 ... 512"},
        {{"--charge", "inf"}, "CHARGE inf refused: accepted values are finite"},
        {{"--set", "STRENGTH_PARAM=0"}, "STRENGTH_PARAM 0 refused: accepted values are finite and not 0"},
        {{"--set", "ROI_THRESHOLD=-1"}, "ROI_THRESHOLD -1 refused: accepted range is 0 ... 100"},
        {{"--set", "ROI_MAX_WIDTH=0"}, "ROI_MAX_WIDTH 0 refused: accepted range is 1 ... 1024"},
        {{"--set", "ROI_MAX_HEIGHT=1025"}, "ROI_MAX_HEIGHT 1025 refused: accepted range is 1 ... 1024"},
        {{"--set", "ROI_SCAN_X=0"}, "ROI_SCAN_X 0 refused: accepted range is 1 ... 2147483647"},
        {{"--set", "ROI_SCAN_Y=1.5"}, "ROI_SCAN_Y 1.5 refused: accepted range is 1 ... 2147483647"},
        {{"--set", "ROI_EXTRA_X=-3"}, "ROI_EXTRA_X -3 refused: accepted range is 0 ... 2147483647"},
        {{"--set", "ROI_MAX_WINDOW=-1"}, "ROI_MAX_WINDOW -1 refused: accepted range is 0 ... 2147483647"},
        {{"--set", "ROI_MIN_SNR=-1"}, "ROI_MIN_SNR -1 refused: accepted range is 0 ... 10000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        std::vector<std::string> args = {"--background", f.background};
        args.insert(args.end(), c.first.begin(), c.first.end());
        args.push_back(f.frame);
        Result run = analyze(f.dir, args);
        EXPECT_EQ(run.status, 2);
        // The whole of standard error is compared, newline included, so a refused run may print
        // this one line and nothing more.
        EXPECT_EQ(run.err, "soran-analyze: " + c.second + " (see --help)\n");
        EXPECT_TRUE(run.out.empty());
    }
}

TEST(Analyze, OneFrame)
{
    Files f;
    // No margins above and below the region (the start value is 20 rows): the ROI is
    // the beam's rectangle.
    Result run = analyze(f.dir, {"--background", f.background, "--set", "STRENGTH_PARAM=2.5", "--set",
                              "ROI_EXTRA_Y=0", "--charge", "3", f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string &line = lines[0];
    // Compared with a reference processor that analysed nothing: no reference. The seed
    // (80, 60) has 16 of the 64 pixels around it 1000 above a background without noise
    // (taken as 1 count): 250 * 8 / 1.
    const std::string head = "{\"file\": \"" + f.frame +
                             "\", \"reference\": false, \"ok\": true, \"roi_status\": 0, "
                             "\"energy_profile_status\": 2, \"energy_input_status\": 0, \"saturated_pixels\": 0, "
                             "\"signal_to_noise\": 2000, \"noise\": 1, "
                             "\"roi\": {\"top_left\": [80, 60], \"bottom_right\": "
                             "[120, 100], \"width\": 41, \"height\": 41}, \"slice_size\": " +
                             repeat("2", 20, "3") + ", \"profile\": " + repeat("82000", 20, "123000") +
                             ", \"energy\": [";
    // 41 columns in 20 slices are 2 each with one left over, which goes to the first slice: 3, 2,
    // 2 and so on. A slice's profile is its columns times 41000, hence 123000 and then 82000. The
    // text is compared only up to the energies, which depend on rounding and are checked as
    // numbers below.
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.back(), '}');
    // The divisor that turns slice totals into energies: each total times its width over strength
    // and 0.3, summed, then divided by the charge. The first slice adds 123000 * (3 / 2.5 / 0.3) =
    // 492000 and each other one 82000 * 2.667 = 218667. The sum of about 4646667 over the charge
    // of 3 is about 1548889.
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
        // The first slice gives 123000 / 1548889, about 0.0794. The block has the same counts in
        // each of its rows, so the centre and the rms are both expected to be one row's share,
        // size * 1000, over the same divisor. The tolerance leaves room for rounding only.
        EXPECT_NEAR(energy[i], size * 41000.0 / fudge, 1e-15);
        EXPECT_NEAR(center[i], size * 1000.0 / fudge, 1e-15);
        EXPECT_NEAR(rms[i], size * 1000.0 / fudge, 1e-15);
        // Never compared: the comparison outputs are those of a fresh processor.
        EXPECT_EQ(diff[i], 0.0);
        EXPECT_EQ(profile[i], 0.0);
    }
    EXPECT_EQ(field(line, "bunch_energy"), "0");
}

// Without any --set the frame is analysed through its energies (strength 1.0); a charge
// not above 0 computes none, and the line says so.
TEST(Analyze, StartValuesAnalyseAndAChargeNotAboveZeroComputesNoEnergies)
{
    Files f;
    Result run = analyze(f.dir, {"--background", f.background, f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "ok"), "true");
    EXPECT_EQ(field(lines[0], "energy_input_status"), "0");
    // Strength 1, charge 1: fudge = sum of size * 41000 * size / 0.3 over the slices.
    double fudge = 0;
    // ROI_EXTRA_Y keeps its start value of 20 here, so the ROI is taller than the block. The added
    // rows are 0 once the background is subtracted, so a column still sums to 41000. The divisor
    // comes to about 11616667 and the first energy to about 0.0106.
    for (int i = 0; i < 20; ++i) {
        const int size = i == 0 ? 3 : 2;
        fudge += size * 41000.0 * (size / 0.3);
    }
    const auto energy = numbers(field(lines[0], "energy"));
    ASSERT_EQ(energy.size(), 20u);
    EXPECT_NEAR(energy[0], 3 * 41000.0 / fudge, 1e-15);
    EXPECT_NEAR(energy[1], 2 * 41000.0 / fudge, 1e-15);

    for (const char *charge : {"0", "-2"}) {
        SCOPED_TRACE(charge);
        // A charge of 0 or below is finite, so it is accepted as an argument and the run ends with
        // 0; only the energies are withheld. Each run is a new process with no earlier frame to
        // carry over, so they are exactly 0, while the ROI and the profile are still computed.
        run = analyze(f.dir, {"--background", f.background, "--charge", charge, f.frame});
        ASSERT_EQ(run.status, 0) << run.err;
        lines = run.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(field(lines[0], "ok"), "false");
        EXPECT_EQ(field(lines[0], "roi_status"), "0");
        EXPECT_EQ(field(lines[0], "energy_input_status"), "2");
        EXPECT_EQ(field(lines[0], "energy"), repeat("0", 20));
        EXPECT_EQ(field(lines[0], "energy_center"), repeat("0", 20));
        EXPECT_EQ(field(lines[0], "profile"), repeat("82000", 20, "123000"));
    }
}

TEST(Analyze, ReferenceFirstThenFramesComparedWithIt)
{
    Files f;
    Result run = analyze(f.dir, {"--background", f.background, "--reference", f.squeezed, "--set", "STRENGTH_PARAM=2.5",
                              "--set", "ROI_EXTRA_Y=0", "--charge", "2", "--output", f.output, f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    // With --output the records go to the file, and standard output has to stay empty.
    EXPECT_TRUE(run.out.empty());
    std::istringstream in(readFile(f.output));
    std::string refLine, frameLine, extra;
    ASSERT_TRUE(std::getline(in, refLine));
    ASSERT_TRUE(std::getline(in, frameLine));
    // A third read has to fail: the file holds one record for the reference and one for the frame,
    // in that order.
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
        // The expected comparison value is the charge of 2 times the reference's centre minus the
        // frame's. The reference's centre is 41/21 of the frame's, so the difference is 41/21 - 1
        // = 20/21 of the frame's centre.
        EXPECT_NEAR(profile[i], 2.0 * center[i] * 20.0 / 21.0, 1e-15);
        bunch += profile[i];
    }
    // The bunch energy is the plain sum of the slice values. Its tolerance is ten times wider, as
    // the rounding of 20 terms adds up.
    EXPECT_NEAR(std::strtod(field(frameLine, "bunch_energy").c_str(), nullptr), bunch, 1e-14);
}

// The frame processor carries its state from frame to frame: a frame whose analysis fails
// shows the results of the last analysed one with its own status.
TEST(Analyze, StateCarriesOver)
{
    Files f;
    Result run = analyze(f.dir, {"--background", f.background, "--set", "STRENGTH_PARAM=2.5", "--set",
                              "ROI_EXTRA_Y=0", f.frame, f.dark, f.squeezed});
    // A frame in which no beam is found is a result and not an error, so the run still ends with
    // 0.
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(field(lines[1], "ok"), "false");
    EXPECT_EQ(field(lines[1], "roi_status"), "1");
    EXPECT_EQ(field(lines[1], "energy"), field(lines[0], "energy"));
    // The corners are still those of the first frame, while width and height are 0. A reader has
    // to go by "ok" or the status and not by the corners. The next frame gets an ROI of its own
    // again.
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
    // The good frame is given a second time after the two bad files, to show that the run goes on
    // past a failure. The exit status of 1 tells of the failures even though other frames
    // succeeded.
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
    // Cuts the record off where its error begins, so that only the file name is compared. Were
    // there no "error", find() would return npos, the whole line would be compared and the check
    // would fail.
    EXPECT_EQ(lines[1].substr(0, lines[1].find(", \"error\": ")), "{\"file\": \"" + missing + "\"");
    EXPECT_NE(field(lines[1], "error").find("cannot open"), std::string::npos);
    EXPECT_EQ(lines[2].substr(0, lines[2].find(", \"error\": ")), "{\"file\": \"" + notTiff + "\"");
    EXPECT_EQ(field(lines[3], "ok"), "true");
}

TEST(Analyze, UnreadableBackgroundOrReference)
{
    Files f;
    const std::string missing = f.dir.file("missing.tif");
    // The background that cannot be read gets a record of its own, which makes two lines for one
    // frame. A missing reference does the same further down, but there the frame is still
    // analysed: only the background is indispensable.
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
    // The margin of 5 columns turns 80 to 120 into 75 to 125, which is 51 columns. The margin of
    // 300 rows would reach from -240 to 400 and is cut to the image, rows 0 to 199. 51 columns in
    // 5 slices are 10 each with one over, again in the first slice.
    EXPECT_EQ(field(lines[0], "roi"), "{\"top_left\": [75, 0], \"bottom_right\": [125, 199], \"width\": 51, \"height\": 200}");
    EXPECT_EQ(field(lines[0], "slice_size"), "[11, 10, 10, 10, 10]");
    // The seed's signal-to-noise ratio is 2000: a minimum above it finds no beam.
    run = analyze(f.dir, {"--background", f.background, "--set", "ROI_MIN_SNR=2000.5", f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "ok"), "false");
    EXPECT_EQ(field(lines[0], "roi_status"), "6");
}

// A frame equal to its background holds no beam: no ROI is analysed, nothing computed.
TEST(Analyze, FrameEqualToTheBackgroundHoldsNoBeam)
{
    Files f;
    Image block = makeImage(200, 200, 100);
    fillRect(*block, 80, 60, 120, 100, 1100);
    // Replaces the flat background that the Files constructor wrote, so this has to come before
    // the run.
    ASSERT_TRUE(TiffUtil::saveImageToFile(*block, f.background));
    Result run = analyze(f.dir, {"--background", f.background, f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "ok"), "false");
    // Status 6 and not the 1 of a dark frame: the block is still in the image, but nothing of it
    // is left above the background.
    EXPECT_EQ(field(lines[0], "roi_status"), "6");
    EXPECT_EQ(field(lines[0], "signal_to_noise"), "0");
    EXPECT_EQ(field(lines[0], "energy"), repeat("0", 20));
}

// A charge of 1e300 and a strength of 1e308 make the energy scale 0 (every energy
// would be infinite): no energies are computed, and the input status says why.
TEST(Analyze, AnEnergyScaleBeyondTheDoubleRangeComputesNoEnergies)
{
    Files f;
    // Each value is finite and so accepted by itself; only together do they leave the range. The
    // divisor worked out above, about 1.2e7, becomes about 1.2e-301 when divided by the strength
    // and underflows to 0 when divided by the charge. Status 4 tells this case from the 2 of a
    // charge not above 0.
    Result run = analyze(f.dir, {"--background", f.background, "--set", "STRENGTH_PARAM=1e308", "--charge",
                              "1e300", f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "ok"), "false");
    EXPECT_EQ(field(lines[0], "roi_status"), "0");
    EXPECT_EQ(field(lines[0], "energy_input_status"), "4");
    EXPECT_EQ(field(lines[0], "energy"), repeat("0", 20));
}

// Camera-like frames: without beam no beam is found, a beam of five times the noise
// is; saturated pixels in the ROI are counted.
TEST(Analyze, CameraFrames)
{
    Files f;
    CameraScene scene;
    const std::string background = f.dir.file("camera-bg.tif"), off = f.dir.file("camera-off.tif"),
                      dim = f.dir.file("camera-dim.tif"), saturated = f.dir.file("camera-saturated.tif");
    ASSERT_TRUE(TiffUtil::saveImageToFile(*scene.background(4), background));
    // The scene's settings are changed between calls, so each has to be set before the frame it is
    // meant for is made.
    scene.beamOn = false;
    ASSERT_TRUE(TiffUtil::saveImageToFile(*scene.frame(4), off));
    scene.beamOn = true;
    scene.peak = 5 * scene.noise;
    ASSERT_TRUE(TiffUtil::saveImageToFile(*scene.frame(5), dim));
    Image bright = makeImage(scene.w, scene.h);
    // The peak has to stay far below 65535: the expected count of 10 holds only if the filled
    // pixels alone are saturated.
    scene.peak = 2000;
    bright = scene.frame(6);
    // 5 x 2 pixels at 65535 inside the core, off the sampled lines.
    fillRect(*bright, 301, 241, 305, 242, 65535);
    ASSERT_TRUE(TiffUtil::saveImageToFile(*bright, saturated));
    Result run = analyze(f.dir, {"--background", background, off, dim, saturated});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(field(lines[0], "ok"), "false");
    EXPECT_EQ(field(lines[0], "roi_status"), "6");
    EXPECT_EQ(field(lines[1], "ok"), "true");
    EXPECT_EQ(field(lines[1], "roi_status"), "0");
    EXPECT_EQ(field(lines[2], "ok"), "true");
    EXPECT_EQ(field(lines[2], "saturated_pixels"), "10");
    // Frame minus background: two frames of 8 counts rms noise, 11.3 counts.
    EXPECT_NEAR(std::strtod(field(lines[1], "noise").c_str(), nullptr), 8 * std::sqrt(2.0), 1.0);
}

TEST(Analyze, LogLinesGoToStandardOutput)
{
    Files f;
    // The records are sent to a file so that standard output holds the log alone; the check below
    // that "file" does not occur in it depends on this.
    Result run = analyze(f.dir, {"--background", f.background, "--log", "6=4", "--output", f.output, f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Setting flag 6 (Crop) to level 4"), std::string::npos);
    // The logged region is the block's own rectangle, without the 20 rows of margin that
    // ROI_EXTRA_Y adds by default.
    EXPECT_NE(run.out.find("INFO: Segment ROI at x=80,120 y=60,100"), std::string::npos);
    EXPECT_EQ(run.out.find("\"file\""), std::string::npos);
    EXPECT_NE(readFile(f.output).find("\"ok\": true"), std::string::npos);
}

/* ------------------------------------------------------------------------------------ */
/* The lasing analysis through soran-analyze                                            */

/* A streaked bunch of flat current over columns 120 .. 199 (+ arrival), every column a
 * Gaussian in rows (centre 150.3 + offset, sigma 4, 20000 counts of peak) on a pedestal
 * of 100 without noise; columns la .. lb lie lossRows lower. 400 x 300. */
Image bunchImage(int arrival, double offset, int la = 1, int lb = 0, double lossRows = 0.0)
{
    Image image = makeImage(400, 300, 100);
    for (int x = 120 + arrival; x <= 199 + arrival; ++x) {
        // With the default la = 1 and lb = 0 the range is empty and no column is shifted. la and
        // lb are columns of the image and do not move with arrival. A positive lossRows moves the
        // beam towards larger rows, which is lower energy under lasingSettings().
        const double c = 150.3 + offset + (x >= la && x <= lb ? lossRows : 0.0);
        for (int y = 0; y < 300; ++y) {
            const double d = (y - c) / 4.0;
            // The largest value is 20100, well inside 16 bits. x is not checked against the image,
            // so arrival has to stay between -120 and 200 for the 400 columns.
            at(*image, x, y) = static_cast<epicsUInt16>(100 + std::lround(20000.0 * std::exp(-0.5 * d * d)));
        }
    }
    return image;
}

/* Settings of a lasing measurement: 5/3 fs per column, 0.5 MeV per row with higher
 * energy towards row 0, 4000 MeV at row 150, 100 pC, room around the beam. */
std::vector<std::string> lasingSettings(const std::string &background)
{
    // The time per column follows from the strength: 1 / (2 * 0.3) = 5/3 fs. With -0.5 MeV per
    // row, a beam 6 rows lower has lost 3 MeV. The list holds options only, so callers add the
    // reference and the frames at its end.
    return {"--background", background, "--charge", "100", "--set", "STRENGTH_PARAM=2", "--set",
            "ENERGY_PER_ROW=-0.5", "--set", "BEAM_ENERGY=4000", "--set", "ENERGY_REFERENCE_ROW=150", "--set",
            "ROI_EXTRA_Y=30", "--set", "ROI_EXTRA_X=4", "--set", "ROI_MAX_WIDTH=1024", "--set",
            "ROI_MAX_HEIGHT=1024"};
}

struct LasingFiles {
    TempDir dir;
    std::string background = dir.file("bg.tif"), reference = dir.file("ref.tif"), frame = dir.file("lasing.tif"),
                dark = dir.file("dark.tif");
    LasingFiles()
    {
        EXPECT_TRUE(TiffUtil::saveImageToFile(*makeImage(400, 300, 100), background));
        EXPECT_TRUE(TiffUtil::saveImageToFile(*bunchImage(0, 0.0), reference));
        // Columns 140 .. 179 lase: 6 rows lower, 3 MeV lost.
        EXPECT_TRUE(TiffUtil::saveImageToFile(*bunchImage(0, 0.0, 140, 179, 6.0), frame));
        EXPECT_TRUE(TiffUtil::saveImageToFile(*makeImage(400, 300, 0), dark));
    }
};

// A lasing frame against its lasing-off reference: the energy-loss power of a slice is
// the loss (3 MeV where all its beam columns lase, 0 where none does) times its current,
// in GW; the pulse energy 3 MeV x 100 pC x 40 / 80 = 150 uJ. Slices with lasing and
// non-lasing columns lose less than 3 MeV; their centroid is that of two Gaussians 6
// rows apart cut at 1 % of their peak: within 1 % of the weighted mean, so the pulse
// energy is within 1 %.
TEST(AnalyzeLasing, PowerOfALasingFrame)
{
    LasingFiles f;
    std::vector<std::string> args = lasingSettings(f.background);
    args.insert(args.end(), {"--reference", f.reference, f.frame});
    Result run = analyze(f.dir, args);
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string &ref = lines[0], &line = lines[1];
    EXPECT_EQ(field(ref, "reference_images"), "1");
    EXPECT_EQ(field(ref, "references_analysed"), "1");
    EXPECT_EQ(field(line, "lasing_status"), "0");
    EXPECT_EQ(field(line, "lasing_status_name"), "\"OK\"");
    EXPECT_EQ(field(line, "energy_unit"), "\"MeV\"");
    EXPECT_EQ(field(line, "power_unit"), "\"GW\"");
    EXPECT_EQ(field(line, "pulse_energy_unit"), "\"uJ\"");
    const auto sizes = numbers(field(line, "slice_size"));
    const auto loss = numbers(field(line, "energy_loss"));
    const auto power = numbers(field(line, "loss_power"));
    const auto current = numbers(field(line, "current_kA"));
    const auto time = numbers(field(line, "slice_time_fs"));
    ASSERT_EQ(loss.size(), 20u);
    // The ROI is an object, so its first array, "[x, y]" of the top left corner, is cut out before
    // it goes to numbers(). x is then the first column of the first slice.
    int x = static_cast<int>(numbers(field(line, "roi").substr(field(line, "roi").find('['),
                                                               field(line, "roi").find(']') -
                                                                   field(line, "roi").find('[') + 1))[0]);
    int whole = 0;
    for (size_t i = 0; i < 20; ++i) {
        const int cols = static_cast<int>(sizes[i]);
        // The part of the slice that lies on the bunch. The ROI is wider than the bunch's columns
        // 120 to 199, so an edge slice can hold few beam columns or none; with none, last is less
        // than first and the slice is skipped.
        const int first = std::max(x, 120), last = std::min(x + cols - 1, 199);
        SCOPED_TRACE(testing::Message() << "slice " << i << " at column " << x);
        // 5/3 fs per column, the slice's centre column.
        EXPECT_NEAR(time[i], (x + 0.5 * (cols - 1)) * 5.0 / 3.0, 1e-9);
        // A loss that was not computed is null in the JSON and NaN here, and is left out of the
        // comparison.
        if (last >= first && std::isfinite(loss[i])) {
            const bool allLase = first >= 140 && last <= 179, noneLases = last < 140 || first > 179;
            if (allLase || noneLases) {
                ++whole;
                EXPECT_NEAR(loss[i], allLase ? 3.0 : 0.0, 1e-9);
            }
            // MeV times kA is GW, as 1e6 V * 1e3 A = 1e9 W. 100 pC over 80 columns of 5/3 fs is
            // about 0.75 kA, so a slice that lases throughout gives about 2.25 GW.
            EXPECT_NEAR(power[i], loss[i] * current[i], 1e-9);
        }
        // Outside the condition, so that skipped slices move the column on as well.
        x += cols;
    }
    // Without a minimum the loop would pass on a run whose losses are all null. Only the slices
    // across columns 139/140 and 179/180 can mix lasing and non-lasing columns, two at most.
    EXPECT_GE(whole, 14);
    EXPECT_NEAR(std::strtod(field(line, "loss_pulse_energy").c_str(), nullptr), 150.0, 1.5);
    EXPECT_EQ(field(line, "time_shift_fs"), "0");
    // The peak-based outputs are there as before.
    EXPECT_EQ(field(line, "energy_profile_status"), "0");
}

TEST(AnalyzeLasing, HeaderStatusNamesAndSummary)
{
    LasingFiles f;
    std::vector<std::string> args = lasingSettings(f.background);
    // The dark frame lies between two equal frames: it shows that lasing values are not carried
    // over, and the equal pair gives the summary a spread of exactly 0.
    args.insert(args.end(), {"--reference", f.reference, f.frame, f.dark, f.frame});
    Result run = analyze(f.dir, args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(field(lines[2], "roi_status_name"), "\"no beam found (line scans)\"");
    EXPECT_EQ(field(lines[2], "lasing_status_name"), "\"not analysed\"");
    // Lasing values are not carried over to an image they were not computed for.
    EXPECT_EQ(field(lines[2], "loss_pulse_energy"), "null");
    EXPECT_EQ(field(lines[1], "energy_input_status_name"), "\"OK\"");
    EXPECT_EQ(field(lines[1], "energy_profile_status_name"), "\"OK\"");
    std::istringstream err(run.err);
    std::string header, summary1, summary2;
    ASSERT_TRUE(std::getline(err, header));
    // Every setting in the table's order (the capture's frame count and the published
    // slice mean nothing here), then the calibration.
    EXPECT_EQ(header.substr(0, 86),
              "soran-analyze: settings ROI_ARRAY_SLICES=20 ROI_SCAN_X=10 ROI_SCAN_Y=10 CHARGE=100 STR");
    EXPECT_NE(header.find(" STRENGTH_PARAM=2 "), std::string::npos);
    EXPECT_NE(header.find(" ENERGY_PER_ROW=-0.5 BEAM_ENERGY=4000 ENERGY_REFERENCE_ROW=150 ENERGY_DIRECTION=1 "
                          "REFERENCE_STRATEGY=0 SPREAD_MATCH=1 SPREAD_CONSTANT=0"),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("; calibration: time 1.66667 fs per column; energy -0.5 MeV per row, 4000 MeV at row 150; "
                          "charge 100 pC; energies in MeV, power in GW, pulse energies in uJ"),
              std::string::npos)
        << header;
    // The lines are taken by position: settings, status counts, pulse energy. Any other line the
    // tool wrote to standard error before them would shift all three.
    ASSERT_TRUE(std::getline(err, summary1));
    ASSERT_TRUE(std::getline(err, summary2));
    // The reference is not among the 3 frames. The dark frame counts as read but not as analysed,
    // so it appears under ROI status 1 and lasing status 1.
    EXPECT_EQ(summary1, "soran-analyze: summary: 3 frames, 2 analysed, 0 unreadable; ROI status: 0 OK x2; 1 no beam "
                        "found (line scans) x1; lasing status: 0 OK x2; 1 not analysed x1;");
    // Two equal frames: mean +- spread of their pulse energies (150 uJ to 1 %), no spread.
    char mean[40];
    // The summary prints six significant digits, so the expected text is made from the
    // full-precision value of the JSON in the same format. The (2) after the spread is the number
    // of frames averaged.
    std::snprintf(mean, sizeof mean, "%.6g", std::strtod(field(lines[1], "loss_pulse_energy").c_str(), nullptr));
    EXPECT_EQ(summary2.substr(0, summary2.find(", energy spread")),
              std::string("soran-analyze: summary: pulse energy, energy loss ") + mean + " +- 0 uJ (2)");
    EXPECT_NE(summary2.find("; duration FWHM "), std::string::npos) << summary2;

    // Without the energy calibration, rows; --quiet writes nothing on standard error.
    run = analyze(f.dir, {"--background", f.background, "--quiet", f.frame});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(field(run.lines()[0], "energy_unit"), "\"rows\"");
    run = analyze(f.dir, {"--background", f.background, "--set", "ENERGY_DIRECTION=-1", f.frame});
    EXPECT_NE(run.err.find("energy uncalibrated (in rows, higher energy towards smaller row numbers)"),
              std::string::npos)
        << run.err;
}

TEST(AnalyzeLasing, ProgressOnRequest)
{
    LasingFiles f;
    Result run = analyze(f.dir, {"--background", f.background, "--progress", f.frame, f.dark});
    ASSERT_EQ(run.status, 0) << run.err;
    // The total is 2 for two frames, so the background is not counted as an image.
    EXPECT_NE(run.err.find("soran-analyze: 1 of 2 images (50 %), "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("soran-analyze: 2 of 2 images (100 %), "), std::string::npos) << run.err;
}

// Many workers give the serial run's lines, in input order, failures and carried-over
// values included.
TEST(AnalyzeLasing, JobsGiveTheSerialResultsInInputOrder)
{
    LasingFiles f;
    std::vector<std::string> frames;
    for (int k = 0; k < 9; ++k) {
        const std::string name = f.dir.file("frame" + std::to_string(k) + ".tif");
        // Arrivals and losses that differ from frame to frame; every third frame dark.
        Image image = k % 3 == 2 ? makeImage(400, 300, 0) : bunchImage(k - 4, 0.25 * k, 140, 179, k);
        ASSERT_TRUE(TiffUtil::saveImageToFile(*image, name));
        frames.push_back(name);
    }
    frames.push_back(f.dir.file("missing.tif"));
    std::vector<std::string> args = lasingSettings(f.background);
    args.insert(args.end(), {"--reference", f.reference});
    args.insert(args.end(), frames.begin(), frames.end());
    // The serial run is the yardstick: the others have to match its output byte for byte, and its
    // status of 1, caused by the missing file at the end.
    Result serial = analyze(f.dir, args);
    EXPECT_EQ(serial.status, 1);
    // 16 is more workers than there are images, and 0 is accepted as well, while 257 and -1 are
    // refused below.
    for (const char *jobs : {"2", "4", "16", "0"}) {
        SCOPED_TRACE(jobs);
        std::vector<std::string> parallel = args;
        parallel.insert(parallel.begin(), {"--jobs", jobs});
        Result run = analyze(f.dir, parallel);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, serial.out);
    }
    // One reference, nine frames and the missing file, whose error record keeps its place in the
    // order.
    EXPECT_EQ(serial.lines().size(), 11u);
    for (const char *jobs : {"257", "-1", "x"}) {
        Result run = analyze(f.dir, {"--jobs", jobs, "--background", f.background, f.frame});
        EXPECT_EQ(run.status, 2) << jobs;
    }
}

/* An HDF5 dataset of doubles, and a double attribute of the root group. */
std::vector<double> readDoubles(hid_t file, const char *name)
{
    std::vector<double> values;
    hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    // A dataset that does not exist gives an empty vector, so the caller's check of the size fails
    // before anything is indexed.
    if (set < 0)
        return values;
    hid_t space = H5Dget_space(set);
    // Counts the points over all dimensions, so a table of images by slices comes back as one flat
    // vector, row after row. The vector must have its full size before H5Dread() writes into it.
    values.resize(static_cast<size_t>(H5Sget_simple_extent_npoints(space)));
    H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Sclose(space);
    H5Dclose(set);
    return values;
}

std::string readUnit(hid_t file, const char *name)
{
    hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    hid_t attribute = H5Aopen(set, "unit", H5P_DEFAULT);
    hid_t type = H5Aget_type(attribute);
    // The text gets the exact size of the stored type, with no terminator removed. The comparison
    // with "GW" thus also demands a string type of two characters.
    std::string text(H5Tget_size(type), '\0');
    H5Aread(attribute, type, &text[0]);
    H5Tclose(type);
    H5Aclose(attribute);
    H5Dclose(set);
    return text;
}

TEST(AnalyzeLasing, Hdf5HoldsEveryResultAtFullPrecision)
{
    LasingFiles f;
    const std::string h5 = f.dir.file("run.h5");
    std::vector<std::string> args = lasingSettings(f.background);
    args.insert(args.end(), {"--hdf5", h5, "--reference", f.reference, f.frame, f.dark});
    Result run = analyze(f.dir, args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 3u);
    hid_t file = H5Fopen(h5.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    // The settings as attributes.
    double strength = 0, perRow = 0;
    hid_t a = H5Aopen(file, "STRENGTH_PARAM", H5P_DEFAULT);
    H5Aread(a, H5T_NATIVE_DOUBLE, &strength);
    H5Aclose(a);
    a = H5Aopen(file, "ENERGY_PER_ROW", H5P_DEFAULT);
    H5Aread(a, H5T_NATIVE_DOUBLE, &perRow);
    H5Aclose(a);
    EXPECT_EQ(strength, 2.0);
    EXPECT_EQ(perRow, -0.5);
    // One row per image (reference, lasing frame, dark frame), the JSON's numbers exactly.
    const auto pulse = readDoubles(file, "loss_pulse_energy");
    ASSERT_EQ(pulse.size(), 3u);
    // Rows follow the order of the images: 0 the reference, 1 the lasing frame, 2 the dark one.
    // Exact equality is possible because the JSON's 17 digits give back the same double.
    EXPECT_EQ(pulse[1], std::strtod(field(lines[1], "loss_pulse_energy").c_str(), nullptr));
    // What the JSON writes as null is stored as NaN in the file.
    EXPECT_TRUE(std::isnan(pulse[2]));
    const auto power = readDoubles(file, "loss_power");
    // 3 images of 20 slices each. The lasing frame is row 1, so its slice i is element 20 + i.
    ASSERT_EQ(power.size(), 60u);
    const auto json = numbers(field(lines[1], "loss_power"));
    for (size_t i = 0; i < 20; ++i)
        if (std::isfinite(json[i])) {
            EXPECT_EQ(power[20 + i], json[i]) << i;
        }
    EXPECT_EQ(readDoubles(file, "current_kA").size(), 60u);
    EXPECT_EQ(readUnit(file, "loss_power"), "GW");
    EXPECT_EQ(readUnit(file, "loss_pulse_energy"), "uJ");
    EXPECT_EQ(readUnit(file, "slice_time_fs"), "fs");
    EXPECT_EQ(readUnit(file, "centroid"), "MeV");
    H5Fclose(file);
}

/* Width and height of a PNG file from its IHDR chunk; false when it is no PNG. */
bool pngSize(const std::string &path, uint32_t &width, uint32_t &height)
{
    const std::string bytes = readFile(path);
    const std::string signature = "\x89PNG\r\n\x1a\n";
    // 33 bytes are the signature (8) and the whole IHDR chunk: length 4, type 4, data 13 and
    // checksum 4. The type therefore starts at byte 12. The size is tested first, so that the
    // reads below stay inside the text.
    if (bytes.size() < 33 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return false;
    // PNG stores numbers with the high byte first. The cast to unsigned char keeps a byte above
    // 127 from being extended with its sign: 1200 is 00 00 04 B0, which is 4 * 256 + 176, and B0
    // would be negative as a signed char.
    auto be32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
    };
    // The data of IHDR begins at 8 + 4 + 4 = 16 with the width, followed by the height.
    width = be32(16);
    height = be32(20);
    // The file ends with the IEND chunk.
    return bytes.compare(bytes.size() - 8, 4, "IEND") == 0;
}

TEST(AnalyzeLasing, PicturesArePngsOfTheirSize)
{
    LasingFiles f;
    const std::string pictures = f.dir.file("pictures");
    std::vector<std::string> args = lasingSettings(f.background);
    args.insert(args.end(), {"--plot", pictures, "--reference", f.reference, f.frame, f.dark});
    Result run = analyze(f.dir, args);
    ASSERT_EQ(run.status, 0) << run.err;
    // The names are the image's number in the run, in four digits, and its file name without the
    // extension. The reference is number 1, the dark frame gets a picture too, and run.png covers
    // the run.
    for (const char *name : {"0001-ref.png", "0002-lasing.png", "0003-dark.png", "run.png"}) {
        SCOPED_TRACE(name);
        uint32_t width = 0, height = 0;
        ASSERT_TRUE(pngSize(pictures + "/" + name, width, height));
        EXPECT_EQ(width, 1200u);
        EXPECT_EQ(height, 900u);
    }
    EXPECT_NE(run.err.find("soran-plot: 3 image pictures and run.png in " + pictures), std::string::npos) << run.err;
}

// A multi-page reference file is a set of lasing-off images: all are analysed and frames
// are compared with their average; its line says how many, and the arrival jitter: three
// shots at -3, 0, +3 columns, sd 3 columns = 5 fs (to the quarter column by which a
// partly filled edge slice moves a current centroid).
TEST(AnalyzeLasing, ReferenceSetFromAMultiPageFile)
{
    LasingFiles f;
    std::vector<Image> shots;
    for (int k = 0; k < 3; ++k)
        shots.push_back(bunchImage(3 * k - 3, 0.0));
    std::vector<soran::ReferencePageView> pages;
    for (const Image &shot : shots) {
        soran::ReferencePageView page;
        // The page only points at the image's pixels, so shots has to live until
        // writeReferenceFile() has returned.
        page.pixels = static_cast<const uint16_t *>(shot->pData);
        page.width = 400;
        page.height = 300;
        pages.push_back(page);
    }
    const std::string set = f.dir.file("set.tif");
    std::string reason;
    ASSERT_TRUE(soran::writeReferenceFile(set, pages, reason)) << reason;
    std::vector<std::string> args = lasingSettings(f.background);
    args.insert(args.end(), {"--reference", set, f.frame});
    Result run = analyze(f.dir, args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[0], "reference_images"), "3");
    EXPECT_EQ(field(lines[0], "references_analysed"), "3");
    EXPECT_EQ(field(lines[0], "references_refused"), "0");
    // The 5 fs take the sample deviation: sqrt((9 + 0 + 9) / 2) = 3 columns, times 5/3. Dividing
    // by 3 instead of 2 would give about 4.1 fs, outside the tolerance of about 0.42.
    EXPECT_NEAR(std::strtod(field(lines[0], "arrival_jitter_fs").c_str(), nullptr), 5.0, 0.25 * 5.0 / 3.0);
    EXPECT_EQ(field(lines[1], "lasing_status"), "0");
    EXPECT_EQ(field(lines[1], "reference_age"), "-1");
    // The same 150 uJ as with the single reference: averaging shots that arrive up to 3 columns
    // apart must not change the result by more than 1 %.
    EXPECT_NEAR(std::strtod(field(lines[1], "loss_pulse_energy").c_str(), nullptr), 150.0, 1.5);
}

} // namespace
