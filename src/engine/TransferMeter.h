#pragma once
// Files and bytes done of a run, the rate over the last seconds and the time left: the figures
// of the window's status line and of the headless progress line, worked out in one place.
// Main thread only; the caller passes the time in, so every figure can be tested.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

class TTransferMeter {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    // Any value that tells the run's files apart while they are being sent (an order's address).
    using FileKey = const void*;

    // The rate is measured over this much of the recent past.
    static constexpr std::chrono::seconds kRateWindow{5};
    // Less than this of measuring after the start or a Continue gives no rate yet.
    static constexpr std::chrono::seconds kRateWarmUp{1};

    struct Figures {
        int64_t FilesDone = 0;
        int64_t FilesTotal = 0;
        int64_t BytesDone = 0;
        int64_t BytesTotal = 0;
        double Rate = -1;          // bytes per second; below 0: not known yet
        int64_t SecondsLeft = -1;  // below 0: not known (no rate, nothing moves, paused)
        bool Paused = false;
    };

    // A run of files files holding bytes bytes (the count's figures) begins.
    void Start(int64_t files, int64_t bytes, TimePoint now);
    // The server has taken sentSoFar bytes of the running attempt of file in all (it only
    // grows).
    void Sent(FileKey file, int64_t sentSoFar, TimePoint now);
    // The running attempt of file goes on behind offset bytes the server holds already: they
    // count as done, but not for the rate. Told again, the offset replaces the one before.
    void Resumed(FileKey file, int64_t offset);
    // The running attempt of file failed: what it added is taken off again.
    void AttemptFailed(FileKey file);
    // The file arrived whole after its attempt sent sentSoFar bytes: a file done.
    void FileDone(FileKey file, int64_t sentSoFar, TimePoint now);
    // A file the server holds unchanged already: a file done, its size done, nothing sent.
    void FileSkipped(int64_t size);
    // A file given up: a file done, and its size no longer waits to be sent.
    void FileGaveUp(FileKey file, int64_t size);
    // Paused, no new file starts: no time left can be told. After Continue the rate is
    // measured afresh.
    void SetPaused(bool paused, TimePoint now);

    Figures Read(TimePoint now) const;

private:
    struct Attempt {
        int64_t Sent = 0;
        int64_t Offset = 0;
    };
    void Moved(int64_t bytes, TimePoint now);

    int64_t filesTotal_ = 0;
    int64_t bytesTotal_ = 0;
    int64_t filesDone_ = 0;
    int64_t bytesDone_ = 0;
    int64_t bytesDropped_ = 0;  // of files given up
    int64_t wire_ = 0;          // bytes sent in all, failed attempts too: the rate's measure
    bool paused_ = false;
    TimePoint rateFrom_{};
    // (time, wire_) after each movement, the oldest at or before the window's start.
    std::deque<std::pair<TimePoint, int64_t>> samples_;
    std::unordered_map<FileKey, Attempt> attempts_;
};

// "3 of 10 files, 1 234 of 5 678 bytes, 1.2 MiB/s, 0:42 left": the digits of the byte counts
// grouped with separator, as the window shows sizes.
std::string MeterText(const TTransferMeter::Figures& f, const std::string& separator);
// "512 B", "1.5 KiB", "3.0 GiB".
std::string ByteUnits(int64_t bytes);
