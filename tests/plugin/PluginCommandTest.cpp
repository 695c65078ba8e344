/* Operator commands: the five file names, and a new slice count that forgets the
 * reference analysis (the ranges of the settings: PluginSettingsTest.cpp). */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <alarm.h>

#include "FileFolder.h"
#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

class Commands : public PluginHarness {
protected:
    /* Analyses one band frame with waveforms on and returns the ROI_PROFILE length. */
    size_t frameSlices()
    {
        const size_t before = _profile->size();
        publish(standardBand());
        EXPECT_EQ(before + 1, _profile->size());
        return _profile->last().count;
    }
    /* Analyses the reference on the next frame and returns the REFROI_PROFILE length. */
    size_t referenceSlices()
    {
        const size_t before = _refProfile->size();
        EXPECT_EQ(asynSuccess, writeInt(SORAN_ProcessReferenceString, 1));
        publish(standardBand());
        EXPECT_EQ(before + 1, _refProfile->size());
        return _refProfile->last().count;
    }
    /* Frames analysed against a dark background, energies computed (a strength of 1
     * and the charge of 1 the plugin starts with: without a strength or a charge above
     * 0 the energy and comparison outputs stay as they were). */
    void analyseWithWaveforms()
    {
        ASSERT_EQ(asynSuccess, writeDouble(SORAN_StrengthParamString, 1.0));
        ASSERT_EQ(asynSuccess, writeInt(SORAN_UseChargeString, 1));
        ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
        ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableWaveformsString, 1));
        storeDarkBackground();
        _profile = &watchInt32(SORAN_RoiProfileString);
        _refProfile = &watchInt32(SORAN_RefROIProfileString);
    }

    ArrayLog<epicsInt32> *_profile = nullptr;
    ArrayLog<epicsInt32> *_refProfile = nullptr;
    TempDir _dir;
};

TEST_F(Commands, AfterANewSliceCountFramesHaveNoReferenceUntilItIsAnalysedAgain)
{
    analyseWithWaveforms();
    ArrayLog<epicsFloat64> &difference = watchFloat64(SORAN_RoiEnergyCenterDiffString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(standardBand());
    EXPECT_EQ(20u, referenceSlices());
    EXPECT_EQ(0, intValue(SORAN_RefROIStatusString));
    frameSlices();
    EXPECT_EQ(0, intValue(SORAN_EnergyProfileStatusString)); // EP_OK: same image, same slices

    // The comparison made with 20 slices no longer describes a frame: its 20 values
    // stay, INVALID (UDF), at once and until a frame is compared again.
    ArrayLog<epicsFloat64> &profile = watchFloat64(SORAN_EnergyProfileString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_RoiSlicesString, 9));
    auto stale = [](const ArrayLog<epicsFloat64>::Delivery &d) {
        return d.data.size() == 20 && d.alarmStatus == epicsAlarmUDF && d.alarmSeverity == epicsSevInvalid;
    };
    const Alarm notProduced{epicsAlarmUDF, epicsSevInvalid};
    EXPECT_TRUE(stale(difference.last()));
    EXPECT_TRUE(stale(profile.last()));
    EXPECT_EQ(0.0, doubleValue(SORAN_BunchEnergyString));
    EXPECT_EQ(notProduced, alarmOf(SORAN_BunchEnergyString));
    EXPECT_EQ(9u, frameSlices());
    EXPECT_EQ(2, intValue(SORAN_EnergyProfileStatusString)); // EP_NO_REFERENCE
    EXPECT_TRUE(stale(difference.last()));
    EXPECT_EQ(notProduced, alarmOf(SORAN_BunchEnergyString));

    EXPECT_EQ(9u, referenceSlices());
    EXPECT_EQ(9u, frameSlices());
    EXPECT_EQ(0, intValue(SORAN_EnergyProfileStatusString));
    // The frame is the reference: every slice peak equals the reference's.
    const std::vector<double> zeros(9, 0.0);
    EXPECT_EQ(zeros, difference.last().data);
    EXPECT_EQ(0, difference.last().alarmSeverity);
    EXPECT_EQ(0.0, doubleValue(SORAN_BunchEnergyString));
    EXPECT_EQ(Alarm(), alarmOf(SORAN_BunchEnergyString));
}

TEST_F(Commands, BackgroundSaveBeforeAnyBackgroundWritesNoFile)
{
    const std::string path = _dir.file("bg.tif");
    EXPECT_EQ(asynSuccess, writeFile(SORAN_BackgroundSaveFileNameString, path));
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(path, stringValue(SORAN_BackgroundSaveFileNameString));
}

TEST_F(Commands, BackgroundFileIsLoadedDeliveredAndSavedAgain)
{
    const Image image = bandImage(64, 32, 10, 20, 5, 9, 300, 15, 7, 400);
    const std::string in = _dir.file("in.tif"), out = _dir.file("out.tif");
    ASSERT_TRUE(writeTiff16(in, image));
    ArrayLog<epicsInt16> &background = watchInt16(SORAN_BackgroundArrayDataString);
    EXPECT_EQ(asynSuccess, writeFile(SORAN_BackgroundLoadFileNameString, in));
    publish(flatImage(64, 32, 0));
    ASSERT_EQ(1u, background.size());
    EXPECT_EQ(64, intValue(SORAN_BackgroundSize0String));
    EXPECT_EQ(32, intValue(SORAN_BackgroundSize1String));
    const std::vector<epicsInt16> expected(image.pixels.begin(), image.pixels.end());
    EXPECT_EQ(expected, background.last().data);

    EXPECT_EQ(asynSuccess, writeFile(SORAN_BackgroundSaveFileNameString, out));
    Image saved;
    ASSERT_TRUE(readTiff16(out, saved));
    EXPECT_EQ(64u, saved.w);
    EXPECT_EQ(32u, saved.h);
    EXPECT_EQ(image.pixels, saved.pixels);
}

TEST_F(Commands, FailedFirstBackgroundReadLeavesNoBackground)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    ArrayLog<epicsInt16> &background = watchInt16(SORAN_BackgroundArrayDataString);
    EXPECT_EQ(asynError, writeFile(SORAN_BackgroundLoadFileNameString, _dir.file("missing.tif")));
    publish(standardBand());
    // No background: nothing delivered, and the analysis refused as without one
    // (ROI_INVALID_BACKGROUND).
    EXPECT_EQ(0u, background.size());
    EXPECT_EQ(1, intValue(SORAN_ProcessFailCountString));
    EXPECT_EQ(7, intValue(SORAN_RoiStatusString));
    // A save still finds nothing to write.
    EXPECT_EQ(asynSuccess, writeFile(SORAN_BackgroundSaveFileNameString, _dir.file("out.tif")));
    EXPECT_FALSE(fileExists(_dir.file("out.tif")));
}

struct KeptBackgroundCase {
    const char *what;
    bool storedFromFile; /* else captured from a frame */
    const char *badFile; /* "missing", "eight-bit" or "truncated" */
};

/* Test names show the case's description. */
void PrintTo(const KeptBackgroundCase &c, std::ostream *os)
{
    *os << c.what;
}

class KeptBackground : public PluginHarness, public ::testing::WithParamInterface<KeptBackgroundCase> {
protected:
    TempDir _dir;
};

TEST_P(KeptBackground, AFailedReadKeepsTheStoredBackground)
{
    const KeptBackgroundCase &c = GetParam();
    const Image stored = bandImage(48, 24, 4, 8, 2, 6, 111, 6, 4, 222);
    ArrayLog<epicsInt16> &background = watchInt16(SORAN_BackgroundArrayDataString);
    if (c.storedFromFile) {
        ASSERT_TRUE(writeTiff16(_dir.file("stored.tif"), stored));
        ASSERT_EQ(asynSuccess, writeFile(SORAN_BackgroundLoadFileNameString, _dir.file("stored.tif")));
    } else {
        ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveBackgroundString, 1));
        publish(stored);
    }
    std::string bad = _dir.file("bad.tif");
    if (std::string(c.badFile) == "eight-bit") {
        ASSERT_TRUE(writeTiff8(bad, 48, 24));
    } else if (std::string(c.badFile) == "truncated") {
        ASSERT_TRUE(writeTiff16(bad, flatImage(48, 24, 5)));
        ASSERT_EQ(0, truncate(bad.c_str(), 300));
    }
    // Delivered once: by the frame that captured it, or a file with the next frame.
    publish(flatImage(8, 8, 0));
    ASSERT_EQ(1u, background.size());
    const std::vector<epicsInt16> expected(stored.pixels.begin(), stored.pixels.end());
    EXPECT_EQ(expected, background.last().data);

    EXPECT_EQ(asynError, writeFile(SORAN_BackgroundLoadFileNameString, bad));
    // The failed read changed nothing: nothing new is delivered, the size stays.
    publish(flatImage(8, 8, 0));
    EXPECT_EQ(1u, background.size());
    EXPECT_EQ(expected, background.last().data);
    EXPECT_EQ(48, intValue(SORAN_BackgroundSize0String));
    EXPECT_EQ(24, intValue(SORAN_BackgroundSize1String));
}

const KeptBackgroundCase keptBackgroundCases[] = {
    {"file, then missing file", true, "missing"},
    {"file, then 8-bit file", true, "eight-bit"},
    {"file, then truncated file", true, "truncated"},
    {"frame, then missing file", false, "missing"},
    {"frame, then truncated file", false, "truncated"},
};

INSTANTIATE_TEST_SUITE_P(Files, KeptBackground, ::testing::ValuesIn(keptBackgroundCases));

TEST_F(Commands, ReadingABackgroundFileGivesACapturedFrameBackToItsPool)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveBackgroundString, 1));
    publish(flatImage(40, 20, 9));
    // A second frame, which the framework keeps as the plugin's last one: the captured
    // frame is now held by the stored background alone.
    publish(flatImage(40, 20, 9));
    EXPECT_EQ(2, _source->buffersInUse());

    const Image file = flatImage(40, 20, 33);
    ASSERT_TRUE(writeTiff16(_dir.file("bg.tif"), file));
    ASSERT_EQ(asynSuccess, writeFile(SORAN_BackgroundLoadFileNameString, _dir.file("bg.tif")));
    EXPECT_EQ(1, _source->buffersInUse());

    // The file's image is stored, and the pool's buffers keep their own pixels.
    ArrayLog<epicsInt16> &background = watchInt16(SORAN_BackgroundArrayDataString);
    publish(flatImage(40, 20, 9));
    ASSERT_EQ(1u, background.size());
    EXPECT_EQ(std::vector<epicsInt16>(800, 33), background.last().data);
    NDArray *reused = allocFrame(40, 20, NDUInt16);
    ASSERT_NE(nullptr, reused);
    EXPECT_EQ(9, static_cast<epicsUInt16 *>(reused->pData)[0]);
    reused->release();
}

TEST_F(Commands, ReferenceFileGoesIntoBothProcessors)
{
    const Image image = bandImage(96, 40, 8, 30, 4, 20, 500, 12, 10, 900);
    ASSERT_TRUE(writeTiff16(_dir.file("ref.tif"), image));
    ArrayLog<epicsInt16> &full = watchInt16(SORAN_RoiArrayDataFullString);
    ArrayLog<epicsInt16> &reference = watchInt16(SORAN_ReferenceArrayDataString);
    EXPECT_EQ(asynSuccess, writeFile(SORAN_ReferenceLoadFileNameString, _dir.file("ref.tif")));
    publish(flatImage(96, 40, 0)); // not analysed: auto ROI is 0
    const std::vector<epicsInt16> expected(image.pixels.begin(), image.pixels.end());
    ASSERT_EQ(1u, full.size());
    EXPECT_EQ(expected, full.last().data);
    ASSERT_EQ(1u, reference.size());
    EXPECT_EQ(expected, reference.last().data);
    EXPECT_EQ(96, intValue(SORAN_ReferenceSize0String));
    EXPECT_EQ(40, intValue(SORAN_ReferenceSize1String));

    // The frame processor's full ROI image is what the save writes.
    EXPECT_EQ(asynSuccess, writeFile(SORAN_ReferenceSaveFileNameString, _dir.file("saved.tif")));
    Image saved;
    ASSERT_TRUE(readTiff16(_dir.file("saved.tif"), saved));
    EXPECT_EQ(image.pixels, saved.pixels);

    // A failed read keeps both: a missing file, and a set whose first image could be
    // read but whose second cannot (neither processor takes any of it).
    ASSERT_TRUE(writeTiff16Then8(_dir.file("half.tif"), flatImage(96, 40, 3)));
    for (const char *file : {"missing.tif", "half.tif"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(asynError, writeFile(SORAN_ReferenceLoadFileNameString, _dir.file(file)));
        publish(flatImage(96, 40, 0));
        EXPECT_EQ(1u, full.size());
        EXPECT_EQ(1u, reference.size());
        EXPECT_EQ(asynSuccess, writeFile(SORAN_ReferenceSaveFileNameString, _dir.file("kept.tif")));
        ASSERT_TRUE(readTiff16(_dir.file("kept.tif"), saved));
        EXPECT_EQ(image.pixels, saved.pixels) << "the frame processor's full ROI image is the one read before";
    }
}

TEST_F(Commands, FileNamesAreCutTo255Characters)
{
    // A path of exactly 255 characters whose last component is short, given with 45
    // more characters: the file is written under the first 255.
    std::string directory = _dir.path();
    while (directory.size() < 255 - 40) {
        directory += "/d" + std::string(40, 'x');
        ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    }
    const std::string path = directory + "/" + std::string(255 - directory.size() - 1, 'f');
    ASSERT_EQ(255u, path.size());
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveBackgroundString, 1));
    publish(flatImage(16, 8, 4));
    const std::string longName = path + std::string(45, 'z');
    EXPECT_EQ(asynSuccess, writeFile(SORAN_BackgroundSaveFileNameString, longName));
    EXPECT_TRUE(fileExists(path));
    // The parameter itself keeps the whole name.
    EXPECT_EQ(longName, stringValue(SORAN_BackgroundSaveFileNameString));
}

TEST_F(Commands, OctetValuesAreReadOnlyUpToTheirLength)
{
    // A client buffer without a terminator: only nChars characters are taken.
    asynOctetClient client(_pluginName.c_str(), 0, SORAN_BackgroundSaveFileNameString);
    const char unterminated[8] = {'/', 'n', 'o', 'n', 'e', 'X', 'Y', 'Z'};
    size_t written = 0;
    EXPECT_EQ(asynSuccess, client.write(unterminated, 5, &written));
    EXPECT_EQ(5u, written);
    EXPECT_EQ("/none", stringValue(SORAN_BackgroundSaveFileNameString));
}

/* Test images: analysed in place of every frame, restored before each analysis. */
class TestImage : public PluginHarness {
protected:
    void SetUp() override
    {
        PluginHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(writeTiff16(_dir.file("band.tif"), standardBand()));
        ASSERT_EQ(asynSuccess, writeFile(SORAN_TestFileNameString, _dir.file("band.tif")));
        ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
        storeDarkBackground();
        ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableTestFileString, 1));
    }
    /* The camera frames are dark: any ROI found comes from the test image (the band
     * with the start tuning's 20 rows of margin above and below). */
    void expectBandFound()
    {
        publish(flatImage(160, 120, 0));
        EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
        EXPECT_EQ(BAND_W, intValue(SORAN_RoiSize0String));
        EXPECT_EQ(START_ROI_H, intValue(SORAN_RoiSize1String));
        EXPECT_EQ(BAND_LEFT, intValue(SORAN_RoiTopLeftXString));
        EXPECT_EQ(START_ROI_BOTTOM, intValue(SORAN_RoiBottomRightYString));
    }
    TempDir _dir;
};

TEST_F(TestImage, TheTestImageIsAnalysedInsteadOfEachFrame)
{
    expectBandFound();
    expectBandFound();
    EXPECT_FALSE(hasIntValue(SORAN_ProcessFailCountString));
}

TEST_F(TestImage, BackgroundCapturesTheCameraFrameAndReferenceTheTestImage)
{
    ArrayLog<epicsInt16> &background = watchInt16(SORAN_BackgroundArrayDataString);
    ArrayLog<epicsInt16> &reference = watchInt16(SORAN_ReferenceArrayDataString);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveBackgroundString, 1));
    publish(flatImage(160, 120, 3));
    EXPECT_EQ(std::vector<epicsInt16>(160 * 120, 3), background.last().data);
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveReferenceString, 1));
    publish(flatImage(160, 120, 3));
    const Image band = standardBand();
    EXPECT_EQ(std::vector<epicsInt16>(band.pixels.begin(), band.pixels.end()), reference.last().data);
}

struct RefusedTestFileCase {
    const char *what;
    size_t w, h;
    bool eightBit;
    bool missing;
    const char *cause; /* why, as FILE_STATUS_MESSAGE and the error line give it after the path */
};

/* Test names show the case's description. */
void PrintTo(const RefusedTestFileCase &c, std::ostream *os)
{
    *os << c.what;
}

class RefusedTestFile : public TestImage, public ::testing::WithParamInterface<RefusedTestFileCase> {};

TEST_P(RefusedTestFile, TheTestImageAndItsPristineCopyStay)
{
    const RefusedTestFileCase &c = GetParam();
    const std::string path = _dir.file("refused.tif");
    if (c.eightBit) {
        ASSERT_TRUE(writeTiff8(path, c.w, c.h));
    } else if (!c.missing) {
        ASSERT_TRUE(writeTiff16(path, flatImage(c.w, c.h, 5)));
    }
    std::vector<std::string> lines;
    {
        LogLevels levels(Log::flagPlugin, Log::dpError);
        StdoutCapture capture;
        EXPECT_EQ(asynError, writeFile(SORAN_TestFileNameString, path));
        lines = capture.untimedLines();
    }
    const std::string message = "cannot read test image " + path + ": " + c.cause;
    EXPECT_TRUE(containsLine(lines, "ERROR: Failed to load test image from " + path + ", keeping the test image"));
    EXPECT_TRUE(containsLine(lines, "ERROR: " + message)) << ::testing::PrintToString(lines);
    EXPECT_EQ(1, intValue(SORAN_FileStatusString));
    EXPECT_EQ(message, stringValue(SORAN_FileStatusMessageString));
    expectBandFound();
}

const RefusedTestFileCase refusedTestFileCases[] = {
    {"4,002,000 pixels", 2001, 2000, false, false, "size 2001x2000 is too large (at most 4000000 pixels)"},
    {"4,000,001 pixels, one row", 4000001, 1, false, false, "size 4000001x1 is too large (at most 4000000 pixels)"},
    {"8-bit pixels", 160, 120, true, false, "BitsPerSample is 8, only 16 is supported"},
    {"missing file", 0, 0, false, true, "cannot open the file (No such file or directory)"},
};

INSTANTIATE_TEST_SUITE_P(Files, RefusedTestFile, ::testing::ValuesIn(refusedTestFileCases));

TEST_F(Commands, ATestFileOfExactly4000000PixelsIsUsed)
{
    const size_t w = 2000, h = 2000;
    Image big = bandImage(w, h, 560, 640, 500, 524, 1000, 600, 510, 2000);
    ASSERT_TRUE(writeTiff16(_dir.file("big.tif"), big));
    // A background file is at most 1024 x 1024, what the analysis can use.
    ASSERT_TRUE(writeTiff16(_dir.file("dark.tif"), flatImage(1024, 1024, 0)));
    ASSERT_EQ(asynSuccess, writeFile(SORAN_TestFileNameString, _dir.file("big.tif")));
    ASSERT_EQ(asynSuccess, writeFile(SORAN_BackgroundLoadFileNameString, _dir.file("dark.tif")));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableTestFileString, 1));
    std::vector<std::string> lines;
    {
        LogLevels levels(Log::flagCrop, Log::dpError);
        StdoutCapture capture;
        publish(flatImage(16, 8, 0));
        lines = capture.untimedLines();
    }
    // The whole 2000 x 2000 test image reaches the analysis, which no background fits
    // (nor its 1024 x 1024 visit mask).
    EXPECT_TRUE(containsLine(lines, "ERROR: Failed to segment, invalid background image is 2000x2000 bg is 1024x1024"))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(7, intValue(SORAN_RoiStatusString)); // ROI_INVALID_BACKGROUND
}

TEST_F(Commands, TestImageEnabledWithoutAFileGivesTheAnalysisNoImage)
{
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    storeDarkBackground();
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableTestFileString, 1));
    publish(standardBand());
    EXPECT_EQ(1, intValue(SORAN_ProcessFailCountString));
    EXPECT_EQ(1, intValue(SORAN_RoiStatusString)); // ROI_FAIL_CROP: no image to scan
}

} // namespace

/* What a file operation did, in FILE_STATUS and FILE_STATUS_MESSAGE: the operation,
 * the name and the cause. (A name refused at once fails the write itself, with the
 * message in the request's error: NamesOutsideTheFileFolderAreRefused... below.) */
TEST_F(Commands, EveryFileOperationSaysWhatItDidOrWhyItFailed)
{
    ASSERT_TRUE(writeTiff16(_dir.file("bg.tif"), flatImage(64, 32, 0)));
    ASSERT_TRUE(writeTiff8(_dir.file("eight.tif"), 64, 32));
    const struct {
        const char *parameter;
        std::string name;
        asynStatus status;
        std::string message;
    } cases[] = {
        {SORAN_BackgroundSaveFileNameString, _dir.file("none.tif"), asynSuccess,
         "no background stored, nothing written to " + _dir.file("none.tif")},
        {SORAN_BackgroundLoadFileNameString, _dir.file("bg.tif"), asynSuccess, "read " + _dir.file("bg.tif")},
        {SORAN_BackgroundLoadFileNameString, _dir.file("missing.tif"), asynError,
         "cannot read background " + _dir.file("missing.tif") + ": cannot open the file (No such file or directory)"},
        {SORAN_BackgroundLoadFileNameString, _dir.path(), asynError,
         "cannot read background " + _dir.path() + ": cannot open the file (Is a directory)"},
        {SORAN_ReferenceLoadFileNameString, _dir.file("eight.tif"), asynError,
         "cannot read reference " + _dir.file("eight.tif") + ": page 0: BitsPerSample is 8, only 16 is supported"},
        {SORAN_BackgroundSaveFileNameString, _dir.file("no/bg.tif"), asynError,
         "cannot write background " + _dir.file("no/bg.tif") + ": cannot create the file (No such file or directory)"},
        {SORAN_BackgroundSaveFileNameString, _dir.file("out.tif"), asynSuccess, "wrote " + _dir.file("out.tif")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // The write returns at once, FILE_STATUS 2 (busy) until the file thread has
        // read or written the file.
        std::string error;
        EXPECT_EQ(asynSuccess, writeString(c.parameter, c.name, error));
        EXPECT_EQ("", error);
        waitForFiles();
        EXPECT_EQ(c.status == asynSuccess ? 0 : 1, intValue(SORAN_FileStatusString));
        EXPECT_EQ(c.message, stringValue(SORAN_FileStatusMessageString));
    }
    EXPECT_EQ("read from " + _dir.file("bg.tif") + ", 64x32", stringValue(SORAN_BackgroundSourceString));
}

TEST_F(Commands, NamesOutsideTheFileFolderAreRefusedAndNothingIsWritten)
{
    ASSERT_EQ(0, mkdir(_dir.file("files").c_str(), 0755));
    ASSERT_TRUE(writeTiff16(_dir.file("files/bg.tif"), flatImage(64, 32, 0)));
    std::string reason;
    ASSERT_TRUE(soran::setFileFolder(_dir.file("files"), reason)) << reason;
    const std::string folder = soran::fileFolder();
    // Relative names are taken in the folder.
    EXPECT_EQ(asynSuccess, writeFile(SORAN_BackgroundLoadFileNameString, "bg.tif"));
    EXPECT_EQ("read " + folder + "/bg.tif", stringValue(SORAN_FileStatusMessageString));
    EXPECT_EQ(asynError, writeFile(SORAN_BackgroundSaveFileNameString, "../st.cmd"));
    EXPECT_EQ("cannot write background ../st.cmd: it leaves the file folder " + folder + " (\"..\")",
              stringValue(SORAN_FileStatusMessageString));
    EXPECT_EQ(asynError, writeFile(SORAN_BackgroundSaveFileNameString, _dir.file("st.cmd")));
    EXPECT_EQ("cannot write background " + _dir.file("st.cmd") + ": it is outside the file folder " + folder,
              stringValue(SORAN_FileStatusMessageString));
    EXPECT_EQ(1, intValue(SORAN_FileStatusString));
    EXPECT_FALSE(fileExists(_dir.file("st.cmd")));
    ASSERT_TRUE(soran::setFileFolder("", reason));
}

TEST_F(Commands, AnArrayPortThatDeliversNoFramesIsRefusedAndTheFramesGoOn)
{
    const std::string source = stringValue(NDPluginDriverArrayPortString);
    const struct {
        std::string port;
        std::string reason;
    } cases[] = {{"noSuchPort", "no such port"}, {_pluginName, "it is this plugin"}, {"", "it names no port"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        std::string error;
        EXPECT_EQ(asynError, writeString(NDPluginDriverArrayPortString, c.port, error));
        EXPECT_EQ("NDARRAY_PORT \"" + c.port + "\" refused: " + c.reason + ", keeping \"" + source + "\"", error);
        EXPECT_EQ(source, stringValue(NDPluginDriverArrayPortString));
    }
    // Still connected to the camera.
    publish(flatImage(16, 8, 0));
    // Naming the camera again is taken.
    EXPECT_EQ(asynSuccess, writeString(NDPluginDriverArrayPortString, source));
    publish(flatImage(16, 8, 0));
}
