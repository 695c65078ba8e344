#ifndef SORAN_PDXMCASTRECEIVER_H
#define SORAN_PDXMCASTRECEIVER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <epicsThread.h>

#include "PDXData.h"

/*
 * Receives the PDX packets of one multicast group on a thread of its own
 * ("PDXReceiver") and decodes each datagram of exactly 60 + payload bytes into a
 * payload reader under the reader's mutex. Any other datagram is refused before it is
 * decoded, counted by its kind (short, long, empty) and logged through SORAN_DP_LIMITED
 * (flagPDX, dpWarn): the reader keeps what it had. So is a datagram of that length
 * whose header's dataType or extentSize is not what the group's header check (see
 * setHeaderCheck) expects: a packet of another kind cut to this group's length.
 *
 * The group and payload size come from the reader; the host interface on which the
 * group is joined is the process-wide setting of setInterfaceName at the time the
 * receiver is constructed. The reader must outlive the receiver; destroying a
 * receiver stops it first.
 */
class PDXMCastReceiver : public epicsThreadRunable {
public:
    /* UDP port of every PDX group. */
    static const int PDX_PORT = 10148;
    /* Receive time-out of the socket, in seconds. */
    static const int RECEIVE_TIMEOUT_SECONDS = 2;

    /* The header values every datagram of a group must carry; NOT_CHECKED (-1) for a
     * field any value of which is taken. */
    static constexpr long long NOT_CHECKED = -1;
    struct HeaderCheck {
        long long dataType = NOT_CHECKED;
        long long extentSize = NOT_CHECKED;
        bool operator==(const HeaderCheck &o) const { return dataType == o.dataType && extentSize == o.extentSize; }
        /* Whether a header with these values passes. */
        bool accepts(epicsUInt32 type, epicsUInt32 extent) const
        {
            return (dataType == NOT_CHECKED || dataType == type) && (extentSize == NOT_CHECKED || extentSize == extent);
        }
    };

    /* Opens, configures and (where the interface has an address) joins the socket;
     * the thread is created but not started. Throws std::runtime_error, whose what()
     * names the group and the cause, when the buffer cannot be obtained or the
     * socket cannot be set up; the socket is closed by then. */
    explicit PDXMCastReceiver(PayloadReader *reader);
    /* Stops a running receiver (see stop) before releasing anything. */
    virtual ~PDXMCastReceiver();
    PDXMCastReceiver(const PDXMCastReceiver &) = delete;
    PDXMCastReceiver &operator=(const PDXMCastReceiver &) = delete;

    /* Starts the receive thread; later calls do nothing. */
    void start();
    /* Ends the receive loop, waits for the thread (at most one receive time-out,
     * usually far less) and closes the socket. Any thread but the receiver's own may
     * call it, as often as it likes; a stopped receiver cannot be started again. */
    void stop();

    /* The thread body: receive, decode, repeat until stopped. */
    void run() override;

    /* Opens and configures the socket; 0 on success, -1 after logging the cause. */
    int connect();
    /* Waits for one datagram: its whole length in bytes (also of one longer than the
     * buffer, which holds its first 60 + payload bytes), 0 for an empty one, -1 on
     * time-out or error. Receive thread only. */
    int getMessage();

    const std::string &getMulticastGroup() const { return _multicastGroup; }
    /* The interface this receiver joined its group on (or tried to). */
    const std::string &getInterfaceNameUsed() const { return _interfaceName; }

    /* The header check this receiver applies (the group's when it was constructed). */
    const HeaderCheck &getHeaderCheck() const { return _headerCheck; }

    /* Counters kept by the receive thread; any thread may read them. */
    unsigned long getDecodedCount() const { return _decodedCount.load(); }
    /* Refused datagrams: of 1 .. 59 + payload bytes, of more than 60 + payload bytes,
     * of none. */
    unsigned long getShortCount() const { return _shortCount.load(); }
    unsigned long getLongCount() const { return _longCount.load(); }
    unsigned long getEmptyCount() const { return _emptyCount.load(); }
    /* Refused datagrams of the right length whose header fails the header check. */
    unsigned long getWrongHeaderCount() const { return _wrongHeaderCount.load(); }
    unsigned long getTimeoutCount() const { return _timeoutCount.load(); }
    unsigned long getErrorCount() const { return _errorCount.load(); }

    /* The host interface that receivers created from now on join their groups on;
     * "eth0" until set. Refuses (returns false, keeps the old name) an empty name or
     * one longer than an interface name can be. Thread-safe. */
    static bool setInterfaceName(const std::string &name);
    static std::string getInterfaceName();

    /* The header check that receivers of a group created from now on apply. The groups
     * of the three payload kinds check by default what their packets carry (PDXData.h:
     * e-beam dataType 1 and extentSize 140, phase cavity 2 and 32, gas detector 3 and
     * 32); any other group checks nothing. Refuses (returns false, changes nothing) a
     * group that is not one of the three, or a value outside NOT_CHECKED, 0 ... 2^32 - 1.
     * Thread-safe. */
    static bool setHeaderCheck(const std::string &group, const HeaderCheck &check);
    static HeaderCheck getHeaderCheck(const std::string &group);
    /* The default check of a group (what setHeaderCheck starts from). */
    static HeaderCheck defaultHeaderCheck(const std::string &group);

    /* The counters of every receiver alive, in the order they were made, three lines
     * each (the shell's pdxReport prints them):
     *   PDX receiver of GROUP on IFACE, checking dataType D, extentSize S
     *     datagrams: N decoded; refused: N short, N long, N empty, N with a wrong header; N time-outs, N receive errors
     *     packets kept: N received, N damaged, N not finite, N beyond bound, N malformed
     * (a value not checked reads "any"); empty without receivers. Any thread. */
    static std::string report();

private:
    /* Logs an error line of connect ("ERROR: ... (errno=" + errno + ")"), keeps the
     * cause for the constructor's exception and returns -1. */
    int connectFailed(const char *text);
    void closeSocket();
    /* Whether a datagram of n bytes has the group's length; counts and logs one that has not. */
    bool acceptedLength(int n);
    /* Whether the datagram received passes the header check; counts and logs one that does not. */
    bool acceptedHeader();

    int _sock;
    std::string _multicastGroup;
    int _port;
    std::unique_ptr<unsigned char[]> _buffer;
    PDXHeader *_pdxHeader;
    int _payloadSize;
    int _expectedSize; /* 60 + payload: the only length decoded */
    struct msghdr _msghdr;
    struct iovec _iov;
    struct sockaddr_in _src;
    epicsThread _thread;
    std::atomic<bool> _done;
    PayloadReader *_reader;

    std::string _interfaceName;
    HeaderCheck _headerCheck;
    std::string _connectError;
    std::mutex _stopMutex;
    std::atomic<unsigned long> _decodedCount;
    std::atomic<unsigned long> _shortCount;
    std::atomic<unsigned long> _longCount;
    std::atomic<unsigned long> _emptyCount;
    std::atomic<unsigned long> _wrongHeaderCount;
    std::atomic<unsigned long> _timeoutCount;
    std::atomic<unsigned long> _errorCount;
};

#endif
