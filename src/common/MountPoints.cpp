#include "common/MountPoints.h"

#include "common/VolumePath.h"

namespace MountPoints {

std::string stringByCuttingMountPoint(const std::string& fileSystemPath,
                                      const std::string& mountPoint) {
    return MountedVolume(mountPoint).fromLocal(fileSystemPath).value_or(VolumePath()).text();
}

std::string stringByAddingMountPoint(const std::string& databasePath,
                                     const std::string& mountPoint) {
    return MountedVolume(mountPoint)
        .toLocal(VolumePath::parseLoosely(databasePath).value_or(VolumePath()));
}

}  // namespace MountPoints
