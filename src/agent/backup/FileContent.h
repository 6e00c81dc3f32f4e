#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/FileDate.h"
#include "platform/FileDescriptor.h"

struct FileLook;

// What identifies a version of a regular file's content for an upload: its size and its
// modification date (to 100 ns, as the database keeps it), and what a user cannot set back, the
// change time and the file itself (device, inode).
//
// Only regular files have content here. An item is looked at without following a link at its
// name (a link is a link, not its target), and opened without blocking (a FIFO would wait for a
// writer) from its folder's descriptor.
struct FileContent {
    std::uint64_t size = 0;
    FileDate::Date modified;
    FileDate::Date changed;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // Nothing when the item is missing, cannot be looked at or is no regular file.
    static std::optional<FileContent> of(const std::string& path);
    static std::optional<FileContent> ofDescriptor(int fd);
    // One look at the item at the path (see FileLook).
    static FileLook lookAt(const std::string& path);
    // The regular file at the path opened for reading; closed (not open) when it is missing,
    // is anything else or, with `expected`, is another file than that one.
    static platform::FileDescriptor open(const std::string& path,
                                         const FileContent* expected = nullptr);
    // The same for a file just looked at (`looked`, by `of` or lookAt): closed when what is
    // opened is not that file.
    static platform::FileDescriptor openLookedAt(const std::string& path,
                                                 const FileContent& looked);

    // A file changed less than this long ago is taken to be still being written.
    static constexpr std::chrono::seconds kSettleTime{5};
    // Changed less than kSettleTime before `now`; a date in the future (a file from elsewhere, a
    // clock put back) tells nothing.
    bool isBeingWritten(FileDate::Date now) const {
        const auto age = now - modified;
        return age < kSettleTime && age > -std::chrono::seconds(1);
    }

    // A private copy of one version of the regular file open at `file`, made in `folder` and
    // unlinked at once (it goes when closed): a file that changed while it was copied is copied
    // again, three times at most. `version` then describes what was copied. Closed (and
    // `version` as it was) when no copy could be made. `afterEachRead`, if any, is called after
    // every read.
    static platform::FileDescriptor copyOf(int file, const std::string& folder,
                                           FileContent& version,
                                           const std::function<void()>& afterEachRead = {});

    // The same size and modification date.
    bool sameSizeAndDateAs(const FileContent& other) const {
        return size == other.size && modified == other.modified;
    }
    bool sameFileAs(const FileContent& other) const {
        return device == other.device && inode == other.inode;
    }
    friend bool operator==(const FileContent&, const FileContent&) = default;
};

// One look at an item: what FileContent::of gives, and the mount that holds it (as
// platform::files::fileSystemAt names it) with its device, where the item is there at all and
// the kernel tells the mount.
struct FileLook {
    std::optional<FileContent> content;
    std::optional<std::uint64_t> fileSystem;
    std::uint64_t device = 0;
};
