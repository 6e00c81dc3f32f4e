#pragma once

#include <string>
#include <vector>

#include "agent/watch/STVItemOnDisk.h"
#include "common/VolumePath.h"

// Which places of a volume are backed up: those in a selected folder and in no excluded one,
// unless the item, or a folder between it and its selected folder, is hidden (its name begins
// with "."), or its name is one that is never backed up. A selected folder itself always counts.
// Only the item itself is looked at on the disk, by the caller: a hidden name counts for an item
// that is there, while one that is gone is judged by its name alone, like the folders between.
namespace selection {

bool contains(const VolumePath& path, const STVItemOnDisk& onDisk,
              const std::vector<VolumePath>& selected, const std::vector<VolumePath>& excluded);

// The places of the local paths on the volume; paths off the volume are left out.
std::vector<VolumePath> placesOn(const MountedVolume& volume,
                                 const std::vector<std::string>& localPaths);

}  // namespace selection
