/*
 * pdxSend: sends electron-beam or gas-detector PDX packets to their multicast group.
 *
 * It sends only where nothing can leave the machine: on a loopback interface, or
 * on any interface of a network namespace of its own (one that differs from an
 * ancestor process's namespace and has no default route, e.g. made with unshare -n
 * and wired with a veth pair). Everything else is refused before a sending socket
 * exists.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "PDXData.h"

namespace {

// Ends the program for bad options and for every false return of checkInterface, including a
// refused or missing interface. Failures after that check, in the sending socket or in sendto, end
// it with 1.
const int EXIT_USAGE = 2;
// The largest UDP payload over IPv4: a 65535-byte IP packet less 20 bytes of IP header and 8 of
// UDP header. It is the upper limit for --size.
const int MAX_DATAGRAM = 65507;

struct Options {
    std::string interfaceName;
    std::string kind = "ebeam";
    std::string group;
    int port = 10148;
    double charge = 1.0;
    double gdet[4] = {0.0, 0.0, 0.0, 0.0};
    unsigned long pulseId = 0;
    unsigned long step = 1;
    unsigned long count = 1;
    double rate = 10.0;
    // Negative means that --size was not given, and main then sends the whole packet. 0 is a valid
    // request of its own and sends empty datagrams.
    long size = -1;
    bool dryRun = false;
};

void usage(std::FILE *out)
{
    // The text is itself the format string, so a percent sign added to it must be doubled.
    std::fprintf(out,
                 "Usage: pdxSend --interface NAME [options]\n"
                 "Sends PDX packets to a multicast group on NAME, which must be a loopback\n"
                 "interface or an interface of this process's own network namespace.\n"
                 "\n"
                 "  --interface NAME     interface to send on (required), e.g. lo\n"
                 "  --kind ebeam|gdet    payload kind (default ebeam); also picks the group\n"
                 "  --group A.B.C.D      multicast group (default 239.255.24.0 for ebeam,\n"
                 "                       239.255.24.2 for gdet)\n"
                 "  --port N             UDP port (default 10148)\n"
                 "  --charge X           ebeamDMP502Charge of e-beam packets (default 1)\n"
                 "  --gdet A,B,C,D       the four gas-detector energies (default 0,0,0,0)\n"
                 "  --pulse-id N         fiducialId of the first packet (default 0)\n"
                 "  --step N             pulse id increment, modulo 2^32 (default 1)\n"
                 "  --count N            packets to send, 0 = until interrupted (default 1)\n"
                 "  --rate HZ            packets per second, 0 = as fast as possible (default 10)\n"
                 "  --size BYTES         datagram size: shorter cuts the packet, longer pads it\n"
                 "                       with zeros (default 60 + payload: 200 ebeam, 92 gdet)\n"
                 "  --dry-run            check the interface and options, send nothing\n"
                 "  --help               this text\n");
}

// Base 0 lets strtoull take decimal, 0x hexadecimal and leading-zero octal, so "0x10" is 16 and
// "010" is 8. The number is parsed at full width and compared with max before it is narrowed; out
// keeps its old value on failure.
bool parseUnsigned(const char *text, unsigned long max, unsigned long &out)
{
    // strtoull accepts a minus sign and returns the wrapped value, so "-1" would become a huge
    // count if it were not refused here.
    if (!*text || *text == '-')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = static_cast<unsigned long>(v);
    return true;
}

bool parseDouble(const char *text, double &out)
{
    if (!*text)
        return false;
    errno = 0;
    char *end = nullptr;
    // out is overwritten even when the text turns out to be bad, so callers may use it only after
    // a true return. strtod also accepts "inf" and "nan" without an error; a caller that cannot
    // use them must test for them itself.
    out = std::strtod(text, &end);
    return errno == 0 && *end == '\0';
}

bool parseGdet(const std::string &text, double out[4])
{
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = text.find(',', start);
        // The first three numbers must be followed by a comma and the fourth must not. "1,2,3"
        // fails at i = 2, where no comma is left, and "1,2,3,4,5" fails at i = 3, where one is
        // found.
        if ((i < 3) != (comma != std::string::npos))
            return false;
        const std::string part = text.substr(start, i < 3 ? comma - start : std::string::npos);
        if (!parseDouble(part.c_str(), out[i]))
            return false;
        start = comma + 1;
    }
    return true;
}

/* 0: run; 1: --help done; -1: usage error (reported). */
int parseOptions(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 1;
        }
        if (arg == "--dry-run") {
            o.dryRun = true;
            continue;
        }
        // Options without a value are handled above this point; whatever gets here consumes the
        // next argument. A new flag without a value must therefore be added above, or it would
        // swallow the option after it.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "pdxSend: %s needs a value (or is unknown); see --help\n", arg.c_str());
            return -1;
        }
        const char *value = argv[++i];
        unsigned long u = 0;
        bool ok = true;
        if (arg == "--interface") {
            o.interfaceName = value;
        } else if (arg == "--kind") {
            o.kind = value;
            ok = o.kind == "ebeam" || o.kind == "gdet";
        } else if (arg == "--group") {
            struct in_addr a;
            o.group = value;
            ok = inet_pton(AF_INET, value, &a) == 1 && IN_MULTICAST(ntohl(a.s_addr));
        } else if (arg == "--port") {
            ok = parseUnsigned(value, 65535, u) && u > 0;
            o.port = static_cast<int>(u);
        } else if (arg == "--charge") {
            ok = parseDouble(value, o.charge);
        } else if (arg == "--gdet") {
            ok = parseGdet(value, o.gdet);
        } else if (arg == "--pulse-id") {
            ok = parseUnsigned(value, 0xFFFFFFFFul, o.pulseId);
        } else if (arg == "--step") {
            ok = parseUnsigned(value, 0xFFFFFFFFul, o.step);
        } else if (arg == "--count") {
            ok = parseUnsigned(value, ~0ul, o.count);
        } else if (arg == "--rate") {
            // The comparison also refuses NaN, for which it is false. Infinity passes and gives a
            // zero delay between packets, like the rate 0.
            ok = parseDouble(value, o.rate) && o.rate >= 0.0;
        } else if (arg == "--size") {
            ok = parseUnsigned(value, MAX_DATAGRAM, u);
            o.size = static_cast<long>(u);
        } else {
            std::fprintf(stderr, "pdxSend: unknown option %s; see --help\n", arg.c_str());
            return -1;
        }
        if (!ok) {
            std::fprintf(stderr, "pdxSend: bad value \"%s\" for %s; see --help\n", value, arg.c_str());
            return -1;
        }
    }
    if (o.interfaceName.empty()) {
        std::fprintf(stderr, "pdxSend: --interface is required; see --help\n");
        return -1;
    }
    // IFNAMSIZ counts the terminating zero, so a name of that length would be cut when
    // checkInterface copies it, and the cut name could match another interface.
    if (o.interfaceName.size() >= IFNAMSIZ) {
        std::fprintf(stderr, "pdxSend: interface name %s is too long\n", o.interfaceName.c_str());
        return -1;
    }
    // The default is picked after the whole command line is read, so --kind may come after other
    // options, and an explicit --group wins wherever it stands.
    if (o.group.empty())
        o.group = o.kind == "gdet" ? PDX_GAS_DETECTOR_GROUP : PDX_EBEAM_GROUP;
    return 0;
}

// stat follows the link under /proc to the namespace itself, so two processes share a network
// namespace exactly when device and inode numbers agree. A pid of 0 means the calling process. The
// call fails when the process is gone or may not be inspected.
bool namespaceOf(long pid, struct stat &out)
{
    const std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/ns/net" : "/proc/self/ns/net";
    return stat(path.c_str(), &out) == 0;
}

// Returns 0 when the parent cannot be found, which ends the walk in ownNetworkNamespace.
long parentOf(long pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char line[1024];
    long ppid = 0;
    if (std::fgets(line, sizeof line, f)) {
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const char *close = std::strrchr(line, ')');
        char state;
        // Reading starts behind the last closing parenthesis: for "42 (a) b) S 7 ..." it sees " S
        // 7 ..." and yields 7. Counting words from the start of the line would go wrong on such a
        // name.
        if (!close || std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2)
            ppid = 0;
    }
    std::fclose(f);
    return ppid;
}

/* Whether the process's routing table has a default route (a way off the machine). */
bool hasDefaultRoute()
{
    std::FILE *f = std::fopen("/proc/net/route", "r");
    if (!f)
        return true; // unknown counts as yes
    char line[512];
    bool found = false;
    if (std::fgets(line, sizeof line, f)) { // column titles
        while (!found && std::fgets(line, sizeof line, f)) {
            char name[64];
            // destination and mask start at 1 so that they cannot look like a default route before
            // they are read. A line counts only when all eight fields were converted.
            unsigned long destination = 1, gateway = 0, flags = 0, refs = 0, use = 0, metric = 0, mask = 1;
            if (std::sscanf(line, "%63s %lx %lx %lx %lu %lu %lu %lx", name, &destination, &gateway, &flags, &refs,
                            &use, &metric, &mask) == 8)
                found = destination == 0 && mask == 0;
        }
    }
    std::fclose(f);
    return found;
}

/*
 * Whether this process runs in a network namespace of its own: one that differs
 * from the namespace of one of its ancestors (so it was made below them, e.g. by
 * unshare -n) and that has no default route. Anything that cannot be read counts
 * against it.
 */
bool ownNetworkNamespace()
{
    struct stat self;
    if (!namespaceOf(0, self))
        return false;
    bool differs = false;
    // The walk goes up from the parent and stops at the first ancestor in another namespace. An
    // ancestor that cannot be inspected is passed over and proves nothing; if none differs, the
    // answer is no.
    long pid = getppid();
    // The depth limit keeps the walk finite even if processes end and their ids are reused while
    // it runs.
    for (int depth = 0; pid > 0 && depth < 64 && !differs; ++depth) {
        struct stat other;
        if (namespaceOf(pid, other))
            differs = other.st_dev != self.st_dev || other.st_ino != self.st_ino;
        if (pid == 1)
            break;
        pid = parentOf(pid);
    }
    return differs && !hasDefaultRoute();
}

/* Checks the interface and finds its IPv4 address; false after a message. */
bool checkInterface(const std::string &name, struct in_addr &address, std::string &why)
{
    // This socket only serves as a handle for the two interface queries and is closed on each way
    // out; main opens the sending socket later.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::fprintf(stderr, "pdxSend: socket: %s\n", std::strerror(errno));
        return false;
    }
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    // The structure was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
        std::fprintf(stderr, "pdxSend: no interface %s: %s\n", name.c_str(), std::strerror(errno));
        close(fd);
        return false;
    }
    const bool loopback = (request.ifr_flags & IFF_LOOPBACK) != 0;
    const bool up = (request.ifr_flags & IFF_UP) != 0;
    const bool privateNamespace = ownNetworkNamespace();
    // The refusal comes before the tests for a downed interface and a missing address, so a
    // forbidden interface is reported as such whatever its state.
    if (!loopback && !privateNamespace) {
        std::fprintf(stderr,
                     "pdxSend: refusing to send on %s: it is not a loopback interface and this process "
                     "is not in a network namespace of its own without a default route (use lo, or run "
                     "inside a namespace of its own, e.g. unshare -n)\n",
                     name.c_str());
        close(fd);
        return false;
    }
    why = loopback ? "loopback interface" : "interface of this process's own network namespace";
    if (!up) {
        std::fprintf(stderr, "pdxSend: interface %s is down\n", name.c_str());
        close(fd);
        return false;
    }
    // The flags and the address share a union in ifreq, so the request is built afresh instead of
    // being reused with the flags still in it.
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    if (ioctl(fd, SIOCGIFADDR, &request) < 0) {
        std::fprintf(stderr, "pdxSend: interface %s has no IPv4 address: %s\n", name.c_str(),
                     std::strerror(errno));
        close(fd);
        return false;
    }
    close(fd);
    struct sockaddr_in sin;
    std::memcpy(&sin, &request.ifr_addr, sizeof sin);
    address = sin.sin_addr;
    return true;
}

/* Fills the packet of one pulse; the buffer holds at least a whole packet. The header
 * carries the kind's dataType and extentSize, which the receivers check. */
void fillPacket(std::vector<unsigned char> &buffer, const Options &o, epicsUInt32 pulseId)
{
    // Clearing on every pulse leaves the fields not set below, and the padding beyond the packet,
    // at zero.
    std::fill(buffer.begin(), buffer.end(), 0);
    PDXHeader *header = reinterpret_cast<PDXHeader *>(buffer.data());
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    header->tv_sec = static_cast<epicsUInt32>(now.tv_sec);
    header->tv_nsec = static_cast<epicsUInt32>(now.tv_nsec);
    header->fiducialId = pulseId;
    unsigned char *payload = buffer.data() + sizeof(PDXHeader);
    if (o.kind == "gdet") {
        PDXGasDetector *gdet = reinterpret_cast<PDXGasDetector *>(payload);
        gdet->f_11_ENRC = o.gdet[0];
        gdet->f_12_ENRC = o.gdet[1];
        gdet->f_21_ENRC = o.gdet[2];
        gdet->f_22_ENRC = o.gdet[3];
        header->dataType = PDX_GAS_DETECTOR_DATA_TYPE;
        header->extentSize = PDX_GAS_DETECTOR_EXTENT_SIZE;
    } else {
        PDXEBeam *ebeam = reinterpret_cast<PDXEBeam *>(payload);
        ebeam->ebeamDMP502Charge = o.charge;
        header->dataType = PDX_EBEAM_DATA_TYPE;
        header->extentSize = PDX_EBEAM_EXTENT_SIZE;
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    const int parsed = parseOptions(argc, argv, o);
    if (parsed != 0)
        return parsed > 0 ? 0 : EXIT_USAGE;

    struct in_addr interfaceAddress;
    std::string why;
    if (!checkInterface(o.interfaceName, interfaceAddress, why))
        return EXIT_USAGE;

    const size_t packetSize = sizeof(PDXHeader) + (o.kind == "gdet" ? sizeof(PDXGasDetector) : sizeof(PDXEBeam));
    const size_t datagramSize = o.size < 0 ? packetSize : static_cast<size_t>(o.size);
    // fillPacket writes a whole packet whatever --size says, so the buffer must not be smaller
    // than that. With a 200-byte packet, --size 50 keeps 200 bytes and sends the first 50; --size
    // 300 allocates 300 and sends 100 zeros at the end.
    std::vector<unsigned char> buffer(datagramSize > packetSize ? datagramSize : packetSize);

    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &interfaceAddress, address, sizeof address);
    if (o.dryRun) {
        std::printf("pdxSend: would send %lu %s packet(s) of %zu bytes to %s:%d on %s (%s, %s)\n", o.count,
                    o.kind.c_str(), datagramSize, o.group.c_str(), o.port, o.interfaceName.c_str(), address,
                    why.c_str());
        return 0;
    }

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::fprintf(stderr, "pdxSend: socket: %s\n", std::strerror(errno));
        return 1;
    }
    const unsigned char loop = 1;
    const unsigned char ttl = 1; // never routed beyond the link
    // Without IP_MULTICAST_IF the kernel would pick the outgoing interface from its routes, and
    // the interface checked above might not be the one used. The loop option lets receivers on
    // this same host get the packets.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        std::fprintf(stderr, "pdxSend: setsockopt: %s\n", std::strerror(errno));
        close(fd);
        return 1;
    }
    struct sockaddr_in destination;
    std::memset(&destination, 0, sizeof destination);
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.group.c_str(), &destination.sin_addr);

    const auto begin = std::chrono::steady_clock::now();
    epicsUInt32 pulseId = static_cast<epicsUInt32>(o.pulseId);
    unsigned long sent = 0;
    for (unsigned long i = 0; o.count == 0 || i < o.count; ++i) {
        // Each packet is due at a time counted from the start, not from the packet before: at 10
        // Hz packet 25 is due after 2.5 s. Delays therefore do not add up, and after a late packet
        // the next ones follow without sleeping until the schedule is met again.
        if (o.rate > 0.0 && i > 0)
            std::this_thread::sleep_until(begin + std::chrono::duration<double>(static_cast<double>(i) / o.rate));
        fillPacket(buffer, o, pulseId);
        if (sendto(fd, buffer.data(), datagramSize, 0, reinterpret_cast<struct sockaddr *>(&destination),
                   sizeof destination) < 0) {
            std::fprintf(stderr, "pdxSend: sendto: %s\n", std::strerror(errno));
            close(fd);
            return 1;
        }
        ++sent;
        pulseId += static_cast<epicsUInt32>(o.step); // wraps modulo 2^32
    }
    close(fd);
    std::printf("pdxSend: sent %lu %s packet(s) of %zu bytes to %s:%d on %s (%s)\n", sent, o.kind.c_str(),
                datagramSize, o.group.c_str(), o.port, o.interfaceName.c_str(), address);
    return 0;
}
