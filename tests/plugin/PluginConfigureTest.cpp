/* Construction, the parameter table, the IOC shell commands and a failed configuration. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asynPortDriver.h>
#include <iocsh.h>

#include "BeamTestSupport.h"
#include "NetNamespace.h"
#include "PluginTestSupport.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

struct ParamRow {
    const char *name;
    asynParamType type;
};

/* The 74 parameters in creation order, with their types. */
const ParamRow paramTable[] = {
    {"PULSEID", asynParamInt32},
    {"MAXTIME", asynParamInt32},
    {"MINTIME", asynParamInt32},
    {"AVGTIME", asynParamInt32},
    {"RSTTIME", asynParamInt32},
    {"MAXCBTIME", asynParamInt32},
    {"MINCBTIME", asynParamInt32},
    {"AVGCBTIME", asynParamInt32},
    {"RSTCBTIME", asynParamInt32},
    {"RATECBTIME", asynParamInt32},
    {"PROCESSFAILCOUNT", asynParamInt32},
    {"ROI_ARRAY_DATA", asynParamGenericPointer},
    {"ROI_ARRAY_DATA_FULL", asynParamGenericPointer},
    {"ROI_ARRAY_SIZE0", asynParamInt32},
    {"ROI_ARRAY_SIZE1", asynParamInt32},
    {"ROI_ARRAY_STATUS", asynParamInt32},
    {"ROI_ARRAY_SLICES", asynParamInt32},
    {"ROI_PROFILE", asynParamInt32Array},
    {"ROI_VERTICAL_SLICE", asynParamInt32},
    {"ROI_VERTICAL_PROFILE", asynParamInt32Array},
    {"ROI_VERTICAL_ENERGY_PROFILE", asynParamFloat64Array},
    {"ROI_SCAN_X", asynParamInt32},
    {"ROI_SCAN_Y", asynParamInt32},
    {"TEST_FILE_NAME", asynParamOctet},
    {"ENABLE_TEST_FILE", asynParamInt32},
    {"ROI_TOP_LEFT_X", asynParamInt32},
    {"ROI_TOP_LEFT_Y", asynParamInt32},
    {"ROI_BOTTOM_RIGHT_X", asynParamInt32},
    {"ROI_BOTTOM_RIGHT_Y", asynParamInt32},
    {"CHARGE", asynParamFloat64},
    {"USE_CHARGE", asynParamInt32},
    {"STRENGTH_PARAM", asynParamFloat64},
    {"ROI_ENERGY", asynParamFloat64Array},
    {"ROI_ENERGY_CENTER", asynParamFloat64Array},
    {"ROI_ENERGY_CENTER_DIFF", asynParamFloat64Array},
    {"ROI_ENERGY_RMS", asynParamFloat64Array},
    {"ROI_MAX_WINDOW", asynParamInt32},
    {"ROI_THRESHOLD", asynParamInt32},
    {"ROI_EXTRA_X", asynParamInt32},
    {"ROI_EXTRA_Y", asynParamInt32},
    {"ROI_MAX_WIDTH", asynParamInt32},
    {"ROI_MAX_HEIGHT", asynParamInt32},
    {"ENABLE_AUTO_ROI", asynParamInt32},
    {"SAVE_BACKGROUND", asynParamInt32},
    {"BACKGROUND_LOAD_FILE_NAME", asynParamOctet},
    {"BACKGROUND_SAVE_FILE_NAME", asynParamOctet},
    {"SAVE_REFERENCE", asynParamInt32},
    {"REFERENCE_LOAD_FILE_NAME", asynParamOctet},
    {"REFERENCE_SAVE_FILE_NAME", asynParamOctet},
    {"BG_ARRAY_DATA", asynParamGenericPointer},
    {"BG_ARRAY_SIZE0", asynParamInt32},
    {"BG_ARRAY_SIZE1", asynParamInt32},
    {"REF_ARRAY_DATA", asynParamGenericPointer},
    {"REF_ARRAY_SIZE0", asynParamInt32},
    {"REF_ARRAY_SIZE1", asynParamInt32},
    {"PROCESS_REFERENCE", asynParamInt32},
    {"REFROI_ARRAY_DATA", asynParamGenericPointer},
    {"REFROI_ARRAY_SIZE0", asynParamInt32},
    {"REFROI_ARRAY_SIZE1", asynParamInt32},
    {"REFROI_PROFILE", asynParamInt32Array},
    {"REFROI_VERTICAL_PROFILE", asynParamInt32Array},
    {"REFROI_VERTICAL_ENERGY_PROFILE", asynParamFloat64Array},
    {"REFROI_ENERGY", asynParamFloat64Array},
    {"REFROI_ENERGY_CENTER", asynParamFloat64Array},
    {"REFROI_ENERGY_RMS", asynParamFloat64Array},
    {"ROI_STATUS_COUNTER", asynParamInt32Array},
    {"REFROI_STATUS", asynParamInt32},
    {"REFROI_STATUS_COUNTER", asynParamInt32Array},
    {"ENERGYPROFILE_STATUS", asynParamInt32},
    {"ROI_ENERGY_PROFILE", asynParamFloat64Array},
    {"ENABLE_WAVEFORMS", asynParamInt32},
    {"BUNCH_ENERGY", asynParamFloat64},
    {"PDX_GDET", asynParamFloat64},
    {"PDX_CHARGE", asynParamFloat64},
};

class Construction : public PluginHarness {};

TEST_F(Construction, The74ParametersFollowTheFrameworkOnesInOrderWithoutValues)
{
    ASSERT_EQ(74u, sizeof paramTable / sizeof paramTable[0]);
    NDPluginSORAN &plugin = *_plugin;
    epicsGuard<asynPortDriver> guard(plugin);
    int first = -1;
    ASSERT_EQ(asynSuccess, plugin.findParam("PULSEID", &first));
    // The framework's parameters come first, the plugin's are the last 74.
    EXPECT_EQ(plugin.getNumParams() - 74, first);
    int typeIndex = -1;
    ASSERT_EQ(asynSuccess, plugin.findParam(NDPluginDriverPluginTypeString, &typeIndex));
    EXPECT_LT(typeIndex, first);
    for (int i = 0; i < 74; ++i) {
        const ParamRow &row = paramTable[i];
        SCOPED_TRACE(row.name);
        int index = -1;
        ASSERT_EQ(asynSuccess, plugin.findParam(row.name, &index));
        EXPECT_EQ(first + i, index);
        asynParamType type;
        ASSERT_EQ(asynSuccess, plugin.getParamType(index, &type));
        EXPECT_EQ(row.type, type);
        // No value, apart from what the single enabling write and no frame could give.
        asynStatus status = asynSuccess;
        if (type == asynParamInt32) {
            epicsInt32 v = 0;
            status = plugin.getIntegerParam(index, &v);
        } else if (type == asynParamFloat64) {
            double v = 0;
            status = plugin.getDoubleParam(index, &v);
        } else if (type == asynParamOctet) {
            std::string v;
            status = plugin.getStringParam(index, v);
        } else {
            continue; // arrays and generic pointers are never stored
        }
        EXPECT_EQ(asynParamUndefined, status);
    }
    std::string pluginType;
    ASSERT_EQ(asynSuccess, plugin.getStringParam(typeIndex, pluginType));
    EXPECT_EQ("NDPluginSORAN", pluginType);
}

TEST_F(Construction, TheDatabaseTemplateNamesExactlyTheseParameters)
{
    std::ifstream in(SORAN_DB_TEMPLATE);
    ASSERT_TRUE(in.good()) << SORAN_DB_TEMPLATE;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> used;
    const std::regex link("@asyn\\(.*\\)([A-Z0-9_]+)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it)
        used.insert((*it)[1].str());
    std::set<std::string> ours;
    for (const ParamRow &row : paramTable)
        ours.insert(row.name);
    EXPECT_EQ(ours, used);
}

TEST_F(Construction, PortOffersTheArrayInterfacesAndIsAMultiDevicePortThatDoesNotBlock)
{
    const int wanted = asynOctetMask | asynInt16ArrayMask | asynInt32ArrayMask | asynFloat64ArrayMask |
                       asynGenericPointerMask;
    EXPECT_EQ(0x1B40, wanted);
    EXPECT_EQ(wanted, _plugin->getInterfaceMask() & wanted);
    EXPECT_EQ(wanted, _plugin->getInterruptMask() & wanted);
    EXPECT_EQ(ASYN_MULTIDEVICE, _plugin->getAsynFlags());
}

TEST_F(Construction, EachPluginStartsItsOwnTwoReceiversAndSaysWhenItIsDone)
{
    // The harness's plugin is the only one: its two receivers, once they run.
    ASSERT_TRUE(waitFor([] { return countThreads("PDXReceiver") == 2; }));
    const int before = 2;
    std::unique_ptr<NDPluginSORAN> second;
    std::vector<std::string> lines;
    {
        StdoutCapture capture;
        second.reset(new NDPluginSORAN((_pluginName + "b").c_str(), 4, 0, _sourceName.c_str(), 0, 0, 0, 0, 0));
        lines = capture.lines();
    }
    EXPECT_TRUE(containsLine(lines, "SORAN Plugin constructor done."));
    EXPECT_TRUE(waitFor([&] { return countThreads("PDXReceiver") == before + 2; }));
    second.reset();
    EXPECT_EQ(before, countThreads("PDXReceiver"));
}

/* ---------------------------------------------------------------------------------- */

class ShellCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        NDSORANRegister();
        _previousInterface = PDXMCastReceiver::getInterfaceName();
        ASSERT_TRUE(PDXMCastReceiver::setInterfaceName("lo"));
    }
    void TearDown() override
    {
        if (!_previousInterface.empty())
            PDXMCastReceiver::setInterfaceName(_previousInterface);
    }
    /* The plugin NDSORANConfigure made on that port, taken back for destruction. */
    static std::unique_ptr<NDPluginSORAN> adopt(const char *port)
    {
        auto *driver = static_cast<asynPortDriver *>(findAsynPortDriver(port));
        return std::unique_ptr<NDPluginSORAN>(dynamic_cast<NDPluginSORAN *>(driver));
    }
    std::string _previousInterface;
};

TEST_F(ShellCommands, XllAndXLogLevelSetTheSameTopicLevel)
{
    LogLevels reset; // puts every topic back to 0 afterwards
    for (const char *command : {"xll 3 4", "xLogLevel 3 4", "xll(3, 4)"}) {
        SCOPED_TRACE(command);
        Log::getInstance().setDebugLevel(3, 0);
        {
            StdoutCapture capture; // the "Setting flag" line
            EXPECT_EQ(0, iocshCmd(command));
        }
        EXPECT_EQ(4, Log::topicLevel(Log::flagReference));
    }
    const iocshFuncDef *xll = iocshFindCommand("xll");
    const iocshFuncDef *xLogLevel = iocshFindCommand("xLogLevel");
    ASSERT_NE(nullptr, xll);
    ASSERT_NE(nullptr, xLogLevel);
    EXPECT_EQ(xll->arg, xLogLevel->arg); // one argument list
    ASSERT_EQ(2, xll->nargs);
    EXPECT_STREQ("Flag", xll->arg[0]->name);
    EXPECT_STREQ("Level", xll->arg[1]->name);
}

TEST_F(ShellCommands, ConfigureTakesNineNamedArguments)
{
    const iocshFuncDef *configure = iocshFindCommand("NDSORANConfigure");
    ASSERT_NE(nullptr, configure);
    const char *const names[] = {"portName",    "frame queue size", "blocking callbacks",
                                 "NDArrayPort", "NDArrayAddr",      "maxBuffers",
                                 "maxMemory",   "priority",         "stackSize"};
    const iocshArgType types[] = {iocshArgString, iocshArgInt, iocshArgInt, iocshArgString, iocshArgInt,
                                  iocshArgInt,    iocshArgInt, iocshArgInt, iocshArgInt};
    ASSERT_EQ(9, configure->nargs);
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(names[i], configure->arg[i]->name);
        EXPECT_EQ(types[i], configure->arg[i]->type);
    }
    const iocshFuncDef *pdx = iocshFindCommand("pdxInterface");
    ASSERT_NE(nullptr, pdx);
    ASSERT_EQ(1, pdx->nargs);
    EXPECT_EQ(iocshArgString, pdx->arg[0]->type);
}

TEST_F(ShellCommands, PdxInterfaceSetsTheInterfaceOfLaterReceivers)
{
    EXPECT_EQ(0, iocshCmd("pdxInterface eth7"));
    EXPECT_EQ("eth7", PDXMCastReceiver::getInterfaceName());
    ErrlogCapture errors;
    EXPECT_EQ(0, iocshCmd("pdxInterface sixteen-chars-xx"));
    EXPECT_EQ("eth7", PDXMCastReceiver::getInterfaceName());
    EXPECT_TRUE(containsLine(errors.messages(),
                             "pdxInterface: ERROR: interface name \"sixteen-chars-xx\" refused, keeping \"eth7\""));
}

TEST_F(ShellCommands, ConfigureCreatesAndStartsThePlugin)
{
    NDArraySource source("cfgOkSrc");
    ASSERT_EQ(0, iocshCmd("NDSORANConfigure cfgOk 4 0 cfgOkSrc 0 0 0 0 0"));
    std::unique_ptr<NDPluginSORAN> plugin = adopt("cfgOk");
    ASSERT_NE(nullptr, plugin);
    asynInt32Client enable("cfgOk", 0, NDPluginDriverEnableCallbacksString);
    ASSERT_EQ(asynSuccess, enable.write(1));
    NDArray *frame = source.alloc(16, 8, NDUInt16);
    ASSERT_NE(nullptr, frame);
    ASSERT_EQ(asynSuccess, source.publish(frame, epicsTimeStamp{1, 131072 + 9}));
    ASSERT_TRUE(plugin->waitForProcessedArrays(1, 60.0)); // started: the frame went through
    ASSERT_TRUE(plugin->waitForIdle(60.0));
    asynInt32Client pulseId("cfgOk", 0, SORAN_PulseIdString);
    epicsInt32 id = 0;
    EXPECT_EQ(asynSuccess, pulseId.read(&id));
    EXPECT_EQ(9, id);
}

/* A socket on the gas-detector group's port without address reuse: a receiver
 * binding there next fails (EADDRINUSE). */
class PortBlocker {
public:
    explicit PortBlocker(const char *group)
    {
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr(group);
        address.sin_port = htons(10148);
        if (_fd >= 0 && ::bind(_fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~PortBlocker()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    PortBlocker(const PortBlocker &) = delete;
    PortBlocker &operator=(const PortBlocker &) = delete;
    bool ok() const { return _fd >= 0; }

private:
    int _fd;
};

TEST_F(ShellCommands, AReceiverThatCannotBeSetUpFailsTheConfigurationCleanly)
{
    NDArraySource source("cfgFailSrc");
    // ThreadSanitizer's runtime starts a thread of its own along with the program's
    // first one: let that happen before counting.
    std::thread([] {}).join();
    const int receiversBefore = countThreads("PDXReceiver");
    const int threadsBefore = countThreads("");
    {
        PortBlocker blocker("239.255.24.2");
        ASSERT_TRUE(blocker.ok());
        ErrlogCapture errors;
        StdoutCapture console;
        // The e-beam receiver is set up and started, the gas-detector one fails.
        const int status = NDSORANConfigure("cfgFail", 4, 0, "cfgFailSrc", 0, 0, 0, 0, 0);
        console.text();
        EXPECT_NE(0, status);
        const std::vector<std::string> messages = errors.messages();
        EXPECT_TRUE(containsLine(messages, "NDSORANConfigure: ERROR: plugin cfgFail not created: PDX receiver for "
                                           "group 239.255.24.2: Failed to bind socket (errno=98)"))
            << (messages.empty() ? std::string("no message") : messages.front());
        // No receiver thread outlives its reader (the started one is joined), and the
        // port is gone again.
        EXPECT_EQ(threadsBefore, countThreads(""));
        EXPECT_EQ(receiversBefore, countThreads("PDXReceiver"));
        EXPECT_EQ(nullptr, findAsynPortDriver("cfgFail"));

        // In a script, the shell goes on with the next line.
        LogLevels reset;
        StdoutCapture more;
        EXPECT_EQ(0, iocshCmd("NDSORANConfigure cfgFail 4 0 cfgFailSrc 0 0 0 0 0\nxll 5 3\n"));
        more.text();
        EXPECT_EQ(3, Log::topicLevel(Log::flagVEXA));
        EXPECT_EQ(threadsBefore, countThreads(""));
    }
    // Once the group's port is free, the same configuration succeeds.
    StdoutCapture console;
    EXPECT_EQ(0, NDSORANConfigure("cfgFail", 4, 0, "cfgFailSrc", 0, 0, 0, 0, 0));
    console.text();
    std::unique_ptr<NDPluginSORAN> plugin = adopt("cfgFail");
    ASSERT_NE(nullptr, plugin);
    EXPECT_TRUE(waitFor([&] { return countThreads("PDXReceiver") == receiversBefore + 2; }));
}

TEST_F(ShellCommands, AMissingInterfaceLeavesTheReceiversUnjoinedAndTheConfigurationWorks)
{
    // The receivers cannot find the interface's address: they run without joining.
    ASSERT_TRUE(PDXMCastReceiver::setInterfaceName("nosuch0"));
    NDArraySource source("cfgNoIfSrc");
    StdoutCapture console;
    EXPECT_EQ(0, NDSORANConfigure("cfgNoIf", 4, 0, "cfgNoIfSrc", 0, 0, 0, 0, 0));
    console.text();
    std::unique_ptr<NDPluginSORAN> plugin = adopt("cfgNoIf");
    ASSERT_NE(nullptr, plugin);
    asynInt32Client enable("cfgNoIf", 0, NDPluginDriverEnableCallbacksString);
    ASSERT_EQ(asynSuccess, enable.write(1));
    NDArray *frame = source.alloc(16, 8, NDUInt16);
    ASSERT_NE(nullptr, frame);
    ASSERT_EQ(asynSuccess, source.publish(frame, epicsTimeStamp{1, 2}));
    EXPECT_TRUE(plugin->waitForProcessedArrays(1, 60.0));
}

TEST_F(ShellCommands, ConfigureWithoutAPortNameCreatesNothing)
{
    ErrlogCapture errors;
    EXPECT_NE(0, NDSORANConfigure(nullptr, 4, 0, "x", 0, 0, 0, 0, 0));
    EXPECT_TRUE(containsLine(errors.messages(), "NDSORANConfigure: ERROR: no port name given, no plugin created"));
}

} // namespace
