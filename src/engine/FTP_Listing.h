#pragma once
// Server folder listings: the MLSD form (RFC 3659) and the Unix "ls -l" form that LIST gives on
// most servers. Pure functions over text; a line that cannot be read yields nothing, never a
// guess.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TRemoteEntry {
    // How exact Time is: to the second (MLSD), the minute (LIST with a clock time), or the day
    // (LIST of an older file, with a year instead of a clock time); None: no time known.
    enum class TPrecision : uint8_t { None, Second, Minute, Day };
    std::string Name;
    bool IsFile = false;  // a regular file; folders, links and anything else are not
    int64_t Size = -1;    // -1: unknown
    // Seconds since the epoch. MLSD: UTC. LIST: the server's wall clock read as if it were UTC
    // (its time zone is learnt separately); the start of the minute or the day shown.
    int64_t Time = 0;
    TPrecision Precision = TPrecision::None;
    bool Utc = false;
    // Stored during this run: another local file of the same server name is sent after it.
    bool StoredThisRun = false;
};

// Plain decimal digits, at most 18 of them (no sign, no spaces).
bool ParseDecimal(std::string_view text, int64_t& value);

// One MLSD line ("fact=value;fact=value; name"); none for a malformed line, ".", ".." and the
// cdir and pdir entries.
std::optional<TRemoteEntry> ParseMlsdLine(std::string_view line);

// One line of a Unix long listing ("-rw-r--r-- 1 owner group 1234 Dec 16 14:03 name"). A date
// with a clock time has no year: it is the latest year that does not put the date more than a
// day after nowUtc. None for a line that is not an entry ("total 12"), ".", "..", and names
// holding "/".
std::optional<TRemoteEntry> ParseListLine(std::string_view line, int64_t nowUtc);

// Every entry of a listing text; unreadable counts the lines that were neither an entry nor
// empty nor a "total" line.
std::vector<TRemoteEntry> ParseListing(std::string_view text, bool mlsd, int64_t nowUtc,
                                       int* unreadable = nullptr);
