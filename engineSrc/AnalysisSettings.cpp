/*
 * Describes the settings in one table and derives their lookup, checking, start values and storage
 * from it. A setting is found by name, its value is tested by checkSetting, and applySetting then
 * writes it through the member pointer of its row into either AnalysisSettings or FrameSettings.
 * The check returns an empty string for an accepted value and the reason otherwise; applySetting
 * does no check of its own, so the check has to come first.
 */
#include "AnalysisSettings.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace soran {

// These values hold only until applyStartValues runs, and several differ from the table's:
// _averagePercent is 50 here but starts at 20 there, and _maxRoiW is 100 against 1024.
AnalysisSettings::AnalysisSettings()
    : _maxRoiW(100), _maxRoiH(100), _averageRegion(1), _averagePercent(50), _scanIntervalX(10),
      _scanIntervalY(10), _extraX(0), _extraY(0), _strengthParam(0.0), _selectedSlice(0), _minSignalToNoise(8.0),
      _energyPerRow(0.0), _beamEnergy(0.0), _energyReferenceRow(0.0), _energyDirection(1), _referenceCount(1),
      _referenceStrategy(0), _spreadMatch(1), _spreadConstant(0.0), _saturationLevel(65535)
{
}

namespace {

typedef AnalysisSettings P;
typedef SettingUse U;
typedef FrameSettings F;

// A double holds INT_MAX exactly, so a value that passes this limit also fits the int cast in
// applySetting.
const double intMax = INT_MAX;
/* Settings with this range accept any finite number. */
const double anyFinite = HUGE_VAL;

// Each row has exactly one non-null member pointer, and its type and owner decide where the value
// goes. An int member needs the integer flag set to true, as otherwise checkSetting would accept a
// fraction that the cast then cuts off. Rows for FrameSettings leave the first two pointers null
// and name their member after the use.
const Setting table[] = {
    {"ROI_ARRAY_SLICES", true, nullptr, nullptr, 1, MAX_SLICE_COUNT, false, 20,
     "number of slices the ROI is cut into, of both processors", U::Analysis, &F::slices},
    {"ROI_VERTICAL_SLICE", true, &P::_selectedSlice, nullptr, 0, MAX_SLICE_COUNT - 1, false, 0,
     "slice whose row profiles are published (below the slice count)", U::Plugin},
    {"ROI_SCAN_X", true, &P::_scanIntervalX, nullptr, 1, intMax, false, 10,
     "spacing of the columns sampled by the column scan, pixels", U::Analysis},
    {"ROI_SCAN_Y", true, &P::_scanIntervalY, nullptr, 1, intMax, false, 10,
     "spacing of the rows sampled by the row scan, pixels", U::Analysis},
    {"CHARGE", false, nullptr, nullptr, -anyFinite, anyFinite, false, 1.0,
     "bunch charge, pC (a current in kA is pC / fs); not above 0 computes no energies", U::Analysis, nullptr,
     &F::charge},
    {"STRENGTH_PARAM", false, nullptr, &P::_strengthParam, -anyFinite, anyFinite, true, 1.0,
     "strength parameter s, columns per micrometre of bunch: one column is (1/s) x 10/3 fs; "
     "the calibration divisor of the energies", U::Analysis},
    {"ROI_MAX_WINDOW", true, &P::_averageRegion, nullptr, 0, intMax, false, 1,
     "reach r of the seed-averaging square (side r + 1), pixels", U::Analysis},
    {"ROI_THRESHOLD", true, &P::_averagePercent, nullptr, 0, 100, false, 20,
     "segmentation threshold, percent of the beam intensity around the seed", U::Analysis},
    {"ROI_EXTRA_X", true, &P::_extraX, nullptr, 0, intMax, false, 0,
     "margin added left and right of the segmented region, pixels", U::Analysis},
    {"ROI_EXTRA_Y", true, &P::_extraY, nullptr, 0, intMax, false, 20,
     "margin added above and below the segmented region, pixels", U::Analysis},
    {"ROI_MAX_WIDTH", true, &P::_maxRoiW, nullptr, 1, 1024, false, 1024,
     "limit on the horizontal growth of the segmented region, pixels", U::Analysis},
    {"ROI_MAX_HEIGHT", true, &P::_maxRoiH, nullptr, 1, 1024, false, 1024,
     "limit on the vertical growth of the segmented region, pixels", U::Analysis},
    {"ROI_MIN_SNR", false, nullptr, &P::_minSignalToNoise, 0, 10000, false, 8.0,
     "signal-to-noise ratio the beam must reach around the seed; 0 switches the test off", U::Analysis},
    {"ENERGY_PER_ROW", false, nullptr, &P::_energyPerRow, -anyFinite, anyFinite, false, 0.0,
     "energy calibration, MeV per row, signed: > 0 when energy grows with the row number, < 0 when "
     "towards row 0; 0: uncalibrated, the moment and power outputs are in rows", U::Analysis},
    {"BEAM_ENERGY", false, nullptr, &P::_beamEnergy, 0, 1e6, false, 0.0,
     "beam energy at ENERGY_REFERENCE_ROW, MeV (0: energies relative to that row)", U::Analysis},
    {"ENERGY_REFERENCE_ROW", false, nullptr, &P::_energyReferenceRow, 0, 65535, false, 0.0,
     "frame row at which the beam energy is found", U::Analysis},
    {"ENERGY_DIRECTION", true, &P::_energyDirection, nullptr, -1, 1, true, 1,
     "without ENERGY_PER_ROW: 1 when energy grows with the row number, -1 when towards row 0", U::Analysis},
    {"REFERENCE_COUNT", true, &P::_referenceCount, nullptr, 1, MAX_REFERENCE_IMAGES, false, 1,
     "lasing-off frames one reference capture takes (1: a single-shot reference)", U::Plugin},
    {"REFERENCE_STRATEGY", true, &P::_referenceStrategy, nullptr, 0, 1, false, 0,
     "0: frames are compared with the average of the references, 1: with the one whose current "
     "profile matches best", U::Analysis},
    {"SPREAD_MATCH", true, &P::_spreadMatch, nullptr, 0, 1, false, 1,
     "1: the energy-spread method's constant is matched to the energy-loss method's pulse energy; "
     "0: it is SPREAD_CONSTANT", U::Analysis},
    {"SPREAD_CONSTANT", false, nullptr, &P::_spreadConstant, 0, 1e12, false, 0.0,
     "constant A of the energy-spread method, GW / (MeV^2 kA^(2/3)); 0: none", U::Analysis},
    {"SATURATION_LEVEL", true, &P::_saturationLevel, nullptr, 1, 65535, false, 65535,
     "raw pixel value at and above which a pixel counts as saturated: the camera's full scale "
     "(4095 for a 12-bit camera)", U::Analysis},
    {"PDX_MAX_AGE", false, nullptr, nullptr, 0, 3600, false, 2.0,
     "oldest beam-data packet a frame takes, by its time of reception, seconds; 0: no limit", U::Plugin, nullptr,
     &F::pdxMaxAge},
    {"IMAGE_PERIOD", false, nullptr, nullptr, 0, 3600, false, 0.1,
     "shortest time between two publications of the image waveforms, seconds; 0: every frame", U::Plugin,
     nullptr, &F::imagePeriod},
};

// Whole numbers are written in full, without an exponent, so that limits read naturally in
// messages: 65535 gives "65535". The bound of 1e18 keeps the cast within long long. Other values
// get 15 digits, which shows 0.1 as "0.1" and not with its binary rounding error.
std::string number(double value)
{
    char text[40];
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    if (value == std::floor(value) && std::fabs(value) < 1e18)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    else
        std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

} // namespace

// The caller gets the table itself, not a copy; count is set to its number of rows.
const Setting *settings(int &count)
{
    count = static_cast<int>(sizeof table / sizeof table[0]);
    return table;
}

// True for settings that affect the analysis and live in AnalysisSettings. ROI_ARRAY_SLICES and
// CHARGE are analysis settings too but are stored in FrameSettings, so they give false, as does a
// plugin setting such as REFERENCE_COUNT.
bool offlineSetting(const Setting &setting)
{
    return setting.use == SettingUse::Analysis && (setting.intField || setting.doubleField);
}

// The match is exact, including case. The pointer leads into the static table and stays valid; an
// unknown name gives null, which callers must test.
const Setting *findSetting(const std::string &name)
{
    for (const Setting &setting : table)
        if (name == setting.name)
            return &setting;
    return nullptr;
}

std::string checkSetting(const Setting &setting, double value, int sliceCount)
{
    const std::string head = std::string(setting.name) + " " + number(value) + " refused: ";
    // Unbounded settings need their own test: where HUGE_VAL is infinity, an infinite value would
    // pass an ordinary comparison with these limits.
    if (setting.min == -anyFinite && setting.max == anyFinite) {
        if (!std::isfinite(value) || (setting.zeroRefused && value == 0.0))
            return head + (setting.zeroRefused ? "accepted values are finite and not 0" : "accepted values are finite");
        return "";
    }
    double max = setting.max;
    std::string note;
    // The upper limit of the selected slice follows the current slice count instead of the table:
    // 20 slices allow 0 to 19. A count below 1 is treated as 1, leaving only slice 0.
    if (setting.intField == &P::_selectedSlice) {
        max = (sliceCount >= 1 ? sliceCount : 1) - 1;
        note = " (the slice count is " + number(sliceCount) + ")";
    }
    const bool integral = !setting.isInteger || value == std::floor(value);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused. For ENERGY_DIRECTION the three tests together leave just -1 and 1: 0.5 is not
    // integral and 0 is refused separately.
    if (!(value >= setting.min && value <= max) || !integral || (setting.zeroRefused && value == 0.0))
        return head + "accepted range is " + number(setting.min) + " ... " + number(max) +
               (setting.zeroRefused ? " without 0" : "") + note;
    return "";
}

std::string checkSetting(const std::string &name, double value, int sliceCount)
{
    const Setting *setting = findSetting(name);
    if (!setting)
        return name + " " + number(value) + " refused: no such setting";
    return checkSetting(*setting, value, sliceCount);
}

// Only rows with an AnalysisSettings member pass the filter, so the FrameSettings object merely
// satisfies applySetting's signature and is never written. The start values are not run through
// checkSetting, so a new row must bring a valid one.
void applyStartValues(AnalysisSettings &properties)
{
    FrameSettings unused;
    for (const Setting &setting : table)
        if (setting.intField || setting.doubleField)
            applySetting(setting, setting.startValue, properties, unused);
}

// The counterpart for the per-frame values; the two overloads together cover the whole table, and
// each leaves the other's object alone.
void applyStartValues(FrameSettings &frame)
{
    AnalysisSettings unused;
    for (const Setting &setting : table)
        if (setting.frameIntField || setting.frameDoubleField)
            applySetting(setting, setting.startValue, unused, frame);
}

// Writes through the first non-null pointer and leaves the rest of both objects unchanged. For int
// members the value must already have passed checkSetting: the cast drops a fraction (2.7 becomes
// 2) and is undefined for NaN or a value outside int.
void applySetting(const Setting &setting, double value, AnalysisSettings &properties, FrameSettings &frame)
{
    if (setting.intField)
        properties.*setting.intField = static_cast<int>(value);
    else if (setting.doubleField)
        properties.*setting.doubleField = value;
    else if (setting.frameIntField)
        frame.*setting.frameIntField = static_cast<int>(value);
    else if (setting.frameDoubleField)
        frame.*setting.frameDoubleField = value;
}

} // namespace soran
