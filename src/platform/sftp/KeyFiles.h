#pragma once
// The private key an SFTP login uses, looked at before any connection: whether it is protected
// by a passphrase, whether a passphrase opens it, and whether an ssh-agent could log in instead.
// Passphrases live in memory only and are wiped when dropped.
#include <functional>
#include <optional>
#include <string>

namespace platform::sftp {

enum class KeyFileState { Missing, Unreadable, Plain, Encrypted };

// The key file a login tries first: file when given, else the first of ~/.ssh/id_ed25519,
// id_ecdsa and id_rsa that exists; empty when none does.
std::string LoginKeyFile(const std::string& file);

KeyFileState KeyFileStateOf(const std::string& file);

// True when passphrase opens the encrypted key file.
bool PassphraseOpens(const std::string& file, const std::string& passphrase);

// True when SSH_AUTH_SOCK names an agent that holds at least one identity. The agent gets a
// bounded time to answer; one that does not counts as absent.
bool AgentHoldsIdentities();

// Overwrites the text before it is cleared, so the secret does not linger in freed memory.
void WipeSecret(std::string& secret);

// Asks for the passphrase of an encrypted key file; nothing when the user cancels.
using AskPassphraseFn = std::function<std::optional<std::string>(const std::string& keyFile)>;

enum class PassphraseOutcome {
    NotNeeded,  // no encrypted key file, or an agent can log in
    Given,      // passphrase opens the key file
    Cancelled,  // the user cancelled the question
    Refused,    // three answers did not open the key file
};

inline constexpr int kPassphraseTries = 3;

// Settles the passphrase for a login with keyFileSetting ([Server] KeyFile, empty for the usual
// files): when that key is encrypted and no agent holds identities, asks up to three times for a
// passphrase that opens it. Given: passphrase holds it. Refused: message says why (never with
// the passphrase). With ask empty nobody can be asked: NotNeeded, and the login itself says
// to use the agent.
PassphraseOutcome SettlePassphrase(const std::string& keyFileSetting, const AskPassphraseFn& ask,
                                   std::string& passphrase, std::string& message);

}  // namespace platform::sftp
