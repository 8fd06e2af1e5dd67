// The host key decision of a run: what the known_hosts files say, what the user answers, what
// is written where afterwards, and the pin that holds the workers' sessions to the settled key.
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "SshKeys.h"
#include "SshServer.h"
#include "TestSupport.h"
#include "platform/sftp/KnownHosts.h"
#include "run/HostKeyTrust.h"

namespace {

using platform::sftp::HostKeyFingerprint;
using platform::sftp::HostKeyState;
using platform::sftp::KnownHosts;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;
using testsupport::Base64;
using testsupport::Base64Decode;
using testsupport::RunCommand;

// Checks how the host key of an SFTP server is settled for a run, from known_hosts files and keys
// made up for each case. The table test writes a user file that puts the key in one of four
// states, calls SettleHostKey with a scripted answer, and compares the outcome, the message, the
// files on disk and the returned pin. HomeScope must exist before KnownHosts is constructed,
// because it points HOME and XDG_CONFIG_HOME at temporary folders. The blob helpers build keys in
// the SSH wire format, where each string follows its length.
std::string SshString(const std::string& s) {
    const auto n = static_cast<uint32_t>(s.size());
    // The length goes in front as four bytes, highest first: for the 11 characters of
    // "ssh-ed25519" they are 00 00 00 0b.
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xff),
                    static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)};
    return out + s;
}

// The generator is seeded once per process and then runs on, so successive calls give different
// bytes. The tests count on two blobs of the same type being different keys.
std::string RandomBytes(size_t n) {
    static std::mt19937 gen(std::random_device{}());
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

// A key blob as a server sends it; the key itself random.
std::string Ed25519Blob() {
    // 4 + 11 bytes for the type and 4 + 32 for the key, 51 in all.
    return SshString("ssh-ed25519") + SshString(RandomBytes(32));
}
// Type, curve name and point, 104 bytes in all. The random bytes are hardly ever a real point on
// the curve, so such a blob is only fit for comparing and storing, not for a key exchange.
std::string EcdsaBlob() {
    return SshString("ecdsa-sha2-nistp256") + SshString("nistp256") +
           SshString("\x04" + RandomBytes(64));
}

// HOME and XDG_CONFIG_HOME in temp folders for the test, as they were afterwards.
class HomeScope {
public:
    HomeScope() {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* v = std::getenv(name);
            // The optional keeps a variable that was not set apart from one that was set but
            // empty, so the destructor can restore either state.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("HOME", home_.Str().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config_.Str().c_str(), 1);
        // Only .ssh is created. The skyhaul folder under the config folder is left out, so storing
        // a key has to create it.
        fs::create_directories(home_.Path() / ".ssh");
    }
    // The variables are put back before the members, and with them the temporary folders, are
    // destroyed, so the environment does not point at folders that are gone.
    ~HomeScope() {
        for (const auto& [name, v] : saved_)
            v ? ::setenv(name.c_str(), v->c_str(), 1) : ::unsetenv(name.c_str());
    }
    // A copy would restore the variables a second time, possibly while another scope still relies
    // on its own values.
    HomeScope(const HomeScope&) = delete;
    HomeScope& operator=(const HomeScope&) = delete;
    fs::path UserFile() const { return home_.Path() / ".ssh" / "known_hosts"; }
    fs::path OwnFile() const { return config_.Path() / "skyhaul" / "known_hosts"; }
    const fs::path& Config() const { return config_.Path(); }

private:
    TempDir home_, config_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Nobody means that there is no question function at all, as in a run without a user. Cancel means
// that the user was asked and declined. The first ends in Refused, the second in Cancelled.
enum class Asker { Nobody, Once, Always, Cancel };

struct Row {
    const char* name;
    HostKeyState state;  // what the user's file says of the key
    Asker asker;
    bool sshd = false;  // the key is the sshd fixture's, as ssh-keyscan shows it
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the row.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.name;
}

class HostKeyTrustTable : public ::testing::TestWithParam<Row> {};

TEST_P(HostKeyTrustTable, SettlesAndWritesOnlyTheOwnFile) {
    const Row& row = GetParam();
    // Comes first, so every known_hosts lookup below sees the temporary folders and not the files
    // of whoever runs the test.
    HomeScope home;
    std::unique_ptr<testsupport::SshServer> server;
    std::string host = "sftp.example.org";
    int port = 2222;
    std::string blob = Ed25519Blob();
    if (row.sshd) {
        REQUIRE_SSHD();
        server = std::make_unique<testsupport::SshServer>();
        host = "127.0.0.1";
        port = server->Port();
        std::string out;
        ASSERT_TRUE(
            RunCommand("ssh-keyscan -t ed25519 -p " + std::to_string(port) + " " + host, out));
        std::istringstream line(out);
        std::string name, type, text;
        line >> name >> type >> text;
        // Checks the scanned line against the fixture before the blob is decoded from it, so later
        // failures cannot come from a wrong scan.
        ASSERT_EQ(name + " " + type + " " + text, server->KnownHostsLine());
        blob = Base64Decode(text);
    }
    // The name as it stands in a known_hosts line. OpenSSH writes [host]:port when the port is not
    // 22, here [sftp.example.org]:2222.
    const std::string name = platform::sftp::KnownHostsName(host, port);
    const std::string keyText = "ssh-ed25519 " + Base64(blob);
    // Line 1 a comment, line 2 what decides; another key type for the host, and this key for
    // another host, so that neither decides by mistake.
    std::string user = "# the user's own\n";
    switch (row.state) {
        case HostKeyState::Known:
            user += name + " " + keyText + "\n";
            break;
        case HostKeyState::Changed:
            // A fresh random key of the same type under the same name: that makes the key changed
            // and not merely unknown.
            user += name + " ssh-ed25519 " + Base64(Ed25519Blob()) + "\n";
            break;
        case HostKeyState::Revoked:
            user += "@revoked " + name + " " + keyText + "\n";
            break;
        case HostKeyState::Unknown:
            user += "elsewhere.example.org " + keyText + "\n";
            break;
    }
    user += name + " ecdsa-sha2-nistp256 " + Base64(EcdsaBlob()) + "\n";
    WriteFile(home.UserFile(), user);

    std::vector<THostKeyInfo> asked;
    HostKeyQuestionFn ask;
    // With Nobody the function stays empty, and SettleHostKey has to cope without calling it.
    if (row.asker != Asker::Nobody)
        ask = [&](const THostKeyInfo& info) {
            asked.push_back(info);
            return row.asker == Asker::Once     ? HostKeyAnswer::Once
                   : row.asker == Asker::Always ? HostKeyAnswer::Always
                                                : HostKeyAnswer::Cancel;
        };
    // The fingerprint and the other key types are passed in empty; the checks on asked[0] show
    // that SettleHostKey fills them in before it asks.
    const THostKeySettlement got =
        SettleHostKey(THostKeyInfo{host, port, "ssh-ed25519", blob, {}, {}}, ask, KnownHosts());

    const bool unknown = row.state == HostKeyState::Unknown;
    // Refused is the starting point and stays for a changed or revoked key whatever the asker
    // would say, and for an unknown key with nobody to ask. Changed with Always, for example, is
    // still Refused.
    THostKeyOutcome want = THostKeyOutcome::Refused;
    if (row.state == HostKeyState::Known ||
        (unknown && (row.asker == Asker::Once || row.asker == Asker::Always)))
        want = THostKeyOutcome::Accepted;
    if (unknown && row.asker == Asker::Cancel)
        want = THostKeyOutcome::Cancelled;
    EXPECT_EQ(got.outcome, want) << got.message;

    // Only an unknown key is put to the user, with what can be compared.
    ASSERT_EQ(asked.size(), unknown && row.asker != Asker::Nobody ? 1U : 0U);
    if (!asked.empty()) {
        EXPECT_EQ(asked[0].host, host);
        EXPECT_EQ(asked[0].port, port);
        EXPECT_EQ(asked[0].type, "ssh-ed25519");
        EXPECT_EQ(asked[0].fingerprint, HostKeyFingerprint(blob));
        if (row.sshd) {
            EXPECT_EQ(asked[0].fingerprint, server->HostKeyFingerprint());
        }
        EXPECT_EQ(asked[0].otherTypes, std::vector<std::string>{"ecdsa-sha2-nistp256"});
    }

    const std::string where = home.UserFile().string() + " line 2";
    switch (want) {
        case THostKeyOutcome::Accepted:
        case THostKeyOutcome::Cancelled:
            EXPECT_EQ(got.message, "");
            break;
        case THostKeyOutcome::Refused:
            if (row.state == HostKeyState::Changed) {
                EXPECT_NE(got.message.find("has changed"), std::string::npos) << got.message;
                EXPECT_NE(got.message.find(where), std::string::npos) << got.message;
                // The name is expected in quotes because its square brackets have a meaning to the
                // shell; the user can then copy the command as it stands.
                EXPECT_NE(got.message.find("ssh-keygen -R \"" + name + "\" -f " +
                                           home.UserFile().string()),
                          std::string::npos)
                    << got.message;
            } else if (row.state == HostKeyState::Revoked) {
                EXPECT_NE(got.message.find("is revoked (" + where + ")"), std::string::npos)
                    << got.message;
            } else {
                // What remains here is an unknown key with nobody to ask. The message must give
                // the user all that is needed to decide later: the fingerprint, a command to
                // compare it, and the line to add.
                EXPECT_NE(got.message.find(HostKeyFingerprint(blob)), std::string::npos)
                    << got.message;
                EXPECT_NE(got.message.find("ssh-keyscan -t ssh-ed25519 -p " + std::to_string(port) +
                                           " " + host),
                          std::string::npos)
                    << got.message;
                EXPECT_NE(got.message.find("choose Always"), std::string::npos) << got.message;
                // The known_hosts line must come last with nothing after it, so that it can be
                // copied whole.
                EXPECT_TRUE(got.message.ends_with(name + " " + keyText)) << got.message;
            }
            break;
    }

    // The user's OpenSSH file is never written; the own file only by Always.
    EXPECT_EQ(ReadFile(home.UserFile()), user);
    const bool stored = unknown && row.asker == Asker::Always;
    ASSERT_EQ(fs::exists(home.OwnFile()), stored);
    if (stored) {
        // Exactly one line, so the key was added once and nothing from the user's file was copied
        // along.
        EXPECT_EQ(testsupport::FileLines(home.OwnFile().string()).size(), 1U);
        // The next run knows the key without a question, and so does OpenSSH.
        const THostKeySettlement again =
            SettleHostKey(THostKeyInfo{host, port, "ssh-ed25519", blob, {}, {}}, {}, KnownHosts());
        EXPECT_TRUE(again.Accepted()) << again.message;
        std::string found;
        EXPECT_TRUE(
            RunCommand("ssh-keygen -F '" + name + "' -f " + home.OwnFile().string(), found));
        EXPECT_NE(found.find(keyText), std::string::npos) << found;
    }

    // The pin holds the sessions of the run to exactly this key.
    ASSERT_EQ(static_cast<bool>(got.pin), got.Accepted());
    if (got.pin) {
        std::string refusal;
        EXPECT_TRUE(got.pin("ssh-ed25519", blob, refusal));
        EXPECT_EQ(refusal, "");
        const std::string other = Ed25519Blob();
        // A second key of the same type must be refused, and the message must show both
        // fingerprints, the new one and the settled one.
        EXPECT_FALSE(got.pin("ssh-ed25519", other, refusal));
        EXPECT_NE(refusal.find(name + " has changed during this run"), std::string::npos)
            << refusal;
        EXPECT_NE(refusal.find(HostKeyFingerprint(other)), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(HostKeyFingerprint(blob)), std::string::npos) << refusal;
        // The same key under another type's name is another key.
        EXPECT_FALSE(got.pin("ecdsa-sha2-nistp256", blob, refusal));
    }
}

// Four states with four askers each make 16 rows, and one more runs against a real sshd. The names
// become test names and must stay unique.
INSTANTIATE_TEST_SUITE_P(
    States, HostKeyTrustTable,
    ::testing::Values(Row{"known_nobody", HostKeyState::Known, Asker::Nobody},
                      Row{"known_once", HostKeyState::Known, Asker::Once},
                      Row{"known_always", HostKeyState::Known, Asker::Always},
                      Row{"known_cancel", HostKeyState::Known, Asker::Cancel},
                      Row{"changed_nobody", HostKeyState::Changed, Asker::Nobody},
                      Row{"changed_once", HostKeyState::Changed, Asker::Once},
                      Row{"changed_always", HostKeyState::Changed, Asker::Always},
                      Row{"changed_cancel", HostKeyState::Changed, Asker::Cancel},
                      Row{"revoked_nobody", HostKeyState::Revoked, Asker::Nobody},
                      Row{"revoked_once", HostKeyState::Revoked, Asker::Once},
                      Row{"revoked_always", HostKeyState::Revoked, Asker::Always},
                      Row{"revoked_cancel", HostKeyState::Revoked, Asker::Cancel},
                      Row{"unknown_nobody", HostKeyState::Unknown, Asker::Nobody},
                      Row{"unknown_once", HostKeyState::Unknown, Asker::Once},
                      Row{"unknown_always", HostKeyState::Unknown, Asker::Always},
                      Row{"unknown_cancel", HostKeyState::Unknown, Asker::Cancel},
                      Row{"sshd_unknown_always", HostKeyState::Unknown, Asker::Always, true}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(HostKeyTrust, AlwaysThatCannotBeSavedTrustsForThisRunOnly) {
    HomeScope home;
    // The own file's folder is taken by a plain file: nothing can be written there.
    WriteFile(home.Config() / "skyhaul", "not a folder");
    const std::string blob = Ed25519Blob();
    const THostKeySettlement got = SettleHostKey(
        THostKeyInfo{"sftp.example.org", 22, "ssh-ed25519", blob, {}, {}},
        [](const THostKeyInfo&) { return HostKeyAnswer::Always; }, KnownHosts());
    // The answer still counts although it could not be stored. Unlike the accepted rows of the
    // table, this outcome comes with a message, which must say so and name the path.
    ASSERT_TRUE(got.Accepted());
    EXPECT_NE(got.message.find("sftp.example.org is trusted for this run only"), std::string::npos)
        << got.message;
    EXPECT_NE(got.message.find((home.Config() / "skyhaul").string()), std::string::npos)
        << got.message;
    std::string refusal;
    // The pin must work just as it does for a stored key, since the workers' sessions depend on it
    // alone.
    EXPECT_TRUE(got.pin("ssh-ed25519", blob, refusal));
    // HomeScope creates .ssh without a known_hosts file, so a file here would mean that the failed
    // save had been diverted into the user's own.
    EXPECT_FALSE(fs::exists(home.UserFile()));
    EXPECT_EQ(ReadFile(home.Config() / "skyhaul"), "not a folder");
}

}  // namespace
