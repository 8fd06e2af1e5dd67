#include "engine/HvFTPQue.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <sys/stat.h>

#include "common/HvCommon.h"
#include "engine/FTP_ConnPool.h"
#include "engine/FTP_FolderListings.h"
#include "engine/FTP_Incremental.h"
#include "engine/FTP_Journal.h"
#include "engine/FTP_Server.h"
#include "engine/FTP_ServerGate.h"
#include "engine/FTP_TempFiles.h"
#include "engine/FTP_Thread.h"
#include "platform/Slabs.h"

// What an order and its current worker share. Order and Worker are touched only in the main
// thread; ErrorText is written by the worker until its end notification. The block outlives a
// freed order, so a late end notification finds Order empty and does nothing.
struct TFTP_Order::WorkerLink {
    TFTP_Order* Order = nullptr;
    TFTransfer_Thread* Worker = nullptr;  // set until the end notification has been handled
    std::string ErrorText;
    // Bytes of the file this start has sent so far: written by the worker, read by the owner.
    std::atomic<int64_t> Sent{0};
    // Bytes the server held already when this start resumed the file; 0: not resumed.
    std::atomic<int64_t> Resumed{0};
    // The server has read this start's whole file; only its final reply is awaited.
    std::atomic<bool> DataEnded{false};
    // The worker that tries a server after a pause: its end lets the next one try.
    std::shared_ptr<TFTP_ServerGate> TrialOf;
    // The worker gave up its slot while it waits for its file's confirmation (main thread).
    bool SlotFreed = false;
};

namespace {

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOrderSlabs = false;  // AddressSanitizer then sees each order's own lifetime
#else
constexpr bool kOrderSlabs = true;
#endif

platform::SlabAllocator& OrderSlabs() {
    // Never destroyed: an order freed late during exit still finds its allocator.
    static union Holder {
        Holder() : slabs(sizeof(TFTP_Order)) {}
        ~Holder() {}
        platform::SlabAllocator slabs;
    } holder;
    return holder.slabs;
}

}  // namespace

void* TFTP_Order::operator new(std::size_t size) {
    if (!kOrderSlabs || size != sizeof(TFTP_Order))
        return ::operator new(size);
    return OrderSlabs().Allocate();
}

void TFTP_Order::operator delete(void* p, std::size_t size) noexcept {
    if (!kOrderSlabs || size != sizeof(TFTP_Order)) {
        ::operator delete(p);
        return;
    }
    OrderSlabs().Free(p);
}

TFTP_Order::TFTP_Order() = default;

TFTP_Order::~TFTP_Order() {
    if (!Thread)
        return;
    Thread->Order = nullptr;
    if (Thread->Worker) {
        try {
            Thread->Worker->StopTransfer();
        } catch (...) {
        }
    }
}

void TFTP_Order::SetState(TOrderState newState) {
    if (newState == State)
        return;
    State = newState;
    if (newState == osUpload || newState == osDownload)
        Kind = newState;
}

bool TFTP_Order::WorkerRunning() const {
    return Thread && Thread->Worker != nullptr;
}

int64_t TFTP_Order::AttemptBytesSent() const {
    return Thread ? Thread->Sent.load(std::memory_order_relaxed) : 0;
}

int64_t TFTP_Order::AttemptResumedAt() const {
    return Thread ? Thread->Resumed.load(std::memory_order_relaxed) : 0;
}

bool TFTP_Order::AttemptDataEnded() const {
    return Thread && Thread->DataEnded.load();
}

bool TFTP_Order::StartOrder() {
    IsDownload = State == osDownload;
    if (State != osUpload && State != osDownload)
        return false;
    // Never a second worker, and workers hand their end to the queue's main thread.
    if (WorkerRunning() || !Queue)
        return false;

    auto link = std::make_shared<WorkerLink>();
    link->Order = this;
    std::unique_ptr<TFTransfer_Thread> worker;
    try {
        worker = std::make_unique<TFTransfer_Thread>(FileName, LocalDir, Host, RemoteDir, UserName,
                                                     Password, link->ErrorText, IsDownload, false,
                                                     Queue->Protocol);
    } catch (const session::Error& e) {
        // No session for the run's protocol: the start fails before it connects, and its end
        // reaches the owner from the main thread, as a worker's end does.
        link->ErrorText = e.what();
        Queue->MainThreadRef().Post([link] {
            TFTP_Order* order = link->Order;
            if (!order || !order->Queue)
                return;
            order->ErrorText = link->ErrorText;
            order->ServerReply.clear();
            if (order->State == osUploading || order->State == osDownloading)
                order->SetState(osFailed);
            --order->Queue->RunCount;
            if (order->Queue->Owner())
                order->Queue->Owner()->OrderDone(*order);
        });
        Thread = std::move(link);
        SetState(IsDownload ? osDownloading : osUploading);
        ++Attempts;
        return true;
    }
    worker->DryRun = Queue->DryRun;
    worker->FTP.Options.KeyFile = Queue->KeyFile;
    worker->FTP.Options.KeyPassphrase = Queue->KeyPassphrase;
    worker->FTP.Options.CheckHostKey = Queue->HostKeyCheck;
    worker->FTP.Passive = Queue->Passive;
    worker->FTP.TimeoutSec = Queue->TimeoutSec;
    worker->FTP.Security = Queue->Security;
    worker->FTP.CertFingerprint = Queue->CertFingerprint;
    worker->FTP.AcceptedFingerprint = Queue->AcceptedFingerprint;
    // Overlapped commands only where the user already chose speed over the classic command
    // sequence: passive mode or connection reuse.
    const std::shared_ptr<TFTP_Server> server = Queue->Server(Host);
    worker->FTP.Overlap = (Queue->Passive || Queue->Reuses()) && !server->OverlapOff();
    // The next file's data port is asked for ahead only while other orders are left: the last
    // file of a run would ask for one nobody uses.
    worker->FTP.KeepForNext = Queue->Reuses() && Queue->Count() - Queue->RunCount > 1;
    worker->FTP.SetStoreAheadShown(server->StoreAheadShown());
    if (Queue->Reuses())
        worker->Pool = Queue->ConnectionPool();
    worker->Gate = std::shared_ptr<TFTP_ServerGate>(server, &server->Gate);
    // What the server acknowledged, the one count the status line and the progress line read.
    worker->FTP.OnBytesSent = [link](uint64_t bytes) {
        link->Sent.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    };
    worker->FTP.OnRestart = [link](int64_t offset) {
        link->Resumed.store(offset, std::memory_order_relaxed);
    };
    worker->FTP.OnDataEnded = [link] { link->DataEnded.store(true); };
    if (Queue->RateLimit)
        worker->FTP.Options.BeforeSend = [limit = Queue->RateLimit](size_t bytes) {
            return limit->Acquire(bytes);
        };
    if ((Queue->SkipUnchanged || Queue->SafeUpload) && !IsDownload) {
        worker->Listings = Queue->Listings();
        worker->Incremental = Queue->incremental_;
        worker->TempFiles = Queue->tempFiles_;
    }
    worker->OnSlotFree = [link, main = &Queue->MainThreadRef()] {
        main->Post([link] {
            TFTP_Order* order = link->Order;
            if (!order || !order->Queue || !link->Worker || link->SlotFreed)
                return;
            link->SlotFreed = true;
            ++order->Queue->confirming_;
            if (order->Queue->Owner())
                order->Queue->Owner()->SlotFreed();
        });
    };
    worker->OnTerminate = [link](TFTransfer_Thread& sender) {
        if (link->Order)
            link->Order->ThreadTerminated(sender);
        link->Worker = nullptr;
        if (link->TrialOf) {
            link->TrialOf->TrialEnded();
            link->TrialOf.reset();
        }
    };
    link->Worker = worker.get();
    TFTransfer_Thread::Start(std::move(worker), Queue->MainThreadRef());
    Thread = std::move(link);
    SetState(IsDownload ? osDownloading : osUploading);
    ++Attempts;
    return true;
}

bool TFTP_Order::RestartOrder() {
    if (State != osFailed || WorkerRunning())
        return false;
    SetState(Kind);
    ErrorText.clear();
    return StartOrder();
}

bool TFTP_Order::StopOrder() {
    bool result = false;
    if (State == osUploading || State == osDownloading) {
        SetState(osFailed);
        try {
            if (Thread && Thread->Worker)
                result = Thread->Worker->StopTransfer();
        } catch (...) {
            result = false;
        }
    }
    return result;
}

void TFTP_Order::ThreadTerminated(TFTransfer_Thread& sender) {
    const std::shared_ptr<WorkerLink> link = Thread;
    if (link)
        ErrorText = link->ErrorText;
    ServerReply = sender.FailureCode != 0 ? sender.FailureCause : std::string();
    Skipped = sender.Skipped && !sender.Stopped;
    SkippedSize = Skipped ? sender.SkippedSize : 0;
    ResumedAt = sender.ResumedAt;
    WouldSend = sender.WouldSend && !sender.Stopped;
    SendReason = sender.SendReason;
    const bool done =
        (sender.Connected && sender.Transferred && !sender.Stopped) || Skipped || WouldSend;
    if (Queue) {
        Queue->NoteOverlap(Host, sender);
        Queue->PassNotices();
    }
    if (!done && !sender.Stopped && Queue && Queue->FailureIsFree(*this, sender)) {
        // The server's limit or the system's ports, not the file: it waits, and this start
        // does not count.
        ErrorText.clear();
        --Attempts;
        SetState(Kind);
    } else {
        SetState(done ? osDone : osFailed);
        // A parked connection that carried the file shows the server serves as well as a
        // new login does.
        if (done && Queue && !Skipped && !WouldSend)
            Queue->Gate(Host)->Served();
        if (sender.Failure != TFTransfer_Thread::TFailure::PortShortage)
            ShortageSince = 0;
    }
    // After the failure has set the server's next pause: the next trial waits for it.
    if (link && link->TrialOf) {
        link->TrialOf->TrialEnded();
        link->TrialOf.reset();
    }
    if (Queue && Queue->Owner())
        Queue->Owner()->OrderDone(*this);
    // OrderDone may let window events run, which may have freed this order (and its queue).
    if (!link || link->Order != this)
        return;
    if (Queue) {
        if (State == osDone)
            ++Queue->DoneCount;
        --Queue->RunCount;
        if (link->SlotFreed)
            --Queue->confirming_;
    }
    link->SlotFreed = false;
    link->Worker = nullptr;
}

TFTP_Queue::TFTP_Queue(IOrderOwner* owner, platform::MainThread& mainThread)
    : owner_(owner), mainThread_(mainThread), servers_(std::make_shared<TFTP_Servers>()) {}

TFTP_Queue::~TFTP_Queue() {
    ClearOrders();
    CloseParkedConnections();
}

std::shared_ptr<TFTP_ConnectionPool> TFTP_Queue::ConnectionPool() {
    if (!pool_)
        pool_ = std::make_shared<TFTP_ConnectionPool>();
    pool_->SetCapacity(ThreadLimit());
    return pool_;
}

std::shared_ptr<TFTP_FolderListings> TFTP_Queue::Listings() {
    if (!listings_) {
        // The listings key their servers' records too.
        servers_->SetDefaultPort(session::DefaultPort(Protocol, Security));
        listings_ = std::make_shared<TFTP_FolderListings>(servers_);
        listings_->Journal = Journal;
        if (SkipUnchanged) {
            incremental_ = std::make_shared<TFTP_Incremental>(listings_);
            incremental_->Journal = Journal;
            listings_->AddReader(incremental_);
        }
        // Looking after temporary files deletes orphans: never in a dry run.
        if (SafeUpload && !DryRun) {
            tempFiles_ = std::make_shared<TFTP_TempFiles>(listings_);
            tempFiles_->Journal = Journal;
            tempFiles_->Tag = Journal ? Journal->Id() : RandomTag();
            listings_->AddReader(tempFiles_);
        }
    }
    return listings_;
}

void TFTP_Queue::PassNotices() {
    if (!owner_)
        return;
    for (const std::shared_ptr<TFTP_Server>& server : servers_->All())
        if (server->Gate.TakeBack()) {
            owner_->QueueNotice("Server " + ShownName(server->Gate.Name) +
                                " accepts connections again.");
            owner_->ServerBack(server->Gate.Name);
        }
    if (listings_)
        for (const std::string& line : listings_->TakeNotices())
            owner_->QueueNotice(line);
    if (Journal)
        for (const std::string& line : Journal->TakeNotices())
            owner_->QueueNotice(line);
}

bool TFTP_Queue::SkipIfUnchanged(TFTP_Order& order) {
    if (!SkipUnchanged || order.IsDownload || order.Kind != osUpload || order.Attempts != 0 ||
        !incremental_)
        return false;
    // Every pass meets the files of folders not listed yet: they cost no look at the disk.
    if (listings_->FolderState(order.Host, order.RemoteDir) !=
        TFTP_FolderListings::TFolderState::Ready)
        return false;
    const std::string path = IncludeTrailingSeparator(order.LocalDir) + order.FileName;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The worker's FTP client sees the host as the order names it.
    if (incremental_->Judge(order.Host, order.RemoteDir, order.FileName, st) != TVerdict::Unchanged)
        return false;
    order.Skipped = true;
    order.SkippedSize = st.st_size;
    order.SetState(osDone);
    ++DoneCount;
    if (owner_)
        owner_->OrderDone(order);
    return true;
}

bool TFTP_Queue::WaitsForListing(const TFTP_Order& order, std::set<std::string>& listing) {
    if (!listings_ || order.IsDownload || order.Kind != osUpload || order.Attempts != 0)
        return false;
    switch (listings_->FolderState(order.Host, order.RemoteDir)) {
        case TFTP_FolderListings::TFolderState::Listing:
            return true;
        case TFTP_FolderListings::TFolderState::None:
            // The first file of the folder starts and lists it; the others wait their turn.
            return !listing.insert(order.Host + '\0' + order.RemoteDir).second;
        default:
            return false;
    }
}

std::shared_ptr<TFTP_Server> TFTP_Queue::Server(const std::string& host) {
    servers_->SetDefaultPort(session::DefaultPort(Protocol, Security));
    return servers_->Of(host);
}

std::shared_ptr<TFTP_ServerGate> TFTP_Queue::Gate(const std::string& host) {
    std::shared_ptr<TFTP_Server> server = Server(host);
    TFTP_ServerGate* gate = &server->Gate;
    return std::shared_ptr<TFTP_ServerGate>(std::move(server), gate);
}

int32_t TFTP_Queue::ThreadLimit() const {
    return limit_ > 0 ? std::min(limit_, MaxThreads) : MaxThreads;
}

void TFTP_Queue::LowerThreadLimit(int connections) {
    const int32_t limit = std::max(1, connections);
    limitSince_ = SteadyNs();
    if (limit >= ThreadLimit())
        return;
    limit_ = limit;
    // Parked connections above the limit would only be refused company.
    if (pool_)
        pool_->SetCapacity(limit_);
    if (loggedLimit_ == 0 || limit_ < loggedLimit_) {
        loggedLimit_ = limit_;
        if (owner_) {
            const std::string n = std::to_string(limit_);
            owner_->QueueNotice("Server accepts " + n + " connections at a time; using " + n +
                                " parallel transfers.");
        }
    }
}

void TFTP_Queue::RaiseThreadLimit() {
    if (limit_ == 0)
        return;
    const int64_t now = SteadyNs();
    if (now - limitSince_ < std::chrono::nanoseconds(kLimitStep).count())
        return;
    // One more connection is tried; a refusal costs that file no attempt and lowers it again.
    limitSince_ = now;
    if (++limit_ >= MaxThreads)
        limit_ = 0;
    if (pool_)
        pool_->SetCapacity(ThreadLimit());
}

bool TFTP_Queue::FailureIsFree(TFTP_Order& order, const TFTransfer_Thread& sender) {
    using F = TFTransfer_Thread::TFailure;
    const std::shared_ptr<TFTP_ServerGate> gate = Gate(order.Host);
    switch (sender.Failure) {
        case F::TooMany: {
            // Counted again now: a connection greeted just after this one was turned away counts.
            const int held = std::max(sender.OthersHeld, gate->Held() + ParkedConnections());
            const int connecting = std::max(sender.OthersConnecting, gate->Connecting());
            // A connection we have just closed may still count on the server's side: the
            // server's limit is what it held of ours at once a moment ago, not what is open
            // right now.
            const int peak =
                std::max(held, gate->PeakHeld(kLimitStep) - (sender.WasGreeted ? 1 : 0));
            if (held + connecting > 0) {
                LowerThreadLimit(peak);
                if (peak > held)
                    order.NotBefore = SteadyNs() + 500'000'000;
                return true;
            }
            if (gate->ReleasedWithin(std::chrono::seconds(2))) {
                LowerThreadLimit(peak);
                order.NotBefore = SteadyNs() + 1'000'000'000;
                return true;
            }
            // None of ours is open: other clients fill the server. Wait for it like for a
            // server that is down, one connection at a time.
            ServerTrouble(sender, *gate);
            return true;
        }
        case F::PortShortage: {
            const int64_t now = SteadyNs();
            if (order.ShortageSince == 0)
                order.ShortageSince = now;
            if (TimeoutSec > 0 &&
                now - order.ShortageSince >= int64_t{TimeoutSec} * 1'000'000'000) {
                order.ShortageSince = 0;
                return false;
            }
            order.NotBefore = now + 1'000'000'000;
            if (!shortageLogged_) {
                shortageLogged_ = true;
                if (owner_)
                    owner_->QueueNotice("No free local port for a connection (" +
                                        sender.FailureCause +
                                        "); files wait for one and try again without losing an "
                                        "attempt.");
            }
            return true;
        }
        case F::Login:
            // Once a login of this run has worked, a refusal is the server's passing trouble
            // (a restart, a limit it words its own way), not a wrong password.
            if (gate->EverLoggedIn()) {
                ServerTrouble(sender, *gate);
                return true;
            }
            Halt(THalt::Login, sender.FailureCause);
            return true;
        case F::Tls:
            Halt(THalt::Tls, sender.FailureCause);
            return true;
        case F::NotFtp:
            Halt(THalt::NotFtp, sender.FailureCause);
            return true;
        case F::NoSpace:
            Halt(THalt::NoSpace, sender.FailureCause);
            return true;
        default:
            if (sender.BeforeLogin) {
                // Refused, reset, silent, 421 before the login: the server's trouble.
                ServerTrouble(sender, *gate);
                return true;
            }
            if (sender.Failure == F::Connection)
                gate->ConnectionFailed(sender.Generation);
            return false;
    }
}

void TFTP_Queue::ServerTrouble(const TFTransfer_Thread& sender, TFTP_ServerGate& gate) {
    const auto pause = gate.ConnectionFailed(sender.Generation);
    if (pause == TFTP_ServerGate::Clock::duration::zero() || !gate.StartsWaiting() || !owner_)
        return;
    owner_->ServerTroubled(gate.Name);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
    owner_->QueueNotice("Server " + ShownName(gate.Name) + " does not accept connections (" +
                        ShownName(Trim(sender.FailureCause)) + "); trying again in " +
                        std::to_string(seconds) + " s.");
    owner_->ServerWaiting(gate.Name, Trim(sender.FailureCause), seconds);
}

void TFTP_Queue::Halt(THalt why, const std::string& cause) {
    if (halt_ != THalt::None)
        return;
    halt_ = why;
    haltCause_ = cause;
    // The others' connections would meet the same answer.
    StopAll();
}

void TFTP_Queue::ResumeAfterNoSpace() {
    if (halt_ != THalt::NoSpace)
        return;
    halt_ = THalt::None;
    haltCause_.clear();
}

bool TFTP_Queue::PastDeadline(std::string& host) {
    if (TimeoutSec <= 0)
        return false;
    const auto limit = std::chrono::seconds(int64_t{TimeoutSec} * kDeadlineTimeouts);
    const auto now = TFTP_ServerGate::Clock::now();
    for (const std::shared_ptr<TFTP_Server>& server : servers_->All()) {
        if (server->Gate.FailingFor(limit, now)) {
            host = server->Gate.Name;
            return true;
        }
    }
    return false;
}

void TFTP_Queue::RestartDeadlines() {
    for (const std::shared_ptr<TFTP_Server>& server : servers_->All())
        server->Gate.RestartDeadline();
}

void TFTP_Queue::NoteOverlap(const std::string& host, const TFTransfer_Thread& sender) {
    const std::shared_ptr<TFTP_Server> server = Server(host);
    if (sender.FTP.StoreAheadShown())
        server->StoreAheadTaken();
    const std::string& notice = sender.FTP.OverlapNotice();
    if (!notice.empty() && server->GiveUpOverlap(notice) && owner_)
        owner_->QueueNotice(notice);
}

int TFTP_Queue::ParkedConnections() const {
    return pool_ ? pool_->ParkedCount() : 0;
}

void TFTP_Queue::CloseParkedConnections() {
    if (pool_)
        pool_->CloseAll();
}

int32_t TFTP_Queue::Count() const {
    return static_cast<int32_t>(Items.size());
}

TFTP_Order& TFTP_Queue::Orders(int32_t index) {
    if (!ValidIndex(index))
        throw std::out_of_range("order index out of range");
    return *Items[static_cast<size_t>(index)];
}

bool TFTP_Queue::ValidIndex(int32_t index) const {
    return index >= 0 && index < Count();
}

int32_t TFTP_Queue::AddOrder(std::unique_ptr<TFTP_Order>& order, bool rejectDuplicate) {
    if (!order)
        return -1;
    if (rejectDuplicate) {
        for (const auto& o : Items) {
            if (o->Host == order->Host && o->FileName == order->FileName &&
                o->LocalDir == order->LocalDir && o->RemoteDir == order->RemoteDir)
                return -1;
        }
    }
    order->Queue = this;
    order->MaxAttempts = MaxAttempts;
    // The folder's listing keeps what the run's files need of it, and no more.
    if ((SkipUnchanged || SafeUpload) && !order->IsDownload && order->Kind == osUpload) {
        Listings()->Expect(order->Host, order->RemoteDir, order->FileName);
        if (tempFiles_)
            tempFiles_->Expect(order->Host, order->RemoteDir, order->FileName);
    }
    Items.push_back(std::move(order));
    return Count() - 1;
}

void TFTP_Queue::Reserve(int32_t count) {
    if (count > 0)
        Items.reserve(static_cast<size_t>(count));
}

void TFTP_Queue::ClearOrders() {
    // An order freed while its worker runs stops that worker and lets go of it; the worker's
    // end notification then finds no order.
    while (!Items.empty()) {
        std::unique_ptr<TFTP_Order> last = std::move(Items.back());
        Items.pop_back();
    }
    RunCount = 0;
    confirming_ = 0;
    DoneCount = 0;
}

void TFTP_Queue::DeleteOrder(int32_t index) {
    if (!ValidIndex(index))
        return;
    std::unique_ptr<TFTP_Order> order = std::move(Items[static_cast<size_t>(index)]);
    Items.erase(Items.begin() + index);
    if (listings_ && !order->IsDownload && order->Kind == osUpload)
        listings_->Finished(order->Host, order->RemoteDir);
    // A worker that is let go will never report its end here: stop counting it now.
    if (order->WorkerRunning()) {
        --RunCount;
        if (order->Thread->SlotFreed) {
            order->Thread->SlotFreed = false;
            --confirming_;
        }
    }
}

bool TFTP_Queue::HasDueWaiting() const {
    return nextDue_ != 0 && SteadyNs() >= nextDue_;
}

bool TFTP_Queue::StartIfDue(TFTP_Order& order, bool restart, bool& blocked) {
    const auto due = [&](int64_t at) {
        blocked = true;
        if (at != 0 && (nextDue_ == 0 || at < nextDue_))
            nextDue_ = at;
        return false;
    };
    if (order.NotBefore != 0 || shortageUntil_ != 0) {
        const int64_t now = SteadyNs();
        if (now < order.NotBefore)
            return due(order.NotBefore);
        if (now < shortageUntil_)
            return due(shortageUntil_);
        order.NotBefore = 0;
    }
    const std::shared_ptr<TFTP_ServerGate> gate = Gate(order.Host);
    bool trial = false;
    const auto now = TFTP_ServerGate::Clock::now();
    if (!gate->MayStart(now, trial)) {
        // A trial that runs ends with a worker's end, which brings a pass anyway.
        TFTP_ServerGate::Clock::time_point until;
        gate->Paused(now, until);
        return due(
            until > now
                ? SteadyNs() +
                      std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count()
                : 0);
    }
    if (!(restart ? order.RestartOrder() : order.StartOrder()))
        return false;
    if (trial && order.Thread) {
        gate->TrialStarted();
        order.Thread->TrialOf = gate;
    }
    return true;
}

bool TFTP_Queue::DispatchOrders() {
    bool blocked = false;
    bool held = false;
    std::set<std::string> listing;
    if (SkipUnchanged || SafeUpload)
        Listings();
    nextDue_ = 0;
    PassNotices();
    if (halt_ != THalt::None)
        return RunCount > 0;
    RaiseThreadLimit();
    for (int32_t i = Count() - 1; i >= 0 && SlotFree(); --i) {
        if (i >= Count()) {  // a nested handler removed orders meanwhile
            i = Count();
            continue;
        }
        TFTP_Order& order = *Items[static_cast<size_t>(i)];
        if (order.State == osUpload && SkipIfUnchanged(order))
            continue;
        if (order.State == osUpload && WaitsForListing(order, listing)) {
            order.HeldForListing = true;
            held = true;
            continue;
        }
        if (order.State == osUpload || order.State == osDownload) {
            if (StartIfDue(order, false, blocked))
                ++RunCount;
        } else {
            CollectAt(i, blocked);
        }
    }
    // Slots left over: the held files start too, and their workers wait for the listing.
    for (int32_t i = Count() - 1; held && i >= 0; --i) {
        if (i >= Count()) {
            i = Count();
            continue;
        }
        TFTP_Order& order = *Items[static_cast<size_t>(i)];
        if (!order.HeldForListing)
            continue;
        order.HeldForListing = false;
        if (SlotFree() && order.State == osUpload && StartIfDue(order, false, blocked))
            ++RunCount;
    }
    // A file that waits for its server or for a local port keeps the run going.
    return RunCount > 0 || blocked;
}

void TFTP_Queue::CollectOrder(int32_t index) {
    bool blocked = false;
    CollectAt(index, blocked);
}

void TFTP_Queue::CollectAt(int32_t index, bool& blocked) {
    if (!ValidIndex(index))
        return;
    TFTP_Order* order = Items[static_cast<size_t>(index)].get();
    // Until its worker's end has been handled, an order is neither removed nor restarted.
    if (order->WorkerRunning())
        return;
    if (order->State == osDone) {
        DeleteOrder(index);
        --DoneCount;
    } else if (order->State == osFailed) {
        if (order->Attempts >= order->MaxAttempts) {
            if (owner_)
                owner_->OrderGaveUp(*order);
            // The owner may have let events run: find the order again before freeing it.
            for (int32_t i = 0; i < Count(); ++i) {
                if (Items[static_cast<size_t>(i)].get() == order) {
                    DeleteOrder(i);
                    break;
                }
            }
        } else if (StartIfDue(*order, true, blocked)) {
            ++RunCount;
        }
    }
}

bool TFTP_Queue::StopAll() {
    bool result = true;
    for (int32_t i = 0; i < Count(); ++i) {
        TFTP_Order& order = *Items[static_cast<size_t>(i)];
        if ((order.State == osUploading || order.State == osDownloading) && order.Thread) {
            const bool stopped = order.StopOrder();  // every order is asked, whatever came before
            result = result && stopped;
        }
    }
    // After the stop requests: a worker parks only while it is not stopped.
    CloseParkedConnections();
    return result;
}
