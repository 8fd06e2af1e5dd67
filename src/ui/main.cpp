// Program entry. --help and --version work without a display: they are handled before the
// application object exists.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>

#include "BuildConfig.h"
#include "QtPlatform.h"
#include "Skyhaul_MFm.h"

namespace {
void PrintHelp() {
    std::printf(
        "Usage: skyhaul [CONFIG]\n"
        "Uploads a local folder tree to an FTP server.\n\n"
        "  CONFIG     configuration file; its extension is replaced by \"ini\"\n"
        "             (default: Skyhaul.ini next to the program)\n"
        "  --help     show this help and exit\n"
        "  --version  show the version and exit\n");
}
}  // namespace

int main(int argc, char** argv) {
    std::string config;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            PrintHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Skyhaul %s\n", SKYHAUL_VERSION);
            return 0;
        }
        if (std::strncmp(argv[i], "--", 2) == 0) {
            std::fprintf(stderr, "skyhaul: unknown option %s\n", argv[i]);
            PrintHelp();
            return 2;
        }
        if (config.empty())
            config = argv[i];
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Skyhaul"));
    QApplication::setApplicationDisplayName(QStringLiteral("Skyhaul"));
    platform::InstallQtBoxes();

    TSkyhaul_MFm_ window;
    window.SetCommandLineConfig(config);
    window.show();
    return app.exec();
}
