/* String helpers of the operating-system layer. */
#ifndef SORAN_PLATFORM_EPICSSTRING_H
#define SORAN_PLATFORM_EPICSSTRING_H

#include <stddef.h>
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Case-insensitive comparisons (ASCII). */
int epicsStrCaseCmp(const char *s1, const char *s2);
int epicsStrnCaseCmp(const char *s1, const char *s2, size_t len);
/* A copy from malloc (free it with free()); aborts when memory runs out. A null
 * string gives a copy of "". */
char *epicsStrDup(const char *s);
/* Length of s, at most n. */
size_t epicsStrnLen(const char *s, size_t n);
/* Translates the C escapes of the first srclen characters of src (\a \b \f \n \r \t
 * \v \\ \' \" \? \ooo \xhh) into dst, at most dstlen-1 characters, terminated.
 * Returns the length of the whole translation (as if dst were big enough). */
int epicsStrnRawFromEscaped(char *dst, size_t dstlen, const char *src, size_t srclen);
/* The reverse: writes non-printable characters and \ ' " as escapes. */
int epicsStrnEscapedFromRaw(char *dst, size_t dstlen, const char *src, size_t srclen);
/* 1 when str matches the pattern, where * matches any run and ? one character. */
int epicsStrGlobMatch(const char *str, const char *pattern);

#ifdef __cplusplus
}
#endif
#endif
