// Program entry. --help and --version work without a display.
#include <cstdio>
#include <cstring>

#include "BuildConfig.h"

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
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            PrintHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Skyhaul %s\n", SKYHAUL_VERSION);
            return 0;
        }
    }
    std::fprintf(stderr, "skyhaul: the main window is not built yet.\n");
    return 1;
}
