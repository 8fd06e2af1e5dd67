#pragma once
// The one wait of an FTP client's connections: for a socket (or one of two) to be ready, bounded
// by the time-out without progress and by a stop, which any thread may request. Both the
// control and the data connection wait here, so that one clock, fed by both, decides silence.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

class FtpStream;

// What a wait watches on one socket.
struct FtpWaitSide {
    int Fd = -1;
    short Events = 0;
    const FtpStream* Stream = nullptr;  // bytes its TLS holds count as readable
    bool Data = false;                  // the data connection: an abort ends the wait
    // The control connection: what it holds of a reply not read yet, and since when; a
    // reply must be whole within the time-out of its first byte.
    const std::string* Held = nullptr;
    int64_t HeldSince = 0;
};

class FtpWaiter {
public:
    // idle: called about every kIdleSliceMs while a wait goes on; timeoutSec: seconds without
    // progress before a wait fails (0: for ever). Both are read at every wait.
    FtpWaiter(const std::function<void()>& idle, const int& timeoutSec);
    ~FtpWaiter();
    FtpWaiter(const FtpWaiter&) = delete;
    FtpWaiter& operator=(const FtpWaiter&) = delete;

    static constexpr int kIdleSliceMs = 250;

    // Called before a wait fails (stopped, silent, a reply too slow): the connections are out
    // of step with the server and are closed.
    void SetBreakOff(std::function<void()> breakOff) { breakOff_ = std::move(breakOff); }

    // Any thread: every wait fails within about half a second unless it completes sooner.
    void RequestStop();
    // Any thread: a stop that also ends a wait on the data connection at once.
    void Abort();
    bool Aborted() const { return aborted_.load(); }
    bool StopRequested() const { return stopDeadline_.load() != 0; }
    // Raises once a stop has run out of grace.
    void CheckStop();

    // A byte moved on one of the connections: the time-out starts afresh.
    void MarkProgress();
    [[noreturn]] void ThrowSilence();

    using Side = FtpWaitSide;
    // Waits until a (or, when b.Fd >= 0, b) has one of its events; returns 1 for a, 2 for b, 0
    // when timeoutMs (>= 0) passed. Raises when a stop has run out of grace, and, unless
    // progressBound is false, once the time-out passed without progress.
    int Wait(const Side& a, int timeoutMs = -1, const Side& b = {}, bool progressBound = true);

private:
    [[noreturn]] void ThrowSlowReply();

    const std::function<void()>& idle_;
    const int& timeoutSec_;
    std::function<void()> breakOff_;
    int wake_ = -1;  // eventfd that breaks every wait
    std::atomic<bool> aborted_{false};
    std::atomic<int64_t> stopDeadline_{0};  // steady-clock ns; 0: no stop requested
    int64_t lastProgress_ = 0;              // steady-clock ns of the last byte moved
};

}  // namespace platform
