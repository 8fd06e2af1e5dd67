// The options that say how an unattended run reports: -q, -v, --json, --log-file.
#include <gtest/gtest.h>

#include "run/JobOptions.h"

namespace {

struct OutputCase {
    std::vector<std::string> Args;
    int Exit;
    int Verbosity;
    bool Json;
    const char* LogFile;  // nullptr: none
};

class OutputOptions : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputOptions, ReadAsGiven) {
    const OutputCase& c = GetParam();
    const TJobArgsResult r = ParseJobArgs(c.Args);
    ASSERT_EQ(r.Exit, c.Exit) << r.Error;
    if (c.Exit != 0)
        return;
    EXPECT_EQ(r.Args.Verbosity, c.Verbosity);
    EXPECT_EQ(r.Args.Json, c.Json);
    EXPECT_EQ(r.Args.LogFile.has_value(), c.LogFile != nullptr);
    if (c.LogFile) {
        EXPECT_EQ(*r.Args.LogFile, c.LogFile);
    }
    // None of them is a run setting: a CONFIG with them alone is still no job of its own.
    EXPECT_FALSE(r.Args.HasJobOptions());
}

INSTANTIATE_TEST_SUITE_P(
    Values, OutputOptions,
    ::testing::Values(OutputCase{{"job.ini"}, 0, 0, false, nullptr},
                      OutputCase{{"job.ini", "-q"}, 0, -1, false, nullptr},
                      OutputCase{{"--quiet", "job.ini", "-q"}, 0, -1, false, nullptr},
                      OutputCase{{"job.ini", "-v", "--verbose"}, 0, 1, false, nullptr},
                      OutputCase{{"job.ini", "-q", "-v"}, 2, 0, false, nullptr},
                      OutputCase{{"job.ini", "--json", "-q"}, 0, -1, true, nullptr},
                      OutputCase{{"job.ini", "--log-file", "a.log"}, 0, 0, false, "a.log"},
                      OutputCase{{"job.ini", "--log-file=b.log", "--json"}, 0, 0, true, "b.log"},
                      // The file name is taken as it is, even one that looks like an option.
                      OutputCase{{"--log-file", "-q", "job.ini"}, 0, 0, false, "-q"},
                      OutputCase{{"job.ini", "--log-file"}, 2, 0, false, nullptr},
                      OutputCase{{"job.ini", "--log-file="}, 3, 0, false, nullptr},
                      OutputCase{{"job.ini", "--json=1"}, 2, 0, false, nullptr}));

}  // namespace
