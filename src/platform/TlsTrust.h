#pragma once
// Whether a server's certificate is trusted: what it shows, its fingerprint, and the judgement
// of the authorities' verdict against the stored and the accepted fingerprints.
#include <openssl/x509.h>

#include <string>

namespace platform {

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

// What the stored fingerprint (any form NormalizeFingerprint reads; blank: none) and the one
// accepted for this run make of a certificate the authorities have judged (ChainTrusted,
// Fingerprint). A stored fingerprint is the whole trust: it accepts its certificate whatever
// the authorities say and refuses any other; without one the authorities decide, then the
// accepted fingerprint.
enum class TrustVerdict {
    Pinned,        // the stored fingerprint names this certificate
    BadStoredPin,  // the stored text is not a SHA-256 fingerprint
    PinChanged,    // the stored fingerprint names another certificate
    ChainTrusted,  // no stored fingerprint; the authorities vouch for it
    Accepted,      // no stored fingerprint; the accepted one names it
    Untrusted,     // nobody vouches for it
};
TrustVerdict JudgeTrust(const CertInfo& info, const std::string& stored,
                        const std::string& accepted);

// Why a certificate nobody vouches for was refused, naming its fingerprint and the key that
// would trust it.
std::string UntrustedCertMessage(const CertInfo& info);

}  // namespace platform
