/*
 * Builds an item from either form of its path: a local path is first turned into a place, and both
 * ways end in the one disk look in at().
 */
#include "agent/watch/ObservedItem.h"

std::optional<ObservedItem> ObservedItem::atLocalPath(const MountedVolume& volume,
                                                      std::string_view localPath) {
    auto path = volume.fromLocal(localPath);
    if (!path) return std::nullopt;
    return at(volume, std::move(*path));
}

ObservedItem ObservedItem::at(const MountedVolume& volume, VolumePath path) {
    std::string localPath = volume.toLocal(path);
    auto onDisk = STVItemOnDisk::atPath(localPath);
    return {std::move(path), std::move(localPath), onDisk, std::nullopt};
}
