#pragma once
// What a client knows about sending commands ahead of their turn: what its server has shown it
// takes, what it refused, and the early passive request still in flight on the connection.
#include <cstdint>
#include <string>

namespace platform {

struct FtpOverlap {
    // Shown by the server (FtpClient's public StorAheadTaken and CommandsAheadTaken).
    bool StorAheadTaken = false;
    bool CommandsAheadTaken = false;
    // Per control connection.
    bool Off = false;           // the server refused one: plain sequence from now on
    bool PasvOnly = false;      // EPSV is not understood: ask with PASV directly
    bool EarlyPending = false;  // the next transfer's EPSV/PASV is out, its reply unread
    bool EarlyAhead = false;    // ... sent before the final reply had come
    bool PrelimOwed = false;    // STOR went out ahead of the data connection, no 1xx read yet
    uint16_t NextPort = 0;      // a passive port asked for ahead of its transfer; 0: none
    int64_t NextPortAt = 0;     // steady-clock ns when it was announced
    std::string Notice;         // why overlapping was given up; empty while it was not

    // The plain sequence from now on; the first reason given is the one kept.
    void GiveUp(const std::string& why);
    // Takes over the state of other's control connection, which goes with it.
    void TakeOver(FtpOverlap& other);
};

}  // namespace platform
