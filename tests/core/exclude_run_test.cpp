// Choosing files end to end: a run against a real FTP server on loopback stores exactly the
// files the patterns and the dot-file choice leave in, and its summary counts the rest; the
// walk does not enter an excluded folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "RunTestUtil.h"
#include "TestSupport.h"
#include "config/HvIni.h"
#include "engine/FTP_Thread.h"
#include "folders/ExcludePatterns.h"
#include "folders/HvDir.h"
#include "platform/Application.h"
#include "platform/MainThread.h"
#include "platform/MessageBoxes.h"
#include "run/UploadRun.h"

using namespace std::chrono_literals;
using testsupport::FtpServer;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPatterns = "*.tmp;build/;/top-only.txt;**/cache/";

// Every file of the tree; the patterns above leave out six entries, four names begin with ".".
void MakeTree(const fs::path& root) {
    for (const char* f :
         {"keep.txt", "a.tmp", "top-only.txt", "sub/b.txt", "sub/c.tmp", "sub/top-only.txt",
          "build/x.o", "build/deep/y.o", "sub/build/z.o", "deep/d.txt", "deep/er/cache/c1",
          "deep/er/cache/inner/c2", ".env", ".x.tmp", ".git/config", "sub/.hidden"})
        WriteFile(root / f, f);
}

std::set<std::string> FilesUnder(const fs::path& root) {
    std::set<std::string> files;
    if (!fs::exists(root))
        return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files.insert(fs::relative(e.path(), root).generic_string());
    return files;
}

struct Recorder final : TRunListener {
    std::vector<std::string> summaries;
    void Summary(const std::string& text) override { summaries.push_back(text); }
};

struct DotCase {
    const char* label;
    bool dotFiles;
    std::set<std::string> stored;
    int patternLeftOut;
    int dotLeftOut;
};

void PrintTo(const DotCase& c, std::ostream* os) {
    *os << c.label;
}

const std::set<std::string> kPlain = {"keep.txt", "sub/b.txt", "sub/top-only.txt", "deep/d.txt"};

std::set<std::string> PlainAnd(std::initializer_list<const char*> more) {
    std::set<std::string> s = kPlain;
    s.insert(more.begin(), more.end());
    return s;
}

class ExcludeRun : public runtest::RunFixture<::testing::TestWithParam<DotCase>> {
protected:
    Recorder view;
};

TEST_P(ExcludeRun, StoresWhatThePatternsAndTheDotChoiceLeaveIn) {
    const DotCase& c = GetParam();
    FtpServer server;
    MakeTree(src.Path());
    const fs::path config = cfg.Path() / "run.ini";
    {
        std::ofstream out(config);
        out << "[Directories]\nSrc_CfgDir_=" << src.Str() << "/\n[Options]\nTreadNum=3\n"
            << "AttemptsNum=1\nExclude=" << kPatterns << "\nUploadDotFiles=" << (c.dotFiles ? 1 : 0)
            << "\n[Server]\nHost=" << server.HostPort()
            << "\nTopDir=/up\nUser=user\nPassword=" << EncodePassword("secret") << "\n";
    }
    TUploadRun run(loop, view);
    run.SetCommandLineConfig(config.string());
    run.OpenSettings();
    ASSERT_EQ(run.EndCause, TRunEnd::None);
    ASSERT_TRUE(run.StartUpload());
    ASSERT_TRUE(loop.RunUntil([&] { return !run.Busy; }, 60s));

    EXPECT_EQ(FilesUnder(server.Root() / "up"), c.stored);
    // The count saw the same files; what was left out is no failure.
    EXPECT_EQ(run.FileCount, static_cast<int32_t>(c.stored.size()));
    EXPECT_EQ(run.UploadedCount, static_cast<int32_t>(c.stored.size()));
    EXPECT_TRUE(run.RunComplete());
    EXPECT_EQ(run.EndCause, TRunEnd::None);
    ASSERT_EQ(view.summaries.size(), 1u);
    const std::string& summary = view.summaries[0];
    const std::string patternLine = std::to_string(c.patternLeftOut) +
                                    " files and folders were left out by the exclusion patterns.";
    EXPECT_NE(summary.find("\r\n" + patternLine + "\r\n"), std::string::npos) << summary;
    const std::string dotLine =
        " files and folders whose names begin with \".\" were not uploaded.";
    if (c.dotLeftOut > 0)
        EXPECT_NE(summary.find(std::to_string(c.dotLeftOut) + dotLine + "\r\n" + patternLine),
                  std::string::npos)
            << summary;
    else
        EXPECT_EQ(summary.find(dotLine), std::string::npos) << summary;
    // The log has it as well.
    EXPECT_NE(std::find(run.LogLines().begin(), run.LogLines().end(), patternLine),
              run.LogLines().end());
    EXPECT_TRUE(boxes.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(DotFiles, ExcludeRun,
                         ::testing::Values(
                             // A dot name is left out for its dot before any pattern is asked.
                             DotCase{"Off", false, kPlain, 6, 4},
                             DotCase{"On", true, PlainAnd({".env", ".git/config", "sub/.hidden"}),
                                     7, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ExcludeWalk, LeavesExcludedFoldersUnentered) {
    TempDir root;
    MakeTree(root.Path());
    const TExcludePatterns patterns(kPatterns);
    TWalkReport report;
    report.StartDir = root.Str();
    report.Exclude = &patterns;
    std::set<std::string> entered, leftOut, files;
    report.FolderEntered = [&](const std::string& p) {
        entered.insert(fs::relative(p, root.Path()).generic_string());
    };
    report.PatternLeftOut = [&](const std::string& p) {
        leftOut.insert(fs::relative(p, root.Path()).generic_string());
    };
    report.DotNameLeftOut = [](const std::string&) {};
    const std::string saved = fs::current_path();
    ASSERT_EQ(::chdir(root.Str().c_str()), 0);
    WalkTree(
        "*.*", false,
        [&](const TSearchRec& rec, const std::string& dir) {
            files.insert(
                (fs::path(dir) / rec.Name).lexically_relative(root.Path()).generic_string());
            return true;
        },
        true, &report);
    ASSERT_EQ(::chdir(saved.c_str()), 0);
    EXPECT_EQ(files, kPlain);
    EXPECT_EQ(leftOut, (std::set<std::string>{"a.tmp", "top-only.txt", "sub/c.tmp", "build",
                                              "sub/build", "deep/er/cache"}));
    EXPECT_EQ(entered, (std::set<std::string>{"sub", "deep", "deep/er"}));
}

}  // namespace
