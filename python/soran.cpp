// The Python module soran: the analysis engine on numpy arrays, as soran-analyze runs it on
// TIFF files. An Analyzer holds a frame processor and a reference processor, the settings
// (keywords derived from the settings table) and the background; reference() analyses a
// lasing-off image or set, analyse() a frame, each returning a Result with every field
// soran-analyze writes for that image, under the same names, with their units.
//
// Images come in as 2-D numpy arrays of uint16 and are read in place when C-contiguous (a
// view of the array's memory for the length of the call); other layouts are copied once.
// Results go out as numpy arrays that own the engine's vectors (moved, not copied).
// Every engine call is made with the GIL held: an Analyzer is used by one thread at a time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AnalysisRecord.h"
#include "AnalysisSettings.h"
#include "ImageProcessor.h"
#include "LasingReferenceFile.h"
#include "TiffUtil.h"

namespace py = pybind11;

namespace {

/* A numpy array that owns v's buffer (moved into a capsule, no copy). */
template <class T> py::array_t<T> arrayOf(std::vector<T> &&v)
{
    std::unique_ptr<std::vector<T>> owned(new std::vector<T>(std::move(v)));
    py::capsule free(owned.get(), [](void *p) { delete static_cast<std::vector<T> *>(p); });
    std::vector<T> *values = owned.release(); // the capsule's now
    return py::array_t<T>({static_cast<py::ssize_t>(values->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                          values->data(), free);
}

/* The keyword of a settings row: its parameter name in lower case. */
std::string keywordOf(const soran::Setting &setting)
{
    std::string k = setting.name;
    for (char &c : k)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

/* The engine's number of a numpy dtype's pixel type (Int8 ... Float64, by kind and
 * size); -1 for any other (float16, complex, objects): no type the engine has. */
int pixelTypeOf(const py::dtype &dtype)
{
    const char kind = dtype.kind();
    const size_t size = static_cast<size_t>(dtype.itemsize());
    if (kind == 'i')
        return size == 1 ? 0 : size == 2 ? 2 : size == 4 ? 4 : size == 8 ? 6 : -1;
    if (kind == 'u')
        return size == 1 ? 1 : size == 2 ? 3 : size == 4 ? 5 : size == 8 ? 7 : -1;
    if (kind == 'f')
        return size == 4 ? 8 : size == 8 ? 9 : -1;
    return -1;
}

/* A 2-D image of 16-bit unsigned pixels for the engine: a view of the array's memory
 * when it is C-contiguous uint16 (kept alive by `array`), else refused with the text the
 * engine gives for such a frame, or the reason a file of that size is refused under
 * limits. */
struct ImageIn {
    py::array array;
    soran::ImageView view;

    ImageIn(const py::handle &object, const soran::ImageLimits &limits, const char *what)
    {
        array = py::array::ensure(object);
        if (!array)
            throw py::value_error(std::string(what) + ": not an array");
        if (array.ndim() != 2)
            throw py::value_error(std::string(what) + ": an image has 2 dimensions (rows, columns), this array " +
                                  std::to_string(array.ndim()));
        const int type = pixelTypeOf(array.dtype());
        if (type != static_cast<int>(soran::PixelType::UInt16)) {
            soran::ImageView probe;
            probe.data = array.data();
            probe.dimensions = 2;
            probe.type = static_cast<soran::PixelType>(type);
            throw py::value_error(std::string(what) + ": Failed to process image, " +
                                  ImageProcessor::frameProblem(&probe));
        }
        if (!(array.flags() & py::array::c_style))
            array = py::array_t<epicsUInt16, py::array::c_style>::ensure(array);
        const size_t height = static_cast<size_t>(array.shape(0)), width = static_cast<size_t>(array.shape(1));
        const std::string refusal = TiffUtil::sizeRefusal(width, height, limits);
        if (!refusal.empty())
            throw py::value_error(std::string(what) + ": " + refusal);
        view = soran::ImageView::of(static_cast<const epicsUInt16 *>(array.data()), width, height);
    }
};

/* A result: every field soran-analyze writes for the image, by the same names, as
 * attributes and in fields(); the unit of each number in units (empty: no unit). */
struct Result {
    py::dict fields, units;
};

void put(Result &r, const char *name, py::object value, const std::string &unit = "")
{
    r.fields[name] = std::move(value);
    r.units[name] = unit;
}

Result resultOf(soran::AnalysisRecord &&a)
{
    Result r;
    const soran::RecordUnits u = soran::recordUnits(a.calibrated);
    const std::string energy = u.energy, power = u.power;
    put(r, "file", py::str(a.file));
    put(r, "reference", py::bool_(a.reference));
    put(r, "ok", py::bool_(a.ok));
    put(r, "roi_status", py::int_(a.roiStatus));
    put(r, "energy_profile_status", py::int_(a.energyProfileStatus));
    put(r, "energy_input_status", py::int_(a.energyInputStatus));
    put(r, "saturated_pixels", py::int_(a.saturated), "pixels");
    put(r, "signal_to_noise", py::float_(a.signalToNoise));
    put(r, "noise", py::float_(a.noise), "counts");
    py::dict roi;
    roi["top_left"] = py::make_tuple(a.topLeft.x, a.topLeft.y);
    roi["bottom_right"] = py::make_tuple(a.bottomRight.x, a.bottomRight.y);
    roi["width"] = a.width;
    roi["height"] = a.height;
    put(r, "roi", roi, "pixels");
    put(r, "slice_size", arrayOf(std::move(a.sliceSize)), "columns");
    put(r, "profile", arrayOf(std::move(a.profile)), "counts");
    put(r, "energy", arrayOf(std::move(a.energy)));
    put(r, "energy_center", arrayOf(std::move(a.center)));
    put(r, "energy_rms", arrayOf(std::move(a.rms)));
    put(r, "energy_center_diff", arrayOf(std::move(a.centerDiff)));
    put(r, "energy_profile", arrayOf(std::move(a.energyProfile)));
    put(r, "bunch_energy", py::float_(a.bunchEnergy));
    put(r, "roi_status_name", py::str(soran::roiStatusName(a.roiStatus)));
    put(r, "energy_profile_status_name", py::str(soran::energyProfileStatusName(a.energyProfileStatus)));
    put(r, "energy_input_status_name", py::str(soran::energyInputStatusName(a.energyInputStatus)));
    put(r, "lasing_status", py::int_(a.lasingStatus));
    put(r, "lasing_status_name", py::str(soran::lasingStatusName(a.lasingStatus)));
    put(r, "energy_unit", py::str(u.energy));
    put(r, "power_unit", py::str(u.power));
    put(r, "pulse_energy_unit", py::str(u.pulseEnergy));
    put(r, "slice_time_fs", arrayOf(std::move(a.time)), "fs");
    put(r, "slice_duration_fs", arrayOf(std::move(a.duration)), "fs");
    put(r, "centroid", arrayOf(std::move(a.centroid)), energy);
    put(r, "spread", arrayOf(std::move(a.spread)), energy);
    put(r, "centroid_rows", arrayOf(std::move(a.centroidRows)), "rows");
    put(r, "spread_rows", arrayOf(std::move(a.spreadRows)), "rows");
    put(r, "share", arrayOf(std::move(a.share)));
    put(r, "current_kA", arrayOf(std::move(a.current)), "kA");
    if (a.reference) {
        put(r, "reference_images", py::int_(a.images));
        put(r, "references_analysed", py::int_(a.analysed));
        put(r, "references_refused", py::int_(a.refused));
        put(r, "arrival_jitter_fs", py::float_(a.arrivalJitter), "fs");
        put(r, "centroid_jitter", arrayOf(std::move(a.centroidJitter)), energy);
    } else {
        put(r, "ref_centroid", arrayOf(std::move(a.refCentroid)), energy);
        put(r, "ref_spread", arrayOf(std::move(a.refSpread)), energy);
        put(r, "ref_current_kA", arrayOf(std::move(a.refCurrent)), "kA");
        put(r, "energy_loss", arrayOf(std::move(a.energyLoss)), energy);
        put(r, "loss_power", arrayOf(std::move(a.lossPower)), power);
        put(r, "spread_power", arrayOf(std::move(a.spreadPower)), power);
        put(r, "time_shift_fs", py::float_(a.shiftFs), "fs");
        put(r, "loss_pulse_energy", py::float_(a.lossPulse), u.pulseEnergy);
        put(r, "spread_pulse_energy", py::float_(a.spreadPulse), u.pulseEnergy);
        put(r, "fwhm_fs", py::float_(a.fwhm), "fs");
        put(r, "rms_duration_fs", py::float_(a.rmsDuration), "fs");
        put(r, "spread_constant", py::float_(a.spreadA), power + " / (" + energy + "^2 kA^(2/3))");
        put(r, "spread_matched", py::bool_(a.matched));
        put(r, "energy_ratio", py::float_(a.ratio));
        put(r, "correlation", py::float_(a.correlation));
        put(r, "reference_age", py::int_(a.age));
        put(r, "reference_distance_kA", py::float_(a.distance), "kA");
    }
    return r;
}

/*
 * The analysis of one stream of images, as soran-analyze makes it with one worker: the
 * settings start from the table's start values, the keywords set the rows that act in
 * the analysis (their names in lower case; `slices` for roi_array_slices), each checked
 * as the plugin checks a write.
 */
class Analyzer {
public:
    Analyzer(const py::handle &background, const py::kwargs &settings)
        : _background(background, TiffUtil::ANALYSIS_IMAGE, "background")
    {
        soran::applyStartValues(_settings);
        soran::applyStartValues(_frameSettings);
        for (auto item : settings) {
            const std::string key = py::str(item.first);
            const soran::Setting *row = rowOf(key);
            double value = 0;
            try {
                value = py::cast<double>(item.second);
            } catch (const py::cast_error &) {
                throw py::value_error(key + " refused: not a number");
            }
            const std::string refused = soran::checkSetting(*row, value, _frameSettings.slices);
            if (!refused.empty())
                throw py::value_error(refused);
            soran::applySetting(*row, value, _settings, _frameSettings);
        }
        for (ImageProcessor *p : {_frame.get(), _reference.get()}) {
            p->setProperties(&_settings);
            p->setROISlices(static_cast<unsigned short>(_frameSettings.slices));
        }
    }
    Analyzer(const Analyzer &) = delete;
    Analyzer &operator=(const Analyzer &) = delete;

    /* A lasing-off reference: one image, or a set (a list of images or a 3-D array,
     * newest first, as the pages of a reference-set file). */
    Result reference(const py::handle &images, const std::string &file)
    {
        std::vector<soran::ReferencePage> pages;
        auto add = [&](const py::handle &image) {
            ImageIn in(image, TiffUtil::ANALYSIS_IMAGE, "reference");
            soran::ReferencePage page;
            page.width = in.view.width;
            page.height = in.view.height;
            page.pixels.assign(in.view.pixels(), in.view.pixels() + page.width * page.height);
            pages.push_back(std::move(page));
        };
        py::array stack = py::array::ensure(images);
        if (stack && stack.ndim() == 3) {
            for (py::ssize_t k = 0; k < stack.shape(0); ++k)
                add(stack.attr("__getitem__")(k));
        } else if (py::isinstance<py::list>(images) || py::isinstance<py::tuple>(images)) {
            for (const py::handle &image : images)
                add(image);
        } else {
            add(images);
        }
        if (pages.size() > static_cast<size_t>(soran::MAX_REFERENCE_IMAGES))
            throw py::value_error("reference: " + std::to_string(pages.size()) + " images, at most " +
                                  std::to_string(soran::MAX_REFERENCE_IMAGES) + " are taken");
        std::string reason;
        if (!_reference->adoptReferenceSet(pages, reason))
            throw py::value_error("reference: " + reason);
        _reference->setCharge(_frameSettings.charge);
        const bool ok = _reference->processReference(&_background.view) && _reference->hasReference();
        return resultOf(soran::recordOf(file, true, ok, *_reference));
    }

    /* One frame, compared with the reference analysed last (if any). */
    Result analyse(const py::handle &frame, const std::string &file)
    {
        ImageIn in(frame, TiffUtil::ANY_IMAGE, "frame");
        _frame->setCharge(_frameSettings.charge);
        _frame->setEnableWaveforms(false);
        const bool ok =
            _frame->process(&in.view, _reference.get(), false, &_background.view) && _frame->energiesUpdated();
        return resultOf(soran::recordOf(file, false, ok, *_frame));
    }

    int slices() const { return _frameSettings.slices; }
    double charge() const { return _frameSettings.charge; }
    /* The value in force of every setting the keywords take. */
    py::dict settingsInForce() const
    {
        py::dict d;
        int count = 0;
        const soran::Setting *table = soran::settings(count);
        for (int i = 0; i < count; ++i) {
            const soran::Setting &s = table[i];
            if (s.use != soran::SettingUse::Analysis)
                continue;
            if (s.intField)
                d[py::str(keywordOf(s))] = _settings.*(s.intField);
            else if (s.doubleField)
                d[py::str(keywordOf(s))] = _settings.*(s.doubleField);
        }
        d["slices"] = _frameSettings.slices;
        d["charge"] = _frameSettings.charge;
        return d;
    }

private:
    static const soran::Setting *rowOf(const std::string &key)
    {
        std::string name = key == "slices" ? "ROI_ARRAY_SLICES" : key;
        for (char &c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const soran::Setting *row = soran::findSetting(name);
        if (!row || (key != keywordOf(*row) && key != "slices"))
            throw py::value_error(key + " refused: no such setting");
        if (row->use != soran::SettingUse::Analysis)
            throw py::value_error(key + " refused: " + row->name + " acts in the plugin alone, not in the analysis");
        return row;
    }

    ImageIn _background;
    soran::AnalysisSettings _settings;
    soran::FrameSettings _frameSettings;
    // Each processor weighs a few megabytes: on the heap, as in the plugin.
    std::unique_ptr<ImageProcessor> _frame{new ImageProcessor}, _reference{new ImageProcessor};
};

/* A 16-bit TIFF file as a 2-D uint16 array that owns the pixels read (no copy). */
py::array_t<epicsUInt16> readTiff(const std::string &path)
{
    std::unique_ptr<soran::Image> owned(new soran::Image);
    std::string reason;
    if (!TiffUtil::loadImageFromFile(path, owned.get(), reason))
        throw py::value_error(path + ": " + reason);
    py::capsule free(owned.get(), [](void *p) { delete static_cast<soran::Image *>(p); });
    soran::Image *image = owned.release(); // the capsule's now
    const py::ssize_t w = static_cast<py::ssize_t>(image->width), h = static_cast<py::ssize_t>(image->height);
    return py::array_t<epicsUInt16>({h, w}, {w * static_cast<py::ssize_t>(sizeof(epicsUInt16)),
                                             static_cast<py::ssize_t>(sizeof(epicsUInt16))},
                                    image->pixels(), free);
}

/* Writes a 2-D uint16 array to a TIFF file as the plugin writes its images (replacing an
 * existing file only once complete); ValueError with the reason when it cannot. */
void writeTiff(const std::string &path, const py::handle &image)
{
    ImageIn in(image, TiffUtil::ANY_IMAGE, "image");
    std::string reason;
    if (!TiffUtil::saveImageToFile(in.view, path, reason))
        throw py::value_error(path + ": " + reason);
}

/* Writes images (newest first) as a multi-page reference-set file, as the plugin saves
 * its reference set; ValueError with the reason when it cannot. */
void writeReferenceSet(const std::string &path, const py::list &images)
{
    std::vector<ImageIn> ins;
    std::vector<soran::ReferencePageView> pages;
    ins.reserve(images.size());
    for (const py::handle &image : images) {
        ins.emplace_back(image, TiffUtil::ANALYSIS_IMAGE, "reference");
        soran::ReferencePageView page;
        page.pixels = ins.back().view.pixels();
        page.width = ins.back().view.width;
        page.height = ins.back().view.height;
        pages.push_back(page);
    }
    std::string reason;
    if (!soran::writeReferenceFile(path, pages, reason))
        throw py::value_error(path + ": " + reason);
}

/* The pages of a reference-set file (newest first) as uint16 arrays; ValueError with the
 * reason when it cannot be read. */
py::list readReferenceSet(const std::string &path)
{
    std::vector<soran::ReferencePage> pages;
    std::string reason;
    if (!soran::readReferenceFile(path, static_cast<size_t>(soran::MAX_REFERENCE_IMAGES), pages, reason))
        throw py::value_error(path + ": " + reason);
    py::list out;
    for (soran::ReferencePage &page : pages) {
        const py::ssize_t w = static_cast<py::ssize_t>(page.width), h = static_cast<py::ssize_t>(page.height);
        out.append(arrayOf(std::move(page.pixels)).reshape({h, w}));
    }
    return out;
}

std::string settingsHelp()
{
    std::string text;
    int count = 0;
    const soran::Setting *table = soran::settings(count);
    for (int i = 0; i < count; ++i) {
        const soran::Setting &s = table[i];
        if (s.use != soran::SettingUse::Analysis)
            continue;
        char start[32];
        std::snprintf(start, sizeof start, "%.15g", s.startValue);
        text += "    " + (std::string(s.name) == "ROI_ARRAY_SLICES" ? std::string("slices") : keywordOf(s)) +
                " (start " + start + "): " + s.meaning + "\n";
    }
    return text;
}

} // namespace

PYBIND11_MODULE(soran, m)
{
    m.doc() = "The streaked-beam image analysis of the SORAN plugin on numpy arrays, as soran-analyze "
              "runs it on TIFF files.";
    py::class_<Result>(m, "Result", py::dynamic_attr(),
                       "Every field soran-analyze writes for one image, by the same names: as attributes, "
                       "in fields(), and with the unit of each number in units.")
        .def("fields", [](const Result &r) { return r.fields; }, "The fields by name (a new dict).")
        .def_property_readonly("units", [](const Result &r) { return r.units; },
                               "The unit of each field by name ('' for none; the energy and power units are "
                               "those of the calibration in force)")
        .def("__getattr__",
             [](const Result &r, const std::string &name) -> py::object {
                 if (!r.fields.contains(name))
                     throw py::attribute_error("Result has no field " + name);
                 return r.fields[py::str(name)];
             })
        .def("__dir__",
             [](const Result &r) {
                 py::list names;
                 for (auto item : r.fields)
                     names.append(item.first);
                 names.append("fields");
                 names.append("units");
                 return names;
             })
        .def("__repr__", [](const Result &r) {
            return "<soran.Result " + py::str(r.fields["file"]).cast<std::string>() + " ok=" +
                   (r.fields["ok"].cast<bool>() ? "True" : "False") + ">";
        });
    py::class_<Analyzer>(m, "Analyzer",
                         ("Analyzer(background, slices=20, **settings): a frame processor and a reference "
                          "processor analysing against the background (a 2-D uint16 array of at most 1024 x "
                          "1024). Keywords, checked as the plugin checks a write (ValueError with its text):\n" +
                          settingsHelp())
                             .c_str())
        .def(py::init<const py::handle &, const py::kwargs &>(), py::arg("background"))
        .def("reference", &Analyzer::reference, py::arg("images"), py::arg("file") = "",
             "Analyses a lasing-off reference: a 2-D uint16 array, or a set (list or 3-D array, newest "
             "first) of at most 32; frames analysed afterwards are compared with it. Returns its Result.")
        .def("analyse", &Analyzer::analyse, py::arg("frame"), py::arg("file") = "",
             "Analyses a frame (2-D uint16 array) against the background and the reference. Returns its "
             "Result; an unusable image raises ValueError.")
        .def_property_readonly("slices", &Analyzer::slices)
        .def_property_readonly("charge", &Analyzer::charge)
        .def_property_readonly("settings", &Analyzer::settingsInForce,
                               "The value in force of every setting the keywords take.");
    m.def("write_tiff", &writeTiff, py::arg("path"), py::arg("image"),
          "Writes a 2-D uint16 array as a 16-bit TIFF file; ValueError with the reason when it cannot.");
    m.def("write_reference_set", &writeReferenceSet, py::arg("path"), py::arg("images"),
          "Writes a list of 2-D uint16 arrays (newest first) as the plugin's multi-page reference-set file.");
    m.def("read_reference_set", &readReferenceSet, py::arg("path"),
          "Reads the pages of a reference-set file (newest first) as a list of 2-D uint16 arrays.");
    m.def("read_tiff", &readTiff, py::arg("path"),
          "Reads a 16-bit, one-sample TIFF file as a 2-D uint16 array (rows, columns); ValueError with the "
          "reason when it cannot.");
}
