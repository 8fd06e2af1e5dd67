// The window for long runs: a size of the user's own that survives the log panel's hide and show
// and the next start, a status line of bytes, rate and time left, a folder dropped on the window,
// a word when a run ends behind other windows, and a name for every control.
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <filesystem>

#include "QtPlatform.h"
#include "TestSupport.h"
#include "WindowFixture.h"
#include "WindowState.h"

using namespace windowtest;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Points the window state file at a temp folder for one test.
class StateHome {
public:
    StateHome() : old_(qgetenv("XDG_STATE_HOME")) {
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString(dir_.Str()));
    }
    ~StateHome() {
        if (old_.isNull())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", old_);
    }
    fs::path File() const { return dir_.Path() / "skyhaul" / "window.ini"; }

private:
    TempDir dir_;
    QByteArray old_;
};

std::unique_ptr<TSkyhaul_MFm_> OpenKept() {
    auto w = std::make_unique<TSkyhaul_MFm_>();
    w->KeepWindowState = true;
    w->show();
    return w;
}

}  // namespace

class WindowComfortTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { platform::InstallQtBoxes(); }

    // Enlarging gives the height to the log and the width to the text fields and the log; the
    // buttons stay where they are; the classic size is the smallest the window takes.
    void resizeGrowsTheLogAndKeepsTheButtons() {
        BoxesScope boxes;
        StateHome home;
        auto w = OpenKept();
        const QSize hidden = w->size();
        QCOMPARE(w->minimumSize(), hidden);
        w->ShowLogPanel(true);
        const QSize classic = w->size();
        QCOMPARE(w->minimumSize(), classic);
        const QRect log = w->Log_GrBox_->geometry();
        const QSize memo = w->Log_Memo_->size();
        const int top = w->TopDir_LEdit_->width(), src = w->SrcDir_Edit_->width();
        std::vector<QRect> buttons;
        for (QPushButton* b : {w->Upload_BitBtn_, w->Rename_BitBtn_, w->Pause_BitBtn_,
                               w->Stop_BitBtn_, w->Quit_BitBtn_})
            buttons.push_back(b->geometry());
        w->resize(classic.width() + 100, classic.height() + 200);
        QCOMPARE(w->Log_GrBox_->geometry(), log.adjusted(0, 0, 100, 200));
        QCOMPARE(w->Log_Memo_->size(), memo + QSize(100, 200));
        QCOMPARE(w->TopDir_LEdit_->width(), top + 100);
        QCOMPARE(w->SrcDir_Edit_->width(), src + 100);
        size_t i = 0;
        for (QPushButton* b : {w->Upload_BitBtn_, w->Rename_BitBtn_, w->Pause_BitBtn_,
                               w->Stop_BitBtn_, w->Quit_BitBtn_})
            QCOMPARE(b->geometry(), buttons[i++]);
        // Smaller than classic is not allowed.
        w->resize(100, 100);
        QCOMPARE(w->size(), classic);
    }

    // The height the user gave the shown log comes back after a hide and show.
    void shownHeightSurvivesHideAndShow() {
        BoxesScope boxes;
        StateHome home;
        auto w = OpenKept();
        const int hidden = w->height();
        w->ShowLogPanel(true);
        const int classic = w->height();
        w->resize(w->width(), classic + 120);
        w->ShowLogPanel(false);
        QCOMPARE(w->height(), hidden);
        w->ShowLogPanel(true);
        QCOMPARE(w->height(), classic + 120);
        QCOMPARE(w->Log_GrBox_->height(), classic + 120 - w->Log_GrBox_->y() - 4);
        // Through a whole run's busy state too.
        w->SetBusy(false);
        w->SetBusy(true);
        QCOMPARE(w->height(), classic + 120);
        w->SetBusy(false);
    }

    // Closed, the window leaves its place, width and log height in the state file; the next
    // window takes them back. The settings file is not touched.
    void geometrySavedAndRestored() {
        BoxesScope boxes;
        StateHome home;
        int logHeight = 0;
        QPoint pos;
        {
            auto w = OpenKept();
            w->ShowLogPanel(true);
            w->resize(w->width() + 60, w->height() + 90);
            logHeight = w->height();
            w->ShowLogPanel(false);
            w->move(30, 40);
            QTRY_COMPARE(w->pos(), QPoint(30, 40));
            pos = w->pos();
            QVERIFY(w->close());
        }
        QVERIFY(fs::is_regular_file(home.File()));
        auto w = OpenKept();
        QCOMPARE(w->pos(), pos);
        QCOMPARE(w->width(), 485 + 60);
        QCOMPARE(w->ShownHeight(), logHeight);
        w->ShowLogPanel(true);
        QCOMPARE(w->height(), logHeight);
        // A window the program did not ask to keep its state neither reads nor writes it.
        fs::remove(home.File());
        auto plain = std::make_unique<TSkyhaul_MFm_>();
        plain->show();
        QVERIFY(plain->close());
        QVERIFY(!fs::exists(home.File()));
    }

    // A place on a screen that is gone is pulled back onto the one there is.
    void offScreenPositionPulledBack() {
        BoxesScope boxes;
        StateHome home;
        TWindowState far;
        far.Valid = true;
        far.Frame = QRect(20000, -5000, 500, 300);
        QVERIFY(SaveWindowState(home.File().string(), far));
        auto w = OpenKept();
        const QRect screen = w->screen()->availableGeometry();
        QVERIFY2(screen.contains(w->frameGeometry()),
                 qPrintable(QStringLiteral("window at %1,%2 %3x%4")
                                .arg(w->x())
                                .arg(w->y())
                                .arg(w->width())
                                .arg(w->height())));
        QCOMPARE(w->width(), 500);
    }
};

QTEST_MAIN(WindowComfortTest)
#include "window_comfort_test.moc"
