/*
 * Brings up an SSH session on an already connected socket and moves raw bytes over its sftp
 * channel. Open runs the steps in a fixed order: key exchange, host key check, Login, channel,
 * subsystem, so no user name or password goes to a server whose key was refused. The session never
 * blocks; Retry repeats an unfinished libssh call and sleeps in Wait between tries. Write and Read
 * return at once, leaving it to the caller to call Wait after a 0. Failures leave as exceptions,
 * and the session stays with the link until the destructor frees it.
 */
#include "platform/sftp/Ssh.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/HvCommon.h"
#include "platform/ftp/Waiter.h"
#include "session/Error.h"

namespace platform {

namespace {

// Frees a key on every way out of a scope, also when a refused host key or a lost connection
// throws.
struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// Asked by libssh for the passphrase of an encrypted key: there is none to give here, and that
// it was asked is how an encrypted key shows.
int NoPassphrase(const char*, char*, size_t, int, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    // The negative answer makes the import fail, and the flag set above tells Login that the file
    // is locked and not merely unreadable.
    return -1;
}

// The key as the server sent it: libssh hands it out in base64 only.
std::string KeyBlob(ssh_key key) {
    char* text = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &text) != SSH_OK || !text)
        throw session::Error("Cannot read the server's host key.");
    const std::string b64 = text;
    ssh_string_free_char(text);
    // Every 4 characters decode to 3 bytes, so this holds the whole output with 3 bytes to spare:
    // 68 characters need 51 bytes and get 54.
    std::string blob(b64.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0)
        throw session::Error("Cannot read the server's host key.");
    // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' takes one off: 8
    // characters ending in "==" give 6, cut to 4. Left in, those zeros would make the blob differ
    // from the recorded key.
    size_t len = static_cast<size_t>(n);
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i)
        --len;
    blob.resize(len);
    return blob;
}

}  // namespace

SshLink::~SshLink() {
    // ssh_free closes the socket and drops the channel without a close or disconnect message.
    if (session_)
        ssh_free(session_);
}

void SshLink::Lost(const std::string& what) {
    const std::string why = session_ ? ssh_get_error(session_) : "";
    throw session::Error(what + (why.empty() ? "." : ": " + why), 0, ECONNRESET);
}

// The "again" value is a parameter because libssh uses SSH_AGAIN for connection and channel calls
// but SSH_AUTH_AGAIN for the login calls. An exception from Wait is the way out of the loop when
// no result comes.
template <class Call>
int SshLink::Retry(Call call, int again) {
    for (;;) {
        const int rc = call();
        if (rc != again)
            return rc;
        Wait();
    }
}

void SshLink::Wait() {
    // Reading is always watched, since the server may have to speak before a write can go on.
    // Writing is added only while output is pending: an idle socket is nearly always writable, and
    // poll would return at once, over and over.
    short events = POLLIN;
    if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)
        events |= POLLOUT;
    waiter_->Wait({ssh_get_fd(session_), events});
    // The socket moved: during the key exchange and the login nothing else shows progress.
    waiter_->MarkProgress();
}

void SshLink::Open(int fd, const SshLogin& login) {
    session_ = ssh_new();
    // The link owns the socket from the call on, but without a session the destructor has nothing
    // to close it through.
    if (!session_) {
        ::close(fd);
        throw session::Error("Cannot start an SSH session.");
    }
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
    // Neither ~/.ssh/config nor libssh's own known_hosts: the caller's settings and host key
    // check are the whole say.
    const int no = 0;
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_USER, login.User.c_str());
    // A placeholder: the connection runs over the socket set above, so this name is not resolved.
    ssh_options_set(session_, SSH_OPTIONS_HOST, "server");
    ssh_set_blocking(session_, 0);
    if (Retry([&] { return ssh_connect(session_); }, SSH_AGAIN) != SSH_OK)
        Lost("The SSH connection failed");

    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session_, &raw) != SSH_OK)
        Lost("The server showed no host key");
    const KeyPtr key(raw);
    const std::string type = ssh_key_type_to_char(ssh_key_type(key.get()));
    const std::string bytes = KeyBlob(key.get());
    // A login without a check callback counts as a refusal, so forgetting to set one cannot let a
    // key through. An empty text means accepted.
    const std::string refusal =
        login.CheckHostKey ? login.CheckHostKey(type, bytes) : "No host key check is set up.";
    if (!refusal.empty())
        throw session::HostKeyError(refusal);
    if (login.OnKeyAccepted)
        login.OnKeyAccepted();

    Login(login);

    channel_ = ssh_channel_new(session_);
    if (!channel_)
        Lost("Cannot open an SSH channel");
    if (Retry([&] { return ssh_channel_open_session(channel_); }, SSH_AGAIN) != SSH_OK)
        Lost("The server refused an SSH channel");
    if (Retry([&] { return ssh_channel_request_subsystem(channel_, "sftp"); }, SSH_AGAIN) != SSH_OK)
        throw session::LoginError(
            "The server refused the SFTP subsystem: " + std::string(ssh_get_error(session_)), 0);
}

void SshLink::Login(const SshLogin& login) {
    // Only a broken exchange throws. A denial or a partial success gives false, and the login goes
    // on to the next method.
    const auto result = [&](int rc) {
        if (rc == SSH_AUTH_ERROR)
            Lost("The connection failed during the login");
        return rc == SSH_AUTH_SUCCESS;
    };
    std::vector<std::string> tried;
    std::string encrypted;        // a key file that needs its passphrase
    std::string wrongPassphrase;  // a key file the given passphrase did not open
    const char* agentSocket = std::getenv("SSH_AUTH_SOCK");
    const bool agent = agentSocket && *agentSocket;
    std::vector<std::string> files;
    if (!login.KeyFile.empty()) {
        files.push_back(login.KeyFile);
    } else {
        const std::string ssh = HomeDir() + "/.ssh/";
        // The error code overload treats a path that cannot be examined as absent instead of
        // throwing.
        for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"})
            if (std::error_code ec; std::filesystem::exists(ssh + name, ec))
                files.push_back(ssh + name);
    }
    // The methods the server takes come with its first refusal. With keys to offer, asking for
    // them first ("none") would cost a round trip of its own.
    const auto askMethods = [&] {
        if (result(Retry([&] { return ssh_userauth_none(session_, nullptr); }, SSH_AUTH_AGAIN)))
            return -1;
        return ssh_userauth_list(session_, nullptr);
    };
    // Public key is assumed without asking when there is an agent or a file to offer. Otherwise
    // askMethods overwrites it, and its -1 means the "none" request alone logged the user in.
    int methods = SSH_AUTH_METHOD_PUBLICKEY;
    if (!agent && files.empty() && (methods = askMethods()) < 0)
        return;

    if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
        if (agent) {
            tried.push_back("ssh-agent");
            if (result(
                    Retry([&] { return ssh_userauth_agent(session_, nullptr); }, SSH_AUTH_AGAIN)))
                return;
        }
        for (const std::string& file : files) {
            bool asked = false;
            ssh_key raw = nullptr;
            // The first try goes without a passphrase, so an unlocked key opens even when one was
            // given. Only a file that asked for it gets the second try.
            int rc = ssh_pki_import_privkey_file(file.c_str(), nullptr, NoPassphrase, &asked, &raw);
            if (rc != SSH_OK && asked && !login.Passphrase.empty()) {
                rc = ssh_pki_import_privkey_file(file.c_str(), login.Passphrase.c_str(), nullptr,
                                                 nullptr, &raw);
                if (rc != SSH_OK && wrongPassphrase.empty())
                    wrongPassphrase = file;
            }
            if (rc != SSH_OK) {
                if (asked) {
                    // The file already noted for a wrong passphrase is not named a second time as
                    // locked.
                    if (encrypted.empty() && wrongPassphrase != file)
                        encrypted = file;
                    continue;
                }
                // A file the user chose must be readable as a key, or the login stops here; a
                // default file that is no key is passed over. A locked file never gets this far,
                // so the password still has its turn.
                if (!login.KeyFile.empty())
                    throw session::LoginError(
                        "Cannot read the key file \"" + file + "\" as a private SSH key.", 0);
                continue;
            }
            const KeyPtr key(raw);
            tried.push_back("key \"" + file + "\"");
            if (result(Retry([&] { return ssh_userauth_publickey(session_, nullptr, key.get()); },
                             SSH_AUTH_AGAIN)))
                return;
        }
        methods = ssh_userauth_list(session_, nullptr);
        // No key was offered after all (none could be opened): nothing has told the methods.
        if (methods == 0 && (methods = askMethods()) < 0)
            return;
    }

    if (!login.Password.empty() && (methods & SSH_AUTH_METHOD_PASSWORD)) {
        tried.push_back("password");
        if (result(Retry(
                [&] { return ssh_userauth_password(session_, nullptr, login.Password.c_str()); },
                SSH_AUTH_AGAIN)))
            return;
        // Read again because the server's answer may have changed the list, as when it wants a
        // further method after a partial success.
        methods = ssh_userauth_list(session_, nullptr);
    }
    // Keyboard-interactive asking one password question is a password login by another name.
    if (!login.Password.empty() && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
        tried.push_back("keyboard-interactive");
        // The limit ends the exchange with a server that keeps asking. An answer set in one round
        // is sent by the call at the start of the next; a round with no prompts just goes on.
        for (int round = 0; round < 8; ++round) {
            const int rc = Retry([&] { return ssh_userauth_kbdint(session_, nullptr, nullptr); },
                                 SSH_AUTH_AGAIN);
            if (rc != SSH_AUTH_INFO) {
                if (result(rc))
                    return;
                break;
            }
            const int prompts = ssh_userauth_kbdint_getnprompts(session_);
            // One password cannot answer several questions, so nothing is sent for them.
            if (prompts > 1)
                break;
            if (prompts == 1 &&
                ssh_userauth_kbdint_setanswer(session_, 0, login.Password.c_str()) != 0)
                break;
        }
    }

    std::string text = "The server refused the login of \"" + login.User + "\"";
    if (tried.empty()) {
        text += ": no login method to try";
    } else {
        text += " (tried: ";
        // An agent and a password, both refused, read "(tried: ssh-agent, password)".
        for (size_t i = 0; i < tried.size(); ++i)
            text += (i ? ", " : "") + tried[i];
        text += ")";
    }
    text += ".";
    if (!wrongPassphrase.empty())
        text += " The passphrase does not open the key file \"" + wrongPassphrase + "\".";
    if (!encrypted.empty())
        text += " The key file \"" + encrypted +
                "\" is protected by a passphrase and no ssh-agent holds it: add it with "
                "ssh-add.";
    throw session::LoginError(text, 530);
}

std::string SshLink::Cipher() const {
    // The null check matters because a std::string cannot be built from a null pointer.
    const char* c = session_ ? ssh_get_cipher_out(session_) : nullptr;
    return c ? c : "";
}

size_t SshLink::Write(std::string_view data) {
    // At most 1048576 bytes go in per call, which also keeps the cast to 32 bits from cutting the
    // size. The caller must offer the rest again, going by the count returned.
    const int n = ssh_channel_write(channel_, data.data(),
                                    static_cast<uint32_t>(std::min<size_t>(data.size(), 1 << 20)));
    if (n == SSH_AGAIN)
        return 0;
    if (n < 0)
        Lost("The connection to the server was lost");
    return static_cast<size_t>(n);
}

size_t SshLink::Read(char* buf, size_t n) {
    const int r = ssh_channel_read_nonblocking(channel_, buf, static_cast<uint32_t>(n), 0);
    // SSH_EOF is itself negative, so it has to be tested before the general error below.
    if (r == SSH_EOF)
        throw session::Error("The server closed the SFTP channel.", 0, ECONNRESET);
    if (r < 0)
        Lost("The connection to the server was lost");
    // Zero bytes can mean "nothing yet" or "nothing ever again"; without this test a caller would
    // wait on a finished channel.
    if (r == 0 && (ssh_channel_is_closed(channel_) || ssh_channel_is_eof(channel_)))
        throw session::Error("The server closed the SFTP channel.", 0, ECONNRESET);
    return static_cast<size_t>(r);
}

}  // namespace platform
