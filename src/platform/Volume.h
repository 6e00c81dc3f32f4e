#pragma once

#include <cstdint>
#include <string>

namespace platform {

// One mounted file system as the mount table describes it: the "disk" behind a volume.
struct Volume {
    // The kernel's id of the mount; unique among the mounts present at one time, so it tells
    // one mount from another even when both sit at the same mount point.
    std::int64_t mountId = -1;
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;
    std::string fileSystemType;
    std::string source;  // the device node, or whatever the file system names there
    // The file system's label; empty when it has none.
    std::string name;
    // The file system's UUID as udev names it (/dev/disk/by-uuid: "0A1B-2C3D" for exfat and
    // vfat); empty where the system names none (no udev, no disk).
    std::string uuid;
    bool readOnly = false;
    // On a disk inside the computer; false for USB and other removable media, and for file
    // systems on no local disk at all (memory, network).
    bool internal = false;
    // On a loop device: a file mounted as a disk.
    bool diskImage = false;
    // On an optical drive.
    bool optical = false;
    // Where a person browsing the computer's files meets it: the root, the usual places for
    // removable media (/media, /run/media, /mnt), the user's home or a folder in it that is
    // not hidden, or a file system that holds the home (a separate /home).
    bool browsable = false;

    // The same mount: two descriptions of one mount compare equal even after it moved.
    bool isSameMount(const Volume& other) const { return mountId == other.mountId; }
};

}  // namespace platform
