// Encrypted key files: telling them from plain ones, which passphrase opens them, whether an
// ssh-agent could log in instead, the question asked at most three times, and a login against
// OpenSSH's sshd with the right and a wrong passphrase.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "SshKeys.h"
#include "SshServer.h"
#include "TestSupport.h"
#include "platform/sftp/Client.h"
#include "platform/sftp/KeyFiles.h"

namespace fs = std::filesystem;
using Agent = testsupport::SshAgent;
using namespace platform::sftp;
using testsupport::SshServer;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The space shows that the phrase is passed on whole. It is put between single quotes in shell
// commands, so it must not contain one itself.
constexpr const char* kPass = "pass-phrase 1";

// Runs cmd in a shell with its output dropped. The result is 0 only if the command succeeded; a
// tool that is not installed gives another value.
int Tool(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// An empty phrase makes an unencrypted key. The name must be new in the folder, since ssh-keygen
// asks before it overwrites a key.
std::string NewKey(const fs::path& folder, const std::string& name, const std::string& phrase) {
    const std::string file = (folder / name).string();
    EXPECT_EQ(Tool("ssh-keygen -q -t ed25519 -N '" + phrase + "' -f '" + file + "'"), 0);
    return file;
}

// A copy of key protected by phrase: the same key pair, so the server still authorises it.
std::string EncryptedCopy(const std::string& key, const fs::path& folder) {
    const std::string copy = (folder / "encrypted_copy").string();
    fs::copy_file(key, copy, fs::copy_options::overwrite_existing);
    // ssh-keygen turns down a private key that others can read, and it needs write access to
    // change the passphrase in place.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Tool("ssh-keygen -q -p -P '' -N '" + std::string(kPass) + "' -f '" + copy + "'"), 0);
    return copy;
}

class KeyPassphrase : public ::testing::Test {
protected:
    // Cuts the test off from the user's own agent and ~/.ssh, either of which could change the
    // answers. Tests that want an agent set SSH_AUTH_SOCK themselves.
    void SetUp() override {
        ::unsetenv("SSH_AUTH_SOCK");
        ::setenv("HOME", home_.Str().c_str(), 1);
    }
    // Keys are made outside the home folder, so none of them is found as a usual key file by
    // accident.
    TempDir home_, keys_;
};

}  // namespace

TEST_F(KeyPassphrase, TellsEncryptedFromPlainKeysAndChecksThePassphrase) {
    const std::string plain = NewKey(keys_.Path(), "plain", "");
    const std::string encrypted = NewKey(keys_.Path(), "encrypted", kPass);
    // A file that exists but holds no key must be told from one that is not there: Unreadable
    // against Missing.
    WriteFile(keys_.Path() / "junk", "not a key\n");
    EXPECT_EQ(KeyFileStateOf(plain), KeyFileState::Plain);
    EXPECT_EQ(KeyFileStateOf(encrypted), KeyFileState::Encrypted);
    EXPECT_EQ(KeyFileStateOf((keys_.Path() / "junk").string()), KeyFileState::Unreadable);
    EXPECT_EQ(KeyFileStateOf((keys_.Path() / "none").string()), KeyFileState::Missing);
    EXPECT_TRUE(PassphraseOpens(encrypted, kPass));
    EXPECT_FALSE(PassphraseOpens(encrypted, "pass-phrase 2"));
    EXPECT_FALSE(PassphraseOpens(encrypted, ""));
}

TEST_F(KeyPassphrase, UsualKeyFileIsTheFirstThatExists) {
    // The home folder has no .ssh yet, so there is no file to name.
    EXPECT_EQ(LoginKeyFile(""), "");
    fs::create_directories(home_.Path() / ".ssh");
    WriteFile(home_.Path() / ".ssh" / "id_rsa", "x");
    EXPECT_EQ(LoginKeyFile(""), (home_.Path() / ".ssh" / "id_rsa").string());
    // id_ecdsa is made after id_rsa and still wins, so the order of the search decides, not the
    // age of the files. Their content "x" is no key: existing is enough.
    WriteFile(home_.Path() / ".ssh" / "id_ecdsa", "x");
    EXPECT_EQ(LoginKeyFile(""), (home_.Path() / ".ssh" / "id_ecdsa").string());
    // A path that was given is returned as it is, with no look at whether the file exists.
    EXPECT_EQ(LoginKeyFile("/given/key"), "/given/key");
}

TEST_F(KeyPassphrase, AgentCountsOnlyWhenItHoldsAnIdentity) {
    // Four states in turn: no socket named, a socket path with nothing behind it, an agent without
    // keys, and an agent with one. Only the last could log in.
    EXPECT_FALSE(AgentHoldsIdentities());
    ::setenv("SSH_AUTH_SOCK", (keys_.Path() / "no-agent.sock").c_str(), 1);
    EXPECT_FALSE(AgentHoldsIdentities());
    const Agent agent(keys_.Path());
    ASSERT_TRUE(agent.Running());
    ::setenv("SSH_AUTH_SOCK", agent.Socket().c_str(), 1);
    EXPECT_FALSE(AgentHoldsIdentities());
    ASSERT_TRUE(agent.Add(NewKey(keys_.Path(), "plain", "")));
    EXPECT_TRUE(AgentHoldsIdentities());
}

namespace {

// EncryptedWithAgent means an encrypted key file while the agent holds some other key.
enum class Key { Encrypted, Plain, EncryptedWithAgent };
struct AskCase {
    const char* name;
    Key key;
    std::vector<std::optional<std::string>> answers;  // nullopt: Cancel
    PassphraseOutcome outcome;
    // How many of the answers are used up, wrong ones included.
    size_t asked;
};

class SettleCase : public KeyPassphrase, public ::testing::WithParamInterface<AskCase> {};

}  // namespace

TEST_P(SettleCase, AsksOnlyForAnEncryptedKeyWithoutAgentAndAtMostThreeTimes) {
    const AskCase& c = GetParam();
    const std::string file =
        NewKey(keys_.Path(), "key", c.key == Key::Plain ? std::string() : std::string(kPass));
    // Declared outside the if so that the agent is still running when SettlePassphrase looks for
    // it.
    std::unique_ptr<Agent> agent;
    if (c.key == Key::EncryptedWithAgent) {
        agent = std::make_unique<Agent>(keys_.Path());
        ASSERT_TRUE(agent->Running());
        // The agent gets a different key from the one in file: holding any identity is enough to
        // leave out the question.
        ASSERT_TRUE(agent->Add(NewKey(keys_.Path(), "other", "")));
        ::setenv("SSH_AUTH_SOCK", agent->Socket().c_str(), 1);
    }
    size_t asked = 0;
    // Hands out the answers in order and counts them; once they run out it answers as Cancel,
    // without counting. ThreeWrong has the right phrase as a fourth answer, so a fourth question
    // would show as Given with asked at 4.
    const AskPassphraseFn ask = [&](const std::string& keyFile) -> std::optional<std::string> {
        EXPECT_EQ(keyFile, file);
        return asked < c.answers.size() ? c.answers[asked++] : std::nullopt;
    };
    // Starts filled to show that each outcome but Given empties it, so a phrase from before is not
    // used for this key.
    std::string passphrase = "left over";
    std::string message;
    EXPECT_EQ(SettlePassphrase(file, ask, passphrase, message), c.outcome);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(passphrase, c.outcome == PassphraseOutcome::Given ? kPass : "");
    if (c.outcome == PassphraseOutcome::Refused) {
        EXPECT_NE(message.find(file), std::string::npos) << message;
        // "wrong" is what the ThreeWrong case typed: the message names the key file but must not
        // repeat the passphrase.
        EXPECT_EQ(message.find("wrong"), std::string::npos) << message;
    } else {
        EXPECT_EQ(message, "");
    }
}

// An empty answer counts as a try like any other: WrongThenRight uses "wrong", "" and then the
// right phrase, the last of the three questions.
INSTANTIATE_TEST_SUITE_P(
    Answers, SettleCase,
    ::testing::Values(
        AskCase{"RightAtOnce", Key::Encrypted, {kPass}, PassphraseOutcome::Given, 1},
        AskCase{
            "WrongThenRight", Key::Encrypted, {"wrong", "", kPass}, PassphraseOutcome::Given, 3},
        AskCase{"ThreeWrong",
                Key::Encrypted,
                {"wrong", "wrong", "wrong", kPass},
                PassphraseOutcome::Refused,
                3},
        AskCase{"Cancel", Key::Encrypted, {"wrong", std::nullopt}, PassphraseOutcome::Cancelled, 2},
        AskCase{"PlainKey", Key::Plain, {kPass}, PassphraseOutcome::NotNeeded, 0},
        AskCase{
            "AgentHoldsAKey", Key::EncryptedWithAgent, {kPass}, PassphraseOutcome::NotNeeded, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a function to ask with, even an encrypted key gives NotNeeded, not Refused or Cancelled.
TEST_F(KeyPassphrase, NobodyToAskNeedsNothing) {
    const std::string file = NewKey(keys_.Path(), "key", kPass);
    std::string passphrase, message;
    EXPECT_EQ(SettlePassphrase(file, {}, passphrase, message), PassphraseOutcome::NotNeeded);
}

namespace {

struct LoginCase {
    const char* name;
    const char* passphrase;
    bool logsIn;
};

class PassphraseLogin : public KeyPassphrase, public ::testing::WithParamInterface<LoginCase> {
protected:
    void SetUp() override {
        REQUIRE_SSHD();
        KeyPassphrase::SetUp();
    }
};

}  // namespace

TEST_P(PassphraseLogin, TheRightPassphraseLogsInAndAWrongOneIsRefused) {
    SshServer server;
    const std::string key = EncryptedCopy(server.ClientKeyFile(), keys_.Path());
    // With a plain copy the passphrase would not matter and the login would prove nothing about
    // it.
    ASSERT_EQ(KeyFileStateOf(key), KeyFileState::Encrypted);
    platform::SftpClient c;
    c.Host = server.HostPort();
    c.UserName = SshServer::User();
    c.TimeoutSec = 20;
    c.Options.KeyFile = key;
    c.Options.KeyPassphrase = GetParam().passphrase;
    c.Options.CheckHostKey = [](const std::string&, const std::string&) { return std::string(); };
    if (GetParam().logsIn) {
        c.Connect();
        EXPECT_TRUE(c.Connected());
        c.Disconnect();
        return;
    }
    try {
        c.Connect();
        // FAIL records the failure and returns; it does not throw, so the handler below sees only
        // what Connect threw. An exception of another type leaves the test and fails it.
        FAIL() << "logged in";
    } catch (const session::LoginError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("The passphrase does not open the key file \"" + key + "\""),
                  std::string::npos)
            << text;
        // The error text may name the key file but not the phrase that was tried.
        EXPECT_EQ(text.find(GetParam().passphrase), std::string::npos) << text;
    }
    EXPECT_FALSE(c.Connected());
}

INSTANTIATE_TEST_SUITE_P(Phrases, PassphraseLogin,
                         ::testing::Values(LoginCase{"Right", kPass, true},
                                           LoginCase{"Wrong", "not the phrase", false}),
                         [](const auto& info) { return std::string(info.param.name); });
