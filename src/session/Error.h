#pragma once
// The errors a session raises, whatever its protocol.
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/TlsTrust.h"

namespace session {

// A refused request (Code is the reply code, the message the server's lines, each followed by
// CR LF) or a local or socket failure (Code 0, the system's error text).
// Code is a three-digit reply code in FTP's scheme (2yz done, 4yz try again, 5yz refused; 421
// the server is closing the connection, 530 not logged in, 550 no such file...). Every protocol
// maps its status onto it, so that one table tells what a failure costs.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, int code = 0, int sysError = 0)
        : std::runtime_error(message), Code(code), Errno(sysError) {}
    int Code;
    // The system error of a socket failure (ECONNREFUSED, EADDRNOTAVAIL...); ETIMEDOUT for a
    // server that stayed silent, ECONNRESET for one that closed the connection; 0 otherwise.
    int Errno;
};

// A listing that ListTo's caller broke off before its end. The connection is back in step with
// the server and carries the next command.
class ListingCut : public Error {
public:
    explicit ListingCut(const std::string& message) : Error(message) {}
};

// A folder entered ahead of its check (Session::EnterAhead) turned out not to be there, or not
// to be a folder, when the next request's answer came; that request did nothing. The
// connection is back in the folder it was in before and carries the next command.
class FolderMissing : public Error {
public:
    explicit FolderMissing(const std::string& message) : Error(message, 550) {}
};

// Failures no other connection to the same server can get past, so a run stops on them
// instead of trying every file: the login was refused (a wrong user name or password), TLS was
// refused or failed, or what answered does not speak the protocol (for FTP: is not an FTP
// server).
class LoginError : public Error {
public:
    LoginError(const std::string& message, int code) : Error(message, code) {}
};

class TlsError : public Error {
public:
    explicit TlsError(const std::string& message, int code = 0) : Error(message, code) {}
};

// The SSH server's host key was refused (unknown to the known_hosts files, changed, or not the
// key the run began with): like a refused certificate, no other connection gets past it.
class HostKeyError : public TlsError {
public:
    explicit HostKeyError(const std::string& message) : TlsError(message) {}
};

class NotFtpError : public Error {
public:
    explicit NotFtpError(const std::string& message) : Error(message) {}
};

// The server's certificate was refused: Untrusted when neither the authorities nor an accepted
// fingerprint vouch for it (the caller may ask the user and connect again with the fingerprint
// accepted), Changed when it no longer matches the stored fingerprint. Raised before any user
// name or password is sent.
class CertError : public TlsError {
public:
    enum class Kind { Untrusted, Changed };
    CertError(const std::string& message, Kind kind, platform::CertInfo info)
        : TlsError(message), Why(kind), Info(std::move(info)) {}
    Kind Why;
    platform::CertInfo Info;
};

}  // namespace session
