#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/watch/STVItemOnDisk.h"
#include "common/VolumePath.h"

// One item an event names, as every stage of the event's handling needs it: its place on the
// volume, its local path, and what one look at the disk showed of it. It is made once, where the
// event is learned of, and handed from stage to stage, so that no stage turns the path into the
// other form again or asks the disk again. The two paths are made from each other, so they
// cannot disagree.
struct ObservedItem {
    VolumePath path;
    std::string localPath;
    STVItemOnDisk onDisk;
    // Whether the process may read it, where that was asked with the look.
    std::optional<bool> readable;

    // The item at a local path; nothing when the path does not lie on the volume.
    static std::optional<ObservedItem> atLocalPath(const MountedVolume& volume,
                                                   std::string_view localPath);
    // The item at a place on the volume.
    static ObservedItem at(const MountedVolume& volume, VolumePath path);

    // Whether the process may read the item (a folder: list it). Asked of the disk when asked,
    // as permissions are not part of the look at it, unless it was asked with the look.
    bool isReadable() const { return readable ? *readable : STVItemOnDisk::isReadable(localPath); }
};
