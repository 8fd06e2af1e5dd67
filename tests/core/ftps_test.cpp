// FTP over TLS against real servers: vsftpd (session reuse and close_notify required) and
// pyftpdlib's TLS handler for faults.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "TlsServers.h"
#include "engine/FTP_ConnPool.h"
#include "engine/FTP_Thread.h"
#include "engine/HvFTPQue.h"
#include "platform/ftp/Client.h"
#include "platform/MainThread.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FtpCertError;
using platform::FtpClient;
using platform::FtpError;
using platform::FtpSecurity;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestCerts;
using testsupport::TlsPyServer;
using testsupport::TlsPyServerOptions;
using testsupport::VsftpdOptions;
using testsupport::VsftpdServer;
using testsupport::WaitFor;
using testsupport::WriteFile;

namespace {

// Runs the FTP client, its connection pool and the threaded upload queue over TLS against live
// local servers, and checks both what the client reports and what the server logged or stored.
// Most tests start a server, fill in a client, settle the server's certificate by its fingerprint,
// connect, and then store, rename or provoke a fault. Host, login, security and trust must be set
// before Connect, because the TLS handshake and the login happen there. The Combinations and Trust
// suites build a file tree and a set of certificates once and share them between their cases. This
// helper does the client set-up for the vsftpd tests.
void Anonymous(FtpClient& c, const std::string& host, FtpSecurity security,
               const std::string& certFile) {
    c.Host = host;
    c.UserName = "anonymous";
    c.Password = "skyhaul@example.org";
    c.Security = security;
    // Accepting the fingerprint beforehand settles the certificate without a question to the user.
    // It has to belong to the server that Host names, so callers pass that server's own
    // certificate file.
    c.AcceptedFingerprint = testsupport::TestCerts::Fingerprint(certFile);
    c.TimeoutSec = 30;
}

TEST(VsftpdTls, ExplicitPassiveStoresSeveralFilesOverOneConnection) {
    REQUIRE_VSFTPD();
    VsftpdServer server;
    TempDir local;
    FtpClient c;
    Anonymous(c, server.HostPort(), FtpSecurity::Explicit, server.Cert().Cert);
    c.Passive = true;
    c.Connect();
    c.ChangeDir("upload");
    // The sizes are 1, 1001, 2001, 3001 and 4001 bytes, so no file is empty and a mix-up between
    // two of them shows in the comparison below.
    for (int i = 0; i < 5; ++i) {
        const std::string name = "f" + std::to_string(i);
        WriteFile(local.Path() / name, std::string(1000 * i + 1, 'x'));
        ASSERT_NO_THROW(c.Store((local.Path() / name).string(), name)) << server.Log();
    }
    // Each Store opens one data connection and ChangeDir opens none, hence 5. The second count
    // must equal the first: a single full handshake among them would leave it at 4.
    EXPECT_EQ(c.TlsDataConnections(), 5);
    EXPECT_EQ(c.TlsResumedDataConnections(), 5);
    c.Disconnect();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ReadFile(server.UploadDir() / ("f" + std::to_string(i))),
                  std::string(1000 * i + 1, 'x'));
}

// vsftpd requires every data connection to resume the control connection's session; under
// TLS 1.3 its tickets come after the handshake and each is good for one resumption only. One
// connection carries 600 stores, so the 500th data connection really happens.
class ManyStores : public testing::TestWithParam<bool> {};

TEST_P(ManyStores, SixHundredFilesOverOneConnection) {
    REQUIRE_VSFTPD();
    VsftpdServer server;
    TempDir local;
    FtpClient c;
    Anonymous(c, server.HostPort(), FtpSecurity::Explicit, server.Cert().Cert);
    // The parameter is the passive flag: true runs the stores in passive mode, false in active
    // mode.
    c.Passive = GetParam();
    c.Connect();
    c.ChangeDir("upload");
    const int kFiles = 600;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "n" + std::to_string(i);
        // The file's own name followed by 0 to 96 dots: file 100 holds "n100" and three dots,
        // since 100 % 97 is 3. Starting with the name makes every content unique, so files stored
        // under each other's names are noticed.
        WriteFile(local.Path() / name, name + std::string(static_cast<size_t>(i % 97), '.'));
        // ASSERT ends the test at the first store that fails, so one broken connection does not
        // produce hundreds of follow-on errors. The log is cut to its first 4000 characters to
        // keep the message readable.
        ASSERT_NO_THROW(c.Store((local.Path() / name).string(), name))
            << "file " << i << "\n"
            << server.Log().substr(0, 4000);
    }
    EXPECT_EQ(c.TlsDataConnections(), kFiles);
    EXPECT_EQ(c.TlsResumedDataConnections(), kFiles);
    c.Disconnect();
    // The contents are rebuilt by the same formula as in the store loop; the two expressions must
    // be changed together.
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "n" + std::to_string(i);
        ASSERT_EQ(ReadFile(server.UploadDir() / name),
                  name + std::string(static_cast<size_t>(i % 97), '.'));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ManyStores, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

// The whole engine over TLS: every combination vsftpd supports, a tree of 300 small files in
// nested folders plus one of 100 MB, byte for byte on the server.
struct Combo {
    FtpSecurity security;
    bool passive;
    // Whether the queue may park a connection after a file and use it for a later one; it decides
    // which login count the test expects.
    bool reuse;
    // True limits the server to TLS 1.2. False leaves both versions on offer, and the test then
    // expects 1.3.
    bool tls12;
};

// Builds the test name suffix: {Implicit, true, false, true} gives "ImplicitPassiveNoReuseTls12".
// Each field adds its own part, so two different combinations cannot share a name, which
// GoogleTest would reject.
std::string ComboName(const Combo& c) {
    return std::string(c.security == FtpSecurity::Explicit ? "Explicit" : "Implicit") +
           (c.passive ? "Passive" : "Active") + (c.reuse ? "Reuse" : "NoReuse") +
           (c.tls12 ? "Tls12" : "Tls13");
}

// Receives the queue's results. The members have no lock, so they rely on the callbacks arriving
// on the thread that pumps the event loop and reads them afterwards.
struct Owner : IOrderOwner {
    std::vector<std::string> errors;
    int done = 0;
    void OrderDone(TFTP_Order& order) override {
        // Counts every finished order, with or without an error text; an order that ended with an
        // error raises both done and errors.
        ++done;
        if (!order.ErrorText.empty())
            errors.push_back(order.ErrorText);
    }
    // An order given up is recorded as an error only and leaves done unchanged, so it also shows
    // as a missing file in the final count.
    void OrderGaveUp(TFTP_Order& order) override { errors.push_back(order.ErrorText); }
};

class Combinations : public testing::TestWithParam<Combo> {
protected:
    // Runs once for the whole suite, so the 16 combinations share one tree and the 100 MB file is
    // written to the local folder only once. The tests must therefore treat the tree as read-only.
    static void SetUpTestSuite() {
        tree = std::make_unique<TempDir>();
        // The fixed seed gives the same sizes and bytes on every run, so a failing file can be
        // reproduced.
        std::mt19937 rng(7);
        for (int i = 0; i < 300; ++i) {
            // Both indexes come from the same i, so the folders repeat every 12 files: 13 gives
            // d1/s1, and 25 gives d1/s1 again. The 300 files fall into 12 folders of 25 each.
            const std::string dir = "d" + std::to_string(i % 6) + "/s" + std::to_string(i % 4);
            // Sizes run from 0 to 8999 bytes, so an empty file is possible and has to arrive as
            // well.
            std::string content(static_cast<size_t>(rng() % 9000), '\0');
            for (auto& ch : content)
                ch = static_cast<char>(rng());
            WriteFile(tree->Path() / dir / ("f" + std::to_string(i)), content);
            files.push_back(dir + "/f" + std::to_string(i));
        }
        std::string big(100u << 20, '\0');
        // One random byte in each block of 4096, 25600 in all, is enough to expose a lost or
        // shifted block without generating 100 MB of random data.
        for (size_t i = 0; i < big.size(); i += 4096)
            big[i] = static_cast<char>(rng());
        WriteFile(tree->Path() / "big.bin", big);
        files.push_back("big.bin");
    }
    // The static members outlive the suite. Without the clear, a repeated run in the same process
    // would append the same names a second time and the expected counts would no longer fit.
    static void TearDownTestSuite() {
        tree.reset();
        files.clear();
    }
    static std::unique_ptr<TempDir> tree;
    static std::vector<std::string> files;
    // Serves both as the queue's thread limit and in the bound on logins, so changing it keeps the
    // two in step.
    static constexpr int kThreads = 4;
};
std::unique_ptr<TempDir> Combinations::tree;
std::vector<std::string> Combinations::files;

TEST_P(Combinations, TreeArrivesWhole) {
    REQUIRE_VSFTPD();
    const Combo& combo = GetParam();
    VsftpdOptions options;
    options.implicitTls = combo.security == FtpSecurity::Implicit;
    options.tls12Only = combo.tls12;
    VsftpdServer server(options);
    const std::string fingerprint = TestCerts::Fingerprint(server.Cert().Cert);

    // The version the server settles on when we offer both.
    {
        // This probe connection logs in once itself. That login is in the same server log and is
        // the 1 in both login counts at the end of the test.
        FtpClient c;
        Anonymous(c, server.HostPort(), combo.security, server.Cert().Cert);
        ASSERT_NO_THROW(c.Connect()) << server.Log();
        EXPECT_EQ(c.TlsVersion(), combo.tls12 ? "TLSv1.2" : "TLSv1.3");
    }

    // The loop and the owner are declared before the queue, which refers to both, so they are
    // still alive when the queue is destroyed, even if the test leaves early.
    platform::EventLoop loop;
    Owner owner;
    auto queue = std::make_unique<TFTP_Queue>(&owner, loop);
    queue->MaxThreads = kThreads;
    queue->MaxAttempts = 0;
    queue->Passive = combo.passive;
    queue->ReuseConnections = combo.reuse;
    queue->TimeoutSec = 60;
    queue->Security = combo.security;
    queue->AcceptedFingerprint = fingerprint;
    for (const auto& f : files) {
        const fs::path p = tree->Path() / f;
        auto o = std::make_unique<TFTP_Order>();
        o->Host = server.HostPort();
        // Both folders are given with a trailing slash, and the file name is passed separately.
        o->LocalDir = p.parent_path().string() + "/";
        o->FileName = p.filename().string();
        // "d1/s1/f13" gives "upload/d1/s1/". For big.bin the parent path is empty and the result
        // is "upload//", which must still lead to the upload folder, where the file is compared
        // below.
        o->RemoteDir = "upload/" + fs::path(f).parent_path().string() + "/";
        o->SetState(osUpload);
        queue->AddOrder(o, false);
    }
    // Each poll first runs the events that are pending and then lets the queue hand out more
    // orders. DispatchOrders returning false is taken as the end of all work; ended stays false if
    // that does not happen within 280 seconds.
    const bool ended = WaitFor(
        [&] {
            loop.ProcessPending();
            return !queue->DispatchOrders();
        },
        280s);
    // The queue goes first, then the loop is pumped until no worker is left. Both steps come
    // before the assertions, because a failed ASSERT returns at once and would destroy the loop
    // and the owner while workers might still be running.
    queue.reset();
    WaitFor(
        [&] {
            loop.ProcessPending();
            return TFTransfer_Thread::LiveWorkers() == 0;
        },
        60s);
    ASSERT_TRUE(ended);
    // The message is only evaluated when the assertion fails, so front() is not called on an empty
    // vector.
    ASSERT_TRUE(owner.errors.empty()) << owner.errors.front() << "\n"
                                      << server.Log().substr(0, 3000);
    // 301 orders: the 300 small files and big.bin.
    EXPECT_EQ(owner.done, static_cast<int>(files.size()));
    // Compares with == inside ASSERT_TRUE on purpose: ASSERT_EQ would print both contents on a
    // mismatch, up to 100 MB each. The file name is enough to go on.
    for (const auto& f : files)
        ASSERT_TRUE(ReadFile(server.UploadDir() / f) == ReadFile(tree->Path() / f)) << f;
    // With reuse, parked TLS connections really carry the next files (a late session ticket
    // must not make a connection look busy).
    const std::string log = server.Log();
    int logins = 0;
    // Moving one character past each hit lets the search find the next one; without ++at it would
    // find the same login for ever.
    for (size_t at = 0; (at = log.find("OK LOGIN", at)) != std::string::npos; ++at)
        ++logins;
    // With 4 threads the bound is 1 + 8 = 9 logins for 301 files, which leaves room for some
    // reconnecting but not for a login per file. Without reuse the count is exact: 1 + 301 = 302.
    if (combo.reuse)
        EXPECT_LE(logins, 1 + 2 * kThreads);
    else
        EXPECT_EQ(logins, 1 + static_cast<int>(files.size()));
}

// Two choices in each of four fields make 16 combinations. The last field changes fastest: the
// list starts with explicit, active, no reuse, TLS 1.3, followed by the same with TLS 1.2.
std::vector<Combo> AllCombos() {
    std::vector<Combo> out;
    for (const auto sec : {FtpSecurity::Explicit, FtpSecurity::Implicit})
        for (const bool passive : {false, true})
            for (const bool reuse : {false, true})
                for (const bool tls12 : {false, true})
                    out.push_back({sec, passive, reuse, tls12});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Vsftpd, Combinations, testing::ValuesIn(AllCombos()),
                         [](const auto& info) { return ComboName(info.param); });

// A stop during a store over TLS (no ABOR can be written into the protected stream from another
// thread) still ends it within about a second.
TEST(VsftpdTls, StopDuringStoreEndsItWithinASecond) {
    REQUIRE_VSFTPD();
    VsftpdOptions options;
    // At 200 KB a second the 20 MB file would need about 102 seconds, so the store is still under
    // way when the stop comes after 700 ms.
    options.maxRate = 200 * 1024;
    VsftpdServer server(options);
    TempDir local;
    WriteFile(local.Path() / "big", std::string(20u << 20, 'b'));
    FtpClient c;
    Anonymous(c, server.HostPort(), FtpSecurity::Explicit, server.Cert().Cert);
    c.Passive = true;
    c.Connect();
    c.ChangeDir("upload");
    // Written by the stopper thread and read by the test thread, hence atomic.
    std::atomic<int64_t> stoppedAt{0};
    std::thread stopper([&] {
        std::this_thread::sleep_for(700ms);
        // The time is taken before Abort, so whatever Abort itself needs counts towards the limit.
        stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        c.Abort();
    });
    std::string error;
    try {
        c.Store((local.Path() / "big").string(), "big");
    } catch (const FtpError& e) {
        error = e.what();
    }
    // Taken before the join, so waiting for the stopper thread is not measured as part of the
    // store.
    const int64_t endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    // The join has to come before the checks: it guarantees that stoppedAt is set, and a thread
    // destroyed while still joinable would end the whole program.
    stopper.join();
    // A store that ran to its end leaves the text empty, so this shows that the stop surfaced as
    // an FtpError.
    EXPECT_FALSE(error.empty());
    EXPECT_LT(std::chrono::nanoseconds(endedAt - stoppedAt.load()), 1500ms) << error;
}

// A parked connection serves only workers that would have made the same kind of connection.
TEST(PoolKey, SecurityAndTrustArePartOfIt) {
    // Neither client connects. The key is worked out from the settings alone, so a worker can look
    // for a parked connection before it opens one.
    FtpClient a, b;
    a.Host = b.Host = "ftp.example.org";
    a.UserName = b.UserName = "u";
    EXPECT_EQ(TFTP_ConnectionPool::Key(a), TFTP_ConnectionPool::Key(b));
    b.Security = FtpSecurity::Explicit;
    EXPECT_NE(TFTP_ConnectionPool::Key(a), TFTP_ConnectionPool::Key(b));
    // Now one is implicit and the other explicit: two kinds of TLS must differ from each other,
    // not just from plain FTP.
    a.Security = FtpSecurity::Implicit;
    EXPECT_NE(TFTP_ConnectionPool::Key(a), TFTP_ConnectionPool::Key(b));
    // Implicit TLS without a port means port 990.
    b.Security = FtpSecurity::Implicit;
    b.Host = "ftp.example.org:990";
    EXPECT_EQ(TFTP_ConnectionPool::Key(a), TFTP_ConnectionPool::Key(b));
    // The clients differ only in the certificate they accept. If the key ignored that, a
    // connection accepted under one setting would serve a worker with another.
    b.AcceptedFingerprint = "AB";
    EXPECT_NE(TFTP_ConnectionPool::Key(a), TFTP_ConnectionPool::Key(b));
}

TEST(VsftpdTls, ParkedConnectionKeepsItsTls) {
    REQUIRE_VSFTPD();
    VsftpdServer server;
    TempDir local;
    WriteFile(local.Path() / "a", "first");
    WriteFile(local.Path() / "b", "second");
    auto c = std::make_unique<FtpClient>();
    Anonymous(*c, server.HostPort(), FtpSecurity::Explicit, server.Cert().Cert);
    c->Passive = true;
    c->Connect();
    // An absolute path, because the same string is given to Park and Take as the folder the
    // connection stands in.
    c->ChangeDir("/upload");
    c->Store((local.Path() / "a").string(), "a");
    TFTP_ConnectionPool pool;
    pool.SetCapacity(1);
    // Stands for a worker's stop flag; it stays false, so no stop interferes with the parking.
    const std::atomic<bool> notStopped{false};
    // The key is taken while the client still holds its settings and connection, and the same
    // value is used for Park and Take.
    const std::string key = TFTP_ConnectionPool::Key(*c);
    ASSERT_TRUE(pool.Park(key, *c, "/", "/upload", notStopped));
    auto taken = pool.Take(key, "/upload");
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->Client->Security, FtpSecurity::Explicit);
    EXPECT_EQ(taken->Client->TlsVersion(), "TLSv1.3");
    // Its data connection still resumes the session the first connection holds.
    ASSERT_NO_THROW(taken->Client->Store((local.Path() / "b").string(), "b")) << server.Log();
    // Counts the store of "b" alone. The store of "a" was made through the first client object and
    // does not appear here, so the figure is 1 and not 2.
    EXPECT_EQ(taken->Client->TlsResumedDataConnections(), 1);
    EXPECT_EQ(ReadFile(server.UploadDir() / "b"), "second");
}

TEST(VsftpdTls, RenameOverTls) {
    REQUIRE_VSFTPD();
    VsftpdServer server;
    TempDir local;
    WriteFile(local.Path() / "a.txt", "renamed");
    FtpClient c;
    Anonymous(c, server.HostPort(), FtpSecurity::Explicit, server.Cert().Cert);
    c.Connect();
    c.ChangeDir("upload");
    c.Store((local.Path() / "a.txt").string(), "a.txt");
    // Full paths are used although the connection already stands in upload, so the rename does not
    // depend on the current folder.
    c.Rename("/upload/a.txt", "/upload/b.txt");
    c.Disconnect();
    // The old name must be gone and the new one must hold the content; a copy, or an empty new
    // file, would fail one of the two checks.
    EXPECT_FALSE(fs::exists(server.UploadDir() / "a.txt"));
    EXPECT_EQ(ReadFile(server.UploadDir() / "b.txt"), "renamed");
}

// Trust: the authorities (a test authority handed to OpenSSL through SSL_CERT_FILE) and the
// host name first, then a stored fingerprint, then the caller's question.
struct TrustCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    std::string name;
    // Chooses how the certificate is issued. Any value other than the first two ends up as
    // self-signed.
    std::string cert;        // "ca-ip", "ca-other-name", "self-signed"
    // Says what goes into CertFingerprint. Empty leaves it unset, so the authorities and the host
    // name decide.
    std::string stored;      // "", "match", "match-plain-lower", "other"
    bool connects;           // Connect succeeds
    // This text and the next may contain {fp}, which the test replaces with the real fingerprint,
    // unknown until the certificate has been issued.
    std::string errorStart;  // else: the error begins with this
    std::string errorHolds;  // and holds this
};

class Trust : public testing::TestWithParam<TrustCase> {
protected:
    static void SetUpTestSuite() {
        // The authority must exist before the variable can name its file, and the variable must be
        // set before the first client verifies a certificate.
        certs = std::make_unique<TestCerts>();
        ::setenv("SSL_CERT_FILE", certs->CaFile().c_str(), 1);
    }
    // Removing the variable keeps the test authority out of suites that run later in the same
    // process. It goes before the certificates, so it never names a file that is already gone.
    static void TearDownTestSuite() {
        ::unsetenv("SSL_CERT_FILE");
        certs.reset();
    }
    static std::unique_ptr<TestCerts> certs;
};
std::unique_ptr<TestCerts> Trust::certs;

// Drops the colons and lowers the letters, so "AB:CD" becomes "abcd" and a full fingerprint
// shrinks from 95 to 64 characters. The cast to unsigned char is needed because tolower is
// undefined for negative values.
std::string Plain(std::string fp) {
    std::string out;
    for (const char ch : fp)
        if (ch != ':')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

TEST_P(Trust, Outcome) {
    const TrustCase& tc = GetParam();
    TestCerts::Pair pair;
    // The client connects to 127.0.0.1. The first certificate fits that address and the authority,
    // the second has the authority but names another host, and the third fits the address but is
    // signed by itself. Each refusal therefore has one cause.
    if (tc.cert == "ca-ip")
        pair = certs->Issue("Skyhaul test server", {"IP:127.0.0.1"});
    else if (tc.cert == "ca-other-name")
        pair = certs->Issue("ftp.example.org", {"DNS:ftp.example.org"});
    else
        pair = certs->Issue("127.0.0.1", {"IP:127.0.0.1"}, true);
    TlsPyServerOptions options;
    options.cert = pair;
    TlsPyServer server(options);
    const std::string fp = TestCerts::Fingerprint(pair.Cert);
    // SHA-256 gives 32 bytes: 64 hex digits and 31 colons make 95 characters. The edits to the
    // text below rely on this form.
    ASSERT_EQ(fp.size(), 95u);

    FtpClient c;
    c.Host = server.HostPort();
    c.UserName = "user";
    c.Password = "secret";
    c.Security = FtpSecurity::Explicit;
    c.TimeoutSec = 20;
    // For "other" only the first two digits are replaced, by 11 if they were 00 and by 00
    // otherwise. The result keeps the valid form but is sure to differ, so the case tests a
    // mismatch and not an unreadable value.
    if (tc.stored == "match")
        c.CertFingerprint = fp;
    else if (tc.stored == "match-plain-lower")
        c.CertFingerprint = Plain(fp);
    else if (tc.stored == "other")
        c.CertFingerprint = (fp.substr(0, 2) == "00" ? "11" : "00") + fp.substr(2);
    std::string error;
    try {
        c.Connect();
    } catch (const FtpError& e) {
        error = e.what();
    }
    const auto withFp = [&](std::string t) {
        // Each round searches from the start again. It ends because a fingerprint has no braces
        // and so cannot bring in a new {fp}.
        for (size_t at; (at = t.find("{fp}")) != std::string::npos;)
            t.replace(at, 4, fp);
        return t;
    };
    const std::string expected = withFp(tc.errorHolds);
    if (tc.connects) {
        EXPECT_EQ(error, "");
        EXPECT_TRUE(c.Connected());
    } else {
        // rfind with position 0 can only match at the start, which makes this a test for the
        // beginning of the text.
        EXPECT_EQ(error.rfind(withFp(tc.errorStart), 0), 0u) << error;
        EXPECT_NE(error.find(expected), std::string::npos) << error;
        // No login was attempted before the certificate was settled.
        EXPECT_EQ(testsupport::CountPrefix(server.CommandsOnly(), "USER"), 0);
        // The question the window asks shows the same certificate.
        const platform::CertInfo info = [&] {
            try {
                return c.CheckCertificate();
            } catch (const FtpCertError& e) {
                return e.Info;
            }
        }();
        EXPECT_EQ(info.Fingerprint, fp);
        // This also holds for ValidChainOtherStored: the chain itself is good, but the stored
        // fingerprint that does not match outweighs it.
        EXPECT_FALSE(info.Trusted);
        EXPECT_FALSE(info.Subject.empty());
        EXPECT_FALSE(info.NotAfter.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trust,
    testing::Values(
        TrustCase{"ValidChain", "ca-ip", "", true, "", ""},
        // A stored fingerprint is the whole trust, even where the authorities vouch.
        TrustCase{"ValidChainOtherStored", "ca-ip", "other", false,
                  "The certificate of 127.0.0.1 has changed since it was trusted",
                  "clear CertFingerprint in the [Server] section"},
        TrustCase{"WrongHostName", "ca-other-name", "", false,
                  "The certificate of 127.0.0.1 is not trusted (IP address mismatch).",
                  "Its SHA-256 fingerprint is {fp}. To trust it, set CertFingerprint={fp} in "
                  "the [Server] section of the configuration file."},
        TrustCase{"SelfSignedUnknown", "self-signed", "", false,
                  "The certificate of 127.0.0.1 is not trusted (self-signed certificate).",
                  "Its SHA-256 fingerprint is {fp}."},
        TrustCase{"PinnedMatch", "self-signed", "match", true, "", ""},
        TrustCase{"PinnedMatchWithoutColonsLowerCase", "self-signed", "match-plain-lower", true, "",
                  ""},
        TrustCase{"PinnedMismatch", "self-signed", "other", false,
                  "The certificate of 127.0.0.1 has changed since it was trusted: its SHA-256 "
                  "fingerprint is now {fp}",
                  "clear CertFingerprint in the [Server] section"}),
    [](const auto& info) { return info.param.name; });

TEST(Fingerprint, ReadWithOrWithoutColonsInEitherCase) {
    const std::string canon =
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:"
        "45:67:89";
    EXPECT_EQ(platform::NormalizeFingerprint(canon), canon);
    EXPECT_EQ(platform::NormalizeFingerprint(Plain(canon)), canon);
    // A label in front of the digits must be cut off as a whole. It contains hex characters
    // itself, such as the a, 2, 5 and 6 of "sha256", so simply collecting hex digits would give a
    // wrong value.
    EXPECT_EQ(platform::NormalizeFingerprint("sha256 Fingerprint=" + canon), canon);
    EXPECT_EQ(platform::NormalizeFingerprint(canon.substr(3)), "");  // too short
    // The length is right at 95 characters, but the last one is not a hex digit. Unreadable input
    // gives an empty string and not an exception.
    EXPECT_EQ(platform::NormalizeFingerprint(canon.substr(0, 94) + "G"), "");
}

// A server without AUTH TLS: refused before any user name or password travels in the clear.
TEST(PlainServer, ExplicitTlsRefusedWithoutSendingTheLogin) {
    testsupport::FtpServer server;
    FtpClient c;
    c.Host = server.HostPort();
    c.UserName = "user";
    c.Password = "secret";
    c.Security = FtpSecurity::Explicit;
    c.TimeoutSec = 10;
    std::string error;
    try {
        c.Connect();
    } catch (const FtpError& e) {
        error = e.what();
    }
    // The trailing 5 is the first digit of the server's reply code, so any permanent refusal
    // matches, whatever its exact code and text.
    EXPECT_EQ(error.rfind("The server refused TLS (AUTH TLS): 5", 0), 0u) << error;
    EXPECT_FALSE(c.Connected());
    const auto cmds = server.CommandsOnly();
    // Exactly one AUTH: the client neither tries again nor falls back to an unprotected login.
    EXPECT_EQ(testsupport::CountPrefix(cmds, "AUTH"), 1);
    EXPECT_EQ(testsupport::CountPrefix(cmds, "USER"), 0);
    EXPECT_EQ(testsupport::CountPrefix(cmds, "PASS"), 0);
}

// IPv6 over TLS: EPSV or EPRT data connections resume the session, the certificate is judged
// against the address.
class Ipv6 : public testing::TestWithParam<bool> {};

TEST_P(Ipv6, StoresOverTls) {
    TlsPyServerOptions options;
    options.host = "::1";
    TlsPyServer server(options);
    TempDir local;
    WriteFile(local.Path() / "six", "over IPv6");
    FtpClient c;
    c.Host = server.HostPort();
    c.UserName = "user";
    c.Password = "secret";
    c.Security = FtpSecurity::Explicit;
    c.Passive = GetParam();
    c.TimeoutSec = 20;
    // Asked before Connect, while nothing is accepted yet. It returns the details here, and their
    // fingerprint is what Connect needs below.
    const platform::CertInfo info = c.CheckCertificate();
    // The bare address, without the port or the brackets that an IPv6 address needs in front of
    // one.
    EXPECT_EQ(info.Host, "::1");
    EXPECT_EQ(info.Problem, "self-signed certificate");
    c.AcceptedFingerprint = info.Fingerprint;
    c.Connect();
    c.Store((local.Path() / "six").string(), "six");
    // The same local file under a second name gives a second data connection, so the command count
    // at the end must be 2.
    c.Store((local.Path() / "six").string(), "seven");
    EXPECT_EQ(c.TlsDataConnections(), 2);
    c.Disconnect();
    EXPECT_EQ(ReadFile(server.Root() / "six"), "over IPv6");
    EXPECT_EQ(ReadFile(server.Root() / "seven"), "over IPv6");
    // One command per store: EPSV in passive mode, EPRT in active mode. PASV and PORT can only
    // carry IPv4 addresses.
    EXPECT_EQ(testsupport::CountPrefix(server.CommandsOnly(), GetParam() ? "EPSV" : "EPRT"), 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, Ipv6, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

// Faults: a server that drops TLS midway, silence during the handshake and after it, a stop.
TEST(TlsFaults, ServerThatDropsTlsMidwayIsAnErrorNotAHang) {
    TlsPyServerOptions options;
    // The fault is tied to CWD, so connecting and logging in still work and ChangeDir is the call
    // that meets it.
    options.fault = "drop-tls-on-cwd";
    TlsPyServer server(options);
    FtpClient c;
    c.Host = server.HostPort();
    c.UserName = "user";
    c.Password = "secret";
    c.Security = FtpSecurity::Explicit;
    c.CertFingerprint = "";
    c.TimeoutSec = 30;
    c.AcceptedFingerprint = c.CheckCertificate().Fingerprint;
    c.Connect();
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
        c.ChangeDir("x");
    } catch (const FtpError& e) {
        error = e.what();
    }
    // The limit is well below the 30 second time-out, so passing it shows that the drop itself was
    // noticed and the client did not just wait until the time ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Either text is accepted, since the drop can reach the client as a closed connection or as a
    // TLS error.
    EXPECT_TRUE(error == "The server closed the connection." ||
                error.rfind("The TLS connection failed: ", 0) == 0)
        << error;
    EXPECT_FALSE(c.Connected());
}

TEST(TlsFaults, SilenceAfterTlsStartsEndsAtTheTimeout) {
    TlsPyServerOptions options;
    options.fault = "silent-on-cwd";
    TlsPyServer server(options);
    FtpClient c;
    c.Host = server.HostPort();
    c.UserName = "user";
    c.Password = "secret";
    c.Security = FtpSecurity::Explicit;
    // One second keeps the test short, but it also applies to the certificate check, the
    // connection and the login before the silence begins.
    c.TimeoutSec = 1;
    c.AcceptedFingerprint = c.CheckCertificate().Fingerprint;
    c.Connect();
    const auto start = std::chrono::steady_clock::now();
    try {
        c.ChangeDir("x");
        // Reached only if ChangeDir returns normally; without it, a CWD that was answered would
        // pass unnoticed.
        ADD_FAILURE() << "CWD was answered";
    } catch (const FtpError& e) {
        EXPECT_STREQ(e.what(), "The server did not answer for 1 seconds.");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A server that agrees to TLS and then says nothing: the handshake is bound by the time-out,
// and a stop ends it within about a second.
class HandshakeSilence : public testing::TestWithParam<bool> {};

TEST_P(HandshakeSilence, Ends) {
    const bool byStop = GetParam();
    // The script agrees to TLS and then never starts the handshake. Waiting for the client to
    // close keeps the connection open, so the client meets silence and not an end of the
    // connection.
    testsupport::ScriptedFtpServer server([](testsupport::ScriptedFtpServer::Session& s) {
        s.Reply("220 Ready.");
        if (s.ReadLine() == "AUTH TLS")
            s.Reply("234 Go ahead.");
        s.WaitForClose();
    });
    FtpClient c;
    c.Host = server.HostPort();
    c.Security = FtpSecurity::Explicit;
    // With a stop the time-out is 0, and the error expected is that of the stop; a value of 0 must
    // therefore not end the wait by itself during the 300 ms before it.
    c.TimeoutSec = byStop ? 0 : 1;
    std::thread stopper;
    if (byStop)
        stopper = std::thread([&] {
            std::this_thread::sleep_for(300ms);
            c.RequestStop();
        });
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
        c.Connect();
    } catch (const FtpError& e) {
        error = e.what();
    }
    // Only the stop case started a thread. A default-constructed thread is not joinable, and
    // joining it would throw.
    if (stopper.joinable())
        stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(error,
              byStop ? "The operation was stopped." : "The server did not answer for 1 seconds.");
    // The handshake never completed, so the login must not have begun, neither after the time-out
    // nor after the stop.
    EXPECT_FALSE(server.Saw("USER"));
}

INSTANTIATE_TEST_SUITE_P(By, HandshakeSilence, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Stop" : "Timeout"; });

}  // namespace
