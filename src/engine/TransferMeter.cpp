/*
 * Turns the progress reports of a run into totals, a recent transfer rate and a time left. The
 * reports change counters and a short history of sent bytes; Read only derives figures from these,
 * and MeterText puts such figures into one line. Two byte counts are kept apart: bytesDone_ falls
 * back when an attempt fails, while wire_ only grows during a run, so the rate never sees a step
 * backwards. Start comes first, since it resets everything and sets the first sample.
 */
#include "engine/TransferMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/HvCommon.h"

void TTransferMeter::Start(int64_t files, int64_t bytes, TimePoint now) {
    *this = TTransferMeter();
    filesTotal_ = files;
    bytesTotal_ = bytes;
    rateFrom_ = now;
    samples_.emplace_back(now, 0);
}

void TTransferMeter::Moved(int64_t bytes, TimePoint now) {
    wire_ += bytes;
    bytesDone_ += bytes;
    samples_.emplace_back(now, wire_);
    // Keep one sample at or before the window's start and everything after it.
    while (samples_.size() > 2 && samples_[1].first <= now - kRateWindow)
        samples_.pop_front();
}

// Reports are totals per attempt, so only the growth counts: 100 and then 250 move 100 and then
// 150 bytes. A repeated or smaller figure changes nothing.
void TTransferMeter::Sent(FileKey file, int64_t sentSoFar, TimePoint now) {
    Attempt& a = attempts_[file];
    if (sentSoFar > a.Sent) {
        const int64_t delta = sentSoFar - a.Sent;
        a.Sent = sentSoFar;
        Moved(delta, now);
    }
}

void TTransferMeter::Resumed(FileKey file, int64_t offset) {
    if (offset <= 0)
        return;
    // Told again while the attempt runs: the offset is the same, not more.
    Attempt& attempt = attempts_[file];
    // An offset of 1000 followed by 1500 adds 1000 and then 500. wire_ is left alone, because
    // these bytes were not sent by this attempt.
    bytesDone_ += offset - attempt.Offset;
    attempt.Offset = offset;
}

// wire_ and its samples stay as they are, because the traffic did happen. Erasing the entry lets a
// retry under the same key count from zero.
void TTransferMeter::AttemptFailed(FileKey file) {
    const auto it = attempts_.find(file);
    if (it == attempts_.end())
        return;
    bytesDone_ -= it->second.Sent + it->second.Offset;
    attempts_.erase(it);
}

// Sent runs first so that bytes not reported before still count. Erasing the entry leaves them in
// bytesDone_, and a new file may then use the same key.
void TTransferMeter::FileDone(FileKey file, int64_t sentSoFar, TimePoint now) {
    Sent(file, sentSoFar, now);
    attempts_.erase(file);
    ++filesDone_;
}

void TTransferMeter::FileSkipped(int64_t size) {
    ++filesDone_;
    bytesDone_ += std::max<int64_t>(0, size);
}

void TTransferMeter::FileGaveUp(FileKey file, int64_t size) {
    // The partial bytes must leave bytesDone_ before the whole size is dropped, or Read would
    // subtract them twice from what is left.
    AttemptFailed(file);
    ++filesDone_;
    bytesDropped_ += std::max<int64_t>(0, size);
}

void TTransferMeter::SetPaused(bool paused, TimePoint now) {
    // A repeated call must not restart the measuring.
    if (paused == paused_)
        return;
    paused_ = paused;
    if (!paused) {
        // What moved while new files waited says little about the run going on again.
        rateFrom_ = now;
        samples_.clear();
        samples_.emplace_back(now, wire_);
    }
}

TTransferMeter::Figures TTransferMeter::Read(TimePoint now) const {
    Figures f;
    f.FilesDone = filesDone_;
    f.FilesTotal = filesTotal_;
    f.BytesDone = std::max<int64_t>(0, bytesDone_);
    f.BytesTotal = bytesTotal_;
    f.Paused = paused_;
    // Nothing left to send takes no time, measured or not.
    const int64_t left = std::max<int64_t>(0, bytesTotal_ - bytesDropped_ - f.BytesDone);
    if (left == 0)
        f.SecondsLeft = 0;
    const auto measured = now - rateFrom_;
    if (measured < kRateWarmUp || samples_.empty())
        return f;
    // Three seconds after the start the rate covers those three seconds, not the full window.
    const TimePoint from =
        std::max(rateFrom_, now - std::chrono::duration_cast<Clock::duration>(kRateWindow));
    // Bytes moved up to from, on the line between the samples either side of it: the newest
    // sample before it alone would count the bytes of a whole reporting gap in, so the rate
    // would depend on how often the meter is told.
    double base = static_cast<double>(samples_.front().second);
    for (size_t i = 0; i < samples_.size(); ++i) {
        const auto& [t, w] = samples_[i];
        if (t > from) {
            if (i > 0) {
                const auto& [t0, w0] = samples_[i - 1];
                const double part = std::chrono::duration<double>(from - t0).count() /
                                    std::chrono::duration<double>(t - t0).count();
                // With 0 bytes at 2 s, 1000 bytes at 6 s and from at 3 s, part is 0.25 and base
                // 250.
                base = static_cast<double>(w0) + part * static_cast<double>(w - w0);
            }
            break;
        }
        // When no sample is later than from, base ends up equal to wire_ and the rate is 0.
        base = static_cast<double>(w);
    }
    const double secs = std::chrono::duration<double>(now - from).count();
    f.Rate = secs > 0 ? (static_cast<double>(wire_) - base) / secs : 0;
    if (left > 0 && !paused_ && f.Rate > 0)
        f.SecondsLeft = static_cast<int64_t>(std::ceil(static_cast<double>(left) / f.Rate));
    return f;
}

std::string ByteUnits(int64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    // Stopping at the fourth step keeps u inside units; 1536 bytes become 1.5 with u at 1.
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

namespace {
// 3725 seconds give "1:02:05", 42 seconds give "0:42".
std::string Clock(int64_t secs) {
    char buf[32];
    if (secs >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02d:%02d", static_cast<long long>(secs / 3600),
                      static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    else
        std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(secs / 60),
                      static_cast<int>(secs % 60));
    return buf;
}
}  // namespace

std::string MeterText(const TTransferMeter::Figures& f, const std::string& separator) {
    std::string text = std::to_string(f.FilesDone) + " of " + std::to_string(f.FilesTotal) +
                       " files, " + GroupDigits(std::to_string(f.BytesDone), separator) + " of " +
                       GroupDigits(std::to_string(f.BytesTotal), separator) + " bytes, ";
    if (f.Rate < 0) {
        text += "measuring the rate";
        return text;
    }
    text += ByteUnits(static_cast<int64_t>(f.Rate)) + "/s, ";
    if (f.Paused)
        text += "paused";
    else if (f.SecondsLeft < 0)
        text += "time left unknown";
    else
        text += Clock(f.SecondsLeft) + " left";
    return text;
}
