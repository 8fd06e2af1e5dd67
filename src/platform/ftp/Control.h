#pragma once
// An FTP control connection: sends a command, reads a reply (the greeting too), each within the
// waiter's time-out and stop. A 421 reply or a lost connection closes it.
#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ftp/Reply.h"
#include "platform/ftp/Stream.h"
#include "platform/ftp/Waiter.h"

namespace platform {

class FtpControl {
public:
    explicit FtpControl(FtpWaiter& waiter) : waiter_(waiter) {}
    FtpControl(const FtpControl&) = delete;
    FtpControl& operator=(const FtpControl&) = delete;

    // Called after each close, also one the connection makes itself on a failure.
    void SetOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

    bool Connected() const { return connected_.load(); }
    const std::atomic<bool>& ConnectedFlag() const { return connected_; }
    const FtpStream& Stream() const { return stream_; }
    FtpStream& Stream() { return stream_; }
    int Fd() const { return stream_.Fd(); }
    bool Secured() const { return stream_.Secured(); }

    // Takes the connected socket: the connection counts as connected from now on.
    void Attach(int fd);
    // Puts TLS to use after its handshake on Stream().
    void UseTls(SslPtr ssl);
    void Close();
    void RequireConnected() const;
    // Any thread: "ABOR" without waiting, on a plain connection only: plain text written into
    // a TLS stream would break it.
    void SendAbortNow();
    // Takes over other's connection with what it holds; other is left closed (without its
    // close hook). Both belong to the calling thread.
    void TakeOver(FtpControl& other);

    void Send(const std::string& command, const std::string& arg);
    FtpReply Read();
    // The first reply of a connection: bytes that are no FTP reply mean another protocol
    // answered (hostText: the server as the user named it).
    FtpReply ReadGreeting(const std::string& hostText);
    // A reply that arrives within ms, or none; never raises for a lost connection, only for a
    // stop.
    std::optional<FtpReply> ReadWithin(int ms);
    // After the connection became readable: reads once; true when a whole reply waits.
    bool ReplyReady();
    // A whole reply already read waits.
    bool ReplyBuffered() const;
    // What was read and not yet taken as a reply.
    const std::string& Held() const { return rx_; }
    // True when nothing waits from the server: no byte unread (over TLS, a late session
    // ticket is read and does not count).
    bool Quiet();
    // For a wait that watches this connection beside another socket.
    FtpWaiter::Side Side(short events) const;
    // The events a read waits for: POLLOUT when TLS must write before it can read.
    short ReadWant() const { return want_; }

private:
    void Recv();  // one read into rx_
    void TakeBytes(const char* bytes, size_t n);

    FtpWaiter& waiter_;
    std::function<void()> onClose_;
    FtpStream stream_;
    std::string rx_;
    int64_t replyStart_ = 0;  // steady-clock ns of the first byte held in rx_
    short want_ = POLLIN;
    std::mutex mutex_;  // socket writes and close, shared with SendAbortNow
    std::atomic<bool> connected_{false};
};

}  // namespace platform
