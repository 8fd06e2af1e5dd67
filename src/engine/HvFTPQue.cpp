#include "HvFTPQue.h"

#include <stdexcept>

#include "FTP_ConnPool.h"
#include "FTP_Thread.h"
#include "Slabs.h"

// What an order and its current worker share. Order and Worker are touched only in the main
// thread; ErrorText is written by the worker until its end notification. The block outlives a
// freed order, so a late end notification finds Order empty and does nothing.
struct TFTP_Order::WorkerLink {
    TFTP_Order* Order = nullptr;
    TFTransfer_Thread* Worker = nullptr;  // set until the end notification has been handled
    std::string ErrorText;
};

namespace {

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

bool TFTP_Order::StartOrder() {
    IsDownload = State == osDownload;
    if (State != osUpload && State != osDownload)
        return false;
    // Never a second worker, and workers hand their end to the queue's main thread.
    if (WorkerRunning() || !Queue)
        return false;

    auto link = std::make_shared<WorkerLink>();
    link->Order = this;
    auto worker = std::make_unique<TFTransfer_Thread>(FileName, LocalDir, Host, RemoteDir, UserName,
                                                      Password, link->ErrorText, IsDownload, false);
    worker->FTP.Passive = Queue->Passive;
    worker->FTP.TimeoutSec = Queue->TimeoutSec;
    worker->FTP.Security = Queue->Security;
    worker->FTP.CertFingerprint = Queue->CertFingerprint;
    worker->FTP.AcceptedFingerprint = Queue->AcceptedFingerprint;
    if (Queue->ReuseConnections)
        worker->Pool = Queue->ConnectionPool();
    worker->OnTerminate = [link](TFTransfer_Thread& sender) {
        if (link->Order)
            link->Order->ThreadTerminated(sender);
        link->Worker = nullptr;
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
    SetState(sender.Connected && sender.Transferred && !sender.Stopped ? osDone : osFailed);
    if (Queue && Queue->Owner())
        Queue->Owner()->OrderDone(*this);
    // OrderDone may let window events run, which may have freed this order (and its queue).
    if (!link || link->Order != this)
        return;
    if (Queue) {
        if (State == osDone)
            ++Queue->DoneCount;
        --Queue->RunCount;
    }
    link->Worker = nullptr;
}

TFTP_Queue::TFTP_Queue(IOrderOwner* owner, platform::MainThread& mainThread)
    : owner_(owner), mainThread_(mainThread) {}

TFTP_Queue::~TFTP_Queue() {
    ClearOrders();
    CloseParkedConnections();
}

std::shared_ptr<TFTP_ConnectionPool> TFTP_Queue::ConnectionPool() {
    if (!pool_)
        pool_ = std::make_shared<TFTP_ConnectionPool>();
    pool_->SetCapacity(MaxThreads);
    return pool_;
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
    DoneCount = 0;
}

void TFTP_Queue::DeleteOrder(int32_t index) {
    if (!ValidIndex(index))
        return;
    std::unique_ptr<TFTP_Order> order = std::move(Items[static_cast<size_t>(index)]);
    Items.erase(Items.begin() + index);
    // A worker that is let go will never report its end here: stop counting it now.
    if (order->WorkerRunning())
        --RunCount;
}

bool TFTP_Queue::DispatchOrders() {
    for (int32_t i = Count() - 1; i >= 0 && RunCount < MaxThreads; --i) {
        if (i >= Count()) {  // a nested handler removed orders meanwhile
            i = Count();
            continue;
        }
        TFTP_Order& order = *Items[static_cast<size_t>(i)];
        if (order.State == osUpload || order.State == osDownload) {
            if (order.StartOrder())
                ++RunCount;
        } else {
            CollectOrder(i);
        }
    }
    return RunCount > 0;
}

void TFTP_Queue::CollectOrder(int32_t index) {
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
        if (order->MaxAttempts < order->Attempts) {
            if (owner_)
                owner_->OrderGaveUp(*order);
            // The owner may have let events run: find the order again before freeing it.
            for (int32_t i = 0; i < Count(); ++i) {
                if (Items[static_cast<size_t>(i)].get() == order) {
                    DeleteOrder(i);
                    break;
                }
            }
        } else if (order->RestartOrder()) {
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
