#pragma once
// Helpers for the main-window tests: a settings file for a run, a window opened on it, waits
// that keep the event loop running, and the boxes the window showed.
#include <QPushButton>
#include <QTest>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/HvIni.h"
#include "platform/Application.h"
#include "platform/MessageBoxes.h"
#include "ui/Skyhaul_MFm.h"

namespace windowtest {

struct RunSettings {
    std::string source;  // the local folder to upload
    std::string host;
    std::string topDir;
    std::string user = "user";
    std::string password = "secret";
    int threads = 2;
    int attempts = 1;
    bool recurse = true;
    bool keep = true;
    bool logFiles = true;
};

// Writes a configuration file as a save would and returns its full name.
inline std::string WriteConfig(const std::filesystem::path& folder, const RunSettings& s) {
    const auto name = folder / "run.ini";
    std::ofstream out(name, std::ios::trunc);
    std::string src = s.source;
    if (!src.empty() && src.back() != '/')
        src += '/';
    out << "[Directories]\nSrc_CfgDir_=" << src
        << "\n[Options]\nIsNotTreatSubfolders=" << (s.recurse ? 0 : 1)
        << "\nIsNotKeepStructure=" << (s.keep ? 0 : 1)
        << "\nIsLogCompletedFiles=" << (s.logFiles ? 1 : 0) << "\nTreadNum=" << s.threads
        << "\nAttemptsNum=" << s.attempts << "\n[Server]\nHost=" << s.host
        << "\nTopDir=" << s.topDir << "\nUser=" << s.user
        << "\nPassword=" << EncodePassword(s.password) << "\n";
    return name.string();
}

// A shown window that loaded its settings from config.
inline std::unique_ptr<TSkyhaul_MFm_> OpenWindow(const std::string& config) {
    auto w = std::make_unique<TSkyhaul_MFm_>();
    w->SetCommandLineConfig(config);
    w->show();
    return w;
}

inline bool WaitIdle(TSkyhaul_MFm_& w, int timeoutMs = 120000) {
    return QTest::qWaitFor([&] { return !w.Busy; }, timeoutMs);
}

// Runs act once the run-start line is logged: between the count and the walk, so it runs inside
// the walk's first file.
inline void DuringWalk(TSkyhaul_MFm_& w, std::function<void()> act) {
    TSkyhaul_MFm_* window = &w;
    QObject::connect(
        window, &TSkyhaul_MFm_::logLineAppended, window,
        [window, act] { QMetaObject::invokeMethod(window, act, Qt::QueuedConnection); },
        Qt::SingleShotConnection);
}

inline int CountLines(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines)
        n += l == text ? 1 : 0;
    return n;
}

inline std::string Real(const std::filesystem::path& p) {
    return std::filesystem::canonical(p).string();
}

// Points the window state file at a temp folder for one test.
class StateHome {
public:
    StateHome() : old_(qgetenv("XDG_STATE_HOME")) {
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString(dir_.Str()));
    }
    ~StateHome() {
        if (old_.isNull())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", old_);
    }
    StateHome(const StateHome&) = delete;
    StateHome& operator=(const StateHome&) = delete;
    std::filesystem::path File() const { return dir_.Path() / "skyhaul" / "window.ini"; }

private:
    testsupport::TempDir dir_;
    QByteArray old_;
};

// Records the boxes and answers confirmations; resets the process-wide state a closed window
// leaves behind.
class BoxesScope {
public:
    BoxesScope() {
        // Runs leave the process in a source folder that its test removes; a server started
        // from there could not read its own current folder.
        (void)::chdir("/");
        platform::TerminateFlag() = false;
        platform::SetBoxes(&boxes);
    }
    ~BoxesScope() {
        platform::SetBoxes(nullptr);
        platform::TerminateFlag() = false;
    }
    int Count(platform::BoxKind kind) const {
        int n = 0;
        for (const auto& b : boxes.shown)
            n += b.kind == kind ? 1 : 0;
        return n;
    }
    platform::RecordingBoxes boxes;
};

}  // namespace windowtest

// std::string comparisons that print both sides when they differ.
#define QCOMPARE_S(actual, expected) \
    QCOMPARE(QString::fromStdString(actual), QString::fromStdString(expected))

inline QStringList QL(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* i : items)
        out << QString::fromUtf8(i);
    return out;
}
