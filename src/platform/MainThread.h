#pragma once
// Hands work from a worker thread to the main thread, which owns the window, the queue and
// every order. The Qt side posts to its event loop; core tests use EventLoop below.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

class MainThread {
public:
    virtual ~MainThread() = default;
    // Queues fn to run in the main thread and returns at once. Safe from any thread.
    virtual void Post(std::function<void()> fn) = 0;
};

// A minimal main-thread loop for programs and tests without a window toolkit.
class EventLoop final : public MainThread {
public:
    void Post(std::function<void()> fn) override;
    // Runs every queued item (including items queued while running); returns how many ran.
    int ProcessPending();
    // Runs queued items as they arrive until pred() is true or the timeout passes.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> items_;
};

}  // namespace platform
