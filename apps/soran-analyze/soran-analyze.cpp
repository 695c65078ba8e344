/*
 * soran-analyze: analyses saved camera images with the plugin's analysis engine, so
 * that settings can be tuned on saved images and results checked outside an IOC.
 *
 * One frame processor analyses the frames in the order given, its state carrying over
 * from frame to frame as in the plugin; a reference processor holds the reference image
 * (if any), which is analysed against the background before the first frame and which
 * every frame is compared with. One JSON object per analysed image is written per line.
 *
 * Settings start from the values the plugin starts from (soran::settings), which
 * analyse a camera frame, and are refused outside their accepted ranges with the words
 * the plugin uses.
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

/* Settings that --set takes: the tuning fields (the slice count and the charge have
 * options of their own; the published slice means nothing here). */
bool settable(const soran::Setting &setting)
{
    return (setting.intField || setting.doubleField) && std::string(setting.name) != "ROI_VERTICAL_SLICE";
}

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
        "                         frame is compared with it. Without it, or when its analysis\n"
        "                         fails, frames report energy-profile status 2 (no reference),\n"
        "                         as in the plugin before a reference is analysed.\n"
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
        "  --output FILE          write the JSON lines to FILE instead of standard output\n"
        "  --help                 show this text\n"
        "\n"
        "Each line: {\"file\": ..., \"reference\": false, \"ok\": true, \"roi_status\": 0,\n"
        "\"energy_profile_status\": 0, \"energy_input_status\": 0, \"saturated_pixels\": 0,\n"
        "\"signal_to_noise\": z, \"noise\": n, \"roi\": {\"top_left\": [x, y], \"bottom_right\":\n"
        "[x, y], \"width\": w, \"height\": h}, \"slice_size\": [...], \"profile\": [...],\n"
        "\"energy\": [...], \"energy_center\": [...], \"energy_rms\": [...], \"energy_center_diff\":\n"
        "[...], \"energy_profile\": [...], \"bunch_energy\": b}.\n"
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
        "peak below the frame's), 2 no reference.\n"
        "Energy input status (energy_input_status): 0 OK, 1 strength 0 or not finite, 2 charge\n"
        "not above 0 or not finite; with 1 or 2 no energies are computed.\n"
        "signal_to_noise is the beam's signal-to-noise ratio at the seed of the last region\n"
        "judged, noise the rms of frame minus background in counts; saturated_pixels counts\n"
        "the pixels of 65535 in the ROI.\n"
        "Numbers have 17 significant digits; NaN and infinities are written as null. A file\n"
        "that cannot be read gives {\"file\": ..., \"error\": ...} and a message on standard error.\n"
        "\n"
        "Exit status: 0 all files read, 1 a file could not be read, 2 usage error.\n");
}

struct Options {
    Options() { soran::applyStartValues(properties); }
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

/* Sets one tuning value by its parameter name; false with the reason for an unknown
 * name, a value that is no number, or one outside the setting's range. */
bool setProperty(NDPluginSORANProperties &p, const std::string &name, const std::string &value, std::string &error)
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
    error = soran::checkSetting(*setting, v, MAX_ROI_SLICES);
    if (!error.empty())
        return false;
    if (setting->intField)
        p.*setting->intField = static_cast<int>(v);
    else
        p.*setting->doubleField = v;
    return true;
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
        std::string refused;
        if (arg == "--background") {
            o.background = value;
            haveBackground = true;
        } else if (arg == "--reference") {
            o.reference = value;
        } else if (arg == "--slices") {
            long v = 0;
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
        }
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
    line += ", \"energy_input_status\": " + std::to_string(static_cast<int>(p.getEnergyInputStatus()));
    line += ", \"saturated_pixels\": " + std::to_string(p.getSaturatedPixels());
    line += ", \"signal_to_noise\": " + jsonNumber(p.getSignalToNoise());
    line += ", \"noise\": " + jsonNumber(p.getNoise());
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
            // Frames are compared with it only when it holds a reference analysis.
            const bool ok = referenceProcessor.processReference(backgroundArray) && referenceProcessor.hasReference();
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
        const bool ok = frameProcessor.process(&frame, &referenceProcessor, false, backgroundArray) &&
                        frameProcessor.energiesUpdated();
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
