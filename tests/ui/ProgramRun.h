#pragma once
// Runs the real program as a child, as a script or cron would: no display, bounded, its output
// split into lines. For the tests that start the program (SKYHAUL_PROGRAM is its copy).
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "TestSupport.h"

namespace programrun {

inline const std::filesystem::path kProgram = SKYHAUL_PROGRAM;

struct Result {
    int code = -1;
    bool crashed = true;
    QStringList out;  // standard output, one entry per line
    QString err;
};

inline QStringList SplitLines(const QByteArray& bytes) {
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A child environment without any display, so the program has to manage on its own.
inline QProcessEnvironment NoDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

inline void Start(QProcess& p, const QStringList& args,
                  const QProcessEnvironment& env = NoDisplay()) {
    p.setProcessEnvironment(env);
    p.setProgram(QString::fromStdString(kProgram.string()));
    p.setArguments(args);
    p.start();
}

// Waits up to three minutes; a child that outlives that is killed and reported as crashed.
inline Result Finish(QProcess& p) {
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

inline Result Run(const QStringList& args, const QProcessEnvironment& env = NoDisplay()) {
    QProcess p;
    Start(p, args, env);
    return Finish(p);
}

// The program writes Skyhaul.log beside itself; keep whatever was there before.
class LogFileGuard {
public:
    LogFileGuard() : path_(kProgram.parent_path() / "Skyhaul.log") {
        if (std::filesystem::exists(path_))
            saved_ = testsupport::ReadFile(path_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    ~LogFileGuard() {
        std::error_code ec;
        if (saved_)
            testsupport::WriteFile(path_, *saved_);
        else
            std::filesystem::remove(path_, ec);
    }
    LogFileGuard(const LogFileGuard&) = delete;
    LogFileGuard& operator=(const LogFileGuard&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> saved_;
};

}  // namespace programrun
