/*
 * soran-analyze: analyses saved camera images with the plugin's analysis engine, so
 * that settings can be tuned on saved images and results checked outside an IOC.
 *
 * One frame processor analyses the frames in the order given, its state carrying over
 * from frame to frame as in the plugin; a reference processor holds the reference image
 * (if any), which is analysed against the background before the first frame and which
 * every frame is compared with. One JSON object per analysed image is written per line.
 *
 * Exit status: 0 when every file was read, 1 when a file could not be read (or the
 * output not written), 2 for a usage error.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ImageProcessor.h"
#include "Log.h"
#include "NDPluginSORANProperties.h"
#include "TiffUtil.h"

namespace {

const int EXIT_READ_FAILED = 1;
const int EXIT_USAGE = 2;

void usage(std::FILE *out)
{
    std::fprintf(
        out,
        "Usage: soran-analyze --background BG.tiff [--reference REF.tiff] [--slices N] [--charge C]\n"
        "                     [--waveforms 0|1] [--set NAME=VALUE]... [--log FLAG=LEVEL]...\n"
        "                     [--output FILE] FRAME.tiff [FRAME.tiff ...]\n"
        "\n"
        "Analyses each FRAME (16-bit, one-sample TIFF files) against the background image as\n"
        "the plugin analyses camera frames, one after another with one frame processor, and\n"
        "writes one JSON object per analysed image, one per line.\n"
        "\n"
        "  --background BG.tiff   background image subtracted from every frame (required)\n"
        "  --reference REF.tiff   reference image: loaded and analysed against the background\n"
        "                         before the first frame (its result is the first line); every\n"
        "                         frame is compared with it. Without it, frames are compared\n"
        "                         with a reference processor that analysed nothing, as in the\n"
        "                         plugin before a reference is taken.\n"
        "  --slices N             number of slices of both processors, 1..65535 (default 20)\n"
        "  --charge C             bunch charge of both processors (default 1.0)\n"
        "  --waveforms 0|1        keep the full-size ROI image of the frame processor (default 0)\n"
        "  --set NAME=VALUE       a tuning value by its parameter name; unset ones keep their\n"
        "                         defaults: ROI_SCAN_X (10), ROI_SCAN_Y (10), ROI_MAX_WINDOW (1),\n"
        "                         ROI_THRESHOLD (50), ROI_EXTRA_X (0), ROI_EXTRA_Y (0),\n"
        "                         ROI_MAX_WIDTH (100), ROI_MAX_HEIGHT (100) take integers,\n"
        "                         STRENGTH_PARAM (0.0) a number. Values are used unchecked,\n"
        "                         as the plugin uses its parameters.\n"
        "  --log FLAG=LEVEL       log level of a topic, as the IOC shell's xLogLevel sets it\n"
        "                         (FLAG 0..10: 0 Global, 3 Reference, 6 Crop, 7 Slice,\n"
        "                         8 Background, 9 Energy, 10 Time; LEVEL 0 none .. 5 debug;\n"
        "                         a negative FLAG prints the table). Log lines go to standard\n"
        "                         output.\n"
        "  --output FILE          write the JSON lines to FILE instead of standard output\n"
        "  --help                 show this text\n"
        "\n"
        "Each line: {\"file\": ..., \"reference\": false, \"ok\": true, \"roi_status\": 0,\n"
        "\"energy_profile_status\": 0, \"roi\": {\"top_left\": [x, y], \"bottom_right\": [x, y],\n"
        "\"width\": w, \"height\": h}, \"slice_size\": [...], \"profile\": [...], \"energy\": [...],\n"
        "\"energy_center\": [...], \"energy_rms\": [...], \"energy_center_diff\": [...],\n"
        "\"energy_profile\": [...], \"bunch_energy\": b}. \"ok\" tells whether the analysis ran\n"
        "through; the statuses are the ROI status (0 OK, 1 crop, 3 slice, 6 segment, 7 invalid\n"
        "background) and the energy-profile status (0 OK, 1 invalid reference, 2 no reference).\n"
        "Numbers have 17 significant digits; NaN and infinities are written as null. A file\n"
        "that cannot be read gives {\"file\": ..., \"error\": ...} and a message on standard error.\n"
        "\n"
        "Exit status: 0 all files read, 1 a file could not be read, 2 usage error.\n");
}

struct Options {
    std::string background;
    std::string reference;
    unsigned short slices = 20;
    double charge = 1.0;
    int waveforms = 0;
    NDPluginSORANProperties properties;
    std::vector<std::pair<int, int>> logLevels;
    std::string output;
    std::vector<std::string> frames;
};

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
    if (*end != '\0' || errno == ERANGE)
        return false;
    value = v;
    return true;
}

/* Sets one tuning value by its parameter name; false for an unknown name or a bad value. */
bool setProperty(NDPluginSORANProperties &p, const std::string &name, const std::string &value)
{
    struct Field {
        const char *name;
        int NDPluginSORANProperties::*field;
    } const fields[] = {
        {"ROI_SCAN_X", &NDPluginSORANProperties::_scanIntervalX},
        {"ROI_SCAN_Y", &NDPluginSORANProperties::_scanIntervalY},
        {"ROI_MAX_WINDOW", &NDPluginSORANProperties::_averageRegion},
        {"ROI_THRESHOLD", &NDPluginSORANProperties::_averagePercent},
        {"ROI_EXTRA_X", &NDPluginSORANProperties::_extraX},
        {"ROI_EXTRA_Y", &NDPluginSORANProperties::_extraY},
        {"ROI_MAX_WIDTH", &NDPluginSORANProperties::_maxRoiW},
        {"ROI_MAX_HEIGHT", &NDPluginSORANProperties::_maxRoiH},
    };
    if (name == "STRENGTH_PARAM")
        return parseDouble(value, p._strengthParam);
    for (const Field &f : fields) {
        if (name == f.name) {
            long v = 0;
            if (!parseInt(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v))
                return false;
            p.*f.field = static_cast<int>(v);
            return true;
        }
    }
    return false;
}

bool splitAssignment(const std::string &text, std::string &name, std::string &value)
{
    const size_t at = text.find('=');
    if (at == std::string::npos || at == 0)
        return false;
    name = text.substr(0, at);
    value = text.substr(at + 1);
    return true;
}

/* Parses the command line; returns -1 to go on, otherwise the exit status. */
int parseOptions(int argc, char **argv, Options &o)
{
    bool haveBackground = false;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
        const bool takesValue = arg == "--background" || arg == "--reference" || arg == "--slices" ||
                                arg == "--charge" || arg == "--waveforms" || arg == "--set" || arg == "--log" ||
                                arg == "--output";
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
        if (arg == "--background") {
            o.background = value;
            haveBackground = true;
        } else if (arg == "--reference") {
            o.reference = value;
        } else if (arg == "--slices") {
            long v = 0;
            good = parseInt(value, 1, 65535, v);
            o.slices = static_cast<unsigned short>(v);
        } else if (arg == "--charge") {
            good = parseDouble(value, o.charge);
        } else if (arg == "--waveforms") {
            good = value == "0" || value == "1";
            o.waveforms = value == "1";
        } else if (arg == "--set") {
            std::string name, setting;
            good = splitAssignment(value, name, setting) && setProperty(o.properties, name, setting);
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
    return -1;
}

/* JSON text of a string; bytes of 0x80 and above pass through. */
std::string jsonString(const std::string &text)
{
    std::string out = "\"";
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
    if (!std::isfinite(value))
        return "null";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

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

std::string resultLine(const std::string &file, bool reference, bool ok, ImageProcessor &p)
{
    Point topLeft, bottomRight;
    p.getROIPoints(topLeft, bottomRight);
    int w = 0, h = 0;
    p.getROISize(w, h);
    std::string line = "{\"file\": " + jsonString(file);
    line += std::string(", \"reference\": ") + (reference ? "true" : "false");
    line += std::string(", \"ok\": ") + (ok ? "true" : "false");
    line += ", \"roi_status\": " + std::to_string(static_cast<int>(p.getROIStatus()));
    line += ", \"energy_profile_status\": " + std::to_string(static_cast<int>(p.getEnergyProfileStatus()));
    line += ", \"roi\": {\"top_left\": [" + std::to_string(topLeft.x) + ", " + std::to_string(topLeft.y) + "]";
    line += ", \"bottom_right\": [" + std::to_string(bottomRight.x) + ", " + std::to_string(bottomRight.y) + "]";
    line += ", \"width\": " + std::to_string(w) + ", \"height\": " + std::to_string(h) + "}";
    line += ", \"slice_size\": " + jsonArray(p.getROISliceSize());
    line += ", \"profile\": " + jsonArray(p.getROIProfile());
    line += ", \"energy\": " + jsonArray(p.getROIEnergy());
    line += ", \"energy_center\": " + jsonArray(p.getROIEnergyCenter());
    line += ", \"energy_rms\": " + jsonArray(p.getROIEnergyRMS());
    line += ", \"energy_center_diff\": " + jsonArray(p.getROIEnergyCenterDifference());
    line += ", \"energy_profile\": " + jsonArray(p.getEnergyProfile());
    line += ", \"bunch_energy\": " + jsonNumber(p.getBunchEnergy()) + "}";
    return line;
}

class Output {
public:
    explicit Output(std::FILE *file) : _file(file) {}
    bool write(const std::string &line)
    {
        if (std::fputs(line.c_str(), _file) < 0 || std::fputc('\n', _file) == EOF || std::fflush(_file) != 0)
            _failed = true;
        return !_failed;
    }
    bool failed() const { return _failed; }

private:
    std::FILE *_file;
    bool _failed = false;
};

void readFailure(Output &out, const std::string &file, const std::string &reason)
{
    std::fprintf(stderr, "soran-analyze: cannot read %s: %s\n", file.c_str(), reason.c_str());
    out.write("{\"file\": " + jsonString(file) + ", \"error\": " + jsonString(reason) + "}");
}

int run(Options &o)
{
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

    // Each processor weighs a few megabytes: on the heap, as in the plugin.
    std::unique_ptr<ImageProcessor> frameOwner(new ImageProcessor), referenceOwner(new ImageProcessor);
    ImageProcessor &frameProcessor = *frameOwner;
    ImageProcessor &referenceProcessor = *referenceOwner;
    frameProcessor.setProperties(&o.properties);
    referenceProcessor.setProperties(&o.properties);
    frameProcessor.setROISlices(o.slices);
    referenceProcessor.setROISlices(o.slices);

    NDArray background;
    NDArray *backgroundArray = &background;
    std::string reason;
    if (!TiffUtil::loadImageFromFile(o.background, &background, reason)) {
        // Without a background nothing is analysed, as in the plugin.
        readFailure(out, o.background, reason);
        allRead = false;
        backgroundArray = nullptr;
    }

    if (!o.reference.empty()) {
        if (referenceProcessor.loadReference(o.reference, reason)) {
            referenceProcessor.setCharge(o.charge);
            const bool ok = referenceProcessor.processReference(backgroundArray);
            out.write(resultLine(o.reference, true, ok, referenceProcessor));
        } else {
            readFailure(out, o.reference, reason);
            allRead = false;
        }
    }

    NDArray frame;
    for (const std::string &name : o.frames) {
        if (!TiffUtil::loadImageFromFile(name, &frame, reason)) {
            readFailure(out, name, reason);
            allRead = false;
            continue;
        }
        frameProcessor.setCharge(o.charge);
        frameProcessor.setEnableWaveforms(o.waveforms);
        const bool ok = frameProcessor.process(&frame, &referenceProcessor, false, backgroundArray);
        out.write(resultLine(name, false, ok, frameProcessor));
    }

    bool written = !out.failed();
    if (file != stdout && std::fclose(file) != 0)
        written = false;
    if (!written) {
        std::fprintf(stderr, "soran-analyze: cannot write %s\n", o.output.empty() ? "standard output" : o.output.c_str());
        return EXIT_READ_FAILED;
    }
    return allRead ? 0 : EXIT_READ_FAILED;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        Options options;
        const int status = parseOptions(argc, argv, options);
        if (status >= 0)
            return status;
        return run(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "soran-analyze: %s\n", e.what());
        return EXIT_READ_FAILED;
    }
}
