/*
 * Sends one ICMP echo request to a host and reports whether an echo, an unreachable or
 * time-exceeded message, or nothing came back. IcmpEcho resolves the name, then tries a datagram
 * socket, a raw socket and finally the ping program, in that order. With a socket it waits in
 * slices, calls idle between them and has ClassifyIcmp judge the packets; datagram sockets also
 * report errors through ReadErrorQueue. Answers are tied to the request by sequence number, on raw
 * sockets by identifier too. A missing answer is a normal TimedOut result, while failures of the
 * probe itself are thrown.
 */
#include "platform/IcmpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/HvCommon.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The two families number their messages differently: 3 is unreachable in IPv4 but time exceeded
// in IPv6, so a type means nothing until the family is known.
constexpr uint8_t kEchoReply = 0, kUnreachable = 3, kEchoRequest = 8, kTimeExceeded = 11;
constexpr uint8_t kEchoReply6 = 129, kEchoRequest6 = 128, kUnreachable6 = 1, kTimeExceeded6 = 3;
constexpr int kTtl = 128;
// The raw IPv4 socket's type filter (linux/icmp.h clashes with the netinet headers).
constexpr int kIcmpFilter = 1;

// The error code is a parameter because not every caller has it in errno: posix_spawn returns it,
// and the error queue carries it in its record.
[[noreturn]] void Fail(const std::string& what, int err) {
    throw IcmpError(what + ": " + ErrnoText(err));
}

using Socket = UniqueFd;

// Reads in network byte order whatever the host's own order is: the bytes 0x12 0x34 give 0x1234.
uint16_t Read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// One's complement sum of big-endian 16-bit words, inverted. The request 08 00 00 00 12 34 00 01
// sums to 0x1A35 and yields 0xE5CA. The checksum field must be zero while this runs.
uint16_t Checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += Read16(data + i);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (length & 1)
        sum += static_cast<uint32_t>(data[length - 1]) << 8;
    // Carries above 16 bits are added back in, repeatedly, since one folding can produce a new
    // carry.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// True when the echo header at p (8 bytes) carries our identifier and sequence number.
bool EchoMatches(const uint8_t* p, bool checkId, uint16_t id, uint16_t sequence) {
    // The identifier lies in bytes 4 and 5, the sequence number in bytes 6 and 7. Without checkId
    // the sequence number alone decides.
    return Read16(p + 6) == sequence && (!checkId || Read16(p + 4) == id);
}

std::string AddressText(const sockaddr* sa) {
    // Zeroed, so an address of any other family comes back as an empty string.
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf,
                    sizeof buf);
    return buf;
}

// Holds its own copy of the address, so it outlives the list it was resolved from. The numeric
// text serves error messages, the ping argument and the reply of the ping program.
struct Target {
    sockaddr_storage addr{};
    socklen_t length = 0;
    bool ipv6 = false;
    std::string text;
};

Target Resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type; the
    // probe's real socket type is chosen later.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found)
        throw IcmpError("Cannot resolve \"" + host + "\": " + ::gai_strerror(rc));
    // Frees the list on the return from inside the loop as well as on the throw after it.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        Target t;
        std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
        t.length = ai->ai_addrlen;
        t.ipv6 = ai->ai_family == AF_INET6;
        t.text = AddressText(ai->ai_addr);
        return t;
    }
    throw IcmpError("Cannot resolve \"" + host + "\": no IPv4 or IPv6 address");
}

uint16_t NextSequence() {
    // Starts at a random value and is atomic, so concurrent probes in this process draw different
    // numbers; after 65535 it wraps to 0.
    static std::atomic<uint16_t> sequence{static_cast<uint16_t>(std::random_device{}())};
    return sequence.fetch_add(1) + 1;
}

// The child ping process; killed and reaped on every way out.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The exit status once the child has ended, -1 while it runs.
    int TryReap() {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Once reaped, the pid may be given to another process, so the destructor must not
            // signal it. TryReap must not be called again either: waitpid with -1 would wait for
            // any child of the process.
            pid_ = -1;
            // A child ended by a signal has no exit status; 255 puts it among the errors, as
            // RunPingProgram accepts only 0 and 1 as answers.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
        }
        if (r < 0 && errno != EINTR)
            Fail("Cannot wait for the ping program", errno);
        return -1;
    }

private:
    pid_t pid_;
};

// The system's echo service: exit 0 a reply, 1 no reply, anything else an error.
IcmpReply RunPingProgram(const Target& target, const IcmpOptions& options,
                         const std::function<void()>& idle) {
    if (::access(options.pingProgram.c_str(), X_OK) != 0)
        Fail("The system refuses ICMP sockets and the ping program \"" + options.pingProgram +
                 "\" cannot be run",
             errno);
    // Rounds milliseconds up to whole seconds, with at least one: 1500 gives 2, and 0 gives 1.
    const auto waitSeconds = std::max<long long>(1, (options.wait.count() + 999) / 1000);
    // The host goes after "--" and as a numeric address: it can never read as an option.
    std::vector<std::string> args = {options.pingProgram,         "-n", "-c",       "1", "-W",
                                     std::to_string(waitSeconds), "--", target.text};
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, options.pingProgram.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        Fail("Cannot run the ping program \"" + options.pingProgram + "\"", rc);
    Child child(pid);

    // The program keeps its own time; ours only guards against one that hangs.
    const auto deadline =
        Clock::now() + std::chrono::seconds(waitSeconds) + std::chrono::seconds(5);
    // The child is polled rather than waited for, so that idle still runs once per slice. The next
    // slice is counted from the return of idle, so a slow idle is not called again at once.
    auto sliceEnd = Clock::now() + options.slice;
    for (;;) {
        const int status = child.TryReap();
        if (status == 0)
            return {IcmpStatus::Echo, target.text};
        if (status == 1)
            return {IcmpStatus::TimedOut, "0.0.0.0"};
        if (status > 1)
            throw IcmpError("The ping program \"" + options.pingProgram + "\" failed (exit code " +
                            std::to_string(status) + ")");
        const auto now = Clock::now();
        if (now >= deadline)
            throw IcmpError("The ping program \"" + options.pingProgram + "\" did not end");
        if (now >= sliceEnd) {
            if (idle)
                idle();
            sliceEnd = Clock::now() + options.slice;
        }
        // Short naps, so an early answer is seen at once.
        ::usleep(10'000);
    }
}

// Call this only after Skip and Error have been dealt with, because the default branch turns every
// other verdict into Echo.
IcmpStatus StatusOf(IcmpVerdict v) {
    switch (v) {
        case IcmpVerdict::Unreachable:
            return IcmpStatus::Unreachable;
        case IcmpVerdict::TimeExceeded:
            return IcmpStatus::TimeExceeded;
        default:
            return IcmpStatus::Echo;
    }
}

// An unprivileged socket learns of unreachable and time-exceeded messages through its error
// queue; the queued data is the echo request they quote.
bool ReadErrorQueue(int fd, bool ipv6, uint16_t sequence, IcmpReply& reply) {
    // False means that nothing here concerns our request, and the caller goes on waiting. True
    // means that reply has been filled in. Errors that did not come from an ICMP message are
    // thrown.
    std::array<uint8_t, 2048> data{};
    std::array<char, 512> control{};
    sockaddr_storage from{};
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return false;
        Fail("Cannot read the ICMP error queue", errno);
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        const bool v4err = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
        const bool v6err = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!v4err && !v6err)
            continue;
        const auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        if (ee->ee_origin != SO_EE_ORIGIN_ICMP && ee->ee_origin != SO_EE_ORIGIN_ICMP6)
            Fail("ICMP socket error", static_cast<int>(ee->ee_errno));
        // The quoted request starts directly with its ICMP header, so the sequence number is at
        // byte 6. The identifier is not compared, as the kernel has replaced ours.
        if (n < 8 || Read16(data.data() + 6) != sequence)
            return false;
        const uint8_t unreachable = ipv6 ? kUnreachable6 : kUnreachable;
        const uint8_t exceeded = ipv6 ? kTimeExceeded6 : kTimeExceeded;
        if (ee->ee_type == unreachable)
            reply.status = IcmpStatus::Unreachable;
        else if (ee->ee_type == exceeded)
            reply.status = IcmpStatus::TimeExceeded;
        else
            throw IcmpError("Unexpected ICMP message of type " + std::to_string(ee->ee_type));
        // The offender is the machine that sent the ICMP message, often a router on the way rather
        // than the target.
        reply.fromAddress = AddressText(SO_EE_OFFENDER(ee));
        return true;
    }
    return false;
}

}  // namespace

std::string IcmpOptions::DefaultPingProgram() {
    // The first path that can be executed wins. With neither present the result is empty, a value
    // for which IcmpEcho reports the refused socket instead of starting a program.
    for (const char* p : {"/usr/bin/ping", "/bin/ping"})
        if (::access(p, X_OK) == 0)
            return p;
    return {};
}

IcmpVerdict ClassifyIcmp(const uint8_t* data, size_t length, bool ipv6, bool withIpHeader,
                         bool checkId, uint16_t id, uint16_t sequence) {
    // Skip means a message that belongs to someone else, so the wait goes on; Error means one that
    // is too short or of an unexpected type, which makes IcmpEcho throw.
    size_t header = 0;
    if (withIpHeader && !ipv6) {
        if (length < 1)
            return IcmpVerdict::Error;
        // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, so at
        // least 28 bytes are needed below.
        header = static_cast<size_t>(data[0] & 0x0f) * 4;
    }
    if (length < header + 8)
        return IcmpVerdict::Error;
    const uint8_t* icmp = data + header;
    const uint8_t type = icmp[0];
    const size_t rest = length - header;
    if (!ipv6) {
        if (type == kEchoReply || type == kEchoRequest)
            return EchoMatches(icmp, checkId, id, sequence) ? IcmpVerdict::Echo : IcmpVerdict::Skip;
        if (type == kUnreachable || type == kTimeExceeded) {
            // The quoted request: its IPv4 header, then the first 8 bytes of our echo.
            if (rest < 8 + 20)
                return IcmpVerdict::Skip;
            const uint8_t* inner = icmp + 8;
            const size_t innerHeader = static_cast<size_t>(inner[0] & 0x0f) * 4;
            // The quoted header may carry options, so its own length locates the echo: with 24
            // bytes, rest must reach 8 + 24 + 8 = 40. The length tests come first because the
            // later ones read at those offsets. Byte 9 is the protocol field.
            if (innerHeader < 20 || rest < 8 + innerHeader + 8 || inner[9] != IPPROTO_ICMP ||
                inner[innerHeader] != kEchoRequest ||
                !EchoMatches(inner + innerHeader, checkId, id, sequence))
                return IcmpVerdict::Skip;
            return type == kUnreachable ? IcmpVerdict::Unreachable : IcmpVerdict::TimeExceeded;
        }
        return IcmpVerdict::Error;
    }
    if (type == kEchoReply6 || type == kEchoRequest6)
        return EchoMatches(icmp, checkId, id, sequence) ? IcmpVerdict::Echo : IcmpVerdict::Skip;
    if (type == kUnreachable6 || type == kTimeExceeded6) {
        // The quoted request: its 40-byte IPv6 header, then our echo.
        constexpr size_t kIp6 = 40;
        // At least 56 bytes are needed before the quoted echo can be read. Byte 6 of the IPv6
        // header names what follows it, so a quote with extension headers in between is skipped.
        if (rest < 8 + kIp6 + 8 || icmp[8 + 6] != IPPROTO_ICMPV6 ||
            icmp[8 + kIp6] != kEchoRequest6 || !EchoMatches(icmp + 8 + kIp6, checkId, id, sequence))
            return IcmpVerdict::Skip;
        return type == kUnreachable6 ? IcmpVerdict::Unreachable : IcmpVerdict::TimeExceeded;
    }
    return IcmpVerdict::Error;
}

IcmpReply IcmpEcho(const std::string& host, const IcmpOptions& options,
                   const std::function<void()>& idle) {
    const Target target = Resolve(host);
    const int family = target.ipv6 ? AF_INET6 : AF_INET;
    const int protocol = target.ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    // A caller's openSocket, when set, replaces the system call for both attempts and receives the
    // same arguments.
    const auto open = [&](int type) {
        return options.openSocket ? options.openSocket(family, type | SOCK_CLOEXEC, protocol)
                                  : ::socket(family, type | SOCK_CLOEXEC, protocol);
    };

    bool raw = false;
    int fd = open(SOCK_DGRAM);
    if (fd < 0) {
        raw = true;
        fd = open(SOCK_RAW);
        if (fd < 0) {
            // Saved at once, before other calls can overwrite errno; it describes the raw attempt,
            // not the datagram one.
            const int err = errno;
            if (options.pingProgram.empty())
                Fail("The system refuses the ICMP socket", err);
            return RunPingProgram(target, options, idle);
        }
    }
    Socket sock(fd);

    const int ttl = kTtl;
    if (target.ipv6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    } else {
        ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    }
    const int on = 1;
    if (raw) {
        // A raw socket sees every ICMP message of the machine: let through only the types that
        // can belong to our exchange, so unrelated traffic cannot fail the probe.
        if (target.ipv6) {
            icmp6_filter filter;
            // Blocking everything comes first, because it also initialises the filter; the calls
            // after it open single types again.
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(kEchoReply6, &filter);
            ICMP6_FILTER_SETPASS(kEchoRequest6, &filter);
            ICMP6_FILTER_SETPASS(kUnreachable6, &filter);
            ICMP6_FILTER_SETPASS(kTimeExceeded6, &filter);
            ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
        } else {
            // In the IPv4 filter a set bit blocks a type, hence the inversion: bits 0, 3, 8 and 11
            // make 0x909, and the mask becomes 0xFFFFF6F6.
            const uint32_t blocked = ~((1u << kEchoReply) | (1u << kUnreachable) |
                                       (1u << kEchoRequest) | (1u << kTimeExceeded));
            ::setsockopt(fd, SOL_RAW, kIcmpFilter, &blocked, sizeof blocked);
        }
    } else if (target.ipv6) {
        ::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
    } else {
        ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
    }

    // Identifier and sequence number; the kernel puts its own identifier into unprivileged
    // requests and hands such a socket only the replies to it.
    const uint16_t id = static_cast<uint16_t>(std::random_device{}());
    const uint16_t sequence = NextSequence();
    std::array<uint8_t, 8> request = {target.ipv6 ? kEchoRequest6 : kEchoRequest,
                                      0,
                                      0,
                                      0,
                                      static_cast<uint8_t>(id >> 8),
                                      static_cast<uint8_t>(id),
                                      static_cast<uint8_t>(sequence >> 8),
                                      static_cast<uint8_t>(sequence)};
    // For ICMPv6 the kernel fills in the checksum, which also covers the source and destination
    // addresses, so the field stays zero there.
    if (!target.ipv6) {
        const uint16_t sum = Checksum(request.data(), request.size());
        request[2] = static_cast<uint8_t>(sum >> 8);
        request[3] = static_cast<uint8_t>(sum);
    }
    if (::sendto(fd, request.data(), request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&target.addr), target.length) < 0)
        Fail("Cannot send the ICMP echo request to " + target.text, errno);

    // Fixed once for the whole wait, so a stream of skipped packets cannot prolong it.
    const auto deadline = Clock::now() + options.wait;
    std::array<uint8_t, 65536> buffer{};
    for (;;) {
        // The last slice is cut at the deadline: a wait of 250 ms with slices of 100 ms ends its
        // slices near 100, 200 and 250.
        const auto sliceEnd = std::min(Clock::now() + options.slice, deadline);
        for (auto now = Clock::now(); now < sliceEnd; now = Clock::now()) {
            // Rounded up, because a remainder of 0.4 ms cut to 0 would make poll return
            // immediately and end the slice too early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(sliceEnd - now).count();
            pollfd pfd{fd, POLLIN, 0};
            const int r = ::poll(&pfd, 1, static_cast<int>(left));
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                Fail("Cannot wait for the ICMP reply", errno);
            }
            if (r == 0)
                break;
            // Only datagram sockets had error reporting switched on above. The queue must be read
            // here, since a plain recvfrom does not return the queued message.
            if (!raw && (pfd.revents & POLLERR)) {
                IcmpReply reply;
                if (ReadErrorQueue(fd, target.ipv6, sequence, reply))
                    return reply;
                continue;
            }
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                Fail("Cannot receive the ICMP reply", errno);
            }
            // Only a raw IPv4 socket delivers the IP header in front of the message; raw IPv6 and
            // datagram sockets start at the ICMP header. The identifier is checked on raw sockets
            // alone.
            const IcmpVerdict verdict =
                ClassifyIcmp(buffer.data(), static_cast<size_t>(n), target.ipv6,
                             raw && !target.ipv6, raw, id, sequence);
            if (verdict == IcmpVerdict::Error)
                throw IcmpError("Unexpected ICMP message from " +
                                AddressText(reinterpret_cast<const sockaddr*>(&from)));
            if (verdict != IcmpVerdict::Skip)
                return {StatusOf(verdict), AddressText(reinterpret_cast<const sockaddr*>(&from))};
        }
        if (Clock::now() >= deadline)
            return {IcmpStatus::TimedOut, "0.0.0.0"};
        if (idle)
            idle();
    }
}

}  // namespace platform
