#include "config/HvIni.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "BuildConfig.h"

const char* const ReadWriteWord[2] = {"read", "write"};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::string& ScramblingKey() {
    static const std::string key = SKYHAUL_SCRAMBLE_KEY;
    return key;
}

// The two parts are joined with no separator between them, so programDir must end with one.
std::string ResolveIniName(const std::string& fileName, const std::string& programDir,
                           PathStyle style) {
    if (style == PathStyle::Windows) {
        // A drive letter with a colon or two leading backslashes count. A single leading backslash
        // does not: "\a.ini" still goes under programDir.
        const bool hasDrive =
            (fileName.size() >= 2 && fileName[1] == ':') || fileName.rfind("\\\\", 0) == 0;
        return hasDrive ? fileName : programDir + fileName;
    }
    return (!fileName.empty() && fileName[0] == '/') ? fileName : programDir + fileName;
}

THvPrivIniFile::THvPrivIniFile(const std::string& fileName)
    : storage_(ResolveIniName(fileName, SettingsDir())) {}

std::string THvPrivIniFile::ReadString(const std::string& section, const std::string& key,
                                       const std::string& def, bool* cut) const {
    return storage_.ReadString(section, key, def, cut);
}

// The prefix test restricts folder creation to files under SettingsDir(); a file named by an
// absolute path elsewhere needs its folder to exist already.
void THvPrivIniFile::WriteString(const std::string& section, const std::string& key,
                                 const std::string& value) {
    // The settings folder of an installed program may not exist before its first save.
    if (storage_.FileName().rfind(SettingsDir(), 0) == 0)
        EnsureSettingsDir();
    storage_.WriteString(section, key, value);
}

// Any integer other than 0 is true. A word such as "yes" is no integer and gives def.
bool THvPrivIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

int32_t THvPrivIniFile::ReadInteger(const std::string& section, const std::string& key,
                                    int32_t def) const {
    // An empty text gives def, just as an unreadable one does.
    const std::string text = ReadString(section, key, "");
    return text.empty() ? def : StrToIntDef(text, def);
}

void THvPrivIniFile::RWBool(bool write, const std::string& section, const std::string& key,
                            bool& value) {
    // Reading replaces value whatever it held: an entry that is empty or no integer gives false.
    if (write)
        WriteString(section, key, value ? "1" : "0");
    else
        value = ReadBool(section, key, false);
}

void THvPrivIniFile::RWInteger(bool write, const std::string& section, const std::string& key,
                               int32_t& value) {
    if (write)
        WriteString(section, key, std::to_string(value));
    else
        value = ReadInteger(section, key, 0);
}

void THvPrivIniFile::RWString(bool write, const std::string& section, const std::string& key,
                              std::string& value) {
    if (write)
        WriteString(section, key, value);
    else
        value = ReadString(section, key, "");
}

void THvPrivIniFile::RWPassword(bool write, const std::string& section, const std::string& key,
                                std::string& value) {
    if (write) {
        WriteString(section, key, EncodePassword(value));
        return;
    }
    const std::string stored = ReadString(section, key, "");
    // Two digits of length and two of offset marker, then two per character.
    if (stored.size() / 2 > kMaxPasswordBytes + 2) {
        value.clear();
        throw IniValueError(
            "The password stored in the configuration file is longer than 255 bytes and was "
            "not loaded; type it again and save the configuration.");
    }
    if (!stored.empty() && !IsStoredPasswordForm(stored)) {
        value.clear();
        throw IniPasswordFormError(
            "The password in the configuration file is not in the form in which the program "
            "stores passwords (a password written into the file by hand is not read), so it was "
            "not loaded.");
    }
    value = DecodePassword(stored);
}

// Accepts leading blanks, one sign, an optional prefix and then digits to the very end: " -12" is
// -12, but "12 " gives def.
int32_t StrToIntDef(const std::string& text, int32_t def) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A lone sign or prefix, such as "-" or "0x", has no digits.
    if (i >= text.size())
        return def;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return def;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Checked after each digit, so v stays within 32 bits and the next multiplication cannot
        // overflow 64.
        if (v > 0xFFFFFFFFull)
            return def;
    }
    if (base == 10) {
        // The negative side reaches one further: 2147483648 is accepted only with a minus.
        if (negative ? v > 2147483648ull : v > 2147483647ull)
            return def;
        return negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    }
    // Hexadecimal texts cover the whole 32 bits: $FFFFFFFF is -1.
    const auto bits = static_cast<int32_t>(static_cast<uint32_t>(v));
    // Negated as unsigned, because $80000000 has no positive counterpart in 32 bits; "-$FFFFFFFF"
    // gives 1.
    return negative ? static_cast<int32_t>(0u - static_cast<uint32_t>(bits)) : bits;
}

// Walks the key backwards from the 1-based position offset and wraps from its first character to
// its last: with 5 characters and offset 2 the positions are 2, 1, 5, 4, 3, 2. An offset of 0 or
// out of range starts at the last.
std::string XorWithKey(const std::string& data, const std::string& key, int32_t offset) {
    std::string result = data;
    if (data.empty() || key.empty())
        return result;
    const auto k = static_cast<int32_t>(key.size());
    int32_t p = (offset < 0 || offset > k) ? k : offset;
    for (size_t i = 0; i < data.size(); ++i) {
        if (p == 0)
            p = k;
        const char kc = key[static_cast<size_t>(p - 1)];
        // A byte equal to its key character stays as it is, since XOR would make it zero. A second
        // pass with the same key and offset therefore restores data that holds no zero byte.
        if (data[i] != kc)
            result[i] = static_cast<char>(data[i] ^ kc);
        --p;
    }
    return result;
}

std::string ScramblePassword(const std::string& data, const std::string& key) {
    const auto k = static_cast<int32_t>(key.size());
    int32_t r = 0;
    if (k >= 2) {
        // Seeded afresh from the clock for every scramble.
        std::mt19937 gen(static_cast<uint32_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count()));
        r = std::uniform_int_distribution<int32_t>(0, k - 2)(gen);
    }
    std::string scrambled(1, static_cast<char>(r + 15));
    scrambled += XorWithKey(data, key, r);
    return scrambled;
}

std::string UnscramblePassword(const std::string& data, const std::string& key) {
    // One byte is a marker with nothing after it, the form of an empty password.
    if (data.size() < 2)
        return {};
    const int32_t offset = static_cast<unsigned char>(data[0]) - 15;
    return XorWithKey(data.substr(1), key, offset);
}

std::string EncodePassword(const std::string& password) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02zX", password.size());
    std::string result = buf;
    for (const char c : ScramblePassword(password, ScramblingKey())) {
        // Without the cast a byte above 127 could be negative and print as eight digits instead of
        // two.
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
        result += buf;
    }
    return result;
}

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

bool IsStoredPasswordForm(const std::string& stored) {
    if (stored.size() < 4 || stored.size() % 2 != 0)
        return false;
    for (const char c : stored)
        if (HexDigit(c) < 0)
            return false;
    const auto byteAt = [&stored](size_t pair) {
        return HexDigit(stored[2 * pair]) * 16 + HexDigit(stored[2 * pair + 1]);
    };
    const size_t pairs = stored.size() / 2;
    if (static_cast<size_t>(byteAt(0)) != pairs - 2)
        return false;
    // ScramblePassword picks its offset from 0 to K - 2 and writes it plus 15.
    const int k = static_cast<int>(ScramblingKey().size());
    const int offset = byteAt(1) - 15;
    if (offset < 0 || offset > std::max(k - 2, 0))
        return false;
    // A character equal to its key character is kept, so no scrambled byte is zero.
    for (size_t pair = 2; pair < pairs; ++pair)
        if (byteAt(pair) == 0)
            return false;
    return true;
}

std::string DecodePassword(const std::string& stored) {
    // Pairs count from 1, so pair 2 is characters 2 and 3, the marker. An odd last digit is
    // dropped by the division.
    const size_t n = stored.size() / 2;
    std::string body;
    // Pair 1 (the length) is skipped and compared with nothing.
    for (size_t pair = 2; pair <= n; ++pair) {
        const int hi = HexDigit(stored[2 * pair - 2]);
        const int lo = HexDigit(stored[2 * pair - 1]);
        // One bad digit discards the whole password rather than returning part of it.
        if (hi < 0 || lo < 0)
            return {};
        body += static_cast<char>(hi * 16 + lo);
    }
    return UnscramblePassword(body, ScramblingKey());
}
