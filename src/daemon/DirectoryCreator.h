#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

// Makes the folder that holds a volume's databases where users may not write, for the
// settings window. Only "<mount point>/.stovari" is made (or "/.stovari"), and only on a volume
// that the asking user's agent lists as a device (platform::MountTable::offersDevice, with the
// volumes seen from that user's home), that no user's own program serves (FUSE) and whose
// mount point that user can reach and read, as a child with his ids finds within kAnswerLimit:
// nobody gets a shared folder on /boot or /srv, or on a volume closed to him, and no volume can
// keep the request waiting. The path is
// walked from "/" one folder at a time without following links, an existing folder of root's
// is left as it is, and a new one belongs to root with mode 1777 (every user may create a
// database in it, nobody may remove another's). On a volume whose top everybody may write
// (sticky), whoever comes first could keep the others off it: an item of a user's in its place,
// unless he owns the top, is moved aside whole, to ".stovari-moved-aside-uid-<his id>-<random>",
// a name nobody can take first, and root's folder takes its place in one step. Anywhere else a
// user's item is his to keep: his own request is answered as done, anybody else's refused. A
// file system mounted in its place (a user's FUSE mount on his folder) is refused, naming him.
// Stateless; any thread.
namespace DirectoryCreator {

inline constexpr char kFolderName[] = ".stovari";
inline constexpr std::chrono::milliseconds kAnswerLimit{2000};

// LocalMessages::kFolderCreated when the folder exists afterwards, otherwise why not.
std::string mkdir(const std::string& path, uid_t user);

}  // namespace DirectoryCreator
