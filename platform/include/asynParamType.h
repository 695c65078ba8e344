/* Types of the parameters in an asynPortDriver's parameter library. */
#ifndef SORAN_PLATFORM_ASYNPARAMTYPE_H
#define SORAN_PLATFORM_ASYNPARAMTYPE_H

typedef enum {
    asynParamNotDefined,
    asynParamInt32,
    asynParamInt64,
    asynParamUInt32Digital,
    asynParamFloat64,
    asynParamOctet,
    asynParamInt8Array,
    asynParamInt16Array,
    asynParamInt32Array,
    asynParamInt64Array,
    asynParamFloat32Array,
    asynParamFloat64Array,
    asynParamGenericPointer
} asynParamType;

#endif
