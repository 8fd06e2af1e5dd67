// The FTP client's data connections: passive (EPSV/PASV, a port asked for ahead of its
// transfer) and active (PORT/EPRT on a kept listener), and accepting the server's connection.
#include "platform/ftp/Client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "common/HvCommon.h"
#include "platform/ftp/ClientInternal.h"

namespace platform {

using namespace ftpclient;

namespace {

// A passive port asked for ahead of its transfer is used within this time, else asked afresh:
// some servers give up a passive port nobody connected to after half a minute.
constexpr int64_t kPreparedPortNs = 10'000'000'000;

}  // namespace

void FtpClient::CloseData() {
    data_.Close();
}

void FtpClient::CloseListener() {
    if (listen_ >= 0)
        ::close(listen_);
    listen_ = -1;
}

int FtpClient::PrepareData() {
    RequireConnected();
    CloseData();
    if (Passive) {
        bool pending = false;
        Fd s(StartPassiveConnect(PassivePort(), pending));
        if (pending) {
            waiter_.Wait({s.get(), POLLOUT});
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0)
                ThrowSys(err);
        }
        MarkProgress();
        data_.Attach(s.release());
        return -1;
    }

    // Active: listen on the local address of the control connection, at a port the system picks.
    // The listener stays for the next transfer of this connection. Every upload's data
    // connection is closed by this side first and keeps its ports in TIME_WAIT for a minute; a
    // new listening port per file would soon use up the local ports (connects then fail with
    // "Cannot assign requested address") and make every bind search longer. The server's next
    // connection to the same port takes over the waiting one.
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (listen_ >= 0 && !ListenerIsIdle())
        CloseListener();
    if (listen_ >= 0) {
        if (::getsockname(listen_, reinterpret_cast<sockaddr*>(&local), &llen) != 0)
            ThrowSys(errno);
    } else {
        if (::getsockname(control_.Fd(), reinterpret_cast<sockaddr*>(&local), &llen) != 0)
            ThrowSys(errno);
        if (local.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
        else
            reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
        Fd l(::socket(local.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (l.get() < 0)
            ThrowSys(errno);
        const int reuse = 1;
        ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        if (::bind(l.get(), reinterpret_cast<sockaddr*>(&local), llen) != 0 ||
            ::listen(l.get(), 1) != 0 ||
            ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&local), &llen) != 0)
            ThrowSys(errno);
        listen_ = l.release();
    }
    const std::string addr = NumericAddress(local, llen);
    try {
        if (local.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
            const uint32_t a = ntohl(in->sin_addr.s_addr);
            const uint16_t p = ntohs(in->sin_port);
            Command("PORT",
                    std::to_string(a >> 24) + "," + std::to_string((a >> 16) & 255) + "," +
                        std::to_string((a >> 8) & 255) + "," + std::to_string(a & 255) + "," +
                        std::to_string(p >> 8) + "," + std::to_string(p & 255),
                    {200});
        } else {
            const uint16_t p = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
            Command("EPRT", "|2|" + addr + "|" + std::to_string(p) + "|", {200});
        }
    } catch (...) {
        CloseListener();
        throw;
    }
    return listen_;
}

uint16_t FtpClient::PassivePort() {
    if (overlap_.NextPort != 0) {
        const uint16_t port = overlap_.NextPort;
        overlap_.NextPort = 0;
        // A port that waited long may have been given up by the server; a fresh request
        // replaces it.
        if (NowNs() - overlap_.NextPortAt < kPreparedPortNs)
            return port;
    }
    uint16_t port = 0;
    FtpReply r;
    if (overlap_.PasvOnly) {
        r = Command("PASV", "", {227});
        port = ParsePasvPort(r.Text);
    } else {
        control_.Send("EPSV", "");
        r = control_.Read();
        if (r.Code == 229) {
            port = ParseEpsvPort(r.Text);
        } else if (family_ == AF_INET) {
            r = Command("PASV", "", {227});
            port = ParsePasvPort(r.Text);
            // Only an overlapping client asks ahead of time, and then it asks the way that works.
            overlap_.PasvOnly = Overlap;
        } else {
            Require(r, {229});
        }
    }
    if (port == 0)
        throw FtpError("The server announced no usable data port: " + r.Text);
    // Ports below 1024 belong to the host's services (the control port among them): the
    // file would go to whatever listens there.
    if (port < 1024)
        throw FtpError("The server announced data port " + std::to_string(port) +
                       ", below 1024, where a service of its host listens; no data "
                       "connection is made there: " +
                       Trim(r.Text));
    return port;
}

int FtpClient::StartPassiveConnect(uint16_t port, bool& pending) {
    addrinfo hints{};
    hints.ai_family = family_;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(peerAddr_.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        throw FtpError("Cannot use the server address " + peerAddr_ + ".");
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    Fd s(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.get() < 0)
        ThrowSys(errno);
    pending = false;
    if (::connect(s.get(), found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            ThrowSys(errno);
        pending = true;
    }
    MarkProgress();
    return s.release();
}

void FtpClient::AwaitDataConnect() {
    for (;;) {
        if (!control_.ReplyBuffered() &&
            waiter_.Wait(DataSide(POLLOUT), -1, control_.Side(POLLIN)) == 1)
            break;
        if (!control_.ReplyBuffered() && !control_.ReplyReady())
            continue;
        const FtpReply r = control_.Read();
        if (overlap_.PrelimOwed && (r.Code == 125 || r.Code == 150)) {
            overlap_.PrelimOwed = false;
            continue;
        }
        // The server refused STOR, or gave up waiting for the data connection.
        throw FtpError(r.Text, r.Code);
    }
    CheckDataAbort();
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(data_.Fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0)
        DataFailed(err);  // with the server's word on STOR when it sent one
    MarkProgress();
}

void FtpClient::SendEarlyPassive() {
    // Ahead of its turn only while the final reply has not come: a server that sends it before
    // closing the data connection shows nothing by answering.
    pollfd p{control_.Fd(), POLLIN, 0};
    overlap_.EarlyAhead = !control_.ReplyBuffered() && ::poll(&p, 1, 0) == 0;
    control_.Send(overlap_.PasvOnly ? "PASV" : "EPSV", "");
    overlap_.EarlyPending = true;
}

void FtpClient::ReadEarlyPassive() {
    overlap_.EarlyPending = false;
    // The store is complete by now: whatever happens here costs this connection at most.
    std::optional<FtpReply> r;
    try {
        // A server that reads commands in turn answers right behind its final reply.
        r = control_.ReadWithin(kOwedReplyMs);
    } catch (const FtpError&) {
        CloseControl();
        return;
    }
    if (!r) {
        if (Connected())
            overlap_.GiveUp("it did not answer " +
                            std::string(overlap_.PasvOnly ? "PASV" : "EPSV") +
                            " sent before the final reply of a transfer");
        CloseControl();
        return;
    }
    const uint16_t port = r->Code == 229   ? ParseEpsvPort(r->Text)
                          : r->Code == 227 ? ParsePasvPort(r->Text)
                                           : 0;
    if (port >= 1024) {
        overlap_.NextPort = port;
        overlap_.NextPortAt = NowNs();
        CommandsAheadTaken = CommandsAheadTaken || overlap_.EarlyAhead;
        return;
    }
    if (!Connected())
        return;  // 421: the server is going away
    if (!overlap_.PasvOnly && family_ == AF_INET && (r->Code == 500 || r->Code == 502)) {
        overlap_.PasvOnly = true;  // EPSV is not understood here; the next transfer asks with PASV
        return;
    }
    overlap_.GiveUp("it answered " + std::string(overlap_.PasvOnly ? "PASV" : "EPSV") +
                    " sent before the final reply of a transfer with: " + Trim(r->Text));
}

bool FtpClient::ListenerIsIdle() {
    // A connection waiting on a kept listener belongs to no transfer of ours; the next
    // transfer's data must never go into it. Such a listener is replaced.
    pollfd p{listen_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

void FtpClient::AcceptData(int listenFd) {
    // The server may answer on the control connection instead of connecting.
    while (waiter_.Wait({listenFd, POLLIN}, -1, control_.Side(POLLIN)) == 2) {
        if (!control_.ReplyReady())
            continue;
        const FtpReply r = control_.Read();
        throw FtpError(r.Text, r.Code);
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    Fd s(::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &plen,
                   SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (s.get() < 0)
        ThrowSys(errno);
    const std::string from = NumericAddress(peer, plen);
    if (from != peerAddr_)
        throw FtpError("Refused a data connection from " + from +
                       ": it does not come from the server " + peerAddr_ + ".");
    MarkProgress();
    data_.Attach(s.release());
}

}  // namespace platform
