#include "platform/MainThread.h"

#include <vector>

namespace platform {

class EventLoop::Timer final : public MainTimer {
public:
    Timer(std::shared_ptr<Timers> timers, uint64_t id) : timers_(std::move(timers)), id_(id) {}
    ~Timer() override {
        std::lock_guard lock(timers_->Mutex);
        timers_->Entries.erase(id_);
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void Start() override {
        std::lock_guard lock(timers_->Mutex);
        if (auto it = timers_->Entries.find(id_); it != timers_->Entries.end()) {
            it->second.Active = !timers_->LoopGone;
            it->second.Due = Clock::now() + it->second.Interval;
        }
    }
    void Stop() override {
        std::lock_guard lock(timers_->Mutex);
        if (auto it = timers_->Entries.find(id_); it != timers_->Entries.end())
            it->second.Active = false;
    }
    bool Active() const override {
        std::lock_guard lock(timers_->Mutex);
        const auto it = timers_->Entries.find(id_);
        return it != timers_->Entries.end() && it->second.Active;
    }
    std::chrono::milliseconds Interval() const override {
        std::lock_guard lock(timers_->Mutex);
        const auto it = timers_->Entries.find(id_);
        return it != timers_->Entries.end() ? it->second.Interval : std::chrono::milliseconds(0);
    }

private:
    std::shared_ptr<Timers> timers_;
    uint64_t id_;
};

EventLoop::EventLoop() : timers_(std::make_shared<Timers>()) {}

EventLoop::~EventLoop() {
    std::lock_guard lock(timers_->Mutex);
    timers_->LoopGone = true;
    for (auto& [id, entry] : timers_->Entries)
        entry.Active = false;
}

void EventLoop::Post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

std::unique_ptr<MainTimer> EventLoop::MakeTimer(const char* /*name*/,
                                                std::chrono::milliseconds interval, bool singleShot,
                                                std::function<void()> fn) {
    std::lock_guard lock(timers_->Mutex);
    const uint64_t id = timers_->NextId++;
    TimerEntry entry;
    entry.Interval = interval;
    entry.SingleShot = singleShot;
    entry.Fn = std::make_shared<std::function<void()>>(std::move(fn));
    timers_->Entries.emplace(id, std::move(entry));
    return std::make_unique<Timer>(timers_, id);
}

int EventLoop::RunItems() {
    int ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty())
                return ran;
            fn = std::move(items_.front());
            items_.pop_front();
        }
        fn();
        ++ran;
    }
}

int EventLoop::FireDueTimers() {
    // Taken first, then called one by one: a call may start, stop or destroy any timer.
    std::vector<uint64_t> due;
    {
        const auto now = Clock::now();
        std::lock_guard lock(timers_->Mutex);
        for (const auto& [id, entry] : timers_->Entries)
            if (entry.Active && entry.Due <= now)
                due.push_back(id);
    }
    int ran = 0;
    for (const uint64_t id : due) {
        std::shared_ptr<std::function<void()>> fn;
        {
            std::lock_guard lock(timers_->Mutex);
            const auto it = timers_->Entries.find(id);
            if (it == timers_->Entries.end() || !it->second.Active || it->second.Due > Clock::now())
                continue;
            TimerEntry& entry = it->second;
            if (entry.SingleShot)
                entry.Active = false;
            else
                entry.Due = Clock::now() + entry.Interval;
            fn = entry.Fn;
        }
        (*fn)();
        ++ran;
    }
    return ran;
}

int EventLoop::ProcessPending() {
    int ran = RunItems();
    ran += FireDueTimers();
    // Items the timers posted.
    ran += RunItems();
    return ran;
}

EventLoop::Clock::time_point EventLoop::NextDue() {
    auto next = Clock::time_point::max();
    std::lock_guard lock(timers_->Mutex);
    for (const auto& [id, entry] : timers_->Entries)
        if (entry.Active && entry.Due < next)
            next = entry.Due;
    return next;
}

bool EventLoop::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        ProcessPending();
        if (pred())
            return true;
        const auto wake = std::min(deadline, NextDue());
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, wake, [this] { return !items_.empty(); }) &&
            Clock::now() >= deadline) {
            lock.unlock();
            ProcessPending();
            return pred();
        }
    }
}

}  // namespace platform
