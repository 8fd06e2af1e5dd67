/*
 * Decides whether a server's host key may be used for this run. SettleHostKey looks the key up in
 * the known_hosts files, asks the user only when it is unknown, and on acceptance hands back a pin
 * made by PinHostKey. That pin then judges later keys by comparison with the settled one, without
 * reading the files again.
 */
#include "run/HostKeyTrust.h"

#include <exception>

using platform::sftp::HostKeyState;

THostKeySettlement SettleHostKey(THostKeyInfo info, const HostKeyQuestionFn& ask,
                                 const platform::sftp::KnownHosts& files) {
    const platform::sftp::HostKeyVerdict verdict =
        files.Lookup(info.host, info.port, info.type, info.blob);
    // Filled in before the question, which gets the whole info. The parameter is a copy, so the
    // caller's own stays as it was.
    info.fingerprint = platform::sftp::HostKeyFingerprint(info.blob);
    info.otherTypes = verdict.OtherTypes;
    THostKeySettlement result;
    const auto refused = [&] {
        result.message = platform::sftp::RefusedHostKeyMessage(verdict, files, info.host, info.port,
                                                               info.type, info.blob);
        return result;
    };
    switch (verdict.State) {
        case HostKeyState::Known:
            break;
        case HostKeyState::Changed:
        case HostKeyState::Revoked:
            // Never a question: a user asked would too easily say yes to the very attack.
            return refused();
        case HostKeyState::Unknown:
            // With nobody to ask, an unknown key is refused, and the outcome keeps its default.
            if (!ask)
                return refused();
            // The connection is closed while the question is open: no time-out runs meanwhile.
            switch (ask(info)) {
                case HostKeyAnswer::Cancel:
                    result.outcome = THostKeyOutcome::Cancelled;
                    return result;
                case HostKeyAnswer::Always:
                    try {
                        files.Append(info.host, info.port, info.type, info.blob);
                    } catch (const std::exception& e) {
                        // Trusted for this run all the same: the user said so.
                        result.message = "The host key of " +
                                         platform::sftp::KnownHostsName(info.host, info.port) +
                                         " is trusted for this run only: " + e.what();
                    }
                    break;
                // Adds no line to the file, so the acceptance lives only in the pin.
                case HostKeyAnswer::Once:
                    break;
            }
            break;
    }
    result.outcome = THostKeyOutcome::Accepted;
    result.pin = PinHostKey(info);
    return result;
}

// The fields are captured by value, as the check outlives the info it was made from.
HostKeyCheckFn PinHostKey(const THostKeyInfo& settled) {
    return [host = settled.host, port = settled.port, type = settled.type, blob = settled.blob](
               const std::string& shownType, const std::string& shownBlob, std::string& refusal) {
        // Type and blob must both match: a run begun with an ssh-ed25519 key refuses the same
        // host's ssh-rsa key, even one listed in known_hosts.
        if (shownType == type && shownBlob == blob)
            return true;
        refusal = "The host key of " + platform::sftp::KnownHostsName(host, port) +
                  " has changed during this run: the server shows the " + shownType +
                  " key with fingerprint " + platform::sftp::HostKeyFingerprint(shownBlob) +
                  ", but the run began with the " + type + " key with fingerprint " +
                  platform::sftp::HostKeyFingerprint(blob) + ". Someone may be listening in.";
        return false;
    };
}
