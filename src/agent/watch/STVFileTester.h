#pragma once

#include <dirent.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/database/STVDeviceEntry.h"
#include "agent/database/STVDrivenFile.h"
#include "common/VolumePath.h"

class STVDeviceDatabaseConnection;
struct ObservedItem;
struct STVItemOnDisk;

// Compares one folder as the device's file table knows it with the same folder on disk, one
// level deep, and sorts the difference into added items (new row models, not stored; only those
// the agent can read), changed rows (holding the disk's size and date) and rows whose item is
// gone. An item replaced by one of the other kind is both a deleted row and an added item: its
// deletion is to be reported first, as the name is free for the new row only then. Also answers the
// path questions of the realtime monitors. Writes nothing to the database.
//
// Threads: runs on its caller's thread (the file-watcher thread) through the caller's
// connection, which must outlive the tester; a cancelled calling thread ends a listing with
// nothing and a comparison with false. The agent's own database files are never listed.
class STVFileTester {
  public:
    using File = std::shared_ptr<STVDrivenFile>;
    using Files = std::vector<File>;

    STVFileTester(STVDeviceDatabaseConnection* databaseConnection, STVDeviceEntry deviceEntry);

    const std::vector<std::string>& exclusionsFSPaths() const { return exclusionsFSPaths_; }
    void setExclusionsFSPaths(std::vector<std::string> paths);
    // The excluded folders' places on the volume.
    const std::vector<VolumePath>& exclusions() const { return exclusions_; }
    STVDeviceDatabaseConnection* databaseConnection() const { return databaseConnection_; }
    void setDatabaseConnection(STVDeviceDatabaseConnection* connection) {
        databaseConnection_ = connection;
    }
    const STVDeviceEntry& deviceEntry() const { return deviceEntry_; }
    void setDeviceEntry(STVDeviceEntry entry);
    // The device's volume where it is mounted; nothing when the device row has no mount point,
    // and then no path has a place and nothing is listed.
    const std::optional<MountedVolume>& volume() const { return volume_; }

    // False once the calling thread has been cancelled.
    static bool shouldContinueAnyOperation();

    // True when the comparison ran to its end, the folder cannot be read, or its file system
    // held it; false when cancelled. The lists are appended to. A file changed when its size or
    // date differ from its row's, or, where the file system keeps them, its change time or inode
    // number (when the row knows them). `unrecordedFiles`, where given, is appended the
    // unchanged files whose rows did not know these, holding them now.
    // `rows`, where given, are the folder's rows as rowsOfFolder read them (beside other reads,
    // in one transaction); without them the comparison reads them itself.
    bool testDrivenFolderAppendingArraysOfFiles(const STVDrivenFile& folder, Files& addedFiles,
                                                Files& changedFiles, Files& deletedFiles,
                                                Files* unrecordedFiles = nullptr,
                                                std::optional<Files> rows = std::nullopt);
    // The rows a comparison of `folder` compares its listing with: those of its items not
    // deleted.
    Files rowsOfFolder(const STVDrivenFile& folder);
    // False also when the folder has no row.
    bool testFolderAtFSPathAppendingArraysOfFiles(const std::string& fsPath, Files& addedFiles,
                                                  Files& changedFiles, Files& deletedFiles);
    // The same for a folder whose items were all replaced (exchanged with another folder's):
    // every file still there counts as changed whatever its size and date, and the rows of the
    // folders still there (with their paths) are appended to `folders`, to be compared the same
    // way.
    bool testReplacedFolderAtFSPathAppendingArraysOfFiles(const std::string& fsPath,
                                                          Files& addedFiles, Files& changedFiles,
                                                          Files& deletedFiles, Files& folders);
    // Name to absolute path of the visible items directly in the folder; nothing when cancelled
    // or held.
    std::optional<std::map<std::string, std::string>>
    getFSPathsOfItemsByBasenameInDirectoryAtFSPath(const std::string& fsPath);
    // The new row model of the item, below the parent's row.
    File properlyCreateDrivenFileWithFSPath(const ObservedItem& item,
                                            const STVDrivenFile& parent) const;

    // The folders (local paths) whose look its file system held past BoundedRead's limit since
    // the last call: each is left as its rows say, nothing of it taken for gone, and is to be
    // compared again later. The listing of a folder, the look at each of its items and whether
    // the agent may read those its rows do not know go as one bounded call on another thread
    // (the reads' limit for each step), so a file whose look-ups never answer (a FUSE program, a
    // share whose server went away) holds its folder, not the calling thread.
    std::vector<std::string> takeHeldFolders();

    bool testIfFileIsInsideIncludedDirectoryWithFileFSPath(const std::string& fsPath) const;
    bool testIfFileIsInsideIncludedDirectoryWithFileDBPath(const std::string& dbPath) const;
    // The row stored for the path when its item is gone or is now of the other kind.
    File drivenFileThatWasDeletedAtFSPath(const std::string& fsPath);
    // The row stored for the old path when an item of the same kind is at the new path.
    File drivenFileThatWasMovedFromFSPath(const std::string& fromFSPath,
                                          const std::string& toFSPath);

    // The path the other way round; nothing without a volume, for a database path that cannot
    // be read, or for a file-system path off the volume.
    std::optional<std::string> createFSPathForDBPath(const std::string& dbPath) const;
    std::optional<std::string> createDBPathForFSPath(const std::string& fsPath) const;
    // The place on the volume of a local path; nothing without a volume or off it.
    std::optional<VolumePath> placeOf(std::string_view fsPath) const;
    // Whether a file-system path lies on the device's volume: only such a path has a database
    // path (any other would be cut to the volume's root).
    bool isOnVolume(const std::string& fsPath) const;
    // The device database and its companions (journals, back-ups, set-aside and temporary
    // copies): writing them must not be taken for a change of the user's files.
    bool isAgentOwnFile(const std::string& fsPath) const;

  private:
    struct ListedItem;
    struct Listing;
    // The names of a folder's rows, each with whether it is a folder's.
    using KnownItems = std::set<std::pair<std::string, bool>>;
    // `replacedFolders`: see testReplacedFolderAtFSPathAppendingArraysOfFiles.
    bool compareFolder(const STVDrivenFile& folder, Files& addedFiles, Files& changedFiles,
                       Files& deletedFiles, Files* replacedFolders, Files* unrecordedFiles,
                       std::optional<Files> rows = std::nullopt);
    // The folder's items the selection lists. With `known`, each item not among them (by name
    // and kind) is also asked whether the agent may read it, in the same call.
    Listing listFolder(const std::string& fsPath, std::optional<KnownItems> known = std::nullopt);
    // Whether the folder's entry is another file system mounted there (said once in the log):
    // the scan stays on the file system it lists, `fileSystem`. With `looked`, an entry of that
    // file system that was looked at for it is set there as the look found it (which only a
    // file system that keeps its items' facts on its own disk tells without being asked).
    static bool isAnotherFileSystem(int folderFd, const std::string& fsPath,
                                    const struct dirent& entry,
                                    std::optional<std::uint64_t> fileSystem,
                                    std::optional<STVItemOnDisk>* looked = nullptr);
    STVDeviceDatabaseConnection* databaseConnection_;
    STVDeviceEntry deviceEntry_;
    std::optional<MountedVolume> volume_;
    std::vector<std::string> exclusionsFSPaths_;
    std::vector<VolumePath> exclusions_;
    std::vector<std::string> heldFolders_;
};
