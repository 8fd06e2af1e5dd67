#pragma once
// INI storage with the behaviour of the Windows private-profile functions: sections and keys
// looked up without regard to ASCII case, a write keeps every other line, comment and order,
// new sections and keys are appended in write order, read values are cut at 2047 characters.
#include <stdexcept>
#include <string>

namespace platform {

class IniWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IniStorage {
public:
    static constexpr size_t kMaxValue = 2047;

    explicit IniStorage(std::string fileName) : fileName_(std::move(fileName)) {}
    const std::string& FileName() const { return fileName_; }

    // The value, or def when the file, section or key is missing. cut, when given, tells
    // whether the stored value was longer than kMaxValue and so was cut.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& def, bool* cut = nullptr) const;
    // Raises IniWriteError("Unable to write to <file>") when the file cannot be written.
    // A created file is readable and writable by its owner only (it may hold a password).
    void WriteString(const std::string& section, const std::string& key, const std::string& value);

private:
    std::string fileName_;
};

}  // namespace platform
