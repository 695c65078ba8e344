/* Alarm severities and statuses of records. */
#ifndef SORAN_PLATFORM_ALARM_H
#define SORAN_PLATFORM_ALARM_H

/* Severities rise with their number, from 0 for no alarm to 3 for invalid, so they can be compared
   by size. */
typedef enum { NO_ALARM = 0, MINOR_ALARM = 1, MAJOR_ALARM = 2, INVALID_ALARM = 3 } epicsAlarmSeverity;

/* Values count up from 0, making epicsAlarmHiHi 3; inserting an entry renumbers those after it. */
typedef enum {
    epicsAlarmNone = 0,
    epicsAlarmRead,
    epicsAlarmWrite,
    epicsAlarmHiHi,
    epicsAlarmHigh,
    epicsAlarmLoLo,
    epicsAlarmLow,
    epicsAlarmState,
    epicsAlarmCos,
    epicsAlarmComm,
    epicsAlarmTimeout,
    epicsAlarmHwLimit,
    epicsAlarmCalc,
    epicsAlarmScan,
    epicsAlarmLink,
    epicsAlarmSoft,
    epicsAlarmBadSub,
    epicsAlarmUDF,
    epicsAlarmDisable,
    epicsAlarmSimm,
    epicsAlarmReadAccess,
    epicsAlarmWriteAccess
} epicsAlarmCondition;

#define HIHI_ALARM epicsAlarmHiHi

#endif
