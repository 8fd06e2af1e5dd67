// Skipping unchanged files: the listing parsers, the verdict on a file, and whole runs through
// the queue against the real test server (with and without MLSD, MFMT, and UTC listings).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "EngineTestUtil.h"
#include "TestSupport.h"
#include "TlsServers.h"
#include "common/HvCommon.h"
#include "engine/FTP_Incremental.h"
#include "engine/FTP_Journal.h"
#include "engine/FTP_Listing.h"
#include "engine/FTP_TempFiles.h"
#include "engine/FTP_TempNames.h"
#include "engine/FTP_Thread.h"
#include "engine/HvFTPQue.h"
#include "platform/MainThread.h"
#include "platform/ftp/Client.h"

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

TEST(JudgeWithoutMfmt, AnEqualSecondIsAnEditMadeInThatSecond) {
    TRemoteEntry e;
    e.IsFile = true;
    e.Size = 10;
    e.Time = T;
    e.Precision = P::Second;
    e.Utc = true;
    EXPECT_EQ(JudgeEntry(&e, 10, T, std::nullopt, 0, true), TVerdict::Unchanged);
    EXPECT_EQ(JudgeEntry(&e, 10, T, std::nullopt, 0, false), TVerdict::Send);
    EXPECT_EQ(JudgeEntry(&e, 10, T - 1, std::nullopt, 0, false), TVerdict::Unchanged);
}

struct RowCase {
    const char* name;
    std::function<void(TRemoteEntry&, TJournalRow&, TLocalIdentity&)> change;
    std::optional<int64_t> zone;
    TVerdict want;
};

class RowVerdict : public testing::TestWithParam<RowCase> {};

TEST_P(RowVerdict, OnlyTheFileThatWasSentAndTheCopyItLeftAreUnchanged) {
    TLocalIdentity id{10, T * 1'000'000'000 + 5, T * 1'000'000'000 + 9, 77, 3};
    TJournalRow row{"/src/f", id, 10, T};
    TRemoteEntry e;
    e.Name = "f";
    e.IsFile = true;
    e.Size = 10;
    e.Time = T;
    e.Precision = P::Second;
    e.Utc = true;
    GetParam().change(e, row, id);
    EXPECT_EQ(JudgeRow(&e, row, id, GetParam().zone), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowVerdict,
    testing::Values(
        RowCase{"AsRecorded", [](auto&, auto&, auto&) {}, std::nullopt, TVerdict::Unchanged},
        RowCase{"SameSecondOtherNanoseconds", [](auto&, auto&, auto& id) { id.MtimeNs += 1; },
                std::nullopt, TVerdict::Send},
        RowCase{"ChangeTimeMoved", [](auto&, auto&, auto& id) { id.CtimeNs += 1000; }, std::nullopt,
                TVerdict::Send},
        RowCase{"AnotherInode", [](auto&, auto&, auto& id) { id.Inode = 78; }, std::nullopt,
                TVerdict::Send},
        RowCase{"AnotherDevice", [](auto&, auto&, auto& id) { id.Device = 4; }, std::nullopt,
                TVerdict::Send},
        RowCase{"ServerSizeDiffers", [](auto& e, auto&, auto&) { e.Size = 9; }, std::nullopt,
                TVerdict::Send},
        RowCase{"ServerTimeDiffers", [](auto& e, auto&, auto&) { e.Time = T + 1; }, std::nullopt,
                TVerdict::Send},
        RowCase{"RowWithoutTime", [](auto& e, auto& r, auto&) { r.ServerTime.reset(), e.Time = 0; },
                std::nullopt, TVerdict::Unchanged},
        RowCase{"StoreNeverEndedWell", [](auto&, auto& r, auto&) { r.ServerSize = -1; },
                std::nullopt, TVerdict::Send},
        RowCase{"NotListed", [](auto& e, auto&, auto&) { e.IsFile = false; }, std::nullopt,
                TVerdict::Send},
        // A LIST time in the server's zone, nine hours east: the minute of the row's time.
        RowCase{"ListMinuteInZone",
                [](auto& e, auto& r, auto&) {
                    r.ServerTime = T + 42;
                    e.Time = T + 9 * 3600;
                    e.Precision = P::Minute;
                    e.Utc = false;
                },
                int64_t{9 * 3600}, TVerdict::Unchanged},
        RowCase{"ListOtherMinuteInZone",
                [](auto& e, auto& r, auto&) {
                    r.ServerTime = T + 42;
                    e.Time = T + 9 * 3600 + 60;
                    e.Precision = P::Minute;
                    e.Utc = false;
                },
                int64_t{9 * 3600}, TVerdict::Send}),
    [](const testing::TestParamInfo<RowCase>& i) { return std::string(i.param.name); });

TEST(ZoneOffset, LearntFromOneMdtm) {
    // Listed 17:33 (wall) for a file stamped 12:03:42 UTC: UTC+05:30.
    EXPECT_EQ(
        ListZoneOffset(UtcSeconds(2026, 12, 16, 17, 33, 0), UtcSeconds(2026, 12, 16, 12, 3, 42)),
        19800);
    EXPECT_EQ(
        ListZoneOffset(UtcSeconds(2026, 12, 16, 8, 33, 0), UtcSeconds(2026, 12, 16, 12, 3, 59)),
        -12600);
    EXPECT_EQ(ZoneText(-12600), "UTC-03:30");
    // Only a difference that is a time zone teaches one: at most 14 hours either way, within
    // the minute a listed time hides of a quarter hour.
    const int64_t wall = UtcSeconds(2026, 12, 16, 21, 3, 0);
    EXPECT_TRUE(PlausibleZone(wall, wall - 9 * 3600 + 42));
    EXPECT_TRUE(PlausibleZone(wall, wall + 5 * 3600 + 10));
    EXPECT_FALSE(PlausibleZone(wall, wall - 15 * 3600));
    // No zone is 8:53 ahead; and a listed minute cannot begin after the time MDTM gives.
    EXPECT_FALSE(PlausibleZone(wall, wall - 9 * 3600 + 7 * 60));
    EXPECT_FALSE(PlausibleZone(wall, wall - 9 * 3600 - 30));
    EXPECT_EQ(ZoneText(0), "UTC");
}

// --- Whole runs against the real server ---

using Owner = enginetest::RecordingOwner;
using enginetest::Pattern;
using enginetest::SetMtime;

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
        queue.Passive = passive;
        queue.ReuseConnections = reuse;
        queue.SkipUnchanged = skipUnchanged;
        queue.SafeUpload = safeUpload;
        queue.TimeoutSec = 30;
        queue.MaxAttempts = attempts;
        std::shared_ptr<TJournal> journal;
        if (withJournal) {
            TJournal::TOpenResult result;
            journal = TJournal::Open(Target(), state.Str(), result);
            for (const auto& n : result.Notices)
                owner.notices.push_back(n);
            if (result.Status != TJournal::TOpenStatus::Opened) {
                ADD_FAILURE() << "the journal did not open: " << result.Message;
                return false;
            }
            queue.Journal = journal;
        }
        std::vector<fs::path> paths;
        for (const auto& e : fs::recursive_directory_iterator(local.Path()))
            if (e.is_regular_file())
                paths.push_back(e.path());
        // The queue starts the orders added last first.
        if (!order.empty()) {
            paths.clear();
            for (auto n = order.rbegin(); n != order.rend(); ++n)
                paths.push_back(local.Path() / *n);
        }
        for (const fs::path& p : paths) {
            const fs::directory_entry e(p);
            auto o = std::make_unique<TFTP_Order>();
            o->UserName = "user";
            o->Password = "secret";
            o->Host = server->HostPort();
            o->LocalDir = e.path().parent_path().string();
            o->FileName = e.path().filename().string();
            const std::string rel = fs::relative(e.path().parent_path(), local.Path()).string();
            o->RemoteDir = rel == "." || flatten ? "up/" : "up/" + rel + "/";
            o->SetState(osUpload);
            queue.AddOrder(o, false);
        }
        bool stopped = false;
        const bool ended = WaitFor(
            [&] {
                loop.ProcessPending();
                if (duringRun)
                    duringRun();
                if (!stopped && stopWhen && stopWhen()) {
                    stopped = true;
                    queue.StopAll();
                }
                // A stopped run is over once its workers have ended.
                return stopped ? queue.RunCount == 0 : !queue.DispatchOrders();
            },
            120s);
        queue.CloseParkedConnections();
        if (journal)
            journal->Close();
        return ended;
    }

    TJournalTarget Target() const {
        TJournalTarget t;
        t.Host = "127.0.0.1";
        t.Port = static_cast<uint16_t>(server->Port());
        t.User = "user";
        t.TopFolder = "up/";
        return t;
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
    bool skipUnchanged = true;
    bool safeUpload = false;
    bool flatten = false;             // every file into "up/", as with the structure not kept
    std::function<bool()> stopWhen;   // the run is stopped once this holds
    bool withJournal = false;         // each run keeps and reads a journal in state
    std::vector<std::string> order;   // files relative to local, in the order they start
    std::function<void()> duringRun;  // called while the run waits for its end
    int attempts = 1;                 // tries per file
    TempDir state;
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

TEST_F(IncrementalRun, FlattenedNamesFollowTheClassicRule) {
    // Two local files for one server name: the one done last is what the server holds, also
    // when the other was stored after the folder was listed.
    Start();
    flatten = true;
    const int64_t old = std::time(nullptr) - 3600;
    WriteFile(local.Path() / "a" / "x.txt", "AAAA");
    WriteFile(local.Path() / "b" / "x.txt", "BBBBBB");
    SetMtime(local.Path() / "a" / "x.txt", old);
    SetMtime(local.Path() / "b" / "x.txt", old);
    for (int run = 0; run < 3; ++run) {
        ASSERT_TRUE(Run(1));
        EXPECT_TRUE(owner.errors.empty());
        ASSERT_EQ(owner.finished.size(), 2u);
        EXPECT_EQ(ReadFile(server->Root() / "up" / "x.txt"), ReadFile(owner.finished.back()))
            << "run " << run;
    }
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

namespace {

// --- Publishing only complete files ---

TEST(TempNames, OlderVersionsFormIsStillRead) {
    const std::string t = LegacyTempName("index.html", 1234, 1797422400);
    EXPECT_EQ(t, ".skyhaul.1234.1797422400.index.html");
    int64_t size = 0, mtime = 0;
    std::string part;
    ASSERT_TRUE(ParseLegacyTempName(t, size, mtime, part));
    EXPECT_EQ(size, 1234);
    EXPECT_EQ(mtime, 1797422400);
    EXPECT_EQ(part, "index.html");
    EXPECT_FALSE(ParseLegacyTempName(".htaccess", size, mtime, part));
    EXPECT_FALSE(ParseLegacyTempName("index.html", size, mtime, part));

    // A 255-byte name of two-byte characters: shortened at a character boundary, and two long
    // names that share their beginning still get different temporary names.
    std::string longName;
    while (longName.size() < 250)
        longName += "\xC3\xA9";  // é
    const std::string a = LegacyTempName(longName + "a", int64_t{1} << 40, -5);
    const std::string b = LegacyTempName(longName + "b", int64_t{1} << 40, -5);
    EXPECT_LE(a.size(), 255u);
    EXPECT_NE(a, b);
    ASSERT_TRUE(ParseLegacyTempName(a, size, mtime, part));
    EXPECT_EQ(mtime, -5);
    EXPECT_EQ(part, LegacyTempNamePart(longName + "a"));
    const std::string prefix = part.substr(0, part.find('~'));
    EXPECT_EQ(prefix.size() % 2, 0u);  // no character cut in two
}

TEST(TempNames, NoTwoLocalFilesShareOne) {
    std::string longName;
    while (longName.size() < 250)
        longName += "\xC3\xA9";  // é
    longName += "a";
    // A file whose name is another one's shortened part, two same-named files of two folders
    // (flattened), and the same file under two journals: each its own temporary name.
    const std::string shortForm = TempNamePart(longName);
    ASSERT_NE(shortForm, longName);
    const std::vector<std::string> names = {
        TempName(longName, "/src/" + longName, "0123abcd"),
        TempName(shortForm, "/src/" + shortForm, "0123abcd"),
        TempName("x.txt", "/src/a/x.txt", "0123abcd"),
        TempName("x.txt", "/src/b/x.txt", "0123abcd"),
        TempName("x.txt", "/src/a/x.txt", "ffff0000"),
    };
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (const std::string& n : names) {
        EXPECT_LE(n.size(), 255u) << n;
        EXPECT_EQ(n.rfind(".skyhaul-", 0), 0u) << n;
        std::string tag, part;
        int64_t size = 0, mtime = 0;
        ASSERT_TRUE(ParseTempName(n, tag, part)) << n;
        // Never read as the older form, whose name part could be anything.
        EXPECT_FALSE(ParseLegacyTempName(n, size, mtime, part)) << n;
    }
    std::string tag, part;
    ASSERT_TRUE(ParseTempName(names[0], tag, part));
    EXPECT_EQ(tag, "0123abcd");
    EXPECT_EQ(part, shortForm);
    // Within a run the registry keeps even colliding hashes apart.
    TFTP_TempFiles temps(std::make_shared<TFTP_FolderListings>());
    temps.Tag = "0123abcd";
    EXPECT_NE(temps.TempFor("up/", "x.txt", "/src/a/x.txt"),
              temps.TempFor("up/", "x.txt", "/src/b/x.txt"));
    EXPECT_EQ(temps.TempFor("up/", "x.txt", "/src/a/x.txt"),
              temps.TempFor("up/", "x.txt", "/src/a/x.txt"));
}

class SafeUploadRun : public IncrementalRun {
protected:
    SafeUploadRun() {
        skipUnchanged = false;
        safeUpload = true;
    }
    // Our temporary files left on the server.
    std::vector<std::string> Temps() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(server->Root()))
            if (e.path().filename().string().rfind(".skyhaul", 0) == 0)
                out.push_back(e.path().filename().string());
        return out;
    }
    std::string Content(size_t n) const {
        std::string c(n, '\0');
        for (size_t i = 0; i < n; ++i)
            c[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        return c;
    }
};

TEST_F(SafeUploadRun, StoredUnderTemporaryNameThenRenamed) {
    Start();
    WriteFile(local.Path() / "page.html", Content(5000));
    WriteFile(local.Path() / "sub" / "b.css", Content(10));
    ASSERT_TRUE(Run(1));  // one session: its commands in order
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_EQ(ReadFile(server->Root() / "up" / "page.html"), Content(5000));
    EXPECT_EQ(ReadFile(server->Root() / "up" / "sub" / "b.css"), Content(10));
    EXPECT_TRUE(Temps().empty());
    std::string temp;
    for (const std::string& c : server->CommandsOnly())
        if (c.rfind("STOR .skyhaul-", 0) == 0 && c.ends_with(".page.html"))
            temp = c.substr(5);
    ASSERT_FALSE(temp.empty());
    const auto cmds = server->CommandsOnly();
    const auto at = [&](const std::string& c) {
        return std::find(cmds.begin(), cmds.end(), c) - cmds.begin();
    };
    // Stored whole under the temporary name, then renamed; never stored under its own name.
    EXPECT_LT(at("STOR " + temp), at("RNFR " + temp));
    EXPECT_EQ(at("RNFR " + temp) + 1, at("RNTO page.html"));
    EXPECT_EQ(Count("STOR page.html"), 0);
    EXPECT_EQ(Count("REST"), 0);
}

struct LeftOver {
    const char* name;
    bool sameFile;   // the temporary name carries the local file's size and time as they are
    size_t partial;  // bytes the earlier run left
    bool resumes;
};

class Resume : public SafeUploadRun, public testing::WithParamInterface<LeftOver> {};

TEST_P(Resume, OwnPartialFileIsResumedOnlyWhileTheLocalFileIsUnchanged) {
    const LeftOver& c = GetParam();
    Start();
    const size_t size = 300000;
    const fs::path file = local.Path() / "big.bin";
    WriteFile(file, Content(size));
    const int64_t mtime = Mtime(file);
    // What an interrupted earlier run left: the start of the file under our temporary name,
    // and the old copy under the real name.
    const std::string temp = c.sameFile ? LegacyTempName("big.bin", size, mtime)
                                        : LegacyTempName("big.bin", size, mtime - 60);
    fs::create_directories(server->Root() / "up");
    WriteFile(server->Root() / "up" / temp, Content(size).substr(0, c.partial));
    WriteFile(server->Root() / "up" / "big.bin", "old content");

    ASSERT_TRUE(Run(1));
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_TRUE(ReadFile(server->Root() / "up" / "big.bin") == Content(size));
    EXPECT_TRUE(Temps().empty());
    if (c.resumes) {
        EXPECT_EQ(Count("REST " + std::to_string(c.partial)), 1);
        EXPECT_EQ(owner.resumed["big.bin"], static_cast<int64_t>(c.partial));
    } else {
        EXPECT_EQ(Count("REST"), 0);
        EXPECT_TRUE(owner.resumed.empty());
        EXPECT_EQ(Count("DELE " + temp), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    LeftOvers, Resume,
    testing::Values(LeftOver{"SameFileHalfSent", true, 150000, true},
                    LeftOver{"LocalFileChangedSince", false, 150000, false},
                    LeftOver{"AlreadyWholeButNotRenamed", true, 300000, false}),
    [](const testing::TestParamInfo<LeftOver>& i) { return std::string(i.param.name); });

TEST_F(SafeUploadRun, RenameRefusedOverAnExistingFileDeletesTheOldOneAndSaysSo) {
    FtpServerOptions o;
    o.renameOver = false;
    Start(o);
    WriteFile(local.Path() / "a.txt", "new content");
    WriteFile(local.Path() / "fresh.txt", "only new");
    fs::create_directories(server->Root() / "up");
    WriteFile(server->Root() / "up" / "a.txt", "old");
    ASSERT_TRUE(Run(1));
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_EQ(ReadFile(server->Root() / "up" / "a.txt"), "new content");
    EXPECT_EQ(ReadFile(server->Root() / "up" / "fresh.txt"), "only new");
    EXPECT_EQ(Count("DELE a.txt"), 1);
    EXPECT_EQ(Count("DELE fresh.txt"), 0);
    int said = 0;
    for (const auto& n : owner.notices)
        said += n.find("refuses to rename a file over an existing one") != std::string::npos;
    EXPECT_EQ(said, 1);
    EXPECT_TRUE(Temps().empty());
}

TEST_F(SafeUploadRun, StoppedStoreLeavesOnlyTheTemporaryFileWhichTheNextRunResumes) {
    FtpServerOptions o;
    o.readLimit = 4 << 20;  // the store lasts long enough to be stopped in the middle
    Start(o);
    withJournal = true;  // it says which temporary file is ours
    const size_t size = 24 << 20;
    WriteFile(local.Path() / "big.bin", Content(size));
    fs::create_directories(server->Root() / "up");
    WriteFile(server->Root() / "up" / "big.bin", "old content");
    const auto tempPathNow = [&] {
        const std::vector<std::string> t = Temps();
        return t.empty() ? fs::path() : server->Root() / "up" / t.front();
    };
    fs::path tempPath;
    const auto tempSize = [&] {
        if (tempPath.empty())
            tempPath = tempPathNow();
        std::error_code ec;
        const auto n = tempPath.empty() ? uintmax_t{0} : fs::file_size(tempPath, ec);
        return ec ? uintmax_t{0} : n;
    };
    for (int round = 0; round < 2; ++round) {
        const uintmax_t before = tempSize();
        stopWhen = [&] { return tempSize() > before + (1u << 20); };
        ASSERT_TRUE(Run(1));
        // The real name keeps its old content until the new one is complete.
        EXPECT_EQ(ReadFile(server->Root() / "up" / "big.bin"), "old content");
        ASSERT_TRUE(fs::exists(tempPath));
        // The second round is a resumed store, stopped in its turn.
        EXPECT_EQ(Count("REST"), round);
    }
    const auto left = static_cast<int64_t>(fs::file_size(tempPath));
    stopWhen = nullptr;
    ASSERT_TRUE(Run(1));
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    // The store resumes where the server says the file ends just before it: at least what was
    // there after the stop, more where the server was still writing what it had received.
    ASSERT_EQ(Count("REST "), 1);
    int64_t restAt = -1;
    for (const std::string& c : server->CommandsOnly())
        if (c.rfind("REST ", 0) == 0)
            restAt = std::stoll(c.substr(5));
    EXPECT_GE(restAt, left);
    EXPECT_EQ(owner.resumed["big.bin"], restAt);
    EXPECT_TRUE(ReadFile(server->Root() / "up" / "big.bin") == Content(size));
    EXPECT_TRUE(Temps().empty());
}

// vsftpd: no MLSD, no MFMT, LIST in UTC, explicit TLS on every connection.
struct VsftpdMode {
    const char* name;
    bool passive;
    bool reuse;
};

class OnVsftpd : public testing::TestWithParam<VsftpdMode> {};

TEST_P(OnVsftpd, SecondRunSendsNothingOverTls) {
    REQUIRE_VSFTPD();
    testsupport::VsftpdServer server;
    TempDir local;
    const int64_t old = std::time(nullptr) - 2 * 3600;
    std::vector<std::string> files = {"a.html", ".htaccess", "sub/b.css", "sub/c.js"};
    for (size_t i = 0; i < files.size(); ++i) {
        WriteFile(local.Path() / files[i], std::string(100 + i, 'a' + static_cast<char>(i)));
        SetMtime(local.Path() / files[i], old + static_cast<int64_t>(i) * 60);
    }
    const auto count = [&](const std::string& what) {
        const std::string log = server.Log();
        int n = 0;
        for (size_t at = 0; (at = log.find("\"" + what, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    platform::EventLoop loop;
    Owner owner;
    const auto run = [&] {
        owner = Owner{};
        auto queue = std::make_unique<TFTP_Queue>(&owner, loop);
        queue->MaxThreads = 2;
        queue->MaxAttempts = 0;
        queue->Passive = GetParam().passive;
        queue->ReuseConnections = GetParam().reuse;
        queue->TimeoutSec = 30;
        queue->Security = platform::FtpSecurity::Explicit;
        queue->AcceptedFingerprint = testsupport::TestCerts::Fingerprint(server.Cert().Cert);
        queue->SkipUnchanged = true;
        queue->SafeUpload = true;
        for (const auto& f : files) {
            const fs::path p = local.Path() / f;
            auto o = std::make_unique<TFTP_Order>();
            o->Host = server.HostPort();
            o->LocalDir = p.parent_path().string();
            o->FileName = p.filename().string();
            const std::string dir = fs::path(f).parent_path().string();
            o->RemoteDir = dir.empty() ? "upload/" : "upload/" + dir + "/";
            o->SetState(osUpload);
            queue->AddOrder(o, false);
        }
        const bool ended = WaitFor(
            [&] {
                loop.ProcessPending();
                return !queue->DispatchOrders();
            },
            120s);
        queue.reset();
        WaitFor(
            [&] {
                loop.ProcessPending();
                return TFTransfer_Thread::LiveWorkers() == 0;
            },
            60s);
        return ended;
    };
    ASSERT_TRUE(run());
    ASSERT_TRUE(owner.errors.empty()) << owner.errors.front() << "\n" << server.Log();
    for (const auto& f : files)
        EXPECT_EQ(ReadFile(server.UploadDir() / f), ReadFile(local.Path() / f)) << f;
    const int storedFirst = count("STOR ");
    EXPECT_EQ(storedFirst, 4);
    EXPECT_EQ(count("RNTO "), 4);
    EXPECT_EQ(count("MFMT "), 0);

    ASSERT_TRUE(run());
    EXPECT_TRUE(owner.errors.empty());
    EXPECT_EQ(owner.skipped.size(), 4u);  // the dot file too: LIST -a shows it
    EXPECT_EQ(count("STOR "), storedFirst);
    EXPECT_EQ(count("LIST -a"), 4);  // two folders per run
}

INSTANTIATE_TEST_SUITE_P(Modes, OnVsftpd,
                         testing::Values(VsftpdMode{"ActiveNewConnections", false, false},
                                         VsftpdMode{"PassiveReused", true, true}),
                         [](const testing::TestParamInfo<VsftpdMode>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace

namespace {

// --- The journal, and resumes that check the present ---

bool HasZero(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

bool Said(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

struct TempChange {
    const char* name;
    // What happens to the temporary file once the folder is listed, before its file's turn.
    std::function<void(const fs::path& temp, const std::string& content)> change;
    int64_t restAt;  // the REST the store must send; 0: none
    bool deleted;    // the temporary file is deleted before the store
};

class TempChanged : public SafeUploadRun, public testing::WithParamInterface<TempChange> {};

TEST_P(TempChanged, ResumeFollowsWhatTheServerHoldsNow) {
    const TempChange& c = GetParam();
    FtpServerOptions o;
    o.readLimit = 1 << 20;  // "first.bin" takes about two seconds: time for the change
    Start(o);
    const size_t size = 300000;
    const std::string content = Pattern(size, 0);
    WriteFile(local.Path() / "first.bin", Pattern(2 << 20, 1));
    WriteFile(local.Path() / "big.bin", content);
    const int64_t mtime = Mtime(local.Path() / "big.bin");
    const std::string temp = LegacyTempName("big.bin", size, mtime);
    fs::create_directories(server->Root() / "up");
    WriteFile(server->Root() / "up" / temp, content.substr(0, 150000));
    order = {"first.bin", "big.bin"};
    bool changed = false;
    duringRun = [&] {
        // The folder was listed by the first file's worker, which now stores.
        if (!changed && Count("STOR first.bin") + Count("STOR .skyhaul") > 0) {
            changed = true;
            c.change(server->Root() / "up" / temp, content);
        }
    };
    ASSERT_TRUE(Run(1));
    ASSERT_TRUE(changed);
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    const std::string got = ReadFile(server->Root() / "up" / "big.bin");
    EXPECT_TRUE(got == content) << "the published file differs; zeros in it: " << HasZero(got);
    EXPECT_EQ(Count("REST"), c.restAt > 0 ? 1 : 0);
    if (c.restAt > 0) {
        EXPECT_EQ(Count("REST " + std::to_string(c.restAt)), 1);
    }
    EXPECT_EQ(Count("SIZE " + temp) >= 1, true);
    EXPECT_EQ(Count("DELE " + temp), c.deleted ? 1 : 0);
    EXPECT_TRUE(Temps().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TempChanged,
    testing::Values(
        TempChange{"Deleted", [](const fs::path& t, const std::string&) { fs::remove(t); }, 0,
                   false},
        TempChange{"Shortened",
                   [](const fs::path& t, const std::string&) { fs::resize_file(t, 50000); }, 50000,
                   false},
        // Another run of ours went on storing it meanwhile.
        TempChange{"GrownByTheSameFile",
                   [](const fs::path& t, const std::string& content) {
                       WriteFile(t, content.substr(0, 200000));
                   },
                   200000, false},
        TempChange{
            "LongerThanTheFile",
            [](const fs::path& t, const std::string&) { WriteFile(t, std::string(400000, 'z')); },
            0, true},
        TempChange{"RenamedAway",
                   [](const fs::path& t, const std::string&) {
                       fs::rename(t, t.parent_path() / "elsewhere");
                   },
                   0, false}),
    [](const testing::TestParamInfo<TempChange>& i) { return std::string(i.param.name); });

TEST_F(SafeUploadRun, FlattenedSameNamesNeverResumeEachOthersLeftover) {
    // Two files of one name, size and time in two folders, sent into one server folder, and
    // the start of one of them left by an older version's interrupted run: neither may take
    // it for its own, since its name cannot say which of the two it was.
    Start();
    flatten = true;
    const size_t size = 300000;
    const std::string a = Pattern(size, 3), b = Pattern(size, 5);
    WriteFile(local.Path() / "a" / "x.txt", a);
    WriteFile(local.Path() / "b" / "x.txt", b);
    const int64_t old = std::time(nullptr) - 3600;
    SetMtime(local.Path() / "a" / "x.txt", old);
    SetMtime(local.Path() / "b" / "x.txt", old);
    fs::create_directories(server->Root() / "up");
    WriteFile(server->Root() / "up" / LegacyTempName("x.txt", size, old), a.substr(0, 150000));
    for (int threads : {2, 1}) {
        ASSERT_TRUE(Run(threads));
        EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
        ASSERT_EQ(owner.finished.size(), 2u);
        // One of the two, whole; with one thread the one done last.
        const std::string got = ReadFile(server->Root() / "up" / "x.txt");
        EXPECT_TRUE(got == a || got == b) << threads << " threads";
        if (threads == 1) {
            EXPECT_TRUE(got == ReadFile(owner.finished.back()));
        }
        EXPECT_EQ(Count("REST"), 0);
        EXPECT_TRUE(Temps().empty());
    }
}

TEST_F(SafeUploadRun, ShortenedNameNeverResumesAnotherFilesBytes) {
    // A long name is shortened in a temporary name; a file whose own name is that short form
    // must not resume the long one's bytes, nor the long one a file of the short name's.
    Start();
    std::string longName;
    while (longName.size() < 250)
        longName += "\xC3\xA9";  // é
    longName += "a";
    const std::string shortName = LegacyTempNamePart(longName);
    ASSERT_NE(shortName, longName);
    ASSERT_LE(shortName.size(), 255u);
    const size_t size = 200000;
    const std::string longContent = Pattern(size, 7), shortContent = Pattern(size, 11);
    WriteFile(local.Path() / longName, longContent);
    WriteFile(local.Path() / shortName, shortContent);
    const int64_t old = std::time(nullptr) - 3600;
    SetMtime(local.Path() / longName, old);
    SetMtime(local.Path() / shortName, old);
    const std::string leftover = LegacyTempName(longName, size, old);
    ASSERT_EQ(leftover, LegacyTempName(shortName, size, old));  // the collision itself
    fs::create_directories(server->Root() / "up");
    WriteFile(server->Root() / "up" / leftover, longContent.substr(0, 100000));
    ASSERT_TRUE(Run(1));
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_TRUE(ReadFile(server->Root() / "up" / longName) == longContent);
    EXPECT_TRUE(ReadFile(server->Root() / "up" / shortName) == shortContent);
    EXPECT_EQ(Count("REST"), 0);
    EXPECT_TRUE(Temps().empty());
}

TEST_F(SafeUploadRun, FileEditedInPlaceWhileTheServerReadsItIsNotTakenForSent) {
    // The whole file fits in the socket buffers, so the last look before the final reply
    // passes; the server reads slowly, and the edit lands while it still does.
    FtpServerOptions o;
    o.readLimit = 256 << 10;
    Start(o);
    withJournal = true;
    skipUnchanged = true;
    attempts = 2;  // the second sends the file as it is now
    const size_t size = 1 << 20;
    const fs::path file = local.Path() / "doc.bin";
    WriteFile(file, Pattern(size, 1));
    SetMtime(file, std::time(nullptr) - 3600);
    bool edited = false;
    duringRun = [&] {
        if (edited || Count("STOR .skyhaul-") == 0)
            return;
        std::error_code ec;
        const auto temps = Temps();
        if (temps.empty() || fs::file_size(server->Root() / "up" / temps.front(), ec) < 64 * 1024)
            return;
        // Same size, in place: only the times tell.
        edited = true;
        FILE* f = std::fopen(file.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const std::string fresh = Pattern(size, 2);
        std::fwrite(fresh.data(), 1, fresh.size(), f);
        std::fclose(f);
        // An older time than now, as a copy tool would keep it: the rerun may trust the row.
        SetMtime(file, std::time(nullptr) - 1800);
    };
    ASSERT_TRUE(Run(1));
    ASSERT_TRUE(edited);
    ASSERT_FALSE(owner.errors.empty());
    EXPECT_NE(owner.errors.front().find("changed while it was sent"), std::string::npos)
        << owner.errors.front();
    // The second attempt sends the file as it is now; the torn one was never published.
    EXPECT_EQ(Count("RNFR"), 1);
    EXPECT_TRUE(ReadFile(server->Root() / "up" / "doc.bin") == Pattern(size, 2));
    EXPECT_TRUE(Temps().empty());

    // The journal knows the copy it published: unchanged now.
    duringRun = nullptr;
    ASSERT_TRUE(Run(1));
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_EQ(owner.skipped.size(), 1u);
    EXPECT_EQ(Count("STOR"), 0);
}

TEST_F(IncrementalRun, ServerNamesWithLineBreaksNeverStandForLocalFiles) {
    // "c.txt\r" and "v.txt\nw.txt" on the server, newer and of the same size as the local
    // "c.txt" and "v.txt": neither is the local file's copy.
    Start();
    const int64_t old = std::time(nullptr) - 3600;
    fs::create_directories(server->Root() / "up");
    for (const std::string n : {"c.txt", "v.txt"}) {
        WriteFile(local.Path() / n, "local " + n);
        SetMtime(local.Path() / n, old);
    }
    WriteFile(server->Root() / "up" / "c.txt\r", "local c.txt");
    WriteFile(server->Root() / "up" / "v.txt\nw.txt", "local v.txt");
    ASSERT_TRUE(Run(1));
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_EQ(Stored(), (std::set<std::string>{"c.txt", "v.txt"}));
    EXPECT_TRUE(owner.skipped.empty());
}

class JournalRun : public IncrementalRun {
protected:
    JournalRun() { withJournal = true; }
    fs::path JournalFile() const {
        for (const auto& e : fs::directory_iterator(state.Path()))
            if (e.path().extension() == ".sqlite")
                return e.path();
        return {};
    }
};

TEST_F(JournalRun, SameSecondEditsAreSentWhateverTheServerClaims) {
    // With MFMT the server's copy carries the local time to the second, so its listing alone
    // cannot tell an edit made within that second; the journal's nanoseconds can.
    Start();
    const int64_t old = std::time(nullptr) - 3600;
    for (const char* n : {"same", "edited"}) {
        WriteFile(local.Path() / n, std::string("content of ") + n);
        SetMtime(local.Path() / n, old);
    }
    ASSERT_TRUE(Run(2));
    ASSERT_TRUE(owner.errors.empty()) << owner.errors.front();
    ASSERT_EQ(Count("STOR"), 2);
    WriteFile(local.Path() / "edited", "CONTENT OF edited");
    const timespec times[2] = {{old, 500000000}, {old, 500000000}};  // the same second
    ASSERT_EQ(::utimensat(AT_FDCWD, (local.Path() / "edited").c_str(), times, 0), 0);
    ASSERT_TRUE(Run(2));
    EXPECT_TRUE(owner.errors.empty());
    EXPECT_EQ(Stored(), (std::set<std::string>{"edited"}));
    EXPECT_EQ(owner.skipped, (std::set<std::string>{"up/same"}));
    EXPECT_EQ(ReadFile(server->Root() / "up" / "edited"), "CONTENT OF edited");
}

TEST_F(JournalRun, ServerCopyChangedByAnotherToolIsSentAgain) {
    // The journal vouches for the copy it left, not for the name: the same size with another
    // time on the server is someone else's upload.
    Start();
    const int64_t old = std::time(nullptr) - 3600;
    WriteFile(local.Path() / "a", "aaaa");
    SetMtime(local.Path() / "a", old);
    ASSERT_TRUE(Run(1));
    ASSERT_EQ(Count("STOR"), 1);
    WriteFile(server->Root() / "up" / "a", "XXXX");
    SetMtime(server->Root() / "up" / "a", old + 600);
    ASSERT_TRUE(Run(1));
    EXPECT_EQ(Count("STOR"), 1);
    EXPECT_EQ(ReadFile(server->Root() / "up" / "a"), "aaaa");
}

TEST_F(JournalRun, DamagedOrDeletedJournalNeverStopsARunNorSkipsWrongly) {
    Start();
    const int64_t old = std::time(nullptr) - 3600;
    WriteFile(local.Path() / "a", "aaaa");
    WriteFile(local.Path() / "b", "bbbb");
    SetMtime(local.Path() / "a", old);
    SetMtime(local.Path() / "b", old);
    ASSERT_TRUE(Run(1));
    ASSERT_EQ(Count("STOR"), 2);
    const fs::path journal = JournalFile();
    ASSERT_FALSE(journal.empty());

    // Damaged: set aside with a line in the log. The listing alone decides then: "b" has a
    // newer time and is sent, "a" is skipped as the listing shows it.
    WriteFile(journal, std::string(4096, '\x7f'));
    fs::remove(journal.string() + "-wal");
    WriteFile(local.Path() / "b", "BBBB");
    SetMtime(local.Path() / "b", old + 60);
    ASSERT_TRUE(Run(1));
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_TRUE(Said(owner.notices, "is damaged")) << testing::PrintToString(owner.notices);
    EXPECT_EQ(Stored(), (std::set<std::string>{"b"}));
    EXPECT_EQ(ReadFile(server->Root() / "up" / "b"), "BBBB");

    // Deleted between runs: a new one starts, and nothing is lost.
    fs::remove(JournalFile());
    WriteFile(local.Path() / "a", "AAAA");
    SetMtime(local.Path() / "a", old + 120);
    ASSERT_TRUE(Run(1));
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_EQ(Stored(), (std::set<std::string>{"a"}));
    EXPECT_EQ(ReadFile(server->Root() / "up" / "a"), "AAAA");
    ASSERT_TRUE(Run(1));
    EXPECT_EQ(Count("STOR"), 0);
}

struct ZoneCase {
    const char* name;
    bool vsftpd;     // vsftpd use_localtime=YES (LIST and MDTM in local time), else pyftpdlib
    const char* tz;  // the server's zone
};

class ListedInLocalTime : public testing::TestWithParam<ZoneCase> {};

TEST_P(ListedInLocalTime, EditsOfTheSameSizeAreSentInEveryZone) {
    // A server east of UTC whose MDTM speaks local time too makes its copies look hours newer
    // than they are; one west of UTC, older. The journal decides without its clock.
    const ZoneCase& c = GetParam();
    std::unique_ptr<testsupport::VsftpdServer> vsftpd;
    std::unique_ptr<FtpServer> py;
    fs::path root;
    std::string hostPort, user = "user", topFolder = "up/";
    if (c.vsftpd) {
        REQUIRE_VSFTPD();
        testsupport::VsftpdOptions vo;
        vo.tls = false;
        vo.localTime = true;
        vo.tz = c.tz;
        vsftpd = std::make_unique<testsupport::VsftpdServer>(vo);
        root = vsftpd->UploadDir();
        hostPort = vsftpd->HostPort();
        user = "";
        topFolder = "upload/";
    } else {
        FtpServerOptions o;
        o.mlsd = false;
        o.mfmt = false;
        o.localTimes = true;
        o.tz = c.tz;
        py = std::make_unique<FtpServer>(o);
        root = py->Root() / "up";
        hostPort = py->HostPort();
    }
    TempDir local, state;
    platform::EventLoop loop;
    const int64_t old = std::time(nullptr) - 2 * 3600;
    for (const char* n : {"same.txt", "edited.txt"}) {
        WriteFile(local.Path() / n, std::string("content of ") + n);
        SetMtime(local.Path() / n, old);
    }
    Owner owner;
    const auto run = [&] {
        owner = Owner{};
        TFTP_Queue queue(&owner, loop);
        queue.MaxThreads = 2;
        queue.TimeoutSec = 30;
        queue.SkipUnchanged = true;
        TJournalTarget target;
        target.Host = "127.0.0.1";
        target.Port = static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.find(':') + 1)));
        target.User = user.empty() ? "anonymous" : user;
        target.TopFolder = topFolder;
        TJournal::TOpenResult result;
        queue.Journal = TJournal::Open(target, state.Str(), result);
        EXPECT_EQ(result.Status, TJournal::TOpenStatus::Opened) << result.Message;
        for (const char* n : {"same.txt", "edited.txt"}) {
            auto o = enginetest::MakeOrder(hostPort, local.Str(), n, topFolder, user);
            queue.AddOrder(o, false);
        }
        const bool ended = WaitFor(
            [&] {
                loop.ProcessPending();
                return !queue.DispatchOrders();
            },
            120s);
        queue.CloseParkedConnections();
        queue.Journal->Close();
        WaitFor(
            [&] {
                loop.ProcessPending();
                return TFTransfer_Thread::LiveWorkers() == 0;
            },
            60s);
        return ended;
    };
    ASSERT_TRUE(run());
    ASSERT_TRUE(owner.errors.empty()) << owner.errors.front();
    ASSERT_EQ(owner.sent.size(), 2u);
    // Edited now, an hour and more after the upload, within the zone's hours: same size.
    WriteFile(local.Path() / "edited.txt", "CONTENT OF edited.txt");
    ASSERT_TRUE(run());
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_EQ(owner.sent, (std::set<std::string>{topFolder + "edited.txt"}));
    EXPECT_EQ(owner.skipped, (std::set<std::string>{topFolder + "same.txt"}));
    EXPECT_EQ(ReadFile(root / "edited.txt"), "CONTENT OF edited.txt");
}

INSTANTIATE_TEST_SUITE_P(Zones, ListedInLocalTime,
                         testing::Values(ZoneCase{"VsftpdNineHoursEast", true, "JST-9"},
                                         ZoneCase{"VsftpdFiveHoursWest", true, "EST5"},
                                         ZoneCase{"PyftpdlibNineHoursEast", false, "JST-9"},
                                         ZoneCase{"PyftpdlibFiveHoursWest", false, "EST5"}),
                         [](const testing::TestParamInfo<ZoneCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
