#include "run/ServerTrust.h"

#include "platform/MessageBoxes.h"

bool SettleServerTrust(session::Session& probe, const CertQuestionFn& ask,
                       const std::function<void(const std::string&)>& storeAlways,
                       std::string& accepted, const std::function<void(const std::string&)>& warn,
                       TTrustRefusal* refusal) {
    accepted.clear();
    const auto refused = [&](TTrustRefusal why) {
        if (refusal)
            *refusal = why;
        return false;
    };
    if (refusal)
        *refusal = TTrustRefusal::None;
    if (probe.Security == session::Security::Plain)
        return true;
    platform::CertInfo info;
    try {
        info = probe.CheckCertificate();
    } catch (const std::exception& e) {
        platform::Boxes().Show(platform::BoxKind::Error, std::string("Error: ") + e.what());
        return refused(dynamic_cast<const session::TlsError*>(&e) ? TTrustRefusal::Tls
                                                                  : TTrustRefusal::Connection);
    }
    if (info.Trusted) {
        // The workers take the certificate on the same terms without a word: said once here.
        if (!info.Warning.empty() && warn)
            warn(info.Warning);
        return true;
    }
    // The connection is closed while the question is open: no time-out runs meanwhile.
    if (!ask) {
        platform::Boxes().Show(platform::BoxKind::Error, platform::UntrustedCertMessage(info));
        return refused(TTrustRefusal::Tls);
    }
    switch (ask(info)) {
        case CertAnswer::Cancel:
            return refused(TTrustRefusal::Cancelled);
        case CertAnswer::Always:
            try {
                if (storeAlways)
                    storeAlways(info.Fingerprint);
            } catch (const std::exception& e) {
                // Trusted for this command all the same: the user said so.
                platform::Boxes().Show(platform::BoxKind::Error, std::string("Error: ") + e.what());
            }
            break;
        case CertAnswer::Once:
            break;
    }
    accepted = info.Fingerprint;
    return true;
}
