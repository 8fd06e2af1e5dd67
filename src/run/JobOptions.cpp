/*
 * Turns the command line of an unattended upload into settings, and finds a login in the text of a
 * .netrc file. ParseJobArgs walks the arguments, hands a URL to ParseJobUrl and a rate to
 * ParseRateLimit, and keeps each given value in an optional. ApplyTo later lays just the given
 * values over the settings. The smaller parsers report failure by returning false with a message,
 * which ParseJobArgs passes on with exit code 3; code 2 is for a wrongly built command line.
 * PasswordFile and LogFile are only recorded as names, and FindNetrc works on text its caller has
 * already read.
 */
#include "run/JobOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

// Both refusals of a password, in a URL and in an option, end with this text. The extern
// declaration in the header is what makes this const object visible to other files.
const char* const kPasswordWays =
    "Give the password with --password-file FILE, the environment variable SKYHAUL_PASSWORD, "
    "~/.netrc, or the configuration file.";

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a char above 0x7f can be. Schemes, --security words and host names pass through here, so their
// case does not matter.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, so the caller must test the sign
// before it calculates. 'F' is lowered to 'f', and 'f' - 'a' + 10 is 15.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// %XX escapes decoded; false for a broken escape or a decoded control character, which no
// user name or folder name of a server can hold.
bool PercentDecode(std::string_view text, std::string& out) {
    // out is filled as the text is read, so after a false return it may hold the part before the
    // bad character.
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: for "%4", i is 0 and 0 + 2 reaches the size 2,
            // so the cut-off escape is refused.
            if (i + 2 >= text.size())
                return false;
            const int hi = HexDigit(text[i + 1]);
            const int lo = HexDigit(text[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            // For "%2F", hi is 2 and lo is 15, so c becomes 2 * 16 + 15 = 47, the slash. i then
            // moves to the last digit, and the loop's own step goes past it.
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so %0A is refused like a raw line break. Without the cast, bytes
        // from 0x80 up would be negative where char is signed and count as control characters, and
        // UTF-8 names would fail.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
        out += c;
    }
    return true;
}

// Only checks the port; the caller keeps the text. Five characters are enough for 65535.
// from_chars stops at the first character that is no digit, so for "22x" end falls short of the
// text's end and the port is refused.
bool ParsePort(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return false;
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

}  // namespace

// Works through the scheme, the user, the host with its port, and last the folder. out is reset at
// the start and filled on the way, so its content counts only after a true return.
bool ParseJobUrl(const std::string& url, TJobUrl& out, std::string& error) {
    out = TJobUrl{};
    const size_t colon = url.find("://");
    if (colon == std::string::npos) {
        error = "\"" + url + "\" is no URL; write ftp://, ftpes://, ftps:// or sftp://host/folder.";
        return false;
    }
    const std::string scheme = Lower(url.substr(0, colon));
    if (scheme == "ftp") {
        out.Security = 0;
    } else if (scheme == "ftpes") {
        out.Security = 1;
    } else if (scheme == "ftps") {
        out.Security = 2;
    } else if (scheme == "sftp") {
        // Security stays at the 0 of the reset; ParseJobArgs refuses --security beside this
        // protocol.
        out.Protocol = 1;
    } else {
        error = "the URL scheme \"" + scheme +
                "://\" is not known; use ftp:// (plain), ftpes:// "
                "(explicit TLS), ftps:// (implicit TLS) or sftp:// (SSH).";
        return false;
    }
    const std::string rest = url.substr(colon + 3);
    // Checked before the rest is split, so these characters are refused in the user and host parts
    // too.
    if (rest.find_first_of("?#") != std::string::npos) {
        error = "the URL \"" + url +
                "\" holds a query or fragment (\"?\" or \"#\"); write "
                "them as %3F and %23 in a folder name.";
        return false;
    }
    // Without a slash, find gives npos and substr takes the whole rest as the authority, which
    // leaves the folder empty.
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);

    // The last "@" ends the user name, so one that is itself a mail address works unescaped:
    // "me@site@host" gives the user "me@site".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userinfo = authority.substr(0, at);
        // The raw text is searched before decoding, so a colon that belongs to the user name can
        // be written as %3A and passes.
        if (userinfo.find(':') != std::string::npos) {
            error =
                "a password in the URL is refused: it would show in the process list and the "
                "shell's history. ";
            error += kPasswordWays;
            return false;
        }
        // An "@" with nothing before it is refused, not taken as a URL without a user.
        if (!PercentDecode(userinfo, out.User) || out.User.empty()) {
            error = "the user name in the URL \"" + url + "\" is not valid.";
            return false;
        }
        authority.erase(0, at + 1);
    }

    std::string port;
    // An IPv6 address holds colons itself, so brackets must be handled before a colon can mean a
    // port. For "[::1]:2121", close is 4, HostName becomes "::1" and after is ":2121". A close of
    // 1 means empty brackets.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos || close == 1) {
            error = "the host in the URL \"" + url + "\" is not valid.";
            return false;
        }
        out.HostName = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "the host in the URL \"" + url + "\" is not valid.";
                return false;
            }
            port = after.substr(1);
            if (!ParsePort(port)) {
                error = "the port in the URL \"" + url + "\" is not a number from 1 to 65535.";
                return false;
            }
        }
    } else {
        // The first colon starts the port, so an IPv6 address without brackets fails: "::1" gives
        // the port text ":1", which is no number.
        const size_t pc = authority.find(':');
        out.HostName = authority.substr(0, pc);
        if (pc != std::string::npos) {
            port = authority.substr(pc + 1);
            if (!ParsePort(port)) {
                error = "the port in the URL \"" + url + "\" is not a number from 1 to 65535.";
                return false;
            }
        }
    }
    if (out.HostName.empty() || out.HostName.find_first_of("%/\\ \t") != std::string::npos) {
        error = "the URL \"" + url + "\" names no valid host.";
        return false;
    }
    // authority has lost its user part by now but keeps brackets and port; the port was only
    // checked, not stored apart.
    out.Host = authority;

    std::string decoded;
    if (!PercentDecode(path, decoded)) {
        error = "the folder in the URL \"" + url + "\" is not valid.";
        return false;
    }
    // The path is relative to the login folder; an escaped slash at its start makes it
    // absolute, as a leading "/" in the top folder field does.
    while (decoded.size() > 1 && decoded.back() == '/')
        decoded.pop_back();
    // Once decoded, a lone slash can mean two things, so the raw path decides. "host//" has the
    // path "/" and means the login folder; "host/%2F" also decodes to "/" but stays absolute.
    if (decoded == "/" && path.rfind("%2", 0) != 0)
        decoded.clear();
    out.TopDir = decoded;
    return true;
}

// DryRun and the reporting values (Verbosity, Json, LogFile) do not count here. An option counts
// even when its value is false or 0, because the optional is tested and not what it holds.
bool TJobArgs::HasJobOptions() const {
    return !Source.empty() || Url || Threads || Attempts || Timeout || Security || Passive ||
           Reuse || SkipUnchanged || Safe || Flat || NoRecurse || CertFingerprint || PasswordFile ||
           RateLimit || DotFiles || !Exclude.empty() || KeyFile;
}

// The URL goes first, so a single option would win where both set a field. For Security the two
// agree, since ParseJobArgs refuses a mismatch. Source and PasswordFile are not carried over; a
// caller has to read them from this object.
void TJobArgs::ApplyTo(TSettings& s) const {
    if (Url) {
        s.Host = Url->Host;
        s.TopDir = Url->TopDir;
        s.Protocol = Url->Protocol;
        s.Security = Url->Security;
        if (!Url->User.empty())
            s.User = Url->User;
    }
    if (Threads)
        s.TreadNum = *Threads;
    if (Attempts)
        s.AttemptsNum = *Attempts;
    if (Timeout)
        s.Timeout = *Timeout;
    if (Security)
        s.Security = *Security;
    if (Passive)
        s.Passive = *Passive;
    if (Reuse)
        s.ReuseConnections = *Reuse;
    if (SkipUnchanged)
        s.SkipUnchanged = *SkipUnchanged;
    if (Safe)
        s.SafeUpload = *Safe;
    if (Flat)
        s.IsNotKeepStructure = *Flat;
    if (NoRecurse)
        s.IsNotTreatSubfolders = *NoRecurse;
    if (CertFingerprint)
        s.CertFingerprint = *CertFingerprint;
    if (RateLimit)
        s.RateLimit = *RateLimit;
    if (DotFiles)
        s.UploadDotFiles = *DotFiles;
    if (KeyFile)
        s.KeyFile = *KeyFile;
    // Patterns are added with ";" between them: "*.bak" in the settings and the options "*.tmp"
    // and "*.log" give "*.bak;*.tmp;*.log". A second call on the same settings would add them
    // again.
    for (const std::string& pattern : Exclude)
        s.Exclude += (s.Exclude.empty() ? "" : ";") + pattern;
}

// For "10M" the suffix gives the factor 1024 and the digits give 10, so the result is 10240 KiB/s.
// kibPerSec is written only on success.
bool ParseRateLimit(const std::string& text, int32_t& kibPerSec, std::string& error) {
    std::string_view digits = text;
    uint64_t factor = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'k':
            case 'K':
                factor = 1;
                break;
            case 'm':
            case 'M':
                factor = 1024;
                break;
            case 'g':
            case 'G':
                factor = 1024 * 1024;
                break;
            default:
                // Zero marks a last character that is no suffix, so it stays in digits and the
                // factor goes back to 1. The "x" of "10x" is thus left over after the number and
                // refused below.
                factor = 0;
        }
        if (factor != 0)
            digits.remove_suffix(1);
        else
            factor = 1;
    }
    // The unsigned type makes from_chars refuse a minus sign. A bare "k" leaves no digits and is
    // refused as well.
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The limit is divided by the factor instead of multiplying n first, so a huge n cannot
    // overflow before it is tested. Past this test, n * factor is at most max.
    const auto max = static_cast<uint64_t>(TSettings::kMaxRateLimit);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        n > max / factor) {
        error = "--limit-rate " + text +
                ": write the rate as a whole number of KiB/s, or with k, M or G (KiB/s, MiB/s, "
                "GiB/s), from 0 (no limit) to " +
                std::to_string(TSettings::kMaxRateLimit) + " KiB/s.";
        return false;
    }
    kibPerSec = static_cast<int32_t>(n * factor);
    return true;
}

namespace {

// The range of a number option: the settings table's row of its key.
bool NumberInRange(const char* key, const std::string& option, const std::string& text,
                   int32_t& value, std::string& error) {
    // The key must have a row in the settings table, since both the check and the message read
    // their limits from it. value is set only on success.
    const TSettingRow* row = FindSetting(key);
    int32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < row->Min ||
        n > row->Max) {
        error = option + " " + text + ": the value must be a whole number from " +
                std::to_string(row->Min) + " to " + std::to_string(row->Max) + ".";
        return false;
    }
    value = n;
    return true;
}

// A flag option and the member its form sets.
struct TFlag {
    const char* Name;
    // A pointer to member lets a table line name its field, so ParseJobArgs sets every one of
    // these flags with a single assignment.
    std::optional<bool> TJobArgs::*Member;
    bool Value;
};

// Opposite flags share a member, so the later one wins: "--safe --no-safe" leaves Safe at false.
// An unset member means neither was given.
constexpr TFlag kFlags[] = {
    {"--passive", &TJobArgs::Passive, true},
    {"--active", &TJobArgs::Passive, false},
    {"--reuse", &TJobArgs::Reuse, true},
    {"--no-reuse", &TJobArgs::Reuse, false},
    {"--skip-unchanged", &TJobArgs::SkipUnchanged, true},
    {"--no-skip-unchanged", &TJobArgs::SkipUnchanged, false},
    {"--safe", &TJobArgs::Safe, true},
    {"--no-safe", &TJobArgs::Safe, false},
    {"--flat", &TJobArgs::Flat, true},
    {"--keep-structure", &TJobArgs::Flat, false},
    {"--no-recurse", &TJobArgs::NoRecurse, true},
    {"--recurse", &TJobArgs::NoRecurse, false},
    {"--dot-files", &TJobArgs::DotFiles, true},
    {"--no-dot-files", &TJobArgs::DotFiles, false},
};

// These options share the code that fetches a value. A name added here also needs its own branch
// in ParseJobArgs, or its value would be read and dropped.
constexpr const char* kValued[] = {
    "--source",           "--threads",       "--attempts",   "--timeout", "--security",
    "--cert-fingerprint", "--password-file", "--limit-rate", "--exclude", "--key-file"};

}  // namespace

// One pass from left to right that stops at the first error. An option given twice keeps its last
// value, except --exclude, which collects; a second URL or configuration file is a usage error.
// The URL and --security are compared after the loop, so either may come first.
TJobArgsResult ParseJobArgs(const std::vector<std::string>& args) {
    TJobArgsResult r;
    TJobArgs& a = r.Args;
    // This helper and the next return r as it stands, so Args still holds what was read before the
    // error.
    const auto usage = [&r](const std::string& what) {
        r.Exit = 2;
        r.Error = what;
        return r;
    };
    const auto refuse = [&r](const std::string& what) {
        r.Exit = 3;
        r.Error = what;
        return r;
    };
    bool configSeen = false;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as plain arguments. After "--" everything does,
        // so a configuration file may have a name that begins with a dash.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (arg.find("://") != std::string::npos) {
                if (a.Url)
                    return usage("only one URL can be given");
                TJobUrl url;
                std::string error;
                if (!ParseJobUrl(arg, url, error))
                    return refuse(error);
                a.Url = url;
            } else {
                if (configSeen)
                    return usage("too many arguments");
                configSeen = true;
                a.Config = arg;
            }
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            // Returns at once, so the rest of the line is not read, while an error before this
            // point has already ended the parse.
            a.Action = TJobArgs::TAction::Help;
            return r;
        }
        if (arg == "--version") {
            a.Action = TJobArgs::TAction::Version;
            return r;
        }
        if (arg == "--upload")
            continue;
        if (arg == "-q" || arg == "--quiet" || arg == "-v" || arg == "--verbose") {
            const int level = arg == "-q" || arg == "--quiet" ? -1 : 1;
            // Repeating the same level is fine; only the opposite one clashes.
            if (a.Verbosity != 0 && a.Verbosity != level)
                return usage("-q and -v do not go together");
            a.Verbosity = level;
            continue;
        }
        if (arg == "--json") {
            a.Json = true;
            continue;
        }
        // Splits at the first "=", so "--exclude=a=b" gives the value "a=b". An empty value, as in
        // "--source=", still counts as given, which is why branches below test for it.
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::optional<std::string> inlineValue =
            eq == std::string::npos ? std::nullopt : std::optional(arg.substr(eq + 1));
        // Must come before the test for unknown options, whose message would repeat the argument
        // and with it the password.
        if (name == "--password" || name == "-p")
            return refuse(
                "a password on the command line is refused: it would show in the "
                "process list and the shell's history. " +
                std::string(kPasswordWays));
        if (name == "--dry-run" || name == "-n") {
            if (inlineValue)
                return usage("option " + name + " takes no value");
            a.DryRun = true;
            continue;
        }
        if (const auto* flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                            [&](const TFlag& f) { return name == f.Name; });
            flag != std::end(kFlags)) {
            if (inlineValue)
                return usage("option " + name + " takes no value");
            a.*flag->Member = flag->Value;
            continue;
        }
        if (name == "--log-file") {
            if (!inlineValue && i + 1 >= args.size())
                return usage("option --log-file needs a value");
            const std::string file = inlineValue ? *inlineValue : args[++i];
            if (file.empty())
                return refuse("--log-file needs a file.");
            a.LogFile = file;
            continue;
        }
        if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued))
            return usage("unknown option " + arg);
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            // The next argument is taken as it is, even when it begins with a dash; ++i keeps the
            // loop from reading it again.
            value = args[++i];
        } else {
            return usage("option " + name + " needs a value");
        }
        std::string error;
        int32_t n = 0;
        if (name == "--source") {
            if (value.empty())
                return refuse("--source needs a folder.");
            a.Source = value;
        } else if (name == "--threads") {
            if (!NumberInRange("TreadNum", name, value, n, error))
                return refuse(error);
            a.Threads = n;
        } else if (name == "--attempts") {
            if (!NumberInRange("AttemptsNum", name, value, n, error))
                return refuse(error);
            a.Attempts = n;
        } else if (name == "--timeout") {
            if (!NumberInRange("Timeout", name, value, n, error))
                return refuse(error);
            a.Timeout = n;
        } else if (name == "--security") {
            // The words become the numbers TJobUrl uses for Security, so the check after the loop
            // can compare the two directly.
            const std::string v = Lower(value);
            if (v == "plain")
                a.Security = 0;
            else if (v == "explicit")
                a.Security = 1;
            else if (v == "implicit")
                a.Security = 2;
            else
                return refuse("--security " + value + ": write plain, explicit or implicit.");
        } else if (name == "--cert-fingerprint") {
            if (value.empty() || !FitsOnOneLine(value))
                return refuse("--cert-fingerprint needs the fingerprint on one line.");
            a.CertFingerprint = value;
        } else if (name == "--limit-rate") {
            if (!ParseRateLimit(value, n, error))
                return refuse(error);
            a.RateLimit = n;
        } else if (name == "--password-file") {
            if (value.empty())
                return refuse("--password-file needs a file.");
            a.PasswordFile = value;
        } else if (name == "--key-file") {
            if (value.empty() || !FitsOnOneLine(value))
                return refuse("--key-file needs a file.");
            a.KeyFile = value;
        } else if (name == "--exclude") {
            // A value of nothing but separators and blanks holds no pattern. The ";" is among them
            // because ApplyTo joins patterns with it.
            if (value.find_first_not_of("; \t") == std::string::npos || !FitsOnOneLine(value))
                return refuse("--exclude needs a pattern, such as --exclude '*.tmp'.");
            a.Exclude.push_back(value);
        }
    }
    // SSH protects SFTP; --passive, --active, --reuse, --no-reuse and --cert-fingerprint are
    // FTP's and left without effect, as the same settings of a configuration file are.
    if (a.Url && a.Url->Protocol == 1 && a.Security)
        return refuse(
            "--security does not go with a URL that begins with sftp://; SSH protects SFTP.");
    // The scheme already says the security.
    static const char* const kSchemes[] = {"ftp://", "ftpes://", "ftps://"};
    // Both tables are indexed by the Security numbers 0 to 2, so their order must follow the
    // values set in ParseJobUrl and in the --security branch.
    static const char* const kWords[] = {"plain", "explicit", "implicit"};
    if (a.Url && a.Security && *a.Security != a.Url->Security)
        return refuse(std::string("--security ") + kWords[*a.Security] +
                      " does not go with a URL that begins with " + kSchemes[a.Url->Security] +
                      "; the scheme sets the security (ftp:// plain, ftpes:// explicit TLS, "
                      "ftps:// implicit TLS).");
    return r;
}

// Cuts the text into tokens first, then reads the tokens as entries. The first entry that fits and
// has a password wins, so a "default" placed ahead of a matching "machine" is taken before it.
TNetrcEntry FindNetrc(const std::string& text, const std::string& host, const std::string& user) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i >= text.size())
            break;
        std::string token;
        if (text[i] == '"') {
            // A quoted token may hold white space, with backslash escapes.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // The backslash is dropped and the next character taken as it is, so an escaped
                // quote goes into the token instead of ending it.
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                token += text[i];
            }
            // Steps over the closing quote. If that is missing, i ends beyond the text and the
            // outer loop stops.
            ++i;
        } else {
            while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
                token += text[i++];
        }
        if (token == "macdef") {
            // The macro's body ends at an empty line.
            const size_t end = text.find("\n\n", i);
            i = end == std::string::npos ? text.size() : end + 2;
            continue;
        }
        tokens.push_back(std::move(token));
    }
    TNetrcEntry found;
    bool inEntry = false, matches = false;
    TNetrcEntry entry;
    // Judges the entry read so far, so it must run before entry is reset and once more after the
    // loop for the last one. The test of found.Password keeps the first hit. With the user "b" and
    // entries for logins "a" and "b" on one host, the first fails on the login and the second is
    // taken.
    const auto close = [&] {
        if (inEntry && matches && found.Password.empty() && !entry.Password.empty() &&
            (user.empty() || entry.Login == user))
            found = entry;
        inEntry = false;
    };
    for (size_t t = 0; t < tokens.size(); ++t) {
        const std::string& tok = tokens[t];
        if (tok == "machine" || tok == "default") {
            close();
            inEntry = true;
            entry = {};
            if (tok == "machine") {
                // Both names are lowered because host names ignore case. The ++t below passes the
                // name, so a host called "login" is not read as a keyword.
                matches = t + 1 < tokens.size() && Lower(tokens[t + 1]) == Lower(host);
                ++t;
            } else {
                matches = true;
            }
        } else if (inEntry && (tok == "login" || tok == "password" || tok == "account") &&
                   t + 1 < tokens.size()) {
            // The value of "account" is stepped over without being stored, so it cannot be
            // mistaken for a keyword.
            if (tok == "login")
                entry.Login = tokens[t + 1];
            else if (tok == "password")
                entry.Password = tokens[t + 1];
            ++t;
        }
    }
    close();
    if (found.Password.empty())
        return {};
    return found;
}
