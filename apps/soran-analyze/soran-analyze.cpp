/*
 * soran-analyze: analyses saved camera images with the plugin's analysis engine, so
 * that settings can be tuned on saved images and results checked outside an IOC.
 *
 * One frame processor analyses the frames in the order given, its state carrying over
 * from frame to frame as in the plugin; a reference processor holds the reference image
 * (or the set of lasing-off images of a multi-page reference file), which is analysed
 * against the background before the first frame and which every frame is compared
 * with. One JSON object per analysed image is written per line; a header line with the
 * settings and calibration, progress and a closing summary go to standard error. With
 * --jobs N the frames are shared out to N workers in contiguous runs, each starting from
 * the state the serial run would have (it analyses again the frames before its run back
 * to the last one analysed through its energies), and written in input order. --hdf5
 * writes every result at full precision with the settings as attributes; --plot draws
 * pictures with soran-plot.py (matplotlib) beside this program.
 *
 * Settings start from the values the plugin starts from (soran::settings), which
 * analyse a camera frame, and are refused outside their accepted ranges with the words
 * the plugin uses.
 *
 * Exit status: 0 when every file was read, 1 when a file could not be read (or the
 * output not written), 2 for a usage error.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hdf5.h>

#include "AnalysisRecord.h"
#include "AnalysisSettings.h"
#include "ImageProcessor.h"
#include "Log.h"
#include "TiffUtil.h"

namespace {

using Record = soran::AnalysisRecord;
using soran::energyInputStatusName;
using soran::energyProfileStatusName;
using soran::lasingStatusName;
using soran::recordOf;
using soran::roiStatusName;

// Fills the places of per-slice values that an image does not have, so that they cannot be taken
// for a measured 0.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Also returned when the JSON lines, the HDF5 file or the pictures cannot be written, and for an
// exception that reaches main.
const int EXIT_READ_FAILED = 1;
const int EXIT_USAGE = 2;

/* Settings that --set takes: the tuning fields of the analysis (the slice count and the
 * charge have options of their own; what acts in the plugin alone means nothing here). */
bool settable(const soran::Setting &setting)
{
    // The same test guards --set and selects the settings listed by --help, so the help text shows
    // exactly the names that setProperty accepts.
    return soran::offlineSetting(setting);
}

// Words for a setting's accepted values in the help text. An infinite maximum marks a setting
// without bounds, for which printing min and max would say nothing.
std::string range(const soran::Setting &setting)
{
    char text[80];
    if (std::isinf(setting.max))
        return setting.zeroRefused ? "a finite number other than 0" : "a finite number";
    std::snprintf(text, sizeof text, "%s %.15g ... %.15g", setting.isInteger ? "an integer" : "a number", setting.min,
                  setting.max);
    return text;
}

void usage(std::FILE *out)
{
    // The literal text is the format string here and in the second block, so a percent sign added
    // to it must be doubled. The settings between the two blocks come from the settings table, and
    // a new tuning value appears without a change here.
    std::fprintf(
        out,
        "Usage: soran-analyze --background BG.tiff [--reference REF.tiff] [--slices N] [--charge C]\n"
        "                     [--waveforms 0|1] [--set NAME=VALUE]... [--log FLAG=LEVEL]...\n"
        "                     [--output FILE] [--hdf5 FILE] [--plot DIR] [--jobs N] [--progress]\n"
        "                     [--quiet] FRAME.tiff [FRAME.tiff ...]\n"
        "\n"
        "Analyses each FRAME (16-bit, one-sample TIFF files) against the background image as\n"
        "the plugin analyses camera frames, one after another with one frame processor, and\n"
        "writes one JSON object per analysed image, one per line.\n"
        "\n"
        "  --background BG.tiff   background image subtracted from every frame (required)\n"
        "  --reference REF.tiff   reference image: loaded and analysed against the background\n"
        "                         before the first frame (its result is the first line); every\n"
        "                         frame is compared with it. Without it, or when its analysis\n"
        "                         fails, frames report energy-profile status 2 (no reference),\n"
        "                         as in the plugin before a reference is analysed. A multi-page\n"
        "                         file (the plugin's saved reference set) is a set of lasing-off\n"
        "                         images: every page is analysed, and frames are compared with\n"
        "                         their average (REFERENCE_STRATEGY 0) or the best match (1).\n"
        "  --slices N             number of slices of both processors, 1..512 (default 20)\n"
        "  --charge C             bunch charge of both processors, a finite number (default\n"
        "                         1.0); one not above 0 computes no energies\n"
        "  --waveforms 0|1        keep the full-size ROI image of the frame processor (default 0)\n"
        "  --set NAME=VALUE       a tuning value by its parameter name; unset ones keep the\n"
        "                         values the plugin starts from. A value outside its range is\n"
        "                         a usage error, with the message the plugin gives:\n");
    int count = 0;
    const soran::Setting *settings = soran::settings(count);
    for (int i = 0; i < count; ++i) {
        if (!settable(settings[i]))
            continue;
        std::fprintf(out, "                           %-15s %s, start %.15g:\n", settings[i].name,
                     range(settings[i]).c_str(), settings[i].startValue);
        std::fprintf(out, "                             %s\n", settings[i].meaning);
    }
    std::fprintf(
        out,
        "  --log FLAG=LEVEL       log level of a topic, as the IOC shell's xLogLevel sets it\n"
        "                         (FLAG 0..10: 0 Global, 3 Reference, 6 Crop, 7 Slice,\n"
        "                         8 Background, 9 Energy, 10 Time; LEVEL 0 none .. 5 debug;\n"
        "                         a negative FLAG prints the table). Log lines go to standard\n"
        "                         output.\n"
        "  --output FILE          write the JSON lines to FILE instead of standard output (not a\n"
        "                         file it reads, nor the --hdf5 file: a usage error)\n"
        "  --hdf5 FILE            also write every result to an HDF5 file at full precision:\n"
        "                         one dataset per field (one row per image, per-slice fields one\n"
        "                         column per slice), each with its unit; the settings and the\n"
        "                         calibration as attributes of the root group\n"
        "  --plot DIR             write pictures (PNG, 1200 x 900) into DIR, made if missing: per\n"
        "                         image NNNN-NAME.png (the image with the ROI and the slice\n"
        "                         boundaries, current and power profiles against time, centroid\n"
        "                         and spread per slice of the image and its reference) and\n"
        "                         run.png (pulse energies, durations and the methods' agreement\n"
        "                         per frame); drawn by soran-plot.py with /usr/bin/python3\n"
        "  --jobs N               analyse the frames with N workers (1 .. 256, default 1; 0: one\n"
        "                         per core); results stay in input order and equal the serial run's\n"
        "  --progress             a progress line on standard error after every image (else one\n"
        "                         a second once a run has taken a second)\n"
        "  --quiet                no header, progress or summary on standard error\n"
        "  --help                 show this text\n"
        "\n"
        "Each line: {\"file\": ..., \"reference\": false, \"ok\": true, \"roi_status\": 0,\n"
        "\"energy_profile_status\": 0, \"energy_input_status\": 0, \"saturated_pixels\": 0,\n"
        "\"signal_to_noise\": z, \"noise\": n, \"roi\": {\"top_left\": [x, y], \"bottom_right\":\n"
        "[x, y], \"width\": w, \"height\": h}, \"slice_size\": [...], \"profile\": [...],\n"
        "\"energy\": [...], \"energy_center\": [...], \"energy_rms\": [...], \"energy_center_diff\":\n"
        "[...], \"energy_profile\": [...], \"bunch_energy\": b, then the status names\n"
        "(roi_status_name, energy_profile_status_name, energy_input_status_name), the lasing\n"
        "analysis and its units: \"lasing_status\", \"lasing_status_name\", \"energy_unit\" (MeV,\n"
        "or rows without ENERGY_PER_ROW), \"power_unit\" (GW or rows kA), \"pulse_energy_unit\"\n"
        "(uJ or rows pC), per slice \"slice_time_fs\", \"slice_duration_fs\", \"centroid\",\n"
        "\"spread\" (energy_unit), \"centroid_rows\", \"spread_rows\" (frame rows), \"share\",\n"
        "\"current_kA\"; for a frame compared with its reference also \"ref_centroid\",\n"
        "\"ref_spread\", \"ref_current_kA\", \"energy_loss\", \"loss_power\", \"spread_power\" and\n"
        "\"time_shift_fs\", \"loss_pulse_energy\", \"spread_pulse_energy\", \"fwhm_fs\",\n"
        "\"rms_duration_fs\", \"spread_constant\", \"spread_matched\", \"energy_ratio\",\n"
        "\"correlation\", \"reference_age\", \"reference_distance_kA\"; for the reference\n"
        "\"reference_images\", \"references_analysed\", \"references_refused\", \"arrival_jitter_fs\"\n"
        "and per slice \"centroid_jitter\". Lasing values not computed for the image are null.\n"
        "\"ok\" is true when the image was analysed through its energies (for the reference:\n"
        "and holds a reference analysis); false for every failure, and when the strength or\n"
        "the charge allowed no energies. After a failure the values are those of the last\n"
        "analysed image.\n"
        "ROI status (roi_status):\n"
        "  0 OK\n"
        "  1 no beam found: the line scans found no bright line (or the image is not 16-bit)\n"
        "  2 the ROI could not be cut out\n"
        "  3 the ROI could not be sliced (taller than 512 rows)\n"
        "  4 the ROI is narrower than the slice count\n"
        "  5 the ROI has fewer than two rows\n"
        "  6 no beam found: the region holds no beam (its seed does not stand out of the\n"
        "    noise by ROI_MIN_SNR) or its seed alone\n"
        "  7 the background is missing, of another size, or unusable\n"
        "Energy-profile status (energy_profile_status): 0 OK, 1 invalid reference (a reference\n"
        "peak below the frame's), 2 no reference, 3 not analysed (no energies to compare).\n"
        "Energy input status (energy_input_status): 0 OK, 1 strength 0 or not finite, 2 charge\n"
        "not above 0 or not finite, 4 strength and charge give an energy scale that is not\n"
        "finite (or 0); with 1, 2 or 4 no energies are computed.\n"
        "Lasing status (lasing_status): 0 OK (moments and power), 1 not analysed, 2 no beam in\n"
        "any slice, 3 no reference, 4 calibration changed since the reference's analysis, 5 the\n"
        "reference covers none of the frame's slices, 6 energy gained (the energy-loss pulse\n"
        "energy lies significantly below 0 over the frames compared with the same reference:\n"
        "check the energy direction), 7 a moment or power result is not finite.\n"
        "The moments need the rows above and below the beam in the ROI (ROI_EXTRA_Y of at least\n"
        "three spreads and 8 rows): their pedestal is taken from the ROI's edge rows.\n"
        "signal_to_noise is the beam's signal-to-noise ratio at the seed of the last region\n"
        "judged, noise the rms of frame minus background in counts; saturated_pixels counts\n"
        "the raw pixels at or above SATURATION_LEVEL in the ROI (in the whole frame when the\n"
        "analysis ended before the ROI was cut out).\n"
        "Numbers have 17 significant digits; NaN and infinities are written as null. A file\n"
        "that cannot be read gives {\"file\": ..., \"error\": ...} and a message on standard error.\n"
        "\n"
        "Exit status: 0 all files read, 1 a file could not be read, 2 usage error.\n");
}

struct Options {
    // The start values are filled in when the object is made, so --set only overrides single
    // fields and the rest stay as the plugin starts.
    Options() { soran::applyStartValues(properties); }
    std::string background;
    std::string reference;
    unsigned short slices = 20;
    double charge = 1.0;
    int waveforms = 0;
    soran::AnalysisSettings properties;
    // Topic and level pairs in command-line order. run applies them in that order, so a later
    // --log for the same topic is applied after the earlier one.
    std::vector<std::pair<int, int>> logLevels;
    std::string output;
    std::string hdf5;
    std::string plot;
    unsigned jobs = 1;
    bool progress = false;
    bool quiet = false;
    // Set by main from argv[0]. It is the fallback for finding the plot script when /proc/self/exe
    // cannot be read.
    std::string programPath;
    std::vector<std::string> frames;
};

// Base 10 only, so "010" is 10 and "0x10" is refused at the 'x'. Trailing text, overflow and
// values outside min to max all fail, and value is then left as it was.
bool parseInt(const std::string &text, long min, long max, long &value)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    value = v;
    return true;
}

bool parseDouble(const std::string &text, double &value)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // ERANGE refuses numbers too large or too small for a double. "inf" and "nan" are accepted
    // here; both users of this function pass the number on to soran::checkSetting, which decides
    // about its range.
    if (*end != '\0' || errno == ERANGE)
        return false;
    value = v;
    return true;
}

/* Sets one tuning value by its parameter name; false with the reason for an unknown
 * name, a value that is no number, or one outside the setting's range. */
bool setProperty(soran::AnalysisSettings &p, const std::string &name, const std::string &value, std::string &error)
{
    const soran::Setting *setting = soran::findSetting(name);
    if (!setting || !settable(*setting)) {
        error = "unknown setting " + name;
        return false;
    }
    double v = 0.0;
    if (!parseDouble(value, v)) {
        error = "invalid value \"" + value + "\" for " + name;
        return false;
    }
    // The check comes before the store, so a refused value leaves p as it was.
    error = soran::checkSetting(*setting, v, MAX_ROI_SLICES);
    if (!error.empty())
        return false;
    // A setting is described by a pointer to its member in AnalysisSettings, of either int or
    // double type; the one that is set tells where the value goes.
    if (setting->intField)
        p.*setting->intField = static_cast<int>(v);
    else
        p.*setting->doubleField = v;
    return true;
}

bool splitAssignment(const std::string &text, std::string &name, std::string &value)
{
    const size_t at = text.find('=');
    // A missing '=' or an empty name fails, while an empty value passes and is left to the parser
    // of the value. The first '=' splits, so any further ones belong to the value.
    if (at == std::string::npos || at == 0)
        return false;
    name = text.substr(0, at);
    value = text.substr(at + 1);
    return true;
}

/* Parses the command line; returns -1 to go on, otherwise the exit status. */
/* Whether both names are one existing file. */
bool sameFile(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    // Device and inode numbers are compared instead of names, so two spellings, a symbolic link or
    // a hard link to one file are recognised. A file that does not exist yet gives false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Walks the arguments once, then makes the checks that need them all. Options and frames may be
// mixed. For an option with a value, refused holds a complete message about a value out of range,
// and good is false for text that does not parse.
int parseOptions(int argc, char **argv, Options &o)
{
    bool haveBackground = false;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" every argument is a frame, which allows file names that begin with '-'. A
        // lone "-" and an empty argument also count as file names and not as options.
        if (optionsEnd || arg.empty() || arg[0] != '-' || arg == "-") {
            o.frames.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--progress" || arg == "--quiet") {
            (arg == "--progress" ? o.progress : o.quiet) = true;
            continue;
        }
        // The option name is checked before a value is taken, so an unknown option is reported as
        // unknown even as the last argument. A new option with a value must be added here as well
        // as in the chain below.
        const bool takesValue = arg == "--background" || arg == "--reference" || arg == "--slices" ||
                                arg == "--charge" || arg == "--waveforms" || arg == "--set" || arg == "--log" ||
                                arg == "--output" || arg == "--hdf5" || arg == "--plot" || arg == "--jobs";
        if (!takesValue) {
            std::fprintf(stderr, "soran-analyze: unknown option %s (see --help)\n", arg.c_str());
            return EXIT_USAGE;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "soran-analyze: %s needs a value (see --help)\n", arg.c_str());
            return EXIT_USAGE;
        }
        const std::string value = argv[++i];
        bool good = true;
        std::string refused;
        if (arg == "--background") {
            o.background = value;
            haveBackground = true;
        } else if (arg == "--reference") {
            o.reference = value;
        } else if (arg == "--slices") {
            long v = 0;
            // The whole int range is parsed so that a count out of range gets the message of
            // checkSetting. The narrowing below may then change the number (70000 becomes 4464),
            // but the refusal returns before o.slices is used.
            good = parseInt(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v);
            if (good)
                refused = soran::checkSetting("ROI_ARRAY_SLICES", static_cast<double>(v), MAX_ROI_SLICES);
            o.slices = static_cast<unsigned short>(v);
        } else if (arg == "--charge") {
            good = parseDouble(value, o.charge);
            if (good)
                refused = soran::checkSetting("CHARGE", o.charge, MAX_ROI_SLICES);
        } else if (arg == "--waveforms") {
            good = value == "0" || value == "1";
            o.waveforms = value == "1";
        } else if (arg == "--set") {
            std::string name, setting;
            good = splitAssignment(value, name, setting);
            // setProperty normally gives the reason itself; the general message covers a failure
            // without one, which would otherwise pass unnoticed because good is still true.
            if (good && !setProperty(o.properties, name, setting, refused) && refused.empty())
                refused = "invalid setting " + value;
        } else if (arg == "--log") {
            std::string flag, level;
            long f = 0, l = 0;
            good = splitAssignment(value, flag, level) &&
                   parseInt(flag, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), f) &&
                   parseInt(level, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), l);
            if (good)
                o.logLevels.emplace_back(static_cast<int>(f), static_cast<int>(l));
        } else if (arg == "--output") {
            o.output = value;
            good = !value.empty();
        } else if (arg == "--hdf5") {
            o.hdf5 = value;
            good = !value.empty();
        } else if (arg == "--plot") {
            o.plot = value;
            good = !value.empty();
        } else if (arg == "--jobs") {
            long v = 0;
            good = parseInt(value, 0, 256, v);
            // hardware_concurrency may return 0 when the number of cores is unknown, and at least
            // one worker is needed.
            const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
            o.jobs = v == 0 ? cores : static_cast<unsigned>(v);
        }
        // A refusal is tested before good because its message names the setting and its limits,
        // which says more than the general line below.
        if (!refused.empty()) {
            std::fprintf(stderr, "soran-analyze: %s (see --help)\n", refused.c_str());
            return EXIT_USAGE;
        }
        if (!good) {
            std::fprintf(stderr, "soran-analyze: invalid value \"%s\" for %s (see --help)\n", value.c_str(),
                         arg.c_str());
            return EXIT_USAGE;
        }
    }
    if (!haveBackground || o.background.empty()) {
        std::fprintf(stderr, "soran-analyze: --background is required (see --help)\n");
        return EXIT_USAGE;
    }
    if (o.frames.empty()) {
        std::fprintf(stderr, "soran-analyze: no frame file given (see --help)\n");
        return EXIT_USAGE;
    }
    // A file written must not be one that is read, or the other one written: the
    // results would replace it.
    std::vector<std::pair<std::string, const char *>> taken = {{o.background, "the background"}};
    if (!o.reference.empty())
        taken.push_back({o.reference, "the reference"});
    for (const std::string &frame : o.frames)
        taken.push_back({frame, "a frame"});
    // Both output files are opened with truncation, so this must be settled before run opens
    // anything. The check uses the paths as given for the background, the reference and each
    // frame.
    const std::pair<const char *, const std::string *> written[] = {{"--output", &o.output}, {"--hdf5", &o.hdf5}};
    for (const auto &w : written) {
        for (const auto &t : taken) {
            if (!w.second->empty() && sameFile(*w.second, t.first)) {
                std::fprintf(stderr, "soran-analyze: %s %s is %s (see --help)\n", w.first, w.second->c_str(), t.second);
                return EXIT_USAGE;
            }
        }
    }
    // The names are compared as well because sameFile cannot match files that do not exist yet:
    // "out" given to both options on a first run is caught by the text alone.
    if (!o.output.empty() && !o.hdf5.empty() && (o.output == o.hdf5 || sameFile(o.output, o.hdf5))) {
        std::fprintf(stderr, "soran-analyze: --hdf5 %s is the --output file (see --help)\n", o.hdf5.c_str());
        return EXIT_USAGE;
    }
    return -1;
}

/* JSON text of a string; bytes of 0x80 and above pass through. */
std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    // The loop variable is unsigned so that UTF-8 bytes of 0x80 and above do not become negative
    // and fall into the control character branch.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string jsonNumber(double value)
{
    // JSON has no NaN or infinity, so they become null and a reader can tell a value that was not
    // computed from 0.
    if (!std::isfinite(value))
        return "null";
    char text[40];
    // 17 significant digits are enough to read back exactly the same double; 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The separator is put before each element but the first, so an empty waveform gives "[]".
std::string jsonArray(const Waveform &values)
{
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

std::string jsonArray(const WaveformDouble &values)
{
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + jsonNumber(values[i]);
    return out + "]";
}

// Builds the whole line of one record; the same text goes to the JSON output and to the plotter's
// results.jsonl, so a changed key affects both. A non-empty error marks a file that could not be
// read, and then no other field of the record is used.
std::string resultLine(const Record &r)
{
    if (!r.error.empty())
        return "{\"file\": " + jsonString(r.file) + ", \"error\": " + jsonString(r.error) + "}";
    std::string line = "{\"file\": " + jsonString(r.file);
    line += std::string(", \"reference\": ") + (r.reference ? "true" : "false");
    line += std::string(", \"ok\": ") + (r.ok ? "true" : "false");
    line += ", \"roi_status\": " + std::to_string(r.roiStatus);
    line += ", \"energy_profile_status\": " + std::to_string(r.energyProfileStatus);
    line += ", \"energy_input_status\": " + std::to_string(r.energyInputStatus);
    line += ", \"saturated_pixels\": " + std::to_string(r.saturated);
    line += ", \"signal_to_noise\": " + jsonNumber(r.signalToNoise);
    line += ", \"noise\": " + jsonNumber(r.noise);
    line += ", \"roi\": {\"top_left\": [" + std::to_string(r.topLeft.x) + ", " + std::to_string(r.topLeft.y) + "]";
    line += ", \"bottom_right\": [" + std::to_string(r.bottomRight.x) + ", " + std::to_string(r.bottomRight.y) + "]";
    line += ", \"width\": " + std::to_string(r.width) + ", \"height\": " + std::to_string(r.height) + "}";
    line += ", \"slice_size\": " + jsonArray(r.sliceSize);
    line += ", \"profile\": " + jsonArray(r.profile);
    line += ", \"energy\": " + jsonArray(r.energy);
    line += ", \"energy_center\": " + jsonArray(r.center);
    line += ", \"energy_rms\": " + jsonArray(r.rms);
    line += ", \"energy_center_diff\": " + jsonArray(r.centerDiff);
    line += ", \"energy_profile\": " + jsonArray(r.energyProfile);
    line += ", \"bunch_energy\": " + jsonNumber(r.bunchEnergy);
    // Added fields: the names of the statuses, the lasing analysis with its units.
    line += ", \"roi_status_name\": " + jsonString(roiStatusName(r.roiStatus));
    line += ", \"energy_profile_status_name\": " + jsonString(energyProfileStatusName(r.energyProfileStatus));
    line += ", \"energy_input_status_name\": " + jsonString(energyInputStatusName(r.energyInputStatus));
    line += ", \"lasing_status\": " + std::to_string(r.lasingStatus);
    line += ", \"lasing_status_name\": " + jsonString(lasingStatusName(r.lasingStatus));
    // The units depend on whether this record's energies were calibrated, so they are written with
    // each record and a line can be read without the header.
    const soran::RecordUnits units = soran::recordUnits(r.calibrated);
    line += ", \"energy_unit\": " + jsonString(units.energy);
    line += ", \"power_unit\": " + jsonString(units.power);
    line += ", \"pulse_energy_unit\": " + jsonString(units.pulseEnergy);
    line += ", \"slice_time_fs\": " + jsonArray(r.time);
    line += ", \"slice_duration_fs\": " + jsonArray(r.duration);
    line += ", \"centroid\": " + jsonArray(r.centroid);
    line += ", \"spread\": " + jsonArray(r.spread);
    line += ", \"centroid_rows\": " + jsonArray(r.centroidRows);
    line += ", \"spread_rows\": " + jsonArray(r.spreadRows);
    line += ", \"share\": " + jsonArray(r.share);
    line += ", \"current_kA\": " + jsonArray(r.current);
    // The reference and the frames have different last parts: statistics over its images for the
    // reference, the comparison with the reference for a frame. A reader must look at "reference"
    // before it expects these keys.
    if (r.reference) {
        line += ", \"reference_images\": " + std::to_string(r.images);
        line += ", \"references_analysed\": " + std::to_string(r.analysed);
        line += ", \"references_refused\": " + std::to_string(r.refused);
        line += ", \"arrival_jitter_fs\": " + jsonNumber(r.arrivalJitter);
        line += ", \"centroid_jitter\": " + jsonArray(r.centroidJitter);
    } else {
        line += ", \"ref_centroid\": " + jsonArray(r.refCentroid);
        line += ", \"ref_spread\": " + jsonArray(r.refSpread);
        line += ", \"ref_current_kA\": " + jsonArray(r.refCurrent);
        line += ", \"energy_loss\": " + jsonArray(r.energyLoss);
        line += ", \"loss_power\": " + jsonArray(r.lossPower);
        line += ", \"spread_power\": " + jsonArray(r.spreadPower);
        line += ", \"time_shift_fs\": " + jsonNumber(r.shiftFs);
        line += ", \"loss_pulse_energy\": " + jsonNumber(r.lossPulse);
        line += ", \"spread_pulse_energy\": " + jsonNumber(r.spreadPulse);
        line += ", \"fwhm_fs\": " + jsonNumber(r.fwhm);
        line += ", \"rms_duration_fs\": " + jsonNumber(r.rmsDuration);
        line += ", \"spread_constant\": " + jsonNumber(r.spreadA);
        line += std::string(", \"spread_matched\": ") + (r.matched ? "true" : "false");
        line += ", \"energy_ratio\": " + jsonNumber(r.ratio);
        line += ", \"correlation\": " + jsonNumber(r.correlation);
        line += ", \"reference_age\": " + std::to_string(r.age);
        line += ", \"reference_distance_kA\": " + jsonNumber(r.distance);
    }
    return line + "}";
}

class Output {
public:
    explicit Output(std::FILE *file) : _file(file) {}
    bool write(const std::string &line)
    {
        // The log's lines (standard output too) are written by the logger's thread: those
        // of this image come before its line, and none inside it.
        if (_file == stdout)
            Log::drain();
        // The flush makes each line visible to a reader of a pipe or file at once, and reveals a
        // full disk here instead of at the end. The failure is remembered: later lines are still
        // attempted, but the result stays false.
        if (std::fputs(line.c_str(), _file) < 0 || std::fputc('\n', _file) == EOF || std::fflush(_file) != 0)
            _failed = true;
        return !_failed;
    }
    bool failed() const { return _failed; }

private:
    std::FILE *_file;
    bool _failed = false;
};

// Reports an unreadable file on standard error and makes its record. The error text is never left
// empty, because resultLine and writeSummary recognise an unreadable file by it.
Record readFailure(const std::string &file, const std::string &reason)
{
    std::fprintf(stderr, "soran-analyze: cannot read %s: %s\n", file.c_str(), reason.c_str());
    Record r;
    r.file = file;
    r.error = reason.empty() ? "cannot read the file" : reason;
    return r;
}

/* ------------------------------------------------------------------------------ */
/* Header and summary                                                             */

std::string settingValue(const soran::Setting &setting, const Options &o)
{
    // The slice count and the charge have options of their own: the frame's settings here.
    soran::FrameSettings frame;
    // Frame settings other than the slice count and the charge keep their start values, since
    // Options has no place for them.
    soran::applyStartValues(frame);
    frame.slices = o.slices;
    frame.charge = o.charge;
    // A setting is bound to at most one place that is used here: the first member pointer that is
    // set decides. One with none of the four is shown with its start value.
    double v = setting.startValue;
    if (setting.intField)
        v = o.properties.*setting.intField;
    else if (setting.doubleField)
        v = o.properties.*setting.doubleField;
    else if (setting.frameIntField)
        v = frame.*setting.frameIntField;
    else if (setting.frameDoubleField)
        v = frame.*setting.frameDoubleField;
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

std::string calibrationText(const Options &o)
{
    // The calibration is rebuilt from the options alone and needs no analysed image, so the header
    // can show it before the first file is read.
    soran::LasingCalibration c;
    c.strength = o.properties._strengthParam;
    c.charge = o.charge;
    c.energyPerRow = o.properties._energyPerRow;
    c.beamEnergy = o.properties._beamEnergy;
    c.referenceRow = o.properties._energyReferenceRow;
    char text[320];
    if (c.energyCalibrated())
        std::snprintf(text, sizeof text,
                      "time %.6g fs per column; energy %.6g MeV per row, %.6g MeV at row %.6g; charge %.6g pC; "
                      "energies in MeV, power in GW, pulse energies in uJ",
                      c.timePerColumn(), c.energyPerRow, c.beamEnergy, c.referenceRow, c.charge);
    else
        std::snprintf(text, sizeof text,
                      "time %.6g fs per column; energy uncalibrated (in rows, higher energy towards %s row "
                      "numbers); charge %.6g pC; power in rows kA, pulse energies in rows pC",
                      c.timePerColumn(), o.properties._energyDirection < 0 ? "smaller" : "larger", c.charge);
    return text;
}

void writeHeader(const Options &o)
{
    std::string line = "soran-analyze: settings";
    int count = 0;
    const soran::Setting *settings = soran::settings(count);
    for (int i = 0; i < count; ++i) {
        // writeHdf5 applies the same filter and takes its values through settingValue, so the
        // header and the file's attributes list the same settings with the same numbers.
        if (settings[i].use != soran::SettingUse::Analysis)
            continue;
        line += " " + std::string(settings[i].name) + "=" + settingValue(settings[i], o);
    }
    line += "; calibration: " + calibrationText(o) + "\n";
    std::fputs(line.c_str(), stderr);
}

/* Mean and sample standard deviation of the finite values. */
struct Spread {
    size_t n = 0;
    double sum = 0, squares = 0;
    void add(double v)
    {
        // Lasing values that were not computed are not finite; a single one would turn the sums,
        // and with them the whole summary, into NaN.
        if (!std::isfinite(v))
            return;
        ++n;
        sum += v;
        squares += v * v;
    }
    std::string text(const char *unit) const
    {
        if (n == 0)
            return "none";
        const double mean = sum / static_cast<double>(n);
        // With 2, 4 and 6 the sum is 12, the squares add up to 56 and the mean is 4, so the
        // deviation is the root of (56 - 48) / 2, which is 2. Rounding can make the difference
        // slightly negative for nearly equal values, hence the limit at 0. A single value gives 0.
        const double sd = n > 1 ? std::sqrt(std::max(0.0, (squares - sum * mean) / static_cast<double>(n - 1))) : 0.0;
        char out[120];
        std::snprintf(out, sizeof out, "%.6g +- %.3g %s (%zu)", mean, sd, unit, n);
        return out;
    }
};

// Counts the statuses and averages the results over the frames. Reference records are left out,
// and unreadable files are counted but add nothing to the statuses or averages.
void writeSummary(const std::vector<Record> &records)
{
    size_t frames = 0, unreadable = 0, analysed = 0;
    std::map<int, size_t> roi, lasing;
    Spread loss, spread, fwhm, rmsDuration, ratio, correlation, bunch;
    bool calibrated = false;
    for (const Record &r : records) {
        if (r.reference)
            continue;
        ++frames;
        if (!r.error.empty()) {
            ++unreadable;
            continue;
        }
        analysed += r.ok;
        ++roi[r.roiStatus];
        ++lasing[r.lasingStatus];
        if (r.ok)
            bunch.add(r.bunchEnergy);
        // A frame without a power result still counts in the status tables and, if analysed, in
        // the bunch energy, but it has no pulse to average. The unit printed is that of the last
        // frame which passed this test.
        if (!r.power)
            continue;
        calibrated = r.calibrated;
        loss.add(r.lossPulse);
        spread.add(r.spreadPulse);
        fwhm.add(r.fwhm);
        rmsDuration.add(r.rmsDuration);
        ratio.add(r.ratio);
        correlation.add(r.correlation);
    }
    std::string line = "soran-analyze: summary: " + std::to_string(frames) + " frames, " + std::to_string(analysed) +
                       " analysed, " + std::to_string(unreadable) + " unreadable; ROI status:";
    // The maps are sorted by status number, so the entries come in ascending order, each as
    // number, name and count, such as "0 OK x5;" if OK is the name of status 0.
    for (const auto &s : roi)
        line += " " + std::to_string(s.first) + " " + roiStatusName(s.first) + " x" + std::to_string(s.second) + ";";
    line += " lasing status:";
    for (const auto &s : lasing)
        line += " " + std::to_string(s.first) + " " + lasingStatusName(s.first) + " x" + std::to_string(s.second) + ";";
    line += "\n";
    const char *pulseUnit = soran::recordUnits(calibrated).pulseEnergy;
    line += "soran-analyze: summary: pulse energy, energy loss " + loss.text(pulseUnit) + ", energy spread " +
            spread.text(pulseUnit) + "; duration FWHM " + fwhm.text("fs") + ", RMS " + rmsDuration.text("fs") +
            "; energy ratio " + ratio.text("") + ", correlation " + correlation.text("") + "; bunch energy " +
            bunch.text("") + "\n";
    std::fputs(line.c_str(), stderr);
}

/* ------------------------------------------------------------------------------ */
/* HDF5                                                                           */

/* Closes an HDF5 identifier with the given function when it goes out of scope. */
class H5Id {
public:
    // Takes over the identifier that an HDF5 call just returned, including a negative one from a
    // failed call. ok() tells them apart, and the destructor closes only valid ones.
    H5Id(hid_t id, herr_t (*close)(hid_t)) : _id(id), _close(close) {}
    ~H5Id()
    {
        if (_id >= 0)
            _close(_id);
    }
    // A copy would close the same identifier twice.
    H5Id(const H5Id &) = delete;
    H5Id &operator=(const H5Id &) = delete;
    hid_t get() const { return _id; }
    bool ok() const { return _id >= 0; }

private:
    hid_t _id;
    herr_t (*_close)(hid_t);
};

bool stringAttribute(hid_t target, const std::string &name, const std::string &value)
{
    H5Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    // HDF5 refuses a string type of size 0, so an empty value is stored with size 1; c_str()
    // supplies the zero byte for it.
    if (!type.ok() || H5Tset_size(type.get(), std::max<size_t>(1, value.size())) < 0)
        return false;
    H5Id space(H5Screate(H5S_SCALAR), H5Sclose);
    H5Id attribute(H5Acreate2(target, name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    // The identifiers are closed in reverse order of their declaration: the attribute first, then
    // its space and type.
    return attribute.ok() && H5Awrite(attribute.get(), type.get(), value.c_str()) >= 0;
}

bool doubleAttribute(hid_t target, const std::string &name, double value)
{
    H5Id space(H5Screate(H5S_SCALAR), H5Sclose);
    // The file type is fixed as little-endian 64-bit while the write gives the native type; HDF5
    // converts, so the file looks the same whichever machine wrote it.
    H5Id attribute(H5Acreate2(target, name.c_str(), H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                   H5Aclose);
    return attribute.ok() && H5Awrite(attribute.get(), H5T_NATIVE_DOUBLE, &value) >= 0;
}

/* A dataset of rows x columns values (columns 0: one value per row) with its unit. */
template <class T>
bool dataset(hid_t file, const std::string &name, hid_t fileType, hid_t memType, const std::vector<T> &values,
             size_t rows, size_t columns, const std::string &unit)
{
    // With columns 0 the rank is 1 and the second dimension is not looked at. values must hold
    // rows times columns elements, or rows elements when columns is 0, because H5Dwrite reads that
    // many from the pointer.
    hsize_t dims[2] = {rows, columns};
    H5Id space(H5Screate_simple(columns ? 2 : 1, dims, nullptr), H5Sclose);
    H5Id set(H5Dcreate2(file, name.c_str(), fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
    if (!set.ok())
        return false;
    // An empty vector may have a null data pointer, so nothing is written then and the dataset
    // exists without elements.
    if (!values.empty() && H5Dwrite(set.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
        return false;
    return unit.empty() || stringAttribute(set.get(), "unit", unit);
}

bool writeHdf5(const std::string &fileName, const std::vector<Record> &records, const Options &o, std::string &reason)
{
    // Truncation replaces an existing file. This object is declared first and so is closed last,
    // after the type and dataset identifiers that belong to the file.
    H5Id file(H5Fcreate(fileName.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (!file.ok()) {
        reason = "cannot create the file";
        return false;
    }
    const hid_t root = file.get();
    // Results are gathered with &=, which does not skip the call on its right: after a failure the
    // remaining parts are still written, and the caller gets one general reason.
    bool good = true;
    int count = 0;
    const soran::Setting *settings = soran::settings(count);
    for (int i = 0; i < count; ++i)
        if (settings[i].use == soran::SettingUse::Analysis)
            good &= doubleAttribute(root, settings[i].name,
                                    std::strtod(settingValue(settings[i], o).c_str(), nullptr));
    good &= stringAttribute(root, "calibration", calibrationText(o));
    good &= stringAttribute(root, "background", o.background);
    good &= stringAttribute(root, "reference", o.reference);

    const size_t n = records.size(), slices = o.slices;
    // Strings as variable-length UTF-8.
    H5Id text(H5Tcopy(H5T_C_S1), H5Tclose);
    good &= text.ok() && H5Tset_size(text.get(), H5T_VARIABLE) >= 0 && H5Tset_cset(text.get(), H5T_CSET_UTF8) >= 0;
    // These hold pointers into the strings of the records, so records must not change or go away
    // before the two datasets are written. An image that was read has an empty error text.
    std::vector<const char *> names, errors;
    for (const Record &r : records) {
        names.push_back(r.file.c_str());
        errors.push_back(r.error.c_str());
    }
    good &= dataset(root, "file", text.get(), text.get(), names, n, 0, "");
    good &= dataset(root, "error", text.get(), text.get(), errors, n, 0, "");

    // The plain function pointer takes lambdas without captures, one for each field. Each dataset
    // gets one element per record, in the order of records, so that row k means the same image in
    // all datasets.
    auto ints = [&](const char *name, int (*get)(const Record &)) {
        std::vector<int32_t> v;
        for (const Record &r : records)
            v.push_back(get(r));
        good &= dataset(root, name, H5T_STD_I32LE, H5T_NATIVE_INT32, v, n, 0, "");
    };
    ints("reference", [](const Record &r) { return static_cast<int>(r.reference); });
    ints("ok", [](const Record &r) { return static_cast<int>(r.ok); });
    ints("roi_status", [](const Record &r) { return r.roiStatus; });
    ints("energy_profile_status", [](const Record &r) { return r.energyProfileStatus; });
    ints("energy_input_status", [](const Record &r) { return r.energyInputStatus; });
    ints("lasing_status", [](const Record &r) { return r.lasingStatus; });
    ints("saturated_pixels", [](const Record &r) { return static_cast<int>(r.saturated); });
    ints("reference_age", [](const Record &r) { return r.age; });
    {
        std::vector<int32_t> roi;
        for (const Record &r : records)
            for (int v : {r.topLeft.x, r.topLeft.y, r.bottomRight.x, r.bottomRight.y, r.width, r.height})
                roi.push_back(v);
        good &= dataset(root, "roi", H5T_STD_I32LE, H5T_NATIVE_INT32, roi, n, 6, "pixels");
        // dataset has already closed the set, so it is opened again to add the meaning of its six
        // columns.
        H5Id set(H5Dopen2(root, "roi", H5P_DEFAULT), H5Dclose);
        good &= set.ok() && stringAttribute(set.get(), "columns", "top-left x, y, bottom-right x, y, width, height");
    }
    const soran::RecordUnits units = soran::recordUnits(!records.empty() && records.back().calibrated);
    const std::string energyUnit = units.energy, powerUnit = units.power, pulseUnit = units.pulseEnergy;
    auto scalars = [&](const char *name, double (*get)(const Record &), const std::string &unit) {
        std::vector<double> v;
        for (const Record &r : records)
            v.push_back(get(r));
        good &= dataset(root, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, v, n, 0, unit);
    };
    scalars("signal_to_noise", [](const Record &r) { return r.signalToNoise; }, "");
    scalars("noise", [](const Record &r) { return r.noise; }, "counts");
    scalars("bunch_energy", [](const Record &r) { return r.bunchEnergy; }, "");
    scalars("time_shift_fs", [](const Record &r) { return r.shiftFs; }, "fs");
    scalars("loss_pulse_energy", [](const Record &r) { return r.lossPulse; }, pulseUnit);
    scalars("spread_pulse_energy", [](const Record &r) { return r.spreadPulse; }, pulseUnit);
    scalars("fwhm_fs", [](const Record &r) { return r.fwhm; }, "fs");
    scalars("rms_duration_fs", [](const Record &r) { return r.rmsDuration; }, "fs");
    scalars("spread_constant", [](const Record &r) { return r.spreadA; }, powerUnit + " / (" + energyUnit + "^2 kA^(2/3))");
    scalars("energy_ratio", [](const Record &r) { return r.ratio; }, "");
    scalars("correlation", [](const Record &r) { return r.correlation; }, "");
    scalars("arrival_jitter_fs", [](const Record &r) { return r.arrivalJitter; }, "fs");

    // Per slice: one row per image, one column per slice; images without a value get NaN.
    auto perSlice = [&](const char *name, const std::vector<double> Record::*field, const std::string &unit) {
        // The table is stored row by row: with 20 slices, the values of image 2 start at element
        // 40. Rows start as NaN and are overwritten as far as the image has values.
        std::vector<double> v(n * slices, kNaN);
        for (size_t k = 0; k < n; ++k) {
            const std::vector<double> &values = records[k].*field;
            // At most one row is copied, so a waveform longer than the slice count cannot run into
            // the next image's row, and a shorter or empty one leaves the rest as NaN.
            std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), slices)),
                      v.begin() + static_cast<std::ptrdiff_t>(k * slices));
        }
        good &= dataset(root, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, v, n, slices, unit);
    };
    perSlice("energy", &Record::energy, "");
    perSlice("energy_center", &Record::center, "");
    perSlice("energy_rms", &Record::rms, "");
    perSlice("energy_center_diff", &Record::centerDiff, "");
    perSlice("energy_profile", &Record::energyProfile, "");
    perSlice("slice_time_fs", &Record::time, "fs");
    perSlice("slice_duration_fs", &Record::duration, "fs");
    perSlice("centroid", &Record::centroid, energyUnit);
    perSlice("spread", &Record::spread, energyUnit);
    perSlice("centroid_rows", &Record::centroidRows, "rows");
    perSlice("spread_rows", &Record::spreadRows, "rows");
    perSlice("share", &Record::share, "");
    perSlice("current_kA", &Record::current, "kA");
    perSlice("ref_centroid", &Record::refCentroid, energyUnit);
    perSlice("ref_spread", &Record::refSpread, energyUnit);
    perSlice("ref_current_kA", &Record::refCurrent, "kA");
    perSlice("energy_loss", &Record::energyLoss, energyUnit);
    perSlice("loss_power", &Record::lossPower, powerUnit);
    perSlice("spread_power", &Record::spreadPower, powerUnit);
    perSlice("centroid_jitter", &Record::centroidJitter, energyUnit);
    auto perSliceInt = [&](const char *name, const Waveform Record::*field, const std::string &unit) {
        // Integers have no NaN, so missing slices are 0 here. The error dataset and the status
        // datasets tell whether the image had a result at all.
        std::vector<int32_t> v(n * slices, 0);
        for (size_t k = 0; k < n; ++k) {
            const Waveform &values = records[k].*field;
            std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), slices)),
                      v.begin() + static_cast<std::ptrdiff_t>(k * slices));
        }
        good &= dataset(root, name, H5T_STD_I32LE, H5T_NATIVE_INT32, v, n, slices, unit);
    };
    perSliceInt("slice_size", &Record::sliceSize, "columns");
    perSliceInt("profile", &Record::profile, "counts");
    if (!good)
        reason = "cannot write a dataset or attribute";
    return good;
}

/* ------------------------------------------------------------------------------ */
/* Pictures                                                                       */

std::string programFolder(const std::string &argv0)
{
    // readlink does not terminate the text, so the string is built from the returned length. A
    // link target that fills the buffer is cut.
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // The link gives the real path of the running program even when it was found through PATH,
    // where argv[0] may be a bare name. For /opt/bin/soran-analyze the result is /opt/bin; a name
    // without a slash gives the current folder.
    std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : argv0;
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

// Writes the results into the picture folder in the same form as the JSON output, then runs the
// plot script on them as a child process and waits for it. Needs no --output file, and returns
// false with a reason when any step fails.
bool drawPictures(const Options &o, const std::vector<Record> &records, std::string &reason)
{
    // A folder that is already there is accepted. Only the last part of the path is made, so its
    // parent must exist.
    if (::mkdir(o.plot.c_str(), 0777) != 0 && errno != EEXIST) {
        reason = std::string("cannot make ") + o.plot + ": " + std::strerror(errno);
        return false;
    }
    const std::string results = o.plot + "/results.jsonl";
    std::FILE *file = std::fopen(results.c_str(), "w");
    if (!file) {
        reason = "cannot write " + results;
        return false;
    }
    Output out(file);
    for (const Record &r : records)
        out.write(resultLine(r));
    // The file has to be closed before the script starts, or the script could miss lines. fclose
    // stands first so that it is called even after a failed write, and its own result shows errors
    // of the last flush.
    if (std::fclose(file) != 0 || out.failed()) {
        reason = "cannot write " + results;
        return false;
    }
    const char *script = std::getenv("SORAN_PLOT_SCRIPT");
    // The environment variable names another script to use; unset or empty, the script beside the
    // program is taken.
    const std::string plotter = script && *script ? script : programFolder(o.programPath) + "/soran-plot.py";
    const pid_t child = ::fork();
    if (child < 0) {
        reason = "cannot start the plotter";
        return false;
    }
    if (child == 0) {
        ::execl("/usr/bin/python3", "/usr/bin/python3", plotter.c_str(), o.plot.c_str(), results.c_str(),
                static_cast<char *>(nullptr));
        // Reached only when execl failed, since on success it does not return. The child then
        // leaves through _exit, so that output buffers and exit handlers copied from the parent
        // are not run a second time.
        std::fprintf(stderr, "soran-analyze: cannot run /usr/bin/python3 %s: %s\n", plotter.c_str(),
                     std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends, and the wait is then simply taken up
    // again.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A script ended by a signal has no exit status and also counts as a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        reason = "the plotter " + plotter + " failed (needs python3-matplotlib)";
        return false;
    }
    return true;
}

/* ------------------------------------------------------------------------------ */
/* The run                                                                        */

/* A frame processor and a reference processor of their own: one per worker. */
struct Analysis {
    // Both are held by pointer, so the large processor objects are on the heap wherever the
    // Analysis itself lives.
    std::unique_ptr<ImageProcessor> frame{new ImageProcessor}, reference{new ImageProcessor};
    soran::Image image;
    Record referenceRecord;
    // False only when a reference was asked for and could not be loaded. A reference that was
    // loaded but failed its analysis leaves this true and shows in the ok field of its record.
    bool referenceRead = true;

    Analysis(Options &o, const soran::ImageView *background)
    {
        // Both processors get the same settings and slice count, so that slice k of a frame can be
        // compared with slice k of the reference. The reference is complete when the constructor
        // returns, before any frame is analysed.
        frame->setProperties(&o.properties);
        reference->setProperties(&o.properties);
        frame->setROISlices(o.slices);
        reference->setROISlices(o.slices);
        if (o.reference.empty())
            return;
        std::string reason;
        if (reference->loadReferenceSet(o.reference, reason)) {
            reference->setCharge(o.charge);
            // Frames are compared with it only when it holds a reference analysis.
            const bool ok = reference->processReference(background) && reference->hasReference();
            referenceRecord = recordOf(o.reference, true, ok, *reference);
        } else {
            referenceRead = false;
            referenceRecord.file = o.reference;
            referenceRecord.error = reason;
        }
    }

    /* Analyses one file; false when it could not be read. */
    bool analyse(Options &o, const soran::ImageView *background, const std::string &name, Record *record)
    {
        std::string reason;
        // On a read failure process is not called, so the frame processor keeps the state of the
        // image before and the next frame continues from there, as it does in the serial run.
        if (!TiffUtil::loadImageFromFile(name, &image, reason)) {
            if (record) {
                record->file = name;
                record->error = reason.empty() ? "cannot read the file" : reason;
            }
            return false;
        }
        frame->setCharge(o.charge);
        frame->setEnableWaveforms(o.waveforms);
        // The image counts as ok only if process succeeds and the energies were computed for it.
        // record may be null: the parallel run uses that for frames it analyses just to build up
        // the state.
        const bool ok = frame->process(&image, reference.get(), false, background) && frame->energiesUpdated();
        if (record)
            *record = recordOf(name, false, ok, *frame);
        return true;
    }
    /* Whether the last analysis left a state that depends on that frame alone: the
     * frame was analysed (through its energies, when any can be computed). */
    bool anchored() const
    {
        // If the strength or the charge allows no energies, energiesUpdated cannot become true.
        // The second test lets such a frame count once its region was found, so that a worker need
        // not go back to the first frame.
        return frame->getROIStatus() == ROI_OK &&
               (frame->energiesUpdated() || frame->getEnergyInputStatus() != ENERGY_INPUT_OK);
    }
};

/* Progress lines on standard error; any thread. */
class Progress {
public:
    Progress(const Options &o, size_t total) : _every(o.progress), _quiet(o.quiet), _total(total) {}
    /* One more image done. */
    void done()
    {
        // The lock covers the count, the time of the last line and the printing, so lines from
        // several workers come out whole and with rising counts.
        std::lock_guard<std::mutex> lock(_mutex);
        const size_t count = ++_count;
        if (_quiet)
            return;
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - _start).count();
        // Without --progress a line needs one second since the start and one since the last line,
        // except for the final image, which passes here. The next test drops that one too when the
        // whole run took under a second. A run of 3.2 s thus prints about once a second and once
        // at the end.
        if (!_every && (elapsed < 1.0 || now - _last < std::chrono::seconds(1)) && count != _total)
            return;
        if (!_every && count == _total && elapsed < 1.0)
            return;
        _last = now;
        std::fprintf(stderr, "soran-analyze: %zu of %zu images (%.0f %%), %.1f s\n", count, _total,
                     _total ? 100.0 * static_cast<double>(count) / static_cast<double>(_total) : 100.0, elapsed);
    }

private:
    std::mutex _mutex;
    bool _every, _quiet;
    size_t _total, _count = 0;
    // _last is initialised from _start and must stay declared after it, since members are
    // initialised in the order of declaration.
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now(), _last = _start;
};

int run(Options &o)
{
    // Log levels are set before any image is loaded, so they also apply to the analysis of the
    // reference.
    for (const auto &level : o.logLevels)
        Log::getInstance().setDebugLevel(level.first, level.second);

    std::FILE *file = stdout;
    if (!o.output.empty()) {
        file = std::fopen(o.output.c_str(), "w");
        if (!file) {
            std::fprintf(stderr, "soran-analyze: cannot write %s: %s\n", o.output.c_str(), std::strerror(errno));
            return EXIT_READ_FAILED;
        }
    }
    Output out(file);
    bool allRead = true;
    if (!o.quiet)
        writeHeader(o);
    // Collects what the summary, the HDF5 file and the pictures need, in the order of the JSON
    // lines: a failed background first, then the reference, then the frames.
    std::vector<Record> records;

    soran::Image background;
    const soran::ImageView *backgroundArray = &background;
    std::string reason;
    // A background is what the analysis takes, at most 1024 x 1024 (as in the plugin).
    if (!TiffUtil::loadImageFromFile(o.background, &background, TiffUtil::ANALYSIS_IMAGE, reason)) {
        // Without a background nothing is analysed, as in the plugin.
        records.push_back(readFailure(o.background, reason));
        out.write(resultLine(records.back()));
        allRead = false;
        // The frames are still gone through with a null background, so each gets its own line with
        // a failure status and the output keeps one line per frame.
        backgroundArray = nullptr;
    }

    // Each processor weighs a few megabytes: on the heap, as in the plugin.
    const size_t total = o.frames.size();
    // There are never more workers than frames, since further ones would get an empty run but
    // still have to analyse the reference.
    const size_t jobs = std::max<size_t>(1, std::min<size_t>(o.jobs, total));
    // All workers are made here, one after another, before a thread starts. Each analyses the
    // reference itself, so the threads share no processor.
    std::vector<std::unique_ptr<Analysis>> workers;
    for (size_t k = 0; k < jobs; ++k)
        workers.emplace_back(new Analysis(o, backgroundArray));
    if (!o.reference.empty()) {
        // The other workers analysed the same file with the same settings, so the result of the
        // first one is reported for all.
        Record &ref = workers[0]->referenceRecord;
        if (!workers[0]->referenceRead) {
            std::fprintf(stderr, "soran-analyze: cannot read %s: %s\n", o.reference.c_str(), ref.error.c_str());
            allRead = false;
        }
        records.push_back(ref);
        out.write(resultLine(ref));
    }

    // Contiguous runs of frames, one per worker; each starts from the serial run's state.
    std::vector<Record> results(total);
    // A vector of char and not of bool: vector<bool> packs several flags into one byte, and
    // workers writing neighbouring flags at the borders of their runs would disturb each other.
    std::vector<char> read(total, 1);
    Progress progress(o, total);
    std::vector<size_t> begin(jobs + 1);
    // The integer division spreads the remainder: 10 frames and 3 workers give the borders 0, 3, 6
    // and 10. The last border is always total, so each frame belongs to exactly one run.
    for (size_t k = 0; k <= jobs; ++k)
        begin[k] = total * k / jobs;
    auto work = [&](size_t k) {
        Analysis &a = *workers[k];
        // Back to the last frame before the run that leaves a state of its own, then on.
        size_t from = begin[k];
        // Suppose a run starts at frame 6, and frame 5 fails while frame 4 is anchored. The loop
        // analyses 5, then 4, and stops with from = 4. These images only prepare the state: they
        // leave no record and do not count as progress.
        while (from > 0) {
            --from;
            if (a.analyse(o, backgroundArray, o.frames[from], nullptr) && a.anchored())
                break;
        }
        // Goes forward again over the frames between the anchor and the run, in the example above
        // frame 5, whose effect must follow that of frame 4. The worker that starts at frame 0 has
        // from equal to begin[k] and does nothing here.
        for (size_t j = from + (from < begin[k] ? 1 : 0); j < begin[k]; ++j)
            a.analyse(o, backgroundArray, o.frames[j], nullptr);
        for (size_t j = begin[k]; j < begin[k + 1]; ++j) {
            read[j] = a.analyse(o, backgroundArray, o.frames[j], &results[j]);
            progress.done();
        }
    };
    if (jobs == 1) {
        // Each line is written as soon as its image is analysed.
        for (size_t j = 0; j < total; ++j) {
            read[j] = workers[0]->analyse(o, backgroundArray, o.frames[j], &results[j]);
            // readFailure prints the message and builds the record again from the reason that
            // analyse left in it.
            if (!read[j])
                results[j] = readFailure(o.frames[j], results[j].error);
            out.write(resultLine(results[j]));
            progress.done();
        }
    } else {
        // Each worker writes only its own results and its own processors; the lines are
        // written in input order once all are done.
        std::vector<std::thread> threads;
        for (size_t k = 0; k < jobs; ++k)
            threads.emplace_back(work, k);
        // All threads must have ended before results and read are looked at. The messages about
        // unreadable files also wait until here, so they appear in input order.
        for (std::thread &t : threads)
            t.join();
        for (size_t j = 0; j < total; ++j) {
            if (!read[j])
                results[j] = readFailure(o.frames[j], results[j].error);
            out.write(resultLine(results[j]));
        }
    }
    // One unreadable frame changes the exit status but does not stop the run; the other frames are
    // analysed and written all the same.
    for (size_t j = 0; j < total; ++j)
        allRead &= read[j] != 0;
    records.insert(records.end(), results.begin(), results.end());

    bool written = !out.failed();
    // Data still buffered may fail to be stored at closing, so that result counts as well.
    // Standard output is left open.
    if (file != stdout && std::fclose(file) != 0)
        written = false;
    // When the JSON lines could not be written, the run ends here without summary, HDF5 file or
    // pictures.
    if (!written) {
        std::fprintf(stderr, "soran-analyze: cannot write %s\n", o.output.empty() ? "standard output" : o.output.c_str());
        return EXIT_READ_FAILED;
    }
    if (!o.quiet)
        writeSummary(records);
    // The HDF5 file comes before the pictures, and a failure here skips them. Both use the records
    // in memory and not the JSON file.
    if (!o.hdf5.empty() && !writeHdf5(o.hdf5, records, o, reason)) {
        std::fprintf(stderr, "soran-analyze: cannot write %s: %s\n", o.hdf5.c_str(), reason.c_str());
        return EXIT_READ_FAILED;
    }
    if (!o.plot.empty() && !drawPictures(o, records, reason)) {
        std::fprintf(stderr, "soran-analyze: no pictures: %s\n", reason.c_str());
        return EXIT_READ_FAILED;
    }
    return allRead ? 0 : EXIT_READ_FAILED;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        Options options;
        options.programPath = argc > 0 ? argv[0] : "soran-analyze";
        const int status = parseOptions(argc, argv, options);
        // 0 after --help and 2 after a usage error end the program; only -1 goes on to the
        // analysis.
        if (status >= 0)
            return status;
        return run(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "soran-analyze: %s\n", e.what());
        return EXIT_READ_FAILED;
    }
}
