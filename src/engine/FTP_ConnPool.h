#pragma once
// Logged-in control connections that workers of one run leave for the next worker to the same
// server and account, so a file can skip the connect and the login. Shared by the queue and its
// workers; every operation is safe from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "session/Session.h"

class TFTP_ConnectionPool {
public:
    using Clock = std::chrono::steady_clock;

    explicit TFTP_ConnectionPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
    ~TFTP_ConnectionPool();  // closes every parked connection
    TFTP_ConnectionPool(const TFTP_ConnectionPool&) = delete;
    TFTP_ConnectionPool& operator=(const TFTP_ConnectionPool&) = delete;

    struct Parked {
        std::unique_ptr<session::Session> Client;
        std::string LoginDir;  // where the server put the user after login
        // The server folder of the last file, as its order named it: the connection is there.
        std::string CurrentDir;
    };

    // Security, trusted fingerprints, host with its port spelled out, user and password: the
    // connections of one key are interchangeable.
    static std::string Key(const session::Session& client);

    // The most parked connections; with the workers that hold one, a run never has more open
    // connections than its thread limit. The oldest parked connections above it are closed.
    void SetCapacity(int capacity);

    // A parked connection for key, or none; one already in folder is preferred. When none
    // fits, the oldest parked connection of another key is closed, so the caller's new
    // connection keeps within the capacity.
    std::optional<Parked> Take(const std::string& key, const std::string& folder = {});

    // Reads, without waiting, what the server has sent on the parked connection that carries
    // confirmation (a store still waiting for the server's answer), which settles it once the
    // answer is there; a connection found broken is closed, which fails it. Nothing when no
    // parked connection carries it: the worker that took it reads it.
    void ReadCarrying(const session::StoreConfirmation& confirmation);

    // Moves from's connection into the pool unless stopped is set, the pool is full, or the
    // connection is not in a clean, idle state. False when nothing was taken: from keeps its
    // connection and the caller closes it.
    bool Park(const std::string& key, session::Session& from, const std::string& loginDir,
              const std::string& currentDir, const std::atomic<bool>& stopped);

    // Closes every parked connection (end of a run, Stop).
    void CloseAll();
    int ParkedCount() const;

    // Server folders, by key and absolute path, that a connection of the run has been in.
    bool FolderKnown(const std::string& key, const std::string& path) const;
    void NoteFolder(const std::string& key, const std::string& path);

private:
    struct Entry {
        std::string Key;
        Parked Conn;
        Clock::time_point Since;
    };
    void Reap();

    const std::chrono::milliseconds idleLimit_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Entry> parked_;       // oldest first
    std::set<std::string> folders_;  // key '\0' path
    int capacity_ = 1;
    bool quit_ = false;
    std::thread reaper_;  // started with the first parked connection
};
