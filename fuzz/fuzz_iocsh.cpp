/*
 * The plugin's IOC shell commands on arbitrary arguments: NDSORANConfigure, xLogLevel,
 * xll, pdxInterface, pdxHeaderCheck, pdxReport, soranFileFolder and perfMeasureShow,
 * found through the shell's registry as an IOC finds them and called with argument buffers of the types they declare, filled from
 * the input (integers of any value, doubles, null, empty, long and odd strings). The
 * shell's own parsing, redirections and built-ins are the framework's and are not
 * exercised here; the commands run in a temporary folder, inside a network namespace of
 * the target's own (the plugins' beam-data receivers open sockets).
 *
 * Checked: no crash and no sanitizer report; a level command changes the level of the
 * one topic it names and no other (an unknown topic none); the interface name is never
 * longer than an interface name can be; a group's header check holds 32-bit values or
 * none; the file folder is none, the one before, or an
 * existing directory named by its real path; a plugin is made only under a fresh, non-empty
 * port name from arguments NDSORANConfigure takes (queue, address, buffers, memory,
 * priority and stack size in range), and is then a port driver the framework finds.
 * Plugins made by an input are shut down before the next input, and the log levels,
 * the interface name, the header checks and the file folder are put back to those of the
 * start, so that inputs stand alone.
 *
 * Making a plugin takes milliseconds (some 20 MB of images and buffers, five threads,
 * two sockets), the rest of an input microseconds: an input makes at most one, and
 * only one input in 32, chosen by a hash of the whole input (so that a saved input
 * does alone what it did in the run, and the mutations of an input that made one
 * mostly make none). A call of NDSORANConfigure with arguments it takes that may not
 * make a plugin gets the name of a port that exists (the target's own), and is
 * refused for that; calls with arguments it refuses run as they are, and a plugin made
 * from them fails the check below. Every plugin made adds its processing-time
 * measurement to perfMeasureShow's list for the rest of the run (the list has no
 * removal): its output grows with the plugins made.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <asynDriver.h>
#include <asynPortDriver.h>
#include <epicsThread.h>
#include <iocsh.h>

#include <sys/stat.h>
#include <unistd.h>

#include "FileFolder.h"
#include "FuzzSupport.h"
#include "NDArraySource.h"
#include "Log.h"
#include "NDPluginSORAN.h"
#include "NetNamespace.h"
#include "PDXMCastReceiver.h"
#include "perfMeasure.h"

namespace {

/* Reads the input front to back; past its end every read gives zeros. */
class Input {
public:
    Input(const uint8_t *data, size_t size) : _data(data), _size(size) {}
    bool empty() const { return _pos >= _size; }
    uint8_t byte() { return _pos < _size ? _data[_pos++] : 0; }
    int32_t int32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(byte()) << (8 * i);
        return static_cast<int32_t>(v);
    }
    /* A string up to 255 bytes (any byte but the terminator), or null. */
    bool string(std::string &out)
    {
        const uint8_t flags = byte();
        if (flags == 0)
            return false;
        const size_t n = byte();
        out.clear();
        for (size_t i = 0; i < n && !empty(); ++i) {
            const char c = static_cast<char>(byte());
            if (c != '\0')
                out.push_back(c);
        }
        return true;
    }

private:
    const uint8_t *_data;
    size_t _size;
    size_t _pos = 0;
};

const char *const kCommands[] = {"NDSORANConfigure", "xLogLevel",       "xll",            "pdxInterface",
                                 "perfMeasureShow",  "soranFileFolder", "pdxHeaderCheck", "pdxReport"};

const char *const kPdxGroups[] = {PDX_EBEAM_GROUP, PDX_PHASE_CAVITY_GROUP, PDX_GAS_DETECTOR_GROUP};

bool validCheck(long long v)
{
    return v == PDXMCastReceiver::NOT_CHECKED || (v >= 0 && v <= 0xFFFFFFFFll);
}
const size_t kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);

/* True when a port of that name exists (and has not been shut down). */
bool portExists(const std::string &name)
{
    asynUser *user = pasynManager->createAsynUser(nullptr, nullptr);
    const bool exists = pasynManager->connectDevice(user, name.c_str(), 0) == asynSuccess;
    if (exists) {
        int enabled = 0;
        pasynManager->isEnabled(user, &enabled);
        pasynManager->disconnect(user);
        pasynManager->freeAsynUser(user);
        return enabled != 0;
    }
    pasynManager->freeAsynUser(user);
    return false;
}

void shutdownPort(const std::string &name)
{
    asynUser *user = pasynManager->createAsynUser(nullptr, nullptr);
    if (pasynManager->connectDevice(user, name.c_str(), 0) == asynSuccess) {
        pasynManager->shutdownPort(user);
        pasynManager->disconnect(user);
    }
    pasynManager->freeAsynUser(user);
}

std::vector<int> levels()
{
    std::vector<int> out;
    for (int flag = 0; flag < Log::LAST_FLAG; ++flag)
        out.push_back(Log::topicLevel(flag));
    return out;
}

/* A port that exists for the whole run, and the levels of the start. */
const char *const TAKEN_PORT = "fzTaken";
std::vector<int> *startLevels;

/* The arguments NDSORANConfigure (and its shell wrapper) take, as the check below has them. */
bool accepted(const iocshArgBuf *args)
{
    return args[1].ival <= 10000 && args[4].ival >= 0 && args[5].ival >= 0 && args[6].ival >= 0 &&
           args[7].ival >= 0 && args[7].ival <= epicsThreadPriorityMax && args[8].ival >= 0;
}

/* The shell's definition of a registered command, or null. EPICS base 7.0.8 marks
 * iocshFindCommand deprecated and offers no other way to read a command's argument
 * table, which the target needs to give each argument its declared type. */
const iocshCmdDef *findShellCommand(const char *name)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return iocshFindCommand(name);
#pragma GCC diagnostic pop
}

bool isDirectory(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!netns::enterPrivateNetwork()) {
        std::string reason;
        netns::privateNetwork(reason);
        fuzz::fail("no network namespace of its own", reason);
    }
    static fuzz::TempDir folder;
    if (::chdir(folder.file("").c_str()) != 0)
        fuzz::fail("cannot enter the temporary folder");
    NDSORANRegister();
    perfMeasureRegister();
    PDXMCastReceiver::setInterfaceName("lo");
    new NDArraySource(TAKEN_PORT); // lives until the process ends
    startLevels = new std::vector<int>(levels());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static unsigned long serial = 0;
    Input in(data, size);
    std::vector<std::string> created;
    bool mayMake = fuzz::hashOf(data, size) % 32 == 0;
    // A few commands per input, each with the argument types its definition declares.
    for (int n = 0; n < 8 && !in.empty(); ++n) {
        const char *name = kCommands[in.byte() % kCommandCount];
        const iocshCmdDef *command = findShellCommand(name);
        FUZZ_CHECK(command != nullptr, name);
        const iocshFuncDef *def = command->pFuncDef;
        std::vector<iocshArgBuf> args(static_cast<size_t>(def->nargs) + 1);
        std::vector<std::string> strings(static_cast<size_t>(def->nargs));
        for (int i = 0; i < def->nargs; ++i) {
            switch (def->arg[i]->type) {
            case iocshArgInt:
                args[i].ival = in.int32();
                break;
            case iocshArgDouble:
                args[i].dval = static_cast<double>(in.int32()) / 16.0;
                break;
            case iocshArgString:
                args[i].sval = in.string(strings[i]) ? &strings[i][0] : nullptr;
                break;
            default:
                fuzz::fail("argument type the commands do not use", name);
            }
        }
        const bool configure = std::strcmp(name, "NDSORANConfigure") == 0;
        std::string port;
        bool existedBefore = false;
        if (configure && args[0].sval) {
            // A fresh name most of the time, so that plugins are really built; the
            // input's own name otherwise (names taken before, odd names).
            if (in.byte() & 1) {
                strings[0] = "fz" + std::to_string(++serial) + "_" + strings[0];
                args[0].sval = &strings[0][0];
            }
            if (*args[0].sval && accepted(args.data()) && !portExists(args[0].sval)) {
                if (mayMake) {
                    mayMake = false;
                } else {
                    strings[0] = TAKEN_PORT;
                    args[0].sval = &strings[0][0];
                }
            }
            port = args[0].sval;
            existedBefore = !port.empty() && portExists(port);
        }
        const std::vector<int> before = levels();
        const std::string folderBefore = soran::fileFolder();
        command->func(args.data());
        const std::string folder = soran::fileFolder();
        if (folder != folderBefore) {
            char *real = ::realpath(folder.c_str(), nullptr);
            FUZZ_CHECK(folder.empty() || (real && folder == real && isDirectory(folder)),
                       "the file folder is none or an existing directory by its real path");
            std::free(real);
        }

        // A level command changes the one topic it names (by number or name), to the
        // level it gives; an unknown topic changes none.
        const bool level = std::strcmp(name, "xLogLevel") == 0 || std::strcmp(name, "xll") == 0;
        int named = -1;
        if (level && !Log::findTopic(args[0].sval, named))
            named = -1;
        const std::vector<int> after = levels();
        for (int flag = 0; flag < Log::LAST_FLAG; ++flag) {
            if (level && named == flag)
                FUZZ_CHECK(after[flag] == args[1].ival, "the named topic takes the level");
            else
                FUZZ_CHECK(after[flag] == before[flag], "other topics keep their level");
        }
        FUZZ_CHECK(PDXMCastReceiver::getInterfaceName().size() < 16, "interface name fits");
        // A group's header check is a 32-bit value or not checked, field by field.
        for (const char *group : kPdxGroups) {
            const PDXMCastReceiver::HeaderCheck c = PDXMCastReceiver::getHeaderCheck(group);
            FUZZ_CHECK(validCheck(c.dataType) && validCheck(c.extentSize), group);
        }
        if (configure && !port.empty() && !existedBefore && portExists(port)) {
            // Made only from arguments it takes, and a plugin the framework can reach.
            FUZZ_CHECK(args[1].ival <= 10000 && args[4].ival >= 0 && args[5].ival >= 0 && args[6].ival >= 0 &&
                           args[7].ival >= 0 && args[7].ival <= epicsThreadPriorityMax && args[8].ival >= 0,
                       "a plugin is made only from arguments NDSORANConfigure takes");
            FUZZ_CHECK(findAsynPortDriver(port.c_str()) != nullptr, "the plugin made is a port driver");
            created.push_back(port);
        }
    }
    // The next input starts from the same state.
    for (const std::string &port : created)
        shutdownPort(port);
    for (int flag = 0; flag < Log::LAST_FLAG; ++flag)
        Log::getInstance().setDebugLevel(flag, (*startLevels)[static_cast<size_t>(flag)]);
    PDXMCastReceiver::setInterfaceName("lo");
    for (const char *group : kPdxGroups)
        PDXMCastReceiver::setHeaderCheck(group, PDXMCastReceiver::defaultHeaderCheck(group));
    std::string reason;
    soran::setFileFolder("", reason);
    return 0;
}
