// The command line of an SFTP job: sftp:// URLs, --key-file, and the FTP options beside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/JobOptions.h"

namespace {

struct SftpUrlCase {
    const char* Url;
    bool Ok;
    const char* User = "";
    const char* Host = "";
    const char* HostName = "";
    const char* TopDir = "";
};

class SftpUrl : public ::testing::TestWithParam<SftpUrlCase> {};

// The path reads as for ftp://: relative to the login folder, absolute behind %2F.
TEST_P(SftpUrl, ReadsAsTheSettingsTakeIt) {
    const SftpUrlCase& c = GetParam();
    TJobUrl url;
    std::string error;
    ASSERT_EQ(ParseJobUrl(c.Url, url, error), c.Ok) << c.Url << ": " << error;
    if (!c.Ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(url.Protocol, 1);
    EXPECT_EQ(url.Security, 0);
    EXPECT_EQ(url.User, c.User);
    EXPECT_EQ(url.Host, c.Host);
    EXPECT_EQ(url.HostName, c.HostName);
    EXPECT_EQ(url.TopDir, c.TopDir);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SftpUrl,
    ::testing::Values(SftpUrlCase{"sftp://example.org", true, "", "example.org", "example.org", ""},
                      SftpUrlCase{"SFTP://u@h:2222/www/site/", true, "u", "h:2222", "h",
                                  "www/site"},
                      SftpUrlCase{"sftp://h/%2Fsrv/www", true, "", "h", "h", "/srv/www"},
                      SftpUrlCase{"sftp://u@[::1]:2222/up", true, "u", "[::1]:2222", "::1", "up"},
                      SftpUrlCase{"sftp://u:secret@h/x", false}, SftpUrlCase{"sftp://h:0/", false},
                      SftpUrlCase{"sftp:///x", false}));

TEST(SftpJob, UrlSetsTheProtocolAndKeyFileTheKey) {
    const TJobArgsResult r =
        ParseJobArgs({"--upload", "job.ini", "sftp://bob@h/up", "--key-file", "/keys/id_ed25519"});
    ASSERT_EQ(r.Exit, 0) << r.Error;
    EXPECT_TRUE(r.Args.HasJobOptions());
    TSettings s;
    s.Security = 2;  // the configuration's FTP choice
    s.KeyFile = "/ini/key";
    r.Args.ApplyTo(s);
    EXPECT_EQ(s.Protocol, 1);
    EXPECT_EQ(s.Security, 0);
    EXPECT_EQ(s.Host, "h");
    EXPECT_EQ(s.User, "bob");
    EXPECT_EQ(s.TopDir, "up");
    EXPECT_EQ(s.KeyFile, "/keys/id_ed25519");

    // An ftp:// URL makes an SFTP configuration's run FTP again; its key file stays.
    TSettings ftp;
    ftp.Protocol = 1;
    ftp.KeyFile = "/ini/key";
    ParseJobArgs({"ftp://h/"}).Args.ApplyTo(ftp);
    EXPECT_EQ(ftp.Protocol, 0);
    EXPECT_EQ(ftp.KeyFile, "/ini/key");
}

struct SftpArgsCase {
    std::vector<std::string> Args;
    int Exit;
};

class SftpArgs : public ::testing::TestWithParam<SftpArgsCase> {};

TEST_P(SftpArgs, RefusesWithItsCode) {
    const TJobArgsResult r = ParseJobArgs(GetParam().Args);
    EXPECT_EQ(r.Exit, GetParam().Exit) << r.Error;
    EXPECT_EQ(r.Error.empty(), r.Exit == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SftpArgs,
    ::testing::Values(
        // SSH protects SFTP: no security goes with it, not even plain.
        SftpArgsCase{{"sftp://h/", "--security", "plain"}, 3},
        SftpArgsCase{{"--security=implicit", "sftp://h/"}, 3},
        // FTP's connection options are accepted and do nothing.
        SftpArgsCase{{"sftp://h/", "--passive", "--reuse", "--cert-fingerprint", "AB:CD"}, 0},
        SftpArgsCase{{"sftp://h/", "--active", "--no-reuse"}, 0}, SftpArgsCase{{"--key-file=k"}, 0},
        SftpArgsCase{{"--key-file="}, 3}, SftpArgsCase{{"--key-file"}, 2},
        SftpArgsCase{{"ftp://h/", "sftp://h/"}, 2}));

}  // namespace
