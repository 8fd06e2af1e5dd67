// An encrypted key file over SFTP against a real sshd: the window asks for its passphrase
// before the run (files land; Cancel starts nothing; the passphrase shows in no log), and the
// headless run, which cannot ask, fails naming ssh-agent or logs in through an agent holding
// the key.
#include <signal.h>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ProgramRun.h"
#include "SshKeys.h"
#include "SshServer.h"
#include "SshTestHome.h"
#include "WindowFixture.h"
#include "common/HvCommon.h"
#include "config/HvIni.h"
#include "ui/FTP_Rename_Fm.h"

using namespace windowtest;
using testsupport::ReadFile;
using testsupport::SshServer;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;
using sshtest::NoSshd;
using Agent = testsupport::SshAgent;

namespace {

// EncryptedCopy puts this between single quotes in a shell command. Blanks are fine there, but a
// single quote in it would end the argument early.
constexpr const char* kPass = "correct horse 7";

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The fixture's authorised key, protected by kPass: the server still accepts the pair.
std::string EncryptedCopy(const SshServer& server, const fs::path& folder) {
    const std::string copy = (folder / "id_encrypted").string();
    // A copy, because ssh-keygen -p rewrites the file in place and the fixture's own key has to
    // stay usable without a passphrase.
    fs::copy_file(server.ClientKeyFile(), copy, fs::copy_options::overwrite_existing);
    // ssh-keygen refuses a private key that others can read, so the mode is set before it runs.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    // -P '' gives the old, empty passphrase and -N the new one, so ssh-keygen has nothing to ask.
    // The key pair itself stays the same; the private half is merely stored encrypted.
    const std::string cmd =
        "ssh-keygen -q -p -P '' -N '" + std::string(kPass) + "' -f '" + copy + "' >/dev/null 2>&1";
    // Without the encrypted key none of these tests means anything, so the whole program stops
    // instead of one test failing.
    if (std::system(cmd.c_str()) != 0)
        qFatal("ssh-keygen -p failed");
    return copy;
}

// A window for an SFTP run by key only: no password, the host key already trusted.
struct KeyWindow {
    // The order of the members matters. key is built from server and keys, so both must be
    // declared before it, and w comes after the server and the folders so that the window is
    // destroyed while they still exist.
    SshServer server;
    TempDir src, cfg, keys;
    std::string key;
    std::unique_ptr<TSkyhaul_MFm_> w;
    int asked = 0;
    std::string askedFor;
    KeyWindow(std::vector<std::optional<std::string>> answers)
        : key(EncryptedCopy(server, keys.Path())) {
        // XDG_CONFIG_HOME must be set by now; if it were empty, this would write to a relative
        // path under the current folder. With the server's key on record, the passphrase is the
        // one question left.
        WriteFile(fs::path(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString()) / "skyhaul" /
                      "known_hosts",
                  server.KnownHostsLine() + "\n");
        RunSettings s{src.Str(), server.HostPort(), server.RootInHome() + "/www"};
        s.user = SshServer::User();
        s.password = "";
        const std::string config = WriteConfig(cfg.Path(), s);
        // Adds to the file that WriteConfig made, and has to do so before OpenWindow reads it.
        THvPrivIniFile ini(config);
        ini.WriteString("Server", "Protocol", "1");
        ini.WriteString("Server", "KeyFile", key);
        w = OpenWindow(config);
        // Replaces the dialog with the prepared answers. The lambda keeps its own copy of them but
        // refers to this object for the counters, so a KeyWindow must stay where it was built.
        w->UploadRun().PassphraseQuestion =
            [this, answers](const std::string& file) -> std::optional<std::string> {
            askedFor = file;
            // Counts each question and uses the old count as index: the first question takes
            // answers[0], the second answers[1]. A question beyond the list gets no value, the
            // same as Cancel, so an unexpected one ends the asking and shows in the count.
            const auto i = static_cast<size_t>(asked++);
            return i < answers.size() ? answers[i] : std::nullopt;
        };
    }
};

}  // namespace

// Each test gets a new OwnHome from init and gives it up in cleanup, so a known_hosts file written
// by one test does not carry over to the next.
class KeyPassphraseTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void windowAsksAndTheFilesLand_data();
    void windowAsksAndTheFilesLand();
    void renameAsksToo();
    void headlessWithoutAgentSaysToUseIt();
    void headlessWithTheKeyInAnAgentUploads();

private:
    std::unique_ptr<sshtest::OwnHome> home_;
};

void KeyPassphraseTest::init() {
    home_ = std::make_unique<sshtest::OwnHome>();
}

void KeyPassphraseTest::cleanup() {
    home_.reset();
}

void KeyPassphraseTest::windowAsksAndTheFilesLand_data() {
    QTest::addColumn<QStringList>("answers");  // "<cancel>": the Cancel button
    QTest::addColumn<int>("asked");
    QTest::addColumn<bool>("lands");
    QTest::newRow("right") << QStringList{Q(kPass)} << 1 << true;
    QTest::newRow("wrong, then right")
        << QStringList{QStringLiteral("wrong-1"), Q(kPass)} << 2 << true;
    QTest::newRow("cancel") << QStringList{QStringLiteral("<cancel>")} << 1 << false;
    // The right passphrase stands fourth but three questions are expected, so the row shows that
    // the asking ends after three wrong answers and never gets to it.
    QTest::newRow("three wrong") << QStringList{QStringLiteral("a"), QStringLiteral("b"),
                                                QStringLiteral("c"), Q(kPass)}
                                 << 3 << false;
}

void KeyPassphraseTest::windowAsksAndTheFilesLand() {
    QFETCH(QStringList, answers);
    QFETCH(int, asked);
    QFETCH(bool, lands);
    if (NoSshd())
        QSKIP("sshd cannot run here");
    std::vector<std::optional<std::string>> given;
    for (const QString& a : answers)
        given.push_back(a == QStringLiteral("<cancel>") ? std::nullopt
                                                        : std::optional(a.toStdString()));
    // The log lies in the program's folder, where an earlier run may have left one. It is removed
    // first, so its existence at the end tells about this run alone.
    const fs::path logFile = fs::path(ProgramDir()) / "Skyhaul.log";
    std::error_code ec;
    fs::remove(logFile, ec);
    std::string logged;
    {
        // Declared before the window, so it outlives the window and also catches boxes shown while
        // that closes.
        BoxesScope boxes;
        KeyWindow t(given);
        // 300 * 1024 + 5 is 307205 bytes. The odd five bytes at the end would show a transfer that
        // loses its last, partly filled block.
        const std::string big(300 * 1024 + 5, 'k');
        WriteFile(t.src.Path() / "a.txt", "abc");
        WriteFile(t.src.Path() / "sub" / "b.bin", big);
        t.w->StartUpload();
        QVERIFY(WaitIdle(*t.w));
        QCOMPARE(t.asked, asked);
        QCOMPARE(Q(t.askedFor), Q(t.key));
        const fs::path www = t.server.Root() / "www";
        if (lands) {
            QCOMPARE(t.w->UploadedCount, 2);
            QCOMPARE(t.w->FailedCount, 0);
            QCOMPARE(Q(ReadFile(www / "a.txt")), QStringLiteral("abc"));
            QVERIFY(ReadFile(www / "sub" / "b.bin") == big);
            // Once the run is over, the run object must not keep the passphrase in memory.
            QVERIFY(t.w->UploadRun().runPassphrase_.empty());
        } else {
            QCOMPARE(t.w->UploadedCount, 0);
            // Not even the target folder may exist, and the server's log must show no login: the
            // run was given up before it touched the server.
            QVERIFY(!fs::exists(www));
            QVERIFY2(t.server.Log().find("Accepted ") == std::string::npos, t.server.Log().c_str());
            // Cancel says nothing more; three wrong answers say the passphrase does not open it.
            QCOMPARE(boxes.Count(platform::BoxKind::Error), asked == 3 ? 1 : 0);
        }
        // The panel's lines are collected here because the window is gone after this block; the
        // text of the log file is added further down.
        for (const std::string& line : t.w->LogLines())
            logged += line + "\n";
        // Closing writes the log file, so it has to happen before the file is looked for.
        QVERIFY(t.w->close());
    }
    // A run that never started leaves no log to write.
    QCOMPARE(fs::exists(logFile), lands);
    logged += ReadFile(logFile);
    fs::remove(logFile, ec);
    // "<cancel>" stands for a button and was not typed, so it is passed over. One-letter answers
    // such as "a" would match almost any log text; they can be used because their row expects a
    // run that never starts and logs nothing.
    for (const QString& a : answers)
        QVERIFY2(!Q(logged).contains(a) || a.startsWith(QLatin1Char('<')), qPrintable(Q(logged)));
}

// The rename command asks before it connects, again after a wrong answer, and renames by key.
void KeyPassphraseTest::renameAsksToo() {
    if (NoSshd())
        QSKIP("sshd cannot run here");
    BoxesScope boxes;
    KeyWindow t({std::string("wrong-1"), std::string(kPass)});
    WriteFile(t.server.Root() / "old.txt", "payload");
    // Stands in for the modal rename dialog: it fills in both names and accepts at once. It must
    // be in place before the click, which would otherwise wait for a user.
    t.w->Rename_Fm_->ShowModal = [&](TRename_Fm_& d) {
        d.Curr_LEdit_->setText(Q(t.server.RootInHome() + "/old.txt"));
        d.New_LEdit_->setText(Q(t.server.RootInHome() + "/new.txt"));
        return int(QDialog::Accepted);
    };
    // A click on a disabled button does nothing, so the button is enabled here whatever its state.
    t.w->Rename_BitBtn_->setEnabled(true);
    t.w->Rename_BitBtn_->click();
    // The command reports its end with a box, so the first box is the sign to go on. It has to be
    // the information box; a failure would have put an error there.
    QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.shown.empty(); }, 60000));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Information);
    QCOMPARE(t.asked, 2);
    QCOMPARE(Q(ReadFile(t.server.Root() / "new.txt")), QStringLiteral("payload"));
}

namespace {

// Runs the program without a display and with a home folder of its own. The calls differ in
// agentSocket: empty means no agent at all, anything else is the socket of the agent to ask.
programrun::Result Headless(const SshServer& server, const std::string& key, const fs::path& home,
                            const fs::path& src, const std::string& agentSocket) {
    WriteFile(home / ".config" / "skyhaul" / "known_hosts", server.KnownHostsLine() + "\n");
    QProcessEnvironment e = programrun::NoDisplay();
    e.insert(QStringLiteral("HOME"), Q(home.string()));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), Q((home / ".config").string()));
    // Both variables may be set in the shell that runs the tests. A password or a personal agent
    // taken over from there could change how the login goes.
    e.remove(QStringLiteral("SKYHAUL_PASSWORD"));
    e.remove(QStringLiteral("SSH_AUTH_SOCK"));
    if (!agentSocket.empty())
        e.insert(QStringLiteral("SSH_AUTH_SOCK"), Q(agentSocket));
    return programrun::Run({QStringLiteral("--upload"), QStringLiteral("--source"), Q(src.string()),
                            QStringLiteral("--key-file"), Q(key),
                            Q("sftp://" + SshServer::User() + "@" + server.HostPort() + "/" +
                              server.RootInHome() + "/up")},
                           e);
}

}  // namespace

void KeyPassphraseTest::headlessWithoutAgentSaysToUseIt() {
    if (NoSshd())
        QSKIP("sshd cannot run here");
    // Declared first and so destroyed last, after the server and the folders.
    const programrun::LogFileGuard log;
    SshServer server;
    TempDir home, src, keys;
    WriteFile(src.Path() / "a.txt", "abc");
    const programrun::Result r =
        Headless(server, EncryptedCopy(server, keys.Path()), home.Path(), src.Path(), "");
    QVERIFY(!r.crashed);
    // The exit code tells the failure to a script, and the message on stderr tells the user the
    // way out. On a mismatch the code and all output are printed.
    QVERIFY2(r.code == 4,
             qPrintable(QString::number(r.code) + r.out.join(QLatin1Char('\n')) + r.err));
    QVERIFY2(r.err.contains(QStringLiteral("ssh-agent")), qPrintable(r.err));
    QVERIFY(!fs::exists(server.Root() / "up" / "a.txt"));
}

void KeyPassphraseTest::headlessWithTheKeyInAnAgentUploads() {
    if (NoSshd())
        QSKIP("sshd cannot run here");
    const programrun::LogFileGuard log;
    SshServer server;
    TempDir home, src, keys;
    const std::string key = EncryptedCopy(server, keys.Path());
    // Declared after keys, so the agent ends before the folder it was given is deleted.
    const Agent agent(keys.Path());
    QVERIFY(agent.Running());
    // The passphrase is used here, once, to load the key into the agent. The upload below gets the
    // same encrypted file and no passphrase, so it can succeed only through the agent.
    QVERIFY(agent.Add(key, kPass));
    WriteFile(src.Path() / "a.txt", "abc");
    const programrun::Result r = Headless(server, key, home.Path(), src.Path(), agent.Socket());
    QVERIFY(!r.crashed);
    QVERIFY2(r.code == 0,
             qPrintable(QString::number(r.code) + r.out.join(QLatin1Char('\n')) + r.err));
    QCOMPARE(Q(ReadFile(server.Root() / "up" / "a.txt")), QStringLiteral("abc"));
}

QTEST_MAIN(KeyPassphraseTest)
#include "key_passphrase_test.moc"
