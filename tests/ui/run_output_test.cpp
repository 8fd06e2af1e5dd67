// What skyhaul --upload writes, run as a child process against pyftpdlib: the levels of the text
// log (-q, -v), the stamped log file (--log-file), the JSON events (--json) as Python's json
// module reads them, and the progress line on a narrow terminal.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TestSupport.h"
#include "config/HvIni.h"
#include "ui/RunOutput.h"

using programrun::kProgram;
using programrun::LogFileGuard;
using programrun::NoDisplay;
using programrun::Result;
using programrun::Run;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Three files; the server holds a folder where b.txt goes, so its store is refused with 550
// on every attempt while a.txt and c.txt go through.
struct OneFails {
    FtpServer server;
    TempDir src, cfg;
    fs::path config;
    OneFails() {
        WriteFile(src.Path() / "a.txt", "alpha");
        WriteFile(src.Path() / "b.txt", "beta");
        WriteFile(src.Path() / "c.txt", "gamma!");
        fs::create_directories(server.Root() / "up" / "b.txt");
        config = cfg.Path() / "run.ini";
        std::ofstream out(config, std::ios::trunc);
        out << "[Directories]\nSrc_CfgDir_=" << src.Str() << "/\n"
            << "[Options]\nIsNotTreatSubfolders=0\nIsNotKeepStructure=0\nIsLogCompletedFiles=1\n"
            << "TreadNum=2\nAttemptsNum=2\n"
            << "[Server]\nHost=" << server.HostPort()
            << "\nTopDir=up\nUser=\nPassword=" << EncodePassword("") << "\n";
    }
    QString Config() const { return Q(config.string()); }
    QString Path(const char* name) const { return Q((src.Path() / name).string()); }
};

// Checks the lines of --json in Python's own json module; it prints what is wrong.
const fs::path kJsonCheck = fs::path(SKYHAUL_TEST_SUPPORT_DIR) / "check_json_events.py";

}  // namespace

class RunOutputTest : public QObject {
    Q_OBJECT
private slots:
    void jsonEventsParse();
    void levels_data();
    void levels();
    void logFileAppendsStampedRuns();
    void logFileThatCannotBeOpenedSendsNothing();
    void progressLineFitsANarrowTerminal();
    void cutToColumns_data();
    void cutToColumns();
};

void RunOutputTest::cutToColumns_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("fits") << QByteArray("abc") << 3 << QByteArray("abc");
    QTest::newRow("ascii") << QByteArray("abcdef") << 4 << QByteArray("abcd");
    // An a-umlaut (2 bytes), a euro sign (3 bytes), an emoji (4 bytes, two columns).
    QTest::newRow("two-byte") << QByteArray(
                                     "a\xc3\xa4"
                                     "b")
                              << 2 << QByteArray("a\xc3\xa4");
    QTest::newRow("three-byte") << QByteArray("\xe2\x82\xac\xe2\x82\xac") << 1
                                << QByteArray("\xe2\x82\xac");
    QTest::newRow("wide cut before") << QByteArray("a\xf0\x9f\x98\x80") << 2 << QByteArray("a");
    QTest::newRow("wide fits") << QByteArray("a\xf0\x9f\x98\x80") << 3
                               << QByteArray("a\xf0\x9f\x98\x80");
    QTest::newRow("CJK") << QByteArray("\xe6\x97\xa5\xe6\x9c\xac") << 3
                         << QByteArray("\xe6\x97\xa5");
    // A byte of no UTF-8 sequence (a Latin-1 file name) is one column of its own.
    QTest::newRow("stray byte") << QByteArray(
                                       "\xe4\xe4"
                                       "x")
                                << 2 << QByteArray("\xe4\xe4");
    QTest::newRow("truncated sequence") << QByteArray("ab\xe2\x82") << 3 << QByteArray("ab\xe2");
    QTest::newRow("no room") << QByteArray("abc") << 0 << QByteArray();
}

void RunOutputTest::cutToColumns() {
    QFETCH(QByteArray, text);
    QFETCH(int, columns);
    QFETCH(QByteArray, shown);
    QCOMPARE(QByteArray::fromStdString(headless::CutToColumns(text.toStdString(), columns)), shown);
}

void RunOutputTest::jsonEventsParse() {
    LogFileGuard gone;
    OneFails job;
    QProcess p;
    p.setProcessEnvironment(NoDisplay());
    p.start(Q(kProgram.string()),
            {QStringLiteral("--upload"), job.Config(), QStringLiteral("--json")});
    QVERIFY(p.waitForFinished(180000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    TempDir work;
    WriteFile(work.Path() / "events.jsonl", p.readAllStandardOutput().toStdString());
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {Q(kJsonCheck.string()), Q((work.Path() / "events.jsonl").string()),
              QString::number(p.exitCode()), Q(job.src.Str())});
    QVERIFY(py.waitForFinished(60000));
    const QString problems = QString::fromUtf8(py.readAll());
    QVERIFY2(
        py.exitCode() == 0 && problems.isEmpty(),
        qPrintable(problems + QStringLiteral("\n") + Q(ReadFile(work.Path() / "events.jsonl"))));
}

void RunOutputTest::levels_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("startAndFiles");  // the run-start line and the uploaded files
    QTest::addColumn<bool>("replies");        // the server's reply lines
    QTest::newRow("default") << QString() << true << false;
    QTest::newRow("-q") << QStringLiteral("-q") << false << false;
    QTest::newRow("--quiet") << QStringLiteral("--quiet") << false << false;
    QTest::newRow("-v") << QStringLiteral("-v") << true << true;
}

void RunOutputTest::levels() {
    QFETCH(QString, option);
    QFETCH(bool, startAndFiles);
    QFETCH(bool, replies);
    LogFileGuard gone;
    OneFails job;
    QStringList args{QStringLiteral("--upload"), job.Config()};
    if (!option.isEmpty())
        args << option;
    const Result r = Run(args);
    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 1);
    const QString all = r.out.join(QLatin1Char('\n'));
    // The errors and the summary, at every level.
    QVERIFY2(r.out.contains(QStringLiteral("Error to upload \"b.txt\". All attempts done.")),
             qPrintable(all));
    QVERIFY(r.out.contains(QStringLiteral("=== Uploading of 3 files finished.")));
    QVERIFY(r.out.contains(QStringLiteral("1 files failed.")));
    QCOMPARE(r.out.last(), QString(51, QLatin1Char('=')));
    QCOMPARE(r.out.filter(QStringLiteral("Error to upload file \"b.txt\"")).size(), 2);
    QCOMPARE(r.out.contains(job.Path("a.txt") + QStringLiteral(" uploaded")), startAndFiles);
    QCOMPARE(r.out.filter(QStringLiteral("=== Upload to")).size(), startAndFiles ? 1 : 0);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const QString head = QStringLiteral("Server reply for \"%1\" (attempt %2 of 2): 550 ")
                                 .arg(job.Path("b.txt"))
                                 .arg(attempt);
        QVERIFY2(std::any_of(r.out.begin(), r.out.end(),
                             [&](const QString& l) { return l.startsWith(head); }) == replies,
                 qPrintable(all));
    }
}

void RunOutputTest::logFileAppendsStampedRuns() {
    LogFileGuard gone;
    OneFails job;
    TempDir logs;
    const fs::path log = logs.Path() / "job.log";
    const QStringList args{QStringLiteral("--upload"), job.Config(),
                           QStringLiteral("--log-file=") + Q(log.string())};
    QCOMPARE(Run(args).code, 1);
    const std::string first = ReadFile(log);
    // The other form of the option, and quiet: the file still gets the whole log.
    const Result second = Run({QStringLiteral("--upload"), job.Config(), QStringLiteral("-q"),
                               QStringLiteral("--log-file"), Q(log.string())});
    QCOMPARE(second.code, 1);
    const std::string both = ReadFile(log);
    QVERIFY(both.size() > first.size());
    QCOMPARE(both.substr(0, first.size()), first);
    const std::vector<std::string> lines = testsupport::FileLines(log);
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d .*)");
    int starts = 0, summaries = 0, messages = 0;
    for (const std::string& line : lines) {
        QVERIFY2(std::regex_match(line, stamp), line.c_str());
        const std::string text = line.substr(line.find(' ') + 1);
        starts += text.rfind("=== Upload to \"", 0) == 0;
        summaries += text == "=== Uploading of 3 files finished.";
        messages +=
            text == "skyhaul: not uploaded, all attempts failed: " + job.src.Str() + "/b.txt";
    }
    QCOMPARE(starts, 2);
    QCOMPARE(summaries, 2);
    QCOMPARE(messages, 2);
}

void RunOutputTest::logFileThatCannotBeOpenedSendsNothing() {
    LogFileGuard gone;
    OneFails job;
    TempDir logs;
    const fs::path log = logs.Path() / "no" / "such" / "folder.log";
    const Result r = Run(
        {QStringLiteral("--upload"), job.Config(), QStringLiteral("--log-file"), Q(log.string())});
    QCOMPARE(r.code, 3);
    QVERIFY2(r.err.contains(Q("the log file \"" + log.string() + "\" cannot be opened")),
             qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
    QVERIFY(job.server.CommandsOnly().empty());
}

void RunOutputTest::progressLineFitsANarrowTerminal() {
    LogFileGuard gone;
    // A file that takes a few seconds, so the progress line is drawn again and again.
    testsupport::FtpServerOptions o;
    o.readLimit = 1 << 20;
    o.steadyRead = true;
    FtpServer server(o);
    TempDir src;
    // A long name with characters of two and three bytes: a cut inside one would show.
    WriteFile(src.Path() / "grosse-datei-\xc3\xa4\xc3\xb6\xc3\xbc-\xe2\x82\xac.bin",
              std::string(4 << 20, 'x'));
    const std::string url = "ftp://" + server.HostPort() + "/up";
    std::vector<std::string> argStore{kProgram.string(), "--upload", "--source", src.Str(), url};
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    const QProcessEnvironment env = NoDisplay();
    for (const QString& k : env.keys())
        envStore.push_back((k + QLatin1Char('=') + env.value(k)).toStdString());
    envStore.push_back("TERM=xterm");
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    winsize ws{};
    ws.ws_col = 40;
    ws.ws_row = 24;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    QVERIFY(pid >= 0);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the child has gone
        bytes.append(buf, size_t(n));
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, bytes.c_str());

    // What the terminal shows between carriage returns and line feeds, without the erase
    // sequence: no piece may be wider than the terminal.
    const std::string erase = "\033[K";
    for (size_t at; (at = bytes.find(erase)) != std::string::npos;)
        bytes.erase(at, erase.size());
    int progressLines = 0;
    size_t start = 0;
    while (start <= bytes.size()) {
        const size_t end = std::min(bytes.find('\r', start), bytes.find('\n', start));
        const std::string piece = bytes.substr(start, end == std::string::npos ? end : end - start);
        int columns = 0;
        for (const char c : piece)
            columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        // A log line (ended by the terminal's CR LF) may be longer: the terminal wraps it once.
        const bool logLine = end != std::string::npos && end + 1 < bytes.size() &&
                             bytes[end] == '\r' && bytes[end + 1] == '\n';
        if (!piece.empty() && !logLine) {
            ++progressLines;
            QVERIFY2(columns <= 40, piece.c_str());
            // Cut on a character boundary: what is left is valid UTF-8.
            QVERIFY2(
                QString::fromUtf8(piece.data(), int(piece.size())).toUtf8().toStdString() == piece,
                piece.c_str());
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    QVERIFY2(progressLines > 0, bytes.c_str());
}

QTEST_GUILESS_MAIN(RunOutputTest)
#include "run_output_test.moc"
