/*
 * Turns a host and port into a connected, non-blocking socket. The host is first tried as a
 * numeric address and otherwise looked up through NameLookup; the resulting addresses are then
 * tried in list order until one connects. Both waits go through the caller's waiter. A failure of
 * one address is kept in lastErr and raised only when no address is left or time has run out.
 */
#include "platform/TcpConnect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "common/HvCommon.h"
#include "platform/NameLookup.h"
#include "platform/ftp/Waiter.h"
#include "session/Error.h"

namespace platform {

namespace {

// Steady time, so setting the system clock does not stretch or cut the connect limit.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

UniqueFd ConnectTcp(FtpWaiter& waiter, const std::string& host, uint16_t port, int timeoutSec,
                    int connectTimeoutMs, int* family) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    AddrList list(nullptr, ::freeaddrinfo);
    int gai = 0;
    int sysErr = 0;
    {
        // A numeric address needs no name server and no helper thread.
        addrinfo numeric = hints;
        // AI_NUMERICHOST makes getaddrinfo fail on a name instead of asking a server, so this call
        // cannot block on the network.
        numeric.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) {
            list.reset(found);
        } else {
            std::shared_ptr<NameLookup> job;
            try {
                job = NameLookup::Start(host, service, hints);
            } catch (const std::system_error& e) {
                throw session::Error("Cannot start the name lookup of \"" + host +
                                     "\": " + e.what());
            }
            // The shorter of the two limits, -1 for none: 30 seconds with a connect limit of 5000
            // ms gives 5000.
            int limitMs = timeoutSec > 0 ? timeoutSec * 1000 : -1;
            if (connectTimeoutMs > 0 && (limitMs < 0 || connectTimeoutMs < limitMs))
                limitMs = connectTimeoutMs;
            // Leaving here drops only this share of the job; the thread keeps its own until
            // getaddrinfo returns. The message rounds up to whole seconds: 1500 ms reads as 2.
            if (waiter.Wait({job->ReadyFd(), POLLIN}, limitMs, {}, false) == 0)
                throw session::Error("The name lookup of \"" + host + "\" did not finish in " +
                                     std::to_string((limitMs + 999) / 1000) + " seconds.");
            gai = job->Take(list, sysErr);
        }
    }
    if (gai != 0)
        throw session::Error(gai == EAI_SYSTEM ? ErrnoText(sysErr) : ::gai_strerror(gai), 0,
                             gai == EAI_SYSTEM ? sysErr : 0);

    const int64_t start = NowMs();
    waiter.MarkProgress();
    // Reported as it stands if the loop meets no address.
    int lastErr = ECONNREFUSED;
    for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            ai->ai_protocol));
        if (s.get() < 0) {
            lastErr = errno;
            continue;
        }
        if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastErr = errno;
                continue;
            }
            int timeout = -1;
            if (connectTimeoutMs > 0) {
                // The limit covers all addresses together: if the first used 3000 of 5000 ms, the
                // second gets 2000. Once it is spent, the loop ends instead of going on.
                timeout = connectTimeoutMs - static_cast<int>(NowMs() - start);
                if (timeout <= 0) {
                    lastErr = ETIMEDOUT;
                    break;
                }
            }
            // With a connect limit of its own, the connect does not run on the progress clock.
            if (waiter.Wait({s.get(), POLLOUT}, timeout, {}, connectTimeoutMs <= 0) == 0) {
                lastErr = ETIMEDOUT;
                break;
            }
            // A writable socket only means the attempt has ended; SO_ERROR tells whether it
            // succeeded.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                lastErr = err;
                continue;
            }
        }
        if (family)
            *family = ai->ai_family;
        waiter.MarkProgress();
        return s;
    }
    throw session::Error(ErrnoText(lastErr), 0, lastErr);
}

}  // namespace platform
