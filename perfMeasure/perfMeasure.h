/* Performance measurement of code sections: a named measurement collects the
 * durations between startPerfMeasure and endPerfMeasure, folded into its statistics
 * by calcPerfMeasure. */
#ifndef SORAN_PLATFORM_PERFMEASURE_H
#define SORAN_PLATFORM_PERFMEASURE_H

#include <stdio.h>

/* A measurement; it lives until the process ends. Each one has its own lock, so
 * any thread may use it, but a start/end pair is meant to be used by one thread at a
 * time. */
typedef struct PerfMeasure PerfMeasure;

/* Statistics of a measurement in microseconds; all 0 while count is 0. */
typedef struct PerfMeasureStats {
    unsigned long count; /* intervals folded in */
    double lastUs;
    double minUs;
    double maxUs;
    double meanUs;
} PerfMeasureStats;

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the facility; later calls do nothing. */
void initPerfMeasure(void);
/* A new measurement (never 0); names need not be unique. */
PerfMeasure *makePerfMeasure(const char *name, const char *description);
/* Marks the start of an interval (a later start replaces an open one). */
void startPerfMeasure(PerfMeasure *h);
/* Marks the end of the interval opened by startPerfMeasure; ignored without one. */
void endPerfMeasure(PerfMeasure *h);
/* Folds the interval closed by endPerfMeasure into the statistics: 0 when one was
 * folded, -1 when there was none (no complete start/end pair since the last call). */
int calcPerfMeasure(PerfMeasure *h);

/* The statistics of h; 0 on success, -1 for a null handle. */
int getPerfMeasureStats(PerfMeasure *h, PerfMeasureStats *stats);
/* Clears the statistics and any open interval. */
void resetPerfMeasure(PerfMeasure *h);
const char *getPerfMeasureName(PerfMeasure *h);
const char *getPerfMeasureDescription(PerfMeasure *h);
/* The first measurement made with that name, or 0. */
PerfMeasure *findPerfMeasure(const char *name);

/* One line per measurement, in creation order, to fp:
 *   NAME: count=N last=L min=A max=B mean=M us (DESCRIPTION)
 * with the times to 1 decimal; only those named name when name is non-0 and non-empty. */
void perfMeasureShow(FILE *fp, const char *name);
/* Registers the IOC shell command "perfMeasureShow [name]" (standard output). */
void perfMeasureRegister(void);

#ifdef __cplusplus
}
#endif

#endif
