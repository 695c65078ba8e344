/* The IOC host's record stand-in and its shell commands, on ports made in the test. */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <NDArraySource.h>
#include <NDPluginDriver.h>
#include <asynPortClient.h>
#include <asynPortDriver.h>
#include <epicsGuard.h>
#include <iocsh.h>

#include "IocHost.h"
#include "TestSupport.h"

namespace {

// Serves as both the interface mask and the interrupt mask of the port. A client can attach only
// to interfaces in the first, and callbacks go out only on interfaces in the second, so the array
// types have to be in both for the deliver methods to reach the host.
const int allInterfaces = asynInt32Mask | asynFloat64Mask | asynOctetMask | asynInt16ArrayMask |
                          asynInt32ArrayMask | asynFloat64ArrayMask | asynGenericPointerMask;
// Seconds. Generous, so that a slow machine does not fail a wait that should succeed; the wait
// that is meant to run out uses 0.05 instead.
const double waitLimit = 10.0;

/* A port with one parameter of each kind the host handles. */
class HostTestPort : public asynPortDriver {
public:
    explicit HostTestPort(const char *name)
        : asynPortDriver(name, 1, allInterfaces, allInterfaces, ASYN_MULTIDEVICE, 1, 0, 0)
    {
        // asynPortDriver numbers parameters in the order they are created, and the report test
        // expects INT at index 0 through UNSET at 7. A parameter added here also changes the
        // expected 8 parameters and, if it is an array, the 4 * 3 array clients.
        createParam("INT", asynParamInt32, &intParam);
        createParam("DBL", asynParamFloat64, &dblParam);
        createParam("STR", asynParamOctet, &strParam);
        createParam("WAVE16", asynParamInt16Array, &wave16);
        createParam("WAVE32", asynParamInt32Array, &wave32);
        createParam("WAVE64", asynParamFloat64Array, &wave64);
        createParam("IMAGE", asynParamGenericPointer, &image);
        // Gets no value here, so that reading an undefined scalar can be tested.
        createParam("UNSET", asynParamInt32, &unset);
        // The tests count on these start values: 7 and 0.5 must survive refused writes, and 7
        // tells a fresh port from an old one.
        setIntegerParam(intParam, 7);
        setDoubleParam(dblParam, 0.5);
        setStringParam(strParam, "start");
    }
    /* Deliveries as a driver makes them: port lock held, stamped with ts. */
    void deliver16(std::vector<epicsInt16> v, int reason, epicsTimeStamp ts)
    {
        epicsGuard<asynPortDriver> guard(*this);
        // Must come before the callbacks, which carry the port's time stamp at the moment they are
        // made.
        setTimeStamp(&ts);
        doCallbacksInt16Array(v.data(), v.size(), reason, 0);
    }
    void deliver32(std::vector<epicsInt32> v, int reason)
    {
        epicsGuard<asynPortDriver> guard(*this);
        doCallbacksInt32Array(v.data(), v.size(), reason, 0);
    }
    void deliver64(std::vector<epicsFloat64> v, int reason)
    {
        epicsGuard<asynPortDriver> guard(*this);
        doCallbacksFloat64Array(v.data(), v.size(), reason, 0);
    }
    int intParam, dblParam, strParam, wave16, wave32, wave64, image, unset;
};

/* A plugin that only does the framework's bookkeeping. */
class CountingPlugin : public NDPluginDriver {
public:
    // Queue of 10 frames, blocking callbacks off, one thread: frames are processed on the plugin's
    // own thread, and the five that the test publishes fit in the queue.
    CountingPlugin(const char *name, const char *upstream)
        : NDPluginDriver(name, 10, 0, upstream, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1)
    {
        connectToArrayPort();
    }
    // The worker thread calls the virtual processCallbacks, so it has to end while this class's
    // part of the object still exists; in the base destructor the override would already be gone.
    ~CountingPlugin() { stop(); }
    void processCallbacks(NDArray *pArray) override { NDPluginDriver::processCallbacks(pArray); }
};

class IocHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port.reset(new HostTestPort("HT"));
        host.reset(new soranIoc::IocHost);
        // connect returns how many ports it newly connected. Other ports in the process may add to
        // that, hence a lower bound.
        ASSERT_GE(host->connect(), 1);
    }
    void TearDown() override
    {
        host.reset(); // the clients go before the port
        port.reset();
    }
    /* What paramGet prints for one parameter. */
    std::string get(const char *param)
    {
        // The text keeps its line end, which is why the expected strings finish with \n.
        StdoutCapture out;
        host->paramGet("HT", param);
        return out.text();
    }
    // Declared before host, so that even without TearDown the members are destroyed in the right
    // order, host first.
    std::unique_ptr<HostTestPort> port;
    std::unique_ptr<soranIoc::IocHost> host;
};

TEST_F(IocHostTest, ConnectRegistersEveryArrayParameterOnEveryArrayInterface)
{
    // WAVE16, WAVE32, WAVE64 and IMAGE, each on the 16-bit, 32-bit and float interfaces.
    EXPECT_EQ(host->arrayClientCount(), 4u * 3u);
    EXPECT_EQ(host->connect(), 0) << "a port is connected once";
    std::vector<std::string> ports = host->connectedPorts();
    EXPECT_NE(std::find(ports.begin(), ports.end(), "HT"), ports.end());
}

TEST_F(IocHostTest, ParamSetWritesByTypeAndParamGetPrintsTheValue)
{
    // Integers may be given in hexadecimal: 0x10 reads back as 16.
    EXPECT_TRUE(host->paramSet("HT", "INT", "0x10"));
    EXPECT_TRUE(host->paramSet("HT", "DBL", "-2.5e3"));
    EXPECT_TRUE(host->paramSet("HT", "STR", "two words"));
    EXPECT_EQ(get("INT"), "INT = 16\n");
    EXPECT_EQ(get("DBL"), "DBL = -2500\n");
    EXPECT_EQ(get("STR"), "STR = \"two words\"\n");
    EXPECT_EQ(get("UNSET"), "UNSET = undefined\n");

    epicsInt32 v = 0;
    // A client that bypasses the host, to prove that the value reached the port.
    asynInt32Client client("HT", 0, "INT");
    ASSERT_EQ(client.read(&v), asynSuccess);
    EXPECT_EQ(v, 16);
}

TEST_F(IocHostTest, ParamSetRefusesWhatDoesNotFit)
{
    struct Case {
        const char *port;
        const char *param;
        const char *value;
        const char *message;
    };
    // 2147483648 is one more than the largest 32-bit integer and must be refused, not wrapped; the
    // empty string must not pass as 0, nor "1.5x" as 1.5.
    const Case cases[] = {
        {"NOPE", "INT", "1", "paramSet: no port named \"NOPE\""},
        {"HT", "NOPE", "1", "paramSet: port HT has no parameter \"NOPE\""},
        {"HT", "INT", "abc", "paramSet: \"abc\" is not a 32-bit integer; HT INT is asynInt32"},
        {"HT", "INT", "1.5", "paramSet: \"1.5\" is not a 32-bit integer; HT INT is asynInt32"},
        {"HT", "INT", "2147483648", "paramSet: \"2147483648\" is not a 32-bit integer; HT INT is asynInt32"},
        {"HT", "INT", "", "paramSet: \"\" is not a 32-bit integer; HT INT is asynInt32"},
        {"HT", "DBL", "1.5x", "paramSet: \"1.5x\" is not a number; HT DBL is asynFloat64"},
        {"HT", "WAVE64", "1", "paramSet: HT WAVE64 is asynFloat64Array; only asynInt32, asynFloat64 and "
                              "asynOctet parameters are written here"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.port) + " " + c.param + " " + c.value);
        // The failure count is static, shared by all hosts of the process, so only its change can
        // be checked.
        const int before = soranIoc::IocHost::failures();
        ErrlogCapture errors;
        EXPECT_FALSE(host->paramSet(c.port, c.param, c.value));
        EXPECT_TRUE(containsLine(errors.messages(), c.message));
        EXPECT_EQ(soranIoc::IocHost::failures(), before + 1);
    }
    EXPECT_EQ(get("INT"), "INT = 7\n") << "a refused write changes nothing";
    EXPECT_EQ(get("DBL"), "DBL = 0.5\n");
}

TEST_F(IocHostTest, ArraysAreKeptAsLastDelivered)
{
    EXPECT_EQ(get("WAVE64"), "WAVE64 = undefined\n");
    port->deliver64({1.0, 2.0}, port->wave64);
    // Replaces the first delivery as a whole; the length grows from 2 to 3.
    port->deliver64({1.5, 2.5, 3.5}, port->wave64);
    EXPECT_EQ(get("WAVE64"), "WAVE64 = [3] 1.5 2.5 3.5\n");

    // 16-bit arrays are pixels: shown unsigned.
    const epicsTimeStamp ts = {1000000000u, 131071u};
    // 40000 does not fit a signed 16-bit integer and is held as 40000 - 65536 = -25536; printing
    // it unsigned gives 40000 back.
    port->deliver16({static_cast<epicsInt16>(40000), 3}, port->wave16, ts);
    EXPECT_EQ(get("WAVE16"), "WAVE16 = [2] 40000 3\n");
    soranIoc::ArrayValue value;
    ASSERT_TRUE(host->lastArray("HT", "WAVE16", value));
    EXPECT_EQ(value.timeStamp.secPastEpoch, ts.secPastEpoch);
    EXPECT_EQ(value.timeStamp.nsec, ts.nsec);
    // Deliveries are counted per parameter: the two made to WAVE64 above do not show here.
    EXPECT_EQ(value.deliveries, 1u);

    // An image delivered under a generic-pointer reason on the 16-bit interface.
    port->deliver16({5, 6, 7}, port->image, ts);
    EXPECT_EQ(get("IMAGE"), "IMAGE = [3] 5 6 7\n");
}

TEST_F(IocHostTest, LongArraysShowTheirFirstValues)
{
    struct Case {
        size_t n;
        const char *expected;
    };
    // Up to 32 values are printed in full; from 33 on only the first 8, followed by "...". An
    // array of length 0 prints [0], which sets it apart from one never delivered.
    const Case cases[] = {
        {0, "WAVE32 = [0]\n"},
        {1, "WAVE32 = [1] 0\n"},
        {32, "WAVE32 = [32] 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 "
             "28 29 30 31\n"},
        {33, "WAVE32 = [33] 0 1 2 3 4 5 6 7 ...\n"},
        {1000000, "WAVE32 = [1000000] 0 1 2 3 4 5 6 7 ...\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<epicsInt32> v(c.n);
        // Each value is its own index, so the output shows which elements were printed.
        for (size_t i = 0; i < c.n; ++i)
            v[i] = static_cast<epicsInt32>(i);
        port->deliver32(v, port->wave32);
        EXPECT_EQ(get("WAVE32"), c.expected);
    }
}

TEST_F(IocHostTest, ParamReportListsEveryParameter)
{
    port->deliver64({4.25}, port->wave64);
    StdoutCapture out;
    EXPECT_TRUE(host->paramReport("HT"));
    const std::vector<std::string> lines = out.lines();
    // Two heading lines, of which only the first is checked, then one row per parameter. Row i
    // therefore stands at lines[i + 2].
    ASSERT_EQ(lines.size(), 2u + 8u);
    EXPECT_EQ(lines[0], "HT: 8 parameters");
    struct Row {
        int index;
        const char *name;
        const char *type;
        const char *value;
    };
    const Row rows[] = {
        {0, "INT", "asynInt32", "7"},          {1, "DBL", "asynFloat64", "0.5"},
        {2, "STR", "asynOctet", "\"start\""},  {3, "WAVE16", "asynInt16Array", "undefined"},
        {4, "WAVE32", "asynInt32Array", "undefined"}, {5, "WAVE64", "asynFloat64Array", "[1] 4.25"},
        {6, "IMAGE", "asynGenericPointer", "undefined"}, {7, "UNSET", "asynInt32", "undefined"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        char expected[160];
        std::snprintf(expected, sizeof expected, "%5d  %-32s %-19s %s", r.index, r.name, r.type, r.value);
        EXPECT_EQ(lines[static_cast<size_t>(r.index) + 2], expected);
    }
}

TEST_F(IocHostTest, ShellCommandsReportErrorsAndGoOn)
{
    soranIoc::registerHostCommands();
    StdoutCapture out;
    ErrlogCapture errors;
    // The commands work on the shared IocHost::instance(), not on the fixture's host. The first
    // one fails, so the values printed by the second show that the shell went on. HT is a plain
    // asyn port without ARRAY_COUNTER, and the last command names no parameter; both are reported
    // as errors.
    iocshCmd("paramGet NOPE INT\n"
             "paramGet HT INT DBL\n"
             "paramSet HT INT x\n"
             "waitFrames HT 1 1\n"
             "paramGet HT");
    const std::vector<std::string> lines = out.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"INT = 7", "DBL = 0.5"}));
    // The shared instance outlives this test, so it has to drop its clients before TearDown
    // destroys HT.
    soranIoc::IocHost::instance().disconnect();
    const std::vector<std::string> messages = errors.messages();
    EXPECT_TRUE(containsLine(messages, "paramGet: no port named \"NOPE\""));
    EXPECT_TRUE(containsLine(messages, "paramSet: \"x\" is not a 32-bit integer"));
    EXPECT_TRUE(containsLine(messages, "waitFrames: port HT counts no frames (no ARRAY_COUNTER)"));
    EXPECT_TRUE(containsLine(messages, "paramGet: no parameter named"));
}

TEST(IocHostPorts, APortMadeAgainUnderItsNameIsConnectedAfresh)
{
    soranIoc::IocHost host;
    std::unique_ptr<HostTestPort> first(new HostTestPort("HTAGAIN"));
    host.connect();
    ASSERT_TRUE(host.paramSet("HTAGAIN", "INT", "11"));
    first.reset(); // the host still holds clients of the old port
    HostTestPort second("HTAGAIN");
    // Exactly 1: the new port counts although its name was known, and ports connected by the first
    // call do not count again.
    EXPECT_EQ(host.connect(), 1);
    StdoutCapture out;
    EXPECT_TRUE(host.paramGet("HTAGAIN", "INT"));
    // 11 was written to the old port; 7 is what the constructor of the new one sets.
    EXPECT_EQ(out.text(), "INT = 7\n") << "the new port's value, not the old one's";
    second.deliver64({9.0}, second.wave64);
    soranIoc::ArrayValue value;
    EXPECT_TRUE(host.lastArray("HTAGAIN", "WAVE64", value));
    // host was declared before second and would be destroyed after it, so its clients are released
    // here while the port still exists.
    host.disconnect();
}

/* waitFrames counts from just before the last paramSet, so frames that come between
 * the write that starts them and the wait are not missed. */
TEST(IocHostWait, DriverFramesCountFromTheLastWrite)
{
    NDArraySource source("HTSRC");
    soranIoc::IocHost host;
    host.connect();
    // Does two jobs: it switches the callbacks on and sets the point from which waitFrames counts.
    ASSERT_TRUE(host.paramSet("HTSRC", "ARRAY_CALLBACKS", "1"));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(source.publish(source.alloc(4, 4, NDUInt16)), asynSuccess);
    // All three frames were published before this call, so counting from the call itself would
    // time out.
    EXPECT_TRUE(host.waitFrames("HTSRC", 3, waitLimit));
    unsigned long count = 0;
    std::string error;
    ASSERT_TRUE(host.frameCount("HTSRC", count, error)) << error;
    EXPECT_EQ(count, 3u);

    // Nothing more comes: the wait ends with the count it saw.
    ErrlogCapture errors;
    // No write came in between, yet the three frames already waited for are not counted again:
    // this wait sees 0 of 1.
    EXPECT_FALSE(host.waitFrames("HTSRC", 1, 0.05));
    EXPECT_TRUE(containsLine(errors.messages(), "waitFrames: port HTSRC went through 0 of 1 frames within 0.05 s"));

    ErrlogCapture refused;
    EXPECT_FALSE(host.waitFrames("HTSRC", 0, waitLimit));
    EXPECT_TRUE(containsLine(refused.messages(), "waitFrames: the frame count must be 1 or more, not 0"));
}

TEST(IocHostWait, PluginFramesCountWhenProcessed)
{
    NDArraySource source("HTSRC2");
    // Declared after source, so it is destroyed, and its thread stopped, before the port that
    // feeds it.
    CountingPlugin plugin("HTPLUGIN", "HTSRC2");
    plugin.start();
    soranIoc::IocHost host;
    host.connect();
    // Has to precede the frames: a plugin ignores what arrives while its callbacks are disabled.
    ASSERT_TRUE(host.paramSet("HTPLUGIN", "ENABLE_CALLBACKS", "1"));
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(source.publish(source.alloc(4, 4, NDUInt16)), asynSuccess);
    EXPECT_TRUE(host.waitFrames("HTPLUGIN", 5, waitLimit));
    // Can be read without a race only because waitFrames returned first; the frames are processed
    // on another thread.
    EXPECT_EQ(plugin.getProcessedArrays(), 5u);
    host.disconnect();
}

} // namespace
