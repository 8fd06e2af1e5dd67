#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "HvIni.h"
#include "TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(HvIni, ScramblingKeyIs45PrintableCharacters) {
    const std::string& key = ScramblingKey();
    ASSERT_EQ(key.size(), 45u);
    for (char c : key)
        EXPECT_TRUE(c > 32 && c < 127);
}

TEST(HvIni, ResolveIniName) {
    EXPECT_EQ(ResolveIniName("a.ini", "C:\\Prog\\", PathStyle::Windows), "C:\\Prog\\a.ini");
    EXPECT_EQ(ResolveIniName("C:\\cfg\\a.ini", "C:\\Prog\\", PathStyle::Windows), "C:\\cfg\\a.ini");
    EXPECT_EQ(ResolveIniName("\\\\srv\\a.ini", "C:\\Prog\\", PathStyle::Windows), "\\\\srv\\a.ini");
    EXPECT_EQ(ResolveIniName("conf\\a.ini", "C:\\Prog\\", PathStyle::Windows),
              "C:\\Prog\\conf\\a.ini");
    EXPECT_EQ(ResolveIniName("a.ini", "/opt/sky/"), "/opt/sky/a.ini");
    EXPECT_EQ(ResolveIniName("conf/a.ini", "/opt/sky/"), "/opt/sky/conf/a.ini");
    EXPECT_EQ(ResolveIniName("/etc/a.ini", "/opt/sky/"), "/etc/a.ini");
    EXPECT_EQ(THvPrivIniFile("x.ini").FileName(), ProgramDir() + "x.ini");
}

TEST(HvIni, StrToIntDef) {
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
    EXPECT_EQ(XorWithKey("AB", "xyz", 1), std::string({char('A' ^ 'x'), char('B' ^ 'z')}));
    // A character equal to its key character stays as it is, so no NUL arises.
    EXPECT_EQ(XorWithKey("z", "xyz", 3), "z");
    // Offsets outside 0..K start at the key's end.
    EXPECT_EQ(XorWithKey("A", "xyz", -1), XorWithKey("A", "xyz", 3));
    EXPECT_EQ(XorWithKey("A", "xyz", 4), XorWithKey("A", "xyz", 3));
    EXPECT_EQ(XorWithKey("", "xyz", 1), "");
    EXPECT_EQ(XorWithKey("abc", "", 1), "abc");
}

TEST(HvIni, PasswordRoundTrips) {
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
        EXPECT_EQ(stored.size(), 4 + 2 * pw.size()) << pw;
        EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
        EXPECT_EQ(DecodePassword(stored), pw);
    }
    EXPECT_EQ(EncodePassword("").substr(0, 2), "00");
}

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
    damaged[5] = 'G';
    EXPECT_EQ(DecodePassword(damaged), "");
    EXPECT_EQ(DecodePassword(""), "");
    EXPECT_EQ(DecodePassword("01"), "");
    EXPECT_EQ(DecodePassword("010F"), "");              // marker only
    EXPECT_EQ(DecodePassword(good.substr(0, 6)), "p");  // six digits: one character
    // The length prefix is not checked, a trailing odd digit is ignored, small letters read.
    EXPECT_EQ(DecodePassword("FF" + good.substr(2)), "pw");
    EXPECT_EQ(DecodePassword(good + "7"), "pw");
    std::string lower = good;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(DecodePassword(lower), "pw");
}

TEST(HvIni, TypedValuesAndDefaults) {
    TempDir tmp;
    const std::string name = (tmp.Path() / "a.ini").string();
    WriteFile(name, "[Options]\nHex=0x1F\nWord=abc\nBool=2\nZero=0\nBig=" + std::string(3000, 'v') +
                        "\n");
    THvPrivIniFile ini(name);
    int32_t i = 5;
    ini.RWInteger(false, "options", "hex", i);
    EXPECT_EQ(i, 31);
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
    EXPECT_EQ(s.size(), 2047u);
    ini.RWString(false, "Options", "Missing", s);
    EXPECT_EQ(s, "");
    EXPECT_EQ(THvPrivIniFile((tmp.Path() / "none.ini").string()).ReadString("a", "b", "def"),
              "def");
}

TEST(HvIni, WriteKeepsOtherSectionsCommentsAndOrder) {
    TempDir tmp;
    const auto path = tmp.Path() / "shared.ini";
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
    ini.RWString(true, "server", "Host", host);
    std::string user = "me";
    ini.RWString(true, "Server", "User", user);
    bool flag = true;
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
    ini.RWPassword(true, "Server", "Password", pw);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(HvIni, FailedWritesRaiseWithTheFullName) {
    TempDir tmp;
    const auto readOnly = tmp.Path() / "ro.ini";
    WriteFile(readOnly, "[A]\nk=v\n");
    ::chmod(readOnly.c_str(), 0444);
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
    std::string evil = "x\n[Server]\nPassword=00";
    EXPECT_THROW(ini.RWString(true, "Server", "Host", evil), platform::IniWriteError);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
