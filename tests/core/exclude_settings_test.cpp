// The file-choosing settings (Exclude, UploadDotFiles) through a real settings file: they go
// there and back, and a pattern list longer than a value of the file keeps is refused on a load
// and on a save instead of being cut.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "config/HvIni.h"
#include "config/Settings.h"
#include "platform/IniStorage.h"
#include "platform/MainThread.h"
#include "platform/MessageBoxes.h"
#include "run/UploadRun.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr size_t kKept = platform::IniStorage::kMaxValue;

// A pattern list of exactly n characters.
std::string ListOf(size_t n) {
    std::string list;
    while (list.size() < n)
        list += "*.x" + std::to_string(list.size()) + ";";
    list.resize(n);
    list.back() = 'z';
    return list;
}

struct LengthCase {
    size_t length;
    bool refused;
};

class StoredLength : public testing::TestWithParam<LengthCase> {};

TEST_P(StoredLength, IsTakenWholeOrRefused) {
    const LengthCase& c = GetParam();
    TempDir dir;
    const std::string file = (dir.Path() / "s.ini").string();
    const std::string list = ListOf(c.length);
    WriteFile(file, "[Options]\nExclude=" + list + "\nUploadDotFiles=1\n");
    THvPrivIniFile ini(file);
    TSettings s;
    TSettingsReport report;
    ReadWriteSettings(false, ini, s, report);
    EXPECT_EQ(s.Exclude, c.refused ? "" : list);
    // The other keys load as they are.
    EXPECT_TRUE(s.UploadDotFiles);
    if (c.refused)
        EXPECT_EQ(report.Refused,
                  "Exclude holds more than 2047 characters, which a value of the settings file "
                  "cannot keep whole; none of it was taken. Shorten the list in the window.");
    else
        EXPECT_EQ(report.Refused, "");
}

INSTANTIATE_TEST_SUITE_P(ExcludeSettings, StoredLength,
                         testing::Values(LengthCase{1, false}, LengthCase{kKept, false},
                                         LengthCase{kKept + 1, true}, LengthCase{3 * kKept, true}));

TEST(ExcludeSettings, ASaveOfATooLongListKeepsTheStoredOne) {
    TempDir dir;
    const std::string file = (dir.Path() / "s.ini").string();
    WriteFile(file, "[Options]\nExclude=*.old\n");
    THvPrivIniFile ini(file);
    TSettings s;
    s.Exclude = ListOf(kKept + 1);
    TSettingsReport report;
    ReadWriteSettings(true, ini, s, report);
    EXPECT_NE(report.Refused.find("holds more than 2047 characters"), std::string::npos);
    EXPECT_EQ(ini.ReadString("Options", "Exclude", ""), "*.old");
    EXPECT_EQ(FirstTooLongText(s), FindSetting("Exclude"));
    s.Exclude.pop_back();
    EXPECT_EQ(FirstTooLongText(s), nullptr);
}

struct Quiet final : TRunListener {};

// The run's load and save, as the window's Save button and its start use them.
class ExcludeConfig : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chdir("/"), 0);
        platform::SetBoxes(&boxes);
        file = (cfg.Path() / "run.ini").string();
        WriteFile(file, "[Directories]\nSrc_CfgDir_=" + src.Str() +
                            "/\n[Options]\nExclude=*.old\n[Server]\nHost=h\n");
        run.SetCommandLineConfig(file);
        run.OpenSettings();
        ASSERT_TRUE(boxes.shown.empty());
    }
    void TearDown() override { platform::SetBoxes(nullptr); }

    platform::RecordingBoxes boxes;
    platform::EventLoop loop;
    Quiet view;
    TempDir src, cfg;
    std::string file;
    TUploadRun run{loop, view};
};

TEST_F(ExcludeConfig, NewKeysGoThereAndBack) {
    EXPECT_EQ(Skyhaul_MFm::Settings.Exclude, "*.old");
    EXPECT_FALSE(Skyhaul_MFm::Settings.UploadDotFiles);
    Skyhaul_MFm::Settings.Exclude = "*.tmp;build/;/top-only.txt;**/cache/";
    Skyhaul_MFm::Settings.UploadDotFiles = true;
    run.ReadWriteConfig(true);
    ASSERT_TRUE(boxes.shown.empty());
    Skyhaul_MFm::Settings = TSettings{};
    run.OpenSettings();
    EXPECT_EQ(run.Fields().Exclude, "*.tmp;build/;/top-only.txt;**/cache/");
    EXPECT_TRUE(run.Fields().UploadDotFiles);
    EXPECT_EQ(run.EndCause, TRunEnd::None);
}

TEST_F(ExcludeConfig, TooLongListIsNotSavedAndNotLoaded) {
    const std::string before = ReadFile(file);
    Skyhaul_MFm::Settings.Exclude = ListOf(kKept + 1);
    run.ReadWriteConfig(true);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text,
              "Error to write configuration file \"" + file +
                  "\"\r\nCause: the value of Exclude holds more than 2047 characters, which a "
                  "value of the settings file cannot keep whole. Nothing was written.");
    EXPECT_EQ(ReadFile(file), before);

    // Written by hand: the load says so and takes no pattern of it.
    boxes.shown.clear();
    WriteFile(file, "[Directories]\nSrc_CfgDir_=" + src.Str() +
                        "/\n[Options]\nExclude=" + ListOf(kKept + 1) + "\n[Server]\nHost=h\n");
    run.OpenSettings();
    EXPECT_EQ(run.EndCause, TRunEnd::Config);
    EXPECT_EQ(run.Fields().Exclude, "");
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, platform::BoxKind::Error);
    EXPECT_EQ(
        boxes.shown[0].text.rfind(
            "Configuration file \"" + file + "\": Exclude holds more than 2047 characters", 0),
        0u)
        << boxes.shown[0].text;
}

}  // namespace
