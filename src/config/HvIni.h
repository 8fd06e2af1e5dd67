#pragma once
// The program's INI file: typed read-or-write operations (one ordered sequence of calls both
// loads and saves the settings) and the scrambled form in which a password is stored.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/HvCommon.h"
#include "platform/IniStorage.h"

// "read" for false, "write" for true: the word that error messages use.
extern const char* const ReadWriteWord[2];

// The key that scrambles stored passwords (a build setting, 45 printable characters).
const std::string& ScramblingKey();

// A value in the file that cannot be used as it is (the variable gets the kind's default).
class IniValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A stored password that is not in the form the program writes, such as one typed into the file
// by hand: decoding it would make some other text of it.
class IniPasswordFormError : public IniValueError {
public:
    using IniValueError::IniValueError;
};

// The longest password a stored text can carry: its length has two hexadecimal digits.
inline constexpr size_t kMaxPasswordBytes = 255;

class THvPrivIniFile {
public:
    // A name that is not absolute is placed in the program's folder.
    explicit THvPrivIniFile(const std::string& fileName);

    const std::string& FileName() const { return storage_.FileName(); }

    void RWBool(bool write, const std::string& section, const std::string& key, bool& value);
    void RWInteger(bool write, const std::string& section, const std::string& key, int32_t& value);
    void RWString(bool write, const std::string& section, const std::string& key,
                  std::string& value);
    // Reading a stored password longer than kMaxPasswordBytes sets value empty and raises
    // IniValueError: such a text was saved with a length the decoder cannot read. A non-empty
    // text that IsStoredPasswordForm refuses sets value empty and raises IniPasswordFormError.
    void RWPassword(bool write, const std::string& section, const std::string& key,
                    std::string& value);

    // cut, when given, tells whether the stored value was longer than the file's readers keep.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& def, bool* cut = nullptr) const;
    // Raises platform::IniWriteError "Unable to write to <file>" on failure.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;

private:
    platform::IniStorage storage_;
};

// Where an INI name ends up: under programDir unless it names a drive (Windows: "C:..." or
// "\\server...") or is absolute (Posix).
std::string ResolveIniName(const std::string& fileName, const std::string& programDir,
                           PathStyle style = kNativeStyle);

// Decimal, or hexadecimal after "$", "0x" or "0X"; def for a text that is no integer.
int32_t StrToIntDef(const std::string& text, int32_t def);

std::string EncodePassword(const std::string& password);
// True when stored can be a text EncodePassword wrote: hexadecimal digits (of either case), the
// first pair the password's length, the second an offset marker the scrambling can choose,
// then one pair per character, none of them zero. Empty is not such a text.
bool IsStoredPasswordForm(const std::string& stored);
std::string DecodePassword(const std::string& stored);
std::string ScramblePassword(const std::string& data, const std::string& key);
std::string UnscramblePassword(const std::string& data, const std::string& key);
std::string XorWithKey(const std::string& data, const std::string& key, int32_t offset);
