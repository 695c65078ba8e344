/* The example IOC's program: runs the start-up script named on the command line, then
 * reads IOC shell commands from standard input until "exit" or its end. */
#include <epicsExit.h>
#include <iocsh.h>

int main(int argc, char *argv[])
{
    if (argc > 1) {
        const int status = iocsh(argv[1]);
        if (status != 0)
            epicsExit(status);
    }
    iocsh(nullptr);
    epicsExit(0);
    return 0;
}
