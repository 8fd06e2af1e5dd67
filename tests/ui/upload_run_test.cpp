// Upload runs of the main window against a real FTP server on loopback: what lands on the
// server, the log lines, the summary, and the Pause, Stop and lost-connection paths.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>

#include <filesystem>
#include <regex>

#include "PostedEvents.h"
#include "WindowFixture.h"
#include "engine/FTP_Journal.h"
#include "platform/ftp/Client.h"
#include "ui/QtPlatform.h"

using namespace windowtest;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Returns paths relative to root with forward slashes, such as "up/sub/b.txt". Folders are
// skipped, so a folder created on the server without a file in it goes unnoticed here.
QStringList ServerFiles(const fs::path& root) {
    QStringList out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out << QString::fromStdString(fs::relative(e.path(), root).string());
    // Directory iteration has no fixed order, so callers compare against a list that is sorted as
    // well.
    out.sort();
    return out;
}

// The summary at the end of the log: five lines, six when dot names were left out.
void CheckSummary(const std::vector<std::string>& lines, int files, int uploaded, int failed,
                  int dotNames = 0) {
    const size_t extra = dotNames > 0 ? 1 : 0;
    QVERIFY(lines.size() >= 5 + extra);
    const size_t n = lines.size();
    QCOMPARE_S(lines[n - 5 - extra],
               "=== Uploading of " + std::to_string(files) + " files finished.");
    QCOMPARE_S(lines[n - 4 - extra],
               std::to_string(uploaded) + " files were uploaded without mistakes.");
    QCOMPARE_S(lines[n - 3 - extra], std::to_string(failed) + " files failed.");
    if (dotNames > 0)
        QCOMPARE_S(lines[n - 3], std::to_string(dotNames) +
                                     " files and folders whose names begin with \".\" were not "
                                     "uploaded.");
    QVERIFY2(std::regex_match(lines[n - 2],
                              std::regex(R"(Upload process taked (\d+:)?\d\d:\d\d minutes\.)")),
             lines[n - 2].c_str());
    QCOMPARE_S(lines[n - 1], std::string(51, '='));
}

// Searches the whole log, not just its end, since the callers use it mostly to prove that a
// stopped or paused run never wrote a summary. rfind with position 0 can match at the start of the
// line alone, which makes it a prefix test.
bool HasSummary(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
        if (l.rfind("=== Uploading of ", 0) == 0)
            return true;
    return false;
}

// Puts a marker in the server's command log: a session of its own, logged in anonymously (runs
// log in as "user"). Whatever reaches the server later is logged after it.
void MarkServerLog(const FtpServer& server) {
    platform::FtpClient marker;
    marker.Host = server.HostPort();
    marker.UserName = "anonymous";
    marker.Password = "marker";
    marker.TimeoutSec = 30;
    marker.Connect();
    marker.Disconnect();
}

// A host name the resolver refuses by itself (a label longer than 63 characters), so the test
// sends nothing beyond loopback.
std::string UnresolvableHost() {
    // 64 characters is one more than a DNS label may have, so the name is rejected before any
    // query is made.
    return std::string(64, 'x') + ".invalid";
}

// Takes from this thread the rights to pass over file modes, so that a folder without rights
// stops root too; the workers' threads keep theirs. Gives them back when it goes.
class NoModeOverride {
public:
    // Saves the thread's current sets, then installs a reduced copy. If either call fails, active_
    // stays false and the thread keeps the rights it had.
    NoModeOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Both capability numbers are below 32, so their bits lie in the first element. The
        // effective set alone is cleared; the permitted set keeps the bits, which is what allows
        // the destructor to raise them again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    // Has to run on the thread that built the object, because the calls act on whichever thread
    // makes them. A local variable in the test function meets this.
    ~NoModeOverride() {
        if (active_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    // One object owns the restoring; a copy would write the saved sets back a second time, at the
    // wrong moment.
    NoModeOverride(const NoModeOverride&) = delete;
    NoModeOverride& operator=(const NoModeOverride&) = delete;

private:
    // Pid 0 in the header means the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the 64-bit sets over two 32-bit elements, so the kernel
    // fills two structures. A single one would be overrun.
    __user_cap_data_struct saved_[2] = {};
    bool active_ = false;
};

}  // namespace

class UploadRunTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this once, before the first test function.
    void initTestCase() { platform::InstallQtBoxes(); }

    void wholeRun_data();
    void wholeRun();
    void emptyTreeEndsAtOnce();
    void topFolderAndHostForms_data();
    void topFolderAndHostForms();
    void logSwitchAppliesFromNextFile();
    void failingFilesAreGivenUp();
    void lostConnectionPausesSilently();
    void pauseThenContinue();
    void stopMidRunEndsWorkers();
    void stopDuringWalkStartsNoWorker();
    void pauseDuringWalkWaitsForContinue();
    void linkedSourceKeepsStructure();
    void filesLandWhereTheyBelong_data();
    void filesLandWhereTheyBelong();
    void specialFilesGetOneLineEach();
    void folderRemovedDuringBuildingIsLogged();
    void runStartFailureEndsTheRun();
    void targetHeldByAnotherRunStartsNoRun();
    void lineBreakInANameStaysOnItsLine();
    void invalidHostStartsNoRun_data();
    void invalidHostStartsNoRun();
    void serverConnectionLimit();
    void countLeavesOutAnUnreadableFolder();
};

// Three rows over the same source tree, differing in the recurse and keep settings. The files
// column is the number of uploads, which can exceed the number of files that end up on the server.
void UploadRunTest::wholeRun_data() {
    QTest::addColumn<bool>("recurse");
    QTest::addColumn<bool>("keep");
    QTest::addColumn<QStringList>("expected");  // server path = content; "a|b": either
    QTest::addColumn<int>("files");
    QTest::newRow("structure kept")
        << true << true
        << QL({"up/a.txt=top", "up/sub/a.txt=sub", "up/sub/b.txt=bee", "up/sub/deep/c.txt=sea"})
        << 4;
    // Both a.txt files are sent to up/a.txt and the one stored last wins. With parallel workers
    // that order is open, so either content is accepted. Four uploads are still counted although
    // three files remain.
    QTest::newRow("flattened, same names collide")
        << true << false << QL({"up/a.txt=top|sub", "up/b.txt=bee", "up/c.txt=sea"}) << 4;
    QTest::newRow("no recursion") << false << true << QL({"up/a.txt=top"}) << 1;
}

void UploadRunTest::wholeRun() {
    QFETCH(bool, recurse);
    QFETCH(bool, keep);
    QFETCH(QStringList, expected);
    QFETCH(int, files);
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "top");
    WriteFile(src.Path() / "sub" / "a.txt", "sub");
    WriteFile(src.Path() / "sub" / "b.txt", "bee");
    WriteFile(src.Path() / "sub" / "deep" / "c.txt", "sea");
    WriteFile(src.Path() / ".hidden", "never");
    RunSettings s{src.Str(), server.HostPort(), "/up"};
    s.recurse = recurse;
    s.keep = keep;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));

    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w));

    QStringList want;
    for (const auto& e : expected) {
        const auto path = e.section(QLatin1Char('='), 0, 0);
        const auto contents = e.section(QLatin1Char('='), 1).split(QLatin1Char('|'));
        want << path;
        const auto got = QString::fromStdString(ReadFile(server.Root() / path.toStdString()));
        QVERIFY2(contents.contains(got), qPrintable(path + QStringLiteral(": ") + got));
    }
    want.sort();
    QCOMPARE(ServerFiles(server.Root()), want);

    const auto& log = w->LogLines();
    QCOMPARE_S(log.front(), "=== Upload to \"" + server.HostPort() + "\" started. " +
                                std::to_string(files) + " files have " + std::to_string(3 * files) +
                                " size");
    const std::string root = Real(src.Path());
    QCOMPARE(CountLines(log, root + "/a.txt uploaded"), 1);
    if (recurse) {
        QCOMPARE(CountLines(log, root + "/sub/a.txt uploaded"), 1);
        QCOMPARE(CountLines(log, root + "/sub/deep/c.txt uploaded"), 1);
    }
    // The summary says that ".hidden" was left out.
    QCOMPARE(log.size(), size_t(1 + files + 6));
    CheckSummary(log, files, files, 0, 1);
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Information);
    QCOMPARE(w->UploadedCount + w->FailedCount, w->FileCount);
    QVERIFY(!w->QueueCheck_Timer_->isActive());
    QCOMPARE(w->Pause_BitBtn_->text(), QStringLiteral("  Pause  "));
    QCOMPARE(w->height(), 361 + TSkyhaul_MFm_::kRateLimitRow + TSkyhaul_MFm_::kProtocolRow +
                              TSkyhaul_MFm_::kChoosingRow);
    QVERIFY(w->Upload_BitBtn_->isEnabled());
    QVERIFY(w->Rename_BitBtn_->isEnabled());
}

void UploadRunTest::emptyTreeEndsAtOnce() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    fs::create_directories(src.Path() / "empty-sub");
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), "/up"}));
    // A clock far from the zero date: an elapsed time not measured from the run start would
    // show its hours.
    const auto fixed = TSkyhaul_MFm_::TClock::time_point{} + std::chrono::hours(24 * 1000 + 5);
    w->Now = [fixed] { return fixed; };

    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w));
    // No second summary: what the run's end posted is handled, the dispatch timer is stopped,
    // and a tick that was already due shows nothing more.
    QVERIFY(HandlePosted());
    QVERIFY(!w->QueueCheck_Timer_->isActive());
    w->QueueCheck_Timer_Timer();
    QVERIFY(HandlePosted());

    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE_S(boxes.boxes.shown[0].text,
               std::string("Uploading of 0 files finished.\r\n0 files were uploaded without "
                           "mistakes.\r\n0 files failed.\r\nUpload process taked 00:00 minutes."));
    const auto& log = w->LogLines();
    QCOMPARE(log.size(), size_t(6));
    QCOMPARE_S(log[1], std::string("=== Uploading of 0 files finished."));
    QCOMPARE_S(log[4], std::string("Upload process taked 00:00 minutes."));
    QVERIFY(!w->QueueCheck_Timer_->isActive());
    QVERIFY(!w->Busy);
    QVERIFY(server.CommandsOnly().empty());
}

void UploadRunTest::topFolderAndHostForms_data() {
    QTest::addColumn<QString>("top");
    QTest::addColumn<bool>("padHost");
    QTest::addColumn<QString>("shown");  // the field after Upload
    QTest::addColumn<QStringList>("expected");
    // Backslashes in the top folder are turned into slashes, and the field itself shows the
    // result.
    QTest::newRow("backslashes") << QStringLiteral("\\pub\\data") << false
                                 << QStringLiteral("/pub/data")
                                 << QL({"pub/data/a.txt", "pub/data/sub/b.txt"});
    // The closing slash stays in the field but must not add an empty level to the server path.
    QTest::newRow("ends in slash") << QStringLiteral("/pub/") << false << QStringLiteral("/pub/")
                                   << QL({"pub/a.txt", "pub/sub/b.txt"});
    // With no top folder the files land directly in the server's root.
    QTest::newRow("empty") << QString() << false << QString() << QL({"a.txt", "sub/b.txt"});
    QTest::newRow("host with blanks")
        << QStringLiteral("/t") << true << QStringLiteral("/t") << QL({"t/a.txt", "t/sub/b.txt"});
}

void UploadRunTest::topFolderAndHostForms() {
    QFETCH(QString, top);
    QFETCH(bool, padHost);
    QFETCH(QString, shown);
    QFETCH(QStringList, expected);
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "1");
    WriteFile(src.Path() / "sub" / "b.txt", "2");
    const std::string host = padHost ? "  " + server.HostPort() + " \t" : server.HostPort();
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), ""}));
    // The configuration holds the plain host; the padded form is put in through the field, as a
    // user would type it.
    w->Host_LEdit_->setText(QString::fromStdString(host));
    w->TopDir_LEdit_->setText(top);

    QVERIFY(w->StartUpload());
    // Checked before waiting, because the field must already be rewritten when StartUpload
    // returns.
    QCOMPARE(w->TopDir_LEdit_->text(), shown);
    QVERIFY(WaitIdle(*w));
    expected.sort();
    QCOMPARE(ServerFiles(server.Root()), expected);
    // The log quotes the host as typed, blanks included, although the connection has to work with
    // the blanks taken off.
    QCOMPARE_S(w->LogLines().front(),
               "=== Upload to \"" + host + "\" started. 2 files have 2 size");
    QCOMPARE(w->UploadedCount, 2);
}

void UploadRunTest::logSwitchAppliesFromNextFile() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    const int files = 8;
    for (int i = 0; i < files; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), "x");
    RunSettings s{src.Str(), server.HostPort(), "/up"};
    // With one worker at most one file is under way when the switch is flipped, so the files
    // before and after it can be told apart.
    s.threads = 1;
    s.logFiles = false;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));
    QVERIFY(!w->LogFiles_ChkBox_->isChecked());

    QVERIFY(w->StartUpload());
    QVERIFY(w->LogFiles_ChkBox_->isEnabled());
    // The second condition ends the wait early if the run finishes or breaks off, instead of
    // sitting out the full minute.
    QVERIFY(QTest::qWaitFor([&] { return w->UploadedCount >= 1 || !w->Busy; }, 60000));
    // Read directly before the switch, with no event loop pass in between. If 3 of the 8 files are
    // done here, exactly 5 "uploaded" lines must follow.
    const int before = w->UploadedCount;
    w->LogFiles_ChkBox_->setChecked(true);
    QVERIFY(WaitIdle(*w));

    int logged = 0;
    // The ending " uploaded" has 9 characters. Asking for more than 9 demands a file name before
    // it and keeps the subtraction from wrapping on short lines.
    for (const auto& l : w->LogLines())
        logged += l.size() > 9 && l.compare(l.size() - 9, 9, " uploaded") == 0 ? 1 : 0;
    QCOMPARE(logged, files - before);
    QCOMPARE(w->UploadedCount, files);
}

void UploadRunTest::failingFilesAreGivenUp() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "1");
    WriteFile(src.Path() / "b.txt", "2");
    // The top folder lies under a regular file: the server refuses to enter or create it.
    WriteFile(server.Root() / "blocker", "file");
    RunSettings s{src.Str(), server.HostPort(), "/blocker/in"};
    s.attempts = 1;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));

    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w));

    const auto& log = w->LogLines();
    QCOMPARE(CountLines(log, "Error to upload \"a.txt\". All attempts done."), 1);
    QCOMPARE(CountLines(log, "Error to upload \"b.txt\". All attempts done."), 1);
    CheckSummary(log, 2, 0, 2);
    QCOMPARE(w->UploadedCount + w->FailedCount, w->FileCount);
    // One attempt each: one error line per file (the folder the server refuses) besides the
    // given-up lines.
    QCOMPARE(std::count_if(log.begin(), log.end(),
                           [](const std::string& l) { return l.rfind(" Error to ", 0) == 0; }),
             2);
    QVERIFY(!w->Paused);
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE(w->ProgBar_->value(), 2);
}

void UploadRunTest::lostConnectionPausesSilently() {
    BoxesScope boxes;
    TempDir src, cfg;
    for (int i = 0; i < 3; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), "x");
    RunSettings s{src.Str(), UnresolvableHost(), "/up"};
    s.attempts = 3;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));

    QVERIFY(w->StartUpload());
    QVERIFY(QTest::qWaitFor([&] { return w->Paused; }, 60000));
    QCOMPARE(w->Pause_BitBtn_->text(), QStringLiteral("Continue"));
    QCOMPARE(w->Pause_BitBtn_->property("glyph").toString(), QStringLiteral("D_BTN_PAUSE_BLUE"));
    QVERIFY(!w->QueueCheck_Timer_->isActive());
    // The workers told to stop end with errors that are not logged.
    QVERIFY(QTest::qWaitFor([&] { return w->Queue->RunCount == 0; }, 30000));
    QVERIFY(HandlePosted());
    const auto& log = w->LogLines();
    const std::string lost = "Connection to \"" + UnresolvableHost() + "\" lost.";
    QCOMPARE(CountLines(log, lost), 1);
    QCOMPARE_S(log.back(), lost);
    QVERIFY(boxes.boxes.shown.empty());
    QVERIFY(w->Busy);

    w->Stop_BitBtn_->click();
    QVERIFY(!w->Busy);
    QVERIFY(!HasSummary(w->LogLines()));
    QVERIFY(boxes.boxes.shown.empty());
}

void UploadRunTest::pauseThenContinue() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    const int files = 5;
    for (int i = 0; i < files; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), "x");
    RunSettings s{src.Str(), server.HostPort(), "/up"};
    s.threads = 1;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));

    QVERIFY(w->StartUpload());
    w->Pause_BitBtn_->click();
    QVERIFY(w->Paused);
    QCOMPARE(w->Pause_BitBtn_->text(), QStringLiteral("Continue"));
    // The worker that runs finishes and is counted; no other starts, the run does not end.
    QVERIFY(QTest::qWaitFor([&] { return w->Queue->RunCount == 0; }, 60000));
    // Nothing starts while paused: the timer is stopped, and a tick that comes anyway starts
    // no worker.
    QVERIFY(!w->QueueCheck_Timer_->isActive());
    w->QueueCheck_Timer_Timer();
    QVERIFY(HandlePosted());
    QCOMPARE(w->Queue->RunCount, 0);
    QCOMPARE(w->UploadedCount, 1);
    QVERIFY(w->Busy);
    QVERIFY(!HasSummary(w->LogLines()));

    w->Pause_BitBtn_->click();
    QCOMPARE(w->Pause_BitBtn_->text(), QStringLiteral("  Pause  "));
    QCOMPARE(w->Pause_BitBtn_->property("glyph").toString(), QStringLiteral("D_BTN_PAUSE_RED"));
    QVERIFY(WaitIdle(*w));
    QCOMPARE(w->UploadedCount, files);
    CheckSummary(w->LogLines(), files, files, 0);
}

void UploadRunTest::stopMidRunEndsWorkers() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    for (int i = 0; i < 12; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), std::string(1000, 'x'));
    RunSettings s{src.Str(), server.HostPort(), "/up"};
    s.threads = 2;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));
    QSignalSpy stopped(w.get(), &TSkyhaul_MFm_::runStopped);

    QVERIFY(w->StartUpload());
    QVERIFY(QTest::qWaitFor([&] { return w->UploadedCount >= 1 || !w->Busy; }, 60000));
    QVERIFY(w->Busy);
    w->Stop_BitBtn_->click();
    QVERIFY(!w->Busy);
    QVERIFY(!w->QueueCheck_Timer_->isActive());
    QCOMPARE(w->height(), 361 + TSkyhaul_MFm_::kRateLimitRow + TSkyhaul_MFm_::kProtocolRow +
                              TSkyhaul_MFm_::kChoosingRow);
    QCOMPARE(stopped.count(), 1);
    QVERIFY(QTest::qWaitFor([&] { return w->Queue->RunCount == 0; }, 10000));
    const int done = w->UploadedCount;
    // Every worker's end is handled; what they posted, and a late tick, start none again.
    w->QueueCheck_Timer_Timer();
    QVERIFY(HandlePosted());
    QCOMPARE(w->Queue->RunCount, 0);
    QCOMPARE(w->UploadedCount, done);
    QVERIFY(!HasSummary(w->LogLines()));
    QVERIFY(boxes.boxes.shown.empty());
    QVERIFY(w->Upload_BitBtn_->isEnabled());
}

void UploadRunTest::stopDuringWalkStartsNoWorker() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    for (int i = 0; i < 20; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), "x");
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), "/up"}));
    // The run-start line comes between the count and the walk: the Stop posted then runs inside
    // the walk's first file.
    DuringWalk(*w, [&w] { w->Stop_BitBtn_->click(); });

    QVERIFY(w->StartUpload());
    QVERIFY(!w->Busy);
    QVERIFY(w->Stopped);
    QVERIFY(w->Queue->Count() < 20);
    QCOMPARE(w->Queue->RunCount, 0);
    QVERIFY(!platform::TerminateFlag());
    // No worker starts afterwards: not from what the walk posted, nor from a late tick.
    w->QueueCheck_Timer_Timer();
    QVERIFY(HandlePosted());
    QCOMPARE(w->Queue->RunCount, 0);
    QVERIFY(server.CommandsOnly().empty());
    QVERIFY(!HasSummary(w->LogLines()));
    MarkServerLog(server);

    // The next run is whole again; the stopped one sent nothing, before the marker or after.
    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w));
    QCOMPARE(w->UploadedCount, 20);
    const auto commands = server.CommandsOnly();
    QCOMPARE_S(commands.front(), std::string("USER anonymous"));
    QCOMPARE(testsupport::CountPrefix(commands, "STOR "), 20);
}

void UploadRunTest::pauseDuringWalkWaitsForContinue() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    for (int i = 0; i < 6; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), "x");
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), "/up"}));
    DuringWalk(*w, [&w] { w->Pause_BitBtn_->click(); });

    QVERIFY(w->StartUpload());
    QVERIFY(w->Busy);
    QVERIFY(w->Paused);
    QCOMPARE(w->Queue->Count(), 6);  // the walk went on to the end
    QCOMPARE(w->Queue->RunCount, 0);
    QVERIFY(!w->QueueCheck_Timer_->isActive());
    // A tick that comes anyway starts no worker while paused.
    w->QueueCheck_Timer_Timer();
    QVERIFY(HandlePosted());
    QCOMPARE(w->Queue->RunCount, 0);
    QVERIFY(server.CommandsOnly().empty());
    MarkServerLog(server);

    w->Pause_BitBtn_->click();
    QVERIFY(WaitIdle(*w));
    QCOMPARE(w->UploadedCount, 6);
    CheckSummary(w->LogLines(), 6, 6, 0);
    // The run reached the server only after Continue: after the marker, each file once.
    const auto commands = server.CommandsOnly();
    QCOMPARE_S(commands.front(), std::string("USER anonymous"));
    QCOMPARE(testsupport::CountPrefix(commands, "STOR "), 6);
}

// The source folder is itself a symbolic link. Server paths have to be formed relative to it, or
// "sub" would be lost or parts of the local path would show up under "up".
void UploadRunTest::linkedSourceKeepsStructure() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg, links;
    WriteFile(src.Path() / "a.txt", "1");
    WriteFile(src.Path() / "sub" / "b.txt", "2");
    const auto link = links.Path() / "source-link";
    fs::create_directory_symlink(src.Path(), link);
    auto w = OpenWindow(WriteConfig(cfg.Path(), {link.string(), server.HostPort(), "/up"}));

    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w));
    QCOMPARE(ServerFiles(server.Root()), (QL({"up/a.txt", "up/sub/b.txt"})));
}

void UploadRunTest::filesLandWhereTheyBelong_data() {
    QTest::addColumn<QStringList>("files");     // "path=content" under the temp folder
    QTest::addColumn<QString>("source");        // the source folder inside it
    QTest::addColumn<QString>("link");          // when set: a link of this name to source is used
    QTest::addColumn<QStringList>("expected");  // "server path=content"
    // The link's whole path appears inside the path of the folder it leads to (%T stands for
    // the temp folder's path): only the part below the source folder may reach the server.
    QTest::newRow("source reached through a link")
        << QL({"m/%T/photos/2024/a.txt=a", "m/%T/photos/2024/sub/b.txt=b"})
        << QStringLiteral("m/%T/photos/2024") << QStringLiteral("photos")
        << QL({"up/a.txt=a", "up/sub/b.txt=b"});
    // On Linux a backslash is an ordinary character in a name. The folder "x\y" and the folder "y"
    // inside "x" both hold an "f", so turning backslashes into slashes would make the two collide
    // at up/x/y/f.
    QTest::newRow("backslash in names")
        << QL({"x\\y/f=backslash", "x/y/f=slash", "a\\b.txt=file", "c\\/d\\e=deep"}) << QString()
        << QString()
        << QL({"up/x\\y/f=backslash", "up/x/y/f=slash", "up/a\\b.txt=file", "up/c\\/d\\e=deep"});
}

void UploadRunTest::filesLandWhereTheyBelong() {
    QFETCH(QStringList, files);
    QFETCH(QString, source);
    QFETCH(QString, link);
    QFETCH(QStringList, expected);
    BoxesScope boxes;
    FtpServer server;
    TempDir tmp, cfg;
    // Drops the leading slash so the path can be nested. For a temp folder /tmp/ab,
    // "m/%T/photos/2024" becomes /tmp/ab/m/tmp/ab/photos/2024, and the link /tmp/ab/photos occurs
    // as text inside it. Cutting the path at that text would send 2024/a.txt instead of a.txt.
    const QString t = QString::fromStdString(tmp.Path().relative_path().string());
    files.replaceInStrings(QStringLiteral("%T"), t);
    source.replace(QStringLiteral("%T"), t);
    for (const auto& f : files)
        WriteFile(tmp.Path() / f.section(QLatin1Char('='), 0, 0).toStdString(),
                  f.section(QLatin1Char('='), 1).toStdString());
    // An empty source yields the temp folder with a trailing slash, so that row also covers a
    // source folder written that way.
    fs::path src = tmp.Path() / source.toStdString();
    if (!link.isEmpty()) {
        const fs::path l = tmp.Path() / link.toStdString();
        fs::create_directory_symlink(src, l);
        src = l;
    }
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.string(), server.HostPort(), "/up"}));

    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w, 60000));

    QStringList want;
    for (const auto& e : expected)
        want << e.section(QLatin1Char('='), 0, 0);
    want.sort();
    QCOMPARE(ServerFiles(server.Root()), want);
    for (const auto& e : expected)
        QCOMPARE(QString::fromStdString(
                     ReadFile(server.Root() / e.section(QLatin1Char('='), 0, 0).toStdString())),
                 e.section(QLatin1Char('='), 1));
    CheckSummary(w->LogLines(), int(files.size()), int(files.size()), 0);
    // The completed-file lines name the files by the path the user chose.
    const auto first = files[0].section(QLatin1Char('='), 0, 0).toStdString();
    // Gives the part below the source folder, "a.txt" in the first row. With an empty source the
    // path stays whole, as in "x\y/f".
    const fs::path rel = fs::path(first).lexically_relative(source.toStdString());
    // Here src is the link when there is one, so the log must not show the path the link leads to.
    QCOMPARE(CountLines(w->LogLines(), (src / rel).string() + " uploaded"), 1);
    QVERIFY(w->RunComplete());
}

void UploadRunTest::specialFilesGetOneLineEach() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "a");
    WriteFile(src.Path() / "sub" / "b.txt", "b");
    // Opening a pipe for reading blocks until something writes to it, so an upload attempt would
    // hang the run instead of failing.
    QCOMPARE(::mkfifo((src.Path() / "sub" / "pipe").c_str(), 0600), 0);
    // A link to a device: the type that counts is that of the target, since links to ordinary
    // files are files to upload.
    fs::create_symlink("/dev/null", src.Path() / "device");
    // A socket bound in the tree.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(sock >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = (src.Path() / "sock").string();
    // sun_path is a small fixed array. The strict comparison leaves room for the closing zero that
    // the copy below includes.
    QVERIFY(sockPath.size() < sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    QCOMPARE(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), "/up"}));

    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w, 60000));
    ::close(sock);

    QCOMPARE(ServerFiles(server.Root()), (QL({"up/a.txt", "up/sub/b.txt"})));
    const auto& log = w->LogLines();
    for (const std::string name : {"sub/pipe", "device", "sock"})
        QCOMPARE(CountLines(log, src.Str() + "/" + name + " is not a regular file, not uploaded"),
                 1);
    // Not counted, and the run is complete.
    CheckSummary(log, 2, 2, 0);
    QVERIFY(w->RunComplete());
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
}

void UploadRunTest::folderRemovedDuringBuildingIsLogged() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    // The walk's first file lies in "gone" (the only top folder): removing it then leaves at
    // least one of its subfolders still to be entered.
    for (const char* f : {"gone/a.txt", "gone/d1/x.txt", "gone/d2/y.txt"})
        WriteFile(src.Path() / f, "x");
    RunSettings s{src.Str(), server.HostPort(), "/up"};
    s.attempts = 1;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));
    const fs::path gone = src.Path() / "gone";
    // The path is captured by value, so the callback does not depend on the local variable.
    DuringWalk(*w, [gone] { fs::remove_all(gone); });

    w->StartUpload();
    QVERIFY(WaitIdle(*w, 30000));

    const auto& log = w->LogLines();
    int lines = 0;
    // Where the walk stands when the folder vanishes depends on the directory order, so the line
    // may name "gone" itself or d1 or d2, and either step, entering or listing. Error 2 is ENOENT.
    const std::regex line("Cannot (enter|list) folder \"" + gone.string() +
                          "(/d[12])?\": No such file or directory \\(error 2\\)\\. Its files "
                          "are not uploaded\\.");
    for (const auto& l : log)
        lines += std::regex_match(l, line) ? 1 : 0;
    QVERIFY2(lines >= 1, log.back().c_str());
    // The run ends in the normal way with a summary, yet RunComplete must report that something
    // was left out.
    QVERIFY(HasSummary(log));
    QVERIFY(!w->RunComplete());
    // The window is not left busy, and no error box stands for the logged lines.
    QCOMPARE(boxes.Count(platform::BoxKind::Error), 0);
}

void UploadRunTest::runStartFailureEndsTheRun() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    for (const char* f : {"sub/a.txt", "sub/b.txt"})
        WriteFile(src.Path() / f, "x");
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), "/up"}));
    // Inside "sub" (the walk's first file), the source folder loses every right: the walk
    // cannot go back into it and raises.
    const NoModeOverride asOwner;
    DuringWalk(*w, [&src] { fs::permissions(src.Path(), fs::perms::none); });

    QVERIFY(!w->StartUpload() || !w->Busy);
    fs::permissions(src.Path(), fs::perms::owner_all);

    // The run ended at once: not left busy with orders that nothing dispatches.
    QVERIFY(!w->Busy);
    QVERIFY(w->Stopped);
    QVERIFY(w->Upload_BitBtn_->isEnabled());
    QVERIFY(!w->RunComplete());
    QCOMPARE(boxes.Count(platform::BoxKind::Error), 1);
    const std::string line = "The upload could not start: Cannot return to folder \"" + src.Str() +
                             "\": Permission denied (error 13)";
    QCOMPARE_S(w->LogLines().back(), line);
    // No worker starts afterwards: not from what the run posted, nor from a late tick.
    w->QueueCheck_Timer_Timer();
    QVERIFY(HandlePosted());
    QCOMPARE(w->Queue->RunCount, 0);
    QVERIFY(server.CommandsOnly().empty());
}

// The target's journal held by another run (here by the test itself): the window says which
// process holds it, starts nothing, and lets the user try again.
void UploadRunTest::targetHeldByAnotherRunStartsNoRun() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "a");
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), "/up"}));
    w->SkipUnchanged_ChkBox_->setChecked(true);
    TJournalTarget target;
    target.Host = "127.0.0.1";
    target.Port = static_cast<uint16_t>(server.Port());
    target.User = "user";
    target.TopFolder = "/up";
    TJournal::TOpenResult held;
    auto other = TJournal::Open(target, TJournal::DefaultFolder(), held);
    QVERIFY(other);

    QVERIFY(!w->StartUpload());

    QVERIFY(!w->Busy);
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Error);
    QCOMPARE_S(boxes.boxes.shown[0].text,
               "Another upload to ftp://user@127.0.0.1:" + std::to_string(server.Port()) +
                   "/up is running (process " + std::to_string(::getpid()) +
                   "); this run did not start.");
    QVERIFY(server.CommandsOnly().empty());
    QVERIFY(w->Upload_BitBtn_->isEnabled());

    // Once the other run has ended, the same click uploads.
    other.reset();
    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w, 60000));
    QCOMPARE_S(ReadFile(server.Root() / "up" / "a.txt"), "a");
}

// A name with a line break cannot be sent over FTP: its lines in the log name it escaped, on
// one line each, so the log cannot be made to show lines the program did not write.
void UploadRunTest::lineBreakInANameStaysOnItsLine() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "ok.txt", "fine");
    WriteFile(src.Path() / "two\nlines.txt", "x");
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), "/up"}));
    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w));
    int named = 0;
    for (const auto& l : w->LogLines()) {
        QVERIFY2(l.find('\n') == std::string::npos, l.c_str());
        named += l.find("two\\nlines.txt") != std::string::npos;
    }
    QVERIFY(named >= 1);
    QCOMPARE(CountLines(w->LogLines(), "Error to upload \"two\\nlines.txt\". All attempts done."),
             1);
    QCOMPARE_S(ReadFile(server.Root() / "up" / "ok.txt"), "fine");
}

void UploadRunTest::invalidHostStartsNoRun_data() {
    QTest::addColumn<QString>("host");
    QTest::newRow("port out of range") << QStringLiteral("127.0.0.1:99999");
    QTest::newRow("unclosed bracket") << QStringLiteral("[::1");
    QTest::newRow("empty port") << QStringLiteral(" 127.0.0.1: ");
    // The colon between the bracket and the port is missing.
    QTest::newRow("text after bracket") << QStringLiteral("[::1]21");
}

void UploadRunTest::invalidHostStartsNoRun() {
    QFETCH(QString, host);
    BoxesScope boxes;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "a");
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), "h", "/up"}));
    w->Host_LEdit_->setText(host);

    QVERIFY(!w->StartUpload());

    QVERIFY(!w->Busy);
    // The host is checked before the run begins, so not even the start line is written.
    QVERIFY(w->LogLines().empty());
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Error);
    QCOMPARE_S(boxes.boxes.shown[0].text,
               "The server host \"" + host.trimmed().toStdString() +
                   "\" is not valid. Write it as host, host:port, [IPv6 address] or "
                   "[IPv6 address]:port, with a port from 1 to 65535.");
    // Nothing was disabled: the user corrects the host and presses Upload again.
    QVERIFY(w->Upload_BitBtn_->isEnabled());
    if (w->Busy)
        w->Stop_BitBtn_->click();
}

// A server that accepts three connections from us, a run with 20 threads and one attempt: the
// run settles on what the server accepts and says so once, no file is given up, no refusal is
// logged as an error, and the Threads field keeps the user's setting.
void UploadRunTest::serverConnectionLimit() {
    BoxesScope boxes;
    testsupport::FtpServerOptions opts;
    opts.maxConsPerIp = 3;
    FtpServer server(opts);
    TempDir src, cfg;
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), "file " + std::to_string(i));
    RunSettings s{src.Str(), server.HostPort(), "/up"};
    s.threads = 20;
    s.attempts = 1;
    s.logFiles = false;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));

    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w, 120000));

    for (int i = 0; i < kFiles; ++i)
        QCOMPARE_S(ReadFile(server.Root() / "up" / ("f" + std::to_string(i))),
                   "file " + std::to_string(i));
    const auto& log = w->LogLines();
    int accepts = 0;
    for (const auto& l : log) {
        // A refusal's reply ("421 Too many..."), not the digits of the server's port.
        QVERIFY2(l.find("421 ") == std::string::npos, l.c_str());
        if (std::regex_match(l, std::regex(R"(Server accepts (\d+) connections at a time; )"
                                           R"(using \1 parallel transfers\.)")))
            ++accepts;
    }
    QVERIFY2(accepts >= 1, "no \"Server accepts\" line");
    CheckSummary(log, kFiles, kFiles, 0);
    QCOMPARE(w->ThreadNum_UpDown_->Position(), 20);
}

// The Count command counts what it can read and names the folder it cannot; only a source folder
// that cannot be read itself fails it.
void UploadRunTest::countLeavesOutAnUnreadableFolder() {
    BoxesScope boxes;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "12");
    WriteFile(src.Path() / "locked" / "x.txt", "never");
    WriteFile(src.Path() / "sub" / "b.txt", "345");
    fs::permissions(src.Path() / "locked", fs::perms::none);
    auto w = OpenWindow(WriteConfig(cfg.Path(), {src.Str(), "h", "/up"}));
    {
        const NoModeOverride asOwner;
        w->Count_BitBtn_->click();
    }
    fs::permissions(src.Path() / "locked", fs::perms::owner_all);

    QCOMPARE(boxes.boxes.shown.size(), size_t(0));
    QCOMPARE(w->FileCount, 2);
    QCOMPARE(w->TotalSize, int64_t(5));
    QCOMPARE(w->FileNum_LEdit_->text(), QStringLiteral("2"));
    QCOMPARE(w->LogLines().size(), size_t(1));
    QCOMPARE_S(w->LogLines()[0], "Cannot enter folder \"" + src.Str() +
                                     "/locked\": Permission denied (error 13). Its files are not "
                                     "uploaded.");
    QVERIFY(w->Count_BitBtn_->isEnabled());
    QVERIFY(w->Upload_BitBtn_->isEnabled());

    // A source folder that can be entered but not listed: nothing of it can be counted.
    fs::permissions(src.Path(), fs::perms::owner_exec);
    {
        const NoModeOverride asOwner;
        w->Count_BitBtn_->click();
    }
    fs::permissions(src.Path(), fs::perms::owner_all);
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Error);
    QCOMPARE_S(boxes.boxes.shown[0].text,
               "Cannot list folder \"" + src.Str() + "\": Permission denied (error 13)");
    QCOMPARE(w->LogLines().size(), size_t(1));
    QVERIFY(w->Count_BitBtn_->isEnabled());
}

QTEST_MAIN(UploadRunTest)
#include "upload_run_test.moc"
