#pragma once
// Hands work from a worker thread to the main thread, which owns the window, the queue and
// every order; and what the main thread itself waits with: timers, and running its loop until
// something is done. The Qt side runs on its event loop; programs and tests without a window
// toolkit use EventLoop below.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

// A timer of the main thread, created stopped. Its call runs in the main thread; none runs once
// it is stopped or destroyed, so the handle bounds the call's lifetime.
class MainTimer {
public:
    virtual ~MainTimer() = default;
    // Starts the timer anew: the first call comes one interval from now.
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual bool Active() const = 0;
    virtual std::chrono::milliseconds Interval() const = 0;
};

class MainThread {
public:
    virtual ~MainThread() = default;
    // Queues fn to run in the main thread and returns at once. Safe from any thread.
    virtual void Post(std::function<void()> fn) = 0;

    // The rest is for the main thread only.
    // A timer that calls fn every interval, or once per Start when singleShot. name names it
    // where the toolkit shows its objects.
    virtual std::unique_ptr<MainTimer> MakeTimer(const char* name,
                                                 std::chrono::milliseconds interval,
                                                 bool singleShot, std::function<void()> fn) = 0;
    // Handles what is due now (posted items, timers) once, without waiting.
    virtual void HandlePending() = 0;
    // Handles items and timers as they come until pred() is true or the timeout passes; returns
    // pred() at the end.
    virtual bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) = 0;
};

// A minimal main-thread loop for programs and tests without a window toolkit.
class EventLoop final : public MainThread {
public:
    EventLoop();
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void Post(std::function<void()> fn) override;
    std::unique_ptr<MainTimer> MakeTimer(const char* name, std::chrono::milliseconds interval,
                                         bool singleShot, std::function<void()> fn) override;
    void HandlePending() override { ProcessPending(); }
    // Runs every queued item (including items queued while running) and the timers that are
    // due; returns how many ran.
    int ProcessPending();
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) override;

private:
    using Clock = std::chrono::steady_clock;
    class Timer;
    struct TimerEntry {
        std::chrono::milliseconds Interval{0};
        bool SingleShot = false;
        bool Active = false;
        Clock::time_point Due{};
        // Shared, so a timer destroyed by its own call lives until that call returns.
        std::shared_ptr<std::function<void()>> Fn;
    };
    // Shared with the timer handles, so a handle that outlives its loop does nothing.
    struct Timers {
        std::mutex Mutex;
        std::map<uint64_t, TimerEntry> Entries;
        uint64_t NextId = 1;
        bool LoopGone = false;
    };

    int RunItems();
    int FireDueTimers();
    // The next time a timer is due; max() when none is active.
    Clock::time_point NextDue();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> items_;
    std::shared_ptr<Timers> timers_;
};

}  // namespace platform
