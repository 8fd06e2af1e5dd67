#pragma once
// The session of the SFTP protocol (version 3) over one SSH channel: our own packets, so that a
// store keeps many writes in flight and a folder's MKDIR and STAT go out together. Paths are
// relative to the current folder, which starts as the login (home) folder; "/" starts at the
// server's root. Every operation runs in the calling thread; only Connected(), Abort() and
// RequestStop() may be called from another thread while an operation is blocked.
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ftp/Waiter.h"
#include "platform/sftp/Ssh.h"
#include "session/Session.h"

namespace platform {

class SftpClient final : public session::Session {
public:
    SftpClient();
    ~SftpClient() override;
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    // Writes in flight during a store: at most this many requests of kWriteBytes, and no more
    // than kInFlightBytes unacknowledged.
    static constexpr size_t kWriteBytes = 32 * 1024;
    static constexpr size_t kMaxWrites = 64;
    static constexpr size_t kInFlightBytes = 2 * 1024 * 1024;

    // Connects, checks the host key (Options.CheckHostKey), logs in (ssh-agent and key files,
    // then the password, also by keyboard-interactive), starts SFTP and learns the home folder.
    void Connect() override;
    bool Connected() const override { return connected_.load(); }
    // SSH has no certificate: an empty, untrusted CertInfo.
    CertInfo CheckCertificate() override { return {}; }
    // Listings carry type, size and UTC modification time; times can be set.
    std::vector<std::string> Features() override { return {"MLST type*;size*;modify*;", "MFMT"}; }

    void ChangeDir(const std::string& folder) override;
    void MakeDir(const std::string& folder) override;
    // MKDIR and STAT go out together: one round trip whether the folder was there or not.
    void MakeAndChangeDir(const std::string& folder) override;
    // Only sets the current folder, and sends its STAT (after its MKDIR with make): paths are
    // the client's own in SFTP.
    bool EnterAhead(const std::string& folder, bool make) override;
    std::string PrintDir() override;
    // The current folder in MLSD's form ("type=file;size=N;modify=YYYYMMDDHHMMSS; name"),
    // whatever command and arg say.
    void ListTo(const std::string& command, const std::string& arg,
                const std::function<bool(std::string_view chunk)>& onData) override;
    std::string List(const std::string& command, const std::string& arg) override;
    // Opens with create and truncate (restartAt > 0: without truncate, written from there) and
    // keeps the writes pipelined; returns once the server has confirmed the CLOSE, or with
    // ConfirmLater as soon as the last WRITE and the CLOSE are on their way, so that the next
    // file's OPEN goes out behind them.
    void Store(const std::string& localPath, const std::string& remoteName, int64_t restartAt = 0,
               struct stat* opened = nullptr) override;
    std::shared_ptr<session::StoreConfirmation> TakeUnconfirmed() override;
    bool Carries(const session::StoreConfirmation& confirmation) const override;
    void Settle() override;
    void Retrieve(const std::string& remoteName, const std::string& localPath) override;
    int64_t Size(const std::string& remoteName) override;
    int64_t ModificationTime(const std::string& remoteName) override;
    // Sets the access time to the same value: SFTP sets both together.
    void SetModificationTime(const std::string& remoteName, int64_t utcSeconds) override;
    // posix-rename@openssh.com (replaces an existing target) where the server offers it; the
    // plain rename, which refuses an existing target, otherwise and once the server refused it.
    void Rename(const std::string& from, const std::string& to) override;
    // Raises 550 when from is not there, as FTP's RNFR does.
    void RenameFrom(const std::string& from) override;
    void RenameTo(const std::string& to) override;
    void Delete(const std::string& remoteName) override;

    bool ReusableNow() override;
    void AdoptConnection(session::Session& other) override;
    std::unique_ptr<session::Session> NewLike() const override;
    uint16_t DefaultPort() const override { return 22; }
    session::Protocol Kind() const override { return session::Protocol::Sftp; }
    void Abort() override { waiter_.Abort(); }
    void RequestStop() override { waiter_.RequestStop(); }
    void Disconnect() override;
    bool SendsAhead() const override { return true; }

    // What the connection showed: the extension's offer, and the cipher.
    bool PosixRename() const { return posixRename_; }
    std::string Cipher() const { return link_ ? link_->Cipher() : ""; }

    // A reply: its type and what follows the request id.
    struct Packet {
        uint8_t Type = 0;
        std::string Body;
    };

private:
    void RequireConnected() const;
    std::string Resolve(const std::string& name) const;
    // Queues a request; returns its id.
    uint32_t Send(uint8_t type, std::string_view afterId);
    // Hands out_ to the channel and takes what it has into in_, without waiting; true when
    // anything moved.
    bool MoveBytes();
    // Moves what can move; waits on the socket when nothing did and wait is set. Any failure
    // leaves the connection out of step: it is closed.
    void Pump(bool wait);
    Packet Await(uint32_t id);
    // The check of a folder entered ahead has come, before answer: raises FolderMissing (the
    // current folder back as it was) unless the folder is there.
    void JudgeFolderCheck(const Packet& answer);
    // A reply that will never be awaited is dropped when it comes.
    void Forget(uint32_t id);
    void ExpectOk(uint32_t id, const std::string& what);
    // A refused WRITE or CLOSE of path with left bytes still to go: a full disk where the
    // server's statvfs says so, else as the status says.
    [[noreturn]] void FailWrite(const Packet& p, const std::string& what, const std::string& path,
                                uint64_t left);
    std::string OpenHandle(uint32_t id, const std::string& what);
    void CloseHandle(const std::string& handle);
    struct Attrs {
        bool HasSize = false, HasPerms = false, HasTime = false;
        uint64_t Size = 0;
        uint32_t Perms = 0;
        int64_t Mtime = 0;
    };
    Attrs StatOf(uint32_t id, const std::string& what);
    uint32_t SendStat(uint8_t type, const std::string& path);
    uint32_t SendPlainRename(const std::string& from, const std::string& to);
    // Closes the connection; a store that still waits for its confirmation fails with why, or
    // with a lost connection.
    void CloseLink(const std::exception_ptr& why = nullptr);
    uint32_t SendStatvfs(const std::string& path);
    // A store that went out whole and waits for the server's answers to its WRITEs and CLOSE.
    struct Unconfirmed {
        std::shared_ptr<session::StoreConfirmation> Confirmation;
        std::map<uint32_t, size_t> Writes;  // request id -> bytes
        uint32_t CloseId = 0;
        uint32_t StatvfsId = 0;  // asked after a refusal, to tell a full disk
        std::optional<Packet> Refusal;
        uint64_t Left = 0;  // bytes the server had not acknowledged at the refusal
        uint64_t Unreported = 0;
        std::string What, Path;
    };
    // Takes the replies the waiting stores were waiting for; settles the complete ones.
    void SettleUnconfirmed();

    FtpWaiter waiter_{Idle, Options.TimeoutSec};
    std::unique_ptr<SshLink> link_;
    std::atomic<bool> connected_{false};
    std::string out_, in_;
    std::map<uint32_t, Packet> replies_;
    std::set<uint32_t> forgotten_;
    uint32_t nextId_ = 1;
    bool posixRename_ = false;
    bool statvfs_ = false;  // statvfs@openssh.com offered
    std::string home_, cwd_;
    std::string renameFrom_;
    // The STAT of a folder entered ahead, and the folder the connection was in before.
    uint32_t folderCheck_ = 0;
    std::string folderBefore_;
    std::vector<Unconfirmed> unconfirmed_;  // oldest first
    std::shared_ptr<session::StoreConfirmation> lastUnconfirmed_;
};

}  // namespace platform
