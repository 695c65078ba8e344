/*
 * Keeps lists of records paired with callbacks and runs a whole list on request. Records join
 * through scanIoAddRecord once scanIoInit has made the list, and a per-list mutex guards both the
 * entries and the request counter.
 */
#include "dbScan.h"
#include "dbCommon.h"

#include <mutex>
#include <new>
#include <vector>

struct ioscan_head {
    struct Entry {
        dbCommon *record;
        scanIoProcessFunc process;
    };
    std::mutex mutex;
    std::vector<Entry> records;
    unsigned int requests = 0;
};

extern "C" void scanIoInit(IOSCANPVT *ppios)
{
    // Scan lists live until process exit, as records keep pointers to them.
    *ppios = new (std::nothrow) ioscan_head;
}

extern "C" unsigned int scanIoRequest(IOSCANPVT pios)
{
    if (!pios)
        return 0;
    std::vector<ioscan_head::Entry> records;
    {
        std::lock_guard<std::mutex> lock(pios->mutex);
        ++pios->requests;
        // Working on a copy lets the callbacks run unlocked, so one may call back into this list
        // without deadlocking. Entries added meanwhile wait for the next request.
        records = pios->records;
    }
    for (const auto &e : records)
        if (e.process)
            e.process(e.record);
    return static_cast<unsigned int>(records.size());
}

extern "C" void scanIoAddRecord(IOSCANPVT pios, dbCommon *precord, scanIoProcessFunc process)
{
    if (!pios)
        return;
    std::lock_guard<std::mutex> lock(pios->mutex);
    pios->records.push_back({precord, process});
}

extern "C" unsigned int scanIoRequestCount(IOSCANPVT pios)
{
    if (!pios)
        return 0;
    std::lock_guard<std::mutex> lock(pios->mutex);
    return pios->requests;
}
