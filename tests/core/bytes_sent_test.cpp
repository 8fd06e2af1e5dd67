// The FTP client tells how many bytes a store has sent while it sends, a few times a second and
// not per buffer, and in all exactly the file's size: plain and over TLS, small and slow files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "StoreTarget.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using platform::FtpClient;
using testsupport::TempDir;

namespace {

struct SentCase {
    const char* name;
    bool tls;
    int64_t size;
    int rate;      // bytes per second the server reads; 0: no limit
    int minCalls;  // the slow ones report while they send
};

void PrintTo(const SentCase& c, std::ostream* os) {
    *os << c.name;
}

class BytesSent : public testing::TestWithParam<SentCase> {};

TEST_P(BytesSent, ReportedWhileSending) {
    const SentCase& c = GetParam();
    FtpClient client;
    storetest::StoreTarget target;
    if (std::string why; !target.Start(c.tls, c.rate, client, why)) {
        if (testsupport::InCi())
            FAIL() << "vsftpd cannot run: " << why;
        GTEST_SKIP() << "vsftpd cannot run: " << why;
    }
    const fs::path& landed = target.Landed();
    TempDir local;
    const fs::path file = local.Path() / "f.bin";
    testsupport::WriteFile(file, std::string(static_cast<size_t>(c.size), 'x'));

    const auto caller = std::this_thread::get_id();
    std::vector<std::pair<std::chrono::steady_clock::time_point, uint64_t>> calls;
    client.OnBytesSent = [&](uint64_t n) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        calls.emplace_back(std::chrono::steady_clock::now(), n);
    };
    client.Connect();
    if (c.tls)
        client.ChangeDir("upload");
    const auto start = std::chrono::steady_clock::now();
    client.Store(file.string(), "f.bin");
    const auto took = std::chrono::steady_clock::now() - start;
    client.Disconnect();

    uint64_t sum = 0;
    for (const auto& call : calls) {
        EXPECT_GT(call.second, 0u);
        sum += call.second;
    }
    EXPECT_EQ(sum, static_cast<uint64_t>(c.size));
    EXPECT_GE(static_cast<int>(calls.size()), c.minCalls);
    // The slow ones report long before the store ends, not only at its end.
    if (c.rate > 0 && !calls.empty()) {
        EXPECT_LT(calls.front().first - start, took / 2);
    }
    // Throttled: no more calls than report periods the store lasted, and the last one.
    const auto periods = took / std::chrono::milliseconds(FtpClient::kSentReportMs);
    EXPECT_LE(static_cast<int64_t>(calls.size()), periods + 2);
    EXPECT_EQ(fs::file_size(landed), static_cast<uintmax_t>(c.size));
}

INSTANTIATE_TEST_SUITE_P(Store, BytesSent,
                         testing::Values(SentCase{"small plain", false, 1000, 0, 1},
                                         SentCase{"empty plain", false, 0, 0, 0},
                                         SentCase{"large plain", false, 64 << 20, 0, 1},
                                         SentCase{"slow plain", false, 48 << 20, 12 << 20, 2},
                                         SentCase{"slow tls", true, 48 << 20, 12 << 20, 2}),
                         [](const testing::TestParamInfo<SentCase>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (ch == ' ')
                                     ch = '_';
                             return n;
                         });

}  // namespace
