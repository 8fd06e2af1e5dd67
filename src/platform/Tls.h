#pragma once
// TLS for the FTP client (OpenSSL 3): the shared client context, owned OpenSSL handles,
// fingerprints and what a certificate shows to the user.
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace platform {

struct SslDeleter {
    void operator()(SSL* p) const { SSL_free(p); }
    void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
    void operator()(X509* p) const { X509_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslDeleter>;
using X509Ptr = std::unique_ptr<X509, SslDeleter>;

// What a server's certificate shows, and how it fared against the system's authorities.
struct CertInfo {
    std::string Host;     // the host the connection was made to
    std::string Subject;  // one line, RFC 2253 order
    std::string Issuer;
    std::string NotBefore;  // "Jan  2 03:04:05 2026 GMT"
    std::string NotAfter;
    std::string Fingerprint;    // SHA-256, upper-case hex pairs joined by colons
    bool ChainTrusted = false;  // the authorities and the host name vouch for it
    std::string Problem;        // why the chain was not trusted; empty when it was
    bool Trusted = false;       // trusted by chain or by an accepted fingerprint
    // Trusted by the stored fingerprint although it has expired, is not valid yet or names
    // another host: one line for the log. Empty otherwise.
    std::string Warning;
};

// The one client context of the process: TLS 1.2 or newer, the system's authorities (as
// SSL_CERT_FILE and SSL_CERT_DIR name them), sessions kept by their connections, never by
// OpenSSL. Built again when those variables change. Raises FtpError when OpenSSL refuses.
SSL_CTX* ClientTlsContext();

// Called for every new session (also TLS 1.3 tickets that arrive after the handshake) with the
// owner set by SetSessionOwner; returns true when it took the session.
class TlsSessionOwner {
public:
    virtual bool TakeSession(SSL_SESSION* session) = 0;

protected:
    ~TlsSessionOwner() = default;
};
void SetSessionOwner(SSL* ssl, TlsSessionOwner* owner);

// The SHA-256 fingerprint of cert as `openssl x509 -fingerprint -sha256` prints it.
std::string CertFingerprint(X509* cert);
// A fingerprint as a user may have pasted it: hex pairs with or without colons (or blanks), in
// either case, optionally behind "SHA256 Fingerprint=". Gives the canonical form; empty when the
// text is not a SHA-256 fingerprint.
std::string NormalizeFingerprint(const std::string& text);
// Subject, issuer, validity and fingerprint of cert.
CertInfo DescribeCert(X509* cert);
// What is wrong with a certificate that the stored fingerprint vouches for, on a connection to
// host: a warning line when it has expired, is not valid yet or does not name host; empty
// otherwise. Who issued it does not matter.
std::string PinnedCertWarning(X509* cert, const std::string& host);

// The error of the last failed OpenSSL call of this thread, one line; fallback when none.
std::string TakeTlsError(const std::string& fallback);

}  // namespace platform
