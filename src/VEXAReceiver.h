#ifndef SORAN_VEXARECEIVER_H
#define SORAN_VEXARECEIVER_H

#include <map>
#include <string>

#include <vexaClient.h>

enum VEXAChannelType { INVALID = 0, BPM_X = 1, BPM_Y = 2, BPM_TMIT = 3, BLEN_AIMAX = 4, BLEN_BIMAX = 5 };

/* One subscribed channel: the latest decoded value and its pulse id. */
struct VEXAData {
    VexaID _id;
    std::string _name;
    double _value;
    unsigned int _pulseId;
    VEXAChannelType _type;
};

typedef std::map<std::string, VEXAData *> VEXADataMap;
typedef std::map<VexaID, VEXAData *> VEXADataMapId;

/*
 * A client of the VEXA service: collects channels, subscribes to them as one blob set
 * and decodes each blob's value and pulse id. Not locked: one thread at a time.
 */
class VEXAReceiver {
public:
    /* The wait mask has one bit per channel. */
    static const int MAX_CHANNELS = 31;
    /* Value and pulse id of a channel before its first blob, and of unknown names. */
    static constexpr double NO_VALUE = -1.0;
    static const unsigned int NO_PULSE_ID = 0xFFFFF;

    /* Initialises the client library on the interface named by getHostName(). */
    VEXAReceiver();
    /* Releases the channels; does not unsubscribe. */
    ~VEXAReceiver();
    VEXAReceiver(const VEXAReceiver &) = delete;
    VEXAReceiver &operator=(const VEXAReceiver &) = delete;

    /* Registers a channel; the number of channels, or -1 while subscribed or when a
     * new name would exceed MAX_CHANNELS. */
    int add(std::string name);
    bool subscribe();
    bool unsubscribe();
    /* Waits up to 1000 ms for the blob set and decodes it. */
    bool read();

    /* The channel's latest decoded value and pulse id; NO_VALUE and NO_PULSE_ID for
     * a name never added or not yet decoded. */
    double get(std::string name);
    unsigned int getPulseId(std::string name);

    /* Host name of the network interface the library is initialised on, for
     * receivers created from now on; "localhost" until set. Thread-safe. */
    static void setHostName(const std::string &hostName);
    static std::string getHostName();

private:
    bool update();
    /* 2^n - 1 for the n channels of the blob set. */
    VexaBlobSetMask waitMask() const;

    bool _subscribed;
    VEXADataMap _dataMap;
    VEXADataMapId _dataMapId;
    VexaBlobSetRef _blobSet;
    VexaBlobSetMask _gotMask;
};

#endif
