#include "platform/ftp/Client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "common/HvCommon.h"
#include "platform/ftp/ClientInternal.h"
#include "platform/NameLookup.h"
#include "platform/UniqueFd.h"

namespace platform {

using namespace ftpclient;

namespace {

// How long a blocked operation may still run after a stop request before it is broken off.
constexpr int64_t kStopGraceNs = 500'000'000;
constexpr int kIdleSliceMs = 250;
constexpr size_t kRecvBuffer = 256 * 1024;
constexpr size_t kSmallFile = 64 * 1024;
constexpr size_t kSendfileChunk = 16 * 1024 * 1024;
// How often a store looks at what the server acknowledged while it waits on the data
// connection.
constexpr int kAckPollMs = 200;
// A store over TLS reads the file in pieces of this size and encrypts them.
constexpr size_t kTlsChunk = 256 * 1024;

// sendfile cannot be told MSG_NOSIGNAL: a peer that goes away would raise SIGPIPE and end the
// whole program. Block it in this thread around the call and swallow one that the call raised.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pipeSet;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_;
    bool wasPending_ = false;
};

const char* FileKind(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "something else";
}

// What a file was when the store opened it; a store sends exactly Size bytes. A write changes
// the modification time, a change of it or of the file's attributes the change time.
struct FileSnapshot {
    off_t Size;
    timespec Mtime;
    timespec Ctime;
    bool SameAs(const struct stat& st) const {
        return st.st_size == Size && st.st_mtim.tv_sec == Mtime.tv_sec &&
               st.st_mtim.tv_nsec == Mtime.tv_nsec && st.st_ctim.tv_sec == Ctime.tv_sec &&
               st.st_ctim.tv_nsec == Ctime.tv_nsec;
    }
};

// Closes a data connection with a reset instead of a clean end, so the server cannot take what
// it got for the whole file.
void ResetAndClose(int& fd) {
    if (fd < 0)
        return;
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    fd = -1;
}

}  // namespace

FtpClient::FtpClient() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        ThrowSys(errno);
}

FtpClient::~FtpClient() {
    Disconnect();
    ::close(wake_);
}

void FtpClient::RequestStop() {
    int64_t none = 0;
    stopDeadline_.compare_exchange_strong(none, NowNs() + kStopGraceNs);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void FtpClient::Abort() {
    {
        std::lock_guard lock(ctlMutex_);
        // Plain text written into a TLS stream would break it; over TLS the stop alone ends
        // the transfer and the connection.
        if (ctl_ >= 0 && connected_.load() && !ctlSsl_) {
            static const char kAbor[] = "ABOR\r\n";
            [[maybe_unused]] const ssize_t n =
                ::send(ctl_, kAbor, sizeof kAbor - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    dataAborted_.store(true);
    RequestStop();
}

void FtpClient::CheckStop() {
    const int64_t deadline = stopDeadline_.load();
    if (deadline != 0 && NowNs() >= deadline) {
        // The connection is in an unknown state after a broken-off wait: never reuse it.
        CloseData();
        CloseControl();
        throw FtpError("The operation was stopped.");
    }
}

void FtpClient::CheckDataAbort() {
    if (dataAborted_.load() && data_ >= 0) {
        CloseData();
        ThrowSys(ECONNABORTED);
    }
}

void FtpClient::MarkProgress() {
    lastProgress_ = NowNs();
}

void FtpClient::NoteAcked(bool force) {
    // What the data connection still queues is not yet acknowledged by the server. Over TLS
    // the queue holds records, a little more than the plaintext in them: the count stays a
    // little behind, never ahead.
    int queued = 0;
    if (data_ >= 0 && ::ioctl(data_, SIOCOUTQ, &queued) != 0)
        queued = 0;
    const uint64_t q = static_cast<uint64_t>(std::max(queued, 0));
    const uint64_t acked = handed_ > q ? handed_ - q : 0;
    if (acked > acked_) {
        acked_ = acked;
        MarkProgress();
    }
    if (acked_ == ackedReported_ ||
        (!force && NowNs() - ackedReportedAt_ < int64_t{kSentReportMs} * 1'000'000))
        return;
    if (OnBytesSent)
        OnBytesSent(acked_ - ackedReported_);
    ackedReported_ = acked_;
    ackedReportedAt_ = NowNs();
}

size_t FtpClient::AfterSend(ssize_t n, int err, short want) {
    if (n > 0) {
        handed_ += static_cast<uint64_t>(n);
        NoteAcked();
        return static_cast<size_t>(n);
    }
    if (n < 0 && (err == EAGAIN || err == EINTR)) {
        WaitDataWritable(want);
        return 0;
    }
    DataFailed(n == 0 ? ECONNRESET : err);
}

void FtpClient::ThrowSilence() {
    // Whatever the server does later, this connection is out of step with it.
    CloseData();
    CloseControl();
    throw FtpError("The server did not answer for " + std::to_string(TimeoutSec) + " seconds.", 0,
                   ETIMEDOUT);
}

void FtpClient::ThrowSlowReply() {
    CloseData();
    CloseControl();
    throw FtpError(
        "The server's reply did not complete in " + std::to_string(TimeoutSec) + " seconds.", 0,
        ETIMEDOUT);
}

int FtpClient::WaitFd(int fd, short events, int timeoutMs, int fd2, short events2,
                      bool progressBound) {
    const int64_t start = NowNs();
    // Bytes TLS has already taken off the socket never show in a poll.
    const auto holds = [&](int f, short ev) {
        if (f < 0 || !(ev & POLLIN))
            return false;
        SSL* ssl = f == ctl_ ? ctlSsl_.get() : f == data_ ? dataSsl_.get() : nullptr;
        return ssl && SSL_has_pending(ssl) == 1;
    };
    for (;;) {
        CheckStop();
        if (holds(fd, events))
            return 1;
        if (fd2 >= 0 && holds(fd2, events2))
            return 2;
        int slice = kIdleSliceMs;
        const int64_t now = NowNs();
        if (timeoutMs >= 0) {
            const int64_t left = timeoutMs - (now - start) / 1'000'000;
            if (left <= 0)
                return 0;
            slice = static_cast<int>(std::min<int64_t>(slice, left));
        }
        if (progressBound && TimeoutSec > 0) {
            const int64_t left =
                (lastProgress_ + int64_t{TimeoutSec} * 1'000'000'000 - now) / 1'000'000;
            if (left < 0)
                ThrowSilence();
            slice = static_cast<int>(std::min<int64_t>(slice, left + 1));
            // A server that trickles a reply byte by byte never falls silent: the reply as a
            // whole has the same time from its first byte.
            if (!rx_.empty() && ctl_ >= 0 && (fd == ctl_ || fd2 == ctl_)) {
                const int64_t replyLeft =
                    (replyStart_ + int64_t{TimeoutSec} * 1'000'000'000 - now) / 1'000'000;
                if (replyLeft >= 0)
                    slice = static_cast<int>(std::min<int64_t>(slice, replyLeft + 1));
                else if (ParseFtpReply(rx_).Status == ReplyStatus::Incomplete)
                    ThrowSlowReply();
            }
        }
        const int64_t deadline = stopDeadline_.load();
        if (deadline != 0)
            slice =
                static_cast<int>(std::clamp<int64_t>((deadline - now) / 1'000'000 + 1, 1, slice));
        pollfd fds[3] = {{fd, events, 0}, {wake_, POLLIN, 0}, {fd2, events2, 0}};
        const int r = ::poll(fds, fd2 >= 0 ? 3 : 2, slice);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            ThrowSys(errno);
        }
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] const ssize_t n = ::read(wake_, &v, sizeof v);
            if (dataAborted_.load() && data_ >= 0 && (fd == data_ || fd2 == data_))
                return 1;
        }
        if (fds[0].revents)
            return 1;
        if (fd2 >= 0 && fds[2].revents)
            return 2;
        if (r == 0 && Idle)
            Idle();
    }
}

void FtpClient::RequireConnected() const {
    if (ctl_ < 0 || !connected_.load())
        throw FtpError("Not connected.");
}

void FtpClient::CloseControl() {
    std::lock_guard lock(ctlMutex_);
    ctlSsl_.reset();
    if (ctl_ >= 0)
        ::close(ctl_);
    ctl_ = -1;
    CloseListener();
    connected_.store(false);
    rx_.clear();
    overlap_.EarlyPending = false;
    overlap_.NextPort = 0;
}

void FtpClient::Disconnect() {
    CloseData();
    CloseControl();
}

void FtpClient::Connect() {
    CommandsAheadTaken = false;  // a new connection shows it again
    OpenControl(true);
    try {
        try {
            const FtpReply user = Command("USER", UserName, {230, 331});
            if (user.Code == 331)
                Command("PASS", Password, {230});
        } catch (const FtpError& e) {
            // 421 and lost connections are the server's trouble, not the login's.
            if (e.Code >= 500 || e.Code == 332)
                throw FtpLoginError(e.what(), e.Code);
            throw;
        }
        if (OnLoggedIn)
            OnLoggedIn();
        if (ctlSsl_) {
            // Data connections are protected too, with no buffer size of their own.
            Command("PBSZ", "0", {200});
            Command("PROT", "P", {200});
        }
        Command("TYPE", "I", {200});
        Command("SYST", "", {200, 215, 500});
    } catch (...) {
        CloseControl();
        throw;
    }
}

CertInfo FtpClient::CheckCertificate() {
    CertInfo info = OpenControl(false);
    Disconnect();
    return info;
}

CertInfo FtpClient::OpenControl(bool throwIfUntrusted) {
    Disconnect();
    std::string host;
    const uint16_t defaultPort = Security == FtpSecurity::Implicit ? 990 : 21;
    uint16_t port = defaultPort;
    if (!SplitHostPort(Trim(Host), host, port, defaultPort))
        throw FtpError("Invalid host name or port: \"" + Host + "\".");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    AddrList list(nullptr, ::freeaddrinfo);
    int gai = 0;
    int sysErr = 0;
    {
        // A numeric address needs no name server and no helper thread.
        addrinfo numeric = hints;
        numeric.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) {
            list.reset(found);
        } else {
            std::shared_ptr<NameLookup> job;
            try {
                job = NameLookup::Start(host, service, hints);
            } catch (const std::system_error& e) {
                throw FtpError("Cannot start the name lookup of \"" + host + "\": " + e.what());
            }
            int limitMs = TimeoutSec > 0 ? TimeoutSec * 1000 : -1;
            if (ConnectTimeoutMs > 0 && (limitMs < 0 || ConnectTimeoutMs < limitMs))
                limitMs = ConnectTimeoutMs;
            if (WaitFd(job->ReadyFd(), POLLIN, limitMs, -1, 0, false) == 0)
                throw FtpError("The name lookup of \"" + host + "\" did not finish in " +
                               std::to_string((limitMs + 999) / 1000) + " seconds.");
            gai = job->Take(list, sysErr);
        }
    }
    if (gai != 0)
        throw FtpError(gai == EAI_SYSTEM ? SysError(sysErr) : ::gai_strerror(gai));
    addrinfo* const found = list.get();

    const int64_t start = NowNs();
    MarkProgress();
    int lastErr = ECONNREFUSED;
    Fd sock;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      ai->ai_protocol));
        if (s.get() < 0) {
            lastErr = errno;
            continue;
        }
        if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastErr = errno;
                continue;
            }
            int timeout = -1;
            if (ConnectTimeoutMs > 0) {
                timeout = ConnectTimeoutMs - static_cast<int>((NowNs() - start) / 1'000'000);
                if (timeout <= 0) {
                    lastErr = ETIMEDOUT;
                    break;
                }
            }
            // With a connect limit of its own, the connect does not run on the progress clock.
            if (WaitFd(s.get(), POLLOUT, timeout, -1, 0, ConnectTimeoutMs <= 0) == 0) {
                lastErr = ETIMEDOUT;
                break;
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                lastErr = err;
                continue;
            }
        }
        sock.reset(s.release());
        family_ = ai->ai_family;
        break;
    }
    if (sock.get() < 0)
        ThrowSys(lastErr);
    MarkProgress();

    const int on = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    ::getpeername(sock.get(), reinterpret_cast<sockaddr*>(&peer), &plen);
    peerAddr_ = NumericAddress(peer, plen);
    {
        std::lock_guard lock(ctlMutex_);
        ctl_ = sock.release();
        rx_.clear();
        connected_.store(true);
    }
    tlsHost_ = host;
    session_.reset();
    certFp_.clear();
    tlsData_ = tlsResumed_ = 0;
    overlap_.Off = overlap_.PasvOnly = false;
    CertInfo info;
    try {
        if (Security == FtpSecurity::Implicit) {
            SslPtr ssl = Handshake(ctl_, false);
            {
                std::lock_guard lock(ctlMutex_);
                ctlSsl_ = std::move(ssl);
            }
            info = JudgeCertificate(throwIfUntrusted);
        }
        Require(ReadGreeting(), {220});
        if (OnGreeting)
            OnGreeting();
        if (Security == FtpSecurity::Explicit) {
            SendCommand("AUTH", "TLS");
            const FtpReply r = ReadReply();
            // Never a quiet fall back to plain text: the password would travel in the clear.
            if (r.Code != 234)
                throw FtpTlsError("The server refused TLS (AUTH TLS): " + r.Text, r.Code);
            // Anything the server sent behind its consent came before the encryption, from
            // anyone on the way; it must not pass for a reply over TLS.
            if (!rx_.empty())
                throw FtpError("The server sent unprotected data after agreeing to TLS.");
            SslPtr ssl = Handshake(ctl_, false);
            {
                std::lock_guard lock(ctlMutex_);
                ctlSsl_ = std::move(ssl);
            }
            info = JudgeCertificate(throwIfUntrusted);
        }
    } catch (...) {
        CloseControl();
        throw;
    }
    return info;
}

void FtpClient::SendCommand(const std::string& command, const std::string& arg) {
    std::string line, error;
    if (!BuildCommandLine(command, arg, line, error))
        throw FtpError(error);
    RequireConnected();
    // A command starts the clock afresh, however long the connection was idle before.
    MarkProgress();
    size_t sent = 0;
    while (sent < line.size()) {
        ssize_t n;
        short want = POLLOUT;
        {
            std::lock_guard lock(ctlMutex_);
            n = IoSend(ctl_, ctlSsl_.get(), line.data() + sent, line.size() - sent, want);
        }
        if (n > 0) {
            sent += static_cast<size_t>(n);
            MarkProgress();
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            WaitFd(ctl_, want);
        } else {
            const int err = n == 0 ? EPIPE : errno;
            CloseControl();
            ThrowIo(err);
        }
    }
}

FtpReply FtpClient::ReadReply() {
    RequireConnected();
    for (;;) {
        ReplyParse p = ParseFtpReply(rx_);
        if (p.Status == ReplyStatus::Complete) {
            rx_.erase(0, p.Consumed);
            // What follows it arrived with it; its clock starts when it is looked for.
            if (!rx_.empty())
                replyStart_ = NowNs();
            // 421: the server is closing the connection; nothing more will come on it.
            if (p.Reply.Code == 421)
                CloseControl();
            return std::move(p.Reply);
        }
        if (p.Status == ReplyStatus::Bad) {
            CloseControl();
            throw FtpError(p.Error);
        }
        WaitFd(ctl_, ctlWant_);
        RecvControl();
    }
}

FtpReply FtpClient::ReadGreeting() {
    RequireConnected();
    for (;;) {
        const ReplyParse p = ParseFtpReply(rx_);
        if (p.Status == ReplyStatus::Complete)
            return ReadReply();
        // A greeting that starts as a reply does but breaks a limit is an FTP server's fault.
        const auto startsAsReply = [&] {
            return rx_.size() >= 4 && std::isdigit(static_cast<unsigned char>(rx_[0])) &&
                   std::isdigit(static_cast<unsigned char>(rx_[1])) &&
                   std::isdigit(static_cast<unsigned char>(rx_[2])) &&
                   (rx_[3] == ' ' || rx_[3] == '-');
        };
        if (p.Status == ReplyStatus::Bad && startsAsReply()) {
            CloseControl();
            throw FtpError(p.Error);
        }
        if (p.Status == ReplyStatus::Bad) {
            // An SSH server greets first too ("SSH-2.0-..."): say what answered.
            std::string first = rx_.substr(0, std::min(rx_.find_first_of("\r\n"), size_t{80}));
            CloseControl();
            throw FtpNotFtpError("The server at " + Host +
                                 " does not speak FTP (it greeted with \"" + ShownName(first) +
                                 "\"); for SFTP choose SFTP.");
        }
        WaitFd(ctl_, ctlWant_);
        RecvControl();
    }
}

void FtpClient::TakeControlBytes(const char* bytes, size_t n) {
    if (rx_.empty())
        replyStart_ = NowNs();
    rx_.append(bytes, n);
}

void FtpClient::RecvControl() {
    char buf[16 * 1024];
    short want = POLLIN;
    const ssize_t n = IoRecv(ctl_, ctlSsl_.get(), buf, sizeof buf, want);
    ctlWant_ = POLLIN;
    if (n > 0) {
        MarkProgress();
        TakeControlBytes(buf, static_cast<size_t>(n));
    } else if (n == 0) {
        CloseControl();
        throw FtpError("The server closed the connection.", 0, ECONNRESET);
    } else if (errno == EAGAIN) {
        ctlWant_ = want;
    } else if (errno != EINTR) {
        const int err = errno;
        CloseControl();
        ThrowIo(err);
    }
}

bool FtpClient::ControlReplyReady() {
    RecvControl();
    return ParseFtpReply(rx_).Status != ReplyStatus::Incomplete;
}

std::optional<FtpReply> FtpClient::ReadReplyWithin(int ms) {
    const int64_t deadline = NowNs() + int64_t{ms} * 1'000'000;
    try {
        while (ctl_ >= 0 && connected_.load()) {
            if (ParseFtpReply(rx_).Status != ReplyStatus::Incomplete)
                return ReadReply();
            const int64_t left = (deadline - NowNs()) / 1'000'000;
            if (left <= 0 || WaitFd(ctl_, ctlWant_, static_cast<int>(left), -1, 0, false) == 0)
                return std::nullopt;
            RecvControl();
        }
    } catch (const FtpError&) {
        // A lost or garbled connection gives no reply; a stop still ends the caller.
        if (stopDeadline_.load() != 0)
            throw;
    }
    return std::nullopt;
}

void FtpClient::FailWithReply(const FtpReply& reply, bool midSend) {
    if (reply.Code == 426 || reply.Code == 450) {
        // Some servers confirm the close of an aborted transfer with a second reply; when it
        // does not come soon, the connection is out of step.
        if (!ReadReplyWithin(kOwedReplyMs))
            CloseControl();
    }
    if (midSend && reply.Code < 400)
        throw FtpError(
            "The server ended the transfer before the whole file was sent: " + reply.Text,
            reply.Code);
    throw FtpError(reply.Text, reply.Code);
}

void FtpClient::DataFailed(int err) {
    CloseData();
    // A server that gave up (421, 452...) has usually said why on the control connection.
    const std::optional<FtpReply> r = ReadReplyWithin(kOwedReplyMs);
    if (r && r->Code >= 400)
        FailWithReply(*r, false);
    // Without the server's word the connection is in an unknown state.
    CloseControl();
    ThrowIo(err);
}

void FtpClient::WaitDataWritable(short want) {
    for (;;) {
        // The socket takes more only once a good part of its buffer was acknowledged, which
        // for a slow server can take longer than the time-out: acknowledgements are looked
        // at meanwhile.
        const int which = WaitFd(data_, want, kAckPollMs, ctl_, POLLIN);
        if (which == 1)
            return;
        if (which == 0) {
            NoteAcked();
            continue;
        }
        // The server spoke while the file was still being sent: it gave up on the transfer
        // and may no longer read the data. (Over TLS the bytes may be a session ticket only.)
        if (!ControlReplyReady())
            continue;
        const FtpReply r = ReadReply();
        if (r.Code >= 200)
            FailWithReply(r, true);
        // STOR's preliminary reply, on a store that did not wait for it
        overlap_.PrelimOwed = false;
    }
}

void FtpClient::Require(const FtpReply& reply, std::initializer_list<int> accepted) {
    for (const int c : accepted)
        if (reply.Code == c)
            return;
    throw FtpError(reply.Text, reply.Code);
}

FtpReply FtpClient::Command(const std::string& command, const std::string& arg,
                            std::initializer_list<int> accepted) {
    SendCommand(command, arg);
    FtpReply reply = ReadReply();
    Require(reply, accepted);
    return reply;
}

void FtpClient::ChangeDir(const std::string& folder) {
    Command("CWD", folder, {200, 250});
}

void FtpClient::MakeDir(const std::string& folder) {
    Command("MKD", folder, {257});
}

void FtpClient::MakeAndChangeDir(const std::string& folder) {
    if (SendsAhead()) {
        SendCommand("MKD", folder);
        SendCommand("CWD", folder);
        // MKD's answer does not matter: the folder may have been there, or another connection
        // may have just made it.
        ReadReply();
        Require(ReadReply(), {200, 250});
        return;
    }
    try {
        MakeDir(folder);
    } catch (const FtpError&) {
        if (!Connected())
            throw;
    }
    ChangeDir(folder);
}

std::vector<std::string> FtpClient::Features() {
    SendCommand("FEAT", "");
    const FtpReply r = ReadReply();
    std::vector<std::string> features;
    if (r.Code != 211)
        return features;  // a server that knows no FEAT offers none of the extensions
    // The first and the last line carry the code; the features lie between, one per line.
    size_t pos = 0;
    bool first = true;
    while (pos < r.Text.size()) {
        size_t end = r.Text.find("\r\n", pos);
        if (end == std::string::npos)
            end = r.Text.size();
        std::string line = r.Text.substr(pos, end - pos);
        pos = end + 2;
        if (first) {
            first = false;
            continue;
        }
        if (line.size() >= 4 && line.compare(0, 3, "211") == 0 && line[3] == ' ')
            break;
        line = Trim(line);
        if (!line.empty())
            features.push_back(std::move(line));
    }
    return features;
}

void FtpClient::ListTo(const std::string& command, const std::string& arg,
                       const std::function<bool(std::string_view chunk)>& onData) {
    RequireConnected();
    std::string line, error;
    if (!BuildCommandLine(command, arg, line, error))
        throw FtpError(error);
    const int listenFd = PrepareData();
    try {
        Command(command, arg, {125, 150});
        if (listenFd >= 0)
            AcceptData(listenFd);
        StartDataTls();
        std::vector<char> buf(64 * 1024);
        while (data_ >= 0) {
            CheckDataAbort();
            short want = POLLIN;
            const ssize_t n = IoRecv(data_, dataSsl_.get(), buf.data(), buf.size(), want);
            if (n > 0) {
                MarkProgress();
                bool more = false;
                try {
                    more = onData(std::string_view(buf.data(), static_cast<size_t>(n)));
                } catch (...) {
                    // The server still owes the listing's reply: the connection is out of step.
                    CloseData();
                    CloseControl();
                    throw;
                }
                if (!more)
                    CutListing();
            } else if (n == 0) {
                if (uncleanEof_)
                    throw FtpError(
                        "The server ended the protected data connection without closing TLS; "
                        "the listing may be incomplete.");
                if (dataSsl_) {
                    // Our close_notify too: a server frees a TLS connection that was not
                    // shut down cleanly with its session, and then refuses the next data
                    // connection for not resuming the control connection's session.
                    DrainDataTls();
                    SigpipeGuard guard;
                    ERR_clear_error();
                    SSL_shutdown(dataSsl_.get());
                }
                CloseData();
            } else if (errno == EAGAIN || errno == EINTR) {
                WaitFd(data_, want);
            } else {
                ThrowIo(errno);
            }
        }
        ReadFinalReply();
    } catch (...) {
        CloseData();
        CloseListener();
        throw;
    }
}

void FtpClient::CutListing() {
    // Our close_notify first, without waiting for the server's: a TLS connection freed without
    // it takes its session along, and a server that requires session reuse then refuses the
    // next data connection.
    if (dataSsl_) {
        SigpipeGuard guard;
        ERR_clear_error();
        SSL_shutdown(dataSsl_.get());
        ERR_clear_error();
    }
    dataSsl_.reset();
    // Then a reset rather than a clean end: the server's next write fails at once instead of
    // filling our receive buffer.
    ResetAndClose(data_);
    SendCommand("ABOR", "");
    // Two replies are owed, in this order: the listing's (426 as it was cut, or 226 when the
    // server had sent it all before ABOR came) and ABOR's (226, or 225 when the transfer was
    // over already). Only once both are read does the next reply belong to the next command.
    const int waitMs = TimeoutSec > 0 ? TimeoutSec * 1000 : kAbortReplyMs;
    for (int owed = 2; owed > 0; --owed) {
        if (ReadReplyWithin(waitMs))
            continue;
        if (!Connected())
            throw FtpError("The server closed the connection.", 0, ECONNRESET);
        CloseControl();
        throw FtpError(
            "The server did not answer for " + std::to_string(waitMs / 1000) + " seconds.", 0,
            ETIMEDOUT);
    }
    throw FtpListingCut("The listing was broken off before its end.");
}

std::string FtpClient::List(const std::string& command, const std::string& arg) {
    std::string text;
    try {
        ListTo(command, arg, [&](std::string_view chunk) {
            if (text.size() + chunk.size() > kMaxListing)
                return false;
            text.append(chunk);
            return true;
        });
    } catch (const FtpListingCut&) {
        throw FtpError("The server's listing of the folder is larger than " +
                       std::to_string(kMaxListing / (1024 * 1024)) + " MB.");
    }
    return text;
}

namespace {
// What a one-line "213 <value>" reply says, without its code and line end.
std::string_view ReplyValue(const FtpReply& r) {
    std::string_view t(r.Text);
    if (t.size() > 4)
        t.remove_prefix(4);
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n' || t.back() == ' '))
        t.remove_suffix(1);
    return t;
}
}  // namespace

int64_t FtpClient::ModificationTime(const std::string& remoteName) {
    const FtpReply r = Command("MDTM", remoteName, {213});
    // "213 YYYYMMDDHHMMSS[.fff]"
    int64_t utc = 0;
    if (!ParseFtpTime(ReplyValue(r), utc))
        throw FtpError("The server's answer to MDTM holds no time: " + r.Text, r.Code);
    return utc;
}

void FtpClient::SetModificationTime(const std::string& remoteName, int64_t utcSeconds) {
    // The time and the name travel as one argument.
    Command("MFMT", FormatFtpTime(utcSeconds) + " " + remoteName, {213, 253});
}

std::string FtpClient::PrintDir() {
    const FtpReply r = Command("PWD", "", {257});
    std::string folder;
    if (!ParsePwdReply(r.Text, folder))
        throw FtpError(r.Text, r.Code);
    return folder;
}

bool FtpClient::ReusableNow() {
    if (ctl_ < 0 || !connected_.load() || data_ >= 0 || !rx_.empty() || dataAborted_.load() ||
        stopDeadline_.load() != 0 || overlap_.EarlyPending)
        return false;
    pollfd p{ctl_, POLLIN, 0};
    if (!ctlSsl_)
        return ::poll(&p, 1, 0) == 0;
    // Over TLS, a late session ticket makes the socket readable without a word from the
    // server: read what is there and judge what it was.
    for (int i = 0; i < 8; ++i) {
        if (SSL_has_pending(ctlSsl_.get()) != 1 && ::poll(&p, 1, 0) == 0)
            return true;
        char buf[512];
        short want = POLLIN;
        const ssize_t n = IoRecv(ctl_, ctlSsl_.get(), buf, sizeof buf, want);
        if (n > 0)
            TakeControlBytes(buf, static_cast<size_t>(n));
        if (n >= 0 || errno != EAGAIN || want != POLLIN)
            return false;
    }
    return false;
}

void FtpClient::AdoptConnection(FtpClient& other) {
    Disconnect();
    other.CloseData();
    std::scoped_lock lock(ctlMutex_, other.ctlMutex_);
    ctl_ = other.ctl_;
    other.ctl_ = -1;
    rx_ = std::move(other.rx_);
    other.rx_.clear();
    replyStart_ = other.replyStart_;
    listen_ = other.listen_;
    other.listen_ = -1;
    family_ = other.family_;
    peerAddr_ = other.peerAddr_;
    ctlSsl_ = std::move(other.ctlSsl_);
    if (ctlSsl_)
        SetSessionOwner(ctlSsl_.get(), this);
    session_ = std::move(other.session_);
    tlsHost_ = other.tlsHost_;
    certFp_ = other.certFp_;
    ctlWant_ = other.ctlWant_;
    overlap_.TakeOver(other.overlap_);
    connected_.store(other.connected_.exchange(false));
    MarkProgress();
}

void FtpClient::Delete(const std::string& remoteName) {
    Command("DELE", remoteName, {250});
}

void FtpClient::Rename(const std::string& from, const std::string& to) {
    // Both arguments are checked before anything is sent, so a bad target leaves no RNFR behind.
    std::string line, error;
    if (!BuildCommandLine("RNTO", to, line, error))
        throw FtpError(error);
    Command("RNFR", from, {350});
    Command("RNTO", to, {250});
}

void FtpClient::RenameFrom(const std::string& from) {
    Command("RNFR", from, {350});
}

void FtpClient::RenameTo(const std::string& to) {
    Command("RNTO", to, {250});
}

int64_t FtpClient::Size(const std::string& remoteName) {
    const FtpReply r = Command("SIZE", remoteName, {213});
    // "213 <bytes>"
    const std::string_view t = ReplyValue(r);
    int64_t size = 0;
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string_view::npos)
        throw FtpError("The server's answer to SIZE holds no size: " + r.Text, r.Code);
    for (const char c : t)
        size = size * 10 + (c - '0');
    return size;
}

bool FtpClient::ReplyBuffered() const {
    return !rx_.empty() && ParseFtpReply(rx_).Status != ReplyStatus::Incomplete;
}

FtpReply FtpClient::ReadFinalReply() {
    FtpReply r = ReadReply();
    if (overlap_.PrelimOwed && (r.Code == 125 || r.Code == 150)) {
        overlap_.PrelimOwed = false;
        r = ReadReply();
    }
    overlap_.PrelimOwed = false;
    if (r.Code == 225 || r.Code == 226 || r.Code == 250)
        return r;
    // 426 or 450 fails the transfer even when the server confirms the close afterwards.
    FailWithReply(r, false);
}

void FtpClient::FinishUpload() {
    // Our side has sent everything: the server sees the end of the file (over TLS a
    // close_notify first, or a strict server takes the file for cut short). The final reply
    // settles the store, whether or not the server has closed the data connection by then; one
    // that keeps it open does not hold us.
    if (dataSsl_)
        EndDataTls();
    ::shutdown(data_, SHUT_WR);
    while (data_ >= 0) {
        CheckDataAbort();
        short want = POLLIN;
        // The last bytes may take longer than the time-out to leave the buffers: while the
        // server still takes them, the store is not silent.
        const int which = ReplyBuffered() ? 2 : WaitFd(data_, POLLIN, kAckPollMs, ctl_, POLLIN);
        CheckDataAbort();
        if (which == 0) {
            NoteAcked();
            continue;
        }
        if (which == 2) {
            if (!ReplyBuffered() && !ControlReplyReady())
                continue;
            if (overlap_.PrelimOwed) {
                // STOR's preliminary reply on a store that did not wait for it: the final
                // one is still to come.
                const ReplyParse p = ParseFtpReply(rx_);
                if (p.Reply.Code == 125 || p.Reply.Code == 150) {
                    ReadReply();
                    overlap_.PrelimOwed = false;
                    continue;
                }
            }
            DrainDataTls();
            ReadFinalReply();
            CloseData();
            return;
        }
        char buf[4096];
        const ssize_t n = IoRecv(data_, dataSsl_.get(), buf, sizeof buf, want);
        if (n > 0) {
            MarkProgress();
        } else if (n == 0) {
            // The server has read to the end of the file.
            MarkProgress();
            NoteAcked();
            CloseData();
            // The server has ended the transfer on its side and reads commands again once it
            // has answered: the next transfer's port can be on its way with our last ACK.
            if (KeepForNext && Overlap && Passive && !overlap_.Off)
                SendEarlyPassive();
            if (OnDataEnded)
                OnDataEnded();
        } else if (errno != EAGAIN && errno != EINTR) {
            DataFailed(errno);
        }
    }
    try {
        ReadFinalReply();
    } catch (...) {
        // The early request's reply would be taken for this transfer's: out of step.
        if (overlap_.EarlyPending)
            CloseControl();
        throw;
    }
    if (overlap_.EarlyPending)
        ReadEarlyPassive();
}

void FtpClient::Store(const std::string& localPath, const std::string& remoteName,
                      int64_t restartAt, struct stat* opened) {
    RequireConnected();
    std::string line, error;
    if (!BuildCommandLine("STOR", remoteName, line, error))
        throw FtpError(error);
    // Checked before STOR: a store that cannot read anything would replace the server's copy
    // with an empty file. A device is not even opened (opening one can act on it); the check
    // after the open is the one that counts.
    const auto refuse = [&](mode_t mode) {
        return FtpError("Cannot send \"" + localPath + "\": it is " + FileKind(mode) +
                        ", not a regular file.");
    };
    struct stat st {};
    if (::stat(localPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw refuse(st.st_mode);
    // Without O_NONBLOCK, opening a named pipe would wait for a writer.
    Fd file(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0)
        throw FtpError("Cannot open file \"" + localPath + "\". " + SysError(errno));
    if (::fstat(file.get(), &st) != 0)
        throw FtpError("Cannot read file \"" + localPath + "\". " + SysError(errno));
    if (!S_ISREG(st.st_mode))
        throw refuse(st.st_mode);
    const FileSnapshot snap{st.st_size, st.st_mtim, st.st_ctim};
    const dev_t device = st.st_dev;
    const ino_t inode = st.st_ino;
    if (opened)
        *opened = st;
    const auto changed = [&](off_t sent) {
        return FtpError("The file \"" + localPath + "\" changed while it was sent (" +
                        std::to_string(sent) + " of " + std::to_string(snap.Size) +
                        " bytes were sent).");
    };
    // A change noticed while the data connection is open breaks it off, so the server does
    // not take the bytes it got for the whole file; the connection is then closed as well.
    const auto failChanged = [&](off_t sent) {
        ResetAndClose(data_);
        CloseControl();
        throw changed(sent);
    };
    const auto unchanged = [&] {
        struct stat now {};
        return ::fstat(file.get(), &now) == 0 && snap.SameAs(now);
    };
    // After the final reply: sendfile hands the server pages of the page cache, so a write
    // until the last byte has left may still reach the copy. The path must also still name the
    // file that was sent.
    const auto wholeAfterReply = [&] {
        struct stat now {};
        if (!unchanged() || ::stat(localPath.c_str(), &now) != 0 || now.st_dev != device ||
            now.st_ino != inode || !snap.SameAs(now))
            throw changed(snap.Size);
    };

    if (restartAt < 0 || restartAt > snap.Size)
        throw FtpError("Cannot resume \"" + localPath + "\" at byte " + std::to_string(restartAt) +
                       ": the file holds " + std::to_string(snap.Size) + " bytes.");
    if (restartAt > 0 && ::lseek(file.get(), static_cast<off_t>(restartAt), SEEK_SET) < 0)
        throw FtpError("Cannot read file \"" + localPath + "\". " + SysError(errno));

    // In passive mode STOR may go out while the data connection is still being opened. A
    // server that refuses that gets the plain sequence for this file, and when that works, for
    // the files after it too. A resumed store keeps the plain sequence: REST must come first.
    std::string refused;
    const bool ahead =
        restartAt == 0 && Overlap && Passive && !overlap_.Off && StorAhead(remoteName, refused);
    const int listenFd = ahead ? -1 : PrepareData();
    // The end of every send loop, over TLS or not: the final reply; a refused STOR ahead of
    // the data connection that the plain sequence then got through turns overlapping off for
    // the connection; the file looked at again.
    const auto finish = [&] {
        FinishUpload();
        // Confirmed: the server holds all of it, whatever the last look at the queue saw.
        acked_ = handed_;
        NoteAcked(true);
        if (!refused.empty()) {
            overlap_.GiveUp(
                "it answered STOR sent while the data connection was being opened "
                "with: " +
                refused);
            refused.clear();
        }
        wholeAfterReply();
    };
    handed_ = acked_ = ackedReported_ = 0;
    ackedReportedAt_ = NowNs();
    try {
        if (!ahead) {
            std::string storeCommand = "STOR";
            if (restartAt > 0) {
                // A server that will not restart a store may still append to the file.
                SendCommand("REST", std::to_string(restartAt));
                if (ReadReply().Code != 350)
                    storeCommand = "APPE";
            }
            Command(storeCommand, remoteName, {125, 150});
            if (restartAt > 0 && OnRestart)
                OnRestart(restartAt);
        }
        if (listenFd >= 0)
            AcceptData(listenFd);
        StartDataTls();
        if (dataSsl_) {
            const auto buf = std::make_unique_for_overwrite<char[]>(kTlsChunk);
            off_t offset = static_cast<off_t>(restartAt);
            while (offset < snap.Size) {
                const size_t piece =
                    static_cast<size_t>(std::min<off_t>(snap.Size - offset, kTlsChunk));
                const ssize_t r = ::read(file.get(), buf.get(), piece);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0)
                    throw FtpError("Cannot read file \"" + localPath + "\". " + SysError(errno));
                if (r == 0)
                    failChanged(offset);  // ended early
                for (size_t sent = 0; sent < static_cast<size_t>(r);) {
                    CheckDataAbort();
                    short want = POLLOUT;
                    const ssize_t n = IoSend(data_, dataSsl_.get(), buf.get() + sent,
                                             static_cast<size_t>(r) - sent, want);
                    sent += AfterSend(n, errno, want);
                }
                offset += r;
            }
            if (!unchanged())
                failChanged(offset);
            finish();
            return;
        }
        // Most files of a tree are small: one read and one send carry them, without the
        // SIGPIPE guard's extra system calls that sendfile needs.
        const size_t headSize =
            static_cast<size_t>(std::min<off_t>(snap.Size - restartAt, kSmallFile));
        const auto head = std::make_unique_for_overwrite<char[]>(kSmallFile);
        size_t got = 0;
        while (got < headSize) {
            const ssize_t r = ::read(file.get(), head.get() + got, headSize - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                throw FtpError("Cannot read file \"" + localPath + "\". " + SysError(errno));
            if (r == 0)
                failChanged(static_cast<off_t>(restartAt));  // ended early
            got += static_cast<size_t>(r);
        }
        for (size_t sent = 0; sent < got;) {
            CheckDataAbort();
            const ssize_t n =
                ::send(data_, head.get() + sent, got - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            sent += AfterSend(n, errno, POLLOUT);
        }
        off_t offset = static_cast<off_t>(restartAt) + static_cast<off_t>(got);
        if (offset < snap.Size) {
            SigpipeGuard guard;
            while (offset < snap.Size) {
                CheckDataAbort();
                const size_t chunk =
                    static_cast<size_t>(std::min<off_t>(snap.Size - offset, kSendfileChunk));
                const ssize_t n = ::sendfile(data_, file.get(), &offset, chunk);
                const int err = errno;
                if (n == 0)
                    failChanged(offset);  // the file ended early
                // While the server catches up: a change noticed now saves the rest.
                if (n < 0 && (err == EAGAIN || err == EINTR) && !unchanged())
                    failChanged(offset);
                AfterSend(n, err, POLLOUT);
            }
        }
        if (!unchanged())
            failChanged(offset);
        finish();
    } catch (...) {
        // After a failed transfer the server may still connect late: no listener is kept.
        CloseData();
        CloseListener();
        // The plain sequence failed as well: the overlap was not what the server refused.
        if (!refused.empty())
            overlap_.Off = false;
        throw;
    }
}

bool FtpClient::StorAhead(const std::string& remoteName, std::string& refused) {
    CloseData();
    overlap_.PrelimOwed = false;
    try {
        bool connecting = false;
        data_ = StartPassiveConnect(PassivePort(), connecting);
        SendCommand("STOR", remoteName);
        overlap_.PrelimOwed = true;
        if (connecting)
            AwaitDataConnect();
        if (!overlap_.PrelimOwed)
            StorAheadTaken = true;  // the server said yes before the connection was open
        // Over TLS the data connection's handshake follows the server's consent. Until the
        // server has taken STOR ahead of its data connection once, the file waits for that
        // consent too: a refusal then comes before anything was sent.
        if (overlap_.PrelimOwed && (ctlSsl_ || !StorAheadTaken)) {
            const FtpReply r = ReadReply();
            if (r.Code != 125 && r.Code != 150)
                throw FtpError(r.Text, r.Code);
            overlap_.PrelimOwed = false;
            StorAheadTaken = true;
        }
        return true;
    } catch (const FtpError& e) {
        // Refused before the server said yes: the plain sequence may still work. 425 and 503
        // say the data connection was not there yet, 426 that it was dropped.
        const bool refusal =
            overlap_.PrelimOwed && (e.Code == 425 || e.Code == 426 || e.Code == 503);
        overlap_.PrelimOwed = false;
        // What went out ahead of the server's consent is reset, so it cannot become a file.
        dataSsl_.reset();
        ResetAndClose(data_);
        if (!refusal || !Connected())
            throw;
        refused = Trim(e.what());
        overlap_.Off = true;  // the plain sequence for this file, to the end
        return false;
    }
}

void FtpClient::Retrieve(const std::string& remoteName, const std::string& localPath) {
    RequireConnected();
    std::string line, error;
    if (!BuildCommandLine("RETR", remoteName, line, error))
        throw FtpError(error);
    struct stat st {};
    const bool exists = ::stat(localPath.c_str(), &st) == 0;
    const int listenFd = PrepareData();
    try {
        if (exists) {
            SendCommand("REST", std::to_string(st.st_size));
            if (ReadReply().Code != 350)
                throw FtpError("Destination file already exists.");
        }
        Command("RETR", remoteName, {125, 150});
        if (listenFd >= 0)
            AcceptData(listenFd);
        StartDataTls();
        Fd file(::open(localPath.c_str(),
                       O_WRONLY | O_CREAT | O_CLOEXEC | (exists ? O_APPEND : O_TRUNC), 0644));
        if (file.get() < 0)
            throw FtpError("Cannot create file \"" + localPath + "\". " + SysError(errno));
        std::vector<char> buf(kRecvBuffer);
        while (data_ >= 0) {
            CheckDataAbort();
            short want = POLLIN;
            const ssize_t n = IoRecv(data_, dataSsl_.get(), buf.data(), buf.size(), want);
            if (n > 0) {
                MarkProgress();
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w =
                        ::write(file.get(), buf.data() + done, static_cast<size_t>(n - done));
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w < 0)
                        ThrowSys(errno);
                    done += w;
                }
            } else if (n == 0) {
                // Without close_notify nobody can tell a whole file from a cut one.
                if (uncleanEof_)
                    throw FtpError(
                        "The server ended the protected data connection without "
                        "closing TLS; the file may be incomplete.");
                CloseData();
            } else if (errno == EAGAIN || errno == EINTR) {
                WaitFd(data_, want);
            } else {
                ThrowIo(errno);
            }
        }
        if (::close(file.release()) != 0)
            ThrowSys(errno);
        ReadFinalReply();
    } catch (...) {
        CloseData();
        CloseListener();
        throw;
    }
}

bool FtpClient::TakeSession(SSL_SESSION* session) {
    // Under TLS 1.3 tickets come after the handshake, on the control connection and on data
    // connections, and a server may take each for one resumption only: the newest one wins.
    if (SSL_SESSION_is_resumable(session) != 1)
        return false;
    session_.reset(session);
    return true;
}

int FtpClient::SslFailure(SSL* ssl, int ret, short& want) {
    const int sysErr = errno;
    switch (SSL_get_error(ssl, ret)) {
        case SSL_ERROR_WANT_READ:
            want = POLLIN;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            want = POLLOUT;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            return 0;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0) {
                if (sysErr == 0) {
                    uncleanEof_ = true;
                    return 0;
                }
                errno = sysErr;
                return -1;
            }
            break;
        case SSL_ERROR_SSL:
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                uncleanEof_ = true;
                return 0;
            }
            break;
        default:
            break;
    }
    tlsError_ = TakeTlsError("");
    if (tlsError_.empty())
        tlsError_ = "unknown TLS failure";
    errno = EPROTO;
    return -1;
}

ssize_t FtpClient::IoRecv(int fd, SSL* ssl, char* buf, size_t n, short& want) {
    want = POLLIN;
    if (!ssl)
        return ::recv(fd, buf, n, 0);
    // Even a read may write (an alert, a key update): a peer gone must not raise SIGPIPE.
    SigpipeGuard guard;
    ERR_clear_error();
    const int r = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    return r > 0 ? r : SslFailure(ssl, r, want);
}

ssize_t FtpClient::IoSend(int fd, SSL* ssl, const char* buf, size_t n, short& want) {
    want = POLLOUT;
    if (!ssl)
        return ::send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    SigpipeGuard guard;
    ERR_clear_error();
    const int r = SSL_write(ssl, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    return r > 0 ? r : SslFailure(ssl, r, want);
}

void FtpClient::ThrowIo(int err) {
    if (err == EPROTO && !tlsError_.empty())
        throw FtpError("The TLS connection failed: " + tlsError_ + ".", 0, EPROTO);
    ThrowSys(err);
}

SslPtr FtpClient::Handshake(int fd, bool data) {
    SSL_CTX* ctx = ClientTlsContext();
    SslPtr ssl(ctx ? SSL_new(ctx) : nullptr);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1)
        throw FtpError(TakeTlsError("Cannot set up TLS."));
    unsigned char addr[sizeof(in6_addr)];
    const bool isIp = ::inet_pton(AF_INET, tlsHost_.c_str(), addr) == 1 ||
                      ::inet_pton(AF_INET6, tlsHost_.c_str(), addr) == 1;
    // A data connection names the same host as its control connection: a server may refuse
    // to resume a session under another name.
    if (!isIp)
        SSL_set_tlsext_host_name(ssl.get(), tlsHost_.c_str());
    if (data) {
        if (session_)
            SSL_set_session(ssl.get(), session_.get());
    } else {
        // An address is matched against the certificate's address entries, a name against its
        // names; OpenSSL checks neither unless told.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        if (isIp) {
            X509_VERIFY_PARAM_set1_ip_asc(param, tlsHost_.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, tlsHost_.c_str(), 0);
        }
    }
    SetSessionOwner(ssl.get(), this);
    uncleanEof_ = false;
    for (;;) {
        short want = POLLIN;
        int r;
        {
            SigpipeGuard guard;
            ERR_clear_error();
            r = SSL_connect(ssl.get());
        }
        if (r == 1)
            break;
        const int f = SslFailure(ssl.get(), r, want);
        if (f < 0 && errno == EAGAIN) {
            if (!data) {
                WaitFd(fd, want);
            } else if (WaitFd(fd, want, -1, ctl_, POLLIN) == 2 && ControlReplyReady()) {
                // The server gave up on the data connection and says why.
                const FtpReply reply = ReadReply();
                FailWithReply(reply, false);
            }
            MarkProgress();
            continue;
        }
        const int err = f == 0 ? ECONNRESET : errno;
        if (data)
            DataFailed(err);  // with the server's reply when it sent one
        const std::string why = f == 0          ? "the server closed the connection"
                                : err == EPROTO ? tlsError_
                                                : SysError(err);
        // A protocol failure on the control connection will not mend itself on the next try;
        // a reset may be a server that restarts.
        if (!data && f != 0 && err == EPROTO)
            throw FtpTlsError("The TLS handshake with the server failed: " + why + ".");
        throw FtpError("The TLS handshake with the server failed: " + why + ".", 0,
                       f == 0 ? ECONNRESET : err);
    }
    MarkProgress();
    return ssl;
}

CertInfo FtpClient::JudgeCertificate(bool throwIfUntrusted) {
    X509Ptr cert(SSL_get1_peer_certificate(ctlSsl_.get()));
    if (!cert)
        throw FtpError("The server showed no certificate.");
    CertInfo info = DescribeCert(cert.get());
    info.Host = tlsHost_;
    certFp_ = info.Fingerprint;
    const long verdict = SSL_get_verify_result(ctlSsl_.get());
    info.ChainTrusted = verdict == X509_V_OK;
    if (!info.ChainTrusted)
        info.Problem = X509_verify_cert_error_string(verdict);
    switch (JudgeTrust(info, CertFingerprint, AcceptedFingerprint)) {
        case TrustVerdict::BadStoredPin:
            throw FtpError("The stored certificate fingerprint \"" + CertFingerprint +
                           "\" is not a SHA-256 fingerprint (CertFingerprint in the [Server] "
                           "section).");
        case TrustVerdict::PinChanged:
            throw FtpCertError(
                "The certificate of " + tlsHost_ + " has changed since it was trusted: its " +
                    "SHA-256 fingerprint is now " + info.Fingerprint + ", the trusted one is " +
                    NormalizeFingerprint(CertFingerprint) +
                    ". The stored fingerprint alone decides, even for a certificate an "
                    "authority signed. If the change is genuine, clear CertFingerprint in the "
                    "[Server] section of the configuration file and connect again.",
                FtpCertError::Kind::Changed, info);
        case TrustVerdict::Pinned:
            info.Trusted = true;
            info.Warning = PinnedCertWarning(cert.get(), tlsHost_);
            return info;
        case TrustVerdict::ChainTrusted:
        case TrustVerdict::Accepted:
            info.Trusted = true;
            return info;
        case TrustVerdict::Untrusted:
            break;
    }
    if (throwIfUntrusted)
        throw FtpCertError(UntrustedCertMessage(info), FtpCertError::Kind::Untrusted, info);
    return info;
}

void FtpClient::StartDataTls() {
    if (!ctlSsl_ || data_ < 0)
        return;
    SslPtr ssl = Handshake(data_, true);
    X509Ptr cert(SSL_get1_peer_certificate(ssl.get()));
    const bool resumed = SSL_session_reused(ssl.get()) == 1;
    dataSsl_ = std::move(ssl);
    ++tlsData_;
    if (resumed)
        ++tlsResumed_;
    // A resumed session carries the control connection's certificate; a full handshake must
    // show that same certificate, which was judged on the control connection.
    if (!cert || platform::CertFingerprint(cert.get()) != certFp_)
        throw FtpError(
            "The data connection showed another certificate than the control "
            "connection.");
}

void FtpClient::DrainDataTls() {
    if (!dataSsl_ || data_ < 0)
        return;
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
        pollfd p{data_, POLLIN, 0};
        if (SSL_has_pending(dataSsl_.get()) != 1 && ::poll(&p, 1, 0) <= 0)
            return;
        short want = POLLIN;
        const ssize_t n = IoRecv(data_, dataSsl_.get(), buf, sizeof buf, want);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return;
    }
}

void FtpClient::EndDataTls() {
    // Session tickets that already arrived are taken first.
    DrainDataTls();
    for (;;) {
        short want = POLLOUT;
        int r;
        {
            SigpipeGuard guard;
            ERR_clear_error();
            r = SSL_shutdown(dataSsl_.get());
        }
        if (r >= 0)
            return;
        const int f = SslFailure(dataSsl_.get(), r, want);
        if (f < 0 && errno == EAGAIN) {
            WaitDataWritable(want);
            continue;
        }
        DataFailed(f == 0 ? ECONNRESET : errno);
    }
}

}  // namespace platform
