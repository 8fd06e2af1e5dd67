// FTP over TLS from the window: the Security choice in the INI, the one certificate question of
// a run (Once, Always, Cancel), Rename over TLS, and the headless refusal.
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "TlsServers.h"
#include "WindowFixture.h"
#include "config/HvIni.h"
#include "platform/ftp/Client.h"
#include "ui/FTP_Rename_Fm.h"

using namespace windowtest;
using testsupport::FileLines;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestCerts;
using testsupport::TlsPyServer;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Gives the first line that starts with the key and an equals sign, in whatever section it stands,
// or an empty string. The raw line shows exactly what was written.
std::string KeyLine(const std::string& file, const std::string& key) {
    for (const auto& l : FileLines(file))
        if (l.rfind(key + "=", 0) == 0)
            return l;
    return {};
}

// Counts the run-start lines in the window's log; a run that was given up before its start adds
// none.
int CountUploadStarts(const TSkyhaul_MFm_& w) {
    int n = 0;
    for (const auto& l : w.LogLines())
        n += l.rfind("=== Upload to", 0) == 0 ? 1 : 0;
    return n;
}

}  // namespace

class TlsWindowTest : public QObject {
    Q_OBJECT
private slots:
    void securityRoundTrip_data();
    void securityRoundTrip();
    void securityChoiceLockedDuringRun();
    void questionShowsWhatCanBeCompared_data();
    void questionShowsWhatCanBeCompared();
    void oneQuestionPerRun_data();
    void oneQuestionPerRun();
    void renameOverTls_data();
    void renameOverTls();
    void headlessRefusesUntrustedCertificate();
    void headlessSaysAChangedCertificateOnce();
    void pinnedCertificateWarnsOncePerRun_data();
    void pinnedCertificateWarnsOncePerRun();
};

void TlsWindowTest::securityRoundTrip_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QString>("saved");
    // An empty stored value means the key is not written at all, so this row covers a file without
    // it; saving then writes the 0 out.
    QTest::newRow("missing: plain") << QString() << 0 << "Security=0";
    QTest::newRow("explicit") << "1" << 1 << "Security=1";
    QTest::newRow("implicit") << "2" << 2 << "Security=2";
    // The choices are 0 to 2. A 7 falls back to 0, and the test expects one error box for it,
    // while the other rows expect none.
    QTest::newRow("out of range: plain, said") << "7" << 0 << "Security=0";
}

void TlsWindowTest::securityRoundTrip() {
    QFETCH(QString, stored);
    QFETCH(int, shown);
    QFETCH(QString, saved);
    BoxesScope boxes;
    TempDir src, cfg;
    const std::string config = WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/up"});
    if (!stored.isEmpty())
        THvPrivIniFile(config).WriteString("Server", "Security", stored.toStdString());
    // Short and in lower case on purpose: any tidying or checking of the value on the way through
    // the window would change the line compared at the end.
    THvPrivIniFile(config).WriteString("Server", "CertFingerprint", "ab:cd");
    auto w = OpenWindow(config);
    auto* combo = w->findChild<QComboBox*>(QStringLiteral("Security_CmbBox_"));
    QVERIFY(combo);
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(1), QStringLiteral("Explicit TLS"));
    QCOMPARE(combo->currentIndex(), shown);
    QCOMPARE(boxes.Count(platform::BoxKind::Error), stored == QStringLiteral("7") ? 1 : 0);
    w->SaveCfg_BitBtn_Click();
    QCOMPARE_S(KeyLine(config, "Security"), saved.toStdString());
    // Save writes the stored fingerprint back as it was.
    QCOMPARE_S(KeyLine(config, "CertFingerprint"), "CertFingerprint=ab:cd");
}

void TlsWindowTest::securityChoiceLockedDuringRun() {
    BoxesScope boxes;
    TempDir cfg;
    auto w = OpenWindow(WriteConfig(cfg.Path(), RunSettings{cfg.Str(), "h", "/up"}));
    auto* combo = w->findChild<QComboBox*>(QStringLiteral("Security_CmbBox_"));
    QVERIFY(combo);
    QCOMPARE(combo->parentWidget(), static_cast<QWidget*>(w->Server_GrBox_));
    // The geometry is relative to the group box, so this shows that the combo box fits inside it
    // and is not cut off at the bottom.
    QVERIFY(combo->geometry().bottom() < w->Server_GrBox_->height());
    QVERIFY(combo->isEnabled());
    w->SetBusy(true);
    QVERIFY(!combo->isEnabled());
    w->SetBusy(false);
    QVERIFY(combo->isEnabled());
}

void TlsWindowTest::questionShowsWhatCanBeCompared_data() {
    // The button's text; "cancel" the box's Cancel button, "" closes the box with Escape.
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("answer");
    QTest::newRow("once") << "&Once" << static_cast<int>(CertAnswer::Once);
    QTest::newRow("always") << "&Always" << static_cast<int>(CertAnswer::Always);
    QTest::newRow("cancel") << "cancel" << static_cast<int>(CertAnswer::Cancel);
    QTest::newRow("escape") << "" << static_cast<int>(CertAnswer::Cancel);
}

void TlsWindowTest::questionShowsWhatCanBeCompared() {
    QFETCH(QString, button);
    QFETCH(int, answer);
    platform::CertInfo info;
    info.Host = "ftp.example.org";
    info.Problem = "self-signed certificate";
    info.Subject = "CN=ftp.example.org";
    info.Issuer = "CN=Example Issuer";
    info.NotBefore = "Jan  1 00:00:00 2026 GMT";
    info.NotAfter = "Jan  1 00:00:00 2027 GMT";
    info.Fingerprint = "AB:CD:EF";
    QString shown;
    // AskAboutCertificate blocks until the box is answered. The timer is set first and fires
    // inside the box's own event loop, where this code can read the text and press a button.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        shown = box->text();
        if (button.isEmpty()) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        // Cancel is looked up by its standard role, as its label comes from Qt and may vary; the
        // other two are matched by their full text, including the ampersand that marks the
        // shortcut key.
        QAbstractButton* target =
            button == QStringLiteral("cancel") ? box->button(QMessageBox::Cancel) : nullptr;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button)
                target = b;
        // A button that is missing must fail the row, not leave the box open for ever.
        if (target)
            target->click();
        else
            box->done(-1);
    });
    const CertAnswer got = AskAboutCertificate(nullptr, info);
    QCOMPARE(static_cast<int>(got), answer);
    // What a user needs for the decision: host, problem, issuer, both dates and the fingerprint.
    for (const char* part : {"ftp.example.org", "self-signed certificate", "CN=Example Issuer",
                             "Jan  1 00:00:00 2026 GMT", "Jan  1 00:00:00 2027 GMT", "AB:CD:EF"})
        QVERIFY2(shown.contains(QString::fromUtf8(part)), part);
}

void TlsWindowTest::oneQuestionPerRun_data() {
    QTest::addColumn<int>("answer");
    QTest::newRow("once") << static_cast<int>(CertAnswer::Once);
    QTest::newRow("always") << static_cast<int>(CertAnswer::Always);
    QTest::newRow("cancel") << static_cast<int>(CertAnswer::Cancel);
}

void TlsWindowTest::oneQuestionPerRun() {
    QFETCH(int, answer);
    BoxesScope boxes;
    TlsPyServer server;
    TempDir src, cfg;
    for (int i = 0; i < 6; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), "data " + std::to_string(i));
    RunSettings s{src.Str(), server.HostPort(), "/up"};
    // Six files on three threads, so that several connections meet the same certificate and each
    // could raise the question.
    s.threads = 3;
    const std::string config = WriteConfig(cfg.Path(), s);
    THvPrivIniFile(config).WriteString("Server", "Security", "1");
    // Taken after the Security key is written, so any later difference comes from the window or
    // the run.
    const auto before = FileLines(config);
    auto w = OpenWindow(config);
    std::vector<platform::CertInfo> asked;
    // Replaces the message box: it notes what was asked and gives the row's answer, so no modal
    // dialog blocks the test.
    w->CertQuestion = [&](const platform::CertInfo& info) {
        asked.push_back(info);
        return static_cast<CertAnswer>(answer);
    };
    const bool started = w->StartUpload();
    QVERIFY(WaitIdle(*w));
    // One question for the whole run, however many workers connect.
    QCOMPARE(asked.size(), size_t{1});
    QCOMPARE_S(asked[0].Host, "127.0.0.1");
    QVERIFY(!asked[0].Subject.empty() && !asked[0].Issuer.empty());
    QVERIFY(!asked[0].NotBefore.empty() && !asked[0].NotAfter.empty());
    // 95 characters are 32 bytes as hex pairs with colons between them: 64 digits and 31 colons.
    QCOMPARE(asked[0].Fingerprint.size(), size_t{95});
    const auto cmds = server.CommandsOnly();
    if (answer == static_cast<int>(CertAnswer::Cancel)) {
        // As a failed count: no run-start line, no order, nothing sent but the check.
        QVERIFY(!started);
        QCOMPARE(CountUploadStarts(*w), 0);
        QVERIFY(!w->Queue || w->Queue->Count() == 0);
        // Without a USER command neither the user name nor the password has gone to the server.
        QCOMPARE(testsupport::CountPrefix(cmds, "USER"), 0);
        QVERIFY(w->Upload_BitBtn_->isEnabled());
        // A refusal leaves no trace in the INI, so the next run starts from the same state.
        QVERIFY(FileLines(config) == before);
        return;
    }
    QVERIFY(started);
    QCOMPARE(w->UploadedCount, 6);
    for (int i = 0; i < 6; ++i)
        QCOMPARE_S(ReadFile(server.Root() / "up" / ("f" + std::to_string(i))),
                   "data " + std::to_string(i));
    if (answer == static_cast<int>(CertAnswer::Once)) {
        // Once accepts the certificate for this run only: nothing is stored, and the second run
        // raises the count of questions to two.
        QVERIFY(FileLines(config) == before);
        // The next run asks again.
        QVERIFY(w->StartUpload());
        QVERIFY(WaitIdle(*w));
        QCOMPARE(asked.size(), size_t{2});
        return;
    }
    // Always: that one key was written at once, every other line kept.
    auto after = FileLines(config);
    const std::string added = "CertFingerprint=" + asked[0].Fingerprint;
    // This check has to come before the erase: it returns from the test when the line is missing,
    // and erasing at end() would be undefined.
    QCOMPARE(std::count(after.begin(), after.end(), added), 1);
    after.erase(std::find(after.begin(), after.end(), added));
    QVERIFY(after == before);
    // The next run asks nothing: the stored fingerprint vouches for the server.
    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w));
    QCOMPARE(asked.size(), size_t{1});
    // Still 6 and not 12, as the count starts afresh with each run.
    QCOMPARE(w->UploadedCount, 6);
}

void TlsWindowTest::renameOverTls_data() {
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<int>("answer");
    // The answer is Cancel so that a question asked in spite of the stored fingerprint would stop
    // the rename and fail the row.
    QTest::newRow("stored fingerprint") << true << static_cast<int>(CertAnswer::Cancel);
    QTest::newRow("asked, once") << false << static_cast<int>(CertAnswer::Once);
    QTest::newRow("asked, cancel") << false << static_cast<int>(CertAnswer::Cancel);
}

void TlsWindowTest::renameOverTls() {
    QFETCH(bool, pinned);
    QFETCH(int, answer);
    BoxesScope boxes;
    TlsPyServer server;
    WriteFile(server.Root() / "old.txt", "x");
    TempDir src, cfg;
    const std::string config =
        WriteConfig(cfg.Path(), RunSettings{src.Str(), server.HostPort(), "/old.txt"});
    THvPrivIniFile(config).WriteString("Server", "Security", "1");
    auto w = OpenWindow(config);
    if (pinned) {
        // The probe fetches the fingerprint the server really presents, which stands in memory as
        // if the user had accepted it earlier.
        platform::FtpClient probe;
        probe.Host = server.HostPort();
        probe.Security = platform::FtpSecurity::Explicit;
        Skyhaul_MFm::CertFingerprint = probe.CheckCertificate().Fingerprint;
    } else {
        Skyhaul_MFm::CertFingerprint.clear();
    }
    int asked = 0;
    w->CertQuestion = [&](const platform::CertInfo&) {
        ++asked;
        return static_cast<CertAnswer>(answer);
    };
    // Takes the place of the modal dialog: it fills in the new name and reports that the user
    // accepted.
    w->Rename_Fm_->ShowModal = [](TRename_Fm_& d) {
        d.New_LEdit_->setText(QStringLiteral("/new.txt"));
        return static_cast<int>(QDialog::Accepted);
    };
    w->Rename_BitBtn_Click();
    // The fingerprint belongs to no single window and would outlive this one. It is cleared before
    // the checks, because a failing check returns at once and would leave it set for the next row.
    Skyhaul_MFm::CertFingerprint.clear();
    QCOMPARE(asked, pinned ? 0 : 1);
    // Expected to succeed when the fingerprint is stored or the question is answered with Once.
    const bool renamed = pinned || answer == static_cast<int>(CertAnswer::Once);
    QCOMPARE(fs::exists(server.Root() / "new.txt"), renamed);
    // RNFR is the command that opens a rename in FTP, so a count of 0 shows that the cancelled row
    // stopped before touching the file.
    QCOMPARE(testsupport::CountPrefix(server.CommandsOnly(), "RNFR"), renamed ? 1 : 0);
    QCOMPARE(boxes.Count(platform::BoxKind::Information), renamed ? 1 : 0);
    // Cancelling is the user's choice and must not be reported as an error.
    QCOMPARE(boxes.Count(platform::BoxKind::Error), 0);
}

namespace {
// Runs --upload with config without a display; its standard error, and code the exit status
// (-1 when it did not end in time).
QString HeadlessErrors(const std::string& config, int& code) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    // The test may itself run with a platform plugin chosen in this variable; the child must not
    // inherit it, or it would not start as it does without a display.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SKYHAUL_PROGRAM),
            {QStringLiteral("--upload"), QString::fromStdString(config)});
    // A timeout and a program that could not be started both give -1; a child still running is
    // killed when the QProcess is destroyed.
    code = p.waitForFinished(60000) ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardError());
}
}  // namespace

void TlsWindowTest::headlessRefusesUntrustedCertificate() {
    TlsPyServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "f", "x");
    const std::string config =
        WriteConfig(cfg.Path(), RunSettings{src.Str(), server.HostPort(), "/up"});
    THvPrivIniFile(config).WriteString("Server", "Security", "1");
    // The same certificate check the program makes gives the fingerprint its message must quote.
    // It goes to the same server, so the USER count of 0 further down covers this connection too.
    platform::FtpClient probe;
    probe.Host = server.HostPort();
    probe.Security = platform::FtpSecurity::Explicit;
    const std::string fp = probe.CheckCertificate().Fingerprint;

    int code = -1;
    const QString err = HeadlessErrors(config, code);
    QCOMPARE(code, 6);  // a certificate that cannot be trusted
    QVERIFY2(err.contains(QStringLiteral("The certificate of 127.0.0.1 is not trusted")),
             qPrintable(err));
    // The message has to hold the complete setting, so a user without a window can copy it into
    // the file.
    QVERIFY2(err.contains(QString::fromStdString("set CertFingerprint=" + fp + " in the [Server]")),
             qPrintable(err));
    QVERIFY2(!err.contains(QStringLiteral("Error: Error:")), qPrintable(err));
    QCOMPARE(testsupport::CountPrefix(server.CommandsOnly(), "USER"), 0);
    QVERIFY(!fs::exists(server.Root() / "up" / "f"));
}

void TlsWindowTest::headlessSaysAChangedCertificateOnce() {
    // A pinned fingerprint that no longer matches: refused, with the reason said once and
    // without a doubled "Error:".
    TlsPyServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "f", "x");
    const std::string config =
        WriteConfig(cfg.Path(), RunSettings{src.Str(), server.HostPort(), "/up"});
    THvPrivIniFile(config).WriteString("Server", "Security", "1");
    // 64 hex digits have the length of a 32-byte fingerprint written without colons, but not the
    // value of this server's.
    THvPrivIniFile(config).WriteString("Server", "CertFingerprint", std::string(64, 'a'));
    int code = -1;
    const QString err = HeadlessErrors(config, code);
    QCOMPARE(code, 6);
    // For a mismatch the advice is to clear the stored value, unlike for an unknown certificate,
    // where the message offers a line to add.
    QVERIFY2(err.contains(QStringLiteral("clear CertFingerprint")), qPrintable(err));
    QVERIFY2(!err.contains(QStringLiteral("Error: Error:")), qPrintable(err));
    QCOMPARE(testsupport::CountPrefix(server.CommandsOnly(), "USER"), 0);
}

void TlsWindowTest::pinnedCertificateWarnsOncePerRun_data() {
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("warning");  // what the one warning line holds; "": none
    QTest::newRow("expired") << "expired"
                             << "expired on";
    QTest::newRow("another host") << "other-host"
                                  << "is made out for another host";
    QTest::newRow("matching") << "self-signed"
                              << "";
}

void TlsWindowTest::pinnedCertificateWarnsOncePerRun() {
    // The stored fingerprint vouches for a certificate the authorities would refuse: every
    // worker connects, and the run's log says what is wrong with it once.
    QFETCH(QString, cert);
    QFETCH(QString, warning);
    BoxesScope boxes;
    // Declared before the server, so the folder and the certificates are destroyed after it, as
    // C++ destroys locals in reverse order.
    TempDir certDir;
    TestCerts certs;
    testsupport::TlsPyServerOptions options;
    // The client connects to 127.0.0.1. The first certificate names that address but has expired,
    // the second is made out for ftp.example.org, and the third has the right address and gives no
    // reason for a warning.
    if (cert == QStringLiteral("expired"))
        options.cert = testsupport::ExpiredSelfSignedCert(certDir, "127.0.0.1", {"IP:127.0.0.1"});
    else if (cert == QStringLiteral("other-host"))
        options.cert = certs.Issue("ftp.example.org", {"DNS:ftp.example.org"}, true);
    else
        options.cert = certs.Issue("127.0.0.1", {"IP:127.0.0.1"}, true);
    TlsPyServer server(options);
    TempDir src, cfg;
    for (int i = 0; i < 6; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), "data " + std::to_string(i));
    RunSettings s{src.Str(), server.HostPort(), "/up"};
    s.threads = 3;
    const std::string config = WriteConfig(cfg.Path(), s);
    THvPrivIniFile(config).WriteString("Server", "Security", "1");
    // Computed from the certificate file and not by asking the server through FtpClient, so the
    // program's own calculation is checked against a second one.
    THvPrivIniFile(config).WriteString("Server", "CertFingerprint",
                                       TestCerts::Fingerprint(options.cert.Cert));
    auto w = OpenWindow(config);
    int asked = 0;
    w->CertQuestion = [&](const platform::CertInfo&) {
        ++asked;
        // A question would be answered with Cancel and stop the run, so a needless one could not
        // pass unnoticed.
        return CertAnswer::Cancel;
    };
    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w));
    QCOMPARE(asked, 0);
    QCOMPARE(w->UploadedCount, 6);
    QCOMPARE(w->FailedCount, 0);
    QCOMPARE(boxes.Count(platform::BoxKind::Error), 0);
    std::vector<std::string> warnings;
    // Gathers the warnings by their fixed opening words, so one repeated by each of the three
    // workers would be counted as often.
    for (const auto& l : w->LogLines())
        if (l.rfind("Warning: the certificate of", 0) == 0)
            warnings.push_back(l);
    if (warning.isEmpty()) {
        QVERIFY(warnings.empty());
        return;
    }
    QCOMPARE(warnings.size(), size_t{1});
    QVERIFY2(warnings[0].find(warning.toStdString()) != std::string::npos, warnings[0].c_str());
    // The warning must also name the key, so the reader of the log can tell which setting let the
    // connection through.
    QVERIFY2(warnings[0].find("CertFingerprint") != std::string::npos, warnings[0].c_str());
}

QTEST_MAIN(TlsWindowTest)
#include "tls_window_test.moc"
