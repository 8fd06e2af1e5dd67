#pragma once
// OpenSSH's sshd as an SFTP test server on loopback: its own configuration, host key and
// authorised keys in a temp folder, never the system's sshd or /etc/ssh.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "TlsServers.h"  // InCi

namespace testsupport {

struct SshServerOptions {
    // false: internal-sftp refuses posix-rename@openssh.com requests with PERMISSION_DENIED and
    // leaves the extension off its version reply.
    bool posixRename = true;
    // true (with posixRename): the extension is offered, but every such request is refused, by
    // a filter (sftp_refuse_posix_rename.py) in front of OpenSSH's sftp-server: internal-sftp
    // cannot be made to do that.
    bool posixRenameRefused = false;
    // true: passwords only by keyboard-interactive, through the machine's PAM stack for sshd
    // (its one "Password:" prompt), as many hosts have it; PasswordAuthentication is off.
    bool keyboardInteractive = false;
};

// sshd -D -e on a free loopback port with `Subsystem sftp internal-sftp`, password and
// public-key logins for one test user (User()), who is made once on the machine and keeps
// existing. Needs root; Available() says why it cannot run. Stopped by the destructor.
class SshServer {
public:
    explicit SshServer(SshServerOptions options = {});
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    static bool Available(std::string& why);
    // Kills the server and every session it runs, as a crash or a reboot of the host would.
    void Stop();
    // Stops it if it runs and starts it again on the same port, host key and files: the host
    // back after a reboot.
    void Restart();

    int Port() const { return port_; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    static std::string User();
    static std::string Password();
    // The test user's home folder, where relative SFTP paths start.
    static std::filesystem::path Home();
    // An ed25519 key pair without passphrase that the server accepts for User().
    std::string ClientKeyFile() const { return (work_.Path() / "client_ed25519").string(); }
    std::string ClientPublicKeyFile() const { return ClientKeyFile() + ".pub"; }
    // The host key's fingerprint as OpenSSH prints it ("SHA256:..."), its type
    // ("ssh-ed25519") and a known_hosts line for "[127.0.0.1]:port".
    const std::string& HostKeyFingerprint() const { return fingerprint_; }
    std::string HostKeyType() const { return "ssh-ed25519"; }
    const std::string& KnownHostsLine() const { return knownHosts_; }
    // A file holding KnownHostsLine() alone, for UserKnownHostsFile.
    std::string KnownHostsFile() const { return (work_.Path() / "known_hosts").string(); }
    // A fresh folder of this fixture's own in Home(), owned by User(), removed at the end.
    const std::filesystem::path& Root() const { return root_; }
    // Root() as a path relative to Home().
    std::string RootInHome() const { return root_.filename().string(); }
    // What sshd said on its standard error (-e): logins, refusals, subsystem requests.
    std::string Log() const;

private:
    // On fixedPort, or on a free one when it is 0.
    void Start(int fixedPort = 0);
    SshServerOptions options_;
    TempDir work_;
    std::filesystem::path root_;
    std::string fingerprint_;
    std::string knownHosts_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// In a GoogleTest body or SetUp: fails under CI, and skips elsewhere, when sshd cannot run.
#define REQUIRE_SSHD()                                   \
    do {                                                 \
        std::string why_;                                \
        if (!testsupport::SshServer::Available(why_)) {  \
            if (testsupport::InCi())                     \
                FAIL() << "sshd cannot run: " << why_;   \
            GTEST_SKIP() << "sshd cannot run: " << why_; \
        }                                                \
    } while (0)

}  // namespace testsupport
