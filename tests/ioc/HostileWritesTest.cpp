/* Writes a careless or hostile Channel Access client can make, against the example IOC
 * with its camera running: none of them takes the IOC down or hangs it, and a restart
 * (autosave restoring what was saved) comes up analysing, with what was in force. */
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <alarm.h>
#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "OperatorSupport.h"

namespace {

using namespace operatorview;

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
            EXPECT_EQ(ioc.read(soran + "NDAttributesFile").status, WRITE_ALARM) << "the write is refused";
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
            EXPECT_NE(ioc.read(soran + "FileStatusMessage_RBV").chars().find(c.cause), std::string::npos)
                << ioc.read(soran + "FileStatusMessage_RBV").chars();
            EXPECT_EQ(ioc.read(soran + "NDAttributesStatus").text, "File not found");
            ASSERT_TRUE(ioc.acquire(2)) << "the camera and the plugin go on";
        }
        for (const std::string &line : ioc.ioc().process().lines())
            EXPECT_EQ(line.find("root:"), std::string::npos) << line;
        // Autosave keeps what the record was last written (the FIFO's name is then
        // restored at the start: it must not hang it).
        ASSERT_TRUE(ioc.putText(soran + "NDAttributesFile", fifo));
        ASSERT_TRUE(saved({"SORAN:SORAN1:NDAttributesFile"}));
    }
    Ioc ioc(dir, "second.log", environment());
    ASSERT_TRUE(ioc.ready()) << "the start is not held by the FIFO";
    ASSERT_TRUE(ioc.backgroundAndReference());
    ASSERT_TRUE(ioc.put(cam + "SimLasingOn", 1) && ioc.acquire(2));
    EXPECT_EQ(ioc.number(soran + "ROIArrayStatus_RBV"), 0);
}

} // namespace
