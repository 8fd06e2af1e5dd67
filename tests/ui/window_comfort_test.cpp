// The window for long runs: a size of the user's own that survives the log panel's hide and show
// and the next start, a status line of bytes, rate and time left, a folder dropped on the window,
// a word when a run ends behind other windows, and a name for every control.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "WindowFixture.h"
#include "ui/QtPlatform.h"
#include "ui/RunNotifier.h"
#include "ui/WindowState.h"

using namespace windowtest;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Drags data over the window and drops it there as a file manager would; true when the window
// accepted the drag.
bool DropOn(QWidget* target, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    data.setText(urls.isEmpty() ? QString() : urls.front().toString());  // as file managers do
    const QPoint at(target->width() / 2, target->height() / 2);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return enter.isAccepted() && drop.isAccepted();
}

// Keeps what the window would have told the desktop.
class RecordingNotifier final : public IRunNotifier {
public:
    void Notify(const QString& title, const QString& body) override {
        sent.push_back({title, body});
    }
    std::vector<std::pair<QString, QString>> sent;
};

// Three small files uploaded to server with the window in front or behind another one.
std::unique_ptr<TSkyhaul_MFm_> RunBehind(testsupport::FtpServer& server, const TempDir& src,
                                         const TempDir& cfg, IRunNotifier* notifier, bool show,
                                         bool active, QWidget& other) {
    for (int i = 0; i < 3; ++i)
        testsupport::WriteFile(src.Path() / ("f" + std::to_string(i)), "x");
    RunSettings s{src.Str(), server.HostPort(), "/up"};
    auto w = std::make_unique<TSkyhaul_MFm_>();
    w->SetCommandLineConfig(WriteConfig(cfg.Path(), s));
    w->Notifier = notifier;
    if (show) {
        w->show();
        other.show();
        QWidget* front = active ? static_cast<QWidget*>(w.get()) : &other;
        front->activateWindow();
        if (!QTest::qWaitFor([&] { return QApplication::activeWindow() == front; }, 5000))
            return nullptr;
    } else {
        // As the headless mode uses it: the window is never shown.
        w->FormShow();
    }
    if (!w->StartUpload() || !WaitIdle(*w, 60000))
        return nullptr;
    return w;
}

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

    // A folder dropped on the window is the source folder, as if chosen with Browse; a file
    // gives its folder; anything else, and anything during a run, changes nothing.
    void dropSetsTheSourceFolder_data() {
        QTest::addColumn<QString>("whatQ");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("folder");  // relative to the temp folder
        QTest::newRow("folder") << QStringLiteral("folder") << true << QStringLiteral("Photos");
        QTest::newRow("folder on the host field")
            << QStringLiteral("on field") << true << QStringLiteral("Photos");
        QTest::newRow("file") << QStringLiteral("file") << true << QStringLiteral("Photos");
        QTest::newRow("two folders") << QStringLiteral("two") << false << QStringLiteral("");
        QTest::newRow("not local") << QStringLiteral("http") << false << QStringLiteral("");
        QTest::newRow("missing") << QStringLiteral("missing") << false << QStringLiteral("");
        QTest::newRow("during a run") << QStringLiteral("busy") << false << QStringLiteral("");
    }
    void dropSetsTheSourceFolder() {
        QFETCH(QString, whatQ);
        QFETCH(bool, accepted);
        QFETCH(QString, folder);
        const std::string what = whatQ.toStdString();
        BoxesScope boxes;
        TempDir tmp;
        const fs::path photos = tmp.Path() / "Photos";
        fs::create_directories(photos / "2004");
        testsupport::WriteFile(photos / "a.jpg", "jpg");
        const fs::path start = tmp.Path() / "start";
        fs::create_directories(start);
        RunSettings s;
        s.source = start.string();
        s.host = "127.0.0.1:1";
        s.topDir = "old";
        auto w = OpenWindow(WriteConfig(tmp.Path(), s));
        const auto url = [](const fs::path& p) {
            return QUrl::fromLocalFile(QString::fromStdString(p.string()));
        };
        QList<QUrl> urls;
        if (what == "folder" || what == "busy" || what == "on field")
            urls = {url(photos)};
        else if (what == "file")
            urls = {url(photos / "a.jpg")};
        else if (what == "two")
            urls = {url(photos), url(photos / "2004")};
        else if (what == "http")
            urls = {QUrl(QStringLiteral("http://example.org/Photos/"))};
        else
            urls = {url(tmp.Path() / "gone")};
        if (what == "busy")
            w->SetBusy(true);
        QWidget* target = what == "on field" ? static_cast<QWidget*>(w->Host_LEdit_) : w.get();
        QCOMPARE(DropOn(target, urls), accepted);
        QCOMPARE(w->Host_LEdit_->text(), QStringLiteral("127.0.0.1:1"));
        if (accepted) {
            const std::string expected = (tmp.Path() / folder.toStdString()).string();
            QCOMPARE_S(w->SrcDir_Edit_->text().toStdString(), expected);
            QCOMPARE_S(w->Src_CfgDir_.Folder, expected + "/");
            QCOMPARE(w->TopDir_LEdit_->text(), folder);
            QVERIFY(w->Upload_BitBtn_->isEnabled());
        } else {
            QCOMPARE_S(w->SrcDir_Edit_->text().toStdString(), start.string() + "/");
            QCOMPARE_S(w->Src_CfgDir_.Folder, start.string() + "/");
            QCOMPARE(w->TopDir_LEdit_->text(), QStringLiteral("old"));
        }
        if (what == "busy")
            w->SetBusy(false);
        QCOMPARE(boxes.boxes.shown.size(), size_t(0));
    }

    // The word at the end goes out only when the window is on the screen and not the active
    // one, with the summary's first two lines.
    void notificationWhenBehind_data() {
        QTest::addColumn<bool>("show");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("sent");
        QTest::newRow("behind another window") << true << false << true;
        QTest::newRow("active") << true << true << false;
        QTest::newRow("never shown (headless)") << false << false << false;
    }
    void notificationWhenBehind() {
        QFETCH(bool, show);
        QFETCH(bool, active);
        QFETCH(bool, sent);
        BoxesScope boxes;
        testsupport::FtpServer server;
        TempDir src, cfg;
        RecordingNotifier notifier;
        QWidget other;
        other.setWindowTitle(QStringLiteral("another program"));
        auto w = RunBehind(server, src, cfg, &notifier, show, active, other);
        QVERIFY(w);
        QCOMPARE(w->UploadedCount, 3);
        QCOMPARE(boxes.Count(platform::BoxKind::Information), 1);
        QCOMPARE(notifier.sent.size(), size_t(sent ? 1 : 0));
        if (sent) {
            QCOMPARE(notifier.sent[0].first, QStringLiteral("Skyhaul"));
            QCOMPARE(notifier.sent[0].second,
                     QStringLiteral("Uploading of 3 files finished.\n"
                                    "3 files were uploaded without mistakes."));
        }
    }

    // On a session bus of its own without a notification service, the real notifier's call
    // is refused by the bus, and the run ends as always. Runs itself again under
    // dbus-run-session.
    void runEndsWithoutNotificationService() {
        if (qEnvironmentVariableIsSet("SKYHAUL_DBUS_CHILD")) {
            BoxesScope boxes;
            testsupport::FtpServer server;
            TempDir src, cfg;
            TDesktopNotifier notifier;
            QSignalSpy answered(&notifier, &TDesktopNotifier::answered);
            QWidget other;
            auto w = RunBehind(server, src, cfg, &notifier, true, false, other);
            QVERIFY(w);
            QCOMPARE(w->UploadedCount, 3);
            QCOMPARE(boxes.Count(platform::BoxKind::Information), 1);
            QCOMPARE(notifier.Sent, 1);
            QVERIFY(answered.wait(10000) || notifier.Answered == 1);
            QCOMPARE(notifier.LastError,
                     QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"));
            QVERIFY(w->close());
            return;
        }
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty()) {
            if (qgetenv("CI") == "true")
                QFAIL("dbus-run-session is missing (Debian package dbus-daemon)");
            QSKIP("dbus-run-session is missing (Debian package dbus-daemon)");
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SKYHAUL_DBUS_CHILD"), QStringLiteral("1"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QStringLiteral("dbus-run-session"),
                    {QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                     QStringLiteral("runEndsWithoutNotificationService")});
        QVERIFY(child.waitForStarted(10000));
        if (!child.waitForFinished(90000)) {
            child.kill();
            child.waitForFinished(5000);
            QFAIL("the child run did not end within 90 s");
        }
        const QByteArray out = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 out.constData());
        QVERIFY2(out.contains("PASS   : WindowComfortTest::runEndsWithoutNotificationService()"),
                 out.constData());
    }

    // Every control has a name for screen readers: its caption, or its label's text.
    void accessibleNames() {
        BoxesScope boxes;
        auto w = std::make_unique<TSkyhaul_MFm_>();
        w->show();
        w->SetBusy(true);  // the log panel's controls show too
        const auto name = [](QWidget* c) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c);
            return a ? a->text(QAccessible::Name) : QString();
        };
        int controls = 0;
        for (QWidget* c : w->findChildren<QWidget*>()) {
            const bool control = qobject_cast<QLineEdit*>(c) || qobject_cast<QAbstractButton*>(c) ||
                                 qobject_cast<QComboBox*>(c) || qobject_cast<TUpDown*>(c) ||
                                 qobject_cast<QProgressBar*>(c) ||
                                 qobject_cast<QPlainTextEdit*>(c) || qobject_cast<QGroupBox*>(c);
            // The spinners' arrows are parts of their spinner, not controls of their own.
            if (!control || qobject_cast<TUpDown*>(c->parentWidget()) || c->objectName().isEmpty())
                continue;
            ++controls;
            QVERIFY2(!name(c).trimmed().isEmpty(), qPrintable(c->objectName()));
        }
        QVERIFY(controls >= 30);
        const std::pair<QWidget*, const char*> expected[] = {
            {w->Host_LEdit_, "FTP Server host"},
            {w->TopDir_LEdit_, "Server's top folder to upload files"},
            {w->Password_LEdit_, "Password"},
            {w->ThreadNum_LEdit_, "Threads Number"},
            {w->ThreadNum_UpDown_, "Threads Number"},
            {w->AttNum_UpDown_, "Attempts number"},
            {w->Timeout_UpDown_, "Timeout (s)"},
            {w->Security_CmbBox_, "Security"},
            {w->SrcDir_Edit_, "Source folder to upload"},
            {w->Size_LEdit_, "Common size of files"},
            {w->Upload_BitBtn_, "Upload"},
            {w->Quit_BitBtn_, "Quit"},
            {w->Count_BitBtn_, "Count"},
            {w->LogFiles_ChkBox_, "Show completed files in the log"},
            {w->ProgBar_, "Upload result"},
            {w->Log_Memo_, "Upload result"},
            {w->Status_label_, "Files, bytes, rate and time left"},
        };
        // (A combo box on Linux reads out its value as its name; its own name is set still.)
        for (const auto& [c, text] : expected)
            QCOMPARE(c->accessibleName(), QString::fromUtf8(text));
        // A caption that changes is read as it is now.
        w->SetPaused(true);
        QCOMPARE(name(w->Pause_BitBtn_), QStringLiteral("Continue"));
        w->SetPaused(false);
        QCOMPARE(name(w->Pause_BitBtn_), QStringLiteral("Pause"));
        w->SetBusy(false);
    }

    // The Tab key visits the controls in the form's order.
    void tabOrderUnchanged() {
        BoxesScope boxes;
        auto w = std::make_unique<TSkyhaul_MFm_>();
        w->show();
        w->SetBusy(true);
        w->SetBusy(false);
        QStringList order;
        QWidget* c = w->Host_LEdit_;
        do {
            if ((c->focusPolicy() & Qt::TabFocus) && c->window() == w.get() &&
                !c->objectName().isEmpty())
                order << c->objectName();
            c = c->nextInFocusChain();
        } while (c != w->Host_LEdit_ && order.size() < 100);
        QCOMPARE(
            order.join(QLatin1Char(' ')),
            QStringLiteral(
                "Host_LEdit_ TopDir_LEdit_ UserName_LEdit_ Password_LEdit_ "
                "ThreadNum_LEdit_ ThreadNum_UpDown_ AttNum_LEdit_ AttNum_UpDown_ "
                "SaveCfg_BitBtn_ Config_TlBtn_ LogFiles_ChkBox_ Passive_ChkBox_ "
                "ReuseConn_ChkBox_ Timeout_LEdit_ Timeout_UpDown_ "
                "Security_CmbBox_ SkipUnchanged_ChkBox_ SafeUpload_ChkBox_ "
                "RateLimit_LEdit_ RateLimit_UpDown_ Protocol_CmbBox_ KeyFile_LEdit_ "
                "KeyFile_BitBtn_ "
                "SrcDir_Edit_ SrcDir_BitBtn_ Subfold_ChkBox_ "
                "KeepStruc_ChkBox_ Count_BitBtn_ Exclude_LEdit_ DotFiles_ChkBox_ Upload_BitBtn_ "
                "Pause_BitBtn_ "
                "Stop_BitBtn_ Quit_BitBtn_ Log_Memo_ Rename_BitBtn_"));
    }

    // A server that refuses a file after taking part of it: the bytes of that attempt count
    // while it runs and are taken off again when it fails.
    void failedAttemptTakesItsBytesOff() {
        BoxesScope boxes;
        testsupport::ScriptedFtpServer server([](testsupport::ScriptedFtpServer::Session& s) {
            if (!s.Login())
                return;
            int data = -1;
            if (!s.OpenStore(data) || data < 0)
                return;
            std::vector<char> buf(1 << 16);
            size_t got = 0;
            while (got < (8u << 20)) {
                const ssize_t n = ::recv(data, buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
                ::usleep(2000);  // slow enough for the status line to see the bytes
            }
            s.Reply("451 Requested action aborted: local error in processing.");
            s.CloseFd(data);
            s.WaitForClose();
        });
        TempDir src, cfg;
        std::ofstream(src.Path() / "big.bin").close();
        fs::resize_file(src.Path() / "big.bin", 64 << 20);
        RunSettings s{src.Str(), server.HostPort(), ""};
        s.threads = 1;
        s.attempts = 1;
        auto w = OpenWindow(WriteConfig(cfg.Path(), s));
        QVERIFY(w->StartUpload());
        int64_t most = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (w->Busy && std::chrono::steady_clock::now() < deadline) {
            most = std::max(most, w->MeterNow().BytesDone);
            QTest::qWait(20);
        }
        QVERIFY(!w->Busy);
        QCOMPARE(w->FailedCount, 1);
        QVERIFY2(most > 0, "the attempt's bytes never showed");
        const auto end = w->MeterNow();
        QCOMPARE(end.FilesDone, int64_t{1});
        QCOMPARE(end.BytesDone, int64_t{0});
        QCOMPARE(end.SecondsLeft, int64_t{0});  // nothing is left to send
    }

    // On a terminal, the headless upload keeps the status line's figures on standard error.
    void headlessProgressLineOnTerminal() {
        BoxesScope boxes;
        testsupport::FtpServerOptions opts;
        opts.readLimit = 15 * 1000 * 1000;
        testsupport::FtpServer server(opts);
        TempDir src, cfg, bin;
        std::ofstream(src.Path() / "big.bin").close();
        fs::resize_file(src.Path() / "big.bin", 200 * 1000 * 1000);
        for (int i = 0; i < 4; ++i)
            testsupport::WriteFile(src.Path() / ("s" + std::to_string(i)), std::string(1000, 'x'));
        RunSettings s{src.Str(), server.HostPort(), "/up"};
        const std::string config = WriteConfig(cfg.Path(), s);
        // A copy of the program writes its log file beside itself, in a folder of this test.
        const fs::path program = bin.Path() / "skyhaul";
        fs::copy_file(SKYHAUL_PROGRAM, program);

        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(master >= 0);
        QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(slave >= 0);
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, devnull, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, slave, STDERR_FILENO);
        const std::string path = program.string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--upload"),
                        const_cast<char*>(config.c_str()), nullptr};
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(slave);
        ::close(devnull);
        QCOMPARE(spawned, 0);
        std::string err;
        int status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[4096];
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0)
                    err.append(buf, static_cast<size_t>(n));
            }
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::close(master);
        QVERIFY2(ended, "the headless upload did not end within two minutes");
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, err.c_str());
        const std::regex line(R"(\r(\d+) of 5 files, ([\d ]+) of 200 004 000 bytes, [^\r\x1b]*)");
        std::set<std::string> bytes;
        for (auto it = std::sregex_iterator(err.begin(), err.end(), line);
             it != std::sregex_iterator(); ++it)
            bytes.insert((*it)[2].str());
        QVERIFY2(bytes.size() >= 3, err.c_str());
    }

    // One big file among small ones, sent slowly: the status line moves with the bytes while
    // the file count stands still, shows a rate and a time left, and ends with all done.
    void statusLineDuringRun() {
        BoxesScope boxes;
        StateHome home;
        // The kernel takes tens of MB at once on loopback and the server reads in bursts of
        // a second's worth: slow enough that the big file moves in many steps after that.
        testsupport::FtpServerOptions opts;
        opts.readLimit = 15 * 1000 * 1000;
        testsupport::FtpServer server(opts);
        TempDir src, cfg;
        constexpr int64_t kBig = 200 * 1000 * 1000;
        constexpr int kSmall = 20;
        {
            std::ofstream(src.Path() / "big.bin").close();
            fs::resize_file(src.Path() / "big.bin", kBig);  // sparse: quick to make
        }
        for (int i = 0; i < kSmall; ++i)
            testsupport::WriteFile(src.Path() / ("s" + std::to_string(i)), std::string(1000, 'x'));
        RunSettings s{src.Str(), server.HostPort(), "/up"};
        s.threads = 2;
        s.logFiles = false;
        auto w = OpenWindow(WriteConfig(cfg.Path(), s));
        QVERIFY(w->Status_Timer_->interval() >= 250);
        QVERIFY(w->StartUpload());
        std::vector<std::string> seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (w->Busy && std::chrono::steady_clock::now() < deadline) {
            QTest::qWait(50);
            const std::string text = w->Status_label_->text().toStdString();
            if (w->Status_label_->isVisible() && !text.empty() &&
                (seen.empty() || seen.back() != text))
                seen.push_back(text);
        }
        QVERIFY2(!w->Busy, "the run did not end within two minutes");
        QCOMPARE(fs::file_size(server.Root() / "up" / "big.bin"), uintmax_t(kBig));

        const std::regex line(R"((\d+) of (\d+) files, ([\d ]+) of ([\d ]+) bytes, (.*))");
        const auto number = [](std::string t) {
            t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
            return std::stoll(t);
        };
        std::map<int64_t, std::set<int64_t>> bytesAtFiles;  // files done -> bytes done seen
        int64_t lastBytes = -1;
        bool rate = false, left = false;
        for (const auto& t : seen) {
            std::smatch m;
            QVERIFY2(std::regex_match(t, m, line), t.c_str());
            QCOMPARE(std::stoll(m[2]), int64_t{kSmall + 1});
            QCOMPARE(number(m[4]), kBig + kSmall * 1000);
            QCOMPARE_S(m[4].str(), "200 020 000");
            const int64_t bytes = number(m[3]);
            QVERIFY2(bytes >= lastBytes, t.c_str());  // nothing failed: never back
            lastBytes = bytes;
            bytesAtFiles[std::stoll(m[1])].insert(bytes);
            rate = rate || m[5].str().find("/s") != std::string::npos;
            left = left || m[5].str().find(" left") != std::string::npos;
        }
        size_t most = 0;
        for (const auto& [files, bytes] : bytesAtFiles)
            most = std::max(most, bytes.size());
        QVERIFY2(most >= 3, qPrintable(QStringLiteral("%1 status lines, at most %2 byte counts "
                                                      "at one file count")
                                           .arg(seen.size())
                                           .arg(most)));
        QVERIFY(rate);
        QVERIFY(left);
        const auto end = w->MeterNow();
        QCOMPARE(end.FilesDone, int64_t{kSmall + 1});
        QCOMPARE(end.BytesDone, kBig + kSmall * 1000);
    }
};

QTEST_MAIN(WindowComfortTest)
#include "window_comfort_test.moc"
