// Open configuration: Ctrl+O loads the chosen file after the question about changed settings,
// and the menu beside Save Configuration lists the configurations opened last, kept in the
// window state file.
#include <QAction>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <fstream>

#include "TestSupport.h"
#include "WindowFixture.h"
#include "ui/WindowState.h"

using namespace windowtest;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// A configuration file name.ini in folder whose host is host.
std::string WriteNamed(const fs::path& folder, const std::string& name, const std::string& host) {
    RunSettings s;
    s.source = folder.string();
    s.host = host;
    const fs::path file = folder / (name + ".ini");
    fs::rename(WriteConfig(folder, s), file);
    return file.string();
}

// The files the menu lists, top first, as it shows them now.
std::vector<std::string> MenuEntries(TSkyhaul_MFm_& w) {
    w.Config_Menu_->popup(w.Config_TlBtn_->mapToGlobal(QPoint(0, w.Config_TlBtn_->height())));
    std::vector<std::string> files;
    for (QAction* a : w.Config_Menu_->actions())
        if (a->data().isValid())
            files.push_back(a->data().toString().toStdString());
    w.Config_Menu_->hide();
    return files;
}

QAction* MenuEntry(TSkyhaul_MFm_& w, const std::string& file) {
    for (QAction* a : w.Config_Menu_->actions())
        if (a->data().toString().toStdString() == file)
            return a;
    return nullptr;
}

// Window shortcuts reach only the active window.
std::unique_ptr<TSkyhaul_MFm_> Activated(std::unique_ptr<TSkyhaul_MFm_> w) {
    w->activateWindow();
    if (!QTest::qWaitForWindowActive(w.get()))
        return nullptr;
    return w;
}

}  // namespace

class OpenConfigTest : public QObject {
    Q_OBJECT
private slots:
    void ctrlOLoadsTheChosenFile() {
        BoxesScope scope;
        TempDir tmp;
        const std::string a = WriteNamed(tmp.Path(), "a", "a.example");
        const std::string b = WriteNamed(tmp.Path(), "b", "b.example");
        auto w = Activated(OpenWindow(a));
        QVERIFY(w);
        std::string choice;
        int asked = 0;
        w->OpenConfigQuestion = [&] {
            ++asked;
            return choice;
        };
        // A cancelled dialog keeps the loaded configuration.
        QTest::keyClick(w.get(), Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(asked, 1);
        QCOMPARE(w->windowTitle(), QStringLiteral("Skyhaul - a.ini"));

        choice = b;
        QTest::keyClick(w.get(), Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(asked, 2);
        QCOMPARE(w->windowTitle(), QStringLiteral("Skyhaul - b.ini"));
        QCOMPARE(w->Host_LEdit_->text(), QStringLiteral("b.example"));
        QCOMPARE_S(w->ConfigFileName(), b);
        // The loaded file is what counts as saved now, and what Save writes.
        QVERIFY(!w->SettingsChanged());
        w->Host_LEdit_->setText(QStringLiteral("b2.example"));
        QTest::keyClick(w.get(), Qt::Key_S, Qt::ControlModifier);
        QCOMPARE_S(THvPrivIniFile(b).ReadString("Server", "Host", ""), "b2.example");
        QCOMPARE_S(THvPrivIniFile(a).ReadString("Server", "Host", ""), "a.example");
        QCOMPARE(scope.boxes.shown.size(), size_t(0));

        // During a run neither the key nor the menu button opens anything.
        w->SetBusy(true);
        QVERIFY(!w->Config_TlBtn_->isEnabled());
        QTest::keyClick(w.get(), Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(asked, 2);
        w->SetBusy(false);
        QVERIFY(w->Config_TlBtn_->isEnabled());
    }

    // The answer to the question about changed settings when another file is opened: the
    // configuration the window then shows, the host it shows, and the host the first file holds.
    void changedSettingsBeforeOpening_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shownHost");
        QTest::addColumn<QString>("fileHost");
        using A = TSkyhaul_MFm_::TUnsavedAnswer;
        QTest::newRow("save") << int(A::Save) << "Skyhaul - b.ini"
                              << "b.example"
                              << "changed.example";
        QTest::newRow("discard") << int(A::Discard) << "Skyhaul - b.ini"
                                 << "b.example"
                                 << "a.example";
        QTest::newRow("cancel") << int(A::Cancel) << "Skyhaul - a.ini"
                                << "changed.example"
                                << "a.example";
    }
    void changedSettingsBeforeOpening() {
        QFETCH(int, answer);
        QFETCH(QString, title);
        QFETCH(QString, shownHost);
        QFETCH(QString, fileHost);
        BoxesScope scope;
        TempDir tmp;
        const std::string a = WriteNamed(tmp.Path(), "a", "a.example");
        const std::string b = WriteNamed(tmp.Path(), "b", "b.example");
        auto w = OpenWindow(a);
        int questions = 0;
        w->UnsavedQuestion = [&] {
            ++questions;
            return static_cast<TSkyhaul_MFm_::TUnsavedAnswer>(answer);
        };
        w->OpenConfigQuestion = [&] { return b; };
        w->Host_LEdit_->setText(QStringLiteral("changed.example"));
        w->OpenCfg_Action_->trigger();
        QCOMPARE(questions, 1);
        QCOMPARE(w->windowTitle(), title);
        QCOMPARE(w->Host_LEdit_->text(), shownHost);
        QCOMPARE(QString::fromStdString(THvPrivIniFile(a).ReadString("Server", "Host", "")),
                 fileHost);
        QCOMPARE_S(THvPrivIniFile(b).ReadString("Server", "Host", ""), "b.example");
        // Kept settings are still a change; opened ones are none.
        QCOMPARE(w->SettingsChanged(), answer == int(TSkyhaul_MFm_::TUnsavedAnswer::Cancel));
    }

    void unchangedSettingsOpenWithoutAQuestion() {
        BoxesScope scope;
        TempDir tmp;
        const std::string a = WriteNamed(tmp.Path(), "a", "a.example");
        const std::string b = WriteNamed(tmp.Path(), "b", "b.example");
        auto w = OpenWindow(a);
        int questions = 0;
        w->UnsavedQuestion = [&] {
            ++questions;
            return TSkyhaul_MFm_::TUnsavedAnswer::Cancel;
        };
        QVERIFY(w->OpenConfig(b));
        QCOMPARE(questions, 0);
        QCOMPARE(w->Host_LEdit_->text(), QStringLiteral("b.example"));
    }

    void recentListOrderLimitAndRestart() {
        BoxesScope scope;
        StateHome home;
        TempDir tmp;
        std::vector<std::string> files;
        for (int i = 0; i < 7; ++i)
            files.push_back(
                WriteNamed(tmp.Path(), "c" + std::to_string(i), "h" + std::to_string(i)));
        std::vector<std::string> expected;
        {
            auto w = std::make_unique<TSkyhaul_MFm_>();
            w->KeepWindowState = true;
            // The configuration the command line named counts as opened.
            w->SetCommandLineConfig(files[0]);
            w->show();
            QCOMPARE(MenuEntries(*w), std::vector<std::string>{files[0]});
            for (int i = 1; i < 7; ++i)
                QVERIFY(w->OpenConfig(files[i]));
            // Newest first, five at most.
            expected = {files[6], files[5], files[4], files[3], files[2]};
            QCOMPARE(MenuEntries(*w), expected);
            // Opening an entry of the list moves it to the top.
            QAction* entry = MenuEntry(*w, files[3]);
            QVERIFY(entry);
            entry->trigger();
            QCOMPARE(w->windowTitle(), QStringLiteral("Skyhaul - c3.ini"));
            QCOMPARE(w->Host_LEdit_->text(), QStringLiteral("h3"));
            expected = {files[3], files[6], files[5], files[4], files[2]};
            QCOMPARE(MenuEntries(*w), expected);
            // Closing writes the window's place into the same file: the list stays.
            QVERIFY(w->close());
        }
        QVERIFY(LoadWindowState(home.File()).Valid);
        QCOMPARE(LoadRecentConfigs(home.File()), expected);
        // Never in a configuration file.
        for (const std::string& f : files)
            QCOMPARE_S(THvPrivIniFile(f).ReadString("RecentConfigurations", "File1", ""), "");

        // A file that no longer exists leaves the list when the menu shows.
        fs::remove(files[5]);
        auto w = std::make_unique<TSkyhaul_MFm_>();
        w->KeepWindowState = true;
        w->show();
        expected = {files[3], files[6], files[4], files[2]};
        QCOMPARE(MenuEntries(*w), expected);
        QCOMPARE(LoadRecentConfigs(home.File()), expected);
        QCOMPARE(scope.boxes.shown.size(), size_t(0));
    }

    void olderStateFileHasAnEmptyList() {
        StateHome home;
        fs::create_directories(fs::path(home.File()).parent_path());
        std::ofstream(home.File()) << "[Window]\nLeft=10\nTop=20\nWidth=485\nHeight=361\n";
        QVERIFY(LoadRecentConfigs(home.File()).empty());
        QVERIFY(SaveRecentConfigs(home.File(), {"/x/one.ini", "/x/two.ini"}));
        // The window's place is read as before.
        const TWindowState state = LoadWindowState(home.File());
        QVERIFY(state.Valid);
        QCOMPARE(state.Frame, QRect(10, 20, 485, 361));
        QCOMPARE(LoadRecentConfigs(home.File()),
                 (std::vector<std::string>{"/x/one.ini", "/x/two.ini"}));
        // A shorter list leaves nothing of the longer one.
        QVERIFY(SaveRecentConfigs(home.File(), {"/x/two.ini"}));
        QCOMPARE(LoadRecentConfigs(home.File()), std::vector<std::string>{"/x/two.ini"});
    }

    void menuButtonKeepsTheClassicLayout() {
        BoxesScope scope;
        TempDir tmp;
        auto w = OpenWindow(WriteNamed(tmp.Path(), "a", "a.example"));
        QCOMPARE(w->size(), w->ClassicSize(false));
        const QRect button = w->Config_TlBtn_->geometry();
        QCOMPARE(button.y(), w->SaveCfg_BitBtn_->y());
        QVERIFY(button.left() > w->SaveCfg_BitBtn_->geometry().right());
        QVERIFY(button.right() < w->Server_GrBox_->contentsRect().right());
        // It touches no other control of its group.
        for (QWidget* c : w->Server_GrBox_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (c != w->Config_TlBtn_ && c->isVisible())
                QVERIFY2(!c->geometry().intersects(button), qPrintable(c->objectName()));
        QCOMPARE(w->Config_TlBtn_->popupMode(), QToolButton::InstantPopup);
        QCOMPARE(w->Config_Menu_->actions().value(0), w->OpenCfg_Action_);
        QCOMPARE(w->OpenCfg_Action_->text(), QStringLiteral("Open configuration..."));
    }
};

QTEST_MAIN(OpenConfigTest)
#include "open_config_test.moc"
