#include "common/STVStovariTools.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "common/LocalDateText.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"
#include "common/StVDaemonIPCConnector.h"
#include "common/VolumePath.h"
#include "common/database/DatabaseFileTrust.h"
#include "common/database/SQLiteDatabase.h"
#include "common/database/SQLiteResultSet.h"
#include "common/database/SQLiteStatement.h"
#include "platform/MountTable.h"

namespace {

constexpr const char* kDatabaseFileName = "Stovari-Account-";
constexpr const char* kDatabaseFileExtension = ".db";
constexpr const char* kMacFileSystemFolder = ".stovari";
constexpr const char* kBackupSuffix = ".backup";
constexpr const char* kTemporarySuffix = "-temporary-";
constexpr unsigned kCopyAttempts = 5;
constexpr size_t kMalformedFilesKept = 10;

// Eight, four, four, four and twelve characters: any account id.
std::string anyAccountId() {
    return std::string(8, '?') + "-" + std::string(4, '?') + "-" + std::string(4, '?') + "-" +
           std::string(4, '?') + "-" + std::string(12, '?');
}

void log(unsigned level, const std::string& message) {
    STVLogger::defaultLogger().logWithLevel(level, "", message, true);
}

bool exists(const std::string& path) {
    return DatabaseFileTrust::exists(path);
}

// Housekeeping deletes only the user's own files: another user's file is never touched, not
// even by an agent that runs as root.
bool removeFile(const std::string& path) {
    return DatabaseFileTrust::removeOwnFile(path);
}

// A file that another user controls is neither read nor changed; the reason goes to the log.
bool isTrusted(const std::string& path, const std::optional<std::string>& refusal) {
    if (refusal) DatabaseFileTrust::logRefusal(path, *refusal);
    return !refusal;
}

bool isTrustedDatabase(const std::string& path) {
    return isTrusted(path, DatabaseFileTrust::refusalOfFileAndSideFiles(path));
}

bool isSideFile(const std::string& path) {
    for (const auto& s : DatabaseFileTrust::sideFileSuffixes()) {
        if (path.size() > s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0) {
            return true;
        }
    }
    return false;
}

void removeSideFiles(const std::string& databasePath) {
    for (const auto& suffix : DatabaseFileTrust::sideFileSuffixes()) {
        removeFile(databasePath + suffix);
    }
}

// The user's own files in the folder whose names match.
std::vector<std::string> ownFilesInFolderMatching(const std::string& folder,
                                                  const std::string& mask) {
    std::vector<std::string> own;
    for (auto& file : STVFileTools::getContentsOfDirectory(
             folder, mask, /*skipDirectories=*/true, /*skipFiles=*/false,
             /*resolveSymlinks=*/false, /*skipSymlinks=*/false)) {
        if (DatabaseFileTrust::isOwnFile(file)) own.push_back(std::move(file));
    }
    return own;
}

// A consistent copy through SQLite's online back-up: it reads under a shared lock, after any
// hot journal has been rolled back, so a writer of the source can never leave the copy half
// old and half new. The copy is made with owner-only permissions at a path that must be free.
bool copyDatabase(SQLiteDatabase& from, const std::string& destination) {
    int fd = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    close(fd);
    bool copied = false;
    {
        SQLiteDatabase to(destination);
        if (from.sqliteHandle() != nullptr &&
            to.open(nullptr, SQLiteDatabase::OpenMode::ExistingOnly)) {
            sqlite3_backup* backup =
                sqlite3_backup_init(to.sqliteHandle(), "main", from.sqliteHandle(), "main");
            if (backup != nullptr) {
                int rc = sqlite3_backup_step(backup, -1);
                copied = sqlite3_backup_finish(backup) == SQLITE_OK && rc == SQLITE_DONE;
            }
        }
    }
    if (!copied) {
        removeFile(destination);
        removeSideFiles(destination);
    }
    return copied;
}

bool copyDatabase(const std::string& source, const std::string& destination) {
    SQLiteDatabase from(source);
    return from.open(nullptr, SQLiteDatabase::OpenMode::ExistingOnly) &&
           copyDatabase(from, destination);
}

void removeTemporaryFile(const std::string& path) {
    if (!removeFile(path) && exists(path)) {
        log(5, "Can not remove temporary database file with path: " + path);
    }
    removeSideFiles(path);
}

// A verified copy of a database (copied by `copy` to the path it is given) at a new temporary
// path beside `destination`; nothing, and no temporary file left, when no attempt gave a
// correct database.
std::optional<std::string> verifiedCopyBeside(const std::function<bool(const std::string&)>& copy,
                                              const std::string& destination) {
    const std::string temporaryPath = destination + kTemporarySuffix + STVFileTools::getUUID();
    bool copied = false;
    for (unsigned attempt = 0; attempt < kCopyAttempts && !copied; ++attempt) {
        copied = copy(temporaryPath);
    }
    if (!copied) {
        log(5, "Can not back up database after " + std::to_string(kCopyAttempts) + " attempts");
        return std::nullopt;
    }
    if (!STVStovariTools::isDatabaseCorrectAtPath(temporaryPath)) {
        log(3, "Backed up database has not passed an integrity test");
        removeTemporaryFile(temporaryPath);
        return std::nullopt;
    }
    return temporaryPath;
}

// Puts a verified copy at `destination` in one step, so the destination is never missing.
bool moveIntoPlace(const std::string& temporaryPath, const std::string& destination) {
    // A journal left beside the old destination would be rolled into the new file.
    removeSideFiles(destination);
    if (std::rename(temporaryPath.c_str(), destination.c_str()) == 0) {
        STVFileTools::hideFileAtPath(destination);
        return true;
    }
    log(5,
        "Can not move database from temporary location to destination, temporary "
        "location: " +
            temporaryPath + ", destination: " + destination);
    removeTemporaryFile(temporaryPath);
    return false;
}

// A verified copy made by `copy`, put at `destination` in one step.
bool saveVerifiedCopy(const std::function<bool(const std::string&)>& copy,
                      const std::string& destination) {
    bool saved = false;
    if (const auto made = verifiedCopyBeside(copy, destination))
        saved = moveIntoPlace(*made, destination);
    STVStovariTools::cleanTemporaryDatabaseBackupsInsideFolder(
        std::filesystem::path(destination).parent_path());
    return saved;
}

// Keeps the ten latest set-aside databases in the folder; the dates sort as text. Side files go
// with their database and are not counted. Every account's files count, whatever the shape of
// its id: a mask of a fixed shape would miss ids of another one, and their files would pile up.
void keepLatestSetAsideDatabases(const std::string& folder) {
    std::vector<std::string> setAside;
    for (auto& file : ownFilesInFolderMatching(
             folder, STVStovariTools::maskForDatabaseWithSuffix(
                         STVStovariTools::suffixMaskForMalformedDatabase(), "*"))) {
        if (!isSideFile(file)) setAside.push_back(std::move(file));
    }
    if (setAside.size() <= kMalformedFilesKept) return;
    // Latest date first. The date follows the suffix; a full path would sort by account first
    // and could drop the file just set aside.
    auto dateOf = [](const std::string& file) { return file.substr(file.rfind("-malformed-")); };
    std::sort(setAside.begin(), setAside.end(), [&](const std::string& a, const std::string& b) {
        return std::make_pair(dateOf(a), a) > std::make_pair(dateOf(b), b);
    });
    for (size_t i = kMalformedFilesKept; i < setAside.size(); ++i) {
        if (!removeFile(setAside[i])) {
            log(3, "Can not remove old malfrmed database at path `" + setAside[i] + "'");
        }
        removeSideFiles(setAside[i]);
    }
}

}  // namespace

std::string STVStovariTools::suffixForMalformedDatabase() {
    return "-malformed-" + LocalDateText::format(time(nullptr));
}

std::string STVStovariTools::suffixMaskForMalformedDatabase() {
    return "-malformed-*";
}

std::string STVStovariTools::suffixForBackedUpDatabase() {
    return kBackupSuffix;
}

std::string STVStovariTools::suffixMaskForBackedUpDatabase() {
    return kBackupSuffix;
}

std::string STVStovariTools::maskForDatabase() {
    return maskForDatabaseWithSuffix(std::nullopt, std::nullopt);
}

std::string STVStovariTools::maskForDatabaseWithSuffix(const std::optional<std::string>& suffix) {
    return maskForDatabaseWithSuffix(suffix, std::nullopt);
}

std::string STVStovariTools::maskForDatabaseWithSuffix(
    const std::optional<std::string>& suffix, const std::optional<std::string>& accountId) {
    return std::string(kDatabaseFileName) + accountId.value_or(anyAccountId()) +
           kDatabaseFileExtension + suffix.value_or("");
}

std::optional<std::string> STVStovariTools::databasePathForDeviceWithMountPoint(
    const std::optional<std::string>& mountPoint, bool macSpecificFileSystem,
    const std::optional<std::string>& accountID) {
    if (!mountPoint || mountPoint->empty() || !accountID || accountID->empty()) {
        return std::nullopt;
    }
    const VolumePath folder =
        macSpecificFileSystem ? *VolumePath().child(kMacFileSystemFolder) : VolumePath();
    // The account id comes from outside; it must stay one file name in the volume's folder.
    const auto file = folder.child(kDatabaseFileName + *accountID + kDatabaseFileExtension);
    if (!file) return std::nullopt;
    return MountedVolume(*mountPoint).toLocal(*file);
}

std::optional<std::string> STVStovariTools::makeFoldersOfDatabase(const std::string& path,
                                                                  const std::string& mountPoint) {
    namespace fs = std::filesystem;
    const fs::path top(mountPoint);
    std::vector<fs::path> missing;
    for (fs::path folder = fs::path(path).parent_path(); folder != top;
         folder = folder.parent_path()) {
        if (mountPoint.empty() || !folder.has_relative_path() ||
            folder.string().size() <= top.string().size())
            return "`" + path + "' does not lie on the volume at `" + mountPoint + "'";
        if (DatabaseFileTrust::exists(folder.string())) break;
        missing.push_back(folder);
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        std::string daemonSaid;
        if (folder->parent_path() == top && folder->filename() == kMacFileSystemFolder) {
            StVDaemonIPCConnector daemon;
            const bool made = daemon.connect() && daemon.mkdir(folder->string(), &daemonSaid);
            daemon.disconnect();
            if (made) continue;
        }
        if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
            return "`" + folder->string() + "' cannot be made (" + std::strerror(errno) +
                   (daemonSaid.empty() ? "" : "; " + daemonSaid) + ")";
    }
    return std::nullopt;
}

bool STVStovariTools::fileSystemTypeKeepsDatabaseInFolder(const std::string& fileSystemType) {
    static const std::set<std::string> kinds = {"ext2", "ext3",    "ext4",  "xfs",      "btrfs",
                                                "f2fs", "jfs",     "zfs",   "bcachefs", "nilfs2",
                                                "hfs",  "hfsplus", "tmpfs", "reiserfs"};
    return kinds.count(fileSystemType) > 0;
}

std::string STVStovariTools::backedUpDatabasePathForDatabaseWithPath(const std::string& path) {
    return path + kBackupSuffix;
}

const std::vector<std::string>& STVStovariTools::requiredTables() {
    static const std::vector<std::string> tables = {"file", "fscr", "eventjournal", "device"};
    return tables;
}

std::int64_t STVStovariTools::sizeToMapForCheck(const std::string& path) {
    struct stat facts {};
    if (stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return 0;
    for (const auto& volume : platform::MountTable::current()->volumes()) {
        if (volume.major != major(facts.st_dev) || volume.minor != minor(facts.st_dev)) continue;
        const bool inMemory = volume.major == 0 && (volume.fileSystemType == "tmpfs" ||
                                                    volume.fileSystemType == "ramfs");
        return volume.internal || inMemory ? static_cast<std::int64_t>(facts.st_size) : 0;
    }
    return 0;
}

bool STVStovariTools::integrityCheckForDatabase(SQLiteDatabase& database) {
    // The check reads every page once: through a mapping of the file they are not copied into
    // the page cache one by one, which takes a third of its CPU. The mapping is the check's
    // alone, dropped before this returns whatever the outcome (SQLite unmaps the file when the
    // limit is set back, no page being in use once the result is closed): a page of a mapping
    // that can no longer be read ends the process (SIGBUS) where a read would fail, so nothing
    // else ever reads the file that way, and only files on a disk inside the computer or in
    // memory are mapped (see sizeToMapForCheck).
    const auto limit = [&](std::int64_t size) {
        sqlite3* handle = database.sqliteHandle();
        const std::string setting = "PRAGMA mmap_size = " + std::to_string(size);
        return handle != nullptr &&
               sqlite3_exec(handle, setting.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    struct Mapping {
        std::function<bool(std::int64_t)> limit;
        const bool mapped;
        ~Mapping() {
            if (mapped) limit(0);
        }
    };
    const std::int64_t size = sizeToMapForCheck(database.databasePath());
    const Mapping mapping{limit, size > 0 && limit(size)};
    auto result = database.executeQuery("PRAGMA integrity_check(1)");
    if (!result) return false;
    bool passed = result->next() && result->stringForColumnIndex(0) == "ok";
    result->close();
    return passed;
}

bool STVStovariTools::checkIfRequiredTablesExistForDatabase(SQLiteDatabase& database) {
    std::string missing;
    for (const auto& table : requiredTables()) {
        bool present = false;
        auto statement = database.prepareStatement(
            "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
        if (statement && statement->bindParameters({table})) {
            if (auto result = statement->executeQuery()) {
                present = result->next() && result->stringForColumnIndex(0) == table;
                result->close();
            }
        }
        if (statement) statement->close();
        if (!present) missing += (missing.empty() ? "" : ", ") + table;
    }
    if (missing.empty()) return true;
    log(5, "Database has no tables named: " + missing);
    return false;
}

std::optional<std::string> STVStovariTools::refusalOfDatabaseAtPath(const std::string& path) {
    if (auto refusal = DatabaseFileTrust::refusalOfFileAndSideFiles(path)) return refusal;
    return DatabaseFileTrust::refusalOfFile(backedUpDatabasePathForDatabaseWithPath(path));
}

bool STVStovariTools::integrityCheckForDatabaseAtPath(const std::string& path) {
    SQLiteDatabase database(path);
    return isTrustedDatabase(path) &&
           database.open(nullptr, SQLiteDatabase::OpenMode::ExistingOnly) &&
           integrityCheckForDatabase(database);
}

bool STVStovariTools::checkIfRequiredTablesExistForDatabaseAtPath(const std::string& path) {
    SQLiteDatabase database(path);
    return isTrustedDatabase(path) &&
           database.open(nullptr, SQLiteDatabase::OpenMode::ExistingOnly) &&
           checkIfRequiredTablesExistForDatabase(database);
}

bool STVStovariTools::isDatabaseCorrectAtPath(const std::string& path) {
    SQLiteDatabase database(path);
    return isTrustedDatabase(path) &&
           database.open(nullptr, SQLiteDatabase::OpenMode::ExistingOnly) &&
           integrityCheckForDatabase(database) && checkIfRequiredTablesExistForDatabase(database);
}

bool STVStovariTools::isDatabaseMalformedAtPath(const std::string& path) {
    return !isDatabaseCorrectAtPath(path);
}

std::optional<std::string> STVStovariTools::markDatabaseAsMalformedAndReturnPathToMalformedDatabase(
    const std::string& path) {
    if (!isTrusted(path, DatabaseFileTrust::refusalOfFile(path))) return std::nullopt;
    std::optional<std::string> newPath = path + suffixForMalformedDatabase();
    if (std::rename(path.c_str(), newPath->c_str()) == 0) {
        for (const auto& suffix : DatabaseFileTrust::sideFileSuffixes()) {
            const std::string side = path + suffix;
            if (DatabaseFileTrust::isOwnFile(side) &&
                std::rename(side.c_str(), (*newPath + suffix).c_str()) != 0) {
                removeFile(side);
            }
        }
    } else {
        const std::string message =
            "Can not move malformed DB from `" + path + "' to `" + *newPath + "'";
        log(3, message);
        if (!removeFile(path)) log(3, message);
        removeSideFiles(path);
        newPath.reset();
    }

    keepLatestSetAsideDatabases(std::filesystem::path(path).parent_path());
    return newPath;
}

bool STVStovariTools::markDatabaseAsMalformedAtPath(const std::string& path) {
    return markDatabaseAsMalformedAndReturnPathToMalformedDatabase(path).has_value();
}

bool STVStovariTools::saveDatabaseWithPath(const std::string& source,
                                           const std::string& destination) {
    // Neither a copy that another user controls is read, nor a file of his replaced.
    if (!isTrustedDatabase(source) || !isTrustedDatabase(destination)) return false;
    return saveVerifiedCopy(
        [&source](const std::string& copy) { return copyDatabase(source, copy); }, destination);
}

bool STVStovariTools::saveOpenDatabaseWithPath(SQLiteDatabase& source,
                                               const std::string& destination) {
    if (!isTrustedDatabase(destination)) return false;
    return saveVerifiedCopy(
        [&source](const std::string& copy) { return copyDatabase(source, copy); }, destination);
}

bool STVStovariTools::setAsideAndRestoreDatabaseWithPath(const std::string& path) {
    const std::string backup = backedUpDatabasePathForDatabaseWithPath(path);
    std::optional<std::string> copy;
    if (isTrustedDatabase(backup) && isTrustedDatabase(path))
        copy = verifiedCopyBeside(
            [&backup](const std::string& to) { return copyDatabase(backup, to); }, path);
    if (!copy) {
        // Nothing sound to put in its place: the damaged file is only set aside.
        markDatabaseAsMalformedAtPath(path);
        cleanTemporaryDatabaseBackupsInsideFolder(std::filesystem::path(path).parent_path());
        log(5, "Failed to restore database: " + path);
        return false;
    }
    // The damaged file gets its set-aside name as a second link and keeps its own until the
    // copy replaces it, so that at every moment a database is at the path: an agent that ends
    // in between finds the damaged file there again and repairs it again. Where the file
    // system has no links, the file is moved, and a start finishes a restore cut short there
    // (finishCutShortRestoreOfDatabaseWithPath).
    const std::string setAsidePath = path + suffixForMalformedDatabase();
    if (exists(path) && isTrusted(path, DatabaseFileTrust::refusalOfFile(path))) {
        bool linked = ::link(path.c_str(), setAsidePath.c_str()) == 0;
        if (!linked && errno == EEXIST && removeFile(setAsidePath)) {
            // Set aside within the same second: the later file takes the name, as a move would.
            removeSideFiles(setAsidePath);
            linked = ::link(path.c_str(), setAsidePath.c_str()) == 0;
        }
        if (linked) {
            for (const auto& suffix : DatabaseFileTrust::sideFileSuffixes()) {
                const std::string side = path + suffix;
                if (DatabaseFileTrust::isOwnFile(side))
                    ::link(side.c_str(), (setAsidePath + suffix).c_str());
            }
            keepLatestSetAsideDatabases(std::filesystem::path(path).parent_path());
        } else {
            markDatabaseAsMalformedAtPath(path);
        }
    }
    const bool restored = moveIntoPlace(*copy, path);
    cleanTemporaryDatabaseBackupsInsideFolder(std::filesystem::path(path).parent_path());
    if (!restored) log(5, "Failed to restore database: " + path);
    return restored;
}

bool STVStovariTools::finishCutShortRestoreOfDatabaseWithPath(const std::string& path) {
    if (exists(path) || !exists(backedUpDatabasePathForDatabaseWithPath(path))) return false;
    // Only beside a file set aside from this database: a database that was deleted on purpose
    // (the device removed) has no such file and no ".backup" either.
    const std::string name = std::filesystem::path(path).filename().string();
    bool setAside = false;
    for (const auto& file : ownFilesInFolderMatching(std::filesystem::path(path).parent_path(),
                                                     name + suffixMaskForMalformedDatabase())) {
        setAside = setAside || !isSideFile(file);
    }
    if (!setAside) return false;
    log(3, "The restore of the database `" + path + "' was cut short; it is finished now.");
    return restoreBackedUpDatabaseWithOriginalPath(path);
}

bool STVStovariTools::copyDatabaseWithPath(const std::string& source,
                                           const std::string& destination) {
    return isTrustedDatabase(source) && copyDatabase(source, destination);
}

bool STVStovariTools::performBackupOfDatabaseWithPath(const std::string& path) {
    bool saved = saveDatabaseWithPath(path, backedUpDatabasePathForDatabaseWithPath(path));
    if (!saved) log(5, "Failed to back up database: " + path);
    return saved;
}

bool STVStovariTools::restoreBackedUpDatabaseWithOriginalPath(const std::string& path) {
    bool saved = saveDatabaseWithPath(backedUpDatabasePathForDatabaseWithPath(path), path);
    if (!saved) log(5, "Failed to restore database: " + path);
    return saved;
}

void STVStovariTools::removeBackupOfDatabaseWithPath(const std::string& path) {
    const std::string backup = backedUpDatabasePathForDatabaseWithPath(path);
    if (!removeFile(backup) && exists(backup)) {
        log(3, "Can not remove backup for database at path: " + path);
    }
}

void STVStovariTools::cleanTemporaryDatabaseBackupsInsideFolder(const std::string& folder) {
    for (const auto& file :
         ownFilesInFolderMatching(folder, maskForDatabaseWithSuffix("*-temporary-*"))) {
        if (!removeFile(file)) {
            log(5, "Can not remove temporary database file with path `" + file +
                       "' while cleaning temporary databases");
        }
    }
}

bool STVStovariTools::fileIsInsideStovariAtDBPath(
    const std::string& dbPath, const std::string& fsPath, const std::string& mountPoint,
    const std::vector<std::string>& fsPathsOfSelectedFolders,
    const std::vector<std::string>& fsPathsOfExcludedFolders) {
    const MountedVolume volume(mountPoint);
    const auto place = VolumePath::parseLoosely(dbPath);
    const std::string* selectedFolder = nullptr;
    for (const auto& folder : fsPathsOfSelectedFolders) {
        // A folder that does not lie on the volume holds none of its files.
        const auto selected = volume.fromLocal(folder);
        if (place && selected && place->isInside(*selected)) {
            selectedFolder = &folder;
            break;
        }
    }
    if (selectedFolder == nullptr) return false;
    if (STVFileTools::getContainerOfFileWithPath(fsPath, fsPathsOfExcludedFolders)) return false;
    return !STVFileTools::fileShouldBeIgnored(fsPath, *selectedFolder);
}

bool STVStovariTools::fileIsInsideStovariAtDBPath(
    const std::string& dbPath, const std::string& mountPoint,
    const std::vector<std::string>& fsPathsOfSelectedFolders,
    const std::vector<std::string>& fsPathsOfExcludedFolders) {
    const auto place = VolumePath::parseLoosely(dbPath);
    return place && fileIsInsideStovariAtDBPath(dbPath, MountedVolume(mountPoint).toLocal(*place),
                                                mountPoint, fsPathsOfSelectedFolders,
                                                fsPathsOfExcludedFolders);
}

bool STVStovariTools::fileIsInsideStovariAtFSPath(
    const std::string& fsPath, const std::string& mountPoint,
    const std::vector<std::string>& fsPathsOfSelectedFolders,
    const std::vector<std::string>& fsPathsOfExcludedFolders) {
    // A file that does not lie on the volume is none of its.
    const auto place = MountedVolume(mountPoint).fromLocal(fsPath);
    return place && fileIsInsideStovariAtDBPath(place->text(), fsPath, mountPoint,
                                                fsPathsOfSelectedFolders, fsPathsOfExcludedFolders);
}
