/*
 * Decides by path whether an item is backed up, first by selected and excluded folders, then by
 * names, reading nothing from the disk.
 */
#include "agent/watch/Selection.h"

#include <algorithm>

#include "common/STVFileTools.h"

namespace selection {

namespace {

bool isHiddenName(const std::string& name) {
    return !name.empty() && name[0] == '.';
}

}  // namespace

bool contains(const VolumePath& path, const STVItemOnDisk& onDisk,
              const std::vector<VolumePath>& selected, const std::vector<VolumePath>& excluded) {
    const auto folder = std::find_if(selected.begin(), selected.end(),
                                     [&](const VolumePath& f) { return path.isInside(f); });
    if (folder == selected.end()) return false;
    if (std::any_of(excluded.begin(), excluded.end(),
                    [&](const VolumePath& e) { return path.isInside(e); }))
        return false;
    // Returning here accepts a selected folder with a hidden name and keeps the walk below from
    // starting above the folder that ends it.
    if (path == *folder) return true;
    const std::string name = path.name();
    const bool present = onDisk.exists || onDisk.isOtherKind;
    if ((present && isHiddenName(name)) ||
        STVFileTools::quickCheckIfFileShouldBeIgnoredByName(name))
        return false;
    // With Docs selected, Docs/.old/a/b is tested at a, then at .old, which rejects it; the
    // ignored-name check is not applied to these folders.
    for (auto between = path.parent(); between != *folder; between = between.parent()) {
        if (isHiddenName(between.name())) return false;
    }
    return true;
}

std::vector<VolumePath> placesOn(const MountedVolume& volume,
                                 const std::vector<std::string>& localPaths) {
    std::vector<VolumePath> places;
    for (const auto& localPath : localPaths) {
        // Skipped paths leave no gap, so indices may differ from those of localPaths.
        if (auto place = volume.fromLocal(localPath)) places.push_back(std::move(*place));
    }
    return places;
}

}  // namespace selection
