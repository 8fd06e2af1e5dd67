#pragma once
// The command line of an unattended run: an upload job given by a URL and options instead of
// (or on top of) a configuration file. Pure functions, so the rules can be tested by table.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/Settings.h"

// The server part of a job URL, in the form the settings take it.
struct TJobUrl {
    int32_t Protocol = 0;  // 0 FTP, 1 SFTP
    int32_t Security = 0;  // 0 plain FTP, 1 explicit TLS, 2 implicit TLS; 0 for SFTP
    std::string User;      // decoded; empty: none given
    std::string Host;      // host, host:port, [IPv6] or [IPv6]:port, as the host field holds it
    std::string HostName;  // without port and brackets
    std::string TopDir;    // relative to the login folder; a leading "/" makes it absolute
};

// Reads ftp://, ftpes://, ftps:// or sftp:// [user@]host[:port][/path]. Returns false with error
// set to a plain message for anything else, a password in the URL among them.
bool ParseJobUrl(const std::string& url, TJobUrl& out, std::string& error);

// What the command line asks of an unattended run. Unset values keep the configuration's.
struct TJobArgs {
    enum class TAction : uint8_t { Upload, Help, Version };
    TAction Action = TAction::Upload;
    std::string Config;
    std::string Source;
    std::optional<TJobUrl> Url;
    std::optional<int32_t> Threads, Attempts, Timeout, Security;
    std::optional<int32_t> RateLimit;  // KiB/s, 0 none
    std::optional<bool> Passive, Reuse, SkipUnchanged, Safe, Flat, NoRecurse;
    std::optional<bool> DotFiles;
    // --exclude patterns, added to the configuration's list for this run.
    std::vector<std::string> Exclude;
    std::optional<std::string> CertFingerprint;
    std::optional<std::string> PasswordFile;
    std::optional<std::string> KeyFile;  // SFTP: the private key to log in with
    // --dry-run, -n: look at the server and list what a run would send, writing nothing there.
    bool DryRun = false;
    // How the run reports (-q, -v, --json, --log-file); none of them changes what is sent.
    int Verbosity = 0;  // -1 errors and the summary only, 0 the log, 1 also the server's replies
    bool Json = false;
    std::optional<std::string> LogFile;

    // True when anything besides the configuration file was given.
    bool HasJobOptions() const;
    // Puts the URL's and options' values into settings (the URL's user only when it has one).
    void ApplyTo(TSettings& settings) const;
};

// The result of reading the arguments after the program name.
struct TJobArgsResult {
    TJobArgs Args;
    // 0: read. 2: a usage error (unknown option, a value missing). 3: a value refused.
    int Exit = 0;
    std::string Error;
};

// Reads the arguments of `skyhaul --upload ...` (args without the program name; "--upload"
// may stand anywhere). Long options take their value as --opt=value or --opt value.
TJobArgsResult ParseJobArgs(const std::vector<std::string>& args);

// Reads a --limit-rate value: a whole number of KiB/s, or of KiB/s, MiB/s or GiB/s with the
// suffix k, M or G (either case; powers of 1024, as the settings' RateLimit counts). 0 is no
// limit; the result is at most TSettings::kMaxRateLimit. False with error set otherwise.
bool ParseRateLimit(const std::string& text, int32_t& kibPerSec, std::string& error);

// The safe ways to give a password, for messages that refuse an unsafe one.
extern const char* const kPasswordWays;

// The login and password ~/.netrc holds for a server, as ftp and curl read the file: tokens
// separated by white space, "machine NAME" or "default" starting an entry, "login" and
// "password" inside it (a "macdef" runs to the next empty line). host is the host name without
// port; with a user given, only an entry with that login counts. Empty Password: none found.
struct TNetrcEntry {
    std::string Login;
    std::string Password;
};
TNetrcEntry FindNetrc(const std::string& text, const std::string& host, const std::string& user);
