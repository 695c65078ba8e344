/*
 * Times code sections and keeps count, last, min, max and sum for each handle. An interval passes
 * through two flags: start sets open, end turns open into closed, and calc folds a closed interval
 * into the figures and clears it, so the calls must come in that order for each interval. Handles
 * are listed in one registry with its own lock, which find and show use, while each handle's mutex
 * guards its flags, times and figures.
 */
#include "perfMeasure.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <iocsh.h>
#include <epicsExport.h>

struct PerfMeasure {
    typedef std::chrono::steady_clock Clock;

    std::string name;
    std::string description;
    std::mutex mutex;
    bool open = false;   /* started, not yet ended */
    bool closed = false; /* ended, not yet folded in */
    Clock::time_point start;
    Clock::time_point end;
    unsigned long count = 0;
    double lastUs = 0.0;
    double minUs = 0.0;
    double maxUs = 0.0;
    double sumUs = 0.0;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<PerfMeasure *> measures; /* never freed: handles live until process exit */
};

Registry &registry()
{
    static Registry *r = new Registry; // outlives static destructors, as the handles do
    return *r;
}

// The caller holds h.mutex, so the figures belong together. A count of 0 gives a mean of 0 instead
// of dividing 0 by 0.
PerfMeasureStats statsOf(PerfMeasure &h)
{
    PerfMeasureStats s = {h.count, h.lastUs, h.minUs, h.maxUs, h.count ? h.sumUs / h.count : 0.0};
    return s;
}

const iocshArg showArg0 = {"name", iocshArgString};
const iocshArg *const showArgs[] = {&showArg0};
const iocshFuncDef showFuncDef = {"perfMeasureShow", 1, showArgs,
                                  "Prints the statistics of every performance measurement\n"
                                  "(or of those with the given name).\n"};

void showCallFunc(const iocshArgBuf *args)
{
    perfMeasureShow(stdout, args[0].sval);
}

} // namespace

extern "C" void initPerfMeasure(void)
{
    // Builds the registry early; without this call the first makePerfMeasure would build it.
    registry();
}

extern "C" PerfMeasure *makePerfMeasure(const char *name, const char *description)
{
    PerfMeasure *h = new PerfMeasure;
    h->name = name ? name : "";
    h->description = description ? description : "";
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.measures.push_back(h);
    return h;
}

extern "C" void startPerfMeasure(PerfMeasure *h)
{
    if (!h)
        return;
    std::lock_guard<std::mutex> guard(h->mutex);
    h->open = true;
    // Drops an interval that was ended but not yet folded in.
    h->closed = false;
    h->start = PerfMeasure::Clock::now(); // taken last: the lock is not part of the interval
}

extern "C" void endPerfMeasure(PerfMeasure *h)
{
    if (!h)
        return;
    PerfMeasure::Clock::time_point now = PerfMeasure::Clock::now(); // before the lock
    std::lock_guard<std::mutex> guard(h->mutex);
    // Without an open start, or on a second end, the stored times stay as they are.
    if (!h->open)
        return;
    h->end = now;
    h->open = false;
    h->closed = true;
}

extern "C" int calcPerfMeasure(PerfMeasure *h)
{
    if (!h)
        return -1;
    std::lock_guard<std::mutex> guard(h->mutex);
    if (!h->closed)
        return -1;
    // Each interval counts once: a second call without a new pair returns -1.
    h->closed = false;
    double us = std::chrono::duration<double, std::micro>(h->end - h->start).count();
    h->lastUs = us;
    // The first interval must set both limits, since they start at 0 and no duration would fall
    // below that. Intervals of 5 and then 3 us give min 3, max 5, sum 8 and mean 4.
    if (h->count == 0 || us < h->minUs)
        h->minUs = us;
    if (h->count == 0 || us > h->maxUs)
        h->maxUs = us;
    h->sumUs += us;
    ++h->count;
    return 0;
}

extern "C" int getPerfMeasureStats(PerfMeasure *h, PerfMeasureStats *stats)
{
    if (!h || !stats)
        return -1;
    std::lock_guard<std::mutex> guard(h->mutex);
    *stats = statsOf(*h);
    return 0;
}

extern "C" void resetPerfMeasure(PerfMeasure *h)
{
    if (!h)
        return;
    std::lock_guard<std::mutex> guard(h->mutex);
    // An interval running now is discarded too, so its later end is ignored.
    h->open = false;
    h->closed = false;
    h->count = 0;
    h->lastUs = h->minUs = h->maxUs = h->sumUs = 0.0;
}

extern "C" const char *getPerfMeasureName(PerfMeasure *h)
{
    return h ? h->name.c_str() : "";
}

extern "C" const char *getPerfMeasureDescription(PerfMeasure *h)
{
    return h ? h->description.c_str() : "";
}

extern "C" PerfMeasure *findPerfMeasure(const char *name)
{
    if (!name)
        return nullptr;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (PerfMeasure *h : r.measures)
        if (h->name == name)
            return h;
    return nullptr;
}

extern "C" void perfMeasureShow(FILE *fp, const char *name)
{
    // The copied list lets printing go on without the registry lock; the pointers stay valid
    // because handles are never freed.
    std::vector<PerfMeasure *> measures;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        measures = r.measures;
    }
    for (PerfMeasure *h : measures) {
        if (name && *name && h->name != name)
            continue;
        PerfMeasureStats s;
        getPerfMeasureStats(h, &s);
        std::fprintf(fp, "%s: count=%lu last=%.1f min=%.1f max=%.1f mean=%.1f us (%s)\n",
                     h->name.c_str(), s.count, s.lastUs, s.minUs, s.maxUs, s.meanUs,
                     h->description.c_str());
    }
    std::fflush(fp);
}

extern "C" void perfMeasureRegister(void)
{
    iocshRegister(&showFuncDef, showCallFunc);
}

epicsExportRegistrar(perfMeasureRegister);
