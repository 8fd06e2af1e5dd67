#include "folders/HvDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/HvCommon.h"
#include "config/HvIni.h"
#include "folders/ExcludePatterns.h"
#include "platform/Application.h"
#include "platform/MessageBoxes.h"
#include "platform/UniqueFd.h"
#include "platform/Volumes.h"

namespace {

const char* const kDirSection = "Directories";

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

using Fd = platform::UniqueFd;

EInOutError IoError(int err, const std::string& what, const std::string& path) {
    return EInOutError(err, what + " \"" + path + "\": " + ErrnoText(err) + " (error " +
                                std::to_string(err) + ")");
}

[[noreturn]] void ThrowIo(int err, const std::string& what, const std::string& path) {
    throw IoError(err, what, path);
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

enum class EntryKind { File, Folder, Special, Skip };

// The outcome of a stat that follows links: err 0 and st filled, or the errno of the failure.
struct StatResult {
    int err = 0;
    struct stat st {};
};

StatResult StatEntry(int dirFd, const char* name) {
    StatResult r;
    if (::fstatat(dirFd, name, &r.st, 0) != 0)
        r.err = errno;
    return r;
}

// Decides what an entry is from its stat; fills rec for files. Fifos, sockets and devices are
// special: a worker reading a fifo would block forever. A dangling link goes on as a file, so
// its upload reports the problem instead of the file silently missing.
EntryKind Classify(int dirFd, const char* name, const StatResult& r, TSearchRec& rec) {
    rec.Name = name;
    rec.Size = 0;
    rec.Attr = faArchive;
    if (r.err == 0) {
        if (S_ISDIR(r.st.st_mode))
            return EntryKind::Folder;
        if (!S_ISREG(r.st.st_mode))
            return EntryKind::Special;
        rec.Size = static_cast<int64_t>(r.st.st_size);
        rec.Attr = AttrOf(r.st);
        return EntryKind::File;
    }
    struct stat lst {};
    if (::fstatat(dirFd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryKind::Skip;  // removed since the listing: nothing left to upload
    if (S_ISLNK(lst.st_mode) || r.err != ENOENT)
        return EntryKind::File;
    return EntryKind::Skip;
}

// Stats the entries of a listing chunk on a few threads. On a large tree the walk's cost is
// almost all one stat per file, and each waits on the kernel; the folder listing itself stays
// on the caller's thread.
class StatPool {
public:
    StatPool() {
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned helpers = std::min(cores > 1 ? cores - 1 : 0u, 3u);
        for (unsigned i = 0; i < helpers; ++i)
            helpers_.emplace_back([this] { Serve(); });
    }
    ~StatPool() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : helpers_)
            t.join();
    }
    StatPool(const StatPool&) = delete;
    StatPool& operator=(const StatPool&) = delete;

    // Fills results[i] for every names[i]; returns when all are done.
    void Run(int dirFd, const std::vector<const char*>& names, std::vector<StatResult>& results) {
        results.resize(names.size());
        // Handing a few stats to other threads costs more than doing them.
        if (helpers_.empty() || names.size() < 32) {
            for (size_t i = 0; i < names.size(); ++i)
                results[i] = StatEntry(dirFd, names[i]);
            return;
        }
        auto job = std::make_shared<Job>(dirFd, names, results);
        {
            std::lock_guard lock(mutex_);
            job_ = job;
            ++generation_;
        }
        wake_.notify_all();
        Work(*job);
        // What is left are the few stats the helpers have in hand. A helper that wakes after
        // this finds no index left and never touches the names or results.
        while (job->done.load(std::memory_order_acquire) < names.size())
            std::this_thread::yield();
    }

private:
    // The count is the job's own copy: a helper that wakes after the caller has moved on reads
    // only the job, which it keeps alive, and finds no index left to take.
    struct Job {
        Job(int fd, const std::vector<const char*>& n, std::vector<StatResult>& r)
            : dirFd(fd), count(n.size()), names(n.data()), results(r.data()) {}
        int dirFd;
        size_t count;
        const char* const* names;
        StatResult* results;
        std::atomic<size_t> next{0};
        std::atomic<size_t> done{0};
    };

    static void Work(Job& job) {
        for (size_t i = job.next.fetch_add(1); i < job.count; i = job.next.fetch_add(1)) {
            job.results[i] = StatEntry(job.dirFd, job.names[i]);
            job.done.fetch_add(1, std::memory_order_release);
        }
    }

    void Serve() {
        uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_)
                return;
            seen = generation_;
            std::shared_ptr<Job> job = job_;
            lock.unlock();
            Work(*job);
            lock.lock();
        }
    }

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    uint64_t generation_ = 0;
    std::shared_ptr<Job> job_;  // the latest chunk; helpers keep it alive while they look
};

// One walk's fixed settings.
struct WalkContext {
    const std::string& mask;
    const TWalkCallback& callback;
    bool withDetails;
    StatPool* pool;  // null: stats on this thread
    std::vector<FolderId> path;
    const TWalkReport* report;  // may be null
};

// A folder that cannot be walked: raised, or reported when the caller takes such failures.
// False when it was reported.
bool FolderFailed(const WalkContext& ctx, int err, const char* what, const std::string& path) {
    if (!ctx.report || !ctx.report->FolderFailed)
        ThrowIo(err, what, path);
    ctx.report->FolderFailed(path, IoError(err, what, path));
    return false;
}

// Entries read from a listing before any of them is handled, so their stats can run together.
// readdir reads ahead in blocks of this order anyway.
constexpr size_t kChunkSize = 512;

struct Entry {
    std::string name;
    unsigned char type;
};

bool IsDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Whether the patterns leave an entry out; relDir is its folder's path under the start folder.
bool PatternLeavesOut(const WalkContext& ctx, const std::string& relDir, const std::string& name,
                      bool isFolder) {
    const TExcludePatterns* patterns = ctx.report ? ctx.report->Exclude : nullptr;
    if (!patterns || patterns->Empty())
        return false;
    return patterns->MatchesEntry(relDir.empty() ? name : relDir + "/" + name, isFolder);
}

// curDir is the path by which the folder was entered, as the system reports it when a folder
// is entered through a link: the resolved path of a link that leads out of the tree would cut
// the file's place relative to the source folder wrongly. relDir is its path under the start
// folder, empty for the start folder itself.
bool WalkLevel(WalkContext& ctx, bool noRecurse, const std::string& curDir,
               const std::string& relDir, int levelFd) {
    // The listing owns its descriptor; the walk returns to this folder through it.
    DirPtr dir(::fdopendir(levelFd));
    if (!dir) {
        const int err = errno;
        ::close(levelFd);
        return FolderFailed(ctx, err, "Cannot list folder", curDir);
    }
    const int dirFd = ::dirfd(dir.get());

    bool found = false;
    bool result = true;
    auto& terminate = platform::TerminateFlag();
    std::vector<Entry> chunk;
    std::vector<const char*> statNames;
    std::vector<size_t> statIndex;
    std::vector<StatResult> stats;
    bool listed = false;
    while (!listed) {
        chunk.clear();
        while (chunk.size() < kChunkSize) {
            errno = 0;
            const dirent* ent = ::readdir(dir.get());
            if (!ent) {
                // A folder removed while it is walked lists nothing more (ENOENT).
                if (errno != 0)
                    result = FolderFailed(ctx, errno, "Cannot list folder", curDir) && result;
                listed = true;
                break;
            }
            if (!MaskMatches(ctx.mask, ent->d_name))
                continue;
            found = true;
            const bool dotNames = ctx.report && ctx.report->DotNames;
            if (ent->d_name[0] != '.' || (dotNames && !IsDotOrDotDot(ent->d_name)))
                chunk.push_back({ent->d_name, ent->d_type});
            else if (ctx.report && ctx.report->DotNameLeftOut && !IsDotOrDotDot(ent->d_name))
                ctx.report->DotNameLeftOut(JoinPath(curDir, ent->d_name));
        }
        // Plain files need a stat only for their size; links and unknown types always do.
        statNames.clear();
        statIndex.assign(chunk.size(), SIZE_MAX);
        for (size_t i = 0; i < chunk.size(); ++i) {
            const unsigned char t = chunk[i].type;
            const bool known = t == DT_DIR || (t != DT_REG && t != DT_LNK && t != DT_UNKNOWN);
            if (known || (t == DT_REG && !ctx.withDetails))
                continue;
            statIndex[i] = statNames.size();
            statNames.push_back(chunk[i].name.c_str());
        }
        if (ctx.pool) {
            ctx.pool->Run(dirFd, statNames, stats);
        } else {
            stats.resize(statNames.size());
            for (size_t i = 0; i < statNames.size(); ++i)
                stats[i] = StatEntry(dirFd, statNames[i]);
        }

        for (size_t i = 0; i < chunk.size(); ++i) {
            const Entry& e = chunk[i];
            TSearchRec rec;
            EntryKind kind;
            if (e.type == DT_DIR) {
                kind = EntryKind::Folder;
            } else if (statIndex[i] != SIZE_MAX) {
                kind = Classify(dirFd, e.name.c_str(), stats[statIndex[i]], rec);
            } else if (e.type == DT_REG) {
                rec.Name = e.name;
                rec.Attr = faArchive;
                kind = EntryKind::File;
            } else {
                kind = EntryKind::Special;  // fifo, socket or device, known from the listing
            }
            // Folders only matter when they would be entered.
            if ((kind != EntryKind::Folder || !noRecurse) && kind != EntryKind::Skip &&
                PatternLeavesOut(ctx, relDir, e.name, kind == EntryKind::Folder)) {
                if (ctx.report->PatternLeftOut)
                    ctx.report->PatternLeftOut(JoinPath(curDir, e.name));
            } else if (kind == EntryKind::Folder) {
                if (!noRecurse) {
                    const std::string sub = JoinPath(curDir, e.name);
                    Fd subFd(::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    struct stat st {};
                    bool onPath = false;
                    if (subFd.get() < 0 || ::fstat(subFd.get(), &st) != 0) {
                        result = FolderFailed(ctx, errno, "Cannot enter folder", sub) && result;
                        onPath = true;  // nothing to walk
                    }
                    for (const FolderId& id : ctx.path)
                        onPath = onPath || (id.dev == st.st_dev && id.ino == st.st_ino);
                    // A link back into a folder of the current path would loop forever.
                    if (!onPath && ::fchdir(subFd.get()) != 0) {
                        result = FolderFailed(ctx, errno, "Cannot enter folder", sub) && result;
                        onPath = true;
                    }
                    if (!onPath) {
                        if (ctx.report && ctx.report->FolderEntered)
                            ctx.report->FolderEntered(sub);
                        ctx.path.push_back({st.st_dev, st.st_ino});
                        const bool nested = WalkLevel(
                            ctx, false, sub, relDir.empty() ? e.name : relDir + "/" + e.name,
                            subFd.release());
                        ctx.path.pop_back();
                        if (::fchdir(dirFd) != 0)
                            ThrowIo(errno, "Cannot return to folder", curDir);
                        result = nested && result;
                    }
                }
            } else if (kind == EntryKind::File) {
                result = ctx.callback(rec, curDir) && result;
            } else if (kind == EntryKind::Special && ctx.report && ctx.report->NotRegular) {
                ctx.report->NotRegular(JoinPath(curDir, e.name));
            }
            if (terminate.load())
                return found && result;
        }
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

// True for any text that names the root of the file system ("/", "//", "/..", a link to it).
bool IsFileSystemRoot(const std::string& path) {
    struct stat st {
    }, root{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && ::stat("/", &root) == 0 &&
           st.st_dev == root.st_dev && st.st_ino == root.st_ino;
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

bool WalkTree(const std::string& mask, bool noRecurse, const TWalkCallback& callback,
              bool withDetails, const TWalkReport* report) {
    const std::string start =
        report && !report->StartDir.empty() ? report->StartDir : CurrentFolder();
    Fd top(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    WalkContext ctx{mask, callback, withDetails, nullptr, {}, report};
    if (top.get() < 0 || ::fstat(top.get(), &st) != 0)
        return FolderFailed(ctx, errno, "Cannot list folder", start);
    std::optional<StatPool> pool;
    if (withDetails)
        pool.emplace();
    ctx.pool = pool ? &*pool : nullptr;
    ctx.path.push_back({st.st_dev, st.st_ino});
    return WalkLevel(ctx, noRecurse, start, "", top.release());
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
    StoredRootRefused = false;
    try {
        // No default: a missing key, like an empty value, sets no folder.
        const std::string stored = ini.ReadString(kDirSection, Name, "");
        // Taken like an empty value.
        if (IsFileSystemRoot(stored)) {
            StoredRootRefused = true;
            return true;
        }
        SetFolder(stored);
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
