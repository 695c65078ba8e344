/* Symbol export decorations; on this platform every symbol is visible. */
#ifndef SORAN_PLATFORM_SHARELIB_H
#define SORAN_PLATFORM_SHARELIB_H
#define epicsShareFunc
#define epicsShareClass
#define epicsShareExtern extern
#define epicsShareDef
#define epicsShareAPI
#define LIBCOM_API
#define ASYN_API
#define ADCORE_API
#endif
