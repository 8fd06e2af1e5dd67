// Runs against servers that limit, drop or refuse connections, and a machine short of local
// ports: what each kind of failure costs a file, the pauses between attempts, and the number of
// parallel transfers a run settles on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "FTP_Thread.h"
#include "HvFTPQue.h"
#include "MainThread.h"
#include "ScriptedFtpServer.h"
#include "TestSupport.h"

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

std::unique_ptr<TFTP_Order> MakeOrder(const std::string& host, const std::string& localDir,
                                      const std::string& fileName,
                                      const std::string& remoteDir = "") {
    auto o = std::make_unique<TFTP_Order>();
    o->UserName = "user";
    o->Password = "secret";
    o->Host = host;
    o->LocalDir = localDir;
    o->FileName = fileName;
    o->RemoteDir = remoteDir;
    o->SetState(osUpload);
    return o;
}

struct QueueRun {
    QueueRun(int32_t threads, int32_t attempts, bool reuse = false, bool passive = false,
             int timeoutSec = 10) {
        queue = std::make_unique<TFTP_Queue>(&owner, loop);
        queue->MaxThreads = threads;
        queue->MaxAttempts = attempts;
        queue->ReuseConnections = reuse;
        queue->Passive = passive;
        queue->TimeoutSec = timeoutSec;
    }
    ~QueueRun() {
        if (queue)
            queue->StopAll();
        queue.reset();
        WaitFor(
            [&] {
                loop.ProcessPending();
                return TFTransfer_Thread::LiveWorkers() == 0;
            },
            30s);
    }
    void Add(const std::string& host, const std::string& dir, const std::string& name,
             const std::string& remote = "") {
        auto o = MakeOrder(host, dir, name, remote);
        queue->AddOrder(o, false);
    }
    // What the window's timer and its prompt dispatch do, until the run ends or the bound.
    bool ToEnd(std::chrono::milliseconds bound) {
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            loop.ProcessPending();
            if (!queue->DispatchOrders())
                return true;
            loop.RunUntil([] { return false; }, 20ms);
        }
        return false;
    }
    platform::EventLoop loop;
    Owner owner;
    std::unique_ptr<TFTP_Queue> queue;
};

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

[[maybe_unused]] bool InCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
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
    int attempts;  // attempts the failure costs
    bool pause;    // the next connection waits a second or more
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
    EXPECT_EQ(o.uploaded, c.anotherOpen ? 2 : 1);
    EXPECT_EQ(o.counted, c.attempts) << "attempts spent";
    // Every failure that costs an attempt is logged; one that costs none is not.
    EXPECT_EQ(static_cast<int>(o.errors.size()), c.attempts);
    if (c.attempts == 0) {
        EXPECT_TRUE(HasServerAccepts(o.notices)) << "no \"Server accepts\" line";
    }
    if (c.pause) {
        std::lock_guard lock(m);
        EXPECT_GE(nextStarted - caseEnded, 900ms) << "the next connection did not wait";
    }
    std::cout << "[ outcome  ] " << c.name << ": uploaded " << o.uploaded << ", attempts spent "
              << o.counted << ", free ends " << o.free << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureCost,
    testing::Values(CostCase{"Greeting421AnotherOpen", Behaviour::Greet421, true, 0, false},
                    CostCase{"Login530TooManyAnotherOpen", Behaviour::Login530TooMany, true, 0,
                             false},
                    CostCase{"Greeting421NoneOpen", Behaviour::Greet421, false, 1, true},
                    CostCase{"ClosedBeforeGreeting", Behaviour::Close, false, 1, true},
                    CostCase{"ResetBeforeGreeting", Behaviour::Reset, false, 1, true},
                    CostCase{"SilentServer", Behaviour::Silent, false, 1, true},
                    CostCase{"Login530Incorrect", Behaviour::Login530Wrong, false, 1, false},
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
    constexpr int kFiles = 60;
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
    QueueRun run(kThreads, 3, mc.reuse, mc.passive);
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
