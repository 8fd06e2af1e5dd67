// A server whose disk fills up during a run in the window: the run pauses with one line, no
// other file is tried, and Continue, once space is freed, sends what was left.
#include <QTest>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "TlsServers.h"
#include "WindowFixture.h"
#include "platform/MessageBoxes.h"
#include "ui/QtPlatform.h"

using namespace windowtest;
using testsupport::CountPrefix;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::SmallDisk;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

class FullServerWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { platform::InstallQtBoxes(); }
    void fullDiskPausesAndContinueSendsTheRest();
};

void FullServerWindowTest::fullDiskPausesAndContinueSendsTheRest() {
    BoxesScope boxes;
    FtpServer server;
    SmallDisk disk(server.Root(), "1m");
    if (!disk.Mounted()) {
        const std::string why = "no tmpfs for a small disk: " + disk.Why();
        if (testsupport::InCi())
            QFAIL(why.c_str());
        QSKIP(why.c_str());
    }
    fs::create_directories(server.Root() / "up");
    // Someone else's file takes half the disk: the first upload fits beside it, the second not.
    const fs::path filler = server.Root() / "filler";
    WriteFile(filler, std::string(500 * 1024, 'f'));
    TempDir src, cfg;
    const std::string a(300 * 1024, 'a'), b(300 * 1024, 'b');
    WriteFile(src.Path() / "a.bin", a);
    WriteFile(src.Path() / "b.bin", b);
    RunSettings s{src.Str(), server.HostPort(), "/up"};
    s.threads = 1;
    s.attempts = 3;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));

    QVERIFY(w->StartUpload());
    const std::string line = "). The run stopped; 1 files were not sent.";
    auto stoppedLine = [&] {
        for (const std::string& l : w->LogLines())
            if (l.rfind("The server has no space left (", 0) == 0 && l.ends_with(line))
                return true;
        return false;
    };
    QVERIFY(QTest::qWaitFor([&] { return stoppedLine() || !w->Busy; }, 60000));
    std::string shown;
    for (const std::string& l : w->LogLines())
        shown += l + "\n";
    QVERIFY2(stoppedLine(), shown.c_str());
    // Paused, not ended: no summary, Continue offered, no box in the way of an unattended user.
    QVERIFY(w->Busy);
    QVERIFY(w->Paused);
    QCOMPARE(w->Pause_BitBtn_->text(), QStringLiteral("Continue"));
    QVERIFY(QTest::qWaitFor([&] { return w->Queue->RunCount == 0; }, 30000));
    // The refused file did not spend its other attempts while the run waits.
    QCOMPARE(CountPrefix(server.CommandsOnly(), "STOR"), 2);
    QCOMPARE(w->UploadedCount, 1);
    const bool aFirst = fs::file_size(server.Root() / "up" / "a.bin") == a.size();
    QVERIFY(ReadFile(server.Root() / "up" / (aFirst ? "a.bin" : "b.bin")) == (aFirst ? a : b));

    fs::remove(filler);
    w->Pause_BitBtn_->click();
    QVERIFY(WaitIdle(*w));
    QCOMPARE(w->UploadedCount, 2);
    QCOMPARE(w->FailedCount, 0);
    QVERIFY(ReadFile(server.Root() / "up" / "a.bin") == a);
    QVERIFY(ReadFile(server.Root() / "up" / "b.bin") == b);
    const std::vector<std::string> log = w->LogLines();
    QCOMPARE(CountLines(log, "2 files were uploaded without mistakes."), 1);
    QCOMPARE(CountLines(log, "0 files failed."), 1);
}

QTEST_MAIN(FullServerWindowTest)
#include "full_server_window_test.moc"
