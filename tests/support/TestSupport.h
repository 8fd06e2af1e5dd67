#pragma once
// Fixtures shared by the tests: temp folders and a real FTP server on loopback.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::string Str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& p, const std::string& content);
std::string ReadFile(const std::filesystem::path& p);
// The lines of a text file, without their line ends.
std::vector<std::string> FileLines(const std::filesystem::path& p);
// A loopback port that was free a moment ago: nothing listens on it, until someone takes it.
int FreeLoopbackPort();
// How many of cmds begin with prefix.
int CountPrefix(const std::vector<std::string>& cmds, const std::string& prefix);

struct FtpServerOptions {
    std::string host = "127.0.0.1";
    bool anonymous = true;
    // name:password pairs; each user lands in the server root with full rights.
    std::vector<std::string> users = {"user:secret"};
    // Bytes per second each data connection reads (0: no limit), so that a transfer lasts.
    int readLimit = 0;
    // With readLimit: the server reads evenly, a small piece at a time, instead of a second's
    // worth at once and then pausing for up to two.
    bool steadyRead = false;
    // SO_RCVBUF of the server's data sockets (0: the system's own), so that what the server
    // has acknowledged but not read yet stays small.
    int rcvBuf = 0;
    // Connections the server accepts from one address (0: any number); it answers the next
    // with 421 and logs "0 REFUSED 421".
    int maxConsPerIp = 0;
    // The control port (0: a free one), and a range of passive data ports ("LOW-HIGH"; empty:
    // any free port), for tests that leave the system few ports of its own.
    int port = 0;
    std::string passivePorts;
    // Runs the server under this command line (for example nsenter into a network namespace).
    std::vector<std::string> launcher;
    // Logs when each STOR is read and each passive data connection accepted, for Events().
    bool logEvents = false;
    // Leave out MLSD/MLST (as vsftpd does) or MFMT.
    bool mlsd = true;
    bool mfmt = true;
    // LIST shows the server's local times, in the time zone tz (a TZ value), instead of UTC.
    bool localTimes = false;
    std::string tz;
    // RNTO onto an existing file is refused.
    bool renameOver = true;
};

// Starts args[0] with args as its argument list, its standard input and output on pipes, and
// waits up to 20 s for its first line "PORT <n>"; returns n. pid gets the child and stdinFd the
// write end of its standard input (the test servers end when it closes). A child that does not
// say its port is killed, and the error names what and the line it printed. passFd, when set,
// is the child's descriptor 3.
int SpawnServerChild(std::vector<std::string> args, const std::string& what, pid_t& pid,
                     int& stdinFd, int passFd = -1);

// pyftpdlib on a free loopback port, serving a temp folder. Stopped by the destructor.
class FtpServer {
public:
    explicit FtpServer(FtpServerOptions options = {});
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Stops the server (its sessions end), and starts it again on the same port and root.
    void Stop();
    void Start();

    int Port() const { return port_; }
    // "127.0.0.1:port" or "[::1]:port": the text a user types into the host field.
    std::string HostPort() const;
    const std::filesystem::path& Root() const { return root_.Path(); }
    // Commands seen so far, "<session> <COMMAND> <arg>" per line (PASS masked).
    std::vector<std::string> Commands() const;
    // Commands of all sessions without the session number, in arrival order.
    std::vector<std::string> CommandsOnly() const;
    void ClearCommands();
    // With logEvents: "<ms> STOR <name>" and "<ms> ACCEPT" in the order the server saw them,
    // ms on the server's monotonic clock.
    std::vector<std::string> Events() const;

private:
    FtpServerOptions options_;
    TempDir root_;
    TempDir work_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0;
    // While stopped, the port stays bound (not listening, so connections are refused) and the
    // restarted server takes this socket over: no other test's server can take the port.
    int heldFd_ = -1;
    void HoldPort();
};

// Sends bytes on a socket (a scripted server's data connection) until they are out, the peer
// goes away or a minute passes; false unless all went out.
bool SendData(int fd, std::string_view bytes);

// The peak resident memory of this process so far, in KiB.
long PeakRssKiB();

// Polls pred every few milliseconds until it holds or the timeout passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Runs this test program again as a child with name=value added to its environment (the child
// sees it and does its part, for example inside namespaces of its own) and waits up to limit for
// its end. Returns the child's exit code; -1, with error set, when it had to be killed or died
// of a signal.
int RunSelfAsChild(const std::string& name, const std::string& value, std::chrono::seconds limit,
                   std::string& error);

// Runs args without a shell: standard input from inFile (or /dev/null), standard output to
// outFile (or /dev/null), errors to /dev/null. The exit status; -1 when it could not run or died
// of a signal.
int RunTool(const std::vector<std::string>& args, const std::string& inFile = {},
            const std::string& outFile = {});
// The same, raising unless it ended with 0.
void MustRunTool(const std::vector<std::string>& args, const std::string& inFile = {},
                 const std::string& outFile = {});

// A small tmpfs over a folder (root only), so that a real server's disk fills up; unmounted on
// the way out. Mounted() false with Why() when it could not be made.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& at, const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace testsupport
