// The window program: the main window and its event loop. skyhaul starts it (with its own
// arguments) when no --upload is asked for, so an unattended run never loads the window toolkit.
#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/HvCommon.h"
#include "ui/QtPlatform.h"
#include "ui/RunNotifier.h"
#include "ui/Skyhaul_MFm.h"
#include "ui/StopSignals.h"

int main(int argc, char** argv) {
    // Started by skyhaul: its folder decides where the settings are, as for --upload.
    if (const char* dir = std::getenv("SKYHAUL_PROGRAM_DIR")) {
        SetProgramDir(dir);
        ::unsetenv("SKYHAUL_PROGRAM_DIR");
    }
    // skyhaul has checked the options; the window takes the first argument (a configuration
    // file, or a folder to upload).
    std::string config;
    for (int i = 1; i < argc && config.empty(); ++i)
        if (std::strncmp(argv[i], "--", 2) != 0)
            config = argv[i];

    // Without a display the toolkit aborts with a message about reinstalling; a user on a
    // server or in a cron job wants the unattended mode instead.
    const auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    bool platformArg = false;
    for (int i = 1; i < argc; ++i)
        platformArg = platformArg || std::strcmp(argv[i], "-platform") == 0;
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM") && !platformArg) {
        std::fputs(
            "No display found; for an upload without a window use: skyhaul --upload CONFIG\n",
            stderr);
        return 2;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Skyhaul"));
    // No display name of its own: the platform would append it to every title, and the main
    // window's title already begins with the program's name. The display name is still
    // "Skyhaul", taken from the application's name.
    platform::InstallQtBoxes();

    // The notifier outlives the window that uses it.
    TDesktopNotifier notifier;
    TSkyhaul_MFm_ window;
    window.KeepWindowState = true;
    window.Notifier = &notifier;
    window.UnsavedQuestion = [&window] { return window.AskUnsavedQuestion(); };
    window.SetStartArgument(config);
    // Ctrl-C in the terminal, or the session ending: the run stops as Stop would, the log says
    // which files were left, and the window closes, writing the log file.
    StopSignals stopSignals;
    QSocketNotifier stopNotifier(stopSignals.ReadFd(), QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &window, [&] {
        stopSignals.Drain();
        stopNotifier.setEnabled(false);
        window.NoteSignalStop();
        // Nobody may be at the window to answer: changed settings are dropped, as before.
        window.UnsavedQuestion = nullptr;
        if (window.Busy || window.Walking())
            window.Stop_BitBtn_Click();
        if (!window.close())
            QApplication::quit();
    });
    window.show();
    return app.exec();
}
