// The window's protocol choice and key file: the choice and the Security choice are saved as
// two keys, SFTP disables FTP's own controls without clearing them, the row fits the server
// group and the window grows by it; over SFTP to a real sshd, the run and the rename command
// settle the host key with the user once.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "SshServer.h"
#include "SshTestHome.h"
#include "WindowFixture.h"
#include "config/Settings.h"
#include "run/HostKeyTrust.h"
#include "ui/FTP_Rename_Fm.h"

using namespace windowtest;
using testsupport::ReadFile;
using testsupport::SshServer;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;
using sshtest::NoSshd;

class ProtocolWindowTest : public QObject {
    Q_OBJECT
private slots:
    void choiceAndKeyFileSaveTheirOwnKeys();
    void sftpDisablesFtpControlsAndKeepsThem();
    void rowFitsTheGroupAndTheWindowGrowsByIt();
    void init();
    void cleanup();
    void uploadAsksOnceAboutTheHostKey();
    void cancelledHostKeyStartsNoRun();
    void renameOverSftpRecordsAlways();

private:
    std::unique_ptr<sshtest::OwnHome> home_;
};

void ProtocolWindowTest::choiceAndKeyFileSaveTheirOwnKeys() {
    BoxesScope boxes;
    TempDir src, cfg;
    const std::string config = WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"});
    THvPrivIniFile(config).WriteString("Server", "Security", "1");
    auto w = OpenWindow(config);
    QCOMPARE(w->Protocol_CmbBox_->currentText(), QStringLiteral("FTP"));
    QCOMPARE(w->Security_CmbBox_->currentIndex(), 1);
    QVERIFY(w->KeyFile_LEdit_->text().isEmpty());

    w->Protocol_CmbBox_->setCurrentIndex(1);
    QCOMPARE(w->Protocol_CmbBox_->currentText(), QStringLiteral("SFTP"));
    w->KeyFileQuestion = [] { return std::string("/home/me/.ssh/id_ecdsa"); };
    w->KeyFile_BitBtn_->click();
    QCOMPARE(w->KeyFile_LEdit_->text(), QStringLiteral("/home/me/.ssh/id_ecdsa"));
    // Cancelling the file dialog keeps the field.
    w->KeyFileQuestion = [] { return std::string(); };
    w->KeyFile_BitBtn_->click();
    QCOMPARE(w->KeyFile_LEdit_->text(), QStringLiteral("/home/me/.ssh/id_ecdsa"));
    QVERIFY(w->SettingsChanged());

    w->SaveCfg_BitBtn_->click();
    QVERIFY(boxes.boxes.shown.empty());
    THvPrivIniFile ini(config);
    QCOMPARE_S(ini.ReadString("Server", "Protocol", "?"), std::string("1"));
    // FTP's choice stays what it was, for the day the server speaks FTP again.
    QCOMPARE_S(ini.ReadString("Server", "Security", "?"), std::string("1"));
    QCOMPARE_S(ini.ReadString("Server", "KeyFile", "?"), std::string("/home/me/.ssh/id_ecdsa"));

    auto again = OpenWindow(config);
    QCOMPARE(again->Protocol_CmbBox_->currentIndex(), 1);
    QCOMPARE(again->Security_CmbBox_->currentIndex(), 1);
    QCOMPARE(again->KeyFile_LEdit_->text(), QStringLiteral("/home/me/.ssh/id_ecdsa"));
    QVERIFY(!again->SettingsChanged());
}

void ProtocolWindowTest::sftpDisablesFtpControlsAndKeepsThem() {
    BoxesScope boxes;
    TempDir src, cfg;
    auto w = OpenWindow(WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"}));
    w->Passive_ChkBox_->setChecked(true);
    w->ReuseConn_ChkBox_->setChecked(true);
    w->Security_CmbBox_->setCurrentIndex(2);
    const auto ftpOnes = [&] {
        return std::vector<QWidget*>{w->Passive_ChkBox_, w->ReuseConn_ChkBox_, w->Security_CmbBox_};
    };
    const auto sftpOnes = [&] {
        return std::vector<QWidget*>{w->KeyFile_LEdit_, w->KeyFile_BitBtn_};
    };
    for (QWidget* c : ftpOnes())
        QVERIFY2(c->isEnabled(), qPrintable(c->objectName()));
    for (QWidget* c : sftpOnes())
        QVERIFY2(!c->isEnabled(), qPrintable(c->objectName()));

    w->Protocol_CmbBox_->setCurrentIndex(1);
    for (QWidget* c : ftpOnes())
        QVERIFY2(!c->isEnabled(), qPrintable(c->objectName()));
    for (QWidget* c : sftpOnes())
        QVERIFY2(c->isEnabled(), qPrintable(c->objectName()));
    // A run and its end leave them as SFTP wants them.
    w->SetBusy(true);
    QVERIFY(!w->Protocol_CmbBox_->isEnabled());
    QVERIFY(!w->KeyFile_BitBtn_->isEnabled());
    QVERIFY(w->KeyFile_LEdit_->isReadOnly());
    w->SetBusy(false);
    QVERIFY(w->Protocol_CmbBox_->isEnabled());
    QVERIFY(!w->KeyFile_LEdit_->isReadOnly());
    for (QWidget* c : ftpOnes())
        QVERIFY2(!c->isEnabled(), qPrintable(c->objectName()));
    for (QWidget* c : sftpOnes())
        QVERIFY2(c->isEnabled(), qPrintable(c->objectName()));

    // Back to FTP: the controls come back with what they held.
    w->Protocol_CmbBox_->setCurrentIndex(0);
    for (QWidget* c : ftpOnes())
        QVERIFY2(c->isEnabled(), qPrintable(c->objectName()));
    QVERIFY(w->Passive_ChkBox_->isChecked());
    QVERIFY(w->ReuseConn_ChkBox_->isChecked());
    QCOMPARE(w->Security_CmbBox_->currentIndex(), 2);
}

void ProtocolWindowTest::rowFitsTheGroupAndTheWindowGrowsByIt() {
    BoxesScope boxes;
    TempDir src, cfg;
    auto w = OpenWindow(WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"}));
    // The classic form's height and the rows added since.
    QCOMPARE(w->height(), 361 + TSkyhaul_MFm_::kRateLimitRow + TSkyhaul_MFm_::kProtocolRow +
                              TSkyhaul_MFm_::kChoosingRow);
    QCOMPARE(w->ClassicSize(false).height(), w->height());
    const QRect group = w->Server_GrBox_->contentsRect();
    const std::vector<QWidget*> row = {w->Protocol_label_, w->Protocol_CmbBox_, w->KeyFile_label_,
                                       w->KeyFile_LEdit_, w->KeyFile_BitBtn_};
    for (QWidget* c : row) {
        QVERIFY2(group.contains(c->geometry()), qPrintable(c->objectName()));
        QVERIFY2(c->geometry().top() >= w->RateLimit_LEdit_->geometry().bottom(),
                 qPrintable(c->objectName()));
        for (QWidget* other : row)
            QVERIFY(other == c || !other->geometry().intersects(c->geometry()));
    }
    // The group's frame keeps the 3-pixel margin below the row that the rows above have.
    QCOMPARE(w->Server_GrBox_->height() - 1 - w->KeyFile_LEdit_->geometry().bottom(), 3);
    QCOMPARE(w->Local_GrBox_->y() - (w->Server_GrBox_->geometry().bottom() + 1), 4);
    // The key file follows the window's width; its button keeps to the right edge.
    const int fieldWidth = w->KeyFile_LEdit_->width();
    const int buttonX = w->KeyFile_BitBtn_->x();
    w->resize(w->width() + 40, w->height());
    QCOMPARE(w->KeyFile_LEdit_->width(), fieldWidth + 40);
    QCOMPARE(w->KeyFile_BitBtn_->x(), buttonX + 40);
}

// An SFTP window whose HOME is the test's own: no known_hosts, key or agent of the machine counts.
struct SftpWindow {
    SshServer server;
    TempDir src, cfg;
    std::unique_ptr<TSkyhaul_MFm_> w;
    int asked = 0;
    THostKeyInfo shown;
    explicit SftpWindow(HostKeyAnswer answer, int threads = 2) {
        RunSettings s{src.Str(), server.HostPort(), server.RootInHome() + "/www"};
        s.user = SshServer::User();
        s.password = SshServer::Password();
        s.threads = threads;
        const std::string config = WriteConfig(cfg.Path(), s);
        THvPrivIniFile(config).WriteString("Server", "Protocol", "1");
        w = OpenWindow(config);
        w->HostKeyQuestion = [this, answer](const THostKeyInfo& info) {
            ++asked;
            shown = info;
            return answer;
        };
    }
    fs::path OwnKnownHosts() const {
        return fs::path(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString()) / "skyhaul" /
               "known_hosts";
    }
};

void ProtocolWindowTest::init() {
    home_ = std::make_unique<sshtest::OwnHome>();
}

void ProtocolWindowTest::cleanup() {
    home_.reset();
}

// The run asks about the unknown key once, before anything is sent, and its sessions then
// take that key without asking: the files land with their bytes, and Once records nothing.
void ProtocolWindowTest::uploadAsksOnceAboutTheHostKey() {
    if (NoSshd())
        QSKIP("sshd cannot run here");
    BoxesScope boxes;
    SftpWindow t(HostKeyAnswer::Once);
    const std::string big(400 * 1024 + 1, 'q');
    WriteFile(t.src.Path() / "a.txt", "abc");
    WriteFile(t.src.Path() / "sub" / "b.bin", big);
    WriteFile(t.src.Path() / "sub" / "c.txt", "c");
    QVERIFY(t.w->StartUpload());
    QVERIFY(WaitIdle(*t.w));
    QCOMPARE(t.asked, 1);
    QCOMPARE(QString::fromStdString(t.shown.fingerprint),
             QString::fromStdString(t.server.HostKeyFingerprint()));
    QCOMPARE(t.shown.port, t.server.Port());
    QCOMPARE(t.w->UploadedCount, 3);
    QCOMPARE(t.w->FailedCount, 0);
    const fs::path www = t.server.Root() / "www";
    QCOMPARE(QString::fromStdString(ReadFile(www / "a.txt")), QStringLiteral("abc"));
    QVERIFY(ReadFile(www / "sub" / "b.bin") == big);
    QCOMPARE(QString::fromStdString(ReadFile(www / "sub" / "c.txt")), QStringLiteral("c"));
    QVERIFY(!fs::exists(t.OwnKnownHosts()));
    QVERIFY(boxes.boxes.shown.size() == 1);  // the closing summary
}

// Cancel starts no run and sends nothing, without an error box.
void ProtocolWindowTest::cancelledHostKeyStartsNoRun() {
    if (NoSshd())
        QSKIP("sshd cannot run here");
    BoxesScope boxes;
    SftpWindow t(HostKeyAnswer::Cancel);
    WriteFile(t.src.Path() / "a.txt", "abc");
    t.w->StartUpload();
    QVERIFY(WaitIdle(*t.w));
    QCOMPARE(t.asked, 1);
    QCOMPARE(t.w->UploadedCount, 0);
    QVERIFY(!fs::exists(t.server.Root() / "www"));
    QCOMPARE(boxes.Count(platform::BoxKind::Error), 0);
    QVERIFY2(t.server.Log().find("Accepted ") == std::string::npos, t.server.Log().c_str());
}

// The rename command over SFTP: Always records the key in the program's own file, and the
// file is renamed on the server.
void ProtocolWindowTest::renameOverSftpRecordsAlways() {
    if (NoSshd())
        QSKIP("sshd cannot run here");
    BoxesScope boxes;
    SftpWindow t(HostKeyAnswer::Always);
    WriteFile(t.server.Root() / "old.txt", "payload");
    t.w->Rename_Fm_->ShowModal = [&](TRename_Fm_& d) {
        d.Curr_LEdit_->setText(QString::fromStdString(t.server.RootInHome() + "/old.txt"));
        d.New_LEdit_->setText(QString::fromStdString(t.server.RootInHome() + "/new.txt"));
        return int(QDialog::Accepted);
    };
    t.w->Rename_BitBtn_->setEnabled(true);
    t.w->Rename_BitBtn_->click();
    QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.shown.empty(); }, 60000));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Information);
    QCOMPARE(t.asked, 1);
    QVERIFY(!fs::exists(t.server.Root() / "old.txt"));
    QCOMPARE(QString::fromStdString(ReadFile(t.server.Root() / "new.txt")),
             QStringLiteral("payload"));
    // What OpenSSH finds there is the server's key.
    const std::string own = ReadFile(t.OwnKnownHosts());
    QVERIFY(!own.empty());
    QProcess find;
    find.start(QStringLiteral("ssh-keygen"),
               {QStringLiteral("-F"), QStringLiteral("[127.0.0.1]:%1").arg(t.server.Port()),
                QStringLiteral("-f"), QString::fromStdString(t.OwnKnownHosts().string())});
    QVERIFY(find.waitForFinished(30000));
    QCOMPARE(find.exitCode(), 0);
    QVERIFY(!fs::exists(home_->Path() / ".ssh" / "known_hosts"));
}

QTEST_MAIN(ProtocolWindowTest)
#include "protocol_window_test.moc"
