// The run journal: real SQLite files in temp folders, its lock across runs and processes, and
// what it does with files that are not journals of ours.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "common/HvCommon.h"
#include "engine/FTP_Journal.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using TStatus = TJournal::TOpenStatus;

namespace {

// Protocol and Port keep their defaults, which the first test shows as "ftp" and 21. Tests that
// need a second target copy this one and change single fields.
TJournalTarget BaseTarget() {
    TJournalTarget t;
    t.Host = "ftp.example.com";
    t.User = "user";
    t.TopFolder = "/pub";
    return t;
}

// The row depends on nothing but i and path, so a test can build the expected row again instead of
// keeping it. Rows of different i differ in size, times and inode, so one returned under the wrong
// name is noticed.
TJournalRow MakeRow(int i, const std::string& path = "") {
    TJournalRow row;
    row.LocalPath = path.empty() ? "/home/me/site/file" + std::to_string(i) + ".html" : path;
    row.Local.Size = 1000 + i;
    // All nine decimals are in use. A store that cut the time to seconds, or passed it through a
    // double (whose steps are 256 at this magnitude), would give back another value.
    row.Local.MtimeNs = 1'700'000'000'123'456'789 + i;
    row.Local.CtimeNs = 1'700'000'001'000'000'001 + i;
    row.Local.Inode = 4242 + uint64_t(i);
    row.Local.Device = 2049;
    row.ServerSize = 1000 + i;
    // Rows with and without a server time both go through the journal: MakeRow(2) has
    // 1'700'000'002, MakeRow(3) leaves the field at its default.
    if (i % 2 == 0)
        row.ServerTime = 1'700'000'000 + i;
    return row;
}

// Rows() does not read the local path back: the identity decides.
void ExpectRow(const TJournalRow& got, const TJournalRow& want) {
    EXPECT_EQ(got.Local, want.Local);
    EXPECT_EQ(got.ServerSize, want.ServerSize);
    EXPECT_EQ(got.ServerTime, want.ServerTime);
}

// Opens a journal that has to open without a word: a notice fails the test just as a bad status
// does, which is how later tests show that a reopened file counts as sound. The result may be
// null, so callers check it before use.
std::unique_ptr<TJournal> OpenOk(const TJournalTarget& target, const std::string& folder) {
    TJournal::TOpenResult result;
    auto journal = TJournal::Open(target, folder, result);
    EXPECT_EQ(result.Status, TStatus::Opened) << result.Message;
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(result.Notices.empty()) << result.Notices.front();
    EXPECT_EQ(journal != nullptr, result.Status == TStatus::Opened);
    return journal;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular
// file with st_mode 0100600 gives 0600.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// directory_iterator promises no order, hence the sort.
std::vector<std::string> NamesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What another process would find in the database now.
int64_t CountWritten(const std::string& file, const char* table) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // The handle is copied into the lambda, so this has to come after the open. SQLite usually
    // hands out a handle even when opening fails, and that one must be closed too; closing null
    // does nothing.
    const ScopeExit close{[db] { sqlite3_close(db); }};
    if (rc != SQLITE_OK)
        return -1;
    sqlite3_stmt* stmt = nullptr;
    // A table name cannot be bound as a parameter, so it is pasted into the text; callers pass
    // literals.
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return -1;
    const int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    // This must run before the close at the end of the scope: sqlite3_close refuses to close a
    // connection that still has a statement.
    sqlite3_finalize(stmt);
    return n;
}

// A failed ASSERT leaves only this function; the test is marked as failed, but its caller goes on.
void ExecSql(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates a missing file, which the ForeignDatabase case uses to build its
    // database from nothing.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const ScopeExit close{[db] { sqlite3_close(db); }};
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

TEST(JournalTarget, TextShowsTheTargetAsALogLineDoes) {
    TJournalTarget t = BaseTarget();
    EXPECT_EQ(t.Text(), "ftp://user@ftp.example.com:21/pub");
    // A host with colons must be put in brackets, or its last part could not be told from the
    // port: "[::1]:2121".
    t.Host = "::1";
    t.Port = 2121;
    t.User = "anonymous";
    t.TopFolder = "";
    EXPECT_EQ(t.Text(), "ftp://anonymous@[::1]:2121/");
    t.Protocol = "sftp";
    // A top folder without a leading slash gets one in the text, and the empty one above is shown
    // as "/".
    t.TopFolder = "incoming/site";
    EXPECT_EQ(t.Text(), "sftp://anonymous@[::1]:2121/incoming/site");
}

// The name becomes part of the test's name, so it has to consist of letters, digits and
// underscores. Unlike stateHome, home may not be null, because the test builds a std::string from
// it.
struct FolderCase {
    const char* name;
    const char* stateHome;  // nullptr: unset
    const char* home;
    const char* expected;
};

class JournalDefaultFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(JournalDefaultFolder, FollowsTheStateHome) {
    const FolderCase& c = GetParam();
    // The value is copied because a later setenv may invalidate the pointer getenv returned. An
    // empty optional means the variable was not set, which is not the same as set to "".
    const auto keep = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto put = [](const char* name, const std::optional<std::string>& v) {
        if (v)
            ::setenv(name, v->c_str(), 1);
        else
            ::unsetenv(name);
    };
    const std::optional<std::string> stateHome = keep("XDG_STATE_HOME"), home = keep("HOME");
    // The environment belongs to the whole process, so the old values are put back however the
    // test ends; otherwise later tests would see the folders of this case.
    const ScopeExit restore{[&] {
        put("XDG_STATE_HOME", stateHome);
        put("HOME", home);
    }};
    put("XDG_STATE_HOME", c.stateHome ? std::optional<std::string>(c.stateHome) : std::nullopt);
    put("HOME", std::string(c.home));
    EXPECT_EQ(TJournal::DefaultFolder(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, JournalDefaultFolder,
    ::testing::Values(
        FolderCase{"StateHome", "/srv/state", "/home/me", "/srv/state/skyhaul"},
        FolderCase{"StateHomeWithSlash", "/srv/state/", "/home/me", "/srv/state/skyhaul"},
        FolderCase{"RelativeStateHomeIsIgnored", "state", "/home/me",
                   "/home/me/.local/state/skyhaul"},
        FolderCase{"NoStateHome", nullptr, "/home/me/", "/home/me/.local/state/skyhaul"}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// Builds a written state, lays unwritten changes over it, and then applies one set of checks
// twice: to the journal still open and to the one reopened from disk.
TEST(Journal, RowsTempsAndFactsOutliveTheRunAndStayPrivate) {
    TempDir tmp;
    // Neither "state" nor "skyhaul" exists yet, so opening has to create both levels.
    const std::string folder = (tmp.Path() / "state" / "skyhaul").string();
    const TJournalTarget target = BaseTarget();
    // Whatever the umask lets through, the journal keeps to its owner.
    const mode_t oldMask = ::umask(0);
    const ScopeExit restoreMask{[oldMask] { ::umask(oldMask); }};

    TJournalRow odd = MakeRow(1);
    // SQLite integers are signed 64-bit: as one of those this inode is -6, and it has to come back
    // as the large unsigned number.
    odd.Local.Inode = UINT64_MAX - 5;  // beyond what a signed column holds
    // 2^63 is the first value that no longer fits a signed column; its bits read as the smallest
    // negative number.
    odd.Local.Device = uint64_t(1) << 63;
    odd.Local.MtimeNs = -1'234'567'890;  // before 1970
    // The quotes would break a statement that had the path pasted into it. The path itself is not
    // compared later; that the row comes back at all shows the write went through.
    const TJournalRow replaced = MakeRow(7, "/home/me/site/it's \"quoted\" ü.txt");
    const TJournalTemp kept{"/pub", ".in.b.txt.1", "b.txt", "/home/me/site/b.txt",
                            MakeRow(3).Local};
    const TJournalTemp gone{"/pub", ".in.c.txt.1", "c.txt", "/home/me/site/c.txt",
                            MakeRow(4).Local};
    {
        auto j = OpenOk(target, folder);
        ASSERT_TRUE(j);
        j->Record("/pub", "a.html", MakeRow(0));
        j->Record("/pub", "odd", odd);
        j->Record("/pub", "b.html", MakeRow(2));
        // "/pub/sub" and "/pu" overlap with "/pub" as text. Rows must match the whole folder name,
        // or a lookup by prefix would mix these rows in.
        j->Record("/pub/sub", "a.html", MakeRow(5));
        j->Record("/pu", "b.html", MakeRow(6));
        j->Flush();
        // Not yet written: what Rows gives must already show them.
        j->Record("/pub", "a.html", replaced);
        j->Forget("/pub", "b.html");
        // For one name the last call wins: recorded, forgotten and recorded again leaves the row
        // of MakeRow(9). With a.html replaced and b.html gone, "/pub" holds a.html, odd and
        // new.html, hence the count of 3.
        j->Record("/pub", "new.html", MakeRow(8));
        j->Forget("/pub", "new.html");
        j->Record("/pub", "new.html", MakeRow(9));
        // Forgetting a name that has no row must change nothing; "/pub/sub" is still expected to
        // hold its one row.
        j->Forget("/pub/sub", "never-recorded");
        const auto pending = j->Rows("/pub");
        ASSERT_EQ(pending.size(), 3u);
        ExpectRow(pending.at("a.html"), replaced);
        ExpectRow(pending.at("new.html"), MakeRow(9));
        // A temporary name is written at once, and what was pending with it.
        j->RecordTemp(kept);
        j->RecordTemp(gone);
        // Of the two temporary names only this one is forgotten, so Temps must give back exactly
        // the other, with its fields unchanged.
        j->ForgetTemp("/pub", gone.TempName);
        j->SetListZone(-7200);
        j->SetClockOffset(42);

        // Takes the journal as a parameter so that the live and the reopened one face the same
        // expectations. An ASSERT in here ends the lambda, not the test.
        const auto check = [&](TJournal& journal) {
            auto rows = journal.Rows("/pub");
            ASSERT_EQ(rows.size(), 3u);
            ExpectRow(rows.at("a.html"), replaced);
            ExpectRow(rows.at("odd"), odd);
            ExpectRow(rows.at("new.html"), MakeRow(9));
            auto sub = journal.Rows("/pub/sub");
            ASSERT_EQ(sub.size(), 1u);
            ExpectRow(sub.at("a.html"), MakeRow(5));
            EXPECT_EQ(journal.Rows("/pu").size(), 1u);
            EXPECT_TRUE(journal.Rows("/nowhere").empty());
            const auto temps = journal.Temps("/pub");
            ASSERT_EQ(temps.size(), 1u);
            EXPECT_EQ(temps[0].Folder, kept.Folder);
            EXPECT_EQ(temps[0].TempName, kept.TempName);
            EXPECT_EQ(temps[0].Name, kept.Name);
            EXPECT_EQ(temps[0].LocalPath, kept.LocalPath);
            EXPECT_EQ(temps[0].Local, kept.Local);
            EXPECT_TRUE(journal.Temps("/pub/sub").empty());
            const TServerFacts facts = journal.Facts();
            EXPECT_EQ(facts.ListZone, -7200);
            EXPECT_EQ(facts.ClockOffset, 42);
        };
        check(*j);

        const std::string file = j->File();
        EXPECT_EQ(fs::path(file).parent_path(), fs::path(folder));
        EXPECT_EQ(ModeOf(folder), 0700u);
        // SQLite keeps the -wal and -shm files beside the database while it is open in WAL mode,
        // and the last close normally removes them, so the modes are read before the journal is
        // released.
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(ModeOf(file + suffix), 0600u) << suffix;
        // Swaps the last six characters of the database's name for "lock", so the lock file stands
        // beside it under the same stem. Its content is the process number as text.
        const std::string lock = file.substr(0, file.size() - 6) + "lock";
        EXPECT_EQ(ModeOf(lock), 0600u);
        EXPECT_EQ(std::stoi(ReadFile(lock)), int(::getpid()));
        // The journal has to go first: while it lives, opening the same target again gives Busy.
        j.reset();

        auto again = OpenOk(target, folder);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->File(), file);
        check(*again);
        EXPECT_TRUE(again->TakeNotices().empty());
    }
}

// Exactly kBatchRows calls to Record must bring the rows to disk with no Flush, so the last of
// them has to trigger the write.
TEST(Journal, AFullBatchAndATemporaryNameAreWrittenWithoutAFlush) {
    TempDir tmp;
    auto j = OpenOk(BaseTarget(), tmp.Str());
    ASSERT_TRUE(j);
    for (size_t i = 0; i < TJournal::kBatchRows; ++i)
        j->Record("/pub", "f" + std::to_string(i), MakeRow(int(i)));
    EXPECT_EQ(CountWritten(j->File(), "files"), int64_t(TJournal::kBatchRows));
    // One entry is far from a full batch, so finding it on disk shows that RecordTemp does not
    // wait for one.
    j->RecordTemp({"/pub", ".in.x.1", "x", "/home/me/x", MakeRow(1).Local});
    EXPECT_EQ(CountWritten(j->File(), "temps"), 1);
}

// Both journals live in this process, so the lock has to hold between two objects as well as
// between processes; the process reported as busy is therefore our own.
TEST(Journal, ASecondRunOnTheTargetIsBusyUntilTheFirstEnds) {
    TempDir tmp;
    const TJournalTarget target = BaseTarget();
    auto first = OpenOk(target, tmp.Str());
    ASSERT_TRUE(first);

    TJournal::TOpenResult result;
    EXPECT_EQ(TJournal::Open(target, tmp.Str(), result), nullptr);
    EXPECT_EQ(result.Status, TStatus::Busy);
    EXPECT_EQ(result.BusyPid, int(::getpid()));
    EXPECT_EQ(TJournal::BusyMessage(target, result.BusyPid),
              "Another upload to ftp://user@ftp.example.com:21/pub is running (process " +
                  std::to_string(::getpid()) + "); this run did not start.");
    // A process number of 0 stands for one that could not be learned, and the message says
    // "unknown" instead of printing 0.
    EXPECT_EQ(TJournal::BusyMessage(target, 0),
              "Another upload to ftp://user@ftp.example.com:21/pub is running (process "
              "unknown); this run did not start.");

    first.reset();
    EXPECT_TRUE(OpenOk(target, tmp.Str()));
}

TEST(Journal, RowsReadAheadAgreeWithTheDatabaseAndWhatTheRunWrote) {
    // The rows are read ahead on a thread of their own while the run writes: a folder asked for
    // once comes from that read, asked again from the database; both hold every write.
    TempDir tmp;
    const TJournalTarget target = BaseTarget();
    {
        auto j = OpenOk(target, tmp.Str());
        for (int i = 0; i < 50; ++i)
            j->Record("/a", "f" + std::to_string(i), MakeRow(i));
        // There is no Flush after this: closing the journal at the end of the block has to write
        // what is still pending.
        j->Record("/b", "g", MakeRow(100));
    }
    auto j = OpenOk(target, tmp.Str());
    j->Record("/a", "new", MakeRow(200));  // while the read ahead may still run
    j->Forget("/a", "f3");
    const auto first = j->Rows("/a");
    // 50 rows from the earlier run, plus "new", less "f3", is 50 again, so the count alone proves
    // little; the two checks that follow tell which rows they are.
    EXPECT_EQ(first.size(), 50u);
    EXPECT_EQ(first.count("f3"), 0u);
    ASSERT_EQ(first.count("new"), 1u);
    ExpectRow(first.at("new"), MakeRow(200));
    j->Record("/a", "later", MakeRow(300));
    j->Flush();
    const auto again = j->Rows("/a");
    EXPECT_EQ(again.size(), 51u);
    EXPECT_EQ(again.count("later"), 1u);
    ExpectRow(again.at("f7"), MakeRow(7));
    EXPECT_EQ(j->Rows("/b").size(), 1u);
}

TEST(Journal, CloseLetsTheNextRunInAndLaterCallsDoNothing) {
    // A stopped run closes its journal while its workers still end: the next run may start at
    // once, and what those workers record goes nowhere.
    TempDir tmp;
    const TJournalTarget target = BaseTarget();
    auto first = OpenOk(target, tmp.Str());
    ASSERT_TRUE(first);
    const std::string id = first->Id();
    // The id is eight lowercase hex digits.
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    first->Record("/pub", "a", MakeRow(1));
    // Close has to write the pending row as well as release the lock: the second journal finds "a"
    // although nothing flushed it.
    first->Close();
    auto second = OpenOk(target, tmp.Str());
    ASSERT_TRUE(second);
    // The journal keeps its own name for its runs' temporary files.
    EXPECT_EQ(second->Id(), id);
    EXPECT_EQ(second->Rows("/pub").size(), 1u);
    // The first object is closed but still alive, as it is for a worker that ends late. Its calls
    // must neither fail nor reach the file the second journal now uses.
    first->Record("/pub", "late", MakeRow(2));
    first->RecordTemp({"/pub", ".in.x.1", "x", "/home/me/x", MakeRow(1).Local});
    EXPECT_TRUE(first->Rows("/pub").empty());
    EXPECT_TRUE(first->TakeNotices().empty());
    // Destroying the closed object must not write the late row or disturb its successor, so the
    // second journal is asked only after this.
    first.reset();
    EXPECT_EQ(second->Rows("/pub").count("late"), 0u);
    EXPECT_TRUE(second->Temps("/pub").empty());
}

// change edits a copy of the base target; sameTarget says whether the result must still share the
// base's lock.
struct TargetCase {
    const char* name;
    std::function<void(TJournalTarget&)> change;
    bool sameTarget;
};

class JournalTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(JournalTargets, EachTargetHasItsOwnLockAndRows) {
    TempDir tmp;
    const TJournalTarget base = BaseTarget();
    TJournalTarget other = base;
    GetParam().change(other);

    auto a = OpenOk(base, tmp.Str());
    ASSERT_TRUE(a);
    TJournal::TOpenResult result;
    auto b = TJournal::Open(other, tmp.Str(), result);
    // The first journal is still open, so a target that counts as the same one has to be refused.
    // There is no second journal then, and the rest does not apply.
    if (GetParam().sameTarget) {
        EXPECT_EQ(result.Status, TStatus::Busy);
        return;
    }
    ASSERT_EQ(result.Status, TStatus::Opened) << result.Message;
    EXPECT_NE(a->File(), b->File());
    // Both use the same folder and name with different rows, so if the targets shared a table, one
    // row would replace the other.
    a->Record("/pub", "index.html", MakeRow(1));
    b->Record("/pub", "index.html", MakeRow(2));
    // Both locks must be free before the targets are opened again, or OpenOk would meet Busy.
    a.reset();
    b.reset();

    a = OpenOk(base, tmp.Str());
    b = OpenOk(other, tmp.Str());
    ASSERT_TRUE(a && b);
    ExpectRow(a->Rows("/pub").at("index.html"), MakeRow(1));
    ExpectRow(b->Rows("/pub").at("index.html"), MakeRow(2));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, JournalTargets,
    ::testing::Values(
        TargetCase{"OtherUser", [](TJournalTarget& t) { t.User = "anonymous"; }, false},
        TargetCase{"OtherPort", [](TJournalTarget& t) { t.Port = 2121; }, false},
        TargetCase{"OtherProtocol", [](TJournalTarget& t) { t.Protocol = "sftp"; }, false},
        TargetCase{"OtherTopFolder", [](TJournalTarget& t) { t.TopFolder = "/pub/www"; }, false},
        TargetCase{"OtherHost", [](TJournalTarget& t) { t.Host = "ftp.example.org"; }, false},
        // Fields that run together must not make one key: "user"+"/pub" against "use"+"r/pub".
        TargetCase{"FieldsShifted",
                   [](TJournalTarget& t) {
                       t.User = "use";
                       t.TopFolder = "r/pub";
                   },
                   false},
        TargetCase{"HostInOtherCase", [](TJournalTarget& t) { t.Host = "FTP.Example.COM"; }, true}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

TEST(Journal, TheLockOfAKilledRunIsFreeAndWhatItWroteIsKept) {
    TempDir tmp;
    const TJournalTarget target = BaseTarget();
    // The child reports over this pipe, so the parent tries the lock only once the child surely
    // holds it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner. It waits to be killed, or leaves by _exit,
    // which skips the destructors and exit handlers it inherited from the parent.
    if (child == 0) {
        ::close(ready[0]);
        TJournal::TOpenResult result;
        auto j = TJournal::Open(target, tmp.Str(), result);
        char c = 'F';
        if (j) {
            j->Record("/pub", "index.html", MakeRow(3));
            // SIGKILL runs no destructor, so whatever is to survive the kill has to be written
            // now.
            j->Flush();
            c = 'R';
        }
        if (::write(ready[1], &c, 1) != 1 || !j)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    // Runs on a failed assertion too, so that no paused child is left behind.
    const ScopeExit reap{[&] {
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }};
    // The wait ends after 20 seconds, so a hanging child fails the test rather than blocking it.
    // If the child dies, the pipe closes, because the parent has closed its own write end; poll
    // then returns and the read gives 0 bytes instead of 1.
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the child did not open its journal";
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'R');

    TJournal::TOpenResult result;
    EXPECT_EQ(TJournal::Open(target, tmp.Str(), result), nullptr);
    EXPECT_EQ(result.Status, TStatus::Busy);
    EXPECT_EQ(result.BusyPid, int(child));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // kill only sends the signal. Waiting for the child makes sure it has ended and the system has
    // released its lock before the target is opened again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto j = OpenOk(target, tmp.Str());
    ASSERT_TRUE(j);
    const auto rows = j->Rows("/pub");
    ASSERT_EQ(rows.size(), 1u);
    ExpectRow(rows.at("index.html"), MakeRow(3));
}

// Writes what stands at file before the journal opens it.
using TDamage =
    std::function<void(const TJournalTarget&, const std::string& folder, const std::string& file)>;

// damage is called with the target's journal closed and its file removed, and has to leave
// something at file for the next Open to judge.
struct DamageCase {
    const char* name;
    TDamage damage;
    const char* reason;  // part of the notice's reason; empty: any
};

// The paths alone come to 400 * 200 = 80'000 bytes, so the file spans many pages and cutting it in
// half loses real content. The journal is closed on return, so a case may then change the file.
void RealJournal(const TJournalTarget& target, const std::string& folder) {
    auto j = OpenOk(target, folder);
    ASSERT_TRUE(j);
    for (int i = 0; i < 400; ++i)
        j->Record("/pub", "file" + std::to_string(i), MakeRow(i, std::string(200, 'p')));
}

class DamagedJournals : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedJournals, AreSetAsideAndANewOneStarts) {
    TempDir tmp;
    const TJournalTarget target = BaseTarget();
    std::string file;
    {
        // Opened only to learn which file name belongs to the target; the file is then removed so
        // that each case starts from nothing.
        auto j = OpenOk(target, tmp.Str());
        ASSERT_TRUE(j);
        file = j->File();
    }
    fs::remove(file);
    GetParam().damage(target, tmp.Str(), file);
    // Read before Open, to show later that the file set aside is the damaged one byte for byte.
    const std::string damaged = ReadFile(file);
    const bool withLog = fs::exists(file + "-wal");
    const std::string log = withLog ? ReadFile(file + "-wal") : "";

    TJournal::TOpenResult result;
    auto j = TJournal::Open(target, tmp.Str(), result);
    ASSERT_EQ(result.Status, TStatus::Opened) << result.Message;
    ASSERT_TRUE(j);
    std::vector<std::string> aside;
    // The log and the shared-memory file set aside carry the same prefix as their database, so
    // they are left out and one damaged journal counts once. rfind with position 0 tests for
    // "starts with".
    for (const std::string& name : NamesIn(tmp.Path()))
        if (name.rfind(fs::path(file).filename().string() + ".damaged-", 0) == 0 &&
            name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos)
            aside.push_back((tmp.Path() / name).string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), damaged);
    if (withLog) {
        EXPECT_EQ(ReadFile(aside[0] + "-wal"), log);
    }

    ASSERT_EQ(result.Notices.size(), 1u);
    const std::string& notice = result.Notices[0];
    const std::string head = "Journal " + file + " is damaged (";
    const std::string tail =
        "); it was set aside as " + aside[0] + ", and this run starts a new one.";
    // Shows that some reason stands between the two parts. It also protects the subtraction
    // further down, which would wrap around for a notice shorter than the tail.
    ASSERT_GT(notice.size(), head.size() + tail.size()) << notice;
    EXPECT_EQ(notice.substr(0, head.size()), head) << notice;
    EXPECT_EQ(notice.substr(notice.size() - tail.size()), tail) << notice;
    // The search starts behind the head. An empty reason is found there at once, so that case
    // accepts whatever the reason says.
    EXPECT_NE(notice.find(GetParam().reason, head.size()), std::string::npos) << notice;

    EXPECT_TRUE(j->Rows("/pub").empty());
    j->Record("/pub", "index.html", MakeRow(1));
    j.reset();
    // OpenOk allows no notice, so the replacement must be a sound journal and not be set aside in
    // its turn.
    j = OpenOk(target, tmp.Str());
    ASSERT_TRUE(j);
    const auto rows = j->Rows("/pub");
    ASSERT_EQ(rows.size(), 1u);
    ExpectRow(rows.at("index.html"), MakeRow(1));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedJournals,
    ::testing::Values(
        DamageCase{"GarbageBytes",
                   [](const TJournalTarget&, const std::string&, const std::string& file) {
                       std::string bytes;
                       // 9000 letters running from 'a' to 'w', so the file does not begin with the
                       // header of an SQLite database.
                       for (int i = 0; i < 9000; ++i)
                           bytes += char('a' + i % 23);
                       WriteFile(file, bytes);
                   },
                   "file is not a database"},
        // The log of a run that was killed goes aside with its database.
        DamageCase{
            "EmptyWithALog",
            [](const TJournalTarget& target, const std::string& folder, const std::string& file) {
                auto j = OpenOk(target, folder);
                ASSERT_TRUE(j);
                j->Record("/pub", "index.html", MakeRow(1));
                j->Flush();
                // The log has to be copied while the journal is open, since closing it normally
                // folds the log into the database and deletes it. It is written back only after
                // the close, beside the emptied file.
                const std::string log = ReadFile(file + "-wal");
                ASSERT_FALSE(log.empty());
                j.reset();
                WriteFile(file, "");
                WriteFile(file + "-wal", log);
            },
            "empty file"},
        DamageCase{
            "TruncatedJournal",
            [](const TJournalTarget& target, const std::string& folder, const std::string& file) {
                RealJournal(target, folder);
                fs::resize_file(file, fs::file_size(file) / 2);
            },
            ""},
        DamageCase{"ForeignDatabase",
                   [](const TJournalTarget&, const std::string&, const std::string& file) {
                       // SQLite opens this file without complaint; only a look at its tables shows
                       // that it belongs to someone else.
                       ExecSql(file,
                               "CREATE TABLE photos(id INTEGER PRIMARY KEY, path TEXT);"
                               "INSERT INTO photos(path) VALUES('/home/me/cat.jpg');");
                   },
                   "not a journal"},
        DamageCase{
            "TablesOfOursWithoutTheirColumns",
            [](const TJournalTarget& target, const std::string& folder, const std::string& file) {
                RealJournal(target, folder);
                // The table keeps its name but has two columns only, so a check of table names
                // alone would accept it.
                ExecSql(file, "DROP TABLE files; CREATE TABLE files(folder, name);");
            },
            "not a journal"},
        DamageCase{
            "UnknownVersion",
            [](const TJournalTarget& target, const std::string& folder, const std::string& file) {
                RealJournal(target, folder);
                ExecSql(file, "UPDATE meta SET value='99' WHERE key='schema'");
            },
            "unknown version 99"},
        DamageCase{"EmptyFile",
                   [](const TJournalTarget&, const std::string&, const std::string& file) {
                       // To SQLite a file of zero bytes is a valid database without tables, so the
                       // journal has to tell this case apart itself. A file that is missing
                       // altogether is no damage, as the next test shows.
                       WriteFile(file, "");
                   },
                   "empty file"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST(Journal, AJournalDeletedBetweenRunsStartsEmpty) {
    TempDir tmp;
    const TJournalTarget target = BaseTarget();
    std::string file;
    {
        auto j = OpenOk(target, tmp.Str());
        ASSERT_TRUE(j);
        j->Record("/pub", "index.html", MakeRow(1));
        file = j->File();
    }
    ASSERT_TRUE(fs::remove(file));
    // A missing file is an ordinary start: OpenOk rules out a notice, and the names checked below
    // show that nothing was set aside.
    auto j = OpenOk(target, tmp.Str());
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->Rows("/pub").empty());
    const auto names = NamesIn(tmp.Path());
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.find("damaged") != n.npos; }),
              0);
}

TEST(Journal, AJournalOfAnotherTargetIsLeftAlone) {
    TempDir tmp;
    const TJournalTarget mine = BaseTarget();
    TJournalTarget theirs = mine;
    theirs.User = "someone";
    std::string myFile, theirFile;
    {
        auto j = OpenOk(mine, tmp.Str());
        ASSERT_TRUE(j);
        myFile = j->File();
        // Opens beside the first because the user differs. Both are closed at the end of the
        // block, so the file copied next is complete and both locks are free.
        auto k = OpenOk(theirs, tmp.Str());
        ASSERT_TRUE(k);
        k->Record("/pub", "index.html", MakeRow(1));
        theirFile = k->File();
    }
    // Their journal, copied over the name of ours.
    fs::copy_file(theirFile, myFile, fs::copy_options::overwrite_existing);
    const std::string before = ReadFile(myFile);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second finds the lock free again
        TJournal::TOpenResult result;
        EXPECT_EQ(TJournal::Open(mine, tmp.Str(), result), nullptr);
        EXPECT_EQ(result.Status, TStatus::Unusable);
        EXPECT_NE(result.Message.find(myFile), std::string::npos) << result.Message;
        EXPECT_NE(result.Message.find("another upload target"), std::string::npos)
            << result.Message;
    }
    // A sound journal of another target is neither set aside nor written to: after two refused
    // attempts its bytes are the same.
    EXPECT_EQ(ReadFile(myFile), before);
}

TEST(Journal, AFolderThatCannotBeMadeLeavesTheRunWithoutAJournal) {
    TempDir tmp;
    // A regular file stands where a parent folder would have to be, so creating "sub" fails even
    // for root, which permission bits would not ensure.
    WriteFile(tmp.Path() / "file", "not a folder");
    const std::string folder = (tmp.Path() / "file" / "sub").string();
    TJournal::TOpenResult result;
    std::unique_ptr<TJournal> j;
    // The failure has to arrive through the status and the message, not as an exception.
    EXPECT_NO_THROW(j = TJournal::Open(BaseTarget(), folder, result));
    EXPECT_EQ(j, nullptr);
    EXPECT_EQ(result.Status, TStatus::Unusable);
    EXPECT_NE(result.Message.find(folder), std::string::npos) << result.Message;
}

TEST(Journal, AFailedWriteStopsTheJournalAndIsReportedOnce) {
    TempDir tmp;
    const TJournalTarget target = BaseTarget();
    auto j = OpenOk(target, tmp.Str());
    ASSERT_TRUE(j);
    for (int i = 0; i < 10; ++i)
        j->Record("/pub", "kept" + std::to_string(i), MakeRow(i));
    // These ten rows are on disk before the limit is set, and they are what the last part expects
    // to find.
    j->Flush();
    {
        // A full disk, as this process sees it: no file may grow past its present size by much.
        const std::string file = j->File();
        // Leaves 65'536 bytes of room above the larger of the two files, while the 500 rows below
        // carry 500 * 4000 = 2'000'000 bytes of paths, so a write is bound to fail.
        const auto limit = std::max(fs::file_size(file), fs::file_size(file + "-wal")) + 65536;
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored, the write fails with an error that the journal can handle.
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        // Only the soft limit is lowered. The hard one stays, so the old value can be set again
        // without privileges.
        small.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        for (int i = 0; i < 500; ++i)
            j->Record("/pub", "lost" + std::to_string(i), MakeRow(i, std::string(4000, 'x')));
        j->Flush();
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
    }
    // Once a write has failed the journal gives no rows at all, not even the ten that are safely
    // on disk.
    EXPECT_TRUE(j->Rows("/pub").empty());
    const auto notices = j->TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(j->File()), std::string::npos) << notices[0];
    j->Record("/pub", "after", MakeRow(1));
    // Must go nowhere, like the row before it: no second notice now, and no clock offset in the
    // file when it is reopened at the end.
    j->SetClockOffset(5);
    j->Flush();
    EXPECT_TRUE(j->TakeNotices().empty());
    EXPECT_TRUE(j->Rows("/pub").empty());
    j.reset();

    // The batch that failed left nothing half-written; what came before it is there.
    j = OpenOk(target, tmp.Str());
    ASSERT_TRUE(j);
    const auto rows = j->Rows("/pub");
    // Exactly ten: not one of the "lost" rows was committed, and OpenOk has already shown that the
    // file does not count as damaged.
    EXPECT_EQ(rows.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(rows.count("kept" + std::to_string(i)));
    EXPECT_FALSE(j->Facts().ClockOffset);
}

// Not a test: how long a run of a million files spends in its journal. Run with
// --gtest_also_run_disabled_tests --gtest_filter='*Measure*'.
TEST(JournalMeasure, DISABLED_AMillionRows) {
    TempDir tmp;
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const auto folderOf = [](int f) { return "/pub/site/section" + std::to_string(f); };
    std::string file;
    {
        auto j = OpenOk(BaseTarget(), tmp.Str());
        ASSERT_TRUE(j);
        file = j->File();
        const auto start = Clock::now();
        // A thousand folders of a thousand files. The time also includes building the names and
        // rows, not the journal's work alone.
        for (int f = 0; f < 1000; ++f)
            for (int n = 0; n < 1000; ++n)
                j->Record(folderOf(f), "page" + std::to_string(n) + ".html",
                          MakeRow(n, "/home/me/site/section" + std::to_string(f) + "/page" +
                                         std::to_string(n) + ".html"));
        // Flushed before the clock is read, so the cost of the last pending rows counts as
        // recording and not as reading.
        j->Flush();
        const auto recorded = Clock::now();
        size_t total = 0;
        for (int f = 0; f < 1000; ++f)
            total += j->Rows(folderOf(f)).size();
        const auto read = Clock::now();
        EXPECT_EQ(total, 1'000'000u);
        std::printf("1000000 Record + Flush: %.2f s; 1000 Rows of 1000: %.2f s\n",
                    seconds(recorded - start), seconds(read - recorded));
    }
    // The first journal was closed at the end of the block above, so its closing is not part of
    // this time.
    const auto open = Clock::now();
    auto j = OpenOk(BaseTarget(), tmp.Str());
    std::printf("Open with its check: %.2f s; file %ju bytes, %.0f bytes per row\n",
                seconds(Clock::now() - open), uintmax_t(fs::file_size(file)),
                double(fs::file_size(file)) / 1e6);
}

}  // namespace
