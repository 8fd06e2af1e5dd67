// The judgement of a certificate from the authorities' verdict and the stored and accepted
// fingerprints, without a server: a stored fingerprint is the whole trust.
#include <gtest/gtest.h>

#include <string>

#include "platform/TlsTrust.h"

using platform::CertInfo;
using platform::JudgeTrust;
using platform::TrustVerdict;

namespace {

// 32 colon-separated pairs in upper case; the certificate under test carries this fingerprint in
// each case, so a stored or accepted value matches only if it names the same bytes.
const std::string kFp =
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99";
// Well formed, but its first pair is 11 instead of AA, so a single differing byte must count as
// another certificate.
const std::string kOtherFp =
    "11:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99";

struct TrustCase {
    // Becomes the test's name suffix unchanged, so it must be unique and free of blanks and
    // punctuation.
    const char* name;
    bool chainTrusted;
    std::string stored;
    std::string accepted;
    TrustVerdict want;
};

class Judge : public testing::TestWithParam<TrustCase> {};

TEST_P(Judge, GivesTheVerdict) {
    const TrustCase& c = GetParam();
    CertInfo info;
    info.Fingerprint = kFp;
    info.ChainTrusted = c.chainTrusted;
    EXPECT_EQ(JudgeTrust(info, c.stored, c.accepted), c.want);
}

std::string Pasted() {
    // lower case, no colons, behind the label openssl prints
    std::string hex;
    for (const char ch : kFp)
        if (ch != ':')
            hex += static_cast<char>(ch >= 'A' && ch <= 'F' ? ch - 'A' + 'a' : ch);
    // The label itself contains hex digits (A, 2, 5, 6, F, e), so gathering every hex digit of the
    // text would yield more than the fingerprint's 64.
    return "SHA256 Fingerprint=" + hex;
}

// A non-blank stored value decides alone: a mismatch or malformed text must not fall back to the
// chain or the accepted fingerprint, while blanks count as nothing stored.
INSTANTIATE_TEST_SUITE_P(
    Certificates, Judge,
    testing::Values(TrustCase{"PinAloneTrusts", false, kFp, "", TrustVerdict::Pinned},
                    TrustCase{"PinInAnyForm", false, Pasted(), "", TrustVerdict::Pinned},
                    TrustCase{"PinBeatsAuthorities", true, kOtherFp, "", TrustVerdict::PinChanged},
                    TrustCase{"PinBeatsAccepted", false, kOtherFp, kFp, TrustVerdict::PinChanged},
                    TrustCase{"PinThatIsNoFingerprint", true, "AA:BB", "",
                              TrustVerdict::BadStoredPin},
                    TrustCase{"BlankPinIsNone", true, "  ", "", TrustVerdict::ChainTrusted},
                    TrustCase{"AcceptedWithoutChain", false, "", kFp, TrustVerdict::Accepted},
                    TrustCase{"AcceptedOtherCert", false, "", kOtherFp, TrustVerdict::Untrusted},
                    TrustCase{"NobodyVouches", false, "", "", TrustVerdict::Untrusted}),
    [](const testing::TestParamInfo<TrustCase>& i) { return std::string(i.param.name); });

}  // namespace
