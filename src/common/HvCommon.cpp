#include "common/HvCommon.h"

#include <cstdio>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

// Folds without the C locale; bytes of multi-byte UTF-8 characters lie outside A-Z and pass
// unchanged.
char LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// In Windows style a colon also ends the folder part, so "C:x.txt" splits into "C:" and "x.txt".
// SepOf gives the one character used for appending.
bool IsSeparator(char c, PathStyle style) {
    return style == PathStyle::Windows ? (c == '\\' || c == ':') : c == '/';
}

char SepOf(PathStyle style) {
    return style == PathStyle::Windows ? '\\' : '/';
}

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length as a clamped 32-bit count, so position arithmetic never overflows.
int32_t Len(const std::string& s) {
    return s.size() > static_cast<size_t>(INT32_MAX / 2) ? INT32_MAX / 2
                                                         : static_cast<int32_t>(s.size());
}

}  // namespace

std::string StrLeft(const std::string& text, int32_t count) {
    if (count <= 0)
        return {};
    return text.substr(0, static_cast<size_t>(count));
}

std::string StrRight(const std::string& text, int32_t count) {
    if (count <= 0)
        return {};
    // Tested before the subtraction below, which would wrap around for a count above the length.
    if (count >= Len(text))
        return text;
    return text.substr(text.size() - static_cast<size_t>(count));
}

std::string StrFrom(const std::string& text, int32_t position) {
    if (position <= 1)
        return text;
    if (position > Len(text))
        return {};
    // Position 3 of "abcdef" skips 2 bytes and gives "cdef".
    return text.substr(static_cast<size_t>(position - 1));
}

std::string StrCutRight(const std::string& text, int32_t count) {
    if (count >= Len(text))
        return {};
    if (count <= 0)
        return text;
    return text.substr(0, text.size() - static_cast<size_t>(count));
}

std::string StrInsertAt(const std::string& text, const std::string& insertion, int32_t position) {
    // Compared as sizes: position + 1 would overflow at the top of the 32-bit range.
    if (position <= 0)
        return insertion + text;
    // The insertion goes behind that many bytes: "-" at 2 in "abcd" gives "ab-cd".
    const auto p = static_cast<size_t>(position);
    if (p >= text.size())
        return text + insertion;
    return text.substr(0, p) + insertion + text.substr(p);
}

std::string LowerAscii(std::string text) {
    for (char& c : text)
        c = LowerChar(c);
    return text;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerChar(a[i]) != LowerChar(b[i]))
            return false;
    return true;
}

int32_t StrPos(const std::string& part, const std::string& text, bool caseSensitive) {
    if (part.empty() || text.empty())
        return 0;
    // Folding replaces byte for byte, so a position found in the lowered copy is valid in the
    // original.
    const size_t at = caseSensitive ? text.find(part) : LowerAscii(text).find(LowerAscii(part));
    return at == std::string::npos ? 0 : static_cast<int32_t>(at) + 1;
}

// An empty result means either that part was not found or that nothing follows it.
std::string StrAfter(const std::string& text, const std::string& part, bool caseSensitive) {
    const int32_t p = StrPos(part, text, caseSensitive);
    if (p == 0)
        return {};
    return StrFrom(text, p + Len(part));
}

std::string SplitAtFirst(const std::string& text, const std::string& delimiter, std::string& rest,
                         bool caseSensitive) {
    const int32_t p = StrPos(delimiter, text, caseSensitive);
    if (p == 0) {
        rest.clear();
        return text;
    }
    std::string head = StrLeft(text, p - 1);
    rest = StrFrom(text, p + Len(delimiter));
    return head;
}

// Appends to list without clearing it. An empty text adds one empty entry, and a delimiter at the
// very end adds none: "a,b," gives "a" and "b", while "a,,b" keeps the empty middle entry.
void SplitToList(const std::string& text, const std::string& delimiter, TStrings& list,
                 bool caseSensitive) {
    std::string w = text;
    do {
        // Must be a string other than w: SplitAtFirst clears it before returning the whole text
        // when no delimiter is left.
        std::string rest;
        list.push_back(SplitAtFirst(w, delimiter, rest, caseSensitive));
        w = std::move(rest);
    } while (!w.empty());
}

namespace {
// strerror_r comes in two forms: GNU's returns the text, POSIX's fills buf and returns 0.
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) {
    return text;
}
[[maybe_unused]] const char* StrerrorResult(int rc, const char* buf) {
    return rc == 0 ? buf : "Unknown error";
}
}  // namespace

std::string ErrnoText(int err) {
    char buf[256] = {};
    return StrerrorResult(::strerror_r(err, buf, sizeof buf), buf);
}

std::string GroupDigits(const std::string& text, const std::string& separator) {
    std::string sep = separator;
    if (sep.empty()) {
        // The locale is set once at start, before any other thread runs.
        const std::lconv* lc = std::localeconv();  // NOLINT(concurrency-mt-unsafe)
        sep = (lc && lc->thousands_sep && *lc->thousands_sep) ? lc->thousands_sep : ",";
    }
    const int32_t n = Len(text);
    std::string w = text;
    for (int32_t i = n; i >= 1; --i) {
        const char c = text[static_cast<size_t>(i - 1)];
        if (c < '0' || c > '9')
            break;
        if (i < n && (n - i) % 3 == 0)
            w = StrInsertAt(w, sep, i);
    }
    return w;
}

std::string Trim(const std::string& text) {
    size_t b = 0, e = text.size();
    // Without the cast, bytes above 127 would be negative where char is signed and would be
    // trimmed as if they were blanks.
    while (b < e && static_cast<unsigned char>(text[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32)
        --e;
    return text.substr(b, e - b);
}

// "/opt/x/prog" gives "/opt/x/". A path without a separator leaves an empty folder, which becomes
// a lone separator.
std::string ModuleDir(const std::string& modulePath, PathStyle style) {
    size_t cut = 0;
    for (size_t i = modulePath.size(); i > 0; --i) {
        if (IsSeparator(modulePath[i - 1], style)) {
            cut = i;
            break;
        }
    }
    return IncludeTrailingSeparator(modulePath.substr(0, cut), style);
}

namespace {
// A local static is built on first use, so this works even when called while other globals are
// being initialised.
std::string& ProgramDirOverride() {
    static std::string dir;
    return dir;
}
}  // namespace

void SetProgramDir(const std::string& dir) {
    // An empty text is stored as it is, because adding a separator would turn it into "/" and
    // ProgramDir would no longer fall back to its own lookup.
    ProgramDirOverride() = dir.empty() ? dir : IncludeTrailingSeparator(dir, PathStyle::Posix);
}

std::string ProgramDir() {
    if (!ProgramDirOverride().empty())
        return ProgramDirOverride();
    char buf[PATH_MAX + 1];
    // readlink writes no terminating NUL, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return "/";
    return ModuleDir(std::string(buf, static_cast<size_t>(n)), PathStyle::Posix);
}

std::string SettingsDirFor(const std::string& programDir, bool programDirWritable,
                           const std::string& configHome, const std::string& home) {
    // rfind with position 0 tests the prefix only. "/usr/local/bin/" matches, "/usrdata/" does
    // not.
    const bool installed = programDir.rfind("/usr/", 0) == 0;
    // The /usr test wins over write access, so running as root does not put settings beside an
    // installed program.
    if (!installed && programDirWritable)
        return programDir;
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules ask.
    std::string base;
    if (!configHome.empty() && configHome[0] == '/')
        base = configHome;
    else
        base = IncludeTrailingSeparator(home.empty() ? "/" : home, PathStyle::Posix) + ".config";
    // With home "/home/u" and no configHome this gives "/home/u/.config/skyhaul/".
    return IncludeTrailingSeparator(base, PathStyle::Posix) + "skyhaul/";
}

std::string HomeDir() {
    if (const char* h = std::getenv("HOME"); h && *h)
        return h;
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string SettingsDir() {
    const std::string dir = ProgramDir();
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    return SettingsDirFor(dir, ::access(dir.c_str(), W_OK) == 0, configHome ? configHome : "",
                          HomeDir());
}

std::string ShownName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
            continue;
        }
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            }
        }
    }
    return out;
}

std::string StateDir() {
    // A relative XDG_STATE_HOME is invalid and ignored, as the XDG rules ask.
    std::string base;
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && s[0] == '/') {
        base = s;
    } else {
        const std::string home = HomeDir();
        base =
            IncludeTrailingSeparator(home.empty() ? "/" : home, PathStyle::Posix) + ".local/state";
    }
    return IncludeTrailingSeparator(base, PathStyle::Posix) + "skyhaul/";
}

void EnsureSettingsDir() {
    const std::string dir = SettingsDir();
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        return;
    // The parents (~/.config) may be missing on a fresh account; the folder itself holds a
    // password and is kept private.
    const std::filesystem::path path(dir.substr(0, dir.size() - 1));
    std::filesystem::create_directories(path.parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("Cannot create folder \"" + path.string() + "\". " +
                                 ErrnoText(errno));
}

// An empty path becomes the separator alone, which in Posix style is the root and not the current
// folder.
std::string IncludeTrailingSeparator(const std::string& path, PathStyle style) {
    const char sep = SepOf(style);
    if (!path.empty() && path.back() == sep)
        return path;
    return path + sep;
}

namespace {
// Splits a file name into its folder part (up to and including the last separator) and name.
void SplitFolder(const std::string& fileName, PathStyle style, std::string& folder,
                 std::string& name) {
    // cut is the count of bytes up to and including the separator; it stays 0 when there is none,
    // leaving folder empty.
    size_t cut = 0;
    for (size_t i = fileName.size(); i > 0; --i) {
        if (IsSeparator(fileName[i - 1], style)) {
            cut = i;
            break;
        }
    }
    folder = fileName.substr(0, cut);
    name = fileName.substr(cut);
}
}  // namespace

std::string FileBaseName(const std::string& fileName, PathStyle style) {
    std::string folder, name;
    SplitFolder(fileName, style, folder, name);
    // Searching the name alone keeps dots in folder names out of it. "x.tar.gz" gives "x.tar", and
    // ".profile" gives an empty text.
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string ChangeFileExtension(const std::string& fileName, const std::string& extension,
                                PathStyle style) {
    std::string folder, name;
    SplitFolder(fileName, style, folder, name);
    // The folder is put back unchanged: "/d.x/a.txt" with "log" becomes "/d.x/a.log". An empty
    // extension or "." just removes the old one.
    std::string result = folder + FileBaseName(name, style);
    if (extension.empty() || extension == ".")
        return result;
    if (extension.front() != '.')
        result += '.';
    return result + extension;
}

std::string LastFolderName(const std::string& path, PathStyle style) {
    const char sep = SepOf(style);
    const std::string p = IncludeTrailingSeparator(path, style);
    const int32_t n = Len(p);
    // Windows: positions 1 and 2 hold the drive designation and are never examined.
    const int32_t lowest = style == PathStyle::Windows ? 3 : 1;
    if (n - 1 < lowest)
        return {};
    // Starts in front of the closing separator and looks for the one before it. "/a/bc" becomes
    // "/a/bc/" with n = 6; the match at i = 3 takes 6 - 3 - 1 = 2 bytes, "bc". A lone relative "a"
    // has no earlier separator and gives an empty text.
    for (int32_t i = n - 1; i >= lowest; --i) {
        if (p[static_cast<size_t>(i - 1)] == sep)
            return p.substr(static_cast<size_t>(i), static_cast<size_t>(n - i - 1));
    }
    return {};
}

bool DeleteLocalFile(const std::string& fileName) {
    // A name holding NUL would be cut short and name another file.
    if (fileName.empty() || fileName.find('\0') != std::string::npos)
        return false;
    return ::unlink(fileName.c_str()) == 0;
}

bool NormalizeDriveRoot(std::string& path, char& driveLetter, PathStyle style) {
    // Cleared first, so the letter is NUL after every false result; path is changed only when the
    // result is true.
    driveLetter = '\0';
    if (style == PathStyle::Posix) {
        if (path.empty() || path.front() != '/')
            return false;
        driveLetter = '/';
        return true;
    }
    const size_t n = path.size();
    if (n == 0 || !IsAsciiLetter(path[0]))
        return false;
    if (n == 1) {
        path += ":\\";
    } else if (n == 2) {
        if (path[1] != ':')
            return false;
        path += '\\';
    } else if (path[1] != ':' || path[2] != '\\') {
        return false;
    }
    driveLetter = path[0];
    return true;
}

bool DriveExistsInMask(char drive, uint32_t logicalDrives) {
    const char up = (drive >= 'a' && drive <= 'z') ? static_cast<char>(drive - 'a' + 'A') : drive;
    const int i = static_cast<unsigned char>(up) - 65;
    // Shifting a 32-bit value by more than 31 is undefined, so the range is tested first. For 'c'
    // the index is 67 - 65 = 2.
    if (i < 0 || i > 31)
        return false;
    return (logicalDrives >> i) & 1u;
}

bool DriveExists(char drive) {
    // The whole Linux file tree is one drive that is always present.
    return drive == '/';
}

// host and port are written even when the result is false, so use them only after true.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port,
                   uint16_t defaultPort) {
    host.clear();
    port = defaultPort;
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        // In "[::1]:2121" the bracket closes at index 4, so 3 bytes from index 1 give "::1" and
        // the rest is ":2121".
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            portText = rest.substr(1);
            if (portText.empty())
                return false;
        }
    } else {
        const size_t first = text.find(':');
        // Exactly one colon separates a port. A colon with nothing behind it is refused instead of
        // taking the default.
        if (first != std::string::npos && text.find(':', first + 1) == std::string::npos) {
            host = text.substr(0, first);
            portText = text.substr(first + 1);
            if (portText.empty())
                return false;
        } else {
            host = text;  // no colon, or a bare IPv6 address
        }
    }
    if (host.empty())
        return false;
    if (!portText.empty()) {
        // At most five digits keep v at 99999 or less, so it cannot overflow before the range
        // test. Leading zeros count: "00021" passes, "000021" does not.
        if (portText.size() > 5)
            return false;
        uint32_t v = 0;
        for (const char c : portText) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        if (v == 0 || v > 65535)
            return false;
        port = static_cast<uint16_t>(v);
    }
    return true;
}

namespace {
// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day is the last day and January and February
    // belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March; the 153 / 5 step yields the 31 and 30 day pattern. April, one month on,
    // gives (153 + 2) / 5 = 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 moves day 0 to 1970-01-01. That date has era 4 and
    // doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

// Fields are not checked; month has to be 1 to 12. Larger days, hours, minutes or seconds simply
// carry over: second 60 is the start of the next minute.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

void UtcFields(int64_t utcSeconds, int& year, int& month, int& day, int& hour, int& minute,
               int& second) {
    int64_t days = utcSeconds / 86400;
    int64_t rest = utcSeconds % 86400;
    // Division truncates toward zero, so times before 1970 need this step: -1 becomes day -1 with
    // 86399 seconds left, 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    hour = static_cast<int>(rest / 3600);
    minute = static_cast<int>(rest / 60 % 60);
    second = static_cast<int>(rest % 60);
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of doe so that dividing by 365 gives the year within the era, even
    // on the last day of a leap year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of DaysFromCivil: 0 is March, 11 is February.
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Needs the final month: January and February move to the next calendar year, undoing the
    // shift made by counting from March.
    year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

bool ParseFtpTime(std::string_view text, int64_t& utcSeconds) {
    if (text.size() < 14)
        return false;
    int v[6] = {};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    size_t pos = 0;
    for (int k = 0; k < 6; ++k) {
        for (int d = 0; d < widths[k]; ++d, ++pos) {
            if (text[pos] < '0' || text[pos] > '9')
                return false;
            v[k] = v[k] * 10 + (text[pos] - '0');
        }
    }
    if (pos < text.size()) {
        if (text[pos] != '.' || pos + 1 == text.size())
            return false;
        for (size_t i = pos + 1; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '9')
                return false;
    }
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60)
        return false;
    utcSeconds = UtcSeconds(v[0], v[1], v[2], v[3], v[4], v[5]);
    return true;
}

std::string FormatFtpTime(int64_t utcSeconds) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    UtcFields(utcSeconds, y, mo, d, h, mi, s);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
    return buf;
}
