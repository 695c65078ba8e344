/* The frame path once warm allocates nothing; its console lines; the framework's own
 * octet parameters still reach the framework. */
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AsynPorts.h"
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
        _sourceName = asyntest::uniquePortName("warmSrc");
        _pluginName = asyntest::uniquePortName("warmPlg");
        {
            asyntest::PortConstruction window;
            _source.reset(new NDArraySource(_sourceName.c_str()));
            _plugin.reset(new NDPluginSORAN(_pluginName.c_str(), 4, 1, _sourceName.c_str(), 0, 0, 0, 0, 0));
        }
        ASSERT_EQ(asynSuccess, _plugin->start());
        _frames.reset(new asyntest::ProcessedFrames(_pluginName));
    }
    void TearDown() override
    {
        if (_previous)
            _previous->release();
        _clients.clear();
        _frames.reset();
        EXPECT_EQ(asynSuccess, _plugin.reset());
        EXPECT_EQ(asynSuccess, _source.reset());
        if (!_previousInterface.empty())
            PDXMCastReceiver::setInterfaceName(_previousInterface);
    }
    void write(const char *drvInfo, epicsInt32 value)
    {
        asynInt32Client client(_pluginName.c_str(), 0, drvInfo);
        ASSERT_EQ(asynSuccess, client.write(value));
    }
    void writeDouble(const char *drvInfo, double value)
    {
        asynFloat64Client client(_pluginName.c_str(), 0, drvInfo);
        ASSERT_EQ(asynSuccess, client.write(value));
    }
    /* Publishes the image; returns the allocations the publication made. The frame
     * before it stays referenced until the publication is over: the framework's pool
     * puts a buffer that comes back for the last time on its free list, a std::multiset
     * whose insert allocates a node (NDArrayPool::release), and the plugin gives the
     * previous frame back inside the frame path. That allocation is the pool's, not the
     * frame path's, and is left out of the count. */
    unsigned long publish(const Image &image, epicsTimeStamp ts)
    {
        NDArray *frame = _source->alloc(image.w, image.h, NDUInt16);
        EXPECT_NE(nullptr, frame);
        if (!frame)
            return 0;
        std::copy(image.pixels.begin(), image.pixels.end(), static_cast<epicsUInt16 *>(frame->pData));
        frame->reserve();
        allocationsHere = 0;
        countingHere = true;
        const asynStatus status = _source->publish(frame, ts);
        countingHere = false;
        EXPECT_EQ(asynSuccess, status);
        if (_previous)
            _previous->release();
        _previous = frame;
        return allocationsHere;
    }
    /* The framework's own settings that its frame path reads (ArrayCallbacks and
     * MinCallbackTime), as NDPluginBase's records write them at start-up. asyn answers
     * a read of a parameter without a value by throwing and catching an exception
     * inside its parameter list, which allocates. */
    void writeFrameworkSettings()
    {
        write(NDArrayCallbacksString, 0);
        writeDouble(NDPluginDriverMinCallbackTimeString, 0.0);
    }
    /* The settings an IOC's records write once at start-up (the framework's and the
     * plugin's settings and reset flags), so that every parameter the frame path reads
     * has a value; the tuning is this test's own (threshold 50, growth limits 100 x 100,
     * no margins), not the plugin's start values. */
    void writeStartUpSettings()
    {
        writeFrameworkSettings();
        const struct {
            const char *drvInfo;
            epicsInt32 value;
        } ints[] = {
            {SORAN_RstProcTimeString, 0},  {SORAN_RstCbTimeString, 0},       {SORAN_RoiSlicesString, 20},
            {SORAN_RoiVerticalSliceString, 0}, {SORAN_RoiScanXString, 10},    {SORAN_RoiScanYString, 10},
            {SORAN_EnableTestFileString, 0}, {SORAN_UseChargeString, 1},     {SORAN_RoiMaxWindowString, 1},
            {SORAN_RoiThresholdString, 50}, {SORAN_RoiExtraXString, 0},      {SORAN_RoiExtraYString, 0},
            {SORAN_RoiMaxWidthString, 100}, {SORAN_RoiMaxHeightString, 100}, {SORAN_SaveReferenceString, 0},
            {SORAN_ProcessReferenceString, 0}, {SORAN_EnergyDirectionString, 1}, {SORAN_ReferenceCountString, 1},
            {SORAN_ReferenceStrategyString, 0}, {SORAN_SpreadMatchString, 1},
        };
        for (const auto &row : ints)
            write(row.drvInfo, row.value);
        writeDouble(SORAN_ChargeString, 1.0);
        writeDouble(SORAN_StrengthParamString, 1.0);
        for (const char *name : {SORAN_EnergyPerRowString, SORAN_BeamEnergyString, SORAN_EnergyReferenceRowString,
                                 SORAN_SpreadConstantString})
            writeDouble(name, 0.0);
    }
    /* Analyses frames with waveforms, clients as records would have them and the
     * charge of CHARGE (energies computed), compared with a lasing reference of the
     * same band (moments, powers and pulse figures computed and published); none
     * allocates once warm. */
    void expectNoAllocationOnceWarm()
    {
        write(NDPluginDriverEnableCallbacksString, 1);
        write(SORAN_EnableAutoROIString, 1);
        write(SORAN_EnableWaveformsString, 1);
        write(SORAN_UseChargeString, 1);
        write(SORAN_SaveBackgroundString, 1);
        publish(flatImage(160, 120, 0), {1, 1});
        // The lasing-off reference: captured and analysed (operator commands, which may
        // allocate).
        const Image band = standardBand();
        write(SORAN_SaveReferenceString, 1);
        publish(band, {1, 2});
        write(SORAN_ProcessReferenceString, 1);
        publish(band, {1, 3});
        // Clients as records would have them, images and waveforms.
        for (const char *name :
             {SORAN_RoiArrayDataString, SORAN_BackgroundArrayDataString, SORAN_ReferenceArrayDataString}) {
            auto *client = new asynInt16ArrayClient(_pluginName.c_str(), 0, name);
            _clients.emplace_back(client);
            ASSERT_EQ(asynSuccess, client->registerInterruptUser(&WarmPath::ignoreImage));
        }
        auto *profile = new asynInt32ArrayClient(_pluginName.c_str(), 0, SORAN_RoiProfileString);
        _clients.emplace_back(profile);
        ASSERT_EQ(asynSuccess, profile->registerInterruptUser(&WarmPath::ignoreInt32s));
        for (const char *name : {SORAN_SliceTimeString, SORAN_PowerLossString, SORAN_EnergyLossString}) {
            auto *client = new asynFloat64ArrayClient(_pluginName.c_str(), 0, name);
            _clients.emplace_back(client);
            ASSERT_EQ(asynSuccess, client->registerInterruptUser(&WarmPath::ignoreFloat64s));
        }
        // The count sees this thread's allocations.
        allocationsHere = 0;
        countingHere = true;
        std::unique_ptr<int> probe(new int(5));
        countingHere = false;
        ASSERT_EQ(1ul, allocationsHere);

        for (epicsUInt32 i = 0; i < 3; ++i)
            publish(band, {2, 10 + i}); // warm-up
        for (epicsUInt32 i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(0ul, publish(band, {3, 100 + i}));
        }
        const struct {
            const char *name;
            epicsInt32 value;
        } results[] = {{SORAN_RoiStatusString, 0}, {SORAN_EnergyInputStatusString, 0}, {SORAN_SaturatedString, 0},
                       {SORAN_LasingStatusString, 0}};
        for (const auto &row : results) {
            SCOPED_TRACE(row.name);
            epicsInt32 value = -1;
            asynInt32Client client(_pluginName.c_str(), 0, row.name);
            ASSERT_EQ(asynSuccess, client.read(&value));
            EXPECT_EQ(row.value, value);
        }
    }
    static void ignoreImage(void *, asynUser *, epicsInt16 *, size_t) {}
    static void ignoreInt32s(void *, asynUser *, epicsInt32 *, size_t) {}
    static void ignoreInt64s(void *, asynUser *, epicsInt64 *, size_t) {}
    static void ignoreFloat64s(void *, asynUser *, epicsFloat64 *, size_t) {}

    std::string _previousInterface;
    std::string _sourceName;
    std::string _pluginName;
    asyntest::PortOwner<NDArraySource> _source;
    asyntest::PortOwner<NDPluginSORAN> _plugin;
    std::unique_ptr<asyntest::ProcessedFrames> _frames;
    std::vector<std::unique_ptr<asynParamClient>> _clients;
    NDArray *_previous = nullptr;
};

TEST_F(WarmPath, AnalysingFramesAllocatesNothingOnceWarm)
{
#ifndef SORAN_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
#endif
    writeStartUpSettings();
    expectNoAllocationOnceWarm();
}

TEST_F(WarmPath, NoSettingOfThePluginNeedsWritingForAFramePathWithoutAllocations)
{
#ifndef SORAN_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
#endif
    // Every parameter of the plugin that the frame path reads has its value from the
    // start: no read throws.
    writeFrameworkSettings();
    expectNoAllocationOnceWarm();
}

TEST_F(WarmPath, LookingUpTheBeamDataOfEveryFrameAllocatesNothing)
{
#ifndef SORAN_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
#endif
    // The charge from the e-beam packets (none: no energies), the match counters
    // published with the waveforms.
    writeFrameworkSettings();
    write(NDPluginDriverEnableCallbacksString, 1);
    write(SORAN_SaveBackgroundString, 1);
    publish(flatImage(160, 120, 0), {1, 1});
    auto *counters = new asyntest::Int64ArrayClient(_pluginName.c_str(), 0, SORAN_PdxMatchCounterString);
    _clients.emplace_back(counters);
    ASSERT_EQ(asynSuccess, counters->registerInterruptUser(&WarmPath::ignoreInt64s));
    const Image band = standardBand();
    for (epicsUInt32 i = 0; i < 3; ++i)
        publish(band, {2, 10 + i}); // warm-up
    for (epicsUInt32 i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0ul, publish(band, {3, 100 + i}));
    }
    asynInt32Client match(_pluginName.c_str(), 0, SORAN_PdxChargeMatchString);
    epicsInt32 value = -1;
    ASSERT_EQ(asynSuccess, match.read(&value));
    EXPECT_EQ(3, value); // no data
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
    const std::string otherName = asyntest::uniquePortName("warmSrcOther");
    asyntest::PortOwner<NDArraySource> other;
    {
        asyntest::PortConstruction window;
        other.reset(new NDArraySource(otherName.c_str()));
    }
    write(NDPluginDriverEnableCallbacksString, 1);
    asynOctetClient port(_pluginName.c_str(), 0, NDPluginDriverArrayPortString);
    size_t written = 0;
    ASSERT_EQ(asynSuccess, port.write(otherName.c_str(), otherName.size(), &written));
    // Frames now come from the other port.
    NDArray *frame = other->alloc(16, 8, NDUInt16);
    ASSERT_NE(nullptr, frame);
    ASSERT_EQ(asynSuccess, other->publish(frame, {9, 131072 + 44}));
    asynInt32Client pulseId(_pluginName.c_str(), 0, SORAN_PulseIdString);
    epicsInt32 id = 0;
    ASSERT_EQ(asynSuccess, pulseId.read(&id));
    EXPECT_EQ(44, id);
    EXPECT_EQ(1, _frames->count());
    // Back to the first port; its next frame takes the place of the other port's frame
    // that the framework kept, so that the other port can go first.
    ASSERT_EQ(asynSuccess, port.write(_sourceName.c_str(), _sourceName.size(), &written));
    frame = _source->alloc(16, 8, NDUInt16);
    ASSERT_NE(nullptr, frame);
    ASSERT_EQ(asynSuccess, _source->publish(frame, {9, 131072 + 45}));
    ASSERT_EQ(asynSuccess, pulseId.read(&id));
    EXPECT_EQ(45, id);
    EXPECT_EQ(0, other->buffersInUse());
}

} // namespace
