#pragma once
// The errors the FTP client raises; the TLS layer raises them too.
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/TlsTrust.h"

namespace platform {

// A refused reply (Code is the reply code, the message the server's lines, each followed by
// CR LF) or a local or socket failure (Code 0, the system's error text).
class FtpError : public std::runtime_error {
public:
    explicit FtpError(const std::string& message, int code = 0, int sysError = 0)
        : std::runtime_error(message), Code(code), Errno(sysError) {}
    int Code;
    // The system error of a socket failure (ECONNREFUSED, EADDRNOTAVAIL...); ETIMEDOUT for a
    // server that stayed silent, ECONNRESET for one that closed the connection; 0 otherwise.
    int Errno;
};

// A listing that ListTo's caller broke off before its end. The connection is back in step with
// the server and carries the next command.
class FtpListingCut : public FtpError {
public:
    explicit FtpListingCut(const std::string& message) : FtpError(message) {}
};

// Failures no other connection to the same server can get past, so a run stops on them
// instead of trying every file: the login was refused (a wrong user name or password), TLS was
// refused or failed, or what answered is not an FTP server.
class FtpLoginError : public FtpError {
public:
    FtpLoginError(const std::string& message, int code) : FtpError(message, code) {}
};

class FtpTlsError : public FtpError {
public:
    explicit FtpTlsError(const std::string& message, int code = 0) : FtpError(message, code) {}
};

class FtpNotFtpError : public FtpError {
public:
    explicit FtpNotFtpError(const std::string& message) : FtpError(message) {}
};

// The server's certificate was refused: Untrusted when neither the authorities nor an accepted
// fingerprint vouch for it (the caller may ask the user and connect again with the fingerprint
// accepted), Changed when it no longer matches the stored fingerprint. Raised before any user
// name or password is sent.
class FtpCertError : public FtpTlsError {
public:
    enum class Kind { Untrusted, Changed };
    FtpCertError(const std::string& message, Kind kind, CertInfo info)
        : FtpTlsError(message), Why(kind), Info(std::move(info)) {}
    Kind Why;
    CertInfo Info;
};

}  // namespace platform
