/* Construction, the parameter table, the IOC shell commands and a failed configuration. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asynPortDriver.h>
#include <errlog.h>
#include <iocsh.h>
#include <perfMeasure.h>

#include "AsynPorts.h"
#include "NDPluginSORANVersion.h"
#include "BeamTestSupport.h"
#include "NetNamespace.h"
#include "PluginTestSupport.h"
#include "TempDir.h"
#include "TestSupport.h"

using namespace plugintest;

namespace {

/* What a parameter holds right after construction: no value, its start value, or NaN
 * (a floating-point result, INVALID until a frame produces it). */
enum Start { none, given, notANumber };

// A row that gives only name and type has start none: reading that parameter must report that it
// was never set. The value is a double for integer parameters too, and an octet row marked given
// leaves it at 0, since its text is not compared.
struct ParamRow {
    const char *name;
    asynParamType type;
    Start start = none;
    double value = 0.0; /* the start value */
};

/* The parameters in creation order, with their types and start values: every setting,
 * switch and command has one (the settings those of the tuning record's start, strength
 * 1.0; RSTTIME and RSTCBTIME 0), REFERENCE_VALID says there is no reference analysis
 * and FRAME_COUNTER that no frame has been through; the floating-point per-frame
 * results start as NaN, the other results have none. */
const ParamRow paramTable[] = {
    {"PULSEID", asynParamInt32},
    {"MAXTIME", asynParamInt32},
    {"MINTIME", asynParamInt32},
    {"AVGTIME", asynParamInt32},
    {"RSTTIME", asynParamInt32, given, 0},
    {"MAXCBTIME", asynParamInt32},
    {"MINCBTIME", asynParamInt32},
    {"AVGCBTIME", asynParamInt32},
    {"RSTCBTIME", asynParamInt32, given, 0},
    {"RATECBTIME", asynParamInt32},
    {"PROCESSFAILCOUNT", asynParamInt64},
    {"ROI_ARRAY_DATA", asynParamGenericPointer},
    {"ROI_ARRAY_DATA_FULL", asynParamGenericPointer},
    {"ROI_ARRAY_SIZE0", asynParamInt32},
    {"ROI_ARRAY_SIZE1", asynParamInt32},
    {"ROI_ARRAY_STATUS", asynParamInt32},
    {"ROI_ARRAY_SLICES", asynParamInt32, given, 20},
    {"ROI_PROFILE", asynParamInt32Array},
    {"ROI_VERTICAL_SLICE", asynParamInt32, given, 0},
    {"ROI_VERTICAL_PROFILE", asynParamInt32Array},
    {"ROI_VERTICAL_ENERGY_PROFILE", asynParamFloat64Array},
    {"ROI_SCAN_X", asynParamInt32, given, 10},
    {"ROI_SCAN_Y", asynParamInt32, given, 10},
    {"TEST_FILE_NAME", asynParamOctet},
    {"ENABLE_TEST_FILE", asynParamInt32, given, 0},
    {"ROI_TOP_LEFT_X", asynParamInt32},
    {"ROI_TOP_LEFT_Y", asynParamInt32},
    {"ROI_BOTTOM_RIGHT_X", asynParamInt32},
    {"ROI_BOTTOM_RIGHT_Y", asynParamInt32},
    {"CHARGE", asynParamFloat64, given, 1.0},
    {"USE_CHARGE", asynParamInt32, given, 0},
    {"STRENGTH_PARAM", asynParamFloat64, given, 1.0},
    {"ROI_ENERGY", asynParamFloat64Array},
    {"ROI_ENERGY_CENTER", asynParamFloat64Array},
    {"ROI_ENERGY_CENTER_DIFF", asynParamFloat64Array},
    {"ROI_ENERGY_RMS", asynParamFloat64Array},
    {"ROI_MAX_WINDOW", asynParamInt32, given, 1},
    {"ROI_THRESHOLD", asynParamInt32, given, 20},
    {"ROI_EXTRA_X", asynParamInt32, given, 0},
    {"ROI_EXTRA_Y", asynParamInt32, given, 20},
    {"ROI_MAX_WIDTH", asynParamInt32, given, 1024},
    {"ROI_MAX_HEIGHT", asynParamInt32, given, 1024},
    {"ENABLE_AUTO_ROI", asynParamInt32, given, 1},
    {"SAVE_BACKGROUND", asynParamInt32, given, 0},
    {"BACKGROUND_LOAD_FILE_NAME", asynParamOctet},
    {"BACKGROUND_SAVE_FILE_NAME", asynParamOctet},
    {"SAVE_REFERENCE", asynParamInt32, given, 0},
    {"REFERENCE_LOAD_FILE_NAME", asynParamOctet},
    {"REFERENCE_SAVE_FILE_NAME", asynParamOctet},
    {"BG_ARRAY_DATA", asynParamGenericPointer},
    {"BG_ARRAY_SIZE0", asynParamInt32},
    {"BG_ARRAY_SIZE1", asynParamInt32},
    {"REF_ARRAY_DATA", asynParamGenericPointer},
    {"REF_ARRAY_SIZE0", asynParamInt32},
    {"REF_ARRAY_SIZE1", asynParamInt32},
    {"PROCESS_REFERENCE", asynParamInt32, given, 0},
    {"REFROI_ARRAY_DATA", asynParamGenericPointer},
    {"REFROI_ARRAY_SIZE0", asynParamInt32},
    {"REFROI_ARRAY_SIZE1", asynParamInt32},
    {"REFROI_PROFILE", asynParamInt32Array},
    {"REFROI_VERTICAL_PROFILE", asynParamInt32Array},
    {"REFROI_VERTICAL_ENERGY_PROFILE", asynParamFloat64Array},
    {"REFROI_ENERGY", asynParamFloat64Array},
    {"REFROI_ENERGY_CENTER", asynParamFloat64Array},
    {"REFROI_ENERGY_RMS", asynParamFloat64Array},
    {"ROI_STATUS_COUNTER", asynParamInt64Array},
    {"REFROI_STATUS", asynParamInt32},
    {"REFROI_STATUS_COUNTER", asynParamInt64Array},
    {"ENERGYPROFILE_STATUS", asynParamInt32},
    {"ROI_ENERGY_PROFILE", asynParamFloat64Array},
    {"ENABLE_WAVEFORMS", asynParamInt32, given, 1},
    {"BUNCH_ENERGY", asynParamFloat64, notANumber},
    {"PDX_GDET", asynParamFloat64},
    {"PDX_CHARGE", asynParamFloat64},
    {"ROI_MIN_SNR", asynParamFloat64, given, 8.0},
    {"ENERGY_INPUT_STATUS", asynParamInt32},
    {"SATURATED_PIXELS", asynParamInt32},
    {"SATURATED", asynParamInt32},
    {"ROI_SNR", asynParamFloat64, notANumber},
    {"ROI_NOISE", asynParamFloat64, notANumber},
    {"REFERENCE_VALID", asynParamInt32, given, 0},
    {"ENERGY_PER_ROW", asynParamFloat64, given, 0.0},
    {"BEAM_ENERGY", asynParamFloat64, given, 0.0},
    {"ENERGY_REFERENCE_ROW", asynParamFloat64, given, 0.0},
    {"ENERGY_DIRECTION", asynParamInt32, given, 1},
    {"REFERENCE_COUNT", asynParamInt32, given, 1},
    {"REFERENCE_STRATEGY", asynParamInt32, given, 0},
    {"SPREAD_MATCH", asynParamInt32, given, 1},
    {"SPREAD_CONSTANT", asynParamFloat64, given, 0.0},
    {"REFERENCE_SET_SAVE_FILE_NAME", asynParamOctet},
    {"LASING_STATUS", asynParamInt32},
    {"ENERGY_CALIBRATED", asynParamInt32},
    {"SLICE_TIME", asynParamFloat64Array},
    {"SLICE_CENTROID", asynParamFloat64Array},
    {"SLICE_SPREAD", asynParamFloat64Array},
    {"SLICE_CURRENT", asynParamFloat64Array},
    {"REF_CENTROID", asynParamFloat64Array},
    {"REF_SPREAD", asynParamFloat64Array},
    {"REF_CURRENT", asynParamFloat64Array},
    {"ENERGY_LOSS", asynParamFloat64Array},
    {"POWER_LOSS", asynParamFloat64Array},
    {"POWER_SPREAD", asynParamFloat64Array},
    {"PULSE_ENERGY_LOSS", asynParamFloat64, notANumber},
    {"PULSE_ENERGY_SPREAD", asynParamFloat64, notANumber},
    {"PULSE_FWHM", asynParamFloat64, notANumber},
    {"PULSE_RMS", asynParamFloat64, notANumber},
    {"TIME_SHIFT", asynParamFloat64, notANumber},
    {"SPREAD_CONSTANT_USED", asynParamFloat64, notANumber},
    {"ENERGY_RATIO", asynParamFloat64, notANumber},
    {"POWER_CORRELATION", asynParamFloat64, notANumber},
    {"REF_CHOICE_AGE", asynParamInt32},
    {"REF_CHOICE_DISTANCE", asynParamFloat64, notANumber},
    {"REF_CAPTURE_PROGRESS", asynParamInt32},
    {"REF_ANALYSED", asynParamInt32},
    {"REF_REFUSED", asynParamInt32},
    {"REF_ARRIVAL_JITTER", asynParamFloat64},
    {"REF_CENTROID_JITTER", asynParamFloat64Array},
    {"REFROI_SLICE_TIME", asynParamFloat64Array},
    {"REFROI_SLICE_CENTROID", asynParamFloat64Array},
    {"REFROI_SLICE_SPREAD", asynParamFloat64Array},
    {"PDX_CHARGE_MATCH", asynParamInt32},
    {"PDX_GDET_MATCH", asynParamInt32},
    {"PDX_CHARGE_PULSES_BEHIND", asynParamInt32},
    {"PDX_DAMAGED", asynParamInt64},
    {"PDX_MATCH_COUNTER", asynParamInt64Array},
    {"PDX_MAX_AGE", asynParamFloat64, given, 2.0},
    {"FRAME_COUNTER", asynParamInt32, given, 0},
    {"FILE_STATUS", asynParamInt32, given, 0},
    {"FILE_STATUS_MESSAGE", asynParamOctet, given, 0},
    {"BACKGROUND_SOURCE", asynParamOctet, given, 0},
    {"REFERENCE_SOURCE", asynParamOctet, given, 0},
    {"PDX_NOT_FINITE", asynParamInt64},
    {"IMAGE_PERIOD", asynParamFloat64, given, 0.1},
    {"SETTINGS_GENERATION", asynParamInt32, given, 0},
    {"PDX_REFUSED", asynParamInt64Array},
    {"PDX_BEYOND_BOUND", asynParamInt64},
    {"LOG_LINES_DROPPED", asynParamInt64},
    {"LOG_LINES_SUPPRESSED", asynParamInt64},
    {"SATURATION_LEVEL", asynParamInt32, given, 65535},
    {"SLICE_CENTROID_ROWS", asynParamFloat64Array},
    {"SLICE_SPREAD_ROWS", asynParamFloat64Array},
    {"REF_CENTROID_ROWS", asynParamFloat64Array},
    {"REF_SPREAD_ROWS", asynParamFloat64Array},
    {"ENERGY_LOSS_ROWS", asynParamFloat64Array},
    {"POWER_LOSS_ROWS", asynParamFloat64Array},
    {"POWER_SPREAD_ROWS", asynParamFloat64Array},
    {"PULSE_ENERGY_LOSS_ROWS", asynParamFloat64, notANumber},
    {"PULSE_ENERGY_SPREAD_ROWS", asynParamFloat64, notANumber},
    {"SPREAD_CONSTANT_USED_ROWS", asynParamFloat64, notANumber},
    {"REF_CENTROID_JITTER_ROWS", asynParamFloat64Array},
    {"REFROI_SLICE_CENTROID_ROWS", asynParamFloat64Array},
    {"REFROI_SLICE_SPREAD_ROWS", asynParamFloat64Array},
};
// Taken from the table's size, so it follows each row added or removed; the first test pins it to
// a literal as well.
const int PARAMS = sizeof paramTable / sizeof paramTable[0];

class Construction : public PluginHarness {};

// Finds the index of PULSEID, the table's first row, and walks the table from there, checking
// index, type and start value of row i against parameter first + i. A parameter created out of
// order therefore fails at its own row and usually at those after it.
TEST_F(Construction, TheParametersFollowTheFrameworkOnesInOrderWithTheirStartValues)
{
    // A literal, so that a row lost or added by accident is noticed; whoever adds a parameter
    // changes the table and this number together.
    ASSERT_EQ(152, PARAMS);
    NDPluginSORAN &plugin = *_plugin;
    // Holds the port's lock to the end of the test: the parameter library is read directly here,
    // not through an asyn interface, and the plugin's other threads must not change it meanwhile.
    epicsGuard<asynPortDriver> guard(plugin);
    int first = -1;
    ASSERT_EQ(asynSuccess, plugin.findParam("PULSEID", &first));
    // The framework's parameters come first, the plugin's are the last 152.
    int count = 0;
    ASSERT_EQ(asynSuccess, plugin.getNumParams(&count));
    // With the table's rows as the last parameters, the first of them sits at count - PARAMS. With
    // 200 parameters in all, for example, PULSEID would have index 48.
    EXPECT_EQ(count - PARAMS, first);
    int typeIndex = -1;
    ASSERT_EQ(asynSuccess, plugin.findParam(NDPluginDriverPluginTypeString, &typeIndex));
    // One framework parameter stands for the framework's block: it must have been created before
    // PULSEID.
    EXPECT_LT(typeIndex, first);
    for (int i = 0; i < PARAMS; ++i) {
        const ParamRow &row = paramTable[i];
        SCOPED_TRACE(row.name);
        int index = -1;
        ASSERT_EQ(asynSuccess, plugin.findParam(row.name, &index));
        EXPECT_EQ(first + i, index);
        asynParamType type;
        ASSERT_EQ(asynSuccess, plugin.getParamType(index, &type));
        EXPECT_EQ(row.type, type);
        // Apart from what the single enabling write and no frame could give. (The
        // parameter library's codes lie outside asynStatus: they are kept as int.)
        int status = asynSuccess;
        // Stays 0.0 for an octet parameter, which is why the rows such as FILE_STATUS_MESSAGE
        // carry a start value of 0: for them the comparison below passes and the status alone
        // decides.
        double value = 0.0;
        if (type == asynParamInt32) {
            epicsInt32 v = 0;
            status = plugin.getIntegerParam(index, &v);
            // A double holds every 32-bit integer exactly, so start values such as 65535 can be
            // compared for equality.
            value = v;
        } else if (type == asynParamFloat64) {
            status = plugin.getDoubleParam(index, &value);
        } else if (type == asynParamOctet) {
            std::string v;
            // Only the status counts: it tells a string that was set, even to an empty text, from
            // one that never was.
            status = plugin.getStringParam(index, v);
        } else {
            // The 64-bit integer rows take this branch as well, so for them too the test covers
            // position and type, and the start column is not looked at.
            continue; // arrays and generic pointers are never stored
        }
        if (row.start == given) {
            EXPECT_EQ(static_cast<int>(asynSuccess), status);
            EXPECT_EQ(row.value, value);
        } else if (row.start == notANumber) {
            EXPECT_EQ(static_cast<int>(asynSuccess), status);
            // NaN is unequal to everything, itself included, so an equality check could not
            // express this start value.
            EXPECT_TRUE(std::isnan(value));
        } else {
            // The parameter library returns this status for a parameter that was created but never
            // set; the zero it leaves in the variable must not be taken for a start value.
            EXPECT_EQ(static_cast<int>(asynParamUndefined), status);
        }
    }
    std::string pluginType;
    ASSERT_EQ(asynSuccess, plugin.getStringParam(typeIndex, pluginType));
    EXPECT_EQ("NDPluginSORAN", pluginType);
}

TEST_F(Construction, TheDriverVersionIsTheModulesVersionAsBothBuildsHaveIt)
{
    // The framework's DRIVER_VERSION (record DriverVersion_RBV) names the module's
    // version: the header's, which the make build compiles and CMake's project() reads.
    EXPECT_EQ(SORAN_VERSION, stringValue(NDDriverVersionString));
    // One side is made a std::string so that the texts are compared; two character pointers would
    // be compared by address.
    EXPECT_EQ(std::string(SORAN_MODULE_VERSION), SORAN_VERSION);
    // regex_match has to cover the whole text, so exactly three numbers are accepted: 1.2.3
    // passes, while 1.2 and 1.2.3-rc1 do not.
    EXPECT_TRUE(std::regex_match(std::string(SORAN_VERSION), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

// Collects the parameter names from the template's asyn links and compares them with the names in
// paramTable. Adding a parameter thus takes three matching steps: the plugin, the table and a
// record in the template.
TEST_F(Construction, TheDatabaseTemplateNamesExactlyTheseParameters)
{
    std::ifstream in(SORAN_DB_TEMPLATE);
    ASSERT_TRUE(in.good()) << SORAN_DB_TEMPLATE;
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named text instead of reading the file.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> used;
    // The greedy part runs to the last closing parenthesis that is followed by a name and a quote,
    // so macros in the link's arguments are passed over: @asyn($(PORT),0)PULSEID" gives PULSEID.
    // It does not cross a line end, so each line is matched for itself.
    const std::regex link("@asyn\\(.*\\)([A-Z0-9_]+)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it)
        used.insert((*it)[1].str());
    // Both sides are sets: a parameter used by several records, such as a setting and its
    // readback, counts once, and the order in the template does not matter.
    std::set<std::string> ours;
    for (const ParamRow &row : paramTable)
        ours.insert(row.name);
    // Equality works in both directions: a parameter that no record uses fails the test, and so
    // does a link to a name that is not in the table.
    EXPECT_EQ(ours, used);
}

/* An asynUser connected to a port, as a record's device support has one. */
class Connected {
public:
    // The user gets no callbacks because it is never queued: the tests only ask asynManager about
    // the port through it.
    explicit Connected(const std::string &port) : _user(pasynManager->createAsynUser(nullptr, nullptr))
    {
        // A failed connection is remembered, not reported: a constructor cannot use ASSERT, so
        // each test checks ok() before it uses get().
        _ok = pasynManager->connectDevice(_user, port.c_str(), 0) == asynSuccess;
    }
    ~Connected()
    {
        // Disconnecting comes before freeing, since asyn does not free a user that is still
        // connected to a port; a user that never connected skips this step.
        if (_ok)
            pasynManager->disconnect(_user);
        pasynManager->freeAsynUser(_user);
    }
    // The object owns its asynUser, and a copy would disconnect and free it a second time.
    Connected(const Connected &) = delete;
    Connected &operator=(const Connected &) = delete;
    bool ok() const { return _ok; }
    asynUser *get() const { return _user; }

private:
    asynUser *_user;
    bool _ok;
};

TEST_F(Construction, PortOffersTheArrayInterfacesAndIsADestructibleMultiDevicePortThatDoesNotBlock)
{
    // Adds up as 0x40 | 0x100 | 0x200 | 0x800 | 0x1000 = 0x1B40. This line compares constants
    // only; what the port really offers is asked of asynManager below.
    EXPECT_EQ(0x1B40, asynOctetMask | asynInt16ArrayMask | asynInt32ArrayMask | asynFloat64ArrayMask |
                          asynGenericPointerMask);
    Connected user(_pluginName);
    ASSERT_TRUE(user.ok());
    // What asyn hands to clients: each interface, and an interrupt source behind it.
    const char *const types[] = {asynOctetType, asynInt16ArrayType, asynInt32ArrayType, asynFloat64ArrayType,
                                 asynGenericPointerType};
    for (const char *type : types) {
        SCOPED_TRACE(type);
        // The last argument lets asyn return an interface interposed on the port as well as the
        // driver's own.
        EXPECT_NE(nullptr, pasynManager->findInterface(user.get(), type, 1));
        void *interruptPvt = nullptr;
        // An interface can exist without an interrupt source, and then records scanned on I/O
        // interrupt could not register for it; the pointer starts as null so that an untouched
        // result fails.
        EXPECT_EQ(asynSuccess, pasynManager->getInterruptPvt(user.get(), type, &interruptPvt));
        EXPECT_NE(nullptr, interruptPvt);
    }
    // Both start as the opposite of what is expected, so a call that leaves its output alone
    // cannot pass the test.
    int multiDevice = 0, blocks = 1;
    ASSERT_EQ(asynSuccess, pasynManager->isMultiDevice(user.get(), _pluginName.c_str(), &multiDevice));
    ASSERT_EQ(asynSuccess, pasynManager->canBlock(user.get(), &blocks));
    EXPECT_TRUE(multiDevice);
    EXPECT_FALSE(blocks);
    // Destructible: asyn shuts it down (and deletes it) at the end of the test.
    EXPECT_TRUE(_plugin->needsShutdown());
}

TEST_F(Construction, EachPluginStartsItsOwnTwoReceiversAndSaysWhenItIsDone)
{
    // The harness's plugin is the only one: its two receivers, once they run.
    ASSERT_TRUE(waitFor([] { return countThreads("PDXReceiver") == 2; }));
    // Known to hold because of the wait above; taking the count before the first plugin's threads
    // were running would make the later comparisons unreliable.
    const int before = 2;
    asyntest::PortOwner<NDPluginSORAN> second;
    std::vector<std::string> lines;
    {
        StdoutCapture capture;
        asyntest::PortConstruction window;
        // The second plugin takes its frames from the same source as the first, under a port name
        // of its own, with a queue of 4 frames.
        second.reset(new NDPluginSORAN(asyntest::uniquePortName("sorSecond").c_str(), 4, 0, _sourceName.c_str(),
                                       0, 0, 0, 0, 0));
        lines = capture.lines();
    }
    // Started only after the capture has ended, so the captured lines are those of the constructor
    // alone.
    ASSERT_EQ(asynSuccess, second->start());
    EXPECT_TRUE(containsLine(lines, "SORAN Plugin constructor done."));
    // New threads show up some time after start() returns, hence a wait with a condition and not a
    // single count.
    EXPECT_TRUE(waitFor([&] { return countThreads("PDXReceiver") == before + 2; }));
    // Shut down through asyn, the second plugin's receivers are gone, the first's run on.
    const std::string name = second.name();
    // The name was copied beforehand because it is still needed after the owner has let go of the
    // plugin.
    EXPECT_EQ(asynSuccess, second.reset());
    // Counted at once, without a wait: when the shutdown returns, the second plugin's receivers
    // must already have ended.
    EXPECT_EQ(before, countThreads("PDXReceiver"));
    EXPECT_FALSE(asyntest::portLive(name));
    EXPECT_TRUE(asyntest::portLive(_pluginName));
}

TEST_F(Construction, PerfMeasureShowListsTheFramesOfThePlugin)
{
    // Makes the perfMeasureShow command known to the shell; it has to come before iocshCmd runs
    // it.
    perfMeasureRegister();
    // Three frames with time stamps one nanosecond apart; they account for count=3 in the line
    // expected below.
    for (epicsUInt32 i = 0; i < 3; ++i)
        publish(flatImage(16, 8, 1), epicsTimeStamp{70, i});
    std::vector<std::string> lines;
    {
        StdoutCapture capture;
        ASSERT_EQ(0, iocshCmd("perfMeasureShow NDPluginSORAN"));
        lines = capture.lines();
    }
    // Every plugin made a measurement of that name, in creation order (they live as long
    // as the process): this test's plugin's is the last line.
    ASSERT_FALSE(lines.empty());
    // Times differ from run to run, so the pattern fixes the name, the count and the description
    // and captures the four times, which are then checked only against each other.
    const std::regex line("NDPluginSORAN: count=3 last=([0-9.]+) min=([0-9.]+) max=([0-9.]+) mean=([0-9.]+) us "
                          "\\(Measures the plugin processing time\\)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m, line)) << lines.back();
    const double last = std::stod(m[1]), min = std::stod(m[2]), max = std::stod(m[3]), mean = std::stod(m[4]);
    EXPECT_LE(min, last);
    EXPECT_LE(last, max);
    EXPECT_LE(min, mean);
    EXPECT_LE(mean, max);
}

/* ---------------------------------------------------------------------------------- */

class ShellCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stands first, so that nothing of the shared state below is touched when the test cannot
        // go on.
        REQUIRE_PRIVATE_NETWORK();
        NDSORANRegister();
        // The interface name belongs to the class, not to one receiver, so a change outlasts the
        // test. It is read before it is set to the loopback interface, and TearDown puts it back.
        _previousInterface = PDXMCastReceiver::getInterfaceName();
        ASSERT_TRUE(PDXMCastReceiver::setInterfaceName("lo"));
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp ended early; the name is then still empty and there is
        // nothing to restore.
        if (!_previousInterface.empty())
            PDXMCastReceiver::setInterfaceName(_previousInterface);
    }
    /* The plugin NDSORANConfigure made on that port, to be shut down through asyn. */
    static NDPluginSORAN *configured(const std::string &port)
    {
        // Gives null both when the port has no driver and when its driver is of another class, so
        // the tests for refused configurations can use it too. The caller puts the result into a
        // PortOwner, which shuts the plugin down.
        return dynamic_cast<NDPluginSORAN *>(asyntest::findDriver(port));
    }
    /* The value of an Int32 parameter of a port, read as a record reads it. */
    static epicsInt32 asynInt32ClientValue(const std::string &port, const char *drvInfo)
    {
        // Starts at -1, so a failed read also returns a value that none of the queue sizes
        // compared with it has.
        epicsInt32 value = -1;
        EXPECT_EQ(asynSuccess, asynInt32Client(port.c_str(), 0, drvInfo).read(&value));
        return value;
    }
    /* NDSORANConfigure's shell line for a plugin of 4 frames fed by source. */
    static std::string configureLine(const std::string &port, const std::string &source)
    {
        // The nine arguments in the shell's order: port, queue size 4, blocking callbacks 0,
        // source port, then address, buffers, memory, priority and stack size, all 0.
        return "NDSORANConfigure " + port + " 4 0 " + source + " 0 0 0 0 0";
    }
    std::string _previousInterface;
};

TEST_F(ShellCommands, XllAndXLogLevelSetTheSameTopicLevel)
{
    LogLevels reset; // puts every topic back to 0 afterwards
    // The same setting by both command names and in both of the shell's notations, with spaces and
    // with parentheses.
    for (const char *command : {"xll 3 4", "xLogLevel 3 4", "xll(3, 4)"}) {
        SCOPED_TRACE(command);
        // Back to 0 before each round: otherwise the 4 left by the previous command would let one
        // that does nothing pass.
        Log::getInstance().setDebugLevel(3, 0);
        {
            StdoutCapture capture; // the "Setting flag" line
            EXPECT_EQ(0, iocshCmd(command));
        }
        EXPECT_EQ(4, Log::topicLevel(Log::flagReference));
    }
    const iocshCmdDef *xllCommand = findShellCommand("xll");
    const iocshCmdDef *xLogLevelCommand = findShellCommand("xLogLevel");
    ASSERT_NE(nullptr, xllCommand);
    ASSERT_NE(nullptr, xLogLevelCommand);
    const iocshFuncDef *xll = xllCommand->pFuncDef;
    const iocshFuncDef *xLogLevel = xLogLevelCommand->pFuncDef;
    // Compares the addresses of the argument arrays, not their contents: the two commands share
    // one array, so they cannot drift apart.
    EXPECT_EQ(xll->arg, xLogLevel->arg); // one argument list
    ASSERT_EQ(2, xll->nargs);
    EXPECT_STREQ("Flag", xll->arg[0]->name);
    EXPECT_STREQ("Level", xll->arg[1]->name);
    EXPECT_EQ(iocshArgString, xll->arg[0]->type); // a number or a name
    EXPECT_EQ(iocshArgInt, xll->arg[1]->type);
}

/* The level commands take the topic by its number or its name; an unknown topic changes
 * nothing and is named in the error log with the list of topics; a known topic takes
 * any level, and a number beyond the last topic changes none. */
TEST_F(ShellCommands, LevelCommandsNameTheTopicByNumberOrName)
{
    LogLevels reset;
    // Part of each expected error message, so a topic that is added or renamed has to be changed
    // here as well.
    const std::string topics = "the topics are 0 Global, 1 Plugin, 2 PulseId, 3 Reference, 4 PDX, 5 VEXA, "
                               "6 Crop, 7 Slice, 8 Background, 9 Energy, 10 Time";
    const struct {
        const char *command;
        int crop;            /* Crop's level afterwards; it is 1 before */
        const char *printed; /* a line on standard output, or null for none */
        std::string error;   /* the error-log message, or empty for none */
    } cases[] = {
        {"xll 6 4", 4, "Setting flag 6 (Crop) to level 4", ""},
        {"xll Crop 3", 3, "Setting flag 6 (Crop) to level 3", ""},
        {"xLogLevel flagCrop 2", 2, "Setting flag 6 (Crop) to level 2", ""},
        {"xll(\"cROP\", 5)", 5, "Setting flag 6 (Crop) to level 5", ""},
        {"xll Cropp 4", 1, nullptr, "xll: ERROR: unknown log topic \"Cropp\", no level changed; " + topics},
        {"xLogLevel 6x 4", 1, nullptr, "xLogLevel: ERROR: unknown log topic \"6x\", no level changed; " + topics},
        {"xll", 1, nullptr, "xll: ERROR: unknown log topic \"\", no level changed; " + topics},
        {"xll Crop 99", 99, "Setting flag 6 (Crop) to level 99", ""},
        {"xll Crop -7", -7, "Setting flag 6 (Crop) to level -7", ""},
        {"xll 11 4", 1, "Setting flag 11 to level 4", ""},
        {"xll -1 4", 1, "=== Log Levels ===", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // Crop starts each case at 1, a level that no command asks for, so a level of 1 afterwards
        // means that the command left it alone.
        Log::getInstance().setDebugLevel(Log::flagCrop, 1);
        std::vector<int> before;
        // A snapshot of all topics: a command that hits the wrong one, for instance through a
        // misread name, shows up as a difference below.
        for (int flag = 0; flag < Log::LAST_FLAG; ++flag)
            before.push_back(Log::topicLevel(flag));
        ErrlogCapture errors;
        std::vector<std::string> printed;
        {
            StdoutCapture capture;
            // The shell returns 0 for an unknown topic as well; the refusal can be seen only in
            // the error log and in the unchanged levels. The name 6x is such a case: its leading
            // digit does not make it topic 6.
            EXPECT_EQ(0, iocshCmd(c.command));
            printed = capture.lines();
        }
        EXPECT_EQ(c.crop, Log::topicLevel(Log::flagCrop));
        for (int flag = 0; flag < Log::LAST_FLAG; ++flag) {
            if (flag != Log::flagCrop) {
                EXPECT_EQ(before[flag], Log::topicLevel(flag)) << "topic " << flag;
            }
        }
        // Silence counts too: a refused command must print nothing on standard output, as a line
        // there would suggest that a level was set.
        if (c.printed)
            EXPECT_TRUE(containsLine(printed, c.printed));
        else
            EXPECT_TRUE(printed.empty());
        if (!c.error.empty())
            EXPECT_TRUE(containsLine(errors.messages(), c.error));
        else
            EXPECT_FALSE(containsLine(errors.messages(), "log topic"));
    }
}

TEST_F(ShellCommands, ConfigureTakesNineNamedArguments)
{
    const iocshCmdDef *configureCommand = findShellCommand("NDSORANConfigure");
    ASSERT_NE(nullptr, configureCommand);
    const iocshFuncDef *configure = configureCommand->pFuncDef;
    const char *const names[] = {"portName",    "frame queue size", "blocking callbacks",
                                 "NDArrayPort", "NDArrayAddr",      "maxBuffers",
                                 "maxMemory",   "priority",         "stackSize"};
    const iocshArgType types[] = {iocshArgString, iocshArgInt, iocshArgInt, iocshArgString, iocshArgInt,
                                  iocshArgInt,    iocshArgInt, iocshArgInt, iocshArgInt};
    // An ASSERT, not an EXPECT: the loop below reads nine entries and would run past the end of a
    // shorter list.
    ASSERT_EQ(9, configure->nargs);
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(names[i], configure->arg[i]->name);
        EXPECT_EQ(types[i], configure->arg[i]->type);
    }
    const iocshCmdDef *pdxCommand = findShellCommand("pdxInterface");
    ASSERT_NE(nullptr, pdxCommand);
    const iocshFuncDef *pdx = pdxCommand->pFuncDef;
    ASSERT_EQ(1, pdx->nargs);
    EXPECT_EQ(iocshArgString, pdx->arg[0]->type);
}

TEST_F(ShellCommands, PdxInterfaceSetsTheInterfaceOfLaterReceivers)
{
    // No interface of this name has to exist: setting it only stores the name for receivers made
    // later.
    EXPECT_EQ(0, iocshCmd("pdxInterface eth7"));
    EXPECT_EQ("eth7", PDXMCastReceiver::getInterfaceName());
    ErrlogCapture errors;
    // The name has 16 characters. Linux keeps interface names in 16 bytes including the
    // terminator, so 15 characters are the longest that fit.
    EXPECT_EQ(0, iocshCmd("pdxInterface sixteen-chars-xx"));
    EXPECT_EQ("eth7", PDXMCastReceiver::getInterfaceName());
    EXPECT_TRUE(containsLine(errors.messages(),
                             "pdxInterface: ERROR: interface name \"sixteen-chars-xx\" refused, keeping \"eth7\""));
}

TEST_F(ShellCommands, ConfigureCreatesAndStartsThePlugin)
{
    const std::string sourceName = asyntest::uniquePortName("cfgOkSrc"), port = asyntest::uniquePortName("cfgOk");
    asyntest::PortOwner<NDArraySource> source(new NDArraySource(sourceName.c_str()));
    {
        StdoutCapture console;
        ASSERT_EQ(0, iocshCmd(configureLine(port, sourceName).c_str()));
    }
    // Takes over the plugin that the shell command made, so that it is shut down at the end of the
    // test; declared after the source, it goes first.
    asyntest::PortOwner<NDPluginSORAN> plugin(configured(port));
    ASSERT_TRUE(plugin);
    // Set up before the callbacks are enabled, so that it is there when the first frame passes.
    asyntest::ProcessedFrames frames(port);
    {
        // A plugin made from the shell does not take frames until its callbacks are enabled, as a
        // record would do in an IOC.
        asynInt32Client enable(port.c_str(), 0, NDPluginDriverEnableCallbacksString);
        ASSERT_EQ(asynSuccess, enable.write(1));
    }
    NDArray *frame = source->alloc(16, 8, NDUInt16);
    ASSERT_NE(nullptr, frame);
    // 131072 is 2 to the power of 17, so the nanoseconds 131081 carry one bit above the pulse id.
    // The 9 expected below shows that only the low 17 bits are used.
    ASSERT_EQ(asynSuccess, source->publish(frame, epicsTimeStamp{1, 131072 + 9}));
    ASSERT_TRUE(frames.waitFor(1, 60.0)); // started: the frame went through
    asynInt32Client pulseId(port.c_str(), 0, SORAN_PulseIdString);
    epicsInt32 id = 0;
    EXPECT_EQ(asynSuccess, pulseId.read(&id));
    EXPECT_EQ(9, id);
}

TEST_F(ShellCommands, ConfigureRefusesANegativeMemoryLimit)
{
    const std::string sourceName = asyntest::uniquePortName("cfgMemSrc"), port = asyntest::uniquePortName("cfgMem");
    asyntest::PortOwner<NDArraySource> source(new NDArraySource(sourceName.c_str()));
    ErrlogCapture errors;
    {
        StdoutCapture console;
        // The seventh argument, maxMemory, is -1. The status is not looked at here: the missing
        // port and the error message are the evidence.
        iocshCmd(("NDSORANConfigure " + port + " 4 0 " + sourceName + " 0 0 -1 0 0").c_str());
    }
    asyntest::PortOwner<NDPluginSORAN> plugin(configured(port));
    EXPECT_FALSE(plugin);
    EXPECT_EQ(nullptr, findAsynPortDriver(port.c_str()));
    EXPECT_TRUE(containsLine(errors.messages(),
                             "NDSORANConfigure: ERROR: plugin " + port + " not created: maxMemory -1 is negative"));
}

/* A socket on the gas-detector group's port without address reuse: a receiver
 * binding there next fails (EADDRINUSE). */
class PortBlocker {
public:
    explicit PortBlocker(const char *group)
    {
        // SO_REUSEADDR is deliberately not set: were it set on both sockets, Linux would let the
        // receiver bind to the same group and port.
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr(group);
        address.sin_port = htons(10148);
        // A socket that could not be bound is closed at once and marked -1; ok() then reports the
        // failure and the destructor has nothing left to close.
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
    const std::string sourceName = asyntest::uniquePortName("cfgFailSrc");
    asyntest::PortOwner<NDArraySource> source(new NDArraySource(sourceName.c_str()));
    // ThreadSanitizer's runtime starts a thread of its own along with the program's
    // first one, and the error log one the first time it is used: let that happen
    // before counting.
    std::thread([] {}).join();
    ErrlogCapture errors;
    // Both counts are taken after the throwaway thread and the error-log capture, so that threads
    // started by those are not blamed on the failed configuration.
    const int receiversBefore = countThreads("PDXReceiver");
    const int threadsBefore = countThreads("");
    const std::string failed = asyntest::uniquePortName("cfgFail");
    {
        // Lives to the end of this block, so the configuration inside the script below fails as
        // well. Its destructor frees the port for the successful attempt at the end.
        PortBlocker blocker("239.255.24.2");
        ASSERT_TRUE(blocker.ok());
        StdoutCapture console;
        // The e-beam receiver is set up and started, the gas-detector one fails.
        const int status = NDSORANConfigure(failed.c_str(), 4, 0, sourceName.c_str(), 0, 0, 0, 0, 0);
        console.text();
        EXPECT_NE(0, status);
        // 98 is EADDRINUSE on Linux, the error the blocker provokes. The message names the group,
        // which shows that the gas-detector receiver failed and not the e-beam one.
        const std::string expected = "NDSORANConfigure: ERROR: plugin " + failed +
                                     " not created: PDX receiver for group 239.255.24.2: Failed to bind socket "
                                     "(errno=98)";
        const std::vector<std::string> messages = errors.messages();
        EXPECT_TRUE(containsLine(messages, expected))
            << (messages.empty() ? std::string("no message") : messages.back());
        // That is the only complaint: the framework's part of the plugin was readied for
        // its destructors (callback threads that answer, the port shut down first).
        EXPECT_EQ(1u, messages.size()) << messages.front();
        // No receiver thread outlives its reader (the started one is joined), no thread
        // of the half-built port is left, and the port is defunct: asyn keeps the name
        // but hands out nothing of it.
        EXPECT_EQ(threadsBefore, countThreads(""));
        EXPECT_EQ(receiversBefore, countThreads("PDXReceiver"));
        EXPECT_EQ(nullptr, findAsynPortDriver(failed.c_str()));
        EXPECT_FALSE(asyntest::portLive(failed));

        // In a script, the shell goes on with the next line.
        TempDir dir;
        const std::string script = dir.file("st.cmd");
        {
            std::ofstream out(script);
            // Uses a fresh port name, so that this line too fails at the receiver and not because
            // the name is taken. The second line sets topic 5, VEXA, to 3.
            out << configureLine(asyntest::uniquePortName("cfgFail"), sourceName) << "\nxll 5 3\n";
        }
        LogLevels reset;
        StdoutCapture more;
        EXPECT_EQ(0, iocshLoad(script.c_str(), nullptr));
        more.text();
        // Only the script's second line sets this level, so it proves that the shell went on after
        // the failed configuration.
        EXPECT_EQ(3, Log::topicLevel(Log::flagVEXA));
        EXPECT_EQ(threadsBefore, countThreads(""));
    }
    // Once the group's port is free, the configuration succeeds, under a new name: the
    // failed one stays taken.
    {
        StdoutCapture console;
        // The blocker is gone, so the name alone is the reason for this refusal: a name used once
        // stays taken for the life of the process, even if its plugin was never finished.
        EXPECT_NE(0, NDSORANConfigure(failed.c_str(), 4, 0, sourceName.c_str(), 0, 0, 0, 0, 0));
    }
    EXPECT_TRUE(containsLine(errors.messages(), "NDSORANConfigure: ERROR: plugin " + failed +
                                                    " not created: a port of that name exists already"));
    const std::string port = asyntest::uniquePortName("cfgFail");
    {
        StdoutCapture console;
        EXPECT_EQ(0, NDSORANConfigure(port.c_str(), 4, 0, sourceName.c_str(), 0, 0, 0, 0, 0));
    }
    asyntest::PortOwner<NDPluginSORAN> plugin(configured(port));
    ASSERT_TRUE(plugin);
    // Counted from the level before the failure: exactly two more receivers, so none is left over
    // from the failed attempts.
    EXPECT_TRUE(waitFor([&] { return countThreads("PDXReceiver") == receiversBefore + 2; }));
}

TEST_F(ShellCommands, AMissingInterfaceLeavesTheReceiversUnjoinedAndTheConfigurationWorks)
{
    // The receivers cannot find the interface's address: they run without joining.
    ASSERT_TRUE(PDXMCastReceiver::setInterfaceName("nosuch0"));
    // The interface name set above is put back by TearDown, so this test does not restore it
    // itself.
    const std::string sourceName = asyntest::uniquePortName("cfgNoIfSrc"),
                      port = asyntest::uniquePortName("cfgNoIf");
    asyntest::PortOwner<NDArraySource> source(new NDArraySource(sourceName.c_str()));
    {
        StdoutCapture console;
        EXPECT_EQ(0, NDSORANConfigure(port.c_str(), 4, 0, sourceName.c_str(), 0, 0, 0, 0, 0));
    }
    asyntest::PortOwner<NDPluginSORAN> plugin(configured(port));
    ASSERT_TRUE(plugin);
    asyntest::ProcessedFrames frames(port);
    {
        asynInt32Client enable(port.c_str(), 0, NDPluginDriverEnableCallbacksString);
        ASSERT_EQ(asynSuccess, enable.write(1));
    }
    NDArray *frame = source->alloc(16, 8, NDUInt16);
    ASSERT_NE(nullptr, frame);
    ASSERT_EQ(asynSuccess, source->publish(frame, epicsTimeStamp{1, 2}));
    // A frame that goes through shows that the plugin runs although its receivers joined no group;
    // nothing here expects pulse data to arrive.
    EXPECT_TRUE(frames.waitFor(1, 60.0));
}

/* Arguments NDSORANConfigure takes or refuses, at the edges of what it takes. */
struct ConfigureCase {
    const char *what;
    // The arguments that vary from row to row. There is no column for maxMemory, which has a test
    // of its own above; here it is always 0.
    int queueSize, NDArrayAddr, maxBuffers, priority, stackSize;
    const char *refusal; /* after "plugin <port> not created: "; null when it is made */
};

/* Test names show the case's description. */
void PrintTo(const ConfigureCase &c, std::ostream *os)
{
    *os << c.what;
}

// Each upper limit appears with its last accepted and first refused value: 10000 and 10001 for the
// queue, 99 and 100 for the priority. For the lower limits the rows hold -1, while 0 is taken by
// the rows that succeed.
const ConfigureCase configureCases[] = {
    {"queue of 10000 frames", 10000, 0, 0, 0, 0, nullptr},
    {"queue of 10001 frames", 10001, 0, 0, 0, 0, "queue size 10001 is above the maximum of 10000"},
    {"NDArrayAddr -1", 4, -1, 0, 0, 0, "NDArrayAddr -1 is negative"},
    {"maxBuffers -1", 4, 0, -1, 0, 0, "maxBuffers -1 is negative"},
    {"priority 99", 4, 0, 0, 99, 0, nullptr},
    {"priority 100", 4, 0, 0, 100, 0, "priority 100 is outside 0 ... 99"},
    {"priority -1", 4, 0, 0, -1, 0, "priority -1 is outside 0 ... 99"},
    {"stack size -1", 4, 0, 0, 0, -1, "stack size -1 is negative"},
};

// Combines the network and interface set-up of ShellCommands with one parameter per row, so each
// row runs as a test with its own source and port.
class ConfigureArguments : public ShellCommands, public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(ConfigureArguments, AreTakenOrRefusedWithTheirReason)
{
    const ConfigureCase &c = GetParam();
    const std::string sourceName = asyntest::uniquePortName("cfgArgSrc"), port = asyntest::uniquePortName("cfgArg");
    asyntest::PortOwner<NDArraySource> source(new NDArraySource(sourceName.c_str()));
    ErrlogCapture errors;
    int status = 0;
    {
        StdoutCapture console;
        status = NDSORANConfigure(port.c_str(), c.queueSize, 0, sourceName.c_str(), c.NDArrayAddr, c.maxBuffers, 0,
                                  c.priority, c.stackSize);
    }
    // Empty after a refusal, which the first branch checks; after a success it makes sure that the
    // plugin is shut down even if a later check fails.
    asyntest::PortOwner<NDPluginSORAN> plugin(configured(port));
    if (c.refusal) {
        EXPECT_NE(0, status);
        EXPECT_FALSE(plugin);
        EXPECT_TRUE(containsLine(errors.messages(),
                                 "NDSORANConfigure: ERROR: plugin " + port + " not created: " + c.refusal));
        // Asks asyn itself as well: an argument refused for its value must leave no port behind
        // under that name.
        EXPECT_EQ(nullptr, findAsynPortDriver(port.c_str()));
    } else {
        EXPECT_EQ(0, status);
        ASSERT_TRUE(plugin);
        // Read back through asyn, which shows that the accepted value reached the framework
        // unchanged and was not cut to a smaller queue.
        EXPECT_EQ(c.queueSize, asynInt32ClientValue(port, NDPluginDriverQueueSizeString));
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, ConfigureArguments, ::testing::ValuesIn(configureCases));

TEST_F(ShellCommands, ConfigureWithoutAPortNameCreatesNothing)
{
    ErrlogCapture errors;
    // The source port x does not have to exist: the missing name ends the call before any plugin
    // is built.
    EXPECT_NE(0, NDSORANConfigure(nullptr, 4, 0, "x", 0, 0, 0, 0, 0));
    EXPECT_TRUE(containsLine(errors.messages(), "NDSORANConfigure: ERROR: no port name given, no plugin created"));
}

} // namespace
