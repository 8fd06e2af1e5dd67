/*
 * Judges a server's host key against two known_hosts files, the user's and the program's own, and
 * adds newly trusted keys to the program's own only. Lookup reads both files afresh on each call,
 * takes every line through ParseLine and MatchHosts, and ranks what it found once both are read.
 * Append writes a hashed entry that those same functions can read back, which is why both sides
 * build the host name in the same way. RefusedHostKeyMessage turns a verdict into text for the
 * user.
 */
#include "platform/sftp/KnownHosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "common/HvCommon.h"
#include "platform/UniqueFd.h"

namespace platform::sftp {

namespace {

std::string Base64(std::string_view data) {
    // Four characters for every started group of three bytes, and one for the NUL that
    // EVP_EncodeBlock adds: 20 bytes need 29, and the resize leaves 28.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Strict padded base64, as known_hosts holds it; nothing for anything else.
std::optional<std::string> FromBase64(std::string_view text) {
    // The upper limit also keeps the length well within the int that OpenSSL takes.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 64 * 1024)
        return std::nullopt;
    // Sized as if there were no padding: 28 characters give 21 bytes, and a single '=' at the end
    // brings that to 20 below.
    std::string out(text.size() / 4 * 3, '\0');
    // EVP_DecodeBlock would skip blanks around the text and counts padding as zero bytes.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // Skipped blanks make the count smaller than the text's length promises, so they are refused
    // here.
    if (n < 0 || static_cast<size_t>(n) != out.size())
        return std::nullopt;
    const size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Padding may stand only at the very end; \"AB==CDE=\" is refused.
    if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos)
        return std::nullopt;
    out.resize(out.size() - pad);
    return out;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
    return std::string(reinterpret_cast<const char*>(md), len);
}

// The key type a blob names in its first field; empty unless the blob is whole. Every plain key
// format (RSA, ECDSA, Ed25519, security keys) is a run of SSH strings (length, bytes) and
// nothing else, so a line cut short or run together shows here.
std::string_view BlobType(std::string_view blob) {
    std::string_view first;
    // at never passes the end, so the subtractions below cannot wrap around.
    for (size_t at = 0; at < blob.size();) {
        if (blob.size() - at < 4)
            return {};
        const auto* b = reinterpret_cast<const unsigned char*>(blob.data() + at);
        const size_t n = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3];
        at += 4;
        // Compared with the bytes that remain rather than by adding n to at, so a huge length
        // cannot overflow.
        if (n > blob.size() - at)
            return {};
        // at is 4 only after the first length field; any later field starts at 8 or beyond. The
        // result points into blob and lives no longer than it.
        if (at == 4)
            first = blob.substr(at, n);
        at += n;
    }
    return first;
}

// ASCII only and independent of the locale, so a name gives the same hash on every system.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), Lower);
    return s;
}

// `*` any run of characters, `?` any one; the rest compares without regard to case.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    // On a mismatch the last star takes one more character and matching resumes behind it. \"*.b\"
    // against \"a.a.b\" first fits the dot at index 1, fails on the next 'a', and succeeds from
    // the dot at index 3. Going back to the last star is enough, since an earlier one taking more
    // could not help.
    size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        // Brackets have no special meaning here, so \"[host]:2222\" matches itself literally.
        if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match the empty rest of the name.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

enum class Marker { None, Revoked, CertAuthority };

// Hosts and Type point into the line that was parsed, so an entry must not be used after that
// line's buffer changes; Blob is its own copy.
struct Entry {
    Marker Mark = Marker::None;
    std::string_view Hosts;
    std::string_view Type;
    std::string Blob;
};

std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos)
            break;
        const size_t end = std::min(line.find_first_of(" \t", start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// One line's entry; nothing for a comment, a blank line or a line that does not parse.
std::optional<Entry> ParseLine(std::string_view line) {
    // getline leaves the '\\r' of a CRLF file, which would otherwise stick to the last field and
    // spoil the base64 of a line without a comment.
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    const std::vector<std::string_view> f = Fields(line);
    if (f.empty() || f[0].starts_with('#'))
        return std::nullopt;
    Entry e;
    size_t i = 0;
    if (f[0].starts_with('@')) {
        // A line with an unknown marker is dropped whole: read as a plain entry, it could grant
        // trust it was not meant to give.
        if (f[0] == "@revoked")
            e.Mark = Marker::Revoked;
        else if (f[0] == "@cert-authority")
            e.Mark = Marker::CertAuthority;
        else
            return std::nullopt;
        i = 1;
    }
    // Hosts, type and key; a comment may follow.
    if (f.size() < i + 3)
        return std::nullopt;
    e.Hosts = f[i];
    e.Type = f[i + 1];
    auto blob = FromBase64(f[i + 2]);
    // A key that does not say it is of the line's type is as broken as bad base64.
    if (!blob || BlobType(*blob) != e.Type)
        return std::nullopt;
    e.Blob = std::move(*blob);
    return e;
}

// Lookup acts on Yes alone, so a malformed host field neither trusts nor refuses a key.
enum class HostMatch { No, Yes, Malformed };

// Whether the entry's host field names name (already in lower case): one hashed name
// "|1|salt|hash", or a list of patterns where a negated one that matches rules the line out.
HostMatch MatchHosts(std::string_view hosts, const std::string& name) {
    if (hosts.starts_with('|')) {
        if (!hosts.starts_with("|1|"))
            return HostMatch::Malformed;
        const std::string_view rest = hosts.substr(3);
        const size_t bar = rest.find('|');
        if (bar == std::string_view::npos)
            return HostMatch::Malformed;
        const auto salt = FromBase64(rest.substr(0, bar));
        const auto hash = FromBase64(rest.substr(bar + 1));
        if (!salt || !hash || salt->size() != SHA_DIGEST_LENGTH ||
            hash->size() != SHA_DIGEST_LENGTH)
            return HostMatch::Malformed;
        // A hash can only be compared exactly: wildcards do not apply, and the name must have the
        // same case as when it was hashed.
        return HmacSha1(*salt, name) == *hash ? HostMatch::Yes : HostMatch::No;
    }
    bool positive = false;
    size_t at = 0;
    while (at <= hosts.size()) {
        const size_t comma = std::min(hosts.find(',', at), hosts.size());
        std::string_view pattern = hosts.substr(at, comma - at);
        at = comma + 1;
        const bool negated = pattern.starts_with('!');
        if (negated)
            pattern.remove_prefix(1);
        // A doubled or trailing comma and a lone '!' leave an empty pattern, which matches
        // nothing.
        if (pattern.empty() || !WildcardMatch(pattern, name))
            continue;
        // Returning at once makes the order irrelevant: \"*.lan,!db.lan\" and \"!db.lan,*.lan\"
        // both rule out db.lan.
        if (negated)
            return HostMatch::No;
        positive = true;
    }
    return positive ? HostMatch::Yes : HostMatch::No;
}

// With an empty home the paths would be relative and depend on the current folder.
std::string HomeOrRoot() {
    const std::string home = ::HomeDir();
    return home.empty() ? "/" : home;
}

}  // namespace

KnownHosts::KnownHosts() {
    const std::filesystem::path home = HomeOrRoot();
    userFile_ = (home / ".ssh" / "known_hosts").string();
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules ask.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path base = config && config[0] == '/' ? config : home / ".config";
    ownFile_ = (base / "skyhaul" / "known_hosts").string();
}

KnownHosts::KnownHosts(std::string userFile, std::string ownFile)
    : userFile_(std::move(userFile)), ownFile_(std::move(ownFile)) {}

HostKeyVerdict KnownHosts::Lookup(const std::string& host, int port, std::string_view keyType,
                                  std::string_view keyBlob) const {
    const std::string name = Lowered(KnownHostsName(host, port));
    // The first hit of each kind is kept, so the user's file comes before the program's own in the
    // place reported.
    std::optional<HostKeyVerdict> known, changed, revoked;
    std::vector<std::string> others;
    // A file that cannot be opened yields no lines and counts as empty.
    for (const std::string* file : {&userFile_, &ownFile_}) {
        std::ifstream in(*file);
        std::string text;
        // Comments and broken lines are counted too, so the number fits what an editor shows.
        for (int lineNo = 1; std::getline(in, text); ++lineNo) {
            const auto e = ParseLine(text);
            // The key on such a line belongs to an authority that signs host certificates, so
            // comparing it with the host's own key would wrongly report a change.
            if (!e || e->Mark == Marker::CertAuthority)
                continue;
            if (MatchHosts(e->Hosts, name) != HostMatch::Yes)
                continue;
            const HostKeyVerdict here{HostKeyState::Known, *file, lineNo, {}};
            // Revocation concerns exactly the key on the line; a different revoked key does not
            // make the shown one count as changed.
            if (e->Mark == Marker::Revoked) {
                if (e->Blob == keyBlob && !revoked)
                    revoked = here;
                continue;
            }
            // A key of another type is no contradiction, since a host may have one of each. Its
            // type is noted once, as a copy, because text is overwritten by the next line.
            if (e->Type != keyType) {
                if (std::find(others.begin(), others.end(), e->Type) == others.end())
                    others.emplace_back(e->Type);
            } else if (e->Blob == keyBlob) {
                if (!known)
                    known = here;
            } else if (!changed) {
                changed = here;
            }
        }
    }
    // A revoked key stays refused whatever else names it; any line holding the key trusts it,
    // as the files may well disagree.
    if (revoked) {
        // Every hit was stored as Known, so the state is put right here and for Changed below.
        revoked->State = HostKeyState::Revoked;
        return *revoked;
    }
    if (known)
        return *known;
    if (changed) {
        changed->State = HostKeyState::Changed;
        return *changed;
    }
    // Only this verdict carries the other types; the ones above leave them empty.
    HostKeyVerdict unknown;
    unknown.OtherTypes = std::move(others);
    return unknown;
}

void KnownHosts::Append(const std::string& host, int port, std::string_view keyType,
                        std::string_view keyBlob) const {
    // ParseLine drops a line whose blob does not name the line's type, so such an entry would be
    // written but never found.
    if (keyType.empty() || BlobType(keyBlob) != keyType)
        throw std::runtime_error("The host key of " + host + " is not a " + std::string(keyType) +
                                 " key.");
    // MatchHosts accepts a salt of exactly this length, 20 bytes.
    std::string salt(SHA_DIGEST_LENGTH, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), SHA_DIGEST_LENGTH) != 1)
        throw std::runtime_error("No random bytes for hashing a host name.");
    // Must be built just as in Lookup, or the hash would never match.
    const std::string name = Lowered(KnownHostsName(host, port));
    std::string line = "|1|" + Base64(salt) + "|" + Base64(HmacSha1(salt, name)) + " " +
                       std::string(keyType) + " " + Base64(keyBlob) + "\n";

    const std::filesystem::path file(ownFile_);
    const std::filesystem::path dir = file.parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
        // Parents (~/.config) may be missing on a fresh account; mkdir below names the failure.
        std::filesystem::create_directories(dir.parent_path(), ec);
        // The last folder is made separately to give it mode 0700. EEXIST is fine: another process
        // may have created it since the check.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("Cannot create folder \"" + dir.string() + "\". " +
                                     ErrnoText(errno));
    }
    const auto cannot = [&](int err) {
        return std::runtime_error("Cannot write \"" + file.string() + "\". " + ErrnoText(err));
    };
    // Reading is needed for the pread below, and O_APPEND puts each write at the current end even
    // if another process has added lines. The mode applies only to a newly created file.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        throw cannot(errno);
    // A last line without its line end (edited by hand) must not swallow the new one.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw cannot(errno);
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1)
            throw cannot(errno);
        // The missing line end goes out in front of the entry: after \"a b c\" the file gets
        // \"\\n|1|...\".
        if (last != '\n')
            line.insert(0, 1, '\n');
    }
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so EIO stands in; going on would risk an endless loop.
        if (n <= 0)
            throw cannot(n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    // Some file systems, such as NFS, report a failed write only on close, so its result counts.
    // release() gives up ownership first, so the descriptor is not closed twice.
    if (::close(fd.release()) != 0)
        throw cannot(errno);
}

// The form OpenSSH uses in known_hosts: port 22 gives \"host\", port 2222 gives \"[host]:2222\".
// An entry for one port therefore says nothing about another.
std::string KnownHostsName(const std::string& host, int port) {
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

std::string HostKeyFingerprint(std::string_view keyBlob) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(keyBlob.data()), keyBlob.size(), md);
    std::string b64 = Base64(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
    // OpenSSH shows fingerprints without padding, so the user can compare them as text: 32 bytes
    // give 44 characters, 43 without the '='.
    while (b64.ends_with('='))
        b64.pop_back();
    return "SHA256:" + b64;
}

// The name stays readable here, unlike in Append; Lookup finds either form.
std::string KnownHostsLine(const std::string& host, int port, std::string_view keyType,
                           std::string_view keyBlob) {
    return KnownHostsName(host, port) + " " + std::string(keyType) + " " + Base64(keyBlob);
}

std::string RefusedHostKeyMessage(const HostKeyVerdict& verdict, const KnownHosts& files,
                                  const std::string& host, int port, std::string_view keyType,
                                  std::string_view keyBlob) {
    const std::string name = KnownHostsName(host, port);
    const std::string key =
        std::string(keyType) + " key with fingerprint " + HostKeyFingerprint(keyBlob);
    // Used only for Revoked and Changed; an Unknown verdict from Lookup has no place to name.
    const std::string where = verdict.File + " line " + std::to_string(verdict.Line);
    switch (verdict.State) {
        case HostKeyState::Known:
            // A known key is not refused, so there is nothing to say.
            return {};
        case HostKeyState::Revoked:
            return "The host key of " + name + " is revoked (" + where +
                   "): the server shows the " + key + ", which is never accepted.";
        case HostKeyState::Changed:
            // The command names the file with -f because the old line may be in the program's own
            // file, where ssh-keygen would not look by itself.
            return "The host key of " + name + " has changed: the server shows the " + key +
                   ", but " + where +
                   " records another. Someone may be listening in. If the host's key was really "
                   "replaced, remove the old line (ssh-keygen -R \"" +
                   name + "\" -f " + verdict.File + ").";
        case HostKeyState::Unknown:
            break;
    }
    std::string text =
        "The host key of " + name + " is not known: the server shows the " + key + ".";
    // Tells a host never seen from one whose recorded keys are of other types.
    if (!verdict.OtherTypes.empty()) {
        text += " The host is known by another kind of key (";
        for (size_t i = 0; i < verdict.OtherTypes.size(); ++i)
            text += (i ? ", " : "") + verdict.OtherTypes[i];
        text += ").";
    }
    // The line comes last, so that nothing of the sentence sticks to it.
    return text +
           " To trust it, compare the fingerprint with the one the host's owner gives, then "
           "connect once from the window and choose Always, or add this line to " +
           files.OwnFile() + " (ssh-keyscan -t " + std::string(keyType) +
           (port == 22 ? "" : " -p " + std::to_string(port)) + " " + host +
           " prints it): " + KnownHostsLine(host, port, keyType, keyBlob);
}

}  // namespace platform::sftp
