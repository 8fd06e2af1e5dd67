#pragma once
// The run's bandwidth limit: one token bucket every transfer of the run draws from before it
// sends. Tokens are bytes; they come in at the rate and the bucket holds at most a quarter of a
// second of them, so by any moment t since the bucket was made no more than rate x t plus one
// bucket have been granted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

class TFTP_RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    // The longest a sender is held in one call: a stop is noticed between sends.
    static constexpr std::chrono::milliseconds kMaxHold{250};

    // bytesPerSecond > 0. The bucket starts full at start.
    TFTP_RateLimit(uint64_t bytesPerSecond, Clock::time_point start);
    TFTP_RateLimit(const TFTP_RateLimit&) = delete;
    TFTP_RateLimit& operator=(const TFTP_RateLimit&) = delete;

    uint64_t Rate() const { return rate_; }
    // The most the bucket holds.
    uint64_t Capacity() const { return capacity_; }

    // Takes up to wanted bytes at now without waiting: 0 when the bucket is empty.
    size_t TryTake(size_t wanted, Clock::time_point now);
    // How long from now until bytes tokens are in the bucket, as far as now shows.
    Clock::duration WaitFor(size_t bytes, Clock::time_point now);

    // For the store: how many of wanted may go now, holding the caller for at most kMaxHold.
    // At least one: a sender that found the bucket empty all that time still moves, by a
    // single byte the bucket then owes.
    size_t Acquire(size_t wanted);

private:
    void Refill(Clock::time_point now);  // under mutex_

    const uint64_t rate_;
    const uint64_t capacity_;
    std::mutex mutex_;
    // Tokens scaled by one second in ns, so a refill loses nothing to rounding.
    uint64_t scaled_;
    uint64_t debt_ = 0;  // bytes granted beyond the bucket, paid back before any other
    Clock::time_point last_;
};
