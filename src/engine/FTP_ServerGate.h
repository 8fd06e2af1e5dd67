#pragma once
// What one run knows about one server: how many of our connections it holds, and whether new
// connections to it must wait because it failed at the connection level (refused, reset, went
// silent). The pause belongs to the server, not to a file: while it lasts no new connection
// to that server starts, so files do not spend their attempts against a server that is down.
// Counters are touched by workers; the pause only by the main thread, but a worker's greeting
// ends it, so everything is behind one lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class TFTP_ServerGate {
public:
    using Clock = std::chrono::steady_clock;

    // The server's host as the run's settings name it, for the log; set when it is made.
    std::string Name;

    // Longest pause between attempts after connection-level failures.
    static constexpr std::chrono::seconds kMaxPause{30};

    // Any thread. A worker is about to open a new connection; returns the generation to hand
    // to ConnectionFailed should that connection fail.
    uint64_t ConnectStarting();
    // Any thread. The server greeted a new connection of ours: it serves again, and the pause
    // ends for every file.
    void Greeted();
    // Any thread. A connection that started with ConnectStarting failed before its greeting.
    void ConnectGaveUp();
    // Any thread. A greeted (or parked and taken) connection is now held by a worker, or was
    // closed or handed to the parked connections.
    void Holding();
    void Released();
    // Connections of ours being opened, and greeted ones that workers hold.
    int Connecting() const;
    int Held() const;
    // A connection of ours was closed within window before now: the server may not have
    // noticed yet, and still count it.
    bool ReleasedWithin(Clock::duration window, Clock::time_point now = Clock::now()) const;
    // The most connections of ours the server held at once within window before now.
    int PeakHeld(Clock::duration window, Clock::time_point now = Clock::now()) const;

    // Any thread. The server accepted the login of a new connection of ours, or a transfer
    // went through: the run's deadline for this server starts afresh.
    void Served();
    // True once any connection of this run has logged in to the server.
    bool EverLoggedIn() const;

    // Main thread. A connection of generation gen failed at the connection level. The first
    // such failure of a generation starts a pause (1 s, then twice the last, at most 30 s)
    // and returns it; failures of connections that started before it only wait for it to end
    // and return zero.
    Clock::duration ConnectionFailed(uint64_t gen, Clock::time_point now = Clock::now());
    // Main thread. True when connections to the server have failed for at least limit, with
    // no login or transfer in between, and none of ours is open.
    bool FailingFor(Clock::duration limit, Clock::time_point now = Clock::now()) const;
    // Main thread. The user chose to go on: the failures so far no longer count.
    void RestartDeadline(Clock::time_point now = Clock::now());
    // Main thread. True once per stretch of failures: the run says it waits for the server.
    bool StartsWaiting();
    // Main thread. True once after such a stretch has ended with a login.
    bool TakeBack();
    // Main thread. May a new worker for this server start now? After a pause, one worker at a
    // time tries the server until a connection succeeds; a start through here that returns
    // true with trial set is that one, and TrialEnded must follow its end.
    bool MayStart(Clock::time_point now, bool& trial) const;
    void TrialStarted();
    void TrialEnded();
    // Main thread. True while new connections wait; until is when the pause ends.
    bool Paused(Clock::time_point now, Clock::time_point& until) const;

private:
    mutable std::mutex mutex_;
    int connecting_ = 0;
    int held_ = 0;
    int level_ = 0;  // consecutive failed generations; 0: the server serves
    uint64_t generation_ = 0;
    Clock::time_point pauseUntil_{};
    bool trialRunning_ = false;
    Clock::time_point lastRelease_{};
    // When the server last held 1, 2 ... of our connections at once.
    std::array<Clock::time_point, 64> reached_{};
    bool everLoggedIn_ = false;
    Clock::time_point failingSince_{};  // the first failure since the last login; {}: none
    bool waitingSaid_ = false;
    bool backDue_ = false;
};
