/*
 * The IOC shell interpreter on arbitrary script text, through iocshCmd. Harmless
 * test commands take every kind of argument (integers, doubles, strings, argv,
 * persistent strings) and one throws; the built-ins run as they are, except
 * epicsThreadSleep, replaced by a command of the same arguments that does not sleep.
 *
 * Checked: no sanitizer report; the handlers see exactly the declared number of
 * arguments, string arguments are terminated strings and argv ends with a null
 * entry; a script returns 0 or 1. The environment is put back after every input, so
 * that inputs stand alone.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>

#include <iocsh.h>

#include "FuzzSupport.h"

extern char **environ;

namespace {

volatile size_t g_sink;

void touchString(const char *s)
{
    if (s)
        g_sink = g_sink + std::strlen(s);
}

const iocshArg intArg0 = {"first", iocshArgInt};
const iocshArg intArg1 = {"second", iocshArgInt};
const iocshArg intArg2 = {"third", iocshArgInt};
const iocshArg *const intArgs[] = {&intArg0, &intArg1, &intArg2};
const iocshFuncDef intDef = {"fuzzInt", 3, intArgs};
void intCall(const iocshArgBuf *args) { g_sink = g_sink + static_cast<size_t>(args[0].ival + args[1].ival + args[2].ival); }

const iocshArg doubleArg0 = {"x", iocshArgDouble};
const iocshArg doubleArg1 = {"y", iocshArgDouble};
const iocshArg doubleArg2 = {"z", iocshArgDouble};
const iocshArg *const doubleArgs[] = {&doubleArg0, &doubleArg1, &doubleArg2};
const iocshFuncDef doubleDef = {"fuzzDouble", 3, doubleArgs};
void doubleCall(const iocshArgBuf *args) { g_sink = g_sink + static_cast<size_t>(args[0].dval != args[1].dval); }

const iocshArg stringArg0 = {"a", iocshArgString};
const iocshArg stringArg1 = {"b", iocshArgString};
const iocshArg stringArg2 = {"c with blank", iocshArgString};
const iocshArg stringArg3 = {"d", iocshArgInt};
const iocshArg *const stringArgs[] = {&stringArg0, &stringArg1, &stringArg2, &stringArg3};
const iocshFuncDef stringDef = {"fuzzString", 4, stringArgs};
void stringCall(const iocshArgBuf *args)
{
    for (int i = 0; i < 3; ++i)
        touchString(args[i].sval);
}

const iocshArg argvArg0 = {"name", iocshArgString};
const iocshArg argvArg1 = {"rest", iocshArgArgv};
const iocshArg *const argvArgs[] = {&argvArg0, &argvArg1};
const iocshFuncDef argvDef = {"fuzzArgv", 2, argvArgs};
void argvCall(const iocshArgBuf *args)
{
    touchString(args[0].sval);
    const int ac = args[1].aval.ac;
    char **av = args[1].aval.av;
    FUZZ_CHECK(ac >= 1, "argv holds the command");
    for (int i = 0; i < ac; ++i) {
        FUZZ_CHECK(av[i] != nullptr, "argv entries before ac");
        touchString(av[i]);
    }
    FUZZ_CHECK(av[ac] == nullptr, "argv ends with a null entry");
}

/* Persistent strings are the handler's to keep; these are kept until a few more came. */
std::deque<char *> &g_kept = *new std::deque<char *>; // outlives the exit-time leak check
const iocshArg persistentArg = {"kept", iocshArgPersistentString};
const iocshArg *const persistentArgs[] = {&persistentArg};
const iocshFuncDef persistentDef = {"fuzzPersistent", 1, persistentArgs};
void persistentCall(const iocshArgBuf *args)
{
    touchString(args[0].sval);
    if (!args[0].sval)
        return;
    g_kept.push_back(args[0].sval);
    while (g_kept.size() > 16) {
        std::free(g_kept.front());
        g_kept.pop_front();
    }
}

const iocshArg throwArg = {"kind", iocshArgInt};
const iocshArg *const throwArgs[] = {&throwArg};
const iocshFuncDef throwDef = {"fuzzThrow", 1, throwArgs};
void throwCall(const iocshArgBuf *args)
{
    if (args[0].ival & 1)
        throw std::runtime_error("fuzzThrow");
    if (args[0].ival & 2)
        throw 42;
}

const iocshFuncDef noArgsDef = {"fuzzNoArgs", 0, nullptr};
void noArgsCall(const iocshArgBuf *) {}

const iocshArg sleepArg = {"seconds", iocshArgDouble};
const iocshArg *const sleepArgs[] = {&sleepArg};
const iocshFuncDef sleepDef = {"epicsThreadSleep", 1, sleepArgs};
void sleepCall(const iocshArgBuf *args) { g_sink = g_sink + static_cast<size_t>(args[0].dval > 0); }

std::map<std::string, std::string> environment()
{
    std::map<std::string, std::string> env;
    for (char **e = environ; e && *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq)
            env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    return env;
}

std::map<std::string, std::string> *g_environment;

void restoreEnvironment()
{
    const std::map<std::string, std::string> now = environment();
    for (const auto &kv : now) {
        auto it = g_environment->find(kv.first);
        if (it == g_environment->end())
            unsetenv(kv.first.c_str());
        else if (it->second != kv.second)
            setenv(kv.first.c_str(), it->second.c_str(), 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    iocshRegister(&intDef, intCall);
    iocshRegister(&doubleDef, doubleCall);
    iocshRegister(&stringDef, stringCall);
    iocshRegister(&argvDef, argvCall);
    iocshRegister(&persistentDef, persistentCall);
    iocshRegister(&throwDef, throwCall);
    iocshRegister(&noArgsDef, noArgsCall);
    iocshRegister(&sleepDef, sleepCall);
    setenv("FUZZ_A", "fuzzInt", 1);
    setenv("FUZZ_B", "\"quoted $(FUZZ_A)\"", 1);
    setenv("FUZZ_C", "1,2,3", 1);
    g_environment = new std::map<std::string, std::string>(environment());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The interpreter takes text up to its terminator.
    std::string script(reinterpret_cast<const char *>(data), size);
    const int result = iocshCmd(script.c_str());
    FUZZ_CHECK(result == 0 || result == 1, std::to_string(result));
    restoreEnvironment();
    return 0;
}
