#pragma once

#include <optional>
#include <string>

// The two path forms of a volume as texts: a file-system path (absolute, on the mounted volume)
// and a database path (relative to the volume's mount point, always beginning with "/"; the
// volume's root is "/"). Rows keep database paths so that a volume keeps them when it is
// mounted elsewhere. New code uses VolumePath and MountedVolume (common/VolumePath.h), which
// these wrap.
namespace MountPoints {

// The database path of a file-system path; nothing when the path does not lie under the mount
// point (never the volume's root in its place). An empty mount point counts as the root "/".
std::optional<std::string> stringByCuttingMountPoint(const std::string& fileSystemPath,
                                                     const std::string& mountPoint);

// The file-system path of a database path on the volume mounted at mountPoint. The database
// path is read loosely (see VolumePath::parseLoosely), so a ".." in it cannot leave the volume;
// nothing for a path that names no place (empty, or holding a NUL), never the mount point.
std::optional<std::string> stringByAddingMountPoint(const std::string& databasePath,
                                                    const std::string& mountPoint);

}  // namespace MountPoints
