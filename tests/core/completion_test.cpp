// The bash completion of skyhaul, sourced into bash with bash-completion's own functions: what
// it offers after a few prefixes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TlsServers.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The path starts from the test support folder, which the build passes in as a macro. The script
// is sourced before the cd into the temp folder, so the later change of folder cannot affect how
// this path resolves.
const fs::path kCompletion =
    fs::path(SKYHAUL_TEST_SUPPORT_DIR) / ".." / ".." / "completions" / "skyhaul";
const char* const kBashCompletion = "/usr/share/bash-completion/bash_completion";

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and reopens: it's becomes 'it'\''s'. An empty string
// becomes '' and so still counts as a word, which the cases with an empty last word need.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// COMPREPLY for the command line words (as bash splits them, "=" a word of its own), the
// last one being completed, run in folder.
std::set<std::string> Complete(const std::vector<std::string>& words, const fs::path& folder) {
    std::string array, line;
    for (const std::string& w : words) {
        array += Quote(w) + " ";
        // Rebuilds the line as typed: no blank before the first word or on either side of "=". The
        // words skyhaul, --security, =, ex give "skyhaul --security=ex", while an empty last word
        // leaves a trailing blank, as when the user has just typed a space.
        line += (line.empty() || w == "=" || (!line.empty() && line.back() == '=') ? "" : " ") + w;
    }
    // Sets by hand the variables that bash fills in when Tab is pressed, with the cursor at the
    // end of the line, then calls the function with the command, the current word and the one
    // before it. That takes at least two words, since words.size() - 2 would wrap around with one.
    const std::string script =
        "source " + Quote(kBashCompletion) + " && source " + Quote(kCompletion.string()) +
        " && cd " + Quote(folder.string()) + " && COMP_WORDS=(" + array +
        ") && COMP_CWORD=" + std::to_string(words.size() - 1) + " && COMP_LINE=" + Quote(line) +
        " && COMP_POINT=${#COMP_LINE} && _skyhaul skyhaul " + Quote(words.back()) + " " +
        Quote(words[words.size() - 2]) + "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The script is quoted a second time because popen hands the command to sh, which strips one
    // layer before bash sees it. The two options keep the user's own startup files from changing
    // the result.
    const std::string cmd = "bash --norc --noprofile -c " + Quote(script) + " 2>/dev/null";
    std::set<std::string> out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::string text;
    // A read may end in the middle of a line, so the whole output is gathered before it is split.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        text.append(buf, n);
    ::pclose(p);
    std::istringstream lines(text);
    // With an empty COMPREPLY printf still prints one blank line; dropping it turns "no offers"
    // into an empty set. The set also makes order and repeats irrelevant.
    for (std::string l; std::getline(lines, l);)
        if (!l.empty())
            out.insert(l);
    return out;
}

// Words starts with the command and ends with the word being completed. Want is the complete set
// of offers, so an extra one fails the case too.
struct CompletionCase {
    const char* Name;
    std::vector<std::string> Words;
    std::set<std::string> Want;
};

class Completion : public ::testing::TestWithParam<CompletionCase> {
protected:
    void SetUp() override {
        // On a developer's machine a missing package skips the tests, but in CI it fails them, so
        // they cannot drop out unnoticed. Either way SetUp returns here and the test body does not
        // run.
        if (!fs::exists(kBashCompletion)) {
            if (testsupport::InCi())
                FAIL() << "bash-completion is not installed";
            GTEST_SKIP() << "bash-completion is not installed";
        }
        // The names overlap on purpose. "site" begins two folders and a file, which tells folder
        // completion from file completion, and "ftpnotes.txt" shares its start with the URL
        // schemes.
        fs::create_directories(dir_.Path() / "site");
        fs::create_directories(dir_.Path() / "sites-old");
        WriteFile(dir_.Path() / "site.ini", "");
        WriteFile(dir_.Path() / "ftpnotes.txt", "");
    }
    TempDir dir_;
};

TEST_P(Completion, Offers) {
    const CompletionCase& c = GetParam();
    EXPECT_EQ(Complete(c.Words, dir_.Path()), c.Want) << c.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, Completion,
    ::testing::Values(
        CompletionCase{"negations", {"skyhaul", "--no-r"}, {"--no-recurse", "--no-reuse"}},
        CompletionCase{"store", {"skyhaul", "--st"}, {"--store-password"}},
        CompletionCase{"rate", {"skyhaul", "--upload", "--li"}, {"--limit-rate"}},
        CompletionCase{"dry run", {"skyhaul", "--dr"}, {"--dry-run"}},
        CompletionCase{
            "security values", {"skyhaul", "--security", ""}, {"plain", "explicit", "implicit"}},
        CompletionCase{"security after =", {"skyhaul", "--security", "=", "ex"}, {"explicit"}},
        CompletionCase{
            "source takes folders", {"skyhaul", "--source", "si"}, {"site", "sites-old"}},
        CompletionCase{"password file takes files",
                       {"skyhaul", "--password-file", "site"},
                       {"site", "sites-old", "site.ini"}},
        CompletionCase{"log file", {"skyhaul", "--log-file", "site."}, {"site.ini"}},
        CompletionCase{"config", {"skyhaul", "--store-password", "site."}, {"site.ini"}},
        CompletionCase{"numbers are the user's", {"skyhaul", "--threads", ""}, {}},
        CompletionCase{"rate is the user's", {"skyhaul", "--limit-rate", ""}, {}},
        CompletionCase{"URL schemes and files",
                       {"skyhaul", "--upload", "ftp"},
                       {"ftp://", "ftpes://", "ftps://", "ftpnotes.txt"}},
        CompletionCase{
            "CONFIG", {"skyhaul", "--upload", "site"}, {"site", "sites-old", "site.ini"}},
        CompletionCase{"SFTP scheme and files",
                       {"skyhaul", "--upload", "s"},
                       {"sftp://", "site", "sites-old", "site.ini"}},
        CompletionCase{"key file takes files", {"skyhaul", "--key-file", "site."}, {"site.ini"}}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores here, and names must stay unique
        // after the replacement: "security after =" becomes "security_after__".
        std::string name = info.param.Name;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
        return name;
    });

// Every option of the program, the short ones too.
TEST_F(Completion, OffersEveryOption) {
    // The comparison is exact, so an option added to or removed from the completion must be
    // changed here as well.
    const std::set<std::string> want = {"--upload",
                                        "--source",
                                        "--password-file",
                                        "--threads",
                                        "--attempts",
                                        "--timeout",
                                        "--passive",
                                        "--active",
                                        "--reuse",
                                        "--no-reuse",
                                        "--skip-unchanged",
                                        "--no-skip-unchanged",
                                        "--safe",
                                        "--no-safe",
                                        "--flat",
                                        "--keep-structure",
                                        "--no-recurse",
                                        "--recurse",
                                        "--security",
                                        "--cert-fingerprint",
                                        "--key-file",
                                        "--limit-rate",
                                        "--exclude",
                                        "--dot-files",
                                        "--no-dot-files",
                                        "--dry-run",
                                        "-n",
                                        "-q",
                                        "-v",
                                        "--log-file",
                                        "--json",
                                        "--store-password",
                                        "--help",
                                        "-h",
                                        "--version"};
    EXPECT_EQ(Complete({"skyhaul", "-"}, dir_.Path()), want);
}

}  // namespace
