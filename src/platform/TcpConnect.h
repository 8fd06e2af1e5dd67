#pragma once
// The way both protocols reach their server: the name looked up (a numeric address at once, a
// name on a helper thread, so that a stop or the time-out ends the wait), then a TCP connection
// to the first address that takes it.
#include <cstdint>
#include <string>

#include "platform/UniqueFd.h"

namespace platform {

class FtpWaiter;

// timeoutSec bounds the name lookup (and connectTimeoutMs, when set and shorter); the connect
// runs on the waiter's progress clock unless connectTimeoutMs bounds it. family gets the
// address family connected to. Raises session::Error with the system's text and errno
// (ECONNREFUSED, ETIMEDOUT, ...), or with the resolver's text.
UniqueFd ConnectTcp(FtpWaiter& waiter, const std::string& host, uint16_t port, int timeoutSec,
                    int connectTimeoutMs, int* family = nullptr);

}  // namespace platform
