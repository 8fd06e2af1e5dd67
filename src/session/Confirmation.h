#pragma once
// A store that went out whole before the server had confirmed it: the session that carries the
// connection settles it when the confirmation (or the refusal) comes, whichever thread drives
// the connection then, and the store's own worker waits for it here.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

namespace session {

class StoreConfirmation {
public:
    // The server confirmed the whole file; bytes: what it acknowledged after Store returned.
    void Confirm(uint64_t bytes) {
        std::lock_guard lock(mutex_);
        if (done_)
            return;
        done_ = true;
        bytes_ = bytes;
        cv_.notify_all();
    }
    // The server refused the file, or the connection ended before it said.
    void Fail(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        if (done_)
            return;
        done_ = true;
        error_ = std::move(error);
        cv_.notify_all();
    }
    // True once settled; waits at most timeout for it.
    bool WaitFor(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return done_; });
    }
    bool Settled() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // Once settled: raises the refusal, or returns the bytes acknowledged after Store returned.
    uint64_t Result() const {
        std::lock_guard lock(mutex_);
        if (error_)
            std::rethrow_exception(error_);
        return bytes_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool done_ = false;
    uint64_t bytes_ = 0;
    std::exception_ptr error_;
};

}  // namespace session
