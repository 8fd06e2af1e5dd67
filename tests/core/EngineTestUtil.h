#pragma once
// Helpers shared by the engine tests: run one worker, or a queue of orders, to its end through a
// main-thread loop.
#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "engine/FTP_Thread.h"
#include "engine/HvFTPQue.h"
#include "platform/MainThread.h"

namespace enginetest {

using namespace std::chrono_literals;

struct WorkerOutcome {
    bool ended = false;
    bool connected = false;
    bool transferred = false;
    bool stopped = false;
    bool deleteFailed = false;
    int exitCode = -1;
    std::string errorText;
};

struct WorkerSpec {
    std::string fileName;
    std::string localDir;
    std::string host;
    std::string remoteDir;
    std::string userName;
    std::string password;
    bool isDownload = false;
    bool deleteSource = false;
    bool passive = false;
};

// One worker started at construction; its end is handled by Wait() in this (main) thread.
class WorkerRun {
public:
    explicit WorkerRun(const WorkerSpec& s,
                       const std::function<void(TFTransfer_Thread&)>& beforeStart = {}) {
        auto w = std::make_unique<TFTransfer_Thread>(s.fileName, s.localDir, s.host, s.remoteDir,
                                                     s.userName, s.password, errorText_,
                                                     s.isDownload, s.deleteSource);
        w->FTP.Passive = s.passive;
        w->OnTerminate = [this](TFTransfer_Thread& t) {
            out.ended = true;
            out.connected = t.Connected;
            out.transferred = t.Transferred;
            out.stopped = t.Stopped;
            out.deleteFailed = t.DeleteFailed;
            out.exitCode = t.ExitCode();
            out.errorText = errorText_;
            worker = nullptr;
        };
        if (beforeStart)
            beforeStart(*w);
        worker = TFTransfer_Thread::Start(std::move(w), loop);
    }
    ~WorkerRun() {
        Wait(60s);
        testsupport::WaitFor([] { return TFTransfer_Thread::LiveWorkers() == 0; }, 60s);
    }
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;

    bool Wait(std::chrono::milliseconds timeout = 60s) {
        return loop.RunUntil([this] { return out.ended; }, timeout);
    }
    // Valid until the end notification has run (main thread only).
    TFTransfer_Thread* worker = nullptr;
    WorkerOutcome out;
    platform::EventLoop loop;

private:
    std::string errorText_;
};

// A server that takes the whole file and closes the data connection, sets dataIn, and sends the
// final reply only after the client's ABOR: a stop that arrives once the file went through.
inline std::function<void(testsupport::ScriptedFtpServer::Session&)> ConfirmsOnlyAfterAbor(
    std::atomic<bool>& dataIn) {
    return [&dataIn](testsupport::ScriptedFtpServer::Session& s) {
        int data = -1;
        if (!s.Login() || !s.OpenStore(data))
            return;
        s.Drain(data);
        s.CloseFd(data);
        dataIn = true;
        if (s.ReadLine() != "ABOR")
            return;
        s.Reply("226 Transfer complete.");
        s.WaitForClose();
    };
}

// An upload order as the window builds it; an empty user logs in as anonymous.
inline std::unique_ptr<TFTP_Order> MakeOrder(const std::string& host, const std::string& localDir,
                                             const std::string& fileName,
                                             const std::string& remoteDir = "",
                                             const std::string& user = "user") {
    auto o = std::make_unique<TFTP_Order>();
    o->UserName = user;
    o->Password = "secret";
    o->Host = host;
    o->LocalDir = localDir;
    o->FileName = fileName;
    o->RemoteDir = remoteDir;
    o->SetState(osUpload);
    return o;
}

// A run of the queue as the window drives it; TOwner records what the queue reports.
template <class TOwner>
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
        testsupport::WaitFor(
            [&] {
                loop.ProcessPending();
                return TFTransfer_Thread::LiveWorkers() == 0;
            },
            60s);
    }
    QueueRun(const QueueRun&) = delete;
    QueueRun& operator=(const QueueRun&) = delete;

    void Add(const std::string& host, const std::string& dir, const std::string& name,
             const std::string& remote = "", const std::string& user = "user") {
        auto o = MakeOrder(host, dir, name, remote, user);
        queue->AddOrder(o, false);
    }
    // What the window's timer and its prompt dispatch do, until the run ends or the bound;
    // between runs after each pass.
    bool ToEnd(std::chrono::milliseconds bound, const std::function<void()>& between = {}) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            loop.ProcessPending();
            if (!queue->DispatchOrders())
                return true;
            if (between)
                between();
            loop.RunUntil([] { return false; }, 20ms);
        }
        return false;
    }

    platform::EventLoop loop;
    TOwner owner;
    std::unique_ptr<TFTP_Queue> queue;
};

// What a queue's owner heard: errors, log lines, and which files were sent or skipped.
struct RecordingOwner : IOrderOwner {
    std::vector<std::string> errors, notices;
    std::set<std::string> skipped, sent;  // server folder and name
    std::map<std::string, int64_t> resumed;
    std::vector<std::string> finished;  // local paths, in the order their files were done
    void OrderDone(TFTP_Order& order) override {
        if (order.State == osDone)
            finished.push_back(order.LocalDir + "/" + order.FileName);
        if (order.ResumedAt > 0)
            resumed[order.FileName] = order.ResumedAt;
        if (!order.ErrorText.empty())
            errors.push_back(order.ErrorText);
        if (order.State == osDone)
            (order.Skipped ? skipped : sent).insert(order.RemoteDir + order.FileName);
    }
    void OrderGaveUp(TFTP_Order& order) override { errors.push_back("gave up " + order.FileName); }
    void QueueNotice(const std::string& line) override { notices.push_back(line); }
};

inline void SetMtime(const std::filesystem::path& p, int64_t t) {
    const struct utimbuf times { static_cast<time_t>(t), static_cast<time_t>(t) };
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// Bytes that differ from seed to seed at every position.
inline std::string Pattern(size_t n, char seed) {
    std::string c(n, '\0');
    for (size_t i = 0; i < n; ++i)
        c[i] = static_cast<char>('a' + (i * 7 + i / 251 + static_cast<size_t>(seed)) % 26);
    return c;
}

}  // namespace enginetest
