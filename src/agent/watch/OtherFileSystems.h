#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/VolumePath.h"

// Another file system mounted inside a volume is not backed up: the scan, the watches and the
// uploads stay on the volume's own file system (its btrfs subvolumes and snapshots included),
// told by the mount that holds an item (platform::files::fileSystemAt), and the log says once
// for each mount point that it is not followed.
namespace other_file_systems {

// Says in the log, once for the mount point in a run, that it is not backed up.
void noteNotFollowed(const std::string& mountPoint);

// Where a look at an item found it: the mount that holds it (platform::files::fileSystemAt) and
// its device.
struct Mount {
    std::uint64_t fileSystem = 0;
    std::uint64_t device = 0;
};

// The mount point of another file system inside the volume that holds the local path (noted as
// above); nothing when the path lies on the volume's own file system, or off the volume. Only the
// folders on the way are looked at, from the volume's root down, and nothing inside another file
// system is asked: a FUSE program that does not answer cannot hold the caller.
//
// With `item`, what a look at the item itself found (for a caller that looks at it anyway), the
// folders are walked only when its mount and device are not known to be the volume's: those of
// the volume's root and those a walk found the volume's own (a btrfs subvolume's device) are
// kept for the volume. Such a look may ask the file system that holds the item.
std::optional<std::string> holding(const MountedVolume& volume, const std::string& localPath,
                                   std::optional<Mount> item = std::nullopt);

}  // namespace other_file_systems
