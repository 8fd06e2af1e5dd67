#include "HvDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "Application.h"
#include "HvCommon.h"
#include "HvIni.h"
#include "MessageBoxes.h"
#include "UniqueFd.h"
#include "Volumes.h"

namespace {

const char* const kDirSection = "Directories";

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

using Fd = platform::UniqueFd;

[[noreturn]] void ThrowIo(int err, const std::string& what, const std::string& path) {
    throw EInOutError(err, what + " \"" + path + "\": " + std::strerror(err) + " (error " +
                               std::to_string(err) + ")");
}

std::string CurrentFolder() {
    // getcwd with a null buffer sizes the text itself, so deep trees are no problem.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd)
        ThrowIo(errno, "Cannot read the current folder", ".");
    return cwd.get();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    return IncludeTrailingSeparator(dir, PathStyle::Posix) + name;
}

bool MaskMatches(const std::string& mask, const std::string& name) {
    // "*.*" matches every name, also one without a point, as the system's callers expect.
    if (mask == "*.*" || mask == "*")
        return true;
    return ::fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

uint32_t AttrOf(const struct stat& st) {
    uint32_t attr = S_ISDIR(st.st_mode) ? faDirectory : faArchive;
    if ((st.st_mode & S_IWUSR) == 0)
        attr |= faReadOnly;
    return attr;
}

struct FolderId {
    dev_t dev;
    ino_t ino;
};

enum class EntryKind { File, Folder, Skip };

// Decides what an entry is; fills rec for files. Fifos, sockets and devices are skipped: a
// worker reading a fifo would block forever. A dangling link goes on as a file, so its upload
// reports the problem instead of the file silently missing.
EntryKind Classify(int dirFd, const dirent& ent, TSearchRec& rec) {
    rec.Name = ent.d_name;
    rec.Size = 0;
    rec.Attr = faArchive;
    if (ent.d_type == DT_DIR)
        return EntryKind::Folder;
    if (ent.d_type != DT_REG && ent.d_type != DT_LNK && ent.d_type != DT_UNKNOWN)
        return EntryKind::Skip;
    struct stat st {};
    if (::fstatat(dirFd, ent.d_name, &st, 0) == 0) {
        if (S_ISDIR(st.st_mode))
            return EntryKind::Folder;
        if (!S_ISREG(st.st_mode))
            return EntryKind::Skip;
        rec.Size = static_cast<int64_t>(st.st_size);
        rec.Attr = AttrOf(st);
        return EntryKind::File;
    }
    const int err = errno;
    struct stat lst {};
    if (::fstatat(dirFd, ent.d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryKind::Skip;  // removed since the listing: nothing left to upload
    if (S_ISLNK(lst.st_mode) || err != ENOENT)
        return EntryKind::File;
    return EntryKind::Skip;
}

// curDir is the path by which the folder was entered, as the system reports it when a folder
// is entered through a link: the resolved path of a link that leads out of the tree would cut
// the file's place relative to the source folder wrongly.
bool WalkLevel(const std::string& mask, bool noRecurse, const TWalkCallback& callback,
               std::vector<FolderId>& path, const std::string& curDir, int levelFd) {
    // The listing owns its descriptor; the walk returns to this folder through it.
    DirPtr dir(::fdopendir(levelFd));
    if (!dir) {
        const int err = errno;
        ::close(levelFd);
        ThrowIo(err, "Cannot list folder", curDir);
    }
    const int dirFd = ::dirfd(dir.get());

    bool found = false;
    bool result = true;
    auto& terminate = platform::TerminateFlag();
    for (;;) {
        errno = 0;
        const dirent* ent = ::readdir(dir.get());
        if (!ent) {
            if (errno != 0)
                ThrowIo(errno, "Cannot list folder", curDir);
            break;
        }
        if (!MaskMatches(mask, ent->d_name))
            continue;
        found = true;
        if (ent->d_name[0] != '.') {
            TSearchRec rec;
            const EntryKind kind = Classify(dirFd, *ent, rec);
            if (kind == EntryKind::Folder) {
                if (!noRecurse) {
                    const std::string sub = JoinPath(curDir, ent->d_name);
                    Fd subFd(::openat(dirFd, ent->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    if (subFd.get() < 0)
                        ThrowIo(errno, "Cannot enter folder", sub);
                    struct stat st {};
                    if (::fstat(subFd.get(), &st) != 0)
                        ThrowIo(errno, "Cannot enter folder", sub);
                    bool onPath = false;
                    for (const FolderId& id : path)
                        onPath = onPath || (id.dev == st.st_dev && id.ino == st.st_ino);
                    // A link back into a folder of the current path would loop forever.
                    if (!onPath) {
                        if (::fchdir(subFd.get()) != 0)
                            ThrowIo(errno, "Cannot enter folder", sub);
                        path.push_back({st.st_dev, st.st_ino});
                        const bool nested =
                            WalkLevel(mask, false, callback, path, sub, subFd.release());
                        path.pop_back();
                        if (::fchdir(dirFd) != 0)
                            ThrowIo(errno, "Cannot return to folder", curDir);
                        result = nested && result;
                    }
                }
            } else if (kind == EntryKind::File) {
                result = callback(rec, curDir) && result;
            }
        }
        if (terminate.load())
            break;
    }
    return found && result;
}

std::string FolderMessage(const std::string& caption, const std::string& value, const char* tail) {
    return "Folder \"" + caption + "\" with value \"" + value + "\"" + tail;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Deletes the regular files of folder (not its subfolders), all but one named keep when given.
bool DeleteFilesIn(const std::string& folder, const std::string* keep) {
    if (folder.empty())
        return false;
    DirPtr dir(::opendir(folder.c_str()));
    if (!dir)
        return false;
    // Names first, deletions after: removing entries while a listing is open may make it skip.
    std::vector<std::string> files;
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* ent = ::readdir(dir.get())) {
        const std::string name = ent->d_name;
        if (keep && SameTextAscii(name, *keep))
            continue;
        struct stat st {};
        if (::fstatat(dirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            files.push_back(name);
    }
    dir.reset();
    bool result = true;
    for (const std::string& f : files)
        result = DeleteLocalFile(IncludeTrailingSeparator(folder, PathStyle::Posix) + f) && result;
    return result;
}

}  // namespace

bool WalkTree(const std::string& mask, bool noRecurse, const TWalkCallback& callback) {
    Fd top(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0)
        ThrowIo(errno, "Cannot list folder", CurrentFolder());
    struct stat st {};
    if (::fstat(top.get(), &st) != 0)
        ThrowIo(errno, "Cannot list folder", CurrentFolder());
    std::vector<FolderId> path{{st.st_dev, st.st_ino}};
    return WalkLevel(mask, noRecurse, callback, path, CurrentFolder(), top.release());
}

void THvDirectory::SetFolder(const std::string& value) {
    if (value.empty())
        return;
    std::string p = value;
    char drive = '\0';
    if (!NormalizeDriveRoot(p, drive, kNativeStyle)) {
        platform::Boxes().Show(platform::BoxKind::Warning,
                               FolderMessage(MsgCaption, p, " does not consists disk name."));
        return;
    }
    DriveLetter = drive;
    Folder = IncludeTrailingSeparator(p, kNativeStyle);
    if (!DriveExists(drive))
        throw EHv_NoDisk(FolderMessage(MsgCaption, p, " references to not accessible disk."));
    DriveType = platform::DriveTypeOf(p);
    if (!IsFolder(p))
        throw EHv_NoDir(FolderMessage(MsgCaption, p, " does not exist."));
}

std::string THvDirectory::GetLastFolder() const {
    return LastFolderName(Folder, kNativeStyle);
}

bool THvDirectory::DeleteAllFiles() {
    return DeleteFilesIn(Folder, nullptr);
}

bool THvDirectory::DeleteFilesExcept(const std::string& name) {
    return DeleteFilesIn(Folder, &name);
}

bool THvDirectory::ReadFromIni(THvPrivIniFile& ini) {
    try {
        SetFolder(ini.ReadString(kDirSection, Name, "/"));
        return true;
    } catch (const EHv_DirError& e) {
        platform::Boxes().Show(platform::BoxKind::Warning,
                               std::string("Wrong program configuration.\r\n") + e.what());
    } catch (const std::exception& e) {
        platform::Boxes().Show(platform::BoxKind::Warning, "Error to read \"" + MsgCaption +
                                                               "\" folder value from INI file: " +
                                                               ini.FileName() + "\r\n" + e.what());
    }
    return false;
}

bool THvDirectory::WriteToIni(THvPrivIniFile& ini) {
    try {
        ini.WriteString(kDirSection, Name, Folder);
        return true;
    } catch (const std::exception& e) {
        platform::Boxes().Show(platform::BoxKind::Warning, "Error to write \"" + MsgCaption +
                                                               "\" folder value to INI faile: " +
                                                               ini.FileName() + "\r\n" + e.what());
    }
    return false;
}

bool THvDirectory::ReadWriteIni(bool write, THvPrivIniFile& ini) {
    return write ? WriteToIni(ini) : ReadFromIni(ini);
}

void THvDirectory::ValidateFromEdit(IEditText& edit) {
    const std::string old = Folder;
    try {
        SetFolder(edit.Text());
    } catch (const EHv_DirError&) {
        Folder = old;
        edit.SetText(old);
        throw;
    }
}

std::string THvCfgDirectory::GetFolder() {
    ReturnedFolder = Folder;
    return Folder;
}
