#pragma once
// FTP over TLS test servers on loopback: Debian's vsftpd with a generated configuration, and
// pyftpdlib's TLS handler for faults, plus the certificates they show.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

// Certificates made with the openssl program: a test authority and server certificates, either
// issued by it or self-signed. Names are subjectAltName entries ("IP:127.0.0.1", "DNS:x").
class TestCerts {
public:
    TestCerts();
    // The authority's certificate, for SSL_CERT_FILE.
    std::string CaFile() const;
    struct Pair {
        std::string Cert, Key;
    };
    Pair Issue(const std::string& name, const std::vector<std::string>& altNames,
               bool selfSigned = false);
    // SHA-256 fingerprint as `openssl x509 -fingerprint -sha256` prints it.
    static std::string Fingerprint(const std::string& certFile);

private:
    TempDir dir_;
};

struct VsftpdOptions {
    bool tls = true;  // false: plain FTP, no TLS offered
    bool implicitTls = false;
    bool tls12Only = false;  // started under an OpenSSL configuration that caps it at TLS 1.2
    int maxRate = 0;         // bytes per second of each anonymous transfer; 0: no limit
    // LIST and MDTM in the server's local time (use_localtime=YES) in the time zone tz (a TZ
    // value), as vsftpd does when so configured.
    bool localTime = false;
    std::string tz;
    // Empty: a self-signed certificate for 127.0.0.1 made by the fixture.
    TestCerts::Pair cert;
};

// vsftpd on a free loopback port with anonymous TLS logins required, uploads into "upload",
// session reuse required on every data connection and close_notify required at the end of
// every upload. Needs root; Available() says why it cannot run.
class VsftpdServer {
public:
    explicit VsftpdServer(VsftpdOptions options = {});
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    static bool Available(std::string& why);
    int Port() const { return port_; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // Where anonymous uploads land ("upload" under the server's root).
    std::filesystem::path UploadDir() const { return root_.Path() / "upload"; }
    std::string Log() const;
    // The commands of all sessions as the server logged them, in order.
    std::vector<std::string> Commands() const;
    const TestCerts::Pair& Cert() const { return cert_; }

private:
    bool Start(int port);
    VsftpdOptions options_;
    TestCerts certs_;
    TestCerts::Pair cert_;
    TempDir root_;
    TempDir work_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// pyftpdlib with TLS_FTPHandler (explicit TLS only) and fault switches for what vsftpd will not
// do on demand. Commands go to a log as with FtpServer.
struct TlsPyServerOptions {
    // "": a well-behaved server. "drop-tls-on-cwd": answers CWD by ending TLS on the control
    // connection and going on in plain text. "silent-on-cwd": never answers CWD.
    std::string fault;
    TestCerts::Pair cert;  // empty: made by the fixture
    std::string host = "127.0.0.1";
};

class TlsPyServer {
public:
    explicit TlsPyServer(TlsPyServerOptions options = {});
    ~TlsPyServer();
    TlsPyServer(const TlsPyServer&) = delete;
    TlsPyServer& operator=(const TlsPyServer&) = delete;
    std::string HostPort() const {
        return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
               std::to_string(port_);
    }
    const std::filesystem::path& Root() const { return root_.Path(); }
    std::vector<std::string> CommandsOnly() const;

private:
    TestCerts certs_;
    TempDir root_;
    TempDir work_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0;
    std::string host_;
};

// True when the test must fail rather than skip because a fixture cannot run (CI=true).
bool InCi();

// In a GoogleTest body or SetUp: fails under CI, and skips elsewhere, when vsftpd cannot run.
#define REQUIRE_VSFTPD()                                   \
    do {                                                   \
        std::string why_;                                  \
        if (!testsupport::VsftpdServer::Available(why_)) { \
            if (testsupport::InCi())                       \
                FAIL() << "vsftpd cannot run: " << why_;   \
            GTEST_SKIP() << "vsftpd cannot run: " << why_; \
        }                                                  \
    } while (0)

// A self-signed certificate (with its key, made in dir) whose whole validity lies in the past
// (January 2020): a certificate that has expired.
TestCerts::Pair ExpiredSelfSignedCert(const TempDir& dir, const std::string& name,
                                      const std::vector<std::string>& altNames);

}  // namespace testsupport
