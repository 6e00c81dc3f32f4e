#include "agent/backup/FileContent.h"

#include <sys/stat.h>

std::optional<FileContent> FileContent::of(const std::string& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
    return FileContent{static_cast<std::uint64_t>(facts.st_size),
                       std::chrono::system_clock::time_point(
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::seconds(facts.st_mtim.tv_sec) +
                               std::chrono::nanoseconds(facts.st_mtim.tv_nsec)))};
}
