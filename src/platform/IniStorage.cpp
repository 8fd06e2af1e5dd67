#include "IniStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {
namespace {

std::string TrimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

bool SameAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

struct Lines {
    std::vector<std::string> lines;  // without their line ends
    std::string eol = "\n";
    bool finalEol = true;
};

bool LoadLines(const std::string& fileName, Lines& out) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (text.find("\r\n") != std::string::npos)
        out.eol = "\r\n";
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.lines.push_back(text.substr(start));
            out.finalEol = false;
            break;
        }
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.lines.push_back(std::move(line));
        start = nl + 1;
    }
    return true;
}

// Section header name, or false when the line is no header.
bool HeaderName(const std::string& line, std::string& name) {
    const std::string t = TrimBlanks(line);
    if (t.size() < 2 || t.front() != '[')
        return false;
    const size_t close = t.find(']');
    if (close == std::string::npos)
        return false;
    name = TrimBlanks(t.substr(1, close - 1));
    return true;
}

// Key and value of a "key=value" line; false for comments and other lines.
bool KeyValue(const std::string& line, std::string& key, std::string& value) {
    const std::string t = TrimBlanks(line);
    if (t.empty() || t[0] == ';' || t[0] == '#')
        return false;
    const size_t eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    key = TrimBlanks(t.substr(0, eq));
    value = TrimBlanks(t.substr(eq + 1));
    return true;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string IniStorage::ReadString(const std::string& section, const std::string& key,
                                   const std::string& def) const {
    Lines file;
    if (!LoadLines(fileName_, file))
        return def.substr(0, kMaxValue);
    bool inSection = false;
    for (const std::string& line : file.lines) {
        std::string name, k, v;
        if (HeaderName(line, name)) {
            inSection = SameAscii(name, section);
        } else if (inSection && KeyValue(line, k, v) && SameAscii(k, key)) {
            return v.substr(0, kMaxValue);
        }
    }
    return def.substr(0, kMaxValue);
}

void IniStorage::WriteString(const std::string& section, const std::string& key,
                             const std::string& value) {
    const IniWriteError failure("Unable to write to " + fileName_);
    // A line break or NUL would turn one value into several lines of the file.
    for (const std::string* s : {&section, &key, &value})
        if (s->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw failure;

    struct stat st {};
    const bool exists = ::stat(fileName_.c_str(), &st) == 0;
    // A file without any write bit is write-protected, also for root.
    if (exists && (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 ||
                   ::access(fileName_.c_str(), W_OK) != 0))
        throw failure;

    Lines file;
    if (exists && !LoadLines(fileName_, file))
        throw failure;

    const std::string newLine = key + "=" + value;
    bool inSection = false, sectionFound = false, done = false;
    size_t insertAt = 0;  // behind the last non-blank line of the section
    for (size_t i = 0; i < file.lines.size() && !done; ++i) {
        std::string name, k, v;
        if (HeaderName(file.lines[i], name)) {
            if (inSection)
                break;
            inSection = SameAscii(name, section);
            if (inSection) {
                sectionFound = true;
                insertAt = i + 1;
            }
        } else if (inSection) {
            if (KeyValue(file.lines[i], k, v) && SameAscii(k, key)) {
                file.lines[i] = newLine;
                done = true;
            } else if (!TrimBlanks(file.lines[i]).empty()) {
                insertAt = i + 1;
            }
        }
    }
    if (!done) {
        if (sectionFound) {
            file.lines.insert(file.lines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
        } else {
            file.lines.push_back("[" + section + "]");
            file.lines.push_back(newLine);
        }
    }

    std::string text;
    for (size_t i = 0; i < file.lines.size(); ++i) {
        text += file.lines[i];
        if (i + 1 < file.lines.size() || file.finalEol || !done)
            text += file.eol;
    }

    // Write beside the file and rename over it, so a failed write never leaves half a file.
    const mode_t mode = exists ? (st.st_mode & 07777) : 0600;
    std::string tmp = fileName_ + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd >= 0) {
        const bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
        ::close(fd);
        if (ok && ::rename(tmp.c_str(), fileName_.c_str()) == 0)
            return;
        ::unlink(tmp.c_str());
        throw failure;
    }
    // The folder may refuse new files while the file itself is writable: write in place.
    const int direct = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (direct < 0)
        throw failure;
    const bool ok = WriteAll(direct, text);
    if (::close(direct) != 0 || !ok)
        throw failure;
}

}  // namespace platform
