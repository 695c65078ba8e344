// Subscribers of the results PV: a pipelined monitor with room for every update gets
// every frame, whole and in order; a subscriber that falls behind gets the newest frame,
// whole, with the frames merged for it missing from its frame counters, and post()
// goes on regardless, for it and for the others.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PvaRig.h"
#include "ResultsFrames.h"

namespace {

constexpr int32_t kFrames = 1000;

/* The frames n..last, posted as fast as post() returns. */
void postFrames(soran::pva::ResultsPV &pv, int32_t first, int32_t last)
{
    for (int32_t n = first; n <= last; ++n) {
        FrameOf frame(n);
        pv.post(frame.header, frame.values);
    }
}

/* Success when the updates after the first (the value on subscribing, frame 0) are the
 * frames 1..last, each once, in order and whole. */
testing::AssertionResult everyFrameInOrder(const std::deque<pvxs::Value> &updates, int32_t last)
{
    if (updates.size() != size_t(last) + 1)
        return testing::AssertionFailure() << updates.size() << " updates for " << last << " frames and the first";
    for (int32_t n = 1; n <= last; ++n) {
        testing::AssertionResult whole = carriesFrame(updates[size_t(n)], n);
        if (!whole)
            return whole;
    }
    return testing::AssertionSuccess();
}

bool subscribed(const std::deque<pvxs::Value> &v)
{
    return !v.empty();
}

TEST(ResultsMonitor, APipelinedMonitorWithRoomGetsEveryFrameWholeAndInOrder)
{
    PvaRig rig("TEST:Results", everyType());
    Updates updates;
    auto sub = rig.client.monitor(rig.name)
                   .pvRequest("record[pipeline=true,queueSize=1100]")
                   .event(updates.collector())
                   .exec();
    ASSERT_TRUE(updates.waitUntil(subscribed, 10.0)) << updates.error();
    postFrames(rig.pv, 1, kFrames);
    ASSERT_TRUE(updates.waitForFrame(kFrames, 60.0)) << updates.error();
    EXPECT_TRUE(everyFrameInOrder(updates.values(), kFrames));
    pvxs::client::SubscriptionStat stat;
    sub->stats(stat);
    EXPECT_EQ(stat.nSrvSquash, 0u);
    EXPECT_EQ(stat.nCliSquash, 0u);
}

TEST(ResultsMonitor, ASubscriberThatNeverReadsGetsTheNewestFrameWhole)
{
    PvaRig rig("TEST:Results", everyType());
    // The slow subscriber's window is 2 updates and nothing acknowledges them: the
    // server's queue for it fills, and the later frames merge into its last update.
    Updates slow;
    auto slowSub = rig.client.monitor(rig.name)
                       .pvRequest("record[pipeline=true,queueSize=2]")
                       .event(slow.collector(false))
                       .exec();
    // A second subscriber, to see that post() went through every frame meanwhile.
    Updates watcher;
    auto watcherSub = rig.client.monitor(rig.name).event(watcher.collector()).exec();
    ASSERT_TRUE(watcher.waitUntil(subscribed, 10.0));
    postFrames(rig.pv, 1, kFrames);
    EXPECT_EQ(rig.pv.posts(), uint64_t(kFrames));
    ASSERT_TRUE(watcher.waitForFrame(kFrames, 60.0));
    // Now the slow one reads what it has and acknowledges it. pvxs's server sends what
    // it queued meanwhile with a later post, once it has the acknowledgement: frames
    // are posted until the slow one has one beyond the burst (each post waits for the
    // update a moment, 0.1 s, before the next).
    slow.open(*slowSub);
    int32_t next = kFrames;
    const auto beyondTheBurst = [](const std::deque<pvxs::Value> &v) {
        return !v.empty() && v.back()["frameCounter"].as<int32_t>() > kFrames;
    };
    while (next < kFrames + 100 && !slow.waitUntil(beyondTheBurst, 0.1)) {
        ++next;
        postFrames(rig.pv, next, next);
    }
    ASSERT_TRUE(slow.waitUntil(beyondTheBurst, 0.1)) << slow.error();
    // The window's two (the value on subscribing and frame 1), the first queued (frame
    // 2), then the update into which frames 3 to 1000 and later were merged.
    const std::deque<pvxs::Value> got = slow.values();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0]["frameCounter"].as<int32_t>(), 0);
    EXPECT_EQ(got[1]["frameCounter"].as<int32_t>(), 1);
    EXPECT_EQ(got[2]["frameCounter"].as<int32_t>(), 2);
    EXPECT_GT(got[3]["frameCounter"].as<int32_t>(), kFrames);
    int32_t previous = -1;
    for (const pvxs::Value &v : got) {
        const int32_t n = v["frameCounter"].as<int32_t>();
        EXPECT_GT(n, previous);
        previous = n;
        if (n > 0) {
            EXPECT_TRUE(carriesFrame(v, n));
        }
    }
}

TEST(ResultsMonitor, AFastSubscriberBesideASlowOneStillGetsEveryFrame)
{
    PvaRig rig("TEST:Results", everyType());
    Updates slow;
    auto slowSub = rig.client.monitor(rig.name)
                       .pvRequest("record[pipeline=true,queueSize=2]")
                       .event(slow.collector(false))
                       .exec();
    Updates fast;
    auto fastSub = rig.client.monitor(rig.name)
                       .pvRequest("record[pipeline=true,queueSize=1100]")
                       .event(fast.collector())
                       .exec();
    ASSERT_TRUE(fast.waitUntil(subscribed, 10.0));
    postFrames(rig.pv, 1, kFrames);
    ASSERT_TRUE(fast.waitForFrame(kFrames, 60.0)) << fast.error();
    EXPECT_TRUE(everyFrameInOrder(fast.values(), kFrames));
}

TEST(ResultsMonitor, ALateSubscriberStartsWithTheLastFrameAndItsMetadata)
{
    PvaRig rig("TEST:Results", everyType());
    postFrames(rig.pv, 1, 10);
    Updates late;
    auto sub = rig.client.monitor(rig.name).event(late.collector()).exec();
    ASSERT_TRUE(late.waitForFrame(10, 10.0)) << late.error();
    const pvxs::Value first = late.values().front();
    EXPECT_TRUE(carriesFrame(first, 10));
    EXPECT_EQ(first["bins.display.units"].as<std::string>(), "counts");
    EXPECT_EQ(first["state.value.choices"].as<pvxs::shared_array<const std::string>>().size(), 3u);
}

} // namespace
