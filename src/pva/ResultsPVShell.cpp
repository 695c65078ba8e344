// The IOC shell command of the SORAN plugin's pvAccess part, soranPvaReport, and its
// registration.
#include <exception>
#include <string>

#include <epicsExport.h>
#include <epicsStdio.h>
#include <errlog.h>
#include <iocsh.h>

#include "SORANResultsPV.h"

namespace {

const iocshFuncDef soranPvaReport_FuncDef = {
    "soranPvaReport", 0, nullptr,
    "Prints every results PV (pvAccess) alive: its name, its fields, the frames posted\n"
    "and whether a pvAccess server serves it.\n"};

void soranPvaReportCallFunc(const iocshArgBuf *)
{
    try {
        epicsStdoutPrintf("%s", soran::pva::ResultsPV::report().c_str());
    } catch (std::exception &e) {
        errlogPrintf("soranPvaReport: ERROR: %s\n", e.what());
    }
}

} // namespace

extern "C" void NDSORANPvaRegister(void)
{
    iocshRegister(&soranPvaReport_FuncDef, soranPvaReportCallFunc);
}

epicsExportRegistrar(NDSORANPvaRegister);
