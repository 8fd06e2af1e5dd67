// The program's unattended upload (skyhaul --upload) run as a child process without a display:
// what reaches the server, standard output and error, the exit status and the log file.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "ScriptedFtpServer.h"
#include "TestSupport.h"
#include "TlsServers.h"
#include "config/HvIni.h"

using testsupport::CountPrefix;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;
using programrun::Finish;
using programrun::kProgram;
using programrun::LogFileGuard;
using programrun::NoDisplay;
using programrun::Result;
using programrun::Run;
using programrun::SplitLines;
using programrun::Start;

namespace {

// Tests fill this by position, source first and then host, which may carry a port as "host:port".
// The other fields have defaults that a test changes before it calls WriteConfig.
struct Settings {
    std::string source;
    std::string host;
    std::string topDir = "up";
    int attempts = 2;
    // When false, the [Directories] section is left out altogether, which is not the same as an
    // empty source folder.
    bool sourceKey = true;
};

// The file is replaced as a whole, so a test that needs more keys adds them with THvPrivIniFile
// after this call; added before, they would be lost. The password goes through EncodePassword even
// when it is empty, because the program refuses one that is not in its stored form.
void WriteConfig(const fs::path& file, const Settings& s) {
    std::ofstream out(file, std::ios::trunc);
    if (s.sourceKey)
        out << "[Directories]\nSrc_CfgDir_=" << s.source << "/\n";
    out << "[Options]\nIsNotTreatSubfolders=0\n"
        << "IsNotKeepStructure=0\nIsLogCompletedFiles=1\nTreadNum=2\nAttemptsNum=" << s.attempts
        << "\n[Server]\nHost=" << s.host << "\nTopDir=" << s.topDir
        << "\nUser=\nPassword=" << EncodePassword("") << "\n";
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

QStringList L(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* i : items)
        out << QString::fromUtf8(i);
    return out;
}

// The parent's own environment, which is copied below for the child without the variables that
// would give it a display.
extern "C" char** environ;

// Runs the program with its standard output a pipe that is already full, so the child stops at
// its first log line (the run-start line, written between the count and the order-building
// walk); then runs between() and lets the child go on. Bounded: a child that outlives the bound
// is killed and reported as crashed.
Result RunStoppedAtFirstLine(const QStringList& args, const std::function<void()>& between) {
    Result r;
    int out[2], err[2];
    // With O_CLOEXEC the child does not keep these four descriptors. It gets just the copies that
    // the spawn makes on 1 and 2, since a descriptor made by dup2 stays open across the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return r;
    // Fill the pipe without blocking, then make it blocking again for the child.
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    // On Linux a write of up to 4096 bytes to a pipe goes in whole or not at all, so the loop ends
    // when no such piece fits. With the usual pipe of 64 KiB that is 16 writes, and filled becomes
    // 65536. Anything the child then writes has to wait.
    const std::string junk(4096, 'J');
    // Kept until the end, where this many bytes are cut off the front of what was read.
    size_t filled = 0;
    // The non-blocking flag belongs to the open pipe and is shared with the child's copy. It is
    // therefore cleared after this loop and before the spawn; otherwise the child's write would
    // fail at once and not wait.
    for (ssize_t n; (n = ::write(out[1], junk.data(), junk.size())) > 0;)
        filled += size_t(n);
    ::fcntl(out[1], F_SETFL, 0);

    std::vector<std::string> argStore{kProgram.string()};
    for (const auto& a : args)
        argStore.push_back(a.toStdString());
    // The pointers are taken in a second loop, once argStore is complete. A later push_back could
    // move the strings and leave argv pointing at freed memory. The same holds for envStore and
    // envp below.
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        // Each test looks for the name with its equals sign at the start of the entry, so a
        // variable whose name merely contains DISPLAY is kept.
        if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
            v.rfind("QT_QPA_PLATFORM=", 0) != 0)
            envStore.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not search PATH, so argv[0] has to be
    // the full path of the program.
    const int spawned = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    // The parent closes its write ends right after this. While it held them, the reads below would
    // not see the end of the output when the child exits, and the loop would run into the
    // deadline.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return r;
    }
    // One limit of 60 seconds covers the wait for the first line, the call of between() and the
    // reading of the output.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The child waits in write() on its standard output.
    const std::string syscallFile = "/proc/" + std::to_string(pid) + "/syscall";
    // The kernel's syscall file begins with the number of the call the process is blocked in,
    // followed by its arguments in hexadecimal. On x86-64, a write to standard output reads "1 0x1
    // ". A process that is on the CPU shows "running" and does not match. The space at the end
    // keeps 0x1 from matching 0x10 and the like.
    const std::string waiting = std::to_string(SYS_write) + " 0x1 ";
    bool stopped = false;
    int status = 0;
    while (!stopped && std::chrono::steady_clock::now() < deadline) {
        // This waitpid also collects the child, so the branch returns at once: the kill and the
        // waitpid further down must not be reached with a process number that is no longer ours.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Ended before its first log line: its standard error says why.
            char buf[8192];
            const ssize_t n = ::read(err[0], buf, sizeof buf);
            r.err = QStringLiteral("the program ended before its first log line: ") +
                    QString::fromUtf8(buf, n > 0 ? int(n) : 0);
            ::close(out[0]);
            ::close(err[0]);
            return r;
        }
        // Opened afresh in each round, because the file shows the state at the moment it is read.
        std::ifstream in(syscallFile);
        std::string line;
        std::getline(in, line);
        stopped = line.rfind(waiting, 0) == 0;
        if (!stopped)
            ::usleep(2000);
    }
    // Nothing has read from the pipe yet, so the child is still held in its write while between()
    // changes the tree. It goes on when the loop below makes room.
    if (stopped)
        between();
    else
        r.err = QStringLiteral("the program was never seen waiting on its standard output");
    std::string outBytes, errBytes;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // The number of pipes that have not reached their end. It stays at 2 when the child was never
    // seen waiting, as the loop is then skipped, and that leads to the kill below.
    int open = 2;
    while (stopped && open > 0 && std::chrono::steady_clock::now() < deadline) {
        // The short timeout lets the loop look at the deadline even when the child is silent. An
        // interrupted poll is simply tried again.
        if (::poll(fds, 2, 200) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN once the child has closed its end. It must lead to a
            // read as well, since the 0 that read returns is what marks the pipe as finished.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[8192];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? outBytes : errBytes).append(buf, size_t(n));
            } else {
                // poll passes over a negative descriptor. Left in place, the closed pipe would
                // report POLLHUP in every round and the loop would spin. The descriptor itself is
                // closed at the end through out[0] or err[0].
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // A pipe is still open, so the child has outlived the deadline or never stopped at its first
    // line. It is killed and then waited for, so that no zombie remains.
    if (open > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Appended, so that a message set above about the missing stop is kept.
        r.err += QString::fromStdString(errBytes);
    } else {
        ::waitpid(pid, &status, 0);
        // An exit status exists only for a child that ended by itself. One ended by a signal
        // counts as crashed and gets -1.
        r.crashed = !WIFEXITED(status);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Cuts off the junk that was in the pipe before the child wrote. With filled at 65536 and
        // 65,900 bytes read, the last 364 are the program's output. The min keeps substr from
        // throwing when fewer bytes than the junk arrived.
        r.out = SplitLines(
            QByteArray::fromStdString(outBytes.substr(std::min(filled, outBytes.size()))));
        r.err = QString::fromStdString(errBytes);
    }
    ::close(out[0]);
    ::close(err[0]);
    return r;
}

// A loopback port that takes connections into its backlog and never answers them: a transfer
// to it waits until it is stopped.
class SilentPort {
public:
    // The address has port 0, so the kernel picks a free port and getsockname tells which. There
    // is no accept: the kernel completes the connection by itself, so a client connects without
    // trouble and then waits for a greeting that does not come.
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
    // A copy would close the same descriptor a second time, perhaps after its number had gone to
    // something else.
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

}  // namespace

// Qt Test runs the slots in the order of their declaration, and one whose name ends in _data
// supplies the rows for the test of that name. The tests share no server or folder: each sets up
// what it needs, so one can be run alone.
class HeadlessTest : public QObject {
    Q_OBJECT
private slots:
    void uploadsEveryFile_data();
    void uploadsEveryFile();
    void givenUpFileExitsOne();
    void unchangedFilesAreSkippedOnTheNextRun();
    void killedRunIsResumedByTheNextOne();
    void secondRunOfOneTargetDoesNotStart();
    void lostConnectionStopsTheRun();
    void missingSourceFolderIsAConfigurationError();
    void missingDefaultConfigurationIsNamed();
    void refusedBeforeAnyRun_data();
    void refusedBeforeAnyRun();
    void treeChangedBeforeBuilding_data();
    void treeChangedBeforeBuilding();
    void stopSignalEndsRunAndWritesLog_data();
    void stopSignalEndsRunAndWritesLog();
    void commandLine_data();
    void commandLine();
    void unreadableFolderIsLeftOut();
    void handWrittenPasswordIsRefused();
    void serverTroubleEndsTheRun_data();
    void serverTroubleEndsTheRun();
};

// The test writes just run.ini, so all three names have to lead to that file: another extension is
// replaced and a missing one is added.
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
    // 10,240 bytes in which each byte value occurs 40 times. Zero, CR and LF are among them, so a
    // transfer that treated the file as text would change it.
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
    // One start line, three file lines and five lines of summary. Two threads send the files, so
    // the order of the file lines is not fixed: they are looked up with contains, while the lines
    // around them are checked by position.
    QCOMPARE(out.size(), 1 + 3 + 5);
    // The size is 7 bytes of a.txt, 10,240 of b.bin and 0 of empty.txt, 10,247 together, written
    // with a space between the thousands.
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

// Two runs with the same configuration. The first stores three files, then one of them changes,
// and the second may send just that one and has to name the other two as skipped.
void HeadlessTest::unchangedFilesAreSkippedOnTheNextRun() {
    LogFileGuard logFile;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "alpha");
    WriteFile(src.Path() / "sub" / "b.txt", "beta");
    WriteFile(src.Path() / "sub" / "c.txt", "gamma");
    // Written a while ago: a file written just before its upload is sent again the next time,
    // as a later write within the same tick of the file system's clock would leave no trace.
    for (const char* f : {"a.txt", "sub/b.txt", "sub/c.txt"})
        fs::last_write_time(src.Path() / f,
                            fs::last_write_time(src.Path() / f) - std::chrono::minutes(10));
    const fs::path config = cfg.Path() / "run.ini";
    WriteConfig(config, {src.Str(), server.HostPort()});
    // This comes after WriteConfig, which would replace the file and drop the key.
    THvPrivIniFile(config.string()).WriteString("Options", "SkipUnchanged", "1");
    const QStringList args{QStringLiteral("--upload"), Q(config.string())};

    const Result first = Run(args);
    QCOMPARE(first.code, 0);
    QVERIFY(first.out.contains(QStringLiteral("3 files were uploaded without mistakes.")));
    QVERIFY(!first.out.join(QLatin1Char('\n')).contains(QStringLiteral("skipped")));

    // One file changed: the other two are skipped, said per file and in the summary, and the
    // run counts as complete.
    WriteFile(src.Path() / "sub" / "c.txt", "gamma, longer");
    // Forgets the three stores of the first run, so that the count of STOR below is about the
    // second run alone.
    server.ClearCommands();
    const Result second = Run(args);
    QVERIFY2(second.err.isEmpty(), qPrintable(second.err));
    QCOMPARE(second.code, 0);
    const QStringList& out = second.out;
    QVERIFY(out.contains(Q(src.Str() + "/a.txt unchanged, skipped")));
    QVERIFY(out.contains(Q(src.Str() + "/sub/b.txt unchanged, skipped")));
    QVERIFY(out.contains(Q(src.Str() + "/sub/c.txt uploaded")));
    const qsizetype sum = out.indexOf(QStringLiteral("=== Uploading of 3 files finished."));
    // indexOf gives -1 when the line is missing, so this check must come before the lines after it
    // are read by position. It also asks for one line beyond the four that are looked at.
    QVERIFY(sum > 0 && sum + 5 < out.size());
    QCOMPARE(out[sum + 1], QStringLiteral("1 files were uploaded without mistakes."));
    QCOMPARE(out[sum + 2], QStringLiteral("0 files failed."));
    QCOMPARE(out[sum + 3], QStringLiteral("2 files were unchanged and skipped."));
    QVERIFY(out[sum + 4].startsWith(QStringLiteral("Upload process taked ")));
    const auto cmds = server.CommandsOnly();
    QCOMPARE(CountPrefix(cmds, "STOR"), 1);
    QCOMPARE(ReadFile(server.Root() / "up" / "sub" / "c.txt"), std::string("gamma, longer"));
}

// Chunk by chunk, so a difference in 200 MB does not fill the output.
bool SameContent(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    // Files of different length are told apart here, so the loop below can rely on equal sizes.
    if (!fa || !fb || fs::file_size(a) != fs::file_size(b))
        return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        // gcount says how much of the buffer is valid; the rest still holds the chunk before. For
        // 200 MiB, 200 full chunks are followed by an empty read, which compares nothing and sets
        // the end state that stops the loop.
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
    }
    return true;
}

// The first run is killed in the middle of a safe upload, which leaves a temporary file on the
// server. The second run has to go on from exactly the size of that file, and until then the old
// copy must stay as it was.
void HeadlessTest::killedRunIsResumedByTheNextOne() {
    LogFileGuard logFile;
    testsupport::FtpServerOptions o;
    // 40 MiB per second against a file of 200 MiB gives the five seconds.
    o.readLimit = 40 << 20;  // about five seconds for the file: its middle is no race
    FtpServer server(o);
    TempDir src, cfg;
    const fs::path big = src.Path() / "big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int mb = 0; mb < 200; ++mb) {
            // One byte in each 4096 is set to the number of the megabyte plus that of the page,
            // modulo 256. Neighbouring megabytes therefore differ, and so do neighbouring pages,
            // which shows a resume that is off by one of these steps.
            for (size_t i = 0; i < block.size(); i += 4096)
                block[i] = static_cast<char>(mb + i / 4096);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const fs::path upDir = server.Root() / "up";
    fs::create_directories(upDir);
    WriteFile(upDir / "big.bin", "the old copy");
    const fs::path config = cfg.Path() / "run.ini";
    WriteConfig(config, {src.Str(), server.HostPort()});
    THvPrivIniFile(config.string()).WriteString("Options", "SafeUpload", "1");
    const QStringList args{QStringLiteral("--upload"), Q(config.string())};

    // The temporary file of the run, once it holds a good part of the file.
    const auto temp = [&]() -> fs::path {
        // With the error code, a folder that cannot be opened gives an empty listing and no
        // exception, so the result is an empty path.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(upDir, ec))
            if (e.path().filename().string().rfind(".skyhaul", 0) == 0)
                return e.path();
        return {};
    };
    // Gives 0 when there is no temporary file, and also when it vanishes between the listing and
    // the question for its size. The waits below can thus poll it at any moment.
    const auto partSize = [&] {
        std::error_code ec;
        const fs::path t = temp();
        const auto n = t.empty() ? uintmax_t{0} : fs::file_size(t, ec);
        return ec ? uintmax_t{0} : n;
    };
    QProcess p;
    Start(p, args);
    // At 60 of 200 MiB there are still 140 to go, about three and a half seconds at the server's
    // limit. That leaves time for the kill to hit a running transfer.
    QVERIFY(QTest::qWaitFor([&] { return partSize() > (60u << 20); }, 120000));
    p.kill();  // SIGKILL: nothing of ours runs after this
    QVERIFY(p.waitForFinished(10000));
    // Makes sure that the kill ended the run. A run that had finished before it would leave
    // nothing to resume.
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    // The server finishes writing what it received. Its throttle pauses reading for up to a
    // second at a time, so the size must stay the same for longer than that.
    uintmax_t left = 0;
    auto lastChange = std::chrono::steady_clock::now();
    // Each change of size starts the 2.5 seconds again. The last size seen is the one the next run
    // has to resume at, so a value taken too early would fail the checks on REST.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const uintmax_t now = partSize();
            if (now != left) {
                left = now;
                lastChange = std::chrono::steady_clock::now();
            }
            return now > 0 &&
                   std::chrono::steady_clock::now() - lastChange > std::chrono::milliseconds(2500);
        },
        30000));
    // The killed run wrote to the temporary file alone, so the published name still has its old
    // content.
    QCOMPARE(ReadFile(upDir / "big.bin"), std::string("the old copy"));
    QVERIFY(left < fs::file_size(big));

    server.ClearCommands();
    const Result r = Run(args);
    QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
    QCOMPARE(r.code, 0);
    // The offset must be the exact size found on the server. Were it 70,000,000 bytes, the log
    // would say "resumed at 70000000" and the server would have seen "REST 70000000" before the
    // single STOR.
    QVERIFY(r.out.contains(Q(big.string() + " resumed at " + std::to_string(left))));
    const auto cmds = server.CommandsOnly();
    QCOMPARE(CountPrefix(cmds, "REST " + std::to_string(left)), 1);
    QCOMPARE(CountPrefix(cmds, "STOR "), 1);
    QVERIFY(SameContent(upDir / "big.bin", big));
    // The temporary name is gone after the resumed run, and the complete content is under the real
    // one.
    QVERIFY(temp().empty());
}

void HeadlessTest::secondRunOfOneTargetDoesNotStart() {
    // A cron job that overlaps the next one: the second run of the same target leaves the
    // first one's temporary file alone and says why it did not start.
    LogFileGuard logFile;
    testsupport::FtpServerOptions o;
    // 8 MiB per second for 30 MiB is just under four seconds, in which the second run has to start
    // and give up.
    o.readLimit = 8 << 20;  // a few seconds for the file
    FtpServer server(o);
    TempDir src, cfg;
    const fs::path big = src.Path() / "big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int mb = 0; mb < 30; ++mb) {
            for (size_t i = 0; i < block.size(); i += 4096)
                block[i] = static_cast<char>(mb * 3 + i / 4096);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const fs::path upDir = server.Root() / "up";
    const fs::path config = cfg.Path() / "run.ini";
    WriteConfig(config, {src.Str(), server.HostPort()});
    THvPrivIniFile(config.string()).WriteString("Options", "SafeUpload", "1");
    THvPrivIniFile(config.string()).WriteString("Options", "SkipUnchanged", "1");
    const QStringList args{QStringLiteral("--upload"), Q(config.string())};
    // More than 1 MiB in the temporary file shows that the first run is in the middle of its
    // transfer. The folder may not exist at the first calls, since it is left to the run to create
    // it; the error code turns that into an empty listing.
    const auto tempThere = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(upDir, ec))
            if (e.path().filename().string().rfind(".skyhaul", 0) == 0 &&
                fs::file_size(e.path(), ec) > (1u << 20))
                return true;
        return false;
    };
    QProcess first;
    Start(first, args);
    QVERIFY(QTest::qWaitFor(tempThere, 60000));
    // Runs to its end while the first is still sending. Exit status 8 stands for a target that is
    // already in use.
    const Result second = Run(args);
    QCOMPARE(second.code, 8);
    // The configuration has an empty user, which the message gives as anonymous, and the top
    // folder "up" appears as /up. The process number is that of the first run.
    const QString want = QStringLiteral(
                             "Another upload to ftp://anonymous@127.0.0.1:%1/up is "
                             "running (process %2); this run did not start.")
                             .arg(server.Port())
                             .arg(first.processId());
    QVERIFY2(second.err.contains(want), qPrintable(second.err));
    const Result r = Finish(first);
    QCOMPARE(r.code, 0);
    QVERIFY(SameContent(upDir / "big.bin", big));
    // The second run sent nothing at all: one store, by the first.
    QCOMPARE(CountPrefix(server.CommandsOnly(), "STOR "), 1);
    // The second run did not take the unfinished temporary file for a leftover and delete it.
    QCOMPARE(CountPrefix(server.CommandsOnly(), "DELE "), 0);
}

void HeadlessTest::givenUpFileExitsOne() {
    LogFileGuard logFile;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "1");
    // The top folder lies under a regular file: the server can neither enter nor create it.
    WriteFile(server.Root() / "blocker", "file");
    Settings s{src.Str(), server.HostPort(), "/blocker/in"};
    // One attempt is enough here, because the folder cannot be made however often it is tried.
    s.attempts = 1;
    WriteConfig(cfg.Path() / "run.ini", s);

    const Result r = Run({QStringLiteral("--upload"), Q((cfg.Path() / "run.ini").string())});

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 1);
    QVERIFY(r.out.contains(QStringLiteral("Error to upload \"a.txt\". All attempts done.")));
    QVERIFY(r.out.contains(QStringLiteral("0 files were uploaded without mistakes.")));
    QVERIFY(r.out.contains(QStringLiteral("1 files failed.")));
    QCOMPARE(r.out.last(), QString(51, QLatin1Char('=')));
    // The regular file in the way of the folder has been neither replaced nor changed.
    QCOMPARE(ReadFile(server.Root() / "blocker"), std::string("file"));
    // Standard error names the file by its full path, which the log line does not.
    QVERIFY2(r.err.contains(Q("not uploaded, all attempts failed: " + src.Str() + "/a.txt\n")),
             qPrintable(r.err));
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
    // Exit status 5 is for a server that cannot be reached, as opposed to 1 for files that failed.
    // With three attempts set, the run still ends by itself and does not wait for someone to
    // continue it.
    QCOMPARE(r.code, 5);
    QVERIFY(r.out.contains(Q("Connection to \"" + host + "\" lost.")));
    QVERIFY2(r.err.contains(QStringLiteral("connection to the server was lost")),
             qPrintable(r.err));
    // The run was cut short, yet its log file was written.
    QVERIFY(ReadFile(logFile.Path()).find("\" lost.\r\n") != std::string::npos);
}

void HeadlessTest::missingSourceFolderIsAConfigurationError() {
    LogFileGuard logFile;
    FtpServer server;
    TempDir cfg;
    // The folder "gone" is never created. The server is a working one, so the source folder is the
    // one thing wrong with this configuration.
    WriteConfig(cfg.Path() / "run.ini", {(cfg.Path() / "gone").string(), server.HostPort()});

    const Result r = Run({QStringLiteral("--upload"), Q((cfg.Path() / "run.ini").string())});

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 3);
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.contains(QStringLiteral("Wrong program configuration.")), qPrintable(r.err));
    QVERIFY2(r.err.contains(QStringLiteral("nothing was uploaded")), qPrintable(r.err));
    // The source is checked before any connection is made, so the server has not seen a single
    // command.
    QVERIFY(server.CommandsOnly().empty());
}

void HeadlessTest::missingDefaultConfigurationIsNamed() {
    // A copy of the program in a folder of its own keeps its settings there (a portable
    // copy): without CONFIG and without a saved Skyhaul.ini it says which file it looked for.
    TempDir dir;
    const fs::path program = dir.Path() / "skyhaul";
    // copy_file carries the permissions over as well, so the copy can be started.
    fs::copy_file(kProgram, program);
    QProcess p;
    p.setProcessEnvironment(NoDisplay());
    // The process is set up by hand because the copy has to be started, not the program at
    // kProgram.
    p.setProgram(QString::fromStdString(program.string()));
    p.setArguments({QStringLiteral("--upload")});
    p.start();
    const Result r = Finish(p);
    QCOMPARE(r.code, 3);
    const QString want = Q("skyhaul: the configuration file \"" +
                           (dir.Path() / "Skyhaul.ini").string() + "\" does not exist");
    QVERIFY2(r.err.contains(want), qPrintable(r.err));
    // Looking for the settings must not create them.
    QVERIFY(!fs::exists(dir.Path() / "Skyhaul.ini"));
}

// In the messages, %1 stands for the folder of the configuration. The two rows with a missing file
// both expect absent.ini, since the extension given on the command line is replaced before the
// file is looked for.
void HeadlessTest::refusedBeforeAnyRun_data() {
    QTest::addColumn<QString>("config");  // the name on the command line, inside the temp folder
    QTest::addColumn<bool>("sourceKey");
    QTest::addColumn<QString>("host");  // empty: the test server
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("source");  // empty: a temp folder with one file
    QTest::newRow("config file missing")
        << QStringLiteral("absent.ini") << true << QString()
        << QStringLiteral("the configuration file \"%1/absent.ini\" does not exist") << QString();
    QTest::newRow("config named with another extension missing")
        << QStringLiteral("absent.cfg") << true << QString()
        << QStringLiteral("the configuration file \"%1/absent.ini\" does not exist") << QString();
    QTest::newRow("no source folder key")
        << QStringLiteral("run.ini") << false << QString()
        << QStringLiteral("no source folder is set in \"%1/run.ini\"; nothing was uploaded.")
        << QString();
    // 99999 lies above 65535, the highest port number.
    QTest::newRow("port out of range")
        << QStringLiteral("run.ini") << true << QStringLiteral("127.0.0.1:99999")
        << QStringLiteral("The server host \"127.0.0.1:99999\" is not valid.") << QString();
    QTest::newRow("unclosed bracket")
        << QStringLiteral("run.ini") << true << QStringLiteral("[::1")
        << QStringLiteral("The server host \"[::1\" is not valid.") << QString();
    QTest::newRow("root of the file system as source")
        << QStringLiteral("run.ini") << true << QString()
        << QStringLiteral("is the root of the file system; nothing was uploaded.")
        << QStringLiteral("/");
}

void HeadlessTest::refusedBeforeAnyRun() {
    QFETCH(QString, config);
    QFETCH(bool, sourceKey);
    QFETCH(QString, host);
    QFETCH(QString, message);
    QFETCH(QString, source);
    LogFileGuard logFile;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "1");
    Settings s{source.isEmpty() ? src.Str() : source.toStdString(),
               host.isEmpty() ? server.HostPort() : host.toStdString()};
    s.sourceKey = sourceKey;
    // A valid run.ini is there in the rows with a missing file too, so the program would be caught
    // if it fell back to another configuration in the same folder.
    WriteConfig(cfg.Path() / "run.ini", s);

    const Result r =
        Run({QStringLiteral("--upload"), Q((cfg.Path() / config.toStdString()).string())});

    QVERIFY(!r.crashed);
    // Settings that cannot make a run are a configuration error.
    QCOMPARE(r.code, 3);
    // A message without %1 comes through arg() unchanged, so the rows that name no folder can
    // share this check.
    QVERIFY2(r.err.contains(message.arg(Q(cfg.Str()))), qPrintable(r.err));
    // Nothing was counted, logged or sent.
    QVERIFY2(r.out.isEmpty(), qPrintable(r.out.join(QLatin1Char('\n'))));
    QVERIFY(server.CommandsOnly().empty());
    QVERIFY(!fs::exists(logFile.Path()));
}

void HeadlessTest::treeChangedBeforeBuilding_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("onServer");
    QTest::addColumn<QString>("line");  // a log line that must be there
    // A folder gone between the count and the building of the orders: said, and exit 1.
    QTest::newRow("folder removed")
        << QStringLiteral("rm sub") << 1 << L({"up/a.txt"})
        << QStringLiteral(
               "Cannot enter folder \"%1/sub\": No such file or directory (error 2). "
               "Its files are not uploaded.");
    // Every order built was uploaded: the count's number does not decide the exit status.
    QTest::newRow("file added") << QStringLiteral("add new.txt") << 0
                                << L({"up/a.txt", "up/new.txt", "up/sub/b.txt"})
                                << QStringLiteral("=== Uploading of 2 files finished.");
    // The count saw two files and the walk finds just sub/b.txt. One order is built and uploaded,
    // which makes the run complete with exit status 0.
    QTest::newRow("file removed") << QStringLiteral("rm a.txt") << 0 << L({"up/sub/b.txt"})
                                  << QStringLiteral("1 files were uploaded without mistakes.");
}

// The tree changes between the two passes over the source, the count and the building of the
// orders. In the row that adds a file, the count saw 2 and the summary repeats that number,
// although three files end up on the server.
void HeadlessTest::treeChangedBeforeBuilding() {
    QFETCH(QString, change);
    QFETCH(int, code);
    QFETCH(QStringList, onServer);
    QFETCH(QString, line);
    LogFileGuard logFile;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "1");
    WriteFile(src.Path() / "sub" / "b.txt", "2");
    WriteConfig(cfg.Path() / "run.ini", {src.Str(), server.HostPort()});

    const Result r = RunStoppedAtFirstLine(
        {QStringLiteral("--upload"), Q((cfg.Path() / "run.ini").string())}, [&] {
            const auto verb = change.section(QLatin1Char(' '), 0, 0);
            // Takes everything after the first space, so "add new.txt" gives new.txt, and a name
            // with spaces would stay whole.
            const auto target = src.Path() / change.section(QLatin1Char(' '), 1).toStdString();
            if (verb == QStringLiteral("rm"))
                fs::remove_all(target);
            else
                WriteFile(target, "3");
        });

    QVERIFY2(!r.crashed, qPrintable(r.err));
    QCOMPARE(r.code, code);
    const QString want = line.arg(Q(src.Str()));
    QVERIFY2(r.out.contains(want),
             qPrintable(r.out.join(QLatin1Char('\n')) + QStringLiteral("\n") + r.err));
    QStringList files;
    for (const auto& e : fs::recursive_directory_iterator(server.Root()))
        if (e.is_regular_file())
            files << Q(fs::relative(e.path(), server.Root()).string());
    // A directory listing has no fixed order, so the paths are sorted. The lists in the rows must
    // be in sorted order for the same reason.
    files.sort();
    QCOMPARE(files, onServer);
    // The log file is written in every case.
    QVERIFY(ReadFile(logFile.Path()).find(want.toStdString() + "\r\n") != std::string::npos);
}

void HeadlessTest::stopSignalEndsRunAndWritesLog_data() {
    QTest::addColumn<bool>("interrupt");  // SIGINT (Ctrl-C); otherwise SIGTERM
    QTest::newRow("SIGTERM") << false;
    QTest::newRow("SIGINT") << true;
}

// The silent port keeps the transfers waiting, so neither of the two files can finish before the
// signal arrives and both must be listed as left.
void HeadlessTest::stopSignalEndsRunAndWritesLog() {
    QFETCH(bool, interrupt);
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
            // Reading takes the bytes out of the process object, so they are collected here and
            // joined below with what Finish returns. The text may come in pieces, which is why the
            // whole collection is searched.
            out += p.readAllStandardOutput();
            return out.contains("=== Upload to ");
        },
        60000));
    ::kill(static_cast<pid_t>(p.processId()), interrupt ? SIGINT : SIGTERM);
    const Result r = Finish(p);

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 7);
    const QByteArray all = out + r.out.join(QLatin1Char('\n')).toUtf8();
    // A stopped run has no summary, which could be taken for the end of a complete one.
    QVERIFY(!all.contains("=== Uploading of"));
    // The log and the log file say that the user stopped it, and which files are left.
    const std::string stopped = "Upload stopped by the user; 2 files were not uploaded.";
    QVERIFY2(all.contains(stopped.c_str()), all.constData());
    const std::string log = ReadFile(logFile.Path());
    QVERIFY2(log.rfind("=== Upload to \"127.0.0.1:", 0) == 0, log.c_str());
    // The line ends on both sides make sure that each text is a line of its own and not part of
    // another message.
    for (const std::string& line : {stopped, src.Str() + "/a.txt", src.Str() + "/b.txt"})
        QVERIFY2(log.find("\r\n" + line + "\r\n") != std::string::npos, log.c_str());
}

// Help and version go to standard output with status 0, and mistakes in the command line go to
// standard error with status 2.
void HeadlessTest::commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("onStdout");
    QTest::addColumn<QString>("text");
    QTest::newRow("help") << L({"--help"}) << 0 << true << QStringLiteral("--upload [CONFIG]");
    QTest::newRow("short help") << L({"-h"}) << 0 << true << QStringLiteral("--upload [CONFIG]");
    QTest::newRow("help names the exit codes")
        << L({"--help"}) << 0 << true << QStringLiteral("  4  the server refused the login\n");
    QTest::newRow("short help after upload")
        << L({"--upload", "-h"}) << 0 << true << QStringLiteral("--upload [CONFIG]");
    QTest::newRow("unknown short option")
        << L({"--upload", "-x"}) << 2 << false << QStringLiteral("unknown option -x");
    QTest::newRow("version") << L({"--version"}) << 0 << true << QStringLiteral("Skyhaul ");
    QTest::newRow("help after upload")
        << L({"--upload", "--help"}) << 0 << true << QStringLiteral("--upload [CONFIG]");
    QTest::newRow("unknown option")
        << L({"--bogus"}) << 2 << false << QStringLiteral("unknown option --bogus");
    // The file x.ini does not exist, which would be exit status 3. Status 2 shows that the options
    // are checked before the configuration is looked for.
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

// One folder of the tree that the program cannot read: the rest is uploaded, the folder gets one
// line, and the run is not complete. Root reads every folder, so as root the program runs
// without the rights to pass over file modes.
void HeadlessTest::unreadableFolderIsLeftOut() {
    QString program = Q(kProgram.string());
    QStringList prefix;
    // For a program started by root, the kernel grants the capabilities of the bounding set
    // together with those of the inheritable set. Both therefore lose the two rights that pass
    // over file modes. setpriv then runs the program, whose path follows its own options.
    if (::geteuid() == 0) {
        program = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (program.isEmpty()) {
            if (testsupport::InCi())
                QFAIL("setpriv is missing (Debian package util-linux)");
            QSKIP("setpriv is missing (Debian package util-linux)");
        }
        prefix = L({"--inh-caps=-dac_override,-dac_read_search",
                    "--bounding-set=-dac_override,-dac_read_search"});
        prefix << Q(kProgram.string());
    }
    LogFileGuard logFile;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "alpha");
    WriteFile(src.Path() / "locked" / "secret.txt", "never");
    WriteFile(src.Path() / "locked" / "inner" / "deep.txt", "never");
    WriteFile(src.Path() / "sub" / "b.txt", "beta");
    WriteFile(src.Path() / "zzz" / "c.txt", "gamma");
    // Done after the files inside were written, as nothing could be created in the folder
    // afterwards without special rights.
    fs::permissions(src.Path() / "locked", fs::perms::none);
    WriteConfig(cfg.Path() / "run.ini", {src.Str(), server.HostPort()});

    QProcess p;
    p.setProcessEnvironment(NoDisplay());
    p.setProgram(program);
    p.setArguments(prefix + L({"--upload"}) << Q((cfg.Path() / "run.ini").string()));
    p.start();
    const Result r = Finish(p);
    // Put back before the first check. A failed check returns from the test at once, and the
    // temporary folder could then not be emptied.
    fs::permissions(src.Path() / "locked", fs::perms::owner_all);

    QVERIFY2(!r.crashed, qPrintable(r.err));
    // The summary below says 0 failed, as the files in the folder were never seen and so never
    // counted. The exit status is what tells a script that something was left out.
    QCOMPARE(r.code, 1);
    QCOMPARE(ReadFile(server.Root() / "up" / "a.txt"), std::string("alpha"));
    QCOMPARE(ReadFile(server.Root() / "up" / "sub" / "b.txt"), std::string("beta"));
    QCOMPARE(ReadFile(server.Root() / "up" / "zzz" / "c.txt"), std::string("gamma"));
    QVERIFY(!fs::exists(server.Root() / "up" / "locked"));
    // One line for the folder, though both the count and the walk met it.
    const QString line = Q("Cannot enter folder \"" + src.Str() +
                           "/locked\": Permission denied (error 13). Its files are not uploaded.");
    QCOMPARE(r.out.count(line), 1);
    // No other line mentions the folder, so the folder "inner" beneath it gets no message of its
    // own.
    QCOMPARE(r.out.filter(QStringLiteral("locked")).size(), 1);
    QVERIFY(r.out.contains(QStringLiteral("=== Uploading of 3 files finished.")));
    QVERIFY(r.out.contains(QStringLiteral("3 files were uploaded without mistakes.")));
    QVERIFY(r.out.contains(QStringLiteral("0 files failed.")));
    QVERIFY(ReadFile(logFile.Path()).find(line.toStdString() + "\r\n") != std::string::npos);
}

// A password typed into the file by hand is not sent: the run says how to store one and sends
// nothing.
void HeadlessTest::handWrittenPasswordIsRefused() {
    LogFileGuard logFile;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "1");
    const fs::path config = cfg.Path() / "run.ini";
    WriteConfig(config, {src.Str(), server.HostPort()});
    THvPrivIniFile(config.string()).WriteString("Server", "User", "user");
    // Written as plain text on purpose, without EncodePassword, as someone editing the file would
    // do it.
    THvPrivIniFile(config.string()).WriteString("Server", "Password", "secret");

    const Result r = Run({QStringLiteral("--upload"), Q(config.string())});

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, 3);
    const QString want = Q("Error: Configuration file \"" + config.string() +
                           "\": The password in the configuration file is not in the form in "
                           "which the program stores passwords (a password written into the "
                           "file by hand is not read), so it was not loaded. To store a "
                           "password, type it in the window and press Save Configuration.\n");
    // Standard error is compared as a whole, so nothing else may be printed, and the expected text
    // does not repeat the password.
    QCOMPARE(r.err, want);
    QVERIFY2(r.out.isEmpty(), qPrintable(r.out.join(QLatin1Char('\n'))));
    QVERIFY(server.CommandsOnly().empty());
}

// Exit status 4 is for a refused login. Status 5 is for a server that cannot be reached, does not
// answer or does not speak FTP.
void HeadlessTest::serverTroubleEndsTheRun_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("line");  // a log line of the run; %1: the server's host:port
    // pyftpdlib answers a failed login after three seconds.
    QTest::newRow("wrong password, pyftpdlib")
        << QStringLiteral("pyftpdlib") << 4
        << QStringLiteral(
               "The server refused the login (530 Authentication failed.): check "
               "the user name and password.");
    QTest::newRow("wrong user, vsftpd")
        << QStringLiteral("vsftpd") << 4
        << QStringLiteral(
               "The server refused the login (530 This FTP server is anonymous "
               "only.): check the user name and password.");
    QTest::newRow("nothing listening")
        << QStringLiteral("closed") << 5 << QStringLiteral("Connection to \"%1\" lost.");
    QTest::newRow("silent server")
        << QStringLiteral("silent") << 5 << QStringLiteral("Connection to \"%1\" lost.");
    QTest::newRow("an SSH server") << QStringLiteral("ssh") << 5
                                   << QStringLiteral(
                                          "The server at %1 does not speak FTP (it greeted with "
                                          "\"SSH-2.0-OpenSSH_9.2p1\"); for SFTP choose SFTP.");
}

// Twenty files, four threads, three attempts and Timeout 1 (5 for a login, which pyftpdlib
// answers after three seconds) against a server the run cannot use: it ends by itself, with
// the code of the cause, without a log line per file.
void HeadlessTest::serverTroubleEndsTheRun() {
    QFETCH(QString, server);
    QFETCH(int, code);
    QFETCH(QString, line);
    LogFileGuard logFile;
    // Just the server that the row names is created. The pointers are declared out here so that it
    // lives until the end of the test, as its commands are still read after the run.
    std::unique_ptr<FtpServer> ftp;
    std::unique_ptr<testsupport::VsftpdServer> vsftpd;
    std::unique_ptr<SilentPort> silent;
    std::unique_ptr<testsupport::ScriptedFtpServer> ssh;
    std::string host;
    if (server == QLatin1String("pyftpdlib")) {
        ftp = std::make_unique<FtpServer>();
        host = ftp->HostPort();
    } else if (server == QLatin1String("vsftpd")) {
        std::string why;
        if (!testsupport::VsftpdServer::Available(why)) {
            if (testsupport::InCi())
                QFAIL(("vsftpd cannot run: " + why).c_str());
            QSKIP(("vsftpd cannot run: " + why).c_str());
        }
        testsupport::VsftpdOptions o;
        o.tls = false;
        vsftpd = std::make_unique<testsupport::VsftpdServer>(o);
        host = vsftpd->HostPort();
    } else if (server == QLatin1String("closed")) {
        // A port on which nothing listens, so that a connection is refused at once. The silent
        // server below accepts it and lets the timeout run out.
        host = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
    } else if (server == QLatin1String("silent")) {
        silent = std::make_unique<SilentPort>();
        host = "127.0.0.1:" + std::to_string(silent->Port());
    } else {
        ssh = std::make_unique<testsupport::ScriptedFtpServer>(
            [](testsupport::ScriptedFtpServer::Session& s) {
                // Sent as the greeting, in the place where an FTP server would send its 220 line.
                s.Reply("SSH-2.0-OpenSSH_9.2p1");
                s.WaitForClose();
            });
        host = ssh->HostPort();
    }
    TempDir src, cfg;
    for (int i = 0; i < 20; ++i)
        WriteFile(src.Path() / ("f" + std::to_string(i)), std::to_string(i));
    const fs::path config = cfg.Path() / "run.ini";
    Settings s{src.Str(), host};
    s.attempts = 3;
    WriteConfig(config, s);
    THvPrivIniFile ini(config.string());
    // Replaces the values that WriteConfig has just written, so these lines have to follow it.
    ini.WriteString("Options", "TreadNum", "4");
    ini.WriteString("Options", "Timeout", code == 4 ? "5" : "1");
    ini.WriteString("Server", "User", "someone");
    // Has to be encoded: a plain "wrong" would end the run as a configuration error with status 3,
    // before any login.
    ini.WriteString("Server", "Password", EncodePassword("wrong"));

    const auto started = std::chrono::steady_clock::now();
    const Result r = Run({QStringLiteral("--upload"), Q(config.string())});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();

    QVERIFY(!r.crashed);
    QCOMPARE(r.code, code);
    const QString want = line.arg(Q(host));
    // Up to four threads can meet the same trouble at the same time, and the cause is still logged
    // once.
    QCOMPARE(r.out.count(want), 1);
    // No line per file: nothing was the files' fault.
    for (const QString& l : r.out)
        QVERIFY2(!l.startsWith(QLatin1String("Error to upload")), qPrintable(l));
    // Stays at -1 for the closed and the silent port, where there is nothing to count. For the SSH
    // greeting, connections are counted in place of logins.
    int logins = -1;
    if (ftp)
        logins = CountPrefix(ftp->CommandsOnly(), "USER ");
    else if (vsftpd)
        logins = CountPrefix(vsftpd->Commands(), "USER ");
    else if (ssh)
        logins = ssh->Connections();
    // One try per thread at the most. If each file used all its attempts, there would be 20 times
    // 3, or 60.
    if (logins >= 0)
        QVERIFY2(logins <= 4, qPrintable(QString::number(logins)));
    if (code == 4)
        QVERIFY(r.out.contains(QStringLiteral("20 files failed.")));
    // The SSH server is left out because it does accept connections; its line names another cause.
    if (code == 5 && !ssh)
        QCOMPARE(r.out.filter(QStringLiteral("does not accept connections")).size(), 1);
    // The time taken is printed for information and not checked, so a slow machine does not fail
    // the test.
    qInfo("%s: exit %d after %lld ms, %d logins", qPrintable(server), r.code,
          static_cast<long long>(took), logins);
}

// Starts without a GUI application object, so the test itself needs no display either.
QTEST_GUILESS_MAIN(HeadlessTest)
#include "headless_test.moc"
