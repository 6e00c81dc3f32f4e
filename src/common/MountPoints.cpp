/*
 * Converts path texts between a mounted volume and the database by way of VolumePath, building a
 * MountedVolume afresh for each call.
 */
#include "common/MountPoints.h"

#include "common/VolumePath.h"

namespace MountPoints {

std::optional<std::string> stringByCuttingMountPoint(const std::string& fileSystemPath,
                                                     const std::string& mountPoint) {
    const auto place = MountedVolume(mountPoint).fromLocal(fileSystemPath);
    if (!place) return std::nullopt;
    return place->text();
}

std::optional<std::string> stringByAddingMountPoint(const std::string& databasePath,
                                                    const std::string& mountPoint) {
    // Turned away before the loose reading, so that an empty text gives nothing whatever
    // parseLoosely would make of it.
    if (databasePath.empty()) return std::nullopt;
    const auto place = VolumePath::parseLoosely(databasePath);
    if (!place) return std::nullopt;
    return MountedVolume(mountPoint).toLocal(*place);
}

}  // namespace MountPoints
