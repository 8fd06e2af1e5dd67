// The window's protocol choice and key file: the choice and the Security choice are saved as
// two keys, SFTP disables FTP's own controls without clearing them, the row fits the server
// group and the window grows by it, and the rename command asks for a session of the choice.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "WindowFixture.h"
#include "config/Settings.h"

using namespace windowtest;
using testsupport::TempDir;

class ProtocolWindowTest : public QObject {
    Q_OBJECT
private slots:
    void choiceAndKeyFileSaveTheirOwnKeys();
    void sftpDisablesFtpControlsAndKeepsThem();
    void rowFitsTheGroupAndTheWindowGrowsByIt();
    void renameAsksForTheChosenProtocol();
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

void ProtocolWindowTest::renameAsksForTheChosenProtocol() {
    BoxesScope boxes;
    TempDir src, cfg;
    auto w = OpenWindow(WriteConfig(cfg.Path(), RunSettings{src.Str(), "127.0.0.1:1", "/t"}));
    w->Protocol_CmbBox_->setCurrentIndex(1);
    w->Rename_BitBtn_->setEnabled(true);
    w->Rename_BitBtn_->click();
    QCOMPARE(boxes.Count(platform::BoxKind::Error), 1);
    QVERIFY2(boxes.boxes.shown[0].text.find("SFTP is not built in") != std::string::npos,
             boxes.boxes.shown[0].text.c_str());
}

QTEST_MAIN(ProtocolWindowTest)
#include "protocol_window_test.moc"
