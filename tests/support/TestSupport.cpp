/*
 * Gives the tests their scratch folders, child processes and a real FTP server, and waits on them
 * with bounds so that a stuck child cannot hang a test run. A server is started through
 * SpawnServerChild(), which learns its port from the child's first output line; FtpServer turns
 * its options into that command line and later reads the log files the child writes. Between
 * Stop() and the next Start() the server's port travels as a bound socket: HoldPort() makes it,
 * and Start() hands it to the new child as descriptor 3. Failures to start raise, while the
 * destructors and the cleanup paths carry on quietly.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/HvCommon.h"

extern char** environ;

namespace testsupport {

namespace {
// SKYHAUL_PROGRAM_DIR names the folder whose settings and log file the program uses, as for the
// window program that skyhaul starts: each test program gets one of its own (see
// tests/CMakeLists.txt) instead of sharing the build folder. Before any other static object of
// the program, so that those already see it.
__attribute__((constructor(101))) void TakeSettingsFolder() {
    const char* dir = std::getenv("SKYHAUL_PROGRAM_DIR");
    // With the variable unset or empty the program folder is left as it is.
    if (!dir || !*dir)
        return;
    // This runs before main, where an exception would end the program, so a failed creation is
    // ignored.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    SetProgramDir(dir);
}
}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string; the folder it makes is
    // open to its owner alone.
    std::string tmpl = (std::filesystem::temp_directory_path() / "skyhaul-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // A destructor must not throw, so the calls here report into ec.
    std::error_code ec;
    // Restore rights that a test may have taken away, so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator opens a folder when it is incremented, so rights added here count before it
        // descends. Links are left out because permissions() follows them and would change a
        // target that may lie outside the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    // Binary and truncating: the file ends up with exactly these bytes, whatever it held before.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened reads as an empty string, so a log that does not exist yet looks
// like one without entries.
std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives an empty list when the file cannot be opened; a last line without a line end still counts.
std::vector<std::string> FileLines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

int FreeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 in the address, which makes bind pick a free one; getsockname then tells
    // which. The socket closes without ever listening. Returns 0 when a step fails.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

int CountPrefix(const std::vector<std::string>& cmds, const std::string& prefix) {
    int n = 0;
    // Searching backwards from position 0 compares at the start alone, so a match further inside
    // does not count.
    for (const auto& c : cmds)
        n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

int SpawnServerChild(std::vector<std::string> args, const std::string& what, pid_t& pid,
                     int& stdinFd, int passFd) {
    int inPipe[2], outPipe[2];
    // Close-on-exec keeps the parent's pipe ends out of this child and of later ones. A stray copy
    // of the write end would keep a server's standard input open after the parent closed its own.
    if (::pipe2(inPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay unchanged until the spawn is done.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 clears close-on-exec on the copy, so descriptors 0 and 1 survive the exec while the
    // pipe's own numbers close.
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    if (passFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, passFd, 3);  // dup2 leaves the copy inheritable
    // posix_spawn does not search PATH, so args[0] has to be a path.
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    stdinFd = inPipe[1];
    if (rc != 0) {
        ::close(outPipe[0]);
        // After a failed spawn the value of pid is unspecified; -1 tells the owner that there is
        // nothing to stop.
        pid = -1;
        throw std::runtime_error("cannot start the " + what);
    }

    // Read "PORT <n>" within 20 s.
    std::string line;
    // One deadline for the whole line: a child that dribbles out single bytes gets no extra time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{outPipe[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[128];
        // A read may bring part of the line, so pieces are added up until a line end shows. The
        // parent has closed its copy of the write end, so a child that dies early gives 0 here at
        // once instead of using up the 20 s.
        const ssize_t n = ::read(outPipe[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(outPipe[0]);
    if (line.rfind("PORT ", 0) != 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        throw std::runtime_error("the " + what + " did not start: " + line);
    }
    // Skips the five characters of "PORT "; atoi stops at the line end, so "PORT 40123" gives
    // 40123.
    return std::atoi(line.c_str() + 5);
}

FtpServer::FtpServer(FtpServerOptions options) : options_(std::move(options)) {
    Start();
}

void FtpServer::Start() {
    const std::string script = std::string(SKYHAUL_TEST_SUPPORT_DIR) + "/ftp_server.py";
    const std::string log = (work_.Path() / "commands.log").string();
    // The launcher comes first and the Python command follows as its arguments; without one,
    // Python itself is args[0].
    std::vector<std::string> args = options_.launcher;
    for (std::string a :
         {std::string("/usr/bin/python3"), script, std::string("--root"), root_.Str(),
          std::string("--host"), options_.host, std::string("--log"), log})
        args.push_back(std::move(a));
    if (options_.logEvents) {
        args.push_back("--events");
        args.push_back((work_.Path() / "events.log").string());
    }
    if (options_.anonymous)
        args.push_back("--anonymous");
    if (options_.readLimit > 0) {
        args.push_back("--read-limit");
        args.push_back(std::to_string(options_.readLimit));
    }
    if (options_.steadyRead)
        args.push_back("--steady-read");
    if (options_.rcvBuf > 0) {
        args.push_back("--rcvbuf");
        args.push_back(std::to_string(options_.rcvBuf));
    }
    if (options_.maxConsPerIp > 0) {
        args.push_back("--max-cons-per-ip");
        args.push_back(std::to_string(options_.maxConsPerIp));
    }
    // The port has three sources, in this order: the socket held since Stop(), the number of the
    // earlier run, the one from the options. With none of them no port is passed on.
    if (heldFd_ >= 0) {  // started again: on the port held while stopped
        args.push_back("--listen-fd");
        args.push_back("3");
    } else if (port_ > 0 || options_.port > 0) {  // started again: the same port
        args.push_back("--port");
        args.push_back(std::to_string(port_ > 0 ? port_ : options_.port));
    }
    if (!options_.passivePorts.empty()) {
        args.push_back("--passive-ports");
        args.push_back(options_.passivePorts);
    }
    for (const auto& u : options_.users) {
        args.push_back("--user");
        args.push_back(u);
    }
    if (!options_.mlsd)
        args.push_back("--no-mlsd");
    if (!options_.mfmt)
        args.push_back("--no-mfmt");
    if (options_.localTimes)
        args.push_back("--local-times");
    if (!options_.renameOver)
        args.push_back("--no-rename-over");
    // Put in front of everything, so a launcher inherits TZ too and passes it on: env TZ=...,
    // launcher, python3, script.
    if (!options_.tz.empty())
        args.insert(args.begin(), {"/usr/bin/env", "TZ=" + options_.tz});
    // The held socket moves to a local owner before the spawn. The parent's copy is then closed
    // whether the spawn returns or throws, and the destructor does not close the same number
    // twice.
    const int held = heldFd_;
    heldFd_ = -1;
    const ScopeExit closeHeld{[held] {
        if (held >= 0)
            ::close(held);
    }};
    port_ = SpawnServerChild(std::move(args), "FTP test server", pid_, stdinFd_, held);
}

FtpServer::~FtpServer() {
    // Stop() may bind the port anew through HoldPort(), so the held socket can be closed only
    // after it.
    Stop();
    if (heldFd_ >= 0)
        ::close(heldFd_);
}

// Does nothing without a known port or when a socket is already held. A failure leaves heldFd_ at
// -1, and Start() then asks for the port by number.
void FtpServer::HoldPort() {
    if (port_ <= 0 || heldFd_ >= 0)
        return;
    addrinfo hints{};
    // Numeric forms only: no name lookup takes place, and IPv4 and IPv6 addresses both work.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(options_.host.c_str(), std::to_string(port_).c_str(), &hints, &found) != 0)
        return;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without this, connections of the ended server that linger in TIME_WAIT would make the bind
    // fail.
    const int on = 1;
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd, found->ai_addr, found->ai_addrlen) == 0)
        heldFd_ = fd;
    else if (fd >= 0)
        ::close(fd);
    ::freeaddrinfo(found);
}

// Closes the child's standard input and sends SIGTERM, then polls 200 times 10 ms apart, about 2
// s, before SIGKILL. waitpid also reaps the child, so no zombie stays. A second call finds pid_ at
// -1 and does nothing.
void FtpServer::Stop() {
    if (stdinFd_ >= 0)
        ::close(stdinFd_);
    stdinFd_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Only now, with the child gone, is its listening socket closed and the port free to bind.
        HoldPort();
    }
    pid_ = -1;
}

std::string FtpServer::HostPort() const {
    // A colon marks an IPv6 address, which needs brackets to set it apart from the port: "::1" and
    // 2121 give "[::1]:2121".
    const bool v6 = options_.host.find(':') != std::string::npos;
    return (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

std::vector<std::string> FtpServer::Events() const {
    return FileLines(work_.Path() / "events.log");
}

std::vector<std::string> FtpServer::Commands() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(work_.Path() / "commands.log"));
    std::string line;
    while (std::getline(in, line)) {
        // A command without an argument may be logged with a space at its end; "1 PWD " becomes "1
        // PWD", so tests can compare whole lines.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> FtpServer::CommandsOnly() const {
    std::vector<std::string> out;
    for (const auto& c : Commands())
        out.push_back(c.substr(c.find(' ') + 1));
    return out;
}

void FtpServer::ClearCommands() {
    // Truncates the file in place instead of deleting it, so a server that has it open goes on
    // writing to the file Commands() reads.
    std::ofstream(work_.Path() / "commands.log", std::ios::trunc);
}

bool SendData(int fd, std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!bytes.empty() && std::chrono::steady_clock::now() < deadline) {
        // MSG_DONTWAIT keeps send from blocking past the deadline, and MSG_NOSIGNAL turns a
        // vanished peer into an error instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        // A full buffer or an interrupted call is tried again after waiting up to 100 ms for room;
        // other errors mean the connection is lost.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    // Bytes left over mean that time ran out. Empty input is true at once, without touching the
    // socket.
    return bytes.empty();
}

long PeakRssKiB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Linux reports this field in KiB already.
    return u.ru_maxrss;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // pred runs before the clock is looked at, so it is asked at least once even with a zero
    // timeout, and once more after the last sleep. It is not called again after it held, which
    // matters for one that reaps a child.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int RunSelfAsChild(const std::string& name, const std::string& value, std::chrono::seconds limit,
                   std::string& error) {
    const std::string entry = name + "=" + value;
    std::vector<char*> envp;
    // Drops an inherited entry of the same name, so the child sees one value. The check for '='
    // keeps longer names: for "AB", the entry "ABC=1" stays.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, name.c_str(), name.size()) != 0 || (*e)[name.size()] != '=')
            envp.push_back(*e);
    envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // The link leads to the running program whatever the current folder is. The child gets no
    // arguments, so it learns its part from the environment.
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) {
        error = "cannot start the child";
        return -1;
    }
    int status = 0;
    // waitpid with WNOHANG gives 0 while the child runs and its pid once it has ended, with status
    // filled in the same call.
    if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        error = "the child did not end within " + std::to_string(limit.count()) + " s";
        return -1;
    }
    if (!WIFEXITED(status)) {
        error = "the child died of signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

int RunTool(const std::vector<std::string>& args, const std::string& inFile,
            const std::string& outFile) {
    // The spawn call wants writable argument strings, and args is const.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inFile.empty() ? "/dev/null" : inFile.c_str(),
                                     O_RDONLY, 0);
    // Truncating keeps the end of a longer earlier output from staying behind a shorter new one.
    posix_spawn_file_actions_addopen(&fa, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Unlike SpawnServerChild(), this searches PATH, so a bare name such as "openssl" is enough.
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MustRunTool(const std::vector<std::string>& args, const std::string& inFile,
                 const std::string& outFile) {
    // The message uses the first two entries, so args must hold at least a program and one
    // argument.
    if (RunTool(args, inFile, outFile) != 0)
        throw std::runtime_error("the command failed: " + args[0] + " " + args[1]);
}

SmallDisk::SmallDisk(const std::filesystem::path& at, const std::string& size) : at_(at) {
    const std::string data = "size=" + size;
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, data.c_str()) == 0;
    // errno must be read before another call can change it.
    if (!mounted_)
        why_ = ErrnoText(errno);
}

SmallDisk::~SmallDisk() {
    // A lazy unmount works even while a file in the folder is still open, where a plain one would
    // fail as busy.
    if (mounted_)
        ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace testsupport
