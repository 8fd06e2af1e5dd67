/*
 * Counts one server's connections and spaces out new ones after failures. A connection attempt
 * begins with ConnectStarting and goes on to Greeted or ConnectGaveUp; Released ends a held one.
 * MayStart only answers, so the caller must record a trial with TrialStarted.
 */
#include "FTP_ServerGate.h"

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
    // A trial may still be marked as running, but at level 0 neither MayStart nor Paused looks at
    // it.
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
}

void TFTP_ServerGate::Released() {
    std::lock_guard lock(mutex_);
    held_ = std::max(0, held_ - 1);
    lastRelease_ = Clock::now();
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

void TFTP_ServerGate::ConnectionFailed(uint64_t gen, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // If three connections of generation 4 fail, the first moves the gate to 5 and the other two
    // are ignored, so one outage lengthens the pause once.
    if (gen != generation_)
        return;
    ++generation_;
    ++level_;
    // Levels 1 to 5 give 1, 2, 4, 8 and 16 s; level 6 would give 32 and is cut to 30. The inner
    // limit keeps the shift small.
    const auto pause =
        std::min(std::chrono::seconds(int64_t{1} << std::min(level_ - 1, 8)), kMaxPause);
    pauseUntil_ = now + pause;
}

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
    return level_ > 0 && (now < pauseUntil_ || trialRunning_);
}
