// SFTP jobs on the command line, run as a child process against a real sshd: a tree lands with
// its bytes by key and by password, a host key nobody recorded or one that changed is refused
// with what to do about it and nothing sent, and --security beside sftp:// is refused before
// anything starts.
#include <pwd.h>
#include <unistd.h>

#include <QProcess>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "ProgramRun.h"
#include "SshServer.h"
#include "SshTestHome.h"
#include "TestSupport.h"

using programrun::Result;
using testsupport::ReadFile;
using testsupport::SshServer;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The program with HOME and XDG_CONFIG_HOME of the test's own (so no known_hosts, key or agent
// of the machine counts) and the password in the environment when one is given.
Result Run(const QStringList& args, const fs::path& home, const QString& password = {}) {
    QProcessEnvironment e = programrun::NoDisplay();
    e.insert(QStringLiteral("HOME"), Q(home.string()));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), Q((home / ".config").string()));
    e.remove(QStringLiteral("SSH_AUTH_SOCK"));
    e.remove(QStringLiteral("SKYHAUL_PASSWORD"));
    if (!password.isEmpty())
        e.insert(QStringLiteral("SKYHAUL_PASSWORD"), password);
    return programrun::Run(args, e);
}

// The program's own known_hosts under home, holding line.
void Trust(const fs::path& home, const std::string& line) {
    WriteFile(home / ".config" / "skyhaul" / "known_hosts", line + "\n");
}

}  // namespace

class SftpJobTest : public QObject {
    Q_OBJECT
private slots:
    void treeLandsOverSftp_data();
    void treeLandsOverSftp();
    void hostKeyNotTrustedSendsNothing_data();
    void hostKeyNotTrustedSendsNothing();
    void fullDiskStopsTheRun();
    void securityBesideSftpIsRefused();
};

void SftpJobTest::treeLandsOverSftp_data() {
    QTest::addColumn<bool>("byKey");
    QTest::newRow("key file") << true;
    QTest::newRow("password") << false;
}

void SftpJobTest::treeLandsOverSftp() {
    QFETCH(bool, byKey);
    if (sshtest::NoSshd())
        QSKIP("sshd cannot run here");
    const programrun::LogFileGuard log;
    SshServer server;
    TempDir home, src;
    Trust(home.Path(), server.KnownHostsLine());
    const std::string big(1024 * 1024 + 3, 'z');
    WriteFile(src.Path() / "index.html", "<h1>hello</h1>");
    WriteFile(src.Path() / "img" / "logo.bin", big);
    WriteFile(src.Path() / "img" / "deep" / "empty.txt", "");
    QStringList args{QStringLiteral("--upload"), QStringLiteral("--threads=3"),
                     QStringLiteral("--source"), Q(src.Str())};
    if (byKey)
        args << QStringLiteral("--key-file") << Q(server.ClientKeyFile());
    args << Q("sftp://" + SshServer::User() + "@" + server.HostPort() + "/" + server.RootInHome() +
              "/www");
    const Result r = Run(args, home.Path(), byKey ? QString() : Q(SshServer::Password()));
    QVERIFY(!r.crashed);
    QVERIFY2(r.code == 0, qPrintable(r.out.join(QLatin1Char('\n')) + r.err));
    const fs::path www = server.Root() / "www";
    QCOMPARE(Q(ReadFile(www / "index.html")), QStringLiteral("<h1>hello</h1>"));
    QVERIFY(ReadFile(www / "img" / "logo.bin") == big);
    QVERIFY(fs::exists(www / "img" / "deep" / "empty.txt"));
    QVERIFY(r.out.contains(QStringLiteral("3 files were uploaded without mistakes.")));
    // Nothing was added to the trusted keys: the one there decided.
    QCOMPARE(Q(ReadFile(home.Path() / ".config" / "skyhaul" / "known_hosts")),
             Q(server.KnownHostsLine() + "\n"));
}

void SftpJobTest::hostKeyNotTrustedSendsNothing_data() {
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QStringList>("says");
    QTest::newRow("unknown") << false
                             << QStringList{QStringLiteral("SHA256:"),
                                            QStringLiteral("ssh-keyscan")};
    QTest::newRow("changed") << true
                             << QStringList{QStringLiteral("has changed"),
                                            QStringLiteral("known_hosts line 1")};
}

void SftpJobTest::hostKeyNotTrustedSendsNothing() {
    QFETCH(bool, changed);
    QFETCH(QStringList, says);
    if (sshtest::NoSshd())
        QSKIP("sshd cannot run here");
    const programrun::LogFileGuard log;
    SshServer server;
    TempDir home, src;
    if (changed) {
        // Another server's key recorded under this one's name: as if the key had changed.
        SshServer other;
        std::string line = other.KnownHostsLine();
        line.replace(0, line.find(' '), "[127.0.0.1]:" + std::to_string(server.Port()));
        Trust(home.Path(), line);
    }
    WriteFile(src.Path() / "a.txt", "abc");
    const Result r = Run(
        {QStringLiteral("--upload"), QStringLiteral("--source"), Q(src.Str()),
         QStringLiteral("--key-file"), Q(server.ClientKeyFile()),
         Q("sftp://" + SshServer::User() + "@" + server.HostPort() + "/" + server.RootInHome())},
        home.Path());
    QVERIFY(!r.crashed);
    QVERIFY2(r.code == 6,
             qPrintable(QString::number(r.code) + r.out.join(QLatin1Char('\n')) + r.err));
    for (const QString& word : says)
        QVERIFY2(r.err.contains(word), qPrintable(r.err));
    if (!changed)
        QVERIFY2(r.err.contains(Q(server.HostKeyFingerprint())), qPrintable(r.err));
    QVERIFY(!fs::exists(server.Root() / "a.txt"));
    QVERIFY2(server.Log().find("Accepted ") == std::string::npos, server.Log().c_str());
}

// OpenSSH's server answers a full disk with a bare "Failure"; the run still knows it for what it
// is and stops at once with its own exit status, instead of every file spending its attempts.
void SftpJobTest::fullDiskStopsTheRun() {
    if (sshtest::NoSshd())
        QSKIP("sshd cannot run here");
    const programrun::LogFileGuard log;
    SshServer server;
    const fs::path www = server.Root() / "www";
    fs::create_directory(www);
    testsupport::SmallDisk disk(www, "1m");
    if (!disk.Mounted()) {
        const std::string why = "no tmpfs for a small disk: " + disk.Why();
        if (testsupport::InCi())
            QFAIL(why.c_str());
        QSKIP(why.c_str());
    }
    const passwd* pw = ::getpwnam(SshServer::User().c_str());
    QVERIFY(pw && ::chown(www.c_str(), pw->pw_uid, pw->pw_gid) == 0);
    TempDir home, src;
    Trust(home.Path(), server.KnownHostsLine());
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        WriteFile(src.Path() / name, std::string(600 * 1024, 'x'));
    const Result r = Run({QStringLiteral("--upload"), QStringLiteral("--threads=1"),
                          QStringLiteral("--attempts=3"), QStringLiteral("--source"), Q(src.Str()),
                          QStringLiteral("--key-file"), Q(server.ClientKeyFile()),
                          Q("sftp://" + SshServer::User() + "@" + server.HostPort() + "/" +
                            server.RootInHome() + "/www")},
                         home.Path());
    QVERIFY(!r.crashed);
    const QString out = r.out.join(QLatin1Char('\n'));
    QVERIFY2(r.code == 9, qPrintable(QString::number(r.code) + out + r.err));
    const QStringList lines = r.out.filter(QStringLiteral("The server has no space left ("));
    QVERIFY2(lines.size() == 1, qPrintable(out));
    QVERIFY2(lines[0].contains(QStringLiteral("No space left on device")), qPrintable(lines[0]));
    QVERIFY2(lines[0].endsWith(QStringLiteral("). The run stopped; 2 files were not sent.")),
             qPrintable(lines[0]));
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
