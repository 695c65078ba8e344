/* The end of a plugin through asyn's shutdown: queued frames, frames still arriving,
 * the frames the plugin and the framework keep, and the threads. */
#include <atomic>
#include <stdexcept>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <asynDriver.h>
#include <asynDrvUser.h>
#include <asynInt32.h>
#include <epicsGuard.h>

#include "AsynPorts.h"
#include "BeamTestSupport.h"
#include "Log.h"
#include "NetNamespace.h"
#include "PDXMCastReceiver.h"
#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

/*
 * Counts the frames a plugin has finished: the callbacks of its FRAME_COUNTER, which
 * every frame changes as its last result. Registered the way device support registers,
 * on an asynUser of its own, so that it may stay registered while the port is shut
 * down (and see the frames the shutdown lets through): once the port is gone only
 * asynManager is called. (An asyn port client must go before its port: its
 * disconnection calls into the driver.)
 */
class FramesFinished {
public:
    explicit FramesFinished(const std::string &port)
        : _port(port), _user(pasynManager->createAsynUser(nullptr, nullptr))
    {
        if (pasynManager->connectDevice(_user, port.c_str(), 0) != asynSuccess)
            throw std::runtime_error("cannot connect to " + port);
        asynInterface *drvUser = pasynManager->findInterface(_user, asynDrvUserType, 1);
        asynInterface *counter = pasynManager->findInterface(_user, asynInt32Type, 1);
        if (!drvUser || !counter)
            throw std::runtime_error("no drvUser or Int32 interface on " + port);
        _drvUser = static_cast<asynDrvUser *>(drvUser->pinterface);
        _drvUserPvt = drvUser->drvPvt;
        if (_drvUser->create(_drvUserPvt, _user, SORAN_FrameCounterString, nullptr, nullptr) != asynSuccess)
            throw std::runtime_error("no parameter " SORAN_FrameCounterString);
        _counter = static_cast<asynInt32 *>(counter->pinterface);
        _counterPvt = counter->drvPvt;
        if (_counter->registerInterruptUser(_counterPvt, _user, &FramesFinished::callback, this, &_interruptPvt) !=
            asynSuccess)
            throw std::runtime_error("cannot register for " SORAN_FrameCounterString);
    }
    ~FramesFinished()
    {
        if (asyntest::portLive(_port)) {
            _counter->cancelInterruptUser(_counterPvt, _user, _interruptPvt);
            _drvUser->destroy(_drvUserPvt, _user);
        }
        pasynManager->disconnect(_user);
        pasynManager->freeAsynUser(_user);
    }
    FramesFinished(const FramesFinished &) = delete;
    FramesFinished &operator=(const FramesFinished &) = delete;
    size_t size() const { return _count; }

private:
    /* The plugin's callback thread (or the upstream's, with blocking callbacks). */
    static void callback(void *pvt, asynUser *, epicsInt32)
    {
        ++static_cast<FramesFinished *>(pvt)->_count;
    }

    std::string _port;
    asynUser *_user;
    asynDrvUser *_drvUser = nullptr;
    void *_drvUserPvt = nullptr;
    asynInt32 *_counter = nullptr;
    void *_counterPvt = nullptr;
    void *_interruptPvt = nullptr;
    std::atomic<size_t> _count{0};
};

/* One upstream port and one plugin of its own, ended by the test itself. Port names
 * are short, so that the callback thread's name ("<port>_Plugin_1") is not cut. */
class Shutdown : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        _previousInterface = PDXMCastReceiver::getInterfaceName();
        ASSERT_TRUE(PDXMCastReceiver::setInterfaceName("lo"));
        {
            asyntest::PortConstruction window;
            _source.reset(new NDArraySource(asyntest::uniquePortName("sdS").c_str()));
        }
        _receiversBefore = countThreads("PDXReceiver");
        // The logger's console writer starts with the first line shown and lives as long
        // as the process: it runs before the count, whatever this plugin logs.
        Log::getInstance().consoleLine("ShutdownUnderLoad: the console's writer runs");
        Log::drain();
        _threadsBefore = countThreads("");
    }
    void TearDown() override
    {
        _finished.reset();
        _plugin.reset();
        EXPECT_EQ(asynSuccess, _source.reset());
        if (!_previousInterface.empty())
            PDXMCastReceiver::setInterfaceName(_previousInterface);
    }

    /* Makes and starts the plugin, callbacks enabled, a client on its frame counter
     * (which every frame changes, analysed or not). */
    void makePlugin(int queueSize, int blocking)
    {
        _pluginName = asyntest::uniquePortName("sdP");
        {
            StdoutCapture console;
            asyntest::PortConstruction window;
            _plugin.reset(new NDPluginSORAN(_pluginName.c_str(), queueSize, blocking, _source.name().c_str(), 0, 0,
                                            0, 0, 0));
        }
        ASSERT_EQ(asynSuccess, _plugin->start());
        asynInt32Client enable(_pluginName.c_str(), 0, NDPluginDriverEnableCallbacksString);
        ASSERT_EQ(asynSuccess, enable.write(1));
        _finished.reset(new FramesFinished(_pluginName));
        ASSERT_TRUE(waitFor([this] { return countThreads("PDXReceiver") == _receiversBefore + 2; }));
    }
    NDArray *frame()
    {
        NDArray *f = _source->alloc(32, 16, NDUInt16);
        EXPECT_NE(nullptr, f);
        return f;
    }
    /* Shuts the plugin down through asyn: asyn deletes it. */
    void shutDown()
    {
        ASSERT_EQ(asynSuccess, asyntest::shutdownPort(_pluginName));
        _plugin.release();
    }
    /* Everything the plugin had is gone: its port, its threads, its frames. */
    void expectGone()
    {
        EXPECT_FALSE(asyntest::portLive(_pluginName));
        // The plugin's threads by their names (cut to 15 characters, as the system keeps
        // them): the receivers, the callback thread, the framework's queued-array thread.
        EXPECT_EQ(_receiversBefore, countThreads("PDXReceiver"));
        EXPECT_EQ(0, countThreads(_pluginName + "_Plugin_1"));
        EXPECT_EQ(0, countThreads((_pluginName + "_updateQueuedArrayCount").substr(0, 15)));
        EXPECT_LE(countThreads(""), _threadsBefore);
        EXPECT_EQ(0, _source->buffersInUse());
        // The upstream port delivers to nobody now: a frame published comes straight back.
        const size_t finished = _finished->size();
        NDArray *f = frame();
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(asynSuccess, _source->publish(f, epicsTimeStamp{99, 99}));
        EXPECT_EQ(0, _source->buffersInUse());
        EXPECT_EQ(finished, _finished->size());
    }

    /* A plugin ended by the test, or asyn; released once asyn has deleted it. */
    struct Release {
        void operator()(NDPluginSORAN *plugin) const { asyntest::shutdownPort(plugin->portName); }
    };

    std::string _previousInterface;
    asyntest::PortOwner<NDArraySource> _source;
    std::string _pluginName;
    std::unique_ptr<NDPluginSORAN, Release> _plugin;
    std::unique_ptr<FramesFinished> _finished;
    int _receiversBefore = 0;
    int _threadsBefore = 0;
};

TEST_F(Shutdown, QueuedFramesAreProcessedAndEveryFrameGoesBackToThePool)
{
    const int queueSize = 4;
    makePlugin(queueSize, 0);
    // A background captured from a frame: the plugin keeps that frame.
    {
        asynInt32Client save(_pluginName.c_str(), 0, SORAN_SaveBackgroundString);
        ASSERT_EQ(asynSuccess, save.write(1));
        asyntest::ProcessedFrames frames(_pluginName);
        ASSERT_EQ(asynSuccess, _source->publish(frame(), epicsTimeStamp{1, 1}));
        ASSERT_TRUE(frames.waitFor(1, 60.0));
    }
    ASSERT_EQ(1u, _finished->size());
    ASSERT_EQ(1, _source->buffersInUse()); // the background, also the framework's last frame

    // With the plugin's lock held here, frames queue and none is processed: the queue
    // takes four (and the callback thread may have taken one off it already, to wait
    // for the lock), the others are dropped and given back at once. The upstream's lock
    // is taken first, as a publication takes the two.
    std::thread shutdown;
    epicsInt32 accepted = 0;
    {
        epicsGuard<asynPortDriver> holdSource(*_source);
        epicsGuard<asynPortDriver> hold(*_plugin);
        const epicsInt32 sent = queueSize + 2;
        for (epicsInt32 i = 0; i < sent; ++i)
            ASSERT_EQ(asynSuccess, _source->publish(frame(), epicsTimeStamp{2, static_cast<epicsUInt32>(i)}));
        int droppedIndex = -1;
        epicsInt32 dropped = -1;
        ASSERT_EQ(asynSuccess, _plugin->findParam(NDPluginDriverDroppedArraysString, &droppedIndex));
        ASSERT_EQ(asynSuccess, _plugin->getIntegerParam(droppedIndex, &dropped));
        accepted = sent - dropped;
        EXPECT_GE(accepted, queueSize);
        EXPECT_LE(accepted, queueSize + 1);
        EXPECT_EQ(1 + accepted, _source->buffersInUse());
        // The shutdown starts while they wait: asyn makes the port defunct at once,
        // then calls shutdownPortDriver, which needs the lock.
        shutdown = std::thread([this] { EXPECT_EQ(asynSuccess, asyntest::shutdownPort(_pluginName)); });
        EXPECT_TRUE(waitFor([this] { return !asyntest::portLive(_pluginName); }));
    }
    shutdown.join();
    _plugin.release(); // deleted by asyn

    // Every queued frame went through the frame path before the plugin went.
    EXPECT_EQ(static_cast<size_t>(1 + accepted), _finished->size());
    expectGone();
}

/* Frames keep coming from another thread while the plugin is shut down, queued or
 * processed on the upstream port's thread. */
class ShutdownUnderLoad : public Shutdown, public ::testing::WithParamInterface<int> {};

TEST_P(ShutdownUnderLoad, FramesStopReachingThePluginAndAllComeBack)
{
    makePlugin(3, GetParam());
    std::atomic<bool> stop(false);
    std::atomic<unsigned long> published(0);
    std::thread camera([&] {
        for (epicsUInt32 n = 0; !stop; ++n) {
            NDArray *f = _source->alloc(32, 16, NDUInt16);
            if (!f || _source->publish(f, epicsTimeStamp{3, n}) != asynSuccess)
                break;
            ++published;
        }
    });
    // Shut down once frames are going through.
    EXPECT_TRUE(waitFor([this] { return _finished->size() >= 5; }));
    shutDown();
    // After the shutdown nothing reaches the plugin's path any more, however many
    // frames come.
    const size_t processed = _finished->size();
    const unsigned long after = published;
    EXPECT_TRUE(waitFor([&] { return published >= after + 50; }));
    stop = true;
    camera.join();
    EXPECT_EQ(processed, _finished->size());
    expectGone();
}

/* Test names show the callback mode. */
std::string callbackMode(const ::testing::TestParamInfo<int> &info)
{
    return info.param ? "Blocking" : "Queued";
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ShutdownUnderLoad, ::testing::Values(0, 1), callbackMode);

TEST_F(Shutdown, APluginThatNeverSawAFrameEndsCleanly)
{
    makePlugin(2, 0);
    shutDown();
    EXPECT_EQ(0u, _finished->size());
    expectGone();
}

} // namespace
