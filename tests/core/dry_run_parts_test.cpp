// The parts of a dry run below the program: its option, and the journal read without its lock
// (real SQLite files in temp folders).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "engine/FTP_Journal.h"
#include "run/JobOptions.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using TStatus = TJournal::TOpenStatus;

namespace {

struct ArgsCase {
    std::vector<std::string> Args;
    int Exit;
    bool DryRun;
};

class DryRunOption : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(DryRunOption, IsReadAnywhereAndTakesNoValue) {
    const ArgsCase& c = GetParam();
    const TJobArgsResult r = ParseJobArgs(c.Args);
    EXPECT_EQ(r.Exit, c.Exit) << r.Error;
    EXPECT_EQ(r.Args.DryRun, c.DryRun);
    // Not a setting: a CONFIG alone with it is still a plain configuration run.
    if (r.Exit == 0 && r.Args.Url == std::nullopt && r.Args.Source.empty()) {
        EXPECT_FALSE(r.Args.HasJobOptions());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DryRunOption,
    ::testing::Values(ArgsCase{{"--upload", "site.ini"}, 0, false},
                      ArgsCase{{"--upload", "site.ini", "--dry-run"}, 0, true},
                      ArgsCase{{"-n", "--upload", "site.ini"}, 0, true},
                      ArgsCase{{"--upload", "-n", "--source", "/tmp", "ftp://h/up"}, 0, true},
                      ArgsCase{{"--upload", "site.ini", "--dry-run=yes"}, 2, false},
                      ArgsCase{{"--upload", "site.ini", "-n=1"}, 2, false}));

TJournalTarget Target(const std::string& top = "/pub") {
    TJournalTarget t;
    t.Host = "ftp.example.com";
    t.User = "user";
    t.TopFolder = top;
    return t;
}

TJournalRow Row(int64_t size) {
    TJournalRow row;
    row.LocalPath = "/home/me/site/index.html";
    row.Local.Size = size;
    row.Local.MtimeNs = 1'700'000'000'000'000'000;
    row.Local.Inode = 77;
    row.ServerSize = size;
    row.ServerTime = 1'700'000'000;
    return row;
}

// The journal as a run leaves it: one row in /pub/docs and a clock fact.
void WriteJournal(const TempDir& dir) {
    TJournal::TOpenResult result;
    auto journal = TJournal::Open(Target(), dir.Str(), result);
    ASSERT_EQ(result.Status, TStatus::Opened);
    journal->Record("/pub/docs/", "index.html", Row(10));
    journal->SetClockOffset(3);
    journal->Close();
}

TEST(JournalForReading, ReadsRowsWhileARunHoldsTheLockAndWritesNothing) {
    TempDir dir;
    WriteJournal(dir);
    // A run of the target holds the lock meanwhile.
    TJournal::TOpenResult held;
    auto run = TJournal::Open(Target(), dir.Str(), held);
    ASSERT_EQ(held.Status, TStatus::Opened);
    run->Flush();
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& e : fs::directory_iterator(dir.Path()))
        if (e.path().extension() == ".sqlite")
            before.emplace_back(e.path().string(), ReadFile(e.path()));
    ASSERT_EQ(before.size(), 1u);

    TJournal::TOpenResult result;
    auto journal = TJournal::OpenForReading(Target(), dir.Str(), result);
    ASSERT_EQ(result.Status, TStatus::Opened) << result.Message;
    const auto rows = journal->Rows("/pub/docs/");
    ASSERT_EQ(rows.count("index.html"), 1u);
    EXPECT_EQ(rows.at("index.html").ServerSize, 10);
    EXPECT_EQ(journal->Facts().ClockOffset, 3);
    // Every write is refused in silence, and the file stays as it was.
    journal->Record("/pub/docs/", "new.html", Row(20));
    journal->Forget("/pub/docs/", "index.html");
    journal->SetListZone(3600);
    journal->RecordTemp({"/pub/docs/", ".tmp", "index.html", "/x", {}});
    journal->Flush();
    EXPECT_EQ(journal->Rows("/pub/docs/").size(), 1u);
    EXPECT_TRUE(journal->TakeNotices().empty());
    journal->Close();
    journal.reset();
    EXPECT_EQ(ReadFile(before[0].first), before[0].second);
    // The run's own journal still works beside it.
    EXPECT_EQ(run->Rows("/pub/docs/").size(), 1u);
}

TEST(JournalForReading, MakesNothingWhereThereIsNone) {
    TempDir dir;
    const fs::path folder = dir.Path() / "skyhaul";
    TJournal::TOpenResult result;
    EXPECT_EQ(TJournal::OpenForReading(Target(), folder.string(), result), nullptr);
    EXPECT_EQ(result.Status, TStatus::Unusable);
    EXPECT_TRUE(result.Message.empty());
    EXPECT_FALSE(fs::exists(folder));
}

TEST(JournalForReading, RefusesAnotherTargetsJournal) {
    TempDir dir;
    WriteJournal(dir);
    // The file of /pub under the name /other would have: a copied or renamed journal.
    TJournal::TOpenResult other;
    auto made = TJournal::Open(Target("/other"), dir.Str(), other);
    ASSERT_EQ(other.Status, TStatus::Opened);
    const std::string otherFile = made->File();
    made.reset();
    std::string pubFile;
    for (const auto& e : fs::directory_iterator(dir.Path()))
        if (e.path().extension() == ".sqlite" && e.path().string() != otherFile)
            pubFile = e.path().string();
    fs::copy_file(pubFile, otherFile, fs::copy_options::overwrite_existing);
    const std::string bytes = ReadFile(otherFile);
    TJournal::TOpenResult result;
    EXPECT_EQ(TJournal::OpenForReading(Target("/other"), dir.Str(), result), nullptr);
    EXPECT_EQ(result.Status, TStatus::Unusable);
    EXPECT_NE(result.Message.find("another upload target"), std::string::npos) << result.Message;
    // Not set aside, as a run would: a dry run changes nothing.
    EXPECT_EQ(ReadFile(otherFile), bytes);
}

}  // namespace
