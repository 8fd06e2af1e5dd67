/*
 * Builds and parses the two forms of temporary file names, without any state. The old form holds
 * size, time and name part separated by dots; the new one holds a tag, a hash of the local path
 * and the name part. Long names are shortened to keep the whole within kMaxName bytes, so a parser
 * returns the part, which callers must compare with LegacyTempNamePart or TempNamePart of a name.
 */
#include "engine/FTP_TempNames.h"

#include <cstring>
#include <string_view>

#include "engine/FTP_Listing.h"

namespace {
constexpr char kLegacyPrefix[] = ".skyhaul.";
constexpr char kTempPrefix[] = ".skyhaul-";
constexpr size_t kMaxName = 255;
constexpr size_t kTagDigits = 8;
constexpr size_t kPathDigits = 16;

// These hashes end up in file names on servers, so a change to them would leave earlier shortened
// names unmatched. Going through unsigned char gives bytes above 127 the same result whether or
// not plain char is signed.
uint32_t Fnv1a(const std::string& text) {
    uint32_t h = 2166136261u;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

uint64_t Fnv1a64(const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool ParseSigned(std::string_view text, int64_t& value) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (!ParseDecimal(text, value))
        return false;
    if (negative)
        value = -value;
    return true;
}

bool IsHex(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// name, or when it does not fit in room, its beginning (never a UTF-8 character cut in two)
// and a hash of the whole name behind a "~".
std::string Shortened(const std::string& name, size_t room, bool wideHash) {
    if (name.size() <= room)
        return name;
    char hash[24];
    if (wideHash)
        std::snprintf(hash, sizeof hash, "~%016llx",
                      static_cast<unsigned long long>(Fnv1a64(name)));
    else
        std::snprintf(hash, sizeof hash, "~%08x", Fnv1a(name));
    // room must exceed the hash text. The new form has room for 221 bytes and keeps up to 204
    // before its 17 of hash; the old form has 204 and keeps up to 195 before its 9.
    size_t keep = room - std::strlen(hash);
    // name[keep] is the first byte cut off. If it is a UTF-8 continuation byte the cut falls
    // inside a character, so it moves back to that character's first byte.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return name.substr(0, keep) + hash;
}
}  // namespace

std::string LegacyTempNamePart(const std::string& name) {
    // Room for the prefix, two numbers of up to 20 characters and their dots.
    return Shortened(name, kMaxName - (sizeof kLegacyPrefix - 1) - 2 * 20 - 2, false);
}

std::string LegacyTempName(const std::string& name, int64_t size, int64_t mtime) {
    return kLegacyPrefix + std::to_string(size) + "." + std::to_string(mtime) + "." +
           LegacyTempNamePart(name);
}

bool ParseLegacyTempName(const std::string& tempName, int64_t& size, int64_t& mtime,
                         std::string& namePart) {
    const std::string_view prefix(kLegacyPrefix);
    std::string_view t(tempName);
    if (!t.starts_with(prefix))
        return false;
    t.remove_prefix(prefix.size());
    const size_t d1 = t.find('.');
    // ParseSigned lets a minus through, which a time may have; a size may not, hence the extra
    // test.
    if (d1 == std::string_view::npos || !ParseSigned(t.substr(0, d1), size) || size < 0)
        return false;
    t.remove_prefix(d1 + 1);
    const size_t d2 = t.find('.');
    if (d2 == std::string_view::npos || !ParseSigned(t.substr(0, d2), mtime))
        return false;
    // Only the first two dots separate fields; the name part keeps its own, as in "a.tar.gz".
    namePart = std::string(t.substr(d2 + 1));
    return !namePart.empty();
}

std::string TempNamePart(const std::string& name) {
    // A shortened part ends in "~" and 16 hex digits; the hash of the local path in front
    // keeps a file that happens to be named like that apart from the long one.
    return Shortened(name, kMaxName - (sizeof kTempPrefix - 1) - kTagDigits - kPathDigits - 1,
                     true);
}

std::string TempName(const std::string& name, const std::string& localPath,
                     const std::string& tag) {
    char path[kPathDigits + 1];
    std::snprintf(path, sizeof path, "%016llx",
                  static_cast<unsigned long long>(Fnv1a64(localPath)));
    // A tag "ab12" becomes "ab120000", and a longer one is cut to 8 characters. It must consist of
    // lowercase hex digits, or ParseTempName will not recognise the name again.
    std::string t = tag.substr(0, kTagDigits);
    t.resize(kTagDigits, '0');
    return kTempPrefix + t + path + "." + TempNamePart(name);
}

bool ParseTempName(const std::string& tempName, std::string& tag, std::string& namePart) {
    const std::string_view prefix(kTempPrefix);
    std::string_view t(tempName);
    if (!t.starts_with(prefix))
        return false;
    t.remove_prefix(prefix.size());
    // The 2 stands for the dot and at least one character of name. The length is tested first,
    // which keeps the index that follows in range.
    if (t.size() < kTagDigits + kPathDigits + 2 || t[kTagDigits + kPathDigits] != '.' ||
        !IsHex(t.substr(0, kTagDigits + kPathDigits)))
        return false;
    tag = std::string(t.substr(0, kTagDigits));
    namePart = std::string(t.substr(kTagDigits + kPathDigits + 1));
    return true;
}

// Looks for the "~" and 8 hex digits that Shortened appends to an old-form part. "a~0123abcd"
// gives true even if it is a file's real name, so true means only that the part may be shortened.
bool LegacyPartShortened(std::string_view part) {
    return part.size() >= 9 && part[part.size() - 9] == '~' && IsHex(part.substr(part.size() - 8));
}
