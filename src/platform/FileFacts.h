#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Facts about files and the running process that the system asks of the platform.
namespace platform::files {

// The path of the file behind an open descriptor, or nothing when the descriptor is not open
// or stands for something without a path (a pipe, a socket, an anonymous file).
std::optional<std::string> pathOfDescriptor(int fd);

// The calling thread's stack, one symbolised text per frame, at most maxFrames frames.
std::vector<std::string> backtrace(int maxFrames = 128);

// The path, made absolute against the working folder, with every symbolic link resolved as far
// as the path exists; the part that does not exist is appended unresolved.
std::string resolvedPath(const std::string& path);

// True for an existing item whose name begins with ".": file managers do not show such items,
// and Linux has no other invisibility mark. A missing item counts as visible.
bool isInvisibleItem(const std::string& path);

// True when the existing item at path is, or lies below, a Trash folder of the volume that
// holds it: the user's home trash ($XDG_DATA_HOME/Trash) or, at the volume's mount point,
// ".Trash/<uid>" and ".Trash-<uid>". Links on the way to the item are resolved, the item itself
// is not.
bool isInsideTrash(const std::string& path);

// The MD5 digest of a regular file's bytes as 32 lower-case hexadecimal digits, read in pieces
// of 16,384 bytes. Nothing when the file cannot be opened, is no regular file (a FIFO would
// block, a device never end) or a read fails: a digest of part of a file is never given.
// `afterEachRead`, if any, is called after every read (see runWithinBound).
std::optional<std::string> md5OfFile(const std::string& path,
                                     const std::function<void()>& afterEachRead = {});
// The same of the regular file open at `fd`, read from its start whatever the descriptor's
// offset (which it leaves as it was).
std::optional<std::string> md5OfDescriptor(int fd, const std::function<void()>& afterEachRead = {});
// The same of bytes in memory.
std::optional<std::string> md5OfBytes(const void* bytes, std::size_t size);

// The identity of the mount that holds the item `name` in the folder open at `folderFd` (AT_FDCWD
// for a path; "" for the folder itself): the kernel's mount id. Items of one mount share it, the
// subvolumes and snapshots of a btrfs below it included (each has a device number of its own);
// another file system mounted inside has its own. Links are not followed, and the file system is
// never asked (a FUSE program that does not answer cannot hold the caller). Nothing when the
// item cannot be reached. With `facts`, the same look also gives the item's basic facts there
// (STATX_BASIC_STATS, where its mask has them) as its file system last told them: the facts
// themselves on a file system that keeps them on its own disk (see keepsChangeTimesAndInodes),
// perhaps old ones on a network share or a FUSE volume.
std::optional<std::uint64_t> fileSystemAt(int folderFd, const char* name,
                                          struct statx* facts = nullptr);
// The same identity from what statx told of an item, asked with STATX_MNT_ID: for a caller that
// looks at the item once for its other facts too.
std::uint64_t fileSystemIn(const struct statx& facts);

// Whether the file system that holds the item open at `fd` keeps each file's change time and
// inode number on the disk, so that a program cannot set the one back and the other stays the
// file's across mounts: ext2/3/4, xfs, btrfs, f2fs, and tmpfs (for as long as it is mounted).
// Elsewhere (exfat, vfat and ntfs, also through FUSE; network shares; overlays) they are made up
// at each mount or follow the modification date, and tell nothing.
bool keepsChangeTimesAndInodes(int fd);

// A new random (version 4) UUID: 36 upper-case hexadecimal digits in groups 8-4-4-4-12.
std::string randomUUID();

}  // namespace platform::files
