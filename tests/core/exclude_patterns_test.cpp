// The exclusion patterns against paths under the source folder, by table.
#include <gtest/gtest.h>

#include <string>

#include "folders/ExcludePatterns.h"

namespace {

struct PatternCase {
    const char* list;
    const char* path;
    bool isFolder;
    bool excluded;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
    *os << '"' << c.list << "\" ~ " << c.path << (c.isFolder ? "/" : "") << " -> "
        << (c.excluded ? "out" : "in");
}

class ExcludeCases : public ::testing::TestWithParam<PatternCase> {};

TEST_P(ExcludeCases, LeavesOutExactlyTheMatchingEntries) {
    const PatternCase& c = GetParam();
    EXPECT_EQ(TExcludePatterns(c.list).Excludes(c.path, c.isFolder), c.excluded);
}

constexpr bool kFolder = true, kFile = false, kOut = true, kIn = false;

INSTANTIATE_TEST_SUITE_P(
    Table, ExcludeCases,
    ::testing::Values(
        // A name without "/" at any depth, files and folders alike.
        PatternCase{"*.tmp", "a.tmp", kFile, kOut}, PatternCase{"*.tmp", "x/y/a.tmp", kFile, kOut},
        PatternCase{"*.tmp", "a.tmp", kFolder, kOut}, PatternCase{"*.tmp", "a.tmp.txt", kFile, kIn},
        PatternCase{"*.tmp", "tmp", kFile, kIn},
        PatternCase{"*.tmp", "x.tmp/inner.txt", kFile, kOut},
        // "*" stays inside one name; case matters.
        PatternCase{"a*", "ab/c", kFile, kOut}, PatternCase{"a*c", "ab/c", kFile, kIn},
        PatternCase{"*.TMP", "a.tmp", kFile, kIn},
        // A trailing "/": folders only, with everything under them.
        PatternCase{"build/", "build", kFolder, kOut}, PatternCase{"build/", "build", kFile, kIn},
        PatternCase{"build/", "src/build", kFolder, kOut},
        PatternCase{"build/", "src/build/deep/x.o", kFile, kOut},
        PatternCase{"build/", "builds/x.o", kFile, kIn},
        // Anchored at the source folder by a leading "/".
        PatternCase{"/top-only.txt", "top-only.txt", kFile, kOut},
        PatternCase{"/top-only.txt", "sub/top-only.txt", kFile, kIn},
        PatternCase{"/build/", "build/x", kFile, kOut},
        PatternCase{"/build/", "a/build/x", kFile, kIn},
        // A "/" inside anchors as well.
        PatternCase{"docs/*.pdf", "docs/a.pdf", kFile, kOut},
        PatternCase{"docs/*.pdf", "x/docs/a.pdf", kFile, kIn},
        PatternCase{"docs/*.pdf", "docs/sub/a.pdf", kFile, kIn},
        // "**" as a name: any number of folders, none included.
        PatternCase{"**/cache/", "cache", kFolder, kOut},
        PatternCase{"**/cache/", "a/b/cache", kFolder, kOut},
        PatternCase{"**/cache/", "a/b/cache/f", kFile, kOut},
        PatternCase{"**/cache/", "a/cache", kFile, kIn}, PatternCase{"a/**/z", "a/z", kFile, kOut},
        PatternCase{"a/**/z", "a/b/c/z", kFile, kOut}, PatternCase{"a/**/z", "b/a/z", kFile, kIn},
        // "name/**": what is inside, not the folder itself.
        PatternCase{"logs/**", "logs/x", kFile, kOut},
        PatternCase{"logs/**", "logs/a/b", kFile, kOut},
        PatternCase{"logs/**", "logs", kFolder, kIn},
        // "?" is one character, not "/"; classes and their negation.
        PatternCase{"?.c", "a.c", kFile, kOut}, PatternCase{"?.c", "ab.c", kFile, kIn},
        PatternCase{"a?b", "a/b", kFile, kIn}, PatternCase{"[ab].c", "b.c", kFile, kOut},
        PatternCase{"[ab].c", "c.c", kFile, kIn}, PatternCase{"[!ab].c", "c.c", kFile, kOut},
        PatternCase{"f[0-9]", "f7", kFile, kOut},
        // A backslash takes the next character as it stands; "!" is no negation.
        PatternCase{"\\*.txt", "*.txt", kFile, kOut}, PatternCase{"\\*.txt", "a.txt", kFile, kIn},
        PatternCase{"!keep", "!keep", kFile, kOut}, PatternCase{"!keep", "keep", kFile, kIn},
        // A dot name is like any other to the patterns.
        PatternCase{"*", ".env", kFile, kOut}, PatternCase{".git/", ".git", kFolder, kOut},
        // Lists: items separated by ";", blanks around them dropped, empty items ignored.
        PatternCase{"*.o;;  *.tmp ;", "a.tmp", kFile, kOut},
        PatternCase{"*.o;;  *.tmp ;", "a.o", kFile, kOut},
        PatternCase{"*.o;;  *.tmp ;", "a.c", kFile, kIn}, PatternCase{";;", "a", kFile, kIn},
        PatternCase{"", "a", kFile, kIn}, PatternCase{" / ; // ", "a", kFolder, kIn}));

TEST(ExcludePatterns, AnEntryMatchIgnoresTheFoldersAbove) {
    // The walk asks only of entries whose folders are in.
    const TExcludePatterns p("build/");
    EXPECT_FALSE(p.MatchesEntry("build/x.o", false));
    EXPECT_TRUE(p.Excludes("build/x.o", false));
}

TEST(ExcludePatterns, AddedItemsJoinTheList) {
    TExcludePatterns p("*.tmp");
    EXPECT_FALSE(p.Excludes("a.log", false));
    p.Add("*.log;");
    EXPECT_TRUE(p.Excludes("a.log", false));
    EXPECT_TRUE(p.Excludes("a.tmp", false));
    EXPECT_FALSE(p.Empty());
    EXPECT_TRUE(TExcludePatterns(" ; ").Empty());
}

}  // namespace
