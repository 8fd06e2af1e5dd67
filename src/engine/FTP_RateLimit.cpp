#include "engine/FTP_RateLimit.h"

#include <algorithm>
#include <thread>

namespace {

constexpr uint64_t kNsPerSec = 1'000'000'000;

}  // namespace

TFTP_RateLimit::TFTP_RateLimit(uint64_t bytesPerSecond, Clock::time_point start)
    : rate_(std::max<uint64_t>(bytesPerSecond, 1)),
      // A quarter of a second: what one hold can wait for, at least one byte.
      capacity_(std::max<uint64_t>(rate_ / 4, 1)),
      scaled_(capacity_ * kNsPerSec),
      last_(start) {}

void TFTP_RateLimit::Refill(Clock::time_point now) {
    if (now > last_) {
        const auto ns = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
        const uint64_t full = capacity_ * kNsPerSec;
        // A second or more fills the bucket; below that the product cannot overflow.
        if (ns >= kNsPerSec || rate_ * ns >= full - std::min(full, scaled_))
            scaled_ = full;
        else
            scaled_ += rate_ * ns;
        last_ = now;
    }
    // Borrowed bytes are paid back first.
    const uint64_t pay = std::min(debt_, scaled_ / kNsPerSec);
    scaled_ -= pay * kNsPerSec;
    debt_ -= pay;
}

size_t TFTP_RateLimit::TryTake(size_t wanted, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Refill(now);
    if (debt_ > 0)
        return 0;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(scaled_ / kNsPerSec, wanted));
    scaled_ -= uint64_t{take} * kNsPerSec;
    return take;
}

TFTP_RateLimit::Clock::duration TFTP_RateLimit::WaitFor(size_t bytes, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Refill(now);
    const uint64_t need = (std::min<uint64_t>(bytes, capacity_) + debt_) * kNsPerSec;
    if (scaled_ >= need)
        return Clock::duration::zero();
    // Rounded up: waking a little late finds the tokens there.
    const uint64_t ns = (need - scaled_ + rate_ - 1) / rate_;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)) +
           Clock::duration(1);
}

size_t TFTP_RateLimit::Acquire(size_t wanted) {
    if (wanted == 0)
        return 0;
    const Clock::time_point deadline = Clock::now() + kMaxHold;
    // Waiting for a few kilobytes at once spares many small sends; senders that share the
    // bucket take what is there when they wake.
    const size_t worth = std::min<size_t>(wanted, 16 * 1024);
    for (;;) {
        const Clock::time_point now = Clock::now();
        const Clock::duration wait = WaitFor(worth, now);
        if (wait == Clock::duration::zero() || now + wait > deadline) {
            // There, or not by the deadline: what is there now, else what is there then.
            if (const size_t got = TryTake(wanted, now); got > 0)
                return got;
            if (now >= deadline)
                break;
            if (wait != Clock::duration::zero())
                std::this_thread::sleep_until(deadline);
            continue;
        }
        std::this_thread::sleep_for(wait);
    }
    // The store sends at least a byte: it is borrowed, and the next sender waits for it.
    std::lock_guard lock(mutex_);
    ++debt_;
    return 1;
}
