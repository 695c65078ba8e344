/* Export of registrar functions (and other support) by name, as the IOC's
 * database definition refers to them. */
#ifndef SORAN_PLATFORM_EPICSEXPORT_H
#define SORAN_PLATFORM_EPICSEXPORT_H

#ifdef __cplusplus
extern "C" {
#endif
typedef void (*REGISTRAR)(void);
#ifdef __cplusplus
}
#endif

#define EPICS_EXPORT_POBJ(typ, obj) pvar_##typ##_##obj
#define EPICS_EXPORT_PFUNC(obj) pvar_func_##obj

#ifdef __cplusplus
#define epicsExportAddress(typ, obj) \
    extern "C" { typ *EPICS_EXPORT_POBJ(typ, obj) = (typ *)(char *)&obj; }
#define epicsExportRegistrar(func) \
    extern "C" { REGISTRAR EPICS_EXPORT_PFUNC(func) = (REGISTRAR)(void *)&func; }
#else
#define epicsExportAddress(typ, obj) typ *EPICS_EXPORT_POBJ(typ, obj) = (typ *)(char *)&obj
#define epicsExportRegistrar(func) REGISTRAR EPICS_EXPORT_PFUNC(func) = (REGISTRAR)(void *)&func
#endif

#endif
