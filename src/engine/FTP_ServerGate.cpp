/*
 * Counts the connections to one server and turns connection-level failures into growing pauses. A
 * worker takes a generation from ConnectStarting, reports Greeted or ConnectGaveUp, and later
 * Released; the generation comes back through ConnectionFailed. A greeting ends the pause, and
 * without one MayStart lets a single trial through once the pause is over. The deadline runs apart
 * from this on failingSince_, which a greeting leaves alone and Served clears.
 */
#include "engine/FTP_ServerGate.h"

#include <algorithm>

uint64_t TFTP_ServerGate::ConnectStarting() {
    std::lock_guard lock(mutex_);
    ++connecting_;
    return generation_;
}

void TFTP_ServerGate::Greeted() {
    std::lock_guard lock(mutex_);
    connecting_ = std::max(0, connecting_ - 1);
    ++held_;
    // The count itself is the index, so slot 0 stays unused and counts of 63 and above share the
    // last slot.
    reached_[std::min<size_t>(held_, reached_.size() - 1)] = Clock::now();
    level_ = 0;
    pauseUntil_ = {};
}

void TFTP_ServerGate::ConnectGaveUp() {
    std::lock_guard lock(mutex_);
    connecting_ = std::max(0, connecting_ - 1);
}

void TFTP_ServerGate::Holding() {
    std::lock_guard lock(mutex_);
    ++held_;
    reached_[std::min<size_t>(held_, reached_.size() - 1)] = Clock::now();
}

void TFTP_ServerGate::Released() {
    std::lock_guard lock(mutex_);
    held_ = std::max(0, held_ - 1);
    lastRelease_ = Clock::now();
}

int TFTP_ServerGate::PeakHeld(Clock::duration window, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    // Goes down from the highest count, so the first stamp inside the window is the answer. A
    // default time_point marks a count never reached.
    for (int n = static_cast<int>(reached_.size()) - 1; n > 0; --n)
        if (reached_[n] != Clock::time_point{} && now - reached_[n] < window)
            return n;
    return 0;
}

bool TFTP_ServerGate::ReleasedWithin(Clock::duration window, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return lastRelease_ != Clock::time_point{} && now - lastRelease_ < window;
}

int TFTP_ServerGate::Connecting() const {
    std::lock_guard lock(mutex_);
    return connecting_;
}

int TFTP_ServerGate::Held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void TFTP_ServerGate::Served() {
    std::lock_guard lock(mutex_);
    everLoggedIn_ = true;
    failingSince_ = {};
    // The return of the server is due for a message only if StartsWaiting had announced the wait.
    if (waitingSaid_) {
        waitingSaid_ = false;
        backDue_ = true;
    }
}

bool TFTP_ServerGate::EverLoggedIn() const {
    std::lock_guard lock(mutex_);
    return everLoggedIn_;
}

TFTP_ServerGate::Clock::duration TFTP_ServerGate::ConnectionFailed(uint64_t gen,
                                                                   Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Set before the generation is compared, so a failure that starts no pause can still start the
    // deadline.
    if (failingSince_ == Clock::time_point{})
        failingSince_ = now;
    // Three connections started at generation 4 may all fail: the first raises it to 5 and starts
    // the pause, the other two return zero here and do not lengthen it.
    if (gen != generation_)
        return Clock::duration::zero();
    ++generation_;
    ++level_;
    // Level 1 gives 1 s, level 5 gives 16 s, and level 6 would give 32 s but is cut to 30. The
    // bound of 8 keeps the shift valid however high the level climbs.
    const auto pause =
        std::min(std::chrono::seconds(int64_t{1} << std::min(level_ - 1, 8)), kMaxPause);
    pauseUntil_ = now + pause;
    return pause;
}

bool TFTP_ServerGate::FailingFor(Clock::duration limit, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    // A connection of ours that the server still holds is one that works.
    return held_ == 0 && failingSince_ != Clock::time_point{} && now - failingSince_ >= limit;
}

void TFTP_ServerGate::RestartDeadline(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (failingSince_ != Clock::time_point{})
        failingSince_ = now;
}

bool TFTP_ServerGate::StartsWaiting() {
    std::lock_guard lock(mutex_);
    if (waitingSaid_)
        return false;
    waitingSaid_ = true;
    backDue_ = false;
    return true;
}

bool TFTP_ServerGate::TakeBack() {
    std::lock_guard lock(mutex_);
    const bool due = backDue_;
    backDue_ = false;
    return due;
}

// Only looks and reserves nothing: the caller must call TrialStarted before it asks again, or a
// second trial would be let through.
bool TFTP_ServerGate::MayStart(Clock::time_point now, bool& trial) const {
    std::lock_guard lock(mutex_);
    trial = false;
    if (level_ == 0)
        return true;
    if (now < pauseUntil_ || trialRunning_)
        return false;
    trial = true;
    return true;
}

void TFTP_ServerGate::TrialStarted() {
    std::lock_guard lock(mutex_);
    trialRunning_ = true;
}

void TFTP_ServerGate::TrialEnded() {
    std::lock_guard lock(mutex_);
    trialRunning_ = false;
}

bool TFTP_ServerGate::Paused(Clock::time_point now, Clock::time_point& until) const {
    std::lock_guard lock(mutex_);
    until = pauseUntil_;
    // A running trial still counts as a pause, so until may already lie in the past when this
    // returns true.
    return level_ > 0 && (now < pauseUntil_ || trialRunning_);
}
