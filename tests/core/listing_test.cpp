// Reading server listings: line ends and names that must never pass for a local file's name,
// lines split across the pieces a listing arrives in, the limits of a listing, and the client
// breaking a listing off with its connection left in step.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "TlsServers.h"
#include "engine/FTP_Listing.h"
#include "platform/ftp/Client.h"

using namespace std::chrono_literals;
using platform::FtpClient;
using platform::FtpError;
using platform::FtpListingCut;
using testsupport::FtpServer;
using testsupport::ScriptedFtpServer;
using testsupport::WriteFile;

namespace {

// 2026-12-16 12:00:00 UTC
constexpr int64_t kNow = 1797422400;

std::string Mlsd(const std::string& name) {
    return "type=file;size=1;modify=20261216110302; " + name;
}

std::string Ls(const std::string& name) {
    return "-rw-r--r--   1 owner    group           1 Dec 16 11:03 " + name;
}

// n lines "f0" ... of a LIST listing with LF line ends.
std::string LfLines(int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += Ls("f" + std::to_string(i)) + "\n";
    return text;
}

std::vector<std::string> Names(int n, const std::vector<std::string>& then) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("f" + std::to_string(i));
    names.insert(names.end(), then.begin(), then.end());
    return names;
}

struct ListingCase {
    std::string name;
    bool mlsd;
    std::string text;
    std::vector<std::string> entries;  // the names read, in order
    int unreadable;
    // What ParseListing reads where it differs, and how many lines it finds unreadable.
    std::optional<std::vector<std::string>> wholeEntries = std::nullopt;
    int wholeUnreadable = -1;
};

void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<ListingCase> ListingCases() {
    const std::string longName(kMaxListingLine - Mlsd("").size(), 'n');
    return {
        {"CrLf", true, Mlsd("a.txt") + "\r\n" + Mlsd("b c.txt") + "\r\n", {"a.txt", "b c.txt"}, 0},
        {"LfOnly", true, Mlsd("a.txt") + "\n" + Mlsd("b.txt") + "\n", {"a.txt", "b.txt"}, 0},
        // A CR LF listing ends lines only at CR LF: the name "v.txt<LF>w.txt" is one line.
        {"CrLfBareLfInName",
         true,
         Mlsd("a") + "\r\n" + Mlsd("v.txt\nw.txt") + "\r\n" + Mlsd("b") + "\r\n",
         {"a", "b"},
         1},
        // Exactly one line end comes off: "c.txt<CR>" is not "c.txt".
        {"CrLfNameEndsInCr", true, Mlsd("c.txt\r") + "\r\n" + Mlsd("d") + "\r\n", {"d"}, 1},
        // pyftpdlib lists such a name first.
        {"CrLfFirstNameHoldsLf",
         true,
         Mlsd("v.txt\nw.txt") + "\r\n" + Mlsd("ok") + "\r\n" + Mlsd("c.txt\r") + "\r\n",
         {"ok"},
         2},
        // Without a CR LF in reach of the first line, lines end at LF and keep any CR. The
        // entry before an unreadable line is not taken either.
        {"LfOnlyNameEndsInCr", false, LfLines(2000) + Ls("c.txt\r") + "\n" + Ls("z") + "\n",
         Names(1999, {"z"}), 2,
         // Read whole, any CR LF makes CR LF the line end: one overlong line, then a last one
         // without its end.
         std::vector<std::string>{}, 2},
        // In reach of the first line, the CR LF behind "c.txt<CR>" decides: the listing is read
        // as CR LF, and its one line holds a bare LF.
        {"ShortLfOnlyNameEndsInCr", false, Ls("a") + "\n" + Ls("c.txt\r") + "\n", {}, 1},
        {"NulInName", true, Mlsd(std::string("a\0b", 3)) + "\r\n" + Mlsd("a") + "\r\n", {"a"}, 1},
        {"ListCrLf",
         false,
         "total 3\r\n" + Ls("c.txt\r") + "\r\n" + Ls("v.txt\nw.txt") + "\r\n" + Ls("ok") + "\r\n",
         {"ok"},
         2},
        // With LF line ends the rest of a name holding LF comes as a line of its own: the entry
        // before it may be a cut name and is not taken either.
        {"LfOnlyNameWithLf",
         false,
         Ls("a") + "\n" + Ls("v.txt\nw.txt") + "\n" + Ls("b") + "\n",
         {"a", "b"},
         2},
        // A last line without its line end may have been cut short.
        {"UnterminatedLastLine", true, Mlsd("a") + "\r\n" + Mlsd("bcd"), {"a"}, 1},
        {"EmptyLinesAndDots",
         true,
         "type=cdir; .\r\n\r\ntype=pdir; ..\r\n" + Mlsd("a") + "\r\n\r\n",
         {"a"},
         0},
        // Facts each end with ";" before the blank.
        {"MlsdFactsCutShort", true, "type=file;size=1 a\r\n" + Mlsd("b") + "\r\n", {"b"}, 1},
        {"LongestLine", true, Mlsd(longName) + "\r\n" + Mlsd("a") + "\r\n", {longName, "a"}, 0},
        {"OverlongLine", true, Mlsd(longName + "x") + "\r\n" + Mlsd("a") + "\r\n", {"a"}, 1},
        {"OverlongLineLf", true, Mlsd(longName + "x") + "\n" + Mlsd("a") + "\n", {"a"}, 1},
    };
}

// The entries a reader gives for text fed in pieces of at most step bytes, the first one
// first bytes long.
std::vector<std::string> ReadInPieces(const ListingCase& c, size_t first, size_t step,
                                      int& unreadable) {
    std::vector<std::string> names;
    TListingReader reader(c.mlsd, kNow, [&](TRemoteEntry&& e) { names.push_back(e.Name); });
    std::string_view rest(c.text);
    size_t n = first;
    while (!rest.empty()) {
        const size_t take = std::min(n, rest.size());
        EXPECT_TRUE(reader.Feed(rest.substr(0, take)));
        rest.remove_prefix(take);
        n = step;
    }
    EXPECT_TRUE(reader.Finish());
    unreadable = reader.Unreadable();
    return names;
}

class Listing : public testing::TestWithParam<ListingCase> {};

TEST_P(Listing, SameEntriesWhereverThePiecesEnd) {
    const ListingCase& c = GetParam();
    int unreadable = -1;
    std::vector<TRemoteEntry> whole = ParseListing(c.text, c.mlsd, kNow, &unreadable);
    std::vector<std::string> names;
    for (const TRemoteEntry& e : whole)
        names.push_back(e.Name);
    EXPECT_EQ(names, c.wholeEntries.value_or(c.entries)) << "whole text";
    EXPECT_EQ(unreadable, c.wholeUnreadable >= 0 ? c.wholeUnreadable : c.unreadable)
        << "whole text";

    std::vector<std::pair<size_t, size_t>> splits = {{c.text.size(), c.text.size()}, {1, 1}};
    // Every place for the border between two pieces, among them inside CR LF and in a name;
    // in the long texts the places around the first and last line ends, around the end of the
    // longest line the reader keeps, and in the middle.
    std::set<size_t> borders;
    if (c.text.size() < 2000) {
        for (size_t at = 0; at < c.text.size(); ++at)
            borders.insert(at);
    } else {
        std::vector<size_t> ends;
        for (size_t at = c.text.find('\n'); at != std::string::npos; at = c.text.find('\n', at + 1))
            ends.push_back(at);
        for (size_t k = 0; k < ends.size(); ++k)
            if (k < 3 || k + 3 >= ends.size())
                for (size_t near = ends[k] >= 2 ? ends[k] - 2 : 0; near <= ends[k] + 2; ++near)
                    borders.insert(near);
        for (size_t near = kMaxListingLine - 2; near <= kMaxListingLine + 3; ++near)
            borders.insert(near);
        borders.insert(c.text.size() / 2);
    }
    for (const size_t at : borders)
        if (at > 0 && at < c.text.size())
            splits.push_back({at, c.text.size()});
    for (const auto& [first, step] : splits) {
        const std::vector<std::string> got = ReadInPieces(c, first, step, unreadable);
        ASSERT_EQ(got, c.entries) << "pieces of " << first << " then " << step;
        ASSERT_EQ(unreadable, c.unreadable) << "pieces of " << first << " then " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Listing, testing::ValuesIn(ListingCases()),
                         [](const testing::TestParamInfo<ListingCase>& i) { return i.param.name; });

struct LimitCase {
    std::string name;
    std::string line;
    uint64_t fitting;  // lines that fit within the limits
    std::string exceeded;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class Limits : public testing::TestWithParam<LimitCase> {};

TEST_P(Limits, ReaderStopsOnceALimitIsPassed) {
    const LimitCase& c = GetParam();
    uint64_t handed = 0;
    TListingReader reader(true, kNow, [&](TRemoteEntry&&) { ++handed; });
    std::string chunk;
    for (uint64_t i = 0; i < c.fitting;) {
        chunk.clear();
        for (; i < c.fitting && chunk.size() < 1024 * 1024; ++i)
            chunk += c.line;
        ASSERT_TRUE(reader.Feed(chunk)) << reader.Exceeded();
    }
    EXPECT_EQ(handed, c.fitting);
    EXPECT_EQ(reader.Exceeded(), "");
    EXPECT_FALSE(reader.Feed(c.line));
    EXPECT_EQ(reader.Exceeded(), c.exceeded);
    EXPECT_EQ(handed, c.fitting);
    EXPECT_FALSE(reader.Feed("\r\n"));
    EXPECT_FALSE(reader.Finish());
}

INSTANTIATE_TEST_SUITE_P(
    Caps, Limits,
    testing::Values(LimitCase{"Entries", Mlsd("a") + "\r\n", kMaxListingEntries,
                              "its listing has more than 1000000 entries"},
                    // Lines of 1 KiB: the bytes run out long before the entries.
                    LimitCase{"Bytes", Mlsd(std::string(1024 - Mlsd("").size() - 2, 'x')) + "\r\n",
                              kMaxListingBytes / 1024, "its listing is larger than 64 MiB"}),
    [](const testing::TestParamInfo<LimitCase>& i) { return i.param.name; });

TEST(Memory, QuarterGigabyteListingKeepsOnlyWhatTheCallerKeeps) {
    constexpr uint64_t kTotal = 250'000'000;
    const long before = testsupport::PeakRssKiB();
    std::vector<std::string> kept;
    uint64_t entries = 0;
    TListingReader reader(true, kNow,
                          [&](TRemoteEntry&& e) {
                              if (entries++ % 300'000 == 0)
                                  kept.push_back(std::move(e.Name));
                          },
                          {UINT64_MAX, UINT64_MAX});
    std::string chunk;
    uint64_t fed = 0, lines = 0;
    char name[32];
    while (fed < kTotal) {
        chunk.clear();
        // Pieces of an odd size, so that line borders fall everywhere in them.
        while (chunk.size() < 65'521) {
            std::snprintf(name, sizeof name, "file-%09llu.dat",
                          static_cast<unsigned long long>(lines++));
            chunk += "type=file;size=123456;modify=20260101000000;perm=adfrw; ";
            chunk += name;
            chunk += "\r\n";
        }
        const size_t piece = 65'521;
        ASSERT_TRUE(reader.Feed(std::string_view(chunk).substr(0, piece)));
        // The rest of the last line goes into the next piece.
        std::string tail = chunk.substr(piece);
        fed += piece;
        ASSERT_TRUE(reader.Feed(tail));
        fed += tail.size();
    }
    ASSERT_TRUE(reader.Finish());
    EXPECT_EQ(entries, lines);
    EXPECT_EQ(reader.Unreadable(), 0);
    ASSERT_GE(kept.size(), 10u);
    EXPECT_EQ(kept[1], "file-000300000.dat");
    std::printf("[  memory  ] %llu bytes, %llu entries: peak RSS %ld KiB before, %ld KiB after\n",
                static_cast<unsigned long long>(fed), static_cast<unsigned long long>(entries),
                before, testsupport::PeakRssKiB());
}

// How the server answers a listing broken off by the client.
struct CutCase {
    std::string name;
    std::string transferReply;  // once the data connection failed or all of it was sent
    std::string aborReply;      // empty: ABOR is never answered
    bool inStep;
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class ListingCutScripted : public testing::TestWithParam<CutCase> {};

TEST_P(ListingCutScripted, ConnectionAnswersTheNextCommand) {
    const CutCase& c = GetParam();
    std::atomic<bool> sendFailed{false};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        const std::string port = s.Serve({}, "PORT");
        s.Reply("200 PORT okay.");
        const int data = s.ConnectData(port.substr(5));
        if (s.ReadLine() != "MLSD")
            return;
        s.Reply("150 Here comes the listing.");
        // Far more than the reader takes, in lines of about 200 bytes, and more than the
        // sockets can hold behind the cut.
        std::string block;
        for (int i = 0; block.size() < 1024 * 1024; ++i)
            block += Mlsd("name-" + std::to_string(i) + std::string(150, 'x')) + "\r\n";
        for (uint64_t sent = 0; sent < 2 * kMaxListingBytes; sent += block.size())
            if (!testsupport::SendData(data, block)) {
                sendFailed = true;
                break;
            }
        s.CloseFd(data);
        s.Reply(c.transferReply);
        if (s.ReadLine() != "ABOR")
            return;
        if (c.aborReply.empty()) {
            s.WaitForClose();
            return;
        }
        s.Reply(c.aborReply);
        if (s.ReadLine() == "PWD")
            s.Reply("257 \"/srv\" is the current directory.");
        s.WaitForClose();
    });
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "u";
    ftp.TimeoutSec = c.inStep ? 30 : 1;
    ftp.Connect();
    uint64_t entries = 0;
    TListingReader reader(true, kNow, [&](TRemoteEntry&&) { ++entries; });
    try {
        ftp.ListTo("MLSD", "", [&](std::string_view chunk) { return reader.Feed(chunk); });
        ADD_FAILURE() << "the listing was read to its end";
    } catch (const FtpListingCut& e) {
        EXPECT_TRUE(c.inStep) << e.what();
    } catch (const FtpError& e) {
        EXPECT_FALSE(c.inStep) << e.what();
    }
    EXPECT_EQ(reader.Exceeded(), "its listing is larger than 64 MiB");
    EXPECT_GT(entries, 0u);
    EXPECT_TRUE(server.Saw("ABOR"));
    EXPECT_EQ(ftp.Connected(), c.inStep);
    if (c.inStep) {
        EXPECT_EQ(ftp.PrintDir(), "/srv");
    }
    ftp.Disconnect();
    // Broken off, not read to the end and thrown away.
    EXPECT_TRUE(sendFailed.load());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ListingCutScripted,
    testing::Values(
        CutCase{"CutOff", "426 Connection closed; transfer aborted.",
                "226 ABOR command successful.", true},
        // The listing was all out before ABOR came.
        CutCase{"AllSent", "226 Transfer complete.", "225 No transfer to abort.", true},
        // One reply only: the next one might be taken for the answer to the next command.
        CutCase{"AborUnanswered", "426 Connection closed; transfer aborted.", "", false}),
    [](const testing::TestParamInfo<CutCase>& i) { return i.param.name; });

// The names a listing of the current folder gives through the reader.
std::set<std::string> ListedNames(FtpClient& ftp, bool mlsd, int& unreadable) {
    std::set<std::string> names;
    TListingReader reader(mlsd, kNow, [&](TRemoteEntry&& e) { names.insert(e.Name); });
    ftp.ListTo(mlsd ? "MLSD" : "LIST", mlsd ? "" : "-a",
               [&](std::string_view chunk) { return reader.Feed(chunk); });
    EXPECT_TRUE(reader.Finish());
    unreadable = reader.Unreadable();
    return names;
}

class RealServerListing : public testing::TestWithParam<bool> {};

TEST_P(RealServerListing, NamesWithLineBreaksAreNotTakenForOthers) {
    const bool mlsd = GetParam();
    FtpServer server;
    WriteFile(server.Root() / "c.txt\r", "c");
    WriteFile(server.Root() / "v.txt\nw.txt", "v");
    WriteFile(server.Root() / "ok.txt", "ok");
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "user";
    ftp.Password = "secret";
    ftp.TimeoutSec = 30;
    ftp.Connect();
    int unreadable = 0;
    EXPECT_EQ(ListedNames(ftp, mlsd, unreadable), std::set<std::string>{"ok.txt"});
    EXPECT_EQ(unreadable, 2);
}

INSTANTIATE_TEST_SUITE_P(Forms, RealServerListing, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Mlsd" : "List");
                         });

struct RealCutCase {
    std::string name;
    bool vsftpd;
    bool passive;
};

void PrintTo(const RealCutCase& c, std::ostream* os) {
    *os << c.name;
}

// Real servers' answers to ABOR. vsftpd requires every data connection to resume the control
// connection's TLS session: a cut that spoils the session shows at the next listing.
class RealServerCut : public testing::TestWithParam<RealCutCase> {};

TEST_P(RealServerCut, ListingBrokenOffThenTheSameConnectionListsAgain) {
    const RealCutCase& c = GetParam();
    std::unique_ptr<FtpServer> py;
    std::unique_ptr<testsupport::VsftpdServer> vs;
    std::filesystem::path dir;
    FtpClient ftp;
    ftp.TimeoutSec = 30;
    ftp.Passive = c.passive;
    if (c.vsftpd) {
        REQUIRE_VSFTPD();
        vs = std::make_unique<testsupport::VsftpdServer>();
        dir = vs->UploadDir();
        ftp.Host = vs->HostPort();
        ftp.UserName = "anonymous";
        ftp.Security = platform::FtpSecurity::Explicit;
        ftp.AcceptedFingerprint = testsupport::TestCerts::Fingerprint(vs->Cert().Cert);
    } else {
        py = std::make_unique<FtpServer>();
        dir = py->Root();
        ftp.Host = py->HostPort();
        ftp.UserName = "user";
        ftp.Password = "secret";
    }
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(dir / ("f" + std::to_string(i) + std::string(180, 'x')), "");
    ftp.Connect();
    if (c.vsftpd)
        ftp.ChangeDir("upload");
    const std::string cmd = c.vsftpd ? "LIST" : "MLSD";
    const std::string arg = c.vsftpd ? "-a" : "";
    try {
        ftp.ListTo(cmd, arg, [](std::string_view) { return false; });
        ADD_FAILURE() << "the listing was read to its end";
    } catch (const FtpListingCut&) {
    }
    ASSERT_TRUE(ftp.Connected());
    EXPECT_FALSE(ftp.PrintDir().empty());
    int unreadable = 0;
    EXPECT_EQ(ListedNames(ftp, !c.vsftpd, unreadable).size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(unreadable, 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServerCut,
                         testing::Values(RealCutCase{"Pyftpdlib", false, false},
                                         RealCutCase{"VsftpdTls", true, false},
                                         RealCutCase{"VsftpdTlsPassive", true, true}),
                         [](const testing::TestParamInfo<RealCutCase>& i) { return i.param.name; });

}  // namespace
