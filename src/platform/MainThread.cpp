#include "platform/MainThread.h"

namespace platform {

void EventLoop::Post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

int EventLoop::ProcessPending() {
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

bool EventLoop::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ProcessPending();
        if (pred())
            return true;
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [this] { return !items_.empty(); })) {
            lock.unlock();
            ProcessPending();
            return pred();
        }
    }
}

}  // namespace platform
