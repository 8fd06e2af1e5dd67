#include "platform/IniStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/HvCommon.h"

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

struct Lines {
    std::vector<std::string> lines;  // without their line ends
    std::string eol = "\n";
    bool finalEol = true;
};

bool LoadText(const std::string& fileName, std::string& text) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return !in.bad();
}

void SplitLines(const std::string& text, Lines& out) {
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
}

bool LoadLines(const std::string& fileName, Lines& out) {
    std::string text;
    if (!LoadText(fileName, text))
        return false;
    SplitLines(text, out);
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
    // A value ends at its first NUL, as a C string would: what follows is never shown, so it
    // must never be used either.
    value = TrimBlanks(t.substr(eq + 1, t.find('\0', eq + 1) - (eq + 1)));
    return true;
}

// Writes data at offset 0; done says how many bytes reached the file, also on failure.
bool WriteAllAt(int fd, const std::string& data, size_t& done) {
    done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a name stands for: symbolic links followed, also to a target that does not exist
// yet, so a save writes through a link instead of replacing it.
bool FollowLinks(const std::string& name, std::string& target) {
    target = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        std::string link(4096, '\0');
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size())
            return false;
        link.resize(static_cast<size_t>(n));
        target = link.front() == '/' ? link : FolderOf(target) + "/" + link;
    }
    return false;  // a loop of links
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// Rewrites an existing file in place. When the write fails, the bytes it changed get their old
// values back and the file its old length, so a failure never leaves a stump.
bool RewriteInPlace(const std::string& fileName, const std::string& oldText,
                    const std::string& text) {
    const int fd = ::open(fileName.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    bool ok = WriteAllAt(fd, text, done);
    if (ok && text.size() < oldText.size())
        ok = ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    if (ok)
        ok = ::fsync(fd) == 0;
    if (!ok) {
        // Only the first done bytes changed (a write past the old end only made it longer).
        if (done > oldText.size())
            (void)::ftruncate(fd, static_cast<off_t>(oldText.size()));
        size_t restored = 0;
        (void)WriteAllAt(fd, oldText.substr(0, std::min(done, oldText.size())), restored);
        (void)::ftruncate(fd, static_cast<off_t>(oldText.size()));
        (void)::fsync(fd);
    }
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

}  // namespace

std::string IniStorage::ReadString(const std::string& section, const std::string& key,
                                   const std::string& def, bool* cut) const {
    if (cut)
        *cut = false;
    Lines file;
    if (!LoadLines(fileName_, file))
        return def.substr(0, kMaxValue);
    bool inSection = false;
    for (const std::string& line : file.lines) {
        std::string name, k, v;
        if (HeaderName(line, name)) {
            inSection = SameTextAscii(name, section);
        } else if (inSection && KeyValue(line, k, v) && SameTextAscii(k, key)) {
            if (cut)
                *cut = v.size() > kMaxValue;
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

    std::string target;
    if (!FollowLinks(fileName_, target))
        throw failure;
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    // A file without any write bit is write-protected, also for root.
    if (exists &&
        (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0))
        throw failure;

    std::string oldText;
    if (exists && !LoadText(target, oldText))
        throw failure;
    Lines file;
    SplitLines(oldText, file);

    const std::string newLine = key + "=" + value;
    bool inSection = false, sectionFound = false, done = false;
    size_t insertAt = 0;  // behind the last non-blank line of the section
    for (size_t i = 0; i < file.lines.size() && !done; ++i) {
        std::string name, k, v;
        if (HeaderName(file.lines[i], name)) {
            if (inSection)
                break;
            inSection = SameTextAscii(name, section);
            if (inSection) {
                sectionFound = true;
                insertAt = i + 1;
            }
        } else if (inSection) {
            if (KeyValue(file.lines[i], k, v) && SameTextAscii(k, key)) {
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
    std::string tmp = target + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd >= 0) {
        bool ok = ::fchmod(fd, mode) == 0;
        // Whoever saves, the file keeps its owner (when we may give it away).
        if (ok && exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
            (void)::fchown(fd, st.st_uid, st.st_gid);
        size_t written = 0;
        ok = ok && WriteAllAt(fd, text, written) && ::fsync(fd) == 0;
        if (::close(fd) != 0)
            ok = false;
        if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) {
            SyncFolder(FolderOf(target));
            return;
        }
        ::unlink(tmp.c_str());
        throw failure;
    }
    // The folder refuses new files while the file itself may be writable: write in place.
    if (!exists || !RewriteInPlace(target, oldText, text))
        throw failure;
}

}  // namespace platform
