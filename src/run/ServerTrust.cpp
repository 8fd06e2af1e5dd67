/*
 * Settles whether a server is trusted, by its TLS certificate or its SSH host key, through a probe
 * session that the caller provides. SettleServerTrust and SettleSshHostKey return true when the
 * run may go on and hand back what was accepted, as a fingerprint or as a pin; on false, the
 * optional refusal tells why. SettlingCheck builds the host key check behind both the probe and
 * AskingHostKeyCheck. PinnedHostKeyCheck turns a settled pin into the form a session takes, where
 * an empty string accepts the key and other text refuses it.
 */
#include "run/ServerTrust.h"

#include <memory>

#include "common/HvCommon.h"
#include "platform/MessageBoxes.h"
#include "platform/sftp/KnownHosts.h"

// accepted gets a fingerprint only when the user said Once or Always. It stays empty for a plain
// connection and for a certificate that is trusted already, so true with an empty accepted is a
// normal result.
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
        // A TlsError is a failure of the protection itself; other exceptions are reported as a
        // connection that failed.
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
    // Handed back after Always as well, because storing may have failed or storeAlways may be
    // empty.
    accepted = info.Fingerprint;
    return true;
}

namespace {

// What the host key check of one connection found.
struct TKeyCheck {
    // Tells a server that never showed a key from one whose key was refused, since settled also
    // starts out as Refused.
    bool decided = false;
    THostKeySettlement settled;
};

// The host key check of one connection; found says what it decided.
SessionHostKeyCheck SettlingCheck(const std::string& hostField, const HostKeyQuestionFn& ask,
                                  const std::shared_ptr<TKeyCheck>& found) {
    std::string name = hostField;
    uint16_t port = 22;
    if (!SplitHostPort(hostField, name, port, 22))
        name = hostField;
    // Captures by value, because the check is called after this function has returned. The shared
    // found carries the verdict to whoever else holds it.
    return [name, port, ask, found](const std::string& type, const std::string& blob) {
        THostKeyInfo info;
        info.host = name;
        info.port = port;
        info.type = type;
        info.blob = blob;
        found->settled = SettleHostKey(info, ask, platform::sftp::KnownHosts());
        found->decided = true;
        if (found->settled.Accepted())
            return std::string();
        // A cancelled question leaves the message empty, and returning that would accept the key,
        // so a text is put in its place.
        return found->settled.message.empty()
                   ? "The host key of \"" + name + "\" was not accepted; nothing was sent."
                   : found->settled.message;
    };
}

}  // namespace

// No one else holds the TKeyCheck here; the returned check keeps it alive, and its text alone
// tells the session the outcome.
SessionHostKeyCheck AskingHostKeyCheck(const std::string& hostField, const HostKeyQuestionFn& ask) {
    return SettlingCheck(hostField, ask, std::make_shared<TKeyCheck>());
}

// Connects with a check that settles the key and then refuses it in any case, so Connect is
// expected to fail. The verdict is therefore read from found, not from the connection's result.
// pin stays empty unless the function returns true.
bool SettleSshHostKey(session::Session& probe, const HostKeyQuestionFn& ask, HostKeyCheckFn& pin,
                      const std::function<void(const std::string&)>& warn, TTrustRefusal* refusal) {
    pin = nullptr;
    if (refusal)
        *refusal = TTrustRefusal::None;
    const auto found = std::make_shared<TKeyCheck>();
    const bool& decided = found->decided;
    const THostKeySettlement& settled = found->settled;
    // The probe goes no further than the key: the run's sessions log in, and a server that
    // counts failed logins sees none more than the run makes.
    const SessionHostKeyCheck check = SettlingCheck(probe.Host, ask, found);
    probe.Options.CheckHostKey = [&check](const std::string& type, const std::string& blob) {
        check(type, blob);
        return std::string("The host key is settled; this connection ends here.");
    };
    try {
        probe.Connect();
    } catch (const std::exception& e) {
        // An exception after the decision is the planned end of the probe and is passed over.
        if (!decided) {
            // Nothing to judge: the server could not be reached, or spoke no SSH.
            platform::Boxes().Show(platform::BoxKind::Error, std::string("Error: ") + e.what());
            if (refusal)
                *refusal = TTrustRefusal::Connection;
            return false;
        }
    }
    probe.Options.CheckHostKey = nullptr;
    if (probe.Connected())
        probe.Disconnect();
    // No box here: the user has just cancelled and needs no message about it.
    if (settled.outcome == THostKeyOutcome::Cancelled) {
        if (refusal)
            *refusal = TTrustRefusal::Cancelled;
        return false;
    }
    if (!settled.Accepted()) {
        platform::Boxes().Show(platform::BoxKind::Error, settled.message);
        // A refused SSH key is reported with the same value as a refused certificate.
        if (refusal)
            *refusal = TTrustRefusal::Tls;
        return false;
    }
    if (!settled.message.empty() && warn)
        warn(settled.message);
    pin = settled.pin;
    return true;
}

SessionHostKeyCheck PinnedHostKeyCheck(HostKeyCheckFn pin) {
    // An empty pin refuses every key, so a session cannot connect on a key that was not settled.
    // The fixed text also stands in when the pin refuses without a reason, as an empty string
    // would accept.
    return [pin = std::move(pin)](const std::string& type, const std::string& blob) {
        std::string refusal;
        if (pin && pin(type, blob, refusal))
            return std::string();
        return refusal.empty() ? std::string("The server's host key was not settled for this run.")
                               : refusal;
    };
}
