/*
 * Writes a make-believe mount table, device tree and label links into a temporary folder, then
 * compares what MountTable::scan makes of them with tables of expected volumes. FakeSystem holds
 * both the folder and the paths into it, so a test first describes its devices, slaves and labels,
 * then writes the mount text, and last passes `locations` to scan. The environment is set before
 * the scan wherever the kind of a loop device matters. The last two tests need no folder, as they
 * call the path and escape helpers with plain strings.
 */
#include "platform/MountTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestEnvironment.h"

namespace fs = std::filesystem;
using platform::MountTable;
using platform::Volume;

namespace {

// A mount table, a block-device tree and label links as the kernel and udev lay them out,
// all below a temporary folder.
class FakeSystem {
  public:
    // The two folders must exist before device() and label() put links into them. The mount table
    // is only named here; the file appears when mounts() writes it.
    FakeSystem() {
        locations.mountInfo = folder / "mountinfo";
        locations.blockDevices = folder / "sys/dev/block";
        locations.labels = folder / "dev/disk/by-label";
        fs::create_directories(locations.blockDevices);
        fs::create_directories(locations.labels);
    }

    // A block device below sys/devices; `number` is "major:minor".
    void device(const std::string& number, const std::string& devicePath, bool partition,
                const std::string& removable = "0") {
        // `devicePath` has to be relative: joining an absolute path with `/` would drop the
        // temporary folder and point into the real system.
        fs::path full = fs::path(folder / "sys/devices") / devicePath;
        fs::create_directories(full);
        // The removable flag belongs to the whole disk, so for a partition it goes one folder up:
        // for block/sda/sda1 it lands in block/sda/removable. Partitions of one disk share that
        // file, and the last call decides its value.
        if (partition) {
            std::ofstream(full / "partition") << "1\n";
            std::ofstream(full.parent_path() / "removable") << removable << "\n";
        } else {
            std::ofstream(full / "removable") << removable << "\n";
        }
        // The target is relative to the folder that holds the link: from sys/dev/block, `../..`
        // leads to sys, and so 8:1 points to sys/devices/pci0/ata1/block/sda/sda1.
        fs::create_directory_symlink("../../devices/" + devicePath,
                                     fs::path(locations.blockDevices) / number);
    }
    void slave(const std::string& devicePath, const std::string& slavePath) {
        fs::path slaves = fs::path(folder / "sys/devices") / devicePath / "slaves";
        fs::create_directories(slaves);
        // The link takes the last part of the slave's path as its name, so block/sdd becomes
        // slaves/sdd.
        fs::create_directory_symlink(fs::path(folder / "sys/devices") / slavePath,
                                     slaves / fs::path(slavePath).filename());
    }
    void label(const std::string& linkName, const std::string& kernelName) {
        // From dev/disk/by-label the target leads to dev/sda1 and the like, which is not created
        // here. The link dangles, which create_symlink permits, so a reader can rely on the link's
        // text but not on a device node behind it.
        fs::create_symlink("../../" + kernelName, fs::path(locations.labels) / linkName);
    }
    // The temporary stream closes at the end of the statement, so the text is complete on disk
    // before a scan reads it. A second call replaces the earlier table.
    void mounts(const std::string& text) { std::ofstream(locations.mountInfo) << text; }

    testing_support::TemporaryFolder folder;
    MountTable::Locations locations;
};

// One row for each volume a scan should return, in the order of the mount table.
struct Expected {
    const char* mountPoint;
    const char* name;
    const char* type;
    bool internal;
    bool browsable;
    bool readOnly;
    bool diskImage;
    bool optical;
};

}  // namespace

TEST(MountTable, ListsEachFileSystemOnceWithItsLabelDiskKindAndPlace) {
    // As people run the system: a loop device is a disk image.
    testing_support::ScopedEnvironment environment;
    // A value of 1 inherited from the calling shell would turn /dev/loop0 into a disk, and the
    // disk image row below would fail.
    environment.unset("STOVARI_LOOP_DEVICES_ARE_DISKS");
    FakeSystem system;
    system.device("8:1", "pci0/ata1/block/sda/sda1", true);
    system.device("8:2", "pci0/ata1/block/sda/sda2", true);
    // The removable flag of this disk is 0, yet the volume is expected to be external: the usb
    // part of the device path has to decide it.
    system.device("8:17", "pci0/usb1/1-1/block/sdb/sdb1", true);
    system.device("8:33", "pci0/mmc0/block/sdc/sdc1", true, "1");
    // A whole disk without partitions, itself not in the mount table. It matters only as the disk
    // beneath dm-0.
    system.device("8:48", "pci0/usb2/2-1/block/sdd", false);
    system.device("253:0", "virtual/block/dm-0", false);
    // dm-0 lies below virtual/ and says nothing about its place. /mnt/vault is expected to be
    // external because its slave sdd hangs on USB.
    system.slave("virtual/block/dm-0", "pci0/usb2/2-1/block/sdd");
    system.device("7:0", "virtual/block/loop0", false);
    system.device("11:0", "pci0/ata2/block/sr0", false, "1");
    system.label("System", "sda1");
    // The link name holds a literal backslash followed by x20, as udev writes a space, and must
    // come back as "My Stick".
    system.label("My\\x20Stick", "sdb1");
    // Of these fifteen lines ten become volumes. Left out are proc and cgroup2, the line that does
    // not parse, /srv/share because its root is the folder /ann/shared and not the whole file
    // system, and /mnt/again because 8:1 is already listed at /. Some lines have a field such as
    // shared:1 before the lone dash and others have none, so the type must be looked for after the
    // dash, not at a fixed position.
    system.mounts(
        "21 27 0:20 / /proc rw,relatime shared:12 - proc proc rw\n"
        "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 27 8:17 / /media/ann/My\\040Stick rw,nosuid shared:5 - vfat /dev/sdb1 rw\n"
        "31 27 7:0 / /media/ann/image ro,relatime - iso9660 /dev/loop0 ro\n"
        "32 27 11:0 / /run/media/ann/DVD ro - udf /dev/sr0 ro\n"
        "33 27 8:2 / /home rw - ext4 /dev/sda2 rw\n"
        "34 27 8:2 /ann/shared /srv/share rw - ext4 /dev/sda2 rw\n"
        "35 27 8:1 / /mnt/again rw - ext4 /dev/sda1 rw\n"
        "36 27 0:50 / /run/user/1000 rw,nosuid - tmpfs tmpfs rw\n"
        "37 27 8:33 / /boot/efi rw - vfat /dev/sdc1 rw\n"
        "38 27 253:0 / /mnt/vault rw - ext4 /dev/mapper/vault rw\n"
        "39 33 0:51 / /home/ann/.local/share/Stovari/sDrive rw - fuse.stovari stovari rw\n"
        "40 33 0:52 / /home/ann/Scratch rw - tmpfs tmpfs rw\n"
        "41 27 0:53 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
        "garbage line\n");

    // The home folder decides two tmpfs and fuse rows: /home/ann/Scratch is browsable, while the
    // mount below the hidden folder .local is not.
    auto volumes = MountTable::scan(system.locations, "/home/ann");

    const Expected expected[] = {
        // mount point, label, type, internal, browsable, read-only, image, optical
        {"/", "System", "ext4", true, true, false, false, false},
        {"/media/ann/My Stick", "My Stick", "vfat", false, true, false, false, false},
        {"/media/ann/image", "", "iso9660", true, true, true, true, false},
        {"/run/media/ann/DVD", "", "udf", false, true, true, false, true},
        {"/home", "", "ext4", true, true, false, false, false},
        {"/run/user/1000", "", "tmpfs", false, false, false, false, false},
        {"/boot/efi", "", "vfat", false, false, false, false, false},
        {"/mnt/vault", "", "ext4", false, true, false, false, false},
        {"/home/ann/.local/share/Stovari/sDrive", "", "fuse.stovari", false, false, false, false,
         false},
        {"/home/ann/Scratch", "", "tmpfs", false, true, false, false, false},
    };
    // This has to stop the test, because the loop runs to volumes.size() and would read past the
    // end of `expected` if the scan returned more.
    ASSERT_EQ(volumes.size(), std::size(expected));
    for (size_t i = 0; i < volumes.size(); ++i) {
        const Volume& volume = volumes[i];
        const Expected& want = expected[i];
        SCOPED_TRACE(want.mountPoint);
        EXPECT_EQ(volume.mountPoint, want.mountPoint);
        EXPECT_EQ(volume.name, want.name);
        EXPECT_EQ(volume.fileSystemType, want.type);
        EXPECT_EQ(volume.internal, want.internal);
        EXPECT_EQ(volume.browsable, want.browsable);
        EXPECT_EQ(volume.readOnly, want.readOnly);
        EXPECT_EQ(volume.diskImage, want.diskImage);
        EXPECT_EQ(volume.optical, want.optical);
    }
    // Index 1 is the third line of the table, as the proc line before it yields no volume; 30 is
    // that line's first field.
    EXPECT_EQ(volumes[1].mountId, 30);
    EXPECT_EQ(volumes[1].source, "/dev/sdb1");
}

// Tests make their disks on loop devices where the kernel makes no zram disks: the switch that
// takes those for disks holds only at its one value, and only for loop devices.
TEST(MountTable, ALoopDeviceIsADiskOnlyWhereTheEnvironmentSaysSo) {
    FakeSystem system;
    system.device("7:3", "virtual/block/loop3", false);
    system.mounts("31 27 7:3 / /media/ann/Scratch rw,relatime - ext4 /dev/loop3 rw\n");
    const struct {
        const char* value;  // nullptr: unset
        // Only the exact text "1" switches images to disks. "0", "yes" and the empty text act like
        // an unset variable.
        bool diskImage;
    } cases[] = {{nullptr, true}, {"0", true}, {"yes", true}, {"", true}, {"1", false}};
    for (const auto& c : cases) {
        // A null pointer cannot be streamed as text, so the unset case gets a name of its own.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        testing_support::ScopedEnvironment environment;
        if (c.value)
            environment.set("STOVARI_LOOP_DEVICES_ARE_DISKS", c.value);
        else
            environment.unset("STOVARI_LOOP_DEVICES_ARE_DISKS");
        const auto volumes = MountTable::scan(system.locations, "/home/ann");
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(volumes[0].diskImage, c.diskImage);
        // The same volume seen from the other side: its device is offered just when it does not
        // count as an image.
        EXPECT_EQ(MountTable::offersDevice(volumes[0]), !c.diskImage);
    }
}

// As a system installed on btrfs mounts it: / and /home are subvolumes of one file system (one
// device number in the table), each a volume; a bind mount of a folder inside one is not.
TEST(MountTable, EachSubvolumeMountedOnItsOwnIsAVolume) {
    FakeSystem system;
    // The fourth field is compared with the subvol option. /@ and /@home equal theirs and count as
    // volumes; /@home/ann/shared lies deeper than subvol=/@home and is a bind mount; the last line
    // shows /@home a second time, so the earlier mount at /home stands.
    system.mounts(
        "27 1 0:30 /@ / rw,relatime shared:1 - btrfs /dev/sda2 "
        "rw,ssd,space_cache=v2,subvolid=256,subvol=/@\n"
        "28 27 0:30 /@home /home rw,relatime shared:2 - btrfs /dev/sda2 "
        "rw,ssd,space_cache=v2,subvolid=257,subvol=/@home\n"
        "29 27 0:30 /@home/ann/shared /srv/share rw - btrfs /dev/sda2 "
        "rw,subvolid=257,subvol=/@home\n"
        "30 27 0:30 /@home /mnt/again rw - btrfs /dev/sda2 rw,subvolid=257,subvol=/@home\n");

    const auto volumes = MountTable::scan(system.locations, "/home/ann");

    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].mountPoint, "/");
    EXPECT_EQ(volumes[1].mountPoint, "/home");
    EXPECT_TRUE(volumes[1].browsable);
    EXPECT_EQ(volumes[1].fileSystemType, "btrfs");
}

TEST(MountTable, BrowsablePlaces) {
    struct Case {
        const char* mountPoint;
        const char* home;
        // Prefixes must match whole path parts: /mediafiles is not below /media, and /home/anna is
        // not below /home/ann. A hidden part such as .cache rules out a place inside the home. An
        // empty home must not act as a prefix of every path, so /srv/data stays out.
        bool browsable;
    } cases[] = {
        {"/", "/home/ann", true},
        {"/media/ann/Stick", "/home/ann", true},
        {"/mediafiles", "/home/ann", false},
        {"/mnt", "/home/ann", true},
        {"/home", "/home/ann", true},
        {"/home/ann", "/home/ann", true},
        {"/home/ann/Photos", "/home/ann", true},
        {"/home/ann/.cache/x", "/home/ann", false},
        {"/home/anna/Photos", "/home/ann", false},
        {"/srv/data", "/home/ann", false},
        {"/srv/data", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MountTable::isBrowsable(c.mountPoint, c.home), c.browsable)
            << c.mountPoint << " with home " << c.home;
    }
}

TEST(MountTable, EscapesOfMountPointsAndLabels) {
    // Mount points use three octal digits: 040 is 32, a space, and 134 is 92, a backslash.
    EXPECT_EQ(MountTable::unescape("/media/My\\040Disk\\134x"), "/media/My Disk\\x");
    // Two digits do not make an escape, so the text passes through unchanged instead of being cut
    // or read beyond its end.
    EXPECT_EQ(MountTable::unescape("/a\\04"), "/a\\04");
    // Labels use two hexadecimal digits instead: 20 is a space and 2f a slash, which a file name
    // could not hold as it is.
    EXPECT_EQ(MountTable::unescapeLabel("My\\x20Disk\\x2fB"), "My Disk/B");
    EXPECT_EQ(MountTable::unescapeLabel("odd\\xZZ"), "odd\\xZZ");
}
