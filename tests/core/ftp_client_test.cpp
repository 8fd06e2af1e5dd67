// The FTP client: reply parsing and command building as pure functions, then the client against
// the real test server and a scripted one for odd replies, foreign peers, hangs and stops.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "platform/ftp/Client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FtpClient;
using platform::FtpError;
using platform::ReplyStatus;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::ScriptedFtpServer;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Checks an FTP client from its pure helpers up to whole sessions. The parsing and
// command-building cases call free functions with literal bytes and need no server. Session tests
// start a server, point an FtpClient at its HostPort, connect and run an operation, then judge by
// the error text, the commands the server recorded and the files on disk. A scripted session plays
// the server's half of the dialogue, so its reads and replies must follow the client's command
// order, and it hands results to the test body through atomics. The name lookup tests run this
// program again as a child that reports through its exit code.
struct ParseCase {
    std::string name;
    std::string bytes;
    ReplyStatus status;
    int code = 0;
    std::string text;
    size_t consumed = 0;
};

class ReplyParser : public testing::TestWithParam<ParseCase> {};

TEST_P(ReplyParser, Parses) {
    const ParseCase& c = GetParam();
    // Small caps so that the limits are easy to reach: lines of 20 bytes, replies of 60.
    const auto r = platform::ParseFtpReply(c.bytes, 20, 60);
    EXPECT_EQ(r.Status, c.status);
    if (c.status == ReplyStatus::Complete) {
        EXPECT_EQ(r.Reply.Code, c.code);
        EXPECT_EQ(r.Reply.Text, c.text);
        EXPECT_EQ(r.Consumed, c.consumed);
    }
    if (c.status == ReplyStatus::Bad) {
        EXPECT_FALSE(r.Error.empty());
    }
}

// The client parses what it has after every read. Whatever the split of the bytes into reads, the
// outcome must be that of the whole: every prefix either asks for more or already gives it.
TEST_P(ReplyParser, EverySplitGivesTheSameOutcome) {
    const ParseCase& c = GetParam();
    const auto whole = platform::ParseFtpReply(c.bytes, 20, 60);
    // The bound is inclusive, so the last round parses the whole input and a finished outcome is
    // always compared. For a row whose whole is itself incomplete, every round continues and
    // nothing is compared.
    for (size_t i = 0; i <= c.bytes.size(); ++i) {
        const auto r = platform::ParseFtpReply(std::string_view(c.bytes).substr(0, i), 20, 60);
        if (r.Status == ReplyStatus::Incomplete)
            continue;
        // Only the first prefix with a verdict counts, since a client would stop reading there.
        // Take the line of 20 bytes followed by CR LF: its first 21 bytes are over the limit of 20
        // if the CR is counted, yet the parser has to answer Incomplete, because the whole is a
        // complete reply of 22 bytes.
        SCOPED_TRACE("the first " + std::to_string(i) + " bytes");
        EXPECT_EQ(static_cast<int>(r.Status), static_cast<int>(whole.Status));
        EXPECT_EQ(r.Reply.Code, whole.Reply.Code);
        EXPECT_EQ(r.Reply.Text, whole.Reply.Text);
        EXPECT_EQ(r.Consumed, whole.Consumed);
        break;
    }
}

// The line limit leaves out the line end: 20 bytes plus CR LF pass and consume 22, while 21 bytes
// fail, finished or not. Only one CR belongs to the line end, so 20 bytes with CR CR LF count as
// 21. Nine lines of 7 bytes make 63 and break the reply limit of 60. Consumed counts input bytes,
// not the normalised text: "200 ok" with a bare line feed consumes 7 but yields 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyParser,
    testing::Values(
        ParseCase{"Single", "220 Ready\r\n", ReplyStatus::Complete, 220, "220 Ready\r\n", 11},
        ParseCase{"CodeOnly", "250\r\n", ReplyStatus::Complete, 250, "250\r\n", 5},
        ParseCase{"BareLineFeedAndMore", "200 ok\n331 x\r\n", ReplyStatus::Complete, 200,
                  "200 ok\r\n", 7},
        ParseCase{"NoLineEndYet", "220 Ready", ReplyStatus::Incomplete, 0, "", 0},
        ParseCase{"Empty", "", ReplyStatus::Incomplete, 0, "", 0},
        ParseCase{"MultiLine", "220-a\r\n b\r\n220 c\r\n", ReplyStatus::Complete, 220,
                  "220-a\r\n b\r\n220 c\r\n", 18},
        ParseCase{"MultiLineOtherCodeInside", "220-a\r\n221 b\r\n220 c\r\n", ReplyStatus::Complete,
                  220, "220-a\r\n221 b\r\n220 c\r\n", 21},
        ParseCase{"MultiLineDashEndDoesNotEnd", "220-a\r\n220-b\r\n", ReplyStatus::Incomplete, 0,
                  "", 0},
        ParseCase{"NotACode", "abc\r\n", ReplyStatus::Bad, 0, "", 0},
        ParseCase{"ShortCode", "2\r\n", ReplyStatus::Bad, 0, "", 0},
        ParseCase{"CodeOutOfRange", "600 x\r\n", ReplyStatus::Bad, 0, "", 0},
        ParseCase{"NoSeparator", "220x\r\n", ReplyStatus::Bad, 0, "", 0},
        ParseCase{"LineAtLimit", "220 456789012345678\r\n", ReplyStatus::Complete, 220,
                  "220 456789012345678\r\n", 21},
        ParseCase{"LineOfExactlyTheLimit", "220 4567890123456789\r\n", ReplyStatus::Complete, 220,
                  "220 4567890123456789\r\n", 22},
        ParseCase{"SecondLineOfExactlyTheLimit", "220-a\r\n220 4567890123456789\r\n",
                  ReplyStatus::Complete, 220, "220-a\r\n220 4567890123456789\r\n", 29},
        ParseCase{"LineOverLimit", "220 4567890123456789X\r\n", ReplyStatus::Bad, 0, "", 0},
        ParseCase{"LineOverLimitByTheCarriageReturn", "220 4567890123456789\r\r\n",
                  ReplyStatus::Bad, 0, "", 0},
        ParseCase{"UnfinishedLineOverLimit", "220 4567890123456789X", ReplyStatus::Bad, 0, "", 0},
        ParseCase{
            "ReplyOverTotal",
            "220-a\r\n220-b\r\n220-c\r\n220-d\r\n220-e\r\n220-f\r\n220-g\r\n220-h\r\n220-i\r\n",
            ReplyStatus::Bad, 0, "", 0}),
    [](const auto& info) { return info.param.name; });

// A line break inside an argument would end the command early and make the rest a command of its
// own, as DELE y would be here. The byte 0xFF introduces Telnet commands on the control
// connection, so it goes out doubled. The NUL case passes a length of 3, because a plain literal
// would end at the NUL and test only the a.
TEST(CommandLine, RefusesLineBreaksAndNulAndEscapesIac) {
    struct Case {
        std::string cmd, arg;
        bool ok;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"CWD", "a b/c", true, "CWD a b/c\r\n"},
        {"SYST", "", true, "SYST\r\n"},
        {"STOR", "x\xFFy", true, "STOR x\xFF\xFFy\r\n"},
        {"STOR", "x\ry", false, ""},
        {"STOR", "x\nDELE y", false, ""},
        {"PASS", std::string("a\0b", 3), false, ""},
    };
    for (const auto& c : cases) {
        std::string line, error;
        EXPECT_EQ(platform::BuildCommandLine(c.cmd, c.arg, line, error), c.ok) << c.arg;
        if (c.ok) {
            EXPECT_EQ(line, c.line);
        } else {
            EXPECT_NE(error.find(c.cmd), std::string::npos) << error;
        }
    }
}

TEST(PassiveReplies, Ports) {
    // Both parsers return 0 for a reply they cannot use. EPSV accepts a delimiter other than |,
    // here !, and needs three of them before the port; 70000 does not fit a port number.
    EXPECT_EQ(platform::ParseEpsvPort("229 Entering Extended Passive Mode (|||6446|)\r\n"), 6446);
    EXPECT_EQ(platform::ParseEpsvPort("229 Entering (!!!21!)\r\n"), 21);
    EXPECT_EQ(platform::ParseEpsvPort("229 Entering (|||70000|)\r\n"), 0);
    EXPECT_EQ(platform::ParseEpsvPort("229 Entering (||6446|)\r\n"), 0);
    EXPECT_EQ(platform::ParseEpsvPort("229 nothing\r\n"), 0);
    // The last two numbers are the high and low byte of the port: 19 * 256 + 137 = 5001. A value
    // over 255, such as 300, or a list of five numbers gives 0, and the parentheses are not
    // required.
    EXPECT_EQ(platform::ParsePasvPort("227 Entering Passive Mode (10,0,0,1,19,137).\r\n"), 5001);
    EXPECT_EQ(platform::ParsePasvPort("227 =127,0,0,1,0,21\r\n"), 21);
    EXPECT_EQ(platform::ParsePasvPort("227 Entering (10,0,0,1,300,1)\r\n"), 0);
    EXPECT_EQ(platform::ParsePasvPort("227 Entering (10,0,0,1,19)\r\n"), 0);
}

TEST(Client, RenameOnARealServer) {
    FtpServer server;
    WriteFile(server.Root() / "old.txt", "r");
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "user";
    ftp.Password = "secret";
    ftp.Connect();
    ASSERT_TRUE(ftp.Connected());
    ftp.Rename("old.txt", "new.txt");
    EXPECT_EQ(ReadFile(server.Root() / "new.txt"), "r");
    try {
        ftp.Rename("absent.txt", "other.txt");
        ADD_FAILURE() << "renaming a missing file succeeded";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.Code, 550);
        EXPECT_EQ(std::string(e.what()).rfind("550 ", 0), 0u) << e.what();
    }
    // Both names have to be checked before anything is sent. If the second one were refused only
    // when its turn came, RNFR new.txt would already be in the server's log and the server would
    // be left waiting for RNTO; the count of 0 below rules that out.
    EXPECT_THROW(ftp.Rename("new.txt", "x\r\nDELE new.txt"), FtpError);
    ftp.Disconnect();
    EXPECT_FALSE(ftp.Connected());
    const auto cmds = server.CommandsOnly();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "RNFR new.txt"), 0);
    EXPECT_TRUE(fs::exists(server.Root() / "new.txt"));
}

// The data ports announced by PORT, in order.
std::vector<int> AnnouncedPorts(const FtpServer& server) {
    std::vector<int> ports;
    for (const std::string& c : server.CommandsOnly()) {
        if (c.rfind("PORT ", 0) != 0)
            continue;
        // PORT carries four address numbers and two port bytes, so 127,0,0,1,19,137 gives 5001.
        // The 5 skips the command word and its space.
        int f[6] = {};
        EXPECT_EQ(std::sscanf(c.c_str() + 5, "%d,%d,%d,%d,%d,%d", &f[0], &f[1], &f[2], &f[3], &f[4],
                              &f[5]),
                  6)
            << c;
        ports.push_back(f[4] * 256 + f[5]);
    }
    return ports;
}

TEST(Client, ActiveListenerIsKeptOnlyWhileTransfersSucceed) {
    FtpServer server;
    TempDir local;
    for (const char* name : {"a", "b", "c", "d"})
        WriteFile(local.Path() / name, std::string("content of ") + name);
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "user";
    ftp.Password = "secret";
    // A data connection taken from the wrong peer would leave the store waiting for a reply
    // that never comes: the test fails instead of hanging.
    ftp.TimeoutSec = 5;
    ftp.Connect();

    // Two clean transfers on one connection share the listening port.
    ftp.Store((local.Path() / "a").string(), "a");
    ftp.Store((local.Path() / "b").string(), "b");
    std::vector<int> ports = AnnouncedPorts(server);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0], ports[1]);

    // A connection waiting on the kept port is nobody's data connection: it gets no byte of
    // the next file, and the next transfer listens elsewhere.
    const int stray = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stray, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(ports[1]));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stray, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ftp.Store((local.Path() / "c").string(), "c");
    char buf[64];
    // The third store has returned by now, so bytes sent to the wrong peer would be waiting here.
    // With MSG_DONTWAIT an empty but open connection gives -1 and a closed one gives 0; both are
    // accepted.
    const ssize_t got = ::recv(stray, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_LE(got, 0) << "the stray connection received data";
    ::close(stray);
    ports = AnnouncedPorts(server);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_NE(ports[2], ports[1]);

    // After a failed transfer the server might still connect late: a new port again.
    EXPECT_THROW(ftp.Store((local.Path() / "d").string(), "no-such-folder/d"), FtpError);
    ftp.Store((local.Path() / "d").string(), "d");
    ports = AnnouncedPorts(server);
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_NE(ports[4], ports[3]);
    for (const char* name : {"a", "b", "c", "d"})
        EXPECT_EQ(ReadFile(server.Root() / name), std::string("content of ") + name) << name;
}

TEST(Client, InvalidHostField) {
    FtpClient ftp;
    ftp.Host = "[::1";
    EXPECT_THROW(ftp.Connect(), FtpError);
    EXPECT_FALSE(ftp.Connected());
}

TEST(ClientScripted, MultiLineRepliesThroughLogin) {
    // After the greeting the script reads one command before each reply but does not check which
    // it was, so it depends on the client's login order. The 331 reply has a middle line without a
    // code, which must not end it. A client that took part of a reply for the whole would match
    // later replies to the wrong commands.
    ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
        s.Send("220-Welcome\r\n220-to the\r\n220 server.\r\n");
        s.ReadLine();
        s.Send("331-Password\r\n please\r\n331 now.\r\n");
        s.ReadLine();
        s.Send("230-Logged\r\n230 in.\r\n");
        s.ReadLine();
        s.Reply("200 Binary.");
        s.ReadLine();
        s.Reply("500 SYST not understood.");  // accepted too
        s.ReadLine();
        s.Send("550-No such\r\n550 folder.\r\n");
        s.WaitForClose();
    });
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "u";
    ftp.Password = "p";
    ftp.Connect();
    EXPECT_TRUE(ftp.Connected());
    try {
        ftp.ChangeDir("x");
        ADD_FAILURE();
    } catch (const FtpError& e) {
        EXPECT_STREQ(e.what(), "550-No such\r\n550 folder.\r\n");
    }
}

TEST(ClientScripted, OverLongReplyLineIsAnError) {
    ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
        // No line end is ever sent, so the client has to give up on the length alone.
        s.Send("220 " + std::string(200 * 1024, 'x'));
        s.WaitForClose();
    });
    FtpClient ftp;
    ftp.Host = server.HostPort();
    try {
        ftp.Connect();
        ADD_FAILURE();
    } catch (const FtpError& e) {
        EXPECT_NE(std::string(e.what()).find("longer than"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ftp.Connected());
}

TEST(ClientScripted, PassiveIgnoresTheAnnouncedAddress) {
    std::atomic<size_t> received{0};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        if (s.ReadLine() != "EPSV")
            return;
        s.Reply("500 EPSV not understood.");
        if (s.ReadLine() != "PASV")
            return;
        int port = 0;
        const int listener = s.ListenData(port);
        s.Reply("227 Entering Passive Mode (10,9,8,7," + std::to_string(port / 256) + "," +
                std::to_string(port % 256) + ").");
        const int data = s.AcceptData(listener);
        if (s.ReadLine() != "STOR p.bin")
            return;
        s.Reply("150 Go.");
        // Stored before the 226 goes out. Store has to wait for that reply, so the test body reads
        // the final count.
        received = s.Drain(data);
        s.CloseFd(data);
        s.Reply("226 Done.");
        s.WaitForClose();
    });
    TempDir local;
    WriteFile(local.Path() / "p.bin", std::string(100000, 'p'));
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "u";
    ftp.Passive = true;
    ftp.Connect();
    ftp.Store((local.Path() / "p.bin").string(), "p.bin");
    EXPECT_EQ(received.load(), 100000u);
}

class LowDataPort : public testing::TestWithParam<bool> {};

TEST_P(LowDataPort, IsRefusedBeforeAnyConnection) {
    // A hostile server names its own control port (or any service below 1024) as the data
    // port: nothing is connected there and no STOR goes out.
    const bool epsv = GetParam();
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        if (s.ReadLine() != "EPSV")
            return;
        if (epsv) {
            s.Reply("229 Entering Extended Passive Mode (|||21|)");
        } else {
            s.Reply("500 EPSV not understood.");
            if (s.ReadLine() != "PASV")
                return;
            s.Reply("227 Entering Passive Mode (127,0,0,1,0,25).");
        }
        s.WaitForClose();
    });
    TempDir local;
    WriteFile(local.Path() / "p.bin", "data");
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "u";
    ftp.Passive = true;
    ftp.TimeoutSec = 10;
    ftp.Connect();
    try {
        ftp.Store((local.Path() / "p.bin").string(), "p.bin");
        ADD_FAILURE() << "stored through a port below 1024";
    } catch (const FtpError& e) {
        EXPECT_NE(std::string(e.what()).find(epsv ? "data port 21, below 1024" : "data port 25"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(server.Saw("STOR"));
}

INSTANTIATE_TEST_SUITE_P(Replies, LowDataPort, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Epsv" : "Pasv");
                         });

TEST(ClientScripted, DataConnectionFromAForeignPeerIsRefused) {
    std::atomic<bool> connected{false};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        const std::string port = s.ReadLine();
        s.Reply("200 PORT okay.");
        // Another local address stands in for a third host.
        connected = s.ConnectData(port.substr(5), "127.0.0.2") >= 0;
        if (s.ReadLine().rfind("STOR", 0) != 0)
            return;
        s.Reply("150 Go.");
        s.WaitForClose();
    });
    TempDir local;
    WriteFile(local.Path() / "f", "secret data");
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "u";
    ftp.TimeoutSec = 5;  // a store into the foreign connection would wait for ever otherwise
    ftp.Connect();
    try {
        ftp.Store((local.Path() / "f").string(), "f");
        ADD_FAILURE() << "the store succeeded";
    } catch (const FtpError& e) {
        // Where that address cannot be used, no data connection arrives and the store fails for
        // another reason, so the message is compared only if the foreign connection was made.
        if (!connected)
            GTEST_SKIP() << "cannot connect from 127.0.0.2 here";
        EXPECT_NE(std::string(e.what()).find("Refused a data connection from 127.0.0.2"),
                  std::string::npos)
            << e.what();
    }
}

TEST(ClientScripted, RetrieveWithoutResumeKeepsTheLocalFile) {
    ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        // With a local file present the client can go on only by resuming, and the 502 to REST
        // closes that way. It must then give up before RETR, since a transfer from the start would
        // overwrite what is there.
        s.Serve({{"REST", "502 REST not implemented."}}, "RETR");
        s.WaitForClose();
    });
    TempDir local;
    WriteFile(local.Path() / "have.txt", "mine");
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "u";
    ftp.Connect();
    try {
        ftp.Retrieve("have.txt", (local.Path() / "have.txt").string());
        ADD_FAILURE();
    } catch (const FtpError& e) {
        EXPECT_STREQ(e.what(), "Destination file already exists.");
    }
    EXPECT_EQ(ReadFile(local.Path() / "have.txt"), "mine");
    EXPECT_FALSE(server.Saw("RETR"));
}

TEST(ClientScripted, AbortFromAnotherThreadEndsAReplyWait) {
    std::atomic<bool> waiting{false};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        s.ReadLine();  // MKD, never answered
        // Set once MKD has been read, so the abort cannot come before the command was sent.
        waiting = true;
        s.WaitForClose();
    });
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "u";
    ftp.Connect();
    std::thread stopper([&] {
        testsupport::WaitFor([&] { return waiting.load(); }, 30s);
        ftp.Abort();
    });
    EXPECT_THROW(ftp.MakeDir("m"), FtpError);
    stopper.join();
    EXPECT_FALSE(ftp.Connected());
    // ABOR may be read by the server's side after MakeDir has already thrown, so the log is polled
    // rather than read once.
    EXPECT_TRUE(testsupport::WaitFor([&] { return server.Saw("ABOR"); }, 10s));
}

TEST(ClientScripted, IdleRunsWhileWaitingAndMayStop) {
    ScriptedFtpServer server([](ScriptedFtpServer::Session& s) { s.WaitForClose(); });
    FtpClient ftp;
    ftp.Host = server.HostPort();
    int idles = 0;
    // The greeting never comes, so Connect stays in its wait and Idle has to be called from there.
    // Stopping on the second call shows that the wait goes on after the first; more calls may
    // follow before the stop is noticed, hence at least 2.
    ftp.Idle = [&] {
        if (++idles == 2)
            ftp.RequestStop();
    };
    try {
        ftp.Connect();
        ADD_FAILURE();
    } catch (const FtpError& e) {
        EXPECT_STREQ(e.what(), "The operation was stopped.");
    }
    EXPECT_GE(idles, 2);
}

// A listener whose accept queue is full: further connects hang without an answer.
class HangingListener {
public:
    // Binding with port 0 lets the kernel pick a free port, which getsockname reads back into the
    // address the fillers use. A backlog of 0 keeps the queue tiny and nothing accepts, so a few
    // connections fill it.
    HangingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd_, 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {  // fill the queue
            // Non-blocking, because a connect beyond the full queue would otherwise block the
            // constructor itself.
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
            fillers_.push_back(c);
        }
    }
    ~HangingListener() {
        for (const int c : fillers_)
            ::close(c);
        ::close(fd_);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST(ClientHang, ConnectTimeOutAndStop) {
    HangingListener hang;
    {
        FtpClient ftp;
        ftp.Host = hang.HostPort();
        ftp.ConnectTimeoutMs = 1000;
        try {
            ftp.Connect();
            GTEST_SKIP() << "the kernel accepted the connection; no hanging connect here";
        } catch (const FtpError& e) {
            // Either the connect itself timed out or the greeting never came after it.
            EXPECT_FALSE(ftp.Connected());
        }
    }
    {
        // Without a connect limit of its own the connect runs on the time-out; whether the
        // connect or the greeting hangs, the words are the same.
        FtpClient ftp;
        ftp.Host = hang.HostPort();
        ftp.TimeoutSec = 1;
        std::atomic<bool> ended{false};
        // The watchdog turns a time-out that does not work into a failure: after 10 seconds it
        // asks for a stop, and the error text then differs from the expected one. It refers to ftp
        // and ended, so it is joined before the block ends.
        std::thread watchdog([&] {
            if (!testsupport::WaitFor([&] { return ended.load(); }, 10s))
                ftp.RequestStop();
        });
        try {
            ftp.Connect();
            ADD_FAILURE() << "connected to a server that never answers";
        } catch (const FtpError& e) {
            EXPECT_STREQ(e.what(), "The server did not answer for 1 seconds.");
        }
        ended = true;
        watchdog.join();
    }
    FtpClient ftp;
    ftp.Host = hang.HostPort();
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);  // lets the connect start; not a synchronisation
        ftp.RequestStop();
    });
    EXPECT_THROW(ftp.Connect(), FtpError);
    stopper.join();
}

// --- A name lookup that never gets an answer ---
//
// The test runs this file's program again as a child with SKYHAUL_LOOKUP_CHILD set. The child
// enters network and mount namespaces of its own, binds a UDP socket on port 53 of its loopback
// that never answers, and mounts a resolv.conf that names it over /etc/resolv.conf; then it
// connects to a host name and asks for a stop or sets a time-out. It bounds itself, and the
// parent bounds the child, so a lookup that ignores both fails the test instead of hanging.

constexpr char kLookupHost[] = "skyhaul-lookup.test";
// Longer than the 300 ms before the stop and the 1 second time-out, so a working client finishes
// first, and shorter than the 30 seconds the parent allows, so the child can still report why it
// failed.
constexpr int kLookupBoundSec = 5;
// Kept apart from 1 for a wrong outcome and 3 for a lookup that overran, so that the parent can
// skip where namespaces are not available.
constexpr int kChildSetupFailed = 4;

// Ends the process with _exit, which runs no static destructors and no exit handlers. That matters
// because the child works during static initialisation, before main, and other threads may still
// be running. The stream is flushed by hand, since _exit does not do it.
[[noreturn]] void LookupChildExit(int code, const std::string& message) {
    if (!message.empty())
        std::fprintf(stderr, "lookup child: %s\n", message.c_str());
    std::fflush(stderr);
    ::_exit(code);
}

// A bind mount needs an existing target, so a missing file is passed over.
void BindOver(const std::string& file, const char* target) {
    if (::access(target, F_OK) != 0)
        return;
    if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
        LookupChildExit(kChildSetupFailed,
                        std::string("cannot mount over ") + target + ": " + std::strerror(errno));
}

// The order matters: unshare changes only the calling thread, and threads started later inherit
// its namespaces, so it runs before the watchdog, the stopper and any thread the lookup uses. The
// mounts are made private before the first file is mounted over.
[[noreturn]] void LookupChild(const std::string& mode, const std::string& dir) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        LookupChildExit(kChildSetupFailed, std::string("unshare: ") + std::strerror(errno));
    // Nothing mounted here may reach the rest of the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        LookupChildExit(kChildSetupFailed, std::string("mount private: ") + std::strerror(errno));
    // A new network namespace starts with its loopback down, and without it no query could reach
    // the name server socket. The flags are read first and IFF_UP is added, which leaves the
    // others as they were.
    const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0)
        LookupChildExit(kChildSetupFailed, "cannot read the loopback's flags");
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0)
        LookupChildExit(kChildSetupFailed, "cannot bring the loopback up");
    // Bound but never read. With nothing on the port the kernel would reject each query and the
    // lookup would fail quickly instead of hanging. Port 53 is free in the new namespace even if
    // the machine runs a name server.
    const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        LookupChildExit(kChildSetupFailed, "cannot bind the silent name server");
    BindOver(dir + "/resolv.conf", "/etc/resolv.conf");
    BindOver(dir + "/nsswitch.conf", "/etc/nsswitch.conf");

    // The child's own bound: a lookup that cannot be ended keeps it here.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(kLookupBoundSec));
        LookupChildExit(3, "the connect did not end within " + std::to_string(kLookupBoundSec) +
                               " s; the name lookup ignores stop and time-out");
    }).detach();

    FtpClient ftp;
    ftp.Host = kLookupHost;
    std::string expected;
    std::thread stopper;
    if (mode == "stop") {
        expected = "The operation was stopped.";
        stopper = std::thread([&ftp] {
            std::this_thread::sleep_for(300ms);  // lets the lookup start; not a synchronisation
            ftp.RequestStop();
        });
    } else {
        ftp.TimeoutSec = 1;
        expected =
            std::string("The name lookup of \"") + kLookupHost + "\" did not finish in 1 seconds.";
    }
    // Stands for a connect that returned without an error; it matches neither expected text, so
    // that case fails too.
    std::string got = "(connected)";
    try {
        ftp.Connect();
    } catch (const FtpError& e) {
        got = e.what();
    }
    if (stopper.joinable())
        stopper.join();
    if (got != expected)
        LookupChildExit(1, "expected \"" + expected + "\", got \"" + got + "\"");
    LookupChildExit(0, "");
}

// Runs before main in the child.
[[maybe_unused]] const bool kIsLookupChild = [] {
    const char* request = std::getenv("SKYHAUL_LOOKUP_CHILD");
    if (!request)
        return false;
    // The request has the form mode:directory, and the first colon splits it, so stop:/tmp/x gives
    // stop and /tmp/x. LookupChild does not return, so in the child neither main nor a test is
    // reached.
    const std::string s = request;
    const size_t colon = s.find(':');
    LookupChild(s.substr(0, colon), s.substr(colon + 1));
}();

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

class SlowNameLookup : public testing::TestWithParam<std::string> {};

TEST_P(SlowNameLookup, EndsTheConnect) {
    if (::geteuid() != 0) {
        if (InCi())
            FAIL() << "the name lookup test needs root for its namespaces";
        GTEST_SKIP() << "needs root for a network and mount namespace";
    }
    TempDir dir;
    // The resolver would wait 30 seconds for an attempt, far beyond the child's 5, so a lookup
    // that ends in time was ended by the client. The hosts line sends a name that the hosts file
    // lacks on to DNS.
    WriteFile(dir.Path() / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
    WriteFile(dir.Path() / "nsswitch.conf", "hosts: files dns\n");
    std::string error;
    // The parameter and the directory travel in the variable's value. dir lives until the test
    // returns, so the files are there while the child mounts them.
    const int code = testsupport::RunSelfAsChild("SKYHAUL_LOOKUP_CHILD",
                                                 GetParam() + ":" + dir.Str(), 30s, error);
    ASSERT_GE(code, 0) << error;
    // In CI a failed setup is not skipped and falls through to the check below, where 4 differs
    // from 0.
    if (code == kChildSetupFailed && !InCi())
        GTEST_SKIP() << "no network and mount namespace here";
    EXPECT_EQ(code, 0) << "see the child's message above";
}

INSTANTIATE_TEST_SUITE_P(Ends, SlowNameLookup, testing::Values("stop", "timeout"),
                         [](const auto& info) { return info.param; });

}  // namespace

// MKD then CWD: sent together only on a connection whose server has taken a command ahead of
// its turn. The server holds MKD's answer until CWD arrives or a while has passed.
struct MakeDirCase {
    const char* name;
    bool overlap;
    bool aheadTaken;
    bool together;  // the server read CWD before it answered MKD
    const char* mkdReply;
    const char* cwdReply;
    bool entered;  // no failure raised
};

class MakeAndChangeDir : public testing::TestWithParam<MakeDirCase> {};

// The reply to CWD alone decides the outcome: a 550 to MKD followed by 250 to CWD means the folder
// was already there, and only a refused CWD raises an error. The commands go out together only if
// Overlap and CommandsAheadTaken are both true.
TEST_P(MakeAndChangeDir, SendsTogetherOnlyWhereTheServerTakesIt) {
    const MakeDirCase& c = GetParam();
    // Starts at -1, so a script that never got as far as MKD matches neither 0 nor 1.
    std::atomic<int> together{-1};
    std::atomic<bool> sawCwd{false};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login() || s.ReadLine() != "MKD new/")
            return;
        // MKD is still unanswered here, so a line that arrives now was sent ahead of its reply.
        // The line stays in place for the ReadLine that expects CWD below.
        together = s.LineWithin(300) ? 1 : 0;
        s.Reply(c.mkdReply);
        if (s.ReadLine() != "CWD new/")
            return;
        sawCwd = true;
        s.Reply(c.cwdReply);
        s.WaitForClose();
    });
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "u";
    ftp.Password = "p";
    ftp.TimeoutSec = 10;
    ftp.Overlap = c.overlap;
    ftp.Connect();
    // Set after Connect, so that the case decides and not whatever the login left in the field.
    ftp.CommandsAheadTaken = c.aheadTaken;
    if (c.entered)
        EXPECT_NO_THROW(ftp.MakeAndChangeDir("new/"));
    else
        EXPECT_THROW(ftp.MakeAndChangeDir("new/"), FtpError);
    EXPECT_TRUE(sawCwd.load());
    EXPECT_EQ(together.load(), c.together ? 1 : 0);
    EXPECT_TRUE(ftp.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeAndChangeDir,
    testing::Values(
        MakeDirCase{"Together", true, true, true, "257 \"new\" created.", "250 Okay.", true},
        MakeDirCase{"TogetherAlreadyThere", true, true, true, "550 Exists.", "250 Okay.", true},
        MakeDirCase{"TogetherRefused", true, true, true, "550 Denied.", "550 No such folder.",
                    false},
        MakeDirCase{"NotYetShown", true, false, false, "257 \"new\" created.", "250 Okay.", true},
        MakeDirCase{"NoOverlap", false, true, false, "550 Exists.", "250 Okay.", true},
        MakeDirCase{"PlainRefused", false, false, false, "550 Denied.", "550 No such folder.",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });
