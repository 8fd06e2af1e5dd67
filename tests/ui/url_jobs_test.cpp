// Jobs given by a URL and options (skyhaul --upload [CONFIG] [options] URL) run as a child
// process against real servers: each scheme, options over a configuration file, the order of
// the password sources, and what is refused. Success is proved by the bytes on the server.
#include <QProcess>
#include <QTest>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ProgramRun.h"
#include "TestSupport.h"
#include "TlsServers.h"
#include "config/HvIni.h"

using testsupport::FtpServer;
using testsupport::FtpServerOptions;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;
using programrun::Result;

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The program without a display, with HOME a folder of the test's (so no ~/.netrc of the
// machine counts) and env on top; an empty value removes the variable.
Result Run(const QStringList& args, const fs::path& home,
           const std::map<QString, QString>& env = {}) {
    QProcessEnvironment e = programrun::NoDisplay();
    e.remove(QStringLiteral("SKYHAUL_PASSWORD"));
    e.insert(QStringLiteral("HOME"), Q(home.string()));
    for (const auto& [name, value] : env) {
        if (value.isEmpty())
            e.remove(name);
        else
            e.insert(name, value);
    }
    Result r = programrun::Run(args, e);
    if (r.crashed)
        r.code = -1;
    return r;
}

// A source tree with a file in a subfolder, so kept structure and --flat differ.
void MakeTree(const fs::path& src) {
    WriteFile(src / "index.html", "<h1>hello</h1>");
    WriteFile(src / "img" / "logo.bin", std::string(100000, '\x7f'));
}

bool TreeLanded(const fs::path& top) {
    return ReadFile(top / "index.html") == "<h1>hello</h1>" &&
           ReadFile(top / "img" / "logo.bin") == std::string(100000, '\x7f');
}

}  // namespace

class UrlJobsTest : public QObject {
    Q_OBJECT
private slots:
    void eachScheme_data();
    void eachScheme();
    void optionsOverrideTheConfigurationForTheRunOnly();
    void passwordSourcesInTheirOrder_data();
    void passwordSourcesInTheirOrder();
    void passwordInTheUrlIsRefused();
};

void UrlJobsTest::eachScheme_data() {
    QTest::addColumn<QString>("scheme");
    QTest::newRow("ftp") << QStringLiteral("ftp");
    QTest::newRow("ftpes") << QStringLiteral("ftpes");
    QTest::newRow("ftps") << QStringLiteral("ftps");
}

// No configuration file at all: the URL, --source and (for TLS) the certificate's fingerprint.
void UrlJobsTest::eachScheme() {
    QFETCH(QString, scheme);
    TempDir home, src;
    MakeTree(src.Path());
    std::unique_ptr<FtpServer> plain;
    std::unique_ptr<testsupport::VsftpdServer> tls;
    std::string url;
    fs::path landed;
    QStringList args{QStringLiteral("--upload"), QStringLiteral("--source"), Q(src.Str())};
    if (scheme == QLatin1String("ftp")) {
        plain = std::make_unique<FtpServer>();
        url = "ftp://user@" + plain->HostPort() + "/site/www";
        landed = plain->Root() / "site" / "www";
        args << QStringLiteral("--password-file");
        WriteFile(home.Path() / "pw", "secret\n");
        args << Q((home.Path() / "pw").string());
    } else {
        std::string why;
        if (!testsupport::VsftpdServer::Available(why)) {
            if (testsupport::InCi())
                QFAIL(("vsftpd cannot run: " + why).c_str());
            QSKIP(("vsftpd cannot run: " + why).c_str());
        }
        testsupport::VsftpdOptions o;
        o.implicitTls = scheme == QLatin1String("ftps");
        tls = std::make_unique<testsupport::VsftpdServer>(o);
        url = scheme.toStdString() + "://" + tls->HostPort() + "/upload/www";
        landed = tls->UploadDir() / "www";
        args << QStringLiteral("--cert-fingerprint")
             << Q(testsupport::TestCerts::Fingerprint(tls->Cert().Cert));
    }
    args << Q(url);
    const Result r = Run(args, home.Path());
    QVERIFY2(r.code == 0, qPrintable(r.out.join(QLatin1Char('\n')) + r.err));
    QVERIFY(TreeLanded(landed));
    if (tls) {
        // The scheme alone chose TLS: every login went through AUTH or an implicit handshake.
        const auto cmds = tls->Commands();
        QVERIFY(testsupport::CountPrefix(cmds, "USER ") > 0);
        if (scheme == QLatin1String("ftpes"))
            QVERIFY(testsupport::CountPrefix(cmds, "AUTH TLS") > 0);
        else
            QCOMPARE(testsupport::CountPrefix(cmds, "AUTH"), 0);
    }
}

// A complete configuration for another server, folder and source; the URL and options win,
// and the file keeps every byte.
void UrlJobsTest::optionsOverrideTheConfigurationForTheRunOnly() {
    FtpServer server;
    TempDir home, cfg, src, otherSrc;
    MakeTree(src.Path());
    WriteFile(otherSrc.Path() / "wrong.txt", "must not be sent");
    const fs::path config = cfg.Path() / "job.ini";
    const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
    WriteFile(config, "[Directories]\nSrc_CfgDir_=" + otherSrc.Str() +
                          "/\n[Options]\nIsNotTreatSubfolders=1\nIsNotKeepStructure=0\n"
                          "TreadNum=1\nAttemptsNum=1\n[Server]\nHost=" +
                          closed + "\nTopDir=elsewhere\nUser=nobody\nPassword=" +
                          EncodePassword("secret") + "\nPassive=0\n");
    const std::string before = ReadFile(config);
    const Result r = Run(
        {QStringLiteral("--upload"), Q(config.string()), QStringLiteral("--source"), Q(src.Str()),
         QStringLiteral("--recurse"), QStringLiteral("--flat"), QStringLiteral("--threads=3"),
         QStringLiteral("--passive"), Q("ftp://user@" + server.HostPort() + "/flat")},
        home.Path());
    QVERIFY2(r.code == 0, qPrintable(r.out.join(QLatin1Char('\n')) + r.err));
    // Recursing (over IsNotTreatSubfolders=1) and flat (over the kept structure).
    QCOMPARE(Q(ReadFile(server.Root() / "flat" / "index.html")), QStringLiteral("<h1>hello</h1>"));
    QCOMPARE(ReadFile(server.Root() / "flat" / "logo.bin").size(), size_t(100000));
    QVERIFY(!fs::exists(server.Root() / "flat" / "img"));
    QVERIFY(!fs::exists(server.Root() / "elsewhere"));
    QCOMPARE(testsupport::CountPrefix(server.CommandsOnly(), "PORT "), 0);
    QCOMPARE(testsupport::CountPrefix(server.CommandsOnly(), "USER user"),
             testsupport::CountPrefix(server.CommandsOnly(), "USER "));
    QCOMPARE(Q(ReadFile(config)), Q(before));
}

// Each source holds a password; "right" is the server's. The first source that holds one is
// used: with it right and every lower one wrong the run succeeds, with it wrong and the lower
// ones right the login is refused (exit 4).
void UrlJobsTest::passwordSourcesInTheirOrder_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("env");
    QTest::addColumn<QString>("netrc");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("code");
    const QString right = QStringLiteral("secret"), wrong = QStringLiteral("wrong"), none;
    QTest::newRow("file over the rest") << right << wrong << wrong << wrong << 0;
    QTest::newRow("file wrong, the rest right") << wrong << right << right << right << 4;
    QTest::newRow("environment over .netrc and ini") << none << right << wrong << wrong << 0;
    QTest::newRow("environment wrong") << none << wrong << right << right << 4;
    QTest::newRow(".netrc over ini") << none << none << right << wrong << 0;
    QTest::newRow(".netrc wrong") << none << none << wrong << right << 4;
    QTest::newRow("ini alone") << none << none << none << right << 0;
}

void UrlJobsTest::passwordSourcesInTheirOrder() {
    QFETCH(QString, file);
    QFETCH(QString, env);
    QFETCH(QString, netrc);
    QFETCH(QString, ini);
    QFETCH(int, code);
    FtpServerOptions o;
    o.anonymous = false;
    FtpServer server(o);
    TempDir home, cfg, src;
    MakeTree(src.Path());
    const fs::path config = cfg.Path() / "job.ini";
    WriteFile(config, "[Server]\nPassword=" + EncodePassword(ini.toStdString()) + "\n");
    QStringList args{QStringLiteral("--upload"), Q(config.string()), QStringLiteral("--source"),
                     Q(src.Str()), QStringLiteral("--attempts=1")};
    if (!file.isEmpty()) {
        WriteFile(cfg.Path() / "pw", file.toStdString() + "\n");
        args << QStringLiteral("--password-file") << Q((cfg.Path() / "pw").string());
    }
    if (!netrc.isEmpty()) {
        const fs::path n = home.Path() / ".netrc";
        WriteFile(n, "machine 127.0.0.1 login user password " + netrc.toStdString() + "\n");
        fs::permissions(n, fs::perms::owner_read | fs::perms::owner_write);
    }
    args << Q("ftp://user@" + server.HostPort() + "/pw");
    const Result r = Run(args, home.Path(), {{QStringLiteral("SKYHAUL_PASSWORD"), env}});
    QVERIFY2(r.code == code, qPrintable(QString::number(r.code) + QLatin1Char('\n') +
                                        r.out.join(QLatin1Char('\n')) + r.err));
    if (code == 0)
        QVERIFY(TreeLanded(server.Root() / "pw"));
    else
        QVERIFY(!fs::exists(server.Root() / "pw" / "index.html"));
    QVERIFY(!r.err.contains(QStringLiteral("can be read by others")));
}

void UrlJobsTest::passwordInTheUrlIsRefused() {
    FtpServer server;
    TempDir home, src;
    MakeTree(src.Path());
    const Result r = Run({QStringLiteral("--upload"), QStringLiteral("--source"), Q(src.Str()),
                          Q("ftp://user:secret@" + server.HostPort() + "/x")},
                         home.Path());
    QCOMPARE(r.code, 3);
    QVERIFY2(r.err.contains(QStringLiteral("a password in the URL is refused")), qPrintable(r.err));
    QVERIFY(r.err.contains(QStringLiteral("--password-file FILE")));
    QVERIFY(r.err.contains(QStringLiteral("SKYHAUL_PASSWORD")));
    QVERIFY(!r.err.contains(QStringLiteral("secret")));
    QVERIFY(server.CommandsOnly().empty());
}

QTEST_GUILESS_MAIN(UrlJobsTest)
#include "url_jobs_test.moc"
