/*
 * Decodes fixed-length multicast datagrams into a payload reader on a thread of its own.
 * Construction copies the process-wide interface name and the group's header check, then prepares
 * buffer and socket; start() lets the thread run. Each pass of run() waits in getMessage(), tests
 * length and then header, and calls the reader under its lock. One mutex guards the process-wide
 * settings, another the list of live receivers that report() walks. Counters are atomic, so they
 * can be read while the thread works. stop() is final, because nothing resets _done.
 */
#include "PDXMCastReceiver.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

#include "Log.h"

namespace {

/* Bytes the socket's receive buffer holds beyond one packet. */
const int RECEIVE_BUFFER_EXTRA = 2124;

// A function-local static is built on first use, so setters called during another file's static
// initialisation still find a working mutex.
std::mutex &interfaceMutex()
{
    static std::mutex m;
    return m;
}

// Hands out the live string, not a copy: hold interfaceMutex for as long as the reference is used.
std::string &interfaceSetting()
{
    static std::string name("eth0");
    return name;
}

typedef PDXMCastReceiver::HeaderCheck HeaderCheck;

/* The groups of the payload kinds and what their packets carry in the header. */
struct GroupCheck {
    const char *group;
    HeaderCheck check;
};

// The 32-bit values widen to long long, so 0xFFFFFFFF becomes 4294967295 and cannot be confused
// with NOT_CHECKED (-1).
constexpr HeaderCheck makeCheck(epicsUInt32 dataType, epicsUInt32 extentSize)
{
    HeaderCheck c;
    c.dataType = dataType;
    c.extentSize = extentSize;
    return c;
}

// Constant-initialised: the settings may be read before any other static of the library.
constexpr GroupCheck defaultChecks[] = {
    {PDX_EBEAM_GROUP, makeCheck(PDX_EBEAM_DATA_TYPE, PDX_EBEAM_EXTENT_SIZE)},
    {PDX_PHASE_CAVITY_GROUP, makeCheck(PDX_PHASE_CAVITY_DATA_TYPE, PDX_PHASE_CAVITY_EXTENT_SIZE)},
    {PDX_GAS_DETECTOR_GROUP, makeCheck(PDX_GAS_DETECTOR_DATA_TYPE, PDX_GAS_DETECTOR_EXTENT_SIZE)},
};
const size_t groupCount = sizeof defaultChecks / sizeof defaultChecks[0];

/* The index of a group among the three, or groupCount. */
size_t groupIndex(const std::string &group)
{
    // Groups are compared as text, so another spelling of the same address does not match. The
    // bound is tested before the element is read, which keeps the index inside the table.
    size_t i = 0;
    while (i < groupCount && group != defaultChecks[i].group)
        ++i;
    return i;
}

/* The checks in force, in the order of defaultChecks; under interfaceMutex (which guards
 * both process-wide settings). */
HeaderCheck *checkSettings()
{
    // Filled from the defaults on the first call only; defaultChecks itself stays unchanged, so
    // defaultHeaderCheck() still gives the original values after a setHeaderCheck().
    static HeaderCheck checks[groupCount] = {defaultChecks[0].check, defaultChecks[1].check, defaultChecks[2].check};
    return checks;
}

// Header fields are 32 bits wide, so a larger setting could never match: -1, 0 and 4294967295
// pass, -2 and 4294967296 do not.
bool validCheckValue(long long v)
{
    return v == PDXMCastReceiver::NOT_CHECKED || (v >= 0 && v <= 0xFFFFFFFFll);
}

/* A checked value as the log shows it: the number, or "any". */
struct Checked {
    long long value;
};

Log &operator<<(Log &log, Checked c)
{
    if (c.value == PDXMCastReceiver::NOT_CHECKED)
        return log << "any";
    return log << static_cast<unsigned long long>(c.value);
}

/* The receivers alive, for report(). Never destroyed: receivers of plugins are destroyed
 * by the framework's exit handlers, after the statics of this library. */
std::mutex &registryMutex()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

std::vector<PDXMCastReceiver *> &registry()
{
    static std::vector<PDXMCastReceiver *> *receivers = new std::vector<PDXMCastReceiver *>;
    return *receivers;
}

std::string checkedText(long long v)
{
    return v == PDXMCastReceiver::NOT_CHECKED ? std::string("any") : std::to_string(v);
}

/* An IPv4 address in network byte order, as dotted decimal. */
std::string dotted(in_addr_t address)
{
    const epicsUInt32 a = ntohl(address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (a >> 24) & 0xFFu, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu,
                  a & 0xFFu);
    return text;
}

} // namespace

bool PDXMCastReceiver::setInterfaceName(const std::string &name)
{
    // IFNAMSIZ counts the terminating null, so a name of exactly that length is refused too and
    // connect() never has to cut one. Whether the interface exists is not tested here.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    std::lock_guard<std::mutex> lock(interfaceMutex());
    interfaceSetting() = name;
    return true;
}

std::string PDXMCastReceiver::getInterfaceName()
{
    std::lock_guard<std::mutex> lock(interfaceMutex());
    return interfaceSetting();
}

bool PDXMCastReceiver::setHeaderCheck(const std::string &group, const HeaderCheck &check)
{
    const size_t i = groupIndex(group);
    // Both values are tested before anything is stored, so a refused call cannot leave half a
    // check behind.
    if (i == groupCount || !validCheckValue(check.dataType) || !validCheckValue(check.extentSize))
        return false;
    std::lock_guard<std::mutex> lock(interfaceMutex());
    checkSettings()[i] = check;
    return true;
}

PDXMCastReceiver::HeaderCheck PDXMCastReceiver::getHeaderCheck(const std::string &group)
{
    // An unknown group gets a default-constructed check, in which both fields are NOT_CHECKED and
    // so accept every header.
    const size_t i = groupIndex(group);
    if (i == groupCount)
        return HeaderCheck();
    std::lock_guard<std::mutex> lock(interfaceMutex());
    return checkSettings()[i];
}

PDXMCastReceiver::HeaderCheck PDXMCastReceiver::defaultHeaderCheck(const std::string &group)
{
    // No lock is needed, since only constants are read.
    const size_t i = groupIndex(group);
    return i == groupCount ? HeaderCheck() : defaultChecks[i].check;
}

PDXMCastReceiver::PDXMCastReceiver(PayloadReader *reader)
    : _sock(-1), _port(PDX_PORT), _pdxHeader(nullptr), _payloadSize(0), _expectedSize(0), _msghdr(), _iov(), _src(),
      _thread(*this, "PDXReceiver", epicsThreadGetStackSize(epicsThreadStackSmall), epicsThreadPriorityMedium),
      _done(false), _reader(reader), _interfaceName(getInterfaceName()), _decodedCount(0), _shortCount(0),
      _longCount(0), _emptyCount(0), _wrongHeaderCount(0), _timeoutCount(0), _errorCount(0)
{
    if (!reader)
        throw std::runtime_error("PDX receiver: no payload reader given");
    // The size and group are asked for once and kept; buffer, socket and length test all rest on
    // these copies.
    _payloadSize = reader->getSize();
    _multicastGroup = reader->getMulticastAddress();
    _headerCheck = getHeaderCheck(_multicastGroup);

    // A negative size skips the allocation and so ends in the same failure as a lack of memory. A
    // payload of 100 bytes gives an expected size of 160.
    if (_payloadSize >= 0) {
        _expectedSize = _payloadSize + PDX_HEADER_SIZE;
        _buffer.reset(new (std::nothrow) unsigned char[static_cast<size_t>(_expectedSize)]());
    }
    if (!_buffer) {
        std::printf("ERROR: Failed to allocate memory for PDXMCastReceiver\n");
        std::fflush(stdout);
        throw std::runtime_error("PDX receiver for group " + _multicastGroup +
                                 ": cannot allocate its receive buffer");
    }
    // Header and payload share one buffer, with the header at its start, so this pointer is all
    // the reader is given.
    _pdxHeader = reinterpret_cast<PDXHeader *>(_buffer.get());

    // The destructor does not run for an object whose constructor throws, so a socket left open by
    // a failed connect() has to be closed here.
    if (connect() < 0) {
        closeSocket();
        throw std::runtime_error("PDX receiver for group " + _multicastGroup + ": " + _connectError);
    }
    // Registration comes last, so report() never meets a receiver whose construction failed.
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().push_back(this);
}

PDXMCastReceiver::~PDXMCastReceiver()
{
    {
        // Leaving the list comes first, while all members still exist: report() holds this mutex
        // throughout and so cannot read a receiver being torn down. The block ends before stop(),
        // so the wait for the thread does not hold up report().
        std::lock_guard<std::mutex> lock(registryMutex());
        std::vector<PDXMCastReceiver *> &r = registry();
        r.erase(std::remove(r.begin(), r.end(), this), r.end());
    }
    stop();
}

std::string PDXMCastReceiver::report()
{
    std::string text;
    // Held for the whole text, which keeps every listed receiver alive. The receive threads go on
    // counting meanwhile, so the numbers need not all belong to the same instant.
    std::lock_guard<std::mutex> lock(registryMutex());
    for (const PDXMCastReceiver *r : registry()) {
        const soran::BeamDataHistory &h = r->_reader->history();
        text += "PDX receiver of " + r->_multicastGroup + " on " + r->_interfaceName + ", checking dataType " +
                checkedText(r->_headerCheck.dataType) + ", extentSize " + checkedText(r->_headerCheck.extentSize) +
                "\n";
        text += "  datagrams: " + std::to_string(r->getDecodedCount()) + " decoded; refused: " +
                std::to_string(r->getShortCount()) + " short, " + std::to_string(r->getLongCount()) + " long, " +
                std::to_string(r->getEmptyCount()) + " empty, " + std::to_string(r->getWrongHeaderCount()) +
                " with a wrong header; " + std::to_string(r->getTimeoutCount()) + " time-outs, " +
                std::to_string(r->getErrorCount()) + " receive errors\n";
        text += "  packets kept: " + std::to_string(h.received()) + " received, " + std::to_string(h.damaged()) +
                " damaged, " + std::to_string(h.notFinite()) + " not finite, " + std::to_string(h.beyondBound()) +
                " beyond bound, " + std::to_string(h.malformed()) + " malformed\n";
    }
    return text;
}

void PDXMCastReceiver::start()
{
    _thread.start();
}

void PDXMCastReceiver::stop()
{
    // Serialises concurrent callers: the first closes the socket, and later ones find _sock at -1.
    std::lock_guard<std::mutex> lock(_stopMutex);
    // Must be set before the shutdown. Otherwise the woken thread could still see false, count an
    // empty datagram that never came and go back to waiting.
    _done = true;
    // Shutting the receive side down wakes a thread blocked in recvmsg at once (it
    // returns 0); where that is not supported, the loop sees _done after one time-out.
    if (_sock >= 0)
        ::shutdown(_sock, SHUT_RD);
    // The thread has to be gone before the descriptor is closed; the system may reuse the number
    // at once, and recvmsg would then read from something else.
    _thread.exitWait();
    if (!_thread.isCurrentThread())
        closeSocket();
}

void PDXMCastReceiver::closeSocket()
{
    if (_sock >= 0) {
        ::close(_sock);
        // -1 marks that no socket is open, which makes repeated calls harmless.
        _sock = -1;
    }
}

int PDXMCastReceiver::connectFailed(const char *text)
{
    // Saved first, because logging may itself change errno.
    const int err = errno;
    SORAN_DP(flagPDX, dpError) << text << err << ")" << Log::dp;
    // The cause without the "ERROR: " prefix, for the constructor's exception.
    const char *cause = std::strncmp(text, "ERROR: ", 7) == 0 ? text + 7 : text;
    // Callers pass text that ends in an open "(errno=", so "ERROR: Failed to bind socket (errno="
    // with errno 98 is kept as "Failed to bind socket (errno=98)".
    _connectError = std::string(cause) + std::to_string(err) + ")";
    return -1;
}

// On failure the socket may still be open; the constructor closes it. A result of 0 does not prove
// that the group was joined, since an interface without a usable address also ends in 0.
int PDXMCastReceiver::connect()
{
    closeSocket();

    _sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (_sock < 0)
        return connectFailed("ERROR: Failed to create socked (errno=");

    // inet_addr already yields network byte order, so the address is used below without
    // conversion, while the port needs htons.
    const in_addr_t group = inet_addr(_multicastGroup.c_str());

    // A payload of 100 bytes asks for 2224. This is a request to the kernel, which may grant
    // another size.
    const int receiveBufferSize = _payloadSize + RECEIVE_BUFFER_EXTRA;
    if (setsockopt(_sock, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof receiveBufferSize) != 0)
        return connectFailed("ERROR: Failed to set SO_RECVBUF socket option (errno=");

    // Has to precede bind: it lets several sockets on this host share the group's address and
    // port, where a second bind would otherwise fail.
    const int reuse = 1;
    if (setsockopt(_sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        return connectFailed("ERROR: Failed to set SO_REUSEADDR socket option (errno=");

    // Bounds each wait, so the loop looks at _done regularly even when no packets arrive.
    struct timeval timeout;
    timeout.tv_sec = RECEIVE_TIMEOUT_SECONDS;
    timeout.tv_usec = 0;
    if (setsockopt(_sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return connectFailed("ERROR: Failed to set SO_RECVTIMEO socket option (errno=");

    // Bound to the group itself, so that only this group's datagrams arrive.
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = group;
    local.sin_port = htons(static_cast<uint16_t>(_port));
    if (bind(_sock, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0)
        return connectFailed("ERROR: Failed to bind socket (errno=");

    // Read back only for the debug line, yet a failure here still fails connect().
    struct sockaddr_in bound;
    std::memset(&bound, 0, sizeof bound);
    socklen_t boundLength = sizeof bound;
    if (getsockname(_sock, reinterpret_cast<struct sockaddr *>(&bound), &boundLength) != 0)
        return connectFailed("ERROR: Failed on getsockname() (errno=");

    SORAN_DP(flagPDX, dpDebug) << "INFO: Server addr=" << dotted(bound.sin_addr.s_addr)
                               << " port=" << static_cast<int>(ntohs(bound.sin_port))
                               << " buffer size=" << receiveBufferSize << Log::dp;

    // The message header points into this object, which is one reason a receiver must not be
    // copied. It is filled in before the early returns below because an unjoined receiver still
    // calls recvmsg with it.
    _msghdr.msg_name = &_src;
    _msghdr.msg_namelen = sizeof _src;
    _msghdr.msg_iov = &_iov;
    _msghdr.msg_iovlen = 1;
    _msghdr.msg_control = nullptr;
    _msghdr.msg_controllen = 0;
    _msghdr.msg_flags = 0;

    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    // The structure was zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, _interfaceName.c_str(), IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    if (ioctl(_sock, SIOCGIFADDR, &request) < 0) {
        // Without the interface the receiver runs unjoined and reports time-outs.
        SORAN_DP(flagPDX, dpError) << "ERROR: Cannot get IP address from network interface" << _interfaceName
                                   << Log::dp;
        return 0;
    }
    struct sockaddr_in interfaceAddress;
    std::memcpy(&interfaceAddress, &request.ifr_addr, sizeof interfaceAddress);
    // Joining with the any-address would let the kernel pick an interface other than the
    // configured one, so the socket is left unjoined instead.
    if (interfaceAddress.sin_addr.s_addr == htonl(INADDR_ANY))
        return 0;

    SORAN_DP(flagPDX, dpInfo) << "INFO: Multicast interface IP: " << dotted(interfaceAddress.sin_addr.s_addr)
                              << ", inet_addr=" << static_cast<int>(static_cast<epicsInt32>(group)) << Log::dp;

    // The kernel drops the membership when the socket closes, so closeSocket() has nothing to
    // undo.
    struct ip_mreq membership;
    std::memset(&membership, 0, sizeof membership);
    membership.imr_multiaddr.s_addr = group;
    membership.imr_interface = interfaceAddress.sin_addr;
    if (setsockopt(_sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) < 0)
        return connectFailed("ERROR: Failed to set IP_ADD_MEMBERSHIP socket option (errno=");

    return 0;
}

int PDXMCastReceiver::getMessage()
{
    _iov.iov_base = _pdxHeader;
    // The limit equals the buffer's size, so a longer datagram cannot write past its end.
    _iov.iov_len = static_cast<size_t>(_expectedSize);

    SORAN_DP(flagPDX, dpDebug) << "INFO: Waiting for message of size " << _expectedSize << ", sock " << _sock
                               << Log::dp;

    // MSG_TRUNC: a longer datagram fills the buffer and reports its whole length.
    const ssize_t n = recvmsg(_sock, &_msghdr, MSG_TRUNC);
    // Zero has two meanings, a receive side shut down by stop() or a datagram without bytes; _done
    // tells them apart so that a stop is not counted as empty.
    if (n == 0) {
        if (_done)
            return 0; // woken by stop(), not a datagram
        ++_emptyCount;
        SORAN_DP_LIMITED(flagPDX, dpWarn) << "WARN: Empty PDX datagram for group " << _multicastGroup
                                          << ", not decoded" << Log::dp;
        return 0;
    }
    if (n < 0) {
        const int err = errno;
        // POSIX allows the two codes to differ, so both are taken as the time-out set in
        // connect().
        if (err == EAGAIN || err == EWOULDBLOCK) {
            SORAN_DP(flagPDX, dpWarn) << "WARN: No messages received for group " << _multicastGroup
                                      << ", timed out. (errno=" << err << ")" << Log::dp;
            ++_timeoutCount;
        } else {
            SORAN_DP_LIMITED(flagPDX, dpError) << "ERROR: No messages received (errno=" << err << ")" << Log::dp;
            ++_errorCount;
        }
        return -1;
    }
    // Capped before narrowing, so a huge length cannot turn negative and pass for an error.
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

void PDXMCastReceiver::run()
{
    // The handler is outside the loop: an exception from decoding ends reception for good, though
    // the receiver stays in the report with its counts.
    try {
        SORAN_DP(flagPDX, dpDebug) << "INFO: Waiting for PDX packets from group " << _multicastGroup << Log::dp;
        while (!_done) {
            const int n = getMessage();
            // Neither case leaves a datagram to decode, and getMessage() has already done the
            // counting; going round again rechecks _done.
            if (n <= 0)
                continue;
            // Length goes first, because after a short datagram the header bytes may be left over
            // from an earlier packet.
            if (!acceptedLength(n) || !acceptedHeader())
                continue;
            // Taken only for accepted datagrams, so refused ones never hold up other users of the
            // reader; released at the end of each pass.
            PayloadReader::Lock lock(*_reader);
            _reader->readPdx(_pdxHeader);
            // Counted after the call, so a packet whose decoding throws is not included.
            ++_decodedCount;
        }
    } catch (const std::exception &e) {
        SORAN_DP(flagPDX, dpError) << "ERROR: PDX receiver of group " << _multicastGroup
                                   << " stopped: " << e.what() << Log::dp;
    }
}

// With a payload of 100 bytes, 159 is short, 160 passes and 161 is long. The long case is visible
// only because getMessage() returns the datagram's full length, not the bytes stored.
bool PDXMCastReceiver::acceptedLength(int n)
{
    if (n < _expectedSize) {
        // What it does not cover still holds an earlier packet: decoding would pair this
        // pulse id with another pulse's values.
        ++_shortCount;
        SORAN_DP_LIMITED(flagPDX, dpWarn) << "WARN: Short PDX datagram for group " << _multicastGroup << ": " << n
                                          << " bytes, expected " << _expectedSize << ", not decoded" << Log::dp;
        return false;
    }
    if (n > _expectedSize) {
        // Not a packet of this group's kind (or of a format this one does not know).
        ++_longCount;
        SORAN_DP_LIMITED(flagPDX, dpWarn) << "WARN: Long PDX datagram for group " << _multicastGroup << ": " << n
                                          << " bytes, expected " << _expectedSize << ", not decoded" << Log::dp;
        return false;
    }
    return true;
}

bool PDXMCastReceiver::acceptedHeader()
{
    const epicsUInt32 dataType = _pdxHeader->dataType.value(), extentSize = _pdxHeader->extentSize.value();
    // Both fields must pass, and an unchecked one always does: with dataType 1 and extentSize
    // unchecked, a header of 1 and 32 is accepted while 2 and 32 is refused.
    if (_headerCheck.accepts(dataType, extentSize))
        return true;
    // A packet of another kind, cut or grown to this group's length, would be decoded
    // as one of this kind.
    ++_wrongHeaderCount;
    SORAN_DP_LIMITED(flagPDX, dpWarn) << "WARN: PDX header refused for group " << _multicastGroup << ": dataType "
                                      << dataType << ", extentSize " << extentSize << ", expected dataType "
                                      << Checked{_headerCheck.dataType} << ", extentSize "
                                      << Checked{_headerCheck.extentSize} << ", not decoded" << Log::dp;
    return false;
}
