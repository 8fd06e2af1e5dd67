#include "config/Settings.h"

#include <algorithm>
#include <iterator>

#include "config/HvIni.h"

namespace {

using K = TSettingKind;
using S = TSettings;

// What a missing key loads.
const TSettings& Defaults() {
    static const TSettings defaults;
    return defaults;
}

// The order of the rows is the order of the keys in a file written afresh.
constexpr TSettingRow kRows[] = {
    {.Section = "Options",
     .Key = "IsNotTreatSubfolders",
     .Kind = K::Bool,
     .Flag = &S::IsNotTreatSubfolders},
    {.Section = "Options",
     .Key = "IsNotKeepStructure",
     .Kind = K::Bool,
     .Flag = &S::IsNotKeepStructure},
    {.Section = "Options",
     .Key = "IsLogCompletedFiles",
     .Kind = K::Bool,
     .Flag = &S::IsLogCompletedFiles},
    // A missing key loads 0, which the range then makes the smallest count.
    {.Section = "Options",
     .Key = "TreadNum",
     .Kind = K::Integer,
     .Number = &S::TreadNum,
     .Rule = TRangeRule::Clamp,
     .Min = S::kMinThreads,
     .Max = S::kMaxThreads},
    {.Section = "Options",
     .Key = "AttemptsNum",
     .Kind = K::Integer,
     .Number = &S::AttemptsNum,
     .Rule = TRangeRule::Clamp,
     .Min = S::kMinAttempts,
     .Max = S::kMaxAttempts},
    {.Section = "Server", .Key = "Host", .Kind = K::Text, .Text = &S::Host},
    {.Section = "Server", .Key = "TopDir", .Kind = K::Text, .Text = &S::TopDir},
    {.Section = "Server", .Key = "User", .Kind = K::Text, .Text = &S::User},
    {.Section = "Server", .Key = "Password", .Kind = K::Password, .Text = &S::Password},
    {.Section = "Server", .Key = "Passive", .Kind = K::Bool, .Flag = &S::Passive},
    {.Section = "Options",
     .Key = "ReuseConnections",
     .Kind = K::Bool,
     .Flag = &S::ReuseConnections},
    // A missing key means the default (60), not 0 (which waits for ever).
    {.Section = "Options",
     .Key = "Timeout",
     .Kind = K::Integer,
     .Number = &S::Timeout,
     .Rule = TRangeRule::Clamp,
     .Min = 0,
     .Max = S::kMaxTimeout},
    {.Section = "Options", .Key = "SkipUnchanged", .Kind = K::Bool, .Flag = &S::SkipUnchanged},
    {.Section = "Options", .Key = "SafeUpload", .Kind = K::Bool, .Flag = &S::SafeUpload},
    {.Section = "Server",
     .Key = "Security",
     .Kind = K::Integer,
     .Number = &S::Security,
     .Rule = TRangeRule::Refuse,
     .Min = 0,
     .Max = 2,
     .Refusal = " is not 0 (plain FTP), 1 (explicit TLS) or 2 (implicit TLS); choose one in the "
                "window."},
    // Written by "Always" on its own; a save only keeps it.
    {.Section = "Server",
     .Key = "CertFingerprint",
     .Kind = K::Text,
     .Text = &S::CertFingerprint,
     .WrittenWhenSet = true},
    {.Section = "Options",
     .Key = "RateLimit",
     .Kind = K::Integer,
     .Number = &S::RateLimit,
     .Rule = TRangeRule::Clamp,
     .Min = 0,
     .Max = S::kMaxRateLimit},
    {.Section = "Options",
     .Key = "Exclude",
     .Kind = K::Text,
     .Text = &S::Exclude,
     .WholeOrRefused = true},
    {.Section = "Options", .Key = "UploadDotFiles", .Kind = K::Bool, .Flag = &S::UploadDotFiles},
    {.Section = "Server",
     .Key = "Protocol",
     .Kind = K::Integer,
     .Number = &S::Protocol,
     .Rule = TRangeRule::Refuse,
     .Min = 0,
     .Max = 1,
     .Refusal = " is not 0 (FTP) or 1 (SFTP); choose one in the window."},
    {.Section = "Server", .Key = "KeyFile", .Kind = K::Text, .Text = &S::KeyFile},
};

void ReadWriteRow(bool write, THvPrivIniFile& ini, const TSettingRow& row, TSettings& settings,
                  TSettingsReport& report) {
    switch (row.Kind) {
        case K::Bool:
            if (write)
                ini.RWBool(true, row.Section, row.Key, settings.*row.Flag);
            else
                settings.*row.Flag = ini.ReadBool(row.Section, row.Key, Defaults().*row.Flag);
            return;
        case K::Integer: {
            int32_t& value = settings.*row.Number;
            if (write)
                ini.WriteString(row.Section, row.Key, std::to_string(value));
            else
                value = ini.ReadInteger(row.Section, row.Key, Defaults().*row.Number);
            // Checked on a save as well: a value the file would refuse to load is not kept.
            if (row.Rule == TRangeRule::Refuse && (value < row.Min || value > row.Max)) {
                report.Refused = std::string(row.Key) + "=" + std::to_string(value) + row.Refusal;
                value = Defaults().*row.Number;
            }
            return;
        }
        case K::Text: {
            std::string& value = settings.*row.Text;
            if (write && row.WrittenWhenSet && value.empty())
                return;
            // A cut list would upload what its lost end left out: the key keeps what it held.
            if (write && row.WholeOrRefused && value.size() > platform::IniStorage::kMaxValue) {
                report.Refused =
                    std::string(row.Key) + TooLongText() + "; the file keeps its value.";
                return;
            }
            if (write) {
                ini.WriteString(row.Section, row.Key, value);
                return;
            }
            bool cut = false;
            value = ini.ReadString(row.Section, row.Key, Defaults().*row.Text, &cut);
            if (cut && row.WholeOrRefused) {
                report.Refused = std::string(row.Key) + TooLongText() +
                                 "; none of it was taken. Shorten the list in the window.";
                value = Defaults().*row.Text;
            }
            return;
        }
        case K::Password:
            if (!write)
                report.PasswordNotLoaded.clear();
            try {
                ini.RWPassword(write, row.Section, row.Key, settings.*row.Text);
            } catch (const IniPasswordFormError& e) {
                // Only an error for a run that would log in with it, said when it starts.
                report.PasswordNotLoaded = e.what();
            } catch (const IniValueError& e) {
                report.Refused = e.what();
            }
            return;
    }
}

}  // namespace

std::span<const TSettingRow> SettingsTable() {
    return kRows;
}

const TSettingRow* FindSetting(std::string_view key) {
    const auto* row = std::find_if(std::begin(kRows), std::end(kRows),
                                   [key](const TSettingRow& r) { return key == r.Key; });
    return row == std::end(kRows) ? nullptr : row;
}

void ReadWriteSettings(bool write, THvPrivIniFile& ini, TSettings& settings,
                       TSettingsReport& report) {
    for (const TSettingRow& row : kRows)
        ReadWriteRow(write, ini, row, settings, report);
    // The file holds the password in its stored form now.
    if (write)
        report.PasswordNotLoaded.clear();
}

bool FitsOnOneLine(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

const TSettingRow* FirstUnwritableText(const TSettings& settings) {
    for (const TSettingRow& row : kRows) {
        if (row.Kind != K::Text && row.Kind != K::Password)
            continue;
        if (!FitsOnOneLine(settings.*row.Text))
            return &row;
    }
    return nullptr;
}

const TSettingRow* FirstTooLongText(const TSettings& settings) {
    for (const TSettingRow& row : kRows)
        if (row.WholeOrRefused && (settings.*row.Text).size() > platform::IniStorage::kMaxValue)
            return &row;
    return nullptr;
}

std::string TooLongText() {
    return " holds more than " + std::to_string(platform::IniStorage::kMaxValue) +
           " characters, which a value of the settings file cannot keep whole";
}

TSettings ClampedSettings(TSettings settings) {
    for (const TSettingRow& row : kRows)
        if (row.Rule == TRangeRule::Clamp)
            settings.*row.Number = std::clamp(settings.*row.Number, row.Min, row.Max);
    return settings;
}
