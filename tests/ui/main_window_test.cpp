// The main window itself: layout and busy state, Count, the server folder of an order, the
// elapsed-time text, the settings file, the log file and closing during a run.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QWheelEvent>

#include <filesystem>
#include <fstream>
#include <set>

#include "PostedEvents.h"
#include "WindowFixture.h"
#include "common/HvCommon.h"
#include "ui/QtPlatform.h"

using namespace windowtest;
using testsupport::FileLines;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// These are set before main runs, so ProgramDir has to work without a QApplication. kIni and kLog
// are built from kProgramDir and must stay below it.
const fs::path kProgramDir = ProgramDir();
const fs::path kIni = kProgramDir / "Skyhaul.ini";
const fs::path kLog = kProgramDir / "Skyhaul.log";

// Moves a file of the program folder aside for the test and puts it back afterwards.
class SetAside {
public:
    // saved_ is made from path_, not from p, which has been moved from by then; this relies on
    // path_ being declared first. Skyhaul.ini becomes Skyhaul.ini.test-saved in the same folder,
    // so the rename stays within one file system.
    explicit SetAside(fs::path p) : path_(std::move(p)), saved_(path_.string() + ".test-saved") {
        std::error_code ec;
        had_ = fs::exists(path_, ec);
        // Has no error code on purpose of the caller: a failed rename throws here, before a test
        // can overwrite the file that was to be kept.
        if (had_)
            fs::rename(path_, saved_);
    }
    ~SetAside() {
        std::error_code ec;
        // remove_all and not remove, since a test may leave a folder at this path, as
        // logFileWriteFailureKeepsWindow can. Errors go into ec because a destructor must not
        // throw.
        fs::remove_all(path_, ec);
        if (had_)
            fs::rename(saved_, path_, ec);
    }

private:
    fs::path path_, saved_;
    bool had_ = false;
};

// The memo's last line lies inside its visible area.
bool LastLineShown(QPlainTextEdit* memo) {
    // cursorRect gives the line in the viewport's coordinates, so it can be held against the
    // viewport's own rectangle. The whole line must fit; one that is cut off at the lower edge
    // does not count as shown.
    const QRect line = memo->cursorRect(QTextCursor(memo->document()->lastBlock()));
    return memo->isVisible() && memo->viewport()->rect().contains(line);
}

// Opens the window on the default settings file. Tests that name another file call
// SetCommandLineConfig between the constructor and show, so they cannot use this helper.
std::unique_ptr<TSkyhaul_MFm_> OpenDefault() {
    auto w = std::make_unique<TSkyhaul_MFm_>();
    w->show();
    return w;
}

}  // namespace

// Every test starts without Skyhaul.ini and Skyhaul.log in the program folder, because init moves
// both aside and cleanup puts them back. A test that needs one of them writes it before it opens
// the window.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { platform::InstallQtBoxes(); }
    void init() {
        ini_ = std::make_unique<SetAside>(kIni);
        log_ = std::make_unique<SetAside>(kLog);
    }
    void cleanup() {
        // Deletes what the test left at these paths and then restores the files that were there
        // before it.
        ini_.reset();
        log_.reset();
    }

    void firstShowLayoutAndControls();
    void busyStateTable();
    void logPanelArithmetic();
    void sourceEditEnablesUpload_data();
    void sourceEditEnablesUpload();
    void leavingSourceEditRestoresBadFolder();
    void elapsedText_data();
    void elapsedText();
    void remoteDirOfOrder_data();
    void remoteDirOfOrder();
    void countShowsGroupedNumbers();
    void countErrors();
    void firstStartDefaults();
    void commandLineConfig();
    void missingCommandLineConfig();
    void saveWritesKeysInOrder();
    void spinnersKeepRange_data();
    void spinnersKeepRange();
    void writeProtectedConfig();
    void damagedPasswordLoadsEmpty();
    void passwordEditLimit();
    void logFileAtClose();
    void emptyLogLeavesFile();
    void logFileWriteFailureKeepsWindow();
    void quitDuringRun();
    void closeDuringWalkStartsNoWorker();
    void logFollowsInEveryRun();

private:
    std::unique_ptr<SetAside> ini_, log_;
};

void MainWindowTest::firstShowLayoutAndControls() {
    BoxesScope boxes;
    auto w = OpenDefault();
    // 361 is the height without the optional rows, and each row adds its constant. A row that
    // changes its height is thus followed here without new numbers.
    QCOMPARE(w->height(), 361 + TSkyhaul_MFm_::kRateLimitRow + TSkyhaul_MFm_::kProtocolRow +
                              TSkyhaul_MFm_::kChoosingRow);
    QCOMPARE(w->width(), 485);
    // "(new)" marks a settings file that does not exist yet, which holds here because init has
    // moved it aside.
    QCOMPARE(w->windowTitle(), QStringLiteral("Skyhaul - Skyhaul.ini (new)"));
    QVERIFY(!w->Log_GrBox_->isVisible());
    QCOMPARE(w->Pause_BitBtn_->text(), QStringLiteral("  Pause  "));
    QCOMPARE(w->Pause_BitBtn_->property("glyph").toString(), QStringLiteral("D_BTN_PAUSE_RED"));
    QVERIFY(!w->Pause_BitBtn_->icon().isNull());
    // The object names are part of what the tests rely on: each control must be found under its
    // name, and a missing one is reported by that name.
    for (const char* name :
         {"Server_GrBox_",    "Local_GrBox_",      "Log_GrBox_",        "Upload_BitBtn_",
          "Pause_BitBtn_",    "Stop_BitBtn_",      "Quit_BitBtn_",      "Rename_BitBtn_",
          "Host_LEdit_",      "TopDir_LEdit_",     "UserName_LEdit_",   "Password_LEdit_",
          "ThreadNum_LEdit_", "ThreadNum_UpDown_", "AttNum_LEdit_",     "AttNum_UpDown_",
          "SaveCfg_BitBtn_",  "LogFiles_ChkBox_",  "SrcDir_label_",     "SrcDir_Edit_",
          "SrcDir_BitBtn_",   "Subfold_ChkBox_",   "KeepStruc_ChkBox_", "Count_BitBtn_",
          "Size_LEdit_",      "FileNum_LEdit_",    "ProgBar_",          "Log_Memo_",
          "QueueCheck_Timer_"})
        QVERIFY2(w->findChild<QObject*>(QLatin1String(name)), name);
    QCOMPARE(w->TopDir_LEdit_->geometry(), QRect(224, 36, 244, 21));
    QCOMPARE(w->Upload_BitBtn_->geometry(),
             QRect(18,
                   332 + TSkyhaul_MFm_::kRateLimitRow + TSkyhaul_MFm_::kProtocolRow +
                       TSkyhaul_MFm_::kChoosingRow,
                   85, 25));
    QCOMPARE(w->Password_LEdit_->echoMode(), QLineEdit::Password);
    QVERIFY(w->Size_LEdit_->isReadOnly());
    // The size can be clicked, to select and copy it, but the Tab key passes over it.
    QCOMPARE(w->Size_LEdit_->focusPolicy(), Qt::ClickFocus);
    QCOMPARE(w->QueueCheck_Timer_->interval(), 300);
    QVERIFY(!w->Stop_BitBtn_->isEnabled());
    QVERIFY(w->Stop_BitBtn_->toolTip().isEmpty());
    QVERIFY(!w->Upload_BitBtn_->toolTip().isEmpty());

    // Rename starts disabled; any typing in the top folder enables it, even to empty.
    QVERIFY(!w->Rename_BitBtn_->isEnabled());
    w->TopDir_LEdit_->setText(QStringLiteral("x"));
    // Two steps, because setText reports a change just when the text differs. Setting an empty
    // field to empty would leave Rename disabled.
    w->TopDir_LEdit_->setText(QString());
    QVERIFY(w->Rename_BitBtn_->isEnabled());

    // Anchored controls follow the window's width.
    w->resize(585, w->height());
    // The window grew from 485 to 585. The top folder field takes the 100 pixels as width, 244 to
    // 344, while the Upload button keeps its place at x = 18.
    QCOMPARE(w->Server_GrBox_->width(), 577);
    QCOMPARE(w->TopDir_LEdit_->width(), 344);
    QCOMPARE(w->SrcDir_BitBtn_->x(), 488);
    QCOMPARE(w->Upload_BitBtn_->x(), 18);
}

void MainWindowTest::busyStateTable() {
    BoxesScope boxes;
    auto w = OpenDefault();
    // Enabled by hand, so that the check in the loop shows SetBusy leaving this box alone in both
    // states.
    w->LogFiles_ChkBox_->setEnabled(true);
    // Busy first and idle second, in the same window, so the second pass proves that everything
    // the first one changed is put back.
    for (bool busy : {true, false}) {
        w->SetBusy(busy);
        QCOMPARE(w->Busy, busy);
        QCOMPARE(w->Log_GrBox_->isVisible(), busy);
        QCOMPARE(w->Upload_BitBtn_->isEnabled(), !busy);
        QCOMPARE(w->Pause_BitBtn_->isEnabled(), busy);
        QCOMPARE(w->Stop_BitBtn_->isEnabled(), busy);
        for (QLineEdit* e : {w->SrcDir_Edit_, w->UserName_LEdit_, w->Host_LEdit_,
                             w->Password_LEdit_, w->TopDir_LEdit_}) {
            // Text fields become read-only but stay enabled, so their text can still be selected
            // during a run.
            QCOMPARE(e->isReadOnly(), busy);
            QVERIFY(e->isEnabled());
        }
        for (QWidget* c : std::initializer_list<QWidget*>{
                 w->SrcDir_BitBtn_, w->Subfold_ChkBox_, w->KeepStruc_ChkBox_, w->SaveCfg_BitBtn_,
                 w->Count_BitBtn_, w->ThreadNum_LEdit_, w->AttNum_LEdit_, w->ThreadNum_UpDown_,
                 w->AttNum_UpDown_})
            QCOMPARE(c->isEnabled(), !busy);
        QVERIFY(w->LogFiles_ChkBox_->isEnabled());
        QVERIFY(w->Quit_BitBtn_->isEnabled());
        // Qt keeps override cursors on a stack and gives null when it is empty. The null after
        // SetBusy(false) shows that each cursor set was also taken back.
        const QCursor* cursor = QApplication::overrideCursor();
        if (busy) {
            QVERIFY(cursor);
            QCOMPARE(cursor->shape(), Qt::BusyCursor);
        } else {
            QVERIFY(!cursor);
        }
    }
}

// Showing the panel makes the window taller instead of squeezing the controls above it, and hiding
// it takes the height away again. The numbers without the row constants are 361 for the window,
// 146 for the panel and 4 below it, 511 together.
void MainWindowTest::logPanelArithmetic() {
    BoxesScope boxes;
    auto w = OpenDefault();
    w->ShowLogPanel(true);
    // The status line under the progress bar makes the panel taller by its row.
    QCOMPARE(w->height(), 511 + TSkyhaul_MFm_::kRateLimitRow + TSkyhaul_MFm_::kProtocolRow +
                              TSkyhaul_MFm_::kChoosingRow + TSkyhaul_MFm_::kStatusRow +
                              TSkyhaul_MFm_::kTabsRow);
    QCOMPARE(w->Log_GrBox_->geometry(),
             QRect(4,
                   361 + TSkyhaul_MFm_::kRateLimitRow + TSkyhaul_MFm_::kProtocolRow +
                       TSkyhaul_MFm_::kChoosingRow,
                   477, 146 + TSkyhaul_MFm_::kStatusRow + TSkyhaul_MFm_::kTabsRow));
    QCOMPARE(w->Log_Memo_->size(), QSize(461, 98));
    QCOMPARE(w->ProgBar_->width(), 461);
    // Shown, the panel follows the window.
    w->resize(w->width() + 20, w->height() + 30);
    // The window got 20 pixels wider and 30 taller, and the panel takes all of it: 477 + 20 = 497
    // and 146 + 30 = 176. Within the panel the memo takes the added height, 98 + 30 = 128.
    QCOMPARE(w->Log_GrBox_->size(),
             QSize(497, 176 + TSkyhaul_MFm_::kStatusRow + TSkyhaul_MFm_::kTabsRow));
    QCOMPARE(w->Log_Memo_->size(), QSize(481, 128));
    QCOMPARE(w->ProgBar_->width(), 481);
    w->ShowLogPanel(false);
    // Back to the height without a panel, although the window was made 30 pixels taller in
    // between: the panel's present height is taken off, not the height it had at first.
    QCOMPARE(w->height(), 361 + TSkyhaul_MFm_::kRateLimitRow + TSkyhaul_MFm_::kProtocolRow +
                              TSkyhaul_MFm_::kChoosingRow);
    QVERIFY(!w->Log_GrBox_->isVisible());
}

void MainWindowTest::sourceEditEnablesUpload_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("existing folder") << QString::fromStdString(fs::temp_directory_path()) << true;
    QTest::newRow("missing folder") << QStringLiteral("/no/such/folder/here") << false;
    QTest::newRow("empty") << QString() << false;
    // A path that exists but is no folder, so a mere test for existence would not do. It is found
    // on Linux, where /proc links it to the running program.
    QTest::newRow("a file") << QStringLiteral("/proc/self/exe") << false;
}

void MainWindowTest::sourceEditEnablesUpload() {
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    BoxesScope boxes;
    auto w = OpenDefault();
    // Starts from a valid folder, so the text really changes in each row. Without it the empty row
    // would set an empty field to empty, and no change would be reported.
    w->SrcDir_Edit_->setText(QStringLiteral("/"));
    w->FileNum_LEdit_->setText(QStringLiteral("12"));
    w->SrcDir_Edit_->setText(text);
    QCOMPARE(w->Upload_BitBtn_->isEnabled(), enabled);
    // The old count belongs to the former folder, so any change of the text replaces both numbers,
    // here the "12" from above, with a single blank.
    QCOMPARE(w->FileNum_LEdit_->text(), QStringLiteral(" "));
    QCOMPARE(w->Size_LEdit_->text(), QStringLiteral(" "));
}

void MainWindowTest::leavingSourceEditRestoresBadFolder() {
    BoxesScope boxes;
    TempDir src;
    auto w = OpenDefault();
    w->SrcDir_Edit_->setText(QString::fromStdString(src.Str()));
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    // The event is sent directly, so the test does not depend on the window being active or on
    // where the focus is.
    QCoreApplication::sendEvent(w->SrcDir_Edit_, &out);
    // Leaving the field is what hands its text to Src_CfgDir_, with a slash added at the end.
    QCOMPARE(w->Src_CfgDir_.Folder, src.Str() + "/");
    QVERIFY(boxes.boxes.shown.empty());

    w->SrcDir_Edit_->setText(QStringLiteral("/no/such/folder"));
    QCoreApplication::sendEvent(w->SrcDir_Edit_, &out);
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Error);
    QVERIFY(boxes.boxes.shown[0].text.find("does not exist.") != std::string::npos);
    // A folder that does not exist is not kept: after the error box the field shows the last good
    // one again, and Src_CfgDir_ has not changed.
    QCOMPARE(w->SrcDir_Edit_->text().toStdString(), src.Str() + "/");
    QCOMPARE(w->Src_CfgDir_.Folder, src.Str() + "/");
}

void MainWindowTest::elapsedText_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("7 s") << qint64(7) << QStringLiteral("00:07 minutes");
    // 3723 seconds are 3600 + 2 * 60 + 3. The hours appear without a leading zero, and the word
    // "minutes" stays.
    QTest::newRow("1:02:03") << qint64(3723) << QStringLiteral("1:02:03 minutes");
    QTest::newRow("10 h") << qint64(36000) << QStringLiteral("10:00:00 minutes");
    // Whole days are dropped: 90000 seconds are 25 hours and show as one hour. At exactly 24 hours
    // nothing is left, and the text is the short form without hours, as the next row shows.
    QTest::newRow("25 h") << qint64(90000) << QStringLiteral("1:00:00 minutes");
    QTest::newRow("24 h") << qint64(86400) << QStringLiteral("00:00 minutes");
    QTest::newRow("59:59") << qint64(3599) << QStringLiteral("59:59 minutes");
}

void MainWindowTest::elapsedText() {
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    // Both times are made from one start value, so the result depends on the given seconds and not
    // on how long the test takes.
    const auto start = TSkyhaul_MFm_::TClock::now();
    QCOMPARE(QString::fromStdString(
                 TSkyhaul_MFm_::ElapsedText(start, start + std::chrono::seconds(seconds))),
             text);
}

// With keep set, the remote folder is the top folder, then the part of the local folder below the
// source, then a slash: /pub/data with /data/sub/deep below /data/ gives /pub/data/sub/deep/.
// Without keep, the local folder plays no part.
void MainWindowTest::remoteDirOfOrder_data() {
    QTest::addColumn<QString>("top");
    QTest::addColumn<bool>("keep");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("remote");
    const QString src = QStringLiteral("/data/");
    const QString f = QStringLiteral("/data");
    QTest::newRow("deep") << QStringLiteral("/pub/data") << true << src
                          << QStringLiteral("/data/sub/deep")
                          << QStringLiteral("/pub/data/sub/deep/");
    QTest::newRow("source itself")
        << QStringLiteral("/pub/data") << true << src << f << QStringLiteral("/pub/data/");
    QTest::newRow("flat") << QStringLiteral("/pub/data") << false << src
                          << QStringLiteral("/data/sub") << QStringLiteral("/pub/data/");
    QTest::newRow("empty top, kept")
        << QString() << true << src << QStringLiteral("/data/sub") << QStringLiteral("/sub/");
    QTest::newRow("empty top, flat")
        << QString() << false << src << QStringLiteral("/data/sub") << QStringLiteral("/");
    // The top folder is used as it was typed. Its own slash stays and another one is added, so the
    // result has two in a row.
    QTest::newRow("slash end, flat") << QStringLiteral("/pub/") << false << src
                                     << QStringLiteral("/data/sub") << QStringLiteral("/pub//");
    QTest::newRow("slash end, kept") << QStringLiteral("/pub/") << true << src
                                     << QStringLiteral("/data/sub") << QStringLiteral("/pub//sub/");
    // /data/x counts as lying below /Data/: the source is cut off without regard to case, and the
    // rest, x, is what follows the top folder.
    QTest::newRow("case differs") << QStringLiteral("/t") << true << QStringLiteral("/Data/")
                                  << QStringLiteral("/data/x") << QStringLiteral("/t/x/");
    // The root is both source and folder here, so nothing is left to append; the next row keeps
    // the whole path below it.
    QTest::newRow("root source") << QStringLiteral("/t") << true << QStringLiteral("/")
                                 << QStringLiteral("/") << QStringLiteral("/t/");
    QTest::newRow("under root source")
        << QStringLiteral("/t") << true << QStringLiteral("/") << QStringLiteral("/home/me")
        << QStringLiteral("/t/home/me/");
}

// Builds one order without a run. The folders need not exist, since they are set directly and
// nothing is read from them.
void MainWindowTest::remoteDirOfOrder() {
    QFETCH(QString, top);
    QFETCH(bool, keep);
    QFETCH(QString, source);
    QFETCH(QString, folder);
    QFETCH(QString, remote);
    BoxesScope boxes;
    auto w = OpenDefault();
    // The blanks around the three values show the difference checked below: host and user name
    // lose them, while the password keeps them because they may belong to it.
    w->Host_LEdit_->setText(QStringLiteral(" host "));
    w->UserName_LEdit_->setText(QStringLiteral(" me "));
    w->Password_LEdit_->setText(QStringLiteral(" pw "));
    w->TopDir_LEdit_->setText(top);
    w->KeepStruc_ChkBox_->setChecked(keep);
    // Set in the component itself, as the field would pass its text on only after a check of the
    // folder.
    w->Src_CfgDir_.Folder = source.toStdString();
    // AddFileOrder needs a queue to add to. A run would make one; here the test does it, so that
    // no worker gets started.
    w->Queue = std::make_unique<TFTP_Queue>(&w->UploadRun(), platform::QtMainThread());
    TSearchRec rec;
    rec.Name = "f.txt";
    QVERIFY(w->AddFileOrder(rec, folder.toStdString()));
    QCOMPARE(w->Queue->Count(), 1);
    const TFTP_Order& o = w->Queue->Orders(0);
    QCOMPARE(QString::fromStdString(o.RemoteDir), remote);
    QCOMPARE_S(o.Host, std::string("host"));
    QCOMPARE_S(o.UserName, std::string("me"));
    QCOMPARE_S(o.Password, std::string(" pw "));
    QCOMPARE_S(o.LocalDir, folder.toStdString());
    QCOMPARE_S(o.FileName, std::string("f.txt"));
    QCOMPARE(o.State, osUpload);
}

void MainWindowTest::countShowsGroupedNumbers() {
    BoxesScope boxes;
    TempDir src;
    {
        // A sparse file: its full size counts, without writing 3 GiB.
        std::ofstream big(src.Path() / "big.bin", std::ios::binary);
    }
    // 3221225472 is 3 * 1024 * 1024 * 1024, more than a signed 32-bit number holds, so a sum kept
    // in an int would come out wrong.
    fs::resize_file(src.Path() / "big.bin", 3221225472ULL);
    WriteFile(src.Path() / ".config", "hidden by name");
    WriteFile(src.Path() / "sub" / "a", "12345");
    auto w = OpenDefault();
    // Both are set, since a change of the text alone does not reach Src_CfgDir_ until the focus
    // leaves the field.
    w->SrcDir_Edit_->setText(QString::fromStdString(src.Str()));
    w->Src_CfgDir_.SetFolder(src.Str());

    QVERIFY(w->Count_BitBtn_Click());
    // Three files lie there but two count: .config is left out because of its leading dot. The sum
    // is big.bin and the five bytes of sub/a, 3221225472 + 5.
    QCOMPARE(w->FileNum_LEdit_->text(), QStringLiteral("2"));
    QCOMPARE(w->Size_LEdit_->text(), QStringLiteral("3 221 225 477"));
    QCOMPARE(w->TotalSize, int64_t(3221225477LL));
    // Counting leaves the process in the source folder, so relative paths mean something else
    // afterwards.
    QCOMPARE_S(fs::current_path().string(), Real(src.Path()));
    QVERIFY(w->Count_BitBtn_->isEnabled());
    QVERIFY(!QApplication::overrideCursor());

    // Without subfolders sub/a drops out, and big.bin remains alone.
    w->Subfold_ChkBox_->setChecked(false);
    QVERIFY(w->Count_BitBtn_Click());
    QCOMPARE(w->FileNum_LEdit_->text(), QStringLiteral("1"));
    QCOMPARE(w->Size_LEdit_->text(), QStringLiteral("3 221 225 472"));
    QVERIFY(boxes.boxes.shown.empty());
}

void MainWindowTest::countErrors() {
    BoxesScope boxes;
    auto w = OpenDefault();
    w->SrcDir_Edit_->setText(QString());
    // The "7" is a marker. An empty source is refused before the counting text replaces it, so it
    // must still be there at the end.
    w->FileNum_LEdit_->setText(QStringLiteral("7"));
    w->Count_BitBtn_->click();
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE_S(boxes.boxes.shown[0].text, std::string("Source folder not defined"));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Error);
    QCOMPARE(w->FileNum_LEdit_->text(), QStringLiteral("7"));

    // The component's folder is gone: the error is shown, button and cursor come back.
    std::string gone;
    {
        // The folder is deleted at the end of this block, while Src_CfgDir_ goes on pointing to
        // it.
        TempDir src;
        gone = src.Str();
        w->Src_CfgDir_.SetFolder(gone);
    }
    // The text has to be a folder that exists, to get past the check for an empty source. The
    // count then works on Src_CfgDir_, so the error names the deleted folder and not "/".
    w->SrcDir_Edit_->setText(QStringLiteral("/"));
    w->Count_BitBtn_->click();
    QCOMPARE(boxes.boxes.shown.size(), size_t(2));
    QCOMPARE(boxes.boxes.shown[1].kind, platform::BoxKind::Error);
    QVERIFY(boxes.boxes.shown[1].text.find(gone) != std::string::npos);
    // This time the counting had begun when the error came, so its text stays in the field. Button
    // and cursor must be back all the same, or the window would remain locked.
    QCOMPARE(w->FileNum_LEdit_->text(), QStringLiteral("... Counting ..."));
    QVERIFY(w->Count_BitBtn_->isEnabled());
    QVERIFY(!QApplication::overrideCursor());

    // Upload fails the same way before anything of the run starts.
    QVERIFY(!w->StartUpload());
    // The failure comes before the window turns busy and before the first log line, so there is no
    // run to end or undo.
    QVERIFY(!w->Busy);
    QVERIFY(w->LogLines().empty());
    QVERIFY(!w->Upload_BitBtn_->isEnabled());
}

void MainWindowTest::firstStartDefaults() {
    BoxesScope boxes;
    auto w = OpenDefault();
    QVERIFY(boxes.boxes.shown.empty());
    QCOMPARE_S(w->IniFileName, std::string("Skyhaul.ini"));
    // No source folder until one is chosen, so Upload waits for it.
    QCOMPARE(w->SrcDir_Edit_->text(), QString());
    // With no file to read, these are the defaults of the program itself: subfolders and structure
    // on, logging of completed files off, one thread and one attempt.
    QVERIFY(w->Subfold_ChkBox_->isChecked());
    QVERIFY(w->KeepStruc_ChkBox_->isChecked());
    QVERIFY(!w->LogFiles_ChkBox_->isChecked());
    for (QLineEdit* e : {w->Host_LEdit_, w->UserName_LEdit_, w->Password_LEdit_, w->TopDir_LEdit_})
        QVERIFY(e->text().isEmpty());
    QCOMPARE(w->ThreadNum_LEdit_->text(), QStringLiteral("1"));
    QCOMPARE(w->AttNum_LEdit_->text(), QStringLiteral("1"));
    QVERIFY(!w->Upload_BitBtn_->isEnabled());
    QVERIFY(!fs::exists(kIni));  // loading writes nothing
}

void MainWindowTest::commandLineConfig() {
    BoxesScope boxes;
    TempDir dir;
    WriteFile(dir.Path() / "myconf.ini", "[Server]\nHost=example.test\n");
    auto w = std::make_unique<TSkyhaul_MFm_>();
    // The name comes without an extension, and ".ini" is added to it. It must be given before
    // show, when the settings are loaded.
    w->SetCommandLineConfig((dir.Path() / "myconf").string());
    w->show();
    QVERIFY(boxes.boxes.shown.empty());
    QCOMPARE_S(w->IniFileName, (dir.Path() / "myconf.ini").string());
    QCOMPARE(w->Host_LEdit_->text(), QStringLiteral("example.test"));
    w->Host_LEdit_->setText(QStringLiteral("other.test"));
    w->SaveCfg_BitBtn_->click();
    // Saving goes to the file from the command line, and the default file is not even created.
    QVERIFY(ReadFile(dir.Path() / "myconf.ini").find("Host=other.test") != std::string::npos);
    QVERIFY(!fs::exists(kIni));
}

void MainWindowTest::missingCommandLineConfig() {
    BoxesScope boxes;
    TempDir dir;
    // The default file gets a host of its own, so the check below can tell that it was really
    // loaded in place of the missing one.
    WriteFile(kIni, "[Server]\nHost=default.test\n");
    auto w = std::make_unique<TSkyhaul_MFm_>();
    // Another extension is replaced and not extended: absent.cfg is looked for as absent.ini, the
    // name the message gives.
    w->SetCommandLineConfig((dir.Path() / "absent.cfg").string());
    w->show();
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Information);
    // The classic words, and on a second line the file that was looked for.
    QCOMPARE_S(boxes.boxes.shown[0].text,
               std::string("Configuration file set in the command line not found. Program sets "
                           "default.\n") +
                   (dir.Path() / "absent.ini").string());
    QCOMPARE_S(w->IniFileName, std::string("Skyhaul.ini"));
    QCOMPARE(w->Host_LEdit_->text(), QStringLiteral("default.test"));
    // After the fallback the window belongs to the default file for good, so saving must not
    // create the one that was missing.
    w->SaveCfg_BitBtn_->click();
    QVERIFY(!fs::exists(dir.Path() / "absent.ini"));
    QVERIFY(ReadFile(kIni).find("Src_CfgDir_=") != std::string::npos);
}

void MainWindowTest::saveWritesKeysInOrder() {
    BoxesScope boxes;
    TempDir src;
    auto w = OpenDefault();
    w->SrcDir_Edit_->setText(QString::fromStdString(src.Str()));
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    // Leaving the field hands the folder to Src_CfgDir_, which is where the saved value with its
    // closing slash comes from.
    QCoreApplication::sendEvent(w->SrcDir_Edit_, &out);
    // The file stores these two boxes the other way round: unchecked here becomes
    // IsNotTreatSubfolders=1, and the checked one below becomes IsNotKeepStructure=0.
    w->Subfold_ChkBox_->setChecked(false);
    w->KeepStruc_ChkBox_->setChecked(true);
    w->LogFiles_ChkBox_->setChecked(true);
    w->ThreadNum_UpDown_->SetPosition(4);
    w->AttNum_UpDown_->SetPosition(9);
    w->Host_LEdit_->setText(QStringLiteral(" ftp.test "));
    w->TopDir_LEdit_->setText(QStringLiteral("/pub"));
    w->UserName_LEdit_->setText(QStringLiteral("me"));
    w->Password_LEdit_->setText(QStringLiteral(" p w "));

    std::set<std::string> stored;
    // Saves the same settings again and again. All lines must stay equal except the password,
    // whose stored text may differ each time; six saves make it unlikely that it is the same in
    // all of them.
    for (int i = 0; i < 6; ++i) {
        w->SaveCfg_BitBtn_->click();
        const auto lines = FileLines(kIni);
        // The order of the lines is checked as well as their content. The spelling TreadNum is the
        // key's real name in the file, and spinnersKeepRange reads it too; correcting it would
        // lose the setting in existing files.
        const std::vector<std::string> want = {"[Directories]",
                                               "Src_CfgDir_=" + src.Str() + "/",
                                               "[Options]",
                                               "IsNotTreatSubfolders=1",
                                               "IsNotKeepStructure=0",
                                               "IsLogCompletedFiles=1",
                                               "TreadNum=4",
                                               "AttemptsNum=9",
                                               "ReuseConnections=0",
                                               "Timeout=60",
                                               "SkipUnchanged=0",
                                               "SafeUpload=0",
                                               "RateLimit=0",
                                               "Exclude=",
                                               "UploadDotFiles=0",
                                               "[Server]",
                                               "Host= ftp.test ",
                                               "TopDir=/pub",
                                               "User=me"};
        // 19 fixed lines and five more: the password at index 19, then Passive, Security, Protocol
        // and KeyFile, which are addressed from the end.
        QCOMPARE(lines.size(), want.size() + 5);
        for (size_t k = 0; k < want.size(); ++k)
            QCOMPARE_S(lines[k], want[k]);
        const std::string& password = lines[want.size()];
        // rfind with position 0 tests for a prefix, and the nine characters of "Password=" are cut
        // off below to get the stored value.
        QVERIFY(password.rfind("Password=", 0) == 0);
        QCOMPARE_S(lines[lines.size() - 4], std::string("Passive=0"));
        QCOMPARE_S(lines[lines.size() - 3], std::string("Security=0"));
        QCOMPARE_S(lines[lines.size() - 2], std::string("Protocol=0"));
        QCOMPARE_S(lines.back(), std::string("KeyFile="));
        const std::string value = password.substr(9);
        // Decoding must give back the password with its blanks, whichever form this save has
        // stored.
        QCOMPARE_S(DecodePassword(value), std::string(" p w "));
        stored.insert(value);
    }
    QVERIFY(stored.size() > 1);  // the scrambling offset changes from save to save
    QVERIFY(boxes.boxes.shown.empty());

    // The saved file loads back into a new window.
    auto again = OpenDefault();
    // The password survives with its blanks although values are trimmed on reading, because the
    // file holds it in encoded form.
    QCOMPARE(again->Password_LEdit_->text(), QStringLiteral(" p w "));
    // The file keeps the blanks; reading a value trims it, as the INI storage does.
    QCOMPARE(again->Host_LEdit_->text(), QStringLiteral("ftp.test"));
    QVERIFY(!again->Subfold_ChkBox_->isChecked());
    QCOMPARE(again->ThreadNum_UpDown_->Position(), 4);
    QCOMPARE(again->AttNum_LEdit_->text(), QStringLiteral("9"));
}

void MainWindowTest::spinnersKeepRange_data() {
    QTest::addColumn<QString>("threads");
    QTest::addColumn<QString>("attempts");
    QTest::addColumn<int>("shownThreads");
    QTest::addColumn<int>("shownAttempts");
    // Values outside the range go to the nearest limit: 50 threads become 20 and 31 attempts
    // become 30. Zero, negative numbers and text that is no number all end at 1.
    QTest::newRow("above range") << QStringLiteral("50") << QStringLiteral("31") << 20 << 30;
    QTest::newRow("zero") << QStringLiteral("0") << QStringLiteral("0") << 1 << 1;
    QTest::newRow("no number") << QStringLiteral("abc") << QStringLiteral("-3") << 1 << 1;
    QTest::newRow("inside") << QStringLiteral("20") << QStringLiteral("30") << 20 << 30;
}

void MainWindowTest::spinnersKeepRange() {
    QFETCH(QString, threads);
    QFETCH(QString, attempts);
    QFETCH(int, shownThreads);
    QFETCH(int, shownAttempts);
    BoxesScope boxes;
    // Written straight to the file, as the spinners in the window would not let such values
    // through.
    WriteFile(kIni, "[Options]\nTreadNum=" + threads.toStdString() +
                        "\nAttemptsNum=" + attempts.toStdString() + "\n");
    auto w = OpenDefault();
    QCOMPARE(w->ThreadNum_LEdit_->text(), QString::number(shownThreads));
    QCOMPARE(w->AttNum_LEdit_->text(), QString::number(shownAttempts));
    QCOMPARE(w->ThreadNum_UpDown_->Position(), shownThreads);
    // The spinner never leaves its range.
    w->ThreadNum_UpDown_->Step(1);
    // From 20 a step up stays at 20; from 1 it leads to 2.
    QCOMPARE(w->ThreadNum_UpDown_->Position(), std::min(shownThreads + 1, 20));
}

void MainWindowTest::writeProtectedConfig() {
    BoxesScope boxes;
    TempDir dir;
    const auto name = dir.Path() / "locked.ini";
    WriteFile(name, "[Server]\nHost=h\n");
    fs::permissions(name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto w = std::make_unique<TSkyhaul_MFm_>();
    w->SetCommandLineConfig(name.string());
    w->show();
    // Opening the file may or may not warn that it cannot be written; both are accepted here, but
    // nothing worse than a warning.
    QVERIFY(boxes.boxes.shown.empty() || boxes.boxes.shown[0].kind == platform::BoxKind::Warning);
    // Drops what loading has shown, so the count below covers the save alone.
    boxes.boxes.shown.clear();
    w->SaveCfg_BitBtn_->click();
    // A failed save shows two boxes in this order: the warning about the write itself, then the
    // error with the cause and the advice to the user.
    QCOMPARE(boxes.boxes.shown.size(), size_t(2));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Warning);
    QVERIFY(boxes.boxes.shown[0].text.rfind("Error to write \"", 0) == 0);
    QCOMPARE(boxes.boxes.shown[1].kind, platform::BoxKind::Error);
    QCOMPARE_S(boxes.boxes.shown[1].text, "Error to write configuration file \"" + name.string() +
                                              "\"\r\nCause: Unable to write to " + name.string() +
                                              "\rPlease fix INI file and start up program again.");
    // The failed save must leave the file whole, not emptied or half written.
    QCOMPARE_S(ReadFile(name), std::string("[Server]\nHost=h\n"));
}

void MainWindowTest::damagedPasswordLoadsEmpty() {
    BoxesScope boxes;
    // A stored password that cannot be decoded gives an empty field and no box, and the keys
    // beside it are still loaded.
    WriteFile(kIni, "[Server]\nUser=u\nPassword=0A01ZZQQ\n");
    auto w = OpenDefault();
    QVERIFY(boxes.boxes.shown.empty());
    QVERIFY(w->Password_LEdit_->text().isEmpty());
    QCOMPARE(w->UserName_LEdit_->text(), QStringLiteral("u"));
}

void MainWindowTest::passwordEditLimit() {
    BoxesScope boxes;
    auto w = OpenDefault();
    w->Password_LEdit_->setFocus();
    QTest::keyClicks(w->Password_LEdit_, QString(300, QLatin1Char('p')));
    // The limit is 255 bytes of UTF-8, not characters. For plain letters this is the same, so 45
    // of the 300 are refused.
    QCOMPARE(w->Password_LEdit_->text().toUtf8().size(), 255);
    w->Password_LEdit_->clear();
    for (int i = 0; i < 200; ++i) {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier,
                      QString(QChar(0x00E9)));  // two bytes in UTF-8
        QCoreApplication::sendEvent(w->Password_LEdit_, &key);
    }
    // Each character takes two bytes, so 127 of them make 254. One more would need 256, and it is
    // refused as a whole instead of being cut in half.
    QCOMPARE(w->Password_LEdit_->text().toUtf8().size(), 254);
    // What the edit accepts survives a save and a load.
    w->SaveCfg_BitBtn_->click();
    // A second window reads the file just saved, so the longest password that can be typed has to
    // fit the stored form too.
    auto again = OpenDefault();
    QCOMPARE(again->Password_LEdit_->text(), w->Password_LEdit_->text());
}

void MainWindowTest::logFileAtClose() {
    BoxesScope boxes;
    // The old text shows that the log is replaced at close and not appended to.
    WriteFile(kLog, "old content that must go\r\n");
    auto w = OpenDefault();
    w->AppendLog("first");
    w->AppendLog("=== two\r\nlines");
    w->close();
    QVERIFY(!w->isVisible());
    // Each entry gets a line end of its own, and one inside an entry is kept, so two entries give
    // three lines.
    QCOMPARE_S(ReadFile(kLog), std::string("first\r\n=== two\r\nlines\r\n"));
    // Closing also raises the flag that tells the rest of the program to end.
    QVERIFY(platform::TerminateFlag());
}

// A window that logged nothing must not touch the file, so the log of the last real run stays
// readable.
void MainWindowTest::emptyLogLeavesFile() {
    BoxesScope boxes;
    WriteFile(kLog, "earlier\r\n");
    auto w = OpenDefault();
    w->close();
    QVERIFY(!w->isVisible());
    QCOMPARE_S(ReadFile(kLog), std::string("earlier\r\n"));
}

void MainWindowTest::logFileWriteFailureKeepsWindow() {
    BoxesScope boxes;
    // Opening a folder for writing fails for any user, so the error does not depend on
    // permissions.
    fs::create_directory(kLog);  // a folder where the file should go
    auto w = OpenDefault();
    w->AppendLog("line");
    w->close();
    // The window refuses to close when the log cannot be written, because closing would lose the
    // lines. They are still in it, and the user can try again.
    QVERIFY(w->isVisible());
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Error);
    QVERIFY(boxes.boxes.shown[0].text.find("Skyhaul.log") != std::string::npos);
    // Works because the folder is empty. With the path free, the second close can write the file
    // and goes through.
    fs::remove(kLog);
    w->close();
    QVERIFY(!w->isVisible());
}

void MainWindowTest::quitDuringRun() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    // Twelve files with one thread leave enough to do after the first upload for the run to be
    // still going when Quit is clicked.
    for (int i = 0; i < 12; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), std::string(2000, 'q'));
    RunSettings s{src.Str(), server.HostPort(), "/up"};
    s.threads = 1;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));
    QCOMPARE(w->height(), 361 + TSkyhaul_MFm_::kRateLimitRow + TSkyhaul_MFm_::kProtocolRow +
                              TSkyhaul_MFm_::kChoosingRow);

    QVERIFY(w->StartUpload());
    // Also ends when the run does, so a run that fails early is reported by the next line at once
    // instead of after a minute.
    QVERIFY(QTest::qWaitFor([&] { return w->UploadedCount >= 1 || !w->Busy; }, 60000));
    QVERIFY(w->Busy);
    QCOMPARE(w->height(), 511 + TSkyhaul_MFm_::kRateLimitRow + TSkyhaul_MFm_::kProtocolRow +
                              TSkyhaul_MFm_::kChoosingRow + TSkyhaul_MFm_::kStatusRow +
                              TSkyhaul_MFm_::kTabsRow);
    QVERIFY(w->Log_GrBox_->isVisible());

    // The answer is set before the click, as the question is asked and answered within it. No must
    // leave everything as it was, with the run still busy.
    boxes.boxes.confirmAnswer = platform::BoxAnswer::No;
    w->Quit_BitBtn_->click();
    QVERIFY(w->isVisible());
    QVERIFY(w->Busy);
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Confirmation);
    QCOMPARE_S(boxes.boxes.shown[0].text,
               std::string("Program is uploading files.\r\nDo you want to stop process and quit "
                           "program?"));

    boxes.boxes.confirmAnswer = platform::BoxAnswer::Yes;
    w->Quit_BitBtn_->click();
    // All of this is checked right after the click, without waiting: closing ends the run first
    // and returns when the window is hidden and no longer busy.
    QVERIFY(!w->isVisible());
    QVERIFY(!w->Busy);
    QVERIFY(w->Stopped);
    QCOMPARE(boxes.boxes.shown.size(), size_t(2));
    // The log is written as the window closes, so the lines of the interrupted run must be in the
    // file by now.
    const auto lines = FileLines(kLog);
    QVERIFY(!lines.empty());
    QVERIFY(lines[0].rfind("=== Upload to \"", 0) == 0);
    QVERIFY(ReadFile(kLog).find("\r\n") != std::string::npos);
}

void MainWindowTest::closeDuringWalkStartsNoWorker() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    for (int i = 0; i < 20; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), "x");
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), "/up"}));
    // Arranged before the start, so the close happens while StartUpload is still going through the
    // source folder and building orders.
    DuringWalk(*w, [&w] { w->close(); });

    w->StartUpload();
    QVERIFY(!w->isVisible());
    QVERIFY(!w->Busy);
    // The object outlives its closed window, so the queue can still be examined here.
    QCOMPARE(w->Queue->RunCount, 0);
    // Fewer orders than the 20 files show that the walk was broken off at the close and did not
    // run to its end.
    QVERIFY(w->Queue->Count() < 20);
    // No worker starts afterwards: not from what the walk posted, nor from a late tick.
    w->QueueCheck_Timer_Timer();
    QVERIFY(HandlePosted());
    // Checked again after the timer handler was called by hand and the posted events were handled,
    // the two ways in which a worker could still have been started. The server must not have seen
    // a single command.
    QCOMPARE(w->Queue->RunCount, 0);
    QVERIFY(server.CommandsOnly().empty());
    QVERIFY(fs::exists(kLog));
}

void MainWindowTest::logFollowsInEveryRun() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    // More completed-file lines than the panel shows.
    for (int i = 0; i < 30; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), "x");
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), "/up"}));
    // The same memo serves all three runs and keeps its lines, so the later runs start with more
    // text than the panel can show.
    QPlainTextEdit* memo = w->Log_Memo_;
    QScrollBar* bar = memo->verticalScrollBar();

    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w, 60000));
    QVERIFY(!LastLineShown(memo));  // hidden with the panel

    // The first run filled the memo; these two show the panel again after it was hidden. The
    // second of them proves that scrolling about in the run before has not switched the following
    // off.
    for (int run = 2; run <= 3; ++run) {
        // Paused while the orders are built: the run waits with its panel shown.
        DuringWalk(*w, [&w] { w->Pause_BitBtn_->click(); });
        // The pause comes during the walk, so the run is waiting when StartUpload returns. From
        // here the test decides when a line is added, and no worker comes between.
        QVERIFY(w->StartUpload());
        QVERIFY(w->Busy && w->Paused);
        // There has to be something to scroll, or the last line would be visible whatever the
        // panel does and the checks below would prove nothing.
        QVERIFY(bar->maximum() > 0);
        // Showing and resizing the panel leaves events in the queue. They are handled first, so
        // that the memo has its final size when its last line is looked for.
        QVERIFY(HandlePosted());
        QVERIFY2(LastLineShown(memo), qPrintable(QStringLiteral("run %1: value %2 of %3")
                                                     .arg(run)
                                                     .arg(bar->value())
                                                     .arg(bar->maximum())));
        w->AppendLog("a line of run " + std::to_string(run));
        QVERIFY(LastLineShown(memo));
        // A smaller panel (the user shrinks the window; a window manager that applies the
        // panel's new height late does the same) must not leave the newest lines below it.
        w->resize(w->width(), w->height() - 60);
        // The new size is applied before the next line is added, so that line meets a panel whose
        // end has already moved.
        QVERIFY(HandlePosted());
        w->AppendLog("a line after the resize");
        QVERIFY2(LastLineShown(memo), qPrintable(QStringLiteral("run %1: value %2 of %3")
                                                     .arg(run)
                                                     .arg(bar->value())
                                                     .arg(bar->maximum())));

        // Scrolled up to read: the panel stays where the user put it.
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        // One page above the end. The next line makes the range longer, but the value has to stay,
        // or the text would jump away from the reader.
        const int reading = bar->value();
        w->AppendLog("another line");
        QVERIFY(HandlePosted());
        QCOMPARE(bar->value(), reading);
        QVERIFY(!LastLineShown(memo));
        // Back at the end: it follows again.
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        // No switch turns the following back on: being at the end when a line arrives is enough.
        w->AppendLog("one more line");
        QVERIFY(HandlePosted());
        QVERIFY(LastLineShown(memo));
        // The mouse wheel over the text is scrolling up too.
        const QPoint at = memo->viewport()->rect().center();
        // An angle of 120 is one notch of a usual wheel, and a positive value scrolls up. It goes
        // to the viewport, which is the widget under the mouse in a scrolling text field.
        QWheelEvent wheel(at, memo->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(memo->viewport(), &wheel);
        const int wheeled = bar->value();
        // Makes sure the wheel has really moved the text; otherwise the comparison after the next
        // line would say nothing about reading further up.
        QVERIFY(wheeled < bar->maximum());
        w->AppendLog("a line while reading");
        QCOMPARE(bar->value(), wheeled);
        // Goes back to the end, so the rest of the run and the next round start with a panel that
        // follows.
        bar->triggerAction(QAbstractSlider::SliderToMaximum);

        // The second click on Pause lets the run go on. It has to finish before the next round,
        // which starts a run of its own.
        w->Pause_BitBtn_->click();
        QVERIFY(WaitIdle(*w, 60000));
    }
}

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
