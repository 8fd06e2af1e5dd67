#pragma once
// One connection's bytes: a socket, with TLS on it or not. Sends and receives without blocking,
// runs the TLS client handshake and close_notify, and hands a file to a plain socket by
// sendfile. Waiting is the caller's: the stream says what it waits for.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/Tls.h"

namespace platform {

// sendfile cannot be told MSG_NOSIGNAL: a peer that goes away would raise SIGPIPE and end the
// whole program. Blocks it in this thread while the guard lives and swallows one raised
// meanwhile; a loop of sendfile calls keeps one guard, for two system calls at each end.
class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_;
    bool wasPending_ = false;
};

// What a TLS client handshake offers and checks.
struct TlsSetup {
    std::string Host;                  // sent as the server name unless it is an address
    bool CheckHost = false;            // the certificate must name Host (control connection)
    SSL_SESSION* Resume = nullptr;     // a session to offer (data connection)
    TlsSessionOwner* Owner = nullptr;  // takes the sessions the server hands out
};

class FtpStream {
public:
    FtpStream() = default;
    ~FtpStream() { Close(); }
    FtpStream(const FtpStream&) = delete;
    FtpStream& operator=(const FtpStream&) = delete;
    FtpStream(FtpStream&& other) noexcept;
    FtpStream& operator=(FtpStream&& other) noexcept;

    int Fd() const { return fd_; }
    bool Open() const { return fd_ >= 0; }
    // TLS is on (its handshake done).
    bool Secured() const { return ssl_ != nullptr; }
    SSL* Ssl() const { return ssl_.get(); }
    const SslPtr& Tls() const { return ssl_; }

    // Takes over an open socket; whatever the stream held before is closed.
    void Attach(int fd);
    // Closes without sending anything (no close_notify).
    void Close();
    // Closes with a reset instead of a clean end: the peer cannot take what it got for whole.
    void ResetAndClose();

    // One read or write: >0 bytes; 0 the peer ended the stream; -1 with errno (EAGAIN: wait for
    // want; EPROTO: a TLS failure, its text in TlsError()).
    ssize_t Recv(char* buf, size_t n, short& want);
    ssize_t Send(const char* buf, size_t n, short& want);
    // Plain only: one sendfile from file at *offset, which it moves on. The caller holds a
    // SigpipeGuard around its loop.
    ssize_t SendFile(int file, off_t* offset, size_t n);
    // Bytes handed to the socket that the peer has not acknowledged yet (TLS records count
    // whole).
    size_t Unacknowledged() const;
    // Bytes TLS has already taken off the socket never show in a poll.
    bool HoldsPending() const;
    // The TLS stream ended without close_notify.
    bool UncleanEof() const { return uncleanEof_; }
    const std::string& TlsError() const { return tlsError_; }
    // Raises the error of a failed Recv or Send.
    [[noreturn]] void ThrowIo(int err) const;

    // Runs a TLS client handshake on the socket; wait(want) returns once the socket may be
    // ready for want, or raises. Returns the connection for UseTls (the control connection
    // puts it to use under its lock); on failure null, with failed 0 when the peer closed the
    // connection, else the system error (EPROTO: TlsError() says why).
    SslPtr Handshake(const TlsSetup& setup, const std::function<void(short want)>& wait,
                     int& failed);
    void UseTls(SslPtr ssl) { ssl_ = std::move(ssl); }
    // Our close_notify, waiting with wait(want) until it is out; 1 when done, else as Recv.
    int CloseNotify(const std::function<void(short want)>& wait);
    // Our close_notify without waiting for anything.
    void CloseNotifyNow();
    // Reads what TLS already holds or the socket has (session tickets), without waiting.
    void Drain();

private:
    int SslFailure(SSL* ssl, int ret, short& want);

    int fd_ = -1;
    SslPtr ssl_;
    bool uncleanEof_ = false;
    std::string tlsError_;
};

}  // namespace platform
