// The IOC shell commands of the SORAN plugin's pvAccess part, NDSORANResultsPV and
// soranPvaReport, and their registration.
#include <exception>
#include <string>

#include <epicsExport.h>
#include <epicsStdio.h>
#include <errlog.h>
#include <iocsh.h>

#include "PluginResultsPV.h"
#include "SORANResultsPV.h"

namespace {

const iocshArg resultsPVArg0 = {"portName", iocshArgString};
const iocshArg resultsPVArg1 = {"pvName", iocshArgString};
const iocshArg *const resultsPVArgs[] = {&resultsPVArg0, &resultsPVArg1};
// The count must match the array of arguments. iocsh keeps a pointer to this definition, so it has
// to outlive the registration.
const iocshFuncDef NDSORANResultsPV_FuncDef = {
    "NDSORANResultsPV", 2, resultsPVArgs,
    "Serves every frame's results of the SORAN plugin of port portName over pvAccess, as\n"
    "the one structured PV pvName (one field per per-frame output, described by its\n"
    "record: after the plugin's records are loaded, before or after iocInit). Needs the\n"
    "IOC's pvAccess server (pvxsIoc.dbd).\n"};

// An argument left out arrives as null and is replaced by an empty string before it is printed or
// passed on. Exceptions end here as error messages, so a failed command does not take the shell
// down.
void NDSORANResultsPVCallFunc(const iocshArgBuf *args)
{
    const char *port = args[0].sval ? args[0].sval : "";
    const char *name = args[1].sval ? args[1].sval : "";
    if (!*name) {
        errlogPrintf("NDSORANResultsPV: ERROR: no PV name given for port \"%s\"\n", port);
        return;
    }
    try {
        std::string why;
        // Null means refused, with the reason in why. This reference ends with the command and
        // serves only for the check and the field count.
        std::shared_ptr<soran::pva::PluginResultsPV> pv = soran::pva::makePluginResultsPV(port, name, why);
        if (!pv) {
            errlogPrintf("NDSORANResultsPV: ERROR: %s not served: %s\n", name, why.c_str());
            return;
        }
        epicsStdoutPrintf("NDSORANResultsPV: the results of %s are served as %s (%zu fields)\n", port, name,
                          pv->pv().fields().size());
    } catch (std::exception &e) {
        errlogPrintf("NDSORANResultsPV: ERROR: %s not served: %s\n", name, e.what());
    }
}

const iocshFuncDef soranPvaReport_FuncDef = {
    "soranPvaReport", 0, nullptr,
    "Prints every results PV (pvAccess) alive: its name, its fields, the frames posted\n"
    "and whether a pvAccess server serves it.\n"};

void soranPvaReportCallFunc(const iocshArgBuf *)
{
    try {
        // Printed through "%s" so that a percent sign in a name is not read as a format.
        epicsStdoutPrintf("%s", soran::pva::ResultsPV::report().c_str());
    } catch (std::exception &e) {
        errlogPrintf("soranPvaReport: ERROR: %s\n", e.what());
    }
}

} // namespace

// Has C linkage because the export macro below refers to it as a C function.
extern "C" void NDSORANPvaRegister(void)
{
    iocshRegister(&NDSORANResultsPV_FuncDef, NDSORANResultsPVCallFunc);
    iocshRegister(&soranPvaReport_FuncDef, soranPvaReportCallFunc);
}

// Lets the IOC run the registration when a loaded dbd names this function as a registrar; until
// then neither command exists in the shell.
epicsExportRegistrar(NDSORANPvaRegister);
