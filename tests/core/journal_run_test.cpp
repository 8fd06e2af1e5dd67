// Whole runs around the run journal: two machines with their own journals uploading other
// versions of the same files into one server folder at once, another machine's copy landing
// right after our rename, and a folder whose listing is past the cap in a run that skips
// unchanged files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "EngineTestUtil.h"
#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "TlsServers.h"
#include "common/HvCommon.h"
#include "engine/FTP_Journal.h"
#include "engine/FTP_Listing.h"
#include "engine/FTP_Thread.h"
#include "engine/HvFTPQue.h"
#include "platform/ftp/Client.h"
#include "platform/MainThread.h"
#include "platform/UniqueFd.h"

using namespace std::chrono_literals;
using testsupport::FtpServer;
using testsupport::FtpServerOptions;
using testsupport::ReadFile;
using testsupport::ScriptedFtpServer;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

using Owner = enginetest::RecordingOwner;
using enginetest::Pattern;
using enginetest::SetMtime;

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

void WaitForWorkers(platform::EventLoop& loop) {
    WaitFor(
        [&] {
            loop.ProcessPending();
            return TFTransfer_Thread::LiveWorkers() == 0;
        },
        60s);
}

// --- Two machines, two journals, one server folder ---

struct TwoMachinesCase {
    const char* name;
    bool vsftpd;  // plain vsftpd (no MLSD, no MFMT), anonymous; else pyftpdlib
    bool reuse;
    bool passive;
};

void PrintTo(const TwoMachinesCase& c, std::ostream* os) {
    *os << c.name;
}

// One machine: its own version of every file, its own state folder and journal.
struct Machine {
    TempDir local, state;
    std::map<std::string, std::string> versions;  // file name -> content
    Owner owner;
    std::unique_ptr<TFTP_Queue> queue;
    std::shared_ptr<TJournal> journal;
    std::string id;  // the journal's, in its temporary names
    bool ended = false;
};

class TwoMachines : public testing::TestWithParam<TwoMachinesCase> {
protected:
    void SetUp() override {
        const TwoMachinesCase& c = GetParam();
        // Each big store lasts a few seconds: the other machine's starts meanwhile.
        constexpr int kRate = 1 << 20;
        if (c.vsftpd) {
            REQUIRE_VSFTPD();
            testsupport::VsftpdOptions o;
            o.tls = false;
            o.maxRate = kRate;
            vsftpd = std::make_unique<testsupport::VsftpdServer>(o);
            hostPort = vsftpd->HostPort();
            port = vsftpd->Port();
            dir = vsftpd->UploadDir();
            user = "";
            top = "upload/";
        } else {
            FtpServerOptions o;
            o.readLimit = kRate;
            py = std::make_unique<FtpServer>(o);
            hostPort = py->HostPort();
            port = py->Port();
            dir = py->Root() / "up";
        }
    }

    void TearDown() override {
        for (Machine* m : {&a, &b})
            if (m->queue)
                m->queue->StopAll();
        WaitForWorkers(loop);
    }

    std::vector<std::string> Commands() const {
        return vsftpd ? vsftpd->Commands() : py->CommandsOnly();
    }

    // Two versions of each file, of one size; the files of a machine an hour apart in time from
    // the other's.
    void MakeFiles() {
        const int64_t now = std::time(nullptr);
        for (const std::string& name : names) {
            const size_t size = name == "big.bin" ? kBig : 1000 + name.size();
            int seed = 0;
            for (Machine* m : {&a, &b}) {
                m->versions[name] = Pattern(size, static_cast<char>(name[1] + 2 * seed));
                WriteFile(m->local.Path() / name, m->versions[name]);
                SetMtime(m->local.Path() / name, now - 7200 + 3600 * seed);
                ++seed;
            }
        }
    }

    bool Start(Machine& m) {
        m.owner = Owner{};
        m.ended = false;
        m.queue = std::make_unique<TFTP_Queue>(&m.owner, loop);
        m.queue->MaxThreads = 2;
        m.queue->MaxAttempts = 0;
        m.queue->ReuseConnections = GetParam().reuse;
        m.queue->Passive = GetParam().passive;
        m.queue->TimeoutSec = 30;
        m.queue->SkipUnchanged = true;
        m.queue->SafeUpload = true;
        TJournalTarget target;
        target.Host = "127.0.0.1";
        target.Port = static_cast<uint16_t>(port);
        target.User = user.empty() ? "anonymous" : user;
        target.TopFolder = top;
        TJournal::TOpenResult result;
        m.journal = TJournal::Open(target, m.state.Str(), result);
        if (result.Status != TJournal::TOpenStatus::Opened) {
            ADD_FAILURE() << "the journal did not open: " << result.Message;
            return false;
        }
        m.queue->Journal = m.journal;
        m.id = m.journal->Id();
        // The queue starts the orders added last first: the big file goes first.
        for (auto n = names.rbegin(); n != names.rend(); ++n) {
            auto o = enginetest::MakeOrder(hostPort, m.local.Str(), *n, top, user);
            m.queue->AddOrder(o, false);
        }
        return true;
    }

    // One pass of the window's loop for a machine whose run has started; true once it ended.
    bool Step(Machine& m) {
        if (m.queue && !m.ended)
            m.ended = !m.queue->DispatchOrders();
        return m.ended;
    }

    void Finish(Machine& m) {
        m.queue->CloseParkedConnections();
        m.journal->Close();
        WaitForWorkers(loop);
        m.queue.reset();
        m.journal.reset();
    }

    std::string OnServer(const std::string& name) const {
        std::error_code ec;
        return fs::is_regular_file(dir / name, ec) ? ReadFile(dir / name) : std::string();
    }

    // Our temporary files left anywhere on the server.
    std::vector<std::string> Temps() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().filename().string().rfind(".skyhaul", 0) == 0)
                out.push_back(e.path().filename().string());
        return out;
    }

    // Each done file's server copy is one machine's version, whole.
    void ExpectDoneFilesWhole(const Machine& m, const char* which) {
        for (const std::set<std::string>* done : {&m.owner.sent, &m.owner.skipped})
            for (const std::string& path : *done) {
                const std::string name = path.substr(top.size());
                const std::string got = OnServer(name);
                EXPECT_TRUE(got == a.versions.at(name) || got == b.versions.at(name))
                    << which << ": " << name << " is on the server as " << got.size()
                    << " bytes of neither version";
            }
    }

    static constexpr size_t kBig = 4 << 20;
    const std::vector<std::string> names = {"big.bin", "s1.txt", "s2.txt", "s3.txt"};
    std::unique_ptr<FtpServer> py;
    std::unique_ptr<testsupport::VsftpdServer> vsftpd;
    std::string hostPort, user = "user", top = "up/";
    int port = 0;
    fs::path dir;  // where the server keeps the top folder
    platform::EventLoop loop;
    Machine a, b;
};

TEST_P(TwoMachines, OneVersionWholeAndTheNextRunsTellWhoseItIs) {
    MakeFiles();
    ASSERT_TRUE(Start(a));
    // The second machine starts once the first one's big store is under way: its listing
    // shows the other machine's temporary file, which it must leave alone.
    const std::string aTemp = "STOR .skyhaul-" + a.id;
    const auto aStoresBig = [&] {
        for (const std::string& c : Commands())
            if (c.rfind(aTemp, 0) == 0 && c.ends_with(".big.bin"))
                return true;
        return false;
    };
    bool bStarted = false;
    const bool ended = WaitFor(
        [&] {
            loop.ProcessPending();
            if (!bStarted && aStoresBig()) {
                bStarted = true;
                if (!Start(b))
                    return true;
            }
            const bool aDone = Step(a);
            const bool bDone = bStarted && Step(b);
            return aDone && bDone;
        },
        120s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(bStarted);
    Finish(a);
    Finish(b);
    const std::vector<std::string> log = Commands();
    EXPECT_TRUE(a.owner.errors.empty()) << a.owner.errors.front();
    EXPECT_TRUE(b.owner.errors.empty()) << b.owner.errors.front();
    // The stores overlapped: the second big store began before the first was published.
    const auto at = [&](const std::function<bool(const std::string&)>& pred) {
        return std::find_if(log.begin(), log.end(), pred) - log.begin();
    };
    const std::string bTemp = "STOR .skyhaul-" + b.id;
    const auto bBigStore =
        at([&](const std::string& c) { return c.rfind(bTemp, 0) == 0 && c.ends_with(".big.bin"); });
    ASSERT_LT(bBigStore, static_cast<std::ptrdiff_t>(log.size())) << Joined(log);
    ASSERT_LT(bBigStore, at([](const std::string& c) { return c == "RNTO big.bin"; }))
        << "the stores did not overlap:\n"
        << Joined(log);

    const std::string big = OnServer("big.bin");
    const bool aWon = big == a.versions["big.bin"];
    ASSERT_TRUE(aWon || big == b.versions["big.bin"])
        << "the server's big.bin is " << big.size() << " bytes of neither version";
    EXPECT_TRUE(Temps().empty()) << testing::PrintToString(Temps());
    for (Machine* m : {&a, &b})
        EXPECT_EQ(m->owner.sent.size() + m->owner.skipped.size(), names.size());
    ExpectDoneFilesWhole(a, "machine A");
    ExpectDoneFilesWhole(b, "machine B");
    // Both sent these: each journal has a row of what its store left.
    std::set<std::string> bothSent;
    for (const std::string& name : names)
        if (a.owner.sent.count(top + name) > 0 && b.owner.sent.count(top + name) > 0)
            bothSent.insert(name);
    ASSERT_EQ(bothSent.count("big.bin"), 1u);

    // One after the other, the machine whose big.bin the server holds first: each skips
    // exactly the files whose server copy is its own version, and sends the others.
    Machine& first = aWon ? a : b;
    Machine& second = aWon ? b : a;
    for (Machine* m : {&first, &second}) {
        const char* which = m == &a ? "machine A" : "machine B";
        std::map<std::string, std::string> before;
        for (const std::string& name : bothSent)
            before[name] = OnServer(name);
        ASSERT_TRUE(Start(*m));
        ASSERT_TRUE(WaitFor(
            [&] {
                loop.ProcessPending();
                return Step(*m);
            },
            120s));
        Finish(*m);
        EXPECT_TRUE(m->owner.errors.empty()) << which << ": " << m->owner.errors.front();
        for (const std::string& name : bothSent) {
            const bool own = before[name] == m->versions[name];
            const bool skipped = m->owner.skipped.count(top + name) > 0;
            if (own) {
                EXPECT_TRUE(skipped) << which << " sent its own version of " << name;
            } else if (GetParam().vsftpd && skipped) {
                // vsftpd lists times to the minute only: a copy of the same size the other
                // machine stored within the minute of ours cannot be told from ours without an
                // MDTM per file on every rerun. Whatever is there stays one whole version.
                EXPECT_TRUE(OnServer(name) == before[name]) << which << ": " << name;
                continue;
            } else {
                EXPECT_FALSE(skipped) << which << " skipped another version of " << name;
            }
            EXPECT_TRUE(OnServer(name) == m->versions[name])
                << which << ": the server does not hold its " << name << " whole";
        }
        ExpectDoneFilesWhole(*m, which);
        EXPECT_TRUE(Temps().empty()) << testing::PrintToString(Temps());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TwoMachines,
    testing::Values(TwoMachinesCase{"PyftpdlibNewConnectionsActive", false, false, false},
                    TwoMachinesCase{"PyftpdlibReusedPassive", false, true, true},
                    TwoMachinesCase{"VsftpdNewConnectionsActive", true, false, false},
                    TwoMachinesCase{"VsftpdReusedPassive", true, true, true}),
    [](const testing::TestParamInfo<TwoMachinesCase>& i) { return std::string(i.param.name); });

// --- Another upload right after our rename ---

int64_t Mtime(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

TEST(AnotherUploadAfterOurRename, ItsCopyNeverPassesForOurs) {
    // Another machine's copy of the same size lands under the name right after our rename:
    // a time then set by the name is set on its copy, and must not make the journal take that
    // copy for ours.
    FtpServer server;
    std::atomic<bool> held{false}, released{false};
    // Hands each control connection on to the real server, command by command; the reply to
    // our rename of the file waits until the other copy is there.
    ScriptedFtpServer proxy([&](ScriptedFtpServer::Session& s) {
        platform::UniqueFd up(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(server.Port()));
        if (::connect(up.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return;
        char buf[4096];
        std::string replies;  // from the server, not handed on yet
        // Takes what the server has sent, waiting up to waitMs for its first bytes; false once
        // it closed.
        const auto fromServer = [&](int waitMs) {
            pollfd p{up.get(), POLLIN, 0};
            while (::poll(&p, 1, waitMs) > 0) {
                const ssize_t n = ::recv(up.get(), buf, sizeof buf, 0);
                if (n <= 0)
                    return false;
                replies.append(buf, static_cast<size_t>(n));
                waitMs = 0;
            }
            return true;
        };
        for (;;) {
            if (!fromServer(0))
                return;
            s.Send(replies);
            replies.clear();
            if (!s.LineWithin(5)) {
                if (s.Closed())
                    return;
                continue;
            }
            const std::string line = s.ReadLine();
            const std::string out = line + "\r\n";
            if (::send(up.get(), out.data(), out.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(out.size()))
                return;
            if (line == "RNTO s.txt" && !held) {
                while (replies.find("\r\n") == std::string::npos)
                    if (!fromServer(30'000))
                        return;
                held = true;
                WaitFor([&] { return released.load(); }, 60s);
            }
        }
    });
    TempDir local, state;
    const std::string ours = Pattern(1000, 1), theirs = Pattern(1000, 2);
    const int64_t old = std::time(nullptr) - 7200;
    WriteFile(local.Path() / "s.txt", ours);
    SetMtime(local.Path() / "s.txt", old);
    platform::EventLoop loop;
    Owner owner;
    const auto run = [&] {
        owner = Owner{};
        TFTP_Queue queue(&owner, loop);
        queue.MaxThreads = 1;
        queue.MaxAttempts = 0;
        queue.TimeoutSec = 30;
        queue.SkipUnchanged = true;
        queue.SafeUpload = true;
        TJournalTarget target;
        target.Host = "127.0.0.1";
        target.Port = static_cast<uint16_t>(proxy.Port());
        target.User = "user";
        target.TopFolder = "up/";
        TJournal::TOpenResult result;
        queue.Journal = TJournal::Open(target, state.Str(), result);
        EXPECT_EQ(result.Status, TJournal::TOpenStatus::Opened) << result.Message;
        auto o = enginetest::MakeOrder(proxy.HostPort(), local.Str(), "s.txt", "up/");
        queue.AddOrder(o, false);
        const bool ended = WaitFor(
            [&] {
                loop.ProcessPending();
                if (held && !released) {
                    // The other machine's upload, published under the name.
                    WriteFile(server.Root() / "up" / "s.txt.part", theirs);
                    fs::rename(server.Root() / "up" / "s.txt.part", server.Root() / "up" / "s.txt");
                    released = true;
                }
                return !queue.DispatchOrders();
            },
            60s);
        queue.CloseParkedConnections();
        queue.Journal->Close();
        WaitForWorkers(loop);
        return ended;
    };
    ASSERT_TRUE(run());
    ASSERT_TRUE(released.load());
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    ASSERT_TRUE(ReadFile(server.Root() / "up" / "s.txt") == theirs);
    EXPECT_NE(Mtime(server.Root() / "up" / "s.txt"), old)
        << "the time of our file was set on the other machine's copy";

    // The server holds the other version: ours is sent again.
    ASSERT_TRUE(run());
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_EQ(owner.sent, (std::set<std::string>{"up/s.txt"}));
    EXPECT_TRUE(ReadFile(server.Root() / "up" / "s.txt") == ours);
}

// --- A listing past the cap ---

TEST(ListingPastTheCap, EveryFileOfTheFolderIsSentAndTheLogSaysWhyOnce) {
    const long before = testsupport::PeakRssKiB();
    // The run's own files are listed among the lines, with their sizes and a newer time: a
    // listing kept although it was broken off would skip them.
    const std::map<uint64_t, size_t> own = {{7, 11}, {500'000, 4096}, {999'999, 70'000}};
    const uint64_t lines = kMaxListingEntries + 1;
    std::mutex mutex;
    std::vector<std::pair<std::string, size_t>> stored;  // STOR name, bytes taken
    std::atomic<bool> listed{false};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        std::string portArg;
        for (;;) {
            const std::string line = s.ReadLine();
            if (line.empty())
                return;
            const size_t space = line.find(' ');
            const std::string verb = line.substr(0, space);
            const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
            const std::string now = platform::FormatFtpTime(std::time(nullptr));
            if (verb == "FEAT") {
                s.Send(
                    "211-Features:\r\n MLST type*;size*;modify*;\r\n MFMT\r\n MDTM\r\n"
                    " SIZE\r\n211 End\r\n");
            } else if (verb == "PWD") {
                s.Reply("257 \"/\" is the current directory.");
            } else if (verb == "CWD") {
                s.Reply("250 Okay.");
            } else if (verb == "MKD") {
                s.Reply("257 \"" + arg + "\" created.");
            } else if (verb == "TYPE") {
                s.Reply("200 Type set to I.");
            } else if (verb == "SYST") {
                s.Reply("215 UNIX Type: L8");
            } else if (verb == "PORT") {
                portArg = arg;
                s.Reply("200 PORT okay.");
            } else if (verb == "MLSD") {
                const int data = s.ConnectData(portArg);
                s.Reply("150 Here comes the listing.");
                std::string chunk;
                bool out = data >= 0;
                for (uint64_t i = 0; i < lines && out;) {
                    chunk.clear();
                    for (; i < lines && chunk.size() < (1 << 20); ++i) {
                        const auto o = own.find(i);
                        chunk +=
                            "type=file;size=" + std::to_string(o == own.end() ? 5 : o->second) +
                            ";modify=20200101000000; f" + std::to_string(i) + "\r\n";
                    }
                    out = testsupport::SendData(data, chunk);
                }
                listed = true;
                // The data connection stays open: the client breaks the listing off itself
                // once it has read past the cap.
                if (s.ReadLine() != "ABOR")
                    return;
                s.Reply("426 Connection closed; transfer aborted.");
                s.Reply("226 ABOR command successful.");
                s.CloseFd(data);
            } else if (verb == "STOR") {
                const int data = s.ConnectData(portArg);
                s.Reply("150 Go ahead.");
                const size_t n = data >= 0 ? s.Drain(data) : 0;
                if (data >= 0)
                    s.CloseFd(data);
                {
                    std::lock_guard lock(mutex);
                    stored.emplace_back(arg, n);
                }
                s.Reply("226 Transfer complete.");
            } else if (verb == "MDTM") {
                s.Reply("213 " + now);
            } else if (verb == "MFMT") {
                s.Reply("213 Modify=" + arg.substr(0, arg.find(' ')) + "; " +
                        arg.substr(arg.find(' ') + 1));
            } else if (verb == "SIZE") {
                std::lock_guard lock(mutex);
                const auto st = std::find_if(stored.rbegin(), stored.rend(),
                                             [&](const auto& e) { return e.first == arg; });
                s.Reply(st == stored.rend() ? "550 No such file."
                                            : "213 " + std::to_string(st->second));
            } else if (verb == "ABOR") {
                s.Reply("225 No transfer to abort.");
            } else {
                s.Reply("502 Command not implemented.");
            }
        }
    });

    TempDir local;
    std::map<std::string, size_t> files;
    for (const auto& [n, size] : own) {
        const std::string name = "f" + std::to_string(n);
        files[name] = size;
        WriteFile(local.Path() / name, Pattern(size, static_cast<char>(n % 26)));
        SetMtime(local.Path() / name, UtcSeconds(2019, 1, 1, 0, 0, 0));
    }
    platform::EventLoop loop;
    Owner owner;
    TFTP_Queue queue(&owner, loop);
    queue.MaxThreads = 2;
    queue.MaxAttempts = 0;
    queue.Passive = false;  // PORT: the script connects the data connections
    queue.TimeoutSec = 30;
    queue.SkipUnchanged = true;
    for (const auto& [name, size] : files) {
        auto o = enginetest::MakeOrder(server.HostPort(), local.Str(), name, "big/");
        queue.AddOrder(o, false);
    }
    const bool ended = WaitFor(
        [&] {
            loop.ProcessPending();
            return !queue.DispatchOrders();
        },
        120s);
    queue.CloseParkedConnections();
    WaitForWorkers(loop);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(listed.load());
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_TRUE(owner.skipped.empty()) << testing::PrintToString(owner.skipped);
    EXPECT_EQ(owner.sent.size(), files.size());
    std::map<std::string, size_t> got;
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(stored.size(), files.size());
        got.insert(stored.begin(), stored.end());
    }
    EXPECT_EQ(got, files);
    const std::vector<std::string> commands = server.Lines();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "ABOR"), 1);
    int said = 0;
    for (const std::string& n : owner.notices)
        said += n.find("could not be listed") != std::string::npos &&
                n.find("more than 1000000 entries") != std::string::npos;
    EXPECT_EQ(said, 1) << testing::PrintToString(owner.notices);
    std::printf(
        "[  memory  ] %llu listed entries: peak RSS %ld KiB before, %ld KiB after the run\n",
        static_cast<unsigned long long>(lines), before, testsupport::PeakRssKiB());
}

}  // namespace
