#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class SQLiteDatabase;

// Rules and file operations around the device database files: names and masks of a database
// and its companions, checks of a file, setting a broken file aside, verified copies for
// back-up and restore; and the test whether a path lies in the backup set.
//
// Companions are named by appending a suffix to the database's full path: ".backup" (the last
// verified copy), "-malformed-<date>" (a file set aside), "-temporary-<UUID>" (a copy being
// verified). SQLite's own side files ("-journal", "-wal", "-shm") always travel with their
// database, so a journal is never rolled into a file it does not belong to.
//
// A file that another user could control (see DatabaseFileTrust) is never opened, copied,
// moved or deleted: such a check fails, such a copy or restore fails, with a WARN line naming
// the reason; housekeeping of set-aside and temporary copies touches only the user's own files.
class STVStovariTools {
  public:
    STVStovariTools() = delete;

    // Naming.
    static std::string suffixForMalformedDatabase();  // "-malformed-" and the date of now
    static std::string suffixMaskForMalformedDatabase();
    static std::string suffixForBackedUpDatabase();
    static std::string suffixMaskForBackedUpDatabase();
    // Masks match file names: "?" one character, "*" any run. Without an account id the mask
    // matches any account.
    static std::string maskForDatabase();
    static std::string maskForDatabaseWithSuffix(const std::optional<std::string>& suffix);
    static std::string maskForDatabaseWithSuffix(const std::optional<std::string>& suffix,
                                                 const std::optional<std::string>& accountId);
    // Nothing without a mount point or an account id (an empty text counts as none), and for an
    // account id that could not be one file name.
    static std::optional<std::string> databasePathForDeviceWithMountPoint(
        const std::optional<std::string>& mountPoint, bool macSpecificFileSystem,
        const std::optional<std::string>& accountID);
    // Whether a volume of that file-system type keeps its database in the hidden folder at its
    // root (file systems with owners and modes); others keep it at the root itself.
    static bool fileSystemTypeKeepsDatabaseInFolder(const std::string& fileSystemType);
    // Makes the folders between the mount point and the database at the path that are
    // missing (they were removed while the database was open): the volume's hidden folder by
    // the root daemon, shared as at the volume's first backup, or by the user, for himself
    // alone, where no daemon answers; the user's room in it by the user. Why not, or nothing
    // when they are all there.
    static std::optional<std::string> makeFoldersOfDatabase(const std::string& path,
                                                            const std::string& mountPoint);
    static std::string backedUpDatabasePathForDatabaseWithPath(const std::string& path);

    // Working with databases. The checks that take a path never create a file: a path without
    // one is not a correct database.
    static const std::vector<std::string>& requiredTables();
    // Why the database at the path, its side files or its ".backup" must not be used because
    // another user could control them; nothing when they are the user's alone.
    static std::optional<std::string> refusalOfDatabaseAtPath(const std::string& path);
    // Reads the file through a mapping, for the check alone, where sizeToMapForCheck allows.
    static bool integrityCheckForDatabase(SQLiteDatabase& database);
    // How much of the file at the path the integrity check may map: all of it on a disk inside
    // the computer or in memory, nothing where the disk can go while the check runs (USB and
    // other removable media, network file systems, a volume the mount table does not know).
    static std::int64_t sizeToMapForCheck(const std::string& path);
    static bool checkIfRequiredTablesExistForDatabase(SQLiteDatabase& database);
    static bool integrityCheckForDatabaseAtPath(const std::string& path);
    static bool checkIfRequiredTablesExistForDatabaseAtPath(const std::string& path);
    static bool isDatabaseCorrectAtPath(const std::string& path);
    static bool isDatabaseMalformedAtPath(const std::string& path);
    static std::optional<std::string> markDatabaseAsMalformedAndReturnPathToMalformedDatabase(
        const std::string& path);
    static bool markDatabaseAsMalformedAtPath(const std::string& path);
    static bool saveDatabaseWithPath(const std::string& source, const std::string& destination);
    // The same from a connection that is open already: also a file that has lost its name (it
    // was deleted while open) is copied, as of its last commit.
    static bool saveOpenDatabaseWithPath(SQLiteDatabase& source, const std::string& destination);
    // A copy as of the source's last commit, through SQLite's online back-up (a hot journal is
    // rolled back first, a writer is waited for), in a new file of mode 0600 that must not
    // exist yet. False, leaving nothing behind, for a source that another user could control or
    // that is no readable database.
    static bool copyDatabaseWithPath(const std::string& source, const std::string& destination);
    static bool performBackupOfDatabaseWithPath(const std::string& path);
    static bool restoreBackedUpDatabaseWithOriginalPath(const std::string& path);
    // Sets the damaged database at the path aside and restores its ".backup" copy in its place,
    // without a moment in which no database is at the path. True when the copy was restored;
    // without a sound copy the file is only set aside.
    static bool setAsideAndRestoreDatabaseWithPath(const std::string& path);
    // When no database is at the path but its ".backup" is, beside a file set aside from it, a
    // restore was cut short (the agent ended between the two steps): restores the copy now.
    // True when it did.
    static bool finishCutShortRestoreOfDatabaseWithPath(const std::string& path);
    static void removeBackupOfDatabaseWithPath(const std::string& path);
    static void cleanTemporaryDatabaseBackupsInsideFolder(const std::string& folder);

    // Backup set: whether a file lies in a selected folder, in no excluded folder, and is not
    // one of the items that are never backed up.
    static bool fileIsInsideStovariAtDBPath(
        const std::string& dbPath, const std::string& fsPath, const std::string& mountPoint,
        const std::vector<std::string>& fsPathsOfSelectedFolders,
        const std::vector<std::string>& fsPathsOfExcludedFolders);
    static bool fileIsInsideStovariAtDBPath(
        const std::string& dbPath, const std::string& mountPoint,
        const std::vector<std::string>& fsPathsOfSelectedFolders,
        const std::vector<std::string>& fsPathsOfExcludedFolders);
    static bool fileIsInsideStovariAtFSPath(
        const std::string& fsPath, const std::string& mountPoint,
        const std::vector<std::string>& fsPathsOfSelectedFolders,
        const std::vector<std::string>& fsPathsOfExcludedFolders);
};
