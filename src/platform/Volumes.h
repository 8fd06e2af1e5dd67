#pragma once
// Mounted volumes: what stands in for drive letters and drive types on Linux.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The Windows drive-type numbers, which the folder component records.
enum DriveTypeCode : uint8_t {
    DRIVE_UNKNOWN = 0,
    DRIVE_NO_ROOT_DIR = 1,
    DRIVE_REMOVABLE = 2,
    DRIVE_FIXED = 3,
    DRIVE_REMOTE = 4,
    DRIVE_CDROM = 5,
    DRIVE_RAMDISK = 6,
};

struct Volume {
    std::string mountPoint;  // "/", "/home", ...
    std::string name;        // the device or share, e.g. "/dev/vda1" or "server:/export"
    std::string fsType;      // "ext4", "nfs4", ...
};

// The volumes of /proc/self/mounts, in mount order (pseudo file systems left out).
std::vector<Volume> MountedVolumes();
// The mounted volume that holds path (the longest mount point that is a prefix of it).
Volume VolumeOf(const std::string& path);
// DRIVE_REMOTE for network file systems (nfs, cifs, smb3, sshfs and other fuse network
// mounts, 9p), DRIVE_NO_ROOT_DIR when path does not exist, otherwise DRIVE_FIXED.
uint8_t DriveTypeOf(const std::string& path);
bool IsNetworkFsType(const std::string& fsType);
// Kernel interfaces such as proc, sysfs, cgroup, devpts, mqueue: no place for the user's files.
bool IsPseudoFsType(const std::string& fsType);

// Every entry of a mounts table text (the /proc/self/mounts format, \040-style escapes undone),
// pseudo file systems included.
std::vector<Volume> ParseMountTable(const std::string& text);
// The volume of table that holds the absolute path (longest mount point, the last one mounted
// there); an empty Volume when none does.
Volume VolumeOf(const std::string& path, const std::vector<Volume>& table);

}  // namespace platform
