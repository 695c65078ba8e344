/*
 * soranIoc [SCRIPT]: a small IOC on the platform layer. It registers the platform's
 * shell commands, the host's (IocHost.h) and those of every linked support (through
 * their registrars), runs SCRIPT, and then reads commands from standard input while
 * it is a terminal; without SCRIPT it reads standard input in any case. "exit" or the
 * end of input ends it. The exit status is 1 when the script could not be read or a
 * command failed, 0 otherwise.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <asynDriver.h>
#include <iocsh.h>
#include <perfMeasure.h>

#include "IocHost.h"
#include "registerSupport.h"

namespace {

const double stopTimeout = 5.0; /* seconds the plugins get to finish their frames */

void usage(std::FILE *out)
{
    std::fprintf(out, "Usage: soranIoc [SCRIPT]\n"
                      "Runs the IOC shell script SCRIPT, then reads commands from standard input\n"
                      "while it is a terminal (without SCRIPT: in any case). Type 'help' for the\n"
                      "commands; 'exit' or the end of input ends the IOC.\n");
}

const iocshArg asynReportArg0 = {"level", iocshArgInt};
const iocshArg asynReportArg1 = {"port", iocshArgString};
const iocshArg *const asynReportArgs[] = {&asynReportArg0, &asynReportArg1};
const iocshFuncDef asynReportDef = {"asynReport", 2, asynReportArgs};

void asynReportCall(const iocshArgBuf *args)
{
    pasynManager->report(stdout, args[0].ival, args[1].sval);
    std::fflush(stdout);
}

void registerPlatformCommands()
{
    perfMeasureRegister();
    iocshRegister(&asynReportDef, asynReportCall);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 || (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")))) {
        const bool asked = argc == 2;
        usage(asked ? stdout : stderr);
        return asked ? 0 : 2;
    }
    registerPlatformCommands();
    soranIoc::registerHostCommands();
    soranIoc::registerSupport();

    int status = 0;
    if (argc == 2) {
        if (iocsh(argv[1]) != 0)
            status = 1;
        if (isatty(fileno(stdin)))
            iocsh(nullptr);
    } else if (iocsh(nullptr) != 0) {
        status = 1;
    }
    if (soranIoc::IocHost::failures() > 0)
        status = 1;

    // No frame may be in flight when the process goes. The ports themselves live
    // until the end, as in any IOC, so the exit skips the static destructors that
    // their threads could still reach.
    soranIoc::IocHost::instance().stopAcquisition(stopTimeout);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
