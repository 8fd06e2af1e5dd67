/*
 * Parses lists of exclude patterns into sequences of names and matches paths against them name by
 * name. Add puts "**" in front of a pattern that is not anchored, so the recursive NamesMatch
 * serves both kinds. MatchesEntry tests one path as it stands, while Excludes also asks it about
 * each folder above.
 */
#include "folders/ExcludePatterns.h"

#include <fnmatch.h>

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view TrimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Empty names vanish: "/a//b/" gives a and b. The views point into path, whose text must outlive
// them.
std::vector<std::string_view> SplitNames(std::string_view path) {
    std::vector<std::string_view> names;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start)
            names.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return names;
}

// One name against one name of a pattern: "*" may match a leading "." as well (the dot-name
// choice is made before any pattern is asked).
bool NameMatches(const std::string& pattern, std::string_view name) {
    // fnmatch needs terminated text, which a view does not promise, hence the copy.
    return ::fnmatch(pattern.c_str(), std::string(name).c_str(), 0) == 0;
}

bool NamesMatch(const std::vector<std::string>& pattern, size_t p,
                const std::vector<std::string_view>& names, size_t n) {
    for (; p < pattern.size(); ++p, ++n) {
        if (pattern[p] == "**") {
            // At the end it means what lies inside, not the folder itself.
            if (p + 1 == pattern.size())
                return n < names.size();
            // Lets "**" take no name first, then one more each turn: "**", "*.tmp" against
            // x/y/a.tmp succeeds at k = 2.
            for (size_t k = n; k <= names.size(); ++k)
                if (NamesMatch(pattern, p + 1, names, k))
                    return true;
            return false;
        }
        if (n >= names.size() || !NameMatches(pattern[p], names[n]))
            return false;
    }
    // Names left over mean that the pattern matched only a folder above the path.
    return n == names.size();
}

}  // namespace

TExcludePatterns::TExcludePatterns(std::string_view list) {
    Add(list);
}

void TExcludePatterns::Add(std::string_view list) {
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(';', start), list.size());
        std::string_view item = TrimBlanks(list.substr(start, end - start));
        start = end + 1;
        Pattern pattern;
        // Trailing slashes go before the anchoring test, so "build/" still matches at any depth
        // while "/build/" is anchored.
        while (!item.empty() && item.back() == '/') {
            pattern.folderOnly = true;
            item.remove_suffix(1);
        }
        // A "/" anywhere but at the end ties the pattern to the source folder.
        const bool anchored = item.find('/') != std::string_view::npos;
        if (!anchored)
            pattern.names.emplace_back("**");
        // Neighbouring "**" names are merged: a second one would match nothing more and only add
        // recursion.
        for (std::string_view name : SplitNames(item))
            if (name != "**" || pattern.names.empty() || pattern.names.back() != "**")
                pattern.names.emplace_back(name);
        // Nothing but slashes: no name to match.
        if (item.empty() || pattern.names.empty())
            continue;
        patterns_.push_back(std::move(pattern));
    }
}

bool TExcludePatterns::MatchesEntry(std::string_view path, bool isFolder) const {
    if (patterns_.empty())
        return false;
    const std::vector<std::string_view> names = SplitNames(path);
    for (const Pattern& p : patterns_)
        if ((isFolder || !p.folderOnly) && NamesMatch(p.names, 0, names, 0))
            return true;
    return false;
}

bool TExcludePatterns::Excludes(std::string_view path, bool isFolder) const {
    if (patterns_.empty())
        return false;
    // For build/sub/x.o this asks about build and build/sub as folders, so "build/" leaves the
    // file out although a folder-only pattern never matches a file itself.
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
        if (slash > 0 && MatchesEntry(path.substr(0, slash), true))
            return true;
    return MatchesEntry(path, isFolder);
}
