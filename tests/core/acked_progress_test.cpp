// A store to a server that reads slowly: progress is what the server took, not what the
// program handed to its own socket. The kernel buffers between the two hold more than the
// server reads in one time-out, so a store counted by handed bytes times out while data still
// moves, and its byte count runs ahead of the server by those buffers.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "StoreTarget.h"
#include "TestSupport.h"
#include "TlsServers.h"
#include "platform/ftp/Client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FtpClient;
using platform::FtpError;
using testsupport::TempDir;

namespace {

// What the server program may hold between reading the data and writing it to its file.
constexpr uint64_t kServerChunk = 256 * 1024;

struct TcpLine {
    std::string local, remote;  // "0100007F:1F90"
    std::string state;
    uint64_t rxQueue = 0;
    uint64_t inode = 0;
};

std::vector<TcpLine> TcpTable() {
    std::vector<TcpLine> out;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream s(line);
        TcpLine t;
        std::string slot, queues, timer, retransmits, uid, timeout;
        s >> slot >> t.local >> t.remote >> t.state >> queues >> timer >> retransmits >> uid >>
            timeout >> t.inode;
        const size_t colon = queues.find(':');
        if (colon == std::string::npos)
            continue;
        t.rxQueue = std::stoull(queues.substr(colon + 1), nullptr, 16);
        out.push_back(t);
    }
    return out;
}

std::set<uint64_t> OwnSocketInodes() {
    std::set<uint64_t> inodes;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
    if (!dir)
        return inodes;
    while (const dirent* e = ::readdir(dir.get())) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) <= 0)
            continue;
        unsigned long long inode = 0;
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1)
            inodes.insert(inode);
    }
    return inodes;
}

// Our data connection: our one socket to the server that does not go to its control port,
// established or shut for writing while its last bytes drain.
std::optional<TcpLine> OwnDataConnection(const std::vector<TcpLine>& table, int controlPort) {
    const std::set<uint64_t> own = OwnSocketInodes();
    char control[8];
    std::snprintf(control, sizeof control, "%04X", controlPort);
    for (const TcpLine& t : table)
        if ((t.state == "01" || t.state == "04") && own.count(t.inode) &&
            t.remote.substr(t.remote.find(':') + 1) != control)
            return t;
    return std::nullopt;
}

// What the server's kernel has taken of our data connection and its program not yet read:
// the receive queue of the server's end.
std::optional<uint64_t> ServerUnread(int controlPort) {
    const std::vector<TcpLine> table = TcpTable();
    const std::optional<TcpLine> ours = OwnDataConnection(table, controlPort);
    if (!ours)
        return std::nullopt;
    for (const TcpLine& theirs : table)
        if (theirs.local == ours->remote && theirs.remote == ours->local)
            return theirs.rxQueue;
    return std::nullopt;
}

struct SlowCase {
    const char* name;
    bool tls;
    size_t size;
    // pyftpdlib reads a second's worth at once and then pauses for up to two seconds: its
    // time-out has to be longer than that pause.
    int timeoutSec;
};

void PrintTo(const SlowCase& c, std::ostream* os) {
    *os << c.name;
}

class SlowServer : public testing::TestWithParam<SlowCase> {};

TEST_P(SlowServer, ProgressIsWhatTheServerTook) {
    const SlowCase& c = GetParam();
    // The store lasts several time-outs at this rate, and the kernel buffers on the way hold
    // more than the server reads in one.
    constexpr int kRate = 512 * 1024;
    const size_t kSize = c.size;
    FtpClient client;
    storetest::StoreTarget target;
    if (std::string why; !target.Start(c.tls, kRate, client, why)) {
        if (testsupport::InCi())
            FAIL() << "vsftpd cannot run: " << why;
        GTEST_SKIP() << "vsftpd cannot run: " << why;
    }
    const fs::path& landed = target.Landed();
    const int controlPort = target.Port();
    client.TimeoutSec = c.timeoutSec;
    TempDir local;
    const fs::path file = local.Path() / "f.bin";
    std::string content(kSize, '\0');
    std::mt19937 random(7);
    for (char& ch : content)
        ch = static_cast<char>(random());
    testsupport::WriteFile(file, content);

    uint64_t counted = 0;
    int compared = 0;
    client.OnBytesSent = [&](uint64_t n) {
        counted += n;
        if (counted >= kSize)
            return;  // the end: the server has confirmed the whole file
        // The server's unread bytes first: what it reads meanwhile is in its file then.
        const std::optional<uint64_t> unread = ServerUnread(controlPort);
        std::error_code ec;
        const uintmax_t onDisk = fs::file_size(landed, ec);
        if (!unread)
            return;  // the data connection is not (or no longer) there
        ++compared;
        EXPECT_LE(counted, (ec ? 0 : onDisk) + *unread + kServerChunk)
            << "on disk " << (ec ? 0 : onDisk) << ", unread by the server " << *unread;
    };
    client.Connect();
    if (c.tls)
        client.ChangeDir("upload");

    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
        if (!testsupport::WaitFor([&] { return ended.load(); }, 20s))
            client.RequestStop();
    });
    std::string error;
    try {
        client.Store(file.string(), "f.bin");
    } catch (const FtpError& e) {
        error = e.what();
    }
    ended = true;
    watchdog.join();
    client.Disconnect();

    EXPECT_EQ(error, "");
    EXPECT_EQ(counted, kSize);
    EXPECT_GT(compared, 3) << "the count was seldom compared with the server's file";
    EXPECT_TRUE(testsupport::ReadFile(landed) == content) << "the server's copy differs";
}

INSTANTIATE_TEST_SUITE_P(Store, SlowServer,
                         testing::Values(SlowCase{"plain", false, 10u << 20, 5},
                                         SlowCase{"tls", true, 6u << 20, 2}),
                         [](const testing::TestParamInfo<SlowCase>& info) {
                             return std::string(info.param.name);
                         });

// Once the whole file is in the buffers the store waits for the server to take the rest and
// confirm it: a stop ends that wait as it ends any other.
TEST(SlowServerDrain, StopEndsTheStore) {
    testsupport::FtpServerOptions o;
    o.readLimit = 128 * 1024;
    testsupport::FtpServer server(o);
    FtpClient client;
    client.Host = server.HostPort();
    client.UserName = "user";
    client.Password = "secret";
    client.Passive = true;
    client.TimeoutSec = 30;
    TempDir local;
    const fs::path file = local.Path() / "f.bin";
    testsupport::WriteFile(file, std::string(1u << 20, 'd'));  // some seconds at that rate
    client.Connect();

    std::atomic<bool> ended{false};
    std::atomic<bool> draining{false};
    std::atomic<int64_t> stoppedAt{0};
    std::thread stopper([&] {
        // Our side has shut its writing: everything is handed, the server still reads. The
        // server's kernel may take the FIN at once when its buffer holds the rest (FIN_WAIT2,
        // "05"), or only later (FIN_WAIT1, "04"): either way the store now waits for the reply.
        draining = testsupport::WaitFor(
            [&] {
                const auto ours = OwnDataConnection(TcpTable(), server.Port());
                return ended.load() || (ours && (ours->state == "04" || ours->state == "05"));
            },
            20s);
        stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        client.RequestStop();
    });
    std::string error;
    try {
        client.Store(file.string(), "f.bin");
    } catch (const FtpError& e) {
        error = e.what();
    }
    const int64_t endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    ended = true;
    stopper.join();
    ASSERT_TRUE(draining.load()) << "the store never got to wait for its last bytes: " << error;
    EXPECT_EQ(error, "The operation was stopped.");
    EXPECT_LT(std::chrono::nanoseconds(endedAt - stoppedAt.load()), 1500ms);
}

}  // namespace
