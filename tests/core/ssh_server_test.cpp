// The sshd test server: the logins it offers, an upload that lands in its folder with its bytes,
// and the switch that makes it refuse posix-rename.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SshKeys.h"
#include "SshServer.h"
#include "platform/UniqueFd.h"

namespace {

using testsupport::SshServer;
namespace fs = std::filesystem;

// The disconnect sends a last message through the socket, so the descriptor must still be open
// when this runs. Freeing the session before disconnecting would leave nothing to send with.
struct SessionDeleter {
    void operator()(LIBSSH2_SESSION* s) const {
        libssh2_session_disconnect(s, "done");
        libssh2_session_free(s);
    }
};
// Shutdown and close both talk to the server over the session, so an SFTP object must go before
// its session, and a file handle before its SFTP object. Declaring them in the order session,
// SFTP, handle gives this.
struct SftpDeleter {
    void operator()(LIBSSH2_SFTP* s) const { libssh2_sftp_shutdown(s); }
};
struct HandleDeleter {
    void operator()(LIBSSH2_SFTP_HANDLE* h) const { libssh2_sftp_close_handle(h); }
};

// One blocking libssh2 session to the fixture, every call bounded by 10 s.
struct Client {
    // Members are destroyed in reverse order: the session says goodbye first, then the socket
    // closes. Swapping these two would close the socket under a live session.
    platform::UniqueFd sock;
    std::unique_ptr<LIBSSH2_SESSION, SessionDeleter> session;
    std::string fingerprint;

    // Ends after the handshake with no user logged in; each test authenticates for itself. When a
    // step throws, the members built so far still release the socket and the session.
    explicit Client(int port) {
        sock = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
        session.reset(libssh2_session_init());
        // In milliseconds, and set before the handshake so that a server which accepts but stays
        // silent cannot hang it.
        libssh2_session_set_timeout(session.get(), 10000);
        if (libssh2_session_handshake(session.get(), sock.get()) != 0)
            throw std::runtime_error("SSH handshake failed");
        // The hash is 32 raw bytes that may include zeros, so the string is built with an explicit
        // length. Without a hash the fingerprint stays empty.
        const auto* hash = reinterpret_cast<const unsigned char*>(
            libssh2_hostkey_hash(session.get(), LIBSSH2_HOSTKEY_HASH_SHA256));
        fingerprint =
            hash ? "SHA256:" + testsupport::Base64(
                                   std::string(reinterpret_cast<const char*>(hash), 32), false)
                 : "";
    }
};

enum class Login { Password, KeyFile, WrongPassword };

// One login attempt: accepted decides whether the test goes on to upload or expects a refusal, and
// name becomes the suffix of the test's name.
struct LoginCase {
    const char* name;
    Login login;
    bool accepted;
};

class SshLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(SshLogin, UploadLandsInRootWithItsBytes) {
    REQUIRE_SSHD();
    SshServer server;
    Client c(server.Port());
    // The key the client sees is the one the fixture names.
    EXPECT_EQ(c.fingerprint, server.HostKeyFingerprint());

    const std::string user = SshServer::User();
    // Starts as a failure, so a case expected to be accepted cannot pass without a login call
    // having returned 0.
    int rc = -1;
    switch (GetParam().login) {
        case Login::Password:
            rc = libssh2_userauth_password(c.session.get(), user.c_str(),
                                           SshServer::Password().c_str());
            break;
        case Login::WrongPassword:
            rc = libssh2_userauth_password(c.session.get(), user.c_str(), "not-the-password");
            break;
        case Login::KeyFile:
            // The null passphrase means that the private key file must be stored unencrypted.
            rc = libssh2_userauth_publickey_fromfile(c.session.get(), user.c_str(),
                                                     server.ClientPublicKeyFile().c_str(),
                                                     server.ClientKeyFile().c_str(), nullptr);
            break;
    }
    // A nonzero result alone could also come from a time-out or a lost connection; the log line
    // shows that sshd itself turned the password down.
    if (!GetParam().accepted) {
        EXPECT_NE(rc, 0);
        EXPECT_NE(server.Log().find("Failed password for " + user), std::string::npos)
            << server.Log();
        return;
    }
    ASSERT_EQ(rc, 0) << server.Log();

    std::unique_ptr<LIBSSH2_SFTP, SftpDeleter> sftp(libssh2_sftp_init(c.session.get()));
    ASSERT_TRUE(sftp) << server.Log();
    // 300 KiB of noise: more than one write request and one channel window's worth.
    std::string bytes(300 * 1024, '\0');
    // The fixed seed gives the same bytes on each run, and noise makes a lost, repeated or swapped
    // piece show up in the comparison.
    std::mt19937 rng(7);
    for (auto& b : bytes)
        b = static_cast<char>(rng());
    const std::string remote = server.RootInHome() + "/upload.bin";  // relative to the home
    {
        // The handle lives only in this block, so the remote file is closed before its bytes are
        // read back from disk.
        std::unique_ptr<LIBSSH2_SFTP_HANDLE, HandleDeleter> h(
            libssh2_sftp_open(sftp.get(), remote.c_str(),
                              LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644));
        ASSERT_TRUE(h) << libssh2_sftp_last_error(sftp.get());
        size_t sent = 0;
        // A write may take only part of what it is offered. If the first call takes 30000 of the
        // 307200 bytes, the next starts at offset 30000 with 277200 left. A return of 0 fails the
        // test instead of looping forever.
        while (sent < bytes.size()) {
            const ssize_t n = libssh2_sftp_write(h.get(), bytes.data() + sent, bytes.size() - sent);
            ASSERT_GT(n, 0);
            sent += static_cast<size_t>(n);
        }
    }
    const fs::path landed = server.Root() / "upload.bin";
    EXPECT_EQ(testsupport::ReadFile(landed), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(landed.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam(user.c_str())->pw_uid);  // written by the user's session
}

INSTANTIATE_TEST_SUITE_P(Logins, SshLogin,
                         ::testing::Values(LoginCase{"Password", Login::Password, true},
                                           LoginCase{"KeyFile", Login::KeyFile, true},
                                           LoginCase{"WrongPassword", Login::WrongPassword, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// SFTP packets by hand on a libssh2 channel, for the one request libssh2 has no call for.
struct RawSftp {
    // Borrowed: the caller keeps the channel alive and frees it.
    LIBSSH2_CHANNEL* channel;

    // Appends the number with its highest byte first, as SFTP wants: 300 becomes 00 00 01 2c.
    static void U32(std::string& b, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            b += static_cast<char>(v >> shift & 0xff);
    }
    static void Str(std::string& b, const std::string& s) {
        U32(b, static_cast<uint32_t>(s.size()));
        b += s;
    }
    // Reads at offset at and moves it 4 on, so calls in a row walk through a packet. The unsigned
    // cast matters: a byte such as ff would otherwise be sign-extended and overwrite the higher
    // bytes already gathered.
    static uint32_t GetU32(const std::string& b, size_t& at) {
        if (at + 4 > b.size())
            throw std::runtime_error("short SFTP packet");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | static_cast<unsigned char>(b[at++]);
        return v;
    }
    // The length is checked against what is left before copying; a length of 0 gives an empty
    // string and moves past the prefix only.
    static std::string GetStr(const std::string& b, size_t& at) {
        const uint32_t n = GetU32(b, at);
        if (at + n > b.size())
            throw std::runtime_error("short SFTP string");
        std::string s = b.substr(at, n);
        at += n;
        return s;
    }
    // The length prefix counts the type byte and the body but not itself: a 4-byte body gives a
    // length of 5 and 9 bytes sent.
    void Send(char type, const std::string& body) {
        std::string p;
        U32(p, static_cast<uint32_t>(body.size() + 1));
        p += type;
        p += body;
        for (size_t sent = 0; sent < p.size();) {
            const ssize_t n = libssh2_channel_write(channel, p.data() + sent, p.size() - sent);
            if (n <= 0)
                throw std::runtime_error("channel write failed");
            sent += static_cast<size_t>(n);
        }
    }
    // Replaces what out held. A read may return less than asked, hence the loop; end of stream
    // counts as a failure because it would cut a packet short.
    void ReadExactly(std::string& out, size_t n) {
        out.resize(n);
        for (size_t got = 0; got < n;) {
            const ssize_t r = libssh2_channel_read(channel, out.data() + got, n - got);
            if (r <= 0)
                throw std::runtime_error("channel read failed");
            got += static_cast<size_t>(r);
        }
    }
    // The next packet: its type, and its body after the type byte.
    char Receive(std::string& body) {
        std::string len;
        ReadExactly(len, 4);
        size_t at = 0;
        const uint32_t n = GetU32(len, at);
        // A length of 0 would leave no type byte to take, and the upper limit keeps a misread
        // length from causing a huge allocation.
        if (n == 0 || n > 256 * 1024)
            throw std::runtime_error("bad SFTP packet length");
        ReadExactly(body, n);
        const char type = body[0];
        body.erase(0, 1);
        return type;
    }
};

class SshPosixRename : public ::testing::TestWithParam<bool> {};

// Starts the sftp subsystem on a plain channel and does the INIT exchange by hand, so the version
// reply and the rename's status can be read directly.
TEST_P(SshPosixRename, OfferedAndDoneOnlyWhenAllowed) {
    REQUIRE_SSHD();
    const bool allowed = GetParam();
    SshServer server({.posixRename = allowed});
    testsupport::WriteFile(server.Root() / "a.txt", "renamed bytes");
    testsupport::WriteFile(server.Root() / "b.txt", "old bytes");  // replaced, as POSIX does
    Client c(server.Port());
    ASSERT_EQ(libssh2_userauth_password(c.session.get(), SshServer::User().c_str(),
                                        SshServer::Password().c_str()),
              0);
    // Declared after the client, so the channel is freed while its session still exists.
    std::unique_ptr<LIBSSH2_CHANNEL, decltype(&libssh2_channel_free)> ch(
        libssh2_channel_open_session(c.session.get()), libssh2_channel_free);
    ASSERT_TRUE(ch);
    ASSERT_EQ(libssh2_channel_subsystem(ch.get(), "sftp"), 0);
    RawSftp sftp{ch.get()};

    std::string body;
    RawSftp::U32(body, 3);
    // INIT and VERSION carry no request id: the body starts with the protocol version.
    sftp.Send(1 /* INIT */, body);
    ASSERT_EQ(sftp.Receive(body), 2 /* VERSION */);
    size_t at = 0;
    EXPECT_EQ(RawSftp::GetU32(body, at), 3u);
    bool offered = false;
    // The rest of the reply is pairs of name and value. The value is read only to step over it;
    // otherwise it would be taken for the next name.
    while (at < body.size()) {
        const std::string name = RawSftp::GetStr(body, at);
        RawSftp::GetStr(body, at);
        offered |= name == "posix-rename@openssh.com";
    }
    // OpenSSH leaves a refused request off its version reply too.
    EXPECT_EQ(offered, allowed);

    // Sent either way: a refusal must come as a status, not a broken session.
    std::string req;
    RawSftp::U32(req, 7);  // request id
    RawSftp::Str(req, "posix-rename@openssh.com");
    RawSftp::Str(req, server.RootInHome() + "/a.txt");
    RawSftp::Str(req, server.RootInHome() + "/b.txt");
    // 200 does not fit a signed char, but the byte sent is still c8. The reply types compared
    // here, 2 and 101, are below 128 and so compare correctly as char.
    sftp.Send(200 /* EXTENDED */, req);
    ASSERT_EQ(sftp.Receive(body), 101 /* STATUS */);
    // Receive has put a new packet into body, so reading starts over: first the echoed request id,
    // then the status code. The text behind them is not read.
    at = 0;
    EXPECT_EQ(RawSftp::GetU32(body, at), 7u);
    const uint32_t status = RawSftp::GetU32(body, at);
    if (allowed) {
        EXPECT_EQ(status, 0u /* OK */);
        EXPECT_FALSE(fs::exists(server.Root() / "a.txt"));
        EXPECT_EQ(testsupport::ReadFile(server.Root() / "b.txt"), "renamed bytes");
    } else {
        // A refusal must also leave both files as they were, so a rename that was done but
        // reported as refused fails here.
        EXPECT_EQ(status, 3u /* PERMISSION_DENIED */);
        EXPECT_EQ(testsupport::ReadFile(server.Root() / "a.txt"), "renamed bytes");
        EXPECT_EQ(testsupport::ReadFile(server.Root() / "b.txt"), "old bytes");
    }
}

// Bool() runs the test with false and with true, each against a server of its own.
INSTANTIATE_TEST_SUITE_P(Extension, SshPosixRename, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offered" : "Refused"; });

}  // namespace
