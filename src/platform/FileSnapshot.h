#pragma once
// What a local file was when a store opened it, to tell afterwards whether it held still while
// it was read: a write changes the modification time, a change of it or of the file's
// attributes the change time, and a path that now names another file shows another inode.
#include <sys/stat.h>

#include <string>

namespace platform {

struct FileSnapshot {
    explicit FileSnapshot(const struct stat& st)
        : Size(st.st_size),
          Mtime(st.st_mtim),
          Ctime(st.st_ctim),
          Device(st.st_dev),
          Inode(st.st_ino) {}

    off_t Size;
    timespec Mtime;
    timespec Ctime;
    dev_t Device;
    ino_t Inode;

    bool SameAs(const struct stat& st) const {
        return st.st_size == Size && st.st_mtim.tv_sec == Mtime.tv_sec &&
               st.st_mtim.tv_nsec == Mtime.tv_nsec && st.st_ctim.tv_sec == Ctime.tv_sec &&
               st.st_ctim.tv_nsec == Ctime.tv_nsec;
    }
    // The open file fd is still as it was, and path still names it.
    bool HeldStill(int fd, const std::string& path) const {
        struct stat now {
        }, named{};
        return ::fstat(fd, &now) == 0 && SameAs(now) && ::stat(path.c_str(), &named) == 0 &&
               named.st_dev == Device && named.st_ino == Inode && SameAs(named);
    }
};

}  // namespace platform
