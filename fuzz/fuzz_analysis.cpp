/*
 * The analysis on arbitrary small images, backgrounds and tuning values: a frame
 * processor and a reference processor share one tuning record, as in the plugin, and
 * an input is a sequence of operations (one byte each, taken modulo 10):
 *
 *   0 tuning record: every field, in declaration order (eight i32, f64 strength, i32
 *     selected slice) - any value, negative ones included;
 *   1 slice count: u16 modulo 1100, set on both processors (0 and counts above 512
 *     are refused and keep the count);
 *   2 frame: an image (FuzzSupport.h, readImageShape; at most 64 x 64 pixels);
 *   3 background: an image, or none;
 *   4 process the frame against the background, compared with the reference;
 *   5 the frame becomes the reference (saveReference);
 *   6 processReference against the background;
 *   7 charge: f64, on both processors;
 *   8 waveforms enabled: i32;
 *   9 read every result with slice number u16.
 * At most 64 operations, 2 slice counts and 8 analyses (4 and 6) an input. A new slice
 * count fills 512 row entries a slice in both processors, and the reset fills them
 * again: most of the time of the inputs that change it. Only one input in 8, chosen by a
 * hash of the whole input (so that a saved input does alone what it did in the run),
 * sets the counts it reads; the others read the same bytes and keep 20 slices.
 *
 * The processors are made once, on the first input, and kept (a new pair allocates and
 * clears their 1024 x 1024 images, which took most of the time of an input). Every
 * input starts from the same state, so that a saved input fails alone as it failed in
 * the run: before it, the tuning record gets its defaults again, both processors the
 * slice count 20 (set again only when an input changed it), the charge 1, waveforms on, no reference capture and no reference
 * analysis, and both stores a blank 64 x 64 reference (a set of one); the frame and
 * the background are none. What the processors' interfaces cannot reset stays from the
 * inputs before: the results of the last analysis (ROI, profiles, energies, statuses,
 * moments; an input reads them before its first analysis only through operation 9,
 * whose checks hold for any of them) and the contents of their scratch buffers. A
 * finding that does not fail alone depends on those; SORAN_FUZZ_FRESH=1 makes a new
 * pair for every input (slow, as before) to tell.
 *
 * Checked: no sanitizer report; status codes in range; every per-slice result has
 * one entry per slice; a successful analysis has an ROI inside the frame.
 */
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "ImageProcessor.h"
#include "AnalysisSettings.h"

namespace {

/* Made once (SORAN_FUZZ_FRESH: for every input) and reset before every input. */
struct State {
    State()
    {
        processor.setProperties(&properties);
        reference.setProperties(&properties);
        blank.reset(fuzz::makeImage(fuzz::MAX_IMAGE_SIDE, fuzz::MAX_IMAGE_SIDE, soran::PixelType::UInt16, {}));
    }
    /* The state every input starts from. */
    void reset()
    {
        properties = pristine;
        for (ImageProcessor *p : {&processor, &reference}) {
            // A new count fills every slice's 512-entry row profiles (most of an
            // input's time when done on every input): set only when it differs.
            if (p->getROISlices() != 20)
                p->setROISlices(20);
            p->setCharge(1.0);
            p->setEnableWaveforms(1);
            p->setLasingAnalysis(true);
            if (!p->saveReference(blank.get())) // also ends a capture: a set of one
                fuzz::fail("cannot store the blank reference");
            p->invalidateReference();
        }
        frame.reset();
        background.reset();
        processorOk = referenceOk = false;
    }
    const soran::AnalysisSettings pristine;
    soran::AnalysisSettings properties;
    std::unique_ptr<soran::Image> blank;
    ImageProcessor processor;
    ImageProcessor reference;
    std::unique_ptr<soran::Image> frame;
    std::unique_ptr<soran::Image> background;
    bool processorOk = false;
    bool referenceOk = false;
};

/* Reads every element of a result (AddressSanitizer checks each access). */
template <class V> double touch(const V &v)
{
    double sum = 0;
    for (auto x : v)
        sum += static_cast<double>(x);
    return sum;
}

/* analysed: the processor's last analysis succeeded (a failed one may leave ROI_OK
 * and an ROI size the cut-out refused). */
void checkResults(ImageProcessor &p, unsigned short slice, bool analysed)
{
    const size_t slices = p.getROISlices();
    FUZZ_CHECK(slices > 0, "slice count");
    FUZZ_CHECK(static_cast<unsigned>(p.getROIStatus()) < ROI_STATUS_COUNT, "ROI status in range");
    FUZZ_CHECK(static_cast<unsigned>(p.getEnergyProfileStatus()) < EP_STATUS_COUNT, "profile status in range");
    FUZZ_CHECK(p.getROIProfile().size() == slices, "ROI profile per slice");
    FUZZ_CHECK(p.getROISliceSize().size() == slices, "slice sizes per slice");
    FUZZ_CHECK(p.getROIEnergy().size() == slices, "energy per slice");
    FUZZ_CHECK(p.getROIEnergyCenter().size() == slices, "energy centre per slice");
    FUZZ_CHECK(p.getROIEnergyCenterDifference().size() == slices, "difference per slice");
    FUZZ_CHECK(p.getROIEnergyRMS().size() == slices, "RMS per slice");
    FUZZ_CHECK(p.getEnergyProfile().size() == slices, "energy profile per slice");
    volatile double sink = 0;
    sink = sink + touch(p.getROIProfile()) + touch(p.getROISliceSize()) + touch(p.getROIEnergy()) +
           touch(p.getROIEnergyCenter()) + touch(p.getROIEnergyCenterDifference()) + touch(p.getROIEnergyRMS()) +
           touch(p.getEnergyProfile()) + touch(p.getROISliceProfile(slice)) +
           touch(p.getROISliceEnergyProfile(slice)) + p.getBunchEnergy();
    int w = 0, h = 0;
    p.getROISize(w, h);
    const soran::Image *roi = p.getROIArray();
    if (analysed && roi && roi->dimensions == 2 && roi->data) {
        // The cut-out of the last analysis: w x h pixels, row after row.
        FUZZ_CHECK(roi->bytes >= static_cast<size_t>(w) * h * 2,
                   "ROI image of " + std::to_string(roi->width) + "x" + std::to_string(roi->height) +
                       ", " + std::to_string(roi->bytes) + " bytes, holds the " + std::to_string(w) + "x" +
                       std::to_string(h) + " ROI");
        const epicsUInt16 *px = static_cast<const epicsUInt16 *>(roi->data);
        sink = sink + px[0] + px[static_cast<size_t>(w) * h - 1];
    }
}

void checkAnalysed(ImageProcessor &p, const soran::ImageView *image)
{
    int w = 0, h = 0;
    p.getROISize(w, h);
    Point tl, br;
    p.getROIPoints(tl, br);
    const long W = static_cast<long>(image->width), H = static_cast<long>(image->height);
    const std::string where = "ROI " + std::to_string(tl.x) + "," + std::to_string(tl.y) + " .. " +
                              std::to_string(br.x) + "," + std::to_string(br.y) + " size " + std::to_string(w) +
                              "x" + std::to_string(h) + " in " + std::to_string(W) + "x" + std::to_string(H);
    FUZZ_CHECK(p.getROIStatus() == ROI_OK, where);
    FUZZ_CHECK(w > 0 && h > 0 && w <= W && h <= H && w <= MAX_ROI_W && h <= MAX_ROI_H, where);
    FUZZ_CHECK(tl.x >= 0 && tl.y >= 0 && tl.x <= br.x && tl.y <= br.y && br.x < W && br.y < H, where);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool freshEach = std::getenv("SORAN_FUZZ_FRESH") != nullptr;
    static State *kept = nullptr;
    std::unique_ptr<State> fresh(freshEach ? new State : nullptr);
    if (!freshEach && !kept)
        kept = new State;
    State &s = freshEach ? *fresh : *kept;
    s.reset();
    fuzz::Reader in(data, size);

    int analyses = 0, counts = 0;
    const bool maySlice = fuzz::hashOf(data, size) % 8 == 0;
    for (int step = 0; step < 64 && !in.done(); ++step) {
        switch (in.u8() % 10) {
        case 0: {
            soran::AnalysisSettings &p = s.properties;
            p._maxRoiW = in.i32();
            p._maxRoiH = in.i32();
            p._averageRegion = in.i32();
            p._averagePercent = in.i32();
            p._scanIntervalX = in.i32();
            p._scanIntervalY = in.i32();
            p._extraX = in.i32();
            p._extraY = in.i32();
            p._strengthParam = in.f64();
            p._selectedSlice = in.i32();
            break;
        }
        case 1: {
            // Counts up to 1099, on both sides of the 1 ... 512 the processors accept (they refuse the
            // others and keep their count).
            const unsigned short slices = static_cast<unsigned short>(in.u16() % 1100);
            if (!maySlice || ++counts > 2)
                break;
            s.processor.setROISlices(slices);
            s.reference.setROISlices(slices);
            break;
        }
        case 2:
            s.frame.reset(fuzz::makeArray(fuzz::readImageShape(in)));
            break;
        case 3:
            s.background.reset(fuzz::makeArray(fuzz::readImageShape(in)));
            break;
        case 4:
            if (s.frame && ++analyses <= 8) {
                const bool ok = s.processor.process(s.frame.get(), &s.reference, false, s.background.get());
                if (ok)
                    checkAnalysed(s.processor, s.frame.get());
                s.processorOk = ok;
                checkResults(s.processor, static_cast<unsigned short>(s.properties._selectedSlice), ok);
            }
            break;
        case 5:
            if (s.frame)
                s.reference.saveReference(s.frame.get());
            break;
        case 6: {
            if (++analyses > 8)
                break;
            const soran::Image *stored = s.reference.getROIArrayFull();
            const bool ok = s.reference.processReference(s.background.get());
            if (ok)
                checkAnalysed(s.reference, stored);
            s.referenceOk = ok;
            checkResults(s.reference, static_cast<unsigned short>(s.properties._selectedSlice), ok);
            break;
        }
        case 7: {
            const double charge = in.f64();
            s.processor.setCharge(charge);
            s.reference.setCharge(charge);
            break;
        }
        case 8: {
            const int enable = in.i32();
            s.processor.setEnableWaveforms(enable);
            s.reference.setEnableWaveforms(enable);
            break;
        }
        case 9: {
            const unsigned short slice = in.u16();
            checkResults(s.processor, slice, s.processorOk);
            checkResults(s.reference, slice, s.referenceOk);
            break;
        }
        }
    }
    // What the input made goes with it: libFuzzer takes an input that leaves more
    // allocations than it found for a leak and runs it again under the leak checker.
    s.frame.reset();
    s.background.reset();
    return 0;
}
