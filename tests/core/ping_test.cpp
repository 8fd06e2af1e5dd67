// The host probe: live echoes over loopback, the classification of received messages, refused
// sockets and the system's ping program.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "common/HvCommon.h"
#include "platform/IcmpClient.h"

using platform::IcmpOptions;
using platform::IcmpVerdict;
using testsupport::TempDir;

namespace {

// Runs fn in a forked child and gives its exit status (-1 when it did not exit normally).
int InChild(const std::function<int()>& fn) {
    // The fork keeps changes of user, group and network namespace in the child; the test process
    // and the tests after it stay as they were.
    const pid_t pid = ::fork();
    // The child must leave through _exit: returning would run the remaining tests a second time,
    // and exit would flush output buffers copied from the parent.
    if (pid == 0)
        ::_exit(fn());
    int status = 0;
    // A child ended by a signal gives -1 too, which none of the callers uses as a code of its own.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Has the signature of socket() and fails as the system does when the rights are lacking, so it
// can take the place of openSocket.
int RefuseSocket(int, int, int) {
    errno = EPERM;
    return -1;
}

// With each socket refused, an answer can only come from the program. An empty program leaves no
// way to probe at all.
IcmpOptions Refused(const std::string& program) {
    IcmpOptions o;
    o.openSocket = RefuseSocket;
    o.pingProgram = program;
    return o;
}

// --- Classification of received messages -------------------------------------------------

constexpr uint16_t kId = 0x1234, kSeq = 0x0042;

// The 8 bytes of an ICMP echo header: type, code, two checksum bytes, then id and sequence in
// network byte order. kId 0x1234 becomes 0x12, 0x34. The checksum stays 0, so the expected
// verdicts hold without a valid one.
std::vector<uint8_t> Echo(uint8_t type, uint16_t id, uint16_t seq) {
    return {type, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
}
// 0x45 is version 4 with a header length of 5 words, 5 * 4 = 20 bytes, which is where the ICMP
// part begins. Byte 9 is the protocol: 1 for ICMP, 17 for UDP.
std::vector<uint8_t> Ip4(uint8_t protocol) {
    std::vector<uint8_t> h(20, 0);
    h[0] = 0x45;
    h[9] = protocol;
    return h;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// An error message of type quoting an IPv4 packet of protocol whose first 8 bytes are inner.
std::vector<uint8_t> Quote4(uint8_t type, uint8_t protocol, std::vector<uint8_t> inner) {
    // Outer header 20 bytes, error header 8, quoted header 20: the quoted request starts at offset
    // 48, and with its 8 bytes the message is 56 long.
    return Cat({Ip4(1), {type, 0, 0, 0, 0, 0, 0, 0}, Ip4(protocol), inner});
}
// Has no outer IP header, because ICMPv6 sockets deliver the message without one. The quoted
// request follows 8 + 40 = 48 bytes in.
std::vector<uint8_t> Quote6(uint8_t type, std::vector<uint8_t> inner) {
    std::vector<uint8_t> ip6(40, 0);
    ip6[0] = 0x60;
    ip6[6] = 58;  // next header: ICMPv6
    return Cat({{type, 0, 0, 0, 0, 0, 0, 0}, ip6, inner});
}

struct ClassifyCase {
    const char* label;
    std::vector<uint8_t> message;
    bool ipv6;
    // True where the message starts with its IPv4 header, as a raw IPv4 socket delivers it.
    bool withIpHeader;
    // False for the unprivileged socket: there the kernel puts in an id of its own, so only the
    // sequence can be compared.
    bool checkId;
    IcmpVerdict expected;
};
// Makes a failure show the label instead of the raw bytes of the case.
void PrintTo(const ClassifyCase& c, std::ostream* os) {
    *os << c.label;
}

class ClassifyCases : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyCases, GivesTheExpectedVerdict) {
    const ClassifyCase& c = GetParam();
    EXPECT_EQ(platform::ClassifyIcmp(c.message.data(), c.message.size(), c.ipv6, c.withIpHeader,
                                     c.checkId, kId, kSeq),
              c.expected);
}

// Skip is for echoes and quoted packets that belong to another exchange, Error for other message
// types and for messages too short to read. UnreachableForUdp differs from Unreachable only in the
// quoted protocol, 17 instead of 1. ShorterThanHeaderPlus8 has 20 + 7 = 27 bytes, one less than
// the smallest readable message. UnprivilegedReply carries id 999 and still counts as Echo, since
// checkId is false.
INSTANTIATE_TEST_SUITE_P(
    Messages, ClassifyCases,
    ::testing::Values(
        ClassifyCase{"RawReply", Cat({Ip4(1), Echo(0, kId, kSeq)}), false, true, true,
                     IcmpVerdict::Echo},
        // A raw socket on loopback sees the request itself first.
        ClassifyCase{"RawOwnRequest", Cat({Ip4(1), Echo(8, kId, kSeq)}), false, true, true,
                     IcmpVerdict::Echo},
        ClassifyCase{"RawOtherSequence", Cat({Ip4(1), Echo(0, kId, kSeq + 1)}), false, true, true,
                     IcmpVerdict::Skip},
        ClassifyCase{"RawOtherProcess", Cat({Ip4(1), Echo(0, kId + 1, kSeq)}), false, true, true,
                     IcmpVerdict::Skip},
        ClassifyCase{"UnprivilegedReply", Echo(0, 999, kSeq), false, false, false,
                     IcmpVerdict::Echo},
        ClassifyCase{"Unreachable", Quote4(3, 1, Echo(8, kId, kSeq)), false, true, true,
                     IcmpVerdict::Unreachable},
        ClassifyCase{"TimeExceeded", Quote4(11, 1, Echo(8, kId, kSeq)), false, true, true,
                     IcmpVerdict::TimeExceeded},
        ClassifyCase{"UnreachableForOtherRequest", Quote4(3, 1, Echo(8, kId, kSeq + 7)), false,
                     true, true, IcmpVerdict::Skip},
        ClassifyCase{"UnreachableForUdp", Quote4(3, 17, Echo(8, kId, kSeq)), false, true, true,
                     IcmpVerdict::Skip},
        ClassifyCase{"Redirect", Cat({Ip4(1), Echo(5, kId, kSeq)}), false, true, true,
                     IcmpVerdict::Error},
        ClassifyCase{"TimestampReply", Cat({Ip4(1), Echo(14, kId, kSeq)}), false, true, true,
                     IcmpVerdict::Error},
        ClassifyCase{"ShorterThanHeaderPlus8", Cat({Ip4(1), {0, 0, 0, 0, 0, 0, 0}}), false, true,
                     true, IcmpVerdict::Error},
        ClassifyCase{"Empty", {}, false, true, true, IcmpVerdict::Error},
        ClassifyCase{"V6Reply", Echo(129, kId, kSeq), true, false, true, IcmpVerdict::Echo},
        ClassifyCase{"V6OwnRequest", Echo(128, kId, kSeq), true, false, true, IcmpVerdict::Echo},
        ClassifyCase{"V6Unreachable", Quote6(1, Echo(128, kId, kSeq)), true, false, true,
                     IcmpVerdict::Unreachable},
        ClassifyCase{"V6TimeExceeded", Quote6(3, Echo(128, kId, kSeq)), true, false, true,
                     IcmpVerdict::TimeExceeded},
        ClassifyCase{"V6NeighbourSolicitation", Echo(135, kId, kSeq), true, false, true,
                     IcmpVerdict::Error},
        ClassifyCase{"V6Short", {129, 0, 0, 0}, true, false, true, IcmpVerdict::Error}),
    [](const auto& info) { return std::string(info.param.label); });

// --- Live probes over loopback -------------------------------------------------------------

struct LiveCase {
    const char* label;
    const char* host;
    bool result;
    const char* reply;
};
void PrintTo(const LiveCase& c, std::ostream* os) {
    *os << c.label;
}

class LiveProbe : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveProbe, GivesResultAndReplyAddress) {
    const LiveCase& c = GetParam();
    // The old text must be gone afterwards: the failing cases expect an empty reply, not an
    // untouched one.
    std::string reply = "stale";
    EXPECT_EQ(PingHost(c.host, reply), c.result);
    EXPECT_EQ(reply, c.reply);
}

// A port is accepted and left out of the reply; an IPv6 address needs brackets to carry one. 99999
// is above 65535, so BadPort fails although its address would answer. Names under .invalid are
// reserved and never resolve.
INSTANTIATE_TEST_SUITE_P(
    Loopback, LiveProbe,
    ::testing::Values(LiveCase{"V4", "127.0.0.1", true, "127.0.0.1"},
                      LiveCase{"V6", "::1", true, "::1"},
                      LiveCase{"HostWithPort", "127.0.0.1:2121", true, "127.0.0.1"},
                      LiveCase{"V6WithPort", "[::1]:21", true, "::1"},
                      LiveCase{"Unresolvable", "no-such-host.skyhaul.invalid", false, ""},
                      LiveCase{"Empty", "", false, ""},
                      LiveCase{"BadPort", "127.0.0.1:99999", false, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A program that cannot be started counts as a failed probe, not as a silent host, which would
// give true and 0.0.0.0.
TEST(PingHost, RefusedSocketsWithoutPingProgramGiveFalse) {
    std::string reply = "stale";
    EXPECT_FALSE(PingHost("127.0.0.1", reply, {}, Refused("")));
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(PingHost("127.0.0.1", reply, {}, Refused("/nonexistent/ping")));
    EXPECT_EQ(reply, "");
}

TEST(PingHost, RefusedSocketsFallBackToTheSystemPingProgram) {
    const std::string program = IcmpOptions::DefaultPingProgram();
    if (program.empty())
        GTEST_SKIP() << "no ping program";
    // Both address families, since the one program has to serve IPv4 and IPv6 targets.
    for (const char* host : {"127.0.0.1", "::1"}) {
        std::string reply;
        EXPECT_TRUE(PingHost(host, reply, {}, Refused(program))) << host;
        EXPECT_EQ(reply, host);
    }
}

// A stand-in for the ping program that records its arguments and exits with a given code.
struct ProgramCase {
    int exitCode;
    bool result;
    const char* reply;
};
void PrintTo(const ProgramCase& c, std::ostream* os) {
    *os << "exit " << c.exitCode;
}

class PingProgramExit : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(PingProgramExit, MapsTheExitCode) {
    const ProgramCase& c = GetParam();
    TempDir dir;
    const std::string script = (dir.Path() / "ping").string();
    const std::string argsFile = (dir.Path() / "args").string();
    // The script prints each argument on a line of its own, so the comparison below also shows
    // where one argument ends and the next begins.
    testsupport::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile + "'\nexit " +
                                       std::to_string(c.exitCode) + "\n");
    // Without the execute permission the script could not be started, and each exit code would
    // look like a missing program.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    IcmpOptions options = Refused(script);
    // 1500 ms is no whole number of seconds and must reach the program as 2: rounding down to 1
    // would cut the wait short.
    options.wait = std::chrono::milliseconds(1500);
    std::string reply = "stale";
    EXPECT_EQ(PingHost("127.0.0.1:21", reply, {}, options), c.result);
    EXPECT_EQ(reply, c.reply);
    // Run directly, the host after "--" as the resolved address, the wait in whole seconds.
    const std::string args = testsupport::ReadFile(argsFile);
    EXPECT_EQ(args, "-n\n-c\n1\n-W\n2\n--\n127.0.0.1\n");
}

// Exit code 1 is ping's way of saying that no reply came: the probe itself worked, so the result
// is true with the zero address. Code 2 means that ping failed, which gives false and an empty
// reply.
INSTANTIATE_TEST_SUITE_P(Codes, PingProgramExit,
                         ::testing::Values(ProgramCase{0, true, "127.0.0.1"},
                                           ProgramCase{1, true, "0.0.0.0"},
                                           ProgramCase{2, false, ""}));

// Uses the default options, so PingHost has to find its own way from refused sockets to the
// program. The codes 10, 11 and 12 tell which step in the child failed.
TEST(PingHost, UnprivilegedUserIsServedByThePingProgram) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to nobody";
    // Unprivileged ICMP sockets are refused here (ping_group_range), raw ones need rights.
    const int code = InChild([] {
        // The group has to go first: once the user id is dropped, the process may no longer change
        // its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 10;
        std::string reply;
        if (!PingHost("127.0.0.1", reply))
            return 11;
        return reply == "127.0.0.1" ? 0 : 12;
    });
    EXPECT_EQ(code, 0);
}

// In a private network namespace: loopback up, unprivileged ICMP sockets allowed.
bool PrivateNetwork(bool echoIgnored) {
    // Moves the calling process into the new namespace for good, so this may only run inside
    // InChild. It needs rights that an ordinary user lacks; the callers then skip their test.
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    // Sends nothing; the interface ioctls just need some socket to work on.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    // Reads the present flags first, so that setting IFF_UP below keeps the others. A new
    // namespace starts with its loopback down.
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
        return false;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    const bool up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    // The range covers the group ids from 0 to 2147483647. In a new namespace the default range is
    // empty, which refuses ICMP datagram sockets to all groups.
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
    std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << (echoIgnored ? "1\n" : "0\n");
    // A failed write through the stream goes unnoticed, for instance where /proc is read-only, so
    // the value is read back and compared.
    std::ifstream check("/proc/sys/net/ipv4/icmp_echo_ignore_all");
    int value = -1;
    check >> value;
    return up && value == (echoIgnored ? 1 : 0);
}

TEST(PingHost, UnprivilegedSocketGetsTheReply) {
    const int code = InChild([] {
        // 77 is kept for "cannot be tested here" and becomes a skip in the parent; other codes
        // than 0 are failures.
        if (!PrivateNetwork(false))
            return 77;
        // Only the unprivileged socket: raw sockets and the program are refused.
        IcmpOptions o;
        o.pingProgram.clear();
        o.openSocket = [](int domain, int type, int protocol) {
            // The low four bits hold the socket type; flags such as SOCK_CLOEXEC lie above them
            // and would spoil a plain comparison.
            if ((type & 0xf) == SOCK_RAW)
                return RefuseSocket(domain, type, protocol);
            return ::socket(domain, type, protocol);
        };
        std::string reply;
        if (!PingHost("127.0.0.1", reply, {}, o))
            return 10;
        return reply == "127.0.0.1" ? 0 : 11;
    });
    if (code == 77)
        GTEST_SKIP() << "no private network namespace";
    EXPECT_EQ(code, 0);
}

// The kernel is told to ignore echo requests, so the request goes out and no reply comes. The
// outcome has to match exit code 1 of the ping program: true with 0.0.0.0.
TEST(PingHost, SilentHostGivesTrueWithZeroAddress) {
    const int code = InChild([] {
        if (!PrivateNetwork(true))
            return 77;
        IcmpOptions o;
        o.pingProgram.clear();
        // 800 ms in slices of 100 ms leaves room for about 8 idle calls. The test asks for 2 only,
        // so a slow machine does not fail it.
        o.wait = std::chrono::milliseconds(800);
        o.slice = std::chrono::milliseconds(100);
        o.openSocket = [](int domain, int type, int protocol) {
            if ((type & 0xf) == SOCK_RAW)
                return RefuseSocket(domain, type, protocol);
            return ::socket(domain, type, protocol);
        };
        int idles = 0;
        std::string reply;
        // The callback counts how often PingHost hands control back while it waits, which is what
        // lets a caller stay responsive.
        if (!PingHost(
                "127.0.0.1", reply, [&] { ++idles; }, o))
            return 10;
        if (reply != "0.0.0.0")
            return 11;
        return idles >= 2 ? 0 : 12;
    });
    if (code == 77)
        GTEST_SKIP() << "no private network namespace";
    EXPECT_EQ(code, 0);
}

}  // namespace
