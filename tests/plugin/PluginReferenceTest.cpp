/* No reference, no comparison: REFERENCE_VALID tells whether a reference analysis
 * exists that frames are compared with; a new background, reference image or slice
 * count forgets it, and frames report EP_NO_REFERENCE until the reference is analysed
 * again. */
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

/* Frames analysed against a dark background with the charge of 1 of CHARGE. */
class Reference : public PluginHarness {
public:
    // What the case tables use.
    using PluginHarness::publish;
    using PluginHarness::storeDarkBackground;
    using PluginHarness::writeDouble;
    using PluginHarness::writeInt;
    using PluginHarness::writeFile;
    using PluginHarness::writeString;

    std::string file(const std::string &name) { return _dir.file(name); }
    /* Analyses the reference image on the next frame; its ROI must be found. */
    void analyseReference()
    {
        ASSERT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
        publish(standardBand());
        ASSERT_EQ(0, intValue(SORAN_RefROIStatusString));
    }
    /* Analyses a frame of the band: the energy-profile status it reports. */
    epicsInt32 frameComparison()
    {
        publish(standardBand());
        EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
        return intValue(SORAN_EnergyProfileStatusString);
    }

protected:
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        analyseWithTheChargeSetting();
        storeDarkBackground();
        ASSERT_TRUE(writeTiff16(_dir.file("band.tif"), standardBand()));
        ASSERT_TRUE(writeTiff16(_dir.file("dark.tif"), flatImage(160, 120, 0)));
    }

    TempDir _dir;
};

TEST_F(Reference, ThereIsNoneUntilTheReferenceIsAnalysedWithEnergies)
{
    EXPECT_EQ(0, intValue(SORAN_ReferenceValidString));
    EXPECT_EQ(2, frameComparison()); // EP_NO_REFERENCE
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(standardBand());
    EXPECT_EQ(0, intValue(SORAN_ReferenceValidString));
    EXPECT_EQ(2, frameComparison());
    // Analysed without a charge: its ROI is found (REFROI_STATUS 0), but without energies
    // there is nothing to compare with.
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_ChargeString, 0.0));
    analyseReference();
    EXPECT_EQ(0, intValue(SORAN_ReferenceValidString));
    ASSERT_EQ(asynSuccess, writeDouble(SORAN_ChargeString, 1.0));
    EXPECT_EQ(2, frameComparison());
    // With a charge, a reference analysis to compare with: the band equals itself.
    analyseReference();
    EXPECT_EQ(1, intValue(SORAN_ReferenceValidString));
    EXPECT_EQ(0, frameComparison()); // EP_OK
    // Analysing frames keeps it.
    EXPECT_EQ(0, frameComparison());
    EXPECT_EQ(1, intValue(SORAN_ReferenceValidString));
}

struct EventCase {
    const char *what;
    std::function<void(Reference &)> event;
    bool forgets; /* the reference analysis is gone afterwards */
};

/* Test names show the case's description. */
void PrintTo(const EventCase &c, std::ostream *os)
{
    *os << c.what;
}

const EventCase eventCases[] = {
    {"a background captured", [](Reference &r) { r.storeDarkBackground(); }, true},
    {"a background file read",
     [](Reference &r) {
         ASSERT_EQ(asynSuccess, r.writeFile(SORAN_BackgroundLoadFileNameString, r.file("dark.tif")));
     },
     true},
    {"a background file that cannot be read",
     [](Reference &r) {
         ASSERT_EQ(asynError, r.writeFile(SORAN_BackgroundLoadFileNameString, r.file("missing.tif")));
     },
     false},
    {"a reference captured",
     [](Reference &r) {
         ASSERT_EQ(asynSuccess, r.writeInt(SORAN_SaveReferenceString, 1));
         r.publish(standardBand());
     },
     true},
    {"a reference file read",
     [](Reference &r) {
         ASSERT_EQ(asynSuccess, r.writeFile(SORAN_ReferenceLoadFileNameString, r.file("band.tif")));
     },
     true},
    {"a reference file that cannot be read",
     [](Reference &r) {
         ASSERT_EQ(asynError, r.writeFile(SORAN_ReferenceLoadFileNameString, r.file("missing.tif")));
     },
     false},
    {"a new slice count", [](Reference &r) { ASSERT_EQ(asynSuccess, r.writeInt(SORAN_RoiSlicesString, 10)); },
     true},
    {"the slice count in force written", [](Reference &r) {
         ASSERT_EQ(asynSuccess, r.writeInt(SORAN_RoiSlicesString, 20));
     }, false},
    {"a slice count refused", [](Reference &r) { ASSERT_EQ(asynError, r.writeInt(SORAN_RoiSlicesString, 0)); },
     false},
    {"a frame that failed", [](Reference &r) { r.publish(flatImage(160, 120, 0)); }, false},
};

class ReferenceEvent : public Reference, public ::testing::WithParamInterface<EventCase> {};

TEST_P(ReferenceEvent, ForgetsTheReferenceAnalysisOrKeepsIt)
{
    const EventCase &c = GetParam();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(standardBand());
    analyseReference();
    ASSERT_EQ(1, intValue(SORAN_ReferenceValidString));
    ASSERT_EQ(0, frameComparison());
    ValueLog<epicsInt32> &valid = watchIntValue(SORAN_ReferenceValidString);

    c.event(*this);
    if (HasFatalFailure())
        return;
    // The flag is published with the change, before any frame.
    EXPECT_EQ(c.forgets ? 0 : 1, intValue(SORAN_ReferenceValidString));
    EXPECT_EQ(c.forgets ? std::vector<epicsInt32>{0} : std::vector<epicsInt32>{}, valid.all());
    EXPECT_EQ(c.forgets ? 2 : 0, frameComparison()); // EP_NO_REFERENCE, or EP_OK
    // The REFROI_STATUS of the reference analysis stays what it was.
    EXPECT_EQ(0, intValue(SORAN_RefROIStatusString));
    // Analysed again, frames are compared again.
    analyseReference();
    EXPECT_EQ(1, intValue(SORAN_ReferenceValidString));
    EXPECT_EQ(0, frameComparison());
}

INSTANTIATE_TEST_SUITE_P(Events, ReferenceEvent, ::testing::ValuesIn(eventCases));

} // namespace
