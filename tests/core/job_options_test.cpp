// The command line of a URL job: the URL forms, the options and their ranges.
#include <gtest/gtest.h>

#include "run/JobOptions.h"

namespace {

// Tables and single cases drive the parsing of a job's command line. ParseJobUrl is tried alone on
// URL strings, while ParseJobArgs takes whole argument lists, checked for the exit code or for the
// Args it fills. ApplyTo then lays those Args over a TSettings that plays the configuration, which
// shows what is overridden and what stays. FindNetrc is checked apart from these, on netrc text
// passed as a string. Each test builds its own inputs, so rows can be added without regard to
// order.
struct UrlCase {
    const char* Url;
    bool Ok;
    // The defaults from here on let a refused row stop after Ok, because the test returns before
    // it compares these fields.
    int32_t Security = 0;
    const char* User = "";
    const char* Host = "";
    const char* HostName = "";
    const char* TopDir = "";
    int32_t Protocol = 0;  // 1: SFTP
};

class JobUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(JobUrl, ReadsAsTheSettingsTakeIt) {
    const UrlCase& c = GetParam();
    TJobUrl url;
    std::string error;
    // ASSERT rather than EXPECT: after a wrong verdict the fields of url would only add misleading
    // failures.
    ASSERT_EQ(ParseJobUrl(c.Url, url, error), c.Ok) << c.Url << ": " << error;
    if (!c.Ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(url.Protocol, c.Protocol);
    EXPECT_EQ(url.Security, c.Security);
    EXPECT_EQ(url.User, c.User);
    EXPECT_EQ(url.Host, c.Host);
    EXPECT_EQ(url.HostName, c.HostName);
    EXPECT_EQ(url.TopDir, c.TopDir);
}

// The scheme, in either letter case, sets Security: ftp 0, ftpes 1, ftps 2. Host keeps port and
// brackets while HostName drops both, so "[::1]:2121" gives "::1". The last @ ends the user, so
// "a@b@h" is user "a@b" on host "h", and "first%40corp" decodes to "first@corp". A trailing slash
// is dropped from "/www/site/", yet a lone "%2F" stays "/". Ports 0 and 65536 are both refused.
INSTANTIATE_TEST_SUITE_P(
    Forms, JobUrl,
    ::testing::Values(
        UrlCase{"ftp://example.org", true, 0, "", "example.org", "example.org", ""},
        UrlCase{"ftp://example.org/", true, 0, "", "example.org", "example.org", ""},
        UrlCase{"FTPES://u@h:2121/www/site/", true, 1, "u", "h:2121", "h", "www/site"},
        UrlCase{"ftps://h/a", true, 2, "", "h", "h", "a"},
        // The path is relative to the login folder; an escaped slash first makes it absolute.
        UrlCase{"ftp://h/%2Fsrv/www", true, 0, "", "h", "h", "/srv/www"},
        UrlCase{"ftp://h/%2fsrv", true, 0, "", "h", "h", "/srv"},
        UrlCase{"ftp://h/%2F", true, 0, "", "h", "h", "/"},
        UrlCase{"ftp://h/my%20site/a%2Fb", true, 0, "", "h", "h", "my site/a/b"},
        UrlCase{"ftp://first%40corp@h/x", true, 0, "first@corp", "h", "h", "x"},
        UrlCase{"ftp://a@b@h/x", true, 0, "a@b", "h", "h", "x"},
        UrlCase{"ftp://[::1]:2121/x", true, 0, "", "[::1]:2121", "::1", "x"},
        UrlCase{"ftp://u@[fe80::1]/", true, 0, "u", "[fe80::1]", "fe80::1", ""},
        // SFTP: the path reads as for ftp://; SSH protects it, so no security.
        UrlCase{"sftp://example.org", true, 0, "", "example.org", "example.org", "", 1},
        UrlCase{"SFTP://u@h:2222/www/site/", true, 0, "u", "h:2222", "h", "www/site", 1},
        UrlCase{"sftp://h/%2Fsrv/www", true, 0, "", "h", "h", "/srv/www", 1},
        UrlCase{"sftp://u@[::1]:2222/up", true, 0, "u", "[::1]:2222", "::1", "up", 1},
        UrlCase{"sftp://u:secret@h/x", false}, UrlCase{"sftp://h:0/", false},
        UrlCase{"sftp:///x", false},
        // Refused: a password, other schemes, broken escapes, ports and hosts.
        UrlCase{"ftp://u:secret@h/x", false}, UrlCase{"ftp://u:@h/x", false},
        UrlCase{"http://h/x", false}, UrlCase{"h/x", false}, UrlCase{"ftp://h/a%2", false},
        UrlCase{"ftp://h/a%zz", false}, UrlCase{"ftp://h/a%0Ab", false},
        UrlCase{"ftp://h:0/", false}, UrlCase{"ftp://h:65536/", false},
        UrlCase{"ftp://h:21x/", false}, UrlCase{"ftp://:21/", false}, UrlCase{"ftp:///x", false},
        UrlCase{"ftp://@h/x", false}, UrlCase{"ftp://[::1/x", false},
        UrlCase{"ftp://h/x?y", false}));

// The refusal has to name all three other sources of a password, so rewording the message must
// keep these strings.
TEST(JobUrl, PasswordRefusalPointsToTheSafeWays) {
    TJobUrl url;
    std::string error;
    ASSERT_FALSE(ParseJobUrl("ftp://u:secret@h/", url, error));
    EXPECT_NE(error.find("--password-file"), std::string::npos);
    EXPECT_NE(error.find("SKYHAUL_PASSWORD"), std::string::npos);
    EXPECT_NE(error.find(".netrc"), std::string::npos);
    // The refused password itself is not repeated where logs keep it.
    EXPECT_EQ(error.find("secret"), std::string::npos);
}

struct ArgsCase {
    std::vector<std::string> Args;
    int Exit;
};

class JobArgsExit : public ::testing::TestWithParam<ArgsCase> {};

// One check covers both outcomes: the error text is empty exactly when the exit code is 0, so a
// refusal without a message fails too.
TEST_P(JobArgsExit, RefusesWithItsCode) {
    const TJobArgsResult r = ParseJobArgs(GetParam().Args);
    EXPECT_EQ(r.Exit, GetParam().Exit) << r.Error;
    EXPECT_EQ(r.Error.empty(), r.Exit == 0);
}

// Exit 3 means an option was understood but its value or combination is refused; exit 2 means the
// command line itself is malformed. The rows sit on both sides of the limits: threads 1 to 20,
// attempts up to 30, timeout 0 to 3600. So "--threads=" (empty value) is 3, but "--threads" with
// nothing after it is 2. The conflict between scheme and --security is found in either order.
INSTANTIATE_TEST_SUITE_P(
    Values, JobArgsExit,
    ::testing::Values(
        // The ranges are the window's.
        ArgsCase{{"--threads", "1"}, 0}, ArgsCase{{"--threads=20"}, 0},
        ArgsCase{{"--threads", "0"}, 3}, ArgsCase{{"--threads=21"}, 3},
        ArgsCase{{"--threads", "4x"}, 3}, ArgsCase{{"--threads="}, 3},
        ArgsCase{{"--attempts", "30"}, 0}, ArgsCase{{"--attempts", "31"}, 3},
        ArgsCase{{"--timeout", "0"}, 0}, ArgsCase{{"--timeout", "3600"}, 0},
        ArgsCase{{"--timeout", "-1"}, 3}, ArgsCase{{"--timeout", "3601"}, 3},
        ArgsCase{{"--security", "implicit"}, 0}, ArgsCase{{"--security", "tls"}, 3},
        ArgsCase{{"--cert-fingerprint="}, 3},
        // The scheme says the security; a --security that agrees is no conflict.
        ArgsCase{{"ftpes://h/", "--security", "explicit"}, 0},
        ArgsCase{{"ftp://h/", "--security=explicit"}, 3},
        ArgsCase{{"--security", "plain", "ftps://h/"}, 3}, ArgsCase{{"ftp://u:pw@h/"}, 3},
        ArgsCase{{"--password", "pw"}, 3}, ArgsCase{{"--password=pw"}, 3},
        // Usage errors.
        ArgsCase{{"--threads"}, 2}, ArgsCase{{"--bogus"}, 2}, ArgsCase{{"--passive=1"}, 2},
        ArgsCase{{"a.ini", "b.ini"}, 2}, ArgsCase{{"ftp://h/", "ftp://g/"}, 2}));

TEST(JobArgs, LastOfAPairWinsAndOverridesApply) {
    const TJobArgsResult r =
        ParseJobArgs({"--upload", "job.ini", "--passive", "--active", "--flat", "--source=/src",
                      "--threads", "3", "--no-recurse", "--recurse", "ftpes://bob@h:2121/%2Fwww"});
    ASSERT_EQ(r.Exit, 0) << r.Error;
    EXPECT_EQ(r.Args.Config, "job.ini");
    EXPECT_EQ(r.Args.Source, "/src");
    EXPECT_TRUE(r.Args.HasJobOptions());

    // User, Passive and IsNotTreatSubfolders start with values the arguments must change, so the
    // checks below can't pass by default. SafeUpload and AttemptsNum are named by no option and
    // must come through untouched.
    TSettings s;
    s.User = "ini-user";
    s.Passive = true;
    s.IsNotTreatSubfolders = true;
    s.SafeUpload = true;
    s.AttemptsNum = 9;
    r.Args.ApplyTo(s);
    // The port stays inside Host, in the form the URL gave it.
    EXPECT_EQ(s.Host, "h:2121");
    EXPECT_EQ(s.User, "bob");
    EXPECT_EQ(s.TopDir, "/www");
    EXPECT_EQ(s.Security, 1);
    EXPECT_FALSE(s.Passive);
    EXPECT_TRUE(s.IsNotKeepStructure);
    // The field is negative, so the later --recurse has to clear it; had --no-recurse won, it
    // would still be true.
    EXPECT_FALSE(s.IsNotTreatSubfolders);
    EXPECT_EQ(s.TreadNum, 3);
    // What no option names keeps the configuration's value.
    EXPECT_TRUE(s.SafeUpload);
    EXPECT_EQ(s.AttemptsNum, 9);
}

// A URL without a user must not blank the configured one, or a job would lose its login just by
// naming another folder.
TEST(JobArgs, UrlWithoutUserKeepsTheConfigurationsUser) {
    const TJobArgsResult r = ParseJobArgs({"ftp://h/x"});
    ASSERT_EQ(r.Exit, 0);
    TSettings s;
    s.User = "ini-user";
    r.Args.ApplyTo(s);
    EXPECT_EQ(s.User, "ini-user");
}

TEST(JobArgs, ConfigAloneIsNoJob) {
    const TJobArgsResult r = ParseJobArgs({"--upload", "job.ini"});
    ASSERT_EQ(r.Exit, 0);
    // A configuration path alone sets Config but doesn't count as a job option; the other tests
    // get true from a URL, a flag or a key file.
    EXPECT_FALSE(r.Args.HasJobOptions());
    // A dash alone is a file name; after "--" everything is.
    EXPECT_EQ(ParseJobArgs({"--upload", "-"}).Args.Config, "-");
    // Without the "--" this same word would be a usage error, exit 2, for its missing value.
    EXPECT_EQ(ParseJobArgs({"--", "--threads"}).Args.Config, "--threads");
}

}  // namespace

namespace {

struct NetrcCase {
    const char* Text;
    const char* Host;
    // Empty means no user was asked for, so an entry's login is taken as found.
    const char* User;
    const char* Login;
    const char* Password;
};

class Netrc : public ::testing::TestWithParam<NetrcCase> {};

// No match is reported as an entry with both strings empty, which is what rows expecting "" check.
TEST_P(Netrc, FindsTheEntryFtpAndCurlWouldUse) {
    const NetrcCase& c = GetParam();
    const TNetrcEntry e = FindNetrc(c.Text, c.Host, c.User);
    EXPECT_EQ(e.Login, c.Login);
    EXPECT_EQ(e.Password, c.Password);
}

// Host names match whole and without regard to case: "H" serves "h", but "hh" doesn't. Line breaks
// count as plain spacing, and quotes keep a space inside a password. The macdef body runs to the
// blank line, so the "machine" line within it is macro text, and the entry after it is the one
// found.
INSTANTIATE_TEST_SUITE_P(
    Files, Netrc,
    ::testing::Values(
        NetrcCase{"machine h login bob password pw\n", "h", "", "bob", "pw"},
        NetrcCase{"machine H\n  login bob\n  password pw\n", "h", "bob", "bob", "pw"},
        // With a user given, only an entry with that login counts.
        NetrcCase{"machine h login ann password a\nmachine h login bob password b\n", "h", "bob",
                  "bob", "b"},
        NetrcCase{"machine h login ann password a\n", "h", "bob", "", ""},
        // The first matching entry wins; default only when no machine matched before it.
        NetrcCase{"machine g login x password 1\ndefault login anon password d\n", "h", "", "anon",
                  "d"},
        NetrcCase{"machine h login bob password first\nmachine h login bob password second\n", "h",
                  "", "bob", "first"},
        NetrcCase{"machine hh login bob password pw\n", "h", "", "", ""},
        NetrcCase{"machine h login bob password \"with space\"\n", "h", "", "bob", "with space"},
        NetrcCase{"macdef init\ncd /x\nmachine h login m password m\n\nmachine h login bob "
                  "password pw\n",
                  "h", "", "bob", "pw"},
        NetrcCase{"", "h", "", "", ""}));

// Runs the sftp URL and --key-file through parsing and ApplyTo together, over settings that
// already hold FTP security and another key.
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

// A second set of rows for the JobArgsExit test above; its prefix must differ from "Values"
// because GoogleTest builds the test names from it. Even "plain" conflicts here, unlike a
// --security that agrees with an FTP scheme. Two URLs stay a usage error, exit 2, also when their
// schemes differ.
INSTANTIATE_TEST_SUITE_P(
    Sftp, JobArgsExit,
    ::testing::Values(
        // SSH protects SFTP: no security goes with it, not even plain.
        ArgsCase{{"sftp://h/", "--security", "plain"}, 3},
        ArgsCase{{"--security=implicit", "sftp://h/"}, 3},
        // FTP's connection options are accepted and do nothing.
        ArgsCase{{"sftp://h/", "--passive", "--reuse", "--cert-fingerprint", "AB:CD"}, 0},
        ArgsCase{{"sftp://h/", "--active", "--no-reuse"}, 0}, ArgsCase{{"--key-file=k"}, 0},
        ArgsCase{{"--key-file="}, 3}, ArgsCase{{"--key-file"}, 2},
        ArgsCase{{"ftp://h/", "sftp://h/"}, 2}));

}  // namespace
