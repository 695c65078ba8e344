/* Delivery of images to 16-bit integer array clients, and of the waveforms. */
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

TEST_F(Publication, BeforeAnyReferenceTheStoreIsDeliveredAs1024By1024)
{
    ArrayLog<epicsInt16> &reference = watchInt16(SORAN_ReferenceArrayDataString);
    ArrayLog<epicsInt16> &refRoi = watchInt16(SORAN_RefROIArrayDataString);
    ArrayLog<epicsInt16> &roi = watchInt16(SORAN_RoiArrayDataString);
    ArrayLog<epicsInt16> &full = watchInt16(SORAN_RoiArrayDataFullString);
    ArrayLog<epicsInt16> &background = watchInt16(SORAN_BackgroundArrayDataString);
    publish(standardBand());
    for (ArrayLog<epicsInt16> *log : {&reference, &refRoi, &roi, &full}) {
        SCOPED_TRACE(log->name);
        ASSERT_EQ(1u, log->size());
        EXPECT_EQ(1024u * 1024u, log->last().count);
    }
    EXPECT_EQ(std::vector<epicsInt16>(1024 * 1024, 0), reference.last().data);
    EXPECT_EQ(1024, intValue(SORAN_ReferenceSize0String));
    EXPECT_EQ(1024, intValue(SORAN_ReferenceSize1String));
    EXPECT_EQ(1024, intValue(SORAN_RefROISize0String));
    EXPECT_EQ(1024, intValue(SORAN_RefROISize1String));
    // No background yet: nothing delivered, no size.
    EXPECT_EQ(0u, background.size());
    EXPECT_FALSE(hasIntValue(SORAN_BackgroundSize0String));
}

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

TEST_F(Publication, EveryImageCarriesTheFrameTimeStamp)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    storeDarkBackground();
    const char *const images[] = {SORAN_RoiArrayDataString, SORAN_RoiArrayDataFullString,
                                  SORAN_BackgroundArrayDataString, SORAN_ReferenceArrayDataString,
                                  SORAN_RefROIArrayDataString};
    std::vector<ArrayLog<epicsInt16> *> logs;
    for (const char *name : images)
        logs.push_back(&watchInt16(name));
    const epicsTimeStamp stamps[] = {{777, 131072 + 3}, {778, 999999999}};
    for (const epicsTimeStamp &ts : stamps) {
        publish(standardBand(), ts);
        for (ArrayLog<epicsInt16> *log : logs) {
            SCOPED_TRACE(log->name);
            const ArrayLog<epicsInt16>::Delivery d = log->last();
            EXPECT_EQ(ts.secPastEpoch, d.stamp.secPastEpoch);
            EXPECT_EQ(ts.nsec, d.stamp.nsec);
        }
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
    ArrayLog<epicsInt32> &counters = watchInt32(SORAN_RoiStatusCounterString);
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
    EXPECT_EQ((std::vector<epicsInt32>{1, 0, 0, 0, 0, 0, 0, 0}), counters.last().data);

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
    ASSERT_EQ(asynSuccess, writeString(SORAN_ReferenceLoadFileNameString, _dir.file("ref.tif")));
    ASSERT_EQ(asynSuccess, writeString(SORAN_BackgroundLoadFileNameString, _dir.file("dark.tif")));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    const char *const refInt32[] = {SORAN_RefROIStatusCounterString, SORAN_RefROIProfileString,
                                    SORAN_RefROIVerticalProfileString};
    const char *const refFloat64[] = {SORAN_RefROIVerticalEnergyProfileString, SORAN_RefROIEnergyString,
                                      SORAN_RefROIEnergyCenterString, SORAN_RefROIEnergyRMSString};
    for (const char *name : refInt32)
        watchInt32(name);
    for (const char *name : refFloat64)
        watchFloat64(name);
    watchInt32(SORAN_RoiProfileString);
    watchInt32(SORAN_RoiStatusCounterString);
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
    double bunchEnergy = 0.0;
    EXPECT_NE(asynSuccess, readDouble(SORAN_BunchEnergyString, bunchEnergy));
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

TEST_F(Publication, AReferenceRequestWithAutoRoiOffDeliversTheLastReferenceResults)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 0));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    ArrayLog<epicsInt32> &counters = watchInt32(SORAN_RefROIStatusCounterString);
    ArrayLog<epicsInt32> &profile = watchInt32(SORAN_RefROIProfileString);
    ArrayLog<epicsInt32> &frameProfile = watchInt32(SORAN_RoiProfileString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
    publish(standardBand());
    EXPECT_FALSE(hasIntValue(SORAN_RefROIStatusString)); // not analysed
    ASSERT_EQ(1u, counters.size());
    EXPECT_EQ(std::vector<epicsInt32>(8, 0), counters.last().data); // eight zeros since start
    ASSERT_EQ(1u, profile.size());
    EXPECT_EQ(std::vector<epicsInt32>(20, 0), profile.last().data);
    EXPECT_EQ(0u, frameProfile.size());
}

TEST_F(Publication, StatusCountersComeOnlyWithAnAnalysisAndStartAtZero)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
    ArrayLog<epicsInt32> &counters = watchInt32(SORAN_RoiStatusCounterString);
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
    EXPECT_EQ((std::vector<epicsInt32>{0, 0, 0, 0, 0, 0, 0, 1}), counters.last().data);
    EXPECT_EQ(0u, profile.size());
}

} // namespace
