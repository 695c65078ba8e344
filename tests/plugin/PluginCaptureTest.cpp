/* Captures take a frame acquired after their command: frames that waited in the
 * plugin's queue when SAVE_BACKGROUND or SAVE_REFERENCE came are analysed as usual and
 * never stored. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginTestSupport.h"

using namespace plugintest;

namespace {

class Captures : public PluginHarness {
protected:
    /* The camera changed its size while frames of the old size waited in the queue:
     * two 320 x 480 frames of 7 counts are queued, the command is written while they
     * wait, and they are processed; then the first frame of the new size (160 x 120, 3
     * counts) is published. Returns that frame's unique id. */
    int commandWhileOldFramesWait(const char *command)
    {
        const std::vector<Image> old = {flatImage(320, 480, 7), flatImage(320, 480, 7)};
        queueWhileBusy(old, [&] { EXPECT_EQ(asynSuccess, writeIntLocked(command, 1)); });
        // The frames acquired before the command were not taken: the command waits.
        EXPECT_EQ(1, intValue(command)) << "a queued frame was captured";
        publish(flatImage(160, 120, 3));
        EXPECT_EQ(0, intValue(command));
        return _source->getPublished();
    }
};

TEST_F(Captures, TheBackgroundIsAFrameAcquiredAfterTheCommand)
{
    ArrayLog<epicsInt16> &background = watchInt16(SORAN_BackgroundArrayDataString);
    const int id = commandWhileOldFramesWait(SORAN_SaveBackgroundString);

    EXPECT_EQ(160, intValue(SORAN_BackgroundSize0String));
    EXPECT_EQ(120, intValue(SORAN_BackgroundSize1String));
    ASSERT_EQ(1u, background.size());
    EXPECT_EQ(std::vector<epicsInt16>(160 * 120, 3), background.last().data);
    const std::string source = stringValue(SORAN_BackgroundSourceString);
    EXPECT_EQ(0u, source.find("captured from frame " + std::to_string(id) + " of ")) << source;
    EXPECT_EQ(", 160x120", source.substr(source.size() - 9)) << source;

    // Frames of the new size are analysed against it (status 7 would be a background
    // of another size).
    ASSERT_EQ(asynSuccess, writeInt(SORAN_EnableAutoROIString, 1));
    publish(standardBand());
    EXPECT_EQ(0, intValue(SORAN_RoiStatusString));
}

TEST_F(Captures, TheReferenceIsAFrameAcquiredAfterTheCommand)
{
    ArrayLog<epicsInt16> &reference = watchInt16(SORAN_ReferenceArrayDataString);
    const int id = commandWhileOldFramesWait(SORAN_SaveReferenceString);

    EXPECT_EQ(1, intValue(SORAN_RefCaptureProgressString));
    ASSERT_EQ(1u, reference.size());
    EXPECT_EQ(std::vector<epicsInt16>(160 * 120, 3), reference.last().data);
    const std::string source = stringValue(SORAN_ReferenceSourceString);
    EXPECT_EQ(0u, source.find("captured from frame " + std::to_string(id) + " of ")) << source;
    EXPECT_EQ(", 160x120", source.substr(source.size() - 9)) << source;
}

TEST_F(Captures, ACameraWhoseCounterStartsAgainIsStillCaptured)
{
    // The ids of the frames after the command are below those the command saw: the
    // capture cannot tell them by their ids and takes the first of them.
    queueWhileBusy({flatImage(160, 120, 7)},
                   [&] { EXPECT_EQ(asynSuccess, writeIntLocked(SORAN_SaveBackgroundString, 1)); });
    EXPECT_EQ(1, intValue(SORAN_SaveBackgroundString));
    _source->restartUniqueIds();
    publish(flatImage(160, 120, 3));
    EXPECT_EQ(0, intValue(SORAN_SaveBackgroundString));
    EXPECT_EQ(0u, stringValue(SORAN_BackgroundSourceString).find("captured from frame 1 of "));
}

TEST_F(Captures, ACommandWithdrawnBeforeAFrameCameTakesNothing)
{
    queueWhileBusy({flatImage(160, 120, 7)},
                   [&] { EXPECT_EQ(asynSuccess, writeIntLocked(SORAN_SaveBackgroundString, 1)); });
    ASSERT_EQ(asynSuccess, writeInt(SORAN_SaveBackgroundString, 0));
    publish(flatImage(160, 120, 3));
    EXPECT_FALSE(hasIntValue(SORAN_BackgroundSize0String));
    EXPECT_EQ("", stringValue(SORAN_BackgroundSourceString));
}

} // namespace
