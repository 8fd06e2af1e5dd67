// Skipping unchanged files: the listing parsers, the verdict on a file, and whole runs through
// the queue against the real test server (with and without MLSD, MFMT, and UTC listings).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FTP_Incremental.h"
#include "FTP_Listing.h"
#include "FTP_Thread.h"
#include "HvCommon.h"
#include "HvFTPQue.h"
#include "MainThread.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using testsupport::CountPrefix;
using testsupport::FtpServer;
using testsupport::FtpServerOptions;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;
namespace fs = std::filesystem;
using P = TRemoteEntry::TPrecision;

namespace {

// 2026-12-16 12:00:00 UTC
constexpr int64_t kNow = 1797422400;

struct ListCase {
    const char* name;
    const char* line;
    bool mlsd;
    bool parsed;
    const char* entryName;
    bool isFile;
    int64_t size;
    int64_t time;
    P precision;
};

class ListingParse : public testing::TestWithParam<ListCase> {};

TEST_P(ListingParse, Line) {
    const ListCase& c = GetParam();
    const auto e = c.mlsd ? ParseMlsdLine(c.line) : ParseListLine(c.line, kNow);
    ASSERT_EQ(e.has_value(), c.parsed) << c.line;
    if (!e)
        return;
    EXPECT_EQ(e->Name, c.entryName);
    EXPECT_EQ(e->IsFile, c.isFile);
    EXPECT_EQ(e->Size, c.size);
    EXPECT_EQ(e->Time, c.time);
    EXPECT_EQ(e->Precision, c.precision);
    EXPECT_EQ(e->Utc, c.mlsd);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ListingParse,
    testing::Values(
        ListCase{"MlsdFile", "type=file;size=12;modify=20261216110302; a b.txt", true, true,
                 "a b.txt", true, 12, UtcSeconds(2026, 12, 16, 11, 3, 2), P::Second},
        // Fact names in any case, fractions dropped, a name holding "; ".
        ListCase{"MlsdCaseAndFraction", "Type=File;Size=5;Modify=20260101000000.123; x; y", true,
                 true, "x; y", true, 5, UtcSeconds(2026, 1, 1, 0, 0, 0), P::Second},
        ListCase{"MlsdDir", "type=dir;modify=20260101000000; sub", true, true, "sub", false, -1,
                 UtcSeconds(2026, 1, 1, 0, 0, 0), P::Second},
        ListCase{"MlsdCdir", "type=cdir;modify=20260101000000; .", true, false, "", false, 0, 0,
                 P::None},
        ListCase{"MlsdMalformedFact", "type=file;size12; a", true, false, "", false, 0, 0, P::None},
        ListCase{"MlsdBadTime", "type=file;size=1;modify=2026; a", true, false, "", false, 0, 0,
                 P::None},
        ListCase{"ListClock", "-rw-r--r--   1 owner    group        1234 Dec 16 11:03 a.txt", false,
                 true, "a.txt", true, 1234, UtcSeconds(2026, 12, 16, 11, 3, 0), P::Minute},
        // Less than a day ahead of our clock: this year; more: last year.
        ListCase{"ListTomorrowIsThisYear", "-rw-r--r-- 1 0 0 5 Dec 17 02:00 t", false, true, "t",
                 true, 5, UtcSeconds(2026, 12, 17, 2, 0, 0), P::Minute},
        ListCase{"ListLaterDateIsLastYear", "-rw-r--r-- 1 0 0 5 Dec 18 02:00 t", false, true, "t",
                 true, 5, UtcSeconds(2025, 12, 18, 2, 0, 0), P::Minute},
        ListCase{"ListYear", "-rw-r--r--    1 0        0         99 Jun  3  2025 old file", false,
                 true, "old file", true, 99, UtcSeconds(2025, 6, 3, 0, 0, 0), P::Day},
        ListCase{"ListNoGroup", "-rw-r--r-- 1 ftp 7 Jan  2 10:00 .hidden", false, true, ".hidden",
                 true, 7, UtcSeconds(2026, 1, 2, 10, 0, 0), P::Minute},
        ListCase{"ListFolder", "drwxr-xr-x 2 u g 4096 Dec 16 11:03 sub", false, true, "sub", false,
                 4096, UtcSeconds(2026, 12, 16, 11, 3, 0), P::Minute},
        ListCase{"ListLinkName", "lrwxrwxrwx 1 u g 3 Dec 16 11:03 ln -> a.txt", false, true, "ln",
                 false, 3, UtcSeconds(2026, 12, 16, 11, 3, 0), P::Minute},
        ListCase{"ListTotal", "total 12", false, false, "", false, 0, 0, P::None},
        ListCase{"ListDot", "drwxr-xr-x 2 u g 4096 Dec 16 11:03 .", false, false, "", false, 0, 0,
                 P::None},
        ListCase{"ListDosForm", "12-16-26  11:03AM                 1234 a.txt", false, false, "",
                 false, 0, 0, P::None},
        ListCase{"ListBadClock", "-rw-r--r-- 1 u g 5 Dec 16 25:03 a", false, false, "", false, 0, 0,
                 P::None}),
    [](const testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

struct JudgeCase {
    const char* name;
    int64_t entrySize;
    int64_t entryTime;
    P precision;
    bool utc;
    int64_t localSize;
    int64_t localMtime;
    std::optional<int64_t> zone;
    int64_t clock;
    TVerdict want;
};

class Judge : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, Verdict) {
    const JudgeCase& c = GetParam();
    TRemoteEntry e;
    e.Name = "f";
    e.IsFile = true;
    e.Size = c.entrySize;
    e.Time = c.entryTime;
    e.Precision = c.precision;
    e.Utc = c.utc;
    EXPECT_EQ(JudgeEntry(&e, c.localSize, c.localMtime, c.zone, c.clock), c.want);
}

constexpr int64_t T = 1797422400;  // a whole minute
INSTANTIATE_TEST_SUITE_P(
    Cases, Judge,
    testing::Values(
        JudgeCase{"SameTimeSetByUs", 10, T, P::Second, true, 10, T, std::nullopt, 0,
                  TVerdict::Unchanged},
        // The exact time we set counts even when the server's clock runs ahead.
        JudgeCase{"SameTimeClockAhead", 10, T, P::Second, true, 10, T, std::nullopt, 30,
                  TVerdict::Unchanged},
        JudgeCase{"OtherSize", 11, T + 100, P::Second, true, 10, T, std::nullopt, 0,
                  TVerdict::Send},
        JudgeCase{"ServerOlder", 10, T - 1, P::Second, true, 10, T, std::nullopt, 0,
                  TVerdict::Send},
        JudgeCase{"ServerNewer", 10, T + 5, P::Second, true, 10, T, std::nullopt, 0,
                  TVerdict::Unchanged},
        // Stamped by a server clock 10 s ahead: 5 s newer on its clock is older on ours.
        JudgeCase{"ClockAheadMakesItOlder", 10, T + 5, P::Second, true, 10, T, std::nullopt, 10,
                  TVerdict::Send},
        JudgeCase{"ListSameMinuteAsks", 10, T, P::Minute, false, 10, T + 30, int64_t{0}, 0,
                  TVerdict::Ask},
        JudgeCase{"ListLaterMinute", 10, T + 60, P::Minute, false, 10, T + 30, int64_t{0}, 0,
                  TVerdict::Unchanged},
        JudgeCase{"ListEarlierMinute", 10, T - 60, P::Minute, false, 10, T + 30, int64_t{0}, 0,
                  TVerdict::Send},
        // Wall clock 05:30 ahead of UTC: the listed 12:00 is 06:30 UTC, older than 11:00.
        JudgeCase{"ListZoneApplied", 10, T, P::Minute, false, 10, T - 3600, int64_t{19800}, 0,
                  TVerdict::Send},
        JudgeCase{"ListZoneUnknownAsks", 10, T, P::Minute, false, 10, T - 3600, std::nullopt, 0,
                  TVerdict::Ask},
        JudgeCase{"ListYearSameDayAsks", 10, T - 43200, P::Day, false, 10, T - 40000, int64_t{0}, 0,
                  TVerdict::Ask},
        JudgeCase{"ListYearLocalLater", 10, T - 43200, P::Day, false, 10, T + 86400, int64_t{0}, 0,
                  TVerdict::Send},
        JudgeCase{"NoTimeAsks", 10, 0, P::None, true, 10, T, std::nullopt, 0, TVerdict::Ask}),
    [](const testing::TestParamInfo<JudgeCase>& i) { return std::string(i.param.name); });

TEST(ZoneOffset, LearntFromOneMdtm) {
    // Listed 17:33 (wall) for a file stamped 12:03:42 UTC: UTC+05:30.
    EXPECT_EQ(
        ListZoneOffset(UtcSeconds(2026, 12, 16, 17, 33, 0), UtcSeconds(2026, 12, 16, 12, 3, 42)),
        19800);
    EXPECT_EQ(
        ListZoneOffset(UtcSeconds(2026, 12, 16, 8, 33, 0), UtcSeconds(2026, 12, 16, 12, 3, 59)),
        -12600);
    EXPECT_EQ(ZoneText(-12600), "UTC-03:30");
    EXPECT_EQ(ZoneText(0), "UTC");
}

// --- Whole runs against the real server ---

struct Owner : IOrderOwner {
    std::vector<std::string> errors, notices;
    std::set<std::string> skipped, sent;
    void OrderDone(TFTP_Order& order) override {
        if (!order.ErrorText.empty())
            errors.push_back(order.ErrorText);
        if (order.State == osDone)
            (order.Skipped ? skipped : sent).insert(order.RemoteDir + order.FileName);
    }
    void OrderGaveUp(TFTP_Order& order) override { errors.push_back("gave up " + order.FileName); }
    void QueueNotice(const std::string& line) override { notices.push_back(line); }
};

void SetMtime(const fs::path& p, int64_t t) {
    const struct utimbuf times { static_cast<time_t>(t), static_cast<time_t>(t) };
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

int64_t Mtime(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

class IncrementalRun : public testing::Test {
protected:
    void Start(FtpServerOptions options = {}) { server = std::make_unique<FtpServer>(options); }

    ~IncrementalRun() override {
        WaitFor(
            [&] {
                loop.ProcessPending();
                return TFTransfer_Thread::LiveWorkers() == 0;
            },
            60s);
    }

    // One run of every file under local, into the same folders on the server; true when it
    // ended in time.
    bool Run(int threads, bool reuse = false, bool passive = false) {
        owner = Owner{};
        server->ClearCommands();
        TFTP_Queue queue(&owner, loop);
        queue.MaxThreads = threads;
        queue.MaxAttempts = 0;
        queue.Passive = passive;
        queue.ReuseConnections = reuse;
        queue.SkipUnchanged = true;
        queue.TimeoutSec = 30;
        for (const auto& e : fs::recursive_directory_iterator(local.Path())) {
            if (!e.is_regular_file())
                continue;
            auto o = std::make_unique<TFTP_Order>();
            o->UserName = "user";
            o->Password = "secret";
            o->Host = server->HostPort();
            o->LocalDir = e.path().parent_path().string();
            o->FileName = e.path().filename().string();
            const std::string rel = fs::relative(e.path().parent_path(), local.Path()).string();
            o->RemoteDir = rel == "." ? "up/" : "up/" + rel + "/";
            o->SetState(osUpload);
            queue.AddOrder(o, false);
        }
        const bool ended = WaitFor(
            [&] {
                loop.ProcessPending();
                return !queue.DispatchOrders();
            },
            120s);
        queue.CloseParkedConnections();
        return ended;
    }

    int Count(const std::string& prefix) const {
        return CountPrefix(server->CommandsOnly(), prefix);
    }
    std::set<std::string> Stored() const {
        std::set<std::string> out;
        for (const std::string& c : server->CommandsOnly())
            if (c.rfind("STOR ", 0) == 0)
                out.insert(c.substr(5));
        return out;
    }

    std::unique_ptr<FtpServer> server;
    TempDir local;
    platform::EventLoop loop;
    Owner owner;
};

TEST_F(IncrementalRun, SecondRunOfUnchangedTreeSendsNothingAndLogsInOncePerFolder) {
    Start();
    const int64_t old = std::time(nullptr) - 3 * 86400;
    for (int i = 0; i < 6; ++i) {
        const fs::path p = local.Path() / (i < 3 ? "" : "sub") / ("f" + std::to_string(i));
        fs::create_directories(p.parent_path());
        WriteFile(p, std::string(100 + i, 'a' + i));
        SetMtime(p, old + i);
    }
    ASSERT_TRUE(Run(3));
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_EQ(Count("STOR"), 6);
    EXPECT_EQ(Count("MFMT"), 6);
    // The server's copies carry the local times.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Mtime(server->Root() / "up" / (i < 3 ? "" : "sub") / ("f" + std::to_string(i))),
                  old + i);

    ASSERT_TRUE(Run(3));
    EXPECT_TRUE(owner.errors.empty());
    EXPECT_EQ(owner.skipped.size(), 6u);
    EXPECT_EQ(Count("STOR"), 0);
    EXPECT_EQ(Count("MLSD"), 2);
    // Only the worker that lists a folder logs in; the others are settled without a login.
    EXPECT_EQ(Count("USER"), 2);
}

struct ServerKind {
    const char* name;
    bool mlsd;
    bool mfmt;
    bool reuse;
};

class ChangedFiles : public IncrementalRun, public testing::WithParamInterface<ServerKind> {};

TEST_P(ChangedFiles, ExactlyTheChangedFilesAreSent) {
    FtpServerOptions o;
    o.mlsd = GetParam().mlsd;
    o.mfmt = GetParam().mfmt;
    Start(o);
    const int64_t old = std::time(nullptr) - 3600;
    for (const char* n : {"same", "edited", "touched", "grown", "shrunk", "other"}) {
        WriteFile(local.Path() / n, std::string("content of ") + n);
        SetMtime(local.Path() / n, old);
    }
    ASSERT_TRUE(Run(2, GetParam().reuse));
    ASSERT_TRUE(owner.errors.empty()) << owner.errors.front();
    ASSERT_EQ(Count("STOR"), 6);

    // Newer than the server's copies whether or not their times were set.
    const int64_t later = std::time(nullptr) + 2;
    WriteFile(local.Path() / "edited", "CONTENT OF edited");  // the same size
    SetMtime(local.Path() / "edited", later);
    SetMtime(local.Path() / "touched", later);
    WriteFile(local.Path() / "grown", "content of grown, and more");
    WriteFile(local.Path() / "shrunk", "shrunk");
    ASSERT_TRUE(Run(2, GetParam().reuse));
    EXPECT_TRUE(owner.errors.empty());
    EXPECT_EQ(Stored(), (std::set<std::string>{"edited", "touched", "grown", "shrunk"}));
    EXPECT_EQ(owner.skipped, (std::set<std::string>{"up/same", "up/other"}));
    for (const char* n : {"same", "edited", "touched", "grown", "shrunk", "other"})
        EXPECT_EQ(ReadFile(server->Root() / "up" / n), ReadFile(local.Path() / n)) << n;
    EXPECT_EQ(Count(GetParam().mlsd ? "MLSD" : "LIST"), 1);
    EXPECT_EQ(Count(GetParam().mlsd ? "LIST" : "MLSD"), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ChangedFiles,
                         testing::Values(ServerKind{"MlsdAndMfmt", true, true, false},
                                         ServerKind{"MlsdAndMfmtReused", true, true, true},
                                         ServerKind{"NoMlsd", false, true, false},
                                         ServerKind{"NoMfmt", true, false, false},
                                         ServerKind{"NeitherReused", false, false, true}),
                         [](const testing::TestParamInfo<ServerKind>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(IncrementalRun, ListingZoneIsLearntOnceFromOneMdtm) {
    // LIST in local time three and a half hours behind UTC, no MFMT: the server's copies carry
    // its upload times, which a client reading the listing as UTC would take for older than
    // the local files.
    FtpServerOptions o;
    o.mlsd = false;
    o.mfmt = false;
    o.localTimes = true;
    o.tz = "NST+3:30";
    Start(o);
    const int64_t recent = std::time(nullptr) - 3 * 3600;
    for (int i = 0; i < 5; ++i) {
        WriteFile(local.Path() / ("f" + std::to_string(i)), std::string(10 + i, 'x'));
        SetMtime(local.Path() / ("f" + std::to_string(i)), recent + i * 60);
    }
    ASSERT_TRUE(Run(2));
    ASSERT_TRUE(owner.errors.empty()) << owner.errors.front();
    ASSERT_EQ(Count("STOR"), 5);

    ASSERT_TRUE(Run(2));
    EXPECT_TRUE(owner.errors.empty());
    EXPECT_EQ(Count("STOR"), 0);
    EXPECT_EQ(Count("LIST"), 1);
    EXPECT_EQ(Count("MDTM"), 1);
    bool zoneSaid = false;
    for (const auto& n : owner.notices)
        zoneSaid = zoneSaid || n.find("UTC-03:30") != std::string::npos;
    EXPECT_TRUE(zoneSaid);
}

TEST_F(IncrementalRun, FileChangedAfterItsFolderWasListedIsSent) {
    Start();
    const int64_t old = std::time(nullptr) - 3600;
    WriteFile(local.Path() / "a", "aaaa");
    SetMtime(local.Path() / "a", old);
    ASSERT_TRUE(Run(1));
    ASSERT_EQ(Count("STOR"), 1);
    // A server copy with a different size is never taken for the file.
    fs::resize_file(server->Root() / "up" / "a", 2);
    ASSERT_TRUE(Run(1));
    EXPECT_EQ(Count("STOR"), 1);
    EXPECT_EQ(ReadFile(server->Root() / "up" / "a"), "aaaa");
}

}  // namespace
