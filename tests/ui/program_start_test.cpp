// How skyhaul starts: the unattended upload loads no window toolkit, and without --upload the
// program hands over to the window program, found beside it (a build, a portable copy) or in
// the installed helper folder, with its own arguments and its own folder for the settings.
#include <QProcess>

#include <QTest>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport.h"

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path kProgram = SKYHAUL_PROGRAM;
const fs::path kWindowProgram = SKYHAUL_WINDOW_PROGRAM;

// The libraries the dynamic loader would map for program, one line each.
QString LoadedLibraries(const fs::path& program) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_TRACE_LOADED_OBJECTS"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(program.string()), {});
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

std::string ReadLink(const std::string& path) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

// A file of /proc that holds NUL-separated strings.
std::vector<std::string> ProcStrings(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    std::string item;
    while (std::getline(in, item, '\0'))
        out.push_back(item);
    return out;
}

void CopyProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace

class ProgramStartTest : public QObject {
    Q_OBJECT
private slots:
    void uploadLoadsNoWindowToolkit();
    void windowProgramTakesOver_data();
    void windowProgramTakesOver();
    void missingWindowProgramIsSaid();
    void noDisplayIsSaid();
    void stopSignalClosesTheWindow();
};

void ProgramStartTest::uploadLoadsNoWindowToolkit() {
    const QString program = LoadedLibraries(kProgram);
    QVERIFY2(program.contains(QStringLiteral("libQt6Core.so")), qPrintable(program));
    QVERIFY2(!program.contains(QStringLiteral("libQt6Gui.so")), qPrintable(program));
    QVERIFY2(!program.contains(QStringLiteral("libQt6Widgets.so")), qPrintable(program));
    // The same look at the window program sees the toolkit, so the check above can fail.
    const QString window = LoadedLibraries(kWindowProgram);
    QVERIFY2(window.contains(QStringLiteral("libQt6Widgets.so")), qPrintable(window));
}

void ProgramStartTest::windowProgramTakesOver_data() {
    QTest::addColumn<QString>("launcher");
    QTest::addColumn<QString>("window");
    QTest::newRow("beside it") << QStringLiteral("skyhaul") << QStringLiteral("skyhaul-window");
    QTest::newRow("installed layout")
        << QStringLiteral("bin/skyhaul") << QStringLiteral("libexec/skyhaul/skyhaul-window");
}

void ProgramStartTest::windowProgramTakesOver() {
    QFETCH(QString, launcher);
    QFETCH(QString, window);
    TempDir dir;
    const fs::path launcherPath = dir.Path() / launcher.toStdString();
    const fs::path windowPath = dir.Path() / window.toStdString();
    CopyProgram(kProgram, launcherPath);
    CopyProgram(kWindowProgram, windowPath);

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The window remembers its place; not in this user's real state folder.
    env.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString(dir.Path().string()));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(QString::fromStdString(dir.Path().string()));
    p.start(QString::fromStdString(launcherPath.string()), {QStringLiteral("none.ini")});
    QVERIFY(p.waitForStarted(10000));
    const std::string proc = "/proc/" + std::to_string(p.processId());
    // The same process becomes the window program, which then waits for its user.
    // Taken over once the window program's toolkit is mapped: the exec is complete by then, and
    // the arguments and environment are the new program's.
    std::string exe;
    testsupport::WaitFor(
        [&] {
            exe = ReadLink(proc + "/exe");
            std::ifstream maps(proc + "/maps");
            const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
            return exe == windowPath.string() &&
                   mapped.find("libQt6Widgets.so") != std::string::npos;
        },
        std::chrono::seconds(10));
    const std::vector<std::string> argv = ProcStrings(proc + "/cmdline");
    const std::vector<std::string> environ = ProcStrings(proc + "/environ");
    const bool stillRunning = p.state() == QProcess::Running;
    p.kill();
    p.waitForFinished(10000);

    QCOMPARE(exe, windowPath.string());
    QVERIFY(stillRunning);
    // The desktop knows the window by the name the user started; the arguments go along.
    QCOMPARE(argv, (std::vector<std::string>{launcherPath.string(), "none.ini"}));
    // The settings are found where skyhaul itself finds them, not beside the helper.
    const std::string handedOver =
        "SKYHAUL_PROGRAM_DIR=" + launcherPath.parent_path().string() + "/";
    QVERIFY2(std::find(environ.begin(), environ.end(), handedOver) != environ.end(),
             handedOver.c_str());
}

void ProgramStartTest::missingWindowProgramIsSaid() {
    TempDir dir;
    const fs::path launcherPath = dir.Path() / "skyhaul";
    CopyProgram(kProgram, launcherPath);
    QProcess p;
    p.start(QString::fromStdString(launcherPath.string()), {});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(QString::fromStdString("skyhaul: cannot start the window program \"" +
                                                 (dir.Path() / "skyhaul-window").string() +
                                                 "\": No such file or directory")),
             qPrintable(err));
}

// Without a display the window program tells how to upload without a window, instead of
// the toolkit's abort.
void ProgramStartTest::noDisplayIsSaid() {
    TempDir dir;
    const fs::path launcherPath = dir.Path() / "skyhaul";
    CopyProgram(kProgram, launcherPath);
    CopyProgram(kWindowProgram, dir.Path() / "skyhaul-window");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(launcherPath.string()), {});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    QCOMPARE(QString::fromUtf8(p.readAllStandardError()),
             QStringLiteral("No display found; for an upload without a window use: skyhaul "
                            "--upload CONFIG\n"));
}

// SIGTERM (a session that ends) closes the window as its close button would, instead of
// killing the program before it can stop a run and write its log.
void ProgramStartTest::stopSignalClosesTheWindow() {
    TempDir dir;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString(dir.Path().string()));
    env.insert(QStringLiteral("SKYHAUL_PROGRAM_DIR"),
               QString::fromStdString(dir.Path().string() + "/"));
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(kWindowProgram.string()), {});
    QVERIFY(p.waitForStarted(10000));
    // Signalled once the program catches SIGTERM (the SigCgt mask of /proc/<pid>/status).
    const std::string status = "/proc/" + std::to_string(p.processId()) + "/status";
    QVERIFY(testsupport::WaitFor(
        [&] {
            std::ifstream in(status);
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("SigCgt:", 0) == 0)
                    return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
            return false;
        },
        std::chrono::seconds(10)));
    p.terminate();
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
}

QTEST_GUILESS_MAIN(ProgramStartTest)
#include "program_start_test.moc"
