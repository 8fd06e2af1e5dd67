// The new-folder dialog and the folder browse dialog on real folders, with the modal shows
// answered by the tests.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "TestSupport.h"
#include "platform/MessageBoxes.h"
#include "ui/ByteText.h"
#include "ui/HvDirDlg.h"
#include "ui/HvMkDir.h"

namespace fs = std::filesystem;
using platform::BoxKind;

namespace {

// Decodes the bytes as UTF-8 so that QCOMPARE can print both sides when they differ. Bytes that
// are not valid UTF-8 turn into replacement characters, so the tests with a Latin-1 name also
// compare raw std::string values with QVERIFY.
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Puts the process's current folder back however the test ends.
class CurrentDirGuard {
public:
    // The old folder is saved in the initializer, before the body changes it. If the change
    // throws, nothing has moved and there is nothing to undo.
    explicit CurrentDirGuard(const fs::path& dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    // QVERIFY and QCOMPARE leave a test by returning early, so the restore sits in a destructor.
    // It runs when the test function ends, before cleanup() drops the temp folder. The error_code
    // overload reports failure without throwing, which a destructor must not do.
    ~CurrentDirGuard() {
        std::error_code ec;
        fs::current_path(saved_, ec);
    }
    // A copy would restore the folder a second time, at a moment nobody chose.
    CurrentDirGuard(const CurrentDirGuard&) = delete;
    CurrentDirGuard& operator=(const CurrentDirGuard&) = delete;

private:
    fs::path saved_;
};

// The full paths the folder list shows, top to bottom.
std::vector<std::string> ListedPaths(const THvDirList_Fm_& form) {
    std::vector<std::string> out;
    // The full path is kept in each row's Qt::UserRole data, so the result does not depend on the
    // text the row displays.
    for (int i = 0; i < form.DirListBox_->count(); ++i)
        out.push_back(form.DirListBox_->item(i)->data(Qt::UserRole).toString().toStdString());
    return out;
}

// Finds a row by its exact full path, written without a trailing "/" except for the root itself.
// Returns nullptr when no row matches. The callers hand the result straight to itemDoubleClicked,
// so they have to name a folder that is listed at that moment. The list widget keeps ownership of
// the item.
QListWidgetItem* ItemFor(const THvDirList_Fm_& form, const std::string& path) {
    for (int i = 0; i < form.DirListBox_->count(); ++i) {
        if (form.DirListBox_->item(i)->data(Qt::UserRole).toString().toStdString() == path)
            return form.DirListBox_->item(i);
    }
    return nullptr;
}

}  // namespace

// Each test replaces a dialog's ShowModal with a lambda that plays the user: it reads or changes
// the form, then returns the dialog code for OK or Cancel. No event loop waits for input. Qt Test
// finds the private slots through the meta-object, and a slot named with _data fills the rows for
// the test of the same name.
class DirDialogsTest : public QObject {
    Q_OBJECT

private:
    // Collects the message boxes so that tests can check their kind, text and number instead of
    // having to close them.
    platform::RecordingBoxes boxes_;
    // Held by pointer so that init() can replace it: each test function, and each data row of one,
    // starts with a new folder.
    std::unique_ptr<testsupport::TempDir> tmp_;
    std::string root_;  // the temp folder, no trailing "/"

private slots:
    void initTestCase() { platform::SetBoxes(&boxes_); }
    // The global pointer is cleared while boxes_ still exists, since it would otherwise dangle
    // once the test object is destroyed.
    void cleanupTestCase() { platform::SetBoxes(nullptr); }
    // Runs before each data row too. The tests count boxes from zero, so records left by an
    // earlier row have to go first.
    void init() {
        boxes_.shown.clear();
        tmp_ = std::make_unique<testsupport::TempDir>();
        root_ = tmp_->Str();
    }
    // Qt Test calls this after a failed test as well, so the folder is released either way.
    void cleanup() { tmp_.reset(); }

    // ---- new-folder dialog ----

    void mkDirForm() {
        THvMakeDirFm_ form;
        QCOMPARE(form.windowTitle(), QStringLiteral("Create new folder"));
        QCOMPARE(form.size(), QSize(452, 80));
        QCOMPARE(form.MakeDirLabel_->text(), QStringLiteral("Input new forlder name :"));
        // Geometry is pinned in pixels. The edit ends at 4 + 445 = 449, and so does Cancel at 363
        // + 86 = 449, so their right edges line up. OK ends at 353, which leaves 10 pixels between
        // the buttons.
        QCOMPARE(form.Edit_->geometry(), QRect(4, 24, 445, 21));
        QCOMPARE(form.OkButton_->geometry(), QRect(267, 52, 86, 24));
        QCOMPARE(form.CancelButton_->geometry(), QRect(363, 52, 86, 24));
        QVERIFY(form.OkButton_->isDefault());
    }

    // The stored folder ends in exactly one "/": it is added when missing, not doubled when
    // present, and an empty folder becomes the root.
    void mkDirInitialDir_data() {
        QTest::addColumn<QString>("assigned");
        QTest::addColumn<QString>("stored");
        QTest::newRow("no separator") << QStringLiteral("/data") << QStringLiteral("/data/");
        QTest::newRow("separator kept") << QStringLiteral("/data/") << QStringLiteral("/data/");
        QTest::newRow("empty") << QString() << QStringLiteral("/");
    }
    void mkDirInitialDir() {
        QFETCH(QString, assigned);
        QFETCH(QString, stored);
        THvMkDirDialog dlg;
        dlg.SetInitialDir(assigned.toStdString());
        QCOMPARE(Q(dlg.InitialDir()), stored);
        QString shown;
        // The form already holds its starting text when ShowModal is called, so the lambda sees
        // what a user would see. Rejecting must leave InitialDir as it was stored.
        dlg.ShowModal = [&](THvMakeDirFm_& f) {
            shown = f.Edit_->text();
            return int(QDialog::Rejected);
        };
        QVERIFY(!dlg.Execute());
        QCOMPARE(shown, stored);
        QCOMPARE(Q(dlg.InitialDir()), stored);
    }

    void mkDirKeepsFolderBytes() {
        // A Latin-1 folder name ("caf\xE9") shown in the field and accepted as it stands:
        // the new folder is made under the very bytes, not under a replacement character.
        const std::string latin = root_ + "/caf\xE9";
        fs::create_directories(latin);
        THvMkDirDialog dlg;
        dlg.SetInitialDir(latin);
        dlg.ShowModal = [&](THvMakeDirFm_& f) {
            // The field already ends in "/", added by SetInitialDir, so appending "new" gives a
            // child of the Latin-1 folder and not a sibling with a longer name.
            f.Edit_->setText(f.Edit_->text() + QStringLiteral("new"));
            return int(QDialog::Accepted);
        };
        QVERIFY(dlg.Execute());
        // Raw strings are compared here because Q() would turn a wrong byte and the right one into
        // the same replacement character and hide the difference.
        QVERIFY(dlg.CreatedDir() == latin + "/new");
        QVERIFY(fs::is_directory(latin + "/new"));
    }

    // An empty box column means that no message may appear, and an empty mustExist skips the
    // folder check.
    void mkDirExecute_data() {
        // "@" stands for the temp folder; the dialog answers OK unless cancel is set.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("mustExist");
        // The typed text ends in "/" and CreatedDir must return it unchanged, slash included. The
        // folder on disk is checked by its name without the slash.
        QTest::newRow("missing parents") << QStringLiteral("@/a/b/c/") << false << true << QString()
                                         << QStringLiteral("@/a/b/c");
        // A folder that is already there counts as success, without a message.
        QTest::newRow("existing folder") << QStringLiteral("@/exists") << false << true << QString()
                                         << QStringLiteral("@/exists");
        QTest::newRow("relative name")
            << QStringLiteral("NewFolder") << false << false
            << QStringLiteral("Can't create new folder.\rUnable to create directory") << QString();
        QTest::newRow("under a regular file")
            << QStringLiteral("@/file.txt/sub") << false << false
            << QStringLiteral("Can't create new folder.\r") << QString();
        QTest::newRow("cancel") << QStringLiteral("@/never") << true << false << QString()
                                << QString();
        // OK on an empty field fails quietly: Execute returns false and no box is shown.
        QTest::newRow("empty edit") << QString() << false << false << QString() << QString();
    }
    void mkDirExecute() {
        QFETCH(QString, typed);
        QFETCH(bool, cancel);
        QFETCH(bool, result);
        QFETCH(QString, box);
        QFETCH(QString, mustExist);
        const QString at = Q(root_);
        typed.replace(QLatin1Char('@'), at);
        mustExist.replace(QLatin1Char('@'), at);
        fs::create_directories(root_ + "/exists");
        testsupport::WriteFile(root_ + "/file.txt", "x");
        // With the temp folder as current folder, a relative "NewFolder" that was created after
        // all would land inside the tree counted below, and the test would notice it.
        const CurrentDirGuard cwd(tmp_->Path());
        // The "{}" becomes a default-constructed iterator, which marks the end, so this counts the
        // entries at all depths. It has to come after "exists" and "file.txt" are made, or they
        // would look like folders left by a failed Execute.
        const auto before = std::distance(fs::recursive_directory_iterator(root_), {});

        THvMkDirDialog dlg;
        // A success first, so a failing Execute must clear CreatedDir.
        dlg.ShowModal = [&](THvMakeDirFm_& f) {
            f.Edit_->setText(at + QStringLiteral("/exists"));
            return int(QDialog::Accepted);
        };
        QVERIFY(dlg.Execute());
        dlg.ShowModal = [&](THvMakeDirFm_& f) {
            f.Edit_->setText(typed);
            return cancel ? int(QDialog::Rejected) : int(QDialog::Accepted);
        };
        // The same dialog object runs a second time, so its state from the successful run is still
        // there when this one starts.
        QCOMPARE(dlg.Execute(), result);
        QCOMPARE(Q(dlg.CreatedDir()), result ? typed : QString());
        if (box.isEmpty()) {
            QVERIFY(boxes_.shown.empty());
        } else {
            // The record covers both runs, so a count of one also shows that the first, successful
            // run raised no box.
            QCOMPARE(boxes_.shown.size(), size_t(1));
            QCOMPARE(boxes_.shown[0].kind, BoxKind::Warning);
            QCOMPARE(Q(boxes_.shown[0].text), box);
        }
        if (!mustExist.isEmpty())
            QVERIFY(fs::is_directory(mustExist.toStdString()));
        // Comparing the whole tree also catches parents left behind by an attempt that failed
        // halfway.
        if (!result)  // nothing was created
            QCOMPARE(std::distance(fs::recursive_directory_iterator(root_), {}), before);
    }

    // ---- browse dialog ----

    void browseForm() {
        // The guard must come before the form, which takes the process's current folder when it is
        // constructed.
        const CurrentDirGuard cwd(tmp_->Path());
        THvDirList_Fm_ form;
        QCOMPARE(form.windowTitle(), QStringLiteral("Choose folder"));
        QCOMPARE(form.size(), QSize(355, 416));
        QCOMPARE(form.DriveComboBox_->geometry(), QRect(0, 14, 272, 19));
        // The list ends at x = 272 and the button column starts at 276, which leaves a gap of 4.
        // The buttons end at 276 + 75 = 351, 4 short of the form's width of 355.
        QCOMPARE(form.DirListBox_->geometry(), QRect(0, 50, 272, 348));
        QCOMPARE(form.OkButton_->geometry(), QRect(276, 96, 75, 29));
        QCOMPARE(form.CancelButton_->geometry(), QRect(276, 132, 75, 29));
        QCOMPARE(form.CreateBitBtn_->geometry(), QRect(276, 50, 75, 29));
        QCOMPARE(form.DriveComboBox_->toolTip(),
                 QString::fromUtf8("Окно выбора локального или сетевого диска"));
        QCOMPARE(form.DirStatusBar_->toolTip(),
                 QString::fromUtf8("Строка для показа полного имени выбранного директория"));
        QCOMPARE(form.CreateBitBtn_->toolTip(), QStringLiteral("Create new folder"));
        QVERIFY(form.OkButton_->isDefault());
        // Opens at the process's current folder, on the volume that holds it.
        QCOMPARE(Q(form.Directory()), Q(root_));
        QCOMPARE(form.DirStatusBar_->currentMessage(), Q(root_));
        QVERIFY(form.DriveComboBox_->currentIndex() >= 0);
        // The item data holds the volume's mount point. rfind(volume, 0) == 0 is a prefix test, so
        // a volume mounted at "/" matches any absolute path.
        const std::string volume = form.DriveComboBox_->currentData().toString().toStdString();
        QVERIFY(root_.rfind(volume, 0) == 0);
    }

    void folderListShowsPathThenSubfolders() {
        // "beta" is made before "Alpha", so the expected order cannot come from creation order.
        // ".hidden" and "file.txt" must not appear in the list.
        fs::create_directories(root_ + "/top/beta");
        fs::create_directories(root_ + "/top/Alpha");
        fs::create_directories(root_ + "/top/.hidden");
        testsupport::WriteFile(root_ + "/top/file.txt", "x");
        const CurrentDirGuard cwd(tmp_->Path());
        THvDirList_Fm_ form;
        // The trailing "/" is given on purpose: Directory() must return the path without it.
        form.SetDirectory(root_ + "/top/");
        QCOMPARE(Q(form.Directory()), Q(root_ + "/top"));
        std::vector<std::string> expected = {"/"};
        std::string p;
        // Builds the chain of parents that the list shows first. For a root_ of "/tmp/x" the loop
        // adds "/tmp", "/tmp/x" and "/tmp/x/top" after the "/" that is already there.
        // relative_path() drops the leading "/", so each part gets its own.
        for (const auto& part : fs::path(root_ + "/top").relative_path()) {
            p += "/" + part.string();
            expected.push_back(p);
        }
        expected.push_back(root_ + "/top/Alpha");
        expected.push_back(root_ + "/top/beta");
        QCOMPARE(ListedPaths(form), expected);
        // A double-click opens the folder; the status bar keeps the folder of the form's start.
        emit form.DirListBox_->itemDoubleClicked(ItemFor(form, root_ + "/top/beta"));
        QCOMPARE(Q(form.Directory()), Q(root_ + "/top/beta"));
        QCOMPARE(form.DirStatusBar_->currentMessage(), Q(root_));
        // The parents stay listed after a subfolder is opened, so the row for "/" can still be
        // found and leads back to the root.
        emit form.DirListBox_->itemDoubleClicked(ItemFor(form, "/"));
        QCOMPARE(Q(form.Directory()), QStringLiteral("/"));
    }

    void unreadableVolumeReportedAndBoxReturns() {
        const CurrentDirGuard cwd(tmp_->Path());
        THvDirList_Fm_ form;
        // Remembered so that the test can check that the box returns to this very row after the
        // failure.
        const int listedVolume = form.DriveComboBox_->currentIndex();
        // A volume whose mount point has gone away cannot be listed.
        const std::string gone = root_ + "/unmounted";
        form.DriveComboBox_->addItem(QStringLiteral("gone"), Q(gone));
        // Adding an item to a filled combo box does not change its selection. It is this change of
        // index that makes the form try to list the volume.
        form.DriveComboBox_->setCurrentIndex(form.DriveComboBox_->count() - 1);
        // Exactly one box: putting the selection back must not report the failure again.
        QCOMPARE(boxes_.shown.size(), size_t(1));
        QCOMPARE(boxes_.shown[0].kind, BoxKind::Warning);
        QCOMPARE(Q(boxes_.shown[0].text), Q("Can't access drive \"" + gone + "\"."));
        QCOMPARE(form.DriveComboBox_->currentIndex(), listedVolume);
        QCOMPARE(Q(form.Directory()), Q(root_));
        QVERIFY(form.DriveComboBox_->toolTip().isEmpty());
        // Choosing a readable volume lists its top folder.
        fs::create_directories(root_ + "/mounted");
        form.DriveComboBox_->addItem(QStringLiteral("mounted"), Q(root_ + "/mounted"));
        form.DriveComboBox_->setCurrentIndex(form.DriveComboBox_->count() - 1);
        QCOMPARE(Q(form.Directory()), Q(root_ + "/mounted"));
        // Finds the row by its stored mount point, so the test needs "/" among the volumes but not
        // at a fixed position.
        form.DriveComboBox_->setCurrentIndex(form.DriveComboBox_->findData(QStringLiteral("/")));
        QCOMPARE(Q(form.Directory()), QStringLiteral("/"));
        // The count is still the one from the missing volume, so neither readable volume raised a
        // message.
        QCOMPARE(boxes_.shown.size(), size_t(1));
    }

    // The name is the last part of the chosen path. "@/Data/Photos/" loses its "/" and gives
    // "Photos", while the root has no last part and gives an empty name.
    void okOnRootAndOnNestedFolder_data() {
        QTest::addColumn<QString>("folder");  // "@" is the temp folder
        QTest::addColumn<QString>("selectedDir");
        QTest::addColumn<QString>("selectedName");
        QTest::newRow("root") << QStringLiteral("/") << QStringLiteral("/") << QString();
        QTest::newRow("nested") << QStringLiteral("@/Data/Photos/")
                                << QStringLiteral("@/Data/Photos") << QStringLiteral("Photos");
    }
    void okOnRootAndOnNestedFolder() {
        QFETCH(QString, folder);
        QFETCH(QString, selectedDir);
        QFETCH(QString, selectedName);
        folder.replace(QLatin1Char('@'), Q(root_));
        selectedDir.replace(QLatin1Char('@'), Q(root_));
        fs::create_directories(root_ + "/Data/Photos");
        THvBrowseDirDialog dlg;
        dlg.SetInitialDir(folder.toStdString());
        QString listed;
        dlg.ShowModal = [&](THvDirList_Fm_& f) {
            listed = Q(f.Directory());
            return int(QDialog::Accepted);
        };
        QVERIFY(dlg.Execute());
        QCOMPARE(listed, selectedDir);
        QCOMPARE(Q(dlg.SelectedDir()), selectedDir);
        QCOMPARE(Q(dlg.SelectedName()), selectedName);
        // UpdateInitialDir is off: InitialDir stays.
        QCOMPARE(Q(dlg.InitialDir()), folder);
    }

    void cancelKeepsEverything() {
        fs::create_directories(root_ + "/one");
        fs::create_directories(root_ + "/two");
        THvBrowseDirDialog dlg;
        // Switched on so that the cancelled run has something to get wrong: the accepted run may
        // move InitialDir, the cancelled one may not.
        dlg.UpdateInitialDir = true;
        dlg.SetInitialDir(root_ + "/one");
        dlg.ShowModal = [](THvDirList_Fm_&) { return int(QDialog::Accepted); };
        QVERIFY(dlg.Execute());
        dlg.ShowModal = [&](THvDirList_Fm_& f) {
            // The user moves to another folder before cancelling. SelectedDir, SelectedName and
            // InitialDir must still describe "one" from the accepted run.
            f.SetDirectory(root_ + "/two");
            return int(QDialog::Rejected);
        };
        QVERIFY(!dlg.Execute());
        QCOMPARE(Q(dlg.SelectedDir()), Q(root_ + "/one"));
        QCOMPARE(Q(dlg.SelectedName()), QStringLiteral("one"));
        QCOMPARE(Q(dlg.InitialDir()), Q(root_ + "/one/"));
        // For an edit: Cancel returns the edit's text and leaves the edit alone.
        QLineEdit edit(Q(root_ + "/two"));
        // The rejecting ShowModal is still in place. InitialDir nevertheless becomes "two",
        // because ExecuteForEdit takes the start folder from the edit whatever the answer is.
        QCOMPARE(Q(dlg.ExecuteForEdit(&edit)), Q(root_ + "/two"));
        QCOMPARE(edit.text(), Q(root_ + "/two"));
        QCOMPARE(Q(dlg.InitialDir()), Q(root_ + "/two/"));
    }

    void executeForEditStartsAtEditFolderAndWritesBack() {
        fs::create_directories(root_ + "/src/sub");
        // If the edit's folder were ignored, the dialog would open at root_, which differs from
        // the expected "src".
        const CurrentDirGuard cwd(tmp_->Path());
        THvBrowseDirDialog dlg;
        QLineEdit edit(Q(root_ + "/src"));
        QString opened;
        dlg.ShowModal = [&](THvDirList_Fm_& f) {
            // Read before the double-click, so it records where the dialog opened and not where
            // the user went.
            opened = Q(f.Directory());
            emit f.DirListBox_->itemDoubleClicked(ItemFor(f, root_ + "/src/sub"));
            return int(QDialog::Accepted);
        };
        QCOMPARE(Q(dlg.ExecuteForEdit(&edit)), Q(root_ + "/src/sub"));
        QCOMPARE(opened, Q(root_ + "/src"));
        QCOMPARE(edit.text(), Q(root_ + "/src/sub"));
        // An edit naming no folder leaves InitialDir as it was.
        edit.setText(Q(root_ + "/nothing"));
        // InitialDir is still "src" from the first call, so the dialog opens there again, "sub" is
        // listed, and the same lambda can choose it a second time.
        QCOMPARE(Q(dlg.ExecuteForEdit(&edit)), Q(root_ + "/src/sub"));
        QCOMPARE(opened, Q(root_ + "/src"));
    }

    void folderNameThatIsNotUtf8() {
        // A Latin-1 name, as another system wrote it.
        const std::string odd = root_ + "/caf\xE9";
        fs::create_directories(odd + "/sub");
        THvBrowseDirDialog dlg;
        // QFromBytes and BytesFromQ form a pair that carries the odd byte through a QString and
        // back. fromStdString would lose it.
        QLineEdit edit(QFromBytes(odd));
        std::string opened;
        dlg.ShowModal = [&](THvDirList_Fm_& f) {
            opened = f.Directory();
            // ItemFor cannot be used here: it converts with toStdString, which yields valid UTF-8
            // and so never a lone 0xE9 byte. The row count is read again on each pass because
            // opening a folder changes the list.
            for (int i = 0; i < f.DirListBox_->count(); ++i)
                if (BytesFromQ(f.DirListBox_->item(i)->data(Qt::UserRole).toString()) ==
                    odd + "/sub")
                    emit f.DirListBox_->itemDoubleClicked(f.DirListBox_->item(i));
            return int(QDialog::Accepted);
        };
        QCOMPARE(Q(dlg.ExecuteForEdit(&edit)), Q(odd + "/sub"));
        QVERIFY(opened == odd);
        // The comparison through Q() above cannot tell one invalid byte from another, so the exact
        // bytes are checked here and in the edit.
        QVERIFY(dlg.SelectedDir() == odd + "/sub");
        QVERIFY(BytesFromQ(edit.text()) == odd + "/sub");
        QVERIFY(boxes_.shown.empty());
    }

    void updateInitialDir_data() {
        QTest::addColumn<bool>("update");
        QTest::newRow("on") << true;
        QTest::newRow("off") << false;
    }
    void updateInitialDir() {
        QFETCH(bool, update);
        fs::create_directories(root_ + "/first/second");
        THvBrowseDirDialog dlg;
        dlg.UpdateInitialDir = update;
        dlg.SetInitialDir(root_ + "/first");
        QString opened;
        dlg.ShowModal = [&](THvDirList_Fm_& f) {
            // Each run overwrites this, so after the second Execute it holds that run's start
            // folder: "first/second" when updating is on, "first" when it is off.
            opened = Q(f.Directory());
            f.SetDirectory(root_ + "/first/second");
            return int(QDialog::Accepted);
        };
        QVERIFY(dlg.Execute());
        QCOMPARE(Q(dlg.InitialDir()), Q(update ? root_ + "/first/second/" : root_ + "/first/"));
        QVERIFY(dlg.Execute());
        QCOMPARE(opened, Q(update ? root_ + "/first/second" : root_ + "/first"));
    }

    void initialDirIgnoredUnlessExistingAbsolute_data() {
        QTest::addColumn<QString>("initial");  // "@" is the temp folder
        QTest::newRow("missing folder") << QStringLiteral("@/missing");
        // "here" does exist below the current folder, so this row shows that a path is refused for
        // being relative and not for being missing.
        QTest::newRow("relative path") << QStringLiteral("here");
        QTest::newRow("regular file") << QStringLiteral("@/here/file.txt");
    }
    void initialDirIgnoredUnlessExistingAbsolute() {
        QFETCH(QString, initial);
        initial.replace(QLatin1Char('@'), Q(root_));
        fs::create_directories(root_ + "/here");
        testsupport::WriteFile(root_ + "/here/file.txt", "x");
        const CurrentDirGuard cwd(tmp_->Path());
        THvBrowseDirDialog dlg;
        dlg.SetInitialDir(initial.toStdString());
        QString opened;
        dlg.ShowModal = [&](THvDirList_Fm_& f) {
            opened = Q(f.Directory());
            return int(QDialog::Rejected);
        };
        QVERIFY(!dlg.Execute());
        // A start folder that is not accepted falls back to the process's current folder, which
        // the guard has set to the temp folder, and no message is shown.
        QCOMPARE(opened, Q(root_));
        QVERIFY(boxes_.shown.empty());
    }

    void captionAndCreateButton_data() {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("mkDirEnabled");
        QTest::addColumn<QString>("title");
        // An empty Caption keeps the form's own title instead of blanking it.
        QTest::newRow("defaults") << QString() << false << QStringLiteral("Choose folder");
        QTest::newRow("own caption, create on")
            << QStringLiteral("Source folder") << true << QStringLiteral("Source folder");
    }
    void captionAndCreateButton() {
        QFETCH(QString, caption);
        QFETCH(bool, mkDirEnabled);
        QFETCH(QString, title);
        THvBrowseDirDialog dlg;
        dlg.Caption = caption.toStdString();
        dlg.MkDirEnabled = mkDirEnabled;
        QString shownTitle;
        // Starts as the opposite of the expected value, so the test fails if ShowModal is never
        // called.
        bool createEnabled = !mkDirEnabled;
        dlg.ShowModal = [&](THvDirList_Fm_& f) {
            shownTitle = f.windowTitle();
            createEnabled = f.CreateBitBtn_->isEnabled();
            return int(QDialog::Rejected);
        };
        dlg.Execute();
        QCOMPARE(shownTitle, title);
        QCOMPARE(createEnabled, mkDirEnabled);
    }

    void createButtonRunsNewFolderDialog_data() {
        QTest::addColumn<QString>("defaultName");  // "@" is the temp folder
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("listedAfter");  // empty: the list does not gain it
        // A bare name is placed under the listed folder, and the new-folder dialog then adds its
        // closing "/". With "@/base" listed, "NewDir" is offered as "@/base/NewDir/".
        QTest::newRow("name under the listed folder")
            << QStringLiteral("NewDir") << QStringLiteral("@/base/NewDir/")
            << QStringLiteral("@/base/NewDir");
        // A full path is offered as it stands, wherever the list is, so the new folder is no child
        // of "base".
        QTest::newRow("full path")
            << QStringLiteral("@/elsewhere/New") << QStringLiteral("@/elsewhere/New/") << QString();
    }
    void createButtonRunsNewFolderDialog() {
        QFETCH(QString, defaultName);
        QFETCH(QString, offered);
        QFETCH(QString, listedAfter);
        const QString at = Q(root_);
        defaultName.replace(QLatin1Char('@'), at);
        offered.replace(QLatin1Char('@'), at);
        listedAfter.replace(QLatin1Char('@'), at);
        fs::create_directories(root_ + "/base");
        THvBrowseDirDialog dlg;
        dlg.MkDirEnabled = true;
        dlg.NewDirDefaultName = defaultName.toStdString();
        dlg.SetInitialDir(root_ + "/base");
        QString shownInMkDir;
        std::string listedDir;
        std::vector<std::string> listed;
        dlg.ShowModal = [&](THvDirList_Fm_& f) {
            // The inner dialog belongs to the form, which the test can reach only while the outer
            // ShowModal runs, so its answer is set up here, before the click.
            f.HvMkDirDialog_.ShowModal = [&](THvMakeDirFm_& m) {
                shownInMkDir = m.Edit_->text();
                return int(QDialog::Accepted);
            };
            // click() runs the connected code before it returns, so the inner dialog has finished
            // and the folder list can be read on the next lines.
            f.CreateBitBtn_->click();
            listedDir = f.Directory();
            listed = ListedPaths(f);
            return int(QDialog::Rejected);
        };
        QVERIFY(!dlg.Execute());
        QCOMPARE(shownInMkDir, offered);
        // Cancelling the browse dialog does not undo the folder made from inside it.
        QVERIFY(fs::is_directory(offered.toStdString()));
        // Creating a folder must not move the list into it: "base" stays the listed folder and
        // only gains a row.
        QCOMPARE(Q(listedDir), Q(root_ + "/base"));
        if (!listedAfter.isEmpty())
            QVERIFY(std::find(listed.begin(), listed.end(), listedAfter.toStdString()) !=
                    listed.end());
    }
};

QTEST_MAIN(DirDialogsTest)
#include "dirdialogs_test.moc"
