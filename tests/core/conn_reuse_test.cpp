// Passive data connections and reused control connections through the queue, and the pool that
// keeps parked connections, against the real test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "engine/FTP_ConnPool.h"
#include "engine/FTP_Thread.h"
#include "engine/HvFTPQue.h"
#include "platform/MainThread.h"
#include "platform/ftp/Client.h"

using namespace std::chrono_literals;
using testsupport::CountPrefix;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

namespace {

struct Owner : IOrderOwner {
    std::vector<std::string> errors;
    int done = 0;
    void OrderDone(TFTP_Order& order) override {
        ++done;
        if (!order.ErrorText.empty())
            errors.push_back(order.ErrorText);
    }
    void OrderGaveUp(TFTP_Order&) override {}
};

// The commands of each session, by session number.
std::map<std::string, std::vector<std::string>> Sessions(const FtpServer& server) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& line : server.Commands()) {
        const size_t sp = line.find(' ');
        out[line.substr(0, sp)].push_back(line.substr(sp + 1));
    }
    return out;
}

class ReuseTest : public testing::Test {
protected:
    ~ReuseTest() override {
        queue.reset();
        WaitFor(
            [&] {
                loop.ProcessPending();
                return TFTransfer_Thread::LiveWorkers() == 0;
            },
            60s);
    }

    void MakeQueue(int threads, bool passive, bool reuse) {
        queue = std::make_unique<TFTP_Queue>(&owner, loop);
        queue->MaxThreads = threads;
        queue->MaxAttempts = 0;  // one start per order
        queue->Passive = passive;
        queue->ReuseConnections = reuse;
    }

    void Add(const std::string& localDir, const std::string& name, const std::string& remoteDir,
             const std::string& user = "user") {
        auto o = std::make_unique<TFTP_Order>();
        o->UserName = user;
        o->Password = "secret";
        o->Host = server.HostPort();
        o->LocalDir = localDir;
        o->FileName = name;
        o->RemoteDir = remoteDir;
        o->SetState(osUpload);
        queue->AddOrder(o, false);
    }

    // Dispatches as the window does, after every worker end, until nothing runs.
    bool RunToEnd() {
        return WaitFor(
            [&] {
                loop.ProcessPending();
                return !queue->DispatchOrders();
            },
            120s);
    }

    static testsupport::FtpServerOptions TwoAccounts() {
        testsupport::FtpServerOptions o;
        o.users = {"user:secret", "other:secret"};  // the same password
        return o;
    }

    FtpServer server{TwoAccounts()};
    TempDir local;
    platform::EventLoop loop;
    Owner owner;
    std::unique_ptr<TFTP_Queue> queue;
};

TEST_F(ReuseTest, PassiveRunUsesEpsvAndNoPort) {
    for (int i = 0; i < 4; ++i)
        WriteFile(local.Path() / ("p" + std::to_string(i)), std::string(1000 + i, 'a' + i));
    MakeQueue(2, true, false);
    for (int i = 0; i < 4; ++i)
        Add(local.Str(), "p" + std::to_string(i), "up/");
    ASSERT_TRUE(RunToEnd());
    EXPECT_TRUE(owner.errors.empty());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ReadFile(server.Root() / "up" / ("p" + std::to_string(i))),
                  std::string(1000 + i, 'a' + i));
    const auto cmds = server.CommandsOnly();
    EXPECT_EQ(CountPrefix(cmds, "EPSV"), 4);
    EXPECT_EQ(CountPrefix(cmds, "PORT"), 0);
    // Without reuse: a full session per file, no folder query.
    EXPECT_EQ(CountPrefix(cmds, "USER"), 4);
    EXPECT_EQ(CountPrefix(cmds, "PWD"), 0);
}

TEST_F(ReuseTest, ParkedConnectionReturnsToLoginFolder) {
    // Relative server folders: a connection left in "one" would put the second file in
    // "one/two" unless it goes back to where the login put it.
    WriteFile(local.Path() / "f1", "first");
    WriteFile(local.Path() / "f2", "second");
    WriteFile(local.Path() / "f3", "third");
    WriteFile(local.Path() / "f4", "fourth");
    MakeQueue(1, false, true);
    Add(local.Str(), "f4", "two/");  // started last, into the folder the connection is in
    Add(local.Str(), "f3", "two/");
    Add(local.Str(), "f2", "");
    Add(local.Str(), "f1", "one/");  // started first
    ASSERT_TRUE(RunToEnd());
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_EQ(ReadFile(server.Root() / "one" / "f1"), "first");
    EXPECT_EQ(ReadFile(server.Root() / "f2"), "second");
    EXPECT_EQ(ReadFile(server.Root() / "two" / "f3"), "third");
    EXPECT_EQ(ReadFile(server.Root() / "two" / "f4"), "fourth");

    const auto sessions = Sessions(server);
    ASSERT_EQ(sessions.size(), 1u);
    const auto& cmds = sessions.begin()->second;
    EXPECT_EQ(CountPrefix(cmds, "USER"), 1);
    // A missing folder is made in one step. A taken connection goes straight to the file's
    // folder, found from the login folder; one already in it sends nothing.
    const std::vector<std::string> want = {
        "USER user", "PASS ****", "TYPE I",    "SYST",      "PWD",  // login, then its folder
        "CWD one/",  "MKD one/",  "CWD one/",  "PORT",      "STOR f1",
        "CWD /",  // the empty server folder is the login folder
        "PORT",      "STOR f2",   "CWD /two/", "MKD /two/", "CWD /two/",
        "PORT",      "STOR f3",   "PORT",      "STOR f4"};
    std::vector<std::string> seen;
    for (const auto& c : cmds)
        seen.push_back(c.rfind("PORT", 0) == 0 ? "PORT" : c);
    EXPECT_EQ(seen, want);

    // One parked connection is left until the end of the run closes it.
    EXPECT_EQ(queue->ParkedConnections(), 1);
    queue->StopAll();
    EXPECT_EQ(queue->ParkedConnections(), 0);
}

TEST_F(ReuseTest, ParkedConnectionWalksWhereTheParentIsMissing) {
    // One MKD cannot make "x/y" while "x" is missing: the connection goes back to the login
    // folder and makes the parts one by one. A folder named with the login folder's path
    // reaches the same place.
    WriteFile(local.Path() / "f1", "first");
    WriteFile(local.Path() / "f2", "second");
    WriteFile(local.Path() / "f3", "third");
    MakeQueue(1, false, true);  // active: no command goes ahead of its turn
    Add(local.Str(), "f3", "/x/");
    Add(local.Str(), "f2", "x/y/");
    Add(local.Str(), "f1", "one/");  // started first
    ASSERT_TRUE(RunToEnd());
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_EQ(ReadFile(server.Root() / "one" / "f1"), "first");
    EXPECT_EQ(ReadFile(server.Root() / "x" / "y" / "f2"), "second");
    EXPECT_EQ(ReadFile(server.Root() / "x" / "f3"), "third");

    const auto sessions = Sessions(server);
    ASSERT_EQ(sessions.size(), 1u);
    std::vector<std::string> folders;
    for (const auto& c : sessions.begin()->second)
        if (c.rfind("CWD", 0) == 0 || c.rfind("MKD", 0) == 0)
            folders.push_back(c);
    const std::vector<std::string> want = {
        "CWD one/",  "MKD one/",  "CWD one/",                     // a new connection
        "CWD /x/y/", "MKD /x/y/", "CWD /x/y/",                    // straight there: no
        "CWD /",     "CWD x",     "MKD x",     "CWD x", "CWD y",  // so the walk
        "MKD y",     "CWD y",     "CWD /x/"};
    EXPECT_EQ(folders, want);
}

TEST_F(ReuseTest, AConnectionServesOnlyItsOwnAccount) {
    // The user field edited while the orders were built: the orders of the new account must not
    // ride on the old account's logged-in connection, even with the same password.
    WriteFile(local.Path() / "mine", "by user");
    WriteFile(local.Path() / "theirs", "by other");
    MakeQueue(1, false, true);
    Add(local.Str(), "theirs", "", "other");
    Add(local.Str(), "mine", "", "user");  // started first; its connection is parked
    ASSERT_TRUE(RunToEnd());
    EXPECT_TRUE(owner.errors.empty()) << owner.errors.front();
    EXPECT_EQ(ReadFile(server.Root() / "theirs"), "by other");
    const auto sessions = Sessions(server);
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& [number, cmds] : sessions) {
        ASSERT_FALSE(cmds.empty());
        const bool other = cmds.front() == "USER other";
        EXPECT_EQ(CountPrefix(cmds, "STOR theirs"), other ? 1 : 0) << "session " << number;
        EXPECT_EQ(CountPrefix(cmds, "STOR mine"), other ? 0 : 1) << "session " << number;
    }
    queue->StopAll();
}

TEST_F(ReuseTest, FailedConnectionIsNeverParked) {
    WriteFile(local.Path() / "good1", "g1");
    WriteFile(local.Path() / "good2", "g2");
    MakeQueue(1, true, true);
    Add(local.Str(), "good2", "");
    Add(local.Str(), "missing", "");  // the local file is gone: the store fails
    Add(local.Str(), "good1", "");
    ASSERT_TRUE(RunToEnd());
    ASSERT_EQ(owner.errors.size(), 1u);
    EXPECT_NE(owner.errors[0].find("Error to upload file \"missing\". Cause: Cannot open file"),
              std::string::npos);
    EXPECT_EQ(ReadFile(server.Root() / "good1"), "g1");
    EXPECT_EQ(ReadFile(server.Root() / "good2"), "g2");
    // good1 parks its connection, missing takes it and fails, so good2 logs in afresh.
    const auto sessions = Sessions(server);
    ASSERT_EQ(sessions.size(), 2u);
    const auto& second = std::next(sessions.begin())->second;
    EXPECT_EQ(second.front(), "USER user");
    EXPECT_EQ(CountPrefix(second, "STOR good2"), 1);
    queue->StopAll();
}

TEST_F(ReuseTest, ParallelRunKeepsWithinThreadLimit) {
    constexpr int kFiles = 24;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(local.Path() / ("m" + std::to_string(i)), std::string(i * 37, 'x'));
    MakeQueue(3, true, true);
    for (int i = 0; i < kFiles; ++i)
        Add(local.Str(), "m" + std::to_string(i), "/d" + std::to_string(i % 4) + "/");
    ASSERT_TRUE(RunToEnd());
    EXPECT_TRUE(owner.errors.empty());
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(
            ReadFile(server.Root() / ("d" + std::to_string(i % 4)) / ("m" + std::to_string(i))),
            std::string(i * 37, 'x'));
    const auto sessions = Sessions(server);
    EXPECT_LE(sessions.size(), 3u);
    EXPECT_LE(queue->ParkedConnections(), 3);
    queue->StopAll();
    EXPECT_EQ(queue->ParkedConnections(), 0);
}

TEST_F(ReuseTest, StoppedWorkerDoesNotPark) {
    WriteFile(local.Path() / "s", "stop me");
    MakeQueue(1, false, true);
    Add(local.Str(), "s", "");
    ASSERT_TRUE(queue->DispatchOrders());
    // Stopped before it connects: it logs in, sends no folder or transfer command, and its
    // connection is closed instead of parked.
    queue->StopAll();
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(queue->ParkedConnections(), 0);
}

// --- The pool on its own ---

class PoolTest : public testing::Test {
protected:
    std::unique_ptr<platform::FtpClient> LoggedIn() {
        auto c = std::make_unique<platform::FtpClient>();
        c->Host = server.HostPort();
        c->UserName = "user";
        c->Password = "secret";
        c->Connect();
        return c;
    }
    FtpServer server;
    std::atomic<bool> notStopped{false};
};

TEST_F(PoolTest, IdleConnectionsCloseByThemselves) {
    TFTP_ConnectionPool pool(50ms);
    pool.SetCapacity(2);
    auto c = LoggedIn();
    ASSERT_TRUE(pool.Park(TFTP_ConnectionPool::Key(*c), *c, "/", "", notStopped));
    EXPECT_FALSE(c->Connected());  // the pool holds it now
    EXPECT_TRUE(WaitFor([&] { return pool.ParkedCount() == 0; }, 30s));
}

TEST_F(PoolTest, CapacityStopAndForeignKeys) {
    TFTP_ConnectionPool pool;
    pool.SetCapacity(1);
    auto a = LoggedIn();
    auto b = LoggedIn();
    const std::string key = TFTP_ConnectionPool::Key(*a);
    ASSERT_TRUE(pool.Park(key, *a, "/", "", notStopped));
    // Full: the second stays with its owner.
    EXPECT_FALSE(pool.Park(key, *b, "/", "", notStopped));
    EXPECT_TRUE(b->Connected());
    // A stopped worker never parks, nor does one without a login folder.
    std::atomic<bool> stopped{true};
    pool.SetCapacity(3);
    EXPECT_FALSE(pool.Park(key, *b, "/", "", stopped));
    EXPECT_FALSE(pool.Park(key, *b, "", "", notStopped));
    // The host field's blanks do not make another server.
    platform::FtpClient other;
    other.Host = " " + server.HostPort() + " ";
    other.UserName = "user";
    other.Password = "secret";
    EXPECT_EQ(TFTP_ConnectionPool::Key(other), key);
    other.UserName = "other";
    EXPECT_NE(TFTP_ConnectionPool::Key(other), key);  // same password, another account
    other.UserName = "user";
    other.Password = "other";
    // Another account finds nothing and makes room for its own connection.
    EXPECT_FALSE(pool.Take(TFTP_ConnectionPool::Key(other)).has_value());
    EXPECT_EQ(pool.ParkedCount(), 0);
    b->TimeoutSec = 7;
    ASSERT_TRUE(pool.Park(key, *b, "/", "", notStopped));
    auto taken = pool.Take(key);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->LoginDir, "/");
    EXPECT_EQ(taken->Client->TimeoutSec, 7);  // a parked connection keeps its bound
    EXPECT_TRUE(taken->Client->Connected());
    pool.CloseAll();
}

TEST_F(PoolTest, ConnectionAlreadyInTheFolderIsPreferred) {
    TFTP_ConnectionPool pool;
    pool.SetCapacity(3);
    auto a = LoggedIn();
    auto b = LoggedIn();
    const std::string key = TFTP_ConnectionPool::Key(*a);
    ASSERT_TRUE(pool.Park(key, *a, "/", "x/", notStopped));
    ASSERT_TRUE(pool.Park(key, *b, "/", "y/", notStopped));
    auto inY = pool.Take(key, "y/");
    ASSERT_TRUE(inY.has_value());
    EXPECT_EQ(inY->CurrentDir, "y/");
    // No connection in the folder: any one of the account serves.
    auto other = pool.Take(key, "z/");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->CurrentDir, "x/");
}

TEST(PwdReply, Parse) {
    struct Row {
        const char* reply;
        bool ok;
        const char* folder;
    };
    const Row rows[] = {
        {"257 \"/\" is the current directory\r\n", true, "/"},
        {"257 \"/home/a b\"\r\n", true, "/home/a b"},
        {"257 \"/say \"\"hi\"\"\" created\r\n", true, "/say \"hi\""},
        {"257 /no/quotes\r\n", false, ""},
        {"257 \"\"\r\n", false, ""},
        {"257 \"/open\r\n", false, ""},
    };
    for (const auto& r : rows) {
        std::string folder;
        EXPECT_EQ(platform::ParsePwdReply(r.reply, folder), r.ok) << r.reply;
        if (r.ok) {
            EXPECT_EQ(folder, r.folder) << r.reply;
        }
    }
}

}  // namespace
