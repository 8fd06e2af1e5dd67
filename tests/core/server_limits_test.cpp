// Runs against servers that limit, drop or refuse connections, and a machine short of local
// ports: what each kind of failure costs a file, the pauses between attempts, and the number of
// parallel transfers a run settles on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestUtil.h"
#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "engine/FTP_ServerGate.h"
#include "engine/FTP_Thread.h"
#include "engine/HvFTPQue.h"
#include "platform/MainThread.h"

using namespace std::chrono_literals;
using testsupport::FtpServer;
using testsupport::FtpServerOptions;
using testsupport::ReadFile;
using testsupport::ScriptedFtpServer;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// What the window would log and count, recorded.
struct Owner : IOrderOwner {
    int ends = 0;
    int counted = 0;  // ends that cost an attempt (the order failed)
    int free = 0;     // ends that cost none (the order waits again)
    int uploaded = 0;
    int gaveUp = 0;
    std::vector<std::string> errors;
    std::vector<std::string> notices;
    std::function<void(const std::string&)> onNotice;
    std::function<void()> onUploaded;

    void OrderDone(TFTP_Order& order) override {
        ++ends;
        if (order.State == osDone) {
            ++uploaded;
            if (onUploaded)
                onUploaded();
        } else if (order.State == osFailed) {
            ++counted;
        } else {
            ++free;
        }
        if (order.State != osDone && !order.ErrorText.empty())
            errors.push_back(order.ErrorText);
    }
    void OrderGaveUp(TFTP_Order&) override { ++gaveUp; }
    // Not marked override: the queue had no such notice before.
    void QueueNotice(const std::string& line) {
        notices.push_back(line);
        if (onNotice)
            onNotice(line);
    }
};

using QueueRun = enginetest::QueueRun<Owner>;

bool HasServerAccepts(const std::vector<std::string>& notices, int* n = nullptr) {
    for (const auto& l : notices) {
        int a = 0, b = 0;
        if (std::sscanf(l.c_str(), "Server accepts %d connections at a time; using %d parallel", &a,
                        &b) == 2 &&
            a == b &&
            l == "Server accepts " + std::to_string(a) + " connections at a time; using " +
                     std::to_string(a) + " parallel transfers.") {
            if (n)
                *n = a;
            return true;
        }
    }
    return false;
}

std::string Mode(bool reuse, bool passive) {
    return std::string(reuse ? "Reuse" : "NoReuse") + (passive ? "Passive" : "Active");
}

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// --- The pause between attempts ---------------------------------------------------------------

TEST(ServerGate, PausesGrowToThirtySecondsAndAGreetingEndsThem) {
    TFTP_ServerGate gate;
    const auto t0 = TFTP_ServerGate::Clock::now();
    bool trial = false;
    ASSERT_TRUE(gate.MayStart(t0, trial));
    EXPECT_FALSE(trial);
    const int expected[] = {1, 2, 4, 8, 16, 30, 30};
    auto now = t0;
    for (const int seconds : expected) {
        const uint64_t gen = gate.ConnectStarting();
        gate.ConnectGaveUp();
        // Connections that started together fail together: one pause for all of them.
        const uint64_t sameGen = gen;
        gate.ConnectionFailed(gen, now);
        gate.ConnectionFailed(sameGen, now);
        EXPECT_FALSE(gate.MayStart(now + std::chrono::seconds(seconds) - 1ms, trial)) << seconds;
        ASSERT_TRUE(gate.MayStart(now + std::chrono::seconds(seconds), trial)) << seconds;
        EXPECT_TRUE(trial) << "after a pause one connection tries first";
        gate.TrialStarted();
        EXPECT_FALSE(gate.MayStart(now + std::chrono::seconds(seconds), trial));
        gate.TrialEnded();
        now += std::chrono::seconds(seconds);
    }
    gate.ConnectStarting();
    gate.Greeted();
    EXPECT_TRUE(gate.MayStart(now, trial));
    EXPECT_FALSE(trial);
    EXPECT_EQ(gate.Held(), 1);
    EXPECT_EQ(gate.Connecting(), 0);
    // The first failure after a success waits one second again.
    gate.ConnectionFailed(gate.ConnectStarting(), now);
    EXPECT_FALSE(gate.MayStart(now + 999ms, trial));
    EXPECT_TRUE(gate.MayStart(now + 1s, trial));
}

// The run's deadline: failures since the last login, while none of ours is open.
TEST(ServerGate, DeadlineCountsFailuresSinceTheLastLoginWhileNoneIsOpen) {
    TFTP_ServerGate gate;
    const auto t0 = TFTP_ServerGate::Clock::now();
    EXPECT_FALSE(gate.FailingFor(10s, t0 + 1h)) << "no failure yet";
    gate.ConnectionFailed(gate.ConnectStarting(), t0);
    gate.ConnectGaveUp();
    // Later failures do not move its start.
    gate.ConnectionFailed(gate.ConnectStarting(), t0 + 5s);
    gate.ConnectGaveUp();
    EXPECT_FALSE(gate.FailingFor(10s, t0 + 9s));
    EXPECT_TRUE(gate.FailingFor(10s, t0 + 10s));
    // A connection the server still holds works: no deadline while it is open.
    gate.Holding();
    EXPECT_FALSE(gate.FailingFor(10s, t0 + 20s));
    gate.Released();
    EXPECT_TRUE(gate.FailingFor(10s, t0 + 20s));
    // Continue gives the server a new deadline from then.
    gate.RestartDeadline(t0 + 20s);
    EXPECT_FALSE(gate.FailingFor(10s, t0 + 29s));
    EXPECT_TRUE(gate.FailingFor(10s, t0 + 30s));
    // A login ends the stretch, and says once that the server is back.
    EXPECT_TRUE(gate.StartsWaiting());
    EXPECT_FALSE(gate.StartsWaiting());
    gate.Served();
    EXPECT_FALSE(gate.FailingFor(10s, t0 + 1h));
    EXPECT_TRUE(gate.TakeBack());
    EXPECT_FALSE(gate.TakeBack());
    EXPECT_TRUE(gate.EverLoggedIn());
}

// --- What each kind of failure costs ---------------------------------------------------------
//
// One file meets the failure on its first connection, then a server that takes it. In rows
// with "another open", a second file's connection is logged in and held open until the first
// file's failure is over, as on a server that counts our connections.

enum class Behaviour { Greet421, Login530TooMany, Login530Wrong, Close, Reset, Silent, Store553 };

struct CostCase {
    const char* name;
    Behaviour behaviour;
    bool anotherOpen;
    int attempts;        // attempts the failure costs
    bool pause;          // the next connection waits a second or more
    bool halts = false;  // no other connection can get past it: the run sends nothing more
};

class FailureCost : public testing::TestWithParam<CostCase> {};

TEST_P(FailureCost, AttemptsAndPause) {
    const CostCase c = GetParam();
    std::atomic<int> sessions{0};
    std::atomic<bool> caseOver{false};
    std::mutex m;
    Clock::time_point caseEnded{}, nextStarted{};
    const int caseSession = c.anotherOpen ? 2 : 1;

    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        const int n = ++sessions;
        const auto store = [&] {
            int data = -1;
            if (!s.OpenStore(data) || data < 0)
                return;
            s.Drain(data);
            s.CloseFd(data);
            s.Reply("226 Stored.");
            s.WaitForClose();
        };
        if (n == caseSession + 1) {
            std::lock_guard lock(m);
            nextStarted = Clock::now();
        }
        if (n != caseSession) {
            if (!s.Login())
                return;
            // The holder keeps its connection until the other file's failure is over.
            if (c.anotherOpen && n == 1)
                WaitFor([&] { return caseOver.load(); }, 20s);
            store();
            return;
        }
        const auto login = [&](const char* passReply) {
            s.Reply("220 Ready.");
            if (s.ReadLine().rfind("USER", 0) != 0)
                return;
            s.Reply("331 Password, please.");
            if (s.ReadLine().rfind("PASS", 0) != 0)
                return;
            s.Reply(passReply);
        };
        switch (c.behaviour) {
            case Behaviour::Greet421:
                s.Reply("421 Too many connections (2) from this IP");
                break;
            case Behaviour::Login530TooMany:
                login(
                    "530 Sorry, the MAXIMUM NUMBER of clients (1) from your host are already "
                    "connected.");
                break;
            case Behaviour::Login530Wrong:
                login("530 Login incorrect.");
                break;
            case Behaviour::Close:
                break;
            case Behaviour::Reset:
                s.Reset();
                break;
            case Behaviour::Silent:
                s.WaitForClose();
                break;
            case Behaviour::Store553:
                if (!s.Login())
                    break;
                s.Serve({}, "STOR");
                s.Reply("553 Could not create file.");
                s.WaitForClose();
                break;
        }
        {
            std::lock_guard lock(m);
            caseEnded = Clock::now();
        }
        caseOver = true;
    });

    TempDir local;
    WriteFile(local.Path() / "a.txt", "alpha");
    WriteFile(local.Path() / "b.txt", "beta");
    QueueRun run(2, 3, false, false, 1);
    run.Add(server.HostPort(), local.Str(), "a.txt");
    if (c.anotherOpen)
        run.Add(server.HostPort(), local.Str(), "b.txt");
    ASSERT_TRUE(run.ToEnd(30s)) << "the run did not end within 30 s";

    const Owner& o = run.owner;
    EXPECT_EQ(o.gaveUp, 0);
    EXPECT_EQ(o.uploaded, c.halts ? 0 : c.anotherOpen ? 2 : 1);
    EXPECT_EQ(run.queue->Halted() != TFTP_Queue::THalt::None, c.halts);
    EXPECT_EQ(o.counted, c.attempts) << "attempts spent";
    // Every failure that costs an attempt is logged; one that costs none is not.
    EXPECT_EQ(static_cast<int>(o.errors.size()), c.attempts);
    // Refused while another of ours was open: the server's limit.
    if (c.anotherOpen) {
        EXPECT_TRUE(HasServerAccepts(o.notices)) << "no \"Server accepts\" line";
    }
    if (c.pause) {
        std::lock_guard lock(m);
        EXPECT_GE(nextStarted - caseEnded, 900ms) << "the next connection did not wait";
        // Waiting for the server is said once, and so is its return.
        const auto said = [&](const char* what) {
            return std::count_if(o.notices.begin(), o.notices.end(), [&](const std::string& l) {
                return l.find(what) != std::string::npos;
            });
        };
        EXPECT_EQ(said("does not accept connections"), 1);
        EXPECT_EQ(said("accepts connections again"), 1);
    }
    std::cout << "[ outcome  ] " << c.name << ": uploaded " << o.uploaded << ", attempts spent "
              << o.counted << ", free ends " << o.free << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureCost,
    // Only what happens to the file after the login costs an attempt.
    testing::Values(CostCase{"Greeting421AnotherOpen", Behaviour::Greet421, true, 0, false},
                    CostCase{"Login530TooManyAnotherOpen", Behaviour::Login530TooMany, true, 0,
                             false},
                    CostCase{"Greeting421NoneOpen", Behaviour::Greet421, false, 0, true},
                    CostCase{"ClosedBeforeGreeting", Behaviour::Close, false, 0, true},
                    CostCase{"ResetBeforeGreeting", Behaviour::Reset, false, 0, true},
                    CostCase{"SilentServer", Behaviour::Silent, false, 0, true},
                    CostCase{"Login530Incorrect", Behaviour::Login530Wrong, false, 0, false, true},
                    CostCase{"Store553", Behaviour::Store553, false, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A server that accepts three connections from us ----------------------------------------

struct ModeCase {
    bool reuse;
    bool passive;
};

class ConnectionLimit : public testing::TestWithParam<ModeCase> {};

TEST_P(ConnectionLimit, EveryFileUploadedWithinTheLimit) {
    const ModeCase mc = GetParam();
    FtpServerOptions opts;
    opts.maxConsPerIp = 3;
    FtpServer server(opts);
    TempDir local;
    // Two rises of the limit at most (after 20 and 40 clean files), each refused once.
    constexpr int kFiles = 50;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(local.Path() / ("f" + std::to_string(i)), "file " + std::to_string(i));
    QueueRun run(20, 1, mc.reuse, mc.passive);
    for (int i = 0; i < kFiles; ++i)
        run.Add(server.HostPort(), local.Str(), "f" + std::to_string(i), "up/");
    const auto refused = [&] { return testsupport::CountPrefix(server.Commands(), "0 REFUSED"); };
    int refusedAtLine = -1;
    run.owner.onNotice = [&](const std::string& line) {
        if (refusedAtLine < 0 && line.rfind("Server accepts ", 0) == 0)
            refusedAtLine = refused();
    };
    ASSERT_TRUE(run.ToEnd(120s)) << "the run did not end within 120 s";

    const Owner& o = run.owner;
    EXPECT_EQ(o.gaveUp, 0);
    EXPECT_EQ(o.uploaded, kFiles);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(ReadFile(server.Root() / "up" / ("f" + std::to_string(i))),
                  "file " + std::to_string(i));
    for (const auto& e : o.errors)
        EXPECT_EQ(e.find("421"), std::string::npos) << e;
    int settled = 0;
    EXPECT_TRUE(HasServerAccepts(o.notices, &settled)) << "no \"Server accepts\" line";
    const int refusedAfter = refused() - std::max(refusedAtLine, 0);
    EXPECT_LE(refusedAfter, 20) << "refused connections after the line";
    std::cout << "[ outcome  ] " << Mode(mc.reuse, mc.passive) << ": uploaded " << o.uploaded
              << " of " << kFiles << ", attempts spent " << o.counted << ", refused " << refused()
              << " (" << refusedAfter << " after the line), first limit " << settled
              << ", limit at the end " << run.queue->ThreadLimit() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectionLimit,
                         testing::Values(ModeCase{false, false}, ModeCase{false, true},
                                         ModeCase{true, false}, ModeCase{true, true}),
                         [](const auto& info) {
                             return Mode(info.param.reuse, info.param.passive);
                         });

// Control connections another client holds on the server, each greeted; closed on release.
class OtherClient {
public:
    OtherClient(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("cannot connect to the test server");
            fds_.push_back(fd);
            // Counted by the server once it has greeted us.
            std::string got;
            char c = 0;
            while (got.find('\n') == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
                got += c;
            if (got.rfind("220", 0) != 0)
                throw std::runtime_error("the test server refused the other client: " + got);
        }
    }
    ~OtherClient() { Release(); }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;
    void Release() {
        for (const int fd : fds_)
            ::close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

// Files of size bytes each, named f0, f1...; body is what follows each file's number.
std::vector<std::string> NumberedFiles(const TempDir& local, int count, std::string& body,
                                       size_t size = 16 * 1024) {
    body.assign(size, 'x');
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back("f" + std::to_string(i));
        WriteFile(local.Path() / names.back(), std::to_string(i) + body);
    }
    return names;
}

int CountNotices(const std::vector<std::string>& notices, const char* what) {
    return static_cast<int>(std::count_if(notices.begin(), notices.end(), [&](const auto& l) {
        return l.find(what) != std::string::npos;
    }));
}

TEST_P(ConnectionLimit, SettlesAtTheServersLimit) {
    const ModeCase mc = GetParam();
    FtpServerOptions opts;
    opts.maxConsPerIp = 3;
    // The server reads its first 16 KiB of a file at once, the rest at 16 KiB/s: a file lasts
    // a second or more.
    opts.readLimit = 16 * 1024;
    FtpServer server(opts);
    TempDir local;
    std::string body;
    const auto names = NumberedFiles(local, 24, body, 48 * 1024);
    QueueRun run(7, 1, mc.reuse, mc.passive);
    for (const auto& n : names)
        run.Add(server.HostPort(), local.Str(), n, "up/");
    // The limit in the second half of the run: once settled, it stays at the server's.
    int lowest = 100;
    run.owner.onUploaded = [&] {
        if (run.owner.uploaded > static_cast<int>(names.size()) / 2)
            lowest = std::min(lowest, run.queue->ThreadLimit());
    };
    ASSERT_TRUE(run.ToEnd(120s)) << "the run did not end within 120 s";
    EXPECT_EQ(run.owner.gaveUp, 0);
    EXPECT_EQ(run.owner.uploaded, static_cast<int>(names.size()));
    EXPECT_EQ(run.owner.counted, 0) << "a refusal cost an attempt";
    EXPECT_GE(lowest, 3) << "settled below the server's limit of 3";
    std::cout << "[ outcome  ] " << Mode(mc.reuse, mc.passive)
              << ": lowest limit in the second half " << lowest << ", refused "
              << testsupport::CountPrefix(server.Commands(), "0 REFUSED") << "\n";
}

TEST(ServerTrouble, ServerDownAtTheStartCostsNoAttempt) {
    FtpServerOptions opts;
    FtpServer server(opts);
    server.Stop();
    TempDir local;
    std::string body;
    const auto names = NumberedFiles(local, 12, body);
    QueueRun run(4, 1);
    for (const auto& n : names)
        run.Add(server.HostPort(), local.Str(), n, "up/");
    // The server comes back once the four first connections and three trials after growing
    // pauses (1, 2, 4 s) have met it down: with one attempt a file, a single try charged to a
    // file would give it up.
    bool back = false;
    const bool ended = run.ToEnd(90s, [&] {
        if (!back && run.owner.free >= 4 + 3) {
            back = true;
            server.Start();
        }
    });
    ASSERT_TRUE(back) << "the run ended without trying the server seven times";
    ASSERT_TRUE(ended) << "the run did not end within 90 s";
    const Owner& o = run.owner;
    EXPECT_EQ(o.gaveUp, 0);
    EXPECT_EQ(o.counted, 0);
    EXPECT_TRUE(o.errors.empty()) << o.errors.front();
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(ReadFile(server.Root() / "up" / names[i]), std::to_string(i) + body);
    EXPECT_EQ(CountNotices(o.notices, "does not accept connections"), 1);
    EXPECT_EQ(CountNotices(o.notices, "accepts connections again"), 1);
    std::cout << "[ outcome  ] server down for seven tries, Attempts 1: uploaded " << o.uploaded
              << ", given up " << o.gaveUp << ", free ends " << o.free << "\n";
}

TEST(ServerTrouble, SlotsHeldByAnotherClientCostNoAttempt) {
    FtpServerOptions opts;
    opts.maxConsPerIp = 3;
    FtpServer server(opts);
    TempDir local;
    std::string body;
    const auto names = NumberedFiles(local, 10, body);
    auto other = std::make_unique<OtherClient>(server.Port(), 3);
    QueueRun run(3, 1);
    for (const auto& n : names)
        run.Add(server.HostPort(), local.Str(), n, "up/");
    // The other client lets go once the three first connections and three trials after
    // growing pauses have been turned away.
    bool released = false;
    const bool ended = run.ToEnd(90s, [&] {
        if (!released && run.owner.free >= 3 + 3) {
            released = true;
            other->Release();
        }
    });
    ASSERT_TRUE(released) << "the run ended without being turned away six times";
    ASSERT_TRUE(ended) << "the run did not end within 90 s";
    const Owner& o = run.owner;
    EXPECT_EQ(o.gaveUp, 0);
    EXPECT_EQ(o.counted, 0);
    EXPECT_EQ(o.uploaded, static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(ReadFile(server.Root() / "up" / names[i]), std::to_string(i) + body);
    std::cout << "[ outcome  ] 3 slots held for six refusals, Attempts 1: uploaded " << o.uploaded
              << ", given up " << o.gaveUp << ", free ends " << o.free << "\n";
}

TEST(ServerTrouble, LimitRaisedAgainLetsTheTransfersClimbBack) {
    FtpServerOptions opts;
    opts.maxConsPerIp = 3;
    opts.readLimit = 16 * 1024;  // a file lasts a second or more
    FtpServer server(opts);
    TempDir local;
    std::string body;
    const auto names = NumberedFiles(local, 30, body, 48 * 1024);
    // Another client takes two of the three slots: the run gets by with one, then the slots
    // come free.
    OtherClient other(server.Port(), 2);
    QueueRun run(3, 1, true, true);
    for (const auto& n : names)
        run.Add(server.HostPort(), local.Str(), n, "up/");
    bool released = false;
    int peakAfter = 0;
    run.owner.onNotice = [&](const std::string& line) {
        if (!released && line.rfind("Server accepts 1 ", 0) == 0) {
            released = true;
            other.Release();
        }
    };
    run.owner.onUploaded = [&] {
        if (released)
            peakAfter = std::max(peakAfter, run.queue->RunCount);
    };
    ASSERT_TRUE(run.ToEnd(120s)) << "the run did not end within 120 s";
    ASSERT_TRUE(released) << "the run never settled on one connection";
    EXPECT_EQ(run.owner.gaveUp, 0);
    EXPECT_EQ(run.owner.uploaded, static_cast<int>(names.size()));
    EXPECT_EQ(peakAfter, 3) << "the parallel transfers did not climb back";
}

TEST(ServerTrouble, OneAttemptIsOneStore) {
    std::atomic<int> stores{0};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        s.Serve({}, "STOR");
        ++stores;
        s.Reply("553 Could not create file.");
        s.WaitForClose();
    });
    TempDir local;
    WriteFile(local.Path() / "a.txt", "alpha");
    QueueRun run(1, 1);
    run.Add(server.HostPort(), local.Str(), "a.txt");
    ASSERT_TRUE(run.ToEnd(30s));
    EXPECT_EQ(stores.load(), 1);
    EXPECT_EQ(run.owner.gaveUp, 1);
}

// --- A server that stops for five seconds in the middle of a run ----------------------------

class ServerRestart : public testing::TestWithParam<ModeCase> {};

TEST_P(ServerRestart, EveryFileUploadedWithFewErrors) {
    const ModeCase mc = GetParam();
    FtpServerOptions opts;
    opts.readLimit = 64 * 1024;  // a file lasts about a quarter of a second
    FtpServer server(opts);
    TempDir local;
    constexpr int kFiles = 120;
    constexpr int kThreads = 6;
    const std::string body(16 * 1024, 'x');
    for (int i = 0; i < kFiles; ++i)
        WriteFile(local.Path() / ("f" + std::to_string(i)), std::to_string(i) + body);
    // Four attempts: the pauses after the first three failures (1, 2 and 4 s) outlast the 5 s
    // outage, so a file that is tried first each time cannot give up on a slow machine either.
    QueueRun run(kThreads, 4, mc.reuse, mc.passive);
    for (int i = 0; i < kFiles; ++i)
        run.Add(server.HostPort(), local.Str(), "f" + std::to_string(i), "up/");
    std::thread outage;
    std::atomic<bool> restarted{false};
    run.owner.onUploaded = [&] {
        if (run.owner.uploaded == kFiles / 3 && !outage.joinable())
            outage = std::thread([&] {
                server.Stop();
                std::this_thread::sleep_for(5s);
                server.Start();
                restarted = true;
            });
    };
    const bool ended = run.ToEnd(120s);
    if (outage.joinable())
        outage.join();
    ASSERT_TRUE(ended) << "the run did not end within 120 s";
    ASSERT_TRUE(restarted.load());

    const Owner& o = run.owner;
    EXPECT_EQ(o.gaveUp, 0);
    EXPECT_EQ(o.uploaded, kFiles);
    int wrong = 0;
    for (int i = 0; i < kFiles; ++i)
        wrong +=
            ReadFile(server.Root() / "up" / ("f" + std::to_string(i))) != std::to_string(i) + body;
    EXPECT_EQ(wrong, 0) << "files missing or wrong on the server";
    // The files that were moving when the server went away, and a few tries while it was
    // down: not one line per file.
    EXPECT_LE(static_cast<int>(o.errors.size()), 3 * kThreads);
    std::cout << "[ outcome  ] " << Mode(mc.reuse, mc.passive) << ": uploaded " << o.uploaded
              << " of " << kFiles << ", attempts spent " << o.counted << ", error lines "
              << o.errors.size() << ", threads " << run.queue->ThreadLimit() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerRestart,
                         testing::Values(ModeCase{false, false}, ModeCase{false, true},
                                         ModeCase{true, false}, ModeCase{true, true}),
                         [](const auto& info) {
                             return Mode(info.param.reuse, info.param.passive);
                         });

}  // namespace

// --- A machine short of local ports ---------------------------------------------------------
//
// The test runs this file's program again as a child with SKYHAUL_PORTS_CHILD set. The child
// enters a network namespace of its own, brings its loopback up, narrows the local port range
// to eight ports, starts the test server there on ports outside that range, and uploads files
// with a connection per file, so our connections soon find every port taken (each closed one
// waits a second before the system gives its port out again). It bounds itself, and the parent
// bounds the child.

namespace {

constexpr int kPortsChildSetupFailed = 4;
constexpr int kPortsChildBoundSec = 90;

[[noreturn]] void PortsChildExit(int code, const std::string& message) {
    if (!message.empty())
        std::fprintf(stderr, "ports child: %s\n", message.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(code);
}

// Every local port held by an idle connection for the whole run: after Timeout seconds of
// shortage an attempt fails like any other.
[[noreturn]] void PortsChildExhausted() {
    int code = 0;
    std::ostringstream why;
    {
        FtpServerOptions opts;
        opts.port = 2121;
        FtpServer server(opts);
        // A port serves one connection per peer: hold every one towards the server.
        std::vector<int> held;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(2121);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 64; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0)
                break;
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(s);
                break;
            }
            held.push_back(s);
        }
        if (held.size() != 8)
            PortsChildExit(kPortsChildSetupFailed,
                           "held " + std::to_string(held.size()) + " ports, not 8");
        TempDir local;
        WriteFile(local.Path() / "a", "a");
        WriteFile(local.Path() / "b", "b");
        QueueRun run(1, 0, false, true, 2);
        run.Add(server.HostPort(), local.Str(), "a");
        run.Add(server.HostPort(), local.Str(), "b");
        const auto start = Clock::now();
        if (!run.ToEnd(30s)) {
            code = 1;
            why << "the run did not end within 30 s; ";
        }
        const auto took = Clock::now() - start;
        const Owner& o = run.owner;
        bool logged = false;
        for (const auto& n : o.notices)
            logged = logged || n.rfind("No free local port for a connection (", 0) == 0;
        const std::string expected = "Cause: " + std::string(std::strerror(EADDRNOTAVAIL));
        bool plain = o.errors.size() == 2;
        for (const auto& e : o.errors)
            plain = plain && e.find(expected) != std::string::npos;
        if (o.gaveUp != 2 || o.counted != 2 || !logged || !plain || took < 2s) {
            code = 1;
            why << o.gaveUp << " given up, " << o.counted << " attempts spent, shortage line "
                << (logged ? "" : "not ") << "logged, "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            for (const auto& e : o.errors)
                why << "; error: " << e;
        }
        std::printf(
            "[ outcome  ] ports held for good, Timeout 2 s, Attempts 0: given up %d of 2, "
            "attempts spent %d, waits without an attempt %d\n",
            o.gaveUp, o.counted, o.free);
    }
    PortsChildExit(code, why.str());
}

[[noreturn]] void PortsChild(const std::string& mode) {
    if (::unshare(CLONE_NEWNET) != 0)
        PortsChildExit(kPortsChildSetupFailed, std::string("unshare: ") + std::strerror(errno));
    const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0)
        PortsChildExit(kPortsChildSetupFailed, "cannot read the loopback's flags");
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0)
        PortsChildExit(kPortsChildSetupFailed, "cannot bring the loopback up");
    {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << "40000 40007\n";
        range.flush();
        if (!range)
            PortsChildExit(kPortsChildSetupFailed, "cannot narrow the local port range");
    }
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(kPortsChildBoundSec));
        PortsChildExit(3,
                       "the run did not end within " + std::to_string(kPortsChildBoundSec) + " s");
    }).detach();

    if (mode == "exhausted")
        PortsChildExhausted();
    const bool reuse = mode == "reuse";
    constexpr int kFiles = 24;
    int code = 0;
    std::ostringstream why;
    {
        FtpServerOptions opts;
        opts.port = 2121;
        opts.passivePorts = "30000-30099";
        FtpServer server(opts);
        TempDir local;
        for (int i = 0; i < kFiles; ++i)
            WriteFile(local.Path() / ("f" + std::to_string(i)), "file " + std::to_string(i));
        // With reuse, more threads than ports: the connections they keep take every port.
        QueueRun run(reuse ? 12 : 4, 1, reuse, true);
        for (int i = 0; i < kFiles; ++i)
            run.Add(server.HostPort(), local.Str(), "f" + std::to_string(i));
        if (!run.ToEnd(60s)) {
            code = 1;
            why << "the run did not end within 60 s; ";
        }
        const Owner& o = run.owner;
        int wrong = 0;
        for (int i = 0; i < kFiles; ++i)
            wrong +=
                ReadFile(server.Root() / ("f" + std::to_string(i))) != "file " + std::to_string(i);
        bool logged = false;
        for (const auto& n : o.notices)
            logged = logged || n.rfind("No free local port for a connection (", 0) == 0;
        if (wrong != 0 || o.gaveUp != 0 || o.counted != 0 || !logged) {
            code = 1;
            why << wrong << " files missing or wrong, " << o.gaveUp << " given up, " << o.counted
                << " attempts spent, shortage line " << (logged ? "" : "not ") << "logged";
            for (const auto& e : o.errors)
                why << "; error: " << e;
        }
        std::printf(
            "[ outcome  ] port shortage, %s: uploaded %d of %d, attempts spent %d, "
            "waits without an attempt %d, threads %d\n",
            reuse ? "reuse, passive" : "no reuse, passive", kFiles - wrong, kFiles, o.counted,
            o.free, run.queue->ThreadLimit());
    }
    PortsChildExit(code, why.str());
}

// Runs before main in the child.
[[maybe_unused]] const bool kIsPortsChild = [] {
    const char* request = std::getenv("SKYHAUL_PORTS_CHILD");
    if (!request)
        return false;
    PortsChild(request);
}();

class PortShortage : public testing::TestWithParam<std::string> {};

TEST_P(PortShortage, NoAttemptSpent) {
    if (::geteuid() != 0) {
        if (InCi())
            FAIL() << "the port shortage test needs root for its network namespace";
        GTEST_SKIP() << "needs root for a network namespace";
    }
    std::string error;
    const int code = testsupport::RunSelfAsChild("SKYHAUL_PORTS_CHILD", GetParam(), 120s, error);
    ASSERT_GE(code, 0) << error;
    if (code == kPortsChildSetupFailed && !InCi())
        GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(code, 0) << "see the child's message above";
}

INSTANTIATE_TEST_SUITE_P(Modes, PortShortage, testing::Values("noreuse", "reuse", "exhausted"),
                         [](const auto& info) { return info.param; });

}  // namespace
