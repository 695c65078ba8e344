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

/*
 * The interpreter reads a line at a time:
 *   - "#" starts a comment (at the start of a line or of an argument, outside
 *     quotes); empty lines are skipped;
 *   - $(NAME) and ${NAME} are replaced by the environment variable NAME (outside
 *     single quotes; $(NAME=default) gives default when NAME is not set; an unset
 *     NAME without default gives "" and a warning); \$ is a plain $;
 *   - the command name is followed by its arguments, separated by blanks or commas,
 *     optionally in parentheses: both "cmd a 1" and cmd("a", 1) work;
 *   - "..." quotes with C escapes (\n, \t, \", \\, \x41, \101, ...), '...' quotes
 *     literally, a backslash outside quotes takes the next character as it is;
 *   - integer arguments accept decimal, 0x hexadecimal and 0 octal, with a sign,
 *     from INT_MIN to 0xffffffff (values above INT_MAX wrap to negative ints);
 *     double arguments what strtod accepts; missing arguments are 0, 0.0 or a null
 *     string; extra arguments are ignored with a warning.
 * Unknown commands ("Command foo not found."), bad arguments ("Invalid integer "x"
 * for argument 2 (Level) of xll") and exceptions thrown by a handler are written to
 * the error log, and the shell goes on with the next line. The built-in commands are
 * help [pattern...], exit, echo, epicsEnvSet NAME VALUE, epicsEnvShow [NAME] and
 * epicsThreadSleep SECONDS. Handlers run on the thread that runs the shell; string
 * arguments are valid during the call only (iocshArgPersistentString: for ever).
 */

/* Registers (or replaces) a command; any thread. The definition must outlive the
 * shell. */
void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func);
/* Looks a command up by name; 0 when unknown. */
const iocshFuncDef *iocshFindCommand(const char *name);
/* Runs a script file, echoing each line except comments starting with "#-", or
 * reads standard input when pathname is 0 (with the prompt of IOCSH_PS1, default
 * "epics> ", when it is a terminal). "exit" or the end of input ends it. Returns 0
 * when every line ran, 1 when some line failed, -1 when the file cannot be read. */
int iocsh(const char *pathname);
/* Runs one or more lines given as text (no echo); returns as iocsh does. */
int iocshCmd(const char *cmd);

#ifdef __cplusplus
}
#endif
#endif
