#include "engine/FTP_Listing.h"

#include "common/HvCommon.h"

#include <utility>

namespace {

// A slash would make the name a path leading out of the listed folder, so such an entry is
// refused.
bool AcceptableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// CR, LF or NUL: what is left of a line end, a line end inside a name, or a name no local file
// can have.
bool HoldsLineBreakOrNul(std::string_view line) {
    // One pass over the line: find_first_of would search the three bytes for every character.
    for (const char c : line)
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    return false;
}

std::string SizeText(uint64_t bytes) {
    constexpr uint64_t kMiB = 1024 * 1024;
    if (bytes >= kMiB && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Zero means "not a month", which ParseListLine uses to move on to the next token.
int MonthNumber(std::string_view token) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int i = 0; i < 12; ++i)
        if (SameTextAscii(token, kMonths[i]))
            return i + 1;
    return 0;
}

struct Token {
    std::string_view Text;
    // Lets the file name be cut from the line itself rather than rebuilt from tokens, so runs of
    // blanks inside it survive.
    size_t End;  // position in the line just behind the token
};

}  // namespace

bool ParseDecimal(std::string_view text, int64_t& value) {
    // Eighteen digits stay below 10^18, so the multiplication below cannot overflow int64_t.
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (const char c : text) {
        // By now value may hold the digits read so far ("12a" leaves 12), so callers must go by
        // the result, not by value.
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::optional<TRemoteEntry> ParseMlsdLine(std::string_view line) {
    if (HoldsLineBreakOrNul(line))
        return std::nullopt;
    // The name is everything after the first blank; the facts before it, if any, each end with
    // ";".
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    std::string_view facts = line.substr(0, blank);
    if (!facts.empty() && facts.back() != ';')
        return std::nullopt;
    TRemoteEntry e;
    e.Name = std::string(line.substr(blank + 1));
    if (!AcceptableName(e.Name))
        return std::nullopt;
    bool typed = false;
    while (!facts.empty()) {
        const size_t semi = facts.find(';');
        const std::string_view fact = facts.substr(0, semi);
        facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
        if (fact.empty())
            continue;
        const size_t eq = fact.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return std::nullopt;  // a malformed fact: the line is not to be trusted
        const std::string_view key = fact.substr(0, eq);
        const std::string_view value = fact.substr(eq + 1);
        if (SameTextAscii(key, "type")) {
            typed = true;
            if (SameTextAscii(value, "cdir") || SameTextAscii(value, "pdir"))
                return std::nullopt;
            e.IsFile = SameTextAscii(value, "file");
        } else if (SameTextAscii(key, "size")) {
            int64_t v = 0;
            if (!ParseDecimal(value, v))
                return std::nullopt;
            e.Size = v;
        } else if (SameTextAscii(key, "modify")) {
            int64_t t = 0;
            if (!ParseFtpTime(value, t))
                return std::nullopt;
            e.Time = t;
            e.Precision = TRemoteEntry::TPrecision::Second;
            e.Utc = true;
        }
    }
    if (!typed)
        e.IsFile = false;  // without a type nobody can tell a file from a folder
    return e;
}

std::optional<TRemoteEntry> ParseListLine(std::string_view line, int64_t nowUtc) {
    if (line.size() < 10 || HoldsLineBreakOrNul(line))
        return std::nullopt;
    const char type = line[0];
    static const std::string_view kTypes = "-dlcbpsD";
    if (kTypes.find(type) == std::string_view::npos)
        return std::nullopt;
    for (size_t i = 1; i < 10; ++i)
        if (std::string_view("rwxsStTl-").find(line[i]) == std::string_view::npos)
            return std::nullopt;

    std::vector<Token> tokens;
    size_t pos = 0;
    // Enough tokens to reach the name: permissions, links, owner, group, size, month, day,
    // time or year; an owner or group may be missing on some servers.
    while (pos < line.size() && tokens.size() < 9) {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        const size_t start = pos;
        while (pos < line.size() && line[pos] != ' ')
            ++pos;
        if (pos > start)
            tokens.push_back({line.substr(start, pos - start), pos});
    }
    // Find "size month day time-or-year" after the permissions and the link count.
    for (size_t m = 3; m + 2 < tokens.size(); ++m) {
        const int month = MonthNumber(tokens[m].Text);
        int64_t size = 0, day = 0;
        if (month == 0 || !ParseDecimal(tokens[m - 1].Text, size) ||
            !ParseDecimal(tokens[m + 1].Text, day) || day < 1 || day > 31)
            continue;
        const std::string_view when = tokens[m + 2].Text;
        const size_t nameStart = tokens[m + 2].End + 1;
        if (nameStart >= line.size())
            return std::nullopt;
        TRemoteEntry e;
        e.Name = std::string(line.substr(nameStart));
        e.Size = size;
        e.IsFile = type == '-';
        if (type == 'l') {
            const size_t arrow = e.Name.find(" -> ");
            if (arrow != std::string::npos)
                e.Name.resize(arrow);
        }
        if (!AcceptableName(e.Name))
            return std::nullopt;
        const size_t colon = when.find(':');
        if (colon != std::string_view::npos) {
            int64_t h = 0, mi = 0;
            if (!ParseDecimal(when.substr(0, colon), h) ||
                !ParseDecimal(when.substr(colon + 1), mi) || h > 23 || mi > 59)
                return std::nullopt;
            int y = 0, mo = 0, d = 0, hh = 0, mm = 0, ss = 0;
            UtcFields(nowUtc, y, mo, d, hh, mm, ss);
            // A wall clock time less than a day ahead of our clock is this year's.
            int64_t t = UtcSeconds(y, month, static_cast<int>(day), static_cast<int>(h),
                                   static_cast<int>(mi), 0);
            if (t > nowUtc + 86400)
                t = UtcSeconds(y - 1, month, static_cast<int>(day), static_cast<int>(h),
                               static_cast<int>(mi), 0);
            e.Time = t;
            e.Precision = TRemoteEntry::TPrecision::Minute;
        } else {
            int64_t year = 0;
            if (!ParseDecimal(when, year) || year < 1970 || year > 9999)
                return std::nullopt;
            e.Time = UtcSeconds(static_cast<int>(year), month, static_cast<int>(day), 0, 0, 0);
            e.Precision = TRemoteEntry::TPrecision::Day;
        }
        return e;
    }
    return std::nullopt;
}

TListingReader::TListingReader(bool mlsd, int64_t nowUtc, TSink onEntry, TListingLimits limits)
    : mlsd_(mlsd), nowUtc_(nowUtc), sink_(std::move(onEntry)), limits_(limits) {}

bool TListingReader::Feed(std::string_view bytes) {
    if (!exceeded_.empty())
        return false;
    if (bytes.size() > limits_.Bytes - bytes_) {
        exceeded_ = "its listing is larger than " + SizeText(limits_.Bytes);
        return false;
    }
    bytes_ += bytes.size();
    if (lineEnd_ == TLineEnd::Unknown && !skipping_)
        bytes = Decide(bytes);
    Split(bytes);
    return exceeded_.empty();
}

std::string_view TListingReader::Decide(std::string_view bytes) {
    // The first line end decides, but a name holding LF may come first in a CR LF listing: a
    // CR LF within the first line's bound is that line's end, whatever bare LF came before.
    // Until then the start of the listing waits here, no longer than a line may be.
    const size_t window = kMaxListingLine + 2;
    const std::string_view more = bytes.substr(0, window - std::min(window, partial_.size()));
    if ((partialCr_ && more.starts_with('\n')) || more.find("\r\n") != std::string_view::npos) {
        lineEnd_ = TLineEnd::CrLf;  // partial_ is the start of the first line
        return bytes;
    }
    if (partial_.size() + more.size() < window) {
        Keep(bytes);
        return {};
    }
    if (partial_.find('\n') == std::string::npos && more.find('\n') == std::string_view::npos) {
        // An overlong first line: the line end that ends it decides.
        skipping_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
        return bytes;
    }
    lineEnd_ = TLineEnd::Lf;
    std::string kept;
    kept.swap(partial_);
    partialCr_ = false;
    Split(kept);
    return bytes;
}

void TListingReader::Split(std::string_view bytes) {
    size_t start = 0;  // where the current line's bytes begin
    size_t pos = 0;
    while (exceeded_.empty()) {
        const size_t lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) {
            Keep(bytes.substr(start));
            return;
        }
        const bool cr = lf > start ? bytes[lf - 1] == '\r' : partialCr_;
        if (lineEnd_ == TLineEnd::Unknown)
            lineEnd_ = cr ? TLineEnd::CrLf : TLineEnd::Lf;
        pos = lf + 1;
        if (lineEnd_ == TLineEnd::CrLf && !cr)
            continue;  // a bare LF belongs to the line
        EndLine(bytes.substr(start, lf - start));
        start = pos;
    }
}

bool TListingReader::Finish() {
    if (!exceeded_.empty())
        return false;
    if (lineEnd_ == TLineEnd::Unknown && partial_.find('\n') != std::string::npos) {
        // A short listing without a CR LF: its lines end at LF.
        lineEnd_ = TLineEnd::Lf;
        std::string kept;
        kept.swap(partial_);
        partialCr_ = false;
        Split(kept);
        if (!exceeded_.empty())
            return false;
    }
    if (skipping_ || !partial_.empty()) {
        Refuse();
        partial_.clear();
        skipping_ = partialCr_ = false;
    }
    Release();
    return true;
}

void TListingReader::Keep(std::string_view piece) {
    if (piece.empty())
        return;
    partialCr_ = piece.back() == '\r';
    if (skipping_)
        return;
    // One byte more than a line may hold: the CR of a CR LF split from its LF.
    if (partial_.size() + piece.size() > kMaxListingLine + 1) {
        skipping_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
        return;
    }
    partial_.append(piece);
}

void TListingReader::EndLine(std::string_view lastPiece) {
    const size_t endLength = lineEnd_ == TLineEnd::CrLf ? 1 : 0;  // the CR; the LF is not in it
    const bool tooLong =
        skipping_ || partial_.size() + lastPiece.size() > kMaxListingLine + endLength;
    if (!tooLong) {
        std::string_view line = lastPiece;
        if (!partial_.empty()) {
            partial_.append(lastPiece);
            line = partial_;
        }
        line.remove_suffix(endLength);
        Line(line);
    } else {
        Refuse();
    }
    partial_.clear();
    skipping_ = partialCr_ = false;
}

void TListingReader::Line(std::string_view line) {
    if (line.empty())
        return;
    std::optional<TRemoteEntry> e = mlsd_ ? ParseMlsdLine(line) : ParseListLine(line, nowUtc_);
    if (!e) {
        if (line.ends_with(" .") || line.ends_with(" ..") || line.starts_with("total ")) {
            Release();
            return;
        }
        Refuse();
        return;
    }
    if (++entries_ > limits_.Entries) {
        exceeded_ = "its listing has more than " + std::to_string(limits_.Entries) + " entries";
        held_.reset();
        return;
    }
    Release();
    if (lineEnd_ == TLineEnd::Lf)
        held_ = std::move(e);
    else
        Emit(std::move(*e));
}

void TListingReader::Refuse() {
    ++unreadable_;
    // The line may be the rest of the held entry's name.
    if (held_) {
        ++unreadable_;
        held_.reset();
    }
}

void TListingReader::Release() {
    if (!held_)
        return;
    TRemoteEntry e = std::move(*held_);
    held_.reset();
    Emit(std::move(e));
}

void TListingReader::Emit(TRemoteEntry&& e) {
    if (sink_)
        sink_(std::move(e));
}

std::vector<TRemoteEntry> ParseListing(std::string_view text, bool mlsd, int64_t nowUtc,
                                       int* unreadable) {
    std::vector<TRemoteEntry> entries;
    TListingReader reader(mlsd, nowUtc, [&](TRemoteEntry&& e) { entries.push_back(std::move(e)); },
                          {UINT64_MAX, UINT64_MAX});
    // The whole text is at hand: one CR LF anywhere decides the line end, not the first one.
    reader.lineEnd_ = text.find("\r\n") != std::string_view::npos ? TListingReader::TLineEnd::CrLf
                                                                  : TListingReader::TLineEnd::Lf;
    reader.Feed(text);
    reader.Finish();
    if (unreadable)
        *unreadable = reader.Unreadable();
    return entries;
}
