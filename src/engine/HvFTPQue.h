#pragma once
// Transfer orders and the queue that starts them on workers up to a thread limit, restarts
// failed ones until their attempts are used up, and removes finished ones. Everything here runs
// in the main thread; a worker's end reaches its order through platform::MainThread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/FTP_DryRun.h"
#include "engine/FTP_RateLimit.h"
#include "platform/MainThread.h"
#include "session/Options.h"

enum TOrderState : uint8_t {
    osUpload = 0,       // waiting to be started as an upload
    osDownload = 1,     // waiting to be started as a download
    osDone = 2,         // transferred successfully
    osUploading = 3,    // upload worker running
    osDownloading = 4,  // download worker running
    osFailed = 5,       // the last start failed or was stopped; may be restarted
};

class TFTP_Order;
class TFTP_Queue;
class TFTransfer_Thread;
class TFTP_ConnectionPool;
class TFTP_Server;
class TFTP_Servers;
class TFTP_ServerGate;
class TFTP_FolderListings;
class TFTP_Incremental;
class TFTP_TempFiles;
class TJournal;

// What the queue's owner (the main window) hears, always in the main thread.
class IOrderOwner {
public:
    // After the order's new state (osDone or osFailed) is set, before the counters change.
    // May call StopAll of the same queue, and may process window events. An order whose
    // failure cost no attempt (the server's connection limit, a local shortage of ports) is
    // back to waiting here, with an empty ErrorText.
    virtual void OrderDone(TFTP_Order& order) = 0;
    // A failed order has no attempts left; it is freed right after this returns.
    virtual void OrderGaveUp(TFTP_Order& order) = 0;
    // A line for the run's log about how the queue adapts to the server or the system (fewer
    // parallel transfers, files waiting for local ports).
    virtual void QueueNotice(const std::string& line) { (void)line; }
    // New connections to host have begun to fail before their login (once per stretch of
    // such failures). Must not process events: it is called while a worker's end is handled.
    virtual void ServerTroubled(const std::string& host) { (void)host; }
    // New connections to host wait seconds before the next try, after cause; and host
    // accepts connections again. Must not process events.
    virtual void ServerWaiting(const std::string& host, const std::string& cause, int64_t seconds) {
        (void)host;
        (void)cause;
        (void)seconds;
    }
    virtual void ServerBack(const std::string& host) { (void)host; }
    // A worker whose file is on its way but not yet confirmed has given its slot to the next
    // file: a dispatch pass may start one. Must not process events.
    virtual void SlotFreed() {}

protected:
    ~IOrderOwner() = default;
};

class TFTP_Order {
public:
    TFTP_Order();
    ~TFTP_Order();
    TFTP_Order(const TFTP_Order&) = delete;
    TFTP_Order& operator=(const TFTP_Order&) = delete;
    // A run builds an order per file, tens of thousands at once: they come from large blocks.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;

    std::string UserName;  // empty: anonymous login
    std::string Password;
    std::string Host;       // host, host:port, [v6] or [v6]:port
    std::string RemoteDir;  // "/"-separated server folder; empty: the login folder
    std::string FileName;   // the same name locally and on the server
    TOrderState State = osUpload;
    TOrderState Kind = osUpload;
    std::string LocalDir;
    int32_t MaxAttempts = 0;
    int32_t Attempts = 0;
    std::string ErrorText;  // written by the worker while it runs
    // The server's reply (its lines, CR LF ended) that failed the last attempt; empty when the
    // failure was no reply (a lost connection, a local error).
    std::string ServerReply;
    bool IsDownload = false;
    // Done without sending: the server's copy was found unchanged.
    bool Skipped = false;
    // The local file's size when it was found unchanged.
    int64_t SkippedSize = 0;
    // The last store resumed an earlier temporary file at this offset; 0: it did not.
    int64_t ResumedAt = 0;
    // Done in a dry run: a real run would send the file, for this reason.
    bool WouldSend = false;
    TSendReason SendReason = TSendReason::Any;
    TFTP_Queue* Queue = nullptr;

    void SetState(TOrderState newState);
    bool StartOrder();
    bool RestartOrder();
    bool StopOrder();
    // True while a worker of this order has started and its end has not been handled yet.
    bool WorkerRunning() const;
    // Bytes of the file the last start has sent so far, as its worker reports them while it
    // sends (a few times a second) and when the whole file is out.
    int64_t AttemptBytesSent() const;
    // Where the current start resumed the file on the server; 0: it did not.
    int64_t AttemptResumedAt() const;
    // The current start's file went through: the server has read all of it and ended the data
    // connection, and the worker waits for the final reply.
    bool AttemptDataEnded() const;

private:
    friend class TFTP_Queue;
    friend class TFTransfer_Thread;
    struct WorkerLink;
    // The worker of the current start; shared with it so that a stop and the end notification
    // stay safe however the two threads interleave.
    std::shared_ptr<WorkerLink> Thread;
    void ThreadTerminated(TFTransfer_Thread& sender);
    // Not started before this time (steady clock, ns; 0: at once): a file that found no local
    // port waits a second.
    int64_t NotBefore = 0;
    int64_t ShortageSince = 0;  // when this file first found no local port; 0: it did not
    // Left for later in a dispatch pass: its server folder is being listed.
    bool HeldForListing = false;
};

class TFTP_Queue {
public:
    // owner hears OrderDone/OrderGaveUp; mainThread carries worker ends to the main thread.
    TFTP_Queue(IOrderOwner* owner, platform::MainThread& mainThread);
    virtual ~TFTP_Queue();
    TFTP_Queue(const TFTP_Queue&) = delete;
    TFTP_Queue& operator=(const TFTP_Queue&) = delete;

    int32_t RunCount = 0;    // workers started and not yet ended
    int32_t MaxThreads = 0;  // the user's setting
    int32_t MaxAttempts = 0;
    int32_t DoneCount = 0;
    // How the workers of this queue connect; set before the first dispatch.
    bool Passive = false;           // data connections by EPSV/PASV instead of PORT/EPRT
    bool ReuseConnections = false;  // clean connections are parked for the next worker
    int32_t TimeoutSec = 0;         // seconds a worker waits on a silent server; 0: for ever
    session::Security Security = session::Security::Plain;
    // What every worker speaks, and its key file (SFTP). SFTP keeps one session per transfer
    // slot for the whole run: its workers park their sessions as with ReuseConnections on.
    session::Protocol Protocol = session::Protocol::Ftp;
    std::string KeyFile;
    // The passphrase that opens KeyFile when it is encrypted; wiped when the run ends.
    std::string KeyPassphrase;
    // SFTP: how every session judges the server's host key (the key settled for the run).
    std::function<std::string(const std::string& type, const std::string& blob)> HostKeyCheck;
    std::string CertFingerprint;      // stored trust in a certificate the authorities refuse
    std::string AcceptedFingerprint;  // trusted by the user for this run only
    // A file whose server copy has the same size and is not older is not sent again.
    bool SkipUnchanged = false;
    // Files are stored under a temporary name and renamed when complete; our own temporary
    // files left by an interrupted run are resumed.
    bool SafeUpload = false;
    // What this program stored on the run's target before, for both settings above; none
    // without a usable journal. Set before the first order is added.
    std::shared_ptr<TJournal> Journal;
    // A dry run: every worker stops before its first command that would change the server,
    // and no temporary files are looked after. Set before the first order is added.
    bool DryRun = false;
    // The run's bandwidth limit, which every worker's sends draw from; none: no limit.
    std::shared_ptr<TFTP_RateLimit> RateLimit;

    int32_t Count() const;
    TFTP_Order& Orders(int32_t index);
    bool ValidIndex(int32_t index) const;
    // Takes the order (order becomes null) and returns its index; with rejectDuplicate, -1 when
    // an order with the same host, file name, local and server folder is queued (order is then
    // left with the caller).
    int32_t AddOrder(std::unique_ptr<TFTP_Order>& order, bool rejectDuplicate);
    void ClearOrders();
    // Room for count orders in all, when the caller knows how many are coming: the list then
    // does not grow and copy itself step by step.
    void Reserve(int32_t count);
    void DeleteOrder(int32_t index);
    bool DispatchOrders();
    void CollectOrder(int32_t index);
    bool StopAll();

    IOrderOwner* Owner() const { return owner_; }
    platform::MainThread& MainThreadRef() const { return mainThread_; }
    // The parked connections of this queue's workers; created on first use.
    std::shared_ptr<TFTP_ConnectionPool> ConnectionPool();
    // Parked connections now open (0 without reuse).
    int ParkedConnections() const;
    // Closes every parked connection; StopAll and the destructor do it too.
    void CloseParkedConnections();
    // Workers park their connections for the next file: ReuseConnections, or SFTP.
    bool Reuses() const { return ReuseConnections || Protocol == session::Protocol::Sftp; }

    // Workers that only wait for the server to confirm their file: they hold no connection and
    // no slot.
    int32_t Confirming() const { return confirming_; }
    // The parallel transfers the run uses now: MaxThreads, or fewer while a server limits our
    // connections. After this long without a refusal the limit rises by one.
    int32_t ThreadLimit() const;
    static constexpr std::chrono::seconds kLimitStep{5};
    // A server none of whose new connections has logged in for this many Timeouts is lost.
    static constexpr int kDeadlineTimeouts = 10;

    // Why the queue started nothing more: a refusal that no other connection gets past, or a
    // server with no space left (the file that met it waits, its attempt not spent).
    enum class THalt : uint8_t { None, Login, Tls, NotFtp, NoSpace };
    THalt Halted() const { return halt_; }
    // Continue once space was freed: dispatching starts again. Other halts stay.
    void ResumeAfterNoSpace();
    // The failure's own text (the server's reply, the TLS error, what the server said).
    const std::string& HaltCause() const { return haltCause_; }
    // True, with the server's host, when connections to one of the run's servers have failed
    // for kDeadlineTimeouts x TimeoutSec with no login in between; never with TimeoutSec 0.
    bool PastDeadline(std::string& host);
    // Continue after a lost connection: the failures so far no longer count.
    void RestartDeadlines();
    // A file that the last dispatch pass left waiting (for its server's pause or a local port)
    // may start now: worth a pass even while no worker has ended.
    bool HasDueWaiting() const;
    // What the run learnt about its servers' folders (with the units that read the listings:
    // skipping unchanged files, publishing only complete ones); created on first use.
    std::shared_ptr<TFTP_FolderListings> Listings();
    // What the run knows about the server of host (host, host:port...); created on first use.
    std::shared_ptr<TFTP_Server> Server(const std::string& host);
    // That server's connections, pauses and deadline: a part of its record.
    std::shared_ptr<TFTP_ServerGate> Gate(const std::string& host);

private:
    friend class TFTP_Order;
    // What a worker's client learnt about overlapping commands on the server of host: a refusal
    // turns them off for the rest of the run (logged once); a STOR taken ahead of its data
    // connection lets later files skip waiting for its reply.
    void NoteOverlap(const std::string& host, const TFTransfer_Thread& sender);
    // A failed end that costs no attempt: the order goes back to waiting. Decides it from the
    // worker's kind of failure, and adapts the thread limit or the server's pause.
    bool FailureIsFree(TFTP_Order& order, const TFTransfer_Thread& sender);
    void LowerThreadLimit(int connections);
    // Raises a lowered limit by one once kLimitStep has passed without a refusal.
    void RaiseThreadLimit();
    // A failure before the login: no attempt, the server's pause, and one line when the run
    // starts waiting for the server.
    void ServerTrouble(const TFTransfer_Thread& sender, TFTP_ServerGate& gate);
    void Halt(THalt why, const std::string& cause);
    // May order start now, or does it wait for its server or its own time? Starts it when
    // it may; blocked is set when it waits.
    bool StartIfDue(TFTP_Order& order, bool restart, bool& blocked);
    void CollectAt(int32_t index, bool& blocked);
    // A waiting upload whose folder is listed and whose server copy is unchanged is done
    // here, without a worker.
    bool SkipIfUnchanged(TFTP_Order& order);
    // Its folder is being listed, or a file of the same folder was started in this pass to
    // list it: better to start files of other folders first, so folders are listed side by
    // side. listing holds the folders started in this pass.
    bool WaitsForListing(const TFTP_Order& order, std::set<std::string>& listing);
    // Hands the lines the workers left for the log to the owner.
    void PassNotices();
    // Room for one more worker under the thread limit.
    bool SlotFree() const { return RunCount - confirming_ < ThreadLimit(); }

    IOrderOwner* owner_;
    platform::MainThread& mainThread_;
    const std::shared_ptr<TFTP_Servers> servers_;
    std::shared_ptr<TFTP_ConnectionPool> pool_;
    std::shared_ptr<TFTP_FolderListings> listings_;
    std::shared_ptr<TFTP_Incremental> incremental_;  // with SkipUnchanged
    std::shared_ptr<TFTP_TempFiles> tempFiles_;      // with SafeUpload
    std::vector<std::unique_ptr<TFTP_Order>> Items;
    int32_t confirming_ = 0;  // of RunCount, the workers that gave their slot up
    int32_t limit_ = 0;       // lowered thread limit; 0: MaxThreads
    int64_t limitSince_ = 0;  // steady clock, ns: the last refusal or step of the limit
    THalt halt_ = THalt::None;
    std::string haltCause_;
    int32_t loggedLimit_ = 0;  // the lowest limit logged so far; 0: none
    bool shortageLogged_ = false;
    int64_t shortageUntil_ = 0;  // steady clock, ns: no new worker before, for want of ports
    int64_t nextDue_ = 0;        // steady clock, ns: when the first waiting file may start; 0: none
};
