// The run's token bucket: what it grants at which moment, with the moments passed in, and that
// senders sharing it are never granted more than rate x t plus one bucket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/FTP_RateLimit.h"

namespace {

using Clock = TFTP_RateLimit::Clock;
using std::chrono::milliseconds;

struct Take {
    int ms;  // since the bucket was made
    size_t wanted;
    size_t got;
};

struct BucketCase {
    const char* name;
    uint64_t rate;  // bytes per second
    std::vector<Take> takes;
};

void PrintTo(const BucketCase& c, std::ostream* os) {
    *os << c.name;
}

class BucketTable : public testing::TestWithParam<BucketCase> {};

TEST_P(BucketTable, GrantsWhatTheRateHasBroughtInAndNoMore) {
    const BucketCase& c = GetParam();
    const Clock::time_point start{};
    TFTP_RateLimit bucket(c.rate, start);
    uint64_t granted = 0;
    for (const Take& t : c.takes) {
        const Clock::time_point now = start + milliseconds(t.ms);
        EXPECT_EQ(bucket.TryTake(t.wanted, now), t.got) << "at " << t.ms << " ms";
        granted += t.got;
        EXPECT_LE(granted, bucket.Capacity() + c.rate * static_cast<uint64_t>(t.ms) / 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Times, BucketTable,
    testing::Values(
        // 4000 B/s: a bucket of 1000 bytes, 4 bytes a millisecond.
        BucketCase{"starts full", 4000, {{0, 600, 600}, {0, 600, 400}, {0, 1, 0}}},
        BucketCase{"refills at the rate", 4000, {{0, 1000, 1000}, {1, 100, 4}, {100, 1000, 396}}},
        BucketCase{"holds no more than a bucket",
                   4000,
                   {{0, 1000, 1000}, {5000, 5000, 1000}, {5000, 1, 0}}},
        BucketCase{"a clock that goes back adds nothing",
                   4000,
                   {{100, 1000, 1000}, {50, 10, 0}, {101, 10, 4}}},
        // Fractions of a byte add up instead of being lost: 3 B/s, a bucket of its floor.
        BucketCase{"slow rates keep their fractions",
                   3,
                   {{0, 10, 1}, {100, 1, 0}, {300, 1, 0}, {334, 1, 1}, {667, 1, 0}, {668, 1, 1}}},
        // The largest setting, 10 000 000 KiB/s, neither overflows nor stalls.
        BucketCase{"the largest rate",
                   10'000'000ull * 1024,
                   {{0, 1ull << 40, 2'560'000'000ull},
                    {1, 1ull << 40, 10'240'000},
                    {2000, 1ull << 40, 2'560'000'000ull}}}),
    [](const testing::TestParamInfo<BucketCase>& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ')
                ch = '_';
        return n;
    });

TEST(RateLimit, WaitForSaysWhenTheTokensAreThere) {
    const Clock::time_point start{};
    TFTP_RateLimit bucket(4000, start);
    ASSERT_EQ(bucket.TryTake(1000, start), 1000u);
    const Clock::duration wait = bucket.WaitFor(400, start);
    EXPECT_GE(wait, milliseconds(100));
    EXPECT_EQ(bucket.TryTake(400, start + wait), 400u);
    // Never more than a bucket is waited for.
    EXPECT_LE(bucket.WaitFor(1 << 20, start + wait), milliseconds(250) + Clock::duration(1));
}

// Senders in threads sharing one bucket, each asking for more than a bucket at a time: by any
// moment, no more than rate x t plus one bucket was granted.
TEST(RateLimit, SharedSendersStayUnderTheBound) {
    constexpr uint64_t kRate = 2 << 20;  // 2 MiB/s
    const Clock::time_point start = Clock::now();
    TFTP_RateLimit bucket(kRate, start);
    std::atomic<uint64_t> granted{0};
    std::atomic<bool> over{false};
    std::vector<std::jthread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&] {
            for (int k = 0; k < 40; ++k) {
                const size_t got = bucket.Acquire(256 << 10);
                EXPECT_GE(got, 1u);
                const uint64_t total = granted.fetch_add(got) + got;
                // Read after the grant: the moment can only be later than the grant's.
                const auto ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
                        .count();
                if (total > bucket.Capacity() + kRate * static_cast<uint64_t>(ns) / 1'000'000'000)
                    over = true;
            }
        });
    senders.clear();
    EXPECT_FALSE(over);
    EXPECT_GT(granted.load(), 0u);
}

}  // namespace
