// Orders and the queue: start order, thread limit, attempts, stops, and the lifetime of orders
// whose workers are still running. Transfers go to the real test server or a scripted one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "EngineTestUtil.h"
#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "engine/FTP_Thread.h"
#include "engine/HvFTPQue.h"
#include "platform/MainThread.h"

using namespace std::chrono_literals;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::ScriptedFtpServer;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

namespace {

// Records what the queue reports. The counters are plain ints, so the callbacks have to run on the
// test's own thread, which they do while the test runs the loop.
struct Owner : IOrderOwner {
    int done = 0;
    int gaveUp = 0;
    std::vector<TOrderState> doneStates;
    std::vector<std::string> doneErrors;
    std::vector<int32_t> runCountInDone;
    std::vector<int32_t> attemptsGivenUp;
    std::function<void(TFTP_Order&)> onDone;
    // Not owned. MakeQueue sets it, and a test that frees the queue and runs the loop afterwards
    // has to clear it first.
    TFTP_Queue* queue = nullptr;

    void OrderDone(TFTP_Order& order) override {
        ++done;
        doneStates.push_back(order.State);
        doneErrors.push_back(order.ErrorText);
        // RunCount is sampled inside the callback, so a test can tell whether the queue lowers it
        // before or after reporting the end.
        if (queue)
            runCountInDone.push_back(queue->RunCount);
        // The hook runs last because it may clear the queue and free the order; nothing may touch
        // the order after it.
        if (onDone)
            onDone(order);
    }
    void OrderGaveUp(TFTP_Order& order) override {
        ++gaveUp;
        attemptsGivenUp.push_back(order.Attempts);
    }
};

using enginetest::MakeOrder;

class QueueTest : public testing::Test {
protected:
    // The wait belongs in the destructor body: worker ends are handled through the loop, which
    // must still exist while the last workers finish.
    ~QueueTest() override {
        queue.reset();
        // Workers let go by a freed queue still end and free themselves.
        AllWorkersEnded(60s);
    }
    // Handles worker ends until every worker has freed itself.
    bool AllWorkersEnded(std::chrono::milliseconds timeout = 30s) {
        // LiveWorkers is a static count, not one per queue, so it also covers workers whose order
        // or queue is already gone. The loop has to be run in between, since waiting alone handles
        // no ends.
        return WaitFor(
            [&] {
                loop.ProcessPending();
                return TFTransfer_Thread::LiveWorkers() == 0;
            },
            timeout);
    }
    void MakeQueue(int32_t maxThreads, int32_t maxAttempts) {
        queue = std::make_unique<TFTP_Queue>(&owner, loop);
        owner.queue = queue.get();
        queue->MaxThreads = maxThreads;
        queue->MaxAttempts = maxAttempts;
    }
    // What the window's timer does: dispatch, then wait for the next worker end.
    bool RunToEnd(std::chrono::milliseconds timeout = 120s) {
        // One deadline covers the whole run; each round gets what is left of it, not a fresh
        // timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (queue->DispatchOrders()) {
            // Taken after the dispatch, so the loop waits for an end that is still to come. One
            // round may handle several ends, hence the test for more rather than for exactly one
            // more.
            const int before = owner.done;
            if (!loop.RunUntil([&] { return owner.done > before; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now())))
                return false;
        }
        return true;
    }

    // The queue is built from the owner's address and the loop, so both are declared before it and
    // destroyed after it.
    platform::EventLoop loop;
    Owner owner;
    std::unique_ptr<TFTP_Queue> queue;
};

// State changes with each SetState, while Kind follows only the two waiting states. A failed
// download therefore still knows that it is a download.
TEST(Order, NewOrderAndSetState) {
    TFTP_Order o;
    EXPECT_EQ(o.State, osUpload);
    EXPECT_EQ(o.Kind, osUpload);
    o.SetState(osUpload);
    EXPECT_EQ(o.Kind, osUpload);
    o.SetState(osDownload);
    EXPECT_EQ(o.State, osDownload);
    EXPECT_EQ(o.Kind, osDownload);
    o.SetState(osFailed);
    EXPECT_EQ(o.Kind, osDownload);
    EXPECT_FALSE(o.StartOrder());  // not waiting
    EXPECT_FALSE(o.StopOrder());   // not running
    EXPECT_FALSE(o.WorkerRunning());
}

TEST_F(QueueTest, EmptyQueueAndDuplicates) {
    MakeQueue(2, 3);
    EXPECT_FALSE(queue->DispatchOrders());
    EXPECT_TRUE(queue->StopAll());
    auto a = MakeOrder("h", "/l", "f.txt", "r/");
    // With true as second argument an order equal to a queued one is refused with -1. On success
    // the result is the new index and the caller's pointer is emptied, because the queue now owns
    // the order.
    EXPECT_EQ(queue->AddOrder(a, true), 0);
    EXPECT_EQ(a, nullptr);
    // Adding stamps the queue's attempt limit and a back pointer on the order.
    EXPECT_EQ(queue->Orders(0).MaxAttempts, 3);
    EXPECT_EQ(queue->Orders(0).Queue, queue.get());
    auto dup = MakeOrder("h", "/l", "f.txt", "r/");
    EXPECT_EQ(queue->AddOrder(dup, true), -1);
    ASSERT_NE(dup, nullptr);  // still the caller's
    EXPECT_EQ(queue->AddOrder(dup, false), 1);
    // File names are compared with case, so "F.txt" is no duplicate of "f.txt".
    auto other = MakeOrder("h", "/l", "F.txt", "r/");
    EXPECT_EQ(queue->AddOrder(other, true), 2);
    EXPECT_EQ(queue->Count(), 3);
    EXPECT_FALSE(queue->ValidIndex(3));
    // An index outside the list is ignored. Deleting index 1 then moves "F.txt" from 2 to 1.
    queue->DeleteOrder(7);
    queue->DeleteOrder(1);
    EXPECT_EQ(queue->Count(), 2);
    EXPECT_EQ(queue->Orders(1).FileName, "F.txt");
    queue->ClearOrders();
    EXPECT_EQ(queue->Count(), 0);
}

// A pass fills the free threads from the end of the list: with a limit of 2 and orders A to E,
// indices 4 and 3 start while 0 to 2 keep waiting.
TEST_F(QueueTest, ThreadLimitStartsTheLastAddedFirst) {
    FtpServer server;
    TempDir local;
    MakeQueue(2, 1);
    for (const char* name : {"A", "B", "C", "D", "E"}) {
        WriteFile(local.Path() / name, std::string("file ") + name);
        auto o = MakeOrder(server.HostPort(), local.Str(), name, "q/");
        queue->AddOrder(o, false);
    }
    EXPECT_TRUE(queue->DispatchOrders());
    EXPECT_EQ(queue->RunCount, 2);
    const std::vector<TOrderState> expected = {osUpload, osUpload, osUpload, osUploading,
                                               osUploading};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(queue->Orders(i).State, expected[i]) << i;
    // At the limit a pass changes nothing.
    EXPECT_TRUE(queue->DispatchOrders());
    EXPECT_EQ(queue->Orders(2).State, osUpload);

    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(owner.done, 5);
    EXPECT_EQ(owner.gaveUp, 0);
    EXPECT_EQ(queue->Count(), 0);
    EXPECT_EQ(queue->RunCount, 0);
    // DoneCount reads 0 here although five orders went through, so the total has to come from the
    // owner's own count.
    EXPECT_EQ(queue->DoneCount, 0);
    for (const auto s : owner.doneStates)
        EXPECT_EQ(s, osDone);
    for (const char* name : {"A", "B", "C", "D", "E"})
        EXPECT_EQ(ReadFile(server.Root() / "q" / name), std::string("file ") + name);
}

TEST_F(QueueTest, OrderDoneSeesTheFinalStateBeforeTheCountersChange) {
    FtpServer server;
    TempDir local;
    WriteFile(local.Path() / "one", "1");
    MakeQueue(1, 0);
    auto o = MakeOrder(server.HostPort(), local.Str(), "one");
    queue->AddOrder(o, false);
    ASSERT_TRUE(RunToEnd());
    ASSERT_EQ(owner.done, 1);
    EXPECT_EQ(owner.doneStates[0], osDone);
    EXPECT_EQ(owner.doneErrors[0], "");
    // Still 1 inside the callback: the queue reports the end first and lowers RunCount afterwards.
    EXPECT_EQ(owner.runCountInDone[0], 1);
}

struct AttemptsCase {
    int32_t maxAttempts;
    int starts;
};

class Attempts : public QueueTest, public testing::WithParamInterface<AttemptsCase> {};

// Each failed start leaves the order in the queue, and the next dispatch in RunToEnd starts it
// again. With a limit of 5 that gives five OrderDone calls, then one OrderGaveUp that sees
// Attempts at 5.
TEST_P(Attempts, FailingOrderIsStartedUpToTheLimitThenGivenUp) {
    FtpServer server;
    TempDir local;  // the file does not exist: every start fails
    MakeQueue(1, GetParam().maxAttempts);
    auto o = MakeOrder(server.HostPort(), local.Str(), "missing.txt");
    queue->AddOrder(o, false);
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(owner.done, GetParam().starts);
    for (const auto s : owner.doneStates)
        EXPECT_EQ(s, osFailed);
    for (const auto& e : owner.doneErrors)
        EXPECT_EQ(e.rfind("Error to upload file \"missing.txt\". Cause: ", 0), 0u) << e;
    EXPECT_EQ(owner.gaveUp, 1);
    EXPECT_EQ(owner.attemptsGivenUp, std::vector<int32_t>{GetParam().starts});
    EXPECT_EQ(queue->Count(), 0);
}

// N attempts are N starts; a limit below one still gives the file its one try.
INSTANTIATE_TEST_SUITE_P(Limits, Attempts,
                         testing::Values(AttemptsCase{5, 5}, AttemptsCase{1, 1},
                                         AttemptsCase{0, 1}));

// First connection: a server that never answers. Later ones: a plain successful store.
std::function<void(ScriptedFtpServer::Session&)> SilentThenGood(std::atomic<int>& sessions) {
    // The counter is captured by reference, so it must outlive the server that runs this script.
    // The tests declare it before the server for that reason.
    return [&sessions](ScriptedFtpServer::Session& s) {
        if (++sessions == 1) {
            s.WaitForClose();
            return;
        }
        if (!s.Login())
            return;
        int data = -1;
        if (!s.OpenStore(data))
            return;
        s.Drain(data);
        s.CloseFd(data);
        s.Reply("226 Transfer complete.");
        // Holding the control connection open lets the worker read the 226 before it sees a close.
        s.WaitForClose();
    };
}

TEST_F(QueueTest, StoppedOrderGetsNoSecondWorkerUntilItsEndThenRestarts) {
    std::atomic<int> sessions{0};
    ScriptedFtpServer server(SilentThenGood(sessions));
    TempDir local;
    WriteFile(local.Path() / "s.txt", "payload");
    MakeQueue(1, 3);
    auto o = MakeOrder(server.HostPort(), local.Str(), "s.txt");
    queue->AddOrder(o, false);
    ASSERT_TRUE(queue->DispatchOrders());
    // The reference stays valid while the failed order waits in the queue for its next attempt. It
    // must not be used after RunToEnd, which removes the order.
    TFTP_Order& order = queue->Orders(0);
    // Stopping only after the connection exists makes the stop hit a worker that is already
    // waiting for the greeting.
    ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }, 30s));

    EXPECT_TRUE(queue->StopAll());
    // StopAll marks the order failed at once, but the worker still counts as running until the
    // loop has handled its end.
    EXPECT_EQ(order.State, osFailed);
    EXPECT_TRUE(order.WorkerRunning());
    // The end has not been handled yet: a pass must neither restart nor give up the order.
    EXPECT_TRUE(queue->DispatchOrders());
    EXPECT_EQ(order.Attempts, 1);
    EXPECT_EQ(queue->RunCount, 1);
    EXPECT_FALSE(order.RestartOrder());

    ASSERT_TRUE(loop.RunUntil([&] { return owner.done == 1; }, 30s));
    EXPECT_EQ(owner.doneStates[0], osFailed);
    EXPECT_EQ(queue->RunCount, 0);
    // Still one connection, which shows that the pass above started no second worker.
    EXPECT_EQ(server.Connections(), 1);

    // One of three attempts is used, so the next pass starts the order again, and the second
    // session answers normally.
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(owner.done, 2);
    EXPECT_EQ(owner.doneStates[1], osDone);
    EXPECT_EQ(owner.gaveUp, 0);
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(queue->Count(), 0);
}

TEST_F(QueueTest, StopDuringAStoreFailsTheOrder) {
    std::atomic<bool> storing{false};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        int data = -1;
        if (!s.OpenStore(data))
            return;
        storing = true;
        s.WaitForClose();  // never reads the data
    });
    TempDir local;
    { std::ofstream(local.Path() / "big.bin"); }
    // Resizing gives 256 MiB without writing them. That is more than the socket buffers take, so
    // the worker is stuck sending when the stop comes.
    std::filesystem::resize_file(local.Path() / "big.bin", 256 * 1024 * 1024);
    MakeQueue(1, 0);
    auto o = MakeOrder(server.HostPort(), local.Str(), "big.bin");
    queue->AddOrder(o, false);
    ASSERT_TRUE(queue->DispatchOrders());
    ASSERT_TRUE(WaitFor([&] { return storing.load(); }, 30s));
    EXPECT_TRUE(queue->StopAll());
    ASSERT_TRUE(loop.RunUntil([&] { return owner.done == 1; }, 30s));
    EXPECT_EQ(owner.doneStates[0], osFailed);
    EXPECT_EQ(owner.doneErrors[0].rfind("Error to upload file \"big.bin\". Cause: ", 0), 0u);
    // With a limit of 0 the single try is used up, so the next pass gives the order up instead of
    // starting it again.
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(owner.gaveUp, 1);
}

TEST_F(QueueTest, StopAfterTheFileWentThroughIsNotCountedAsDone) {
    // The file arrives whole, then Stop comes while the worker waits for the final reply: the
    // order was stopped, and a stopped order is never counted as uploaded.
    TempDir local;
    WriteFile(local.Path() / "f.txt", "whole");
    std::atomic<bool> dataIn{false};
    ScriptedFtpServer server(enginetest::ConfirmsOnlyAfterAbor(dataIn));
    MakeQueue(1, 0);
    auto o = MakeOrder(server.HostPort(), local.Str(), "f.txt");
    queue->AddOrder(o, false);
    ASSERT_TRUE(queue->DispatchOrders());
    // The worker has seen the data connection's end: only the final reply is left.
    ASSERT_TRUE(WaitFor([&] { return queue->Orders(0).AttemptDataEnded(); }, 30s));
    ASSERT_TRUE(dataIn.load());
    queue->StopAll();
    ASSERT_TRUE(loop.RunUntil([&] { return owner.done == 1; }, 30s));
    // The empty error text together with osFailed shows that the stop, not the error text, decides
    // the final state.
    EXPECT_EQ(owner.doneErrors[0], "");  // the store itself completed
    EXPECT_EQ(static_cast<int>(owner.doneStates[0]), static_cast<int>(osFailed));
    EXPECT_EQ(queue->DoneCount, 0);
}

TEST_F(QueueTest, FreeingTheQueueWhileWorkersRunIsClean) {
    std::atomic<int> sessions{0};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        ++sessions;
        s.WaitForClose();
    });
    TempDir local;
    MakeQueue(3, 2);
    for (const char* name : {"x", "y", "z"}) {
        auto o = MakeOrder(server.HostPort(), local.Str(), name);
        queue->AddOrder(o, false);
    }
    ASSERT_TRUE(queue->DispatchOrders());
    ASSERT_TRUE(WaitFor([&] { return sessions == 3; }, 30s));
    // All three workers are connected and waiting for a greeting at this point, so none has ended
    // before the queue goes.
    queue.reset();
    // Cleared before the loop runs again, so that a late callback could not read RunCount from the
    // freed queue.
    owner.queue = nullptr;
    ASSERT_TRUE(AllWorkersEnded());
    EXPECT_EQ(owner.done, 0);
    EXPECT_EQ(owner.gaveUp, 0);
}

TEST_F(QueueTest, ClearingTheQueueInsideOrderDoneIsClean) {
    // The window may handle events inside OrderDone; one of them may free the queue's orders.
    FtpServer server;
    TempDir local;
    MakeQueue(2, 5);
    for (const char* name : {"m1", "m2"}) {
        auto o = MakeOrder(server.HostPort(), local.Str(), name);  // missing: fails fast
        queue->AddOrder(o, false);
    }
    // Both orders are running when the first end is reported, so this frees the order being
    // reported and one whose worker may still be active.
    owner.onDone = [&](TFTP_Order&) { queue->ClearOrders(); };
    ASSERT_TRUE(queue->DispatchOrders());
    ASSERT_TRUE(loop.RunUntil([&] { return owner.done == 1; }, 30s));
    EXPECT_EQ(queue->Count(), 0);
    EXPECT_EQ(queue->RunCount, 0);
    EXPECT_FALSE(queue->DispatchOrders());
    ASSERT_TRUE(AllWorkersEnded());
    EXPECT_EQ(owner.done, 1);  // the second worker's end found no order
}

TEST_F(QueueTest, DeletingARunningOrderLetsItsWorkerGo) {
    ScriptedFtpServer server([](ScriptedFtpServer::Session& s) { s.WaitForClose(); });
    TempDir local;
    MakeQueue(1, 0);
    auto o = MakeOrder(server.HostPort(), local.Str(), "gone");
    queue->AddOrder(o, false);
    ASSERT_TRUE(queue->DispatchOrders());
    queue->DeleteOrder(0);
    // The thread slot is free as soon as the order is deleted, even though its worker is still
    // waiting on the silent server.
    EXPECT_EQ(queue->RunCount, 0);
    EXPECT_FALSE(queue->DispatchOrders());
    ASSERT_TRUE(AllWorkersEnded());
    EXPECT_EQ(owner.done, 0);
}

TEST_F(QueueTest, StopAllInsideOrderDoneLeavesTheEndingOrderAlone) {
    std::atomic<int> sessions{0};
    ScriptedFtpServer silent([&](ScriptedFtpServer::Session& s) {
        ++sessions;
        s.WaitForClose();
    });
    FtpServer good;
    TempDir local;
    WriteFile(local.Path() / "ok", "ok");
    MakeQueue(2, 0);
    auto slow = MakeOrder(silent.HostPort(), local.Str(), "slow");
    queue->AddOrder(slow, false);
    auto fast = MakeOrder(good.HostPort(), local.Str(), "ok");
    queue->AddOrder(fast, false);
    bool stopResult = false;
    // The hook also runs for "slow", so it looks at the name to stop the queue just once, from
    // inside the end of "ok".
    owner.onDone = [&](TFTP_Order& order) {
        if (order.FileName == "ok")
            stopResult = queue->StopAll();
    };
    ASSERT_TRUE(queue->DispatchOrders());
    // WaitFor does not run the loop, so the end of "ok" stays unhandled until "slow" is connected.
    // That fixes the order of the two ends checked below.
    ASSERT_TRUE(WaitFor([&] { return sessions == 1; }, 30s));
    ASSERT_TRUE(RunToEnd());
    ASSERT_EQ(owner.done, 2);
    EXPECT_EQ(owner.doneStates[0], osDone);  // "ok" kept its state
    EXPECT_TRUE(stopResult);
    EXPECT_EQ(owner.doneStates[1], osFailed);
    EXPECT_EQ(ReadFile(good.Root() / "ok"), "ok");
}

}  // namespace
