// The core's main-thread loop: its timers and its waits, which the upload run uses without a
// window toolkit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/MainThread.h"

using namespace std::chrono_literals;

namespace {

struct TimerCase {
    const char* name;
    bool singleShot;
    int wanted;    // calls the wait is for
    int expected;  // calls seen when the wait ends
};

class EventLoopTimer : public ::testing::TestWithParam<TimerCase> {};

// A repeating timer calls until it is stopped; a single-shot one calls once per start. The wait
// ends on its calls, which come while RunUntil sleeps.
TEST_P(EventLoopTimer, CallsWhileTheLoopWaits) {
    const TimerCase& c = GetParam();
    platform::EventLoop loop;
    int calls = 0;
    auto timer = loop.MakeTimer("t", 5ms, c.singleShot, [&] { ++calls; });
    EXPECT_FALSE(timer->Active());
    timer->Start();
    EXPECT_TRUE(timer->Active());
    const bool reached =
        loop.RunUntil([&] { return calls >= c.wanted; }, c.singleShot ? 200ms : 30s);
    EXPECT_EQ(reached, c.wanted <= c.expected);
    EXPECT_EQ(calls, c.expected);
    EXPECT_EQ(timer->Active(), !c.singleShot);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventLoopTimer,
                         ::testing::Values(TimerCase{"repeating", false, 3, 3},
                                           TimerCase{"singleShot", true, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A timer that stops or destroys itself (or another) in its call is not called again, and the
// loop does not touch what is gone.
TEST(EventLoop, TimerEndedInItsOwnCallIsNotCalledAgain) {
    platform::EventLoop loop;
    int first = 0, second = 0;
    std::unique_ptr<platform::MainTimer> other;
    std::unique_ptr<platform::MainTimer> self;
    self = loop.MakeTimer("self", 1ms, false, [&] {
        ++first;
        self.reset();
        other.reset();
    });
    other = loop.MakeTimer("other", 1ms, false, [&] { ++second; });
    self->Start();
    other->Start();
    EXPECT_TRUE(loop.RunUntil([&] { return !self; }, 30s));
    loop.RunUntil([] { return false; }, 20ms);
    EXPECT_EQ(first, 1);
    EXPECT_LE(second, 1);
}

// A worker's post wakes a loop that waits with no timer due; a handle that outlives its loop
// does nothing.
TEST(EventLoop, PostWakesTheWaitAndHandlesOutliveTheLoop) {
    std::unique_ptr<platform::MainTimer> late;
    {
        platform::EventLoop loop;
        std::atomic<bool> ran{false};
        late = loop.MakeTimer("late", 1h, false, [] {});
        late->Start();
        std::thread worker([&] { loop.Post([&] { ran = true; }); });
        EXPECT_TRUE(loop.RunUntil([&] { return ran.load(); }, 30s));
        worker.join();
    }
    late->Start();
    EXPECT_FALSE(late->Active());
    late->Stop();
}

}  // namespace
