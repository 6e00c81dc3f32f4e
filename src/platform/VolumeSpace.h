#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The size of the file system that holds a path, and the bytes of it still free for the
// user's files.
struct VolumeSpace {
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;

    // Nothing when the file system's attributes cannot be read.
    static std::optional<VolumeSpace> of(const std::string& path);
};

}  // namespace platform
