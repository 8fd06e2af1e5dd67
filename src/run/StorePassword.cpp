/*
 * Takes a password from a terminal or a pipe and writes it into a configuration file.
 * RunStorePassword checks the arguments, resolves the file name, reads one line and hands both to
 * StorePassword, so a usage error ends the command before any prompt. On a terminal, NoEcho hides
 * the typing and shares the saved settings with a signal handler through two globals, so one
 * NoEcho at a time may be alive. Failures come back as an exit code with a message; nothing is
 * printed here but the prompt.
 */
#include "run/StorePassword.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/HvCommon.h"
#include "config/HvIni.h"
#include "platform/IniStorage.h"

namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
int gTermFd = -1;
struct termios gSavedTerm {};

// NoEcho keeps the previous actions in an array of the same length and order, so an index means
// the same signal in both.
const int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Only calls that POSIX allows inside a signal handler may be made here. The raised signal is
// blocked while its own handler runs, so it takes effect on return.
extern "C" void RestoreTerminalAndDie(int sig) {
    if (gTermFd >= 0)
        (void)::tcsetattr(gTermFd, TCSAFLUSH, &gSavedTerm);
    // Die of the signal as if it had never been caught, so the caller sees it.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Echo off for its lifetime; the settings come back however the reading ends.
class NoEcho {
public:
    explicit NoEcho(int fd) : fd_(fd) {
        if (::tcgetattr(fd, &saved_) != 0)
            return;
        // The settings are copied before gTermFd is set, because the handler takes a non-negative
        // gTermFd to mean that gSavedTerm is filled. The handlers in turn go in before echo is
        // switched off, so no signal can end the program with echo left off.
        gSavedTerm = saved_;
        gTermFd = fd;
        struct sigaction sa {};
        sa.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(kRestoreSignals); ++i)
            ::sigaction(kRestoreSignals[i], &sa, &oldActions_[i]);
        struct termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // The typed Enter still moves to a new line.
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH also discards what was typed before the prompt and not yet read.
        active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    // Undoes the constructor in reverse: echo returns while the handler can still restore it, then
    // gTermFd is cleared, then the old actions come back. If tcgetattr failed, gTermFd is still -1
    // and there is nothing to undo.
    ~NoEcho() {
        if (gTermFd < 0)
            return;
        if (active_)
            (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
        gTermFd = -1;
        for (size_t i = 0; i < std::size(kRestoreSignals); ++i)
            ::sigaction(kRestoreSignals[i], &oldActions_[i], nullptr);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    int fd_;
    struct termios saved_ {};
    struct sigaction oldActions_[std::size(kRestoreSignals)]{};
    bool active_ = false;
};

// Reads byte by byte up to the line end, so nothing behind the first line is taken from fd.
bool ReadLine(int fd, std::string& line, bool& sawEnd) {
    line.clear();
    sawEnd = false;
    // Far more than any password that can be stored; the length is checked later.
    constexpr size_t kMaxRead = 64 * 1024;
    while (line.size() < kMaxRead) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Input that ends without a line feed is still a success; sawEnd stays false so the caller
        // can tell it from an empty line.
        if (n == 0)
            return true;
        if (c == '\n') {
            sawEnd = true;
            return true;
        }
        line += c;
    }
    return true;
}

}  // namespace

std::string StorePasswordFile(const std::string& config) {
    std::string name = ChangeFileExtension(config, "ini");
    // Follows the same steps as TUploadRun::OpenSettings, so the password lands in the file an
    // upload reads. Started in /srv, "jobs/site.ini" becomes "/srv/jobs/site.ini"; if the current
    // folder cannot be found, the name stays relative.
    if (!name.empty() && name.front() != '/') {
        std::error_code ec;
        const auto abs = std::filesystem::absolute(name, ec);
        if (!ec)
            name = abs.string();
    }
    return name;
}

bool ReadPasswordLine(int fd, int promptFd, const std::string& prompt, std::string& password,
                      std::string& error) {
    password.clear();
    bool sawEnd = false;
    bool ok = false;
    if (::isatty(fd) == 1) {
        (void)!::write(promptFd, prompt.data(), prompt.size());
        const NoEcho quiet(fd);
        ok = ReadLine(fd, password, sawEnd);
    } else {
        ok = ReadLine(fd, password, sawEnd);
    }
    if (!ok) {
        error = "the password cannot be read: " + ErrnoText(errno) + ".";
        return false;
    }
    // "abc" without a line end is accepted. A bare Enter passes too, as an empty password, and
    // StorePassword refuses it.
    if (!sawEnd && password.empty()) {
        error = "no password was given (standard input ended before a line).";
        return false;
    }
    // "abc\r\n" arrives as "abc\r" and becomes "abc"; just one CR is removed.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return true;
}

TStorePasswordResult StorePassword(const std::string& file, const std::string& password) {
    if (password.size() > kMaxPasswordBytes)
        return {3, "the password is " + std::to_string(password.size()) +
                       " bytes long; the configuration file stores at most " +
                       std::to_string(kMaxPasswordBytes) + ". Nothing was written."};
    if (password.empty())
        return {3, "the password is empty; nothing was written."};
    std::error_code ec;
    // A missing file passes, as it is to be created, and so does a link to a regular file; a
    // folder or a device is refused.
    if (std::filesystem::exists(file, ec) && !std::filesystem::is_regular_file(file, ec))
        return {3, "\"" + file + "\" is not a regular file; nothing was written."};
    try {
        THvPrivIniFile ini(file);
        std::string value = password;
        ini.RWPassword(true, "Server", "Password", value);
    } catch (const std::exception& e) {
        return {3, std::string(e.what()) + "; nothing was written."};
    }
    return {0, "the password was stored in \"" + file + "\"."};
}

TStorePasswordResult RunStorePassword(const std::vector<std::string>& args, int inFd,
                                      int promptFd) {
    std::string config;
    bool seen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string value;
        if (arg == "--store-password") {
            if (i + 1 >= args.size())
                return {2, "option --store-password needs a configuration file"};
            // The next argument is taken as the file name even if it begins with dashes.
            value = args[++i];
        } else if (arg.rfind("--store-password=", 0) == 0) {
            value = arg.substr(std::strlen("--store-password="));
        } else {
            return {2, "--store-password takes only the configuration file, not " + arg};
        }
        // Tested by flag and not by an empty config, so a second option is refused even after
        // "--store-password=" gave an empty name.
        if (seen)
            return {2, "--store-password takes one configuration file"};
        seen = true;
        config = value;
    }
    if (!seen || config.empty())
        return {2, "option --store-password needs a configuration file"};
    const std::string file = StorePasswordFile(config);
    std::string password, error;
    if (!ReadPasswordLine(inFd, promptFd, "Password for \"" + file + "\": ", password, error))
        return {3, error + " Nothing was written."};
    return StorePassword(file, password);
}
