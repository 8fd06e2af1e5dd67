// A store asks its one send hook (where a bandwidth limit goes) before every send, on each of its
// paths: the first piece and sendfile when plain, the encrypted pieces over TLS. It sends no more
// than the hook allows at a time, and the server still gets exactly the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "StoreTarget.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using platform::FtpClient;
using testsupport::TempDir;

namespace {

struct HookCase {
    const char* name;
    bool tls;
    size_t size;
    size_t cap;  // the most the hook allows at a time; 0: more than asked for
};

void PrintTo(const HookCase& c, std::ostream* os) {
    *os << c.name;
}

class SendHook : public testing::TestWithParam<HookCase> {};

TEST_P(SendHook, IsAskedBeforeEverySendAndHonoured) {
    const HookCase& c = GetParam();
    FtpClient client;
    storetest::StoreTarget target;
    if (std::string why; !target.Start(c.tls, 0, client, why)) {
        if (testsupport::InCi())
            FAIL() << "vsftpd cannot run: " << why;
        GTEST_SKIP() << "vsftpd cannot run: " << why;
    }
    const fs::path& landed = target.Landed();
    TempDir local;
    const fs::path file = local.Path() / "f.bin";
    // Bytes that differ from place to place: a piece sent twice or out of order shows.
    std::string content(c.size, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    testsupport::WriteFile(file, content);

    size_t calls = 0;
    uint64_t allowed = 0;
    client.Options.BeforeSend = [&](size_t bytes) {
        EXPECT_GT(bytes, 0u);
        ++calls;
        const size_t give =
            c.cap == 0 ? std::numeric_limits<size_t>::max() : std::min(bytes, c.cap);
        allowed += std::min(give, bytes);
        return give;
    };
    client.Connect();
    if (c.tls)
        client.ChangeDir("upload");
    client.Store(file.string(), "f.bin");
    client.Disconnect();

    EXPECT_EQ(testsupport::ReadFile(landed), content);
    // Every byte was allowed before it went (a send the socket refused for now asks again).
    EXPECT_GE(allowed, c.size);
    // Had a send taken more than the hook allowed, fewer calls would have carried the file.
    if (c.cap != 0)
        EXPECT_GE(calls, (c.size + c.cap - 1) / c.cap);
    else
        EXPECT_GE(calls, 1u);
}

INSTANTIATE_TEST_SUITE_P(Store, SendHook,
                         testing::Values(HookCase{"small plain", false, 1000, 1},
                                         HookCase{"large plain", false, 6 << 20, 16 << 10},
                                         HookCase{"large plain unbounded", false, 6 << 20, 0},
                                         HookCase{"large tls", true, 6 << 20, 4 << 10},
                                         HookCase{"small tls unbounded", true, 1000, 0}),
                         [](const testing::TestParamInfo<HookCase>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (ch == ' ')
                                     ch = '_';
                             return n;
                         });

}  // namespace
