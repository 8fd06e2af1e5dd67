// The protocol a run names reaches every part that connects: the workers ask for sessions of
// that kind, and the records of the run's servers take its default port.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "EngineTestUtil.h"
#include "TestSupport.h"
#include "engine/FTP_Server.h"
#include "engine/HvFTPQue.h"
#include "session/Options.h"

namespace {

using enginetest::QueueRun;
using enginetest::RecordingOwner;
using namespace std::chrono_literals;

// Until SFTP is built in, its session cannot be made: the error a worker of an SFTP queue gets
// shows that it asked for that kind, and it ends the file's attempts as any failure does.
TEST(ProtocolChoice, SftpQueueAsksForSftpSessions) {
    testsupport::TempDir dir;
    testsupport::WriteFile((dir.Path() / "a.txt").string(), "abc");
    QueueRun<RecordingOwner> run(2, 2);
    run.queue->Protocol = session::Protocol::Sftp;
    run.queue->KeyFile = "/nonexistent/id_ed25519";
    run.Add("127.0.0.1:1", dir.Path().string(), "a.txt");
    ASSERT_TRUE(run.ToEnd(30s));
    EXPECT_EQ(run.queue->Count(), 0);
    EXPECT_EQ(run.queue->RunCount, 0);
    ASSERT_FALSE(run.owner.errors.empty());
    EXPECT_EQ(run.owner.errors.front(), "SFTP is not built in");
    EXPECT_EQ(run.owner.errors.back(), "gave up a.txt");
    EXPECT_TRUE(run.owner.sent.empty());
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
