#include "SshServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kUser = "skyhaul-sftp-test";
// Fixed, so that fixtures of test programs running side by side agree on it.
constexpr const char* kPassword = "Skyhaul-sftp-test-2024";

// Makes the test user once; test programs running side by side take turns through a lock, and
// the password is set again each time (someone may have changed it).
void EnsureUser(const fs::path& work) {
    platform::UniqueFd lock(
        ::open("/tmp/skyhaul-sftp-test-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0)
        throw std::runtime_error("cannot lock the test user's lock file");
    if (!::getpwnam(kUser))
        MustRunTool({"useradd", "--create-home", "--shell", "/bin/sh", "--comment",
                     "Skyhaul SFTP tests", kUser});
    const std::string pw = (work / "chpasswd.in").string();
    WriteFile(pw, std::string(kUser) + ":" + kPassword + "\n");
    MustRunTool({"chpasswd"}, pw);
    fs::remove(pw);
}

// Every process below pid (sshd's sessions are its children, each in a session of its own), so
// that a stop ends the sessions too and not only the listener.
std::vector<pid_t> Descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0)
                continue;
            // Read with read(2): a process that ends meanwhile fails the read with ESRCH, which
            // the C++ streams throw as an exception.
            std::string text;
            const int fd =
                ::open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char buf[1024];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                ::close(fd);
                if (n > 0)
                    text.assign(buf, static_cast<size_t>(n));
            }
            const size_t close = text.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(text.substr(close + 1));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            all.emplace_back(pid, parent);
        }
        ::closedir(d);
    }
    std::set<pid_t> found{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : all)
            if (found.count(parent) && found.insert(pid).second)
                grew = true;
    }
    found.erase(root);
    return {found.begin(), found.end()};
}

}  // namespace

bool SshServer::Available(std::string& why) {
    if (::access(kSshd, X_OK) != 0) {
        why = "sshd is not installed (openssh-server)";
        return false;
    }
    if (::geteuid() != 0) {
        why = "sshd and the test user need root";
        return false;
    }
    if (::access("/usr/bin/ssh-keygen", X_OK) != 0) {
        why = "ssh-keygen is not installed (openssh-client)";
        return false;
    }
    return true;
}

std::string SshServer::User() {
    return kUser;
}

std::string SshServer::Password() {
    return kPassword;
}

fs::path SshServer::Home() {
    const passwd* pw = ::getpwnam(kUser);
    return pw ? fs::path(pw->pw_dir) : fs::path();
}

SshServer::SshServer(SshServerOptions options) : options_(options) {
    std::string why;
    if (!Available(why))
        throw std::runtime_error("sshd cannot run: " + why);
    EnsureUser(work_.Path());
    const passwd* pw = ::getpwnam(kUser);
    if (!pw)
        throw std::runtime_error("the test user is missing");

    std::string root = (fs::path(pw->pw_dir) / "run-XXXXXX").string();
    if (!::mkdtemp(root.data()))
        throw std::runtime_error("cannot make a folder in the test user's home");
    root_ = root;
    if (::chown(root_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("cannot give the test folder to the test user");
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);

    // sshd reads the authorised keys as the user, so the work folder must let it in.
    const fs::path w = work_.Path();
    fs::permissions(w, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    MustRunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "skyhaul-test-host", "-f",
                 (w / "host_ed25519").string()});
    MustRunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "skyhaul-test-client", "-f",
                 ClientKeyFile()});
    fs::copy_file(ClientPublicKeyFile(), w / "authorized_keys");
    fs::permissions(w / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
    // "256 SHA256:... comment (ED25519)"
    const std::string fpFile = (w / "fingerprint").string();
    MustRunTool({"ssh-keygen", "-l", "-E", "sha256", "-f", (w / "host_ed25519.pub").string()}, {},
                fpFile);
    std::istringstream fp(ReadFile(fpFile));
    std::string bits;
    fp >> bits >> fingerprint_;
    if (fingerprint_.rfind("SHA256:", 0) != 0)
        throw std::runtime_error("ssh-keygen printed no fingerprint");
    // The test user runs the filter, from a folder it may enter.
    fs::copy_file(fs::path(SKYHAUL_TEST_SUPPORT_DIR) / "sftp_refuse_posix_rename.py",
                  w / "refuse_posix_rename.py");
    fs::permissions(w / "refuse_posix_rename.py", fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read |
                                                      fs::perms::others_read);
    // sshd refuses to start without its privilege separation folder, which only the package's
    // service start would make.
    ::mkdir("/run/sshd", 0755);
    Start();
}

void SshServer::Restart() {
    Stop();
    Start(port_);
}

void SshServer::Start(int fixedPort) {
    const fs::path w = work_.Path();
    std::istringstream pub(ReadFile(w / "host_ed25519.pub"));
    std::string type, key;
    pub >> type >> key;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = fixedPort != 0 ? fixedPort : FreeLoopbackPort();
        std::ostringstream c;
        c << "Port " << port << "\nListenAddress 127.0.0.1\nAddressFamily inet\n"
          << "HostKey " << (w / "host_ed25519").string() << "\nPidFile none\n"
          << "AuthorizedKeysFile " << (w / "authorized_keys").string()
          << "\n"
          // The key files live under /tmp, which others may write to.
          << "StrictModes no\nPubkeyAuthentication yes\n"
          << (options_.keyboardInteractive
                  ? "PasswordAuthentication no\nKbdInteractiveAuthentication yes\nUsePAM yes\n"
                  // Password logins check /etc/shadow directly: no PAM stack is needed.
                  : "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM no\n")
          << "PermitRootLogin no\nAllowUsers " << kUser << "\n"
          << "PermitEmptyPasswords no\nUseDNS no\nPrintMotd no\nX11Forwarding no\n"
          << "AllowTcpForwarding no\nAllowAgentForwarding no\nPermitTTY no\n"
          // Benchmarks open 20 sessions at once; sshd's default drops some of them.
          << "MaxStartups 200\nMaxAuthTries 10\nLoginGraceTime 30\nClientAliveInterval 0\n"
          << "LogLevel VERBOSE\nSubsystem sftp ";
        if (options_.posixRenameRefused)
            c << "/usr/bin/python3 " << (w / "refuse_posix_rename.py").string()
              << " /usr/lib/openssh/sftp-server\n";
        else
            c << "internal-sftp" << (options_.posixRename ? "" : " -P posix-rename") << "\n";
        WriteFile(w / "sshd_config", c.str());
        const std::string err = (w / "sshd.log").string();
        std::vector<std::string> args = {kSshd, "-D", "-e", "-f", (w / "sshd_config").string()};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            throw std::runtime_error("cannot start sshd");
        // Ready once it says it listens; it ends at once when the port was taken meanwhile.
        bool ended = false;
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port);
        WaitFor(
            [&] {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    ended = true;
                    return true;
                }
                return ReadFile(err).find(listening) != std::string::npos;
            },
            std::chrono::seconds(20));
        if (!ended && ReadFile(err).find(listening) != std::string::npos) {
            port_ = port;
            knownHosts_ = "[127.0.0.1]:" + std::to_string(port) + " " + type + " " + key;
            WriteFile(KnownHostsFile(), knownHosts_ + "\n");
            return;
        }
        if (!ended)
            Stop();
        pid_ = -1;
    }
    throw std::runtime_error("sshd did not start: " + Log());
}

void SshServer::Stop() {
    if (pid_ <= 0)
        return;
    // The listener first, so that it starts no new session, then every session it left.
    ::kill(pid_, SIGSTOP);
    for (pid_t child : Descendants(pid_))
        ::kill(child, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

SshServer::~SshServer() {
    Stop();
    std::error_code ec;
    if (!root_.empty())
        fs::remove_all(root_, ec);
}

std::string SshServer::Log() const {
    return ReadFile(work_.Path() / "sshd.log");
}

}  // namespace testsupport
