/*
 * Finds out, with no connection to the server, whether a login's private key needs a passphrase,
 * and obtains one that opens it. SettlePassphrase drives the rest: it picks the file, classifies
 * it by a trial import through libssh, then looks for an ssh-agent with keys, and only after that
 * puts the question to the caller's callback. The talk with the agent runs on a non-blocking
 * socket under one deadline for connect, send and receive together. No state is kept between
 * calls.
 */
#include "platform/sftp/KeyFiles.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/HvCommon.h"

namespace platform::sftp {

namespace {

// Records that libssh asked for a passphrase: that is how an encrypted key shows.
int RecordAsked(const char*, char*, size_t, int, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    // A negative result makes libssh give up the import, so the flag is all that remains of the
    // question.
    return -1;
}

// An agent gets this long to answer; the question comes at run start, in the window's thread.
constexpr int kAgentWaitMs = 1000;

// Closes the socket on every early return of AgentHoldsIdentities; a copy would close the same
// descriptor twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits for events on fd until the deadline; false when it passed or the socket failed.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    // The time left is worked out anew each round, so a signal does not restart the wait:
    // interrupted after 300 of 1000 ms, poll gets 700 next.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        // poll also returns for an error or hang-up alone; without the event asked for, that
        // counts as failure.
        return n > 0 && (p.revents & events) != 0;
    }
}

}  // namespace

std::string LoginKeyFile(const std::string& file) {
    if (!file.empty())
        return file;
    const std::string ssh = HomeDir() + "/.ssh/";
    // With an error_code, a folder that cannot be searched counts as a missing file instead of
    // throwing.
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"})
        if (std::error_code ec; std::filesystem::exists(ssh + name, ec))
            return ssh + name;
    return {};
}

KeyFileState KeyFileStateOf(const std::string& file) {
    if (std::error_code ec; file.empty() || !std::filesystem::exists(file, ec))
        return KeyFileState::Missing;
    bool asked = false;
    ssh_key key = nullptr;
    const int rc = ssh_pki_import_privkey_file(file.c_str(), nullptr, RecordAsked, &asked, &key);
    if (key)
        ssh_key_free(key);
    if (rc == SSH_OK)
        return KeyFileState::Plain;
    // The import fails for an encrypted and for a damaged file alike; only the callback's flag
    // tells them apart.
    return asked ? KeyFileState::Encrypted : KeyFileState::Unreadable;
}

bool PassphraseOpens(const std::string& file, const std::string& passphrase) {
    bool asked = false;
    ssh_key key = nullptr;
    const int rc =
        ssh_pki_import_privkey_file(file.c_str(), passphrase.c_str(), RecordAsked, &asked, &key);
    if (key)
        ssh_key_free(key);
    return rc == SSH_OK;
}

bool AgentHoldsIdentities() {
    const char* path = std::getenv("SSH_AUTH_SOCK");
    if (!path || !*path)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing NUL; a longer one would be cut and name another socket.
    if (std::strlen(path) >= sizeof addr.sun_path)
        return false;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    const Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAgentWaitMs);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EAGAIN && errno != EINPROGRESS)
            return false;
        if (!WaitFor(sock.get(), POLLOUT, deadline))
            return false;
    }
    // SSH_AGENTC_REQUEST_IDENTITIES; the answer (SSH_AGENT_IDENTITIES_ANSWER) starts with the
    // number of keys.
    constexpr std::array<unsigned char, 5> request{0, 0, 0, 1, 11};
    // MSG_NOSIGNAL turns an agent that has hung up into an error instead of a SIGPIPE, which could
    // end the process.
    if (!WaitFor(sock.get(), POLLOUT, deadline) ||
        ::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
        return false;
    // Four bytes of length, one of type, four of key count; the keys themselves stay unread.
    std::array<unsigned char, 9> head{};
    size_t got = 0;
    // A stream may deliver the head in pieces, say 4 bytes and then 5.
    while (got < head.size()) {
        if (!WaitFor(sock.get(), POLLIN, deadline))
            return false;
        const ssize_t n = ::recv(sock.get(), head.data() + got, head.size() - got, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    if (head[4] != 12)
        return false;
    return head[5] != 0 || head[6] != 0 || head[7] != 0 || head[8] != 0;
}

// OPENSSL_cleanse is not optimized away, as a plain memset before clear() could be.
void WipeSecret(std::string& secret) {
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

PassphraseOutcome SettlePassphrase(const std::string& keyFileSetting, const AskPassphraseFn& ask,
                                   std::string& passphrase, std::string& message) {
    // Reset first, so that passphrase is empty after every outcome but Given.
    WipeSecret(passphrase);
    message.clear();
    if (!ask)
        return PassphraseOutcome::NotNeeded;
    const std::string file = LoginKeyFile(keyFileSetting);
    // The agent is asked only for an encrypted key, so other logins never spend its waiting time.
    if (KeyFileStateOf(file) != KeyFileState::Encrypted || AgentHoldsIdentities())
        return PassphraseOutcome::NotNeeded;
    for (int round = 0; round < kPassphraseTries; ++round) {
        std::optional<std::string> answer = ask(file);
        // Only a missing answer cancels; an empty one uses up a try like any wrong passphrase.
        if (!answer)
            return PassphraseOutcome::Cancelled;
        if (PassphraseOpens(file, *answer)) {
            passphrase = std::move(*answer);
            return PassphraseOutcome::Given;
        }
        WipeSecret(*answer);
    }
    message = "The passphrase does not open the key file \"" + file + "\".";
    return PassphraseOutcome::Refused;
}

}  // namespace platform::sftp
