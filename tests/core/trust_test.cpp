// Hostile servers: replies that trickle in byte by byte, listings whose times imply no real time
// zone, and certificates a stored fingerprint does or does not vouch for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "TlsServers.h"
#include "engine/FTP_Incremental.h"
#include "platform/ftp/Client.h"

using platform::FtpCertError;
using platform::FtpClient;
using platform::FtpError;
using platform::FtpSecurity;
using testsupport::ScriptedFtpServer;
using testsupport::TempDir;
using testsupport::TestCerts;
using testsupport::TlsPyServer;
using testsupport::TlsPyServerOptions;

namespace {

// ---- Replies that trickle in ----

struct Piece {
    int delayMs;  // pause before the bytes go out
    std::string bytes;
};

struct TrickleCase {
    const char* name;
    int timeoutSec;
    bool greeting;  // the greeting trickles; else the reply to USER
    std::vector<Piece> pieces;
    bool timesOut;
};

std::vector<Piece> ByteByByte(const std::string& text, int delayMs) {
    std::vector<Piece> out;
    for (const char c : text)
        out.push_back({delayMs, std::string(1, c)});
    return out;
}

class Trickle : public testing::TestWithParam<TrickleCase> {};

TEST_P(Trickle, ReplyMustCompleteWithinTheTimeoutOfItsFirstByte) {
    const TrickleCase& tc = GetParam();
    std::atomic<bool> sentAll{false};
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        const auto paced = [&] {
            for (const Piece& p : tc.pieces) {
                // Ends at once when the client gives up and closes.
                if (p.delayMs > 0 && (s.LineWithin(p.delayMs) || s.Closed()))
                    return false;
                s.Send(p.bytes);
            }
            sentAll = true;
            return true;
        };
        if (tc.greeting) {
            if (!paced())
                return;
        } else {
            s.Reply("220 Ready.");
            if (s.ReadLine().rfind("USER", 0) != 0 || !paced())
                return;
        }
        if (!tc.greeting || s.ReadLine().rfind("USER", 0) == 0) {
            if (tc.greeting)
                s.Reply("331 Password required.");
            if (s.ReadLine().rfind("PASS", 0) != 0)
                return;
            s.Reply("230 Logged in.");
            s.Serve({{"SYST", "215 UNIX Type: L8"}}, "QUIT");
        }
        s.WaitForClose();
    });
    FtpClient ftp;
    ftp.Host = server.HostPort();
    ftp.UserName = "u";
    ftp.Password = "p";
    ftp.TimeoutSec = tc.timeoutSec;
    if (!tc.timesOut) {
        ASSERT_NO_THROW(ftp.Connect());
        EXPECT_TRUE(ftp.Connected());
        return;
    }
    try {
        ftp.Connect();
        ADD_FAILURE() << "the trickled reply was taken";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.Errno, ETIMEDOUT) << e.what();
        EXPECT_EQ(std::string(e.what()), "The server's reply did not complete in " +
                                             std::to_string(tc.timeoutSec) + " seconds.");
    }
    // Given up while the server was still trickling, not at the end of its reply.
    EXPECT_FALSE(sentAll.load());
    EXPECT_FALSE(ftp.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Trickle,
    testing::Values(
        TrickleCase{"GreetingByteByByte", 1, true, ByteByByte("220 Trickling server.\r\n", 300),
                    true},
        TrickleCase{"ReplyByteByByte", 1, false, ByteByByte("331 Password required.\r\n", 300),
                    true},
        // Longer than the time-out since the connection opened, but never silent that long
        // and complete within it of its first byte.
        TrickleCase{
            "GreetingCompleteInTime", 3, true, {{2000, "2"}, {2000, "20 Ready.\r\n"}}, false},
        // Time-out 0: a trickle is waited for to its end.
        TrickleCase{"NoTimeoutWaitsForTheWholeReply",
                    0,
                    true,
                    {{300, "22"}, {300, "0 "}, {300, "Ready."}, {300, "\r\n"}},
                    false}),
    [](const testing::TestParamInfo<TrickleCase>& i) { return std::string(i.param.name); });

// ---- A listing whose times imply no time zone ----

std::string FtpTime(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

std::string ListTime(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%b %e %H:%M", &tm);
    return buf;
}

TEST(HostileListing, TimesOfAZoneFarInTheFutureTeachNoZone) {
    // LIST shows clock times two days back while MDTM puts the same file 8760 hours earlier.
    // Taken for a zone, UTC+8760:00 would pass a file of the same size whose local copy is a
    // year old for unchanged, by its listed time alone.
    const int64_t listed = (listings::NowUtc() - 2 * 86400) / 60 * 60;
    const int64_t mdtm = listed - int64_t{8760} * 3600;
    ScriptedFtpServer server([&](ScriptedFtpServer::Session& s) {
        if (!s.Login())
            return;
        int listener = -1;
        for (;;) {
            const std::string line = s.ReadLine();
            if (line.empty())
                return;
            if (line == "FEAT") {
                s.Send("211-Features:\r\n SIZE\r\n MDTM\r\n211 End\r\n");
            } else if (line == "EPSV") {
                int port = 0;
                listener = s.ListenData(port);
                s.Reply("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
            } else if (line.rfind("LIST", 0) == 0 && listener >= 0) {
                s.Reply("150 Here it comes.");
                const int data = s.AcceptData(listener);
                const std::string when = ListTime(listed);
                testsupport::SendData(data, "-rw-r--r-- 1 ftp ftp 5 " + when + " f\r\n" +
                                                "-rw-r--r-- 1 ftp ftp 5 " + when + " g\r\n");
                s.CloseFd(data);
                s.Reply("226 Done.");
            } else if (line.rfind("MDTM ", 0) == 0) {
                s.Reply("213 " + FtpTime(mdtm));
            } else {
                s.Reply("200 Okay.");
            }
        }
    });
    const std::string host = server.HostPort();
    const auto listings = std::make_shared<TFTP_FolderListings>();
    const auto incr = std::make_shared<TFTP_Incremental>(listings);
    listings->AddReader(incr);
    listings->Expect(host, "up/", "f");
    listings->Expect(host, "up/", "g");
    const std::atomic<bool> stopped{false};
    ASSERT_EQ(listings->EnterFolder(host, "up/", stopped), TFTP_FolderListings::TEnter::Claimed);
    FtpClient ftp;
    ftp.Host = host;
    ftp.UserName = "u";
    ftp.Passive = true;
    ftp.TimeoutSec = 10;
    ftp.Connect();
    listings::ListFolder(*listings, host, "up/", ftp);
    ASSERT_TRUE(server.Saw("MDTM"));

    const TFTP_FolderListings::TServer learnt = listings->Server(host);
    EXPECT_FALSE(learnt.ListZone.has_value()) << *learnt.ListZone;
    EXPECT_TRUE(learnt.ZoneImplausible);
    bool said = false;
    for (const std::string& n : listings->TakeNotices())
        said = said || n.find("is no time zone away from its MDTM") != std::string::npos;
    EXPECT_TRUE(said);
    // g has the size and, by the bogus zone, the time of its local copy: only the server's
    // own word on it may settle that.
    struct stat local {};
    local.st_size = 5;
    local.st_mtim.tv_sec = mdtm;
    EXPECT_EQ(incr->Judge(host, "up/", "g", local), TVerdict::Ask);
}

// ---- Certificates and a stored fingerprint ----

// The test authority stands for the system's through SSL_CERT_FILE.
class WithAuthority : public testing::Test {
protected:
    static void SetUpTestSuite() {
        certs = std::make_unique<TestCerts>();
        ::setenv("SSL_CERT_FILE", certs->CaFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("SSL_CERT_FILE");
        certs.reset();
    }
    static std::unique_ptr<TestCerts> certs;
    static TempDir expiredDir;
};
std::unique_ptr<TestCerts> WithAuthority::certs;
TempDir WithAuthority::expiredDir;

void TlsClient(FtpClient& c, const std::string& host) {
    c.Host = host;
    c.UserName = "user";
    c.Password = "secret";
    c.Security = FtpSecurity::Explicit;
    c.TimeoutSec = 20;
}

enum class CertKind { AuthoritySigned, Expired, OtherHost, SelfSigned };

struct PinCase {
    const char* name;
    CertKind cert;
    bool pinOther;             // the stored fingerprint is that of another certificate
    bool connects;             // else refused as changed
    const char* warningHolds;  // connects: the warning holds this; nullptr: no warning
};

class Pinned : public WithAuthority, public testing::WithParamInterface<PinCase> {};

TEST_P(Pinned, StoredFingerprintIsTheWholeTrust) {
    const PinCase& pc = GetParam();
    TestCerts::Pair pair;
    switch (pc.cert) {
        case CertKind::AuthoritySigned:
            pair = certs->Issue("Skyhaul test server", {"IP:127.0.0.1"});
            break;
        case CertKind::Expired:
            pair = testsupport::ExpiredSelfSignedCert(expiredDir, "127.0.0.1", {"IP:127.0.0.1"});
            break;
        case CertKind::OtherHost:
            pair = certs->Issue("ftp.example.org", {"DNS:ftp.example.org"}, true);
            break;
        case CertKind::SelfSigned:
            pair = certs->Issue("127.0.0.1", {"IP:127.0.0.1"}, true);
            break;
    }
    TlsPyServerOptions options;
    options.cert = pair;
    TlsPyServer server(options);
    // The other certificate: the self-signed one the server showed before it moved to one
    // an authority signs.
    const std::string pin =
        pc.pinOther ? TestCerts::Fingerprint(certs->Issue("127.0.0.1", {"IP:127.0.0.1"}, true).Cert)
                    : TestCerts::Fingerprint(pair.Cert);
    ASSERT_EQ(pin.size(), 95u);

    FtpClient c;
    TlsClient(c, server.HostPort());
    c.CertFingerprint = pin;
    if (!pc.connects) {
        try {
            c.Connect();
            ADD_FAILURE() << "connected with another certificate than the stored one";
        } catch (const FtpCertError& e) {
            EXPECT_EQ(e.Why, FtpCertError::Kind::Changed);
            EXPECT_TRUE(e.Info.ChainTrusted);
            const std::string what = e.what();
            EXPECT_NE(what.find("has changed since it was trusted"), std::string::npos) << what;
            EXPECT_NE(what.find("If the change is genuine, clear CertFingerprint"),
                      std::string::npos)
                << what;
        }
        EXPECT_EQ(testsupport::CountPrefix(server.CommandsOnly(), "USER"), 0);
        return;
    }
    const platform::CertInfo info = c.CheckCertificate();
    EXPECT_TRUE(info.Trusted);
    if (pc.warningHolds) {
        EXPECT_NE(info.Warning.find(pc.warningHolds), std::string::npos) << info.Warning;
        EXPECT_EQ(info.Warning.find('\n'), std::string::npos) << info.Warning;
    } else {
        EXPECT_EQ(info.Warning, "");
    }
    // The workers connect on the same terms: the pin carries them past what it vouches for.
    ASSERT_NO_THROW(c.Connect());
    EXPECT_TRUE(c.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pinned,
    testing::Values(PinCase{"AuthoritySignedOtherPinnedIsChanged", CertKind::AuthoritySigned, true,
                            false, nullptr},
                    PinCase{"AuthoritySignedPinned", CertKind::AuthoritySigned, false, true,
                            nullptr},
                    PinCase{"ExpiredPinnedWarns", CertKind::Expired, false, true, "expired on"},
                    PinCase{"OtherHostPinnedWarns", CertKind::OtherHost, false, true,
                            "is made out for another host"},
                    PinCase{"SelfSignedPinned", CertKind::SelfSigned, false, true, nullptr}),
    [](const testing::TestParamInfo<PinCase>& i) { return std::string(i.param.name); });

struct NameCase {
    const char* name;
    const char* altName;
    bool connects;
};

class HostName : public WithAuthority, public testing::WithParamInterface<NameCase> {};

TEST_P(HostName, AuthoritySignedCertificateMustNameTheHost) {
    // By name, not by address: "localhost" is checked against the certificate's names.
    TlsPyServerOptions options;
    options.cert = certs->Issue("Skyhaul test server", {GetParam().altName});
    TlsPyServer server(options);
    const std::string hostPort = server.HostPort();
    FtpClient c;
    TlsClient(c, "localhost" + hostPort.substr(hostPort.rfind(':')));
    if (GetParam().connects) {
        ASSERT_NO_THROW(c.Connect());
        EXPECT_TRUE(c.Connected());
        return;
    }
    try {
        c.Connect();
        ADD_FAILURE() << "connected to a server whose certificate names another host";
    } catch (const FtpCertError& e) {
        EXPECT_EQ(e.Why, FtpCertError::Kind::Untrusted);
        EXPECT_FALSE(e.Info.ChainTrusted);
        EXPECT_EQ(e.Info.Problem, "hostname mismatch");
        EXPECT_EQ(std::string(e.what()).rfind("The certificate of localhost is not trusted", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(testsupport::CountPrefix(server.CommandsOnly(), "USER"), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, HostName,
                         testing::Values(NameCase{"OtherName", "DNS:ftp.example.org", false},
                                         NameCase{"ItsName", "DNS:localhost", true}),
                         [](const testing::TestParamInfo<NameCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
