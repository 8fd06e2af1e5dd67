// The transfer worker against a real FTP server (and a scripted one for faults): folder walk,
// logins, error texts, exit codes, stops and file contents.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "EngineTestUtil.h"
#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "engine/FTP_FolderListings.h"
#include "engine/FTP_TempFiles.h"
#include "engine/FTP_Thread.h"

namespace fs = std::filesystem;
using namespace enginetest;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::ScriptedFtpServer;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Keeps the folder commands in the order the server saw them and drops the rest, so a test can
// compare the whole walk without depending on login or transfer commands.
std::vector<std::string> FolderCommands(const FtpServer& server) {
    std::vector<std::string> out;
    for (const auto& c : server.CommandsOnly())
        if (c.rfind("CWD", 0) == 0 || c.rfind("MKD", 0) == 0)
            out.push_back(c);
    return out;
}

// Matches the beginning of the command line, so the text may include an argument: "REST 4" works,
// but would also match "REST 40".
bool SawVerb(const FtpServer& server, const std::string& verb) {
    for (const auto& c : server.CommandsOnly())
        if (c.rfind(verb, 0) == 0)
            return true;
    return false;
}

// One server folder and the exact walk it must cause. The name becomes part of the test's name
// through the generator at the end of the suite.
struct FolderCase {
    std::string name;
    std::string remoteDir;
    std::vector<std::string> existing;  // folders made on the server beforehand
    std::vector<std::string> commands;  // CWD/MKD the server must see, in order
    std::string storedAt;               // where the file must land, relative to the root
    bool passive = false;
};

class FolderWalk : public testing::TestWithParam<FolderCase> {};

TEST_P(FolderWalk, EntersOrCreatesTheServerFolder) {
    const FolderCase& c = GetParam();
    FtpServer server;
    // Made directly on the server's disk, so that these folders add nothing to the command list
    // under test.
    for (const auto& d : c.existing)
        fs::create_directories(server.Root() / d);
    TempDir local;
    WriteFile(local.Path() / "f.txt", "content of f");
    WorkerSpec spec{"f.txt", local.Str(), server.HostPort(), c.remoteDir, "user", "secret"};
    spec.passive = c.passive;
    WorkerRun run(spec);
    ASSERT_TRUE(run.Wait());
    // Refused CWDs are a normal part of the walk. Once the folder has been entered, none of their
    // replies may be left in the error text.
    EXPECT_EQ(run.out.errorText, "");
    EXPECT_EQ(run.out.exitCode, 1);
    // The whole list is compared, so one superfluous or repeated command fails the case just as a
    // skipped one does.
    EXPECT_EQ(FolderCommands(server), c.commands);
    EXPECT_EQ(ReadFile(server.Root() / c.storedAt), "content of f");
}

// The full path is tried first. If it is refused, the walk takes one part at a time: CWD, and on
// refusal MKD and CWD again. For "a/b/c/" with only "a" there, "a" is entered at once while "b"
// and "c" each need three commands. Passive mode puts one MKD and CWD of the full path before the
// walk, except for the path with a backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderWalk,
    testing::Values(
        FolderCase{"Empty", "", {}, {}, "f.txt"},
        FolderCase{"Existing", "a/b/", {"a/b"}, {"CWD a/b/"}, "a/b/f.txt"},
        FolderCase{"PartlyExisting",
                   "a/b/c/",
                   {"a"},
                   {"CWD a/b/c/", "CWD a", "CWD b", "MKD b", "CWD b", "CWD c", "MKD c", "CWD c"},
                   "a/b/c/f.txt"},
        // A leading slash is the server's root; no command ever goes out with an empty argument.
        FolderCase{
            "AbsoluteNew",
            "/abs/x/",
            {},
            {"CWD /abs/x/", "CWD /", "CWD abs", "MKD abs", "CWD abs", "CWD x", "MKD x", "CWD x"},
            "abs/x/f.txt"},
        FolderCase{"DoubledSeparator",
                   "a//b/",
                   {"a"},
                   {"CWD a//b/", "CWD a", "CWD b", "MKD b", "CWD b"},
                   "a/b/f.txt"},
        FolderCase{"Backslashes",
                   "p\\q",
                   {},
                   {"CWD p\\q", "CWD p", "MKD p", "CWD p", "CWD q", "MKD q", "CWD q"},
                   "p/q/f.txt"},
        // Passive mode makes a missing folder with one MKD when its parent exists, and walks
        // only when that fails.
        FolderCase{
            "PassiveNew", "a/b/", {"a"}, {"CWD a/b/", "MKD a/b/", "CWD a/b/"}, "a/b/f.txt", true},
        FolderCase{"PassiveAbsoluteNew",
                   "/abs/",
                   {},
                   {"CWD /abs/", "MKD /abs/", "CWD /abs/"},
                   "abs/f.txt",
                   true},
        FolderCase{"PassiveParentMissing",
                   "a/b/c/",
                   {"a"},
                   {"CWD a/b/c/", "MKD a/b/c/", "CWD a/b/c/", "CWD a", "CWD b", "MKD b", "CWD b",
                    "CWD c", "MKD c", "CWD c"},
                   "a/b/c/f.txt",
                   true},
        FolderCase{"PassiveBackslashes",
                   "p\\q",
                   {},
                   {"CWD p\\q", "CWD p", "MKD p", "CWD p", "CWD q", "MKD q", "CWD q"},
                   "p/q/f.txt",
                   true}),
    [](const auto& info) { return info.param.name; });

// An empty user name means an anonymous login, and the given password must not spoil it.
TEST(Worker, AnonymousLoginIgnoresThePassword) {
    FtpServer server;
    TempDir local;
    WriteFile(local.Path() / "a.txt", "x");
    WorkerRun run({"a.txt", local.Str(), server.HostPort(), "", "", "wrong password"});
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.out.exitCode, 1) << run.out.errorText;
    const auto cmds = server.CommandsOnly();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], "USER anonymous");
    EXPECT_EQ(ReadFile(server.Root() / "a.txt"), "x");
}

TEST(Worker, UserLoginAndItsCommands) {
    FtpServer server;
    TempDir local;
    WriteFile(local.Path() / "a.txt", "x");
    WorkerRun run({"a.txt", local.Str(), server.HostPort(), "", "user", "secret"});
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.out.exitCode, 1) << run.out.errorText;
    EXPECT_TRUE(run.out.connected);
    EXPECT_TRUE(run.out.transferred);
    // The server's log masks the password, so the test can see that PASS was sent but not with
    // what.
    const std::vector<std::string> expected = {"USER user", "PASS ****", "TYPE I", "SYST"};
    auto cmds = server.CommandsOnly();
    // Guards the indexes up to 5 below; without it a short command list would be read past its
    // end.
    ASSERT_GE(cmds.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 4), expected);
    // Active mode is the default here. Only the verb is compared, because the address and port
    // behind it differ from run to run.
    EXPECT_EQ(cmds[4].substr(0, 4), "PORT");
    EXPECT_EQ(cmds[5], "STOR a.txt");
    // No QUIT: the connection is simply closed.
    EXPECT_FALSE(SawVerb(server, "QUIT"));
}

TEST(Worker, WrongPasswordIsReportedWithTheServerReply) {
    FtpServer server;
    TempDir local;
    WriteFile(local.Path() / "a.txt", "x");
    WorkerRun run({"a.txt", local.Str(), server.HostPort(), "", "user", "nope"});
    ASSERT_TRUE(run.Wait());
    // A connection counts as connected only once the login has gone through, not when the socket
    // opens.
    EXPECT_FALSE(run.out.connected);
    EXPECT_EQ(run.out.exitCode, 0);
    EXPECT_EQ(run.out.errorText.rfind("Error to upload file \"a.txt\". Cause: 530 ", 0), 0u)
        << run.out.errorText;
    // A server reply enters the error text with its own line end, whereas the program's own
    // messages, as in RefusedConnection, have none.
    EXPECT_EQ(run.out.errorText.substr(run.out.errorText.size() - 2), "\r\n");
}

TEST(Worker, RefusedConnection) {
    TempDir local;
    WriteFile(local.Path() / "a.txt", "x");
    // The port was just found to be free, so nothing listens there and the system refuses the
    // connection at once.
    WorkerRun run({"a.txt", local.Str(),
                   "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()), "", "", ""});
    ASSERT_TRUE(run.Wait());
    EXPECT_FALSE(run.out.connected);
    EXPECT_FALSE(run.out.transferred);
    EXPECT_EQ(run.out.exitCode, 0);
    EXPECT_EQ(run.out.errorText, "Error to upload file \"a.txt\". Cause: Connection refused");
}

// The login succeeds and the store is refused, so connected and transferred differ here. Exit code
// 0 stands for an attempt that failed without being stopped.
TEST(Worker, RefusedStoreEndsWithTheServerReply) {
    FtpServer server;
    fs::create_directories(server.Root() / "sub");  // storing onto a folder is refused
    TempDir local;
    WriteFile(local.Path() / "sub", "x");
    WorkerRun run({"sub", local.Str(), server.HostPort(), "", "user", "secret"});
    ASSERT_TRUE(run.Wait());
    EXPECT_TRUE(run.out.connected);
    EXPECT_FALSE(run.out.transferred);
    EXPECT_EQ(run.out.exitCode, 0);
    const std::string& t = run.out.errorText;
    EXPECT_EQ(t.rfind("Error to upload file \"sub\". Cause: 550 ", 0), 0u) << t;
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
}

TEST(Worker, MissingLocalFileIsAnError) {
    FtpServer server;
    TempDir local;
    WorkerRun run({"absent.txt", local.Str(), server.HostPort(), "", "user", "secret"});
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.out.exitCode, 0);
    EXPECT_NE(run.out.errorText.find("Error to upload file \"absent.txt\". Cause: Cannot open"),
              std::string::npos)
        << run.out.errorText;
    // The local file has to be opened before STOR goes out, because a server may create or empty
    // the target as soon as it accepts that command.
    EXPECT_FALSE(SawVerb(server, "STOR"));
}

// A line break ends an FTP command, so this name sent as it is would make the server read a second
// command, "DELE victim". The worker has to refuse the name before it sends anything that contains
// it.
TEST(Worker, FileNameWithLineBreakIsNeverSent) {
    FtpServer server;
    TempDir local;
    const std::string name = "evil\r\nDELE victim";
    WriteFile(local.Path() / name, "x");
    WriteFile(server.Root() / "victim", "keep me");
    WorkerRun run({name, local.Str(), server.HostPort(), "", "user", "secret"});
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.out.exitCode, 0);
    EXPECT_NE(run.out.errorText.find("line break"), std::string::npos) << run.out.errorText;
    EXPECT_FALSE(SawVerb(server, "STOR"));
    EXPECT_FALSE(SawVerb(server, "DELE"));
    // Checks the effect as well as the log: the file named in the second half of the name is still
    // there.
    EXPECT_EQ(ReadFile(server.Root() / "victim"), "keep me");
}

// The source may go only after a completed upload, so the test checks both sides: the local file
// is gone and the server has its content.
TEST(Worker, DeleteSourceAfterUpload) {
    FtpServer server;
    TempDir local;
    WriteFile(local.Path() / "gone.txt", "bye");
    WorkerSpec s{"gone.txt", local.Str(), server.HostPort(), "", "user", "secret"};
    s.deleteSource = true;
    WorkerRun run(s);
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.out.exitCode, 1);
    EXPECT_FALSE(run.out.deleteFailed);
    EXPECT_FALSE(fs::exists(local.Path() / "gone.txt"));
    EXPECT_EQ(ReadFile(server.Root() / "gone.txt"), "bye");
}

// Several workers may find the same folder absent, and only one MKD per folder can win. A worker
// whose MKD is refused must still go on with the CWD after it, which now succeeds.
TEST(Worker, RacingWorkersCreateTheSameFolder) {
    FtpServer server;
    TempDir local;
    constexpr int kWorkers = 6;
    std::vector<std::unique_ptr<WorkerRun>> runs;
    for (int i = 0; i < kWorkers; ++i) {
        const std::string name = "r" + std::to_string(i) + ".txt";
        WriteFile(local.Path() / name, name);
        // All runs are created before the first Wait, so that the workers overlap. Creating and
        // waiting in one loop would run them one after another and test no race.
        runs.push_back(std::make_unique<WorkerRun>(
            WorkerSpec{name, local.Str(), server.HostPort(), "race/deep/er/", "user", "secret"}));
    }
    for (int i = 0; i < kWorkers; ++i) {
        ASSERT_TRUE(runs[i]->Wait());
        EXPECT_EQ(runs[i]->out.exitCode, 1) << runs[i]->out.errorText;
        const std::string name = "r" + std::to_string(i) + ".txt";
        EXPECT_EQ(ReadFile(server.Root() / "race/deep/er" / name), name);
    }
}

TEST(Worker, ContentArrivesByteForByte) {
    FtpServer server;
    TempDir local;
    struct File {
        std::string name;
        std::string content;
    };
    // The odd 17 bytes make the size no multiple of a usual buffer size, so the last block sent is
    // a partial one.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The i / 7 term breaks the 256-byte period that i * 131 alone would have: index 0 gives 0,
    // while index 256 gives 36. A block that is lost or moved therefore shows up in the
    // comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    // The empty file must still be created on the server, and the names check that spaces and
    // UTF-8 bytes pass unchanged through STOR.
    const std::vector<File> files = {
        {"empty.bin", ""},
        {"with spaces in name.txt", "spaces"},
        {"\xC3\xBC"
         "ber \xE6\x97\xA5\xE6\x9C\xAC.txt",
         "utf-8 name"},
        {"binary.bin", big},
    };
    for (const auto& passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        for (const auto& f : files) {
            WriteFile(local.Path() / f.name, f.content);
            // Each mode stores into its own folder. With a shared one, the passive round could
            // pass on the copies left by the active round.
            WorkerSpec s{f.name, local.Str(), server.HostPort(), passive ? "pas/" : "act/",
                         "user", "secret"};
            s.passive = passive;
            WorkerRun run(s);
            ASSERT_TRUE(run.Wait());
            EXPECT_EQ(run.out.exitCode, 1) << run.out.errorText;
            // Compared inside EXPECT_TRUE so that a mismatch prints the file name and not three
            // megabytes of binary data.
            EXPECT_TRUE(ReadFile(server.Root() / (passive ? "pas" : "act") / f.name) == f.content)
                << f.name;
        }
    }
    // Which of the two passive commands is used is left open; one of them must have been sent, or
    // the passive setting had no effect.
    EXPECT_TRUE(SawVerb(server, "EPSV") || SawVerb(server, "PASV"));
}

// Compares two files in slices, so that big files need little memory.
bool SameFile(const fs::path& a, const fs::path& b) {
    // A file that cannot be opened skips the loop with its fail bit set but not its end-of-file
    // bit, so the result is false even when neither file opens.
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        // The last read is usually short: it sets the end-of-file bit, and gcount tells how many
        // bytes of the buffer are valid. The rest of the buffer still holds the previous slice and
        // must not be compared.
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
    }
    // Both files must have reached their end. A read error also leaves the loop, but without the
    // end-of-file bit.
    return fa.eof() && fb.eof();
}

TEST(Worker, HundredMegabyteFile) {
    FtpServer server;
    TempDir local;
    {
        std::ofstream out(local.Path() / "big.bin", std::ios::binary);
        // 1 << 18 values of 4 bytes make a block of 1 MiB, so 101 rounds write 101 MiB without
        // holding the file in memory.
        std::vector<uint32_t> block(1 << 18);
        for (uint32_t chunk = 0; chunk < 101; ++chunk) {  // 101 MiB
            // The product wraps around in 32 bits and differs from block to block, so blocks that
            // are swapped, repeated or dropped are noticed.
            for (uint32_t i = 0; i < block.size(); ++i)
                block[i] = chunk * 2654435761u ^ i;
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 4));
        }
    }
    WorkerRun run({"big.bin", local.Str(), server.HostPort(), "", "user", "secret"});
    // The size needs more time than the default wait is meant for.
    ASSERT_TRUE(run.Wait(240s));
    EXPECT_EQ(run.out.exitCode, 1) << run.out.errorText;
    // Checked apart from the content, so that a truncated transfer is reported with both sizes.
    EXPECT_EQ(fs::file_size(server.Root() / "big.bin"), fs::file_size(local.Path() / "big.bin"));
    EXPECT_TRUE(SameFile(server.Root() / "big.bin", local.Path() / "big.bin"));
}

TEST(Worker, IPv6Loopback) {
    // Having the address family compiled in does not mean that ::1 is configured, so the probe
    // binds to it. Port 0 lets the system choose a free port, which keeps the probe from colliding
    // with anything.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool haveV6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The probe is closed before the skip, as GTEST_SKIP returns from the test.
    if (probe >= 0)
        ::close(probe);
    if (!haveV6)
        GTEST_SKIP() << "no IPv6 loopback here";
    testsupport::FtpServerOptions o;
    o.host = "::1";
    FtpServer server(o);
    TempDir local;
    WriteFile(local.Path() / "six.txt", "over IPv6");
    for (const bool passive : {false, true}) {
        WorkerSpec s{"six.txt", local.Str(), server.HostPort(), passive ? "p/" : "a/",
                     "user",    "secret"};
        s.passive = passive;
        WorkerRun run(s);
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.out.exitCode, 1) << run.out.errorText;
        EXPECT_EQ(ReadFile(server.Root() / (passive ? "p" : "a") / "six.txt"), "over IPv6");
    }
    // PORT and PASV can carry only IPv4 addresses, so over IPv6 the extended forms are needed in
    // both modes.
    EXPECT_TRUE(SawVerb(server, "EPRT"));
    EXPECT_TRUE(SawVerb(server, "EPSV"));
}

TEST(Worker, Download) {
    FtpServer server;
    TempDir local;
    WriteFile(server.Root() / "dl/file.bin", "server content");
    WorkerSpec s{"file.bin", local.Str(), server.HostPort(), "dl", "user", "secret"};
    s.isDownload = true;
    // For a download the source is the server's file, so this flag must remove that one and leave
    // the local copy.
    s.deleteSource = true;
    {
        WorkerRun run(s);
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.out.exitCode, 1) << run.out.errorText;
        EXPECT_EQ(run.out.errorText, "");
        EXPECT_EQ(ReadFile(local.Path() / "file.bin"), "server content");
        EXPECT_FALSE(fs::exists(server.Root() / "dl/file.bin"));
    }
    // An existing local file is resumed behind its end.
    WriteFile(server.Root() / "dl/res.bin", "0123456789");
    // Four bytes are already there, so the transfer must ask for offset 4 and append "456789".
    // Starting from zero would also give the right content, which is why REST is checked as well.
    WriteFile(local.Path() / "res.bin", "0123");
    s.fileName = "res.bin";
    // The spec is reused from the first download, so the flag has to be switched off again.
    s.deleteSource = false;
    WorkerRun run(s);
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.out.exitCode, 1) << run.out.errorText;
    EXPECT_EQ(ReadFile(local.Path() / "res.bin"), "0123456789");
    EXPECT_TRUE(SawVerb(server, "REST 4"));
}

// Unlike an upload, a download does not create the folder. The refused CWD is noted in the error
// text, yet the run goes on and ends with exit code 1, so a text alone does not mean failure.
TEST(Worker, DownloadFromMissingFolderGoesOnInTheLoginFolder) {
    FtpServer server;
    TempDir local;
    WriteFile(server.Root() / "top.txt", "top");
    WorkerSpec s{"top.txt", local.Str(), server.HostPort(), "nowhere", "user", "secret"};
    s.isDownload = true;
    WorkerRun run(s);
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.out.exitCode, 1);
    EXPECT_EQ(run.out.errorText.rfind(
                  " Error to set desired folder on FTP server for downloading. 550 ", 0),
              0u)
        << run.out.errorText;
    EXPECT_EQ(ReadFile(local.Path() / "top.txt"), "top");
}

TEST(WorkerStop, BeforeTheConnectionIsMade) {
    FtpServer server;
    TempDir local;
    WriteFile(local.Path() / "s.txt", "x");
    // The stop is requested through the setup hook, before the connection is made. A later call
    // from the test could come after the transfer.
    WorkerRun run({"s.txt", local.Str(), server.HostPort(), "dir/", "user", "secret"},
                  [](TFTransfer_Thread& w) { EXPECT_TRUE(w.StopTransfer()); });
    ASSERT_TRUE(run.Wait());
    // Exit code 2 marks a stopped worker, as opposed to 1 for success and 0 for failure.
    EXPECT_EQ(run.out.exitCode, 2);
    EXPECT_TRUE(run.out.stopped);
    EXPECT_FALSE(run.out.transferred);
    // A login that completes promptly still completes, and then nothing more is sent.
    if (run.out.connected) {
        EXPECT_EQ(run.out.errorText, "");
    }
    // Whether or not the login got through, the stop must take effect before the folder walk and
    // the store.
    EXPECT_FALSE(SawVerb(server, "CWD"));
    EXPECT_FALSE(SawVerb(server, "MKD"));
    EXPECT_FALSE(SawVerb(server, "STOR"));
}

TEST(WorkerStop, DuringAStore) {
    // The server takes the data connection and never reads it, so the store blocks.
    std::atomic<bool> accepted{false};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        int data = -1;
        if (!s.OpenStore(data))
            return;
        // Set by the server's thread and read by the test's, hence atomic. It becomes true only if
        // the data connection was really made.
        accepted = data >= 0;
        s.WaitForClose();
    });
    TempDir local;
    { std::ofstream f(local.Path() / "huge.bin", std::ios::binary); }
    fs::resize_file(local.Path() / "huge.bin", 256 * 1024 * 1024);  // sparse
    WorkerRun run({"huge.bin", local.Str(), server.HostPort(), "", "user", "secret"});
    ASSERT_TRUE(testsupport::WaitFor([&] { return accepted.load(); }, 30s));
    ASSERT_TRUE(run.worker->StopTransfer());
    // The clock starts after the stop, so the limit below measures how fast a blocked worker lets
    // go and not how long the setup took.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.Wait());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(run.out.exitCode, 2);
    EXPECT_TRUE(run.out.connected);
    EXPECT_FALSE(run.out.transferred);
    EXPECT_EQ(run.out.errorText.rfind("Error to upload file \"huge.bin\". Cause: ", 0), 0u)
        << run.out.errorText;
    // Polled, because the server's thread may record the ABOR only after the worker has already
    // ended.
    EXPECT_TRUE(testsupport::WaitFor([&] { return server.Saw("ABOR"); }, 10s));
}

TEST(WorkerStop, AfterItsFileWentThroughIsNoSuccess) {
    // The stop arrives while the worker waits for the final reply of a file that arrived whole.
    // The store completes, but a stopped worker ends with exit code 2.
    TempDir local;
    WriteFile(local.Path() / "f.txt", "whole");
    // Declared before the server and the run, since code on other threads writes to both flags
    // while those two exist.
    std::atomic<bool> dataIn{false}, dataEnded{false};
    ScriptedFtpServer server(ConfirmsOnlyAfterAbor(dataIn));
    // The hook has to be set before the worker starts. Set later, it could miss the end of the
    // data and would be written while the worker uses it.
    WorkerRun run({"f.txt", local.Str(), server.HostPort(), "", "user", "secret"},
                  [&](TFTransfer_Thread& w) { w.FTP.OnDataEnded = [&] { dataEnded = true; }; });
    // The worker has seen the data connection's end: only the final reply is left.
    ASSERT_TRUE(testsupport::WaitFor([&] { return dataEnded.load(); }, 30s));
    ASSERT_TRUE(dataIn.load());
    ASSERT_TRUE(run.worker->StopTransfer());
    ASSERT_TRUE(run.Wait(30s));
    // The transfer itself counts as complete, so transferred and exit code 2 appear together. Code
    // that looks at transferred alone would take a stopped run for a success.
    ASSERT_TRUE(run.out.transferred) << run.out.errorText;
    EXPECT_TRUE(run.out.stopped);
    EXPECT_EQ(run.out.exitCode, 2);
    EXPECT_EQ(run.out.errorText, "");
}

TEST(WorkerStop, WhileTheServerIsSilent) {
    std::atomic<bool> sawCwd{false};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        // Reading the CWD before going silent puts the worker into the wait for that command's
        // reply, which is the wait under test.
        if (s.ReadLine().rfind("CWD", 0) == 0)
            sawCwd = true;
        s.WaitForClose();  // never answers
    });
    TempDir local;
    WriteFile(local.Path() / "s.txt", "x");
    WorkerRun run({"s.txt", local.Str(), server.HostPort(), "quiet/", "user", "secret"});
    ASSERT_TRUE(testsupport::WaitFor([&] { return sawCwd.load(); }, 30s));
    ASSERT_TRUE(run.worker->StopTransfer());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.Wait(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(run.out.exitCode, 2);
    EXPECT_FALSE(run.out.transferred);
    // The interrupted CWD must not be taken for a refused one, which would lead the walk on to
    // MKD.
    EXPECT_FALSE(server.Saw("MKD"));
    EXPECT_FALSE(server.Saw("STOR"));
}

TEST(WorkerStop, WhileWaitingForTheGreeting) {
    ScriptedFtpServer server([](ScriptedFtpServer::Session& s) { s.WaitForClose(); });
    TempDir local;
    WriteFile(local.Path() / "s.txt", "x");
    WorkerRun run({"s.txt", local.Str(), server.HostPort(), "", "user", "secret"});
    // The server has accepted but sends no greeting, so the worker is held in its very first read.
    ASSERT_TRUE(testsupport::WaitFor([&] { return server.Connections() == 1; }, 30s));
    ASSERT_TRUE(run.worker->StopTransfer());
    ASSERT_TRUE(run.Wait(30s));
    EXPECT_EQ(run.out.exitCode, 2);
    EXPECT_FALSE(run.out.connected);
    // The stop gets a text of its own instead of the timeout or a socket error. It comes from the
    // program, so it has no line end.
    EXPECT_EQ(run.out.errorText,
              "Error to upload file \"s.txt\". Cause: The operation was stopped.");
}

// The two replies are sent as they stand and therefore carry their own line ends. That also allows
// a reply of several lines.
struct ScriptedWalkCase {
    std::string name;
    std::string mkdReply;
    std::string secondCwdReply;
    std::string errorText;
};

class ScriptedWalk : public testing::TestWithParam<ScriptedWalkCase> {};

// Follows the walk for "new/" step by step: CWD of the full path and of the part are refused, then
// MKD and the second CWD get the case's replies. A command out of this order ends the session,
// which the error text then shows.
TEST_P(ScriptedWalk, FolderErrorsLeaveOnlyTheirOwnText) {
    const ScriptedWalkCase& c = GetParam();
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        s.ReadLine();  // CWD new/
        s.Reply("550 No such folder.");
        s.ReadLine();  // CWD new
        s.Reply("550 No such folder.");
        if (s.ReadLine().rfind("MKD", 0) != 0)
            return;
        s.Send(c.mkdReply);
        if (s.ReadLine().rfind("CWD", 0) != 0)
            return;
        s.Send(c.secondCwdReply);
        s.WaitForClose();
    });
    TempDir local;
    WriteFile(local.Path() / "w.txt", "x");
    WorkerRun run({"w.txt", local.Str(), server.HostPort(), "new/", "user", "secret"});
    ASSERT_TRUE(run.Wait());
    // An exact comparison: the two expected 550 replies from the start of the walk must not appear
    // in the text.
    EXPECT_EQ(run.out.errorText, c.errorText);
    EXPECT_EQ(run.out.exitCode, 0);
    EXPECT_TRUE(run.out.connected);
    EXPECT_FALSE(server.Saw("STOR"));
}

// When both MKD and the CWD after it are refused, the MKD reply is the one reported, as it names
// the cause. When MKD succeeds, the CWD reply is reported, with both of its lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedWalk,
    testing::Values(ScriptedWalkCase{"MakeRefused", "550 Permission denied.\r\n",
                                     "550 No such folder.\r\n",
                                     " Error to make new folder on FTP server for uploading. "
                                     "550 Permission denied.\r\n"},
                    ScriptedWalkCase{"MadeButNotEnterable", "257 \"new\" created.\r\n",
                                     "550-Cannot enter.\r\n550 Really not.\r\n",
                                     " Error to set new folder on FTP server for uploading. "
                                     "550-Cannot enter.\r\n550 Really not.\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(WorkerScripted, ConnectionDroppedMidTransfer) {
    ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        int data = -1;
        if (!s.OpenStore(data))
            return;
        // Taking a little data first makes sure that the transfer has begun. The 64 MiB file is
        // far from sent when the connections close.
        char buf[1000];
        [[maybe_unused]] const ssize_t n = ::recv(data, buf, sizeof buf, 0);
        // Returning closes the data and the control connection without a final reply.
    });
    TempDir local;
    { std::ofstream f(local.Path() / "cut.bin", std::ios::binary); }
    fs::resize_file(local.Path() / "cut.bin", 64 * 1024 * 1024);
    WorkerRun run({"cut.bin", local.Str(), server.HostPort(), "", "user", "secret"});
    ASSERT_TRUE(run.Wait());
    // Losing the connection in the middle is a failure and not a stop, hence exit code 0 below.
    EXPECT_FALSE(run.out.transferred);
    EXPECT_EQ(run.out.exitCode, 0);
    EXPECT_EQ(run.out.errorText.rfind("Error to upload file \"cut.bin\". Cause: ", 0), 0u)
        << run.out.errorText;
}

TEST(WorkerScripted, AbortedReplyAfterTheDataMeansNotTransferred) {
    // The data arrives in full but the server reports the transfer aborted: not an upload.
    ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        int data = -1;
        if (!s.OpenStore(data))
            return;
        s.Drain(data);
        s.CloseFd(data);
        // The 426 is the verdict on the transfer, and the 226 after it only tells that the data
        // connection is closed. Taking the last reply, or the first positive one, would count this
        // as an upload.
        s.Reply("426 Connection closed; transfer aborted.");
        s.Reply("226 Closing data connection.");
        s.WaitForClose();
    });
    TempDir local;
    WriteFile(local.Path() / "f.txt", "data");
    WorkerRun run({"f.txt", local.Str(), server.HostPort(), "", "user", "secret"});
    ASSERT_TRUE(run.Wait());
    EXPECT_FALSE(run.out.transferred);
    EXPECT_EQ(
        run.out.errorText,
        "Error to upload file \"f.txt\". Cause: 426 Connection closed; transfer aborted.\r\n");
}

// --- Hostile servers: every wait is bounded, and the server's own words reach the log ---

using Script = std::function<void(ScriptedFtpServer::Session&)>;

// One scripted server and the exact error text it must lead to. The expected flags are derived
// from the text: an empty one stands for success.
struct HostileCase {
    std::string name;
    Script script;
    size_t fileSize;
    std::string remoteDir;
    std::string errorText;  // empty: the file went through
};

// Googletest finds this overload by argument type and prints the name. Without it the struct,
// which holds a function, would be shown as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileServer : public testing::TestWithParam<HostileCase> {};

constexpr size_t kBig = 64 * 1024 * 1024;  // more than every socket buffer on the way holds
// The number in the text is the timeout that the test sets on the worker, so the two have to be
// changed together.
const char kSilence[] =
    "Error to upload file \"f.bin\". Cause: The server did not answer for 1 seconds.";

// Three things are checked together: the worker ends in bounded time, it reports the precise
// cause, and it sends no MKD after a lost connection.
TEST_P(HostileServer, EndsTheAttemptWithTheRightWords) {
    const HostileCase& c = GetParam();
    ScriptedFtpServer server(c.script);
    TempDir local;
    { std::ofstream f(local.Path() / "f.bin", std::ios::binary); }
    fs::resize_file(local.Path() / "f.bin", c.fileSize);  // sparse
    // One second keeps the silent cases short. It has to be set before the worker starts, as the
    // first case already waits for the greeting.
    WorkerRun run({"f.bin", local.Str(), server.HostPort(), c.remoteDir, "user", "secret"},
                  [](TFTransfer_Thread& w) { w.FTP.TimeoutSec = 1; });
    // Well above the one-second timeout, so a slow machine does not fail the test but a wait
    // without a limit does.
    ASSERT_TRUE(run.Wait(20s)) << "the worker still waits after 20 s";
    EXPECT_EQ(run.out.errorText, c.errorText);
    EXPECT_EQ(run.out.transferred, c.errorText.empty());
    EXPECT_EQ(run.out.exitCode, c.errorText.empty() ? 1 : 0);
    // A lost connection ends the folder walk: no command goes out on a closed connection.
    EXPECT_FALSE(server.Saw("MKD"));
}

// Small files fit into the socket buffers and lead to the wait for a reply, while kBig blocks the
// sending itself. Both kinds are needed because the worker can get stuck in either place.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileServer,
    testing::Values(
        HostileCase{"NeverGreets", [](auto& s) { s.WaitForClose(); }, 10, "", kSilence},
        HostileCase{"SilentAfterTheLogin",
                    [](auto& s) {
                        // The login is answered, then the first CWD of "up/" gets no reply, so the
                        // timeout has to work for ordinary commands too.
                        if (s.Login())
                            s.WaitForClose();
                    },
                    10, "up/", kSilence},
        HostileCase{"ClosesBeforeTheFolderWalk",
                    [](auto& s) {
                        if (s.Login())
                            s.ReadLine();  // the connection closes unanswered
                    },
                    10, "up/",
                    "Error to upload file \"f.bin\". Cause: The server closed the connection."},
        HostileCase{"GivesUpBeforeTheFolderWalk",
                    [](auto& s) {
                        if (!s.Login())
                            return;
                        s.ReadLine();
                        // A 421 announces that the server is closing the connection, so the walk
                        // must end here. Treated like a 550, it would lead to more commands and to
                        // the wrong text.
                        s.Reply("421 Timeout.");
                    },
                    10, "up/", "Error to upload file \"f.bin\". Cause: 421 Timeout.\r\n"},
        HostileCase{"NeverMakesTheDataConnection",
                    [](auto& s) {
                        // Answers the commands up to STOR and takes over there; an empty result
                        // means that no STOR came.
                        if (!s.Login() || s.Serve({}, "STOR").empty())
                            return;
                        // The 150 promises a data connection that the server never opens, so the
                        // worker's wait for it needs its own limit.
                        s.Reply("150 Go ahead.");
                        s.WaitForClose();
                    },
                    10, "", kSilence},
        HostileCase{"StopsReadingTheData",
                    [](auto& s) {
                        // The data connection is open but unread. Once the buffers are full,
                        // sending makes no progress, and that has to count as silence.
                        int data = -1;
                        if (s.Login() && s.OpenStore(data))
                            s.WaitForClose();
                    },
                    kBig, "", kSilence},
        HostileCase{"RefusesTheStoreWhileNotReading",
                    [](auto& s) {
                        int data = -1;
                        if (!s.Login() || !s.OpenStore(data))
                            return;
                        // The reply arrives while the worker is blocked in sending. It must watch
                        // the control connection during the data, or it would report a timeout in
                        // place of the server's reason.
                        s.Reply("452 Insufficient storage space.");
                        s.WaitForClose();
                    },
                    kBig, "",
                    "Error to upload file \"f.bin\". Cause: 452 Insufficient storage space.\r\n"},
        HostileCase{"GivesUpDuringTheData",
                    [](auto& s) {
                        int data = -1;
                        if (!s.Login() || !s.OpenStore(data))
                            return;
                        // Closing a socket with unread data typically resets the connection, so
                        // the worker may meet a send error as well. The 421 received before must
                        // win over it in the error text.
                        char buf[65536];
                        [[maybe_unused]] const ssize_t n = ::recv(data, buf, sizeof buf, 0);
                        s.Reply("421 Service not available, closing control connection.");
                        // Returning closes both connections with the data unread.
                    },
                    kBig, "",
                    "Error to upload file \"f.bin\". Cause: 421 Service not available, closing "
                    "control connection.\r\n"},
        HostileCase{"SilentAfterTheData",
                    [](auto& s) {
                        int data = -1;
                        if (!s.Login() || !s.OpenStore(data))
                            return;
                        // Returns when the worker has sent everything and ended its side, so the
                        // worker is now waiting for the final reply.
                        s.Drain(data);
                        s.CloseFd(data);
                        s.WaitForClose();  // no final reply
                    },
                    100000, "", kSilence},
        HostileCase{"ConfirmsButKeepsTheDataOpen",
                    [](auto& s) {
                        int data = -1;
                        if (!s.Login() || !s.OpenStore(data))
                            return;
                        // The server has the whole file but leaves its own end open. The 226 must
                        // be enough for success; insisting on the close would turn a good upload
                        // into a timeout.
                        s.Drain(data);  // to the end of the file: our side shut its writing
                        s.Reply("226 Transfer complete.");
                        s.WaitForClose();
                    },
                    100000, "", ""},
        HostileCase{"AbortsAndConfirmsWithTheDataOpen",
                    [](auto& s) {
                        int data = -1;
                        if (!s.Login() || !s.OpenStore(data))
                            return;
                        s.Drain(data);
                        // The same order of replies as in
                        // AbortedReplyAfterTheDataMeansNotTransferred, but with the data
                        // connection still open, so the verdict cannot depend on seeing it closed.
                        s.Reply("426 Connection closed; transfer aborted.");
                        s.Reply("226 Closing data connection.");
                        s.WaitForClose();
                    },
                    100000, "",
                    "Error to upload file \"f.bin\". Cause: 426 Connection closed; transfer "
                    "aborted.\r\n"}),
    [](const auto& info) { return info.param.name; });

// --- Files that change under the program ---

struct ChangeCase {
    std::string name;
    bool whileSending;  // else before the worker starts
    std::function<void(const fs::path&)> change;
    std::string cause;  // a part of the error text
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangingFile : public testing::TestWithParam<ChangeCase> {};

// Large compared with the server's read limit of 1 MiB set below, so there is time to change the
// file between STOR and the end of the data.
constexpr size_t kChangingSize = 24 * 1024 * 1024;

TEST_P(ChangingFile, FailsTheAttemptAndNeverSendsMore) {
    const ChangeCase& c = GetParam();
    // The server reads slowly, so the transfer is still running when the file changes.
    testsupport::FtpServerOptions o;
    o.readLimit = 1024 * 1024;
    FtpServer server(o);
    // An older copy under the same name makes it visible whether a refused upload has touched the
    // server's file.
    WriteFile(server.Root() / "f.bin", "the good copy");
    TempDir local;
    const fs::path file = local.Path() / "f.bin";
    { std::ofstream f(file, std::ios::binary); }
    fs::resize_file(file, kChangingSize);
    if (!c.whileSending)
        c.change(file);
    // The timeout leaves room for the slow reading, so the failure comes from the change and not
    // from a silent server.
    WorkerRun run({"f.bin", local.Str(), server.HostPort(), "", "user", "secret"},
                  [](TFTransfer_Thread& w) { w.FTP.TimeoutSec = 10; });
    if (c.whileSending) {
        // Seeing STOR means that the local file has been opened. An earlier change would simply be
        // sent as the file's normal content.
        ASSERT_TRUE(testsupport::WaitFor([&] { return SawVerb(server, "STOR"); }, 30s));
        c.change(file);
    }
    ASSERT_TRUE(run.Wait(60s)) << "the worker still runs after 60 s";
    EXPECT_FALSE(run.out.transferred);
    EXPECT_EQ(run.out.exitCode, 0);
    EXPECT_EQ(run.out.errorText.rfind("Error to upload file \"f.bin\". Cause: ", 0), 0u)
        << run.out.errorText;
    EXPECT_NE(run.out.errorText.find(c.cause), std::string::npos) << run.out.errorText;
    if (c.whileSending) {
        // Never more than the file held when it was opened.
        EXPECT_LE(fs::file_size(server.Root() / "f.bin"), kChangingSize);
    } else {
        // Refused before STOR: the good copy on the server stays.
        EXPECT_FALSE(SawVerb(server, "STOR"));
        // STOR empties the old file when it is accepted, so a check of the local file made after
        // it would be too late.
        EXPECT_EQ(ReadFile(server.Root() / "f.bin"), "the good copy");
    }
}

// The three changes during sending cover a smaller size, a larger size and the same size. The last
// two are refused for their type, before anything is sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangingFile,
    testing::Values(ChangeCase{"Shrinks", true, [](const fs::path& p) { fs::resize_file(p, 1000); },
                               "changed while it was sent"},
                    ChangeCase{"Grows", true,
                               [](const fs::path& p) {
                                   // Opened for appending, so the 4096 new bytes go behind the
                                   // original end and the earlier content stays as it was.
                                   std::ofstream(p, std::ios::binary | std::ios::app)
                                       << std::string(4096, 'g');
                               },
                               "changed while it was sent"},
                    ChangeCase{"IsRewrittenInPlace", true,
                               [](const fs::path& p) {
                                   // Opening for both reading and writing keeps the content; an
                                   // output stream alone would empty the file.
                                   std::fstream f(p,
                                                  std::ios::binary | std::ios::in | std::ios::out);
                                   // Writes the very last byte, so the size stays at
                                   // kChangingSize. A check of the size alone would miss this
                                   // change.
                                   f.seekp(kChangingSize - 1);
                                   f.put('x');
                               },
                               "changed while it was sent"},
                    ChangeCase{"BecameAFolder", false,
                               [](const fs::path& p) {
                                   fs::remove(p);
                                   fs::create_directory(p);
                               },
                               "it is a folder, not a regular file"},
                    ChangeCase{"BecameAFifo", false,
                               [](const fs::path& p) {
                                   fs::remove(p);
                                   // Opening a named pipe for reading normally blocks until a
                                   // writer appears, so the type has to be recognised without
                                   // getting stuck in that open.
                                   ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
                               },
                               "it is a named pipe, not a regular file"}),
    [](const auto& info) { return info.param.name; });

// A failure caused by a change must not stick to the file: a new worker opens it afresh and sends
// the short content whole.
TEST(ChangedFile, TheNextAttemptSendsItAsItIsThen) {
    testsupport::FtpServerOptions o;
    o.readLimit = 1024 * 1024;
    FtpServer server(o);
    TempDir local;
    const fs::path file = local.Path() / "f.bin";
    { std::ofstream f(file, std::ios::binary); }
    fs::resize_file(file, kChangingSize);
    {
        WorkerRun run({"f.bin", local.Str(), server.HostPort(), "", "user", "secret"});
        ASSERT_TRUE(testsupport::WaitFor([&] { return SawVerb(server, "STOR"); }, 30s));
        // Cuts the 24 MiB file to a few bytes while it is being sent, so the first attempt can no
        // longer deliver what it announced.
        WriteFile(file, "the new, short content");
        ASSERT_TRUE(run.Wait(60s));
        EXPECT_FALSE(run.out.transferred) << "a file cut short while it was sent went through";
    }
    // A complete upload over the partial file of the first attempt; nothing of the longer data may
    // be left behind the new content.
    WorkerRun again({"f.bin", local.Str(), server.HostPort(), "", "user", "secret"});
    ASSERT_TRUE(again.Wait(60s));
    EXPECT_EQ(again.out.exitCode, 1) << again.out.errorText;
    EXPECT_EQ(ReadFile(server.Root() / "f.bin"), "the new, short content");
}

}  // namespace

namespace {

// --- What a store's replies after the data mean, and what a refused rename may touch ---

// The worker of a run that publishes only complete files and does not skip unchanged ones.
void SafeUploadOnly(TFTransfer_Thread& w) {
    // The order matters: the temporary-file helper is built on the listings and is then registered
    // with them as a reader. It is set up before the worker starts.
    w.Listings = std::make_shared<TFTP_FolderListings>();
    w.TempFiles = std::make_shared<TFTP_TempFiles>(w.Listings);
    w.TempFiles->Tag = "0123abcd";
    w.Listings->AddReader(w.TempFiles);
}

// A server that answers every command from answers (the longest key that begins the line), lets a
// LIST fail so the folder's files are simply sent, and takes each STOR's data on the active port it
// was last given, then answers with the lines of storeReplies.
Script StoreScript(std::map<std::string, std::string> answers,
                   std::vector<std::string> storeReplies) {
    // The arguments are moved into the lambda, because the script runs on the server's side long
    // after this function has returned.
    return [answers = std::move(answers), storeReplies = std::move(storeReplies)](auto& s) {
        if (!s.Login())
            return;
        std::string port;
        for (;;) {
            const std::string line = s.ReadLine();
            // An empty line means that the worker has closed the connection, which ends the loop.
            if (line.empty())
                return;
            // For a command without an argument find returns npos, and substr then yields the
            // whole line.
            const std::string verb = line.substr(0, line.find(' '));
            if (verb == "PORT") {
                // Skips "PORT " and keeps the address for the next STOR. The last one given
                // counts, as each transfer may announce a new port.
                port = line.substr(5);
                s.Reply("200 PORT okay.");
            } else if (verb == "LIST" || verb == "MLSD") {
                s.Reply("550 No listing here.");
            } else if (verb == "STOR") {
                // Connects back to the worker before the 150, as active mode requires the server
                // to open the data connection.
                const int data = s.ConnectData(port);
                s.Reply("150 Go ahead.");
                s.Drain(data);
                s.CloseFd(data);
                // The replies go out without waiting in between, so a worker that looks further
                // than the first one finds the others already there.
                for (const std::string& r : storeReplies)
                    s.Reply(r);
            } else {
                std::string reply = "200 Okay.";
                // Keeps the length of the best match so far. With the keys "SIZE" and "SIZE
                // f.bin", the line "SIZE f.bin" would get the second answer whatever the map's
                // order. Commands without a match get the plain 200.
                size_t best = 0;
                for (const auto& [start, answer] : answers)
                    if (line.rfind(start, 0) == 0 && start.size() > best) {
                        best = start.size();
                        reply = answer;
                    }
                s.Reply(reply);
            }
        }
    };
}

// The replies that follow the data, and whether the file is stored directly or under a temporary
// name first.
struct AfterDataCase {
    std::string name;
    std::vector<std::string> replies;
    bool safe;  // stored under a temporary name first
};

class ErrorAfterTheData : public testing::TestWithParam<AfterDataCase> {};

TEST_P(ErrorAfterTheData, NothingIsPublishedNorCountedAsUploaded) {
    const AfterDataCase& c = GetParam();
    // The size reported is exactly the 5000 bytes of the local file. A matching size must not
    // outweigh the error reply.
    ScriptedFtpServer server(StoreScript({{"SIZE .skyhaul", "213 5000"}}, c.replies));
    TempDir local;
    WriteFile(local.Path() / "f.bin", std::string(5000, 'x'));
    WorkerRun run({"f.bin", local.Str(), server.HostPort(), "", "user", "secret"},
                  [&](TFTransfer_Thread& w) {
                      if (!c.safe)
                          return;
                      SafeUploadOnly(w);
                  });
    ASSERT_TRUE(run.Wait());
    EXPECT_FALSE(run.out.transferred);
    EXPECT_EQ(run.out.exitCode, 0);
    // Looks for the code of the first reply, for example "426", and so also rules out that the 226
    // behind it took its place.
    EXPECT_NE(run.out.errorText.find(c.replies.front().substr(0, 3)), std::string::npos)
        << run.out.errorText;
    // No rename means that the temporary file is not published, and no DELE means that an existing
    // copy under the real name is left alone.
    EXPECT_FALSE(server.Saw("RNFR"));
    EXPECT_FALSE(server.Saw("RNTO"));
    EXPECT_FALSE(server.Saw("DELE"));
}

// The same three failures run once with a direct store and once through a temporary name, as both
// ways have to judge the replies alike.
INSTANTIATE_TEST_SUITE_P(
    Replies, ErrorAfterTheData,
    testing::Values(
        AfterDataCase{"AbortedThenClosed",
                      {"426 Connection closed; transfer aborted.", "226 Closing data connection."},
                      false},
        AfterDataCase{"LocalError", {"451 Requested action aborted: local error."}, false},
        AfterDataCase{"NoStorage", {"452 Insufficient storage space."}, false},
        AfterDataCase{"SafeAbortedThenClosed",
                      {"426 Connection closed; transfer aborted.", "226 Closing data connection."},
                      true},
        AfterDataCase{"SafeLocalError", {"451 Requested action aborted: local error."}, true},
        AfterDataCase{"SafeNoStorage", {"452 Insufficient storage space."}, true}),
    [](const auto& info) { return info.param.name; });

// The scripted answers decide how the rename fails. The last two fields say whether the upload
// counts and whether the old copy may be deleted.
struct RenameCase {
    std::string name;
    std::map<std::string, std::string> answers;
    bool transferred;
    bool deletesRealName;
};

class SafeRename : public testing::TestWithParam<RenameCase> {};

TEST_P(SafeRename, TheRealNameIsDeletedOnlyWhenItIsInTheWay) {
    const RenameCase& c = GetParam();
    ScriptedFtpServer server(StoreScript(c.answers, {"226 Transfer complete."}));
    TempDir local;
    WriteFile(local.Path() / "f.bin", std::string(5000, 'x'));
    WorkerRun run({"f.bin", local.Str(), server.HostPort(), "", "user", "secret"},
                  [&](TFTransfer_Thread& w) { SafeUploadOnly(w); });
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.out.transferred, c.transferred) << run.out.errorText;
    // Kept in one variable because the iterators compared below must belong to the same vector.
    const auto lines = server.Lines();
    // Compares whole lines, so deleting a temporary file does not count. A retry must not delete
    // the real name a second time either, as exactly one line is expected.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DELE f.bin"), c.deletesRealName ? 1 : 0);
    // The temporary file is checked before it is renamed.
    const auto size = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("SIZE .skyhaul-", 0) == 0;
    });
    const auto rnfr = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("RNFR ", 0) == 0; });
    // If no RNFR was sent, rnfr is the end of the list. The comparison then still demands that the
    // size was asked for, as in the case with the short file.
    EXPECT_LT(size, rnfr);
}

// Where the old copy is in the way, the script refuses RNTO again after the DELE, so the run still
// fails although the deletion was right. In the last case 4096 differs from the 5000 bytes sent,
// and the rename must not even begin.
INSTANTIATE_TEST_SUITE_P(
    Answers, SafeRename,
    testing::Values(
        // The temporary file is gone (another run renamed it): nothing is deleted.
        // The temporary file is gone (another run renamed it): nothing is deleted.
        RenameCase{"RnfrRefused",
                   {{"SIZE .skyhaul", "213 5000"}, {"RNFR", "550 No such file."}},
                   false,
                   false},
        // RNTO refused and nothing of that name there: the rename itself is refused.
        RenameCase{"RntoRefusedNothingThere",
                   {{"SIZE .skyhaul", "213 5000"},
                    {"SIZE f.bin", "550 No such file."},
                    {"RNFR", "350 Ready."},
                    {"RNTO", "553 Not allowed."}},
                   false,
                   false},
        // RNTO refused and the old copy there: it goes, then the rename is made again.
        RenameCase{"RntoRefusedOverTheOldCopy",
                   {{"SIZE .skyhaul", "213 5000"},
                    {"SIZE f.bin", "213 3"},
                    {"RNFR", "350 Ready."},
                    {"RNTO", "553 Not allowed."}},
                   false,
                   true},
        // The server's size of the temporary file is not the file's: not published.
        RenameCase{"ShortOnTheServer",
                   {{"SIZE .skyhaul", "213 4096"}, {"RNFR", "350 Ready."}},
                   false,
                   false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
