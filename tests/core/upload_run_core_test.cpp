// The upload run alone, without a window toolkit: on platform::EventLoop, against a real FTP
// server on loopback, with a listener that records what a window would show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

struct Recorder final : TRunListener {
    std::vector<std::string> lines;
    std::vector<std::string> summaries;
    std::vector<bool> busy;
    int finished = 0;
    int stopped = 0;
    int progress = 0;

    void LogLineAdded(const std::string& line) override { lines.push_back(line); }
    void Summary(const std::string& text) override { summaries.push_back(text); }
    void RunFinished() override { ++finished; }
    void RunStopped() override { ++stopped; }
    void ProgressStep() override { ++progress; }
    void BusyChanged(bool b) override { busy.push_back(b); }
};

// Writes a settings file as the window saves one and returns its name.
std::string WriteConfig(const fs::path& folder, const std::string& source, const std::string& host,
                        int threads) {
    const fs::path name = folder / "run.ini";
    std::ofstream out(name, std::ios::trunc);
    out << "[Directories]\nSrc_CfgDir_=" << source << "/\n[Options]\nIsNotTreatSubfolders=0\n"
        << "IsNotKeepStructure=0\nIsLogCompletedFiles=1\nTreadNum=" << threads
        << "\nAttemptsNum=1\n[Server]\nHost=" << host
        << "\nTopDir=/up\nUser=user\nPassword=" << EncodePassword("secret") << "\n";
    return name.string();
}

class UploadRunCore : public runtest::RunFixture<> {
protected:
    Recorder view;
};

TEST_F(UploadRunCore, UploadsATreeThatReadsBack) {
    FtpServer server;
    WriteFile(src.Path() / "a.txt", "top");
    WriteFile(src.Path() / "sub" / "b.txt", "bee");
    WriteFile(src.Path() / "sub" / "deep" / "c.txt", "sea");
    TUploadRun run(loop, view);
    run.SetCommandLineConfig(WriteConfig(cfg.Path(), src.Str(), server.HostPort(), 2));
    run.OpenSettings();
    ASSERT_EQ(run.EndCause, TRunEnd::None);

    ASSERT_TRUE(run.StartUpload());
    ASSERT_TRUE(loop.RunUntil([&] { return !run.Busy; }, 60s));

    EXPECT_EQ(ReadFile(server.Root() / "up" / "a.txt"), "top");
    EXPECT_EQ(ReadFile(server.Root() / "up" / "sub" / "b.txt"), "bee");
    EXPECT_EQ(ReadFile(server.Root() / "up" / "sub" / "deep" / "c.txt"), "sea");
    EXPECT_TRUE(run.RunComplete());
    EXPECT_EQ(run.UploadedCount, 3);
    EXPECT_EQ(view.progress, 3);
    EXPECT_EQ(view.finished, 1);
    // The summary comes through its own call, not as a box; the log has it after that.
    ASSERT_EQ(view.summaries.size(), 1u);
    EXPECT_EQ(view.summaries[0].rfind("Uploading of 3 files finished.\r\n"
                                      "3 files were uploaded without mistakes.\r\n0 files failed.",
                                      0),
              0u)
        << view.summaries[0];
    EXPECT_TRUE(boxes.shown.empty());
    ASSERT_FALSE(view.lines.empty());
    EXPECT_EQ(view.lines.front(),
              "=== Upload to \"" + server.HostPort() + "\" started. 3 files have 9 size");
    EXPECT_EQ(view.lines.back(), std::string(51, '='));
    EXPECT_EQ(view.lines, run.LogLines());
    EXPECT_EQ(view.busy, (std::vector<bool>{true, false}));
    EXPECT_FALSE(run.DispatchTimer().Active());
    EXPECT_EQ(run.DispatchTimer().Interval(), TUploadRun::kDispatchInterval);
}

TEST_F(UploadRunCore, StopMidRunStartsNothingMore) {
    FtpServerOptions opts;
    // Each file takes a while on its data connection, so the run is still on when it stops.
    opts.readLimit = 20000;
    FtpServer server(opts);
    constexpr int kFiles = 12;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), std::string(20000, 'x'));
    TUploadRun run(loop, view);
    run.SetCommandLineConfig(WriteConfig(cfg.Path(), src.Str(), server.HostPort(), 2));
    run.OpenSettings();

    ASSERT_TRUE(run.StartUpload());
    ASSERT_TRUE(run.DispatchTimer().Active());
    ASSERT_TRUE(loop.RunUntil([&] { return run.UploadedCount >= 1 || !run.Busy; }, 60s));
    ASSERT_TRUE(run.Busy) << "the run ended before it could be stopped";
    run.Stop();

    EXPECT_FALSE(run.Busy);
    EXPECT_TRUE(run.Stopped);
    EXPECT_FALSE(run.DispatchTimer().Active());
    EXPECT_EQ(view.stopped, 1);
    ASSERT_TRUE(loop.RunUntil([&] { return run.Queue->RunCount == 0; }, 10s));
    const int done = run.UploadedCount;
    // What the workers' ends posted, and a late tick, start none again.
    run.DispatchTick();
    loop.ProcessPending();
    EXPECT_EQ(run.Queue->RunCount, 0);
    EXPECT_EQ(run.UploadedCount, done);
    EXPECT_LT(done, kFiles);
    EXPECT_TRUE(view.summaries.empty());
    EXPECT_EQ(view.finished, 0);
    EXPECT_TRUE(boxes.shown.empty());
}

// The window's settings fields are gone without a window: the run takes the file's values,
// kept in the spinners' ranges.
TEST_F(UploadRunCore, WithoutAWindowTheFileSettingsAreTheFields) {
    TUploadRun run(loop, view);
    run.SetCommandLineConfig(WriteConfig(cfg.Path(), src.Str(), "h", 500));
    run.OpenSettings();
    EXPECT_EQ(run.Fields().TreadNum, TUploadRun::kMaxThreads);
    EXPECT_EQ(run.Fields().Host, "h");
    EXPECT_EQ(run.Fields().SourceText, src.Str() + "/");
    EXPECT_TRUE(run.SourceFolderExists());
}

}  // namespace
