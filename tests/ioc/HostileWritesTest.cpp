/* Writes a careless or hostile Channel Access client can make, against the example IOC
 * with its camera running: none of them takes the IOC down or hangs it, and a restart
 * (autosave restoring what was saved) comes up analysing, with what was in force. */
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "OperatorSupport.h"

namespace {

using namespace operatorview;

/* A CHAR array as autosave writes it: { "78" "68" ... "0" }, the codes of the
 * characters and the terminator. */
std::string autosaveChars(const std::string &text)
{
    std::string out = "{";
    for (unsigned char c : text)
        out += " \"" + std::to_string(c) + "\"";
    return out + " \"0\" }";
}

class HostileWrites : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_EXAMPLE_IOC();
        ASSERT_TRUE(SoranIoc::seedAutosave(dir.file("autosave")));
    }
    std::vector<std::string> environment() const
    {
        return {"SORAN_AUTOSAVE=" + dir.file("autosave"), "SORAN_AUTOSAVE_PERIOD=1", "SORAN_FILE_FOLDER=" + dir.path()};
    }
    bool saved(const std::vector<std::string> &entries)
    {
        return autosaved(dir.file("autosave"), entries, 15.0);
    }
    TempDir dir;
};

TEST_F(HostileWrites, TheTestImageEnabledWithoutAFileFailsTheFramesAndSurvivesARestart)
{
    // ENABLE_TEST_FILE 1 with no test file read, ArrayCallbacks on (the TIFF plugin
    // behind takes what the plugin passes on): every frame fails for want of an image,
    // and nothing is passed on.
    {
        Ioc ioc(dir, "first.log", environment());
        ASSERT_TRUE(ioc.ready());
        ASSERT_TRUE(ioc.backgroundAndReference());
        ASSERT_EQ(ioc.number(soran + "ArrayCallbacks_RBV"), 1);
        const double passedOn = ioc.number(tiff + "ArrayCounter_RBV");
        ASSERT_TRUE(ioc.put(soran + "EnableTestFile", 1) && ioc.put(tiff + "EnableCallbacks", 1) && ioc.acquire(3));
        EXPECT_EQ(ioc.number(soran + "ROIArrayStatus_RBV"), 1);
        EXPECT_EQ(ioc.number(tiff + "ArrayCounter_RBV"), passedOn);
        ASSERT_TRUE(saved({"SORAN:SORAN1:EnableTestFile 1"}));
    }
    // Autosave restores the switch; the IOC comes up and its frames fail as before, for
    // want of a background (captures are not kept), then of a test image, until the
    // switch is off.
    Ioc ioc(dir, "second.log", environment());
    ASSERT_TRUE(ioc.ready());
    EXPECT_EQ(ioc.number(soran + "EnableTestFile_RBV"), 1);
    ASSERT_TRUE(ioc.put(cam + "ImageMode", 1) && ioc.put(cam + "AcquirePeriod", 0.02) && ioc.acquire(2));
    EXPECT_EQ(ioc.number(soran + "ROIArrayStatus_RBV"), 7);
    ASSERT_TRUE(ioc.put(cam + "SimBeamOn", 0) && ioc.put(soran + "SaveBackground", 1) && ioc.acquire(1));
    ASSERT_TRUE(ioc.put(cam + "SimBeamOn", 1) && ioc.acquire(2));
    EXPECT_EQ(ioc.number(soran + "ROIArrayStatus_RBV"), 1);
    ASSERT_TRUE(ioc.put(soran + "EnableTestFile", 0) && ioc.acquire(1));
    EXPECT_EQ(ioc.number(soran + "ROIArrayStatus_RBV"), 0) << "the camera's frames again";
}

TEST_F(HostileWrites, AnAttributesFileThatIsNoRegularFileOrLiesOutsideTheFolderIsRefusedAtOnce)
{
    const std::string fifo = dir.file("attributes.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    {
        Ioc ioc(dir, "first.log", environment());
        ASSERT_TRUE(ioc.ready());
        ASSERT_TRUE(ioc.backgroundAndReference());
        // A FIFO (the plugin and the camera stopped in the open), /dev/zero (read without
        // end), a file outside the folder whose first line went to the console.
        const struct {
            std::string name;
            std::string cause;
        } cases[] = {
            {fifo, "cannot open the file (not a regular file)"},
            {"/dev/zero", "outside the file folder"},
            {"/etc/passwd", "outside the file folder"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(ioc.putText(soran + "NDAttributesFile", c.name));
            // Refused: the record shows the file in force again (and autosave saves it).
            EXPECT_TRUE(ioc.ca().waitFor(soran + "NDAttributesFile",
                                         [](const CaValue &v) { return v.chars() == "NDSORANAttributes.xml"; }, 5.0));
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
            EXPECT_NE(ioc.read(soran + "FileStatusMessage_RBV").chars().find(c.cause), std::string::npos)
                << ioc.read(soran + "FileStatusMessage_RBV").chars();
            EXPECT_EQ(ioc.read(soran + "NDAttributesStatus").text, "File not found");
            ASSERT_TRUE(ioc.acquire(2)) << "the camera and the plugin go on";
        }
        for (const std::string &line : ioc.ioc().process().lines())
            EXPECT_EQ(line.find("root:"), std::string::npos) << line;
        ASSERT_TRUE(saved({"SORAN:SORAN1:NDAttributesFile"}));
    }
    // Autosave saved the name in force, not a refused one (a CHAR array: the codes of
    // its characters, each quoted).
    const std::string file = dir.file("autosave/auto_settings.sav");
    std::string text = fileText(file);
    const std::string entry = "SORAN:SORAN1:NDAttributesFile @array@ ";
    const size_t at = text.find(entry);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find('\n', at);
    EXPECT_EQ(text.substr(at + entry.size(), end - at - entry.size()), autosaveChars("NDSORANAttributes.xml"));
    // A save file naming the FIFO (one written before the plugin refused such names)
    // must not hang the next start either.
    text.replace(at, end - at, entry + autosaveChars(fifo));
    {
        std::ofstream out(file);
        out << text;
    }
    Ioc ioc(dir, "second.log", environment());
    ASSERT_TRUE(ioc.ready()) << "the start is not held by the FIFO";
    ASSERT_TRUE(ioc.backgroundAndReference());
    ASSERT_TRUE(ioc.put(cam + "SimLasingOn", 1) && ioc.acquire(2));
    EXPECT_EQ(ioc.number(soran + "ROIArrayStatus_RBV"), 0);
}

TEST_F(HostileWrites, ARestartAfterRefusedWritesComesUpAnalysingWithWhatWasInForce)
{
    // A background file read, then names and values the plugin refuses: a file that is
    // not there, an array port of no name, a queue size of 0, a strength of 0. Each
    // record shows what is in force again, and autosave saves that.
    const std::string background = dir.file("background.tif");
    {
        Ioc ioc(dir, "first.log", environment());
        ASSERT_TRUE(ioc.ready());
        ASSERT_TRUE(ioc.put(cam + "ImageMode", 1) && ioc.put(cam + "AcquirePeriod", 0.02) &&
                    ioc.put(cam + "SimBeamOn", 0) && ioc.put(soran + "SaveBackground", 1) && ioc.acquire(1));
        ASSERT_EQ(ioc.putFile(soran + "BackgroundSaveFileName", background), "Done");
        ASSERT_EQ(ioc.putFile(soran + "BackgroundLoadFileName", background), "Done");
        ASSERT_EQ(ioc.putFile(soran + "BackgroundLoadFileName", dir.file("nothere.tif")), "Failed");
        EXPECT_NE(ioc.read(soran + "FileStatusMessage_RBV").chars().find("nothere.tif"), std::string::npos);
        ASSERT_TRUE(ioc.putText(soran + "NDArrayPort", "") && ioc.put(soran + "QueueSize", 0) &&
                    ioc.put(soran + "StrengthParam", 0));
        const struct {
            std::string record;
            std::string inForce;
        } shown[] = {{"BackgroundLoadFileName", background}, {"NDArrayPort", "TCAV"}};
        for (const auto &s : shown) {
            CaValue last;
            EXPECT_TRUE(ioc.ca().waitFor(soran + s.record, [&](const CaValue &v) {
                return v.chars() == s.inForce || v.text == s.inForce;
            }, 5.0, &last)) << s.record << ": " << last.text << " / " << last.chars() << " alarm " << last.status;
        }
        EXPECT_TRUE(ioc.ca().waitFor(soran + "QueueSize", [](const CaValue &v) { return v.number() == 20; }, 5.0));
        EXPECT_TRUE(ioc.ca().waitFor(soran + "StrengthParam", [](const CaValue &v) { return v.number() == 2; }, 5.0));
        ASSERT_TRUE(ioc.put(cam + "SimBeamOn", 1) && ioc.acquire(2)) << "still connected to the camera";
        ASSERT_EQ(ioc.number(soran + "ROIArrayStatus_RBV"), 0);
        ASSERT_TRUE(saved({"SORAN:SORAN1:QueueSize 20", "SORAN:SORAN1:StrengthParam 2", "SORAN:SORAN1:NDArrayPort TCAV"}));
    }
    // The next start: the background file read again, the camera's frames analysed with
    // the settings in force before the refusals.
    Ioc ioc(dir, "second.log", environment());
    ASSERT_TRUE(ioc.ready());
    EXPECT_EQ(ioc.read(soran + "BackgroundLoadFileName_RBV").chars(), background);
    EXPECT_EQ(ioc.number(soran + "QueueSize_RBV"), 20);
    EXPECT_EQ(ioc.number(soran + "StrengthParam_RBV"), 2);
    ASSERT_TRUE(ioc.put(cam + "ImageMode", 1) && ioc.put(cam + "AcquirePeriod", 0.02) &&
                ioc.put(cam + "SimBeamOn", 1) && ioc.acquire(2));
    EXPECT_EQ(ioc.number(soran + "ROIArrayStatus_RBV"), 0) << "analysed against the background in force";
}

} // namespace
