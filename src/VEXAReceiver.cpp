/*
 * Collects named channels, subscribes to them as one blob set and keeps the latest value and pulse
 * id of each. The expected order is add() for each channel, subscribe(), then repeated read()
 * calls, with get() and getPulseId() answering from the stored records without touching the
 * network. Records are indexed twice: by name for the callers' lookups, and by id for subscribing,
 * waiting and decoding. The host name is shared by all receivers and guarded by its own mutex; the
 * records and the blob set belong to one receiver.
 */
#include "VEXAReceiver.h"

#include <mutex>
#include <set>
#include <vector>

#include <epicsTypes.h>

#include "Log.h"

namespace {

/* Receive buffers the library is initialised with. */
const int VEXA_BUFFERS = 100;
/* How long read() waits for the blob set, in milliseconds. */
const int READ_TIMEOUT_MS = 1000;
/* vexaGetBlobSet status that still delivers the blobs that did arrive. */
const int STATUS_INCOMPLETE = 12;

// A function-local static is built on first use, so the host name can be set or read even from
// another file's static initialiser.
std::mutex &hostMutex()
{
    static std::mutex m;
    return m;
}

// Hands out a reference to the shared string, so the caller must hold hostMutex() for as long as
// it uses it.
std::string &hostSetting()
{
    static std::string name("localhost");
    return name;
}

/* Ids are printed as signed 32-bit numbers. */
int signedId(VexaID id)
{
    return static_cast<epicsInt32>(id);
}

// The :AIMAX and :BIMAX tests must come before the last-letter test: both endings finish in X and
// would otherwise be taken as BPM_X. For :BIMAX that would make valueIndex() pick element 1
// instead of 3.
VEXAChannelType channelType(const std::string &name)
{
    if (name.find(":AIMAX") != std::string::npos)
        return BLEN_AIMAX;
    if (name.find(":BIMAX") != std::string::npos)
        return BLEN_BIMAX;
    // back() on an empty string is undefined, so the empty name is settled first.
    if (name.empty())
        return INVALID;
    switch (name.back()) {
    case 'X': return BPM_X;
    case 'Y': return BPM_Y;
    case 'T': return BPM_TMIT;
    default: return INVALID;
    }
}

/* The element of a blob's float array that carries a channel type's value. */
int valueIndex(VEXAChannelType type)
{
    switch (type) {
    case BPM_X:
    case BPM_Y:
    case BLEN_AIMAX: return 1;
    case BPM_TMIT: return 2;
    case BLEN_BIMAX: return 3;
    case INVALID:
    default: return 0;
    }
}

} // namespace

void VEXAReceiver::setHostName(const std::string &hostName)
{
    std::lock_guard<std::mutex> lock(hostMutex());
    hostSetting() = hostName;
}

std::string VEXAReceiver::getHostName()
{
    std::lock_guard<std::mutex> lock(hostMutex());
    return hostSetting();
}

VEXAReceiver::VEXAReceiver() : _subscribed(false), _blobSet(nullptr), _gotMask(0)
{
    // Neither result is checked: a library that is not ready fails the later calls,
    // and those failures are logged.
    const VexaInterface designation = vexaUtilGethostbyname(getHostName().c_str(), 0);
    (void)vexaInit(designation, VEXA_BUFFERS);
}

VEXAReceiver::~VEXAReceiver()
{
    // A record is normally in both maps; one whose name or id collided is in one.
    std::set<VEXAData *> records;
    for (auto &entry : _dataMap)
        records.insert(entry.second);
    for (auto &entry : _dataMapId)
        records.insert(entry.second);
    // The set holds each pointer once, so a record found in both maps is deleted once.
    for (VEXAData *data : records)
        delete data;
}

int VEXAReceiver::add(std::string name)
{
    // The channel list is frozen while subscribed: waitMask() is computed from the current map
    // size on each read and has to match the blob set allocated in subscribe().
    if (_subscribed)
        return -1;
    // A name already registered passes even at the limit, since it adds no entry.
    if (!_dataMap.count(name) && _dataMap.size() >= static_cast<size_t>(MAX_CHANNELS)) {
        SORAN_DP(flagVEXA, dpError) << "ERROR: VEXAReceiver takes at most " << MAX_CHANNELS << " channels, "
                                    << name << " not added" << Log::dp;
        return -1;
    }

    VEXAData *data = new VEXAData;
    data->_id = vexaORLAPV2VexaID(name.c_str());
    data->_name = name;
    data->_value = NO_VALUE;
    data->_pulseId = NO_PULSE_ID;
    data->_type = channelType(name);

    // insert() does not replace, so adding a known name again keeps the existing record with its
    // value and pulse id. The new record is deleted only if neither map took it, because either
    // map alone is enough to own it.
    const bool byName = _dataMap.insert(std::make_pair(name, data)).second;
    const bool byId = _dataMapId.insert(std::make_pair(data->_id, data)).second;
    if (!byName && !byId)
        delete data;
    return static_cast<int>(_dataMap.size());
}

VexaBlobSetMask VEXAReceiver::waitMask() const
{
    // At most MAX_CHANNELS (31) channels, so the shift stays inside 32 bits.
    return (VexaBlobSetMask(1) << _dataMapId.size()) - 1;
}

bool VEXAReceiver::subscribe()
{
    if (_subscribed) {
        SORAN_DP(flagVEXA, dpError) << "ERROR: VEXAReceiver already subscribed" << Log::dp;
        return false;
    }

    const int size = static_cast<int>(_dataMapId.size());
    SORAN_DP(flagVEXA, dpError) << "INFO: Subscribing to " << size << " vexa blobs" << Log::dp;

    // Filled in the map's ascending id order, the same order in which update() later walks the
    // channels.
    std::vector<VexaID> memberId;
    memberId.reserve(_dataMapId.size());
    for (auto &entry : _dataMapId) {
        VEXAData *data = entry.second;
        memberId.push_back(data->_id);
        SORAN_DP(flagVEXA, dpError) << "INFO: Subscribing to " << data->_name << ", id=" << signedId(data->_id)
                                    << Log::dp;
        const int status = vexaSubscribe(data->_id, 0);
        if (status != VEXA_OK) {
            // The channels subscribed so far stay subscribed.
            SORAN_DP(flagVEXA, dpError) << "ERROR: Failed on vexaSubscribe (pv=" << data->_name << ", error=\""
                                        << vexaStrerror(status) << "\"" << Log::dp;
            return false;
        }
    }

    const int status = vexaAllocBlobSet(memberId.data(), size, &_blobSet);
    if (status != VEXA_OK) {
        // A null set together with _subscribed still false is what makes read() refuse.
        _blobSet = nullptr;
        SORAN_DP(flagVEXA, dpError) << "ERROR: Unable to allocate blob set: \"" << vexaStrerror(status) << "\""
                                    << Log::dp;
        return false;
    }

    _subscribed = true;
    return true;
}

bool VEXAReceiver::read()
{
    if (!_subscribed && !_blobSet) {
        SORAN_DP(flagVEXA, dpError) << "ERROR: Not subscribed, can't read VEXA" << Log::dp;
        return false;
    }

    // Waits for all channels in the mask. A timeout or error other than STATUS_INCOMPLETE leaves
    // the stored values as they were.
    const int status = vexaGetBlobSet(_blobSet, &_gotMask, waitMask(), VEXA_WAIT_ALL, READ_TIMEOUT_MS);
    if (status == VEXA_OK || status == STATUS_INCOMPLETE)
        return update();

    SORAN_DP(flagVEXA, dpWarn) << "WARN: vexaGetBlobSet failed: " << vexaStrerror(status) << Log::dp;
    return false;
}

bool VEXAReceiver::update()
{
    // A channel whose blob cannot be fetched keeps its previous value and pulse id, and the result
    // is still true. Callers can tell fresh data from old by comparing pulse ids.
    for (auto &entry : _dataMapId) {
        VEXAData *data = entry.second;
        VexaBlobRef blob = nullptr;
        const int status = vexaGetBlob(data->_id, &blob, 0);
        if (status != VEXA_OK) {
            SORAN_DP(flagVEXA, dpWarn) << "WARN: vexa blob error \"" << vexaStrerror(status) << "\"" << Log::dp;
        } else {
            if (blob->hdr.idnt != data->_id) {
                SORAN_DP(flagVEXA, dpWarn) << "WARN: VexaIDs don't match " << signedId(blob->hdr.idnt)
                                           << " != " << signedId(data->_id) << Log::dp;
            }
            data->_value = static_cast<double>(blob->p_flt[valueIndex(data->_type)]);
            // For example, tsLo 0x20005 gives pulse id 5. The largest result is 0x1FFFF, so a
            // decoded id can never equal NO_PULSE_ID (0xFFFFF).
            data->_pulseId = blob->hdr.tsLo & 0x1FFFFu; // the pulse id is the low 17 bits
            SORAN_DP(flagVEXA, dpInfo) << "INFO: " << data->_name << "=" << data->_value << "; " << data->_pulseId
                                       << Log::dp;
        }
        _gotMask >>= 1;
    }
    return true;
}

bool VEXAReceiver::unsubscribe()
{
    if (!_subscribed)
        return false;

    // Teardown runs in the reverse order of subscribe(): the blob set first, then its member
    // channels.
    const int freed = vexaFreeBlobSet(_blobSet);
    _blobSet = nullptr;
    if (freed != VEXA_OK) {
        SORAN_DP(flagVEXA, dpError) << "ERROR: Unable to destroy blob set: \"" << vexaStrerror(freed) << "\""
                                    << Log::dp;
        return false;
    }

    SORAN_DP(flagVEXA, dpError) << "INFO: Unsubscribing to " << static_cast<int>(_dataMapId.size())
                                << " vexa blobs" << Log::dp;
    for (auto &entry : _dataMapId) {
        VEXAData *data = entry.second;
        SORAN_DP(flagVEXA, dpError) << "INFO: Subscribing from " << data->_name << ", id=" << signedId(data->_id)
                                    << Log::dp;
        const int status = vexaUnsubscribe(data->_id);
        if (status != VEXA_OK) {
            SORAN_DP(flagVEXA, dpError) << "ERROR: Failed on vexaUnsubscribe (pv=" << data->_name << ", error=\""
                                        << vexaStrerror(status) << "\"" << Log::dp;
            return false;
        }
    }

    // From here add() and subscribe() are accepted again. The records stay, so get() still returns
    // the last decoded values.
    _subscribed = false;
    return true;
}

double VEXAReceiver::get(std::string name)
{
    // find() rather than operator[], which would insert a null record for an unknown name.
    auto it = _dataMap.find(name);
    return it == _dataMap.end() ? NO_VALUE : it->second->_value;
}

unsigned int VEXAReceiver::getPulseId(std::string name)
{
    auto it = _dataMap.find(name);
    // Since -1.0 may also be a real reading, this id is the surer sign that a channel has not been
    // decoded yet.
    return it == _dataMap.end() ? NO_PULSE_ID : it->second->_pulseId;
}
