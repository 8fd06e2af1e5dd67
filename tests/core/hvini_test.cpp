/*
 * Checks the INI reader and writer THvPrivIniFile and its helpers for path names, integers and
 * scrambled passwords. An RW call takes its direction first: true stores the variable in the file,
 * false overwrites the variable from it, so one method serves both ways. The plain tests work in
 * the test process on files in a temporary folder. The table in ini_cases instead runs each
 * operation in a forked child with reduced rights, sends the result back through a pipe, and
 * compares the outcome, the value read and the file's exact bytes. Several expected texts are
 * built by EncodePassword while globals are initialised, before main starts.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "TestSupport.h"
#include "config/HvIni.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(HvIni, ScramblingKeyIs45PrintableCharacters) {
    const std::string& key = ScramblingKey();
    ASSERT_EQ(key.size(), 45u);
    // The range leaves out the blank (32) and DEL (127). Where char is signed, bytes from 128 up
    // are negative and fail the first half.
    for (char c : key)
        EXPECT_TRUE(c > 32 && c < 127);
}

// An absolute name is kept and a relative one is put behind the given folder. On Windows a drive
// letter or a double backslash makes a name absolute, while a backslash inside it, as in
// conf\a.ini, does not. Without a style argument the leading slash decides.
TEST(HvIni, ResolveIniName) {
    EXPECT_EQ(ResolveIniName("a.ini", "C:\\Prog\\", PathStyle::Windows), "C:\\Prog\\a.ini");
    EXPECT_EQ(ResolveIniName("C:\\cfg\\a.ini", "C:\\Prog\\", PathStyle::Windows), "C:\\cfg\\a.ini");
    EXPECT_EQ(ResolveIniName("\\\\srv\\a.ini", "C:\\Prog\\", PathStyle::Windows), "\\\\srv\\a.ini");
    EXPECT_EQ(ResolveIniName("conf\\a.ini", "C:\\Prog\\", PathStyle::Windows),
              "C:\\Prog\\conf\\a.ini");
    EXPECT_EQ(ResolveIniName("a.ini", "/opt/sky/"), "/opt/sky/a.ini");
    EXPECT_EQ(ResolveIniName("conf/a.ini", "/opt/sky/"), "/opt/sky/conf/a.ini");
    EXPECT_EQ(ResolveIniName("/etc/a.ini", "/opt/sky/"), "/etc/a.ini");
    // The constructor resolves its name too, with ProgramDir() as the folder, so tests that must
    // stay inside a temporary folder pass a full path.
    EXPECT_EQ(THvPrivIniFile("x.ini").FileName(), ProgramDir() + "x.ini");
}

TEST(HvIni, StrToIntDef) {
    // The default passed below is 7, so an expected 7 means the text was refused. Decimal is held
    // to the signed 32-bit range: 2147483648 is refused. Hexadecimal may use all 32 bits and wraps
    // to negative, so $FFFFFFFF is -1, but a 33rd bit is refused. A leading blank is accepted, a
    // trailing letter is not.
    const std::pair<std::string, int32_t> cases[] = {
        {"0x1F", 31},
        {"0X1f", 31},
        {"$10", 16},
        {"abc", 7},
        {"12", 12},
        {"-12", -12},
        {"2147483647", 2147483647},
        {"2147483648", 7},
        {"-2147483648", INT32_MIN},
        {"$FFFFFFFF", -1},
        {"$1FFFFFFFF", 7},
        {"12x", 7},
        {"0x", 7},
        {"-", 7},
        {" 5", 5},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(StrToIntDef(text, 7), value) << text;
}

TEST(HvIni, XorWithKeyWalksTheKeyBackwardsAndSkipsEqualCharacters) {
    // Offset 0 starts at the key's last character.
    EXPECT_EQ(XorWithKey("A", "xyz", 0), std::string(1, 'A' ^ 'z'));
    // Offset 1 is the key's first character, x. The walk goes backwards, so the next step wraps to
    // the last one, z; a forward walk would pair B with y.
    EXPECT_EQ(XorWithKey("AB", "xyz", 1), std::string({char('A' ^ 'x'), char('B' ^ 'z')}));
    // A character equal to its key character stays as it is, so no NUL arises.
    EXPECT_EQ(XorWithKey("z", "xyz", 3), "z");
    // Offsets outside 0..K start at the key's end.
    EXPECT_EQ(XorWithKey("A", "xyz", -1), XorWithKey("A", "xyz", 3));
    // The key has three characters, so 4 is just past the last valid offset and acts like 3.
    EXPECT_EQ(XorWithKey("A", "xyz", 4), XorWithKey("A", "xyz", 3));
    EXPECT_EQ(XorWithKey("", "xyz", 1), "");
    // With an empty key there is no character to combine with, and the text comes back unchanged.
    EXPECT_EQ(XorWithKey("abc", "", 1), "abc");
}

TEST(HvIni, PasswordRoundTrips) {
    // Lengths count bytes, not characters: the three umlauts are six bytes. The key itself is
    // included because its characters can meet their equals during scrambling. At 255 bytes the
    // length still fits in two hexadecimal digits, FF.
    const std::string passwords[] = {"",
                                     "s",
                                     "secret",
                                     " with blanks ",
                                     std::string(60, 'p'),
                                     "\xC3\xA4\xC3\xB6\xC3\xBC",
                                     ScramblingKey(),
                                     std::string(255, 'x')};
    for (const auto& pw : passwords) {
        const std::string stored = EncodePassword(pw);
        // Two digits of length and two for the offset marker come first, then two per byte:
        // "secret" takes 4 + 2 * 6 = 16 digits.
        EXPECT_EQ(stored.size(), 4 + 2 * pw.size()) << pw;
        EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
        EXPECT_EQ(DecodePassword(stored), pw);
    }
    EXPECT_EQ(EncodePassword("").substr(0, 2), "00");
}

// The stored text may vary from save to save, so code must compare decoded passwords, not stored
// texts. Repeats are allowed; the test asks only for at least two different texts in 40 saves.
TEST(HvIni, SavesOfOnePasswordDiffer) {
    std::set<std::string> texts;
    for (int i = 0; i < 40; ++i) {
        const std::string stored = EncodePassword("secret");
        EXPECT_EQ(DecodePassword(stored), "secret");
        texts.insert(stored);
    }
    EXPECT_GT(texts.size(), 1u);
}

TEST(HvIni, DamagedOrShortPasswordsDecodeToEmpty) {
    const std::string good = EncodePassword("pw");
    std::string damaged = good;
    // Digits 0 and 1 hold the length and 2 and 3 the marker, so index 5 is the second digit of the
    // first character. One bad digit voids the whole password, not just that character.
    damaged[5] = 'G';
    EXPECT_EQ(DecodePassword(damaged), "");
    EXPECT_EQ(DecodePassword(""), "");
    EXPECT_EQ(DecodePassword("01"), "");
    EXPECT_EQ(DecodePassword("010F"), "");              // marker only
    EXPECT_EQ(DecodePassword(good.substr(0, 6)), "p");  // six digits: one character
    // The length prefix is not checked, a trailing odd digit is ignored, small letters read.
    EXPECT_EQ(DecodePassword("FF" + good.substr(2)), "pw");
    // This leniency belongs to DecodePassword alone: RWPassword raises an error for the same extra
    // digit, as the OddDigitAtTheEnd case below shows.
    EXPECT_EQ(DecodePassword(good + "7"), "pw");
    std::string lower = good;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(DecodePassword(lower), "pw");
}

// Every text a save can write is taken as a stored password: all byte values, every length.
TEST(HvIni, EverySavedPasswordIsInTheStoredForm) {
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    for (size_t n = 0; n <= kMaxPasswordBytes; ++n) {
        // Takes the last n byte values: nothing for n = 0, FE FF for n = 2. Byte 0 would come in
        // only at n = 256.
        const std::string pw = all.substr(256 - n);
        // One save is not enough, since the text for the same password can change with each call.
        for (int save = 0; save < 8; ++save) {
            const std::string stored = EncodePassword(pw);
            ASSERT_TRUE(IsStoredPasswordForm(stored)) << n << ": " << stored;
        }
    }
    EXPECT_TRUE(IsStoredPasswordForm(EncodePassword(ScramblingKey())));
}

struct StoredPasswordCase {
    const char* label;
    std::string stored;  // the value in the file; "-" for no key
    bool raises;         // IniPasswordFormError
    // Checked after an error as well, where it must be empty.
    std::string value;   // what the read gives
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the type. Failures then show the label.
void PrintTo(const StoredPasswordCase& c, std::ostream* os) {
    *os << c.label;
}

std::string Lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A stored password with its second pair replaced, or with a character pair set to zero.
std::string WithPair(const std::string& stored, size_t pair, const char* digits) {
    // Pair 0 is the length, pair 1 the marker, and characters start at pair 2; pair 3 is therefore
    // digits 6 and 7, the second character. The text must hold at least pair + 1 pairs, or the
    // last substr can throw.
    return stored.substr(0, 2 * pair) + digits + stored.substr(2 * pair + 2);
}

class StoredPasswordCases : public ::testing::TestWithParam<StoredPasswordCase> {};

TEST_P(StoredPasswordCases, ReadTakesOnlyTheStoredForm) {
    const StoredPasswordCase& c = GetParam();
    TempDir tmp;
    const std::string name = (tmp.Path() / "a.ini").string();
    WriteFile(name,
              "[Server]\n" + (c.stored == "-" ? "" : "Password=" + c.stored + "\n") + "User=u\n");
    THvPrivIniFile ini(name);
    // A start value that no case expects tells a variable that was set to empty from one that was
    // left alone.
    std::string value = "before";
    bool raised = false;
    try {
        ini.RWPassword(false, "Server", "Password", value);
    } catch (const IniPasswordFormError& e) {
        raised = true;
        EXPECT_EQ(std::string(e.what()),
                  "The password in the configuration file is not in the form in which the "
                  "program stores passwords (a password written into the file by hand is not "
                  "read), so it was not loaded.");
    }
    EXPECT_EQ(raised, c.raises);
    // Even when the read raises, the variable has been emptied, so a caller that catches the error
    // does not go on with an earlier password.
    EXPECT_EQ(value, c.value);
    // The reads after it are not disturbed.
    std::string user;
    // Uses the same object on purpose: an error from RWPassword must leave it fit for further
    // reads.
    ini.RWString(false, "Server", "User", user);
    EXPECT_EQ(user, "u");
}

// Encoded once, so the altered cases all start from one text. This runs during static
// initialisation, so EncodePassword must not rely on a global of another source file that may not
// be constructed yet.
const std::string kStoredSecret = EncodePassword("secret");

// An empty value and an absent key count as an empty password, not as an error. CAFE0123 consists
// of valid digits, but eight digits leave room for two characters, so the length would have to be
// 02, not CA. Likewise "secret" has length 06, which makes 07 a mismatch.
INSTANTIATE_TEST_SUITE_P(
    HvIni, StoredPasswordCases,
    ::testing::Values(
        StoredPasswordCase{"StoredForm", kStoredSecret, false, "secret"},
        StoredPasswordCase{"StoredFormInSmallLetters", Lower(kStoredSecret), false, "secret"},
        StoredPasswordCase{"StoredEmptyPassword", EncodePassword(""), false, ""},
        StoredPasswordCase{"EmptyValue", "", false, ""},
        StoredPasswordCase{"NoKey", "-", false, ""},
        StoredPasswordCase{"PlainText", "secret", true, ""},
        StoredPasswordCase{"PlainTextOfHexDigits", "CAFE0123", true, ""},
        StoredPasswordCase{"LengthDoesNotMatch", WithPair(kStoredSecret, 0, "07"), true, ""},
        StoredPasswordCase{"OffsetMarkerNoScrambleWrites", WithPair(kStoredSecret, 1, "0E"), true,
                           ""},
        StoredPasswordCase{"ZeroCharacter", WithPair(kStoredSecret, 3, "00"), true, ""},
        StoredPasswordCase{"OddDigitAtTheEnd", kStoredSecret + "7", true, ""},
        StoredPasswordCase{"LengthOnly", "00", true, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HvIni, TypedValuesAndDefaults) {
    TempDir tmp;
    const std::string name = (tmp.Path() / "a.ini").string();
    WriteFile(name, "[Options]\nHex=0x1F\nWord=abc\nBool=2\nZero=0\nBig=" + std::string(3000, 'v') +
                        "\n");
    THvPrivIniFile ini(name);
    int32_t i = 5;
    // Section and key names match in any case: "options" and "hex" find [Options] and Hex.
    ini.RWInteger(false, "options", "hex", i);
    EXPECT_EQ(i, 31);
    // Text that is no number reads as 0 and replaces the 31 from the read before.
    ini.RWInteger(false, "Options", "Word", i);
    EXPECT_EQ(i, 0);
    ini.RWInteger(false, "Options", "Missing", i);
    EXPECT_EQ(i, 0);
    bool b = false;
    ini.RWBool(false, "OPTIONS", "BOOL", b);
    EXPECT_TRUE(b);
    ini.RWBool(false, "Options", "Zero", b);
    EXPECT_FALSE(b);
    b = true;
    ini.RWBool(false, "Nowhere", "Bool", b);  // a read always assigns
    EXPECT_FALSE(b);
    std::string s = "old";
    ini.RWString(false, "Options", "Big", s);
    // The 3000-byte value is cut to 2047 bytes without an error, so writing back what was read
    // would shorten the value in the file.
    EXPECT_EQ(s.size(), 2047u);
    ini.RWString(false, "Options", "Missing", s);
    EXPECT_EQ(s, "");
    // A file that does not exist reads like a missing key and yields the caller's default.
    EXPECT_EQ(THvPrivIniFile((tmp.Path() / "none.ini").string()).ReadString("a", "b", "def"),
              "def");
}

TEST(HvIni, WriteKeepsOtherSectionsCommentsAndOrder) {
    TempDir tmp;
    const auto path = tmp.Path() / "shared.ini";
    // Every line ends in CRLF, which the rewritten and added lines must follow.
    WriteFile(path,
              "; written by another program\r\n"
              "[Other]\r\n"
              "keep=1\r\n"
              "\r\n"
              "[Server]\r\n"
              "; the host\r\n"
              "HOST=old\r\n"
              "\r\n"
              "[Tail]\r\n"
              "x=y\r\n");
    THvPrivIniFile ini(path.string());
    std::string host = "new.example.org";
    // Finds [Server] and HOST despite the different case and replaces the line where it stands.
    // The key takes the caller's spelling, Host, while the section header keeps its own.
    ini.RWString(true, "server", "Host", host);
    std::string user = "me";
    // A new key goes after the section's last filled line, ahead of the blank line that separates
    // it from [Tail].
    ini.RWString(true, "Server", "User", user);
    bool flag = true;
    // A section that does not exist yet is appended at the end of the file, and the next write to
    // Options joins it there.
    ini.RWBool(true, "Options", "IsLogCompletedFiles", flag);
    int32_t n = -3;
    ini.RWInteger(true, "Options", "TreadNum", n);

    EXPECT_EQ(ReadFile(path),
              "; written by another program\r\n"
              "[Other]\r\n"
              "keep=1\r\n"
              "\r\n"
              "[Server]\r\n"
              "; the host\r\n"
              "Host=new.example.org\r\n"
              "User=me\r\n"
              "\r\n"
              "[Tail]\r\n"
              "x=y\r\n"
              "[Options]\r\n"
              "IsLogCompletedFiles=1\r\n"
              "TreadNum=-3\r\n");

    std::string back;
    ini.RWString(false, "SERVER", "host", back);
    EXPECT_EQ(back, "new.example.org");
    std::string pw = "p@ss word";
    ini.RWPassword(true, "Server", "Password", pw);
    std::string pwBack;
    ini.RWPassword(false, "Server", "Password", pwBack);
    EXPECT_EQ(pwBack, "p@ss word");
    // ReadString returns the raw stored text, which must not show the plain password.
    EXPECT_EQ(ini.ReadString("Server", "Password", "").find("p@ss"), std::string::npos);
}

TEST(HvIni, CreatedFileIsPrivateToItsOwner) {
    TempDir tmp;
    const auto path = tmp.Path() / "new.ini";
    THvPrivIniFile ini(path.string());
    std::string pw = "secret";
    ini.RWPassword(true, "Server", "Password", pw);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing file keeps the rights its owner gave it.
    ::chmod(path.c_str(), 0640);
    // Rewriting must not fall back to the 0600 of a newly created file.
    ini.RWPassword(true, "Server", "Password", pw);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(HvIni, FailedWritesRaiseWithTheFullName) {
    TempDir tmp;
    const auto readOnly = tmp.Path() / "ro.ini";
    WriteFile(readOnly, "[A]\nk=v\n");
    ::chmod(readOnly.c_str(), 0444);
    // Its parent is a regular file, so the path cannot be opened or created whatever the rights
    // are.
    const auto underFile = tmp.Path() / "ro.ini" / "x.ini";  // a folder that is a file
    for (const auto& p : {readOnly, underFile}) {
        THvPrivIniFile ini(p.string());
        bool b = true;
        try {
            ini.RWBool(true, "A", "k", b);
            ADD_FAILURE() << "no error for " << p;
        } catch (const platform::IniWriteError& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + p.string());
        }
    }
    EXPECT_EQ(ReadFile(readOnly), "[A]\nk=v\n");
}

TEST(HvIni, ValueWithALineBreakIsRefusedNotSplitIntoKeys) {
    TempDir tmp;
    const auto path = tmp.Path() / "a.ini";
    THvPrivIniFile ini(path.string());
    // Written as it stands, this would become a Host line, a second [Server] header and a Password
    // key.
    std::string evil = "x\n[Server]\nPassword=00";
    EXPECT_THROW(ini.RWString(true, "Server", "Host", evil), platform::IniWriteError);
    // The refusal comes before the file is created, so not even an empty one is left behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Damaged files and failing writes, each judged by the file's bytes afterwards. Every operation
// runs in a child process as an unprivileged user (root ignores file modes), with a file size
// limit that makes a write fail part way.

namespace ini_cases {

namespace fs = std::filesystem;

// Serves as the group id as well as the user id.
constexpr uid_t kNobody = 65534;

// The child reports these as D, W and V. ValueRefused stands for any std::exception other than
// IniWriteError.
enum class Outcome { Done, WriteRefused, ValueRefused };

struct IniCase {
    const char* name;
    std::string before;   // the file's bytes before the operation
    bool readOnlyFolder;  // the folder refuses new files
    bool throughLink;     // the operation names a symbolic link to the file
    rlim_t sizeLimit;     // the child's RLIMIT_FSIZE; 0: none
    // Runs in the child, so changes it makes to memory are lost to the test; only the returned
    // string gets back.
    std::function<std::string(THvPrivIniFile&)> op;  // returns what it read
    Outcome outcome;
    // For ValueRefused this is the text of the exception; for WriteRefused it is empty, because op
    // threw before returning.
    std::string read;   // what op returned
    std::string after;  // the file's bytes afterwards
};

// The filler makes the file about 5000 bytes long, well over the 2048-byte limit used below, and
// puts [Server] behind that point. A rewrite under the limit therefore breaks off before it
// reaches the changed key.
std::string Big(const std::string& tail) {
    return "[Options]\nFiller=" + std::string(5000, 'x') + "\n[Server]\n" + tail;
}

std::string WriteHost(THvPrivIniFile& ini) {
    std::string host = "new.example.org";
    ini.RWString(true, "Server", "Host", host);
    return {};
}

// Runs c.op on file in a child process as nobody; what it read and how it ended come back
// through a pipe.
Outcome RunInChild(const IniCase& c, const std::string& file, std::string& read) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The user id is given up last: once setuid has succeeded, the process may no longer
        // change its groups. When the tests do not run as root, the child keeps the current user.
        if (::getuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(3);
        ::signal(SIGXFSZ, SIG_IGN);
        // Because SIGXFSZ is ignored, a write past the limit fails with EFBIG instead of killing
        // the child, and the INI code has to deal with the error.
        if (c.sizeLimit) {
            const rlimit lim{c.sizeLimit, c.sizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                ::_exit(4);
        }
        char code = 'D';
        std::string out;
        try {
            THvPrivIniFile ini(file);
            out = c.op(ini);
        } catch (const platform::IniWriteError&) {
            code = 'W';
        } catch (const std::exception& e) {
            code = 'V';
            out = e.what();
        }
        // The letter makes the message at least one byte long, so the parent can take an empty one
        // as a sign that the child broke down.
        const std::string msg = code + out;
        // _exit follows so that the child does not run the exit handlers or flush the buffered
        // output it inherited from the test process.
        [[maybe_unused]] const auto n = ::write(fds[1], msg.data(), msg.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string msg;
    char buf[4096];
    ssize_t n;
    // Reading comes before waitpid, since a child blocked on a full pipe could never exit. End of
    // file arrives only because the parent has closed its own write end.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        msg.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // These are breakdowns of the harness, such as exit code 3 for rights that could not be
    // dropped, and must not pass for an outcome of the case.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || msg.empty())
        throw std::runtime_error("child failed, status " + std::to_string(status));
    read = msg.substr(1);
    return msg[0] == 'W'   ? Outcome::WriteRefused
           : msg[0] == 'V' ? Outcome::ValueRefused
                           : Outcome::Done;
}

void PrintTo(const IniCase& c, std::ostream* os) {
    *os << c.name;
}

class IniFileCases : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniFileCases, FileBytesAfterTheOperation) {
    const IniCase& c = GetParam();
    TempDir tmp;
    // The child (nobody) must reach the folder.
    fs::permissions(tmp.Path(), fs::perms::all, fs::perm_options::replace);
    // The file gets a folder of its own, so that its rights can be restricted and its entries
    // counted; the link stays outside it.
    const fs::path dir = tmp.Path() / "cfg";
    const fs::path file = dir / "Skyhaul.ini";
    WriteFile(file, c.before);
    fs::path named = file;
    if (c.throughLink) {
        named = tmp.Path() / "link.ini";
        // A relative target is resolved from the link's own folder, here the temporary folder.
        fs::create_symlink("cfg/Skyhaul.ini", named);
    }
    // Under root the child becomes kNobody and could not open the file with mode 0600 unless it
    // owned it.
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
        if (c.throughLink) {
            // lchown changes the link itself; chown would follow it to the file.
            ASSERT_EQ(::lchown(named.c_str(), kNobody, kNobody), 0);
        }
    }
    ::chmod(file.c_str(), 0600);
    ::chmod(dir.c_str(), c.readOnlyFolder ? 0555 : 0755);

    std::string read;
    const Outcome outcome = RunInChild(c, named.string(), read);

    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome)) << read;
    EXPECT_EQ(read, c.read);
    // Reads the real file even when the operation went through the link, so replacing the link
    // with a new file would show up as old content here.
    const std::string after = ReadFile(file);
    EXPECT_EQ(after.size(), c.after.size());
    // Compared as a bool so that a failure prints 300 bytes, not both files in full.
    EXPECT_TRUE(after == c.after) << "file afterwards:\n" << after.substr(0, 300);
    // Nothing left beside it, and a link stays a link.
    ::chmod(dir.c_str(), 0755);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++entries;
    // Only the INI file may remain; a temporary file left by a failed write would make it two.
    EXPECT_EQ(entries, 1);
    if (c.throughLink) {
        EXPECT_TRUE(fs::is_symlink(named));
    }
}

// The length is passed because a string built from the bare literal would end at the embedded NUL.
const std::string kNul("[Server]\nHost=localhost\0evil.example\nUser=u\n", 45);

// A password of 300 bytes as an older save stored it: three digits of length.
const std::string kLongPassword =
    "[Server]\nPassword=" + EncodePassword(std::string(300, 'p')) + "\n";

// Must stay below kNul and kLongPassword: globals in one source file are initialised in the order
// of their definitions, and the rows copy both. In a folder that refuses new files, a save cannot
// write a new file and rename it over the old one, so those rows test writing in place.
const IniCase kCases[] = {
    {"ReadOnlyFolderWriteFails", Big("Host=old\n"), true, false, 2048, WriteHost,
     Outcome::WriteRefused, "", Big("Host=old\n")},
    {"ReadOnlyFolderWriteShrinks", Big("Host=old\n"), true, false, 0,
     [](THvPrivIniFile& ini) {
         // The file shrinks from 5036 bytes to 41, so the old tail has to be cut off and not
         // merely overwritten at the front.
         std::string v = "short";
         ini.RWString(true, "Options", "Filler", v);
         return std::string();
     },
     Outcome::Done, "", "[Options]\nFiller=short\n[Server]\nHost=old\n"},
    {"WritableFolderWriteFails", Big("Host=old\n"), false, false, 2048, WriteHost,
     Outcome::WriteRefused, "", Big("Host=old\n")},
    {"SymlinkWrittenThrough", "[Server]\nHost=old\n", false, true, 0, WriteHost, Outcome::Done, "",
     "[Server]\nHost=new.example.org\n"},
    {"SymlinkIntoReadOnlyFolderWriteFails", Big("Host=old\n"), true, true, 2048, WriteHost,
     Outcome::WriteRefused, "", Big("Host=old\n")},
    {"PastedLineBreak", "[Server]\nHost=old\n", false, false, 0,
     [](THvPrivIniFile& ini) {
         // A single line break at the very end is refused as well, not trimmed.
         std::string host = "new.example.org\n";
         ini.RWString(true, "Server", "Host", host);
         return std::string();
     },
     Outcome::WriteRefused, "", "[Server]\nHost=old\n"},
    {"NulEndsTheValue", kNul, false, false, 0,
     [](THvPrivIniFile& ini) {
         std::string host;
         ini.RWString(false, "Server", "Host", host);
         return host;
     },
     Outcome::Done, "localhost", kNul},
    {"LongPasswordRefusedOnLoad", kLongPassword, false, false, 0,
     [](THvPrivIniFile& ini) {
         std::string pw = "before";
         try {
             // The 300-byte length takes three digits, 12C. If the failed read left "before" in
             // the variable, returning it here ends the case as Done and the row fails; otherwise
             // the error is passed on for the child to report.
             ini.RWPassword(false, "Server", "Password", pw);
         } catch (...) {
             if (!pw.empty())
                 return std::string("kept: ") + pw;
             throw;
         }
         return pw;
     },
     Outcome::ValueRefused,
     "The password stored in the configuration file is longer than 255 bytes and was not "
     "loaded; type it again and save the configuration.",
     kLongPassword},
    {"Latin1BytesKept", "[Server]\nHost=old\nUser=J\xF6rg\n", false, false, 0,
     [](THvPrivIniFile& ini) {
         // F6 followed by r is not valid UTF-8, so any conversion on the way in or out would
         // change the bytes of this read and write-back.
         std::string user;
         ini.RWString(false, "Server", "User", user);
         ini.RWString(true, "Server", "User", user);
         std::string host = "h\xE9te";
         ini.RWString(true, "Server", "Host", host);
         return user;
     },
     Outcome::Done, "J\xF6rg", "[Server]\nHost=h\xE9te\nUser=J\xF6rg\n"},
};

INSTANTIATE_TEST_SUITE_P(HvIni, IniFileCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<IniCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name must be unique within the suite.
                             return std::string(info.param.name);
                         });

// Writing a key never touches a longer key that begins with its name.
TEST(HvIni, KeyIsMatchedWholeNotByItsPrefix) {
    TempDir tmp;
    const auto path = tmp.Path() / "a.ini";
    // HostName stands before Host, so a search by prefix would hit the wrong line first. UserX has
    // no User beside it, so writing User must add a line.
    WriteFile(path, "[Server]\nHostName=keep\nHost=old\nUserX=keep\n");
    THvPrivIniFile ini(path.string());
    std::string host = "new";
    ini.RWString(true, "Server", "Host", host);
    std::string user = "me";
    ini.RWString(true, "Server", "User", user);
    EXPECT_EQ(ReadFile(path), "[Server]\nHostName=keep\nHost=new\nUserX=keep\nUser=me\n");
    std::string back;
    ini.RWString(false, "Server", "User", back);
    EXPECT_EQ(back, "me");
}

}  // namespace ini_cases
