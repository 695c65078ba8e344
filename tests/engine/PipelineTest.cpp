// The whole analysis of a frame, the reference image and its comparison.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "TestSupport.h"

namespace {

/* 200 x 200 frame: pedestal 100, block of 1100 at x 80..120 and rows y0..y1; background 100. */
struct Scene {
    Image frame = makeImage(200, 200, 100);
    Image background = makeImage(200, 200, 100);
    explicit Scene(size_t y0 = 60, size_t y1 = 100) { fillRect(*frame, 80, y0, 120, y1, 1100); }
};

TEST(Pipeline, WorkedFrame)
{
    Scene scene;
    Engine e;
    e.properties._strengthParam = 2.5;
    e->setCharge(3.0);
    LogLevels levels(Log::flagCrop, 4);
    StdoutCapture out;
    ASSERT_TRUE(e->process(scene.frame.get(), nullptr, false, scene.background.get()));
    auto lines = out.untimedLines();
    EXPECT_EQ(e->getROIStatus(), ROI_OK);
    // Sampled columns 80..120 tie and so do rows 60..100: the seed is (80, 60). Its square
    // x 79..80, y 59..60 averages (100 + 100 + 100 + 1100) / 4 = 350 over a background of
    // 100: threshold 125.
    EXPECT_TRUE(containsLine(lines, "INFO: Average intensity around seed is 350 background is 100, thres=125"));
    Point tl, br;
    e->getROIPoints(tl, br);
    EXPECT_EQ(tl.x, 80);
    EXPECT_EQ(tl.y, 60);
    EXPECT_EQ(br.x, 120);
    EXPECT_EQ(br.y, 100);
    int w = 0, h = 0;
    e->getROISize(w, h);
    EXPECT_EQ(w, 41);
    EXPECT_EQ(h, 41);
    // 41 columns in 20 slices: slice 0 has 3, the others 2; every subtracted pixel is 1000.
    const WaveformDouble &energy = e->getROIEnergy();
    for (int i = 0; i < 20; ++i) {
        const int size = i == 0 ? 3 : 2;
        ASSERT_EQ(e->getROISliceSize()[i], size);
        ASSERT_EQ(e->getROIProfile()[i], size * 1000 * 41);
        ASSERT_EQ(e->getROISliceProfile(i)[40], size * 1000);
        ASSERT_EQ(e->getROISliceProfile(i)[41], 0);
    }
    // A column lasts (1 / 2.5) x 10/3 = 4/3 fs. fudge = sum of slice total x slice time /
    // charge = sum of (41000 size) x (4/3 size) / 3 = 41000 x 4/9 x (3^2 + 19 x 2^2 = 85)
    // = 13940000 / 9 = 1548888.89.
    const double fudge = 13940000.0 / 9.0;
    EXPECT_NEAR(e->fudge(), fudge, fudge * 1e-14);
    // Slice energy = total / fudge = 41000 size x 9 / 13940000 = 9 size / 340: 27/340 for
    // slice 0 and 9/170 for the others. Every row of a slice holds 1000 size, so its row
    // energies are all 9 size / 13940 (27/13940 and 9/6970) over the 41 rows of the ROI:
    // the peak and the RMS are that.
    const struct {
        double energy, row;
    } expected[] = {{27.0 / 340.0, 27.0 / 13940.0}, {9.0 / 170.0, 9.0 / 6970.0}};
    double charge = 0;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const int size = i == 0 ? 3 : 2;
        const auto &x = expected[i == 0 ? 0 : 1];
        EXPECT_NEAR(energy[i], x.energy, 1e-15);
        EXPECT_NEAR(e->getROIEnergyCenter()[i], x.row, 1e-15);
        EXPECT_NEAR(e->getROIEnergyRMS()[i], x.row, 1e-15);
        charge += energy[i] * (size / 2.5 / 0.3);
    }
    EXPECT_NEAR(charge, 3.0, 1e-12);
    // Nothing to compare with: no comparison made.
    EXPECT_EQ(e->getEnergyProfileStatus(), EP_NOT_ANALYSED);
}

// A reference of the same beam squeezed into rows 70..90 (21 rows instead of 41): the
// same slice totals over fewer rows, so its peaks are 41/21 times the frame's.
TEST(Pipeline, ComparisonWithAReference)
{
    Scene scene, squeezed(70, 90);
    Engine frame, reference;
    frame.properties._strengthParam = reference.properties._strengthParam = 2.5;
    frame->setCharge(2.0);
    reference->setCharge(2.0);
    ASSERT_TRUE(reference->saveReference(squeezed.frame.get()));
    ASSERT_TRUE(reference->processReference(scene.background.get()));
    EXPECT_EQ(reference->getEnergyProfileStatus(), EP_NOT_ANALYSED);
    ASSERT_TRUE(frame->process(scene.frame.get(), reference.processor.get(), false, scene.background.get()));
    EXPECT_EQ(frame->getEnergyProfileStatus(), EP_OK);
    double bunch = 0;
    for (int i = 0; i < 20; ++i) {
        const double peak = frame->getROIEnergyCenter()[i];
        EXPECT_NEAR(reference->getROIEnergyCenter()[i], peak * 41.0 / 21.0, 1e-12);
        EXPECT_NEAR(frame->getROIEnergyCenterDifference()[i], peak * 20.0 / 21.0, 1e-12);
        EXPECT_NEAR(frame->getEnergyProfile()[i], 2.0 * peak * 20.0 / 21.0, 1e-12);
        bunch += 2.0 * peak * 20.0 / 21.0;
    }
    EXPECT_NEAR(frame->getBunchEnergy(), bunch, 1e-12);

    // The other way round, every difference is negative.
    Engine frame2, reference2;
    frame2.properties._strengthParam = reference2.properties._strengthParam = 2.5;
    ASSERT_TRUE(reference2->saveReference(scene.frame.get()));
    ASSERT_TRUE(reference2->processReference(scene.background.get()));
    ASSERT_TRUE(frame2->process(squeezed.frame.get(), reference2.processor.get(), false, scene.background.get()));
    EXPECT_EQ(frame2->getEnergyProfileStatus(), EP_INVALID_REFERENCE);
    EXPECT_EQ(frame2->getBunchEnergy(), 0.0);
}

// Without a background nothing is analysed, and the status says why.
TEST(Pipeline, NoBackgroundIsAnInvalidBackground)
{
    Scene scene;
    Engine e;
    e.properties._strengthParam = 1.0;
    ASSERT_TRUE(e->process(scene.frame.get(), nullptr, false, scene.background.get()));
    const WaveformDouble energy = e->getROIEnergy();
    Image other = makeImage(200, 200, 5);
    LogLevels levels(Log::flagBackground, 2);
    StdoutCapture out;
    EXPECT_FALSE(e->process(other.get(), nullptr, false, nullptr));
    EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Failed to process image, no background image"));
    EXPECT_EQ(e->getROIStatus(), ROI_INVALID_BACKGROUND);
    EXPECT_FALSE(e->energiesUpdated());
    EXPECT_EQ(e->getROIEnergy(), energy);
    int w = 0, h = 0;
    e->getROISize(w, h);
    EXPECT_EQ(w, 41);
}

TEST(Pipeline, FailedDetectionKeepsTheLastResults)
{
    Scene scene;
    Engine e;
    ASSERT_TRUE(e->process(scene.frame.get(), nullptr, false, scene.background.get()));
    const WaveformDouble energy = e->getROIEnergy();
    Image dark = makeImage(200, 200, 0);
    EXPECT_FALSE(e->process(dark.get(), nullptr, false, scene.background.get()));
    EXPECT_EQ(e->getROIStatus(), ROI_FAIL_CROP);
    EXPECT_EQ(e->getROIEnergy(), energy);
}

TEST(Pipeline, FreshReferenceGivesNoReference)
{
    Scene scene;
    Engine frame, reference;
    frame.properties._strengthParam = 1.0;
    // The store holds the 1024 x 1024 zero image: its column scan finds nothing.
    EXPECT_FALSE(reference->processReference(scene.background.get()));
    EXPECT_EQ(reference->getROIStatus(), ROI_FAIL_CROP);
    ASSERT_TRUE(frame->process(scene.frame.get(), reference.processor.get(), false, scene.background.get()));
    EXPECT_EQ(frame->getEnergyProfileStatus(), EP_NO_REFERENCE);
}

TEST(Pipeline, ReferenceStoreNotAnImage)
{
    Engine reference;
    reference->fullROIImage().dimensions = 1;
    Image background = makeImage(1024, 1024);
    LogLevels levels(Log::flagReference, 2);
    StdoutCapture out;
    EXPECT_FALSE(reference->processReference(background.get()));
    EXPECT_TRUE(containsLine(out.untimedLines(), "ERROR: Cannot process reference image - no image loaded from file."));
}

TEST(Pipeline, ReferenceCapture)
{
    Engine reference;
    Image first = makeImage(1024, 1024, 11);
    {
        StdoutCapture out;
        ASSERT_TRUE(reference->saveReference(first.get()));
        EXPECT_TRUE(containsLine(out.lines(), "Saving to _refArray"));
    }
    Image tooWide = makeImage(1280, 1024, 12);
    EXPECT_FALSE(reference->saveReference(tooWide.get()));
    // An image without pixels (no data behind a zero side) is refused too.
    for (size_t side : {0, 1}) {
        SCOPED_TRACE(side);
        soran::Image empty(side ? 0u : 16u, side ? 16u : 0u, soran::PixelType::UInt16, 0);
        EXPECT_FALSE(reference->saveReference(&empty));
    }
    EXPECT_EQ(reference->getROIArrayFull()->width, 1024u);
    EXPECT_EQ(pixels(*reference->getROIArrayFull())[5], 11);
}

// Pixels of another width than 16 bits are refused before any of them is read.
TEST(Pipeline, FramesThatAreNotSixteenBit)
{
    for (soran::PixelType type : {soran::PixelType::UInt8, soran::PixelType::Int8, soran::PixelType::Int32, soran::PixelType::UInt32, soran::PixelType::Float32, soran::PixelType::Float64}) {
        SCOPED_TRACE(static_cast<int>(type));
        Scene scene;
        // A buffer of the size the type needs, so nothing reads past it either way.
        soran::Image frame(200, 200, type, 200 * 200 * soran::bytesPerPixel(type));
        Engine e;
        LogLevels levels(Log::flagCrop, 2);
        StdoutCapture out;
        EXPECT_FALSE(e->process(&frame, nullptr, false, scene.background.get()));
        std::string expected = "ERROR: Failed to process image, pixels are not 16-bit unsigned (dataType=" +
                               std::to_string(static_cast<int>(type)) + ")";
        EXPECT_TRUE(containsLine(out.untimedLines(), expected));
        EXPECT_EQ(e->getROIStatus(), ROI_FAIL_CROP);
    }
}

// No image, or a buffer too small for the pixels its dimensions promise: nothing is read.
TEST(Pipeline, FramesWithoutPixels)
{
    Scene scene;
    Engine e;
    EXPECT_FALSE(e->process(nullptr, nullptr, false, scene.background.get()));
    EXPECT_EQ(e->getROIStatus(), ROI_FAIL_CROP);
    soran::ImageView empty = soran::ImageView::of(nullptr, 200, 200);
    EXPECT_FALSE(e->process(&empty, nullptr, false, scene.background.get()));
    EXPECT_EQ(e->getROIStatus(), ROI_FAIL_CROP);
    soran::Image shortBuffer(200, 200, soran::PixelType::UInt16, 200 * 100 * 2);
    LogLevels levels(Log::flagCrop, 2);
    StdoutCapture out;
    EXPECT_FALSE(e->process(&shortBuffer, nullptr, false, scene.background.get()));
    EXPECT_TRUE(containsLine(out.untimedLines(),
                             "ERROR: Failed to process image, 40000 bytes of data do not hold 200x200 16-bit pixels"));
    EXPECT_EQ(e->getROIStatus(), ROI_FAIL_CROP);
}

// An ROI taller than 512 rows cannot be sliced: the analysis ends there instead of
// running the energy steps past the 512-entry row vectors.
TEST(Pipeline, ROITallerThanTheRowProfiles)
{
    Image frame = makeImage(300, 800, 0);
    fillRect(*frame, 140, 100, 160, 700, 1000);
    Image background = makeImage(300, 800, 0);
    Engine e;
    e.properties._maxRoiH = 1000;
    e.properties._strengthParam = 1.0;
    Scene small;
    ASSERT_TRUE(e->process(small.frame.get(), nullptr, false, small.background.get()));
    const WaveformDouble energy = e->getROIEnergy();
    LogLevels levels(Log::flagSlice, 2);
    StdoutCapture out;
    EXPECT_FALSE(e->process(frame.get(), nullptr, false, background.get()));
    EXPECT_TRUE(containsLine(out.untimedLines(), " rows is beyond the 512 rows of the row profiles, slicing stopped there"));
    EXPECT_EQ(e->getROIStatus(), ROI_FAIL_SLICE);
    int w = 0, h = 0;
    e->getROISize(w, h);
    EXPECT_EQ(h, 601);
    EXPECT_EQ(e->getROIEnergy(), energy);
}

TEST(Pipeline, ROIImageIsBackgroundSubtracted)
{
    Scene scene;
    Engine e;
    e->setEnableWaveforms(1);
    ASSERT_TRUE(e->process(scene.frame.get(), nullptr, false, scene.background.get()));
    const soran::Image &roi = *e->getROIArray();
    ASSERT_EQ(roi.width, 41u);
    for (size_t i = 0; i < 41 * 41; ++i)
        ASSERT_EQ(pixels(roi)[i], 1000);
    const soran::Image &full = *e->getROIArrayFull();
    EXPECT_EQ(pixels(full)[60 * 1024 + 80], 1000);
    EXPECT_EQ(pixels(full)[60 * 1024 + 79], 0);
    EXPECT_EQ(pixels(full)[101 * 1024 + 80], 0);
}

} // namespace

namespace {

// Energies need a strength that is finite and not 0 and a charge that is finite and
// above 0: otherwise the frame is analysed but every energy output, the comparison
// outputs included, keeps the value of the last frame that computed them.
TEST(Pipeline, EnergiesNeedAStrengthAndACharge)
{
    const double nan = std::nan(""), inf = HUGE_VAL;
    struct Case {
        double strength, charge;
        EnergyInputStatus_t input;
        const char *message;
    } cases[] = {
        {0.0, 1.0, ENERGY_NO_STRENGTH, "WARN: Energies not computed, the strength parameter is 0"},
        {nan, 1.0, ENERGY_NO_STRENGTH, "WARN: Energies not computed, the strength parameter is nan"},
        {inf, 1.0, ENERGY_NO_STRENGTH, "WARN: Energies not computed, the strength parameter is inf"},
        {2.5, 0.0, ENERGY_NO_CHARGE, "WARN: Energies not computed, the charge is 0"},
        {2.5, -1.0, ENERGY_NO_CHARGE, "WARN: Energies not computed, the charge is -1"},
        {2.5, nan, ENERGY_NO_CHARGE, "WARN: Energies not computed, the charge is nan"},
        {2.5, inf, ENERGY_NO_CHARGE, "WARN: Energies not computed, the charge is inf"},
        // Finite and not 0, but 1 / s is not finite: neither is the energy scale.
        {1e-310, 1.0, ENERGY_NOT_FINITE,
         "WARN: Energies not computed, the strength 1e-310 and the charge 1 give an energy scale of inf"},
    };
    Scene scene, squeezed(70, 90);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Engine frame, reference;
        frame.properties._strengthParam = reference.properties._strengthParam = 2.5;
        ASSERT_TRUE(reference->saveReference(squeezed.frame.get()));
        ASSERT_TRUE(reference->processReference(scene.background.get()));
        ASSERT_TRUE(frame->process(scene.frame.get(), reference.processor.get(), false, scene.background.get()));
        EXPECT_TRUE(frame->energiesUpdated());
        EXPECT_EQ(frame->getEnergyInputStatus(), ENERGY_INPUT_OK);
        const WaveformDouble energy = frame->getROIEnergy(), center = frame->getROIEnergyCenter(),
                             rms = frame->getROIEnergyRMS(), diff = frame->getROIEnergyCenterDifference(),
                             profile = frame->getEnergyProfile(), rowEnergies = frame->getROISliceEnergyProfile(3);
        const double bunch = frame->getBunchEnergy();
        ASSERT_GT(bunch, 0.0);

        frame.properties._strengthParam = c.strength;
        frame->setCharge(c.charge);
        LogLevels levels(Log::flagEnergy, 3);
        StdoutCapture out;
        // Another beam: the profiles change, the energies must not.
        ASSERT_TRUE(frame->process(squeezed.frame.get(), reference.processor.get(), false, scene.background.get()));
        EXPECT_TRUE(containsLine(out.untimedLines(), c.message));
        EXPECT_EQ(frame->getROIStatus(), ROI_OK);
        EXPECT_FALSE(frame->energiesUpdated());
        EXPECT_EQ(frame->getEnergyInputStatus(), c.input);
        EXPECT_EQ(frame->getROIProfile()[1], 2 * 1000 * 21);
        EXPECT_EQ(frame->getROIEnergy(), energy);
        EXPECT_EQ(frame->getROIEnergyCenter(), center);
        EXPECT_EQ(frame->getROIEnergyRMS(), rms);
        EXPECT_EQ(frame->getROIEnergyCenterDifference(), diff);
        EXPECT_EQ(frame->getEnergyProfile(), profile);
        EXPECT_EQ(frame->getROISliceEnergyProfile(3), rowEnergies);
        EXPECT_EQ(frame->getBunchEnergy(), bunch);
        // No energies, so nothing compared: the status says so and keeps no earlier OK.
        EXPECT_EQ(frame->getEnergyProfileStatus(), EP_NOT_ANALYSED);
    }
}

// Saturated pixels (65535) in the ROI are counted during the cut-out; those outside it
// are not.
TEST(Pipeline, SaturatedPixelsInTheROIAreCounted)
{
    Scene scene;
    Engine e;
    EXPECT_EQ(e->getSaturatedPixels(), 0u);
    ASSERT_TRUE(e->process(scene.frame.get(), nullptr, false, scene.background.get()));
    EXPECT_EQ(e->getSaturatedPixels(), 0u);
    // 7 x 3 saturated pixels inside the block (an odd width, across the copy's blocks of
    // 8), one more inside and one outside the ROI, all off the sampled lines (every 10th
    // column and row) so that the scans find the block as before.
    fillRect(*scene.frame, 101, 81, 107, 83, 65535);
    at(*scene.frame, 119, 99) = 65535;
    at(*scene.frame, 11, 11) = 65535;
    at(*scene.frame, 108, 81) = 65534;
    ASSERT_TRUE(e->process(scene.frame.get(), nullptr, false, scene.background.get()));
    EXPECT_EQ(e->getSaturatedPixels(), 7u * 3u + 1u);
    EXPECT_TRUE(e->saturationOfROI());

    // A camera whose full scale is lower: the raw pixel at 65534 counts too (the raw
    // pixels, before the background of 100 is subtracted).
    e.properties._saturationLevel = 65534;
    ASSERT_TRUE(e->process(scene.frame.get(), nullptr, false, scene.background.get()));
    EXPECT_EQ(e->getSaturatedPixels(), 7u * 3u + 2u);

    // An analysis that fails before the cut-out counts the whole frame: the background
    // of another size makes it fail at once, with every saturated pixel counted.
    Image small = makeImage(100, 100, 100);
    EXPECT_FALSE(e->process(scene.frame.get(), nullptr, false, small.get()));
    EXPECT_EQ(e->getROIStatus(), ROI_INVALID_BACKGROUND);
    EXPECT_FALSE(e->saturationOfROI());
    EXPECT_EQ(e->getSaturatedPixels(), 7u * 3u + 3u);
}

// A reference analysis holds only for the image, background and slice count it was made
// with: frames report EP_NO_REFERENCE until the reference is analysed again.
TEST(Pipeline, ReferenceAnalysisHoldsUntilItsInputsChange)
{
    Scene scene, squeezed(70, 90);
    struct Case {
        const char *name;
        std::function<void(TestProcessor &reference)> change;
    } cases[] = {
        {"slice count", [](TestProcessor &r) { r.setROISlices(10); }},
        {"capture", [&](TestProcessor &r) { r.saveReference(squeezed.frame.get()); }},
        {"background", [](TestProcessor &r) { r.invalidateReference(); }},
        {"failed analysis", [&](TestProcessor &r) {
             Image dark = makeImage(200, 200, 0);
             r.saveReference(dark.get());
             r.processReference(scene.background.get());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine frame, reference;
        frame.properties._strengthParam = reference.properties._strengthParam = 2.5;
        EXPECT_FALSE(reference->hasReference());
        ASSERT_TRUE(reference->saveReference(squeezed.frame.get()));
        EXPECT_FALSE(reference->hasReference());
        ASSERT_TRUE(reference->processReference(scene.background.get()));
        EXPECT_TRUE(reference->hasReference());
        ASSERT_TRUE(frame->process(scene.frame.get(), reference.processor.get(), false, scene.background.get()));
        EXPECT_EQ(frame->getEnergyProfileStatus(), EP_OK);
        const double bunch = frame->getBunchEnergy();

        c.change(*reference);
        EXPECT_FALSE(reference->hasReference());
        // Both processors cut their ROIs into as many slices.
        frame->setROISlices(reference->getROISlices());
        ASSERT_TRUE(frame->process(scene.frame.get(), reference.processor.get(), false, scene.background.get()));
        EXPECT_EQ(frame->getEnergyProfileStatus(), EP_NO_REFERENCE);
        EXPECT_EQ(frame->getBunchEnergy(), bunch);
    }
    // A refused capture and a failed load keep the store, and so its analysis.
    Engine reference;
    reference.properties._strengthParam = 2.5;
    ASSERT_TRUE(reference->saveReference(squeezed.frame.get()));
    ASSERT_TRUE(reference->processReference(scene.background.get()));
    Image tooWide = makeImage(1280, 1024, 12);
    EXPECT_FALSE(reference->saveReference(tooWide.get()));
    EXPECT_FALSE(reference->loadReference(std::string("/nonexistent/reference.tif")));
    reference->setROISlices(20);
    EXPECT_TRUE(reference->hasReference());
}

} // namespace
