// The main window's Browse and Rename buttons, clicked as a user would, against real folders
// and a real FTP server on loopback.
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "TestSupport.h"
#include "WindowFixture.h"
#include "ui/FTP_Rename_Fm.h"
#include "ui/HvDirDlg.h"

using namespace windowtest;
using testsupport::TempDir;

// Each case writes a config into a temporary folder, opens a window on it, replaces a dialog's
// ShowModal hook with a lambda and clicks a button through QTest. The lambda's return value plays
// the user's OK or Cancel, so the hook must be in place before the click. The checks run straight
// after the click, so they expect the handler to have finished its work by then.
class WindowCommandsTest : public QObject {
    Q_OBJECT
private slots:
    void browseCancelNamesTheTopFolderAfterTheSourceFolder() {
        BoxesScope scope;
        TempDir tmp;
        const auto photos = tmp.Path() / "Photos" / "2004";
        std::filesystem::create_directories(photos);
        RunSettings s;
        s.source = tmp.Str();
        s.host = "127.0.0.1:1";
        // Differs from the expected "2004", so the later check passes only if the click replaced
        // it.
        s.topDir = "old";
        auto w = OpenWindow(WriteConfig(tmp.Path(), s));
        w->SrcDir_Edit_->setText(QString::fromStdString(photos.string()));
        // The form is left untouched, so the expected results can come only from the path typed
        // into the edit box.
        w->BrowseDirDlg_.ShowModal = [](THvDirList_Fm_&) { return int(QDialog::Rejected); };
        QTest::mouseClick(w->SrcDir_BitBtn_, Qt::LeftButton);
        QCOMPARE(w->TopDir_LEdit_->text(), QStringLiteral("2004"));
        QCOMPARE_S(w->Src_CfgDir_.Folder, photos.string() + "/");
        QCOMPARE(scope.boxes.shown.size(), size_t(0));
    }

    void browseOkTakesTheChosenFolder() {
        BoxesScope scope;
        TempDir tmp;
        const auto chosen = tmp.Path() / "chosen";
        std::filesystem::create_directories(chosen);
        RunSettings s;
        s.source = tmp.Str();
        s.host = "127.0.0.1:1";
        auto w = OpenWindow(WriteConfig(tmp.Path(), s));
        w->BrowseDirDlg_.ShowModal = [&](THvDirList_Fm_& form) {
            form.SetDirectory(chosen.string());
            return int(QDialog::Accepted);
        };
        QTest::mouseClick(w->SrcDir_BitBtn_, Qt::LeftButton);
        QCOMPARE_S(w->SrcDir_Edit_->text().toStdString(), chosen.string());
        // The stored folder ends in a slash, while the edit box shows the path without one.
        QCOMPARE_S(w->Src_CfgDir_.Folder, chosen.string() + "/");
        QCOMPARE(w->TopDir_LEdit_->text(), QStringLiteral("chosen"));
    }

    void renameButtonRenamesOnTheServer() {
        BoxesScope scope;
        testsupport::FtpServer server;
        std::filesystem::create_directories(server.Root() / "pub" / "old");
        TempDir tmp;
        RunSettings s;
        s.source = tmp.Str();
        // The padding spaces and the backslashes below check clean-up of input: "\pub\old" must
        // reach the server as "/pub/old".
        s.host = "  " + server.HostPort() + " ";
        s.topDir = "\\pub\\old";
        auto w = OpenWindow(WriteConfig(tmp.Path(), s));
        QVERIFY(w->Rename_BitBtn_->isEnabled());
        w->Rename_Fm_->ShowModal = [](TRename_Fm_& dlg) {
            dlg.New_LEdit_->setText(QStringLiteral("\\pub\\new"));
            return int(QDialog::Accepted);
        };
        QTest::mouseClick(w->Rename_BitBtn_, Qt::LeftButton);
        // The box keeps the old folder in slash form; it does not switch to "/pub/new".
        QCOMPARE(w->TopDir_LEdit_->text(), QStringLiteral("/pub/old"));
        QVERIFY(std::filesystem::is_directory(server.Root() / "pub" / "new"));
        QVERIFY(!std::filesystem::exists(server.Root() / "pub" / "old"));
        // QCOMPARE leaves the function on a mismatch, which protects the shown[0] access below.
        QCOMPARE(scope.boxes.shown.size(), size_t(1));
        QCOMPARE_S(scope.boxes.shown[0].text, "\"/pub/old\" successfully renamed to \"/pub/new\"");
        QVERIFY(w->Rename_BitBtn_->isEnabled());
        QVERIFY(w->Upload_BitBtn_->isEnabled());
    }
};

QTEST_MAIN(WindowCommandsTest)
#include "window_commands_test.moc"
