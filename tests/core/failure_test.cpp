// The failure classifier: which kind of failure each exception a transfer can end with counts
// as, depending on whether it came while a new connection was being opened and logged in.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/FTP_Failure.h"
#include "platform/ftp/Client.h"

using platform::FtpCertError;
using platform::FtpError;
using platform::FtpLoginError;
using platform::FtpNotFtpError;
using platform::FtpTlsError;

namespace {

struct FailureCase {
    const char* name;
    std::function<void()> raise;  // throws the exception under test, with its real type
    bool connecting;
    TFailure expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ClassifyFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ClassifyFailureTest, GivesTheKind) {
    const FailureCase& c = GetParam();
    try {
        c.raise();
        FAIL() << "nothing raised";
    } catch (const std::exception& e) {
        EXPECT_EQ(static_cast<int>(ClassifyFailure(e, c.connecting)), static_cast<int>(c.expected));
    }
}

FailureCase Errno(const char* name, int err, bool connecting, TFailure expected) {
    return {name, [err] { throw FtpError("socket", 0, err); }, connecting, expected};
}

INSTANTIATE_TEST_SUITE_P(
    LocalPorts, ClassifyFailureTest,
    ::testing::Values(Errno("EADDRNOTAVAIL", EADDRNOTAVAIL, true, TFailure::PortShortage),
                      Errno("EADDRINUSE", EADDRINUSE, true, TFailure::PortShortage),
                      // An active-mode listener runs out of ports long after the login.
                      Errno("EADDRINUSE_later", EADDRINUSE, false, TFailure::PortShortage)),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Connection, ClassifyFailureTest,
    ::testing::Values(Errno("ECONNREFUSED", ECONNREFUSED, true, TFailure::Connection),
                      Errno("ECONNRESET", ECONNRESET, false, TFailure::Connection),
                      Errno("ECONNABORTED", ECONNABORTED, false, TFailure::Connection),
                      Errno("EPIPE", EPIPE, false, TFailure::Connection),
                      Errno("ETIMEDOUT", ETIMEDOUT, true, TFailure::Connection),
                      Errno("EHOSTUNREACH", EHOSTUNREACH, true, TFailure::Connection),
                      Errno("ENETUNREACH", ENETUNREACH, true, TFailure::Connection),
                      Errno("EHOSTDOWN", EHOSTDOWN, true, TFailure::Connection),
                      Errno("ENETDOWN", ENETDOWN, false, TFailure::Connection),
                      Errno("ENETRESET", ENETRESET, false, TFailure::Connection),
                      // Any other system error is the file's or ours, not the server's.
                      Errno("ENOSPC", ENOSPC, false, TFailure::Other)),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Replies, ClassifyFailureTest,
    ::testing::Values(
        FailureCase{"greeting_421", [] { throw FtpError("421 Too many users.\r\n", 421); }, true,
                    TFailure::TooMany},
        FailureCase{"login_530_too_many",
                    [] { throw FtpLoginError("530 Too many connections from your IP.\r\n", 530); },
                    true, TFailure::TooMany},
        FailureCase{"login_530_maximum_number",
                    [] {
                        throw FtpLoginError("530 Sorry, the MAXIMUM NUMBER of clients is here.\r\n",
                                            530);
                    },
                    true, TFailure::TooMany},
        FailureCase{"login_530_plain", [] { throw FtpLoginError("530 Login incorrect.\r\n", 530); },
                    true, TFailure::Login},
        FailureCase{"tls_refused", [] { throw FtpTlsError("534 TLS not available.\r\n", 534); },
                    true, TFailure::Tls},
        FailureCase{"certificate",
                    [] {
                        throw FtpCertError("untrusted", FtpCertError::Kind::Untrusted,
                                           platform::CertInfo{});
                    },
                    true, TFailure::Tls},
        FailureCase{"not_ftp", [] { throw FtpNotFtpError("SSH-2.0-OpenSSH_9.2"); }, true,
                    TFailure::NotFtp},
        // A refused host key stops the run as a refused certificate does, also once a login
        // of the run has worked: a key that changes is no passing trouble of the server's.
        FailureCase{
            "ssh_host_key",
            [] { throw session::HostKeyError("The host key has changed during this run."); }, true,
            TFailure::Tls},
        // After the login 421 only means the server is going away.
        FailureCase{"after_login_421", [] { throw FtpError("421 Timeout.\r\n", 421); }, false,
                    TFailure::Connection},
        FailureCase{"after_login_530_too_many",
                    [] { throw FtpError("530 Too many files.\r\n", 530); }, false, TFailure::Other},
        // A data connection's TLS failure says nothing about the server's TLS as a whole.
        FailureCase{"after_login_tls", [] { throw FtpTlsError("data handshake failed"); }, false,
                    TFailure::Other},
        FailureCase{"refused_550", [] { throw FtpError("550 Permission denied.\r\n", 550); }, false,
                    TFailure::Other},
        FailureCase{"not_an_ftp_error", [] { throw std::runtime_error("local failure"); }, true,
                    TFailure::Other}),
    [](const auto& info) { return std::string(info.param.name); });

FailureCase Reply(const char* name, const char* text, int code, TFailure expected) {
    return {name, [text, code] { throw FtpError(text, code); }, false, expected};
}

// A full disk or quota stops the run: every other file would meet the same refusal.
INSTANTIATE_TEST_SUITE_P(
    NoSpace, ClassifyFailureTest,
    ::testing::Values(
        Reply("stor_452", "452 Insufficient storage space.\r\n", 452, TFailure::NoSpace),
        Reply("stor_552", "552 Exceeded storage allocation.\r\n", 552, TFailure::NoSpace),
        Reply("abort_426_enospc", "426 No space left on device; transfer aborted.\r\n", 426,
              TFailure::NoSpace),
        Reply("abort_426_case", "426 Transfer aborted: NO SPACE LEFT ON DEVICE\r\n", 426,
              TFailure::NoSpace),
        Reply("local_451_quota", "451 Disk Quota exceeded.\r\n", 451, TFailure::NoSpace),
        // The same codes for anything else are one file's passing trouble.
        Reply("abort_426_plain", "426 Connection closed; transfer aborted.\r\n", 426,
              TFailure::Other),
        Reply("local_451_plain", "451 Local error in processing.\r\n", 451, TFailure::Other),
        // The words alone, in another refusal, say nothing about the space.
        Reply("refused_550_quota", "550 Quota file unreadable.\r\n", 550, TFailure::Other)),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
