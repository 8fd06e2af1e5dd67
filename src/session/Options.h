#pragma once
// How a session connects: the server, the login, the time-outs, the protection and the trust,
// and what a protocol may do to save round trips. A protocol ignores what it has no use for.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace session {

// How the connection is protected: none, TLS after "AUTH TLS" (explicit), or TLS from the first
// byte (implicit, port 990 unless the host names one).
enum class Security { Plain = 0, Explicit = 1, Implicit = 2 };

// The protocol a session speaks; protocols::NewSession makes the session for it.
enum class Protocol : uint8_t { Ftp = 0, Sftp = 1 };

// The server's port when the host names none: 22 for SFTP, 990 for FTP over implicit TLS,
// 21 otherwise. The same rule as each session's DefaultPort, for the callers that have none.
constexpr uint16_t DefaultPort(Protocol protocol, Security security) {
    if (protocol == Protocol::Sftp)
        return 22;
    return security == Security::Implicit ? 990 : 21;
}

struct Options {
    std::string Host;  // host, host:port, [v6] or [v6]:port; the protocol's port by default
    std::string UserName;
    std::string Password;
    // SFTP: the private key to log in with; empty: the agent, then ~/.ssh/id_ed25519, id_ecdsa
    // and id_rsa.
    std::string KeyFile;
    // SFTP: the passphrase that opens an encrypted key file, as the user typed it for this run;
    // held in memory only, never logged nor put in an error text.
    std::string KeyPassphrase;
    bool Passive = false;  // FTP: data connections by EPSV/PASV instead of PORT/EPRT
    // Bounds the name lookup and the TCP connect when set; otherwise TimeoutSec bounds them.
    int ConnectTimeoutMs = 0;
    // Seconds without progress (a byte moving on the control or the data connection; for a
    // store, the server acknowledging more of what was sent) before a wait fails with "The
    // server did not answer for N seconds."; 0: for ever. A reply (the greeting too) must also
    // be complete within that time of its first byte.
    int TimeoutSec = 0;
    session::Security Security = session::Security::Plain;
    // A stored SHA-256 fingerprint (any form NormalizeFingerprint reads) is the whole trust:
    // any other certificate is refused as changed, even one the authorities vouch for, and the
    // one it names is accepted even when it has expired or names another host (CertInfo's
    // Warning says so). Without one, a certificate the authorities do not vouch for is
    // accepted when its fingerprint is the one accepted for this run.
    std::string CertFingerprint;
    std::string AcceptedFingerprint;
    // Lets a store save round trips where servers allow it. FTP: in passive mode STOR goes out
    // while the data connection is still being opened and the file follows as soon as it is
    // open (over TLS, once the server has answered STOR); with KeepForNext the next transfer's
    // passive port is asked for as soon as the server has closed the data connection, before
    // the store's final reply. A connection whose server refuses gets the plain sequence from
    // then on. Off: every command waits for the reply to the one before.
    bool Overlap = false;
    // This connection will carry another transfer after the current one.
    bool KeepForNext = false;
    // A store may return once the whole file is on its way, before the server has confirmed
    // it, where the protocol lets the next request go out behind it (SFTP): the caller then
    // takes the store's confirmation with Session::TakeUnconfirmed and must not count the file
    // as stored before it has settled. Off: Store returns once the server has confirmed.
    bool ConfirmLater = false;
    // Asked before each send of a store's data with the bytes about to go; returns how many of
    // them may go now (1 to bytes). The place for a bandwidth limit: it runs in the store's
    // thread and may hold it, for no longer than a quarter of a second at a time, or a stop
    // comes late. Unset: all of them go.
    std::function<size_t(size_t bytes)> BeforeSend;
    // SSH: judges the server's host key (its type, "ssh-ed25519", and the key's blob as the
    // server sent it) before anything of the login is sent. Returns empty to accept it, or the
    // text of the refusal. Unset: every host key is refused.
    std::function<std::string(const std::string& type, const std::string& blob)> CheckHostKey;
};

}  // namespace session
