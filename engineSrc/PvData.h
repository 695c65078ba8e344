#ifndef SORAN_PVDATA_H
#define SORAN_PVDATA_H

#include <iostream>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <aiRecord.h>
#include <alarm.h>
#include <dbScan.h>
#include <epicsMutex.h>

namespace soran {

/*
 * Holder of one process variable's value, with an optional mirror location, the
 * I/O scan list of the record that shows it, and that record for its alarm fields.
 * A holder with a mutex serialises write() and operator= on it.
 */
template <class T>
struct PvData {
    typedef std::vector<PvData<T> *> PvList;
    typedef std::map<std::string, PvList *> PvMap;

    /* Registry-reset form used by the static instances: name "INVALID"; with clear
     * true the type's registry is emptied. */
    PvData(bool clear, int a) : _value(), _externalValuePtr(nullptr), _pvName("INVALID"),
                                _scanlist(nullptr), _record(nullptr), _mutex(nullptr)
    {
        (void)a;
        if (clear) {
            for (auto &entry : getPvMap())
                delete entry.second;
            getPvMap().clear();
        }
    }
    PvData() : PvData(std::string("INVALID")) {}
    explicit PvData(const std::string &name)
        : _value(), _externalValuePtr(nullptr), _pvName(name), _scanlist(nullptr), _record(nullptr),
          _mutex(nullptr)
    {
    }
    PvData(const std::string &name, const T &value) : PvData(name) { _value = value; }
    // A literal name with a value: without this form ("NAME", 3) would pick the
    // (bool, int) form above, as the literal converts to bool, and empty the registry.
    template <class V, class = typename std::enable_if<std::is_convertible<const V &, T>::value>::type>
    PvData(const char *name, const V &value) : PvData(std::string(name))
    {
        _value = value;
    }
    PvData(const PvData &) = delete;
    PvData &operator=(const PvData &) = delete;

    virtual ~PvData() { delete _mutex; }

    /* Sets the value and its mirror; count is not used. Returns 0. */
    virtual int write(T *value, int count)
    {
        (void)count;
        Lock guard(_mutex);
        _value = *value;
        if (_externalValuePtr)
            *_externalValuePtr = *value;
        return 0;
    }

    /* Copies the value out; count is not used. Returns 0. */
    int read(T *value, int count)
    {
        (void)count;
        Lock guard(_mutex);
        *value = _value;
        return 0;
    }

    /* Sets the value only; the mirror is not written. */
    PvData &operator=(const T &value)
    {
        Lock guard(_mutex);
        _value = value;
        return *this;
    }

    bool operator==(const T &value) const { return _value == value; }
    bool operator!=(const T &value) const { return !(_value == value); }
    bool operator==(const PvData &other) const { return _value == other._value; }
    bool operator!=(const PvData &other) const { return !(_value == other._value); }

    T getValue() const { return _value; }
    T *getValueAddress() { return &_value; }
    void setExternalValuePtr(T *ptr) { _externalValuePtr = ptr; }
    std::string getPvName() const { return _pvName; }

    void createMutex()
    {
        if (!_mutex)
            _mutex = new epicsMutex;
    }
    void lock()
    {
        if (_mutex)
            _mutex->lock();
    }
    void unlock()
    {
        if (_mutex)
            _mutex->unlock();
    }

    IOSCANPVT getScanList() const { return _scanlist; }
    void initScanList() { scanIoInit(&_scanlist); }
    void scanIoRequest()
    {
        if (_scanlist)
            ::scanIoRequest(_scanlist);
    }

    void setRecord(void *record) { _record = static_cast<aiRecord *>(record); }
    /* true: new alarm status HIHI (3), new severity MAJOR (2); false: both 0. */
    void setAlarm(bool set)
    {
        if (!_record)
            return;
        _record->nsta = set ? static_cast<epicsEnum16>(epicsAlarmHiHi) : 0;
        _record->nsev = set ? static_cast<epicsEnum16>(MAJOR_ALARM) : 0;
    }

    /* Writes the name and the value to standard output: "<name> = <value>", a
     * waveform as its elements separated by blanks. */
    void show() const
    {
        std::cout << _pvName << " = ";
        showValue(std::cout, _value);
        std::cout << std::endl;
    }

    /* Writes every name of the type's registry with its number of holders. */
    static void showMap()
    {
        for (const auto &entry : getPvMap())
            std::cout << entry.first << " (" << entry.second->size() << ")" << std::endl;
    }

    /* Enters this holder into its type's registry under its name. Registration is
     * not locked: do it before other threads use the registry. */
    void insert()
    {
        PvMap &map = getPvMap();
        auto it = map.find(_pvName);
        if (it == map.end())
            it = map.emplace(_pvName, new PvList).first;
        it->second->push_back(this);
    }

    static PvMap &getPvMap()
    {
        // Built on first use: the static instances clear it during start-up, in an
        // order unrelated to other static objects. Never destroyed.
        if (!_pvMap)
            _pvMap = new PvMap;
        return *_pvMap;
    }

    /* The registry of this type; null until first used. */
    static PvMap *_pvMap;

    T _value;
    T *_externalValuePtr;
    std::string _pvName;
    IOSCANPVT _scanlist;
    aiRecord *_record;
    epicsMutex *_mutex;

private:
    template <class V>
    static void showValue(std::ostream &out, const V &value)
    {
        out << value;
    }
    template <class V>
    static void showValue(std::ostream &out, const std::vector<V> &value)
    {
        for (std::size_t i = 0; i < value.size(); ++i)
            out << (i ? " " : "") << value[i];
    }

    struct Lock {
        explicit Lock(epicsMutex *m) : mutex(m)
        {
            if (mutex)
                mutex->lock();
        }
        ~Lock()
        {
            if (mutex)
                mutex->unlock();
        }
        epicsMutex *mutex;
    };
};

// Constant-initialised, so it is null before any constructor of a static object runs.
template <class T>
typename PvData<T>::PvMap *PvData<T>::_pvMap = nullptr;

typedef PvData<char> PvDataChar;
typedef PvData<unsigned char> PvDataUChar;
typedef PvData<int> PvDataInt;
typedef PvData<unsigned int> PvDataUInt;
typedef PvData<long> PvDataLong;
typedef PvData<unsigned long> PvDataULong;
typedef PvData<double> PvDataDouble;
typedef PvData<short> PvDataShort;
typedef PvData<unsigned short> PvDataUShort;
typedef PvData<std::string> PvDataString;
typedef PvData<bool> PvDataBool;
typedef PvData<std::vector<double>> PvDataDoubleWaveform;
typedef PvData<std::vector<unsigned short>> PvDataUShortWaveform;
typedef PvData<std::vector<std::string>> PvDataStringWaveform;
/* A character waveform record holds a string. */
typedef PvData<std::string> PvDataCharWaveform;

} // namespace soran

/* The holders live in namespace soran so that their symbols cannot meet another
 * library's of the same name in an IOC; the names stay usable unqualified. */
using soran::PvData;
using soran::PvDataChar;
using soran::PvDataUChar;
using soran::PvDataInt;
using soran::PvDataUInt;
using soran::PvDataLong;
using soran::PvDataULong;
using soran::PvDataDouble;
using soran::PvDataShort;
using soran::PvDataUShort;
using soran::PvDataString;
using soran::PvDataBool;
using soran::PvDataDoubleWaveform;
using soran::PvDataUShortWaveform;
using soran::PvDataStringWaveform;
using soran::PvDataCharWaveform;

/* The registry-emptying holders of PvData.cpp, one per type. Their names (reserved
 * identifiers as they are) are part of the module's contract with its users and stay. */
extern PvDataChar __dummyPvChar;
extern PvDataUChar __dummyPvUChar;
extern PvDataInt __dummyPvInt;
extern PvDataUInt __dummyPvUInt;
extern PvDataLong __dummyPvLong;
extern PvDataULong __dummyPvULong;
extern PvDataDouble __dummyPvDouble;
extern PvDataShort __dummyPvShort;
extern PvDataUShort __dummyPvUShort;
extern PvDataString __dummyPvString;
extern PvDataBool __dummyPvBool;
extern PvDataDoubleWaveform __dummyPvDoubleWaveform;
extern PvDataUShortWaveform __dummyPvUShortWaveform;
extern PvDataStringWaveform __dummyPvStringWaveform;

#endif
