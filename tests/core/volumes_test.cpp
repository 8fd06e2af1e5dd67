// Mounted volumes: the mounts table, file system kinds and the volume that holds a path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/Volumes.h"

using namespace platform;

namespace {

// Blanks part the fields of a table line, so the kernel writes a blank inside a name in octal:
// \040 is a space, \011 a tab, \134 a backslash. Fields have to be split before the escapes are
// undone, or "/mnt/my share" would break in two.
TEST(Volumes, ParseMountTableUndoesTheKernelEscapes) {
    const auto table = ParseMountTable(
        "/dev/vda / ext4 rw,relatime 0 0\n"
        "proc /proc proc rw 0 0\n"
        "srv:/export\\040dir /mnt/my\\040share\\011tab nfs4 rw 0 0\n"
        "//host/share /mnt/back\\134slash cifs rw 0 0\n"
        "broken-line\n");
    // The line with a single field gives no entry, so five lines make four volumes, in the order
    // of the text.
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0].mountPoint, "/");
    EXPECT_EQ(table[0].name, "/dev/vda");
    EXPECT_EQ(table[0].fsType, "ext4");
    EXPECT_EQ(table[2].mountPoint, "/mnt/my share\ttab");
    EXPECT_EQ(table[2].name, "srv:/export dir");
    EXPECT_EQ(table[3].mountPoint, "/mnt/back\\slash");
}

struct FsCase {
    const char* type;
    bool network;
    bool pseudo;
};
void PrintTo(const FsCase& c, std::ostream* os) {
    *os << c.type;
}

class FsKinds : public ::testing::TestWithParam<FsCase> {};

// Both questions are put for each type because a no to one leaves the other open: tmpfs and
// overlay are neither. For FUSE the part after the dot counts: fuse.sshfs is network,
// fuse.mergerfs is not.
TEST_P(FsKinds, AreClassified) {
    EXPECT_EQ(IsNetworkFsType(GetParam().type), GetParam().network);
    EXPECT_EQ(IsPseudoFsType(GetParam().type), GetParam().pseudo);
}

INSTANTIATE_TEST_SUITE_P(
    Types, FsKinds,
    ::testing::Values(FsCase{"ext4", false, false}, FsCase{"xfs", false, false},
                      FsCase{"tmpfs", false, false}, FsCase{"overlay", false, false},
                      FsCase{"fuse.mergerfs", false, false}, FsCase{"nfs", true, false},
                      FsCase{"nfs4", true, false}, FsCase{"cifs", true, false},
                      FsCase{"smb3", true, false}, FsCase{"9p", true, false},
                      FsCase{"fuse.sshfs", true, false}, FsCase{"fuse.rclone", true, false},
                      FsCase{"ceph", true, false}, FsCase{"proc", false, true},
                      FsCase{"sysfs", false, true}, FsCase{"cgroup2", false, true},
                      FsCase{"devpts", false, true}, FsCase{"mqueue", false, true}));

TEST(Volumes, VolumeOfTakesTheLongestWholeComponentMatch) {
    const std::vector<Volume> table = {{"/", "/dev/vda", "ext4"},
                                       {"/home", "srv:/home", "nfs4"},
                                       {"/mnt/x", "/dev/vdb", "ext4"},
                                       {"/mnt/x", "//srv/x", "cifs"}};
    EXPECT_EQ(VolumeOf("/home/me/file", table).fsType, "nfs4");
    EXPECT_EQ(VolumeOf("/home", table).fsType, "nfs4");
    // "/home" is a prefix of this text but ends inside the component "homer", so the match falls
    // back to "/".
    EXPECT_EQ(VolumeOf("/homer/file", table).fsType, "ext4");
    EXPECT_EQ(VolumeOf("/", table).name, "/dev/vda");
    // The later mount on the same point covers the earlier one.
    EXPECT_EQ(VolumeOf("/mnt/x/y", table).fsType, "cifs");
    // Not even "/" holds a relative path; the result is a volume with an empty mount point.
    EXPECT_EQ(VolumeOf("relative", table).mountPoint, "");
}

TEST(Volumes, TheMachineHasARootVolumeAndNoPseudoOnes) {
    const auto volumes = MountedVolumes();
    ASSERT_FALSE(volumes.empty());
    bool root = false;
    for (const auto& v : volumes) {
        root = root || v.mountPoint == "/";
        EXPECT_FALSE(IsPseudoFsType(v.fsType)) << v.mountPoint << " " << v.fsType;
    }
    EXPECT_TRUE(root);
    // The list above leaves proc out, yet a lookup without a table finds it, so that lookup cannot
    // rest on the filtered list.
    EXPECT_EQ(VolumeOf("/proc/self").fsType, "proc");
}

TEST(Volumes, DriveTypeOfLocalAndMissingPaths) {
    testsupport::TempDir tmp;
    EXPECT_EQ(DriveTypeOf("/"), DRIVE_FIXED);
    EXPECT_EQ(DriveTypeOf(tmp.Str()), DRIVE_FIXED);
    // A missing path does not take the type of the existing folder above it.
    EXPECT_EQ(DriveTypeOf(tmp.Str() + "/missing"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(DriveTypeOf(""), DRIVE_NO_ROOT_DIR);
}

}  // namespace
