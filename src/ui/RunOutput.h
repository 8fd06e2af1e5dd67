#pragma once
// What an unattended run writes besides its progress line: the text log at the level the
// command line chose (-q, -v), the same log appended to a file of the user's with a time stamp
// per line (--log-file), or one JSON object per line instead of the text (--json).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/UniqueFd.h"
#include "run/UploadRun.h"

namespace headless {

// text cut to at most columns terminal columns, on a character boundary of its UTF-8: a wide
// (East Asian, emoji) character takes two columns, a byte of no UTF-8 sequence one.
std::string CutToColumns(const std::string& text, int columns);

// The local time t in ISO 8601 with the offset from UTC: 2025-03-01T14:02:07+01:00.
std::string LocalStamp(std::chrono::system_clock::time_point t);

// The job's target as a URL of the command line's form: ftp://[user@]host/folder, the folder
// percent-escaped and "%2F" before an absolute one.
std::string TargetUrl(int32_t security, const std::string& user, const std::string& host,
                      const std::string& topDir);

// The run's figures for the summary event.
struct TRunTotals {
    bool Started = false;  // the run got past its count; the figures below are its own
    bool DryRun = false;   // Uploaded and Skipped are what a real run would do
    int32_t Files = 0;
    int64_t Bytes = 0;
    int32_t Uploaded = 0;
    int32_t Failed = 0;
    int32_t Skipped = 0;
    int32_t DotNamesLeftOut = 0;
    int32_t PatternsLeftOut = 0;
    int64_t ElapsedSeconds = 0;
};

class TRunOutput {
public:
    // verbosity: -1 errors and the summary only, 0 the log, 1 the log and the server's replies
    // to failures. out writes one line to standard output.
    TRunOutput(int verbosity, bool json, std::function<void(const std::string&)> out);

    // Opens file for appending (created when missing). False with error set when it cannot.
    bool OpenLogFile(const std::string& file, std::string& error);
    bool Json() const { return json_; }

    // A line of the run's log.
    void LogLine(const std::string& line, TLogKind kind);
    // A message the program wrote to standard error: the log file keeps it too.
    void Message(const std::string& text);
    void RunStarted(const std::string& source, const std::string& target, int32_t files,
                    int64_t bytes);
    void FileReported(TFileOutcome outcome, const TFileReport& file);
    void WaitStarted(TRunWait wait, const std::string& detail, int64_t seconds);
    void WaitEnded(TRunWait wait, const std::string& detail);
    // The end of the program's run, whatever ended it: the JSON summary with the exit status.
    void Finished(const TRunTotals& totals, int exitStatus);

    // The clock of the stamps; tests may replace it.
    std::function<std::chrono::system_clock::time_point()> Now = [] {
        return std::chrono::system_clock::now();
    };

private:
    void Text(const std::string& line);
    void ToFile(const std::string& line);
    int verbosity_;
    bool json_;
    std::function<void(const std::string&)> out_;
    platform::UniqueFd file_;
    std::string fileName_;
    bool fileFailed_ = false;
};

}  // namespace headless
