#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "common/HvCommon.h"

namespace {

// The helpers under test share one signature, so a row can carry the function itself. The name
// travels beside it because a function pointer in a failure message would say nothing useful.
struct SliceCase {
    const char* name;
    std::string (*fn)(const std::string&, int32_t);
    std::string text;
    int32_t arg;
    std::string expected;
};

class SliceTest : public ::testing::TestWithParam<SliceCase> {};

// One body serves both tables; out-of-range counts must clamp and must not throw, since an
// exception would fail the row.
TEST_P(SliceTest, ClampsCountsAndPositions) {
    const SliceCase& c = GetParam();
    EXPECT_EQ(c.fn(c.text, c.arg), c.expected) << c.name << "(" << c.text << ", " << c.arg << ")";
}

// StrLeft and StrRight count characters to keep, StrCutRight counts characters to drop, and
// StrFrom takes a position that starts at 1. So StrFrom("abc", 3) gives "c", 0 and 1 both give the
// whole text, and 4 lies past the end and gives "".
INSTANTIATE_TEST_SUITE_P(Text, SliceTest,
                         ::testing::Values(SliceCase{"StrLeft", StrLeft, "abc", 0, ""},
                                           SliceCase{"StrLeft", StrLeft, "abc", -1, ""},
                                           SliceCase{"StrLeft", StrLeft, "abc", 3, "abc"},
                                           SliceCase{"StrLeft", StrLeft, "abc", 9, "abc"},
                                           SliceCase{"StrLeft", StrLeft, "", 2, ""},
                                           SliceCase{"StrRight", StrRight, "abc", -1, ""},
                                           SliceCase{"StrRight", StrRight, "abc", 2, "bc"},
                                           SliceCase{"StrRight", StrRight, "abc", 4, "abc"},
                                           SliceCase{"StrFrom", StrFrom, "abc", 0, "abc"},
                                           SliceCase{"StrFrom", StrFrom, "abc", 1, "abc"},
                                           SliceCase{"StrFrom", StrFrom, "abc", 3, "c"},
                                           SliceCase{"StrFrom", StrFrom, "abc", 4, ""},
                                           SliceCase{"StrCutRight", StrCutRight, "abc", 3, ""},
                                           SliceCase{"StrCutRight", StrCutRight, "abc", 0, "abc"},
                                           SliceCase{"StrCutRight", StrCutRight, "abc", -5, "abc"},
                                           SliceCase{"StrCutRight", StrCutRight, "abc", 1, "ab"},
                                           SliceCase{"StrCutRight", StrCutRight, "", -5, ""}));

// The position is the number of characters that stay in front of the inserted text: 1 gives
// "a-bc". Position 7 is cut to the length 3, so the text is appended.
TEST(HvCommon, StrInsertAt) {
    EXPECT_EQ(StrInsertAt("abc", "-", 0), "-abc");
    EXPECT_EQ(StrInsertAt("abc", "-", 1), "a-bc");
    EXPECT_EQ(StrInsertAt("abc", "-", 3), "abc-");
    EXPECT_EQ(StrInsertAt("abc", "-", 7), "abc-");
}

// Every 32-bit position is accepted: the extremes clamp like any other out-of-range value.
struct InsertCase {
    std::string text;
    int32_t position;
    std::string expected;
};

class InsertAtLimits : public ::testing::TestWithParam<InsertCase> {};

TEST_P(InsertAtLimits, ClampsThePosition) {
    const InsertCase& c = GetParam();
    EXPECT_EQ(StrInsertAt(c.text, "-", c.position), c.expected)
        << "StrInsertAt(\"" << c.text << "\", \"-\", " << c.position << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Text, InsertAtLimits,
    ::testing::Values(InsertCase{"abc", INT32_MAX, "abc-"},
                      InsertCase{"abc", INT32_MAX - 1, "abc-"}, InsertCase{"", INT32_MAX, "-"},
                      InsertCase{"abc", INT32_MIN, "-abc"},
                      InsertCase{"abc", INT32_MIN + 1, "-abc"}, InsertCase{"abc", -1, "-abc"},
                      InsertCase{"", INT32_MIN, "-"}, InsertCase{"abc", 2, "ab-c"}));

// The other slices at the limits of their count or position.
INSTANTIATE_TEST_SUITE_P(
    Limits, SliceTest,
    ::testing::Values(SliceCase{"StrLeft", StrLeft, "abc", INT32_MAX, "abc"},
                      SliceCase{"StrLeft", StrLeft, "abc", INT32_MIN, ""},
                      SliceCase{"StrRight", StrRight, "abc", INT32_MAX, "abc"},
                      SliceCase{"StrRight", StrRight, "abc", INT32_MIN, ""},
                      SliceCase{"StrFrom", StrFrom, "abc", INT32_MAX, ""},
                      SliceCase{"StrFrom", StrFrom, "abc", INT32_MIN, "abc"},
                      SliceCase{"StrCutRight", StrCutRight, "abc", INT32_MAX, ""},
                      SliceCase{"StrCutRight", StrCutRight, "abc", INT32_MIN, "abc"}));

// The third argument asks for an exact match of case. When it is false the search folds letters,
// yet the result is cut from the original text, which is why "Sub\\" keeps its capital S.
TEST(HvCommon, StrAfterFoldsOnlyAsciiAndKeepsTheOriginalLetters) {
    EXPECT_EQ(StrAfter("C:\\Src\\Sub\\", "c:\\src\\", false), "Sub\\");
    EXPECT_EQ(StrAfter("C:\\Src\\Sub\\", "c:\\src\\", true), "");
    EXPECT_EQ(StrAfter("/data/x", "/data/x", false), "");  // the part ends the text
    // An empty part counts as not found and gives "", not the whole text.
    EXPECT_EQ(StrAfter("abc", "", false), "");
    EXPECT_EQ(StrAfter("", "a", false), "");
    // Only A-Z fold: a UTF-8 capital does not match its small letter.
    EXPECT_EQ(StrAfter("/\xC3\x84/x", "/\xC3\xA4/", false), "");
}

// The piece before the separator is returned and the remainder goes to rest. Without a separator
// the whole text is returned and rest is cleared, so the "old" set here must not survive.
TEST(HvCommon, SplitAtFirst) {
    std::string rest = "old";
    EXPECT_EQ(SplitAtFirst("abc", "/", rest, true), "abc");
    EXPECT_EQ(rest, "");
    EXPECT_EQ(SplitAtFirst("/abc", "/", rest, true), "");
    EXPECT_EQ(rest, "abc");
    // With case ignored the capital X at index 1 is the first match, leaving "bxc". An exact match
    // would split at index 3 into "aXb" and "c".
    EXPECT_EQ(SplitAtFirst("aXbxc", "x", rest, false), "a");
    EXPECT_EQ(rest, "bxc");
}

// Empty items are kept at the front and in the middle, but a separator at the very end adds none:
// "a/b/" gives two items. Empty text still gives one empty item.
TEST(HvCommon, SplitToList) {
    struct Case {
        std::string text;
        TStrings expected;
    } cases[] = {
        {"", {""}},        {"a/b/c", {"a", "b", "c"}}, {"a/b/", {"a", "b"}},
        {"/a", {"", "a"}}, {"a//b", {"a", "", "b"}},   {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        TStrings list;
        SplitToList(c.text, "/", list, false);
        EXPECT_EQ(list, c.expected) << c.text;
    }
    // The list is appended to, not cleared first; callers that reuse a list keep its earlier
    // items.
    TStrings kept = {"x"};
    SplitToList("a/b", "/", kept, false);
    // The parentheses keep the preprocessor from taking the commas inside the braces as macro
    // argument separators.
    EXPECT_EQ(kept, (TStrings{"x", "a", "b"}));
}

// Grouping works from the right end over the trailing run of digits and stops at the first other
// character. In "12.3456" that run is 3456, giving "12.3 456"; "12 kB" ends in letters and stays
// as it is.
TEST(HvCommon, GroupDigits) {
    const std::pair<std::string, std::string> cases[] = {
        {"1234567", "1 234 567"},        {"123", "123"},     {"1234", "1 234"}, {"x1234", "x1 234"},
        {"12.3456", "12.3 456"},         {"12 kB", "12 kB"}, {"", ""},          {"999", "999"},
        {"3221225472", "3 221 225 472"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(GroupDigits(in, " "), out) << in;
    // The separator may be longer than one character and is inserted whole.
    EXPECT_EQ(GroupDigits("1234567", "::"), "1::234::567");
}

TEST(HvCommon, GroupDigitsWithoutSeparatorUsesTheLocale) {
    // The C locale has no thousands separator: a comma stands in.
    std::setlocale(LC_NUMERIC, "C");
    // setlocale acts on the whole process, so the locale is fixed just before the call and the
    // result does not depend on the environment.
    EXPECT_EQ(GroupDigits("1000", ""), "1,000");
}

// Just the last dot of the file name counts: "a.b.c" gives "a.b", and the dot in "dir.old" is
// ignored because it lies before the last separator. A name that starts with its sole dot has an
// empty base.
TEST(HvCommon, FileNamesBothStyles) {
    EXPECT_EQ(FileBaseName("C:\\dir.old\\readme", PathStyle::Windows), "readme");
    EXPECT_EQ(FileBaseName("a.b.c", PathStyle::Windows), "a.b");
    EXPECT_EQ(FileBaseName(".cfg", PathStyle::Windows), "");
    EXPECT_EQ(FileBaseName("name.", PathStyle::Windows), "name");
    EXPECT_EQ(ChangeFileExtension("C:\\a\\b.txt", ".log", PathStyle::Windows), "C:\\a\\b.log");
    // Both an empty extension and a lone dot remove the old extension together with its dot.
    EXPECT_EQ(ChangeFileExtension("C:\\a\\b.txt", "", PathStyle::Windows), "C:\\a\\b");
    EXPECT_EQ(ChangeFileExtension("C:\\a\\b.txt", ".", PathStyle::Windows), "C:\\a\\b");
    // An extension given without a dot gets one, so "ini" and ".ini" style arguments are both
    // usable.
    EXPECT_EQ(ChangeFileExtension("C:\\Tools\\prog.exe", "ini", PathStyle::Windows),
              "C:\\Tools\\prog.ini");
    EXPECT_EQ(ChangeFileExtension("/etc/dir.d/config", "ini"), "/etc/dir.d/config.ini");
    EXPECT_EQ(ChangeFileExtension("my.cfg", "ini"), "my.ini");
    // The returned folder keeps its closing separator, so a file name can be appended directly.
    EXPECT_EQ(ModuleDir("C:\\Tools\\prog.exe", PathStyle::Windows), "C:\\Tools\\");
    EXPECT_EQ(ModuleDir("/opt/skyhaul/skyhaul"), "/opt/skyhaul/");
}

// One closing separator is ignored, and a root has no folder name. Under Windows rules the path
// must begin with a drive, so "a\\bc" gives "".
TEST(HvCommon, LastFolderNameBothStyles) {
    const std::pair<std::string, std::string> windows[] = {
        {"C:\\Data\\Photos", "Photos"},
        {"C:\\Data\\Photos\\", "Photos"},
        {"C:\\Data", "Data"},
        {"C:\\", ""},
        {"", ""},
        {"D:\\x", "x"},
        {"a\\bc", ""},
    };
    for (const auto& [in, out] : windows)
        EXPECT_EQ(LastFolderName(in, PathStyle::Windows), out) << in;
    const std::pair<std::string, std::string> posix[] = {
        {"/home/me/", "me"}, {"/home/me", "me"}, {"/", ""}, {"", ""}, {"/x", "x"},
    };
    for (const auto& [in, out] : posix)
        EXPECT_EQ(LastFolderName(in), out) << in;
}

// The path is rewritten in place: "c" and "D:" grow into roots, with the case of the letter kept.
// After the colon a backslash must follow, so "C:x" and "C:/x" are refused; a refused path stays
// unchanged.
TEST(HvCommon, NormalizeDriveRootWindows) {
    struct Case {
        std::string in, out;
        bool ok;
        char letter;
    } cases[] = {
        {"c", "c:\\", true, 'c'},
        {"D:", "D:\\", true, 'D'},
        {"C:\\Temp", "C:\\Temp", true, 'C'},
        {"1:", "1:", false, '\0'},
        {"C:x", "C:x", false, '\0'},
        {"\\\\srv\\share", "\\\\srv\\share", false, '\0'},
        {"", "", false, '\0'},
        {"C:/x", "C:/x", false, '\0'},
    };
    for (const auto& c : cases) {
        std::string p = c.in;
        // A start value that no row expects shows that the letter is assigned on refusal too,
        // where it becomes NUL.
        char letter = 'z';
        EXPECT_EQ(NormalizeDriveRoot(p, letter, PathStyle::Windows), c.ok) << c.in;
        EXPECT_EQ(p, c.out);
        EXPECT_EQ(letter, c.letter);
    }
}

TEST(HvCommon, NormalizeDriveRootPosixNeedsAnAbsolutePath) {
    std::string p = "/home";
    char letter = 0;
    EXPECT_TRUE(NormalizeDriveRoot(p, letter));
    // On slash paths the '/' takes the place of a drive letter.
    EXPECT_EQ(letter, '/');
    p = "relative/dir";
    EXPECT_FALSE(NormalizeDriveRoot(p, letter));
    // The '/' from the successful call must be cleared, so a caller cannot mistake it for the
    // result of the refused path.
    EXPECT_EQ(letter, '\0');
}

// Bit 0 of the mask stands for A, so C is bit 2 and D is bit 3, and the case of the letter does
// not matter.
TEST(HvCommon, DriveExists) {
    const uint32_t mask = (1u << 2) | (1u << 3);  // C and D
    EXPECT_TRUE(DriveExistsInMask('c', mask));
    EXPECT_TRUE(DriveExistsInMask('C', mask));
    EXPECT_FALSE(DriveExistsInMask('E', mask));
    // All bits are set here, so only the check that the character is a letter can give false.
    EXPECT_FALSE(DriveExistsInMask('1', 0xFFFFFFFFu));
    EXPECT_TRUE(DriveExists('/'));
}

TEST(HvCommon, Trim) {
    EXPECT_EQ(Trim(" \t host\r\n"), "host");
    // The explicit length 3 is needed because the text starts with NUL, which would otherwise end
    // it at once. Control characters are trimmed like blanks.
    EXPECT_EQ(Trim(std::string("\0x\x1f", 3)), "x");
    EXPECT_EQ(Trim("   "), "");
}

TEST(HvCommon, ProgramDirIsTheExecutablesFolder) {
    const std::string dir = ProgramDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // This ties the test to its binary's file name: renaming the executable needs a change here.
    EXPECT_TRUE(std::filesystem::exists(dir + "hvcommon_test"));
}

// The result tells whether a file was really removed, so a second call on the same name gives
// false.
TEST(HvCommon, DeleteLocalFile) {
    testsupport::TempDir tmp;
    const auto file = tmp.Path() / "gone.txt";
    testsupport::WriteFile(file, "x");
    EXPECT_TRUE(DeleteLocalFile(file.string()));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(DeleteLocalFile(file.string()));  // already gone
    // A very long name fails cleanly instead of being cut to another file's name.
    testsupport::WriteFile(tmp.Path() / "a", "keep");
    EXPECT_FALSE(DeleteLocalFile((tmp.Path() / "a").string() + std::string(5000, 'x')));
    // A system call stops reading at the NUL and would see the existing file "a". The name must
    // therefore be refused as a whole, and "a" must still exist afterwards.
    EXPECT_FALSE(DeleteLocalFile((tmp.Path() / "a").string() + std::string(1, '\0') + "b"));
    EXPECT_TRUE(std::filesystem::exists(tmp.Path() / "a"));
}

// Port 21 is used when none is given. Text with several colons and no brackets is taken whole as
// an IPv6 address, so a port after such an address needs brackets. Port 0, 65536 and trailing
// letters are refused.
TEST(HvCommon, SplitHostPort) {
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"ftp.example.org", true, "ftp.example.org", 21},
        {"127.0.0.1:2121", true, "127.0.0.1", 2121},
        {"[::1]", true, "::1", 21},
        {"[::1]:990", true, "::1", 990},
        {"fe80::1", true, "fe80::1", 21},
        {"host:", false, "", 21},
        {"host:0", false, "", 21},
        {"host:65536", false, "", 21},
        {"host:2x", false, "", 21},
        {"[::1", false, "", 21},
        {"", false, "", 21},
    };
    for (const auto& c : cases) {
        std::string host;
        uint16_t port = 0;
        EXPECT_EQ(SplitHostPort(c.text, host, port), c.ok) << c.text;
        // After a refusal host and port are not checked, so those columns in the refused rows are
        // only fillers.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

}  // namespace

TEST(HvCommon, ShownNameEscapesControlCharactersOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"v.txt\nw.txt", "v.txt\\nw.txt"},
        {"c.txt\r", "c.txt\\r"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"bell\x07\x7f", "bell\\x07\\x7F"},
        {"caf\xC3\xA9 \\ back", "caf\xC3\xA9 \\ back"},  // UTF-8 and backslashes as they are
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(ShownName(name), shown) << shown;
}
