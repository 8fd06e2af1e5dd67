// The SFTP session against OpenSSH's sshd on loopback: logins, the host key check, stores
// byte for byte (whole, resumed, many in a row), folders, listings, times, renames, deletes,
// and a silent server under a stop and under the time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SshKeys.h"
#include "SshServer.h"
#include "TestSupport.h"
#include "engine/FTP_Failure.h"
#include "platform/sftp/Client.h"
#include "protocols/Protocols.h"

namespace fs = std::filesystem;
using Agent = testsupport::SshAgent;
using namespace std::chrono_literals;
using platform::SftpClient;
using testsupport::ReadFile;
using testsupport::SshServer;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The generator is seeded by the caller, so the same n and seed give the same bytes on each run,
// and a mismatch can be reproduced. Tests use a different seed for an older or partial copy than
// for the new file, so leftover bytes cannot pass for stored ones. With n of 0 the result is an
// empty string.
std::string Noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// EVP_EncodeBlock writes four characters for each group of up to three bytes, plus a closing NUL,
// so the buffer needs room for both. A 51-byte ed25519 blob gives 4 * ((51 + 2) / 3) + 1 = 69
// bytes of room and a return value of 68.
std::string Base64(const std::string& blob) {
    std::string out(4 * ((blob.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(blob.data()),
                                  static_cast<int>(blob.size()));
    // The returned length leaves out the NUL; keeping it in the string would make the comparison
    // with the known_hosts key fail.
    out.resize(static_cast<size_t>(n));
    return out;
}

// The key of the fixture's known_hosts line: "[127.0.0.1]:port ssh-ed25519 AAAA...".
std::string KnownKey(const SshServer& server) {
    std::istringstream line(server.KnownHostsLine());
    std::string host, type, key;
    // Extraction splits at white space, so host and type are read only to get past them to the
    // third field.
    line >> host >> type >> key;
    return key;
}

// The server's files belong to the test user; the test, as root, makes them for it.
void GiveToUser(const fs::path& p) {
    // A failed ASSERT returns from this helper alone: the failure is recorded, but the calling
    // test runs on. The passwd pointer is to static storage owned by the C library and is not
    // freed.
    const passwd* pw = ::getpwnam(SshServer::User().c_str());
    ASSERT_TRUE(pw);
    ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
}

// The processes of sshd's sessions on port: those holding an established connection whose
// local end is that port (the listener's socket is in LISTEN state).
std::vector<pid_t> SessionProcesses(int port) {
    // The work goes in two steps: collect the socket inodes of the matching connections from
    // /proc/net/tcp, then search each process's descriptors for a link to one of them. The kernel
    // shows such a link as "socket:[inode]", which is why the set holds that form.
    std::set<std::string> inodes;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // The first line of the table is the column header.
    std::getline(tcp, line);
    char want[8];
    // The kernel prints ports there as four upper-case hex digits, so port 2222 has to be looked
    // for as "08AE".
    std::snprintf(want, sizeof want, "%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        // The two queue sizes are joined by a colon, as are the timer's two values, so each pair
        // is read as one word and the inode is the tenth.
        f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        // State 01 is ESTABLISHED. On loopback the client's end is in the same table, but there
        // the port is on the remote side, so the test's own socket is not matched. The length
        // check keeps substr within the string.
        if (local.size() > 5 && local.substr(local.size() - 4) == want && state == "01")
            inodes.insert("socket:[" + inode + "]");
    }
    std::vector<pid_t> pids;
    DIR* d = ::opendir("/proc");
    if (!d)
        return pids;
    while (dirent* e = ::readdir(d)) {
        // atoi gives 0 for names such as "self" or "net", so only numbered entries, the processes,
        // pass the next check. This process is left out too, since stopping it would freeze the
        // test.
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == ::getpid())
            continue;
        // A process may end between the listing and this look at its descriptors. With the error
        // code the iterator then starts out at its end instead of throwing.
        std::error_code ec;
        for (const auto& fd :
             fs::directory_iterator("/proc/" + std::string(e->d_name) + "/fd", ec)) {
            // A link that cannot be read gives an empty path, which is not in the set, so a
            // descriptor closed meanwhile is passed over.
            std::error_code rec;
            if (inodes.count(fs::read_symlink(fd.path(), rec).string())) {
                pids.push_back(pid);
                // One match is enough; going on could list the same process twice.
                break;
            }
        }
    }
    ::closedir(d);
    return pids;
}

// Keeps the session processes stopped: a server that holds the connection and says nothing.
class Silence {
public:
    // The processes are looked up once, here, so the client must be connected before this object
    // is made; a session opened later is not stopped. SIGSTOP leaves the sockets open, so the
    // client sees neither a close nor a reset, just no answers.
    explicit Silence(int port) : pids_(SessionProcesses(port)) {
        for (pid_t p : pids_)
            ::kill(p, SIGSTOP);
    }
    // Without SIGCONT the sessions would stay frozen after the test. Tests declare this object
    // after the client, so it goes first and the server runs again by the time the client is
    // destroyed.
    ~Silence() {
        for (pid_t p : pids_)
            ::kill(p, SIGCONT);
    }
    // False means that no session was found and nothing is stopped; tests check it, as they would
    // otherwise be run against a server that still answers.
    bool Any() const { return !pids_.empty(); }

private:
    std::vector<pid_t> pids_;
};

class SftpSession : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SSHD();
        // No agent and no keys of the machine's own user: each test names its login.
        ::unsetenv("SSH_AUTH_SOCK");
        ::setenv("HOME", home_.Str().c_str(), 1);
        // The options come from a virtual method, called here and not in a constructor, so that a
        // derived fixture's override takes effect.
        server_ = std::make_unique<SshServer>(ServerOptions());
    }
    virtual testsupport::SshServerOptions ServerOptions() { return {}; }

    // The session is returned unconnected, so a test can still change the login, the callbacks or
    // the time-out before Connect. Without a password, a login that succeeds must have come from a
    // key.
    std::unique_ptr<SftpClient> Client(bool withPassword = true) {
        auto c = std::make_unique<SftpClient>();
        c->Host = server_->HostPort();
        c->UserName = SshServer::User();
        if (withPassword)
            c->Password = SshServer::Password();
        c->TimeoutSec = 20;
        const std::string known = KnownKey(*server_);
        // An empty string accepts the key and any other text refuses it. The expected key is
        // captured by value, but seenType_ is reached through this, so the client must not outlive
        // the fixture.
        c->Options.CheckHostKey = [this, known](const std::string& type, const std::string& blob) {
            seenType_ = type;
            return Base64(blob) == known ? std::string() : "an unknown host key";
        };
        return c;
    }
    std::unique_ptr<SftpClient> Connected() {
        auto c = Client();
        c->Connect();
        // From here on a bare name such as "f.bin" means the same file as server_->Root() /
        // "f.bin", which lets tests look at the server's copy directly on disk.
        c->ChangeDir(server_->RootInHome());
        return c;
    }
    // Local files live in a folder apart from the server's root, so the same name can stand for
    // both copies without one overwriting the other.
    fs::path Local(const std::string& name, const std::string& bytes) {
        const fs::path p = local_.Path() / name;
        WriteFile(p, bytes);
        return p;
    }

    // Puts the server's folder on a 1 MiB disk of its own, given to the test user; false, with
    // why, where no such disk can be had.
    bool SmallDiskAt(const fs::path& folder, std::string& why) {
        // The folder is the mount point and has to exist before the disk is put on it.
        fs::create_directory(folder);
        disk_ = std::make_unique<testsupport::SmallDisk>(folder, "1m");
        if (!disk_->Mounted()) {
            why = disk_->Why();
            return false;
        }
        // This comes after the mount: an earlier chown would change the covered folder and not the
        // root of the new disk, where the test user has to write.
        GiveToUser(folder);
        return true;
    }

    // Members are destroyed in reverse order: the small disk goes before the server whose folder
    // it lies in, and the temporary folders go last.
    TempDir home_, local_;
    std::unique_ptr<SshServer> server_;
    std::unique_ptr<testsupport::SmallDisk> disk_;
    // Set by the host key callback; a filled value shows that the check really ran.
    std::string seenType_;
};

// Under CI a disk that cannot be had fails the test; elsewhere it skips.
#define REQUIRE_SMALL_DISK(folder)                     \
    do {                                               \
        std::string why_;                              \
        if (!SmallDiskAt(folder, why_)) {              \
            if (testsupport::InCi())                   \
                FAIL() << "no small disk: " << why_;   \
            GTEST_SKIP() << "no small disk: " << why_; \
        }                                              \
    } while (0)

// The listing holds a descriptor of its own while it runs and counts it as well. That adds one to
// each result alike, so counts are only good for comparing with each other.
size_t OpenFds() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// Each argument is put in single quotes for the shell, so spaces are kept and an empty one, as
// after -N for no passphrase, still arrives as an argument. An argument must not contain a single
// quote itself.
void RunTool(const std::vector<std::string>& args) {
    std::string cmd;
    for (const auto& a : args)
        cmd += "'" + a + "' ";
    ASSERT_EQ(std::system((cmd + ">/dev/null 2>&1").c_str()), 0) << cmd;
}

enum class Login { Password, KeyFile, DefaultKey, RsaKey, Agent, WrongPassword, EncryptedKey };
struct LoginCase {
    const char* name;
    Login login;
    const char* refusal;  // a text of the refusal; null: logged in
};

class SftpLogin : public SftpSession, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(SftpLogin, LogsInWhereTheRightSecretIsGiven) {
    const Login login = GetParam().login;
    // Counted before the client exists, so that whatever the client opens shows up as a difference
    // later.
    const size_t fds = OpenFds();
    auto c = Client(login == Login::Password);
    // The server's authorized_keys lies beside the fixture's client key; cases with a key of their
    // own add it there.
    const fs::path keys = fs::path(server_->ClientKeyFile()).parent_path();
    std::unique_ptr<Agent> agent;
    switch (login) {
        case Login::Agent:  // the agent holds the key; no key file and no password
            agent = std::make_unique<Agent>(local_.Path());
            ASSERT_TRUE(agent->Running());
            RunTool(
                {"env", "SSH_AUTH_SOCK=" + agent->Socket(), "ssh-add", server_->ClientKeyFile()});
            ::setenv("SSH_AUTH_SOCK", agent->Socket().c_str(), 1);
            break;
        case Login::Password:
            break;
        case Login::KeyFile:
            c->Options.KeyFile = server_->ClientKeyFile();
            break;
        case Login::DefaultKey:  // found where OpenSSH looks for it
            // HOME was pointed at this temporary folder in SetUp, so the key is found without
            // KeyFile being set.
            fs::create_directories(home_.Path() / ".ssh");
            fs::copy_file(server_->ClientKeyFile(), home_.Path() / ".ssh/id_ed25519");
            break;
        case Login::RsaKey: {  // rsa-sha2 signatures: OpenSSH's defaults refuse ssh-rsa
            const std::string rsa = (local_.Path() / "id_rsa").string();
            RunTool({"ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-f", rsa});
            // Appending keeps the fixture's own key valid. The stream is a temporary, closed at
            // the end of the statement, so the line is on disk before Connect makes sshd read it.
            std::ofstream(keys / "authorized_keys", std::ios::app) << ReadFile(rsa + ".pub");
            c->Options.KeyFile = rsa;
            break;
        }
        case Login::WrongPassword:
            c->Password = "not-the-password";
            break;
        case Login::EncryptedKey: {
            const std::string enc = (local_.Path() / "id_enc").string();
            // The public half is authorized below, so the server would take this key; what ends
            // the login is the passphrase, which the client is never given.
            RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret-phrase", "-f", enc});
            std::ofstream(keys / "authorized_keys", std::ios::app) << ReadFile(enc + ".pub");
            c->Options.KeyFile = enc;
            break;
        }
    }
    if (GetParam().refusal) {
        try {
            c->Connect();
            FAIL() << "logged in";
        } catch (const session::LoginError& e) {
            // The session reports a refused login with FTP's code 530, as the other failures here
            // use 550 and 552.
            EXPECT_EQ(e.Code, 530);
            EXPECT_NE(std::string(e.what()).find(GetParam().refusal), std::string::npos)
                << e.what();
            // Error texts end up in front of users and in logs, so neither secret may appear in
            // them.
            EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos);
            EXPECT_EQ(std::string(e.what()).find("secret-phrase"), std::string::npos);
        }
        EXPECT_FALSE(c->Connected());
        EXPECT_EQ(OpenFds(), fds + 1);  // the socket went with the failure; the stop's event stays
        return;
    }
    c->Connect();
    ::unsetenv("SSH_AUTH_SOCK");
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(seenType_, "ssh-ed25519");
    // Relative paths start in the login folder.
    EXPECT_EQ(c->PrintDir(), fs::canonical(SshServer::Home()).string());
    EXPECT_FALSE(c->Cipher().empty());
    // Destroying the client has to close everything it opened; only then can the count be back at
    // its first value.
    c.reset();
    EXPECT_EQ(OpenFds(), fds);
}

INSTANTIATE_TEST_SUITE_P(
    Logins, SftpLogin,
    ::testing::Values(LoginCase{"Password", Login::Password, nullptr},
                      LoginCase{"KeyFile", Login::KeyFile, nullptr},
                      LoginCase{"DefaultKey", Login::DefaultKey, nullptr},
                      LoginCase{"RsaKey", Login::RsaKey, nullptr},
                      LoginCase{"WrongPassword", Login::WrongPassword, "refused the login"},
                      LoginCase{"EncryptedKey", Login::EncryptedKey, "passphrase"}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that takes passwords only by keyboard-interactive asks one "Password:" question:
// the password answers it, and a wrong one is a refused login.
class SftpKeyboardInteractive : public SftpSession {
protected:
    // SetUp calls this before it starts the server, so the option is in force from the first
    // login.
    testsupport::SshServerOptions ServerOptions() override {
        testsupport::SshServerOptions o;
        o.keyboardInteractive = true;
        return o;
    }
};

TEST_F(SftpKeyboardInteractive, ThePasswordAnswersTheOnePrompt) {
    auto c = Client();
    c->Connect();
    EXPECT_TRUE(c->Connected());
    c->ChangeDir(server_->RootInHome());
    c->Store(Local("k.bin", "by kbdint").string(), "k.bin");
    EXPECT_EQ(ReadFile(server_->Root() / "k.bin"), "by kbdint");
    // The stored file proves only that a login worked; the server's log tells which method it went
    // by.
    EXPECT_NE(server_->Log().find("keyboard-interactive"), std::string::npos) << server_->Log();

    auto wrong = Client();
    wrong->Password = "not-the-password";
    try {
        wrong->Connect();
        FAIL() << "logged in with a wrong password";
    } catch (const session::LoginError& e) {
        EXPECT_NE(std::string(e.what()).find("keyboard-interactive"), std::string::npos)
            << e.what();
        EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(wrong->Connected());
}

TEST_F(SftpSession, RefusedHostKeyEndsBeforeTheLogin) {
    auto c = Client();
    // This replaces the accepting check that Client() put in. The text returned here must come out
    // unchanged as the message of the HostKeyError.
    c->Options.CheckHostKey = [](const std::string&, const std::string&) {
        return std::string("The host key is not trusted.");
    };
    try {
        c->Connect();
        FAIL() << "connected with a refused host key";
    } catch (const session::HostKeyError& e) {
        EXPECT_STREQ(e.what(), "The host key is not trusted.");
    }
    EXPECT_FALSE(c->Connected());
    // sshd names the user once the login has begun; it closed before that.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return server_->Log().find("Connection closed by 127.0.0.1") != std::string::npos; },
        10s))
        << server_->Log();
    // These lines are looked for only after the closing line has been logged; earlier, their
    // absence could just mean that sshd had not written them yet.
    EXPECT_EQ(server_->Log().find("authenticating user"), std::string::npos) << server_->Log();
    EXPECT_EQ(server_->Log().find("Failed"), std::string::npos) << server_->Log();
}

TEST_F(SftpSession, RefusedConnectionIsALostConnection) {
    // The port is read before the server is destroyed. Nothing listens on it afterwards, so the
    // kernel refuses the connection at once and no time-out is involved.
    const int port = server_->Port();
    server_.reset();
    SftpClient c;
    c.Host = "127.0.0.1:" + std::to_string(port);
    try {
        c.Connect();
        FAIL();
    } catch (const session::Error& e) {
        EXPECT_EQ(e.Errno, ECONNREFUSED);
    }
}

class SftpStoreSize : public SftpSession, public ::testing::WithParamInterface<size_t> {};

TEST_P(SftpStoreSize, StoresTheBytesExactly) {
    const std::string bytes = Noise(GetParam(), 3);
    auto c = Connected();
    uint64_t reported = 0;
    // Each call brings the bytes sent since the last one, not a running total, so they are summed.
    // For the empty file the sum stays 0.
    c->OnBytesSent = [&](uint64_t n) { reported += n; };
    // Over an older copy: the store truncates.
    WriteFile(server_->Root() / "f.bin", Noise(GetParam() + 1000, 4));
    // The old copy was written by root; the session runs as the test user and could not open it
    // for writing without this.
    GiveToUser(server_->Root() / "f.bin");
    c->Store(Local("f.bin", bytes).string(), "f.bin");
    // Not EXPECT_EQ: its diff of two 20 MiB strings would not end.
    const std::string landed = ReadFile(server_->Root() / "f.bin");
    EXPECT_EQ(landed.size(), bytes.size());
    EXPECT_TRUE(landed == bytes) << "the server's copy differs";
    EXPECT_EQ(reported, bytes.size());
    EXPECT_EQ(c->Size("f.bin"), static_cast<int64_t>(bytes.size()));
}

// The sizes are an empty file, a single byte, 1 MiB with one byte over, so that a short last piece
// is left, and 20 MiB, which takes many writes.
INSTANTIATE_TEST_SUITE_P(Sizes, SftpStoreSize, ::testing::Values(0, 1, (1u << 20) + 1, 20u << 20));

TEST_F(SftpSession, StoreFromAnOffsetKeepsWhatTheServerHolds) {
    const std::string bytes = Noise(300 * 1024 + 7, 5);
    const fs::path remote = server_->Root() / "part.bin";
    // The server's first part differs from the local file: only the rest may be written.
    std::string held = Noise(100000, 6);
    WriteFile(remote, held);
    GiveToUser(remote);
    auto c = Connected();
    // Stays at -1 if the callback is never called, which the check below then shows.
    int64_t restarted = -1;
    c->OnRestart = [&](int64_t at) { restarted = at; };
    c->Store(Local("part.bin", bytes).string(), "part.bin", 100000);
    EXPECT_EQ(restarted, 100000);
    // The local file is 307207 bytes, so 207207 are sent. A store that began again at 0 would
    // replace the held bytes, which come from another seed, and one that ignored the offset in the
    // local file would append the wrong part.
    EXPECT_EQ(ReadFile(remote), held + bytes.substr(100000));
}

TEST_F(SftpSession, MakesFoldersPartByPartAndTakesExistingOnes) {
    auto c = Connected();
    const std::string top = c->PrintDir();
    for (const char* part : {"a", "b", "c"})
        c->MakeAndChangeDir(part);
    EXPECT_EQ(c->PrintDir(), top + "/a/b/c");
    EXPECT_TRUE(fs::is_directory(server_->Root() / "a/b/c"));
    c->ChangeDir("/");
    EXPECT_EQ(c->PrintDir(), "/");
    c->ChangeDir(top);
    c->MakeAndChangeDir("a");  // there already: entered all the same
    EXPECT_EQ(c->PrintDir(), top + "/a");
    try {
        // Unlike MakeAndChangeDir, MakeDir treats an existing folder as an error. The session is
        // in top/a here, where b was made above.
        c->MakeDir("b");
        FAIL() << "made an existing folder";
    } catch (const session::Error& e) {
        EXPECT_EQ(e.Code, 550);
    }
    try {
        c->ChangeDir("missing");
        FAIL();
    } catch (const session::Error& e) {
        EXPECT_EQ(e.Code, 550);
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
    // Both refusals were answers to a request, not trouble with the connection, so the session
    // stays usable.
    EXPECT_TRUE(c->Connected());
}

TEST_F(SftpSession, ListsNamesSizesAndUtcTimes) {
    WriteFile(server_->Root() / "five.txt", "12345");
    fs::create_directory(server_->Root() / "sub");
    // 2020-01-02 03:04:05 UTC
    const timespec times[2] = {{1577934245, 0}, {1577934245, 0}};
    // The time is set directly on the server's disk, so the listing is tested without relying on
    // SetModificationTime.
    ASSERT_EQ(::utimensat(AT_FDCWD, (server_->Root() / "five.txt").c_str(), times, 0), 0);
    auto c = Connected();
    const std::string listing = c->List("MLSD", "");
    EXPECT_NE(listing.find("type=file;size=5;modify=20200102030405; five.txt\r\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("type=dir;"), std::string::npos) << listing;
    // The name follows one space and ends with the line, so the pattern with both matches the
    // whole name and not just the end of a longer one.
    EXPECT_NE(listing.find(" sub\r\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" .\r\n"), std::string::npos) << listing;
}

TEST_F(SftpSession, SetTimeIsReadBack) {
    auto c = Connected();
    c->Store(Local("t.bin", "x").string(), "t.bin");
    c->SetModificationTime("t.bin", 1600000000);
    EXPECT_EQ(c->ModificationTime("t.bin"), 1600000000);
    // Reading back through the session alone would miss a mistake made the same way in both
    // directions; stat looks at the file itself.
    struct stat st {};
    ASSERT_EQ(::stat((server_->Root() / "t.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
}

TEST_F(SftpSession, DeleteRemovesAndAMissingFileIs550) {
    auto c = Connected();
    c->Store(Local("d.bin", "abc").string(), "d.bin");
    c->Delete("d.bin");
    EXPECT_FALSE(fs::exists(server_->Root() / "d.bin"));
    try {
        c->Delete("d.bin");
        FAIL();
    } catch (const session::Error& e) {
        EXPECT_EQ(e.Code, 550);
    }
}

TEST_F(SftpSession, ManySmallFilesBackToBackAllLand) {
    auto c = Connected();
    std::vector<std::string> bytes;
    for (unsigned i = 0; i < 300; ++i) {
        // The lengths run from 100 to 11163 bytes and each file has its own seed, so a file that
        // received another's content or a cut one cannot compare equal.
        bytes.push_back(Noise(100 + i * 37, i));
        const std::string name = "s" + std::to_string(i);
        c->Store(Local(name, bytes.back()).string(), name);
    }
    // The files are compared only after the last store, so damage that a later store did to an
    // earlier file is seen too.
    for (unsigned i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(ReadFile(server_->Root() / ("s" + std::to_string(i))), bytes[i]) << i;
    EXPECT_TRUE(c->ReusableNow());
}

// With ConfirmLater a store returns while its answers are still coming; whichever session
// drives the connection next settles it, and only then does the file count.
class SftpConfirmLater : public SftpSession, public ::testing::WithParamInterface<size_t> {};

TEST_P(SftpConfirmLater, TheNextRequestSettlesTheStoreOnWhicheverSession) {
    const std::string bytes = Noise(GetParam(), 11);
    auto c = Connected();
    c->ConfirmLater = true;
    uint64_t reported = 0;
    c->OnBytesSent = [&](uint64_t n) { reported += n; };
    c->Store(Local("late.bin", bytes).string(), "late.bin");
    // Null means that the store was already confirmed when it returned, which is allowed for any
    // size; the handle is given out once, so a second call gets null.
    const std::shared_ptr<session::StoreConfirmation> pending = c->TakeUnconfirmed();
    EXPECT_FALSE(c->TakeUnconfirmed()) << "taken twice";
    if (pending) {
        EXPECT_TRUE(c->Carries(*pending));
        // The connection moves on, as a parked one does, and its next user's request settles
        // the store behind it.
        ASSERT_TRUE(c->ReusableNow());
        auto next = c->NewLike();
        next->AdoptConnection(*c);
        EXPECT_FALSE(c->Carries(*pending));
        // The new session never saw the first store, yet it must read that store's answers before
        // its own, since they come first on the shared connection.
        next->Store(Local("after.bin", "after").string(), "after.bin");
        ASSERT_TRUE(pending->Settled()) << "the next store's answer came before the first's";
        EXPECT_FALSE(next->Carries(*pending));
        // The confirmation's result is the count that OnBytesSent had not reported yet, so the two
        // together make up the file's size, with nothing counted twice.
        reported += pending->Result();
        if (const auto second = next->TakeUnconfirmed()) {
            // With no further request to bring the answer in, Settle waits for it; the result is
            // then the 5 bytes of "after".
            next->Settle();
            EXPECT_TRUE(second->Settled());
            EXPECT_EQ(second->Result(), 5u);
        }
    }
    EXPECT_EQ(reported, bytes.size());
    const std::string landed = ReadFile(server_->Root() / "late.bin");
    EXPECT_EQ(landed.size(), bytes.size());
    EXPECT_TRUE(landed == bytes) << "the server's copy differs";
    EXPECT_EQ(ReadFile(server_->Root() / "after.bin"), "after");
}

INSTANTIATE_TEST_SUITE_P(Sizes, SftpConfirmLater,
                         ::testing::Values(0, 4096, (1u << 20) + 1, 9u << 20));

// A folder entered ahead costs no round trip of its own: the store's OPEN brings its check.
struct AheadCase {
    const char* name;
    const char* folder;  // under the test's root
    bool make;
    // When this is false the store throws FolderMissing and the session's folder is the one from
    // before EnterAhead.
    bool lands;  // false: FolderMissing, and the connection is back where it was
};

class SftpEnterAhead : public SftpSession, public ::testing::WithParamInterface<AheadCase> {};

TEST_P(SftpEnterAhead, TheStoreBringsTheFolderCheck) {
    const AheadCase& c = GetParam();
    fs::create_directory(server_->Root() / "there");
    GiveToUser(server_->Root() / "there");
    WriteFile(server_->Root() / "plain.txt", "a file");
    auto s = Connected();
    const std::string before = s->PrintDir();
    // EnterAhead succeeds even for a folder that does not exist: PrintDir already shows the new
    // path, and the truth comes out in Store.
    ASSERT_TRUE(s->EnterAhead(c.folder, c.make));
    EXPECT_EQ(s->PrintDir(), before + "/" + c.folder);
    const fs::path local = Local("a.bin", "ahead");
    try {
        s->Store(local.string(), "a.bin");
        EXPECT_TRUE(c.lands) << "stored into " << c.folder;
        EXPECT_EQ(ReadFile(server_->Root() / c.folder / "a.bin"), "ahead");
        EXPECT_EQ(s->PrintDir(), before + "/" + c.folder);
    } catch (const session::FolderMissing& e) {
        EXPECT_FALSE(c.lands) << e.what();
        EXPECT_EQ(e.Code, 550);
        EXPECT_NE(std::string(e.what()).find(c.folder), std::string::npos) << e.what();
        EXPECT_EQ(s->PrintDir(), before);
        // The failed check must leave no answer unread, or the store that follows in the same
        // folder would take it for its own.
        EXPECT_TRUE(s->ReusableNow());
        // The connection goes on where it was.
        s->Store(local.string(), "a.bin");
        EXPECT_EQ(ReadFile(server_->Root() / "a.bin"), "ahead");
    }
    EXPECT_TRUE(s->ReusableNow());
}

// Only the last part of a path is made: "new" works, but "no/such" fails with make set because
// "no" is not there. "plain.txt" exists and still fails, since a file cannot be entered. "there"
// lands with or without make.
INSTANTIATE_TEST_SUITE_P(Folders, SftpEnterAhead,
                         ::testing::Values(AheadCase{"Known", "there", false, true},
                                           AheadCase{"Missing", "gone", false, false},
                                           AheadCase{"MadeOnTheWay", "new", true, true},
                                           AheadCase{"MadeWhereThere", "there", true, true},
                                           AheadCase{"ParentMissing", "no/such", true, false},
                                           AheadCase{"AFile", "plain.txt", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SftpSession, AStoreStillWaitingFailsWhenItsConnectionCloses) {
    auto c = Connected();
    c->ConfirmLater = true;
    c->Store(Local("cut.bin", Noise(4096, 12)).string(), "cut.bin");
    const auto pending = c->TakeUnconfirmed();
    // The rest of the test needs a store that is still waiting, so an early confirmation ends it
    // here.
    ASSERT_TRUE(pending) << "a 4 KiB store was confirmed before it returned";
    c->Disconnect();
    ASSERT_TRUE(pending->Settled());
    try {
        // Disconnect settles the store as failed, and Result reports that by throwing. The failure
        // is classed as one of the connection, not of the file.
        pending->Result();
        FAIL() << "a store whose answer never came counted as stored";
    } catch (const session::Error& e) {
        EXPECT_NE(std::string(e.what()).find("closed before the server confirmed"),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(ClassifyFailure(e, false), TFailure::Connection) << e.what();
    }
}

TEST_F(SftpSession, ALateRefusalFailsTheStoreItBelongsTo) {
    const fs::path full = server_->Root() / "full";
    // The macro has to stand in the test body itself, because FAIL and GTEST_SKIP leave only the
    // function they are in.
    REQUIRE_SMALL_DISK(full);
    // The disk is full before the store: its OPEN works, its one WRITE is refused, and that
    // answer comes after the store has returned.
    {
        std::ofstream filler(full / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'f');
        // A 1 MiB disk holds at most 16 of these 64 KiB blocks. The flush hands each one to the
        // system, so that the full disk sets the stream's error state and ends the loop. The
        // block's end closes the file.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    auto c = Connected();
    c->ChangeDir("full");
    c->ConfirmLater = true;
    // The refusal can surface in two places, from Store itself or later from the confirmation,
    // depending on when the answer arrives. Both are held to the same code and class.
    const auto fullDisk = [](const session::Error& e) {
        EXPECT_EQ(e.Code, 552) << e.what();
        EXPECT_EQ(ClassifyFailure(e, false), TFailure::NoSpace) << e.what();
    };
    std::shared_ptr<session::StoreConfirmation> pending;
    try {
        c->Store(Local("refused.bin", Noise(4096, 13)).string(), "refused.bin");
        pending = c->TakeUnconfirmed();
    } catch (const session::Error& e) {
        fullDisk(e);  // the refusal came before the store returned
    }
    if (pending) {
        // The refusal is the first store's, not the second's (which is refused too).
        try {
            // This store is only here to drive the connection until the first one's answer is
            // read. Its own outcome does not matter, so an error from it is dropped.
            c->Store(Local("next.bin", "").string(), "next.bin");
            if (auto second = c->TakeUnconfirmed())
                c->Settle();
        } catch (const session::Error&) {
        }
        ASSERT_TRUE(pending->Settled());
        try {
            pending->Result();
            ADD_FAILURE() << "a refused store counted as stored";
        } catch (const session::Error& e) {
            fullDisk(e);
            // The error has to name the file it belongs to, although it was read while "next.bin"
            // was being stored.
            EXPECT_NE(std::string(e.what()).find("refused.bin"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(c->Connected());
    // With the space free again, the same connection must store normally, which shows that the
    // refusal left nothing behind on it.
    fs::remove(full / "filler");
    c->Store(Local("fits.bin", "fits").string(), "fits.bin");
    if (const auto last = c->TakeUnconfirmed()) {
        c->Settle();
        EXPECT_EQ(last->Result(), 4u);
    }
    EXPECT_EQ(ReadFile(full / "fits.bin"), "fits");
    EXPECT_TRUE(c->ReusableNow());
}

TEST_F(SftpSession, StopDuringABigStoreOfASilentServerEnds) {
    auto c = Connected();
    // The file is 64 MiB so that the store is still under way when the server is frozen.
    const std::string path = Local("big.bin", Noise(64u << 20, 9)).string();
    std::atomic<bool> sending{false}, done{false};
    c->OnBytesSent = [&](uint64_t) { sending = true; };
    // Written by the storing thread and read only after the join, so it needs no atomic of its
    // own.
    std::string error;
    std::thread t([&] {
        try {
            c->Store(path, "big.bin");
        } catch (const std::exception& e) {
            error = e.what();
        }
        done = true;
    });
    // Waiting for done as well ends the wait at once if the store fails before its first bytes are
    // reported.
    ASSERT_TRUE(testsupport::WaitFor([&] { return sending.load() || done.load(); }, 30s));
    Silence quiet(server_->Port());
    EXPECT_TRUE(quiet.Any());
    // Called from this thread while the other one is inside Store; the stop has to reach a wait
    // that no server answer will end.
    c->RequestStop();
    // The stop ends the wait within about half a second; the bound here only catches a hang.
    EXPECT_TRUE(testsupport::WaitFor([&] { return done.load(); }, 5s));
    t.join();
    EXPECT_NE(error.find("stopped"), std::string::npos) << error;
    EXPECT_FALSE(c->Connected());
}

TEST_F(SftpSession, FullDiskFailsTheStoreAndTheSessionGoesOn) {
    const fs::path full = server_->Root() / "full";
    REQUIRE_SMALL_DISK(full);
    auto c = Connected();
    c->ChangeDir("full");
    // Many writes are in flight when the first is refused: their replies must not be taken
    // for the next requests'.
    // OpenSSH's server says only "Failure": the disk's own figures make it a full server, the
    // failure that stops a run instead of costing every file its attempts.
    try {
        c->Store(Local("big.bin", Noise(8u << 20, 1)).string(), "big.bin");
        ADD_FAILURE() << "an 8 MiB file went onto a 1 MiB disk";
    } catch (const session::Error& e) {
        EXPECT_EQ(e.Code, 552) << e.what();
        EXPECT_TRUE(NoSpaceLeft(e)) << e.what();
        EXPECT_EQ(ClassifyFailure(e, false), TFailure::NoSpace) << e.what();
    }
    ASSERT_TRUE(c->Connected());
    // The part that did land still fills the disk; it has to go before the small file can fit.
    c->Delete("big.bin");
    c->Store(Local("small.bin", "fits").string(), "small.bin");
    EXPECT_EQ(ReadFile(full / "small.bin"), "fits");
    EXPECT_TRUE(c->ReusableNow());
}

TEST_F(SftpSession, ServerKilledDuringAStoreIsALostConnection) {
    auto c = Connected();
    const std::string path = Local("big.bin", Noise(64u << 20, 8)).string();
    std::atomic<bool> sending{false};
    c->OnBytesSent = [&](uint64_t) {
        // The callback runs many times, but exchange returns false only on the first, so the
        // server is stopped once, and in the middle of the transfer.
        if (!sending.exchange(true))
            server_->Stop();
    };
    try {
        c->Store(path, "big.bin");
        FAIL() << "the store outlived its server";
    } catch (const session::Error& e) {
        EXPECT_EQ(e.Errno, ECONNRESET) << e.what();
    }
    EXPECT_TRUE(sending);
    EXPECT_FALSE(c->Connected());
}

TEST_F(SftpSession, TimeoutBoundsASilentServer) {
    auto c = Connected();
    // Changed after the login, which ran with the 20 seconds from Client(), so the new limit has
    // to apply to a connection that is already open.
    c->TimeoutSec = 1;
    Silence quiet(server_->Port());
    ASSERT_TRUE(quiet.Any());
    try {
        // The system's socket buffers take some bytes even from a stopped server; 8 MiB is meant
        // to exceed them, so that the store has to wait.
        c->Store(Local("q.bin", Noise(8u << 20, 2)).string(), "q.bin");
        FAIL() << "a silent server took the store";
    } catch (const session::Error& e) {
        EXPECT_EQ(e.Errno, ETIMEDOUT) << e.what();
    }
    EXPECT_FALSE(c->Connected());
}

TEST_F(SftpSession, AParkedConnectionMovesToANewSession) {
    auto c = Connected();
    ASSERT_TRUE(c->ReusableNow());
    auto next = c->NewLike();
    next->AdoptConnection(*c);
    // The connection is moved, not shared: the old session is left without one.
    EXPECT_FALSE(c->Connected());
    next->Store(Local("m.bin", "moved").string(), "m.bin");
    EXPECT_EQ(ReadFile(server_->Root() / "m.bin"), "moved");
    SftpClient other;
    // An FTP session has no SFTP connection to hand over, so adopting from it is refused with
    // invalid_argument.
    EXPECT_THROW(other.AdoptConnection(*protocols::NewSession(session::Protocol::Ftp)),
                 std::invalid_argument);
}

TEST_F(SftpSession, NewSessionMakesSftpOnPort22) {
    const auto s = protocols::NewSession(session::Protocol::Sftp);
    EXPECT_EQ(s->DefaultPort(), 22);
    EXPECT_NE(dynamic_cast<SftpClient*>(s.get()), nullptr);
}

// The name becomes the end of the test's name; the two flags go into the server's options before
// it starts.
struct RenameCase {
    const char* name;
    bool posixRename;  // offered
    bool refused;      // offered, and every request refused
};

class SftpRename : public SftpSession, public ::testing::WithParamInterface<RenameCase> {
protected:
    testsupport::SshServerOptions ServerOptions() override {
        testsupport::SshServerOptions o;
        o.posixRename = GetParam().posixRename;
        o.posixRenameRefused = GetParam().refused;
        return o;
    }
};

TEST_P(SftpRename, RenamesAndReplacesOnlyWithPosixRename) {
    auto c = Connected();
    // After the login this reflects what the server offers, so it is true even in the case where
    // each request will be refused.
    EXPECT_EQ(c->PosixRename(), GetParam().posixRename);
    if (GetParam().refused) {
        // Offered but refused: the plain rename does it, and is used from then on.
        c->Store(Local("r", "renamed").string(), "r.tmp");
        c->Rename("r.tmp", "r");
        EXPECT_EQ(ReadFile(server_->Root() / "r"), "renamed");
        // The first refusal switches the session to the plain rename, so the rest of this case
        // goes through the second branch below, like a server that never offered the extension.
        EXPECT_FALSE(c->PosixRename());
    }
    c->Store(Local("a", "new").string(), "a.tmp");
    // The local name differs from the remote one here: "old" becomes the server's "a", the target
    // that the rename has to deal with.
    c->Store(Local("b", "old").string(), "a");
    c->RenameFrom("a.tmp");
    if (GetParam().posixRename && !GetParam().refused) {
        c->RenameTo("a");
        EXPECT_EQ(ReadFile(server_->Root() / "a"), "new");
    } else {
        // The plain rename keeps an existing target: the caller deletes it first.
        EXPECT_THROW(c->RenameTo("a"), session::Error);
        EXPECT_EQ(ReadFile(server_->Root() / "a"), "old");
        c->Delete("a");
        // Rename does both steps in one call. The RenameFrom given earlier was used up by the
        // failed RenameTo, or is at least not relied on.
        c->Rename("a.tmp", "a");
        EXPECT_EQ(ReadFile(server_->Root() / "a"), "new");
    }
    EXPECT_FALSE(fs::exists(server_->Root() / "a.tmp"));
    try {
        // A missing source is reported by RenameFrom already, before any target is named.
        c->RenameFrom("missing");
        FAIL();
    } catch (const session::Error& e) {
        EXPECT_EQ(e.Code, 550);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpRename,
                         ::testing::Values(RenameCase{"PosixRename", true, false},
                                           RenameCase{"PlainRename", false, false},
                                           RenameCase{"PosixRenameRefused", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
