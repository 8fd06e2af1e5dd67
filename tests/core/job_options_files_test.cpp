// The command line's file-choosing options: --exclude adds to the configuration's patterns for
// the run, --dot-files and --no-dot-files override its choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/JobOptions.h"

namespace {

// Each row's arguments go through ParseJobArgs, and an accepted result is laid by ApplyTo over a
// TSettings holding the row's configuration values. The exclude list and dot-file choice are then
// compared with the row. A refused row ends at its exit code and a non-empty error.
struct FilesCase {
    const char* label;
    std::vector<std::string> args;
    const char* configExclude;
    bool configDots;
    int exit;
    const char* exclude;  // after the options are applied
    bool dots;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failure names the row by its
// label.
void PrintTo(const FilesCase& c, std::ostream* os) {
    *os << c.label;
}

class FileOptions : public ::testing::TestWithParam<FilesCase> {};

TEST_P(FileOptions, OverrideTheConfigurationForTheRun) {
    const FilesCase& c = GetParam();
    const TJobArgsResult r = ParseJobArgs(c.args);
    ASSERT_EQ(r.Exit, c.exit) << r.Error;
    // Nothing is applied after a refusal, so the exclude and dots columns of such rows are never
    // compared.
    if (r.Exit != 0) {
        EXPECT_FALSE(r.Error.empty());
        return;
    }
    EXPECT_TRUE(r.Args.HasJobOptions());
    TSettings s;
    s.Exclude = c.configExclude;
    s.UploadDotFiles = c.configDots;
    r.Args.ApplyTo(s);
    EXPECT_EQ(s.Exclude, c.exclude);
    EXPECT_EQ(s.UploadDotFiles, c.dots);
}

// Patterns join with semicolons, the configuration's first: "*.o" plus "*.tmp" and "build/" gives
// "*.o;*.tmp;build/". A pattern with no content exits 3; a missing or unexpected value exits 2.
INSTANTIATE_TEST_SUITE_P(
    Table, FileOptions,
    ::testing::Values(
        FilesCase{
            "OneAdded", {"--upload", "--exclude", "*.tmp", "c"}, "", false, 0, "*.tmp", false},
        FilesCase{"RepeatedAfterTheConfigs",
                  {"--exclude=*.tmp", "--exclude", "build/", "c"},
                  "*.o",
                  false,
                  0,
                  "*.o;*.tmp;build/",
                  false},
        FilesCase{"DotFilesOn", {"--dot-files", "c"}, "*.o", false, 0, "*.o", true},
        FilesCase{"DotFilesOff", {"--no-dot-files", "c"}, "", true, 0, "", false},
        FilesCase{"LastOneCounts", {"--dot-files", "--no-dot-files", "c"}, "", true, 0, "", false},
        FilesCase{"EmptyPattern", {"--exclude=", "c"}, "", false, 3, "", false},
        FilesCase{"OnlySeparators", {"--exclude", " ; ", "c"}, "", false, 3, "", false},
        FilesCase{"MissingValue", {"c", "--exclude"}, "", false, 2, "", false},
        FilesCase{"FlagWithValue", {"--dot-files=1", "c"}, "", false, 2, "", false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
