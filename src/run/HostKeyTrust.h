#pragma once
// Trust in an SSH server's host key, settled once per upload run or rename before the workers
// connect, as OpenSSH users expect: the known_hosts files decide, and only a key nobody has
// recorded is put to the user. The settled key is then pinned for every session of the run.
// Without a window: the question itself is the caller's.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sftp/KnownHosts.h"

// The key a server showed, as the question shows it.
struct THostKeyInfo {
    std::string host;
    int port = 22;
    std::string type;  // as the key's blob names it: "ssh-ed25519"
    std::string blob;  // the raw key as SSH sends it
    // SettleHostKey fills these two before it asks.
    std::string fingerprint;              // "SHA256:..."
    std::vector<std::string> otherTypes;  // other key types recorded for the host
};

enum class HostKeyAnswer { Once, Always, Cancel };
// Asks the user about a key no known_hosts line holds. Empty: nobody can be asked (headless).
using HostKeyQuestionFn = std::function<HostKeyAnswer(const THostKeyInfo&)>;

// A session's check of the key its server shows: true accepts; false refuses and says why in
// refusal. Called from the workers' threads.
using HostKeyCheckFn =
    std::function<bool(const std::string& type, const std::string& blob, std::string& refusal)>;

// Asks for the passphrase of an encrypted key file; nothing when the user cancels or nobody can
// be asked. The text is used for the one login and kept nowhere.
using PassphraseQuestionFn = std::function<std::optional<std::string>(const std::string& keyFile)>;

enum class THostKeyOutcome { Accepted, Refused, Cancelled };

struct THostKeySettlement {
    THostKeyOutcome outcome = THostKeyOutcome::Refused;
    // Refused: why, for an error box or the headless run's error. Accepted: a warning to show
    // when Always could not be saved (the key is trusted for this run only). Cancelled: empty.
    std::string message;
    // Accepted: the check for the run's sessions, which holds exactly this key.
    HostKeyCheckFn pin;
    bool Accepted() const { return outcome == THostKeyOutcome::Accepted; }
};

// Settles the key info's server showed: a key the files hold is accepted; a changed or revoked
// one is refused without a question; an unknown one is put to ask, and refused with the
// fingerprint and how to trust it when nobody can be asked. Always appends the key to the
// program's own file, never to the user's OpenSSH file.
THostKeySettlement SettleHostKey(THostKeyInfo info, const HostKeyQuestionFn& ask,
                                 const platform::sftp::KnownHosts& files);

// The check that accepts exactly the settled key for host:port and refuses any other as a key
// that changed during the run.
HostKeyCheckFn PinHostKey(const THostKeyInfo& settled);
