// The IOC shell commands of the SORAN plugin: NDSORANConfigure, xLogLevel (and its
// short form xll), pdxInterface, pdxHeaderCheck, pdxReport and soranFileFolder, and
// their registration.
#include "NDSORANConfigure.h"

#include "NDPluginSORAN.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>

#include <strings.h>

#include <epicsExport.h>
#include <epicsStdio.h>
#include <epicsThread.h>
#include <errlog.h>
#include <iocsh.h>

#include "FileFolder.h"
#include "Log.h"
#include "PDXMCastReceiver.h"

namespace {

/* True when a port of that name is registered (a port shut down keeps its name). */
bool portExists(const char *name)
{
    // This asynUser only asks asyn about the name: it carries no queue or time-out callbacks
    // because no request is ever queued on it.
    asynUser *user = pasynManager->createAsynUser(nullptr, nullptr);
    if (!user)
        return false;
    // Success means that the port is found. The connection only ties this asynUser to the port, so
    // nothing is read from or written to the device.
    const bool exists = pasynManager->connectDevice(user, name, 0) == asynSuccess;
    // There is a connection to undo only when the lookup succeeded; it is dropped before the
    // asynUser is given back.
    if (exists)
        pasynManager->disconnect(user);
    pasynManager->freeAsynUser(user);
    return exists;
}

} // namespace

// Checks the arguments, creates the plugin and starts it. It returns asynError for a refusal or an
// exception, otherwise the status of start(). The shell command comes here through initCallFunc,
// which has already refused a negative maxMemory: as a size_t the sign could no longer be seen
// here.
extern "C" int NDSORANConfigure(const char *portName, int queueSize, int blockingCallbacks, const char *NDArrayPort,
                                int NDArrayAddr, int maxBuffers, size_t maxMemory, int priority, int stackSize)
{
    // Tested first because the later checks and messages use portName as a string, and a shell
    // command typed without arguments passes null.
    if (!portName || !*portName) {
        errlogPrintf("NDSORANConfigure: ERROR: no port name given, no plugin created\n");
        return asynError;
    }
    // Arguments the framework cannot take safely are refused here: a queue it cannot
    // allocate stops the IOC, a port name taken twice leaves a half-built port.
    std::string refusal;
    // The tests form one chain, so only the first reason that applies is reported, and an empty
    // refusal afterwards means that all of them passed. The limits themselves are accepted: a
    // queue of exactly SORAN_MAX_QUEUE_SIZE passes, one more is refused, and 0 passes for
    // NDArrayAddr, maxBuffers, priority and stackSize.
    if (portExists(portName))
        refusal = "a port of that name exists already";
    else if (queueSize > SORAN_MAX_QUEUE_SIZE)
        refusal = "queue size " + std::to_string(queueSize) + " is above the maximum of " +
                  std::to_string(SORAN_MAX_QUEUE_SIZE);
    else if (NDArrayAddr < 0)
        refusal = "NDArrayAddr " + std::to_string(NDArrayAddr) + " is negative";
    else if (maxBuffers < 0)
        refusal = "maxBuffers " + std::to_string(maxBuffers) + " is negative";
    else if (priority < 0 || priority > epicsThreadPriorityMax)
        refusal = "priority " + std::to_string(priority) + " is outside 0 ... " + std::to_string(epicsThreadPriorityMax);
    else if (stackSize < 0)
        refusal = "stack size " + std::to_string(stackSize) + " is negative";
    if (!refusal.empty()) {
        errlogPrintf("NDSORANConfigure: ERROR: plugin %s not created: %s\n", portName, refusal.c_str());
        return asynError;
    }
    // This function has C linkage and is called from the shell, so a standard exception is turned
    // into a message and asynError here instead of travelling up through the caller.
    try {
        // The instance is reached through its port, which is destructible: asyn's
        // shutdown (shutdownPort, or asyn at IOC exit) stops and deletes it.
        NDPluginSORAN *plugin = new NDPluginSORAN(portName, queueSize, blockingCallbacks,
                                                  NDArrayPort ? NDArrayPort : "", NDArrayAddr, maxBuffers,
                                                  maxMemory, priority, stackSize);
        return plugin->start();
    } catch (const std::exception &e) {
        errlogPrintf("NDSORANConfigure: ERROR: plugin %s not created: %s\n", portName, e.what());
        return asynError;
    }
}

namespace {

const iocshArg initArg0 = {"portName", iocshArgString};
const iocshArg initArg1 = {"frame queue size", iocshArgInt};
const iocshArg initArg2 = {"blocking callbacks", iocshArgInt};
const iocshArg initArg3 = {"NDArrayPort", iocshArgString};
const iocshArg initArg4 = {"NDArrayAddr", iocshArgInt};
const iocshArg initArg5 = {"maxBuffers", iocshArgInt};
const iocshArg initArg6 = {"maxMemory", iocshArgInt};
const iocshArg initArg7 = {"priority", iocshArgInt};
const iocshArg initArg8 = {"stackSize", iocshArgInt};
// The order here fixes the index of each value in the args array that initCallFunc receives: 0 is
// portName, 6 is maxMemory, 8 is stackSize. A new argument needs its place here, the count in
// initFuncDef and the indexes in initCallFunc changed together.
const iocshArg *const initArgs[] = {&initArg0, &initArg1, &initArg2, &initArg3, &initArg4,
                                    &initArg5, &initArg6, &initArg7, &initArg8};
const iocshFuncDef initFuncDef = {"NDSORANConfigure", 9, initArgs,
                                  "Creates a SORAN plugin port fed by NDArrayPort and starts it.\n"};

void initCallFunc(const iocshArgBuf *args)
{
    // The shell gives an int; a negative one would become a limit of some 16 EiB.
    if (args[6].ival < 0) {
        errlogPrintf("NDSORANConfigure: ERROR: plugin %s not created: maxMemory %d is negative\n",
                     args[0].sval ? args[0].sval : "", args[6].ival);
        return;
    }
    // Strings that were not typed arrive as null: NDSORANConfigure refuses a null port name and
    // replaces a null NDArrayPort by an empty one. The cast keeps the value, since negative ones
    // have returned above. The returned status is dropped; failures caught there have already been
    // logged.
    NDSORANConfigure(args[0].sval, args[1].ival, args[2].ival, args[3].sval, args[4].ival, args[5].ival,
                     static_cast<size_t>(args[6].ival), args[7].ival, args[8].ival);
}

const iocshArg xLogLevel_Arg0 = {"Flag", iocshArgString};
const iocshArg xLogLevel_Arg1 = {"Level", iocshArgInt};
const iocshArg *const xLogLevel_Args[] = {&xLogLevel_Arg0, &xLogLevel_Arg1};
const iocshFuncDef xLogLevel_FuncDef = {
    "xLogLevel", 2, xLogLevel_Args,
    "Sets the level of a log topic (Flag) of the SORAN plugins.\n"
    "Flag: the topic's number (0 ... 10) or name (Global, Plugin, PulseId, Reference, PDX,\n"
    "  VEXA, Crop, Slice, Background, Energy, Time; also flagCrop, any letter case);\n"
    "  a number below 0 prints every topic's level.\n"
    "Level: 0 silent, 1 fatal, 2 error, 3 warning, 4 info, 5 debug.\n"};
// Shares the argument table of xLogLevel, so a change to those arguments changes both commands.
const iocshFuncDef xll_FuncDef = {"xll", 2, xLogLevel_Args, "Short for xLogLevel: xll Flag Level.\n"};

/* "0 Global, 1 Plugin, ..., 10 Time": the topics, by the numbers and names the level
 * commands take. */
std::string topicList()
{
    std::string list;
#define SORAN_TOPIC_ENTRY(flag, number, variable, name) \
    list += (list.empty() ? "" : ", ") + std::to_string(number) + " " + name;
    // Expands to one append statement per topic of SORAN_LOG_TOPICS, so the text follows that
    // table without a second list to maintain. The separator is left out only while the list is
    // still empty: "0 Global" comes first, then ", 1 Plugin" is added.
    SORAN_LOG_TOPICS(SORAN_TOPIC_ENTRY)
#undef SORAN_TOPIC_ENTRY
    return list;
}

/* Sets the level of the topic that the first argument names, by number or name; an
 * unknown topic changes nothing and is named in the error log, with the topics. */
void setLogLevel(const char *command, const iocshArgBuf *args)
{
    const char *topic = args[0].sval;
    int flag = 0;
    // The lookup delivers the topic's number in flag. On failure the function returns before the
    // logger is touched, and topic may be null here, hence the replacement in the message.
    if (!Log::findTopic(topic, flag)) {
        errlogPrintf("%s: ERROR: unknown log topic \"%s\", no level changed; the topics are %s\n", command,
                     topic ? topic : "", topicList().c_str());
        return;
    }
    Log::getInstance().setDebugLevel(flag, args[1].ival);
}

// A shell callback receives only the arguments, not the name of the command that was typed. This
// wrapper and the next one supply it, so that an error message names the command the operator
// used.
void xLogLevelCallFunc(const iocshArgBuf *args)
{
    setLogLevel("xLogLevel", args);
}

void xllCallFunc(const iocshArgBuf *args)
{
    setLogLevel("xll", args);
}

const iocshArg pdxInterface_Arg0 = {"interface", iocshArgString};
const iocshArg *const pdxInterface_Args[] = {&pdxInterface_Arg0};
const iocshFuncDef pdxInterface_FuncDef = {"pdxInterface", 1, pdxInterface_Args,
                                          "Names the network interface the PDX receivers of plugins\n"
                                          "created afterwards join their multicast groups on.\n"};

void pdxInterfaceCallFunc(const iocshArgBuf *args)
{
    // A missing argument is handed on as an empty name, and setInterfaceName decides whether to
    // take it.
    const char *name = args[0].sval ? args[0].sval : "";
    if (!PDXMCastReceiver::setInterfaceName(name))
        errlogPrintf("pdxInterface: ERROR: interface name \"%s\" refused, keeping \"%s\"\n", name,
                     PDXMCastReceiver::getInterfaceName().c_str());
}

const iocshArg pdxHeaderCheck_Arg0 = {"group", iocshArgString};
const iocshArg pdxHeaderCheck_Arg1 = {"dataType", iocshArgString};
const iocshArg pdxHeaderCheck_Arg2 = {"extentSize", iocshArgString};
const iocshArg *const pdxHeaderCheck_Args[] = {&pdxHeaderCheck_Arg0, &pdxHeaderCheck_Arg1, &pdxHeaderCheck_Arg2};
const iocshFuncDef pdxHeaderCheck_FuncDef = {
    "pdxHeaderCheck", 3, pdxHeaderCheck_Args,
    "Sets the header values the PDX receivers of a group created afterwards check\n"
    "(before NDSORANConfigure): a datagram whose header carries another dataType or\n"
    "extentSize is refused, not decoded.\n"
    "group: ebeam, pcav, gdet, or the group's address 239.255.24.0, .1, .2.\n"
    "dataType, extentSize: 0 ... 4294967295 (decimal or 0x...), or -1: not checked.\n"
    "The defaults are what the packets carry: ebeam 1 140, pcav 2 32, gdet 3 32.\n"
    "Without arguments it prints the checks in force.\n"};

/* The groups by the names the command takes. */
struct PdxGroup {
    const char *name;
    const char *address;
};
// The one table behind the lookup, the listing and the messages of pdxHeaderCheck. The addresses
// come from the PDX constants, while the help text and the unknown-group message spell the groups
// out and have to be kept in step by hand.
const PdxGroup pdxGroups[] = {
    {"ebeam", PDX_EBEAM_GROUP}, {"pcav", PDX_PHASE_CAVITY_GROUP}, {"gdet", PDX_GAS_DETECTOR_GROUP}};

// Matches the short name in any letter case or the address exactly, so "GDET" finds gdet. The text
// must not be null. The result points into the static table and stays valid; null means no such
// group.
const PdxGroup *findPdxGroup(const char *text)
{
    for (const PdxGroup &g : pdxGroups)
        if (strcasecmp(text, g.name) == 0 || std::string(text) == g.address)
            return &g;
    return nullptr;
}

/* A checked value of the command: 0 ... 2^32 - 1 in decimal or 0x hex, or -1. */
bool parseCheckValue(const char *text, long long &out)
{
    if (!text || !*text)
        return false;
    // The one negative text accepted is handled before the digit test below, which would refuse
    // it.
    if (std::string(text) == "-1") {
        out = PDXMCastReceiver::NOT_CHECKED;
        return true;
    }
    // strtoull would itself skip leading blanks and take a sign, turning "-2" into a huge unsigned
    // number. Requiring a digit first keeps such texts out.
    if (*text < '0' || *text > '9')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    // The whole text must be used and fit 32 bits: "0x20" gives 32, "32abc" stops at the "a" and
    // is refused, and 4294967296 parses but is one too large. On refusal out is left as it was.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    out = static_cast<long long>(v);
    return true;
}

std::string checkText(long long v)
{
    return v == PDXMCastReceiver::NOT_CHECKED ? std::string("not checked") : std::to_string(v);
}

/* "dataType 3, extentSize 32" */
std::string describeCheck(const PDXMCastReceiver::HeaderCheck &check)
{
    return "dataType " + checkText(check.dataType) + ", extentSize " + checkText(check.extentSize);
}

void pdxHeaderCheckCallFunc(const iocshArgBuf *args)
{
    const char *groupText = args[0].sval;
    if (!groupText || !*groupText) {
        // Without a group the command only reads: it prints the check in force for each table
        // entry and changes nothing.
        for (const PdxGroup &g : pdxGroups)
            epicsStdoutPrintf("pdxHeaderCheck: %s (%s): %s\n", g.address, g.name,
                              describeCheck(PDXMCastReceiver::getHeaderCheck(g.address)).c_str());
        return;
    }
    const PdxGroup *group = findPdxGroup(groupText);
    if (!group) {
        errlogPrintf("pdxHeaderCheck: ERROR: no PDX group \"%s\" (ebeam, pcav, gdet or 239.255.24.0, .1, .2), "
                     "nothing changed\n",
                     groupText);
        return;
    }
    // Fetched only to tell the operator, in a refusal below, which values remain in force.
    const PDXMCastReceiver::HeaderCheck kept = PDXMCastReceiver::getHeaderCheck(group->address);
    PDXMCastReceiver::HeaderCheck check;
    const char *names[] = {"dataType", "extentSize"};
    // Runs parallel to names, so pass i reads argument 1 + i, writes the matching field and can
    // name it in the error.
    long long *values[] = {&check.dataType, &check.extentSize};
    for (int i = 0; i < 2; ++i) {
        // An omitted value is null and refused like a malformed one, so a group has to be given
        // with both values.
        if (!parseCheckValue(args[1 + i].sval, *values[i])) {
            errlogPrintf("pdxHeaderCheck: ERROR: %s \"%s\" refused: 0 ... 4294967295 or -1 (not checked) is "
                         "taken; %s (%s) keeps %s\n",
                         names[i], args[1 + i].sval ? args[1 + i].sval : "", group->address, group->name,
                         describeCheck(kept).c_str());
            return;
        }
    }
    // Reached only when both values were parsed, so a bad extentSize cannot leave a new dataType
    // behind on its own.
    PDXMCastReceiver::setHeaderCheck(group->address, check);
    epicsStdoutPrintf("pdxHeaderCheck: receivers of %s (%s) created from now on check %s\n", group->address,
                      group->name, describeCheck(check).c_str());
}

const iocshFuncDef pdxReport_FuncDef = {
    "pdxReport", 0, nullptr,
    "Prints the counters of every PDX receiver: datagrams decoded and refused (short,\n"
    "long, empty, wrong header), time-outs and receive errors, and the packets its\n"
    "reader keeps (damaged, not finite, beyond their bound, malformed).\n"};

void pdxReportCallFunc(const iocshArgBuf *)
{
    const std::string report = PDXMCastReceiver::report();
    // The report is passed as an argument of "%s", not as the format, so a percent sign in it is
    // printed as it stands.
    epicsStdoutPrintf("%s", report.empty() ? "pdxReport: no PDX receiver\n" : report.c_str());
}

const iocshArg soranFileFolder_Arg0 = {"folder", iocshArgString};
const iocshArg *const soranFileFolder_Args[] = {&soranFileFolder_Arg0};
const iocshFuncDef soranFileFolder_FuncDef = {
    "soranFileFolder", 1, soranFileFolder_Args,
    "Confines the file names that the SORAN plugins' file-name records take (test image,\n"
    "background, reference, reference set) to folder, an existing directory: names\n"
    "outside it, with \"..\", or that symbolic links take out of it are refused;\n"
    "relative names are taken inside it. Without a folder (or with an empty one) any\n"
    "path is taken. Set it before iocInit.\n"};

void soranFileFolderCallFunc(const iocshArgBuf *args)
{
    // No argument and an empty one become the same request: lift the confinement.
    const std::string folder = args[0].sval ? args[0].sval : "";
    std::string reason;
    if (!soran::setFileFolder(folder, reason)) {
        // Read back after the refusal, so the message states what still applies: no confinement or
        // the earlier folder.
        const std::string kept = soran::fileFolder();
        const std::string stay = kept.empty() ? "unconfined" : "confined to " + kept;
        errlogPrintf("soranFileFolder: ERROR: folder \"%s\" refused: %s, file names stay %s\n", folder.c_str(),
                     reason.c_str(), stay.c_str());
    } else if (folder.empty()) {
        epicsStdoutPrintf("soranFileFolder: file names are not confined, any path is taken\n");
    } else {
        // Prints the folder as soran::fileFolder() now returns it, not the text that was typed.
        epicsStdoutPrintf("soranFileFolder: file names are confined to %s\n", soran::fileFolder().c_str());
    }
}

} // namespace

// Hands the shell the address of each definition, which it keeps; the definitions and argument
// tables therefore have static storage. A command added above can be typed only once it has its
// line here.
extern "C" void NDSORANRegister(void)
{
    iocshRegister(&initFuncDef, initCallFunc);
    iocshRegister(&xLogLevel_FuncDef, xLogLevelCallFunc);
    iocshRegister(&xll_FuncDef, xllCallFunc);
    iocshRegister(&pdxInterface_FuncDef, pdxInterfaceCallFunc);
    iocshRegister(&pdxHeaderCheck_FuncDef, pdxHeaderCheckCallFunc);
    iocshRegister(&pdxReport_FuncDef, pdxReportCallFunc);
    iocshRegister(&soranFileFolder_FuncDef, soranFileFolderCallFunc);
}

// Exports the function under its own name for a registrar entry in the IOC's database definition,
// so renaming it means renaming that entry too.
epicsExportRegistrar(NDSORANRegister);

namespace {

std::string noPlugin(const char *portName)
{
    return std::string("no SORAN plugin has the port \"") + (portName ? portName : "") + "\"";
}

} // namespace

// Copies the results layout of the plugin on that port into layout. When no plugin is found it
// returns false, leaves layout alone and fills why if the caller passed one; on success why is not
// written.
bool soran::frameResultsLayout(const char *portName, std::vector<FrameResult> &layout, std::string *why)
{
    const bool found = NDPluginSORAN::withPlugin(portName, [&](NDPluginSORAN &p) { layout = p.resultsLayout(); });
    if (!found && why)
        *why = noPlugin(portName);
    return found;
}

bool soran::listenToFrameResults(const char *portName, std::shared_ptr<FrameResultsListener> listener,
                                 std::string *why)
{
    // The listener is captured by reference and moved on only inside the callback. When no plugin
    // is found, this function's share of it is simply released on return.
    const bool found =
        NDPluginSORAN::withPlugin(portName, [&](NDPluginSORAN &p) { p.addResultsListener(std::move(listener)); });
    if (!found && why)
        *why = noPlugin(portName);
    return found;
}
