// The figures of the status line: files and bytes done, the rate over the last seconds and the
// time left, for a run told what happens to its files at which moment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/TransferMeter.h"

namespace {

using std::chrono::milliseconds;

enum class Ev { Sent, Resumed, Failed, Done, Skipped, GaveUp, Pause, Continue };

struct Step {
    int ms;  // since the start
    Ev what;
    int file;   // 1, 2, 3...
    int64_t n;  // bytes sent so far, offset, size
};

struct MeterCase {
    const char* name;
    int64_t files, bytes;
    std::vector<Step> steps;
    int readMs;
    int64_t filesDone, bytesDone;
    double rate;  // bytes per second; -1: not known yet
    int64_t secondsLeft;
    bool paused;
    const char* text;  // the line with a blank as separator; empty: not checked
};

void PrintTo(const MeterCase& c, std::ostream* os) {
    *os << c.name;
}

class MeterTable : public testing::TestWithParam<MeterCase> {};

TEST_P(MeterTable, Figures) {
    const MeterCase& c = GetParam();
    const auto t0 = TTransferMeter::Clock::time_point{} + std::chrono::hours(1);
    static int keys[8];
    TTransferMeter m;
    m.Start(c.files, c.bytes, t0);
    for (const Step& s : c.steps) {
        const auto at = t0 + milliseconds(s.ms);
        const void* key = &keys[s.file];
        switch (s.what) {
            case Ev::Sent:
                m.Sent(key, s.n, at);
                break;
            case Ev::Resumed:
                m.Resumed(key, s.n);
                break;
            case Ev::Failed:
                m.AttemptFailed(key);
                break;
            case Ev::Done:
                m.FileDone(key, s.n, at);
                break;
            case Ev::Skipped:
                m.FileSkipped(s.n);
                break;
            case Ev::GaveUp:
                m.FileGaveUp(key, s.n);
                break;
            case Ev::Pause:
                m.SetPaused(true, at);
                break;
            case Ev::Continue:
                m.SetPaused(false, at);
                break;
        }
    }
    const auto f = m.Read(t0 + milliseconds(c.readMs));
    EXPECT_EQ(f.FilesDone, c.filesDone);
    EXPECT_EQ(f.FilesTotal, c.files);
    EXPECT_EQ(f.BytesDone, c.bytesDone);
    EXPECT_EQ(f.BytesTotal, c.bytes);
    if (c.rate < 0) {
        EXPECT_LT(f.Rate, 0);
    } else {
        EXPECT_NEAR(f.Rate, c.rate, c.rate * 0.001 + 0.001);
    }
    EXPECT_EQ(f.SecondsLeft, c.secondsLeft);
    EXPECT_EQ(f.Paused, c.paused);
    if (*c.text) {
        EXPECT_EQ(MeterText(f, " "), c.text);
    }
}

constexpr int64_t MB = 1'000'000;

// A file that sends 1 MB every second from second 1 to second n.
std::vector<Step> Steady(int file, int seconds, int fromMs = 0) {
    std::vector<Step> s;
    for (int i = 1; i <= seconds; ++i)
        s.push_back({fromMs + i * 1000, Ev::Sent, file, i * MB});
    return s;
}

std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Run, MeterTable,
    testing::Values(
        MeterCase{"start",
                  10,
                  10 * MB,
                  {},
                  500,
                  0,
                  0,
                  -1,
                  -1,
                  false,
                  "0 of 10 files, 0 of 10 000 000 bytes, measuring the rate"},
        MeterCase{"steady", 10, 10 * MB, Steady(1, 4), 4000, 0, 4 * MB, 1e6, 6, false,
                  "0 of 10 files, 4 000 000 of 10 000 000 bytes, 976.6 KiB/s, 0:06 left"},
        // The rate covers the last five seconds only.
        MeterCase{"rate over the last seconds", 2, 100 * MB,
                  Join(Steady(1, 10), {{12000, Ev::Sent, 1, 20 * MB}}), 12000, 0, 20 * MB,
                  // second 7 to 12: from 7 MB to 20 MB
                  13e6 / 5, 31, false, ""},
        // Told only every other second, the bytes before the window's start are not counted
        // in: its start lies between two reports.
        MeterCase{"told seldom",
                  1,
                  20 * MB,
                  {{2000, Ev::Sent, 1, 2 * MB},
                   {4000, Ev::Sent, 1, 4 * MB},
                   {6000, Ev::Sent, 1, 6 * MB},
                   {8000, Ev::Sent, 1, 8 * MB}},
                  8000,
                  0,
                  8 * MB,
                  1e6,
                  12,
                  false,
                  ""},
        // Nothing moves for longer than the window: rate 0, no time left to tell.
        MeterCase{"stall", 3, 10 * MB, Steady(1, 3), 10000, 0, 3 * MB, 0, -1, false,
                  "0 of 3 files, 3 000 000 of 10 000 000 bytes, 0 B/s, time left unknown"},
        // One big file among small ones: the bytes move while the file count stands still.
        MeterCase{"a big file alone", 3, 200 * MB + 2000,
                  Join({{100, Ev::Done, 2, 1000}, {200, Ev::Done, 3, 1000}}, Steady(1, 3)), 3000, 2,
                  3 * MB + 2000, (3 * MB + 2000) / 3.0, 197, false, ""},
        MeterCase{"paused", 10, 10 * MB, Join(Steady(1, 3), {{3500, Ev::Pause, 0, 0}}), 4000, 0,
                  3 * MB, 3 * MB / 4.0, -1, true,
                  "0 of 10 files, 3 000 000 of 10 000 000 bytes, 732.4 KiB/s, paused"},
        // After Continue the rate starts afresh, not diluted by the pause.
        MeterCase{"continued", 10, 10 * MB,
                  Join({{500, Ev::Pause, 0, 0}, {20000, Ev::Continue, 0, 0}}, Steady(1, 2, 20000)),
                  22000, 0, 2 * MB, 1e6, 8, false, ""},
        MeterCase{"just continued", 10, 10 * MB,
                  Join(Steady(1, 2), {{3000, Ev::Pause, 0, 0}, {4000, Ev::Continue, 0, 0}}), 4500,
                  0, 2 * MB, -1, -1, false, ""},
        // A failed attempt's bytes are taken off; the next attempt counts from nothing.
        MeterCase{"failed attempt taken off",
                  2,
                  4000,
                  {{1000, Ev::Sent, 1, 1500}, {1500, Ev::Failed, 1, 0}, {2000, Ev::Sent, 1, 500}},
                  2000,
                  0,
                  500,
                  1000,
                  4,
                  false,
                  ""},
        // A resumed file's offset is done, but was not sent now: not in the rate.
        MeterCase{"resumed at an offset",
                  1,
                  10000,
                  {{0, Ev::Resumed, 1, 6000}, {2000, Ev::Sent, 1, 2000}},
                  2000,
                  0,
                  8000,
                  1000,
                  2,
                  false,
                  ""},
        // The window tells the offset on every refresh while the attempt runs.
        MeterCase{"resumed offset told again",
                  1,
                  10000,
                  {{0, Ev::Resumed, 1, 6000},
                   {1000, Ev::Resumed, 1, 6000},
                   {2000, Ev::Sent, 1, 2000},
                   {2000, Ev::Resumed, 1, 6000}},
                  2000,
                  0,
                  8000,
                  1000,
                  2,
                  false,
                  ""},
        MeterCase{"resumed attempt fails",
                  1,
                  10000,
                  {{0, Ev::Resumed, 1, 6000}, {1000, Ev::Sent, 1, 2000}, {1200, Ev::Failed, 1, 0}},
                  2000,
                  0,
                  0,
                  1000,
                  10,
                  false,
                  ""},
        MeterCase{"skipped as unchanged",
                  3,
                  3000,
                  {{0, Ev::Skipped, 0, 1000}, {0, Ev::Skipped, 0, 1500}, {1000, Ev::Sent, 1, 100}},
                  2000,
                  2,
                  2600,
                  50,
                  8,
                  false,
                  ""},
        // A given-up file no longer waits to be sent.
        MeterCase{"given up",
                  2,
                  3000,
                  {{500, Ev::Sent, 1, 400},
                   {600, Ev::Failed, 1, 0},
                   {600, Ev::GaveUp, 1, 2000},
                   {2000, Ev::Sent, 2, 500}},
                  2000,
                  1,
                  500,
                  450,
                  2,
                  false,
                  ""},
        // Done before the rate could be measured: nothing is left, so no time either.
        MeterCase{
            "all done at once", 1, 500, {{200, Ev::Done, 1, 500}}, 400, 1, 500, -1, 0, false, ""},
        MeterCase{"all done",
                  2,
                  3000,
                  {{500, Ev::Done, 1, 1000}, {1000, Ev::Done, 2, 2000}},
                  1500,
                  2,
                  3000,
                  2000,
                  0,
                  false,
                  "2 of 2 files, 3 000 of 3 000 bytes, 2.0 KiB/s, 0:00 left"}),
    [](const testing::TestParamInfo<MeterCase>& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(MeterText, LongRunsShowHours) {
    TTransferMeter::Figures f;
    f.FilesTotal = 1;
    f.BytesTotal = 1234567890123;
    f.Rate = 1024 * 1024;
    f.SecondsLeft = 3 * 3600 + 25 * 60 + 7;
    EXPECT_EQ(MeterText(f, ","),
              "0 of 1 files, 0 of 1,234,567,890,123 bytes, 1.0 MiB/s, 3:25:07 left");
}

}  // namespace
