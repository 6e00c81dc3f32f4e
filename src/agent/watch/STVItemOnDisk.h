#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/database/SQLiteValue.h"

struct statx;

// What the disk shows of one item, read without following a link at its name: a symbolic link
// to a folder is a link, never the folder. Only folders and regular files exist for a backup: a
// link, a FIFO, a socket or a device is present on the disk but has no content to back up, so
// it counts as no item. The modification date is cut to the precision the
// database keeps (100 ns), so that a date read back from a row equals the disk's.
struct STVItemOnDisk {
    bool exists = false;
    bool isDirectory = false;
    bool isOtherKind = false;  // present, but neither a folder nor a regular file
    std::uint64_t size = 0;
    std::optional<SQLiteDate> modifyDate;
    // Which file it is, and under how many names (hard links) it is known.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    // When its inode last changed (written, renamed, linked, its permissions): no program can
    // set it back, as it can the modification date.
    SQLiteDate changeDate{};

    static STVItemOnDisk atPath(const std::string& path);
    // The item named `name` in the folder open at `folderFd`.
    static STVItemOnDisk inFolder(int folderFd, const char* name);
    // The item statx told of, asked with STATX_BASIC_STATS (nothing when its mask lacks them).
    static std::optional<STVItemOnDisk> ofFacts(const struct statx& facts);
    // Whether the process may read the item (a folder: list it).
    static bool isReadable(const std::string& path);
    // The path under the name its folder lists for the item `path` reaches. A file system that
    // ignores case (exfat, vfat, ntfs: a stick) reaches the file listed as "same.txt" by
    // "SAME.TXT" too, and its events may name it so; the name is the one the folder lists.
    // Where the folder tells case apart, or lists nothing else for the item, the path itself.
    // Only ASCII letters are compared without their case.
    static std::string pathAsListed(const std::string& path);
};
