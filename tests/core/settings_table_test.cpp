// The table of settings against a real settings file: every row goes through the file and back
// alone, missing keys load their defaults, values out of range are kept in range or refused,
// and a file written afresh holds its keys byte for byte as the program has always written them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/HvIni.h"
#include "config/Settings.h"

namespace {

using testsupport::FileLines;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Settings where every member differs from what a missing key loads, so a read that leaves a
// member alone shows.
TSettings Junk() {
    // The bools are true and the texts "junk", unlike the false and empty that an absent key
    // gives.
    TSettings s;
    s.IsNotTreatSubfolders = s.IsNotKeepStructure = s.IsLogCompletedFiles = true;
    s.Passive = s.ReuseConnections = s.SkipUnchanged = s.SafeUpload = s.UploadDotFiles = true;
    // No default is -77: Timeout loads 60 and the other numbers 0. A number still at -77 after a
    // load was skipped by the read.
    s.TreadNum = s.AttemptsNum = s.Timeout = s.Security = s.RateLimit = s.Protocol = -77;
    s.Host = s.TopDir = s.User = s.Password = s.CertFingerprint = s.Exclude = s.KeyFile = "junk";
    return s;
}

// Reads the file over Junk() instead of over fresh defaults, so a row that leaves its member alone
// cannot pass for one that loaded a default. The report is the caller's, and texts already in it
// go into the read as they are.
TSettings Load(const std::string& file, TSettingsReport& report) {
    THvPrivIniFile ini(file);
    TSettings s = Junk();
    ReadWriteSettings(false, ini, s, report);
    return s;
}

// For files that should load without complaint: any refused value or unloadable password fails the
// test here, so callers compare only the settings. Tests that expect a complaint use the overload
// that takes a report.
TSettings Load(const std::string& file) {
    TSettingsReport report;
    TSettings s = Load(file, report);
    EXPECT_EQ(report.Refused, "");
    EXPECT_EQ(report.PasswordNotLoaded, "");
    return s;
}

// s is taken by value because ReadWriteSettings works on a reference in both directions; the
// caller's settings stay as they were for the later comparison.
void Save(const std::string& file, TSettings s) {
    THvPrivIniFile ini(file);
    TSettingsReport report;
    ReadWriteSettings(true, ini, s, report);
    EXPECT_EQ(report.Refused, "");
}

// The key becomes the last part of the test's name. GoogleTest takes only letters, digits and
// underscores there and wants each name once in a suite, so keys must keep to that.
std::string RowName(const testing::TestParamInfo<const TSettingRow*>& info) {
    return info.param->Key;
}

// Returns pointers into the table itself, not copies, so tests can compare a row by its address.
// pick is a plain function pointer: a lambda passed here cannot capture anything.
std::vector<const TSettingRow*> Rows(bool (*pick)(const TSettingRow&)) {
    std::vector<const TSettingRow*> rows;
    for (const TSettingRow& row : SettingsTable())
        if (pick(row))
            rows.push_back(&row);
    return rows;
}

class EveryRow : public testing::TestWithParam<const TSettingRow*> {};

// Only this row's member differs from the defaults: a row that reads or writes another
// member, or another key, loses the value.
TEST_P(EveryRow, RoundTripsAloneThroughTheFile) {
    // saved starts from the defaults and gets one changed member; stored is the text the file
    // should then hold for it.
    const TSettingRow& row = *GetParam();
    TSettings saved;
    std::string stored;
    switch (row.Kind) {
        case TSettingKind::Bool:
            saved.*row.Flag = true;
            stored = "1";
            break;
        case TSettingKind::Integer:
            // A row with a range gets its largest value, which is never refused or clamped; one
            // without gets 1234. Protocol, for example, accepts 0 and 1, so it is saved as "1".
            saved.*row.Number = row.Rule == TRangeRule::None ? 1234 : row.Max;
            // Were the largest value also the default, a row that lost it would load the same
            // number and the test would prove nothing.
            ASSERT_NE(saved.*row.Number, TSettings{}.*row.Number);
            stored = std::to_string(saved.*row.Number);
            break;
        case TSettingKind::Text:
        case TSettingKind::Password:
            // The two last bytes are not valid UTF-8, so the row passes only if the file keeps
            // bytes as they are. The literal is split from the key's name, which makes the value
            // differ from row to row.
            saved.*row.Text = std::string("a value of ") + row.Key + " \xE4\xFF";
            stored = saved.*row.Text;
            break;
    }
    TempDir dir;
    const std::string file = (dir.Path() / "s.ini").string();
    Save(file, saved);
    // Compares all settings, so a value that landed in a second member fails as well as one that
    // got lost.
    EXPECT_EQ(Load(file), saved);
    // The round trip alone would miss a row that writes and reads the same wrong key or form, so
    // the raw text is read too. The fallback "<missing>" tells an absent key from an empty value.
    THvPrivIniFile ini(file);
    if (row.Kind == TSettingKind::Password)
        EXPECT_EQ(DecodePassword(ini.ReadString(row.Section, row.Key, "")), stored);
    else
        EXPECT_EQ(ini.ReadString(row.Section, row.Key, "<missing>"), stored);
}

// A value the file cannot hold on one line is found before anything is written.
class EveryTextRow : public testing::TestWithParam<const TSettingRow*> {};

TEST_P(EveryTextRow, WithLineBreakIsUnwritable) {
    const TSettingRow& row = *GetParam();
    // The third text needs its length given: built from the literal alone it would end at the zero
    // byte and be just "a", which is writable.
    for (const std::string& bad :
         {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
        TSettings s;
        s.*row.Text = bad;
        // The other texts are still at their defaults, so the row reported must be this one,
        // compared by address.
        EXPECT_EQ(FirstUnwritableText(s), &row);
    }
}

INSTANTIATE_TEST_SUITE_P(SettingsTable, EveryRow,
                         testing::ValuesIn(Rows([](const TSettingRow&) { return true; })), RowName);
INSTANTIATE_TEST_SUITE_P(SettingsTable, EveryTextRow,
                         testing::ValuesIn(Rows([](const TSettingRow& row) {
                             // Passwords belong here too: the check looks at the text in the
                             // settings, before it is encoded for the file.
                             return row.Kind == TSettingKind::Text ||
                                    row.Kind == TSettingKind::Password;
                         })),
                         RowName);

TEST(SettingsTable, EveryKeyHasOneRowAndTheMemberOfItsKind) {
    for (const TSettingRow& row : SettingsTable()) {
        // A lookup by key gives one row, so if two rows shared a key, at least one of them would
        // fail this comparison.
        EXPECT_EQ(FindSetting(row.Key), &row) << row.Key;
        const int members = (row.Flag != nullptr) + (row.Number != nullptr) + (row.Text != nullptr);
        EXPECT_EQ(members, 1) << row.Key;
        // With exactly one pointer set, these two lines settle the rest: a row that is neither
        // Bool nor Integer must have Text, which covers both Text and Password. Code that switches
        // on Kind can then use the matching pointer without a null check.
        EXPECT_EQ(row.Flag != nullptr, row.Kind == TSettingKind::Bool) << row.Key;
        EXPECT_EQ(row.Number != nullptr, row.Kind == TSettingKind::Integer) << row.Key;
    }
    EXPECT_EQ(FindSetting("NoSuchKey"), nullptr);
    EXPECT_EQ(FirstUnwritableText(TSettings{}), nullptr);
}

TEST(SettingsTable, MissingFileAndMissingKeysLoadTheDefaults) {
    TempDir dir;
    const std::string missing = (dir.Path() / "none.ini").string();
    const std::string empty = (dir.Path() / "empty.ini").string();
    // Both sections are there but hold none of the table's keys, so a missing key is tested apart
    // from a missing file.
    WriteFile(empty, "[Options]\n[Server]\nOther=1\n");
    for (const std::string& file : {missing, empty}) {
        const TSettings s = Load(file);
        EXPECT_EQ(s, TSettings{});
        // Not 0, which would wait for ever.
        EXPECT_EQ(s.Timeout, 60);
        // The counts load 0 and run with the smallest count.
        const TSettings run = ClampedSettings(s);
        EXPECT_EQ(run.TreadNum, 1);
        EXPECT_EQ(run.AttemptsNum, 1);
        EXPECT_EQ(run.Timeout, 60);
    }
}

// One stored text and what becomes of it: loaded is the member after the read, run the same member
// after ClampedSettings.
struct RangeCase {
    const char* key;
    const char* stored;
    int32_t loaded;
    int32_t run;  // as the run and the spinners take it
    // The whole report text, compared exactly; empty where the value is accepted.
    const char* refused;
};

class OutOfRange : public testing::TestWithParam<RangeCase> {};

TEST_P(OutOfRange, IsKeptInRangeOrRefused) {
    const RangeCase& c = GetParam();
    const TSettingRow* row = FindSetting(c.key);
    ASSERT_NE(row, nullptr);
    TempDir dir;
    const std::string file = (dir.Path() / "s.ini").string();
    // Builds a file with just this key in its row's section, such as "[Options]", "TreadNum=99".
    WriteFile(file, std::string("[") + row->Section + "]\n" + c.key + "=" + c.stored + "\n");
    TSettingsReport report;
    const TSettings s = Load(file, report);
    // The read keeps a number that is merely too large or small, and only ClampedSettings brings
    // it into range: TreadNum=99 loads as 99 and runs as 20.
    EXPECT_EQ(s.*row->Number, c.loaded);
    EXPECT_EQ(ClampedSettings(s).*row->Number, c.run);
    EXPECT_EQ(report.Refused, c.refused);
}

// Three outcomes are covered. Numbers outside a range load unchanged and are clamped for the run.
// Text that is no number loads the default without a complaint, so Timeout=soon gives 60. Security
// and Protocol are choices, where the nearest value would be a different choice: an unknown number
// loads 0 and is refused with a message.
INSTANTIATE_TEST_SUITE_P(
    SettingsTable, OutOfRange,
    testing::Values(
        RangeCase{"TreadNum", "99", 99, 20, ""}, RangeCase{"TreadNum", "0", 0, 1, ""},
        RangeCase{"TreadNum", "abc", 0, 1, ""}, RangeCase{"AttemptsNum", "-4", -4, 1, ""},
        RangeCase{"AttemptsNum", "31", 31, 30, ""}, RangeCase{"Timeout", "99999", 99999, 3600, ""},
        RangeCase{"Timeout", "-1", -1, 0, ""}, RangeCase{"Timeout", "0", 0, 0, ""},
        RangeCase{"Timeout", "soon", 60, 60, ""}, RangeCase{"Security", "2", 2, 2, ""},
        RangeCase{"RateLimit", "20000000", 20000000, 10000000, ""},
        RangeCase{"RateLimit", "-5", -5, 0, ""}, RangeCase{"RateLimit", "fast", 0, 0, ""},
        RangeCase{"Security", "3", 0, 0,
                  "Security=3 is not 0 (plain FTP), 1 (explicit TLS) or 2 (implicit TLS); choose "
                  "one in the window."},
        RangeCase{"Security", "-1", 0, 0,
                  "Security=-1 is not 0 (plain FTP), 1 (explicit TLS) or 2 (implicit TLS); choose "
                  "one in the window."},
        RangeCase{"Protocol", "1", 1, 1, ""}, RangeCase{"Protocol", "sftp", 0, 0, ""},
        RangeCase{"Protocol", "2", 0, 0,
                  "Protocol=2 is not 0 (FTP) or 1 (SFTP); choose one in the window."},
        RangeCase{"Protocol", "-1", 0, 0,
                  "Protocol=-1 is not 0 (FTP) or 1 (SFTP); choose one in the window."}));

// The keys in the order and form the program has always written them; the password's stored
// form differs from save to save, so its line is compared decoded.
TEST(SettingsTable, FreshFileHoldsTheKeysInTheirOrder) {
    // Some members stay at their defaults on purpose: IsNotKeepStructure, ReuseConnections,
    // UploadDotFiles and Exclude must still be written, as 0 or as an empty value.
    TSettings s;
    s.IsNotTreatSubfolders = true;
    s.IsLogCompletedFiles = true;
    s.TreadNum = 9;
    s.AttemptsNum = 3;
    s.Host = "h.example:21";
    s.TopDir = "up/x";
    s.User = "me";
    s.Password = "secret";
    s.Passive = true;
    s.Timeout = 77;
    s.SkipUnchanged = true;
    s.SafeUpload = true;
    s.Security = 1;
    s.RateLimit = 512;
    s.Protocol = 1;
    s.KeyFile = "/home/me/.ssh/id_ed25519";
    TempDir dir;
    // Each pass has a file name of its own, so both saves start without a file. The fingerprint is
    // the one key left out when empty.
    for (const std::string fp : {"", "AB:CD"}) {
        s.CertFingerprint = fp;
        const std::string file = (dir.Path() / ("s" + fp + ".ini")).string();
        Save(file, s);
        std::vector<std::string> lines = FileLines(file);
        ASSERT_GT(lines.size(), 17u);
        ASSERT_EQ(lines[17].rfind("Password=", 0), 0u) << lines[17];
        // "Password=" has nine characters; the rest is the encoded password.
        EXPECT_EQ(DecodePassword(lines[17].substr(9)), "secret");
        lines[17] = "Password=...";
        std::vector<std::string> expected = {"[Options]",
                                             "IsNotTreatSubfolders=1",
                                             "IsNotKeepStructure=0",
                                             "IsLogCompletedFiles=1",
                                             "TreadNum=9",
                                             "AttemptsNum=3",
                                             "ReuseConnections=0",
                                             "Timeout=77",
                                             "SkipUnchanged=1",
                                             "SafeUpload=1",
                                             "RateLimit=512",
                                             "Exclude=",
                                             "UploadDotFiles=0",
                                             "[Server]",
                                             "Host=h.example:21",
                                             "TopDir=up/x",
                                             "User=me",
                                             "Password=...",
                                             "Passive=1",
                                             "Security=1"};
        // The optional line belongs between Security and Protocol, so it is added before the last
        // two.
        if (!fp.empty())
            expected.push_back("CertFingerprint=" + fp);
        expected.push_back("Protocol=1");
        expected.push_back("KeyFile=/home/me/.ssh/id_ed25519");
        EXPECT_EQ(lines, expected);
    }
}

TEST(SettingsTable, StoredPasswordProblemsAreReportedApart) {
    TempDir dir;
    const std::string file = (dir.Path() / "s.ini").string();
    // Typed into the file by hand: only a run that logs in with it fails.
    WriteFile(file, "[Server]\nUser=me\nPassword=secret\n");
    TSettingsReport report;
    // Old text in the report must not stand in for the result of this load; the words looked for
    // below can only come from the new one.
    report.PasswordNotLoaded = "from an earlier load";
    TSettings s = Load(file, report);
    // The password is dropped by itself: User from the same section still loads, and nothing is
    // refused.
    EXPECT_EQ(s.Password, "");
    EXPECT_EQ(s.User, "me");
    EXPECT_EQ(report.Refused, "");
    EXPECT_NE(report.PasswordNotLoaded.find("not in the form"), std::string::npos);
    // Longer than its length digits can say: the file is reported.
    WriteFile(file, "[Server]\nPassword=" + std::string(2 * 260, 'A') + "\n");
    // Cleared so that both texts checked below come from this load alone.
    report = {};
    s = Load(file, report);
    EXPECT_EQ(s.Password, "");
    EXPECT_NE(report.Refused.find("longer than 255 bytes"), std::string::npos);
    EXPECT_EQ(report.PasswordNotLoaded, "");
    // A save stores the password in its form: the problem is gone.
    report.PasswordNotLoaded = "left from the load";
    THvPrivIniFile ini(file);
    // s holds the empty password of the failed load, so this save replaces the overlong text in
    // the file.
    ReadWriteSettings(true, ini, s, report);
    EXPECT_EQ(report.PasswordNotLoaded, "");
    // This Load also expects an empty report, so the overlong password must be gone from the file.
    // ini is still open here: the save has to reach the file before ini is destroyed.
    EXPECT_EQ(Load(file).Password, "");
}

}  // namespace
