#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/FileDescriptor.h"

// Files of a user's that root reads or looks for. The path below the user's home is walked
// one folder at a time without following links (openat with O_NOFOLLOW), so a link the user
// put anywhere on the way can never lead root into another user's folder, and the file found
// must be the user's own. Stateless; any thread.
namespace UserFiles {

// The user's regular file at `relativePath` below `home` (no "", "." or ".." components);
// closed when there is none, when a link or another's file is in the way, or when it is not
// the user's.
platform::FileDescriptor openFile(const std::string& home, const std::string& relativePath,
                                  uid_t owner);

// The file's contents, at most `maxSize` bytes long; nothing as above or when it is larger.
std::optional<std::string> readFile(const std::string& home, const std::string& relativePath,
                                    uid_t owner, size_t maxSize);

}  // namespace UserFiles
