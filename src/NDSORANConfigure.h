#ifndef SORAN_NDSORANCONFIGURE_H
#define SORAN_NDSORANCONFIGURE_H

/*
 * The module's public interface: what an IOC's code may call. An IOC needs no header
 * at all to use the plugin: NDPluginSORAN.dbd registers the IOC shell commands
 * (NDSORANConfigure, xLogLevel and xll, pdxInterface, pdxHeaderCheck, pdxReport, and
 * soranFileFolder, which confines the file names the plugins' file-name parameters
 * take to one folder); this header is for code that creates a plugin itself.
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates one SORAN plugin port fed by NDArrayPort on the heap and starts it, as the
 * shell command of the same name does: 0 on success; non-zero, with an error-log
 * message naming what failed, when it could not be created. */
int NDSORANConfigure(const char *portName, int queueSize, int blockingCallbacks, const char *NDArrayPort,
                     int NDArrayAddr, int maxBuffers, size_t maxMemory, int priority, int stackSize);

#ifdef __cplusplus
}
#endif

#endif
