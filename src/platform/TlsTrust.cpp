/*
 * Reads a certificate into text and decides whether it is trusted. DescribeCert fills the
 * certificate's own fields, the caller adds the host and the authorities' verdict, and JudgeTrust
 * weighs these against the stored and the accepted fingerprint. Fingerprints are compared as plain
 * strings, which works because CertFingerprint and NormalizeFingerprint produce the same form.
 * PinnedCertWarning and UntrustedCertMessage word the outcome for people.
 */
#include "platform/TlsTrust.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <vector>

#include "common/HvCommon.h"

namespace platform {

namespace {

// The bytes belong to the BIO, so they are copied out before the caller frees it.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string NameText(const X509_NAME* name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !name)
        return {};
    // Without ASN1_STRFLGS_ESC_MSB, letters outside ASCII stay readable instead of turning into
    // backslash escapes.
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
        // High half first: the byte 0xA7 gives "A7".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string NormalizeFingerprint(const std::string& text) {
    std::string t = text;
    // Drops a label up to the first equals sign, as in "SHA256 Fingerprint=AB:CD...".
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
    // SHA-256 has 32 bytes, hence 64 digits; a shorter or longer digest is refused. Separators are
    // already gone, so their placing does not matter.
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

// Leaves Host, ChainTrusted, Problem, Trusted and Warning at their defaults, since the certificate
// alone cannot tell them. A null cert gives an empty CertInfo.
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

// Needs a non-null cert. It collects every fault before wording the line, so an expired
// certificate for another host reads "expired on ... and is made out for another host".
std::string PinnedCertWarning(X509* cert, const std::string& host) {
    std::vector<std::string> faults;
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0)
        faults.push_back("expired on " + TimeText(X509_get0_notAfter(cert)));
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0)
        faults.push_back("is not valid before " + TimeText(X509_get0_notBefore(cert)));
    unsigned char addr[sizeof(in6_addr)];
    const bool isIp = ::inet_pton(AF_INET, host.c_str(), addr) == 1 ||
                      ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
    // An address is matched against the certificate's IP entries, a name against its DNS names.
    // The flag refuses wildcards that cover part of a label, such as "www*.example.com".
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

TrustVerdict JudgeTrust(const CertInfo& info, const std::string& stored,
                        const std::string& accepted) {
    if (!Trim(stored).empty()) {
        // A stored fingerprint is the whole trust: the authorities cannot vouch for another
        // certificate, and this one needs nothing else.
        const std::string pinned = NormalizeFingerprint(stored);
        // Text that is present but unreadable ends the judgement here; falling through would let
        // the authorities decide although a fingerprint was stored.
        if (pinned.empty())
            return TrustVerdict::BadStoredPin;
        return pinned == info.Fingerprint ? TrustVerdict::Pinned : TrustVerdict::PinChanged;
    }
    if (info.ChainTrusted)
        return TrustVerdict::ChainTrusted;
    const std::string normalized = NormalizeFingerprint(accepted);
    // The test for empty keeps a missing accepted fingerprint from matching a certificate whose
    // own fingerprint could not be computed and is empty too.
    if (!normalized.empty() && normalized == info.Fingerprint)
        return TrustVerdict::Accepted;
    return TrustVerdict::Untrusted;
}

std::string UntrustedCertMessage(const CertInfo& info) {
    return "The certificate of " + info.Host + " is not trusted (" + info.Problem +
           "). Its SHA-256 fingerprint is " + info.Fingerprint +
           ". To trust it, set CertFingerprint=" + info.Fingerprint +
           " in the [Server] section of the configuration file.";
}

}  // namespace platform
