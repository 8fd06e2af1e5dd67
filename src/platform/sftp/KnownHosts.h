#pragma once
// SSH host keys as OpenSSH users keep them: the user's ~/.ssh/known_hosts and the program's own
// known_hosts, looked up for a host and port; only the program's own file is ever written.
#include <string>
#include <string_view>
#include <vector>

namespace platform::sftp {

enum class HostKeyState {
    Known,    // a line for the host holds this very key
    Changed,  // no line holds this key, but one for the host holds another key of its type
    Revoked,  // a line marks this key @revoked for the host: it is never accepted
    Unknown,  // no line for the host holds a key of this type
};

struct HostKeyVerdict {
    HostKeyState State = HostKeyState::Unknown;
    // The line that decided: Known the one holding the key, Changed the one holding the old
    // key, Revoked the @revoked one. Empty and 0 for Unknown. Lines count from 1.
    std::string File;
    int Line = 0;
    // Unknown: the key types recorded for the host all the same, each once, in the order found,
    // so that the question can say the host is known by another kind of key.
    std::vector<std::string> OtherTypes;
};

// Where Lookup reads and Append writes.
class KnownHosts {
public:
    // ~/.ssh/known_hosts, and $XDG_CONFIG_HOME/skyhaul/known_hosts (~/.config when it is unset
    // or relative).
    KnownHosts();
    KnownHosts(std::string userFile, std::string ownFile);

    const std::string& UserFile() const { return userFile_; }
    const std::string& OwnFile() const { return ownFile_; }

    // What the two files say of the key the server at host:port showed (keyType as its blob
    // names it, "ssh-ed25519"; keyBlob the raw key as SSH sends it). A missing or unreadable
    // file says nothing; a malformed line is skipped; @cert-authority lines are skipped, as
    // certificates are not used. Host names compare without regard to case.
    HostKeyVerdict Lookup(const std::string& host, int port, std::string_view keyType,
                          std::string_view keyBlob) const;

    // Trusts the key from now on: appends one line for host:port to the own file, making its
    // folder (0700) and the file (0600) when missing. The host name is hashed, as Debian's ssh
    // does for the user's own file (HashKnownHosts yes in /etc/ssh/ssh_config), so the file
    // does not list where the user goes. Throws std::runtime_error with a plain message when
    // the file cannot be written, or when the blob is not a key of keyType.
    void Append(const std::string& host, int port, std::string_view keyType,
                std::string_view keyBlob) const;

private:
    std::string userFile_;
    std::string ownFile_;
};

// The name a host has in known_hosts: the host itself for port 22, "[host]:port" otherwise.
std::string KnownHostsName(const std::string& host, int port);
// The key's fingerprint as OpenSSH shows it: "SHA256:" and the unpadded base64 of its SHA-256.
std::string HostKeyFingerprint(std::string_view keyBlob);
// The known_hosts line that trusts the key, as `ssh-keyscan -p port host` prints it:
// "[host]:port ssh-ed25519 AAAA...".
std::string KnownHostsLine(const std::string& host, int port, std::string_view keyType,
                           std::string_view keyBlob);

// Why the key was refused, for the log and the headless run: Unknown names the fingerprint, the
// line that would trust it and the own file it goes into (or the window's Always), and any
// other key type recorded for the host; Changed and Revoked name the file and line that
// decided. Empty for Known.
std::string RefusedHostKeyMessage(const HostKeyVerdict& verdict, const KnownHosts& files,
                                  const std::string& host, int port, std::string_view keyType,
                                  std::string_view keyBlob);

}  // namespace platform::sftp
