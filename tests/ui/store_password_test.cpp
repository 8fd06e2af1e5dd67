// skyhaul --store-password CONFIG run as a child process: the password from a pipe or a
// pseudo-terminal, what lands in the file, and an upload that logs in with it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QProcess>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TestSupport.h"
#include "config/HvIni.h"
#include "platform/IniStorage.h"

using testsupport::FileLines;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;
using programrun::kProgram;
using programrun::Result;

namespace {

// The program with input on its standard input (a pipe, closed after it).
Result Run(const QStringList& args, const QByteArray& input, const QString& cwd = {}) {
    QProcess p;
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    QProcessEnvironment env = programrun::NoDisplay();
    // The variable is dropped so that a value set in the shell running the tests cannot reach the
    // child and change what a test sees.
    env.remove(QStringLiteral("SKYHAUL_PASSWORD"));
    programrun::Start(p, args, env);
    // A program that has not started within 30 s gives a default-made Result, and nothing is
    // written to the process.
    if (!p.waitForStarted(30000))
        return {};
    p.write(input);
    // Closing the pipe gives the child an end of file. The rows without a line end, or without
    // input at all, need it: nothing else tells the child that no more is coming.
    p.closeWriteChannel();
    Result r = programrun::Finish(p);
    // After a crash QProcess has no meaningful exit code, so -1 takes its place; it equals neither
    // 0 nor 3, the codes the tests here expect.
    if (r.crashed)
        r.code = -1;
    return r;
}

// Gives the value as it stands in the file, still encoded; the tests pass it through
// DecodePassword before they compare.
std::string StoredPassword(const fs::path& file) {
    return platform::IniStorage(file.string()).ReadString("Server", "Password", "");
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The program on a pseudo-terminal of its own, as a user at a terminal starts it.
class PtyChild {
public:
    // Opens the terminal pair and forks. The parent keeps both ends: the master to type and read,
    // the slave so that EchoOn can still query the terminal after the child has gone. On Linux an
    // open slave also keeps reads on the master from failing with EIO once the child closes its
    // own.
    explicit PtyChild(const std::vector<std::string>& args) {
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
            return;
        slave_ = slave;
        pid_ = ::fork();
        // Only a session leader without a controlling terminal can take one, so setsid comes
        // before TIOCSCTTY. Having the slave as controlling terminal is what turns a typed Ctrl+C
        // into SIGINT for the child.
        if (pid_ == 0) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            ::close(master_);
            ::close(slave);
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            std::vector<std::string> store{kProgram.string()};
            store.insert(store.end(), args.begin(), args.end());
            // The pointers are taken only after store is complete, since a later insert could move
            // the strings. The list ends in a null pointer, as execv requires. execv returns only
            // on failure; _exit then leaves with 127 without running the exit handlers copied from
            // the test process.
            std::vector<char*> argv;
            for (auto& a : store)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~PtyChild() {
        // Reached with a live child when a check fails early and the test returns. A child already
        // reaped is left alone, because its pid may by then belong to another process.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
        if (slave_ >= 0)
            ::close(slave_);
    }
    // A copy would kill the same child and close the same descriptors a second time.
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    // False when openpty or fork failed. A failed execv still counts as started and shows up later
    // as exit status 127.
    bool Started() const { return pid_ > 0; }

    // Reads what the child writes until it holds text or 30 s pass.
    bool WaitForOutput(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The search runs over all output gathered so far, so text split between two reads is
        // found, and text that came before the call counts at once.
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Each poll waits at most 100 ms, so the deadline is looked at again even when the
            // child stays silent.
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) > 0) {
                char buf[512];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0)
                    return false;
                output_.append(buf, size_t(n));
            }
        }
        return true;
    }
    // The bytes go through the terminal's line discipline as key presses would: a newline ends the
    // line and 0x03 is the interrupt character. The negation is there because GCC warns about an
    // ignored write result even when it is cast to void.
    void Type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }
    // Echo is a setting of the terminal, not of a descriptor, so the parent's slave end sees what
    // the child set. A failed tcgetattr reads as echo off.
    bool EchoOn() const {
        termios t{};
        return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    // The wait status; -1 when the child is still there after 30 s.
    int Wait() {
        for (int i = 0; i < 3000; ++i) {
            // Keep the pty drained, so the child never blocks on its output; the poll wakes on
            // output at once and otherwise looks again for the child's end every 10 ms.
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, 10) > 0) {
                char buf[512];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0)
                    output_.append(buf, size_t(n));
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // From here the destructor must not signal the pid any more.
                reaped_ = true;
                return status;
            }
        }
        // With glibc neither WIFEXITED nor WIFSIGNALED holds for -1, as its low seven bits are all
        // set, so the callers' first check on the status fails.
        return -1;
    }
    const std::string& Output() const { return output_; }

private:
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    // Both WaitForOutput and Wait append here, so Output() also covers what came after the prompt,
    // including anything the terminal echoed.
    std::string output_;
};

}  // namespace

// Qt Test pairs a slot with the one of the same name plus _data: the latter fills the table, and
// the test then runs once for each row.
class StorePasswordTest : public QObject {
    Q_OBJECT
private slots:
    void storesFirstLineOfStandardInput_data();
    void storesFirstLineOfStandardInput();
    void keepsOtherKeysAndTheirOrder();
    void refusesWhatCannotBeStored_data();
    void refusesWhatCannotBeStored();
    void uploadLogsInWithStoredPassword();
    void terminalEchoIsOffWhileTyping();
    void interruptRestoresTheTerminal();
};

void StorePasswordTest::storesFirstLineOfStandardInput_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("line") << QByteArray("s3cret pass\n") << QStringLiteral("s3cret pass");
    QTest::newRow("CR LF") << QByteArray("s3cret\r\n") << QStringLiteral("s3cret");
    QTest::newRow("no line end") << QByteArray("s3cret") << QStringLiteral("s3cret");
    QTest::newRow("first line only") << QByteArray("one\ntwo\n") << QStringLiteral("one");
    // The longest password that is accepted; refusesWhatCannotBeStored tries 256 bytes, one more.
    QTest::newRow("255 bytes") << QByteArray(255, 'x') << QString(255, QLatin1Char('x'));
}

// A missing file is made with the one key, for its owner only; the name gets "ini" as --upload
// reads it, relative to the current folder.
void StorePasswordTest::storesFirstLineOfStandardInput() {
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    TempDir dir;
    const Result r =
        Run({QStringLiteral("--store-password"), QStringLiteral("job.cfg")}, input, Q(dir.Str()));
    QCOMPARE(r.code, 0);
    const fs::path file = dir.Path() / "job.ini";
    QVERIFY2(fs::exists(file), qPrintable(r.err));
    QCOMPARE(Q(DecodePassword(StoredPassword(file))), expected);
    // The mask keeps the nine rwx bits and leaves out set-id and sticky bits.
    QCOMPARE(int(fs::status(file).permissions() & fs::perms::all), 0600);
    const auto lines = FileLines(file);
    // One section header and one key line, so nothing besides the password was written.
    QCOMPARE(int(lines.size()), 2);
    QCOMPARE(Q(lines[0]), QStringLiteral("[Server]"));
    QVERIFY(r.err.contains(Q(file.string())));
    QVERIFY(!r.err.contains(QString::fromUtf8(input)));
}

void StorePasswordTest::keepsOtherKeysAndTheirOrder() {
    TempDir dir;
    const fs::path file = dir.Path() / "job.ini";
    // The password sits between two other keys and its section between two others, so a key moved
    // to the end of its section or of the file would show.
    const std::string before =
        "; made by hand\n[Options]\nTreadNum=4\n[Server]\nHost=example.org\nPassword=" +
        EncodePassword("old") + "\nUser=me\n[Directories]\nSrc_CfgDir_=/srv/x/\n";
    WriteFile(file, before);
    // Mode 0640 differs from the 0600 a new file gets, so the check at the end can tell the two
    // cases apart.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The file is given after an equals sign here, while the other tests pass it as an argument of
    // its own.
    const Result r =
        Run({QStringLiteral("--store-password=") + Q(file.string())}, QByteArray("new one\n"));
    QCOMPARE(r.code, 0);
    // Every line stays where it was; only the password's value changed.
    std::vector<std::string> lines = FileLines(file);
    // The value is blanked before the comparison and checked by decoding instead; rfind with
    // position 0 matches only at the start of a line.
    for (std::string& line : lines)
        if (line.rfind("Password=", 0) == 0)
            line = "Password=";
    const std::vector<std::string> want = {
        "; made by hand", "[Options]", "TreadNum=4",    "[Server]",           "Host=example.org",
        "Password=",      "User=me",   "[Directories]", "Src_CfgDir_=/srv/x/"};
    QVERIFY(lines == want);
    QCOMPARE(Q(DecodePassword(StoredPassword(file))), QStringLiteral("new one"));
    // The file keeps its mode: it was replaced, not made anew.
    QCOMPARE(int(fs::status(file).permissions() & fs::perms::all), 0640);
}

void StorePasswordTest::refusesWhatCannotBeStored_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("message");
    QTest::newRow("256 bytes") << QByteArray(256, 'x') + '\n' << QStringLiteral("at most 255");
    QTest::newRow("empty line") << QByteArray("\n") << QStringLiteral("empty");
    // No byte at all before the end of input has a message of its own, apart from that for an
    // empty line.
    QTest::newRow("no input") << QByteArray() << QStringLiteral("no password was given");
}

// Nothing is written: an existing file keeps every byte.
void StorePasswordTest::refusesWhatCannotBeStored() {
    QFETCH(QByteArray, input);
    QFETCH(QString, message);
    TempDir dir;
    const fs::path file = dir.Path() / "job.ini";
    const std::string before = "[Server]\nPassword=" + EncodePassword("kept") + "\n";
    WriteFile(file, before);
    const Result r = Run({QStringLiteral("--store-password"), Q(file.string())}, input);
    QCOMPARE(r.code, 3);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QCOMPARE(Q(ReadFile(file)), Q(before));
    // The same input again, now with a file that does not exist: a refusal must not leave one
    // behind.
    const fs::path missing = dir.Path() / "new.ini";
    QCOMPARE(Run({QStringLiteral("--store-password"), Q(missing.string())}, input).code, 3);
    QVERIFY(!fs::exists(missing));
}

// The scripting user's way: store the password, then upload with a URL and that file.
void StorePasswordTest::uploadLogsInWithStoredPassword() {
    FtpServer server;
    TempDir dir, src;
    WriteFile(src.Path() / "a.txt", "alpha");
    WriteFile(src.Path() / "sub" / "b.bin", std::string(70000, 'b'));
    const fs::path file = dir.Path() / "job.ini";
    QCOMPARE(Run({QStringLiteral("--store-password"), Q(file.string())}, "secret\n").code, 0);
    // The URL names user, host and target folder but no password, so the login depends on the one
    // stored just before.
    const Result r = Run({QStringLiteral("--upload"), Q(file.string()), QStringLiteral("--source"),
                          Q(src.Str()), Q("ftp://user@" + server.HostPort() + "/up")},
                         {});
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QCOMPARE(Q(ReadFile(server.Root() / "up" / "a.txt")), QStringLiteral("alpha"));
    QCOMPARE(ReadFile(server.Root() / "up" / "sub" / "b.bin").size(), size_t(70000));
    // The run wrote nothing back.
    QCOMPARE(int(FileLines(file).size()), 2);
}

void StorePasswordTest::terminalEchoIsOffWhileTyping() {
    TempDir dir;
    const fs::path file = dir.Path() / "job.ini";
    PtyChild child({"--store-password", file.string()});
    QVERIFY(child.Started());
    // Waiting for the prompt puts the typing after the point where echo has to be off; keys sent
    // earlier could be echoed by the terminal itself.
    QVERIFY2(child.WaitForOutput("Password for"), child.Output().c_str());
    QVERIFY(!child.EchoOn());
    child.Type("hunter2\n");
    const int status = child.Wait();
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QVERIFY(child.EchoOn());
    // Echoed keys would come back on the master and land in the output, so their absence covers
    // the terminal as well as the program's own messages.
    QVERIFY(child.Output().find("hunter2") == std::string::npos);
    QCOMPARE(Q(DecodePassword(StoredPassword(file))), QStringLiteral("hunter2"));
}

// Ctrl+C while the password is typed: the program dies of SIGINT, echo is back on.
void StorePasswordTest::interruptRestoresTheTerminal() {
    TempDir dir;
    const fs::path file = dir.Path() / "job.ini";
    PtyChild child({"--store-password", file.string()});
    QVERIFY(child.Started());
    QVERIFY2(child.WaitForOutput("Password for"), child.Output().c_str());
    QVERIFY(!child.EchoOn());
    child.Type("half");
    // The terminal makes SIGINT of this byte only while its ISIG flag is set, so the program may
    // turn off echo but not signal keys.
    child.Type("\x03");
    const int status = child.Wait();
    // Death by the signal is required, not an exit code, so a calling shell can see that the user
    // interrupted it.
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGINT);
    QVERIFY(child.EchoOn());
    QVERIFY(!fs::exists(file));
}

// No display is needed in the test itself, as the program runs in a child process.
QTEST_GUILESS_MAIN(StorePasswordTest)
#include "store_password_test.moc"
