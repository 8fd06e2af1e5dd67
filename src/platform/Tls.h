#pragma once
// TLS for the FTP client (OpenSSL 3): the shared client context, owned OpenSSL handles and
// the sessions a control connection keeps.
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "platform/TlsTrust.h"

namespace platform {

struct SslDeleter {
    void operator()(SSL* p) const { SSL_free(p); }
    void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
    void operator()(X509* p) const { X509_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslDeleter>;
using X509Ptr = std::unique_ptr<X509, SslDeleter>;

// The one client context of the process: TLS 1.2 or newer, the system's authorities (as
// SSL_CERT_FILE and SSL_CERT_DIR name them), sessions kept by their connections, never by
// OpenSSL. Built again when those variables change. Null when OpenSSL refuses (the error stays
// queued for TakeTlsError).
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

// The error of the last failed OpenSSL call of this thread, one line; fallback when none.
std::string TakeTlsError(const std::string& fallback);

}  // namespace platform
