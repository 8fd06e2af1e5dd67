// Whole upload runs over SFTP against a real sshd: a rerun that skips unchanged files writes
// nothing on the server, a safe store replaces the old copy with and without posix-rename, a
// stopped run's temporary file is resumed by the next run, and how refused connections and
// logins and a server that dies mid-run end the attempts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "EngineTestUtil.h"
#include "RunTestUtil.h"
#include "SshServer.h"
#include "TestSupport.h"
#include "config/HvIni.h"
#include "engine/FTP_Journal.h"
#include "engine/FTP_RateLimit.h"
#include "engine/FTP_Thread.h"
#include "engine/HvFTPQue.h"
#include "platform/Application.h"
#include "platform/MainThread.h"
#include "platform/MessageBoxes.h"
#include "run/UploadRun.h"
#include "session/Options.h"

using namespace std::chrono_literals;
using enginetest::Pattern;
using enginetest::SetMtime;
using testsupport::ReadFile;
using testsupport::SshServer;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

struct Recorder final : TRunListener {
    std::vector<std::string> lines;
    int64_t mostBytes = 0;
    void LogLineAdded(const std::string& line) override { lines.push_back(line); }
    void TransferBytes(uint64_t, int64_t bytes) override { mostBytes = std::max(mostBytes, bytes); }
    size_t Count(const std::string& words) const {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(words) != std::string::npos;
        }));
    }
    std::string All() const {
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }
};

// Sets an environment variable for the test's life and puts the old value back.
class EnvVar {
public:
    EnvVar(const char* name, const std::string* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

struct RunSettings {
    bool skipUnchanged = true;
    bool safeUpload = false;
    int rateLimitKiB = 0;
    int threads = 2;
};

// What a file on the server is: a store or a time set changes its change time, a rename its
// inode.
struct Identity {
    ino_t ino = 0;
    int64_t ctimeNs = 0;
    bool operator==(const Identity&) const = default;
};

std::map<std::string, Identity> Identities(const fs::path& root) {
    std::map<std::string, Identity> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file())
            continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0)
            out[fs::relative(e.path(), root).string()] =
                Identity{st.st_ino, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
    }
    return out;
}

// Runs over SFTP as the window does, on a settings file of the test's own; the run's journal
// and every known_hosts file are the test's own too.
class SftpRun : public runtest::RunFixture<> {
protected:
    void SetUp() override {
        REQUIRE_SSHD();
        RunFixture::SetUp();
    }

    std::string WriteConfig(const SshServer& server, const RunSettings& s) const {
        const fs::path name = cfg.Path() / "run.ini";
        std::ofstream out(name, std::ios::trunc);
        out << "[Directories]\nSrc_CfgDir_=" << src.Str() << "/\n[Options]\n"
            << "IsNotTreatSubfolders=0\nIsNotKeepStructure=0\nIsLogCompletedFiles=1\nTreadNum="
            << s.threads << "\nAttemptsNum=1\nSkipUnchanged=" << (s.skipUnchanged ? 1 : 0)
            << "\nSafeUpload=" << (s.safeUpload ? 1 : 0) << "\nRateLimit=" << s.rateLimitKiB
            << "\n[Server]\nProtocol=1\nHost=" << server.HostPort()
            << "\nTopDir=" << server.RootInHome() << "/up\nUser=" << SshServer::User()
            << "\nKeyFile=" << server.ClientKeyFile() << "\nPassword=" << EncodePassword("unused")
            << "\n";
        return name.string();
    }

    // One run to its end (or until stopWhen says so, then Stop); its listener's record.
    Recorder Run(const SshServer& server, const RunSettings& s,
                 const std::function<bool(const Recorder&)>& stopWhen = {}) {
        Recorder view;
        TUploadRun run(loop, view);
        run.HostKeyQuestion = [](const THostKeyInfo&) { return HostKeyAnswer::Once; };
        run.SetCommandLineConfig(WriteConfig(server, s));
        run.OpenSettings();
        EXPECT_EQ(run.EndCause, TRunEnd::None);
        EXPECT_TRUE(run.StartUpload()) << view.All();
        if (stopWhen) {
            EXPECT_TRUE(loop.RunUntil([&] { return stopWhen(view) || !run.Busy; }, 60s));
            EXPECT_TRUE(run.Busy) << "the run ended before it could be stopped";
            run.Stop();
        }
        EXPECT_TRUE(loop.RunUntil(
            [&] {
                if (duringRun)
                    duringRun(view);
                return !run.Busy;
            },
            60s))
            << view.All();
        uploaded = run.UploadedCount;
        skipped = run.SkippedCount;
        complete = run.RunComplete();
        run.Shutdown();
        return view;
    }

    void MakeTree() {
        WriteFile(src.Path() / "index.html", "<h1>hello</h1>");
        WriteFile(src.Path() / "img" / "logo.bin", Pattern(200 * 1024 + 5, 'l'));
        WriteFile(src.Path() / "img" / "deep" / "empty.txt", "");
        // Times of the past, as files that were made a while ago have.
        const int64_t then = std::time(nullptr) - 3 * 86400;
        for (const char* f : {"index.html", "img/logo.bin", "img/deep/empty.txt"})
            SetMtime(src.Path() / f, then);
    }

    TempDir home, state;
    const std::string homeText = home.Str(), stateText = state.Str(),
                      configText = (home.Path() / ".config").string();
    EnvVar homeVar{"HOME", &homeText};
    EnvVar stateVar{"XDG_STATE_HOME", &stateText};
    EnvVar configVar{"XDG_CONFIG_HOME", &configText};
    EnvVar agentVar{"SSH_AUTH_SOCK", nullptr};
    int uploaded = 0, skipped = 0;
    bool complete = false;
    // Called again and again while a run goes on, with what its listener heard so far.
    std::function<void(const Recorder&)> duringRun;
};

// A parked connection goes straight into the next file's folder without waiting for the
// server, the MKDIR ahead of the store: where the folder's parent is missing too, the store's
// attempt is not spent on it, and the walk from the login folder makes the parts.
TEST_F(SftpRun, AFolderWhoseParentIsMissingIsMadePartByPart) {
    SshServer server;
    WriteFile(src.Path() / "a" / "x" / "one.bin", "first");
    WriteFile(src.Path() / "b" / "y" / "two.bin", "second");
    RunSettings s;
    s.skipUnchanged = false;
    s.threads = 1;
    const Recorder view = Run(server, s);
    EXPECT_TRUE(complete) << view.All();
    EXPECT_EQ(uploaded, 2) << view.All();
    EXPECT_EQ(ReadFile(server.Root() / "up" / "a" / "x" / "one.bin"), "first");
    EXPECT_EQ(ReadFile(server.Root() / "up" / "b" / "y" / "two.bin"), "second");
}

// The established TCP connections whose local end is port.
int ConnectionsTo(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    int n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state;
        f >> sl >> local >> remote >> state;
        if (local.size() > 5 && local.substr(local.size() - 5) == want && state == "01")
            ++n;
    }
    return n;
}

// A plain run lets each file's confirmation come with the next file's first request on the
// same connection, and gives the waiting file's slot to the next one: every file still lands
// whole, counts once, and the run never holds more connections than its threads.
TEST_F(SftpRun, FilesWaitingForTheirConfirmationLandWholeWithinTheThreadLimit) {
    SshServer server;
    std::map<std::string, std::string> files;
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 12; ++f) {
            const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin";
            files[name] = Pattern(static_cast<size_t>(f * 997 + d * 13 + (f == 5 ? 300000 : 1)),
                                  static_cast<char>('a' + f));
            WriteFile(src.Path() / name, files[name]);
        }
    RunSettings s;
    s.skipUnchanged = false;
    s.threads = 3;
    int most = 0;
    duringRun = [&](const Recorder&) { most = std::max(most, ConnectionsTo(server.Port())); };
    const Recorder view = Run(server, s);
    EXPECT_TRUE(complete) << view.All();
    EXPECT_EQ(uploaded, static_cast<int>(files.size())) << view.All();
    EXPECT_EQ(view.Count(".bin uploaded"), files.size()) << view.All();
    EXPECT_GT(most, 0) << "no connection seen: the count reads nothing";
    EXPECT_LE(most, s.threads);
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(ReadFile(server.Root() / "up" / name) == bytes) << name;
}

// SkipUnchanged: the server's copies get the local times, so a second run finds every file
// unchanged from the listings and writes nothing; a changed file is sent again. SFTP's times
// are UTC: no time zone is learnt or logged. With SafeUpload the run journal (of an sftp
// target) is what the rerun consults as well.
class SftpSkipUnchanged : public SftpRun, public testing::WithParamInterface<bool> {};

TEST_P(SftpSkipUnchanged, RerunWritesNothingAndSendsTheChangedFile) {
    SshServer server;
    MakeTree();
    RunSettings s;
    s.safeUpload = GetParam();
    const Recorder first = Run(server, s);
    ASSERT_EQ(uploaded, 3) << first.All();
    const fs::path up = server.Root() / "up";
    EXPECT_EQ(ReadFile(up / "index.html"), "<h1>hello</h1>");
    EXPECT_TRUE(ReadFile(up / "img" / "logo.bin") == Pattern(200 * 1024 + 5, 'l'));
    struct stat local {
    }, remote{};
    ASSERT_EQ(::stat((src.Path() / "img" / "logo.bin").c_str(), &local), 0);
    ASSERT_EQ(::stat((up / "img" / "logo.bin").c_str(), &remote), 0);
    EXPECT_EQ(remote.st_mtim.tv_sec, local.st_mtim.tv_sec);
    if (s.safeUpload) {
        // The journal is kept under the sftp target's key.
        const std::string key = std::string("sftp") + '\0' + "127.0.0.1";
        bool named = false;
        for (const auto& e : fs::recursive_directory_iterator(state.Path()))
            named =
                named || (e.is_regular_file() && ReadFile(e.path()).find(key) != std::string::npos);
        EXPECT_TRUE(named) << "no journal of an sftp target under " << state.Str();
    }
    const auto before = Identities(up);
    ASSERT_EQ(before.size(), 3u);

    const Recorder second = Run(server, s);
    EXPECT_EQ(uploaded, 0) << second.All();
    EXPECT_EQ(skipped, 3) << second.All();
    EXPECT_TRUE(complete);
    EXPECT_EQ(Identities(up), before) << "the rerun wrote on the server";
    for (const Recorder* r : {&first, &second}) {
        EXPECT_EQ(r->Count("time zone"), 0u) << r->All();
        EXPECT_EQ(r->Count("LIST"), 0u) << r->All();
        EXPECT_EQ(r->Count("MLSD"), 0u) << r->All();
        EXPECT_EQ(r->Count("SFTP lists folders with their times in UTC"), 1u) << r->All();
    }

    WriteFile(src.Path() / "index.html", "<h1>changed</h1>");
    SetMtime(src.Path() / "index.html", std::time(nullptr) - 86400);
    const Recorder third = Run(server, s);
    EXPECT_EQ(uploaded, 1) << third.All();
    EXPECT_EQ(skipped, 2) << third.All();
    EXPECT_EQ(ReadFile(up / "index.html"), "<h1>changed</h1>");
    const auto after = Identities(up);
    EXPECT_EQ(after.at("img/logo.bin"), before.at("img/logo.bin"));
    EXPECT_NE(after.at("index.html"), before.at("index.html"));
}

INSTANTIATE_TEST_SUITE_P(SftpRun, SftpSkipUnchanged, testing::Bool(),
                         [](const auto& info) { return info.param ? "Safe" : "Direct"; });

// SafeUpload over existing copies: posix-rename replaces each in one step; a server without it
// refuses the plain rename over an existing file, so the old copy goes first and the log says
// once that the file is missing for a moment.
struct SafeCase {
    const char* name;
    bool posixRename;  // offered
    bool refused;      // offered, and every request refused
};

class SftpSafeUpload : public SftpRun, public testing::WithParamInterface<SafeCase> {};

TEST_P(SftpSafeUpload, ReplacesTheOldCopies) {
    testsupport::SshServerOptions o;
    o.posixRename = GetParam().posixRename;
    o.posixRenameRefused = GetParam().refused;
    SshServer server(o);
    const fs::path up = server.Root() / "up";
    for (int i = 0; i < 3; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        WriteFile(src.Path() / name, "new " + std::to_string(i));
        WriteFile(up / name, "old copy " + std::to_string(i));
    }
    fs::permissions(up, fs::perms::all);
    for (const auto& e : fs::directory_iterator(up))
        fs::permissions(e.path(), fs::perms::all);
    RunSettings s;
    s.skipUnchanged = false;
    s.safeUpload = true;
    const Recorder view = Run(server, s);
    EXPECT_EQ(uploaded, 3) << view.All();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ReadFile(up / ("f" + std::to_string(i) + ".txt")), "new " + std::to_string(i));
    // Nothing but the files is left in the folder.
    EXPECT_EQ(Identities(up).size(), 3u);
    const bool replaces = GetParam().posixRename && !GetParam().refused;
    EXPECT_EQ(view.Count("for a moment the file is missing under its name"), replaces ? 0u : 1u)
        << view.All();
}

INSTANTIATE_TEST_SUITE_P(SftpRun, SftpSafeUpload,
                         testing::Values(SafeCase{"PosixRename", true, false},
                                         SafeCase{"PlainRename", false, false},
                                         SafeCase{"PosixRenameRefused", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run cut off in the middle of a big file, by Stop or by sshd dying, leaves its temporary
// file and never the real name; the next run (the host back after a crash) resumes it from the
// size the server holds, and the server's copy is exact.
enum class Cut { Stopped, ServerKilled };

class SftpCutOff : public SftpRun, public testing::WithParamInterface<Cut> {};

TEST_P(SftpCutOff, TheNextRunResumesTheTemporaryFile) {
    SshServer server;
    constexpr size_t kBig = 3 * 1024 * 1024 + 11;
    const std::string big = Pattern(kBig, 'r');
    WriteFile(src.Path() / "big.bin", big);
    RunSettings s;
    s.safeUpload = true;
    s.threads = 1;
    s.rateLimitKiB = 512;
    const auto halfway = [](const Recorder& v) { return v.mostBytes >= 512 * 1024; };
    bool killed = false;
    if (GetParam() == Cut::ServerKilled)
        duringRun = [&](const Recorder& v) {
            if (!killed && halfway(v)) {
                server.Stop();
                killed = true;
            }
        };
    const Recorder first = GetParam() == Cut::Stopped ? Run(server, s, halfway) : Run(server, s);
    if (GetParam() == Cut::ServerKilled) {
        // The attempt failed; the run ended without the file.
        ASSERT_TRUE(killed) << first.All();
        EXPECT_EQ(uploaded, 0) << first.All();
        EXPECT_FALSE(complete);
        server.Restart();
        duringRun = nullptr;
    }
    const fs::path up = server.Root() / "up";
    EXPECT_FALSE(fs::exists(up / "big.bin")) << "the real name was published mid-file";
    ASSERT_EQ(Identities(up).size(), 1u) << "no temporary file left\n" << first.All();

    s.rateLimitKiB = 0;
    const Recorder second = Run(server, s);
    EXPECT_EQ(uploaded, 1) << second.All();
    EXPECT_EQ(second.Count("resumed at"), 1u) << second.All();
    EXPECT_TRUE(ReadFile(up / "big.bin") == big);
    EXPECT_EQ(Identities(up).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(SftpRun, SftpCutOff, testing::Values(Cut::Stopped, Cut::ServerKilled),
                         [](const auto& info) {
                             return info.param == Cut::Stopped ? "Stopped" : "ServerKilled";
                         });

// --- Failures, at the queue ---

struct FailureOwner : enginetest::RecordingOwner {
    int troubled = 0;
    int gaveUp = 0;
    void OrderGaveUp(TFTP_Order& order) override {
        ++gaveUp;
        RecordingOwner::OrderGaveUp(order);
    }
    void ServerTroubled(const std::string&) override { ++troubled; }
};

enum class Fault { Refused, WrongPassword, KilledMidFile };

struct FaultCase {
    const char* name;
    Fault fault;
};

class SftpFailures : public testing::TestWithParam<FaultCase> {};

// Refused connections cost no attempt: the file waits, never given up, until the server's
// deadline passes, as a lost connection; so does a file whose store the server's end cut off,
// once that attempt failed. A refused login stops the queue with the server's words.
TEST_P(SftpFailures, EndAsForFtp) {
    REQUIRE_SSHD();
    const FaultCase& c = GetParam();
    SshServer server;
    TempDir dir;
    const std::string big = Pattern(8 * 1024 * 1024, 'k');
    WriteFile(dir.Path() / "big.bin", big);
    // Two attempts: a store cut off by the server's end costs one, the refused connections
    // after it none.
    enginetest::QueueRun<FailureOwner> run(1, 2, false, false, /*timeoutSec=*/1);
    run.queue->Protocol = session::Protocol::Sftp;
    if (c.fault != Fault::WrongPassword)
        run.queue->KeyFile = server.ClientKeyFile();
    run.queue->HostKeyCheck = [](const std::string&, const std::string&) { return std::string(); };
    run.queue->RateLimit =
        std::make_shared<TFTP_RateLimit>(1024 * 1024, std::chrono::steady_clock::now());
    const std::string remote = server.RootInHome() + "/up/";
    run.Add(server.HostPort(), dir.Str(), "big.bin", remote, SshServer::User());
    if (c.fault == Fault::Refused)
        server.Stop();

    if (c.fault == Fault::WrongPassword) {
        ASSERT_TRUE(run.ToEnd(60s));
        EXPECT_EQ(run.queue->Halted(), TFTP_Queue::THalt::Login);
        EXPECT_NE(run.queue->HaltCause().find("The server refused the login of \"" +
                                              SshServer::User() + "\""),
                  std::string::npos)
            << run.queue->HaltCause();
        EXPECT_TRUE(run.owner.sent.empty());
        return;
    }
    // The run's loop, until the server has failed for its deadline.
    const fs::path held = server.Root() / "up" / "big.bin";
    bool killed = c.fault == Fault::Refused, past = false;
    std::string host;
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (!past && std::chrono::steady_clock::now() < bound) {
        run.loop.ProcessPending();
        run.queue->DispatchOrders();
        std::error_code ec;
        if (!killed && fs::exists(held, ec) && fs::file_size(held, ec) >= 256 * 1024) {
            server.Stop();
            killed = true;
        }
        past = run.queue->PastDeadline(host);
        run.loop.RunUntil([] { return false; }, 20ms);
    }
    EXPECT_TRUE(killed) << "the store never began";
    EXPECT_TRUE(past) << "no deadline passed";
    EXPECT_EQ(host, server.HostPort());
    EXPECT_EQ(run.queue->Halted(), TFTP_Queue::THalt::None);
    EXPECT_EQ(run.owner.gaveUp, 0) << testing::PrintToString(run.owner.errors);
    EXPECT_GE(run.owner.troubled, 1);
    EXPECT_TRUE(run.owner.sent.empty());
}

INSTANTIATE_TEST_SUITE_P(SftpRun, SftpFailures,
                         testing::Values(FaultCase{"Refused", Fault::Refused},
                                         FaultCase{"WrongPassword", Fault::WrongPassword},
                                         FaultCase{"KilledMidFile", Fault::KilledMidFile}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
