/* The frame path once warm allocates nothing; its console lines; the framework's own
 * octet parameters still reach the framework. */
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "PDXMCastReceiver.h"
#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

/* Allocations with operator new made by the calling thread while counting is on. */
thread_local bool countingHere = false;
thread_local unsigned long allocationsHere = 0;

} // namespace

// AddressSanitizer brings operators of its own, which must stay: it counts nothing then.
#ifndef __SANITIZE_ADDRESS__
#define SORAN_COUNT_ALLOCATIONS 1

// The replacement pair below uses malloc and free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(std::size_t size)
{
    if (countingHere)
        ++allocationsHere;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
#endif

namespace {

/* With blocking callbacks the frame path runs inside publish(), on the test's thread. */
class WarmPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        _previousInterface = PDXMCastReceiver::getInterfaceName();
        ASSERT_TRUE(PDXMCastReceiver::setInterfaceName("lo"));
        _source.reset(new NDArraySource("warmSrc"));
        _plugin.reset(new NDPluginSORAN("warmPlg", 4, 1, "warmSrc", 0, 0, 0, 0, 0));
        ASSERT_EQ(asynSuccess, _plugin->start());
    }
    void TearDown() override
    {
        _clients.clear();
        _plugin.reset();
        _source.reset();
        if (!_previousInterface.empty())
            PDXMCastReceiver::setInterfaceName(_previousInterface);
    }
    void write(const char *drvInfo, epicsInt32 value)
    {
        asynInt32Client client("warmPlg", 0, drvInfo);
        ASSERT_EQ(asynSuccess, client.write(value));
    }
    /* Publishes the image; returns the allocations the publication made. */
    unsigned long publish(const Image &image, epicsTimeStamp ts)
    {
        NDArray *frame = _source->alloc(image.w, image.h, NDUInt16);
        EXPECT_NE(nullptr, frame);
        if (!frame)
            return 0;
        std::copy(image.pixels.begin(), image.pixels.end(), static_cast<epicsUInt16 *>(frame->pData));
        allocationsHere = 0;
        countingHere = true;
        const asynStatus status = _source->publish(frame, ts);
        countingHere = false;
        EXPECT_EQ(asynSuccess, status);
        return allocationsHere;
    }
    static void ignoreImage(void *, asynUser *, epicsInt16 *, size_t) {}
    static void ignoreInt32s(void *, asynUser *, epicsInt32 *, size_t) {}

    std::string _previousInterface;
    std::unique_ptr<NDArraySource> _source;
    std::unique_ptr<NDPluginSORAN> _plugin;
    std::vector<std::unique_ptr<asynPortClient>> _clients;
};

TEST_F(WarmPath, AnalysingFramesAllocatesNothingOnceWarm)
{
#ifndef SORAN_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
#endif
    write(NDPluginDriverEnableCallbacksString, 1);
    write(SORAN_EnableAutoROIString, 1);
    write(SORAN_EnableWaveformsString, 1);
    write(SORAN_SaveBackgroundString, 1);
    publish(flatImage(160, 120, 0), {1, 1});
    // Clients as records would have them, images and waveforms.
    for (const char *name : {SORAN_RoiArrayDataString, SORAN_BackgroundArrayDataString, SORAN_ReferenceArrayDataString}) {
        auto *client = new asynInt16ArrayClient("warmPlg", 0, name);
        _clients.emplace_back(client);
        ASSERT_EQ(asynSuccess, client->registerInterruptUser(&WarmPath::ignoreImage));
    }
    auto *profile = new asynInt32ArrayClient("warmPlg", 0, SORAN_RoiProfileString);
    _clients.emplace_back(profile);
    ASSERT_EQ(asynSuccess, profile->registerInterruptUser(&WarmPath::ignoreInt32s));
    // The count sees this thread's allocations.
    allocationsHere = 0;
    countingHere = true;
    std::unique_ptr<int> probe(new int(5));
    countingHere = false;
    ASSERT_EQ(1ul, allocationsHere);

    const Image band = standardBand();
    for (epicsUInt32 i = 0; i < 3; ++i)
        publish(band, {2, 10 + i}); // warm-up
    for (epicsUInt32 i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0ul, publish(band, {3, 100 + i}));
    }
    epicsInt32 status = -1;
    asynInt32Client statusClient("warmPlg", 0, SORAN_RoiStatusString);
    ASSERT_EQ(asynSuccess, statusClient.read(&status));
    EXPECT_EQ(0, status);
}

TEST_F(WarmPath, FrameLinesAreLoggedUnderTheGlobalTopic)
{
    write(NDPluginDriverEnableCallbacksString, 1);
    write(SORAN_EnableAutoROIString, 1);
    write(SORAN_SaveBackgroundString, 1);
    publish(flatImage(160, 120, 0), {1, 1});
    LogLevels levels(Log::flagGlobal, Log::dpInfo);
    StdoutCapture capture;
    publish(standardBand(), {1, 2});
    const std::vector<std::string> lines = capture.untimedLines();
    EXPECT_TRUE(containsLine(lines, "Background dims=2, Size=160,120"));
    EXPECT_TRUE(containsLine(lines, "Dims=2, Size=160,120"));
}

TEST_F(WarmPath, TheFrameworksOwnOctetParametersStillWork)
{
    NDArraySource other("warmSrc2");
    write(NDPluginDriverEnableCallbacksString, 1);
    asynOctetClient port("warmPlg", 0, NDPluginDriverArrayPortString);
    const std::string name = "warmSrc2";
    ASSERT_EQ(asynSuccess, port.write(name.c_str(), name.size(), nullptr));
    // Frames now come from the other port.
    NDArray *frame = other.alloc(16, 8, NDUInt16);
    ASSERT_NE(nullptr, frame);
    ASSERT_EQ(asynSuccess, other.publish(frame, {9, 131072 + 44}));
    asynInt32Client pulseId("warmPlg", 0, SORAN_PulseIdString);
    epicsInt32 id = 0;
    ASSERT_EQ(asynSuccess, pulseId.read(&id));
    EXPECT_EQ(44, id);
    EXPECT_EQ(1ul, _plugin->getProcessedArrays());
    // Back to the first port, so that the other one can go first.
    const std::string first = "warmSrc";
    ASSERT_EQ(asynSuccess, port.write(first.c_str(), first.size(), nullptr));
}

} // namespace
