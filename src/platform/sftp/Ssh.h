#pragma once
// The SSH connection under an SFTP session: key exchange, the host key check, the login and
// one channel with the "sftp" subsystem, all on a non-blocking libssh session whose every wait
// goes through the session's waiter (time-out without progress, stop, abort).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace platform {

class FtpWaiter;

struct SshLogin {
    std::string User;
    std::string Password;
    std::string KeyFile;     // empty: ~/.ssh/id_ed25519, id_ecdsa, id_rsa
    std::string Passphrase;  // opens an encrypted key file; never in a message
    std::function<std::string(const std::string& type, const std::string& blob)> CheckHostKey;
    std::function<void()> OnKeyAccepted;  // the host key passed, before the login
};

class SshLink {
public:
    explicit SshLink(FtpWaiter& waiter) : waiter_(&waiter) {}
    ~SshLink();  // closes the socket without sending anything more
    SshLink(const SshLink&) = delete;
    SshLink& operator=(const SshLink&) = delete;

    // The session whose waiter bounds the waits (a link moves between sessions).
    void SetWaiter(FtpWaiter& waiter) { waiter_ = &waiter; }

    // Takes the connected socket (closed by the link from then on, also on failure), then the
    // key exchange, the host key check, the login and the sftp channel. Raises HostKeyError for a
    // refused host key, LoginError for a refused login, session::Error otherwise.
    void Open(int fd, const SshLogin& login);
    bool IsOpen() const { return channel_ != nullptr; }
    // The cipher towards the server ("chacha20-poly1305@openssh.com").
    std::string Cipher() const;

    // Non-blocking: the bytes the channel took or gave now, 0 when none. A closed or broken
    // connection raises session::Error with ECONNRESET.
    size_t Write(std::string_view data);
    size_t Read(char* buf, size_t n);
    // Waits (within the waiter's bounds) until the socket can move what the session holds.
    void Wait();

private:
    void Login(const SshLogin& login);
    // Repeats a libssh call that answers "again" until it gives its result.
    template <class Call>
    int Retry(Call call, int again);
    [[noreturn]] void Lost(const std::string& what);

    FtpWaiter* waiter_;
    ssh_session_struct* session_ = nullptr;
    ssh_channel_struct* channel_ = nullptr;
};

}  // namespace platform
