#include "engine/FTP_Thread.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/HvCommon.h"
#include "engine/FTP_ConnPool.h"
#include "engine/FTP_FolderListings.h"
#include "engine/FTP_Folders.h"
#include "engine/FTP_Incremental.h"
#include "engine/FTP_Journal.h"
#include "engine/FTP_SafeUpload.h"
#include "engine/FTP_ServerGate.h"
#include "engine/FTP_TempFiles.h"
#include "protocols/Protocols.h"

namespace {

// Any fixed text in the form of an e-mail address will do: servers only look at its shape.
const char kAnonymousPassword[] = "skyhaul@example.com";

std::atomic<int> g_liveWorkers{0};

// System threads kept for the next worker: a run of many small files would otherwise create
// and tear down a thread per file, and each teardown makes the kernel flush every core's TLB.
// A thread left without work for 30 s ends.
class ThreadReserve : public std::enable_shared_from_this<ThreadReserve> {
public:
    static std::shared_ptr<ThreadReserve> Get() {
        // Every thread holds the reserve too, so it outlives static destruction.
        static const std::shared_ptr<ThreadReserve> instance = std::make_shared<ThreadReserve>();
        return instance;
    }

    // Runs task on a waiting thread, or on a new one; raises when the system refuses a thread.
    void Run(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (idle_ > 0) {
                --idle_;
                tasks_.push_back(std::move(task));
                cv_.notify_one();
                return;
            }
        }
        std::thread([self = shared_from_this(), t = std::move(task)]() mutable {
            self->Loop(std::move(t));
        }).detach();
    }

private:
    void Loop(std::function<void()> task) {
        for (;;) {
            task();
            task = nullptr;
            std::unique_lock lock(mutex_);
            ++idle_;
            if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !tasks_.empty(); })) {
                --idle_;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    int idle_ = 0;  // waiting threads not yet promised a task
};

// A file written less than this before its store opened it may be written again within the
// same tick of the file system's clock (some stamp times to two seconds) without a trace.
constexpr int64_t kRacyNs = 2'000'000'000;

int64_t RealTimeNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string WithTrailingSeparator(const std::string& dir) {
    return dir.empty() ? std::string(1, kPathSep) : IncludeTrailingSeparator(dir);
}

}  // namespace

TFTransfer_Thread::TFTransfer_Thread(const std::string& fileName, const std::string& localDir,
                                     const std::string& host, const std::string& remoteDir,
                                     const std::string& userName, const std::string& password,
                                     std::string& errorText, bool isDownload, bool deleteSource,
                                     session::Protocol protocol)
    : session_(protocols::NewSession(protocol)),
      FTP(*session_),
      FileName(fileName),
      LocalDir(WithTrailingSeparator(localDir)),
      DeleteSource(deleteSource),
      IsDownload(isDownload),
      RemoteDir(remoteDir),
      ErrorTextRef(errorText) {
    FTP.Host = host;
    if (userName.empty()) {
        FTP.UserName = "anonymous";
        FTP.Password = kAnonymousPassword;
    } else {
        FTP.UserName = userName;
        FTP.Password = password;
    }
}

TFTransfer_Thread::~TFTransfer_Thread() = default;

int TFTransfer_Thread::LiveWorkers() {
    return g_liveWorkers.load();
}

TFTransfer_Thread* TFTransfer_Thread::Start(std::unique_ptr<TFTransfer_Thread> worker,
                                            platform::MainThread& mainThread) {
    TFTransfer_Thread* self = worker.get();
    ++g_liveWorkers;
    try {
        ThreadReserve::Get()->Run([self, main = &mainThread] { Run(self, main); });
    } catch (...) {
        --g_liveWorkers;
        throw;
    }
    worker.release();  // the thread owns it now
    return self;
}

void TFTransfer_Thread::Run(TFTransfer_Thread* raw, platform::MainThread* mainThread) {
    std::unique_ptr<TFTransfer_Thread> self(raw);
    try {
        self->Execute();
    } catch (...) {
        // Execute turns every failure into text; only running out of memory gets here, and
        // the order must still hear of its worker's end.
        self->exitCode_ = self->Stopped ? 2 : 0;
    }

    // Hand the end to the main thread and wait until the handler has run. The gate also opens
    // when the main thread drops the notification unrun, so the worker never hangs on it.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    {
        std::shared_ptr<void> opener(nullptr, [gate](void*) {
            std::lock_guard lock(gate->m);
            gate->open = true;
            gate->cv.notify_all();
        });
        mainThread->Post([opener, raw] {
            if (raw->OnTerminate)
                raw->OnTerminate(*raw);
        });
    }
    {
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->open; });
    }
    self.reset();
    --g_liveWorkers;
}

struct TFTransfer_Thread::TJob {
    // Set when the run skips unchanged files or publishes only complete ones, and the local
    // file is a regular file.
    TFTP_FolderListings* shared = nullptr;
    std::string localPath;
    struct stat localSt {};
    bool lister = false;  // this worker lists the folder for the others
    std::string loginDir;
    bool inFolder = false;
    bool failed = false;
    bool folderMissing = false;  // a dry run found the file's server folder missing
    bool parked = false;         // the connection went to the pool before the store settled
};

void TFTransfer_Thread::Execute() {
    ErrorTextRef.clear();
    TJob job;
    job.localPath = LocalDir + FileName;
    if (SettleFromListing(job))
        return;
    // A lister that ends without a listing leaves the folder to the next worker.
    ScopeExit abandon{[&] {
        if (job.lister)
            Listings->Abandon(FTP.Host, RemoteDir);
    }};
    OpenConnection(job);
    Connected = FTP.Connected();
    if (Connected) {
        if (IsDownload)
            Download(job);
        else
            Upload(job);
    }
    ReleaseConnection();
    Report(job);
}

bool TFTransfer_Thread::SettleFromListing(TJob& job) {
    // Skipping unchanged files: the folder's listing may settle the file before any
    // connection is made; the first worker of a folder lists it for the others. Publishing
    // only complete files finds our earlier temporary files in the same listing.
    if (IsDownload || !Listings)
        return false;
    if (::stat(job.localPath.c_str(), &job.localSt) != 0 || !S_ISREG(job.localSt.st_mode))
        return false;  // the store reports what is wrong with it
    job.shared = Listings.get();
    switch (job.shared->EnterFolder(FTP.Host, RemoteDir, Stopped)) {
        case TFTP_FolderListings::TEnter::Claimed:
            job.lister = true;
            return false;
        case TFTP_FolderListings::TEnter::Ready: {
            const std::optional<TVerdict> verdict =
                Incremental ? Incremental->Judge(FTP.Host, RemoteDir, FileName, job.localSt)
                            : std::nullopt;
            if (verdict == TVerdict::Unchanged) {
                Skipped = true;
                SkippedSize = job.localSt.st_size;
                exitCode_ = 1;
                return true;
            }
            // A dry run needs a connection only where the server must be asked.
            if (DryRun && verdict == TVerdict::Send) {
                NoteWouldSend(job, false);
                exitCode_ = 1;
                return true;
            }
            return false;
        }
        case TFTP_FolderListings::TEnter::Failed:
            if (DryRun) {
                NoteWouldSend(job, false);
                exitCode_ = 1;
                return true;
            }
            return false;  // every file of the folder is sent
        case TFTP_FolderListings::TEnter::Stopped:
            exitCode_ = 2;
            return true;
    }
    return false;
}

void TFTransfer_Thread::OpenConnection(TJob& job) {
    try {
        ConnectOrTakeParked(job.loginDir, job.inFolder);
    } catch (const std::exception& e) {
        Fail(job, e, connectFailed_);
        BeforeLogin = connectFailed_ && !loggedIn_;
    }
}

void TFTransfer_Thread::Upload(TJob& job) {
    if (DryRun) {
        LookAtServer(job);
        return;
    }
    try {
        if (EnterFolder(job) && !Stopped) {
            if (Judge(job) == TVerdict::Unchanged) {
                Skipped = true;
                SkippedSize = job.localSt.st_size;
            } else if (!Stopped) {
                try {
                    StoreFile(job);
                } catch (const session::FolderMissing&) {
                    // The folder entered ahead is not there (its parent is missing too, or it
                    // went away): the walk from the login folder makes it part by part.
                    if (job.loginDir.empty())
                        throw;
                    FTP.ChangeDir(job.loginDir);
                    if (EnsureRemoteDir(RemoteDir) && !Stopped)
                        StoreFile(job);
                }
            }
        }
        if (Transferred && DeleteSource)
            DeleteUploadedSource();
    } catch (const std::exception& e) {
        Fail(job, e, false);
    }
    ParkOrClose(job);
}

void TFTransfer_Thread::LookAtServer(TJob& job) {
    try {
        if (!job.inFolder && !remotedir::EnterExisting(FTP, Stopped, RemoteDir))
            job.folderMissing = true;
        if (!Stopped) {
            if (job.folderMissing) {
                // A run would make the folder and find it empty: every file of it is new.
                if (job.lister) {
                    TFTP_FolderListings::TNameFilter filter =
                        job.shared->Filter(FTP.Host, RemoteDir);
                    job.shared->Publish(FTP.Host, RemoteDir, {}, filter);
                    filter.Published(FTP);
                    job.lister = false;
                }
                NoteWouldSend(job, true);
            } else if (Judge(job) == TVerdict::Unchanged) {
                Skipped = true;
                SkippedSize = job.localSt.st_size;
            } else if (!Stopped) {
                NoteWouldSend(job, false);
            }
        }
    } catch (const std::exception& e) {
        Fail(job, e, false);
    }
    ParkOrClose(job);
}

void TFTransfer_Thread::NoteWouldSend(TJob& job, bool folderMissing) {
    SendReason = TSendReason::Any;
    if (Incremental) {
        const TFTP_FolderListings::TLook look = Listings->Look(FTP.Host, RemoteDir, FileName);
        if (folderMissing)
            SendReason = TSendReason::New;
        else if (look.State != TFTP_FolderListings::TFolderState::Ready)
            SendReason = TSendReason::NoListing;
        else
            SendReason = look.Entry ? TSendReason::Changed : TSendReason::New;
    }
    // As a store would: a second file of this name (folders flattened) is sent after it.
    if (job.shared)
        job.shared->Stored(FTP.Host, RemoteDir, FileName);
    WouldSend = true;
}

bool TFTransfer_Thread::EnterFolder(TJob& job) {
    if (job.inFolder)
        return true;
    // A new connection for a plain store goes straight into the folder as a parked one does:
    // the store's OPEN brings the folder's check along, and a missing parent is walked then.
    if (Pool && !Listings && !DryRun && !folderMissing_ && !RemoteDir.empty() &&
        !job.loginDir.empty()) {
        const std::string target = remotedir::FromLogin(job.loginDir, RemoteDir);
        const std::string key = TFTP_ConnectionPool::Key(FTP);
        if (!target.empty() && FTP.EnterAhead(target, !Pool->FolderKnown(key, target))) {
            Pool->NoteFolder(key, target);
            return true;
        }
    }
    return EnsureRemoteDir(RemoteDir);
}

TVerdict TFTransfer_Thread::Judge(TJob& job) {
    if (!job.shared)
        return TVerdict::Send;
    if (job.lister) {
        listings::ListFolder(*job.shared, FTP.Host, RemoteDir, FTP);
        job.lister = false;
    }
    TVerdict verdict = TVerdict::Send;
    if (Incremental)
        verdict =
            Incremental->Judge(FTP.Host, RemoteDir, FileName, job.localSt).value_or(TVerdict::Send);
    if (verdict == TVerdict::Ask)
        verdict = incremental::AskServer(*Incremental, FTP.Host, RemoteDir, FileName, FTP,
                                         job.localSt.st_size, job.localSt.st_mtim.tv_sec);
    return verdict;
}

void TFTransfer_Thread::DeleteUploadedSource() {
    const bool deleted = DeleteLocalFile(LocalDir + FileName);
    DeleteFailed = !deleted;
    if (!deleted)
        ErrorTextRef += "Error to delete uploaded file";
}

void TFTransfer_Thread::ParkOrClose(TJob& job) {
    // A stopped worker's connection closes when its client is freed. A clean one may serve the
    // next file instead.
    // A dry run's connection left part of the way into a missing folder is not parked there.
    const bool clean = (Transferred || Skipped || WouldSend) && !job.failed && !job.folderMissing &&
                       ErrorTextRef.empty();
    if (Stopped || job.parked)
        return;
    // A file that failed after the store before it was confirmed still gets its answer.
    if (!clean && FTP.Connected()) {
        try {
            FTP.Settle();
        } catch (const std::exception&) {
        }
    }
    if (clean && Pool &&
        Pool->Park(TFTP_ConnectionPool::Key(FTP), FTP, job.loginDir, RemoteDir, Stopped))
        return;
    FTP.Disconnect();
}

void TFTransfer_Thread::Download(TJob& job) {
    try {
        if (!RemoteDir.empty() && !Stopped) {
            try {
                FTP.ChangeDir(RemoteDir);
            } catch (const std::exception& e) {
                ErrorTextRef = " Error to set desired folder on FTP server for downloading. " +
                               std::string(e.what()) + "\r\n";
            }
        }
        FTP.Retrieve(FileName, LocalDir + FileName);
        Transferred = true;
        if (DeleteSource)
            DeleteDownloadedSource();
    } catch (const std::exception& e) {
        Fail(job, e, false);
    }
    FTP.Disconnect();
}

void TFTransfer_Thread::DeleteDownloadedSource() {
    try {
        FTP.Delete(FileName);
        DeleteFailed = false;
    } catch (const std::exception& e) {
        ErrorTextRef +=
            "Error to delete file on a server after download" + std::string(e.what()) + "\r\n";
        DeleteFailed = true;
    }
}

void TFTransfer_Thread::Fail(TJob& job, const std::exception& e, bool connecting) {
    job.failed = true;
    NoteFailure(e, connecting);
}

void TFTransfer_Thread::Report(const TJob& job) {
    if (Stopped)
        Failure = TFailure::None;
    if (job.failed) {
        const std::string prefix =
            (IsDownload ? "Error to download file \"" : "Error to upload file \"") +
            ShownName(FileName);
        ErrorTextRef +=
            Trim(FailureCause).empty() ? prefix + "\"." : prefix + "\". Cause: " + FailureCause;
        Skipped = false;
        WouldSend = false;
    }
    exitCode_ = Stopped ? 2 : (Transferred || Skipped || WouldSend ? 1 : 0);
}

void TFTransfer_Thread::StoreFile(TJob& job) {
    TFTP_FolderListings* shared = job.shared;
    const std::string& localPath = job.localPath;
    TJournal* journal = shared ? shared->Journal.get() : nullptr;
    TFTP_Incremental* incr = shared ? Incremental.get() : nullptr;
    const int64_t startNs = RealTimeNs();
    struct stat opened {};
    int64_t serverSize = -1;
    std::optional<int64_t> serverTime;
    const bool safe = shared && TempFiles;
    if (safe) {
        int64_t resumedAt = 0;
        safeupload::SafeStore(*TempFiles, incr, FTP.Host, RemoteDir, localPath, FileName, FTP,
                              resumedAt, opened, serverSize, serverTime);
        ResumedAt = resumedAt;
    } else {
        // The copy under its own name is about to change: until the store has ended well the
        // journal must not vouch for it, even if this run ends here.
        if (journal)
            journal->Record(RemoteDir, FileName, TJournalRow{localPath, {}, -1, std::nullopt});
        // Nothing else of this file needs the connection: the next file's first request may
        // go out before the server has confirmed this one.
        FTP.ConfirmLater = !shared && Pool != nullptr && FTP.KeepForNext;
        FTP.Store(localPath, FileName, 0, &opened);
        if (const std::shared_ptr<session::StoreConfirmation> pending = FTP.TakeUnconfirmed())
            AwaitConfirmation(job, *pending);
    }
    Transferred = true;
    if (!shared)
        return;
    shared->Stored(FTP.Host, RemoteDir, FileName);
    if (incr && !safe)
        serverTime = incremental::AfterStore(*incr, FTP.Host, FileName, FTP, opened.st_mtim.tv_sec,
                                             listings::NowUtc());
    if (!journal)
        return;
    TJournalRow row{localPath, IdentityOf(opened), serverSize >= 0 ? serverSize : opened.st_size,
                    serverTime};
    // A file written just before its store opened it may be written again within the same
    // tick of the file system's clock without a trace in its times: no row vouches for it,
    // so the next run sends it again.
    if (startNs - row.Local.MtimeNs < kRacyNs)
        row.ServerSize = -1;
    journal->Record(RemoteDir, FileName, row);
}

void TFTransfer_Thread::AwaitConfirmation(TJob& job, const session::StoreConfirmation& pending) {
    if (Stopped ||
        !Pool->Park(TFTP_ConnectionPool::Key(FTP), FTP, job.loginDir, RemoteDir, Stopped)) {
        FTP.Settle();
    } else {
        job.parked = true;
        ReleaseConnection();
        if (OnSlotFree)
            OnSlotFree();
        // The next file's worker reads the answer as it takes the connection. While nobody has
        // taken it, it is read from here, more and more rarely.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point since = Clock::now();
        for (auto wait = std::chrono::milliseconds(1); !pending.WaitFor(wait);
             wait = std::min(wait * 2, std::chrono::milliseconds(50))) {
            // A stopped file does not count, whatever the server says later.
            if (Stopped)
                throw session::Error("The operation was stopped.");
            Pool->ReadCarrying(pending);
            if (FTP.TimeoutSec > 0 && !pending.Settled() &&
                Clock::now() - since >= std::chrono::seconds(FTP.TimeoutSec))
                throw session::Error(
                    "The server did not answer for " + std::to_string(FTP.TimeoutSec) + " seconds.",
                    0, ETIMEDOUT);
        }
    }
    const uint64_t late = pending.Result();
    if (late > 0 && FTP.OnBytesSent)
        FTP.OnBytesSent(late);
}

// connecting: the failure came from the greeting or the login of a new connection.
void TFTransfer_Thread::NoteFailure(const std::exception& e, bool connecting) {
    FailureCause = e.what();
    const auto* reply = dynamic_cast<const session::Error*>(&e);
    FailureCode = reply ? reply->Code : 0;
    Failure = ClassifyFailure(e, connecting);
}

void TFTransfer_Thread::ReleaseConnection() {
    if (holding_ && Gate)
        Gate->Released();
    holding_ = false;
}

void TFTransfer_Thread::ConnectOrTakeParked(std::string& loginDir, bool& inFolder) {
    inFolder = false;
    if (Pool && !Stopped && TakeParked(TFTP_ConnectionPool::Key(FTP), loginDir, inFolder))
        return;
    FTP.OnLoggedIn = [this] {
        loggedIn_ = true;
        if (Gate)
            Gate->Served();
    };
    if (Gate) {
        Generation = Gate->ConnectStarting();
        FTP.OnGreeting = [this] {
            Gate->Greeted();
            holding_ = true;
            WasGreeted = true;
        };
        try {
            FTP.Connect();
        } catch (...) {
            connectFailed_ = true;
            // Counted before the next worker can look: the server's answer to this one says
            // how many of the others it holds.
            if (holding_)
                ReleaseConnection();
            else
                Gate->ConnectGaveUp();
            OthersHeld = Gate->Held() + (Pool ? Pool->ParkedCount() : 0);
            OthersConnecting = Gate->Connecting();
            throw;
        }
    } else {
        try {
            FTP.Connect();
        } catch (...) {
            connectFailed_ = true;
            throw;
        }
    }
    if (!Pool)
        return;
    try {
        loginDir = FTP.PrintDir();
    } catch (const session::Error& e) {
        // A server that will not tell its folder keeps working, but the connection cannot be
        // brought back to it for another file. A lost connection is a failure like any other.
        loginDir.clear();
        if (e.Code == 0)
            throw;
    }
}

bool TFTransfer_Thread::TakeParked(const std::string& key, std::string& loginDir, bool& inFolder) {
    std::optional<TFTP_ConnectionPool::Parked> parked = Pool->Take(key, RemoteDir);
    if (!parked)
        return false;
    FTP.AdoptConnection(*parked->Client);
    if (Gate && !holding_) {
        Gate->Holding();
        holding_ = true;
    }
    // Stopped meanwhile: connected, and no command goes out.
    if (Stopped)
        return true;
    loginDir = parked->LoginDir;
    // The last file on this connection went to the same folder, and the connection is still
    // there: going back to the login folder and down again would land in the same place.
    if (parked->CurrentDir == RemoteDir) {
        inFolder = true;
        return true;
    }
    // The server may have dropped the parked connection: start afresh.
    const auto afresh = [&] {
        FTP.Disconnect();
        ReleaseConnection();
        loginDir.clear();
        return false;
    };
    // Straight into the file's folder: one round trip instead of the way back to the login
    // folder and down again, and its answer shows that the connection still works.
    const std::string target = remotedir::FromLogin(parked->LoginDir, RemoteDir);
    // Going straight there may make the folder: a dry run walks from the login folder instead.
    if (!target.empty() && !DryRun) {
        // A plain store is the next request: it may bring the folder's check along.
        const bool ahead = !Listings;
        switch (
            remotedir::EnterDirect(FTP, Stopped, target, Pool->FolderKnown(key, target), ahead)) {
            case remotedir::TDirect::Entered:
                Pool->NoteFolder(key, target);
                inFolder = true;
                return true;
            case remotedir::TDirect::Stopped:
                return true;
            case remotedir::TDirect::Lost:
                return afresh();
            case remotedir::TDirect::Missing:
                // Its parent is missing too: the walk from the login folder makes it part by
                // part.
                folderMissing_ = true;
                break;
        }
    }
    try {
        FTP.ChangeDir(parked->LoginDir);
    } catch (const std::exception&) {
        return afresh();
    }
    return true;
}

bool TFTransfer_Thread::EnsureRemoteDir(const std::string& folder) {
    return remotedir::Enter(FTP, Stopped, folder, folderMissing_, Pool || FTP.Passive,
                            ErrorTextRef);
}

bool TFTransfer_Thread::StopTransfer() {
    // The flag comes first: the abort makes the worker's blocked call fail at once, and the
    // worker must see the stop when it sets its exit code right after. Should the abort raise,
    // the flag stays set: the worker was told to stop either way.
    Stopped = true;
    // A worker that is not connected yet only gets the stop request: a connect or login that
    // completes promptly still completes, one that hangs is broken off.
    if (FTP.Connected())
        FTP.Abort();
    else
        FTP.RequestStop();
    return true;
}
