/* Delivery of images to 16-bit integer array clients, and of the waveforms. */
#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

class Publication : public PluginHarness {
protected:
    TempDir _dir;
};

TEST_F(Publication, WithoutClientsTheSizeParametersGetNoValue)
{
    storeDarkBackground();
    publish(standardBand());
    const char *const sizes[] = {SORAN_BackgroundSize0String, SORAN_BackgroundSize1String,
                                 SORAN_ReferenceSize0String,  SORAN_ReferenceSize1String,
                                 SORAN_RefROISize0String,     SORAN_RefROISize1String};
    for (const char *name : sizes) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(hasIntValue(name));
    }
}

TEST_F(Publication, BeforeAnyChangeNoImageIsDeliveredAndNoSizeWritten)
{
    // The stores exist from construction (the reference store as 1024 x 1024 zeros),
    // but nothing has changed them: frames analysed, failed and not analysed deliver
    // none of them.
    const char *const images[] = {SORAN_ReferenceArrayDataString, SORAN_RefROIArrayDataString,
                                  SORAN_BackgroundArrayDataString, SORAN_RoiArrayDataString,
                                  SORAN_RoiArrayDataFullString};
    std::vector<ArrayLog<epicsInt16> *> logs;
    for (const char *name : images)
        logs.push_back(&watchInt16(name));
    publish(standardBand()); // analysed, no background: failed
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 0));
    publish(standardBand()); // not analysed
    for (ArrayLog<epicsInt16> *log : logs) {
        SCOPED_TRACE(log->name);
        EXPECT_EQ(0u, log->size());
    }
    for (const char *name : {SORAN_ReferenceSize0String, SORAN_RefROISize0String, SORAN_BackgroundSize0String}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(hasIntValue(name));
    }
}

/* A change of a stored image, and what its clients then receive. */
struct StoredImageCase {
    const char *what;
    const char *image; /* the reason of its clients */
    enum Change { captureBackground, readBackground, captureReference, readReference, analyseReference } change;
    const char *size0, *size1; /* its size parameters */
    epicsInt32 width, height;
};

void PrintTo(const StoredImageCase &c, std::ostream *os)
{
    *os << c.what;
}

/* The background a pattern of 160 x 120 (faint: frames of the band on it are still
 * analysed); the reference the standard band, its ROI the band with the start
 * tuning's margins. */
const StoredImageCase storedImageCases[] = {
    {"background captured", SORAN_BackgroundArrayDataString, StoredImageCase::captureBackground,
     SORAN_BackgroundSize0String, SORAN_BackgroundSize1String, 160, 120},
    {"background read from a file", SORAN_BackgroundArrayDataString, StoredImageCase::readBackground,
     SORAN_BackgroundSize0String, SORAN_BackgroundSize1String, 160, 120},
    {"reference captured", SORAN_ReferenceArrayDataString, StoredImageCase::captureReference,
     SORAN_ReferenceSize0String, SORAN_ReferenceSize1String, 160, 120},
    {"reference read from a file", SORAN_ReferenceArrayDataString, StoredImageCase::readReference,
     SORAN_ReferenceSize0String, SORAN_ReferenceSize1String, 160, 120},
    {"reference analysed", SORAN_RefROIArrayDataString, StoredImageCase::analyseReference, SORAN_RefROISize0String,
     SORAN_RefROISize1String, BAND_W, START_ROI_H},
};

class StoredImages : public Publication, public ::testing::WithParamInterface<StoredImageCase> {
protected:
    /* Analysed frames of the band: they change the ROI images, never this one. */
    void framesBetween(int n)
    {
        for (int i = 0; i < n; ++i)
            publish(standardBand());
        EXPECT_EQ(0, intValue(SORAN_RoiStatusString)) << "the frames between are analysed";
    }
};

/* A faint pattern that tells its pixels apart from a flat image's: 0 ... 12 repeated. */
Image patternImage()
{
    Image image = flatImage(160, 120, 0);
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = static_cast<epicsUInt16>(i % 13);
    return image;
}

TEST_P(StoredImages, AreDeliveredOnTheFrameThatChangedThemAndNotOnTheFramesBetween)
{
    const StoredImageCase &c = GetParam();
    const Image band = standardBand();
    // Analysed frames (a dark background stored) and, for its analysis, a reference.
    storeDarkBackground();
    if (c.change == StoredImageCase::analyseReference) {
        ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
        publish(band);
    }
    ArrayLog<epicsInt16> &log = watchInt16(c.image);
    framesBetween(2);
    EXPECT_EQ(0u, log.size());

    Image expected = band;
    switch (c.change) {
    case StoredImageCase::captureBackground:
        ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveBackgroundString, 1));
        expected = patternImage();
        publish(expected);
        break;
    case StoredImageCase::readBackground:
        expected = patternImage();
        ASSERT_TRUE(writeTiff16(_dir.file("bg.tif"), expected));
        ASSERT_EQ(asynSuccess, writeFile(SORAN_BackgroundLoadFileNameString, _dir.file("bg.tif")));
        EXPECT_EQ(0u, log.size()) << "a file read is delivered with the next frame";
        publish(band);
        break;
    case StoredImageCase::captureReference:
        ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
        publish(band);
        break;
    case StoredImageCase::readReference:
        ASSERT_TRUE(writeTiff16(_dir.file("ref.tif"), band));
        ASSERT_EQ(asynSuccess, writeFile(SORAN_ReferenceLoadFileNameString, _dir.file("ref.tif")));
        EXPECT_EQ(0u, log.size()) << "a file read is delivered with the next frame";
        publish(band);
        break;
    case StoredImageCase::analyseReference:
        ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
        publish(flatImage(160, 120, 0));
        ASSERT_EQ(0, intValue(SORAN_RefROIStatusString));
        break;
    }
    ASSERT_EQ(1u, log.size());
    const ArrayLog<epicsInt16>::Delivery d = log.last();
    EXPECT_EQ(lastStamp().secPastEpoch, d.stamp.secPastEpoch);
    EXPECT_EQ(lastStamp().nsec, d.stamp.nsec);
    ASSERT_EQ(static_cast<size_t>(c.width * c.height), d.count);
    EXPECT_EQ(c.width, intValue(c.size0));
    EXPECT_EQ(c.height, intValue(c.size1));
    if (c.change == StoredImageCase::analyseReference) {
        // The band's ROI with 20 rows of margin: row 20 is the band's first.
        EXPECT_EQ(0, d.data[0]);
        EXPECT_EQ(1000, d.data[20 * BAND_W]);
        EXPECT_EQ(2000, d.data[(60 - START_ROI_TOP) * BAND_W]);
    } else {
        EXPECT_EQ(std::vector<epicsInt16>(expected.pixels.begin(), expected.pixels.end()), d.data);
    }

    // Unchanged, it is not delivered again.
    framesBetween(2);
    EXPECT_EQ(1u, log.size());
}

INSTANTIATE_TEST_SUITE_P(Changes, StoredImages, ::testing::ValuesIn(storedImageCases));

TEST_F(Publication, AClientThatRegistersAfterAChangeGetsTheImageAtItsNextChange)
{
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_ImagePeriodString, 0.0));
    storeDarkBackground();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(standardBand());
    // Registered now: the background and reference taken before come at their next change.
    ArrayLog<epicsInt16> &background = watchInt16(SORAN_BackgroundArrayDataString);
    ArrayLog<epicsInt16> &reference = watchInt16(SORAN_ReferenceArrayDataString);
    publish(standardBand());
    EXPECT_EQ(0u, background.size());
    EXPECT_EQ(0u, reference.size());
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(flatImage(160, 120, 5));
    EXPECT_EQ(0u, background.size());
    ASSERT_EQ(1u, reference.size());
    EXPECT_EQ(std::vector<epicsInt16>(160 * 120, 5), reference.last().data);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveBackgroundString, 1));
    publish(flatImage(160, 120, 3));
    ASSERT_EQ(1u, background.size());
    EXPECT_EQ(std::vector<epicsInt16>(160 * 120, 3), background.last().data);
    EXPECT_EQ(1u, reference.size());
}

/* A frame, and whether it changes the frame processor's ROI images. */
struct RoiImageCase {
    const char *what;
    epicsInt32 waveforms;
    epicsInt32 autoROI;
    bool beam;          /* the band, else a dark frame (no beam: the analysis fails) */
    bool delivered;
};

void PrintTo(const RoiImageCase &c, std::ostream *os)
{
    *os << c.what;
}

const RoiImageCase roiImageCases[] = {
    {"analysed with waveforms", 1, 1, true, true},
    {"analysed without waveforms", 0, 1, true, false},
    {"analysis failed (no beam)", 1, 1, false, false},
    {"not analysed", 1, 0, true, false},
};

class RoiImages : public Publication, public ::testing::WithParamInterface<RoiImageCase> {};

TEST_P(RoiImages, AreDeliveredOnlyByASuccessfulAnalysisWhileWaveformsAreOn)
{
    const RoiImageCase &c = GetParam();
    storeDarkBackground();
    ArrayLog<epicsInt16> &roi = watchInt16(SORAN_RoiArrayDataString);
    ArrayLog<epicsInt16> &full = watchInt16(SORAN_RoiArrayDataFullString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, c.waveforms));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, c.autoROI));
    publish(c.beam ? standardBand() : flatImage(160, 120, 0));
    EXPECT_EQ(c.delivered ? 1u : 0u, roi.size());
    EXPECT_EQ(c.delivered ? 1u : 0u, full.size());
    if (!c.delivered)
        return;
    // The band with 20 rows of margin, and the frame-sized image that holds it in place.
    EXPECT_EQ(static_cast<size_t>(BAND_W * START_ROI_H), roi.last().count);
    ASSERT_EQ(1024u * 1024u, full.last().count);
    EXPECT_EQ(2000, full.last().data[60 * 1024 + 80]);
    EXPECT_EQ(lastStamp().nsec, roi.last().stamp.nsec);
    EXPECT_EQ(lastStamp().nsec, full.last().stamp.nsec);
}

INSTANTIATE_TEST_SUITE_P(Frames, RoiImages, ::testing::ValuesIn(roiImageCases));

TEST_F(Publication, TwoClientsOfOneImageGetTheSamePointerAndCountInListOrder)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    storeDarkBackground();
    ArrayLog<epicsInt16> &first = watchInt16(SORAN_RoiArrayDataString);
    ArrayLog<epicsInt16> &second = watchInt16(SORAN_RoiArrayDataString);
    clearDeliveryOrder();
    publish(standardBand());
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ(first.last().pointer, second.last().pointer);
    // The band with the start tuning's margins of 20 rows.
    EXPECT_EQ(static_cast<size_t>(BAND_W * START_ROI_H), first.last().count);
    EXPECT_EQ(first.last().count, second.last().count);
    // The interrupt list keeps the order of registration.
    first.name = "first";
    second.name = "second";
    clearDeliveryOrder();
    publish(standardBand());
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), deliveryOrder());
}

TEST_F(Publication, EveryImageCarriesTheTimeStampOfTheFrameThatChangedIt)
{
    struct Step {
        epicsTimeStamp stamp;
        const char *command; /* written before the frame, or null */
        std::vector<const char *> images; /* delivered by the frame */
    };
    const std::vector<Step> steps = {
        {{777, 131072 + 3}, SORAN_SaveBackgroundString, {SORAN_BackgroundArrayDataString}},
        {{778, 999999999}, SORAN_SaveReferenceString, {SORAN_ReferenceArrayDataString}},
        {{779, 5}, SORAN_ProcessReferenceString, {SORAN_RefROIArrayDataString}},
        {{780, 131071}, nullptr, {SORAN_RoiArrayDataString, SORAN_RoiArrayDataFullString}},
    };
    const char *const images[] = {SORAN_BackgroundArrayDataString, SORAN_ReferenceArrayDataString,
                                  SORAN_RefROIArrayDataString, SORAN_RoiArrayDataString,
                                  SORAN_RoiArrayDataFullString};
    std::map<std::string, ArrayLog<epicsInt16> *> logs;
    for (const char *name : images)
        logs[name] = &watchInt16(name);
    std::map<std::string, epicsTimeStamp> stampOf;
    for (const Step &step : steps) {
        if (step.command) {
            ASSERT_EQ(asynSuccess, writeInt(step.command, 1));
        }
        clearDeliveryOrder();
        // The background frame dark, the others the band.
        const bool dark = step.command && std::string(step.command) == SORAN_SaveBackgroundString;
        publish(dark ? flatImage(160, 120, 0) : standardBand(), step.stamp);
        const std::vector<std::string> expected(step.images.begin(), step.images.end());
        EXPECT_EQ(expected, deliveryOrder()) << "frame " << step.stamp.secPastEpoch;
        for (const char *name : step.images)
            stampOf[name] = step.stamp;
    }
    ASSERT_EQ(5u, stampOf.size());
    for (const char *name : images) {
        SCOPED_TRACE(name);
        ASSERT_EQ(1u, logs[name]->size());
        const ArrayLog<epicsInt16>::Delivery d = logs[name]->last();
        EXPECT_EQ(stampOf[name].secPastEpoch, d.stamp.secPastEpoch);
        EXPECT_EQ(stampOf[name].nsec, d.stamp.nsec);
    }
}

TEST_F(Publication, ImagesGoOnlyToThe16BitInterface)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    storeDarkBackground();
    ArrayLog<epicsInt32> &asInt32 = watchInt32(SORAN_RoiArrayDataString);
    ArrayLog<epicsFloat64> &asFloat64 = watchFloat64(SORAN_RoiArrayDataString);
    ArrayLog<epicsInt32> &bgAsInt32 = watchInt32(SORAN_BackgroundArrayDataString);
    ArrayLog<epicsInt16> &asInt16 = watchInt16(SORAN_RoiArrayDataString);
    publish(standardBand());
    EXPECT_EQ(0u, asInt32.size());
    EXPECT_EQ(0u, asFloat64.size());
    EXPECT_EQ(0u, bgAsInt32.size());
    EXPECT_EQ(1u, asInt16.size());
}

/* Row intensities of a slice of the band's ROI: rows 0 .. 24, row 12 being the
 * bright row 60, then zeros up to 512 entries. */
std::vector<epicsInt32> sliceRows(epicsInt32 plain, epicsInt32 bright)
{
    std::vector<epicsInt32> rows(512, 0);
    for (int i = 0; i < BAND_H; ++i)
        rows[i] = i == 60 - BAND_TOP ? bright : plain;
    return rows;
}

TEST_F(Publication, FrameWaveformsComeInOrderWithTheSelectedSlice)
{
    // Energies (charge 1, strength 1) compared with a reference analysis of the band:
    // an analysis that produces every frame waveform. The ROI is the band alone.
    useBandTuning();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_UseChargeString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    storeDarkBackground();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(standardBand());
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(standardBand());
    ArrayLog<epicsInt64> &counters = watchInt64(SORAN_RoiStatusCounterString);
    ArrayLog<epicsInt32> &profile = watchInt32(SORAN_RoiProfileString);
    ArrayLog<epicsInt32> &sliceProfile = watchInt32(SORAN_RoiVerticalProfileString);
    const char *const float64Waves[] = {SORAN_RoiVerticalEnergyProfileString, SORAN_RoiEnergyString,
                                        SORAN_RoiEnergyCenterString,         SORAN_RoiEnergyCenterDiffString,
                                        SORAN_EnergyProfileString,           SORAN_RoiEnergyRMSString};
    for (const char *name : float64Waves)
        watchFloat64(name);
    ArrayLog<epicsInt32> &refProfile = watchInt32(SORAN_RefROIProfileString);
    clearDeliveryOrder();

    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiVerticalSliceString, 0));
    publish(standardBand());
    ASSERT_EQ(0, intValue(SORAN_EnergyProfileStatusString)); // compared: EP_OK
    const std::vector<std::string> expectedOrder = {
        SORAN_RoiStatusCounterString,    SORAN_RoiProfileString,      SORAN_RoiVerticalProfileString,
        SORAN_RoiVerticalEnergyProfileString, SORAN_RoiEnergyString,  SORAN_RoiEnergyCenterString,
        SORAN_RoiEnergyCenterDiffString, SORAN_EnergyProfileString,   SORAN_RoiEnergyRMSString};
    EXPECT_EQ(expectedOrder, deliveryOrder());
    EXPECT_EQ(0u, refProfile.size());
    EXPECT_EQ((std::vector<epicsInt64>{1, 0, 0, 0, 0, 0, 0, 0}), counters.last().data);

    // 81 columns in 20 slices: slice 0 has columns 40 .. 44 (5 columns), slices 1 .. 19
    // four columns each; slice 9 (columns 77 .. 80) holds the bright column 80.
    std::vector<epicsInt32> totals(20, 24 * 4000 + 8000);
    totals[0] = 24 * 5000 + 10000;
    totals[9] = 24 * 5000 + 8000;
    EXPECT_EQ(totals, profile.last().data);
    EXPECT_EQ(sliceRows(5000, 10000), sliceProfile.last().data);

    // Slices the count does not have are refused (the 16-bit cut once took 65541 as
    // slice 5, and a slice beyond the count gave the first): the selection stays.
    struct Case {
        epicsInt32 selected;
        bool accepted;
        std::vector<epicsInt32> rows;
    } cases[] = {
        {9, true, sliceRows(5000, 8000)},
        {5, true, sliceRows(4000, 8000)},
        {65536 + 5, false, sliceRows(4000, 8000)},
        {20, false, sliceRows(4000, 8000)},
        {65535, false, sliceRows(4000, 8000)},
        {-1, false, sliceRows(4000, 8000)},
        {19, true, sliceRows(4000, 8000)}, // columns 117 .. 120
        {0, true, sliceRows(5000, 10000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selected);
        ASSERT_EQ(c.accepted ? asynSuccess : asynError, writeInt(SORAN_RoiVerticalSliceString, c.selected));
        publish(standardBand());
        EXPECT_EQ(c.rows, sliceProfile.last().data);
    }
}

TEST_F(Publication, AReferenceRequestDeliversTheSevenReferenceArraysAndNoFrameWaveform)
{
    // Background and reference from files, so that the request is the first frame; the
    // charge of 1 of CHARGE, so that the reference analysis computes the energies that
    // frames are compared with. The ROI is the band alone.
    useBandTuning();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_UseChargeString, 1));
    const Image band = standardBand();
    ASSERT_TRUE(writeTiff16(_dir.file("ref.tif"), band));
    ASSERT_TRUE(writeTiff16(_dir.file("dark.tif"), flatImage(160, 120, 0)));
    ASSERT_EQ(asynSuccess, writeFile(SORAN_ReferenceLoadFileNameString, _dir.file("ref.tif")));
    ASSERT_EQ(asynSuccess, writeFile(SORAN_BackgroundLoadFileNameString, _dir.file("dark.tif")));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    watchInt64(SORAN_RefROIStatusCounterString);
    const char *const refInt32[] = {SORAN_RefROIProfileString, SORAN_RefROIVerticalProfileString};
    const char *const refFloat64[] = {SORAN_RefROIVerticalEnergyProfileString, SORAN_RefROIEnergyString,
                                      SORAN_RefROIEnergyCenterString, SORAN_RefROIEnergyRMSString};
    for (const char *name : refInt32)
        watchInt32(name);
    for (const char *name : refFloat64)
        watchFloat64(name);
    watchInt32(SORAN_RoiProfileString);
    watchInt64(SORAN_RoiStatusCounterString);
    watchFloat64(SORAN_RoiEnergyString);
    ArrayLog<epicsInt16> &refRoi = watchInt16(SORAN_RefROIArrayDataString);
    clearDeliveryOrder();

    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(flatImage(160, 120, 0));
    // The images first (the reference's ROI image), then the reference waveforms.
    const std::vector<std::string> expectedOrder = {
        SORAN_RefROIArrayDataString,
        SORAN_RefROIStatusCounterString, SORAN_RefROIProfileString,      SORAN_RefROIVerticalProfileString,
        SORAN_RefROIVerticalEnergyProfileString, SORAN_RefROIEnergyString, SORAN_RefROIEnergyCenterString,
        SORAN_RefROIEnergyRMSString};
    EXPECT_EQ(expectedOrder, deliveryOrder());
    EXPECT_EQ(0, intValue(SORAN_RefROIStatusString));
    EXPECT_FALSE(hasIntValue(SORAN_RoiStatusString));
    EXPECT_TRUE(std::isnan(doubleValue(SORAN_BunchEnergyString)));
    // The reference's ROI is the band.
    ASSERT_EQ(1u, refRoi.size());
    EXPECT_EQ(static_cast<size_t>(BAND_W * BAND_H), refRoi.last().count);
    EXPECT_EQ(BAND_W, intValue(SORAN_RefROISize0String));
    EXPECT_EQ(BAND_H, intValue(SORAN_RefROISize1String));

    // Then a frame of the same band compares equal, slice by slice.
    ArrayLog<epicsFloat64> &difference = watchFloat64(SORAN_RoiEnergyCenterDiffString);
    publish(band);
    EXPECT_EQ(0, intValue(SORAN_EnergyProfileStatusString));
    EXPECT_EQ(std::vector<double>(20, 0.0), difference.last().data);
    EXPECT_EQ(0.0, doubleValue(SORAN_BunchEnergyString));
}

TEST_F(Publication, AReferenceRequestWithAutoRoiOffAnalysesNothingAndDeliversNothing)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 0));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    ArrayLog<epicsInt64> &counters = watchInt64(SORAN_RefROIStatusCounterString);
    ArrayLog<epicsInt32> &profile = watchInt32(SORAN_RefROIProfileString);
    ArrayLog<epicsInt32> &frameProfile = watchInt32(SORAN_RoiProfileString);
    ArrayLog<epicsInt16> &refRoi = watchInt16(SORAN_RefROIArrayDataString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(standardBand());
    EXPECT_EQ(0, intValue(SORAN_ProcessReferenceString)); // the request is over
    EXPECT_FALSE(hasIntValue(SORAN_RefROIStatusString)); // not analysed
    // Nothing changed: no counters, no profiles, no image.
    EXPECT_EQ(0u, counters.size());
    EXPECT_EQ(0u, profile.size());
    EXPECT_EQ(0u, frameProfile.size());
    EXPECT_EQ(0u, refRoi.size());
}

TEST_F(Publication, AFailedReferenceAnalysisDeliversItsCountersAndImageButNoProfiles)
{
    // A reference but no background: its analysis fails (ROI_INVALID_BACKGROUND).
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(standardBand());
    ArrayLog<epicsInt64> &counters = watchInt64(SORAN_RefROIStatusCounterString);
    ArrayLog<epicsInt32> &profile = watchInt32(SORAN_RefROIProfileString);
    ArrayLog<epicsFloat64> &centre = watchFloat64(SORAN_RefROIEnergyCenterString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(standardBand());
    EXPECT_EQ(7, intValue(SORAN_RefROIStatusString));
    ASSERT_EQ(1u, counters.size());
    EXPECT_EQ((std::vector<epicsInt64>{0, 0, 0, 0, 0, 0, 0, 1}), counters.last().data);
    EXPECT_EQ(0u, profile.size());
    EXPECT_EQ(0u, centre.size());
    // Frames in between (analysed, failing too) deliver no reference waveform.
    publish(standardBand());
    EXPECT_EQ(1u, counters.size());
}

TEST_F(Publication, AResultThatStaysNaNIsPublishedOnce)
{
    // No beam data: PDX_CHARGE and PDX_GDET are NaN frame after frame. asyn takes a
    // NaN written over a NaN for a change; the plugin does not.
    ValueLog<epicsFloat64> &charge = watchDoubleValue(SORAN_PdxChargeString);
    ValueLog<epicsFloat64> &gdet = watchDoubleValue(SORAN_PdxGDETString);
    for (int i = 0; i < 3; ++i)
        publish(flatImage(16, 8, 0));
    for (ValueLog<epicsFloat64> *log : {&charge, &gdet}) {
        const std::vector<double> values = log->all();
        ASSERT_EQ(1u, values.size());
        EXPECT_TRUE(std::isnan(values[0]));
    }
}

TEST_F(Publication, StatusCountersComeOnlyWithAnAnalysisAndStartAtZero)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    ArrayLog<epicsInt64> &counters = watchInt64(SORAN_RoiStatusCounterString);
    ArrayLog<epicsInt32> &profile = watchInt32(SORAN_RoiProfileString);
    // Nothing analysed, nothing new to publish.
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 0));
    publish(standardBand());
    EXPECT_EQ(0u, counters.size());
    EXPECT_EQ(0u, profile.size());
    // The first analysis (no background: ROI_INVALID_BACKGROUND) counts one.
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    publish(standardBand());
    ASSERT_EQ(1u, counters.size());
    EXPECT_EQ((std::vector<epicsInt64>{0, 0, 0, 0, 0, 0, 0, 1}), counters.last().data);
    EXPECT_EQ(0u, profile.size());
}

} // namespace
