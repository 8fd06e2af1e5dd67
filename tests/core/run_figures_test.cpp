// The status line's figures of a real run against a server that reads slowly, sampled every
// second as the window and the progress line show them: the bytes are what the server has, the
// rate is what it takes, and the time left holds while the rate does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "RunTestUtil.h"
#include "TestSupport.h"
#include "config/HvIni.h"
#include "engine/FTP_Thread.h"
#include "platform/Application.h"
#include "platform/MainThread.h"
#include "platform/MessageBoxes.h"
#include "run/UploadRun.h"

using namespace std::chrono_literals;
using testsupport::FtpServer;
using testsupport::FtpServerOptions;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr int kReadLimit = 256 * 1024;  // bytes per second the server reads
constexpr int kRcvBuf = 64 * 1024;
// Linux doubles the SO_RCVBUF asked for; what the server has acknowledged and not yet read
// fits in that.
constexpr int64_t kServerBuffer = 2 * kRcvBuf;
constexpr int64_t kFileSize = 12 * kReadLimit;  // about twelve seconds

struct Quiet final : TRunListener {
    void LogLineAdded(const std::string&) override {}
    void Summary(const std::string&) override {}
    void RunFinished() override {}
    void RunStopped() override {}
    void ProgressStep() override {}
    void BusyChanged(bool) override {}
};

std::string WriteConfig(const fs::path& folder, const std::string& source,
                        const std::string& host) {
    const fs::path name = folder / "run.ini";
    std::ofstream out(name, std::ios::trunc);
    out << "[Directories]\nSrc_CfgDir_=" << source << "/\n[Options]\nIsNotTreatSubfolders=0\n"
        << "IsNotKeepStructure=0\nIsLogCompletedFiles=1\nTreadNum=1\nAttemptsNum=1\n[Server]\n"
        << "Host=" << host << "\nTopDir=/up\nUser=user\nPassword=" << EncodePassword("secret")
        << "\n";
    return name.string();
}

struct Sample {
    double at;       // seconds since the start
    int64_t server;  // bytes in the server's file
    TTransferMeter::Figures f;
};

class RunFigures : public runtest::RunFixture<> {
protected:
    Quiet view;
};

TEST_F(RunFigures, FollowWhatTheServerHas) {
    FtpServerOptions opts;
    opts.readLimit = kReadLimit;
    opts.steadyRead = true;
    opts.rcvBuf = kRcvBuf;
    FtpServer server(opts);
    WriteFile(src.Path() / "big.bin", std::string(static_cast<size_t>(kFileSize), 'b'));
    const fs::path arrived = server.Root() / "up" / "big.bin";

    TUploadRun run(loop, view);
    run.SetCommandLineConfig(WriteConfig(cfg.Path(), src.Str(), server.HostPort()));
    run.OpenSettings();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.StartUpload());

    std::vector<Sample> samples;
    double endedAt = 0;
    // One sample a second, as the status line refreshes at least that often.
    while (run.Busy) {
        if (loop.RunUntil([&] { return !run.Busy; }, 1s)) {
            endedAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            break;
        }
        std::error_code ec;
        const auto size = fs::file_size(arrived, ec);
        Sample s;
        s.f = run.MeterNow();
        s.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        s.server = ec ? 0 : static_cast<int64_t>(size);
        samples.push_back(s);
        ASSERT_LT(s.at, 120) << "the run does not end";
    }
    ASSERT_TRUE(run.RunComplete());
    ASSERT_EQ(fs::file_size(arrived), static_cast<uintmax_t>(kFileSize));
    ASSERT_GE(samples.size(), 6u) << "the server read faster than it was told to";

    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        SCOPED_TRACE(testing::Message() << "at " << s.at << " s: " << MeterText(s.f, " ")
                                        << "; the server has " << s.server);
        // The bytes done are the server's, give or take its receive buffer.
        EXPECT_LE(std::abs(s.f.BytesDone - s.server), s.server / 10 + kServerBuffer);
        if (s.f.BytesDone < kFileSize) {
            // Data moves all the time: a rate is known and is never 0, so is the time left.
            if (s.at >= TTransferMeter::kRateWarmUp.count() + 0.5) {
                EXPECT_GT(s.f.Rate, 0);
                EXPECT_GT(s.f.SecondsLeft, 0);
            }
        }
        // Over the rate's full window, the rate is what the server took in that time.
        const double window = TTransferMeter::kRateWindow.count();
        for (size_t j = 0; j < i; ++j) {
            const Sample& back = samples[j];
            if (std::abs((s.at - back.at) - window) > 0.5 || s.f.BytesDone >= kFileSize)
                continue;
            const double took = static_cast<double>(s.server - back.server) / (s.at - back.at);
            EXPECT_LE(std::abs(s.f.Rate - took),
                      took / 10 + static_cast<double>(kServerBuffer) / (s.at - back.at))
                << "the server took " << took << " B/s over the last " << (s.at - back.at) << " s";
        }
        // Once the window is full and the rate steady, the time left tells the end: within a
        // fifth, and the second the line can show.
        if (s.at >= window + 1 && s.f.SecondsLeft > 0) {
            const double left = endedAt - s.at;
            EXPECT_LE(std::abs(static_cast<double>(s.f.SecondsLeft) - left), left / 5 + 1)
                << "the run ended " << left << " s later";
        }
        // From one second to the next the time left goes down by that second, give or take a
        // fifth and the second the line shows.
        if (i > 0 && samples[i - 1].at >= window + 1 && s.f.SecondsLeft > 0) {
            const Sample& before = samples[i - 1];
            const double expected = static_cast<double>(before.f.SecondsLeft) - (s.at - before.at);
            EXPECT_LE(std::abs(static_cast<double>(s.f.SecondsLeft) - expected), expected / 5 + 1)
                << "a second before: " << MeterText(before.f, " ");
        }
    }
}

}  // namespace
