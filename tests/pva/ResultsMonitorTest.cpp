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

TEST(ResultsMonitor, ASubscriberThatNeverReadsSkipsFramesAndThenGetsTheNewestWhole)
{
    PvaRig rig("TEST:Results", everyType());
    // The slow subscriber's window is 2 updates and nothing acknowledges them: its queue
    // of 2 fills, and the frames after are skipped for it.
    auto slowClient = rig.server.clientConfig().build();
    Updates slow;
    auto slowSub = slowClient.monitor(rig.name)
                       .pvRequest("record[pipeline=true,queueSize=2]")
                       .event(slow.collector(false))
                       .exec();
    // A second subscriber with room for everything, to see that post() went through
    // every frame meanwhile.
    Updates watcher;
    auto watcherSub = rig.client.monitor(rig.name)
                          .pvRequest("record[pipeline=true,queueSize=1100]")
                          .event(watcher.collector())
                          .exec();
    ASSERT_TRUE(watcher.waitUntil(subscribed, 10.0));
    ASSERT_TRUE(slow.waitForNotice(10.0));
    ASSERT_EQ(rig.pv.subscribers().size(), 2u);
    postFrames(rig.pv, 1, kFrames);
    EXPECT_EQ(rig.pv.posts(), uint64_t(kFrames));
    ASSERT_TRUE(watcher.waitForFrame(kFrames, 60.0));
    EXPECT_TRUE(everyFrameInOrder(watcher.values(), kFrames));
    // Now the slow one reads what it has and acknowledges it, and nothing more is
    // posted: what its window and its queue held (the value on subscribing and the
    // first frames, 2 + 2 updates at most), then the newest frame, skipped when it came.
    slow.open(*slowSub);
    if (!slow.waitForFrame(kFrames, 30.0)) {
        // What it got, what the source counted, and what its client has queued.
        std::string seen;
        for (const pvxs::Value &v : slow.values())
            seen += " " + std::to_string(v["frameCounter"].as<int32_t>());
        for (const soran::pva::SubscriberStats &s : rig.pv.subscribers())
            seen += " | skipped " + std::to_string(s.skipped) + (s.behind ? " behind" : "");
        pvxs::client::SubscriptionStat stat;
        slowSub->stats(stat);
        seen += " | client queue " + std::to_string(stat.nQueue) + " limit " + std::to_string(stat.limitQueue) +
                " srvSquash " + std::to_string(stat.nSrvSquash) + " cliSquash " + std::to_string(stat.nCliSquash);
        FAIL() << "the slow subscriber got the frames" << seen << " " << slow.error();
    }
    const std::deque<pvxs::Value> got = slow.values();
    ASSERT_GE(got.size(), 2u);
    EXPECT_LE(got.size(), 5u);
    EXPECT_EQ(got.front()["frameCounter"].as<int32_t>(), 0);
    int32_t previous = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        const int32_t n = got[i]["frameCounter"].as<int32_t>();
        EXPECT_GT(n, previous);
        previous = n;
        EXPECT_TRUE(carriesFrame(got[i], n));
    }
    // Every frame was either sent or counted skipped, for each subscriber: the watcher
    // skipped none.
    uint64_t skipped = 0, behind = 0;
    for (const soran::pva::SubscriberStats &s : rig.pv.subscribers()) {
        skipped += s.skipped;
        behind += s.behind;
    }
    EXPECT_EQ(skipped, uint64_t(kFrames) - (got.size() - 1));
    EXPECT_EQ(behind, 0u);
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
