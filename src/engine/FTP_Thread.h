#pragma once
// The worker that carries out one transfer order on a thread of its own and over a
// connection of its own (a session, FTP today): connect and log in, enter (and for an upload
// create) the server folder, transfer the file, optionally delete the source, disconnect. It never
// raises to its caller; the outcome is in its flags and the error text it writes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/FTP_DryRun.h"
#include "engine/FTP_Failure.h"
#include "platform/MainThread.h"
#include "session/Session.h"

class TFTP_ConnectionPool;
class TFTP_ServerGate;
class TFTP_FolderListings;
class TFTP_Incremental;
class TFTP_TempFiles;
enum class TVerdict : uint8_t;

class TFTransfer_Thread {
public:
    // Runs in the creating (main) thread. errorText must stay valid until the end notification
    // has run; the worker is its only writer while it runs. FTP speaks protocol.
    TFTransfer_Thread(const std::string& fileName, const std::string& localDir,
                      const std::string& host, const std::string& remoteDir,
                      const std::string& userName, const std::string& password,
                      std::string& errorText, bool isDownload, bool deleteSource,
                      session::Protocol protocol = session::Protocol::Ftp);
    ~TFTransfer_Thread();
    TFTransfer_Thread(const TFTransfer_Thread&) = delete;
    TFTransfer_Thread& operator=(const TFTransfer_Thread&) = delete;

    // The end notification: runs in the main thread while the worker waits for it.
    std::function<void(TFTransfer_Thread& sender)> OnTerminate;
    // Called in the worker's thread when it has parked its connection with its store on the
    // way and only waits for the server's confirmation: another file may start in its place
    // (and take that connection, which settles the confirmation as it goes).
    std::function<void()> OnSlotFree;

    // Starts the thread. From here on the worker owns itself: after its end notification has
    // been handled it frees itself. Raises std::system_error when the system refuses a thread;
    // the worker is then freed and nothing has started.
    static TFTransfer_Thread* Start(std::unique_ptr<TFTransfer_Thread> worker,
                                    platform::MainThread& mainThread);

    void Execute();
    bool EnsureRemoteDir(const std::string& folder);
    // Main thread, while the worker runs: aborts a running command and sets Stopped.
    bool StopTransfer();
    // 1 transferred, 2 stopped, 0 otherwise; set when Execute ends.
    int ExitCode() const { return exitCode_; }
    // Workers started and not yet freed, in the whole process.
    static int LiveWorkers();

private:
    // Made first: FTP refers to it.
    const std::unique_ptr<session::Session> session_;

public:
    session::Session& FTP;
    const std::string FileName;
    const std::string LocalDir;  // always ends in a separator
    std::atomic<bool> Transferred{false};
    std::atomic<bool> Stopped{false};
    const bool DeleteSource;
    std::atomic<bool> DeleteFailed{false};
    std::atomic<bool> Connected{false};
    const bool IsDownload;
    const std::string RemoteDir;
    // Set before Start when connections are reused: the worker takes a parked connection
    // instead of connecting, and parks its own after a clean upload.
    std::shared_ptr<TFTP_ConnectionPool> Pool;
    // Set before Start to count this worker's connections and to learn when the server fails.
    std::shared_ptr<TFTP_ServerGate> Gate;
    // Set before Start when the run skips unchanged files or publishes only complete ones: the
    // folder's listing, shared by the run's workers.
    std::shared_ptr<TFTP_FolderListings> Listings;
    // Set with Listings when the run skips unchanged files: the listing decides whether the
    // file is sent.
    std::shared_ptr<TFTP_Incremental> Incremental;
    // Set with Listings when the run publishes only complete files: our temporary files the
    // listing shows.
    std::shared_ptr<TFTP_TempFiles> TempFiles;
    // The server's copy was found unchanged: nothing was sent, and the file counts as done.
    std::atomic<bool> Skipped{false};
    int64_t SkippedSize = 0;  // the local file's size then; read in the end notification
    // The offset at which a store resumed our own earlier temporary file; 0: from the start.
    std::atomic<int64_t> ResumedAt{0};
    // Set before Start for a dry run: the worker decides as an upload does and stops before
    // anything that would change the server (no folder is made, nothing is stored).
    bool DryRun = false;
    // A dry run's verdict: the file would be sent, for this reason. Read in the end notification.
    std::atomic<bool> WouldSend{false};
    TSendReason SendReason = TSendReason::Any;

    // What kind of failure ended the worker, for the queue to decide what it costs.
    using TFailure = ::TFailure;
    // Written by the worker, read in the end notification.
    TFailure Failure = TFailure::None;
    int OthersHeld = 0;        // at a TooMany failure: our other connections the server holds
    int OthersConnecting = 0;  // ... and those still being opened
    std::string FailureCause;  // the failure's message
    int FailureCode = 0;       // its reply code when the server refused; 0: no reply
    uint64_t Generation = 0;   // the gate's generation when this worker's connect started
    // The failure came before the server accepted a login on this worker's connection: it
    // says something about the server, nothing about the file.
    bool BeforeLogin = false;
    // The server greeted this worker's new connection (and counted it while it lasted).
    bool WasGreeted = false;

private:
    // What the steps of one Execute hand on to each other.
    struct TJob;
    // The steps of Execute, in their order. The folder's listing may settle the file before
    // any connection is made: true when it did (skipped as unchanged, or stopped).
    bool SettleFromListing(TJob& job);
    void OpenConnection(TJob& job);
    void Upload(TJob& job);
    // A dry run's Upload: the verdict without the store.
    void LookAtServer(TJob& job);
    // The file would be sent: why, from what its folder's listing showed.
    void NoteWouldSend(TJob& job, bool folderMissing);
    void Download(TJob& job);
    // Uploads: true when the connection is in RemoteDir.
    bool EnterFolder(TJob& job);
    // Uploads: whether the file must be sent, from the folder's listing (listed here when this
    // worker claimed it) or from the server's answer about the one file.
    TVerdict Judge(TJob& job);
    void DeleteUploadedSource();
    void DeleteDownloadedSource();
    // A clean connection may serve the next file; any other closes.
    void ParkOrClose(TJob& job);
    // Error text, failure kind and exit code from what the steps left.
    void Report(const TJob& job);
    void Fail(TJob& job, const std::exception& e, bool connecting);

    // Connects and logs in, or takes a parked connection; loginDir gets the login folder when
    // the connection may be parked afterwards.
    // inFolder: a parked connection that is already in RemoteDir was taken.
    void ConnectOrTakeParked(std::string& loginDir, bool& inFolder);
    bool TakeParked(const std::string& key, std::string& loginDir, bool& inFolder);
    static void Run(TFTransfer_Thread* self, platform::MainThread* mainThread);
    // Sends the file (under a temporary name first when publishing only complete files) and
    // records in the run's journal what it stored.
    void StoreFile(TJob& job);
    // The store returned with its confirmation still to come: parks the connection so that the
    // next file's first request goes out behind it, frees the slot, and waits for the answer.
    // Raises the server's refusal or the lost connection.
    void AwaitConfirmation(TJob& job, const session::StoreConfirmation& pending);
    void NoteFailure(const std::exception& e, bool connecting);
    void ReleaseConnection();
    std::string& ErrorTextRef;
    int exitCode_ = 0;
    bool holding_ = false;        // the gate counts a connection of this worker
    bool connectFailed_ = false;  // the connect, greeting or login of a new connection failed
    std::atomic<bool> loggedIn_{false};  // this worker's connection has logged in
    bool folderMissing_ = false;  // a parked connection found RemoteDir missing, and MKD failed
};
