#include "PvData.h"

// One holder per type, constructed at library load; each empties its type's registry.
PvDataChar __dummyPvChar(true, 0);
PvDataUChar __dummyPvUChar(true, 0);
PvDataInt __dummyPvInt(true, 0);
PvDataUInt __dummyPvUInt(true, 0);
PvDataLong __dummyPvLong(true, 0);
PvDataULong __dummyPvULong(true, 0);
PvDataDouble __dummyPvDouble(true, 0);
PvDataShort __dummyPvShort(true, 0);
PvDataUShort __dummyPvUShort(true, 0);
PvDataString __dummyPvString(true, 0);
PvDataBool __dummyPvBool(true, 0);
PvDataDoubleWaveform __dummyPvDoubleWaveform(true, 0);
PvDataUShortWaveform __dummyPvUShortWaveform(true, 0);
PvDataStringWaveform __dummyPvStringWaveform(true, 0);
