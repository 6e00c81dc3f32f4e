#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// What identifies a version of a file's content for an upload: its size and its modification
// date to the nanosecond.
struct FileContent {
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified;

    // Nothing when the item cannot be looked at.
    static std::optional<FileContent> of(const std::string& path);
    friend bool operator==(const FileContent&, const FileContent&) = default;
};
