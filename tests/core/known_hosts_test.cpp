// Host keys against known_hosts files that OpenSSH's own tools write and read: plain, hashed,
// ported, wildcard and marked lines, fingerprints as ssh-keygen prints them, and the lines the
// program appends to its own file.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SshKeys.h"
#include "SshServer.h"
#include "TestSupport.h"
#include "platform/sftp/KnownHosts.h"

namespace {

using platform::sftp::HostKeyState;
using platform::sftp::KnownHosts;
using testsupport::TempDir;
namespace fs = std::filesystem;
using testsupport::Base64;
using testsupport::Base64Decode;
using testsupport::RunCommand;

// A macro rather than a function, because FAIL() and GTEST_SKIP() return from the function they
// stand in, which therefore has to return void. Under CI a missing tool fails the test, so the
// suite cannot turn green by skipping; elsewhere it is skipped. The do/while(0) makes it a single
// statement that takes a semicolon.
#define REQUIRE_SSH_KEYGEN()                                                \
    do {                                                                    \
        if (::access("/usr/bin/ssh-keygen", X_OK) != 0) {                   \
            if (testsupport::InCi())                                        \
                FAIL() << "ssh-keygen is not installed";                    \
            GTEST_SKIP() << "ssh-keygen is not installed (openssh-client)"; \
        }                                                                   \
    } while (0)

// A public key as ssh-keygen made it: its type, its base64 text and the raw blob.
struct Key {
    std::string Type;
    std::string Text;
    std::string Blob;
    // Path of the .pub file, for commands that want a file instead of the key's text.
    std::string PubFile;
    // Type and base64 text without a name in front or a line end behind, so a known_hosts line is
    // the names, a space and this.
    std::string Line() const { return Type + " " + Text; }
};

// The empty passphrase (-N '') keeps ssh-keygen from prompting, and name must be new in dir, as
// ssh-keygen asks before it overwrites a key. Failure is thrown, since gtest's fatal assertions
// cannot be used in a function that returns a value.
Key MakeKey(const fs::path& dir, const std::string& name, const std::string& type) {
    const fs::path file = dir / name;
    std::string out;
    if (!RunCommand("ssh-keygen -q -N '' -t " + type + " -f " + file.string(), out))
        throw std::runtime_error("ssh-keygen -t " + type + " failed");
    std::istringstream pub(testsupport::ReadFile(file.string() + ".pub"));
    Key k;
    // Extraction stops at white space, so the comment that ends a .pub line is left unread. Type
    // becomes the name in the file, such as ssh-ed25519, not the short ed25519 passed to -t.
    pub >> k.Type >> k.Text;
    k.Blob = Base64Decode(k.Text);
    k.PubFile = file.string() + ".pub";
    return k;
}

// The known_hosts files of the table, made once: the user's, plain, and the program's own,
// hashed by ssh-keygen -H from a plain file.
struct Files {
    TempDir dir;
    Key A, B, C;  // two ed25519 keys and an ECDSA one
    fs::path User, Own;
    // Counted from 1, with comment and blank lines included: "plain" is the fourth entry below, so
    // it maps to 4.
    std::map<std::string, int> UserLine;  // the line number of each tagged line

    Files() {
        A = MakeKey(dir.Path(), "a", "ed25519");
        B = MakeKey(dir.Path(), "b", "ed25519");
        C = MakeKey(dir.Path(), "c", "ecdsa");
        User = dir.Path() / "user_known_hosts";
        Own = dir.Path() / "own_known_hosts";
        // Each pair is a tag and the text of one line. Only a tagged line can be named by a
        // LookupCase; the rest are there to be passed over, or to compete with another line for
        // the same host. revoked.example is listed twice with the same key, marked and unmarked,
        // to show that the mark wins. split.example holds B here and A in the own file.
        const std::vector<std::pair<std::string, std::string>> user = {
            {"", "# a comment line"},
            {"", ""},
            {"", "   \t"},
            {"plain", "plain.example,192.0.2.7 " + A.Line() + " a comment"},
            {"mixed", "Mixed.Example.ORG " + A.Line()},
            {"ported", "[ported.example]:2222 " + A.Line()},
            {"ported22", "ported.example " + B.Line()},
            {"wild", "*.wild.example,!bad.wild.example " + A.Line()},
            {"question", "host?.q.example\t" + A.Type + " \t" + A.Text},  // tabs part fields too
            {"revoked", "@revoked revoked.example " + A.Line()},
            {"", "revoked.example " + A.Line()},
            {"changed", "changed.example " + B.Line()},
            {"other", "other.example " + C.Line()},
            {"", "@cert-authority *.ca.example " + A.Line()},
            {"", "split.example " + B.Line()},
            // Malformed lines, each skipped; were they read, broken.example would be known or
            // changed.
            {"", "broken.example ssh-ed25519"},
            {"", "broken.example"},
            {"", "broken.example ssh-ed25519 !!not-base64!!"},
            {"", "broken.example ssh-ed25519 " + A.Text.substr(0, A.Text.size() - 4)},
            {"", "broken.example ssh-ed25519 " + C.Text},  // the blob says ecdsa
            {"", "@bogus broken.example " + A.Line()},
            {"", "|1|bm90IGEgc2FsdA==|bm90IGEgaGFzaA== " + A.Line()},
            {"", "|2|x|y " + A.Line()},
            {"after", "after.example " + A.Line() + "\r"},
        };
        std::string text;
        // Line numbers come from the position in the list, so entries can be inserted without
        // renumbering the cases. This holds as long as no entry contains a line feed of its own.
        // The last entry ends in a carriage return and so gets a CRLF line end.
        for (size_t i = 0; i < user.size(); ++i) {
            text += user[i].second + "\n";
            if (!user[i].first.empty())
                UserLine[user[i].first] = static_cast<int>(i + 1);
        }
        testsupport::WriteFile(User, text);
        testsupport::WriteFile(Own, "hashed.example " + A.Line() + "\n[hashed.example]:2200 " +
                                        A.Line() + "\nsplit.example " + A.Line() + "\n");
        std::string out;
        // ssh-keygen -H replaces the names in place by salted hashes and keeps the lines in order,
        // so the numbers above stay valid.
        if (!RunCommand("ssh-keygen -H -f " + Own.string(), out))
            throw std::runtime_error("ssh-keygen -H failed");
        // Without this check the Hashed cases could pass on plain names and prove nothing about
        // hashing.
        if (testsupport::ReadFile(Own).find("hashed.example") != std::string::npos)
            throw std::runtime_error("ssh-keygen -H left the names readable");
    }
};

// Built at the first call and shared by the tests that follow, so they must not write to these
// files. The constructor runs ssh-keygen, so call this only after REQUIRE_SSH_KEYGEN has passed;
// both fixtures that use it check in SetUp, which runs before the test body. If the constructor
// throws, the next call tries again.
Files& Shared() {
    static Files files;
    return files;
}

// The case table is built while tests are registered, before any key has been made, so a case
// names its key by this enum and the test body picks the real one.
enum class Which { A, B, C };
enum class In { None, User, Own };

struct LookupCase {
    const char* name;
    const char* host;
    int port;
    Which key;
    HostKeyState state;
    In file;
    const char* tag;  // the user file's line (In::User), or the own file's line number
    // Compared for every state, so a case that leaves it out also asserts that no other types are
    // reported.
    std::vector<std::string> others = {};  // Unknown: the other key types recorded
};

class KnownHostsLookup : public ::testing::TestWithParam<LookupCase> {
protected:
    // A skip or a fatal failure in SetUp keeps the test body from running, so Shared() is not
    // reached without ssh-keygen.
    void SetUp() override { REQUIRE_SSH_KEYGEN(); }
};

TEST_P(KnownHostsLookup, Verdict) {
    const LookupCase& c = GetParam();
    Files& f = Shared();
    const Key& key = c.key == Which::A ? f.A : c.key == Which::B ? f.B : f.C;
    const auto v =
        KnownHosts(f.User.string(), f.Own.string()).Lookup(c.host, c.port, key.Type, key.Blob);
    // EXPECT rather than ASSERT, so that a wrong state still shows which file and line led to it.
    EXPECT_EQ(v.State, c.state);
    switch (c.file) {
        case In::None:
            EXPECT_EQ(v.File, "");
            EXPECT_EQ(v.Line, 0);
            break;
        case In::User:
            EXPECT_EQ(v.File, f.User.string());
            EXPECT_EQ(v.Line, f.UserLine.at(c.tag));
            break;
        case In::Own:
            EXPECT_EQ(v.File, f.Own.string());
            EXPECT_EQ(v.Line, std::atoi(c.tag));
            break;
    }
    EXPECT_EQ(v.OtherTypes, c.others);
}

// The type ssh-keygen gives an ECDSA key of its default size, 256 bits, as key C is made.
const std::string kEcdsa = "ecdsa-sha2-nistp256";

// Port 22 goes by the bare name and other ports by [name]:port. So for ported.example, key A is
// Known on 2222, Changed on 22, where the bare line holds B of the same type, and Unknown on 2200,
// where no line matches. Changed needs a recorded key of the same type: other.example has only an
// ECDSA key, so A is Unknown there and the ECDSA type is reported in OtherTypes. The names become
// gtest test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, KnownHostsLookup,
    ::testing::Values(
        LookupCase{"Plain", "plain.example", 22, Which::A, HostKeyState::Known, In::User, "plain"},
        LookupCase{"SecondNameOfList", "192.0.2.7", 22, Which::A, HostKeyState::Known, In::User,
                   "plain"},
        LookupCase{"NameInOtherCase", "PLAIN.Example", 22, Which::A, HostKeyState::Known, In::User,
                   "plain"},
        LookupCase{"LineInOtherCase", "mixed.example.org", 22, Which::A, HostKeyState::Known,
                   In::User, "mixed"},
        LookupCase{"BareNameIsPort22Only", "plain.example", 2222, Which::A, HostKeyState::Unknown,
                   In::None, ""},
        LookupCase{"Ported", "ported.example", 2222, Which::A, HostKeyState::Known, In::User,
                   "ported"},
        LookupCase{"PortedKeyIsNotPort22s", "ported.example", 22, Which::A, HostKeyState::Changed,
                   In::User, "ported22"},
        LookupCase{"OtherPortUnknown", "ported.example", 2200, Which::A, HostKeyState::Unknown,
                   In::None, ""},
        LookupCase{"Wildcard", "x.wild.example", 22, Which::A, HostKeyState::Known, In::User,
                   "wild"},
        LookupCase{"WildcardNeedsItsDot", "wild.example", 22, Which::A, HostKeyState::Unknown,
                   In::None, ""},
        LookupCase{"Negated", "bad.wild.example", 22, Which::A, HostKeyState::Unknown, In::None,
                   ""},
        LookupCase{"QuestionMark", "host1.q.example", 22, Which::A, HostKeyState::Known, In::User,
                   "question"},
        LookupCase{"QuestionMarkIsOneCharacter", "host12.q.example", 22, Which::A,
                   HostKeyState::Unknown, In::None, ""},
        LookupCase{"RevokedAlthoughListed", "revoked.example", 22, Which::A, HostKeyState::Revoked,
                   In::User, "revoked"},
        LookupCase{"Changed", "changed.example", 22, Which::A, HostKeyState::Changed, In::User,
                   "changed"},
        LookupCase{"OnlyOtherType",
                   "other.example",
                   22,
                   Which::A,
                   HostKeyState::Unknown,
                   In::None,
                   "",
                   {kEcdsa}},
        LookupCase{"OtherTypeItself", "other.example", 22, Which::C, HostKeyState::Known, In::User,
                   "other"},
        LookupCase{"CertAuthoritySkipped", "x.ca.example", 22, Which::A, HostKeyState::Unknown,
                   In::None, ""},
        LookupCase{"MalformedSkipped", "broken.example", 22, Which::A, HostKeyState::Unknown,
                   In::None, ""},
        LookupCase{"ReadOnAfterMalformed", "after.example", 22, Which::A, HostKeyState::Known,
                   In::User, "after"},
        LookupCase{"Hashed", "hashed.example", 22, Which::A, HostKeyState::Known, In::Own, "1"},
        LookupCase{"HashedPorted", "hashed.example", 2200, Which::A, HostKeyState::Known, In::Own,
                   "2"},
        LookupCase{"HashedChanged", "hashed.example", 2200, Which::B, HostKeyState::Changed,
                   In::Own, "2"},
        LookupCase{"HashedNameInOtherCase", "Hashed.EXAMPLE", 22, Which::A, HostKeyState::Known,
                   In::Own, "1"},
        LookupCase{"HashedOtherName", "hashed.example2", 22, Which::A, HostKeyState::Unknown,
                   In::None, ""},
        // The user's file holds another key; the own file's line holding this one decides.
        LookupCase{"KnownInEitherFile", "split.example", 22, Which::A, HostKeyState::Known, In::Own,
                   "3"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MessageCase {
    const char* name;
    const char* host;
    int port;
    // Each entry must occur somewhere in the message; their order is not checked. $OWN stands for
    // the path of the own file.
    std::vector<std::string> says;  // $FP: the key's fingerprint, $LINE: the line it came from
};

class RefusedMessage : public ::testing::TestWithParam<MessageCase> {
protected:
    void SetUp() override { REQUIRE_SSH_KEYGEN(); }
};

// What a refusal tells a user who cannot see the window: the fingerprint always, where the
// deciding line is, and for an unknown key the line that trusts it and where it goes.
TEST_P(RefusedMessage, NamesWhatTheUserNeeds) {
    const MessageCase& c = GetParam();
    Files& f = Shared();
    const KnownHosts kh(f.User.string(), f.Own.string());
    // The key is A in each case, so the host alone decides the state: new.example has no line,
    // other.example only an ECDSA key, changed.example holds B, and revoked.example is marked.
    const auto v = kh.Lookup(c.host, c.port, f.A.Type, f.A.Blob);
    const std::string text =
        platform::sftp::RefusedHostKeyMessage(v, kh, c.host, c.port, f.A.Type, f.A.Blob);
    // A copy, because the placeholders are replaced in it. $LINE is filled from the verdict
    // itself, so this checks that the message agrees with the lookup; KnownHostsLookup checks the
    // line numbers.
    for (std::string want : c.says) {
        if (want == "$FP")
            want = platform::sftp::HostKeyFingerprint(f.A.Blob);
        else if (want == "$LINE")
            want = v.File + " line " + std::to_string(v.Line);
        else if (want == "$OWN")
            want = f.Own.string();
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
}

// The AAAA after ssh-ed25519 shows that the key's text follows. A key blob starts with the length
// of its type name in four bytes, here 0 0 0 11, and three zero bytes are AAAA in base64.
INSTANTIATE_TEST_SUITE_P(
    States, RefusedMessage,
    ::testing::Values(
        MessageCase{"Unknown",
                    "new.example",
                    2222,
                    {"$FP", "$OWN", "ssh-keyscan -t ssh-ed25519 -p 2222 new.example",
                     "[new.example]:2222 ssh-ed25519 AAAA", "Always"}},
        MessageCase{"UnknownOtherType", "other.example", 22, {"$FP", "ecdsa-sha2-nistp256"}},
        MessageCase{"Changed",
                    "changed.example",
                    22,
                    {"$FP", "has changed", "$LINE", "ssh-keygen -R \"changed.example\""}},
        MessageCase{"Revoked", "revoked.example", 22, {"$FP", "revoked", "$LINE"}}),
    [](const auto& info) { return std::string(info.param.name); });

class Fingerprint : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { REQUIRE_SSH_KEYGEN(); }
};

TEST_P(Fingerprint, AsSshKeygenPrintsIt) {
    TempDir dir;
    // Makes its own key instead of using Shared(), which has no RSA key.
    const Key k = MakeKey(dir.Path(), "k", GetParam());
    std::string out;
    ASSERT_TRUE(RunCommand("ssh-keygen -l -E sha256 -f " + k.PubFile, out));
    std::istringstream line(out);
    // ssh-keygen -l prints the size in bits, then the fingerprint, then the comment and type, so
    // the second word is the one to compare.
    std::string bits, fp;
    line >> bits >> fp;
    EXPECT_EQ(platform::sftp::HostKeyFingerprint(k.Blob), fp);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, Fingerprint, ::testing::Values("ed25519", "ecdsa", "rsa"));

// The key a live sshd shows, as ssh-keyscan fetches it: our fingerprint is the fixture's
// (ssh-keygen's), our line is ssh-keyscan's, and the fixture's own known_hosts knows it.
TEST(HostKeyOfServer, FingerprintLineAndLookup) {
    REQUIRE_SSHD();
    testsupport::SshServer server;
    std::string out;
    // A single key type is asked for, so that one line is expected, and -T 10 limits the wait to
    // ten seconds.
    ASSERT_TRUE(RunCommand(
        "ssh-keyscan -T 10 -t ed25519 -p " + std::to_string(server.Port()) + " 127.0.0.1", out));
    std::istringstream scanned(out);
    std::string name, type, text;
    scanned >> name >> type >> text;
    // Fatal, because everything below is built from this line; an empty or odd scan would only
    // give misleading failures later.
    ASSERT_EQ(type, server.HostKeyType()) << out;
    const std::string blob = Base64Decode(text);
    EXPECT_EQ(platform::sftp::HostKeyFingerprint(blob), server.HostKeyFingerprint());
    const std::string line = platform::sftp::KnownHostsLine("127.0.0.1", server.Port(), type, blob);
    // name is taken as ssh-keyscan wrote it, so this also compares how the port is put into the
    // name.
    EXPECT_EQ(line, name + " " + type + " " + text);
    EXPECT_EQ(line, server.KnownHostsLine());
    // On port 22 the name stands bare, without brackets or port.
    EXPECT_EQ(platform::sftp::KnownHostsLine("example.org", 22, type, blob),
              "example.org " + type + " " + text);
    // The own file does not exist here; that must count as having no lines and not make the lookup
    // fail.
    const auto v = KnownHosts(server.KnownHostsFile(), "/nonexistent/known_hosts")
                       .Lookup("127.0.0.1", server.Port(), type, blob);
    EXPECT_EQ(v.State, HostKeyState::Known);
    EXPECT_EQ(v.Line, 1);

    // The command the refusal of the unknown key suggests prints the very line it quotes.
    TempDir dir;
    // Neither file exists, which gives the Unknown verdict that the refusal below needs.
    const KnownHosts none((dir.Path() / "user").string(), (dir.Path() / "own").string());
    const auto unknown = none.Lookup("127.0.0.1", server.Port(), type, blob);
    ASSERT_EQ(unknown.State, HostKeyState::Unknown);
    const std::string refusal = platform::sftp::RefusedHostKeyMessage(unknown, none, "127.0.0.1",
                                                                      server.Port(), type, blob);
    // The message holds "(command prints it): line". These two marks cut out both parts, so a
    // change of that wording has to be made here as well.
    const size_t from = refusal.find("(ssh-keyscan "), to = refusal.find(" prints it): ");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << refusal;
    // 13 is the length of " prints it): ". The rest of the message is compared whole, so the
    // quoted line must come last with nothing after it, not even a line end.
    EXPECT_EQ(refusal.substr(to + 13), line);
    // Takes what lies between the marks, without the opening parenthesis: with from at 10 and to
    // at 60 that is 49 characters, 11 to 59.
    ASSERT_TRUE(RunCommand(refusal.substr(from + 1, to - from - 1), out)) << refusal;
    // out still held the first scan, so this also relies on RunCommand replacing its content
    // rather than adding to it.
    EXPECT_EQ(out, line + "\n");
}

// Returns 0 if the path cannot be read, which matches none of the modes expected below, so a
// missing file fails the comparison.
mode_t Mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return 0;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100600 for a
    // regular file becomes 0600.
    return st.st_mode & 07777;
}

// Trusting a key writes only the own file, in folders made private, as a hashed line that
// OpenSSH's own tools find; a last line without its line end stays whole.
TEST(KnownHostsAppend, ThenKnownAndFoundBySshKeygen) {
    REQUIRE_SSH_KEYGEN();
    TempDir dir;
    const Key a = MakeKey(dir.Path(), "a", "ed25519");
    const Key c = MakeKey(dir.Path(), "c", "ecdsa");
    const fs::path user = dir.Path() / "ssh" / "known_hosts";
    testsupport::WriteFile(user, "other.example " + a.Line() + "\n");
    const std::string userBefore = testsupport::ReadFile(user);
    // Neither config nor skyhaul exists yet, so Append has to create both folders.
    const fs::path own = dir.Path() / "config" / "skyhaul" / "known_hosts";
    const KnownHosts kh(user.string(), own.string());

    EXPECT_EQ(kh.Lookup("Host.Example", 2222, a.Type, a.Blob).State, HostKeyState::Unknown);
    // Appended in mixed case and looked up in lower case below. A hash cannot be compared without
    // regard to case, so the name must be brought to one case before it is hashed.
    kh.Append("Host.Example", 2222, a.Type, a.Blob);
    auto v = kh.Lookup("host.example", 2222, a.Type, a.Blob);
    EXPECT_EQ(v.State, HostKeyState::Known);
    EXPECT_EQ(v.File, own.string());
    EXPECT_EQ(v.Line, 1);
    EXPECT_EQ(Mode(own.parent_path()), 0700u);
    EXPECT_EQ(Mode(own), 0600u);
    EXPECT_EQ(testsupport::ReadFile(user), userBefore);
    const std::string text = testsupport::ReadFile(own);
    EXPECT_EQ(text.find("host.example"), std::string::npos) << text;
    // |1| is the mark OpenSSH puts before a hashed name, followed by the salt and the hash.
    EXPECT_TRUE(text.starts_with("|1|")) << text;

    std::string out;
    // The quotes keep the shell from reading the brackets as a file pattern.
    EXPECT_TRUE(RunCommand("ssh-keygen -F '[host.example]:2222' -f " + own.string(), out));
    EXPECT_NE(out.find(a.Text), std::string::npos) << out;
    // ssh-keygen -F exits with an error when it finds nothing. The key was stored for port 2222,
    // so the bare name, which means port 22, must not match.
    EXPECT_FALSE(RunCommand("ssh-keygen -F host.example -f " + own.string(), out)) << out;

    // A line added by hand without its line end, then a key of another type on port 22.
    testsupport::WriteFile(own, text + "plain.example " + c.Line());
    // Append has to end the open line first. Otherwise the new entry would run on behind the key
    // of plain.example, where it would read as that line's comment, and host.example would stay
    // unknown on port 22.
    kh.Append("host.example", 22, c.Type, c.Blob);
    EXPECT_EQ(kh.Lookup("plain.example", 22, c.Type, c.Blob).State, HostKeyState::Known);
    v = kh.Lookup("host.example", 22, c.Type, c.Blob);
    EXPECT_EQ(v.State, HostKeyState::Known);
    EXPECT_EQ(v.Line, 3);
    EXPECT_EQ(kh.Lookup("host.example", 2222, a.Type, a.Blob).State, HostKeyState::Known);
    EXPECT_EQ(Mode(own), 0600u);
}

TEST(KnownHostsAppend, UnwritableFileIsAPlainError) {
    REQUIRE_SSH_KEYGEN();
    TempDir dir;
    const Key a = MakeKey(dir.Path(), "a", "ed25519");
    // A folder where the file should be: no permission bits stop root.
    const fs::path own = dir.Path() / "skyhaul" / "known_hosts";
    // Creates a folder at the very path where the file belongs, so opening it for writing fails
    // for any user.
    fs::create_directories(own);
    try {
        KnownHosts("/nonexistent", own.string()).Append("h.example", 22, a.Type, a.Blob);
        FAIL() << "appended to a folder";
    } catch (const std::runtime_error& e) {
        // The whole text is compared: the quoted path, then the system's own wording for the
        // error.
        EXPECT_EQ(std::string(e.what()), "Cannot write \"" + own.string() + "\". Is a directory");
    }
    // A blob that is not of the type named would make a line nobody can read.
    EXPECT_THROW(KnownHosts("/nonexistent", (dir.Path() / "kh").string())
                     .Append("h.example", 22, "ssh-rsa", a.Blob),
                 std::runtime_error);
    // The type must be checked against the blob before the file is opened, so a rejected key
    // leaves no empty file behind.
    EXPECT_FALSE(fs::exists(dir.Path() / "kh"));
}

// Where the files are by default: the XDG rule for the own file, ~/.ssh for the user's.
TEST(KnownHostsFiles, FromTheEnvironment) {
    const char* oldHome = std::getenv("HOME");
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    // Copied before the first setenv, which may invalidate what getenv returned. After that the
    // two pointers are only tested for null, to tell an unset variable from an empty one.
    const std::string home = oldHome ? oldHome : "", config = oldConfig ? oldConfig : "";
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    // A new object for each setting, so the checks do not depend on whether the environment is
    // read on construction or on the call.
    EXPECT_EQ(KnownHosts().UserFile(), "/home/someone/.ssh/known_hosts");
    EXPECT_EQ(KnownHosts().OwnFile(), "/cfg/skyhaul/known_hosts");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    // The XDG rule accepts absolute paths only, so a relative value is ignored and ~/.config is
    // used, just as when the variable is unset.
    EXPECT_EQ(KnownHosts().OwnFile(), "/home/someone/.config/skyhaul/known_hosts");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(KnownHosts().OwnFile(), "/home/someone/.config/skyhaul/known_hosts");
    // Puts the environment back for later tests in this process; a variable that was unset is
    // removed again, not left empty. The checks above are EXPECTs because a failing ASSERT would
    // return before this point.
    if (oldHome)
        ::setenv("HOME", home.c_str(), 1);
    else
        ::unsetenv("HOME");
    if (oldConfig)
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
