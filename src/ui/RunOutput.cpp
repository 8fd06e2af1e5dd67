/*
 * Turns the progress of an upload run into output, either plain text or one JSON object per line,
 * and copies log text to an optional log file. In text mode lines pass through Text, which feeds
 * both the file and the output function; in JSON mode the file still gets the log text while
 * events go to the output function as objects. The methods that report the start, the waits and
 * the end write nothing in text mode. Small helpers flatten, escape and cut text and stamp times.
 */
#include "ui/RunOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/HvCommon.h"

namespace headless {

namespace {

// Keeps each event's fields in the order written: "event" first, as a reader scans for it.
using JsonEvent = nlohmann::ordered_json;

// An indent of -1 keeps the object on a single line, and line breaks within strings are escaped,
// so a reader can take each output line as one event.
std::string Dump(const JsonEvent& event) {
    // File names need not be UTF-8: such bytes become U+FFFD rather than failing the line.
    return event.dump(-1, ' ', false, JsonEvent::error_handler_t::replace);
}

// Code points a terminal shows two columns wide: the East Asian wide and full-width blocks and
// the emoji, as wcwidth() counts them; close enough for a status line.
bool IsWide(uint32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
           (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// The length of the UTF-8 sequence at text[i] and its code point; 1 and the byte itself for
// a byte that starts no valid sequence.
size_t Sequence(const std::string& text, size_t i, uint32_t& cp) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    if (b >= 0xC2 && b <= 0xDF)
        n = 2;
    else if (b >= 0xE0 && b <= 0xEF)
        n = 3;
    else if (b >= 0xF0 && b <= 0xF4)
        n = 4;
    cp = b;
    // A sequence cut off by the end of the text is taken byte by byte, so the caller still
    // advances and nothing past the end is read.
    if (n == 1 || i + n > text.size())
        return 1;
    // The mask keeps the payload bits of the lead byte, 0x0F for three bytes. E4 B8 AD gives 4,
    // then 0x138, then 0x4E2D.
    uint32_t c = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto t = static_cast<unsigned char>(text[i + k]);
        if ((t & 0xC0) != 0x80)
            return 1;
        c = (c << 6) | (t & 0x3F);
    }
    cp = c;
    return n;
}

// Text of the log as one JSON string: its line breaks as "\n", none at its end.
std::string Flat(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // CR LF and a lone CR each become one line feed, so "a\r\nb\rc" gives three lines.
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += '\n';
        } else {
            out += text[i];
        }
    }
    // Trailing breaks and spaces go together, so text made of nothing else ends up empty, which
    // TextOrNull writes as null.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

JsonEvent TextOrNull(const std::string& text) {
    const std::string flat = Flat(text);
    return flat.empty() ? JsonEvent(nullptr) : JsonEvent(flat);
}

const char* WaitName(TRunWait wait) {
    switch (wait) {
        case TRunWait::ServerBackOff:
            return "server_busy";
        case TRunWait::ConnectionLost:
            return "connection_lost";
        case TRunWait::NoSpace:
            return "no_space";
    }
    return "server_busy";
}

}  // namespace

// Cuts at a whole character, so the result may be one column short: "a" and a wide character, cut
// to 2 columns, give only "a". A byte outside any valid sequence counts as one column.
std::string CutToColumns(const std::string& text, int columns) {
    if (columns <= 0)
        return {};
    int used = 0;
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        const size_t n = Sequence(text, i, cp);
        const int width = IsWide(cp) ? 2 : 1;
        if (used + width > columns)
            break;
        used += width;
        i += n;
    }
    return text.substr(0, i);
}

std::string LocalStamp(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string out(buf, n);
    // %z gives +0100; ISO 8601's extended form, as the date and time have it, is +01:00.
    if (out.size() >= 5)
        out.insert(out.size() - 2, ":");
    return out;
}

// The user and the folder are escaped; the host goes in as given. A user "a@b" becomes "a%40b", so
// its @ cannot be taken for the one before the host.
std::string TargetUrl(int32_t security, const std::string& user, const std::string& host,
                      const std::string& topDir) {
    static const char* const kSchemes[] = {"ftp://", "ftpes://", "ftps://"};
    const auto escape = [](const std::string& s, bool keepSlash) {
        static const char* const kHex = "0123456789ABCDEF";
        std::string out;
        for (const char ch : s) {
            // The cast keeps bytes from 0x80 up non-negative, which isalnum requires and the table
            // lookups depend on: 0xE9 becomes %E9.
            const auto c = static_cast<unsigned char>(ch);
            if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:", ch) ||
                (keepSlash && ch == '/')) {
                out += ch;
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        return out;
    };
    std::string url = kSchemes[security >= 0 && security <= 2 ? security : 0];
    if (!user.empty())
        url += escape(user, false) + '@';
    url += host + '/';
    // An FTP URL path is relative to the login folder, so the leading slash of an absolute one is
    // written as %2F: "/pub/a b" ends the URL as "/%2Fpub/a%20b".
    if (!topDir.empty() && topDir.front() == '/')
        url += "%2F" + escape(topDir.substr(1), true);
    else
        url += escape(topDir, true);
    return url;
}

TRunOutput::TRunOutput(int verbosity, bool json, std::function<void(const std::string&)> out)
    : verbosity_(verbosity), json_(json), out_(std::move(out)) {}

// On failure error is filled in and a file opened earlier stays in use. Appending preserves what
// earlier runs wrote.
bool TRunOutput::OpenLogFile(const std::string& file, std::string& error) {
    platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        error = "the log file \"" + file + "\" cannot be opened: " + ErrnoText(errno);
        return false;
    }
    file_ = std::move(fd);
    fileName_ = file;
    return true;
}

void TRunOutput::ToFile(const std::string& line) {
    if (file_.get() < 0 || fileFailed_)
        return;
    const std::string stamped = LocalStamp(Now()) + ' ' + line + '\n';
    // One write per line: with O_APPEND, runs that share the file do not mix inside a line.
    size_t done = 0;
    // write may take only part of the line: after 60 of 100 bytes, the next pass sends the
    // remaining 40. An interrupted call is simply tried again.
    while (done < stamped.size()) {
        const ssize_t n = ::write(file_.get(), stamped.data() + done, stamped.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Said once; the run itself goes on.
            fileFailed_ = true;
            const std::string why = ErrnoText(errno);
            ::dprintf(STDERR_FILENO, "skyhaul: cannot write the log file \"%s\": %s\n",
                      fileName_.c_str(), why.c_str());
            return;
        }
        done += size_t(n);
    }
}

// In JSON mode plain lines reach only the log file, because one on the output would break the
// stream of objects.
void TRunOutput::Text(const std::string& line) {
    ToFile(line);
    if (!json_)
        out_(line);
}

void TRunOutput::LogLine(const std::string& line, TLogKind kind) {
    // Only two kinds become JSON events, Message with level "error" and Notice with level
    // "notice"; other lines stay in the log file. Verbosity plays no part in this mode.
    if (json_) {
        ToFile(line);
        if (kind == TLogKind::Message || kind == TLogKind::Notice)
            out_(Dump(JsonEvent{{"event", "log"},
                                {"time", LocalStamp(Now())},
                                {"level", kind == TLogKind::Message ? "error" : "notice"},
                                {"text", line}}));
        return;
    }
    // Quiet keeps what went wrong and the summary; the log file keeps everything.
    if (verbosity_ < 0 && (kind == TLogKind::Info || kind == TLogKind::Notice)) {
        ToFile(line);
        return;
    }
    Text(line);
}

// Goes to the log file only. "a\n\nb" gives three stamped lines, the middle one empty, while a
// final line break adds none.
void TRunOutput::Message(const std::string& text) {
    // A message of several lines gets a stamp on each.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        ToFile(text.substr(start, end - start));
        start = end + 1;
    }
}

void TRunOutput::RunStarted(const std::string& source, const std::string& target, int32_t files,
                            int64_t bytes) {
    if (!json_)
        return;
    out_(Dump(JsonEvent{{"event", "start"},
                        {"time", LocalStamp(Now())},
                        {"source", source},
                        {"target", target},
                        {"files", files},
                        {"bytes", bytes}}));
}

void TRunOutput::FileReported(TFileOutcome outcome, const TFileReport& file) {
    if (!json_) {
        // The server's own words, with the file's full path and which attempt met them.
        if (verbosity_ > 0 && outcome == TFileOutcome::AttemptFailed && !file.Reply.empty()) {
            const std::string reply = Flat(file.Reply);
            std::string head = "Server reply for \"" + file.LocalPath + "\" (attempt " +
                               std::to_string(file.Attempts) + " of " +
                               std::to_string(file.MaxAttempts) + "): ";
            size_t start = 0;
            // The <= lets a reply that Flat emptied still print its heading once. For "x\ny", of
            // size 3, start goes 0, 2, 4 and the loop ends.
            while (start <= reply.size()) {
                size_t end = reply.find('\n', start);
                if (end == std::string::npos)
                    end = reply.size();
                Text(head + reply.substr(start, end - start));
                head = "  ";
                start = end + 1;
            }
        }
        return;
    }
    JsonEvent event;
    if (outcome == TFileOutcome::AttemptFailed) {
        event = {{"event", "attempt_failed"},       {"time", LocalStamp(Now())},
                 {"path", file.LocalPath},          {"server_path", file.ServerPath},
                 {"attempt", file.Attempts},        {"max_attempts", file.MaxAttempts},
                 {"error", TextOrNull(file.Error)}, {"reply", TextOrNull(file.Reply)}};
    } else {
        // An outcome not named in this chain is reported as "failed", so a new enumerator needs
        // its own branch here.
        const char* name = outcome == TFileOutcome::Uploaded      ? "uploaded"
                           : outcome == TFileOutcome::Skipped     ? "skipped"
                           : outcome == TFileOutcome::WouldUpload ? "would_upload"
                           : outcome == TFileOutcome::WouldSkip   ? "would_skip"
                                                                  : "failed";
        event = {{"event", "file"},
                 {"time", LocalStamp(Now())},
                 {"path", file.LocalPath},
                 {"server_path", file.ServerPath},
                 {"bytes", file.Bytes},
                 {"outcome", name},
                 {"error", TextOrNull(file.Error)},
                 {"reply", TextOrNull(file.Reply)},
                 {"attempts", file.Attempts}};
        if (outcome == TFileOutcome::WouldUpload)
            event["reason"] = TextOrNull(file.Reason);
    }
    out_(Dump(event));
}

// detail holds the server's reply for NoSpace and the host for the other waits, which decides the
// key it is written under.
void TRunOutput::WaitStarted(TRunWait wait, const std::string& detail, int64_t seconds) {
    if (!json_)
        return;
    JsonEvent event{{"event", "wait"}, {"time", LocalStamp(Now())}, {"reason", WaitName(wait)}};
    if (wait == TRunWait::NoSpace)
        event["reply"] = TextOrNull(detail);
    else
        event["host"] = detail;
    // Zero or a negative count is written as null, so a number here is always positive.
    event["seconds"] = seconds > 0 ? JsonEvent(seconds) : JsonEvent(nullptr);
    out_(Dump(event));
}

void TRunOutput::WaitEnded(TRunWait wait, const std::string& detail) {
    if (!json_)
        return;
    JsonEvent event{{"event", "resume"}, {"time", LocalStamp(Now())}, {"reason", WaitName(wait)}};
    // A resume after NoSpace carries neither host nor reply; detail is ignored for it.
    if (wait != TRunWait::NoSpace)
        event["host"] = detail;
    out_(Dump(event));
}

void TRunOutput::Finished(const TRunTotals& totals, int exitStatus) {
    if (!json_)
        return;
    JsonEvent event{{"event", "summary"}, {"time", LocalStamp(Now())}, {"started", totals.Started}};
    // A reader needs this flag to know which keys follow: would_upload and would_skip, or uploaded
    // and skipped.
    event["dry_run"] = totals.DryRun;
    event["files"] = totals.Files;
    event["bytes"] = totals.Bytes;
    // A dry run sent nothing: its figures are what a real run would do.
    event[totals.DryRun ? "would_upload" : "uploaded"] = totals.Uploaded;
    event["failed"] = totals.Failed;
    event[totals.DryRun ? "would_skip" : "skipped"] = totals.Skipped;
    event["dot_names_left_out"] = totals.DotNamesLeftOut;
    event["excluded_by_patterns"] = totals.PatternsLeftOut;
    event["elapsed_seconds"] = totals.ElapsedSeconds;
    // Taken from the caller as given, not worked out from the failed count.
    event["exit_code"] = exitStatus;
    out_(Dump(event));
}

}  // namespace headless
