/*
 * Chooses the path at which a user's database is used: the shared name, or the same file name in a
 * private folder beside it. The choice is worked out from the file system on each call, by the
 * owner and mode of the folder and files found there. Without make the call only looks; with it, a
 * room may be created and the user's own files moved into it.
 */
#include "common/database/UserDatabaseRoom.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "common/STVStovariTools.h"
#include "common/database/DatabaseFileTrust.h"

namespace UserDatabaseRoom {

namespace {

std::string roomPrefix() {
    // For user 501 this gives "Stovari-501-". The closing hyphen keeps user 50 from matching the
    // folders of user 501.
    return "Stovari-" + std::to_string(geteuid()) + "-";
}

}  // namespace

// Of the folders named for the user, the first (by name) that is his and closed to everybody
// else.
std::optional<std::string> existingRoom(const std::string& folder) {
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return std::nullopt;
    const std::string prefix = roomPrefix();
    std::optional<std::string> first;
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat facts {};
        // The entry is examined without following links, so a link to a suitable folder fails the
        // directory test. Mode 0700 passes, while 0750 leaves 050 under the mask and is skipped.
        if (name.rfind(prefix, 0) != 0 ||
            fstatat(dirfd(listing), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(facts.st_mode) || facts.st_uid != geteuid() || (facts.st_mode & 077) != 0) {
            continue;
        }
        // readdir promises no order, so taking the smallest name finds the same room each time
        // when there are several.
        if (!first || name < *first) first = name;
    }
    closedir(listing);
    if (!first) return std::nullopt;
    return folder + "/" + *first;
}

namespace {

std::optional<std::string> madeRoom(const std::string& folder) {
    std::string pattern = folder + "/" + roomPrefix() + "XXXXXX";
    // mkdtemp writes the chosen letters over the X's, so pattern then holds the real path. It
    // creates the folder with mode 0700, as existingRoom requires.
    if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return pattern;
}

bool isOtherUsers(const std::string& path) {
    struct stat facts {};
    // A missing file counts as nobody's, and a link is judged by its own owner, not its target's.
    return lstat(path.c_str(), &facts) == 0 && facts.st_uid != geteuid();
}

// Another user's file where SQLite or the safety copy would have to use or replace it.
bool hasOtherUsersCompanion(const std::string& database) {
    const std::string copy = STVStovariTools::backedUpDatabasePathForDatabaseWithPath(database);
    for (const std::string& path : {database + "-journal", copy, copy + "-journal"}) {
        if (isOtherUsers(path)) return true;
    }
    return false;
}

// The user's own files of the database, journal first, go to the room; another user's stay.
void moveOwnFiles(const std::string& from, const std::string& to) {
    const std::string copy = STVStovariTools::suffixForBackedUpDatabase();
    // The journal, log and shared memory file are tried before the database itself, so that it
    // does not arrive in the room ahead of them; the safety copy follows in the same order.
    for (const std::string& suffix :
         {std::string("-journal"), std::string("-wal"), std::string("-shm"), std::string(),
          copy + "-journal", copy}) {
        if (DatabaseFileTrust::isOwnFile(from + suffix))
            std::rename((from + suffix).c_str(), (to + suffix).c_str());
    }
}

}  // namespace

std::string databasePath(const std::string& sharedPath, bool make) {
    const std::filesystem::path sharedFile(sharedPath);
    if (!sharedFile.has_parent_path()) return sharedPath;
    const std::string folder = sharedFile.parent_path().string();
    struct stat facts {};
    // Mode 01777 counts as shared; 0755 does not, nor does 0777 without the sticky bit. A folder
    // that is itself a link does not count either.
    const bool shared = lstat(folder.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode) &&
                        (facts.st_mode & S_ISVTX) != 0 &&
                        (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!shared) return sharedPath;
    const bool own = DatabaseFileTrust::isOwnFile(sharedPath);
    if (own && (!make || !hasOtherUsersCompanion(sharedPath))) return sharedPath;
    auto room = existingRoom(folder);
    if (!room && make) room = madeRoom(folder);
    if (!room) return sharedPath;
    const std::string inRoom = (std::filesystem::path(*room) / sharedFile.filename()).string();
    // Reached with own set only when make is set and another user's companion file was found, so a
    // mere lookup moves nothing.
    if (own) moveOwnFiles(sharedPath, inRoom);
    return inRoom;
}

}  // namespace UserDatabaseRoom
