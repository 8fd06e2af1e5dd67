// A server with no space left: the unattended run stops at the first refused store with one
// line and exit status 9, instead of trying every file with all its attempts.
#include <unistd.h>

#include <QProcess>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <string>

#include "ProgramRun.h"
#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "TlsServers.h"
#include "config/HvIni.h"

using testsupport::FtpServer;
using testsupport::SmallDisk;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;
using programrun::LogFileGuard;
using programrun::Result;
using programrun::Run;

namespace {

// One thread, so that the first refusal is the only store the server sees.
void WriteConfig(const fs::path& file, const std::string& source, const std::string& host) {
    std::ofstream out(file, std::ios::trunc);
    out << "[Directories]\nSrc_CfgDir_=" << source << "/\n"
        << "[Options]\nIsNotTreatSubfolders=0\nIsNotKeepStructure=0\nIsLogCompletedFiles=1\n"
        << "TreadNum=1\nAttemptsNum=3\nTimeout=10\n"
        << "[Server]\nHost=" << host << "\nTopDir=up\nUser=\nPassword=" << EncodePassword("")
        << "\n";
}

// Only a line that begins with STOR counts, so the same letters in a file name further along do
// not. A refused store counts too, because the command reached the server.
int Stores(const std::vector<std::string>& lines) {
    int n = 0;
    for (const std::string& l : lines)
        if (l.rfind("STOR", 0) == 0)
            ++n;
    return n;
}

}  // namespace

class FullServerTest : public QObject {
    Q_OBJECT
private slots:
    void refusedStoreStopsTheRun_data();
    void refusedStoreStopsTheRun();
    void fullDiskStopsTheRun();
};

void FullServerTest::refusedStoreStopsTheRun_data() {
    QTest::addColumn<QString>("reply");
    QTest::newRow("452") << QStringLiteral("452 Insufficient storage space in system.");
    QTest::newRow("552") << QStringLiteral("552 Exceeded storage allocation.");
}

void FullServerTest::refusedStoreStopsTheRun() {
    QFETCH(QString, reply);
    LogFileGuard gone;
    const std::string refusal = reply.toStdString();
    // The session answers the client until STOR arrives. If the client leaves before that, Serve
    // gives back nothing and no refusal is sent, so the check for exit status 9 fails.
    testsupport::ScriptedFtpServer server([refusal](testsupport::ScriptedFtpServer::Session& s) {
        if (!s.Login() || s.Serve({}, "STOR").empty())
            return;
        s.Reply(refusal);
        // The control connection stays open after the refusal. Closing it here could look like a
        // lost connection, which the run reports in other words, and the last check rules that
        // out.
        s.WaitForClose();
    });
    TempDir src, cfg;
    // Five small files with none stored, so the refused file is among the 5 "not sent" in the
    // expected line.
    for (int i = 0; i < 5; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), std::to_string(i));
    const fs::path config = cfg.Path() / "run.ini";
    WriteConfig(config, src.Str(), server.HostPort());

    const Result r = Run({QStringLiteral("--upload"), QString::fromStdString(config.string())});

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 9);
    const QString want = QStringLiteral(
                             "The server has no space left (%1). The run stopped; 5 "
                             "files were not sent.")
                             .arg(reply);
    QVERIFY2(r.out.count(want) == 1, qPrintable(r.out.join(QLatin1Char('\n'))));
    // Not one store per file and attempt: the first refusal was the last.
    QCOMPARE(Stores(server.Lines()), 1);
    QVERIFY2(!r.err.contains(QStringLiteral("connection to the server was lost")),
             qPrintable(r.err));
}

void FullServerTest::fullDiskStopsTheRun() {
    LogFileGuard gone;
    FtpServer server;
    SmallDisk disk(server.Root(), "1m");
    if (!disk.Mounted()) {
        const std::string why = "no tmpfs for a small disk: " + disk.Why();
        if (testsupport::InCi())
            QFAIL(why.c_str());
        QSKIP(why.c_str());
    }
    // The folder is made after the small disk is in place, so that it lies on that disk and the
    // uploads count against its 1 MiB.
    fs::create_directories(server.Root() / "up");
    TempDir src, cfg;
    // The first fits on the 1 MiB disk, the second does not.
    const std::string block(600 * 1024, 'x');
    // Each file has 614,400 bytes and the disk at most 1,048,576. After the first, no more than
    // 434,176 are left, so the second store breaks off midway.
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        WriteFile(src.Path() / name, block);
    const fs::path config = cfg.Path() / "run.ini";
    WriteConfig(config, src.Str(), server.HostPort());

    const Result r = Run({QStringLiteral("--upload"), QString::fromStdString(config.string())});

    QVERIFY(!r.crashed);
    const QString out = r.out.join(QLatin1Char('\n'));
    QVERIFY2(r.code == 9, qPrintable(out + r.err));
    // Here the server takes the STOR and fails during the transfer, so the refusal quoted in the
    // line is a 426 and not a 452 or 552.
    const QStringList lines = r.out.filter(QStringLiteral("The server has no space left (426 "));
    QVERIFY2(lines.size() == 1, qPrintable(out));
    QVERIFY2(lines[0].contains(QStringLiteral("No space left on device"), Qt::CaseInsensitive),
             qPrintable(lines[0]));
    // Three files minus the one that was stored: the file that broke off and the one not tried
    // make 2.
    QVERIFY2(lines[0].endsWith(QStringLiteral("). The run stopped; 2 files were not sent.")),
             qPrintable(lines[0]));
    // One store went through and one failed. A third would mean a new attempt or a try at the next
    // file.
    QCOMPARE(Stores(server.CommandsOnly()), 2);
}

QTEST_GUILESS_MAIN(FullServerTest)
#include "full_server_test.moc"
