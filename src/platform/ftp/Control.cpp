#include "platform/ftp/Control.h"

#include <poll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "common/HvCommon.h"
#include "platform/ftp/ClientInternal.h"

namespace platform {

using namespace ftpclient;

void FtpControl::Attach(int fd) {
    std::lock_guard lock(mutex_);
    stream_.Attach(fd);
    rx_.clear();
    want_ = POLLIN;
    connected_.store(true);
}

void FtpControl::UseTls(SslPtr ssl) {
    std::lock_guard lock(mutex_);
    stream_.UseTls(std::move(ssl));
}

void FtpControl::Close() {
    {
        std::lock_guard lock(mutex_);
        stream_.Close();
        connected_.store(false);
        rx_.clear();
    }
    if (onClose_)
        onClose_();
}

void FtpControl::RequireConnected() const {
    if (!stream_.Open() || !connected_.load())
        throw FtpError("Not connected.");
}

void FtpControl::SendAbortNow() {
    std::lock_guard lock(mutex_);
    if (stream_.Open() && connected_.load() && !stream_.Secured()) {
        static const char kAbor[] = "ABOR\r\n";
        [[maybe_unused]] const ssize_t n =
            ::send(stream_.Fd(), kAbor, sizeof kAbor - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

void FtpControl::TakeOver(FtpControl& other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    stream_ = std::move(other.stream_);
    rx_ = std::move(other.rx_);
    other.rx_.clear();
    replyStart_ = other.replyStart_;
    want_ = other.want_;
    connected_.store(other.connected_.exchange(false));
}

void FtpControl::Send(const std::string& command, const std::string& arg) {
    std::string line, error;
    if (!BuildCommandLine(command, arg, line, error))
        throw FtpError(error);
    RequireConnected();
    // A command starts the clock afresh, however long the connection was idle before.
    waiter_.MarkProgress();
    size_t sent = 0;
    while (sent < line.size()) {
        ssize_t n;
        short want = POLLOUT;
        {
            std::lock_guard lock(mutex_);
            n = stream_.Send(line.data() + sent, line.size() - sent, want);
        }
        if (n > 0) {
            sent += static_cast<size_t>(n);
            waiter_.MarkProgress();
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            waiter_.Wait(Side(want));
        } else {
            const int err = n == 0 ? EPIPE : errno;
            Close();
            stream_.ThrowIo(err);
        }
    }
}

FtpReply FtpControl::Read() {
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
                Close();
            return std::move(p.Reply);
        }
        if (p.Status == ReplyStatus::Bad) {
            Close();
            throw FtpError(p.Error);
        }
        waiter_.Wait(Side(want_));
        Recv();
    }
}

FtpReply FtpControl::ReadGreeting(const std::string& hostText) {
    RequireConnected();
    for (;;) {
        const ReplyParse p = ParseFtpReply(rx_);
        if (p.Status == ReplyStatus::Complete)
            return Read();
        // A greeting that starts as a reply does but breaks a limit is an FTP server's fault.
        const auto startsAsReply = [&] {
            return rx_.size() >= 4 && std::isdigit(static_cast<unsigned char>(rx_[0])) &&
                   std::isdigit(static_cast<unsigned char>(rx_[1])) &&
                   std::isdigit(static_cast<unsigned char>(rx_[2])) &&
                   (rx_[3] == ' ' || rx_[3] == '-');
        };
        if (p.Status == ReplyStatus::Bad && startsAsReply()) {
            Close();
            throw FtpError(p.Error);
        }
        if (p.Status == ReplyStatus::Bad) {
            // An SSH server greets first too ("SSH-2.0-..."): say what answered.
            std::string first = rx_.substr(0, std::min(rx_.find_first_of("\r\n"), size_t{80}));
            Close();
            throw FtpNotFtpError("The server at " + hostText +
                                 " does not speak FTP (it greeted with \"" + ShownName(first) +
                                 "\"); for SFTP choose SFTP.");
        }
        waiter_.Wait(Side(want_));
        Recv();
    }
}

void FtpControl::TakeBytes(const char* bytes, size_t n) {
    if (rx_.empty())
        replyStart_ = NowNs();
    rx_.append(bytes, n);
}

void FtpControl::Recv() {
    char buf[16 * 1024];
    short want = POLLIN;
    const ssize_t n = stream_.Recv(buf, sizeof buf, want);
    want_ = POLLIN;
    if (n > 0) {
        waiter_.MarkProgress();
        TakeBytes(buf, static_cast<size_t>(n));
    } else if (n == 0) {
        Close();
        throw FtpError("The server closed the connection.", 0, ECONNRESET);
    } else if (errno == EAGAIN) {
        want_ = want;
    } else if (errno != EINTR) {
        const int err = errno;
        Close();
        stream_.ThrowIo(err);
    }
}

bool FtpControl::ReplyReady() {
    Recv();
    return ParseFtpReply(rx_).Status != ReplyStatus::Incomplete;
}

bool FtpControl::ReplyBuffered() const {
    return !rx_.empty() && ParseFtpReply(rx_).Status != ReplyStatus::Incomplete;
}

std::optional<FtpReply> FtpControl::ReadWithin(int ms) {
    const int64_t deadline = NowNs() + int64_t{ms} * 1'000'000;
    try {
        while (stream_.Open() && connected_.load()) {
            if (ParseFtpReply(rx_).Status != ReplyStatus::Incomplete)
                return Read();
            const int64_t left = (deadline - NowNs()) / 1'000'000;
            if (left <= 0 || waiter_.Wait(Side(want_), static_cast<int>(left), {}, false) == 0)
                return std::nullopt;
            Recv();
        }
    } catch (const FtpError&) {
        // A lost or garbled connection gives no reply; a stop still ends the caller.
        if (waiter_.StopRequested())
            throw;
    }
    return std::nullopt;
}

bool FtpControl::Quiet() {
    pollfd p{stream_.Fd(), POLLIN, 0};
    if (!stream_.Secured())
        return ::poll(&p, 1, 0) == 0;
    // Over TLS, a late session ticket makes the socket readable without a word from the
    // server: read what is there and judge what it was.
    for (int i = 0; i < 8; ++i) {
        if (!stream_.HoldsPending() && ::poll(&p, 1, 0) == 0)
            return true;
        char buf[512];
        short want = POLLIN;
        const ssize_t n = stream_.Recv(buf, sizeof buf, want);
        if (n > 0)
            TakeBytes(buf, static_cast<size_t>(n));
        if (n >= 0 || errno != EAGAIN || want != POLLIN)
            return false;
    }
    return false;
}

FtpWaiter::Side FtpControl::Side(short events) const {
    FtpWaiter::Side side;
    side.Fd = stream_.Fd();
    side.Events = events;
    side.Stream = &stream_;
    side.Held = &rx_;
    side.HeldSince = replyStart_;
    return side;
}

}  // namespace platform
