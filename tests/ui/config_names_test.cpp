// Configurations by name: the title names the loaded file, the keyboard commands, what the
// program's argument means, and the question before changed settings are dropped.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "TestSupport.h"
#include "WindowFixture.h"
#include "common/HvCommon.h"

using namespace windowtest;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Keeps the settings folder's own Skyhaul.ini out of the way while a test runs.
class DefaultIniAside {
public:
    // The existing file is renamed within its own folder, for example Skyhaul.ini to
    // Skyhaul.ini.aside, so no copy is made. The rename takes no error code: if it fails it
    // throws, and the test does not go on with the real settings in place.
    DefaultIniAside()
        : path_(fs::path(ProgramDir()) / "Skyhaul.ini"), saved_(path_.string() + ".aside") {
        std::error_code ec;
        had_ = fs::exists(path_, ec);
        if (had_)
            fs::rename(path_, saved_);
    }
    // First deletes whatever the test saved under the default name, then moves the original back.
    // Both calls take an error code because a destructor must not throw, and a file that was never
    // created is no error.
    ~DefaultIniAside() {
        std::error_code ec;
        fs::remove(path_, ec);
        if (had_)
            fs::rename(saved_, path_, ec);
    }
    const fs::path& Path() const { return path_; }

private:
    // The order matters: saved_ is built from path_, and members are initialized in the order they
    // are declared.
    fs::path path_, saved_;
    bool had_ = false;
};

}  // namespace

// Qt Test runs the private slots as tests, except that a slot ending in _data fills the table for
// the test of the same name. Every test creates its BoxesScope before its window, so the window is
// destroyed while the recording boxes are still installed.
class ConfigNamesTest : public QObject {
    Q_OBJECT
private slots:
    void titleNamesTheLoadedFile() {
        BoxesScope scope;
        TempDir tmp;
        RunSettings s;
        s.source = tmp.Str();
        auto w = OpenWindow(WriteConfig(tmp.Path(), s));
        QCOMPARE(w->windowTitle(), QStringLiteral("Skyhaul - run.ini"));
        QCOMPARE(scope.boxes.shown.size(), size_t(0));
    }

    void titleSaysNewUntilTheFileIsSaved() {
        BoxesScope scope;
        DefaultIniAside aside;
        // Unlike OpenWindow, no configuration is named here, so the window falls back to the
        // default file, which aside has just moved away. The aside object is declared first and so
        // restores the file after the window is gone.
        auto w = std::make_unique<TSkyhaul_MFm_>();
        w->show();
        QCOMPARE(w->windowTitle(), QStringLiteral("Skyhaul - Skyhaul.ini (new)"));
        QTest::mouseClick(w->SaveCfg_BitBtn_, Qt::LeftButton);
        QVERIFY(fs::is_regular_file(aside.Path()));
        QCOMPARE(w->windowTitle(), QStringLiteral("Skyhaul - Skyhaul.ini"));
    }

    void ctrlSSavesTheSettings() {
        BoxesScope scope;
        TempDir tmp;
        RunSettings s;
        s.source = tmp.Str();
        s.host = "old.example";
        const std::string ini = WriteConfig(tmp.Path(), s);
        // Activated takes over the window and hands it back, or null when it did not become
        // active; the check below ends the test before a null pointer is used.
        auto w = Activated(OpenWindow(ini));
        QVERIFY(w);
        w->Host_LEdit_->setText(QStringLiteral("new.example"));
        QTest::keyClick(w.get(), Qt::Key_S, Qt::ControlModifier);
        // The value is read back from the file, not from the window, so the shortcut must really
        // have written it. The default "" could not pass for the new host.
        QCOMPARE_S(THvPrivIniFile(ini).ReadString("Server", "Host", ""), "new.example");
    }

    void ctrlQQuits() {
        BoxesScope scope;
        TempDir tmp;
        RunSettings s;
        s.source = tmp.Str();
        auto w = Activated(OpenWindow(WriteConfig(tmp.Path(), s)));
        QVERIFY(w);
        QTest::keyClick(w.get(), Qt::Key_Q, Qt::ControlModifier);
        QVERIFY(!w->isVisible());
    }

    void f5UploadsAndIsIgnoredDuringTheRun() {
        BoxesScope scope;
        testsupport::FtpServer server;
        // The configuration gets a folder of its own, so run.ini is not among the files to upload.
        TempDir src, cfg;
        testsupport::WriteFile(src.Path() / "a.txt", "alpha");
        auto w =
            Activated(OpenWindow(WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), "/up"})));
        QVERIFY(w);
        int runs = 0;
        connect(w.get(), &TSkyhaul_MFm_::runFinished, this, [&] { ++runs; });
        QTest::keyClick(w.get(), Qt::Key_F5);
        // The key click is handled before keyClick returns, so the run must already be on. Without
        // this check WaitIdle could succeed at once on a run that never began.
        QVERIFY(w->Busy);
        // Upload is disabled while the run is on: a second F5 starts nothing.
        QTest::keyClick(w.get(), Qt::Key_F5);
        QVERIFY(WaitIdle(*w));
        QCOMPARE(runs, 1);
        QCOMPARE_S(testsupport::ReadFile(server.Root() / "up" / "a.txt"), "alpha");
    }

    // What the program's argument names, relative to a folder holding "photos/a.jpg",
    // "run.ini" and "job.cfg" beside "job.ini": the source folder it gives ("" when it names
    // the configuration) and the configuration file the window then loads.
    void startArgument_data() {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("config");
        QTest::newRow("folder") << "photos"
                                << "photos"
                                << "Skyhaul.ini";
        QTest::newRow("folder with slash") << "photos/"
                                           << "photos"
                                           << "Skyhaul.ini";
        // There is no a.ini beside a.jpg, so the file stands for the folder that holds it. Compare
        // the job.cfg row, where the neighbouring INI wins.
        QTest::newRow("file gives its folder") << "photos/a.jpg"
                                               << "photos"
                                               << "Skyhaul.ini";
        QTest::newRow("configuration") << "run.ini"
                                       << ""
                                       << "run.ini";
        QTest::newRow("configuration without extension") << "run"
                                                         << ""
                                                         << "run.ini";
        QTest::newRow("file whose INI exists") << "job.cfg"
                                               << ""
                                               << "job.ini";
    }
    void startArgument() {
        QFETCH(QString, argument);
        QFETCH(QString, source);
        QFETCH(QString, config);
        BoxesScope scope;
        DefaultIniAside aside;
        TempDir tmp;
        // Symbolic links in the temporary path are resolved first, because the folders are
        // compared as plain strings below.
        const fs::path root = fs::canonical(tmp.Path());
        testsupport::WriteFile(root / "photos" / "a.jpg", "jpeg");
        testsupport::WriteFile(root / "job.cfg", "not an INI");
        RunSettings s;
        // The stored folder and target differ from "photos", so the checks can tell values loaded
        // from the file from those the argument gives.
        s.source = (root / "stored").string();
        fs::create_directories(s.source);
        s.topDir = "stored";
        WriteConfig(root, s);
        fs::copy_file(root / "run.ini", root / "job.ini");
        // A relative argument is taken from the folder the program was started in.
        const fs::path before = fs::current_path();
        // BoxesScope has moved the process to "/", so the relative argument needs this change. The
        // old folder is set again before the first check, since a failing check returns from the
        // function at once.
        fs::current_path(root);
        auto w = std::make_unique<TSkyhaul_MFm_>();
        w->SetStartArgument(argument.toStdString());
        w->show();
        fs::current_path(before);

        // Only the start is compared: with the default file moved aside, the title goes on with "
        // (new)".
        QCOMPARE(w->windowTitle().startsWith(QStringLiteral("Skyhaul - ") + config), true);
        if (source.isEmpty()) {
            QVERIFY(w->StartFolder().empty());
            // WriteConfig ends the source with a slash, so a folder from the file shows one. A
            // folder from the argument shows none, even for "photos/".
            QCOMPARE_S(w->SrcDir_Edit_->text().toStdString(), (root / "stored").string() + "/");
            QCOMPARE(w->TopDir_LEdit_->text(), QStringLiteral("stored"));
        } else {
            const std::string folder = (root / source.toStdString()).string();
            QCOMPARE_S(w->StartFolder(), folder);
            QCOMPARE_S(w->SrcDir_Edit_->text().toStdString(), folder);
            QCOMPARE(w->TopDir_LEdit_->text(), QStringLiteral("photos"));
            QVERIFY(w->Upload_BitBtn_->isEnabled());
        }
        QCOMPARE(scope.boxes.shown.size(), size_t(0));
    }

    // Closing with the settings unchanged or changed, and the answer to the question: whether
    // it was asked, whether the window closed, and the host the file then holds.
    void closeWithChangedSettings_data() {
        QTest::addColumn<bool>("change");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QString>("fileHost");
        using A = TSkyhaul_MFm_::TUnsavedAnswer;
        // Cancel is the telling answer here: if the question were asked by mistake, the window
        // would stay open and the row would fail on that too.
        QTest::newRow("unchanged") << false << int(A::Cancel) << false << true << "old.example";
        QTest::newRow("save") << true << int(A::Save) << true << true << "new.example";
        QTest::newRow("discard") << true << int(A::Discard) << true << true << "old.example";
        QTest::newRow("cancel") << true << int(A::Cancel) << true << false << "old.example";
    }
    void closeWithChangedSettings() {
        QFETCH(bool, change);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(bool, closed);
        QFETCH(QString, fileHost);
        BoxesScope scope;
        TempDir tmp;
        RunSettings s;
        s.source = tmp.Str();
        s.host = "old.example";
        const std::string ini = WriteConfig(tmp.Path(), s);
        auto w = OpenWindow(ini);
        int questions = 0;
        // Replaces the question with a counter and the row's answer, cast back from int, so that
        // close() gets its answer without a user.
        w->UnsavedQuestion = [&] {
            ++questions;
            return static_cast<TSkyhaul_MFm_::TUnsavedAnswer>(answer);
        };
        // Showing the loaded settings is no change.
        QVERIFY(!w->SettingsChanged());
        if (change)
            w->Host_LEdit_->setText(QStringLiteral("new.example"));
        // close() returns false when the window refuses to close, as it must after Cancel.
        QCOMPARE(w->close(), closed);
        QCOMPARE(questions, asked ? 1 : 0);
        QCOMPARE(QString::fromStdString(THvPrivIniFile(ini).ReadString("Server", "Host", "")),
                 fileHost);
    }

    void savedSettingsAreNoChange() {
        BoxesScope scope;
        TempDir tmp;
        RunSettings s;
        s.source = tmp.Str();
        auto w = OpenWindow(WriteConfig(tmp.Path(), s));
        // The file holds 1 attempt, the default of RunSettings, so 9 is a change. After the save 9
        // is the value compared against, and 8 counts as a change again.
        w->AttNum_UpDown_->SetPosition(9);
        w->SrcDir_Edit_->setText(QString::fromStdString((tmp.Path() / "other").string()));
        QVERIFY(w->SettingsChanged());
        QTest::mouseClick(w->SaveCfg_BitBtn_, Qt::LeftButton);
        QVERIFY(!w->SettingsChanged());
        w->AttNum_UpDown_->SetPosition(8);
        QVERIFY(w->SettingsChanged());
    }

private:
    // Window shortcuts reach only the active window.
    static std::unique_ptr<TSkyhaul_MFm_> Activated(std::unique_ptr<TSkyhaul_MFm_> w) {
        // This merely asks the window system for activation, which may come later or not at all,
        // hence the wait. On a time-out the window is destroyed with the parameter that owns it.
        w->activateWindow();
        if (!QTest::qWaitForWindowActive(w.get()))
            return nullptr;
        return w;
    }
};

QTEST_MAIN(ConfigNamesTest)
#include "config_names_test.moc"
