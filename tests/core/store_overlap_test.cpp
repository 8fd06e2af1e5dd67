// Stores that save round trips (passive mode, reused connections): STOR goes out while the data
// connection is being opened, and the next file's passive port is asked for before the last
// file's final reply. Real servers must take the same bytes in the new order; a server that
// refuses gets the plain sequence, and the run says so once.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestUtil.h"
#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "TlsServers.h"
#include "engine/FTP_Thread.h"
#include "engine/HvFTPQue.h"
#include "platform/ftp/Client.h"
#include "platform/MainThread.h"

using namespace std::chrono_literals;
using platform::FtpClient;
using platform::FtpError;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::ScriptedFtpServer;
using testsupport::TempDir;
using testsupport::VsftpdServer;
using testsupport::WaitFor;
using testsupport::WriteFile;

namespace {

struct Owner : IOrderOwner {
    std::vector<std::string> errors;
    std::vector<std::string> notices;
    void OrderDone(TFTP_Order& order) override {
        if (!order.ErrorText.empty())
            errors.push_back(order.ErrorText);
    }
    void OrderGaveUp(TFTP_Order&) override {}
    void QueueNotice(const std::string& line) override { notices.push_back(line); }
};

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// A run of the queue as the window starts it: passive mode, connections reused, one start per
// order (a refused file stays failed).
struct QueueRun : enginetest::QueueRun<Owner> {
    QueueRun(int threads, const std::string& host)
        : enginetest::QueueRun<Owner>(threads, 0, true, true, 20), host_(host) {}
    // Anonymous, which both servers take. Orders start from the last one added: add in
    // reverse to start them in order.
    void Add(const std::string& localDir, const std::string& name, const std::string& remoteDir) {
        enginetest::QueueRun<Owner>::Add(host_, localDir, name, remoteDir, "");
    }
    bool ToEnd() { return enginetest::QueueRun<Owner>::ToEnd(120s); }

private:
    std::string host_;
};

// --- Real servers on loopback ---

enum class Kind { Pyftpdlib, Vsftpd, VsftpdTls };

struct ServerCase {
    const char* name;
    Kind kind;
};

// One of the real servers, with its command log and the folder its uploads land in.
class RealServer {
public:
    explicit RealServer(Kind kind) : kind_(kind) {
        if (kind == Kind::Pyftpdlib) {
            py_ = std::make_unique<FtpServer>();
            return;
        }
        testsupport::VsftpdOptions o;
        o.tls = kind == Kind::VsftpdTls;
        vs_ = std::make_unique<VsftpdServer>(o);
    }
    std::string HostPort() const { return py_ ? py_->HostPort() : vs_->HostPort(); }
    // The server folder the uploads go to, and the same folder on this machine.
    std::string Top() const { return py_ ? "" : "upload/"; }
    std::filesystem::path Local() const { return py_ ? py_->Root() : vs_->UploadDir(); }
    std::vector<std::string> Commands() const {
        return py_ ? py_->CommandsOnly() : vs_->Commands();
    }
    void Trust(TFTP_Queue& q) const {
        if (kind_ != Kind::VsftpdTls)
            return;
        q.Security = platform::FtpSecurity::Explicit;
        q.AcceptedFingerprint = testsupport::TestCerts::Fingerprint(vs_->Cert().Cert);
    }

private:
    Kind kind_;
    std::unique_ptr<FtpServer> py_;
    std::unique_ptr<VsftpdServer> vs_;
};

class RealServerOverlap : public testing::TestWithParam<ServerCase> {
protected:
    void SetUp() override {
        if (GetParam().kind != Kind::Pyftpdlib) {
            std::string why;
            if (!VsftpdServer::Available(why)) {
                if (testsupport::InCi())
                    FAIL() << "vsftpd cannot run: " << why;
                GTEST_SKIP() << "vsftpd cannot run: " << why;
            }
        }
        server = std::make_unique<RealServer>(GetParam().kind);
    }
    std::unique_ptr<RealServer> server;
};

// Only the commands that show the order of a store: folder walk, passive port, store.
std::vector<std::string> StoreOrder(const std::vector<std::string>& cmds) {
    std::vector<std::string> out;
    for (const auto& c : cmds)
        if (c.rfind("CWD", 0) == 0 || c.rfind("MKD", 0) == 0 || c.rfind("EPSV", 0) == 0 ||
            c.rfind("STOR", 0) == 0)
            out.push_back(c);
    return out;
}

// The order once the connection has had a port answered that it asked for before the store's
// final reply had come (whether it had is a race on loopback): the second folder, which nobody
// has been in, gets MKD and CWD together instead of a CWD first.
std::vector<std::string> Together(std::vector<std::string> order) {
    size_t mkd = 0;
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i].rfind("MKD ", 0) == 0)
            mkd = i;
    if (mkd > 0 && order[mkd - 1].rfind("CWD ", 0) == 0)
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(mkd) - 1);
    return order;
}

TEST_P(RealServerOverlap, OneConnectionTakesTheFilesInTheNewOrder) {
    TempDir local;
    const std::map<std::string, std::string> files = {{"a/f0", RandomBytes(4096, 1)},
                                                      {"a/f1", RandomBytes(70000, 2)},
                                                      {"b/g0", RandomBytes(1, 3)},
                                                      {"b/g1", RandomBytes(300000, 4)}};
    for (const auto& [rel, bytes] : files)
        WriteFile(local.Path() / rel, bytes);
    QueueRun run(1, server->HostPort());
    server->Trust(*run.queue);
    const std::string top = server->Top();
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        const std::string folder = it->first.substr(0, 1);
        run.Add((local.Path() / folder).string(), it->first.substr(2), top + folder + "/");
    }
    ASSERT_TRUE(run.ToEnd());
    EXPECT_TRUE(run.owner.errors.empty()) << run.owner.errors.front();
    EXPECT_TRUE(run.owner.notices.empty()) << run.owner.notices.front();
    for (const auto& [rel, bytes] : files)
        EXPECT_EQ(ReadFile(server->Local() / rel), bytes) << rel;

    const auto order = StoreOrder(server->Commands());
    // Each folder is made with one MKD. The reused connection reaches the second one straight
    // from the login folder, "/" on both servers.
    const auto walk = [](const std::string& path) {
        return std::vector<std::string>{"CWD " + path, "MKD " + path, "CWD " + path};
    };
    std::vector<std::string> want = walk(top + "a/");
    for (const std::string c : {"EPSV", "STOR f0", "EPSV", "STOR f1", "EPSV"})
        want.push_back(c);
    for (const auto& c : walk("/" + top + "b/"))
        want.push_back(c);
    // The last file of the run asks for no port ahead: nobody would use it.
    for (const std::string c : {"STOR g0", "EPSV", "STOR g1"})
        want.push_back(c);
    if (GetParam().kind == Kind::Pyftpdlib) {
        // pyftpdlib sends its final reply before it closes the data connection: the next port
        // is then asked for in the plain order, just before its STOR.
        std::vector<std::string> plain, seen;
        for (const auto& c : want)
            if (c != "EPSV")
                plain.push_back(c);
        for (const auto& c : order)
            if (c != "EPSV")
                seen.push_back(c);
        EXPECT_TRUE(seen == plain || seen == Together(plain)) << testing::PrintToString(seen);
        EXPECT_EQ(testsupport::CountPrefix(order, "EPSV"), 4);
    } else {
        // The next file's port is asked for right behind each store, before the way to its
        // folder: the ports come with the final replies.
        EXPECT_TRUE(order == want || order == Together(want)) << testing::PrintToString(order);
    }
}

TEST_P(RealServerOverlap, ParallelConnectionsTakeEveryFileWhole) {
    TempDir local;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 24; ++i)
        files["d" + std::to_string(i % 3) + "/f" + std::to_string(i)] =
            RandomBytes(i % 4 == 0 ? 200000 : 4096 + i, 100 + i);
    for (const auto& [rel, bytes] : files)
        WriteFile(local.Path() / rel, bytes);
    QueueRun run(4, server->HostPort());
    server->Trust(*run.queue);
    for (const auto& [rel, bytes] : files) {
        const size_t slash = rel.find('/');
        run.Add((local.Path() / rel.substr(0, slash)).string(), rel.substr(slash + 1),
                server->Top() + rel.substr(0, slash) + "/");
    }
    ASSERT_TRUE(run.ToEnd());
    EXPECT_TRUE(run.owner.errors.empty()) << run.owner.errors.front();
    EXPECT_TRUE(run.owner.notices.empty()) << run.owner.notices.front();
    for (const auto& [rel, bytes] : files)
        EXPECT_EQ(ReadFile(server->Local() / rel), bytes) << rel;
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServerOverlap,
                         testing::Values(ServerCase{"pyftpdlib", Kind::Pyftpdlib},
                                         ServerCase{"vsftpd", Kind::Vsftpd},
                                         ServerCase{"vsftpd_tls", Kind::VsftpdTls}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A server that refuses STOR ahead of its data connection ---

// Passive stores, answered like a strict server would: STOR that reaches it before the data
// connection is refused with 425 (here: the first STOR of each session when refuseFirst is set).
// After the data connection closed, the script waits a moment before its final reply and counts
// a command that arrived meanwhile: the next port asked for ahead of its turn.
struct StrictServer {
    explicit StrictServer(bool refuseFirst)
        : server([this, refuseFirst](ScriptedFtpServer::Session& s) { Script(s, refuseFirst); }) {}

    void Script(ScriptedFtpServer::Session& s, bool refuseFirst) {
        if (!s.Login())
            return;
        bool refuse = refuseFirst;
        int listenFd = -1;
        for (;;) {
            const std::string line = s.ReadLine();
            if (line.empty())
                return;
            const std::string verb = line.substr(0, line.find(' '));
            if (verb == "PWD") {
                s.Reply("257 \"/\" is the current directory.");
            } else if (verb == "CWD") {
                s.Reply("250 Okay.");
            } else if (verb == "EPSV") {
                int port = 0;
                listenFd = s.ListenData(port);
                s.Reply("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
            } else if (verb == "STOR") {
                if (refuse) {
                    refuse = false;
                    s.Reply("425 Use PORT or PASV first.");
                    continue;
                }
                const int data = listenFd < 0 ? -1 : s.AcceptData(listenFd);
                if (data < 0)
                    return;
                s.Reply("150 Ok to send data.");
                const size_t got = s.Drain(data);
                s.CloseFd(data);
                {
                    std::lock_guard lock(mutex);
                    bytes[line.substr(5)] = got;
                }
                if (s.LineWithin(300))
                    ++early;
                s.Reply("226 Transfer complete.");
            } else {
                s.Reply("200 Okay.");
            }
        }
    }

    std::mutex mutex;
    std::map<std::string, size_t> bytes;
    std::atomic<int> early{0};
    ScriptedFtpServer server;
};

class RefusedOverlap : public testing::TestWithParam<bool> {};

TEST_P(RefusedOverlap, FallsBackToThePlainSequenceAndSaysSoOnce) {
    const bool refuse = GetParam();
    StrictServer strict(refuse);
    TempDir local;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 6; ++i)
        files["f" + std::to_string(i)] = RandomBytes(1000 + 5000 * i, 7 + i);
    for (const auto& [name, bytes] : files)
        WriteFile(local.Path() / name, bytes);
    QueueRun run(2, strict.server.HostPort());
    for (const auto& [name, bytes] : files)
        run.Add(local.Str(), name, "");
    ASSERT_TRUE(run.ToEnd());
    EXPECT_TRUE(run.owner.errors.empty()) << run.owner.errors.front();
    {
        std::lock_guard lock(strict.mutex);
        for (const auto& [name, bytes] : files)
            EXPECT_EQ(strict.bytes[name], bytes.size()) << name;
    }
    if (refuse) {
        // Both first connections were refused; the run says it once, and no port is asked
        // for ahead of its turn afterwards.
        ASSERT_EQ(run.owner.notices.size(), 1u);
        EXPECT_NE(run.owner.notices[0].find("425 Use PORT or PASV first."), std::string::npos)
            << run.owner.notices[0];
        EXPECT_NE(run.owner.notices[0].find("plain command sequence"), std::string::npos)
            << run.owner.notices[0];
        EXPECT_EQ(strict.early.load(), 0);
    } else {
        EXPECT_TRUE(run.owner.notices.empty()) << run.owner.notices.front();
        EXPECT_GE(strict.early.load(), 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Strict, RefusedOverlap, testing::Bool(),
                         [](const auto& info) { return info.param ? "refuses" : "takes"; });

// A client without the overlap keeps the plain sequence even on a reused connection.
TEST(PlainSequence, WithoutOverlapNoPortIsAskedForAhead) {
    StrictServer strict(false);
    TempDir local;
    WriteFile(local.Path() / "one", RandomBytes(5000, 1));
    WriteFile(local.Path() / "two", RandomBytes(6000, 2));
    FtpClient c;
    c.Host = strict.server.HostPort();
    c.UserName = "user";
    c.Password = "pw";
    c.Passive = true;
    c.KeepForNext = true;  // without Overlap it changes nothing
    c.TimeoutSec = 20;
    c.Connect();
    c.Store(local.Str() + "/one", "one");
    c.Store(local.Str() + "/two", "two");
    c.Disconnect();
    EXPECT_EQ(strict.early.load(), 0);
    std::lock_guard lock(strict.mutex);
    EXPECT_EQ(strict.bytes["one"], 5000u);
    EXPECT_EQ(strict.bytes["two"], 6000u);
}

// A server that goes silent on the store that runs ahead: the time-out and a stop still end it.
enum class Silence { OnStorTimeout, OnStorStop, OnEarlyEpsv };

class SilentServer : public testing::TestWithParam<Silence> {};

TEST_P(SilentServer, EveryWaitStaysBounded) {
    const Silence mode = GetParam();
    ScriptedFtpServer server([mode](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        int listenFd = -1;
        for (;;) {
            const std::string line = s.ReadLine();
            if (line.empty())
                return;
            if (line == "EPSV") {
                if (listenFd >= 0)
                    continue;  // the early request: never answered
                int port = 0;
                listenFd = s.ListenData(port);
                s.Reply("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
            } else if (line.rfind("STOR", 0) == 0) {
                if (mode != Silence::OnEarlyEpsv) {
                    s.WaitForClose();
                    return;
                }
                const int data = s.AcceptData(listenFd);
                s.Reply("150 Ok to send data.");
                s.Drain(data);
                s.CloseFd(data);
                s.LineWithin(1000);  // the early EPSV arrives before the final reply
                s.Reply("226 Transfer complete.");
            } else {
                s.Reply("200 Okay.");
            }
        }
    });
    TempDir local;
    WriteFile(local.Path() / "f", RandomBytes(3000, 5));
    FtpClient c;
    c.Host = server.HostPort();
    c.UserName = "user";
    c.Password = "pw";
    c.Passive = true;
    c.Overlap = true;
    c.KeepForNext = true;
    c.TimeoutSec = mode == Silence::OnStorTimeout ? 1 : 20;
    c.Connect();
    std::thread stopper;
    if (mode == Silence::OnStorStop)
        stopper = std::thread([&c] {
            std::this_thread::sleep_for(300ms);  // lets the store start; not a synchronisation
            c.Abort();
        });
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
        c.Store(local.Str() + "/f", "f");
    } catch (const FtpError& e) {
        error = e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (stopper.joinable())
        stopper.join();
    switch (mode) {
        case Silence::OnStorTimeout:
            EXPECT_EQ(error, "The server did not answer for 1 seconds.");
            EXPECT_LT(took, 5s);
            break;
        case Silence::OnStorStop:
            EXPECT_FALSE(error.empty());
            EXPECT_LT(took, 300ms + 1500ms);
            break;
        case Silence::OnEarlyEpsv:
            // The file is complete once the final reply came; the silence costs the connection.
            EXPECT_EQ(error, "");
            EXPECT_LT(took, 10s);
            EXPECT_FALSE(c.Connected());
            EXPECT_NE(c.OverlapNotice().find("did not answer EPSV"), std::string::npos)
                << c.OverlapNotice();
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Bounded, SilentServer,
                         testing::Values(Silence::OnStorTimeout, Silence::OnStorStop,
                                         Silence::OnEarlyEpsv),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Silence::OnStorTimeout:
                                     return "TimeOutOnStor";
                                 case Silence::OnStorStop:
                                     return "StopOnStor";
                                 default:
                                     return "NoAnswerToEarlyEpsv";
                             }
                         });

// --- Over a link with a real round trip ---
//
// The test runs this program again as a child with SKYHAUL_OVERLAP_CHILD set. The child enters
// a network namespace of its own, starts the wide-area forwarder between two TUN interfaces (20 ms
// each way), moves one of them into a second namespace held by a small process of its own, and
// starts the test server there. The server logs when it reads STOR and when it accepts the data
// connection: STOR sent ahead arrives a whole round trip before the data connection's handshake
// ends, while in the plain sequence both arrive together.

constexpr int kChildSetupFailed = 4;
constexpr int kDelayMs = 20;

[[noreturn]] void ChildExit(int code, const std::string& message) {
    if (!message.empty())
        std::fprintf(stderr, "overlap child: %s\n", message.c_str());
    std::fflush(stderr);
    ::_exit(code);
}

void Sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0)
        ChildExit(kChildSetupFailed, "failed: " + cmd);
}

// Starts argv as a child that ends with this process; returns its pid. The child's standard
// output comes to outFd when it is not null.
pid_t StartTied(std::vector<std::string> args, int* outFd, bool ownNetwork = false) {
    int out[2] = {-1, -1};
    if (::pipe(out) != 0)
        ChildExit(kChildSetupFailed, "pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        ChildExit(kChildSetupFailed, "fork");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        if (ownNetwork) {
            if (::unshare(CLONE_NEWNET) != 0)
                ::_exit(127);
            [[maybe_unused]] const ssize_t n = ::write(1, "READY\n", 6);
            ::pause();
            ::_exit(0);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (outFd)
        *outFd = out[0];
    else
        ::close(out[0]);
    return pid;
}

void AwaitReady(int fd, const std::string& what) {
    std::string got;
    char c;
    while (got.find("READY") == std::string::npos && ::read(fd, &c, 1) == 1)
        got += c;
    if (got.find("READY") == std::string::npos)
        ChildExit(kChildSetupFailed, what + " did not start");
}

// The stores over the link; returns the failure, empty when the server saw what it should.
std::string StoresOverTheLink(pid_t holder);

[[noreturn]] void OverlapChild() {
    // The child's own bound, below the parent's.
    std::thread([] {
        std::this_thread::sleep_for(60s);
        ChildExit(3, "the stores did not end within 60 s");
    }).detach();
    if (::unshare(CLONE_NEWNET) != 0)
        ChildExit(kChildSetupFailed, std::string("unshare: ") + std::strerror(errno));
    Sh("ip link set lo up");
    int fwdOut = -1;
    StartTied({SKYHAUL_NETDELAY, "--tun-a", "ovl-c", "--tun-b", "ovl-s", "--delay-ms",
               std::to_string(kDelayMs)},
              &fwdOut);
    AwaitReady(fwdOut, "the forwarder");
    int holderOut = -1;
    const pid_t holder = StartTied({}, &holderOut, true);
    AwaitReady(holderOut, "the server's namespace");
    const std::string ns = "nsenter -t " + std::to_string(holder) + " -n ";
    Sh("ip link set ovl-s netns " + std::to_string(holder));
    Sh("ip addr add 10.79.0.1/24 dev ovl-c && ip link set ovl-c up");
    Sh(ns + "ip link set lo up && " + ns + "ip addr add 10.79.0.2/24 dev ovl-s && " + ns +
       "ip link set ovl-s up");
    const std::string failure = StoresOverTheLink(holder);
    ChildExit(failure.empty() ? 0 : failure == "setup" ? kChildSetupFailed : 1, failure);
}

std::string StoresOverTheLink(pid_t holder) {
    testsupport::FtpServerOptions o;
    o.host = "10.79.0.2";
    o.launcher = {"/usr/bin/nsenter", "-t", std::to_string(holder), "-n"};
    o.logEvents = true;
    std::unique_ptr<FtpServer> server;
    try {
        server = std::make_unique<FtpServer>(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "overlap child: %s\n", e.what());
        return "setup";
    }

    TempDir local;
    const std::string first = RandomBytes(4096, 11), second = RandomBytes(100000, 12);
    WriteFile(local.Path() / "first", first);
    WriteFile(local.Path() / "second", second);
    FtpClient c;
    c.Host = server->HostPort();
    c.UserName = "user";
    c.Password = "secret";
    c.Passive = true;
    c.Overlap = true;
    c.TimeoutSec = 20;
    try {
        c.Connect();
        c.Store(local.Str() + "/first", "first");    // waits for STOR's consent before the file
        c.Store(local.Str() + "/second", "second");  // the file follows the handshake at once
    } catch (const FtpError& e) {
        return std::string("the store failed: ") + e.what();
    }
    c.Disconnect();
    if (ReadFile(server->Root() / "first") != first ||
        ReadFile(server->Root() / "second") != second)
        return "the server's copies differ from the files";

    // Each STOR is read at least a quarter of the round trip before its data connection is
    // accepted; in the plain sequence STOR comes no earlier than the handshake's end.
    const auto events = server->Events();
    std::string shown;
    for (const auto& e : events)
        shown += "\n  " + e;
    double storAt = -1;
    int checked = 0;
    for (const auto& e : events) {
        const double at = std::atof(e.c_str());
        if (e.find(" STOR ") != std::string::npos) {
            storAt = at;
        } else if (e.find(" ACCEPT") != std::string::npos) {
            if (storAt < 0)
                return "the server accepted a data connection before it read STOR:" + shown;
            if (at - storAt < kDelayMs / 2.0)
                return "STOR was read only " + std::to_string(at - storAt) +
                       " ms before the data connection was accepted:" + shown;
            storAt = -1;
            ++checked;
        }
    }
    if (checked != 2)
        return "expected two stores in the server's events:" + shown;
    return "";
}

[[maybe_unused]] const bool kIsOverlapChild = [] {
    if (!std::getenv("SKYHAUL_OVERLAP_CHILD"))
        return false;
    OverlapChild();
}();

TEST(OverLongRoundTrip, ServerReadsStorBeforeTheDataConnectionIsAccepted) {
    if (::geteuid() != 0) {
        if (testsupport::InCi())
            FAIL() << "the round-trip test needs root for its namespaces";
        GTEST_SKIP() << "needs root for network namespaces and TUN interfaces";
    }
    std::string error;
    const int code = testsupport::RunSelfAsChild("SKYHAUL_OVERLAP_CHILD", "1", 90s, error);
    ASSERT_GE(code, 0) << error;
    if (code == kChildSetupFailed && !testsupport::InCi())
        GTEST_SKIP() << "no namespaces or TUN interfaces here";
    EXPECT_EQ(code, 0) << "see the child's message above";
}

}  // namespace
