#include "engine/FTP_ConnPool.h"

#include <vector>

#include "common/HvCommon.h"

TFTP_ConnectionPool::TFTP_ConnectionPool(std::chrono::milliseconds idleLimit)
    : idleLimit_(idleLimit) {}

TFTP_ConnectionPool::~TFTP_ConnectionPool() {
    {
        // Set under the mutex so the reaper cannot test quit_, miss the notification and then
        // sleep on, which would hang the join.
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
    if (reaper_.joinable())
        reaper_.join();
    CloseAll();
}

std::string TFTP_ConnectionPool::Key(const session::Session& client) {
    std::string host;
    const uint16_t defaultPort = client.DefaultPort();
    uint16_t port = defaultPort;
    if (!SplitHostPort(Trim(client.Host), host, port, defaultPort))
        host = client.Host;
    // A plain connection never stands in for a protected one, nor one trusted by another
    // fingerprint.
    std::string key = std::to_string(static_cast<int>(client.Security));
    key += '\0';
    key += client.CertFingerprint;
    key += '\0';
    key += client.AcceptedFingerprint;
    key += '\0';
    key += host;
    key += '\0';
    key += std::to_string(port);
    key += '\0';
    key += client.UserName;
    key += '\0';
    key += client.Password;
    return key;
}

void TFTP_ConnectionPool::SetCapacity(int capacity) {
    // Declared before the lock because locals are destroyed in reverse order: the mutex is
    // released first, then the connections close.
    std::vector<Entry> excess;  // closed outside the lock
    std::lock_guard lock(mutex_);
    // A negative capacity counts as 0, at which Park refuses every connection.
    capacity_ = capacity < 0 ? 0 : capacity;
    while (static_cast<int>(parked_.size()) > capacity_) {
        excess.push_back(std::move(parked_.front()));
        parked_.pop_front();
    }
}

std::optional<TFTP_ConnectionPool::Parked> TFTP_ConnectionPool::Take(const std::string& key,
                                                                     const std::string& folder) {
    std::vector<Entry> stale;  // closed outside the lock
    std::optional<Parked> found;
    {
        std::lock_guard lock(mutex_);
        // The server may have closed a parked connection or said goodbye on it meanwhile.
        // Those go first: erasing from the middle of the list moves the others.
        for (auto it = parked_.begin(); it != parked_.end();) {
            if (it->Key == key && !it->Conn.Client->ReusableNow()) {
                stale.push_back(std::move(*it));
                it = parked_.erase(it);
            } else {
                ++it;
            }
        }
        auto pick = parked_.end();
        for (auto it = parked_.begin(); it != parked_.end(); ++it) {
            if (it->Key != key)
                continue;
            // The oldest match is the fallback; the search goes on for one already in folder.
            if (pick == parked_.end())
                pick = it;
            if (it->Conn.CurrentDir == folder) {
                pick = it;
                break;
            }
        }
        if (pick != parked_.end()) {
            found = std::move(pick->Conn);
            parked_.erase(pick);
        }
        // No entry of this key is left here, so the front one belongs to another key. It makes
        // room for the connection the caller will open.
        if (!found && !parked_.empty()) {
            stale.push_back(std::move(parked_.front()));
            parked_.pop_front();
        }
    }
    return found;
}

void TFTP_ConnectionPool::ReadCarrying(const session::StoreConfirmation& confirmation) {
    std::vector<Entry> broken;  // closed outside the lock
    std::lock_guard lock(mutex_);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
        if (!it->Conn.Client->Carries(confirmation))
            continue;
        if (!it->Conn.Client->ReusableNow()) {
            broken.push_back(std::move(*it));
            parked_.erase(it);
        }
        return;
    }
}

bool TFTP_ConnectionPool::Park(const std::string& key, session::Session& from,
                               const std::string& loginDir, const std::string& currentDir,
                               const std::atomic<bool>& stopped) {
    if (loginDir.empty() || !from.ReusableNow())
        return false;
    auto client = from.NewLike();
    std::lock_guard lock(mutex_);
    // Checked under the lock: a stop that closes the parked connections cannot miss this one.
    if (quit_ || stopped.load() || static_cast<int>(parked_.size()) >= capacity_)
        return false;
    client->AdoptConnection(from);
    parked_.push_back(Entry{key, Parked{std::move(client), loginDir, currentDir}, Clock::now()});
    if (!reaper_.joinable())
        reaper_ = std::thread(&TFTP_ConnectionPool::Reap, this);
    cv_.notify_all();
    return true;
}

void TFTP_ConnectionPool::CloseAll() {
    std::deque<Entry> closing;
    {
        std::lock_guard lock(mutex_);
        // The swap is short; the entries are destroyed at the end of the function, after the inner
        // block has released the mutex.
        closing.swap(parked_);
    }
    // The clients close their sockets as they go.
}

int TFTP_ConnectionPool::ParkedCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(parked_.size());
}

void TFTP_ConnectionPool::Reap() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (parked_.empty()) {
            cv_.wait(lock);
            continue;
        }
        // The front entry is the oldest and so the first to fall due. With a 30 s limit and
        // entries parked at 0 s and 10 s, the thread acts at 30 s and again at 40 s.
        const auto due = parked_.front().Since + idleLimit_;
        if (Clock::now() < due) {
            cv_.wait_until(lock, due);
            continue;
        }
        std::vector<Entry> expired;
        const auto now = Clock::now();
        while (!parked_.empty() && parked_.front().Since + idleLimit_ <= now) {
            expired.push_back(std::move(parked_.front()));
            parked_.pop_front();
        }
        // Other threads may change the pool during the closing, so the loop then starts again from
        // quit_ and the current front.
        lock.unlock();
        expired.clear();
        lock.lock();
    }
}

bool TFTP_ConnectionPool::FolderKnown(const std::string& key, const std::string& path) const {
    std::lock_guard lock(mutex_);
    return folders_.count(key + '\0' + path) != 0;
}

// Nothing here removes a folder, so it stays known after CloseAll or when its connection has gone.
void TFTP_ConnectionPool::NoteFolder(const std::string& key, const std::string& path) {
    std::lock_guard lock(mutex_);
    folders_.insert(key + '\0' + path);
}
