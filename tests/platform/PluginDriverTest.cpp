/*
 * Drives the array pool and the plugin driver through real asyn ports: an NDArraySource publishes
 * frames, a TestPlugin attached to it by port name records what reaches processCallbacks, and asyn
 * clients write the plugin's parameters. Depending on the plugin's third constructor argument, a
 * frame is either queued for the plugin's own thread (0) or processed inside publish (1). Queued
 * tests therefore wait for the plugin before reading its records, while blocking ones read them at
 * once. To park a frame in mid-processing, a test sets holdNext, publishes, waits for entered and
 * later signals gate. Many tests end by checking the pool's in-use count, which shows whether
 * references were given back.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <NDArraySource.h>
#include <NDPluginDriver.h>
#include <asynPortClient.h>

#include "PlatformTestSupport.h"
#include "TestSupport.h"

using platformtest::PointerRecorder;
using platformtest::TestPlugin;

namespace {

const double waitLimit = 30.0; // seconds; only reached when something hangs

/* Publishes one width x height 16-bit frame with the given time stamp. */
void publishFrame(NDArraySource &source, epicsTimeStamp ts = {100, 200}, size_t width = 4,
                  size_t height = 3)
{
    // The reference that alloc returns passes to publish: nothing is released here, yet the tests
    // find no buffer in use once the frame is done with.
    NDArray *p = source.alloc(width, height, NDUInt16);
    // A failed ASSERT returns from this helper only, so the calling test carries on and is marked
    // as failed.
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(asynSuccess, source.publish(p, ts));
}

void enable(TestPlugin &plugin)
{
    // A plugin starts with callbacks disabled, so tests that expect frames need this write of 1
    // first. It goes through the port's parameter, as a client's write would.
    asynInt32Client c(plugin.portName, 0, NDPluginDriverEnableCallbacksString);
    ASSERT_EQ(asynSuccess, c.write(1));
}

TEST(NDArrayPool, ReserveKeepsAnArrayOutOfReuseUntilReleased)
{
    NDArraySource source("pdPoolReserve");
    NDArrayPool *pool = source.pNDArrayPool;
    NDArray *a = source.alloc(8, 8, NDUInt16);
    ASSERT_NE(nullptr, a);
    // The array now has two references, the one from alloc and this one, so it takes two releases
    // to free it.
    ASSERT_EQ(0, a->reserve());
    EXPECT_EQ(2, a->getReferenceCount());
    a->release();
    EXPECT_EQ(1, pool->getNumInUse()); // one reference left: still in use
    // The size equals that of the first array, so only the reference still held keeps the pool
    // from handing the same buffer out again.
    NDArray *b = source.alloc(8, 8, NDUInt16);
    EXPECT_NE(a, b);
    a->release();
    b->release();
    EXPECT_EQ(0, pool->getNumInUse());
    EXPECT_EQ(2, pool->getNumFree());
    NDArray *c = source.alloc(8, 8, NDUInt16);
    EXPECT_TRUE(c == a || c == b); // a free buffer is reused, none is made
    EXPECT_EQ(2, pool->getNumBuffers());
    c->release();
    EXPECT_EQ(-1, c->release()); // no reference left to give back
}

TEST(NDArrayPool, LimitsMakeAllocFail)
{
    struct Case {
        const char *what;
        // A 0 switches the limit off: the buffer rows allocate with maxMemory 0, the memory rows
        // with maxBuffers 0, so a row tests one limit at a time.
        int maxBuffers;
        size_t maxMemory;
        size_t firstWidth; /* 16-bit elements of the first array */
        size_t secondWidth;
        bool secondFits;
    } cases[] = {
        // 2 buffers allowed: the second array fits, a third does not (checked below).
        {"buffers at limit", 2, 0, 10, 10, true},
        {"buffers one past", 1, 0, 10, 10, false},
        // 1000 bytes: 400 + 100 elements of 2 bytes is exactly 1000, 400 + 101 is 1002.
        {"memory at limit", 0, 1000, 400, 100, true},
        {"memory one past", 0, 1000, 400, 101, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew in each pass under the same port name; the source of the pass before is
        // destroyed at the end of the loop body.
        NDArraySource source("pdPoolLimits", c.maxBuffers, c.maxMemory);
        NDArray *first = source.alloc(c.firstWidth, 1, NDUInt16);
        ASSERT_NE(nullptr, first);
        NDArray *second = source.alloc(c.secondWidth, 1, NDUInt16);
        EXPECT_EQ(c.secondFits, second != nullptr);
        if (second) {
            // For the buffer row this would be a third buffer where 2 are allowed; for the memory
            // row it would be 2 more bytes on top of 1000.
            EXPECT_EQ(nullptr, source.alloc(1, 1, NDUInt16)); // the limit is reached
            second->release();
        }
        // Giving one back makes room again.
        first->release();
        // Asking for the first array's size again lets the freed buffer serve, so this can succeed
        // even where the limit leaves no room for another buffer.
        NDArray *again = source.alloc(c.firstWidth, 1, NDUInt16);
        EXPECT_NE(nullptr, again);
        if (again)
            again->release();
    }
}

TEST(PluginDriver, QueuedFramesReachProcessCallbacksOnThePluginThreadWithTheLockHeld)
{
    NDArraySource source("pdQueuedSrc");
    // The arguments are the port name, the queue size, the blocking flag and the upstream port.
    // The source is constructed first because the plugin looks its port up by name while it is
    // being constructed.
    TestPlugin plugin("pdQueued", 4, 0, "pdQueuedSrc");
    ASSERT_EQ(asynSuccess, plugin.connectStatus);
    EXPECT_TRUE(plugin.isConnected());
    enable(plugin);
    plugin.start();

    publishFrame(source, {100, 200}, 5, 3);
    publishFrame(source, {101, 131077}, 5, 3);
    // Processing happens on the plugin's thread, so the records and parameters below are complete
    // only after this wait.
    ASSERT_TRUE(plugin.waitForIdle(waitLimit));

    std::vector<TestPlugin::Seen> seen = plugin.seenCopy();
    ASSERT_EQ(2u, seen.size());
    // The source numbers its frames from 1 in the order of publishing, which lets tests tell by id
    // which frames got through.
    EXPECT_EQ(1, seen[0].uniqueId);
    EXPECT_EQ(2, seen[1].uniqueId);
    EXPECT_EQ(101u, seen[1].stamp.secPastEpoch);
    EXPECT_EQ(131077u, seen[1].stamp.nsec);
    for (const TestPlugin::Seen &s : seen) {
        EXPECT_NE(std::this_thread::get_id(), s.thread);
        EXPECT_EQ("pdQueued_Plugin", s.threadName);
        EXPECT_TRUE(s.lockedAgainstOthers);
    }
    EXPECT_EQ(2ul, plugin.getProcessedArrays());

    // The bookkeeping of the last frame: 5 x 3 16-bit pixels are 30 bytes.
    EXPECT_EQ(2, plugin.intParam(plugin.NDArrayCounter));
    EXPECT_EQ(2, plugin.intParam(plugin.NDUniqueId));
    EXPECT_EQ(101, plugin.intParam(plugin.NDEpicsTSSec));
    EXPECT_EQ(131077, plugin.intParam(plugin.NDEpicsTSNsec));
    // Seconds plus nanoseconds as one number: 101 + 131077 / 1e9 = 101.000131077.
    EXPECT_DOUBLE_EQ(101.000131077, plugin.doubleParam(plugin.NDTimeStamp));
    EXPECT_EQ(2, plugin.intParam(plugin.NDNDimensions));
    EXPECT_EQ(5, plugin.intParam(plugin.NDArraySizeX));
    EXPECT_EQ(3, plugin.intParam(plugin.NDArraySizeY));
    EXPECT_EQ(30, plugin.intParam(plugin.NDArraySize));
    EXPECT_EQ(NDUInt16, plugin.intParam(plugin.NDDataType));
    // The queue was made with 4 places, and all are free again once both frames are processed.
    EXPECT_EQ(4, plugin.intParam(plugin.NDPluginDriverQueueFree));
    EXPECT_GE(plugin.doubleParam(plugin.NDPluginDriverExecutionTime), 0.0);
    EXPECT_EQ(0, source.pNDArrayPool->getNumInUse()); // every frame went back
}

TEST(PluginDriver, PortLockIsHeldWhileAFrameIsProcessed)
{
    NDArraySource source("pdLockSrc");
    TestPlugin plugin("pdLock", 2, 0, "pdLockSrc");
    enable(plugin);
    plugin.start();
    plugin.holdNext = true;
    publishFrame(source);
    // Without this wait the probe below could run before the callback has taken the lock, and
    // would then succeed.
    plugin.entered.wait();
    EXPECT_FALSE(plugin.tryLock()); // the callback thread holds it
    plugin.gate.signal();
    ASSERT_TRUE(plugin.waitForIdle(waitLimit));
    ASSERT_TRUE(plugin.tryLock());
    // A tryLock that succeeds leaves this thread owning the port lock, so it has to be given back.
    plugin.unlock();
}

class FullQueue : public ::testing::TestWithParam<int> {};

/* One frame held in processCallbacks, queueSize frames queued: the next two drop. */
TEST_P(FullQueue, DropsAndCountsWhatDoesNotFit)
{
    const int queueSize = GetParam();
    NDArraySource source("pdFullSrc");
    TestPlugin plugin("pdFull", queueSize, 0, "pdFullSrc");
    enable(plugin);
    plugin.start();
    plugin.holdNext = true;
    publishFrame(source);
    // Frame 1 must have left the queue before the others are published. If it still took up a
    // place, three frames would be dropped instead of two.
    plugin.entered.wait();
    // With queueSize 3 this publishes ids 2 to 6: 2, 3 and 4 fill the queue, 5 and 6 are dropped.
    for (int i = 0; i < queueSize + 2; ++i)
        publishFrame(source);
    EXPECT_EQ(2ul, plugin.getDroppedArrays());
    // Queued frames are held by the queue, dropped ones went straight back.
    EXPECT_EQ(1 + queueSize, source.pNDArrayPool->getNumInUse());
    plugin.gate.signal();
    ASSERT_TRUE(plugin.waitForIdle(waitLimit));

    std::vector<TestPlugin::Seen> seen = plugin.seenCopy();
    ASSERT_EQ(static_cast<size_t>(1 + queueSize), seen.size());
    for (int i = 0; i < 1 + queueSize; ++i)
        EXPECT_EQ(i + 1, seen[i].uniqueId); // in order; ids 2+queueSize.. were dropped
    EXPECT_EQ(2, plugin.intParam(plugin.NDPluginDriverDroppedArrays));
    EXPECT_EQ(queueSize, plugin.intParam(plugin.NDPluginDriverQueueFree));
    EXPECT_EQ(0, source.pNDArrayPool->getNumInUse());

    // The count can be reset by a write.
    asynInt32Client dropped("pdFull", 0, NDPluginDriverDroppedArraysString);
    ASSERT_EQ(asynSuccess, dropped.write(0));
    // Starts at a value the read should not deliver, so a read that stored nothing would not pass
    // for a reset count.
    epicsInt32 v = -1;
    ASSERT_EQ(asynSuccess, dropped.read(&v));
    EXPECT_EQ(0, v);
}

// 1 is the smallest size the queue takes (QueueSizeWritesResizeTheQueue shows 0 and -3 becoming
// 1); 3 shows that order is kept among several queued frames.
INSTANTIATE_TEST_SUITE_P(QueueSizes, FullQueue, ::testing::Values(1, 3));

TEST(PluginDriver, BlockingCallbacksRunOnThePublishingThread)
{
    NDArraySource source("pdBlockSrc");
    TestPlugin plugin("pdBlock", 2, 1, "pdBlockSrc");
    enable(plugin);
    plugin.start();
    publishFrame(source);
    EXPECT_EQ(1ul, plugin.getProcessedArrays()); // done before publish returned
    {
        std::vector<TestPlugin::Seen> seen = plugin.seenCopy();
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(std::this_thread::get_id(), seen[0].thread);
        EXPECT_TRUE(seen[0].lockedAgainstOthers);
    }

    // Switched off, frames go through the queue to the plugin's thread again.
    asynInt32Client blocking("pdBlock", 0, NDPluginDriverBlockingCallbacksString);
    ASSERT_EQ(asynSuccess, blocking.write(0));
    publishFrame(source);
    // The count is cumulative: one frame from the blocking part plus the one just queued.
    ASSERT_TRUE(plugin.waitForProcessedArrays(2, waitLimit));
    std::vector<TestPlugin::Seen> seen = plugin.seenCopy();
    ASSERT_EQ(2u, seen.size());
    EXPECT_NE(std::this_thread::get_id(), seen[1].thread);
}

TEST(PluginDriver, NoFrameIsProcessedBeforeStartOrWhileDisabled)
{
    NDArraySource source("pdGateSrc");
    // Both delivery paths have to apply the same gate, so the whole sequence runs once queued and
    // once blocking.
    for (int blocking = 0; blocking <= 1; ++blocking) {
        SCOPED_TRACE(blocking);
        TestPlugin plugin("pdGate", 2, blocking, "pdGateSrc");
        publishFrame(source); // disabled (the initial state) and not started
        enable(plugin);
        publishFrame(source); // enabled, not started
        EXPECT_EQ(0, source.pNDArrayPool->getNumInUse()); // nothing was queued
        plugin.start();
        asynInt32Client enableClient("pdGate", 0, NDPluginDriverEnableCallbacksString);
        ASSERT_EQ(asynSuccess, enableClient.write(0));
        publishFrame(source);
        // In the queued pass this gives the plugin's thread the chance to process a frame that was
        // wrongly let through, before the records are checked for emptiness.
        ASSERT_TRUE(plugin.waitForIdle(waitLimit));
        EXPECT_TRUE(plugin.seenCopy().empty());
        ASSERT_EQ(asynSuccess, enableClient.write(1));
        publishFrame(source);
        // Waiting for a count of 1 also shows that the three frames published earlier were not
        // counted.
        ASSERT_TRUE(plugin.waitForProcessedArrays(1, waitLimit));
        EXPECT_EQ(1u, plugin.seenCopy().size());
    }
}

TEST(PluginDriver, MissingUpstreamPortIsReportedAndLaterWritesReconnect)
{
    // The capture has to exist before the plugin, because the failed connection is reported during
    // construction.
    ErrlogCapture log;
    TestPlugin plugin("pdMissing", 2, 1, "pdNoSuchSrc");
    EXPECT_EQ(asynError, plugin.connectStatus);
    EXPECT_FALSE(plugin.isConnected());
    EXPECT_TRUE(containsLine(log.messages(),
                             "NDPluginDriver::connectToArrayPort: port pdMissing: cannot find "
                             "NDArray port pdNoSuchSrc"));
    // Enabled while no upstream port is connected: the setting has to carry over to the ports
    // joined below.
    enable(plugin);
    plugin.start();

    NDArraySource first("pdFirstSrc");
    NDArraySource second("pdSecondSrc");
    asynOctetClient port("pdMissing", 0, NDPluginDriverArrayPortString);
    size_t n;
    // The length counts the characters without the terminating null, 10 for pdFirstSrc and 11 for
    // pdSecondSrc.
    ASSERT_EQ(asynSuccess, port.write("pdFirstSrc", 10, &n));
    EXPECT_TRUE(plugin.isConnected());
    publishFrame(first, {1, 0});
    ASSERT_EQ(asynSuccess, port.write("pdSecondSrc", 11, &n));
    publishFrame(first, {2, 0}); // no longer listened to
    publishFrame(second, {3, 0});
    std::vector<TestPlugin::Seen> seen = plugin.seenCopy();
    // Callbacks are blocking here, so no wait is needed: stamps 1 and 3 were processed inside
    // publish, and 2 went to a port already left.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(1u, seen[0].stamp.secPastEpoch);
    EXPECT_EQ(3u, seen[1].stamp.secPastEpoch);

    ASSERT_EQ(asynSuccess, port.write("", 0, &n)); // an empty name just leaves
    EXPECT_FALSE(plugin.isConnected());
}

TEST(PluginDriver, ArrayAddressSelectsTheUpstreamAddress)
{
    NDArraySource source("pdAddrSrc", 0, 0, 2);
    // The last argument is the upstream address. The source has two, 0 and 1, and the plugin
    // listens to 1, so stamp 7 sent on address 0 must not arrive.
    TestPlugin plugin("pdAddr", 2, 1, "pdAddrSrc", 1);
    enable(plugin);
    plugin.start();
    NDArray *p = source.alloc(2, 2, NDUInt16);
    source.publish(p, {7, 0}, 0);
    p = source.alloc(2, 2, NDUInt16);
    source.publish(p, {8, 0}, 1);
    std::vector<TestPlugin::Seen> seen = plugin.seenCopy();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(8u, seen[0].stamp.secPastEpoch);

    asynInt32Client addr("pdAddr", 0, NDPluginDriverArrayAddrString);
    // Moves the plugin to address 0 while it is running; the next frame on that address becomes
    // the second one seen.
    ASSERT_EQ(asynSuccess, addr.write(0));
    p = source.alloc(2, 2, NDUInt16);
    source.publish(p, {9, 0}, 0);
    EXPECT_EQ(2u, plugin.seenCopy().size());
}

TEST(PluginDriver, ExceptionInProcessCallbacksIsLoggedAndTheNextFrameProcessed)
{
    ErrlogCapture log;
    NDArraySource source("pdThrowSrc");
    TestPlugin plugin("pdThrow", 4, 0, "pdThrowSrc");
    plugin.throwFor = 1;
    enable(plugin);
    plugin.start();
    publishFrame(source);
    publishFrame(source);
    ASSERT_TRUE(plugin.waitForIdle(waitLimit));
    // Two records for two frames: the failing frame is recorded before the exception is thrown,
    // and the plugin's thread survives to take the next.
    EXPECT_EQ(2u, plugin.seenCopy().size());
    EXPECT_TRUE(containsLine(log.messages(),
                             "port pdThrow: processCallbacks failed: processing failed on purpose"));
    EXPECT_EQ(0, source.pNDArrayPool->getNumInUse());
}

TEST(PluginDriver, FrameKeptByThePluginIsNotReusedUntilReleased)
{
    // The pool is limited to two buffers, so a buffer the plugin keeps is missed at once by the
    // allocations below.
    NDArraySource source("pdKeepSrc", 2);
    TestPlugin plugin("pdKeep", 2, 0, "pdKeepSrc");
    plugin.keepArrays = true;
    enable(plugin);
    plugin.start();
    publishFrame(source);
    ASSERT_TRUE(plugin.waitForIdle(waitLimit));
    ASSERT_EQ(1u, plugin.kept.size());
    NDArray *kept = plugin.kept[0];

    NDArray *other = source.alloc(4, 3, NDUInt16);
    ASSERT_NE(nullptr, other);
    EXPECT_NE(kept, other);
    EXPECT_EQ(nullptr, source.alloc(4, 3, NDUInt16)); // two buffers: one kept, one in use
    other->release();

    {
        // The plugin's callback fills kept under the port lock, so it is changed under the same
        // lock. Clearing it keeps the plugin from holding a pointer whose reference is gone.
        epicsGuard<asynPortDriver> guard(plugin);
        kept->release();
        plugin.kept.clear();
    }
    // Both buffers are taken at once so that the check does not depend on which free buffer the
    // pool hands out first.
    NDArray *a = source.alloc(4, 3, NDUInt16);
    NDArray *b = source.alloc(4, 3, NDUInt16);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_TRUE(a == kept || b == kept); // the kept buffer is back in circulation
    a->release();
    b->release();
}

TEST(PluginDriver, QueueSizeWritesResizeTheQueue)
{
    NDArraySource source("pdResizeSrc");
    TestPlugin plugin("pdResize", 2, 0, "pdResizeSrc");
    struct Case {
        int written;
        int size;
    } cases[] = {{5, 5}, {1, 1}, {0, 1}, {-3, 1}};
    asynInt32Client size("pdResize", 0, NDPluginDriverQueueSizeString);
    asynInt32Client freePlaces("pdResize", 0, NDPluginDriverQueueFreeString);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        ASSERT_EQ(asynSuccess, size.write(c.written));
        epicsInt32 v = -1;
        ASSERT_EQ(asynSuccess, size.read(&v));
        EXPECT_EQ(c.size, v);
        ASSERT_EQ(asynSuccess, freePlaces.read(&v));
        EXPECT_EQ(c.size, v);
    }

    // Shrinking a queue that holds frames drops the newest ones.
    enable(plugin);
    plugin.start();
    ASSERT_EQ(asynSuccess, size.write(3));
    plugin.unlockWhileHeld = true; // so that the writes below need not wait for it
    plugin.holdNext = true;
    publishFrame(source);
    plugin.entered.wait();
    for (int i = 0; i < 3; ++i)
        publishFrame(source); // ids 2, 3, 4 queued
    // Of the queued ids 2, 3 and 4 only the oldest, 2, keeps its place. Two frames count as
    // dropped, and two buffers stay in use: frame 1 in the callback and frame 2 in the queue.
    ASSERT_EQ(asynSuccess, size.write(1));
    EXPECT_EQ(2ul, plugin.getDroppedArrays());
    EXPECT_EQ(2, source.pNDArrayPool->getNumInUse());
    plugin.gate.signal();
    ASSERT_TRUE(plugin.waitForIdle(waitLimit));
    std::vector<TestPlugin::Seen> seen = plugin.seenCopy();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(2, seen[1].uniqueId);
}

TEST(PluginDriver, StopReleasesQueuedFrames)
{
    NDArraySource source("pdStopSrc");
    // Held by pointer so that the plugin can be destroyed while the source lives on and publishes
    // once more.
    auto plugin = std::make_unique<TestPlugin>("pdStop", 4, 0, "pdStopSrc");
    enable(*plugin);
    plugin->start();
    plugin->holdNext = true;
    publishFrame(source);
    plugin->entered.wait();
    publishFrame(source);
    publishFrame(source);
    EXPECT_EQ(3, source.pNDArrayPool->getNumInUse());
    // Stopping runs on a second thread because frame 1 is still parked at the gate: if stop waited
    // for it on this thread, the signal below would never be reached.
    std::thread stopper([&] { plugin->stop(); });
    plugin->gate.signal();
    stopper.join();
    EXPECT_EQ(0, source.pNDArrayPool->getNumInUse());
    EXPECT_FALSE(plugin->isConnected());
    publishFrame(source); // nobody listens any more
    EXPECT_EQ(0, source.pNDArrayPool->getNumInUse());
    plugin.reset();
    // The source must have forgotten the destroyed plugin; a subscription left behind would call
    // into freed memory.
    publishFrame(source);
}

TEST(PluginDriver, MinCallbackTimeIgnoresFramesArrivingTooSoon)
{
    NDArraySource source("pdThrottleSrc");
    TestPlugin plugin("pdThrottle", 2, 1, "pdThrottleSrc");
    enable(plugin);
    plugin.start();
    asynFloat64Client minTime("pdThrottle", 0, NDPluginDriverMinCallbackTimeString);
    ASSERT_EQ(asynSuccess, minTime.write(1000.0));
    // The first frame has no predecessor to be too close to, so it is processed in spite of the
    // limit.
    publishFrame(source);
    publishFrame(source); // well within 1000 s of the first
    EXPECT_EQ(1u, plugin.seenCopy().size());
    EXPECT_EQ(0ul, plugin.getDroppedArrays()); // ignored, not dropped
    ASSERT_EQ(asynSuccess, minTime.write(0.0));
    publishFrame(source);
    EXPECT_EQ(2u, plugin.seenCopy().size());
}

TEST(PluginDriver, EndProcessCallbacksPassesTheArrayDownstream)
{
    NDArraySource source("pdChainSrc");
    TestPlugin first("pdChainA", 2, 1, "pdChainSrc");
    // The second plugin's upstream is the first plugin's own port, so the first has to be
    // constructed before it. Both are blocking, so the whole chain runs inside the source's
    // publish.
    TestPlugin second("pdChainB", 2, 1, "pdChainA");
    ASSERT_EQ(asynSuccess, second.connectStatus);
    // Declared before the watcher, and so destroyed after it, because the watcher's callback holds
    // a pointer to it.
    PointerRecorder outputs;
    asynGenericPointerClient watcher("pdChainA", 0, NDArrayDataString);
    watcher.registerInterruptUser(&PointerRecorder::callback, &outputs);
    for (TestPlugin *p : {&first, &second}) {
        enable(*p);
        p->start();
    }
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        first.forward = true;
        first.copyForward = copy;
        NDArray *frame = source.alloc(3, 2, NDUInt16);
        static_cast<epicsUInt16 *>(frame->pData)[5] = 4321;
        // Publish uses up the reference from alloc. This second one keeps the buffer from being
        // reused, so the pointer comparison and the reads below stay meaningful.
        frame->reserve(); // to compare after publish
        source.publish(frame, {50, 60});
        std::vector<TestPlugin::Seen> seen = second.seenCopy();
        ASSERT_FALSE(seen.empty());
        // The record holds a plain pointer. It is still good here because the frame is reserved
        // above, and a copy is held by the first plugin as its last output.
        NDArray *out = seen.back().array;
        EXPECT_EQ(copy, out != frame);
        EXPECT_EQ(50u, out->epicsTS.secPastEpoch);
        // Index 5 is the last of the 3 x 2 elements, so a copy that stopped short would show here.
        EXPECT_EQ(4321, static_cast<epicsUInt16 *>(out->pData)[5]);
        ASSERT_FALSE(outputs.pointers.empty());
        EXPECT_EQ(out, outputs.pointers.back());
        frame->release();
    }
    // The uncopied frame went back; the copy is held as the first plugin's last output.
    EXPECT_EQ(0, source.pNDArrayPool->getNumInUse());
    EXPECT_EQ(1, first.pNDArrayPool->getNumInUse());
}

} // namespace
