// The protocol a run names reaches every part that connects: the workers ask for sessions of
// that kind, and the records of the run's servers take its default port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>

#include "EngineTestUtil.h"
#include "SshServer.h"
#include "TestSupport.h"
#include "engine/FTP_Server.h"
#include "engine/HvFTPQue.h"
#include "session/Options.h"

namespace {

using enginetest::QueueRun;
using enginetest::RecordingOwner;
using namespace std::chrono_literals;

// A queue that names SFTP sends its files over SSH: three files through two workers land with
// their bytes in a folder the run makes, on sessions that check the host key they were given.
TEST(ProtocolChoice, SftpQueueUploadsOverSsh) {
    REQUIRE_SSHD();
    testsupport::SshServer server;
    testsupport::TempDir dir;
    const std::string big(300 * 1024 + 7, 'b');
    testsupport::WriteFile((dir.Path() / "a.txt").string(), "abc");
    testsupport::WriteFile((dir.Path() / "b.bin").string(), big);
    testsupport::WriteFile((dir.Path() / "c.txt").string(), "");
    QueueRun<RecordingOwner> run(2, 2);
    run.queue->Protocol = session::Protocol::Sftp;
    run.queue->KeyFile = server.ClientKeyFile();
    std::atomic<int> checked{0};
    run.queue->HostKeyCheck = [&](const std::string& type, const std::string&) {
        ++checked;
        return type == server.HostKeyType() ? std::string() : "not the fixture's key type";
    };
    const std::string remote = server.RootInHome() + "/up/";
    for (const char* name : {"a.txt", "b.bin", "c.txt"})
        run.Add(server.HostPort(), dir.Path().string(), name, remote,
                testsupport::SshServer::User());
    ASSERT_TRUE(run.ToEnd(60s));
    EXPECT_TRUE(run.owner.errors.empty()) << run.owner.errors.front();
    EXPECT_EQ(run.owner.sent.size(), 3u);
    EXPECT_EQ(testsupport::ReadFile(server.Root() / "up" / "a.txt"), "abc");
    EXPECT_TRUE(testsupport::ReadFile(server.Root() / "up" / "b.bin") == big);
    EXPECT_EQ(testsupport::ReadFile(server.Root() / "up" / "c.txt"), "");
    EXPECT_GE(checked.load(), 1);
}

// A session whose host key check refuses never logs in: the run stops as for a refused login,
// with the check's words.
TEST(ProtocolChoice, RefusedHostKeyFailsTheFileWithItsReason) {
    REQUIRE_SSHD();
    testsupport::SshServer server;
    testsupport::TempDir dir;
    testsupport::WriteFile((dir.Path() / "a.txt").string(), "abc");
    QueueRun<RecordingOwner> run(1, 1);
    run.queue->Protocol = session::Protocol::Sftp;
    run.queue->KeyFile = server.ClientKeyFile();
    run.queue->HostKeyCheck = [](const std::string&, const std::string&) {
        return std::string("The host key of 127.0.0.1 has changed during this run.");
    };
    run.Add(server.HostPort(), dir.Path().string(), "a.txt", server.RootInHome() + "/",
            testsupport::SshServer::User());
    ASSERT_TRUE(run.ToEnd(60s));
    // As a refused certificate: the run stops, its cause the check's words.
    EXPECT_EQ(run.queue->Halted(), TFTP_Queue::THalt::Tls);
    EXPECT_NE(run.queue->HaltCause().find("has changed during this run"), std::string::npos)
        << run.queue->HaltCause();
    EXPECT_TRUE(run.owner.sent.empty());
    EXPECT_FALSE(std::filesystem::exists(server.Root() / "a.txt"));
    EXPECT_EQ(server.Log().find("Accepted "), std::string::npos) << server.Log();
}

struct PortCase {
    const char* name;
    session::Protocol protocol;
    session::Security security;
    const char* same;   // spells the bare host's server
    const char* other;  // another server on the same host
};

class ServerRecords : public testing::TestWithParam<PortCase> {};

// A host without a port and the host with the protocol's default port are one server: they
// share its connection limits, pauses and listings.
TEST_P(ServerRecords, BareHostIsTheDefaultPort) {
    const PortCase& c = GetParam();
    platform::EventLoop loop;
    RecordingOwner owner;
    TFTP_Queue queue(&owner, loop);
    queue.Protocol = c.protocol;
    queue.Security = c.security;
    const auto bare = queue.Server("files.example");
    EXPECT_EQ(queue.Server(c.same), bare);
    EXPECT_NE(queue.Server(c.other), bare);
    EXPECT_EQ(queue.Gate(c.same).get(), &bare->Gate);
}

INSTANTIATE_TEST_SUITE_P(
    ProtocolChoice, ServerRecords,
    testing::Values(PortCase{"Ftp", session::Protocol::Ftp, session::Security::Plain,
                             "files.example:21", "files.example:22"},
                    PortCase{"Implicit", session::Protocol::Ftp, session::Security::Implicit,
                             "files.example:990", "files.example:21"},
                    PortCase{"Sftp", session::Protocol::Sftp, session::Security::Plain,
                             "files.example:22", "files.example:21"}),
    [](const testing::TestParamInfo<PortCase>& info) { return info.param.name; });

}  // namespace
