// The rename dialog's OK rule and the whole rename command against a real FTP server on
// loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "WindowFixture.h"
#include "platform/ftp/Client.h"
#include "platform/MessageBoxes.h"
#include "ui/FTP_Rename_Fm.h"

namespace fs = std::filesystem;
using platform::BoxKind;

namespace {

// Drives the rename dialog and RunRenameCommand without a person at the screen. A command test
// fills the edits of a FakeWindow, or of the real main window in the close test, and sets the
// dialog's ShowModal to a lambda that types a name and returns a result. It then runs the command
// and checks the recorded message boxes, what reached the server, and whether the connection
// ended. The box recorder and the main FTP server last for the whole run, so init() empties their
// records before a test starts. Tests about silence bring their own servers.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with start position 0 can match only at the very front, so this is a prefix test that does
// not scan the rest of the line. It lets a test show that a verb was not sent, whatever its
// argument.
bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The main window's parts as the command sees them.
struct FakeWindow {
    QLineEdit topDir, host, user, password;
    QPushButton upload, rename;
    platform::FtpClient ftp;
    // Counts rather than flags, so a test can tell a single call from a repeated one.
    int srcDirChanges = 0;
    int topDirChanges = 0;
    // Holds addresses of the members above and lambdas that capture this, so it is valid only
    // while this FakeWindow lives.
    RenameCommandContext ctx;

    FakeWindow() {
        ctx.TopDir = &topDir;
        ctx.Host = &host;
        ctx.UserName = &user;
        ctx.Password = &password;
        ctx.UploadButton = &upload;
        ctx.RenameButton = &rename;
        // The command turns both buttons off before the dialog opens. In this fake, SrcDirChange
        // turns upload back on and TopDirChange turns rename back on.
        ctx.SrcDirChange = [this] {
            ++srcDirChanges;
            upload.setEnabled(true);
        };
        ctx.TopDirChange = [this] {
            ++topDirChanges;
            rename.setEnabled(true);
        };
        ctx.Ftp = &ftp;
    }
};

// Ends a wait that the code under test failed to bound, so the test fails instead of hanging.
class Watchdog {
public:
    // The timer fires only if the code being waited for lets Qt's event loop run. Declare the
    // watchdog after the session it stops, so that it is destroyed first and cannot call into a
    // dead one.
    Watchdog(session::Session& ftp, int ms) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [&ftp, this] {
            // Set before the stop request, so the test can tell a wait ended from here from one
            // that ended by its own limit.
            fired_ = true;
            ftp.RequestStop();
        });
        timer_.start(ms);
    }
    bool Fired() const { return fired_; }

private:
    QTimer timer_;
    bool fired_ = false;
};

// Where a scripted server falls silent.
enum class Silence { BeforeGreeting, AfterLogin };

// A loopback listener that accepts one connection and sends its greeting only once release is
// set (or after a long safety wait), then closes. Lets a test hold the command inside a
// blocking wait for as long as it likes.
class HeldGreetingServer {
public:
    // The flag is held by reference and also written by the destructor, so it must be declared
    // before the server and outlive it.
    explicit HeldGreetingServer(std::atomic<bool>& release) : release_(release) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which asks the system for a free one.
        // getsockname then writes the chosen port back into the same structure.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The calls run left to right and stop at the first failure. Leaving here means port_
        // stays 0 and no thread is started, a state the destructor copes with.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // Started only once the socket listens, so a client may connect as soon as the constructor
        // returns. The thread uses this, which is why the destructor has to join it before the
        // members go.
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            // The limit of 20 seconds lets the thread finish even if the test never sets release.
            testsupport::WaitFor([this] { return release_.load(); }, std::chrono::seconds(20));
            // 421 is FTP's reply for a service that is closing the connection, so the client gets
            // a refusal instead of a login prompt.
            const char greeting[] = "421 Going away.\r\n";
            // The length leaves out the string's terminating zero byte. MSG_NOSIGNAL turns a send
            // to a client that has already gone into an error return; otherwise SIGPIPE could end
            // the test program.
            [[maybe_unused]] const auto n = ::send(c, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // The order matters: release frees a thread that is holding back the greeting, shutdown wakes
    // one still blocked in accept, and the join waits for either. The listening socket is closed
    // last, when the thread can no longer use its number.
    ~HeldGreetingServer() {
        release_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    HeldGreetingServer(const HeldGreetingServer&) = delete;
    HeldGreetingServer& operator=(const HeldGreetingServer&) = delete;
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    std::atomic<bool>& release_;
    // -1 means no socket, and the destructor then skips the close.
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

class RenameTest : public QObject {
    Q_OBJECT

private:
    platform::RecordingBoxes boxes_;
    std::unique_ptr<testsupport::FtpServer> server_;
    std::unique_ptr<TRename_Fm_> dlg_;

    // Returns a copy, so a reference into the result is good only until the end of the full
    // expression that made the call.
    std::vector<platform::RecordingBoxes::Box> Boxes() const { return boxes_.shown; }

    // Runs the command with the dialog answered by typing newName and pressing OK.
    void RunWithNewName(FakeWindow& w, const QString& newName, bool* buttonsWereOff = nullptr) {
        // OK counts as pressed only if typing the name enabled it, so this helper also goes
        // through the dialog's own rule: a new name equal to the current one ends as Rejected. The
        // captured references end with this call, so a later run must set ShowModal again.
        dlg_->ShowModal = [&, newName](TRename_Fm_& d) {
            if (buttonsWereOff)
                *buttonsWereOff = !w.upload.isEnabled() && !w.rename.isEnabled();
            d.New_LEdit_->setText(newName);
            return d.Ok_BitBtn_->isEnabled() ? int(QDialog::Accepted) : int(QDialog::Rejected);
        };
        RunRenameCommand(*dlg_, w.ctx);
    }

private slots:
    // Qt Test calls this once before the first test, and cleanupTestCase once after the last.
    void initTestCase() {
        platform::SetBoxes(&boxes_);
        server_ = std::make_unique<testsupport::FtpServer>();
    }
    void cleanupTestCase() {
        dlg_.reset();
        server_.reset();
        // Takes back the pointer to boxes_, which dies with this object.
        platform::SetBoxes(nullptr);
    }
    // Qt Test calls this before each test function and also before each data row, so the rows of
    // okRule do not inherit text from one another. Tests that make folders on the shared server
    // use folder names of their own.
    void init() {
        boxes_.shown.clear();
        server_->ClearCommands();
        dlg_ = std::make_unique<TRename_Fm_>();
    }

    // The numbers depend on one another: the edits end at x = 4 + 475 = 479 within a width of 484,
    // and the buttons at y = 96 + 25 = 121 within a height of 126.
    void formSettings() {
        QCOMPARE(dlg_->windowTitle(), QStringLiteral("Renaming file or folder on FTP server"));
        QCOMPARE(dlg_->size(), QSize(484, 126));
        QCOMPARE(dlg_->palette().color(QPalette::Window), QColor(207, 220, 192));
        QCOMPARE(dlg_->Curr_LEdit_->geometry(), QRect(4, 24, 475, 21));
        QCOMPARE(dlg_->New_LEdit_->geometry(), QRect(4, 68, 475, 21));
        QCOMPARE(dlg_->Ok_BitBtn_->geometry(), QRect(160, 96, 75, 25));
        QCOMPARE(dlg_->Cancel_BitBtn_->geometry(), QRect(256, 96, 75, 25));
        QVERIFY(dlg_->Ok_BitBtn_->isDefault());
        QVERIFY(dlg_->Curr_LEdit_->text().isEmpty());
        QVERIFY(dlg_->New_LEdit_->text().isEmpty());
    }

    void okRule_data() {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("next");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("both empty") << QStringLiteral("") << QStringLiteral("") << false;
        QTest::newRow("new empty") << QStringLiteral("/a") << QStringLiteral("") << false;
        QTest::newRow("current empty") << QStringLiteral("") << QStringLiteral("/b") << false;
        QTest::newRow("same text") << QStringLiteral("/a/b") << QStringLiteral("/a/b") << false;
        QTest::newRow("letter case differs")
            << QStringLiteral("/a/b") << QStringLiteral("/a/B") << true;
        // The texts are compared exactly, without trimming, so a single added blank already counts
        // as a new name.
        QTest::newRow("trailing blank differs")
            << QStringLiteral("/a") << QStringLiteral("/a ") << true;
        QTest::newRow("different") << QStringLiteral("/a") << QStringLiteral("/b") << true;
    }
    void okRule() {
        QFETCH(QString, current);
        QFETCH(QString, next);
        QFETCH(bool, enabled);
        // Typed in either order, the rule is the same.
        dlg_->Curr_LEdit_->setText(current);
        dlg_->New_LEdit_->setText(next);
        QCOMPARE(dlg_->Ok_BitBtn_->isEnabled(), enabled);
        // Emptying both fields puts OK back to disabled, so the second pass cannot pass on the
        // first one's result. With "/a" and "/b", setting the new name alone leaves OK off, and
        // the change to the current name has to turn it on. The first pass tests the same for the
        // new name's field.
        dlg_->Curr_LEdit_->clear();
        dlg_->New_LEdit_->clear();
        dlg_->New_LEdit_->setText(next);
        dlg_->Curr_LEdit_->setText(current);
        QCOMPARE(dlg_->Ok_BitBtn_->isEnabled(), enabled);
    }

    void activationAppliesRuleAndFocusesNewName() {
        dlg_->Curr_LEdit_->setText(QStringLiteral("/a"));
        dlg_->New_LEdit_->setText(QStringLiteral("/b"));
        // The two edits above have already enabled OK. Turning it off by hand, against the rule,
        // means only showing the dialog can account for it being enabled below.
        dlg_->Ok_BitBtn_->setEnabled(false);
        dlg_->show();
        QVERIFY(dlg_->Ok_BitBtn_->isEnabled());
        // focusWidget() names the child that has or would get the focus within the dialog, so the
        // check does not need the window to be active on the desktop.
        QCOMPARE(dlg_->focusWidget(), dlg_->New_LEdit_);
        dlg_->hide();
    }

    void renamesWithSlashesAndReports() {
        fs::create_directories(server_->Root() / "site" / "old");
        // A file inside the folder lets the test see that the contents moved along with the name.
        testsupport::WriteFile(server_->Root() / "site" / "old" / "f.txt", "x");
        FakeWindow w;
        w.topDir.setText(QStringLiteral("\\site\\old"));
        // Blanks around the host and user name must be trimmed off: the connection has to succeed,
        // and the server must see exactly "USER user".
        w.host.setText(QString::fromStdString("  " + server_->HostPort() + " "));
        w.user.setText(QStringLiteral(" user "));
        w.password.setText(QStringLiteral("secret"));
        bool buttonsWereOff = false;
        RunWithNewName(w, QStringLiteral("\\site\\new"), &buttonsWereOff);

        QVERIFY(buttonsWereOff);
        // The window's field shows slashes; the dialog keeps what was typed.
        QCOMPARE(w.topDir.text(), QStringLiteral("/site/old"));
        QCOMPARE(dlg_->New_LEdit_->text(), QStringLiteral("\\site\\new"));
        QCOMPARE(Boxes().size(), size_t(1));
        QCOMPARE(Boxes()[0].kind, BoxKind::Information);
        QCOMPARE(Boxes()[0].text,
                 std::string("\"/site/old\" successfully renamed to \"/site/new\""));
        QVERIFY(fs::exists(server_->Root() / "site" / "new" / "f.txt"));
        QVERIFY(!fs::exists(server_->Root() / "site" / "old"));
        const auto cmds = server_->CommandsOnly();
        QVERIFY(Contains(cmds, "USER user"));
        QVERIFY(Contains(cmds, "RNFR /site/old"));
        QVERIFY(Contains(cmds, "RNTO /site/new"));
        QVERIFY(!w.ftp.Connected());
        QCOMPARE(w.srcDirChanges, 1);
        QCOMPARE(w.topDirChanges, 1);
        QVERIFY(w.upload.isEnabled() && w.rename.isEnabled());
    }

    // Also shows that a failed rename still ends the connection and runs both change callbacks
    // once, as a successful one does.
    void missingPathRefusedAtRnfr() {
        FakeWindow w;
        w.topDir.setText(QStringLiteral("/no/such/thing"));
        w.host.setText(QString::fromStdString(server_->HostPort()));
        w.user.setText(QStringLiteral("user"));
        w.password.setText(QStringLiteral("secret"));
        RunWithNewName(w, QStringLiteral("/other"));

        QCOMPARE(Boxes().size(), size_t(1));
        QCOMPARE(Boxes()[0].kind, BoxKind::Error);
        // "Error: " and the server's own reply.
        QVERIFY2(Boxes()[0].text.rfind("Error: 550 ", 0) == 0, Boxes()[0].text.c_str());
        const auto cmds = server_->CommandsOnly();
        QVERIFY(Contains(cmds, "RNFR /no/such/thing"));
        // RNTO has a meaning only after an accepted RNFR, so the refusal must end the exchange
        // here.
        QVERIFY(!AnyStartsWith(cmds, "RNTO"));
        QVERIFY(!w.ftp.Connected());
        QCOMPARE(w.srcDirChanges, 1);
        QCOMPARE(w.topDirChanges, 1);
    }

    void refusedRntoReportedAndNothingMore() {
        fs::create_directories(server_->Root() / "keep");
        FakeWindow w;
        w.topDir.setText(QStringLiteral("/keep"));
        w.host.setText(QString::fromStdString(server_->HostPort()));
        w.user.setText(QStringLiteral("user"));
        w.password.setText(QStringLiteral("secret"));
        // The folder exists but the target's parent does not, so RNFR is accepted and the refusal
        // comes at RNTO, the second half of the pair.
        RunWithNewName(w, QStringLiteral("/missing/parent/keep"));

        QCOMPARE(Boxes().size(), size_t(1));
        QCOMPARE(Boxes()[0].kind, BoxKind::Error);
        // Only the first digit is checked: any permanent refusal, 5xx, will do.
        QVERIFY2(Boxes()[0].text.rfind("Error: 5", 0) == 0, Boxes()[0].text.c_str());
        const auto cmds = server_->CommandsOnly();
        QVERIFY(Contains(cmds, "RNFR /keep"));
        QVERIFY(Contains(cmds, "RNTO /missing/parent/keep"));
        // The refused RNTO must be the last command the server received, so not even a QUIT may
        // follow it.
        QCOMPARE(cmds.back(), std::string("RNTO /missing/parent/keep"));
        QVERIFY(fs::is_directory(server_->Root() / "keep"));
        QVERIFY(!w.ftp.Connected());
    }

    void wrongPasswordReported() {
        FakeWindow w;
        w.topDir.setText(QStringLiteral("/a"));
        w.host.setText(QString::fromStdString(server_->HostPort()));
        w.user.setText(QStringLiteral("user"));
        w.password.setText(QStringLiteral("wrong"));
        RunWithNewName(w, QStringLiteral("/b"));

        QCOMPARE(Boxes().size(), size_t(1));
        QCOMPARE(Boxes()[0].kind, BoxKind::Error);
        QVERIFY2(Boxes()[0].text.rfind("Error: 530", 0) == 0, Boxes()[0].text.c_str());
        // 530 is the refusal of the login, and the command must not go on to the rename after it.
        QVERIFY(!AnyStartsWith(server_->CommandsOnly(), "RNFR"));
        QCOMPARE(w.srcDirChanges, 1);
    }

    void anonymousLoginForBlankUserName() {
        fs::create_directories(server_->Root() / "anon1");
        FakeWindow w;
        w.topDir.setText(QStringLiteral("/anon1"));
        w.host.setText(QString::fromStdString(server_->HostPort()));
        // Blanks and a tab trim down to nothing, which selects the anonymous login. The typed
        // password is then replaced too, as the check on Password shows.
        w.user.setText(QStringLiteral("  \t "));
        w.password.setText(QStringLiteral("secret"));
        RunWithNewName(w, QStringLiteral("/anon2"));

        QCOMPARE(w.ftp.UserName, std::string("anonymous"));
        QCOMPARE(w.ftp.Password, std::string(kAnonymousPassword));
        QVERIFY(Contains(server_->CommandsOnly(), "USER anonymous"));
        QCOMPARE(Boxes().size(), size_t(1));
        QCOMPARE(Boxes()[0].kind, BoxKind::Information);
        QVERIFY(fs::is_directory(server_->Root() / "anon2"));
    }

    void cancelSendsNothing() {
        FakeWindow w;
        w.topDir.setText(QStringLiteral("a\\b"));
        w.host.setText(QString::fromStdString(server_->HostPort()));
        w.upload.setEnabled(true);
        w.rename.setEnabled(true);
        bool buttonsWereOff = false;
        QString shownCurrent;
        // Types a name and then cancels, so the test can show both that the name is not acted on
        // and that it stays in the dialog.
        dlg_->ShowModal = [&](TRename_Fm_& d) {
            buttonsWereOff = !w.upload.isEnabled() && !w.rename.isEnabled();
            shownCurrent = d.Curr_LEdit_->text();
            d.New_LEdit_->setText(QStringLiteral("/x"));
            return int(QDialog::Rejected);
        };
        RunRenameCommand(*dlg_, w.ctx);

        QVERIFY(buttonsWereOff);
        // The slashes are converted before the dialog opens: a\b in the window's field appears as
        // a/b in both places, even though the command is cancelled.
        QCOMPARE(shownCurrent, QStringLiteral("a/b"));
        QCOMPARE(w.topDir.text(), QStringLiteral("a/b"));
        QVERIFY(Boxes().empty());
        QVERIFY(server_->Commands().empty());
        // The callbacks run after a cancel as well; in this fake they are what turns the two
        // buttons back on.
        QCOMPARE(w.srcDirChanges, 1);
        QCOMPARE(w.topDirChanges, 1);
        // The new name stays for the next use; the current name is the top folder every time.
        w.topDir.setText(QStringLiteral("/c"));
        dlg_->ShowModal = [&](TRename_Fm_& d) {
            // Joins both fields into one string, so a single comparison covers the current and the
            // new name.
            shownCurrent = d.Curr_LEdit_->text() + QLatin1Char('|') + d.New_LEdit_->text();
            return int(QDialog::Rejected);
        };
        RunRenameCommand(*dlg_, w.ctx);
        QCOMPARE(shownCurrent, QStringLiteral("/c|/x"));
    }

    void windowAnswersWhileTheServerIsSilent() {
        // The greeting comes only after a window timer has fired, which it can only do while
        // the command waits.
        std::atomic<bool> release{false};
        HeldGreetingServer silent(release);
        FakeWindow w;
        w.topDir.setText(QStringLiteral("/a"));
        w.host.setText(QString::fromStdString(silent.HostPort()));
        bool firedDuringWait = false;
        dlg_->ShowModal = [&](TRename_Fm_& d) {
            d.New_LEdit_->setText(QStringLiteral("/b"));
            // A zero timer only queues its call; it runs when the event loop next turns, after
            // this lambda has returned. A command that blocked without handling events would leave
            // release unset, and firedDuringWait would still be false when the greeting came at
            // the server's 20 second limit.
            QTimer::singleShot(0, [&] {
                firedDuringWait = true;
                release = true;
            });
            return int(QDialog::Accepted);
        };
        RunRenameCommand(*dlg_, w.ctx);

        QVERIFY(firedDuringWait);
        QCOMPARE(Boxes().size(), size_t(1));
        // The reply is shown as received, including its line end.
        QCOMPARE(Boxes()[0].text, std::string("Error: 421 Going away.\r\n"));
        QVERIFY(!w.ftp.Connected());
    }

    void silentServerBoundedByTimeout_data() {
        // Passed as an int, which Qt's test data can carry without registering the enum as a type.
        QTest::addColumn<int>("silence");
        QTest::newRow("no greeting") << int(Silence::BeforeGreeting);
        QTest::newRow("no answer to RNFR") << int(Silence::AfterLogin);
    }
    void silentServerBoundedByTimeout() {
        QFETCH(int, silence);
        testsupport::ScriptedFtpServer silent(
            [silence](testsupport::ScriptedFtpServer::Session& s) {
                if (silence == int(Silence::AfterLogin) && !s.Login())
                    return;
                // Keeps the connection open without answering. Closing it would give the client a
                // lost connection to report instead of a timeout.
                s.WaitForClose();
            });
        FakeWindow w;
        w.topDir.setText(QStringLiteral("/a"));
        w.host.setText(QString::fromStdString(silent.HostPort()));
        w.user.setText(QStringLiteral("user"));
        w.ctx.TimeoutSec = 1;
        // The limits are stepped: the command should give up after 1 second, the test allows 10,
        // and the watchdog steps in at 15. A slow machine has room, and a missing timeout still
        // shows as a failure.
        const Watchdog watchdog(w.ftp, 15000);
        const auto start = std::chrono::steady_clock::now();
        RunWithNewName(w, QStringLiteral("/b"));
        const auto waited = std::chrono::steady_clock::now() - start;

        QVERIFY2(!watchdog.Fired(), "the rename waited on the silent server until the watchdog");
        QVERIFY(waited < std::chrono::seconds(10));
        QCOMPARE(w.ftp.TimeoutSec, 1);
        // The connect keeps its own limit.
        QCOMPARE(w.ftp.ConnectTimeoutMs, kRenameConnectTimeoutMs);
        QCOMPARE(Boxes().size(), size_t(1));
        QCOMPARE(Boxes()[0].kind, BoxKind::Error);
        // It says what happened.
        QVERIFY2(Boxes()[0].text.rfind("Error: ", 0) == 0 &&
                     Boxes()[0].text.find("did not answer for 1 second") != std::string::npos,
                 Boxes()[0].text.c_str());
        QVERIFY(!w.ftp.Connected());
        QCOMPARE(w.srcDirChanges, 1);
    }

    void windowCloseEndsAWaitingRename() {
        // Timeout 0 waits for ever: only the close can end the wait.
        testsupport::ScriptedFtpServer silent(
            [](testsupport::ScriptedFtpServer::Session& s) { s.WaitForClose(); });
        testsupport::TempDir src, cfg;
        const std::string config = windowtest::WriteConfig(
            cfg.Path(), windowtest::RunSettings{src.Str(), silent.HostPort(), "/a"});
        // Written before the window opens, because the window takes its settings from this file;
        // the check on Timeout_UpDown_ confirms that the 0 arrived.
        THvPrivIniFile(config).WriteString("Options", "Timeout", "0");
        auto win = windowtest::OpenWindow(config);
        QCOMPARE(win->Timeout_UpDown_->Position(), 0);
        win->Rename_Fm_->ShowModal = [](TRename_Fm_& d) {
            d.New_LEdit_->setText(QStringLiteral("/b"));
            return int(QDialog::Accepted);
        };
        bool closeAccepted = false;
        // Closed once the rename is inside its wait on the server.
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            // Ticks do nothing until the server has seen a connection, since a close before that
            // would not test a rename that is waiting.
            if (silent.Connections() < 1 || closeAccepted)
                return;
            // Stopped before the close, so that a tick handled while close() runs cannot close the
            // window again.
            closer.stop();
            closeAccepted = win->close();
        });
        closer.start(50);
        const Watchdog watchdog(win->IdFTP_, 15000);
        const auto start = std::chrono::steady_clock::now();
        QVERIFY(win->Rename_BitBtn_->isEnabled());
        // click() runs the handler directly and returns when the rename has ended, so the time
        // measured around it is the length of the whole command. The closer and the watchdog can
        // fire only from events handled inside it.
        win->Rename_BitBtn_->click();
        const auto waited = std::chrono::steady_clock::now() - start;

        QVERIFY(closeAccepted);
        QVERIFY2(!watchdog.Fired(), "closing the window left the rename waiting");
        QVERIFY(waited < std::chrono::seconds(5));
        QVERIFY(!win->isVisible());
        QVERIFY(!win->IdFTP_.Connected());
        // The user closed the window: no box about the broken-off rename.
        QVERIFY(Boxes().empty());
        // This flag is shared by the whole process, so it is put back for the tests that run after
        // this one.
        platform::TerminateFlag() = false;
    }

    void refusedConnectionReported() {
        // A port nobody listens on: take a free one from a server that is then stopped.
        std::string deadHost;
        {
            // The inner block ends the server before the command runs, while its address stays in
            // deadHost.
            testsupport::FtpServer gone;
            deadHost = gone.HostPort();
        }
        FakeWindow w;
        w.topDir.setText(QStringLiteral("/a"));
        w.host.setText(QString::fromStdString(deadHost));
        RunWithNewName(w, QStringLiteral("/b"));

        QCOMPARE(Boxes().size(), size_t(1));
        QCOMPARE(Boxes()[0].kind, BoxKind::Error);
        // "Error: " is 7 characters long, so a size above 7 means that some reason follows it. The
        // wording comes from the failed connect and is not pinned down.
        QVERIFY2(Boxes()[0].text.rfind("Error: ", 0) == 0 && Boxes()[0].text.size() > 7,
                 Boxes()[0].text.c_str());
        QVERIFY(!w.ftp.Connected());
        QCOMPARE(w.srcDirChanges, 1);
        QCOMPARE(w.topDirChanges, 1);
    }
};

QTEST_MAIN(RenameTest)
#include "rename_test.moc"
