// PV value holders, their registries, and the logger's status-string mirror.

#include <string>
#include <vector>

#include <map>
#include <mutex>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <aiRecord.h>
#include <dbCommon.h>
#include <dbScan.h>

#include "Log.h"
#include "PvData.h"
#include "TestSupport.h"

/* ---- scan requests ----
 * The program exports its own scanIoRequest (the library's calls reach it instead of
 * dbCore's): it counts the requests per scan list and notes what the holder bound to
 * the status scan list holds at that moment, as a record on the list would read it,
 * then passes the request on to dbCore. No IOC runs here, so dbCore queues nothing. */
namespace {
std::mutex scanMutex;
std::map<IOSCANPVT, unsigned int> scanRequests;
IOSCANPVT observedList = nullptr;
PvDataCharWaveform *observedHolder = nullptr;
std::string observedValue;
int observedCount = 0;

unsigned int scanIoRequestCount(IOSCANPVT list)
{
    std::lock_guard<std::mutex> guard(scanMutex);
    return scanRequests[list];
}
} // namespace

extern "C" unsigned int scanIoRequest(IOSCANPVT pios)
{
    {
        std::lock_guard<std::mutex> guard(scanMutex);
        ++scanRequests[pios];
        if (pios && pios == observedList && observedHolder) {
            observedValue = observedHolder->_value;
            ++observedCount;
        }
    }
    using Next = unsigned int (*)(IOSCANPVT);
    static Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "scanIoRequest"));
    return next ? next(pios) : 0;
}

namespace {

/* ---- holders ---- */

TEST(PvDataTest, WriteUpdatesValueAndMirrorAssignmentOnlyTheValue)
{
    PvDataInt scalar("SCALAR");
    int mirror = -1;
    scalar.setExternalValuePtr(&mirror);
    int five = 5;
    EXPECT_EQ(scalar.write(&five, 0), 0);
    EXPECT_EQ(scalar._value, 5);
    EXPECT_EQ(mirror, 5);
    scalar = 9;
    EXPECT_EQ(scalar._value, 9);
    EXPECT_EQ(mirror, 5);

    // The count is not used: the whole vector is taken.
    PvDataUShortWaveform wave("WAVE");
    wave.createMutex();
    std::vector<unsigned short> wmirror;
    wave.setExternalValuePtr(&wmirror);
    std::vector<unsigned short> three = {1, 2, 65535};
    EXPECT_EQ(wave.write(&three, 1), 0);
    EXPECT_EQ(wave._value, three);
    EXPECT_EQ(wmirror, three);
    wave = std::vector<unsigned short>{7};
    EXPECT_EQ(wave._value, std::vector<unsigned short>{7});
    EXPECT_EQ(wmirror, three);

    PvDataString text("TEXT");
    std::string value = "abc";
    EXPECT_EQ(text.write(&value, 100), 0); // no mirror: only the value
    EXPECT_EQ(text._value, "abc");
}

TEST(PvDataTest, ScanAndAlarmWithoutHooksDoNothing)
{
    PvDataDouble holder("NO_HOOKS", 1.5);
    holder.scanIoRequest();
    holder.setAlarm(true);
    holder.setAlarm(false);
    holder.lock(); // no mutex: nothing to take
    holder.unlock();
    EXPECT_EQ(holder._value, 1.5);
    EXPECT_EQ(holder._scanlist, nullptr);
    EXPECT_EQ(holder._record, nullptr);
}

TEST(PvDataTest, AlarmSetsAndClearsTheNewStatusAndSeverity)
{
    aiRecord record = {};
    record.stat = 7; // current alarm: untouched, the record takes nsta/nsev when it processes
    record.sevr = 1;
    PvDataBool holder("ALARMED");
    holder.setRecord(&record);
    holder.setAlarm(true);
    EXPECT_EQ(record.nsta, 3); // HIHI
    EXPECT_EQ(record.nsev, 2); // MAJOR
    holder.setAlarm(false);
    EXPECT_EQ(record.nsta, 0);
    EXPECT_EQ(record.nsev, 0);
    EXPECT_EQ(record.stat, 7);
    EXPECT_EQ(record.sevr, 1);
}

// Scan lists live until process exit (records keep pointers to them), so each holder
// that needs one here is made once per process.
PvDataLong &scannedHolder()
{
    static PvDataLong *holder = [] {
        auto *h = new PvDataLong("SCANNED");
        h->initScanList();
        return h;
    }();
    return *holder;
}

TEST(PvDataTest, ScanRequestReachesTheList)
{
    PvDataLong &holder = scannedHolder();
    ASSERT_NE(holder.getScanList(), nullptr);
    unsigned int before = scanIoRequestCount(holder.getScanList());
    holder.scanIoRequest();
    holder.scanIoRequest();
    EXPECT_EQ(scanIoRequestCount(holder.getScanList()), before + 2);
}

template <class H>
void expectEmptyRegistryAndInvalidName(const H &instance, const char *what)
{
    SCOPED_TRACE(what);
    EXPECT_TRUE(H::getPvMap().empty());
    EXPECT_EQ(instance._pvName, "INVALID");
    EXPECT_EQ(instance._externalValuePtr, nullptr);
    EXPECT_EQ(instance._mutex, nullptr);
}

TEST(PvDataTest, RegistriesStartEmptyAndStaticInstancesAreInvalid)
{
    expectEmptyRegistryAndInvalidName(__dummyPvChar, "char");
    expectEmptyRegistryAndInvalidName(__dummyPvUChar, "unsigned char");
    expectEmptyRegistryAndInvalidName(__dummyPvInt, "int");
    expectEmptyRegistryAndInvalidName(__dummyPvUInt, "unsigned int");
    expectEmptyRegistryAndInvalidName(__dummyPvLong, "long");
    expectEmptyRegistryAndInvalidName(__dummyPvULong, "unsigned long");
    expectEmptyRegistryAndInvalidName(__dummyPvDouble, "double");
    expectEmptyRegistryAndInvalidName(__dummyPvShort, "short");
    expectEmptyRegistryAndInvalidName(__dummyPvUShort, "unsigned short");
    expectEmptyRegistryAndInvalidName(__dummyPvString, "string");
    expectEmptyRegistryAndInvalidName(__dummyPvBool, "bool");
    expectEmptyRegistryAndInvalidName(__dummyPvDoubleWaveform, "double waveform");
    expectEmptyRegistryAndInvalidName(__dummyPvUShortWaveform, "unsigned short waveform");
    expectEmptyRegistryAndInvalidName(__dummyPvStringWaveform, "string waveform");
}

TEST(PvDataTest, RegistryKeepsHoldersByNameUntilReset)
{
    PvDataShort a("SHARED"), b("SHARED"), c("OTHER", 3);
    a.insert();
    b.insert();
    c.insert();
    {
        PvDataShort keep(false, 0); // without clear the registry stays
        ASSERT_EQ(PvDataShort::getPvMap().size(), 2u);
        EXPECT_EQ(*PvDataShort::getPvMap().at("SHARED"), (std::vector<PvDataShort *>{&a, &b}));
        EXPECT_EQ(*PvDataShort::getPvMap().at("OTHER"), std::vector<PvDataShort *>{&c});
        StdoutCapture out;
        PvDataShort::showMap();
        EXPECT_EQ(out.text(), "OTHER (1)\nSHARED (2)\n");
    }
    PvDataShort reset(true, 0);
    EXPECT_TRUE(PvDataShort::getPvMap().empty());
    EXPECT_EQ(reset._pvName, "INVALID");
    EXPECT_TRUE(PvDataInt::getPvMap().empty()); // registries are per type
}

TEST(PvDataTest, ShowWritesNameAndValue)
{
    PvDataInt scalar("COUNT", -4);
    PvDataDoubleWaveform wave("PROFILE", {1.5, 2, -0.25});
    PvDataStringWaveform empty("NAMES");
    StdoutCapture out;
    scalar.show();
    wave.show();
    empty.show();
    EXPECT_EQ(out.text(), "COUNT = -4\nPROFILE = 1.5 2 -0.25\nNAMES = \n");
}

/* ---- the logger's status-string mirror ---- */

// The status record; the scan list the holder requests scans on.
aiRecord statusRecord;
std::string &processedValue = observedValue;
int &processedCount = observedCount;

// The status record's scan list, made once per process (records keep pointers to it).
IOSCANPVT statusScanList()
{
    static IOSCANPVT list = [] {
        IOSCANPVT l = nullptr;
        scanIoInit(&l);
        return l;
    }();
    return list;
}

class StatusPvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        statusRecord = aiRecord();
        _pv.createMutex();
        _pv._scanlist = statusScanList();
        _pv.setRecord(&statusRecord);
        {
            std::lock_guard<std::mutex> guard(scanMutex);
            observedList = statusScanList();
            observedHolder = &_pv;
        }
        processedValue = "(not processed)";
        processedCount = 0;
        _scansBefore = scanIoRequestCount(statusScanList());
        Log::getInstance().clear();
        Log::getInstance().setStatusstrPv(&_pv);
    }
    void TearDown() override
    {
        Log::getInstance().setStatusstrPv(nullptr);
        Log::getInstance().clear();
        std::lock_guard<std::mutex> guard(scanMutex);
        observedHolder = nullptr;
    }
    // Scan requests made since the test began.
    unsigned int scans() { return scanIoRequestCount(_pv.getScanList()) - _scansBefore; }

    aiRecord &_record = statusRecord;
    PvDataCharWaveform _pv{"SORAN:STATUS"};
    unsigned int _scansBefore = 0;
};

struct MirrorCase {
    const char *what;
    Log::LogOperatorType op;
    bool alarm;
    bool toErrlog;
};

const MirrorCase mirrorCases[] = {
    {"flushpv", Log::flushpv, true, true},
    {"flushpvnoalarm", Log::flushpvnoalarm, false, true},
    {"flushpvonly", Log::flushpvonly, true, false},
    {"flushpvonlynoalarm", Log::flushpvonlynoalarm, false, false},
};

TEST_F(StatusPvTest, MirrorOperatorsCopyTheTextRequestAScanAndSetTheAlarm)
{
    unsigned int expectedScans = 0;
    for (const MirrorCase &c : mirrorCases) {
        SCOPED_TRACE(c.what);
        _record.nsta = 9; // whatever was there before
        _record.nsev = 9;
        ErrlogCapture errlog;
        StdoutCapture out;
        // A hidden level: the values must still be formatted for the mirror.
        Log::getInstance() << Log::flagCrop << Log::dpDebug << "ERROR: x=" << 5 << " at 50%" << c.op;
        Log::getInstance() << "next" << Log::cout;
        EXPECT_EQ(_pv._value, "ERROR: x=5 at 50%"); // no header, no line end
        EXPECT_EQ(scans(), ++expectedScans);
        EXPECT_EQ(processedCount, 1);
        EXPECT_EQ(processedValue, "ERROR: x=5 at 50%"); // value in place before the scan
        processedCount = 0;
        EXPECT_EQ(_record.nsta, c.alarm ? 3 : 0);
        EXPECT_EQ(_record.nsev, c.alarm ? 2 : 0);
        std::vector<std::string> expected;
        if (c.toErrlog)
            expected.push_back("fac=SORANPlugin ERROR: x=5 at 50%\n");
        EXPECT_EQ(errlog.messages(), expected);
        EXPECT_EQ(out.text(), "next\n"); // the buffer was emptied
    }
}

TEST_F(StatusPvTest, ClearpvEmptiesThePvButNotTheMessage)
{
    Log::getInstance() << "WARN: old" << Log::flushpvonly;
    ASSERT_EQ(_pv._value, "WARN: old");
    ASSERT_EQ(_record.nsta, 3);
    ErrlogCapture errlog;
    StdoutCapture out;
    Log::getInstance() << "kept" << Log::clearpv;
    EXPECT_EQ(_pv._value, "");
    EXPECT_EQ(scans(), 2u);
    EXPECT_EQ(processedValue, "");
    EXPECT_EQ(_record.nsta, 0);
    EXPECT_EQ(_record.nsev, 0);
    Log::getInstance() << " and more" << Log::cout;
    EXPECT_EQ(out.text(), "kept and more\n");
    EXPECT_TRUE(errlog.messages().empty());
}

TEST_F(StatusPvTest, UnboundMirrorTouchesNothing)
{
    Log::getInstance().setStatusstrPv(nullptr);
    _pv = std::string("untouched");
    Log::getInstance() << "text" << Log::flushpvonly;
    Log::getInstance() << Log::clearpv;
    Log::getInstance().setStatusStrPv(true);
    Log::getInstance().clearStatusPv();
    EXPECT_EQ(_pv._value, "untouched");
    EXPECT_EQ(scans(), 0u);
    EXPECT_EQ(_record.nsta, 0);
}

} // namespace
