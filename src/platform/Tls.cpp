#include "platform/Tls.h"

#include <openssl/err.h>

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

// The static is initialised once, so the setter and the callback share one slot.
int OwnerIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Returning 1 tells OpenSSL that the owner kept the session reference; on 0 OpenSSL releases it. A
// connection without an owner keeps nothing.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* owner = static_cast<TlsSessionOwner*>(SSL_get_ex_data(ssl, OwnerIndex()));
    return owner && owner->TakeSession(session) ? 1 : 0;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

SSL_CTX* ClientTlsContext() {
    static std::mutex mutex;
    static SSL_CTX* ctx = nullptr;
    static std::string builtFor;
    const std::string env = Env("SSL_CERT_FILE") + '\0' + Env("SSL_CERT_DIR");
    std::lock_guard lock(mutex);
    if (ctx && env == builtFor)
        return ctx;
    SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
    if (!fresh)
        return nullptr;  // the caller says what OpenSSL refused
    SSL_CTX_set_min_proto_version(fresh, TLS1_2_VERSION);
    // The certificate is judged after the handshake, where a pinned fingerprint or the user
    // may still accept it; OpenSSL records its verdict meanwhile.
    SSL_CTX_set_verify(fresh, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_set_default_verify_paths(fresh) != 1)
        ERR_clear_error();  // no authorities: every chain fails and the fingerprint decides
    // Each control connection keeps its own newest session for its data connections; a shared
    // cache could hand one connection's session to another's.
    SSL_CTX_set_session_cache_mode(fresh, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(fresh, OnNewSession);
    SSL_CTX_set_mode(fresh, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Connections in use keep the context they were made with.
    if (ctx)
        SSL_CTX_free(ctx);
    ctx = fresh;
    builtFor = env;
    return ctx;
}

void SetSessionOwner(SSL* ssl, TlsSessionOwner* owner) {
    SSL_set_ex_data(ssl, OwnerIndex(), owner);
}

std::string TakeTlsError(const std::string& fallback) {
    // Takes the oldest queued error and empties the queue, so leftovers are not reported for a
    // later call.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // "error:0A000086:SSL routines::certificate verify failed": the reason is what helps.
    std::string text = buf;
    // With the fallback "Cannot set up TLS." the example above becomes "Cannot set up TLS.
    // (certificate verify failed)".
    const size_t colon = text.rfind(':');
    const std::string reason = colon == std::string::npos ? text : text.substr(colon + 1);
    return fallback.empty() ? reason : fallback + " (" + reason + ")";
}

}  // namespace platform
