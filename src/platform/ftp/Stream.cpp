/*
 * Carries one connection's bytes by plain socket calls, or through OpenSSL once a session is in
 * use. OpenSSL's outcomes are sorted in one place into the terms of a socket call: the stream
 * ended, wait for the socket, or failed. The handshake and the close_notify repeat their step and
 * leave the waiting to a function from the caller. The handshake hands its session back instead of
 * installing it, so reads and writes stay plain until UseTls is called.
 */
#include "platform/ftp/Stream.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/ftp/ClientInternal.h"

namespace platform {

using namespace ftpclient;

SigpipeGuard::SigpipeGuard() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending before the guard is not the guard's own, so the destructor must not
    // swallow it.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
}

SigpipeGuard::~SigpipeGuard() {
    if (!wasPending_) {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        const timespec zero{0, 0};
        // The zero time-out takes only what is already pending. This has to come before the mask
        // is restored, or the signal would be delivered then.
        while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
        }
    }
    // Puts back the earlier mask instead of unblocking SIGPIPE, so it stays blocked where the
    // caller or an outer guard had blocked it.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// The source is left with descriptor -1, so its destructor does not close the socket that moved
// here.
FtpStream::FtpStream(FtpStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ssl_(std::move(other.ssl_)),
      uncleanEof_(std::exchange(other.uncleanEof_, false)),
      tlsError_(std::move(other.tlsError_)) {}

FtpStream& FtpStream::operator=(FtpStream&& other) noexcept {
    // Without this check a self-assignment would close its own socket.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        ssl_ = std::move(other.ssl_);
        uncleanEof_ = std::exchange(other.uncleanEof_, false);
        tlsError_ = std::move(other.tlsError_);
    }
    return *this;
}

void FtpStream::Attach(int fd) {
    Close();
    fd_ = fd;
    uncleanEof_ = false;
}

void FtpStream::Close() {
    // The session goes before the socket it works on. SSL_set_fd does not pass ownership of the
    // descriptor, so it is closed here, and the -1 below makes a second Close harmless.
    ssl_.reset();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void FtpStream::ResetAndClose() {
    ssl_.reset();
    if (fd_ < 0)
        return;
    // Lingering on with a time of zero makes close drop unsent data and send a reset.
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
}

// Reads OpenSSL's per-thread error queue, so the queue must be empty before the failed call; that
// is why the callers clear it first.
int FtpStream::SslFailure(SSL* ssl, int ret, short& want) {
    const int sysErr = errno;
    switch (SSL_get_error(ssl, ret)) {
        case SSL_ERROR_WANT_READ:
            // The direction is the one TLS needs, not that of the call: a Recv may have to wait
            // for POLLOUT and a Send for POLLIN.
            want = POLLIN;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            want = POLLOUT;
            errno = EAGAIN;
            return -1;
        // The peer sent its close_notify: a proper end, so uncleanEof_ is not set.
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
            // OpenSSL releases differ in how they report an end without close_notify: as a system
            // error with nothing queued, handled above, or as this reason.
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
    // Set last, as building the text may change errno. ThrowIo uses tlsError_ only with EPROTO.
    errno = EPROTO;
    return -1;
}

ssize_t FtpStream::Recv(char* buf, size_t n, short& want) {
    want = POLLIN;
    // No MSG_DONTWAIT here, unlike in Send: whether this blocks depends on the socket's own mode.
    if (!ssl_)
        return ::recv(fd_, buf, n, 0);
    // Even a read may write (an alert, a key update): a peer gone must not raise SIGPIPE.
    SigpipeGuard guard;
    ERR_clear_error();
    // SSL_read takes an int, so a larger buffer is simply filled less.
    const int r = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    return r > 0 ? r : SslFailure(ssl_.get(), r, want);
}

ssize_t FtpStream::Send(const char* buf, size_t n, short& want) {
    want = POLLOUT;
    if (!ssl_)
        return ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    // OpenSSL writes to the socket itself and is not given MSG_NOSIGNAL, hence the guard.
    SigpipeGuard guard;
    ERR_clear_error();
    const int r = SSL_write(ssl_.get(), buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    return r > 0 ? r : SslFailure(ssl_.get(), r, want);
}

ssize_t FtpStream::SendFile(int file, off_t* offset, size_t n) {
    // With an offset given, sendfile leaves the file's own position alone. It returns 0 once
    // *offset is at the end of the file.
    return ::sendfile(fd_, file, offset, n);
}

size_t FtpStream::Unacknowledged() const {
    int queued = 0;
    // A closed stream or a failed query counts as nothing queued, and NoteAcked then takes all
    // bytes handed over as acknowledged.
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0)
        queued = 0;
    return static_cast<size_t>(std::max(queued, 0));
}

bool FtpStream::HoldsPending() const {
    // True also for part of a record, so a read after it may still have to wait.
    return ssl_ && SSL_has_pending(ssl_.get()) == 1;
}

void FtpStream::ThrowIo(int err) const {
    if (err == EPROTO && !tlsError_.empty())
        throw FtpError("The TLS connection failed: " + tlsError_ + ".", 0, EPROTO);
    ThrowSys(err);
}

SslPtr FtpStream::Handshake(const TlsSetup& setup, const std::function<void(short want)>& wait,
                            int& failed) {
    SSL_CTX* ctx = ClientTlsContext();
    // Owned locally until success: a failure, or an exception from wait, frees it and leaves ssl_
    // as it was.
    SslPtr ssl(ctx ? SSL_new(ctx) : nullptr);
    if (!ssl || SSL_set_fd(ssl.get(), fd_) != 1)
        throw FtpError(TakeTlsError("Cannot set up TLS."));
    unsigned char addr[sizeof(in6_addr)];
    const bool isIp = ::inet_pton(AF_INET, setup.Host.c_str(), addr) == 1 ||
                      ::inet_pton(AF_INET6, setup.Host.c_str(), addr) == 1;
    // A data connection names the same host as its control connection: a server may refuse
    // to resume a session under another name.
    if (!isIp)
        SSL_set_tlsext_host_name(ssl.get(), setup.Host.c_str());
    if (setup.Resume)
        SSL_set_session(ssl.get(), setup.Resume);
    if (setup.CheckHost) {
        // An address is matched against the certificate's address entries, a name against its
        // names; OpenSSL checks neither unless told.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        if (isIp) {
            X509_VERIFY_PARAM_set1_ip_asc(param, setup.Host.c_str());
        } else {
            // A wildcard must stand for a whole label: "*.host" can match, "w*.host" cannot.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, setup.Host.c_str(), 0);
        }
    }
    SetSessionOwner(ssl.get(), setup.Owner);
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
            return ssl;
        const int f = SslFailure(ssl.get(), r, want);
        if (f < 0 && errno == EAGAIN) {
            wait(want);
            continue;
        }
        failed = f == 0 ? 0 : errno;
        return nullptr;
    }
}

// Needs a session in use, as ssl_ is not checked here.
int FtpStream::CloseNotify(const std::function<void(short want)>& wait) {
    for (;;) {
        short want = POLLOUT;
        int r;
        {
            SigpipeGuard guard;
            ERR_clear_error();
            r = SSL_shutdown(ssl_.get());
        }
        // 0 means that our close_notify is out and the peer's has not come; that is enough, so the
        // peer's is not waited for.
        if (r >= 0)
            return 1;
        const int f = SslFailure(ssl_.get(), r, want);
        if (f < 0 && errno == EAGAIN) {
            wait(want);
            continue;
        }
        return f;
    }
}

void FtpStream::CloseNotifyNow() {
    if (!ssl_)
        return;
    SigpipeGuard guard;
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    // The result is ignored, so errors it left are removed before a later TLS call on this thread
    // could take them for its own.
    ERR_clear_error();
}

void FtpStream::Drain() {
    if (!ssl_ || fd_ < 0)
        return;
    char buf[4096];
    // At most 64 reads of 4096 bytes, so a peer that keeps sending cannot hold the caller here.
    // What is read is thrown away.
    for (int i = 0; i < 64; ++i) {
        pollfd p{fd_, POLLIN, 0};
        // TLS is asked first, since bytes it already holds would not wake the poll.
        if (SSL_has_pending(ssl_.get()) != 1 && ::poll(&p, 1, 0) <= 0)
            return;
        short want = POLLIN;
        const ssize_t n = Recv(buf, sizeof buf, want);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return;
    }
}

}  // namespace platform
