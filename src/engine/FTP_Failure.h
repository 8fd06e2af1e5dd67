#pragma once
// What kind of failure ended a transfer, told from the exception alone: the queue decides from
// it what the failure costs (a retry, a pause, the end of the run).
#include <cstdint>
#include <exception>

#include "session/Error.h"

enum class TFailure : uint8_t {
    None,          // no failure, or a stop
    Other,         // a refusal by the server (550, 553, 530...) or a local failure
    Connection,    // refused, reset, closed, silent: the server may be down or restarting
    TooMany,       // 421, or 530 "too many", at the greeting or the login
    PortShortage,  // no local port for a connection or an active-mode listener
    Login,         // the server refused the user name or password
    Tls,           // TLS refused, failed, or a certificate that cannot be trusted
    NotFtp,        // what answered is not an FTP server
    NoSpace,       // the server's disk or the user's quota is full: every other file would fail
};

// A server at its limit of connections says 421 at the greeting or the login, or refuses the
// login with a 530 that says so.
bool TooManyConnections(const session::Error& e);

// The server refused a store for want of space: 452 or 552, or a 426/451 whose text says the
// disk or the quota is full (some servers only abort the transfer with the system's error).
bool NoSpaceLeft(const session::Error& e);

// connecting: the failure came from the greeting or the login of a new connection. Never None.
TFailure ClassifyFailure(const std::exception& e, bool connecting);
