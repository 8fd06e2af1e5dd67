#include "platform/ftp/Waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/ftp/ClientInternal.h"
#include "platform/ftp/Reply.h"
#include "platform/ftp/Stream.h"

namespace platform {

using namespace ftpclient;

namespace {

// How long a blocked operation may still run after a stop request before it is broken off.
constexpr int64_t kStopGraceNs = 500'000'000;

}  // namespace

FtpWaiter::FtpWaiter(const std::function<void()>& idle, const int& timeoutSec)
    : idle_(idle), timeoutSec_(timeoutSec) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        ThrowSys(errno);
}

FtpWaiter::~FtpWaiter() {
    ::close(wake_);
}

void FtpWaiter::RequestStop() {
    int64_t none = 0;
    stopDeadline_.compare_exchange_strong(none, NowNs() + kStopGraceNs);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void FtpWaiter::Abort() {
    aborted_.store(true);
    RequestStop();
}

void FtpWaiter::CheckStop() {
    const int64_t deadline = stopDeadline_.load();
    if (deadline != 0 && NowNs() >= deadline) {
        // The connection is in an unknown state after a broken-off wait: never reuse it.
        if (breakOff_)
            breakOff_();
        throw FtpError("The operation was stopped.");
    }
}

void FtpWaiter::MarkProgress() {
    lastProgress_ = NowNs();
}

void FtpWaiter::ThrowSilence() {
    // Whatever the server does later, this connection is out of step with it.
    if (breakOff_)
        breakOff_();
    throw FtpError("The server did not answer for " + std::to_string(timeoutSec_) + " seconds.", 0,
                   ETIMEDOUT);
}

void FtpWaiter::ThrowSlowReply() {
    if (breakOff_)
        breakOff_();
    throw FtpError(
        "The server's reply did not complete in " + std::to_string(timeoutSec_) + " seconds.", 0,
        ETIMEDOUT);
}

int FtpWaiter::Wait(const Side& a, int timeoutMs, const Side& b, bool progressBound) {
    const int64_t start = NowNs();
    // Bytes TLS has already taken off the socket never show in a poll.
    const auto holds = [](const Side& s) {
        return s.Fd >= 0 && (s.Events & POLLIN) && s.Stream && s.Stream->HoldsPending();
    };
    // A reply held in part on a side being waited for.
    const Side* held = a.Held && !a.Held->empty() && a.Fd >= 0   ? &a
                       : b.Held && !b.Held->empty() && b.Fd >= 0 ? &b
                                                                 : nullptr;
    for (;;) {
        CheckStop();
        if (holds(a))
            return 1;
        if (b.Fd >= 0 && holds(b))
            return 2;
        int slice = kIdleSliceMs;
        const int64_t now = NowNs();
        if (timeoutMs >= 0) {
            const int64_t left = timeoutMs - (now - start) / 1'000'000;
            if (left <= 0)
                return 0;
            slice = static_cast<int>(std::min<int64_t>(slice, left));
        }
        const int timeoutSec = timeoutSec_;
        if (progressBound && timeoutSec > 0) {
            const int64_t left =
                (lastProgress_ + int64_t{timeoutSec} * 1'000'000'000 - now) / 1'000'000;
            if (left < 0)
                ThrowSilence();
            slice = static_cast<int>(std::min<int64_t>(slice, left + 1));
            // A server that trickles a reply byte by byte never falls silent: the reply as a
            // whole has the same time from its first byte.
            if (held) {
                const int64_t replyLeft =
                    (held->HeldSince + int64_t{timeoutSec} * 1'000'000'000 - now) / 1'000'000;
                if (replyLeft >= 0)
                    slice = static_cast<int>(std::min<int64_t>(slice, replyLeft + 1));
                else if (ParseFtpReply(*held->Held).Status == ReplyStatus::Incomplete)
                    ThrowSlowReply();
            }
        }
        const int64_t deadline = stopDeadline_.load();
        if (deadline != 0)
            slice =
                static_cast<int>(std::clamp<int64_t>((deadline - now) / 1'000'000 + 1, 1, slice));
        pollfd fds[3] = {{a.Fd, a.Events, 0}, {wake_, POLLIN, 0}, {b.Fd, b.Events, 0}};
        const int r = ::poll(fds, b.Fd >= 0 ? 3 : 2, slice);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            ThrowSys(errno);
        }
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] const ssize_t n = ::read(wake_, &v, sizeof v);
            if (aborted_.load() && ((a.Data && a.Fd >= 0) || (b.Data && b.Fd >= 0)))
                return 1;
        }
        if (fds[0].revents)
            return 1;
        if (b.Fd >= 0 && fds[2].revents)
            return 2;
        if (r == 0 && idle_)
            idle_();
    }
}

}  // namespace platform
