#pragma once
// One ICMP (or ICMPv6) echo exchange: an unprivileged ICMP socket, a raw socket when that is
// refused, and the system's ping program when both are refused.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace platform {

class IcmpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class IcmpStatus { Echo, Unreachable, TimeExceeded, TimedOut };

struct IcmpReply {
    IcmpStatus status = IcmpStatus::TimedOut;
    std::string fromAddress;  // the reply's source address; "0.0.0.0" after a time-out
};

struct IcmpOptions {
    std::chrono::milliseconds wait{5000};
    // idle runs after every slice of the wait that brought nothing.
    std::chrono::milliseconds slice{250};
    // Opens the probe's socket (::socket when empty); tests refuse sockets through it.
    std::function<int(int domain, int type, int protocol)> openSocket;
    // The system's echo program, run when both sockets are refused; empty for none.
    std::string pingProgram = DefaultPingProgram();

    static std::string DefaultPingProgram();
};

// Sends one echo request to host (a name or numeric address) and waits for the reply that
// matches it. Raises IcmpError when the exchange itself fails.
IcmpReply IcmpEcho(const std::string& host, const IcmpOptions& options,
                   const std::function<void()>& idle);

enum class IcmpVerdict { Skip, Echo, Unreachable, TimeExceeded, Error };

// What one received message means for the request with this sequence number. withIpHeader:
// the message starts with its IPv4 header (raw IPv4 sockets). checkId: the identifier must
// match too (raw sockets see every process's ICMP; the kernel filters the unprivileged ones).
IcmpVerdict ClassifyIcmp(const uint8_t* data, size_t length, bool ipv6, bool withIpHeader,
                         bool checkId, uint16_t id, uint16_t sequence);

}  // namespace platform

// PingHost with the probe's wait, sockets and ping program chosen by the caller.
bool PingHost(const std::string& host, std::string& replyAddress, const std::function<void()>& idle,
              const platform::IcmpOptions& options);
