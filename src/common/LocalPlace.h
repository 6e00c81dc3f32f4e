#pragma once

#include <optional>
#include <string_view>

#include "common/VolumePath.h"

// The place an absolute local path names on the whole file system, seen as the one volume
// mounted at "/": so a local path's folder, name and children are those of a VolumePath. For
// the programs that show local folders (the file manager's badges, the backup tab's tree).
// Nothing for a relative path.
inline std::optional<VolumePath> localPlace(std::string_view path) {
    static const MountedVolume everything("/");
    return everything.fromLocal(path);
}
