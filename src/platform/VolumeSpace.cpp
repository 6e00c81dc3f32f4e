/*
 * Asks statvfs about a path's file system and turns its block counts into bytes.
 */
#include "platform/VolumeSpace.h"

#include <sys/statvfs.h>

namespace platform {

std::optional<VolumeSpace> VolumeSpace::of(const std::string& path) {
    struct statvfs facts {};
    if (path.empty() || statvfs(path.c_str(), &facts) != 0) return std::nullopt;
    VolumeSpace space;
    space.capacity = static_cast<std::uint64_t>(facts.f_blocks) * facts.f_frsize;
    // f_bavail leaves out blocks reserved for root, unlike f_bfree.
    space.free = static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
    return space;
}

}  // namespace platform
