#pragma once
// What the FTP client's source files share: the clock, system errors, and the timings the
// control and the data connections both keep. Not for the client's callers.
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/HvCommon.h"
#include "platform/ftp/Error.h"
#include "platform/UniqueFd.h"

namespace platform::ftpclient {

// How long we wait for a reply the server owes after a transfer broke (its reason, or the second
// reply after 426): long enough for a server on the other side of the world, short enough that a
// server that sends nothing costs little.
constexpr int kOwedReplyMs = 2000;

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::string SysError(int err) {
    return ErrnoText(err);
}

[[noreturn]] inline void ThrowSys(int err) {
    throw FtpError(SysError(err), 0, err);
}

using Fd = UniqueFd;

inline std::string NumericAddress(const sockaddr_storage& sa, socklen_t len) {
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return {};
    return host;
}

}  // namespace platform::ftpclient
