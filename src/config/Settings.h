#pragma once
// The program's settings: one struct, and one table with a row per key of the settings file
// that says where the key lives, which member holds it, what a missing key means and which
// values it takes. Loading, saving, the unattended run and the window's controls all go by
// the table, so a new setting is a row (and a control).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class THvPrivIniFile;

// Members are named after their keys; each starts at what a missing key (or, for a number, a
// text that is no number) loads: these initial values are the settings' defaults.
struct TSettings {
    // The ranges of the number settings, as the window's spinners keep them.
    static constexpr int32_t kMinThreads = 1;
    static constexpr int32_t kMaxThreads = 20;
    static constexpr int32_t kMinAttempts = 1;
    static constexpr int32_t kMaxAttempts = 30;
    static constexpr int32_t kMaxTimeout = 3600;
    static constexpr int32_t kMaxRateLimit = 10'000'000;  // KiB/s

    bool IsNotTreatSubfolders = false;
    bool IsNotKeepStructure = false;
    bool IsLogCompletedFiles = false;
    int32_t TreadNum = 0;
    int32_t AttemptsNum = 0;
    std::string Host;
    std::string TopDir;
    std::string User;
    std::string Password;
    bool Passive = false;
    bool ReuseConnections = false;
    int32_t Timeout = 60;
    bool SkipUnchanged = false;
    bool SafeUpload = false;
    int32_t Security = 0;  // 0 plain FTP, 1 explicit TLS, 2 implicit TLS
    std::string CertFingerprint;
    int32_t RateLimit = 0;        // KiB/s for the whole run, all transfers together; 0: none
    std::string Exclude;          // patterns separated by ";" (folders/ExcludePatterns.h)
    bool UploadDotFiles = false;  // names beginning with "." are uploaded too
    int32_t Protocol = 0;         // 0 FTP, 1 SFTP
    std::string KeyFile;          // SFTP: the private key file; empty: the agent, the usual keys

    bool operator==(const TSettings&) const = default;
};

enum class TSettingKind : uint8_t {
    Bool,      // "1" or "0"; anything but a non-zero number reads as false
    Integer,   // decimal (hexadecimal after "$" or "0x" is read too)
    Text,      // as it stands, without line breaks
    Password,  // in the scrambled stored form
};

// What a number outside [Min, Max] becomes.
enum class TRangeRule : uint8_t {
    None,
    Clamp,   // kept as loaded; the run and the window take the nearest end of the range
    Refuse,  // loads as the default and the file is reported
};

struct TSettingRow {
    const char* Section;
    const char* Key;
    TSettingKind Kind;
    // The member of the row's kind; the others stay null.
    bool TSettings::*Flag = nullptr;
    int32_t TSettings::*Number = nullptr;
    std::string TSettings::*Text = nullptr;
    TRangeRule Rule = TRangeRule::None;
    int32_t Min = 0;
    int32_t Max = 0;
    // Refuse: what the report says after "<Key>=<value>".
    const char* Refusal = nullptr;
    // Written only when it holds a value: a save keeps the key, a file without it gets none.
    bool WrittenWhenSet = false;
    // A text longer than the file's readers keep is refused, on a load (the default is taken
    // and the file reported) and on a save, instead of being cut.
    bool WholeOrRefused = false;
};

// Every row, in the order the keys are read and written: a new file gets its keys in this
// order, inside sections in the order they first appear.
std::span<const TSettingRow> SettingsTable();
// The row of a key; null for a key the table does not hold.
const TSettingRow* FindSetting(std::string_view key);

// What a load or save found that is no reason to stop.
struct TSettingsReport {
    // A value loaded as its default, reported once the others are in; the last one counts.
    std::string Refused;
    // Why the load took no password from the file (not in the stored form); cleared by a
    // load that took one and by a complete save.
    std::string PasswordNotLoaded;
};

// Reads every row from ini into settings, or writes every row. Raises what the file raises
// (platform::IniWriteError on a failed write); the report is filled as far as it got.
void ReadWriteSettings(bool write, THvPrivIniFile& ini, TSettings& settings,
                       TSettingsReport& report);

// False for a value holding a line break or NUL, which a line of the file cannot store.
bool FitsOnOneLine(const std::string& value);

// The first text row whose value holds a line break or NUL, which a line of the file cannot
// store; null when every value can be written.
const TSettingRow* FirstUnwritableText(const TSettings& settings);

// The first WholeOrRefused row whose value is longer than a value of the file can be; null
// when none is.
const TSettingRow* FirstTooLongText(const TSettings& settings);
// What a load or save says of such a value, after the key; the message goes on after it.
std::string TooLongText();

// The settings as the run takes them: numbers of Clamp rows brought into their range.
TSettings ClampedSettings(TSettings settings);
