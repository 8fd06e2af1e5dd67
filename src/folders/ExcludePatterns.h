#pragma once
// Patterns that leave files and folders of the source tree out of a run, in a subset of the
// gitignore forms:
//   *.tmp          a name at any depth ("*", "?" and "[a-z]", "[!a-z]" stay inside one name)
//   build/         a folder at any depth, with everything under it (a trailing "/": folders only)
//   /top-only.txt  anchored at the source folder
//   docs/*.pdf     a "/" inside anchors the pattern too: it is matched against the whole path
//   **/cache/      "**" as a whole name matches any number of folders, none included;
//                  "logs/**" everything inside logs
// A backslash takes the next character as it stands. There is no negation: "!" is a character
// like any other. Names are compared as they are (case matters).
#include <string>
#include <string_view>
#include <vector>

class TExcludePatterns {
public:
    TExcludePatterns() = default;
    // Reads a list separated by ";". Blanks around an item are dropped; empty items are
    // ignored.
    explicit TExcludePatterns(std::string_view list);

    // Adds the items of another list.
    void Add(std::string_view list);

    bool Empty() const { return patterns_.empty(); }

    // Whether the entry itself matches a pattern; path is "/"-separated, relative to the
    // source folder, without a leading "/". The walk asks this of every entry of a folder it
    // entered, so the folders above are known to be in.
    bool MatchesEntry(std::string_view path, bool isFolder) const;
    // Whether the entry is left out: it matches, or a folder above it does.
    bool Excludes(std::string_view path, bool isFolder) const;

private:
    struct Pattern {
        std::vector<std::string> names;  // split at "/"; "**" stands alone
        bool folderOnly = false;
    };
    std::vector<Pattern> patterns_;
};
