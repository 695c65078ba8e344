/* The IOC shell: command registration and the interpreter. */
#ifndef SORAN_PLATFORM_IOCSH_H
#define SORAN_PLATFORM_IOCSH_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    iocshArgInt,
    iocshArgDouble,
    iocshArgString,
    iocshArgPdbbase,
    iocshArgArgv,
    iocshArgPersistentString
} iocshArgType;

typedef union iocshArgBuf {
    int ival;
    double dval;
    char *sval;
    void *vval;
    struct {
        int ac;
        char **av;
    } aval;
} iocshArgBuf;

typedef struct iocshArg {
    const char *name;
    iocshArgType type;
} iocshArg;

typedef struct iocshFuncDef {
    const char *name;
    int nargs;
    const iocshArg *const *arg;
} iocshFuncDef;

typedef void (*iocshCallFunc)(const iocshArgBuf *argBuf);

/* Registers (or replaces) a command. The definition must outlive the shell. */
void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func);
/* Looks a command up by name; 0 when unknown. */
const iocshFuncDef *iocshFindCommand(const char *name);
/* Runs a script file, or reads standard input when pathname is 0. Returns 0 on
 * success, non-zero when the file cannot be read. */
int iocsh(const char *pathname);
/* Runs one or more lines given as text. */
int iocshCmd(const char *cmd);

#ifdef __cplusplus
}
#endif
#endif
