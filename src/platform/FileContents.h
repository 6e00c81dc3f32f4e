#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

// Whole-file reading and replacement, safe for files that other programs read at the same
// time and for files that a privileged program handles on a user's behalf.
namespace platform::files {

// The owner given to items made for another user; unset parts stay the process's own.
struct Ownership {
    std::optional<uid_t> user;
    std::optional<gid_t> group;
};

struct ReplaceOptions {
    // Permissions of a file that does not exist yet, filtered by the process's umask unless
    // exactMode is set. An existing file keeps its own permissions and owner.
    mode_t newFileMode = 0644;
    bool exactMode = false;
    Ownership newFileOwner;
    // When false, a symbolic link at the destination is refused instead of followed.
    bool followSymlink = true;
};

struct FolderOptions {
    // Make missing folders, each with exactly this mode and owner.
    bool create = false;
    mode_t mode = 0755;
    Ownership owner;
    // When false, a symbolic link anywhere below the base folder is refused.
    bool followSymlinks = true;
};

// Writes all the bytes to the descriptor, going on after interruptions and short writes.
bool writeAll(int fd, std::string_view contents);

// The content of a regular file, read through one descriptor; nothing when the file cannot be
// opened, is not a regular file (a FIFO would block the reader) or is larger than maxSize.
std::optional<std::string> readContents(const std::string& path, std::size_t maxSize,
                                        bool followSymlink = true);
std::optional<std::string> readContents(const FileDescriptor& folder, const std::string& name,
                                        std::size_t maxSize, bool followSymlink = true);

// Makes the file hold exactly `contents`: written to a new file in the same folder, flushed to
// disk, given the old file's owner and permissions, then renamed over the old one, so that a
// reader sees the old content or the new, never a mixture. A failure at any step leaves the old
// file as it was and answers false.
bool replaceContents(const std::string& path, std::string_view contents,
                     const ReplaceOptions& options = {});
bool replaceContents(const FileDescriptor& folder, const std::string& name,
                     std::string_view contents, const ReplaceOptions& options = {});

// Opens the folder `relative` below `base` one name at a time (base itself is trusted and
// followed). An empty descriptor when a folder is missing and not made, or is refused.
FileDescriptor openFolder(const std::string& base, const std::string& relative,
                          const FolderOptions& options = {});

}  // namespace platform::files
