// A run with a bandwidth limit against a real FTP server: sampled while the files arrive, the
// server never holds more than the limit times the time since the start plus one bucket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "TestSupport.h"
#include "config/HvIni.h"
#include "engine/FTP_RateLimit.h"
#include "engine/FTP_Thread.h"
#include "platform/Application.h"
#include "platform/MainThread.h"
#include "platform/MessageBoxes.h"
#include "run/UploadRun.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// What the server holds under root, in bytes; files that go away while counted count as none.
uint64_t BytesUnder(const fs::path& root) {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeEc;
        if (it->is_regular_file(sizeEc)) {
            const uintmax_t size = it->file_size(sizeEc);
            if (!sizeEc)
                total += size;
        }
    }
    return total;
}

struct Quiet final : TRunListener {};

TEST(RateLimitRun, ServerNeverHoldsMoreThanTheLimitAllows) {
    ASSERT_EQ(::chdir("/"), 0);
    platform::TerminateFlag() = false;
    platform::RecordingBoxes boxes;
    platform::SetBoxes(&boxes);
    platform::EventLoop loop;
    Quiet view;
    TempDir src, cfg;
    testsupport::FtpServer server;

    constexpr int kLimitKiB = 128;
    constexpr uint64_t kRate = uint64_t{kLimitKiB} * 1024;
    // Three files sent side by side, three bucketfuls each: well past the first bucket.
    std::string content(96 << 10, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        testsupport::WriteFile(src.Path() / name, content);
    const fs::path ini = cfg.Path() / "run.ini";
    {
        std::ofstream out(ini, std::ios::trunc);
        out << "[Directories]\nSrc_CfgDir_=" << src.Str() << "/\n[Options]\nTreadNum=3\n"
            << "AttemptsNum=1\nRateLimit=" << kLimitKiB << "\n[Server]\nHost=" << server.HostPort()
            << "\nTopDir=/up\nUser=user\nPassword=" << EncodePassword("secret") << "\nPassive=1\n";
    }

    TUploadRun run(loop, view);
    run.SetCommandLineConfig(ini.string());
    run.OpenSettings();
    ASSERT_EQ(run.EndCause, TRunEnd::None);
    ASSERT_EQ(run.Fields().RateLimit, kLimitKiB);

    // Taken before the run makes its bucket: a later start would only tighten the bound.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> worst{0};  // the most by which a sample exceeded the bound
    std::atomic<int> samples{0};
    std::jthread sampler([&] {
        while (!done) {
            const uint64_t held = BytesUnder(server.Root());
            // Read after the sample: its moment is no later than this.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            const uint64_t bound = kRate * static_cast<uint64_t>(ns) / 1'000'000'000 +
                                   TFTP_RateLimit(kRate, {}).Capacity();
            if (held > bound && held - bound > worst)
                worst = held - bound;
            if (held > 0 && held < 3 * content.size())
                ++samples;
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_TRUE(run.StartUpload());
    ASSERT_TRUE(loop.RunUntil([&] { return !run.Busy; }, 60s));
    done = true;
    sampler.join();

    EXPECT_EQ(worst.load(), 0u) << "bytes over the bound";
    // The files arrived while the sampler looked, not all at once.
    EXPECT_GT(samples.load(), 0);
    EXPECT_EQ(run.UploadedCount, 3);
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        EXPECT_EQ(testsupport::ReadFile(server.Root() / "up" / name), content) << name;

    testsupport::WaitFor(
        [&] {
            loop.ProcessPending();
            return TFTransfer_Thread::LiveWorkers() == 0;
        },
        30s);
    platform::SetBoxes(nullptr);
}

}  // namespace
