// Program entry. --help and --version work without a display: they are handled before the
// application object exists. The window is a program of its own (skyhaul-window), started in
// this process's place, so that --upload loads Qt Core only and starts fast.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "common/HvCommon.h"
#include "run/JobOptions.h"
#include "run/StorePassword.h"
#include "ui/Headless.h"

namespace {
// Writes the whole help as one format string to the stream the caller picks: stdout when help was
// asked for, stderr after a usage error. Because fprintf reads the text as a format, a percent
// sign meant to be seen has to be doubled: "%%2F" prints as "%2F". The single "%s" near the end
// takes the settings folder, so another conversion in the text needs its own argument, in the same
// order.
void PrintHelp(std::FILE* to) {
    std::fprintf(
        to,
        "Usage: skyhaul [CONFIG | FOLDER]\n"
        "       skyhaul --upload [CONFIG] [OPTIONS] [--source DIR URL]\n"
        "Uploads a local folder tree to an FTP or SFTP server.\n\n"
        "  CONFIG     configuration file; its extension is replaced by \"ini\"\n"
        "             (default: Skyhaul.ini in the settings folder)\n"
        "  FOLDER     the window opens with this source folder; a file that is no\n"
        "             configuration stands for the folder that holds it\n"
        "  --upload   upload once with the settings of CONFIG without opening the window:\n"
        "             the log goes to standard output, messages to standard error, and\n"
        "             Skyhaul.log is written to the settings folder as when the window closes.\n"
        "             A CONFIG that does not exist is an error. Needs no display.\n"
        "  URL        ftp://[user@]host[:port]/folder (plain), ftpes:// (explicit TLS),\n"
        "             ftps:// (implicit TLS) or sftp:// (SSH, port 22 unless the host names\n"
        "             one); the folder is relative to the login folder,\n"
        "             %%2F at its start makes it absolute (ftp://host/%%2Fsrv/www). With a\n"
        "             CONFIG, the URL and the options below override it for this run only.\n"
        "             A password in the URL is refused.\n"
        "  --source DIR          the local folder to upload (needed without a CONFIG)\n"
        "  --threads N  --attempts N  --timeout S\n"
        "  --passive | --active  --reuse | --no-reuse\n"
        "  --skip-unchanged | --no-skip-unchanged  --safe | --no-safe\n"
        "  --flat | --keep-structure  --no-recurse | --recurse\n"
        "  --security plain|explicit|implicit  --cert-fingerprint FP\n"
        "             the run settings, checked against the window's ranges; beside\n"
        "             sftp:// --security is refused, and --passive, --active, --reuse,\n"
        "             --no-reuse and --cert-fingerprint have no effect\n"
        "  --key-file FILE       SFTP: log in with this private key (overrides KeyFile)\n"
        "  --exclude PATTERN     leave out what PATTERN matches, added to the CONFIG's\n"
        "             Exclude list; may be repeated: *.tmp (a name anywhere), build/ (a\n"
        "             folder anywhere), /top-only.txt (in the source folder only),\n"
        "             **/cache/, docs/*.pdf (a \"/\" inside: the path under the source folder)\n"
        "  --dot-files | --no-dot-files  upload names beginning with \".\" too, or not\n"
        "  --limit-rate RATE     at most RATE for the whole run: KiB/s, or with k, M or G\n"
        "             (powers of 1024: 2M is 2048 KiB/s); 0 is none; overrides RateLimit\n"
        "  -n, --dry-run  log in, list and compare as a run would, and print per file\n"
        "             \"would upload LOCAL -> SERVER PATH\" or \"would skip LOCAL (unchanged)\"\n"
        "             and what a run would send; nothing is written on the server\n"
        "  --password-file FILE  the password is the file's first line\n"
        "             Passwords are taken in this order: --password-file, the variable\n"
        "             SKYHAUL_PASSWORD, ~/.netrc (machine = host), then the CONFIG.\n"
        "  --store-password CONFIG  reads a password from the terminal (without echo) or\n"
        "             the first line of standard input and stores it in CONFIG, which is\n"
        "             made (readable by its owner only) when it does not exist\n"
        "  -q, --quiet           only errors and the summary\n"
        "  -v, --verbose         also the server's reply to each failed attempt\n"
        "  --log-file FILE       append the log to FILE, each line time-stamped\n"
        "  --json                one JSON object per line on standard output instead of\n"
        "             the log (see the manual page, JSON OUTPUT)\n"
        "  -h, --help show this help and exit\n"
        "  --version  show the version and exit\n\n"
        "Exit status of --upload:\n"
        "  0  every file was uploaded (a dry run: every file could be looked at)\n"
        "  1  some files failed or were left out (a file given up, an unreadable folder)\n"
        "  2  usage error\n"
        "  3  configuration: missing or invalid file or option, no source folder, the root as\n"
        "     source\n"
        "  4  the server refused the login\n"
        "  5  the server was unreachable until the deadline (10 x Timeout), the connection\n"
        "     was lost, or what answered is not an FTP server\n"
        "  6  TLS refused, the certificate or the SSH host key cannot be trusted\n"
        "  7  stopped by SIGINT or SIGTERM\n"
        "  8  another run holds the same target\n"
        "  9  the server has no space left (a store refused with 452 or 552, or disk full)\n\n"
        "Settings folder (Skyhaul.ini, Skyhaul.log): %s\n"
        "An installed program (under /usr) uses $XDG_CONFIG_HOME/skyhaul/ (~/.config/skyhaul/);\n"
        "a copy elsewhere keeps them next to itself when it can write there.\n",
        SettingsDir().c_str());
}

// Prints the reason first and the complete help after it, both to standard error, so standard
// output stays free for a run's own output. The returned 2 is the "usage error" status listed in
// the help; callers return it straight from main, and the two have to stay in step.
int UsageError(const std::string& what) {
    std::fprintf(stderr, "skyhaul: %s\n", what.c_str());
    PrintHelp(stderr);
    return 2;
}

// Replaces this process with the window program, which takes the same arguments. It sits
// beside this program (a build or a portable copy) or in the installed helper folder.
int RunWindow(char** argv) {
    // The names below are appended with no separator, so this path has to end in a slash.
    const std::string dir = ProgramDir();
    // The order is the preference: a window program beside this one wins over the one in the
    // helper folder. SKYHAUL_WINDOW_FROM_BIN has to be a string literal, since it is joined to
    // "/skyhaul-window" at compile time, before the + is applied.
    const std::string candidates[] = {dir + "skyhaul-window",
                                      dir + SKYHAUL_WINDOW_FROM_BIN "/skyhaul-window"};
    // The window program finds the settings where this one does.
    ::setenv("SKYHAUL_PROGRAM_DIR", dir.c_str(), 1);
    // Both values serve the final message only. They start out describing the case where neither
    // candidate can be executed: an empty path and ENOENT, "No such file or directory".
    std::string tried;
    int err = ENOENT;
    for (const std::string& path : candidates) {
        if (::access(path.c_str(), X_OK) != 0)
            continue;
        // argv[0] stays: the desktop knows the window by the program's name.
        ::execv(path.c_str(), argv);
        // A successful execv never returns, so getting here means the start failed although the
        // file is marked executable, for instance because of a bad format. The error is saved at
        // once, before another call can change errno, and the loop goes on to the next candidate;
        // if both fail, the message names the second.
        err = errno;
        tried = path;
    }
    // No candidate passed the access check, so the message names the preferred place, beside this
    // program.
    if (tried.empty())
        tried = candidates[0];
    std::fprintf(stderr, "skyhaul: cannot start the window program \"%s\": %s\n", tried.c_str(),
                 std::strerror(err));
    // Reached only when no window program took over this process; main hands the value on as the
    // exit status.
    return 1;
}
}  // namespace

// Works in passes over the arguments, and the first pass that finds its option decides the
// outcome. --store-password comes first, so it wins over --upload and --help wherever it stands on
// the line. --upload comes next and has its own parser. What is left is checked here and then goes
// to the window program.
int main(int argc, char** argv) {
    // Storing a password is a command of its own: it takes the configuration file only.
    for (int i = 1; i < argc; ++i) {
        // Accepts the option alone or with its value attached. The 17 is the length of
        // "--store-password=" including the equals sign, so "--store-password=a.ini" matches while
        // "--store-passwords" does not.
        if (std::strcmp(argv[i], "--store-password") != 0 &&
            std::strncmp(argv[i], "--store-password=", 17) != 0)
            continue;
        // Passes all arguments except the program name, not just those after the match, so the
        // callee judges the complete line. The range is valid because a match at index 1 or higher
        // means argc is at least 2.
        const TStorePasswordResult r = RunStorePassword(
            std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO, STDERR_FILENO);
        if (r.Exit == 2)
            return UsageError(r.Message);
        // Every result other than a usage error ends here, status 0 included, so Message is shown
        // on success too. It goes to standard error.
        std::fprintf(stderr, "skyhaul: %s\n", r.Message.c_str());
        return r.Exit;
    }
    // An unattended run reads the job's options too; the window takes none of them.
    for (int i = 1; i < argc; ++i) {
        // Only the exact word counts, at any position. Each path below returns, so a second
        // --upload is never looked at by this loop; the parser gets the full argument list once.
        if (std::strcmp(argv[i], "--upload") != 0)
            continue;
        const TJobArgsResult parsed = ParseJobArgs(std::vector<std::string>(argv + 1, argv + argc));
        // The action is looked at before Exit, so a parsed help or version request ends with 0
        // whatever Exit holds.
        switch (parsed.Args.Action) {
            case TJobArgs::TAction::Help:
                PrintHelp(stdout);
                return 0;
            case TJobArgs::TAction::Version:
                std::printf("Skyhaul %s\n", SKYHAUL_VERSION);
                return 0;
            case TJobArgs::TAction::Upload:
                // Leaves the switch only, not the loop, and goes on to the check of the parse
                // result.
                break;
        }
        // Only status 2 brings the full help. Any other failure, such as 3 for a configuration
        // problem, prints its one line and keeps its own status, so that a calling script can tell
        // the cases apart.
        if (parsed.Exit == 2)
            return UsageError(parsed.Error);
        if (parsed.Exit != 0) {
            std::fprintf(stderr, "skyhaul: %s\n", parsed.Error.c_str());
            return parsed.Exit;
        }
        return headless::RunUpload(argc, argv, parsed.Args);
    }
    std::string config;
    bool upload = false;
    int positional = 0;
    // Arguments are judged from left to right and the first decisive one ends the program: "--help
    // --bogus" prints the help and returns 0, while "--bogus --help" is a usage error with status
    // 2. Job options are unknown here, so "skyhaul --threads 4" without --upload is refused too.
    for (int i = 1; i < argc; ++i) {
        // Help and version have to be matched ahead of the general dash test further down, which
        // would otherwise reject them as unknown options.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Skyhaul %s\n", SKYHAUL_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--upload") == 0) {
            upload = true;
            continue;
        }
        // "-" alone may name a file; anything else with a dash in front is an option.
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return UsageError(std::string("unknown option ") + argv[i]);
        if (++positional == 1)
            config = argv[i];
    }
    // The window takes the first argument; an unattended run refuses what it would ignore.
    if (upload && positional > 1)
        return UsageError("too many arguments");

    if (upload)
        return headless::RunUpload(argc, argv, config);
    // The arguments go on unchanged, with the checks above already passed. This returns only if
    // the window program could not be started.
    return RunWindow(argv);
}
