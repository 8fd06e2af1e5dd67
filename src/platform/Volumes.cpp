/*
 * Finds which mounted file system holds a path and whether it is a network one. The mount table is
 * read afresh from /proc/self/mounts on each request and parsed into Volume entries; a path
 * belongs to the entry with the longest mount point that contains it. DriveTypeOf builds on that
 * lookup and on the type lists. Listing volumes leaves out the kernel's pseudo file systems, while
 * the lookup by path keeps them.
 */
#include "platform/Volumes.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

namespace platform {
namespace {

bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// The kernel writes space, tab, newline and backslash in mount fields as \ooo.
std::string Unescape(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Needs three octal digits after the backslash; anything else is copied as it is. "\040"
        // becomes 0 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
            IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                     (field[i + 3] - '0'));
            // Skips the digits; the loop's own step passes the backslash.
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool InList(std::string_view value, std::initializer_list<std::string_view> list) {
    for (std::string_view item : list)
        if (value == item)
            return true;
    return false;
}

// True when mountPoint is "/" or path equals it or continues it with a "/".
bool MountHolds(const std::string& mountPoint, const std::string& path) {
    // The root needs its own case: the test below would look for a "/" right after it and so
    // refuse "/home".
    if (mountPoint == "/")
        return !path.empty() && path.front() == '/';
    if (path.compare(0, mountPoint.size(), mountPoint) != 0)
        return false;
    // The character after the prefix must end a path component: "/mnt/data" holds "/mnt/data/x"
    // but not "/mnt/database".
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

// Gives an empty string when the file cannot be opened, which parses to an empty table.
std::string ReadMounts() {
    std::ifstream in("/proc/self/mounts");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// Types are compared whole and case-sensitively, so a new network file system must be added here
// or it counts as local.
bool IsNetworkFsType(const std::string& fsType) {
    if (InList(fsType, {"nfs",
                        "nfs4",
                        "cifs",
                        "smb3",
                        "smbfs",
                        "smb",
                        "9p",
                        "afs",
                        "ceph",
                        "glusterfs",
                        "lustre",
                        "ncpfs",
                        "coda",
                        "gpfs",
                        "beegfs",
                        "orangefs",
                        "davfs",
                        "fuse.sshfs",
                        "fuse.rclone",
                        "fuse.glusterfs",
                        "fuse.ceph",
                        "fuse.ceph-fuse",
                        "fuse.s3fs",
                        "fuse.gcsfuse",
                        "fuse.goofys",
                        "fuse.juicefs",
                        "fuse.curlftpfs",
                        "fuse.davfs",
                        "fuse.smbnetfs",
                        "fuse.cifs",
                        "fuse.nfs",
                        "fuse.onedriver",
                        "fuse.rclonefs"}))
        return true;
    // Other fuse file systems are local unless their name says sshfs (sshfs variants).
    return fsType.rfind("fuse.", 0) == 0 && fsType.find("sshfs") != std::string::npos;
}

// tmpfs and overlay are not in the list, so such mounts still show up as volumes.
bool IsPseudoFsType(const std::string& fsType) {
    return InList(
        fsType,
        {"proc",       "sysfs",       "cgroup",  "cgroup2",  "devpts",    "mqueue",     "devtmpfs",
         "securityfs", "debugfs",     "tracefs", "pstore",   "bpf",       "configfs",   "fusectl",
         "hugetlbfs",  "binfmt_misc", "autofs",  "efivarfs", "selinuxfs", "rpc_pipefs", "nfsd",
         "nsfs",       "rootfs",      "sockfs",  "pipefs",   "cpuset"});
}

std::vector<Volume> ParseMountTable(const std::string& text) {
    std::vector<Volume> table;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint, fsType;
        // Only the first three fields matter; the mount options after them are ignored, and a line
        // with fewer is skipped.
        if (!(fields >> device >> mountPoint >> fsType))
            continue;
        // Unescaped only after the split, so a space inside a mount point cannot break the fields
        // apart.
        table.push_back({Unescape(mountPoint), Unescape(device), Unescape(fsType)});
    }
    return table;
}

std::vector<Volume> MountedVolumes() {
    std::vector<Volume> volumes;
    // The parsed table is a temporary that lives until the loop ends, so its entries can be moved
    // out.
    for (Volume& v : ParseMountTable(ReadMounts()))
        if (!IsPseudoFsType(v.fsType))
            volumes.push_back(std::move(v));
    return volumes;
}

// With "/", "/mnt" and "/mnt/data" mounted, "/mnt/data/x" gives "/mnt/data". If no entry holds the
// path, as with a relative one, the result is an empty Volume.
Volume VolumeOf(const std::string& path, const std::vector<Volume>& table) {
    const Volume* best = nullptr;
    for (const Volume& v : table) {
        // ">=": a later mount on the same point covers the earlier one.
        if (MountHolds(v.mountPoint, path) &&
            (!best || v.mountPoint.size() >= best->mountPoint.size()))
            best = &v;
    }
    return best ? *best : Volume{};
}

Volume VolumeOf(const std::string& path) {
    // Links may lead onto another volume: judge the place the path really names.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    // When realpath fails, for instance because the path does not exist, the path is judged as
    // given. The table is unfiltered, so a path below /proc is not taken for one on the root
    // volume.
    return VolumeOf(real ? std::string(real.get()) : path, ParseMountTable(ReadMounts()));
}

uint8_t DriveTypeOf(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return DRIVE_NO_ROOT_DIR;
    // Whatever is not known as a network type counts as fixed, including the empty type of a path
    // that no mount holds.
    return IsNetworkFsType(VolumeOf(path).fsType) ? DRIVE_REMOTE : DRIVE_FIXED;
}

}  // namespace platform
