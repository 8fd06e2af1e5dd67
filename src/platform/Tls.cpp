#include "Tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "FtpClient.h"

namespace platform {

namespace {

int OwnerIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int OnNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* owner = static_cast<TlsSessionOwner*>(SSL_get_ex_data(ssl, OwnerIndex()));
    return owner && owner->TakeSession(session) ? 1 : 0;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string NameText(const X509_NAME* name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !name)
        return {};
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    return BioText(bio.get());
}

std::string TimeText(const ASN1_TIME* t) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !t)
        return {};
    ASN1_TIME_print(bio.get(), t);
    return BioText(bio.get());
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
        throw FtpError(TakeTlsError("Cannot set up TLS."));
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

std::string CertFingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1)
        return {};
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        if (i > 0)
            out += ':';
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string NormalizeFingerprint(const std::string& text) {
    std::string t = text;
    const size_t eq = t.find('=');
    if (eq != std::string::npos)
        t.erase(0, eq + 1);
    std::string hex;
    for (const char c : t) {
        if (c == ':' || c == ' ' || c == '\t')
            continue;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
            hex += c;
        else if (c >= 'a' && c <= 'f')
            hex += static_cast<char>(c - 'a' + 'A');
        else
            return {};
    }
    if (hex.size() != 64)
        return {};
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0)
            out += ':';
        out.append(hex, i, 2);
    }
    return out;
}

CertInfo DescribeCert(X509* cert) {
    CertInfo info;
    if (!cert)
        return info;
    info.Subject = NameText(X509_get_subject_name(cert));
    info.Issuer = NameText(X509_get_issuer_name(cert));
    info.NotBefore = TimeText(X509_get0_notBefore(cert));
    info.NotAfter = TimeText(X509_get0_notAfter(cert));
    info.Fingerprint = CertFingerprint(cert);
    return info;
}

std::string PinnedCertWarning(X509* cert, const std::string& host) {
    std::vector<std::string> faults;
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0)
        faults.push_back("expired on " + TimeText(X509_get0_notAfter(cert)));
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0)
        faults.push_back("is not valid before " + TimeText(X509_get0_notBefore(cert)));
    unsigned char addr[sizeof(in6_addr)];
    const bool isIp = ::inet_pton(AF_INET, host.c_str(), addr) == 1 ||
                      ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
    const bool names = isIp ? X509_check_ip_asc(cert, host.c_str(), 0) == 1
                            : X509_check_host(cert, host.c_str(), host.size(),
                                              X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    if (!names)
        faults.push_back("is made out for another host");
    if (faults.empty())
        return {};
    std::string text = "Warning: the certificate of " + host + " ";
    for (size_t i = 0; i < faults.size(); ++i)
        text += (i == 0 ? "" : " and ") + faults[i];
    return text +
           "; it is trusted only because its SHA-256 fingerprint is the one stored in "
           "CertFingerprint.";
}

std::string TakeTlsError(const std::string& fallback) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // "error:0A000086:SSL routines::certificate verify failed": the reason is what helps.
    std::string text = buf;
    const size_t colon = text.rfind(':');
    const std::string reason = colon == std::string::npos ? text : text.substr(colon + 1);
    return fallback.empty() ? reason : fallback + " (" + reason + ")";
}

}  // namespace platform
