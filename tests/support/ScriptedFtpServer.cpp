/*
 * Listens on a loopback port and runs the caller's script once per accepted connection, each on
 * its own thread with its own Session. A Session buffers control input, sends replies and owns the
 * data sockets opened through it. Received lines from all sessions go into one list guarded by a
 * mutex. The accept loop, ReadLine, AcceptData and Drain wait through one helper that also watches
 * an eventfd, so a single write to it ends them all. The thread list needs no lock: the destructor
 * joins the accept thread, its only writer, before reading it.
 */
#include "ScriptedFtpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

ScriptedFtpServer::ScriptedFtpServer(std::function<void(Session&)> script)
    : script_(std::move(script)) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; getsockname then reports which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (stop_ < 0 || listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot start the scripted FTP server");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
    const uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and also stops waits that begin later. The
    // joins finish only once each script has returned.
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    acceptor_.join();
    for (auto& t : sessions_)
        t.join();
    ::close(listen_);
    ::close(stop_);
}

bool ScriptedFtpServer::Wait(int fd, short events) const {
    pollfd fds[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return false;
        // Hang-ups and errors also set revents unasked, so true can mean a dead connection; the
        // caller learns that from its recv.
        if (fds[0].revents)
            return true;
    }
}

void ScriptedFtpServer::AcceptLoop() {
    while (Wait(listen_, POLLIN)) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++connections_;
        // Sessions can overlap and share one script_, so whatever a script captures must stand
        // concurrent calls.
        sessions_.emplace_back([this, fd] {
            Session s(*this, fd);
            script_(s);
        });
    }
}

std::vector<std::string> ScriptedFtpServer::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Compares prefixes: RETR matches the line RETR a.txt, and so would RET.
bool ScriptedFtpServer::Saw(const std::string& verb) const {
    for (const auto& l : Lines())
        if (l.compare(0, verb.size(), verb) == 0)
            return true;
    return false;
}

ScriptedFtpServer::Session::Session(ScriptedFtpServer& server, int fd) : server_(server), fd_(fd) {}

ScriptedFtpServer::Session::~Session() {
    for (const int f : extra_)
        ::close(f);
    ::close(fd_);
}

void ScriptedFtpServer::Session::Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a vanished client from killing the test process with SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

std::string ScriptedFtpServer::Session::ReadLine() {
    for (;;) {
        // One recv may bring several lines: when USER a and PASS b arrive together, the second
        // call finds PASS b here without touching the socket. Complete lines received before a
        // close are therefore still delivered.
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::lock_guard lock(server_.mutex_);
            server_.lines_.push_back(line);
            return line;
        }
        if (closed_ || !server_.Wait(fd_, POLLIN)) {
            closed_ = true;
            return {};
        }
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return {};
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

bool ScriptedFtpServer::Session::LineWithin(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (buffer_.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Only the client is polled, not the shutdown signal, so ms bounds how long a shutdown can
        // be held up here.
        pollfd p{fd_, POLLIN, 0};
        if (closed_ || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool ScriptedFtpServer::Session::Login() {
    Reply("220 Scripted server ready.");
    // An unexpected command is consumed and left unanswered; the empty line of a closed connection
    // fails too.
    if (ReadLine().rfind("USER", 0) != 0)
        return false;
    Reply("331 Password required.");
    if (ReadLine().rfind("PASS", 0) != 0)
        return false;
    Reply("230 Logged in.");
    if (ReadLine().rfind("TYPE", 0) != 0)
        return false;
    Reply("200 Type set to I.");
    if (ReadLine().rfind("SYST", 0) != 0)
        return false;
    Reply("215 UNIX Type: L8");
    return true;
}

std::string ScriptedFtpServer::Session::Serve(const std::map<std::string, std::string>& answers,
                                              const std::string& until) {
    for (;;) {
        const std::string line = ReadLine();
        if (line.empty())
            return line;
        const std::string verb = line.substr(0, line.find(' '));
        // The awaited command gets no reply here; the caller has to answer it.
        if (verb == until)
            return line;
        const auto it = answers.find(verb);
        Reply(it != answers.end() ? it->second : "200 Okay.");
    }
}

void ScriptedFtpServer::Session::WaitForClose() {
    // A blank command line is also returned empty, so only empty together with closed_ ends the
    // loop.
    while (!ReadLine().empty() || !closed_) {
    }
}

void ScriptedFtpServer::Session::Reset() {
    // Lingering for zero seconds makes close discard unsent data and send a reset.
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the destructor closes something harmless
    closed_ = true;
}

int ScriptedFtpServer::Session::ConnectData(const std::string& portArg, const std::string& from) {
    unsigned h1, h2, h3, h4, p1, p2;
    if (std::sscanf(portArg.c_str(), "%u,%u,%u,%u,%u,%u", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl((h1 << 24) | (h2 << 16) | (h3 << 8) | h4);
    // For 127,0,0,1,200,10 the port is 200 * 256 + 10 = 51210.
    to.sin_port = htons(static_cast<uint16_t>(p1 * 256 + p2));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    extra_.push_back(fd);
    return fd;
}

int ScriptedFtpServer::Session::ListenData(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    extra_.push_back(fd);
    return fd;
}

int ScriptedFtpServer::Session::AcceptData(int listenFd) {
    if (!server_.Wait(listenFd, POLLIN))
        return -1;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        extra_.push_back(fd);
    return fd;
}

size_t ScriptedFtpServer::Session::Drain(int fd) {
    size_t total = 0;
    char buf[65536];
    // Shutdown or an error ends the count early as well. The descriptor stays open for CloseFd or
    // the destructor.
    while (server_.Wait(fd, POLLIN)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    return total;
}

void ScriptedFtpServer::Session::CloseFd(int fd) {
    // Forgotten before closing, or the destructor would close the number a second time, perhaps
    // after another thread had reused it.
    for (auto it = extra_.begin(); it != extra_.end(); ++it) {
        if (*it == fd) {
            extra_.erase(it);
            break;
        }
    }
    ::close(fd);
}

bool ScriptedFtpServer::Session::OpenStore(int& data) {
    const std::string port = Serve({}, "PORT");
    Reply("200 PORT okay.");
    // substr drops the five characters of PORT and its space. A failed connection does not stop
    // the exchange, so the caller must check data for -1.
    data = ConnectData(port.substr(5));
    if (ReadLine().rfind("STOR", 0) != 0)
        return false;
    Reply("150 Go ahead.");
    return true;
}

}  // namespace testsupport
