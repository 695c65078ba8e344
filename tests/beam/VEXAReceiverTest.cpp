/*
 * Drives VEXAReceiver against a vexa service whose state the tests can set and inspect. The usual
 * path is add, subscribe, publish, read, then get and getPulseId; publishing comes before read
 * because read waits for blobs. Failures are armed with vexaServiceFailNext just before the call
 * they should hit. Results are judged by return values, by exact log lines and by the service's
 * own counts of subscriptions and blob sets, which show what a failed call left behind.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vexaClient.h>

#include "TestSupport.h"
#include "VEXAReceiver.h"

namespace {

/* Every test starts with an empty service and the default host name. */
class VEXA : public ::testing::Test {
protected:
    void SetUp() override { vexaServiceReset(); }
    // The host name is static, so without this a test that changes it would affect the later ones.
    void TearDown() override
    {
        vexaServiceReset();
        VEXAReceiver::setHostName("localhost");
    }

    // Element i holds base + i, so a value read back tells which element was picked: with base 10,
    // 11 means element 1. A failed ASSERT here ends only this helper, not the calling test.
    static void publish(const std::string &name, uint32_t tsLo, float base)
    {
        const float values[4] = {base, base + 1, base + 2, base + 3};
        ASSERT_EQ(vexaServicePublish(name.c_str(), tsLo, values, 4), VEXA_OK);
    }
};

TEST_F(VEXA, ChannelTypePicksTheBlobElement)
{
    struct Case {
        const char *name;
        int element; // 0 INVALID, 1 X / Y / AIMAX, 2 TMIT, 3 BIMAX
    };
    // AIMAX and BIMAX count anywhere in the name and are tried before the ending: AIMAXT gives
    // element 1 although names ending in T give 2, and BLEN:BIMAX:Q gives 3. Matching is
    // case-sensitive, so a final x is as unknown as Q and falls back to element 0.
    const Case cases[] = {
        {"BPMS:LI21:201:X", 1},     {"BPMS:LI21:201:Y", 1},      {"BPMS:LI21:201:TMIT", 2},
        {"BLEN:LI21:265:AIMAX", 1}, {"BLEN:LI21:265:BIMAX", 3},  // ends in X, but the suffix comes first
        {"BLEN:LI21:265:AIMAXT", 1}, {"BLEN:BIMAX:Q", 3},         {"BPMS:LI21:201:Q", 0},
        {"BPMS:LI21:201:x", 0},
    };
    VEXAReceiver receiver;
    int n = 0;
    // add() returns the number of channels registered so far, here 1 to 9.
    for (const Case &c : cases)
        EXPECT_EQ(receiver.add(c.name), ++n);
    ASSERT_TRUE(receiver.subscribe());
    // Bases 100 apart and distinct pulse ids expose any mix-up between channels. For i = 2 (TMIT)
    // the base is 200 and element 2 is picked, so get() must give 202 and the pulse id 0x10002.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        publish(cases[i].name, 0x00010000u + static_cast<uint32_t>(i), 100.0f * static_cast<float>(i));
    ASSERT_TRUE(receiver.read());
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(receiver.get(cases[i].name), 100.0 * i + cases[i].element);
        EXPECT_EQ(receiver.getPulseId(cases[i].name), 0x00010000u + i);
    }
}

TEST_F(VEXA, PulseIdIsTheLow17BitsOfTsLo)
{
    struct Case {
        const char *name;
        uint32_t tsLo;
        unsigned int pulseId;
    };
    // The mask is 0x1FFFF: 0xFFFE0005 keeps only 5, 0x1FFFF is the largest id at 131071, and
    // 0x20000 has just bit 17 set, so it gives 0.
    const Case cases[] = {
        {"A:X", 0xFFFE0005u, 5}, {"B:X", 0x0001FFFFu, 131071}, {"C:X", 0x00020000u, 0}, {"D:X", 0u, 0}};
    VEXAReceiver receiver;
    for (const Case &c : cases)
        receiver.add(c.name);
    ASSERT_TRUE(receiver.subscribe());
    for (const Case &c : cases)
        publish(c.name, c.tsLo, 1.0f);
    ASSERT_TRUE(receiver.read());
    for (const Case &c : cases)
        EXPECT_EQ(receiver.getPulseId(c.name), c.pulseId) << c.name;
}

TEST_F(VEXA, UnknownAndUnreadChannelsGiveTheInitialValues)
{
    VEXAReceiver receiver;
    receiver.add("A:X");
    EXPECT_EQ(receiver.get("A:X"), -1.0);
    // 0xFFFFF is 1048575, above the 17-bit maximum of 131071, so it cannot be mistaken for a
    // received pulse id. An added but unread channel and an unknown name look the same to the
    // caller.
    EXPECT_EQ(receiver.getPulseId("A:X"), 0xFFFFFu);
    EXPECT_EQ(receiver.get("NOT:ADDED"), -1.0);
    EXPECT_EQ(receiver.getPulseId("NOT:ADDED"), 1048575u);
}

TEST_F(VEXA, LibraryIsInitialisedOnTheConfiguredHost)
{
    EXPECT_EQ(VEXAReceiver::getHostName(), "localhost");
    {
        // The constructor initialises the library, so the host name has to be set before a
        // receiver is created.
        VEXAReceiver receiver;
        EXPECT_EQ(vexaServiceInitialized(), 1);
        EXPECT_EQ(vexaServiceInitInterface(), 0x7F000001u);
        EXPECT_EQ(vexaServiceInitBuffers(), 100);
    }
    // Clears the first initialisation, so that the next check sees the second constructor's work.
    vexaServiceReset();
    VEXAReceiver::setHostName("10.1.2.3");
    {
        VEXAReceiver receiver;
        EXPECT_EQ(vexaServiceInitInterface(), 0x0A010203u);
    }
    // A host that cannot be resolved: the library stays unready, and it shows on subscribe.
    vexaServiceReset();
    VEXAReceiver::setHostName("no.such.host");
    LogLevels levels(Log::flagVEXA, Log::dpError);
    // Construction itself does not throw on the bad host; callers learn of it from subscribe()
    // returning false.
    VEXAReceiver receiver;
    EXPECT_EQ(vexaServiceInitialized(), 0);
    receiver.add("A:X");
    StdoutCapture capture;
    EXPECT_FALSE(receiver.subscribe());
    EXPECT_TRUE(containsLine(capture.untimedLines(),
                             "ERROR: Failed on vexaSubscribe (pv=A:X, error=\"library not initialised\""));
}

TEST_F(VEXA, SubscriptionStatesAndTheirLines)
{
    // Ids decide the order, not names: Z:X (5) before A:Y (0x80000001, negative as signed).
    ASSERT_EQ(vexaServiceDefine("Z:X", 5), VEXA_OK);
    ASSERT_EQ(vexaServiceDefine("A:Y", 0x80000001u), VEXA_OK);
    // The INFO lines about subscribing and unsubscribing appear even at dpError, unlike the
    // per-channel value lines of read(), which are absent at dpWarn and present at dpInfo.
    LogLevels levels(Log::flagVEXA, Log::dpError);
    VEXAReceiver receiver;
    EXPECT_EQ(receiver.add("A:Y"), 1);
    EXPECT_EQ(receiver.add("Z:X"), 2);
    {
        StdoutCapture capture;
        EXPECT_TRUE(receiver.subscribe());
        // A:Y was added first but is subscribed second: ids are ordered as unsigned, where
        // 0x80000001 is 2147483649, and only printed as signed. A signed order would put A:Y in
        // front.
        EXPECT_EQ(capture.untimedLines(),
                  (std::vector<std::string>{"INFO: Subscribing to 2 vexa blobs", "INFO: Subscribing to Z:X, id=5",
                                            "INFO: Subscribing to A:Y, id=-2147483647"}));
    }
    EXPECT_EQ(vexaServiceSubscriptions("Z:X"), 1);
    EXPECT_EQ(vexaServiceSubscriptions("A:Y"), 1);
    EXPECT_EQ(vexaServiceBlobSets(), 1);
    {
        StdoutCapture capture;
        EXPECT_FALSE(receiver.subscribe());
        EXPECT_EQ(receiver.add("NEW:X"), -1);
        // Both calls are refused, yet a single line is expected for the two.
        EXPECT_EQ(capture.untimedLines(), std::vector<std::string>{"ERROR: VEXAReceiver already subscribed"});
    }
    // Still one: the refused subscribe() did not subscribe the channel a second time.
    EXPECT_EQ(vexaServiceSubscriptions("Z:X"), 1);
    {
        StdoutCapture capture;
        EXPECT_TRUE(receiver.unsubscribe());
        EXPECT_EQ(capture.untimedLines(),
                  (std::vector<std::string>{"INFO: Unsubscribing to 2 vexa blobs",
                                            "INFO: Subscribing from Z:X, id=5",
                                            "INFO: Subscribing from A:Y, id=-2147483647"}));
    }
    EXPECT_EQ(vexaServiceSubscriptions("Z:X"), 0);
    EXPECT_EQ(vexaServiceSubscriptions("A:Y"), 0);
    EXPECT_EQ(vexaServiceBlobSets(), 0);
    {
        StdoutCapture capture;
        // With nothing subscribed, unsubscribe() returns false without logging.
        EXPECT_FALSE(receiver.unsubscribe());
        EXPECT_TRUE(capture.untimedLines().empty());
    }
    // The name refused while subscribed was not registered.
    EXPECT_EQ(receiver.add("NEW:X"), 3);
}

TEST_F(VEXA, ReadNeedsASubscription)
{
    LogLevels levels(Log::flagVEXA, Log::dpError);
    VEXAReceiver receiver;
    receiver.add("A:X");
    StdoutCapture capture;
    EXPECT_FALSE(receiver.read());
    ASSERT_TRUE(receiver.subscribe());
    ASSERT_TRUE(receiver.unsubscribe());
    EXPECT_FALSE(receiver.read());
    // read() is refused in the same way before the first subscribe() and after unsubscribe().
    // Names not defined beforehand get ids from 1000 upwards, so A:X has 1000.
    EXPECT_EQ(capture.untimedLines(),
              (std::vector<std::string>{"ERROR: Not subscribed, can't read VEXA", "INFO: Subscribing to 1 vexa blobs",
                                        "INFO: Subscribing to A:X, id=1000", "INFO: Unsubscribing to 1 vexa blobs",
                                        "INFO: Subscribing from A:X, id=1000",
                                        "ERROR: Not subscribed, can't read VEXA"}));
}

TEST_F(VEXA, SubscribeFailureForOneNameKeepsTheEarlierSubscriptions)
{
    ASSERT_EQ(vexaServiceDefine("P1:X", 1), VEXA_OK);
    ASSERT_EQ(vexaServiceDefine("P2:X", 2), VEXA_OK);
    ASSERT_EQ(vexaServiceDefine("P3:X", 3), VEXA_OK);
    LogLevels levels(Log::flagVEXA, Log::dpError);
    VEXAReceiver receiver;
    // Added in the order 3, 1, 2 but subscribed by id: P1 succeeds, P2 fails and P3 is never
    // tried.
    receiver.add("P3:X");
    receiver.add("P1:X");
    receiver.add("P2:X");
    vexaServiceFailNext(VEXA_CALL_SUBSCRIBE, "P2:X", VEXA_ERR_NO_MEMORY);
    StdoutCapture capture;
    EXPECT_FALSE(receiver.subscribe());
    const std::vector<std::string> lines = capture.untimedLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR: Failed on vexaSubscribe (pv=P2:X, error=\"out of memory\"");
    EXPECT_FALSE(containsLine(lines, "P3:X"));
    // Nothing is rolled back: P1 stays subscribed in the service although subscribe() returned
    // false.
    EXPECT_EQ(vexaServiceSubscriptions("P1:X"), 1);
    EXPECT_EQ(vexaServiceSubscriptions("P2:X"), 0);
    EXPECT_EQ(vexaServiceSubscriptions("P3:X"), 0);
    // The blob set is allocated only after every channel is subscribed, so this failure comes
    // before it.
    EXPECT_EQ(vexaServiceBlobSets(), 0);
    EXPECT_EQ(receiver.add("P4:X"), 4); // not subscribed: adding goes on
}

TEST_F(VEXA, BlobSetAllocationFailure)
{
    LogLevels levels(Log::flagVEXA, Log::dpError);
    VEXAReceiver receiver;
    receiver.add("A:X");
    receiver.add("B:Y");
    vexaServiceFailNext(VEXA_CALL_ALLOC_BLOB_SET, nullptr, VEXA_ERR_SET_TOO_LARGE);
    StdoutCapture capture;
    EXPECT_FALSE(receiver.subscribe());
    EXPECT_FALSE(receiver.read());
    const std::vector<std::string> lines = capture.untimedLines();
    // One line for the count, one for each of the two channels, then the allocation error and the
    // refused read: 1 + 2 + 1 + 1 = 5.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "ERROR: Unable to allocate blob set: \"too many members for one blob set\"");
    EXPECT_EQ(lines[4], "ERROR: Not subscribed, can't read VEXA");
    // Both channels were subscribed before the allocation failed and stay so, while the receiver
    // regards itself as not subscribed.
    EXPECT_EQ(vexaServiceSubscriptions("A:X"), 1);
    EXPECT_EQ(vexaServiceSubscriptions("B:Y"), 1);
}

TEST_F(VEXA, Status12StillDecodesTheBlobs)
{
    LogLevels levels(Log::flagVEXA, Log::dpWarn);
    VEXAReceiver receiver;
    receiver.add("A:X");
    receiver.add("B:T");
    ASSERT_TRUE(receiver.subscribe());
    publish("A:X", 1, 10.0f);
    publish("B:T", 2, 20.0f);
    // Arms the incomplete status for one call although both blobs are there; read() must treat it
    // as success and decode them: 10 + 1 = 11 for X, 20 + 2 = 22 for T.
    vexaServiceFailNext(VEXA_CALL_GET_BLOB_SET, nullptr, VEXA_INCOMPLETE_SET);
    EXPECT_TRUE(receiver.read());
    EXPECT_EQ(receiver.get("A:X"), 11.0);
    EXPECT_EQ(receiver.get("B:T"), 22.0);

    // The service's own 12: B stays silent for the whole 1000 ms wait.
    publish("A:X", 3, 30.0f);
    StdoutCapture capture;
    EXPECT_TRUE(receiver.read());
    EXPECT_EQ(receiver.get("A:X"), 31.0);
    EXPECT_EQ(receiver.getPulseId("A:X"), 3u);
    EXPECT_EQ(receiver.get("B:T"), 22.0); // its latest blob, decoded again
    // An incomplete set logs nothing at dpWarn, so a caller can notice a silent channel only by
    // its unchanged pulse id.
    EXPECT_TRUE(capture.untimedLines().empty());
}

TEST_F(VEXA, OtherBlobSetStatusFailsTheRead)
{
    LogLevels levels(Log::flagVEXA, Log::dpWarn);
    VEXAReceiver receiver;
    receiver.add("A:X");
    ASSERT_TRUE(receiver.subscribe());
    publish("A:X", 1, 10.0f);
    vexaServiceFailNext(VEXA_CALL_GET_BLOB_SET, nullptr, VEXA_ERR_TIMEOUT);
    StdoutCapture capture;
    EXPECT_FALSE(receiver.read());
    EXPECT_EQ(capture.untimedLines(),
              std::vector<std::string>{"WARN: vexaGetBlobSet failed: timed out waiting for the blob set"});
    // read() gives up before decoding, so the published blob, which would have given 11, leaves
    // the initial value in place.
    EXPECT_EQ(receiver.get("A:X"), -1.0);
}

TEST_F(VEXA, BlobProblemsOfOneChannelAreLoggedAndSkipped)
{
    LogLevels levels(Log::flagVEXA, Log::dpInfo);
    VEXAReceiver receiver;
    receiver.add("A:X"); // id 1000
    receiver.add("B:Y"); // id 1001
    receiver.add("C:T"); // id 1002
    ASSERT_TRUE(receiver.subscribe());
    const float values[4] = {0.0f, 2.5f, 0.0f, 0.0f};
    // Sends a blob for A:X that carries id 77 instead of 1000. Its pulse id is 0x20005 & 0x1FFFF =
    // 5 and its element 1 is 2.5.
    ASSERT_EQ(vexaServicePublishAs("A:X", 77, 0x20005u, values, 4), VEXA_OK);
    publish("B:Y", 6, 1.0f);
    publish("C:T", 7, 1.0f);
    vexaServiceFailNext(VEXA_CALL_GET_BLOB, "B:Y", VEXA_ERR_NOT_SUBSCRIBED);
    StdoutCapture capture;
    EXPECT_TRUE(receiver.read());
    // Channels are decoded in id order. The mismatch on A:X is only a warning, the failed fetch of
    // B:Y skips that channel alone, and C:T still gives 1 + 2 = 3.
    EXPECT_EQ(capture.untimedLines(),
              (std::vector<std::string>{"WARN: VexaIDs don't match 77 != 1000", "INFO: A:X=2.5; 5",
                                        "WARN: vexa blob error \"PV not subscribed\"", "INFO: C:T=3; 7"}));
    EXPECT_EQ(receiver.get("A:X"), 2.5); // decoded despite the id
    EXPECT_EQ(receiver.get("B:Y"), -1.0);
    EXPECT_EQ(receiver.getPulseId("B:Y"), 0xFFFFFu);
    EXPECT_EQ(receiver.get("C:T"), 3.0);
}

TEST_F(VEXA, UnsubscribeFailures)
{
    LogLevels levels(Log::flagVEXA, Log::dpWarn);
    {
        VEXAReceiver receiver;
        receiver.add("A:X");
        ASSERT_TRUE(receiver.subscribe());
        // The blob set is freed before any channel is unsubscribed, so this failure stops
        // unsubscribe() early: no unsubscribing line is logged and A:X keeps its subscription.
        vexaServiceFailNext(VEXA_CALL_FREE_BLOB_SET, nullptr, VEXA_ERR_INVALID_SET);
        StdoutCapture capture;
        EXPECT_FALSE(receiver.unsubscribe());
        // Still subscribed, but without its blob set.
        EXPECT_EQ(receiver.add("B:X"), -1);
        EXPECT_FALSE(receiver.read());
        EXPECT_EQ(capture.untimedLines(),
                  (std::vector<std::string>{"ERROR: Unable to destroy blob set: \"invalid blob set\"",
                                            "WARN: vexaGetBlobSet failed: invalid blob set"}));
        EXPECT_EQ(vexaServiceSubscriptions("A:X"), 1);
    }
    // Starts the second half from an empty service, so that its counts and ids do not depend on
    // the first.
    vexaServiceReset();
    VEXAReceiver receiver;
    receiver.add("A:X");
    receiver.add("B:X");
    ASSERT_TRUE(receiver.subscribe());
    // Here freeing the set succeeds and the loop over the channels fails at its second one. A:X is
    // already gone by then and is not subscribed again, B:X remains, and the set count is 0.
    vexaServiceFailNext(VEXA_CALL_UNSUBSCRIBE, "B:X", VEXA_ERR_NOT_SUBSCRIBED);
    StdoutCapture capture;
    EXPECT_FALSE(receiver.unsubscribe());
    EXPECT_EQ(capture.untimedLines(),
              (std::vector<std::string>{"INFO: Unsubscribing to 2 vexa blobs", "INFO: Subscribing from A:X, id=1000",
                                        "INFO: Subscribing from B:X, id=1001",
                                        "ERROR: Failed on vexaUnsubscribe (pv=B:X, error=\"PV not subscribed\""}));
    EXPECT_EQ(vexaServiceSubscriptions("A:X"), 0);
    EXPECT_EQ(vexaServiceSubscriptions("B:X"), 1);
    EXPECT_EQ(vexaServiceBlobSets(), 0);
}

TEST_F(VEXA, ThirtyOneChannelsFitTheWaitMaskAndNoMore)
{
    LogLevels levels(Log::flagVEXA, Log::dpError);
    VEXAReceiver receiver;
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ(receiver.add("C" + std::to_string(i) + ":X"), i + 1);
    // The return value is the current number of channels, not the position of the name: C0:X was
    // added first, yet this gives 31.
    EXPECT_EQ(receiver.add("C0:X"), 31); // a known name is no new channel
    {
        StdoutCapture capture;
        // A full receiver returns -1, the same value as add() on a subscribed one; only the log
        // line tells them apart.
        EXPECT_EQ(receiver.add("C31:X"), -1);
        EXPECT_EQ(capture.untimedLines(),
                  std::vector<std::string>{"ERROR: VEXAReceiver takes at most 31 channels, C31:X not added"});
    }
    ASSERT_TRUE(receiver.subscribe());
    // Fills the receiver to its limit and checks that the last channel works as well: C30:X has
    // base 30 and element 1, so it must read 31.
    for (int i = 0; i < 31; ++i)
        publish("C" + std::to_string(i) + ":X", static_cast<uint32_t>(i), static_cast<float>(i));
    ASSERT_TRUE(receiver.read());
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ(receiver.get("C" + std::to_string(i) + ":X"), i + 1.0);
    // The refused name was not registered, so it reads like any unknown channel.
    EXPECT_EQ(receiver.get("C31:X"), -1.0);
}

} // namespace
