// The program's unattended upload (skyhaul --upload) run as a child process without a display:
// what reaches the server, standard output and error, the exit status and the log file.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "HvIni.h"
#include "TestSupport.h"

using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

const fs::path kProgram = SKYHAUL_PROGRAM;

struct Result {
    int code = -1;
    bool crashed = true;
    QStringList out;  // standard output, one entry per line
    QString err;
};

QStringList SplitLines(const QByteArray& bytes) {
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A child environment without any display, so the program has to manage on its own.
QProcessEnvironment NoDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

void Start(QProcess& p, const QStringList& args) {
    p.setProcessEnvironment(NoDisplay());
    p.setProgram(QString::fromStdString(kProgram.string()));
    p.setArguments(args);
    p.start();
}

Result Finish(QProcess& p) {
    Result r;
    if (!p.waitForFinished(180000)) {
        p.kill();
        p.waitForFinished(10000);
        return r;
    }
    r.code = p.exitCode();
    r.crashed = p.exitStatus() != QProcess::NormalExit;
    r.out = SplitLines(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

Result Run(const QStringList& args) {
    QProcess p;
    Start(p, args);
    return Finish(p);
}

struct Settings {
    std::string source;
    std::string host;
    std::string topDir = "up";
    int attempts = 2;
};

void WriteConfig(const fs::path& file, const Settings& s) {
    std::ofstream out(file, std::ios::trunc);
    out << "[Directories]\nSrc_CfgDir_=" << s.source << "/\n[Options]\nIsNotTreatSubfolders=0\n"
        << "IsNotKeepStructure=0\nIsLogCompletedFiles=1\nTreadNum=2\nAttemptsNum=" << s.attempts
        << "\n[Server]\nHost=" << s.host << "\nTopDir=" << s.topDir
        << "\nUser=\nPassword=" << EncodePassword("") << "\n";
}

// The program writes Skyhaul.log beside itself; keep whatever was there before.
class LogFileGuard {
public:
    LogFileGuard() : path_(kProgram.parent_path() / "Skyhaul.log") {
        if (fs::exists(path_))
            saved_ = ReadFile(path_);
        fs::remove(path_);
    }
    ~LogFileGuard() {
        std::error_code ec;
        if (saved_)
            WriteFile(path_, *saved_);
        else
            fs::remove(path_, ec);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
    std::optional<std::string> saved_;
};

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

QStringList L(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* i : items)
        out << QString::fromUtf8(i);
    return out;
}

// A loopback port that takes connections into its backlog and never answers them: a transfer
// to it waits until it is stopped.
class SilentPort {
public:
    SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

}  // namespace

class HeadlessTest : public QObject {
    Q_OBJECT
private slots:
    void uploadsEveryFile_data();
    void uploadsEveryFile();
    void givenUpFileExitsOne();
    void lostConnectionStopsTheRun();
    void missingSourceFolderExitsOne();
    void missingConfigFallsBackToDefault();
    void stopSignalEndsRunAndWritesLog();
    void commandLine_data();
    void commandLine();
};

void HeadlessTest::uploadsEveryFile_data() {
    QTest::addColumn<QString>("argument");
    QTest::newRow("ini file") << QStringLiteral("run.ini");
    QTest::newRow("other extension") << QStringLiteral("run.cfg");
    QTest::newRow("no extension") << QStringLiteral("run");
}

void HeadlessTest::uploadsEveryFile() {
    QFETCH(QString, argument);
    LogFileGuard logFile;
    FtpServer server;
    TempDir src, cfg;
    std::string binary;
    for (int i = 0; i < 256 * 40; ++i)
        binary += static_cast<char>(i % 256);
    WriteFile(src.Path() / "a.txt", "alpha\r\n");
    WriteFile(src.Path() / "sub" / "deep" / "b.bin", binary);
    WriteFile(src.Path() / "sub" / "empty.txt", "");
    WriteConfig(cfg.Path() / "run.ini", {src.Str(), server.HostPort()});

    const Result r =
        Run({QStringLiteral("--upload"), Q((cfg.Path() / argument.toStdString()).string())});

    QVERIFY(!r.crashed);
    QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
    QCOMPARE(r.code, 0);
    QCOMPARE(ReadFile(server.Root() / "up" / "a.txt"), std::string("alpha\r\n"));
    QCOMPARE(ReadFile(server.Root() / "up" / "sub" / "deep" / "b.bin"), binary);
    QCOMPARE(ReadFile(server.Root() / "up" / "sub" / "empty.txt"), std::string());

    // The log as the window shows it: start line, one line per file, summary, equals signs.
    const QStringList& out = r.out;
    QCOMPARE(out.size(), 1 + 3 + 5);
    QCOMPARE(out[0],
             Q("=== Upload to \"" + server.HostPort() + "\" started. 3 files have 10 247 size"));
    QVERIFY(out.contains(Q(src.Str() + "/a.txt uploaded")));
    QVERIFY(out.contains(Q(src.Str() + "/sub/deep/b.bin uploaded")));
    QCOMPARE(out[4], QStringLiteral("=== Uploading of 3 files finished."));
    QCOMPARE(out[5], QStringLiteral("3 files were uploaded without mistakes."));
    QCOMPARE(out[6], QStringLiteral("0 files failed."));
    QVERIFY2(std::regex_match(out[7].toStdString(),
                              std::regex(R"(Upload process taked (\d+:)?\d\d:\d\d minutes\.)")),
             qPrintable(out[7]));
    QCOMPARE(out[8], QString(51, QLatin1Char('=')));

    // The log file holds the same lines, CR LF ended.
    QCOMPARE(Q(ReadFile(logFile.Path())),
             out.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
}

void HeadlessTest::givenUpFileExitsOne() {
    LogFileGuard logFile;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "1");
    // The top folder lies under a regular file: the server can neither enter nor create it.
    WriteFile(server.Root() / "blocker", "file");
    Settings s{src.Str(), server.HostPort(), "/blocker/in"};
    s.attempts = 1;
    WriteConfig(cfg.Path() / "run.ini", s);

    const Result r = Run({QStringLiteral("--upload"), Q((cfg.Path() / "run.ini").string())});

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 1);
    QVERIFY(r.out.contains(QStringLiteral("Error to upload \"a.txt\". All attempts done.")));
    QVERIFY(r.out.contains(QStringLiteral("0 files were uploaded without mistakes.")));
    QVERIFY(r.out.contains(QStringLiteral("1 files failed.")));
    QCOMPARE(r.out.last(), QString(51, QLatin1Char('=')));
    QCOMPARE(ReadFile(server.Root() / "blocker"), std::string("file"));
}

void HeadlessTest::lostConnectionStopsTheRun() {
    LogFileGuard logFile;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "1");
    // A name the resolver refuses by itself (a label over 63 characters): the transfer fails,
    // the host probe fails, and the run pauses, which nobody can continue here.
    const std::string host = std::string(64, 'x') + ".invalid";
    Settings s{src.Str(), host};
    s.attempts = 3;
    WriteConfig(cfg.Path() / "run.ini", s);

    const Result r = Run({QStringLiteral("--upload"), Q((cfg.Path() / "run.ini").string())});

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 1);
    QVERIFY(r.out.contains(Q("Connection to \"" + host + "\" lost.")));
    QVERIFY2(r.err.contains(QStringLiteral("connection to the server was lost")),
             qPrintable(r.err));
    QVERIFY(ReadFile(logFile.Path()).find("\" lost.\r\n") != std::string::npos);
}

void HeadlessTest::missingSourceFolderExitsOne() {
    LogFileGuard logFile;
    FtpServer server;
    TempDir cfg;
    WriteConfig(cfg.Path() / "run.ini", {(cfg.Path() / "gone").string(), server.HostPort()});

    const Result r = Run({QStringLiteral("--upload"), Q((cfg.Path() / "run.ini").string())});

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 1);
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.contains(QStringLiteral("Wrong program configuration.")), qPrintable(r.err));
    QVERIFY2(r.err.contains(QStringLiteral("nothing was uploaded")), qPrintable(r.err));
    QVERIFY(server.CommandsOnly().empty());
}

void HeadlessTest::missingConfigFallsBackToDefault() {
    if (fs::exists(kProgram.parent_path() / "Skyhaul.ini"))
        QSKIP("a Skyhaul.ini beside the program would be used");
    LogFileGuard logFile;
    TempDir cfg;

    const Result r = Run({QStringLiteral("--upload"), Q((cfg.Path() / "absent.ini").string())});

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 1);
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.contains(QStringLiteral("Configuration file set in the command line not "
                                           "found. Program sets default.")),
             qPrintable(r.err));
    // The built-in settings name no server, so nothing is walked or sent.
    QVERIFY2(r.err.contains(QStringLiteral("no server host")), qPrintable(r.err));
}

void HeadlessTest::stopSignalEndsRunAndWritesLog() {
    LogFileGuard logFile;
    SilentPort silent;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "1");
    WriteFile(src.Path() / "b.txt", "2");
    WriteConfig(cfg.Path() / "run.ini", {src.Str(), "127.0.0.1:" + std::to_string(silent.Port())});

    QProcess p;
    Start(p, {QStringLiteral("--upload"), Q((cfg.Path() / "run.ini").string())});
    QByteArray out;
    QVERIFY(QTest::qWaitFor(
        [&] {
            out += p.readAllStandardOutput();
            return out.contains("=== Upload to ");
        },
        60000));
    p.terminate();  // SIGTERM
    const Result r = Finish(p);

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 1);
    QVERIFY(!(out + r.out.join(QLatin1Char('\n')).toUtf8()).contains("=== Uploading of"));
    const std::string log = ReadFile(logFile.Path());
    QVERIFY2(log.rfind("=== Upload to \"127.0.0.1:", 0) == 0, log.c_str());
}

void HeadlessTest::commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("onStdout");
    QTest::addColumn<QString>("text");
    QTest::newRow("help") << L({"--help"}) << 0 << true << QStringLiteral("--upload [CONFIG]");
    QTest::newRow("version") << L({"--version"}) << 0 << true << QStringLiteral("Skyhaul ");
    QTest::newRow("help after upload")
        << L({"--upload", "--help"}) << 0 << true << QStringLiteral("--upload [CONFIG]");
    QTest::newRow("unknown option")
        << L({"--bogus"}) << 2 << false << QStringLiteral("unknown option --bogus");
    QTest::newRow("unknown option with upload") << L({"--upload", "x.ini", "--fast"}) << 2 << false
                                                << QStringLiteral("unknown option --fast");
    QTest::newRow("two configs") << L({"--upload", "a.ini", "b.ini"}) << 2 << false
                                 << QStringLiteral("too many arguments");
}

void HeadlessTest::commandLine() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(bool, onStdout);
    QFETCH(QString, text);

    const Result r = Run(args);

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, code);
    const QString stream = onStdout ? r.out.join(QLatin1Char('\n')) : r.err;
    QVERIFY2(stream.contains(text), qPrintable(stream));
}

QTEST_GUILESS_MAIN(HeadlessTest)
#include "headless_test.moc"
