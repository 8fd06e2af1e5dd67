// The session seam: what the FTP client does with a session it cannot take over.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "TestSupport.h"
#include "platform/ftp/Client.h"
#include "protocols/Protocols.h"
#include "session/Session.h"

using testsupport::FtpServer;

namespace {

// A session of some other protocol, as far as an adopting FTP client can tell.
class OtherProtocol final : public session::Session {
public:
    void Connect() override {}
    bool Connected() const override { return true; }
    platform::CertInfo CheckCertificate() override { return {}; }
    std::vector<std::string> Features() override { return {}; }
    void ChangeDir(const std::string&) override {}
    void MakeDir(const std::string&) override {}
    void MakeAndChangeDir(const std::string&) override {}
    std::string PrintDir() override { return "/"; }
    void ListTo(const std::string&, const std::string&,
                const std::function<bool(std::string_view)>&) override {}
    std::string List(const std::string&, const std::string&) override { return {}; }
    void Store(const std::string&, const std::string&, int64_t, struct stat*) override {}
    void Retrieve(const std::string&, const std::string&) override {}
    int64_t Size(const std::string&) override { return 0; }
    int64_t ModificationTime(const std::string&) override { return 0; }
    void SetModificationTime(const std::string&, int64_t) override {}
    void Rename(const std::string&, const std::string&) override {}
    void RenameFrom(const std::string&) override {}
    void RenameTo(const std::string&) override {}
    void Delete(const std::string&) override {}
    bool ReusableNow() override { return true; }
    void AdoptConnection(Session&) override {}
    std::unique_ptr<Session> NewLike() const override { return std::make_unique<OtherProtocol>(); }
    uint16_t DefaultPort() const override { return 22; }
    void Abort() override {}
    void RequestStop() override {}
    void Disconnect() override {}
};

}  // namespace

// The refusal comes before anything is closed: the FTP connection stays logged in and carries
// the next command.
TEST(SessionTest, FtpRefusesAnotherProtocolsConnectionAndKeepsItsOwn) {
    FtpServer server;
    const std::unique_ptr<session::Session> ftp = protocols::NewSession();
    ftp->Host = server.HostPort();
    ftp->UserName = "user";
    ftp->Password = "secret";
    ftp->TimeoutSec = 30;
    ftp->Connect();
    OtherProtocol other;
    EXPECT_THROW(ftp->AdoptConnection(other), std::invalid_argument);
    ASSERT_TRUE(ftp->Connected());
    EXPECT_EQ(ftp->PrintDir(), "/");
}
