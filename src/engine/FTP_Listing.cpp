/*
 * Turns the text of a server's folder listing into TRemoteEntry records. ParseListing cuts the
 * text into lines and hands each to the MLSD or the long-format reader, which returns either a
 * complete entry or none. No state is kept between calls, so a result depends on the arguments
 * alone; the current time passed in serves to find the year of dates listed without one.
 */
#include "FTP_Listing.h"

#include "FtpClient.h"
#include "HvCommon.h"

namespace {

// A slash would make the name a path leading out of the listed folder, so such an entry is
// refused.
bool AcceptableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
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
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    // The name is everything after the first blank; the facts end with ";" before it.
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    std::string_view facts = line.substr(0, blank);
    TRemoteEntry e;
    // Only the first blank separates: "type=file; a b.txt" gives "a b.txt", and any further
    // leading blank belongs to the name.
    e.Name = std::string(line.substr(blank + 1));
    if (!AcceptableName(e.Name))
        return std::nullopt;
    bool typed = false;
    while (!facts.empty()) {
        const size_t semi = facts.find(';');
        // When the last fact has no semicolon, semi is npos and substr takes the whole rest; facts
        // then becomes empty and the loop ends.
        const std::string_view fact = facts.substr(0, semi);
        facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
        if (fact.empty())
            continue;
        const size_t eq = fact.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return std::nullopt;  // a malformed fact: the line is not to be trusted
        const std::string_view key = fact.substr(0, eq);
        const std::string_view value = fact.substr(eq + 1);
        // Facts other than type, size and modify are passed over, but a bad value in one of these
        // three drops the whole line.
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
            if (!platform::ParseFtpTime(value, t))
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
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    // One type character and nine permission characters; this also keeps the fixed indexes below
    // inside the line.
    if (line.size() < 10)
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
        // The month is the anchor because the columns before it vary: it is token 5 with owner and
        // group, 4 with one of them, 3 with neither. A group called "may" in "1 bob may 1234 Dec
        // 16" is passed over, since "bob" before it is no size.
        const int month = MonthNumber(tokens[m].Text);
        int64_t size = 0, day = 0;
        if (month == 0 || !ParseDecimal(tokens[m - 1].Text, size) ||
            !ParseDecimal(tokens[m + 1].Text, day) || day < 1 || day > 31)
            continue;
        const std::string_view when = tokens[m + 2].Text;
        // Exactly one blank is skipped after the time or year, so a name that starts with blanks
        // keeps them.
        const size_t nameStart = tokens[m + 2].End + 1;
        if (nameStart >= line.size())
            return std::nullopt;
        TRemoteEntry e;
        e.Name = std::string(line.substr(nameStart));
        e.Size = size;
        e.IsFile = type == '-';
        // A link shows its target too: "lib -> /usr/lib" becomes "lib". The cut must come before
        // the name check, which would refuse the slash in the target.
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
            // A time with seconds such as "14:03:22" fails here, because "03:22" is not plain
            // digits.
            if (!ParseDecimal(when.substr(0, colon), h) ||
                !ParseDecimal(when.substr(colon + 1), mi) || h > 23 || mi > 59)
                return std::nullopt;
            int y = 0, mo = 0, d = 0, hh = 0, mm = 0, ss = 0;
            UtcFields(nowUtc, y, mo, d, hh, mm, ss);
            // A wall clock time less than a day ahead of our clock is this year's.
            int64_t t = UtcSeconds(y, month, static_cast<int>(day), static_cast<int>(h),
                                   static_cast<int>(mi), 0);
            // With our clock at 5 January 2025, "Dec 16 14:03" first becomes December 2025, far
            // ahead, and so falls back to 2024. The day of leeway is for servers whose wall clock
            // runs ahead of UTC.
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

std::vector<TRemoteEntry> ParseListing(std::string_view text, bool mlsd, int64_t nowUtc,
                                       int* unreadable) {
    std::vector<TRemoteEntry> entries;
    int bad = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a line feed runs to the end of the text; pos then lands behind the
        // end and the loop stops.
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        std::optional<TRemoteEntry> e = mlsd ? ParseMlsdLine(line) : ParseListLine(line, nowUtc);
        if (e) {
            entries.push_back(std::move(*e));
            continue;
        }
        // The readers refuse "." and ".." just as they refuse garbage, so these lines are told
        // apart here to keep them out of the unreadable count.
        const bool dots = line.ends_with(" .") || line.ends_with(" ..");
        if (!dots && !(line.starts_with("total ")))
            ++bad;
    }
    if (unreadable)
        *unreadable = bad;
    return entries;
}
