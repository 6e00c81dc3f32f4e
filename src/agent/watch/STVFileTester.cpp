#include "agent/watch/STVFileTester.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/watch/STVItemOnDisk.h"
#include "common/LoggedOnce.h"
#include "common/MountPoints.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"
#include "platform/ReachedPath.h"
#include "platform/Thread.h"
#include "platform/XML.h"

struct STVFileTester::ListedItem {
    std::string path;
    STVItemOnDisk item;
};

STVFileTester::STVFileTester(STVDeviceDatabaseConnection* databaseConnection,
                             STVDeviceEntry deviceEntry)
    : databaseConnection_(databaseConnection),
      deviceEntry_(std::move(deviceEntry)),
      volume_(deviceEntry_.volume()) {}

bool STVFileTester::shouldContinueAnyOperation() {
    return !platform::Thread::current()->isCancelled();
}

std::string STVFileTester::createFSPathForDBPath(const std::string& dbPath) const {
    return volume_.toLocal(VolumePath::parseLoosely(dbPath).value_or(VolumePath()));
}

std::string STVFileTester::createDBPathForFSPath(const std::string& fsPath) const {
    return volume_.fromLocal(fsPath).value_or(VolumePath()).text();
}

bool STVFileTester::isOnVolume(const std::string& fsPath) const {
    return volume_.fromLocal(fsPath).has_value();
}

bool STVFileTester::isAgentOwnFile(const std::string& fsPath) const {
    if (!databaseConnection_) return false;
    const std::string& database = databaseConnection_->dbFilePath();
    return !database.empty() && watch_paths::parentOf(fsPath) == watch_paths::parentOf(database) &&
           watch_paths::lastComponentOf(fsPath).rfind(watch_paths::lastComponentOf(database), 0) ==
               0;
}

bool STVFileTester::testIfFileIsInsideIncludedDirectoryWithFileFSPath(
    const std::string& fsPath) const {
    return !STVFileTools::getContainerOfFileWithPath(fsPath, exclusionsFSPaths_);
}

bool STVFileTester::testIfFileIsInsideIncludedDirectoryWithFileDBPath(
    const std::string& dbPath) const {
    return testIfFileIsInsideIncludedDirectoryWithFileFSPath(createFSPathForDBPath(dbPath));
}

std::optional<std::map<std::string, STVFileTester::ListedItem>> STVFileTester::listFolder(
    const std::string& fsPath) {
    std::map<std::string, ListedItem> listing;
    const int folderFd = platform::openFolder(fsPath, O_RDONLY);
    if (folderFd < 0) return listing;
    DIR* folder = fdopendir(folderFd);
    if (!folder) {
        close(folderFd);
        return listing;
    }
    bool cancelled = false;
    while (const struct dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;  // hidden, and "." and ".."
        auto item = STVItemOnDisk::inFolder(dirfd(folder), entry->d_name);
        if (item.isOtherKind) {
            // Only files have content to back up: a link is not its target, and a FIFO, a
            // socket or a device has no content to read.
            static LoggedOnce skipped;
            const std::string path = watch_paths::childOf(fsPath, entry->d_name);
            if (skipped.first(path))
                STVLogger::defaultLogger().logWithLevel(
                    STVLogLevelInfo, "",
                    "Not backed up, as it is no regular file: " + XML::printableText(path), false);
        } else if (item.exists) {
            const std::string path = watch_paths::childOf(fsPath, entry->d_name);
            const bool listed =
                (!item.isDirectory || testIfFileIsInsideIncludedDirectoryWithFileFSPath(path)) &&
                !(!item.isDirectory &&
                  STVFileTools::quickCheckIfFileShouldBeIgnoredByName(entry->d_name)) &&
                !isAgentOwnFile(path);
            if (listed) listing.emplace(entry->d_name, ListedItem{path, item});
        }
        if (!shouldContinueAnyOperation()) {
            cancelled = true;
            break;
        }
    }
    closedir(folder);
    if (cancelled) return std::nullopt;
    return listing;
}

std::optional<std::map<std::string, std::string>>
STVFileTester::getFSPathsOfItemsByBasenameInDirectoryAtFSPath(const std::string& fsPath) {
    auto listing = listFolder(fsPath);
    if (!listing) return std::nullopt;
    std::map<std::string, std::string> paths;
    for (auto& [name, listed] : *listing) paths.emplace(name, listed.path);
    return paths;
}

bool STVFileTester::testDrivenFolderAppendingArraysOfFiles(const STVDrivenFile& folder,
                                                           Files& addedFiles, Files& changedFiles,
                                                           Files& deletedFiles) {
    const std::string folderDBPath = folder.filePath().value_or("/");
    const std::string folderFSPath = createFSPathForDBPath(folderDBPath);
    // Gone, or no folder any more: its rows go with its own, which its parent's test finds.
    if (!STVItemOnDisk::isReadable(folderFSPath) ||
        !STVItemOnDisk::atPath(folderFSPath).isDirectory)
        return true;
    auto listing = listFolder(folderFSPath);
    if (!listing) return false;
    if (!shouldContinueAnyOperation()) return false;
    auto children = databaseConnection_->fileHandler()->notDeletedFilesWithParentID(
        folder.file_id().value_or(""));
    if (!shouldContinueAnyOperation()) return false;
    for (auto& child : children) {
        if (!child->name_long()) {
            STVLogger::defaultLogger().logWithLevel(
                STVLogLevelError, "", "Internal error: drivenFile.name_long == nil", true);
            continue;
        }
        const std::string& name = *child->name_long();
        child->setFilePath(MountPoints::standardizedPath(folderDBPath + "/" + name));
        const auto listed = listing->find(name);
        // The listing looked at each item already; a second look would double the calls.
        const auto item = listed == listing->end() ? STVItemOnDisk{} : listed->second.item;
        if (item.exists && item.isDirectory == child->is_folder()) {
            if (child->updateFileWithAttributes(item.modifyDate, item.size))
                changedFiles.push_back(child);
            listing->erase(listed);
        } else {
            // Gone, or replaced by an item of the other kind, which stays listed to be added.
            deletedFiles.push_back(child);
        }
        if (!shouldContinueAnyOperation()) return false;
    }
    if (!shouldContinueAnyOperation()) return false;
    // Only what can be read is added. Each new item is asked about within its folder, which
    // spares the walk down its whole path.
    const int folderFd =
        listing->empty() ? -1 : open(folderFSPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool complete = true;
    for (const auto& [name, listed] : *listing) {
        const auto& item = listed.item;
        const bool readable = folderFd >= 0
                                  ? faccessat(folderFd, name.c_str(), R_OK, AT_EACCESS) == 0
                                  : STVItemOnDisk::isReadable(listed.path);
        if (item.exists && readable) {
            addedFiles.push_back(properlyCreateDrivenFileWithFSPath(listed.path, item.isDirectory,
                                                                    item, name, folder));
        }
        if (!shouldContinueAnyOperation()) {
            complete = false;
            break;
        }
    }
    if (folderFd >= 0) close(folderFd);
    return complete;
}

bool STVFileTester::testFolderAtFSPathAppendingArraysOfFiles(const std::string& fsPath,
                                                             Files& addedFiles, Files& changedFiles,
                                                             Files& deletedFiles) {
    if (!isOnVolume(fsPath)) return false;
    const auto dbPath = volume_.fromLocal(fsPath);
    auto folder = dbPath ? databaseConnection_->fileHandler()->folderWithPath(*dbPath) : nullptr;
    if (!folder || !folder->is_folder()) return false;
    return testDrivenFolderAppendingArraysOfFiles(*folder, addedFiles, changedFiles, deletedFiles);
}

STVFileTester::File STVFileTester::properlyCreateDrivenFileWithFSPath(
    const std::string& fsPath, bool isDirectory, const STVItemOnDisk& attributes,
    const std::string& basename, const STVDrivenFile& parent) const {
    (void)basename;
    auto file = std::make_shared<STVDrivenFile>();
    const std::string dbPath = createDBPathForFSPath(fsPath);
    file->setFilePath(dbPath);
    file->setParent_id(parent.file_id());
    file->setFile_id(STVFileTools::getUUID());
    file->setIs_folder(isDirectory);
    file->setName_long(watch_paths::lastComponentOf(dbPath));
    file->setName_short(STVFileTools::shortFileNameForAbsolutePath(*file->name_long()));
    file->setModify_date(attributes.modifyDate);
    file->setSize(attributes.size);
    file->setDevice_id(deviceEntry_.deviceId());
    file->setRetry_count(0);
    return file;
}

STVFileTester::File STVFileTester::drivenFileThatWasDeletedAtFSPath(const std::string& fsPath) {
    const auto dbPath = volume_.fromLocal(fsPath);
    auto row = dbPath ? databaseConnection_->fileHandler()->fileWithPath(*dbPath) : nullptr;
    if (!row) return nullptr;
    const auto item = STVItemOnDisk::atPath(fsPath);
    if (item.exists && item.isDirectory == row->is_folder()) return nullptr;
    return row;
}

STVFileTester::File STVFileTester::drivenFileThatWasMovedFromFSPath(const std::string& fromFSPath,
                                                                    const std::string& toFSPath) {
    const auto dbPath = volume_.fromLocal(fromFSPath);
    auto row = dbPath ? databaseConnection_->fileHandler()->fileWithPath(*dbPath) : nullptr;
    if (!row) return nullptr;
    const auto item = STVItemOnDisk::atPath(toFSPath);
    if (!item.exists || item.isDirectory != row->is_folder()) return nullptr;
    return row;
}
