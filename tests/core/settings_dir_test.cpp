// Where the INI and log files live: next to a portable copy, in the XDG folder when installed.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "common/HvCommon.h"

namespace {

struct DirCase {
    const char* name;
    const char* programDir;
    bool writable;
    const char* configHome;
    const char* home;
    const char* expected;
};

class SettingsDirCases : public ::testing::TestWithParam<DirCase> {};

TEST_P(SettingsDirCases, PicksTheFolder) {
    const DirCase& c = GetParam();
    EXPECT_EQ(SettingsDirFor(c.programDir, c.writable, c.configHome, c.home), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SettingsDirCases,
    ::testing::Values(
        // An installed program never writes next to itself, even as root.
        DirCase{"InstalledAsRoot", "/usr/bin/", true, "", "/root", "/root/.config/skyhaul/"},
        DirCase{"InstalledUnderLocal", "/usr/local/bin/", false, "", "/home/me",
                "/home/me/.config/skyhaul/"},
        DirCase{"InstalledWithXdgHome", "/usr/bin/", false, "/srv/cfg", "/home/me",
                "/srv/cfg/skyhaul/"},
        DirCase{"RelativeXdgHomeIsIgnored", "/usr/bin/", false, "cfg", "/home/me",
                "/home/me/.config/skyhaul/"},
        DirCase{"HomeWithTrailingSlash", "/usr/bin/", false, "", "/home/me/",
                "/home/me/.config/skyhaul/"},
        // A portable copy or the build folder keeps its files beside the program.
        DirCase{"PortableWritable", "/opt/skyhaul/", true, "/srv/cfg", "/home/me", "/opt/skyhaul/"},
        DirCase{"BuildFolder", "/work/main/build/", true, "", "/root", "/work/main/build/"},
        DirCase{"PortableReadOnly", "/opt/skyhaul/", false, "", "/home/me",
                "/home/me/.config/skyhaul/"},
        // Only /usr itself and what is under it counts as installed.
        DirCase{"UsrLookalike", "/usrdata/skyhaul/", true, "", "/home/me", "/usrdata/skyhaul/"}),
    [](const ::testing::TestParamInfo<DirCase>& info) { return std::string(info.param.name); });

TEST(SettingsDir, ATestProgramInItsBuildFolderKeepsItsFilesThere) {
    EXPECT_EQ(SettingsDir(), ProgramDir());
}

// The window program, installed apart from skyhaul, must keep the settings where skyhaul does.
TEST(SettingsDir, AHelperTakesTheFolderOfTheProgramThatStartedIt) {
    testsupport::TempDir launcher;
    const std::string own = ProgramDir();
    SetProgramDir(launcher.Str());
    EXPECT_EQ(ProgramDir(), launcher.Str() + "/");
    EXPECT_EQ(SettingsDir(), launcher.Str() + "/");  // writable, not under /usr
    SetProgramDir("");
    EXPECT_EQ(ProgramDir(), own);
}

}  // namespace
