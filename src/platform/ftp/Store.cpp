// The FTP client's store: the checks of the local file, STOR ahead of its data connection, the
// one loop that sends the file on the data stream, and the end of the transfer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "common/HvCommon.h"
#include "platform/FileSnapshot.h"
#include "platform/ftp/Client.h"
#include "platform/ftp/ClientInternal.h"

namespace platform {

using namespace ftpclient;

namespace {

constexpr size_t kSmallFile = 64 * 1024;
constexpr size_t kSendfileChunk = 16 * 1024 * 1024;
// How often a store looks at what the server acknowledged while it waits on the data
// connection.
constexpr int kAckPollMs = 200;
// A store over TLS reads the file in pieces of this size and encrypts them.
constexpr size_t kTlsChunk = 256 * 1024;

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

}  // namespace

void FtpClient::NoteAcked(bool force) {
    // What the data connection still queues is not yet acknowledged by the server. Over TLS
    // the queue holds records, a little more than the plaintext in them: the count stays a
    // little behind, never ahead.
    const uint64_t q = data_.Unacknowledged();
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

void FtpClient::WaitDataWritable(short want) {
    for (;;) {
        // The socket takes more only once a good part of its buffer was acknowledged, which
        // for a slow server can take longer than the time-out: acknowledgements are looked
        // at meanwhile.
        const int which = waiter_.Wait(DataSide(want), kAckPollMs, control_.Side(POLLIN));
        if (which == 1)
            return;
        if (which == 0) {
            NoteAcked();
            continue;
        }
        // The server spoke while the file was still being sent: it gave up on the transfer
        // and may no longer read the data. (Over TLS the bytes may be a session ticket only.)
        if (!control_.ReplyReady())
            continue;
        const FtpReply r = control_.Read();
        if (r.Code >= 200)
            FailWithReply(r, true);
        // STOR's preliminary reply, on a store that did not wait for it
        overlap_.PrelimOwed = false;
    }
}

void FtpClient::FinishUpload() {
    // Our side has sent everything: the server sees the end of the file (over TLS a
    // close_notify first, or a strict server takes the file for cut short). The final reply
    // settles the store, whether or not the server has closed the data connection by then; one
    // that keeps it open does not hold us.
    if (data_.Secured())
        EndDataTls();
    ::shutdown(data_.Fd(), SHUT_WR);
    while (data_.Open()) {
        CheckDataAbort();
        short want = POLLIN;
        // The last bytes may take longer than the time-out to leave the buffers: while the
        // server still takes them, the store is not silent.
        const int which = control_.ReplyBuffered()
                              ? 2
                              : waiter_.Wait(DataSide(POLLIN), kAckPollMs, control_.Side(POLLIN));
        CheckDataAbort();
        if (which == 0) {
            NoteAcked();
            continue;
        }
        if (which == 2) {
            if (!control_.ReplyBuffered() && !control_.ReplyReady())
                continue;
            if (overlap_.PrelimOwed) {
                // STOR's preliminary reply on a store that did not wait for it: the final
                // one is still to come.
                const ReplyParse p = ParseFtpReply(control_.Held());
                if (p.Reply.Code == 125 || p.Reply.Code == 150) {
                    control_.Read();
                    overlap_.PrelimOwed = false;
                    continue;
                }
            }
            data_.Drain();
            ReadFinalReply();
            CloseData();
            return;
        }
        char buf[4096];
        const ssize_t n = data_.Recv(buf, sizeof buf, want);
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
    // A store sends exactly snap.Size bytes.
    const FileSnapshot snap(st);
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
        data_.ResetAndClose();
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
        if (!snap.HeldStill(file.get(), localPath))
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
    handed_ = acked_ = ackedReported_ = 0;
    ackedReportedAt_ = NowNs();
    try {
        if (!ahead) {
            std::string storeCommand = "STOR";
            if (restartAt > 0) {
                // A server that will not restart a store may still append to the file.
                control_.Send("REST", std::to_string(restartAt));
                if (control_.Read().Code != 350)
                    storeCommand = "APPE";
            }
            Command(storeCommand, remoteName, {125, 150});
            if (restartAt > 0 && OnRestart)
                OnRestart(restartAt);
        }
        if (listenFd >= 0)
            AcceptData(listenFd);
        StartDataTls();
        SendFileData(file.get(), static_cast<off_t>(restartAt), snap.Size, localPath, failChanged,
                     unchanged);
        FinishUpload();
        // Confirmed: the server holds all of it, whatever the last look at the queue saw.
        acked_ = handed_;
        NoteAcked(true);
        // A refused STOR ahead of the data connection that the plain sequence then got through
        // turns overlapping off for the connection.
        if (!refused.empty()) {
            overlap_.GiveUp(
                "it answered STOR sent while the data connection was being opened "
                "with: " +
                refused);
            refused.clear();
        }
        wholeAfterReply();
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
        data_.Attach(StartPassiveConnect(PassivePort(), connecting));
        control_.Send("STOR", remoteName);
        overlap_.PrelimOwed = true;
        if (connecting)
            AwaitDataConnect();
        if (!overlap_.PrelimOwed)
            StorAheadTaken = true;  // the server said yes before the connection was open
        // Over TLS the data connection's handshake follows the server's consent. Until the
        // server has taken STOR ahead of its data connection once, the file waits for that
        // consent too: a refusal then comes before anything was sent.
        if (overlap_.PrelimOwed && (ctlSsl_ || !StorAheadTaken)) {
            const FtpReply r = control_.Read();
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
        data_.ResetAndClose();
        if (!refusal || !Connected())
            throw;
        refused = Trim(e.what());
        overlap_.Off = true;  // the plain sequence for this file, to the end
        return false;
    }
}

void FtpClient::EndDataTls() {
    // Session tickets that already arrived are taken first.
    data_.Drain();
    const int r = data_.CloseNotify([this](short want) { WaitDataWritable(want); });
    if (r <= 0)
        DataFailed(r == 0 ? ECONNRESET : errno);
}

void FtpClient::SendFileData(int file, off_t offset, off_t size, const std::string& localPath,
                             const std::function<void(off_t)>& changed,
                             const std::function<bool()>& unchanged) {
    // Where a bandwidth limit goes: how many of the bytes about to go may go now.
    const auto allowed = [this](size_t bytes) {
        return Options.BeforeSend ? std::clamp<size_t>(Options.BeforeSend(bytes), 1, bytes) : bytes;
    };
    // Over TLS the file is read in pieces and encrypted. Plain, the first piece is read and
    // sent: most files of a tree are small, and one read and one send carry them without the
    // SIGPIPE guard's extra system calls that sendfile needs; sendfile takes the rest.
    const bool tls = data_.Secured();
    const off_t pieceSize = static_cast<off_t>(tls ? kTlsChunk : kSmallFile);
    const auto piece = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(pieceSize));
    const off_t start = offset;
    std::optional<SigpipeGuard> guard;
    while (offset < size) {
        if (!tls && offset > start) {
            if (!guard)
                guard.emplace();
            CheckDataAbort();
            const size_t chunk =
                allowed(static_cast<size_t>(std::min<off_t>(size - offset, kSendfileChunk)));
            const ssize_t n = data_.SendFile(file, &offset, chunk);
            const int err = errno;
            if (n == 0)
                changed(offset);  // the file ended early
            // While the server catches up: a change noticed now saves the rest.
            if (n < 0 && (err == EAGAIN || err == EINTR) && !unchanged())
                changed(offset);
            AfterSend(n, err, POLLOUT);
            continue;
        }
        // A piece goes once it is read whole: of a file that ends early, none of it goes.
        const size_t wanted = static_cast<size_t>(std::min<off_t>(size - offset, pieceSize));
        size_t got = 0;
        while (got < wanted) {
            const ssize_t r = ::read(file, piece.get() + got, wanted - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                throw FtpError("Cannot read file \"" + localPath + "\". " + SysError(errno));
            if (r == 0)
                changed(offset);  // ended early
            got += static_cast<size_t>(r);
        }
        for (size_t sent = 0; sent < got;) {
            CheckDataAbort();
            short want = POLLOUT;
            const ssize_t n = data_.Send(piece.get() + sent, allowed(got - sent), want);
            const int err = errno;
            if (n < 0 && (err == EAGAIN || err == EINTR) && !unchanged())
                changed(offset + static_cast<off_t>(sent));
            sent += AfterSend(n, err, want);
        }
        offset += static_cast<off_t>(got);
    }
    guard.reset();
    if (!unchanged())
        changed(offset);
}

}  // namespace platform
