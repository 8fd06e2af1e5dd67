// FTP over TLS against real servers: vsftpd (session reuse and close_notify required) and
// pyftpdlib's TLS handler for faults.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FtpClient.h"
#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "TlsServers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FtpClient;
using platform::FtpError;
using platform::FtpSecurity;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::VsftpdOptions;
using testsupport::VsftpdServer;
using testsupport::WriteFile;

namespace {

#define REQUIRE_VSFTPD()                                  \
    do {                                                  \
        std::string why;                                  \
        if (!VsftpdServer::Available(why)) {              \
            if (testsupport::InCi())                      \
                FAIL() << "vsftpd cannot run: " << why;   \
            GTEST_SKIP() << "vsftpd cannot run: " << why; \
        }                                                 \
    } while (0)

void Anonymous(FtpClient& c, const std::string& host, FtpSecurity security,
               const std::string& certFile) {
    c.Host = host;
    c.UserName = "anonymous";
    c.Password = "skyhaul@example.org";
    c.Security = security;
    c.AcceptedFingerprint = testsupport::TestCerts::Fingerprint(certFile);
    c.TimeoutSec = 30;
}

TEST(VsftpdTls, ExplicitPassiveStoresSeveralFilesOverOneConnection) {
    REQUIRE_VSFTPD();
    VsftpdServer server;
    TempDir local;
    FtpClient c;
    Anonymous(c, server.HostPort(), FtpSecurity::Explicit, server.Cert().Cert);
    c.Passive = true;
    c.Connect();
    c.ChangeDir("upload");
    for (int i = 0; i < 5; ++i) {
        const std::string name = "f" + std::to_string(i);
        WriteFile(local.Path() / name, std::string(1000 * i + 1, 'x'));
        ASSERT_NO_THROW(c.Store((local.Path() / name).string(), name)) << server.Log();
    }
    EXPECT_EQ(c.TlsDataConnections(), 5);
    EXPECT_EQ(c.TlsResumedDataConnections(), 5);
    c.Disconnect();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ReadFile(server.UploadDir() / ("f" + std::to_string(i))),
                  std::string(1000 * i + 1, 'x'));
}

// vsftpd requires every data connection to resume the control connection's session; under
// TLS 1.3 its tickets come after the handshake and each is good for one resumption only. One
// connection carries 600 stores, so the 500th data connection really happens.
class ManyStores : public testing::TestWithParam<bool> {};

TEST_P(ManyStores, SixHundredFilesOverOneConnection) {
    REQUIRE_VSFTPD();
    VsftpdServer server;
    TempDir local;
    FtpClient c;
    Anonymous(c, server.HostPort(), FtpSecurity::Explicit, server.Cert().Cert);
    c.Passive = GetParam();
    c.Connect();
    c.ChangeDir("upload");
    const int kFiles = 600;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "n" + std::to_string(i);
        WriteFile(local.Path() / name, name + std::string(static_cast<size_t>(i % 97), '.'));
        ASSERT_NO_THROW(c.Store((local.Path() / name).string(), name))
            << "file " << i << "\n"
            << server.Log().substr(0, 4000);
    }
    EXPECT_EQ(c.TlsDataConnections(), kFiles);
    EXPECT_EQ(c.TlsResumedDataConnections(), kFiles);
    c.Disconnect();
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "n" + std::to_string(i);
        ASSERT_EQ(ReadFile(server.UploadDir() / name),
                  name + std::string(static_cast<size_t>(i % 97), '.'));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ManyStores, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

}  // namespace
