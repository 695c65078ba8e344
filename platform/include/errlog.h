/* The error log: messages go to registered listeners and, unless asked not to, the console. */
#ifndef SORAN_PLATFORM_ERRLOG_H
#define SORAN_PLATFORM_ERRLOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*errlogListener)(void *pPrivate, const char *message);

/* Writes to the error-log listeners and to the console (stderr). */
int errlogPrintf(const char *pformat, ...) __attribute__((format(printf, 1, 2)));
int errlogVprintf(const char *pformat, va_list pvar);
/* Writes to the error-log listeners only. */
int errlogPrintfNoConsole(const char *pformat, ...) __attribute__((format(printf, 1, 2)));
int errlogVprintfNoConsole(const char *pformat, va_list pvar);

void errlogAddListener(errlogListener listener, void *pPrivate);
/* Removes every registration of this listener with this private pointer; returns how many. */
int errlogRemoveListeners(errlogListener listener, void *pPrivate);
/* Messages are delivered synchronously, so there is nothing to wait for. */
void errlogFlush(void);

#ifdef __cplusplus
}
#endif
#endif
