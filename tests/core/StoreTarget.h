#pragma once
// The server one store test sends its file to: pyftpdlib over plain FTP, or vsftpd with
// explicit TLS, and the client set to log in there in passive mode.
#include <filesystem>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "TlsServers.h"
#include "platform/ftp/Client.h"

namespace storetest {

class StoreTarget {
public:
    // rate: bytes per second the server reads (0: no limit). False with why when vsftpd cannot
    // run; the test then fails under CI and skips elsewhere.
    bool Start(bool tls, int rate, platform::FtpClient& client, std::string& why) {
        if (tls) {
            if (!testsupport::VsftpdServer::Available(why))
                return false;
            testsupport::VsftpdOptions o;
            o.maxRate = rate;
            tls_ = std::make_unique<testsupport::VsftpdServer>(o);
            client.Host = tls_->HostPort();
            client.UserName = "anonymous";
            client.Password = "skyhaul@example.org";
            client.Security = platform::FtpSecurity::Explicit;
            client.AcceptedFingerprint = testsupport::TestCerts::Fingerprint(tls_->Cert().Cert);
            landed_ = tls_->UploadDir() / "f.bin";
        } else {
            testsupport::FtpServerOptions o;
            o.readLimit = rate;
            plain_ = std::make_unique<testsupport::FtpServer>(o);
            client.Host = plain_->HostPort();
            client.UserName = "user";
            client.Password = "secret";
            landed_ = plain_->Root() / "f.bin";
        }
        client.Passive = true;
        client.TimeoutSec = 30;
        return true;
    }
    // Where a store named "f.bin" lands.
    const std::filesystem::path& Landed() const { return landed_; }
    // The server's control port.
    int Port() const { return tls_ ? tls_->Port() : plain_->Port(); }

private:
    std::unique_ptr<testsupport::FtpServer> plain_;
    std::unique_ptr<testsupport::VsftpdServer> tls_;
    std::filesystem::path landed_;
};

}  // namespace storetest
