// An SFTP job on the command line, run as a child process: sftp:// (with --key-file) reaches the
// run, which asks for SFTP sessions (not built in yet: every attempt fails with that text), and
// --security beside sftp:// is refused before anything starts.
#include <QProcess>
#include <QTest>

#include <filesystem>

#include "ProgramRun.h"
#include "TestSupport.h"

using programrun::Result;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

Result Run(const QStringList& args, const std::filesystem::path& home) {
    QProcessEnvironment e = programrun::NoDisplay();
    e.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    e.insert(QStringLiteral("SKYHAUL_PASSWORD"), QStringLiteral("secret"));
    return programrun::Run(args, e);
}

}  // namespace

class SftpJobTest : public QObject {
    Q_OBJECT
private slots:
    void sftpUrlRunsWithSftpSessions();
    void securityBesideSftpIsRefused();
};

void SftpJobTest::sftpUrlRunsWithSftpSessions() {
    const programrun::LogFileGuard log;
    TempDir home, src;
    WriteFile(src.Path() / "a.txt", "abc");
    const Result r =
        Run({QStringLiteral("--upload"), QStringLiteral("--json"), QStringLiteral("--attempts=1"),
             QStringLiteral("--source"), QString::fromStdString(src.Str()),
             QStringLiteral("--passive"), QStringLiteral("--key-file"),
             QStringLiteral("/keys/id_ed25519"), QStringLiteral("sftp://me@127.0.0.1:1/up")},
            home.Path());
    QVERIFY2(!r.crashed, qPrintable(r.err));
    QCOMPARE(r.code, 1);  // the file was given up
    const QString out = r.out.join(QLatin1Char('\n'));
    QVERIFY2(out.contains(QStringLiteral("\"target\":\"sftp://me@127.0.0.1:1/up\"")),
             qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("SFTP is not built in")), qPrintable(out));
}

void SftpJobTest::securityBesideSftpIsRefused() {
    const programrun::LogFileGuard log;
    TempDir home, src;
    const Result r = Run(
        {QStringLiteral("--upload"), QStringLiteral("--source"), QString::fromStdString(src.Str()),
         QStringLiteral("--security=plain"), QStringLiteral("sftp://h/up")},
        home.Path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 3);
    QVERIFY2(r.err.contains(QStringLiteral("--security does not go with a URL that begins with "
                                           "sftp://")),
             qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
}

QTEST_MAIN(SftpJobTest)
#include "sftp_job_test.moc"
