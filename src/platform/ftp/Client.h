#pragma once
// A blocking FTP client over POSIX sockets: one control connection, active (PORT/EPRT) or
// passive (EPSV/PASV) data connections, image type. The session of the FTP protocol: its
// options and events are session::Session's. Every operation runs in the calling thread;
// only Connected(), Abort() and RequestStop() may be called from another thread while an
// operation is blocked.
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ftp/Control.h"
#include "platform/ftp/Error.h"
#include "platform/ftp/Options.h"
#include "platform/ftp/Overlap.h"
#include "platform/ftp/Reply.h"
#include "platform/ftp/Stream.h"
#include "platform/ftp/Waiter.h"
#include "platform/Tls.h"
#include "session/Session.h"

namespace platform {

class FtpClient final : public session::Session, private TlsSessionOwner {
    // Overlapped commands on this connection. Declared first: public names below refer into it.
    FtpOverlap overlap_;

public:
    FtpClient();
    ~FtpClient() override;  // closes what is open without sending anything
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Options, the names that refer into them, and the events (Idle, OnBytesSent, OnRestart
    // with the offset of REST or APPE, OnGreeting at 220, OnLoggedIn, OnDataEnded) are
    // session::Session's.
    // The server is known to take STOR ahead of the data connection (an earlier store of the
    // run saw it): the file then goes as soon as the data connection is open, without waiting
    // for STOR's reply. The client sets it itself once its server has taken one.
    bool& StorAheadTaken = overlap_.StorAheadTaken;
    bool StoreAheadShown() const override { return StorAheadTaken; }
    void SetStoreAheadShown(bool shown) override { StorAheadTaken = shown; }
    // This connection's server has answered a command sent before the reply to the one before
    // (the next transfer's passive port): MakeAndChangeDir then sends its two commands
    // together. The client sets it itself.
    bool& CommandsAheadTaken = overlap_.CommandsAheadTaken;
    // Commands may go out together on this connection now.
    bool SendsAhead() const override { return Overlap && !overlap_.Off && CommandsAheadTaken; }
    // Why this client gave up overlapping commands on its connection; empty when it did not.
    const std::string& OverlapNotice() const override { return overlap_.Notice; }

    // Opens the control connection, reads the greeting and logs in (USER, PASS, TYPE I, SYST).
    // Closes the connection before raising on any failure. A host name is looked up on a
    // helper thread: stop and time-out end it.
    void Connect() override;
    bool Connected() const override { return connected_.load(); }
    // TLS only: connects, reads the greeting, starts TLS and judges the server's certificate,
    // then closes without logging in. Trusted is false when the caller has to ask the user;
    // a certificate that no longer matches the stored fingerprint raises FtpCertError.
    CertInfo CheckCertificate() override;
    // Data connections over TLS so far, and how many of them resumed the control session.
    int TlsDataConnections() const override { return tlsData_; }
    int TlsResumedDataConnections() const override { return tlsResumed_; }
    // "TLSv1.3", "TLSv1.2"; empty without TLS.
    std::string TlsVersion() const override {
        return ctlSsl_ ? SSL_get_version(ctlSsl_.get()) : "";
    }
    void ChangeDir(const std::string& folder) override;
    void MakeDir(const std::string& folder) override;
    // MKD, then CWD into the folder whether MKD made it or it was there already; raises what
    // the refusal of CWD says. With Overlap, on a server that takes commands ahead of their
    // turn, both go out together: one round trip instead of two.
    void MakeAndChangeDir(const std::string& folder) override;
    // Sends exactly the bytes the local file held when it was opened. Refuses, before STOR,
    // anything that is not a regular file; fails when the file ends early or its size or
    // modification time changes while it is sent.
    // restartAt > 0: the server already holds that many bytes of the file under remoteName;
    // "REST restartAt" then STOR sends the rest (APPE where the server refuses REST).
    // After the final reply the file is looked at again: a store whose file changed in any way
    // since it was opened (size, modification or change time, or the path now names another
    // file) fails, as the server's copy may hold a mix of both. opened gets the file's status
    // as the store opened it.
    void Store(const std::string& localPath, const std::string& remoteName, int64_t restartAt = 0,
               struct stat* opened = nullptr) override;
    // Resumes behind the end of an existing local file when the server accepts REST.
    void Retrieve(const std::string& remoteName, const std::string& localPath) override;
    void Delete(const std::string& remoteName) override;
    void Rename(const std::string& from, const std::string& to) override;
    // The two halves of Rename, for a caller that must know which one the server refused.
    void RenameFrom(const std::string& from) override;
    void RenameTo(const std::string& to) override;
    // "SIZE": the file's size in bytes (image type).
    int64_t Size(const std::string& remoteName) override;
    // Closes the control connection without sending a command.
    void Disconnect() override;
    // "FEAT": the features the server names, one per entry, trimmed ("MLST type*;size*;",
    // "MFMT", "REST STREAM"); empty when the server refuses FEAT.
    std::vector<std::string> Features() override;
    // MLSD, or LIST with arg, in the current folder: hands the listing to onData piece by
    // piece as it arrives. When onData returns false the listing is broken off: the data
    // connection is reset, ABOR sent, the replies to the listing and to ABOR read, and
    // FtpListingCut raised. A server that does not give both replies within the time-out (or
    // kAbortReplyMs without one) leaves the connection out of step: it is closed and the error
    // is that of a lost connection.
    void ListTo(const std::string& command, const std::string& arg,
                const std::function<bool(std::string_view chunk)>& onData) override;
    static constexpr int kAbortReplyMs = 30'000;
    // The same, read whole. Raises when the server refuses it or the listing exceeds
    // kMaxListing bytes.
    std::string List(const std::string& command, const std::string& arg) override;
    static constexpr size_t kMaxListing = 256u * 1024 * 1024;
    // "MDTM": the file's modification time, seconds since the epoch (UTC), fractions dropped.
    int64_t ModificationTime(const std::string& remoteName) override;
    // "MFMT": sets the file's modification time (seconds since the epoch, UTC).
    void SetModificationTime(const std::string& remoteName, int64_t utcSeconds) override;
    // "PWD": the current server folder from the 257 reply; raises when it is refused or the
    // reply names no quoted folder.
    std::string PrintDir() override;

    // True when the logged-in control connection can carry another command sequence: no data
    // connection, no stop or abort, nothing unread and nothing pending from the server (a
    // server that gave up on the connection sends 421 or closes it).
    bool ReusableNow() override;
    // Takes over the logged-in control connection of other, which is left disconnected. Both
    // clients belong to the calling thread at that moment.
    void AdoptConnection(FtpClient& other);
    // Another protocol's session has no FTP connection to give.
    void AdoptConnection(session::Session& other) override {
        auto* ftp = dynamic_cast<FtpClient*>(&other);
        if (!ftp)
            throw std::invalid_argument("An FTP connection cannot take over another protocol's.");
        AdoptConnection(*ftp);
    }
    std::unique_ptr<session::Session> NewLike() const override {
        auto like = std::make_unique<FtpClient>();
        like->Options = Options;
        like->StorAheadTaken = StorAheadTaken;
        return like;
    }
    uint16_t DefaultPort() const override { return Security == FtpSecurity::Implicit ? 990 : 21; }

    // Any thread: sends "ABOR" without waiting when connected and breaks off a running data
    // transfer; like RequestStop, a wait that does not end by itself fails soon after.
    void Abort() override;
    // Any thread: whatever the client waits for (connect, reply, data) fails within about half
    // a second unless it completes sooner. A stopped client stays stopped: use a new one.
    void RequestStop() override;

private:
    bool TakeSession(SSL_SESSION* session) override;
    // Opens the control connection and reads the greeting, TLS started and the certificate
    // judged where Security asks for it (throwIfUntrusted: an untrusted one raises).
    CertInfo OpenControl(bool throwIfUntrusted);
    CertInfo JudgeCertificate(bool throwIfUntrusted);
    // TLS on the control connection; its certificate is judged apart.
    void SecureControl();
    // TLS on the data connection, offering the control connection's session.
    void StartDataTls();
    // Sends close_notify on the data connection.
    void EndDataTls();
    // Raises the error of a reply that ended a transfer; midSend: the file was not yet sent.
    [[noreturn]] void FailWithReply(const FtpReply& reply, bool midSend);
    // A data connection that broke: raises the server's waiting reply, else the socket error.
    [[noreturn]] void DataFailed(int err);
    // Waits until the data connection takes more; a reply meanwhile ends the store. Bytes the
    // server acknowledges meanwhile are progress.
    void WaitDataWritable(short want = POLLOUT);
    void MarkProgress() { waiter_.MarkProgress(); }
    // Sends the file from offset to its end on the data connection: the one send loop of every
    // store. changed(offset) raises for a file that ended early or changed, unchanged() looks.
    void SendFileData(int file, off_t offset, off_t size, const std::string& localPath,
                      const std::function<void(off_t)>& changed,
                      const std::function<bool()>& unchanged);
    // One send on the data connection: n bytes handed (returned), or, on EAGAIN, a wait until
    // it takes more; any other failure raises.
    size_t AfterSend(ssize_t n, int err, short want);
    // Reads how much of what the store handed to the data connection the server has
    // acknowledged; growth is progress, and is reported when a report is due (or force).
    void NoteAcked(bool force = false);
    FtpReply Command(const std::string& command, const std::string& arg,
                     std::initializer_list<int> accepted);
    static void Require(const FtpReply& reply, std::initializer_list<int> accepted);
    // The data connection (as it is now) for a wait.
    FtpWaiter::Side DataSide(short events) const;
    void CheckDataAbort();
    void RequireConnected() const { control_.RequireConnected(); }
    // Passive: connects data_. Active: returns the listening socket announced by PORT/EPRT,
    // owned by the client and kept for the connection's next transfer.
    int PrepareData();
    // The server's passive port: the one asked for ahead of time, or a fresh EPSV/PASV.
    uint16_t PassivePort();
    // Starts a data connection to port and returns its socket; pending while its TCP
    // handshake is still under way.
    int StartPassiveConnect(uint16_t port, bool& pending);
    // With STOR already out: waits until data_ is open, reading a reply to STOR meanwhile (a
    // preliminary one is taken, any other raises).
    void AwaitDataConnect();
    // Asks for the next transfer's passive port before the final reply of this one.
    void SendEarlyPassive();
    void ReadEarlyPassive();
    // Opens the passive data connection with STOR already on its way. False, with refused set
    // and nothing open, when the server refused STOR before its data connection was there.
    bool StorAhead(const std::string& remoteName, std::string& refused);
    bool ListenerIsIdle();
    void CloseListener();
    void AcceptData(int listenFd);
    void FinishUpload();
    FtpReply ReadFinalReply();
    // Breaks off a listing whose rest is not wanted and brings the control connection back
    // into step; raises FtpListingCut, or a lost connection's error where that fails.
    [[noreturn]] void CutListing();
    void CloseData();
    void CloseControl();

    // The one wait of both connections, with the time-out, the stop and the abort.
    FtpWaiter waiter_{Idle, Options.TimeoutSec};
    FtpControl control_{waiter_};
    FtpStream data_;
    int listen_ = -1;  // active mode: kept while the connection lives and transfers succeed
    // What the inline members above read.
    const std::atomic<bool>& connected_ = control_.ConnectedFlag();
    const SslPtr& ctlSsl_ = control_.Stream().Tls();
    // The running store: bytes handed to the data connection (plaintext over TLS), those of
    // them the server has acknowledged, and what OnBytesSent was told and when.
    uint64_t handed_ = 0;
    uint64_t acked_ = 0;
    uint64_t ackedReported_ = 0;
    int64_t ackedReportedAt_ = 0;
    int family_ = 0;
    std::string peerAddr_;  // numeric address of the control connection's peer

    SslSessionPtr session_;  // the newest resumable session of this control connection
    std::string tlsHost_;    // the host name or address the certificate must name
    std::string certFp_;     // the control connection's certificate
    int tlsData_ = 0;
    int tlsResumed_ = 0;
};

}  // namespace platform
