// --limit-rate: the rate forms, their range, and that the value overrides RateLimit for the run.
#include <gtest/gtest.h>

#include "run/JobOptions.h"

namespace {

// Runs a table of value texts through ParseRateLimit, then follows --limit-rate through
// ParseJobArgs and Args.ApplyTo into a TSettings. An accepted text gives KiB per second, with k, M
// and G in either case as steps of 1024. A refused text fails with an error that names the upper
// bound.
struct RateCase {
    const char* Text;
    bool Ok;
    int32_t KiB = 0;
};

class LimitRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(LimitRate, ReadsKiBPerSecond) {
    const RateCase& c = GetParam();
    // -1 is no accepted result, so a case such as "0" also shows that the output was really
    // written.
    int32_t kib = -1;
    std::string error;
    ASSERT_EQ(ParseRateLimit(c.Text, kib, error), c.Ok) << c.Text << ": " << error;
    if (c.Ok) {
        EXPECT_EQ(kib, c.KiB) << c.Text;
    } else {
        EXPECT_NE(error.find("10000000 KiB/s"), std::string::npos) << error;
    }
}

// 2M is 2 * 1024 = 2048. 9765M gives 9999360 and fits, while 9766M would be 10000384, past
// 10000000. 18014398509481984 is 2^54, so with G the product is 2^74, which wraps to 0 in 64 bits:
// a range check made only after multiplying would accept it.
INSTANTIATE_TEST_SUITE_P(
    Forms, LimitRate,
    ::testing::Values(
        RateCase{"0", true, 0}, RateCase{"0M", true, 0}, RateCase{"512", true, 512},
        RateCase{"512k", true, 512}, RateCase{"512K", true, 512}, RateCase{"2M", true, 2048},
        RateCase{"2m", true, 2048}, RateCase{"1G", true, 1048576}, RateCase{"9g", true, 9437184},
        RateCase{"10000000", true, 10'000'000}, RateCase{"9765M", true, 9999360},
        // Past the range, also through a suffix.
        RateCase{"10000001", false}, RateCase{"9766M", false}, RateCase{"10G", false},
        RateCase{"99999999999999999999", false}, RateCase{"18014398509481984G", false},
        // Not a whole number with at most one suffix.
        RateCase{"", false}, RateCase{"k", false}, RateCase{"-1", false}, RateCase{"+5", false},
        RateCase{"1.5M", false}, RateCase{"2MB", false}, RateCase{"2 M", false},
        RateCase{" 2M", false}, RateCase{"2T", false}, RateCase{"2KiB", false}));

TEST(LimitRateOption, OverridesTheSettingForTheRun) {
    for (const auto& args : {std::vector<std::string>{"--upload", "--limit-rate=2M", "a.ini"},
                             std::vector<std::string>{"--upload", "--limit-rate", "2M", "a.ini"}}) {
        const TJobArgsResult r = ParseJobArgs(args);
        ASSERT_EQ(r.Exit, 0) << r.Error;
        EXPECT_TRUE(r.Args.HasJobOptions());
        EXPECT_EQ(r.Args.Config, "a.ini");
        TSettings s;
        s.RateLimit = 100;
        // Comparing whole settings shows that ApplyTo changes RateLimit and nothing else.
        TSettings want = s;
        want.RateLimit = 2048;
        r.Args.ApplyTo(s);
        EXPECT_EQ(s, want);
    }
    // 0 lifts a limit the configuration sets.
    const TJobArgsResult none = ParseJobArgs({"--upload", "--limit-rate=0", "a.ini"});
    ASSERT_EQ(none.Exit, 0);
    TSettings s;
    s.RateLimit = 100;
    none.Args.ApplyTo(s);
    EXPECT_EQ(s.RateLimit, 0);
    // Without the option the configuration's limit stays.
    TSettings kept;
    kept.RateLimit = 100;
    ParseJobArgs({"--upload", "a.ini"}).Args.ApplyTo(kept);
    EXPECT_EQ(kept.RateLimit, 100);
}

// A value out of range gives 3, a missing value 2. The error names option and value with a blank
// between them, even when they were joined by "=".
TEST(LimitRateOption, RefusedValueExitsWithThree) {
    const TJobArgsResult r = ParseJobArgs({"--upload", "--limit-rate=11G", "a.ini"});
    EXPECT_EQ(r.Exit, 3);
    EXPECT_NE(r.Error.find("--limit-rate 11G"), std::string::npos) << r.Error;
    EXPECT_EQ(ParseJobArgs({"--upload", "--limit-rate"}).Exit, 2);
}

}  // namespace
