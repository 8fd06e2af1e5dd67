#pragma once
// Small stateless text, path and drive routines used throughout, and the host probe.
// Texts are byte strings (UTF-8 here); positions are 1-based; case-insensitive means that only
// the ASCII letters A-Z are folded.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Path routines come in two styles: Windows (drive letters, backslashes), kept as pure functions
// so their behaviour stays tested, and Posix, which the program uses on Linux.
enum class PathStyle { Windows, Posix };

// Runs fn when the scope ends, however it ends (an empty fn does nothing).
struct ScopeExit {
    std::function<void()> fn;
    ~ScopeExit() {
        if (fn)
            fn();
    }
};
constexpr PathStyle kNativeStyle = PathStyle::Posix;
constexpr char kPathSep = '/';

using TStrings = std::vector<std::string>;

// $HOME, else the user's home folder from the password database; empty when neither says.
std::string HomeDir();
// The C library's text for an errno value, as strerror gives it but safe to call from any thread.
std::string ErrnoText(int err);

std::string StrLeft(const std::string& text, int32_t count);
std::string StrRight(const std::string& text, int32_t count);
std::string StrFrom(const std::string& text, int32_t position);
std::string StrCutRight(const std::string& text, int32_t count);
std::string StrInsertAt(const std::string& text, const std::string& insertion, int32_t position);

// 1-based position of part in text, 0 when not found (an empty part or text is never found).
int32_t StrPos(const std::string& part, const std::string& text, bool caseSensitive);
bool SameTextAscii(std::string_view a, std::string_view b);
std::string LowerAscii(std::string text);

std::string StrAfter(const std::string& text, const std::string& part, bool caseSensitive);
std::string SplitAtFirst(const std::string& text, const std::string& delimiter, std::string& rest,
                         bool caseSensitive);
void SplitToList(const std::string& text, const std::string& delimiter, TStrings& list,
                 bool caseSensitive);

// An empty separator takes the locale's thousands separator (a comma when it has none).
std::string GroupDigits(const std::string& text, const std::string& separator);

// Leading and trailing characters with codes 0 to 32 removed.
std::string Trim(const std::string& text);

// The folder of a module path, cut behind its last separator (and, Windows style, colon),
// with a separator appended.
std::string ModuleDir(const std::string& modulePath, PathStyle style = kNativeStyle);
// The running program's folder with a trailing separator (from /proc/self/exe), or the folder
// SetProgramDir gave.
std::string ProgramDir();
// A helper program started on behalf of another (the window program, started by skyhaul) takes
// that program's folder, so both find the same settings. Empty: its own folder again.
void SetProgramDir(const std::string& dir);
// The folder of the INI and log files, with a trailing separator. An installed program (under
// /usr) cannot write next to itself and uses $XDG_CONFIG_HOME/skyhaul/ (~/.config/skyhaul/);
// elsewhere a program folder that can be written keeps them (a portable copy), else the XDG one.
std::string SettingsDir();
// The rule of SettingsDir with everything it looks up passed in; configHome and home may be
// empty (unset).
std::string SettingsDirFor(const std::string& programDir, bool programDirWritable,
                           const std::string& configHome, const std::string& home);
// A file or folder name as a log line shows it: control characters (a line break in a name
// would make the line look like two) as \r, \n, \t or \xNN; every other byte as it is.
std::string ShownName(const std::string& name);

// The folder of state that is not settings (window placement, run journals), with a trailing
// separator: $XDG_STATE_HOME/skyhaul/, or ~/.local/state/skyhaul/ when it is unset or relative.
std::string StateDir();
// Creates the settings folder (readable by its owner only) when it is missing, before the first
// write of the INI or log file. Raises std::runtime_error with the reason when it cannot.
void EnsureSettingsDir();

std::string FileBaseName(const std::string& fileName, PathStyle style = kNativeStyle);
std::string ChangeFileExtension(const std::string& fileName, const std::string& extension,
                                PathStyle style = kNativeStyle);
std::string LastFolderName(const std::string& path, PathStyle style = kNativeStyle);
// Appends the style's separator unless the text already ends in one.
std::string IncludeTrailingSeparator(const std::string& path, PathStyle style = kNativeStyle);

// Deletes a local file; true when it was deleted. Every failure is only a false result.
bool DeleteLocalFile(const std::string& fileName);

// Windows style: accepts 'c', 'c:' and 'c:\...' (completing a bare drive to its root) and gives
// the drive letter as written. Posix style: accepts an absolute path; the "drive" is '/'.
bool NormalizeDriveRoot(std::string& path, char& driveLetter, PathStyle style = kNativeStyle);
// Windows style tests bit (letter - 'A') of a logical-drive mask; on Linux the one drive '/' is
// always present.
bool DriveExistsInMask(char drive, uint32_t logicalDrives);
bool DriveExists(char drive);

// One ICMP echo to host (a host:port or [v6]:port text is probed by its host part). True when
// the exchange itself worked, whatever it found; replyAddress gets the reply's source address,
// "0.0.0.0" after a silent wait, empty on false. idle is called between 250 ms slices of the wait
// (the window keeps handling its events there).
bool PingHost(const std::string& host, std::string& replyAddress,
              const std::function<void()>& idle = {});

// Splits a host field text: "host", "host:port", "[v6]", "[v6]:port"; a bare text with more than
// one colon is an IPv6 address. Without a port, defaultPort. False for an empty host, an
// unclosed bracket, or a port that is not a number from 1 to 65535.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port,
                   uint16_t defaultPort = 21);

// Calendar time in UTC and seconds since the epoch, without the C library's time zone.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second);
void UtcFields(int64_t utcSeconds, int& year, int& month, int& day, int& hour, int& minute,
               int& second);
// "YYYYMMDDHHMMSS" with optional ".fff" (the time of MDTM and of MLSD's modify fact, UTC):
// seconds since the epoch; false when the text is not such a time.
bool ParseFtpTime(std::string_view text, int64_t& utcSeconds);
// The same form for MFMT.
std::string FormatFtpTime(int64_t utcSeconds);
