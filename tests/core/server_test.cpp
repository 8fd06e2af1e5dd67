// The run's record of each server: which host texts name the same server, which facts stay with
// it, and the queue's gate as a part of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/HvCommon.h"
#include "engine/FTP_FolderListings.h"
#include "engine/FTP_Incremental.h"
#include "engine/FTP_Server.h"
#include "engine/FTP_TempFiles.h"
#include "engine/HvFTPQue.h"
#include "platform/MainThread.h"

namespace {

struct HostPair {
    const char* label;
    std::string first, second;
    bool shared;
};

class HostKeys : public testing::TestWithParam<HostPair> {};

TEST_P(HostKeys, SpellingsOfOneServerShareItsRecord) {
    const HostPair& p = GetParam();
    TFTP_Servers servers;
    const std::shared_ptr<TFTP_Server> a = servers.Of(p.first);
    const std::shared_ptr<TFTP_Server> b = servers.Of(p.second);
    EXPECT_EQ(a == b, p.shared);
    EXPECT_EQ(servers.All().size(), p.shared ? 1u : 2u);
    // The log names the server as the run first named it.
    EXPECT_EQ(a->Gate.Name, Trim(p.first));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HostKeys,
    testing::Values(HostPair{"default_port", "ftp.example", "ftp.example:21", true},
                    HostPair{"blanks", " ftp.example ", "ftp.example", true},
                    HostPair{"v6_bracketed", "[::1]:21", "::1", true},
                    HostPair{"other_port", "ftp.example", "ftp.example:2121", false},
                    HostPair{"other_host", "a.example", "b.example", false}),
    [](const testing::TestParamInfo<HostPair>& info) { return std::string(info.param.label); });

TEST(ServerRecord, FactsStayWithTheirServer) {
    const auto servers = std::make_shared<TFTP_Servers>();
    const auto listings = std::make_shared<TFTP_FolderListings>(servers);
    TFTP_Incremental incr(listings);
    TFTP_TempFiles temps(listings);

    // Learnt by the listings, heeded by the clock probe: no MDTM, no probe.
    listings->SetMdtmRefused("a.example");
    EXPECT_FALSE(incr.ClaimClockProbe("a.example:21"));
    EXPECT_TRUE(incr.ClaimClockProbe("b.example"));
    EXPECT_FALSE(incr.ClaimClockProbe("b.example")) << "a second worker measured the clock";

    incr.SetClockOffset("b.example", 30);
    EXPECT_EQ(incr.ClockOffset("b.example"), 30);
    EXPECT_EQ(incr.ClockOffset("a.example"), 0);

    temps.SetSizeRefused("a.example");
    EXPECT_TRUE(temps.SizeRefused("a.example:21"));
    EXPECT_FALSE(temps.SizeRefused("b.example"));
    EXPECT_TRUE(servers->Of("a.example")->Listing().MdtmRefused);
    EXPECT_FALSE(servers->Of("b.example")->Listing().MdtmRefused);
}

TEST(ServerRecord, TheFirstOverlapNoticeIsKept) {
    TFTP_Server server("ftp.example");
    EXPECT_FALSE(server.OverlapOff());
    EXPECT_TRUE(server.GiveUpOverlap("first refusal"));
    EXPECT_FALSE(server.GiveUpOverlap("second refusal"));
    EXPECT_TRUE(server.OverlapOff());
    EXPECT_EQ(server.OverlapNotice(), "first refusal");
}

TEST(ServerRecord, TheQueuesGateIsPartOfTheRecordAndOutlivesTheQueue) {
    platform::EventLoop loop;
    auto queue = std::make_unique<TFTP_Queue>(nullptr, loop);
    const std::shared_ptr<TFTP_ServerGate> gate = queue->Gate("ftp.example");
    EXPECT_EQ(gate.get(), &queue->Server("ftp.example:21")->Gate);
    EXPECT_EQ(gate, queue->Gate("ftp.example"));
    EXPECT_NE(gate.get(), queue->Gate("other.example").get());
    // A worker's end may come after its queue is gone: its gate still holds the record.
    queue.reset();
    gate->ConnectStarting();
    EXPECT_EQ(gate->Connecting(), 1);
    EXPECT_EQ(gate->Name, "ftp.example");
}

}  // namespace
