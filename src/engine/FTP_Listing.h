#pragma once
// Server folder listings: the MLSD form (RFC 3659) and the Unix "ls -l" form that LIST gives on
// most servers. A line that cannot be read yields nothing, never a guess.
#include <cstdint>
#include <functional>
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

// One MLSD line ("fact=value;fact=value; name") without its line end; none for a malformed
// line, ".", ".." and the cdir and pdir entries. A line holding CR, LF or NUL is malformed: such
// a name is not one a local file can have, and a CR left over from a line end would make
// "c.txt\r" pass for "c.txt".
std::optional<TRemoteEntry> ParseMlsdLine(std::string_view line);

// One line of a Unix long listing ("-rw-r--r-- 1 owner group 1234 Dec 16 14:03 name") without
// its line end. A date with a clock time has no year: it is the latest year that does not put
// the date more than a day after nowUtc. None for a line that is not an entry ("total 12"), ".",
// "..", and names holding "/", CR, LF or NUL.
std::optional<TRemoteEntry> ParseListLine(std::string_view line, int64_t nowUtc);

// Bounds of one folder's listing, and of one line of it.
constexpr uint64_t kMaxListingBytes = 64ull * 1024 * 1024;
constexpr uint64_t kMaxListingEntries = 1'000'000;
constexpr size_t kMaxListingLine = 64 * 1024;

struct TListingLimits {
    uint64_t Bytes = kMaxListingBytes;
    uint64_t Entries = kMaxListingEntries;
};

// Reads a listing as it arrives, chunk by chunk, and hands each entry on as soon as its line
// is complete: the caller keeps only what it needs, and the reader itself at most one partial
// line. Exactly one line end is taken off each line. The first line end decides the form: with
// CR LF lines end only at CR LF (a bare LF stays inside its line, which is then refused),
// otherwise at every LF. A CR LF that ends the first line within kMaxListingLine counts as the
// first line end even behind a bare LF, which then belongs to the first name. A line longer
// than kMaxListingLine, or one the parsers refuse, is unreadable and never becomes an entry.
class TListingReader {
public:
    using TSink = std::function<void(TRemoteEntry&&)>;
    TListingReader(bool mlsd, int64_t nowUtc, TSink onEntry, TListingLimits limits = {});

    // The next bytes of the listing. False once the listing passed one of the limits: the
    // reader takes nothing more and Exceeded says which.
    bool Feed(std::string_view bytes);
    // The listing has ended. A last line without its line end may have been cut short: it is
    // unreadable. False when a limit was passed.
    bool Finish();

    // Empty within the limits; otherwise why the listing was given up, for a log line
    // ("its listing is larger than 64 MiB", "its listing has more than 1000000 entries").
    const std::string& Exceeded() const { return exceeded_; }
    // Lines that were neither an entry nor empty nor a "total" line nor "." or "..".
    int Unreadable() const { return unreadable_; }
    // Entries read so far, as the limit counts them.
    uint64_t Entries() const { return entries_; }

private:
    enum class TLineEnd : uint8_t { Unknown, CrLf, Lf };
    friend std::vector<TRemoteEntry> ParseListing(std::string_view, bool, int64_t, int*);

    // While the line end is not known: keeps what cannot be read yet, returns the rest.
    std::string_view Decide(std::string_view bytes);
    void Split(std::string_view bytes);
    void Keep(std::string_view piece);
    void EndLine(std::string_view lastPiece);
    void Line(std::string_view line);
    // Counts an unreadable line, and the held entry it may belong to.
    void Refuse();
    void Emit(TRemoteEntry&& e);
    void Release();

    bool mlsd_;
    int64_t nowUtc_;
    TSink sink_;
    TListingLimits limits_;
    TLineEnd lineEnd_ = TLineEnd::Unknown;
    std::string partial_;     // the start of a line whose end has not come yet
    bool partialCr_ = false;  // the last byte of the line so far is CR
    bool skipping_ = false;   // the line so far is too long: its bytes are dropped
    // With LF line ends, a name holding LF reaches us as an entry followed by the name's rest
    // on a line of its own: an entry is handed on only once the next line is seen to be sound.
    std::optional<TRemoteEntry> held_;
    uint64_t bytes_ = 0;
    uint64_t entries_ = 0;
    int unreadable_ = 0;
    std::string exceeded_;
};

// Every entry of a whole listing text, with the line ends TListingReader reads except that any
// CR LF in the text makes CR LF the line end; unreadable counts what Unreadable does. No limits.
std::vector<TRemoteEntry> ParseListing(std::string_view text, bool mlsd, int64_t nowUtc,
                                       int* unreadable = nullptr);
