#include "platform/ftp/Client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "common/HvCommon.h"
#include "platform/TcpConnect.h"
#include "platform/UniqueFd.h"
#include "platform/ftp/ClientInternal.h"

namespace platform {

using namespace ftpclient;

namespace {

constexpr size_t kRecvBuffer = 256 * 1024;

}  // namespace

FtpClient::FtpClient() {
    // A wait that fails leaves both connections out of step with the server.
    waiter_.SetBreakOff([this] {
        CloseData();
        CloseControl();
    });
    control_.SetOnClose([this] {
        CloseListener();
        overlap_.EarlyPending = false;
        overlap_.NextPort = 0;
    });
}

FtpClient::~FtpClient() {
    Disconnect();
}

void FtpClient::RequestStop() {
    waiter_.RequestStop();
}

void FtpClient::Abort() {
    // Over TLS the stop alone ends the transfer and the connection.
    control_.SendAbortNow();
    waiter_.Abort();
}

void FtpClient::CheckDataAbort() {
    if (waiter_.Aborted() && data_.Open()) {
        CloseData();
        ThrowSys(ECONNABORTED);
    }
}

FtpWaiter::Side FtpClient::DataSide(short events) const {
    FtpWaiter::Side side;
    side.Fd = data_.Fd();
    side.Events = events;
    side.Stream = &data_;
    side.Data = true;
    return side;
}

void FtpClient::CloseControl() {
    control_.Close();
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

    Fd sock = ConnectTcp(waiter_, host, port, TimeoutSec, ConnectTimeoutMs, &family_);

    const int on = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    ::getpeername(sock.get(), reinterpret_cast<sockaddr*>(&peer), &plen);
    peerAddr_ = NumericAddress(peer, plen);
    control_.Attach(sock.release());
    tlsHost_ = host;
    session_.reset();
    certFp_.clear();
    tlsData_ = tlsResumed_ = 0;
    overlap_.Off = overlap_.PasvOnly = false;
    CertInfo info;
    try {
        if (Security == FtpSecurity::Implicit) {
            SecureControl();
            info = JudgeCertificate(throwIfUntrusted);
        }
        Require(control_.ReadGreeting(Host), {220});
        if (OnGreeting)
            OnGreeting();
        if (Security == FtpSecurity::Explicit) {
            control_.Send("AUTH", "TLS");
            const FtpReply r = control_.Read();
            // Never a quiet fall back to plain text: the password would travel in the clear.
            if (r.Code != 234)
                throw FtpTlsError("The server refused TLS (AUTH TLS): " + r.Text, r.Code);
            // Anything the server sent behind its consent came before the encryption, from
            // anyone on the way; it must not pass for a reply over TLS.
            if (!control_.Held().empty())
                throw FtpError("The server sent unprotected data after agreeing to TLS.");
            SecureControl();
            info = JudgeCertificate(throwIfUntrusted);
        }
    } catch (...) {
        CloseControl();
        throw;
    }
    return info;
}

void FtpClient::SecureControl() {
    int failed = 0;
    SslPtr ssl = control_.Stream().Handshake(
        {tlsHost_, true, nullptr, this},
        [&](short want) {
            waiter_.Wait(control_.Side(want));
            MarkProgress();
        },
        failed);
    if (!ssl) {
        const int err = failed == 0 ? ECONNRESET : failed;
        const std::string why = failed == 0     ? "the server closed the connection"
                                : err == EPROTO ? control_.Stream().TlsError()
                                                : SysError(err);
        // A protocol failure will not mend itself on the next try; a reset may be a server
        // that restarts.
        if (failed != 0 && err == EPROTO)
            throw FtpTlsError("The TLS handshake with the server failed: " + why + ".");
        throw FtpError("The TLS handshake with the server failed: " + why + ".", 0, err);
    }
    MarkProgress();
    control_.UseTls(std::move(ssl));
}

void FtpClient::FailWithReply(const FtpReply& reply, bool midSend) {
    if (reply.Code == 426 || reply.Code == 450) {
        // Some servers confirm the close of an aborted transfer with a second reply; when it
        // does not come soon, the connection is out of step.
        if (!control_.ReadWithin(kOwedReplyMs))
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
    const std::optional<FtpReply> r = control_.ReadWithin(kOwedReplyMs);
    if (r && r->Code >= 400)
        FailWithReply(*r, false);
    // Without the server's word the connection is in an unknown state.
    CloseControl();
    data_.ThrowIo(err);
}

void FtpClient::Require(const FtpReply& reply, std::initializer_list<int> accepted) {
    for (const int c : accepted)
        if (reply.Code == c)
            return;
    throw FtpError(reply.Text, reply.Code);
}

FtpReply FtpClient::Command(const std::string& command, const std::string& arg,
                            std::initializer_list<int> accepted) {
    control_.Send(command, arg);
    FtpReply reply = control_.Read();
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
        control_.Send("MKD", folder);
        control_.Send("CWD", folder);
        // MKD's answer does not matter: the folder may have been there, or another connection
        // may have just made it.
        control_.Read();
        Require(control_.Read(), {200, 250});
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
    control_.Send("FEAT", "");
    const FtpReply r = control_.Read();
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
        while (data_.Open()) {
            CheckDataAbort();
            short want = POLLIN;
            const ssize_t n = data_.Recv(buf.data(), buf.size(), want);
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
                if (data_.UncleanEof())
                    throw FtpError(
                        "The server ended the protected data connection without closing TLS; "
                        "the listing may be incomplete.");
                if (data_.Secured()) {
                    // Our close_notify too: a server frees a TLS connection that was not
                    // shut down cleanly with its session, and then refuses the next data
                    // connection for not resuming the control connection's session.
                    data_.Drain();
                    data_.CloseNotifyNow();
                }
                CloseData();
            } else if (errno == EAGAIN || errno == EINTR) {
                waiter_.Wait(DataSide(want));
            } else {
                data_.ThrowIo(errno);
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
    data_.CloseNotifyNow();
    // Then a reset rather than a clean end: the server's next write fails at once instead of
    // filling our receive buffer.
    data_.ResetAndClose();
    control_.Send("ABOR", "");
    // Two replies are owed, in this order: the listing's (426 as it was cut, or 226 when the
    // server had sent it all before ABOR came) and ABOR's (226, or 225 when the transfer was
    // over already). Only once both are read does the next reply belong to the next command.
    const int waitMs = TimeoutSec > 0 ? TimeoutSec * 1000 : kAbortReplyMs;
    for (int owed = 2; owed > 0; --owed) {
        if (control_.ReadWithin(waitMs))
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
    if (!control_.Stream().Open() || !control_.Connected() || data_.Open() ||
        !control_.Held().empty() || waiter_.Aborted() || waiter_.StopRequested() ||
        overlap_.EarlyPending)
        return false;
    return control_.Quiet();
}

void FtpClient::AdoptConnection(FtpClient& other) {
    Disconnect();
    other.CloseData();
    control_.TakeOver(other.control_);
    if (ctlSsl_)
        SetSessionOwner(ctlSsl_.get(), this);
    listen_ = other.listen_;
    other.listen_ = -1;
    family_ = other.family_;
    peerAddr_ = other.peerAddr_;
    session_ = std::move(other.session_);
    tlsHost_ = other.tlsHost_;
    certFp_ = other.certFp_;
    overlap_.TakeOver(other.overlap_);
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

FtpReply FtpClient::ReadFinalReply() {
    FtpReply r = control_.Read();
    if (overlap_.PrelimOwed && (r.Code == 125 || r.Code == 150)) {
        overlap_.PrelimOwed = false;
        r = control_.Read();
    }
    overlap_.PrelimOwed = false;
    if (r.Code == 225 || r.Code == 226 || r.Code == 250)
        return r;
    // 426 or 450 fails the transfer even when the server confirms the close afterwards.
    FailWithReply(r, false);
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
            control_.Send("REST", std::to_string(st.st_size));
            if (control_.Read().Code != 350)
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
        while (data_.Open()) {
            CheckDataAbort();
            short want = POLLIN;
            const ssize_t n = data_.Recv(buf.data(), buf.size(), want);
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
                if (data_.UncleanEof())
                    throw FtpError(
                        "The server ended the protected data connection without "
                        "closing TLS; the file may be incomplete.");
                CloseData();
            } else if (errno == EAGAIN || errno == EINTR) {
                waiter_.Wait(DataSide(want));
            } else {
                data_.ThrowIo(errno);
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
    if (!ctlSsl_ || !data_.Open())
        return;
    int failed = 0;
    SslPtr ssl = data_.Handshake(
        {tlsHost_, false, session_.get(), this},
        [&](short want) {
            if (waiter_.Wait(DataSide(want), -1, control_.Side(POLLIN)) == 2 &&
                control_.ReplyReady()) {
                // The server gave up on the data connection and says why.
                const FtpReply reply = control_.Read();
                FailWithReply(reply, false);
            }
            MarkProgress();
        },
        failed);
    if (!ssl)
        DataFailed(failed == 0 ? ECONNRESET : failed);  // with the server's reply when it sent one
    MarkProgress();
    X509Ptr cert(SSL_get1_peer_certificate(ssl.get()));
    const bool resumed = SSL_session_reused(ssl.get()) == 1;
    data_.UseTls(std::move(ssl));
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

}  // namespace platform
