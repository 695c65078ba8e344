/* The example IOC's program: runs the start-up script named on the command line, then
 * reads IOC shell commands from standard input until "exit" or its end. Built with
 * pvxs, it sets SORAN_IF_PVA to "" for the start-up script: the lines that start with
 * $(SORAN_IF_PVA=#-) run only then. */
#include <epicsExit.h>
#include <envDefs.h>
#include <iocsh.h>

int main(int argc, char *argv[])
{
#ifdef SORAN_WITH_PVXS
    epicsEnvSet("SORAN_IF_PVA", "");
#endif
    if (argc > 1) {
        const int status = iocsh(argv[1]);
        if (status != 0)
            epicsExit(status);
    }
    iocsh(nullptr);
    epicsExit(0);
    return 0;
}
