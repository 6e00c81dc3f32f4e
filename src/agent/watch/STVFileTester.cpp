#include "agent/watch/STVFileTester.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "agent/database/NoPlace.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/watch/ObservedItem.h"
#include "agent/watch/OtherFileSystems.h"
#include "agent/watch/STVItemOnDisk.h"
#include "agent/watch/Selection.h"
#include "agent/workers/BoundedRead.h"
#include "common/LoggedOnce.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"
#include "platform/FileFacts.h"
#include "platform/ReachedPath.h"
#include "platform/Thread.h"
#include "platform/XML.h"

struct STVFileTester::ListedItem {
    std::string path;
    STVItemOnDisk item;
};

struct STVFileTester::Listing {
    // Listed; gone, no folder or not to be listed by the agent; held by its file system past
    // the limit; cancelled.
    enum class State { kListed, kNotThere, kHeld, kCancelled };
    State state = State::kListed;
    // Its file system keeps each file's change time and inode number (see
    // platform::files::keepsChangeTimesAndInodes).
    bool lasting = false;
    std::map<std::string, ListedItem> items;
};

STVFileTester::STVFileTester(STVDeviceDatabaseConnection* databaseConnection,
                             STVDeviceEntry deviceEntry)
    : databaseConnection_(databaseConnection),
      deviceEntry_(std::move(deviceEntry)),
      volume_(deviceEntry_.volume()) {}

void STVFileTester::setDeviceEntry(STVDeviceEntry entry) {
    deviceEntry_ = std::move(entry);
    volume_ = deviceEntry_.volume();
    setExclusionsFSPaths(exclusionsFSPaths_);
}

void STVFileTester::setExclusionsFSPaths(std::vector<std::string> paths) {
    exclusionsFSPaths_ = std::move(paths);
    exclusions_ =
        volume_ ? selection::placesOn(*volume_, exclusionsFSPaths_) : std::vector<VolumePath>{};
}

bool STVFileTester::shouldContinueAnyOperation() {
    return !platform::Thread::current()->isCancelled();
}

std::optional<VolumePath> STVFileTester::placeOf(std::string_view fsPath) const {
    return volume_ ? volume_->fromLocal(fsPath) : std::nullopt;
}

std::optional<std::string> STVFileTester::createFSPathForDBPath(const std::string& dbPath) const {
    const auto place = VolumePath::parseLoosely(dbPath);
    if (!volume_ || !place) return std::nullopt;
    return volume_->toLocal(*place);
}

std::optional<std::string> STVFileTester::createDBPathForFSPath(const std::string& fsPath) const {
    const auto place = placeOf(fsPath);
    if (!place) return std::nullopt;
    return place->text();
}

bool STVFileTester::isOnVolume(const std::string& fsPath) const {
    return placeOf(fsPath).has_value();
}

bool STVFileTester::isAgentOwnFile(const std::string& fsPath) const {
    if (!databaseConnection_) return false;
    const std::filesystem::path database = databaseConnection_->dbFilePath();
    const std::filesystem::path path = fsPath;
    return !database.empty() && path.parent_path() == database.parent_path() &&
           path.filename().native().starts_with(database.filename().native());
}

bool STVFileTester::testIfFileIsInsideIncludedDirectoryWithFileFSPath(
    const std::string& fsPath) const {
    return !STVFileTools::getContainerOfFileWithPath(fsPath, exclusionsFSPaths_);
}

bool STVFileTester::testIfFileIsInsideIncludedDirectoryWithFileDBPath(
    const std::string& dbPath) const {
    const auto fsPath = createFSPathForDBPath(dbPath);
    return fsPath && testIfFileIsInsideIncludedDirectoryWithFileFSPath(*fsPath);
}

bool STVFileTester::isAnotherFileSystem(int folderFd, const std::string& fsPath,
                                        const struct dirent& entry,
                                        std::optional<std::uint64_t> fileSystem) {
    // Asked without looking into the item: a mount whose program never answers holds whoever
    // looks.
    if (entry.d_type != DT_DIR && entry.d_type != DT_UNKNOWN) return false;
    const auto itsOwn = platform::files::fileSystemAt(folderFd, entry.d_name);
    if (!fileSystem || !itsOwn || itsOwn == fileSystem) return false;
    other_file_systems::noteNotFollowed((std::filesystem::path(fsPath) / entry.d_name).native());
    return true;
}

namespace {

// What a folder's listing found on the disk: its visible items on the folder's own file system
// and what each is, before the selection's rules pick among them. Nothing of it refers to the
// caller's, so that a listing left behind by its caller can end on its own.
struct RawListing {
    bool there = true;  // a folder the agent may list
    bool cancelled = false;
    bool lasting = false;
    std::size_t otherKinds = 0;
    std::vector<std::pair<std::string, STVItemOnDisk>> items;
};

}  // namespace

STVFileTester::Listing STVFileTester::listFolder(const std::string& fsPath) {
    // One bounded call for the whole folder: its listing and the look at each item, each step
    // moving the bound on. Past the limit the folder is held (see heldFolders).
    const auto caller = platform::Thread::current();
    const auto raw =
        BoundedRead::of(fsPath, [fsPath, caller](const BoundedRead::Progress& progressed) {
            RawListing found;
            // Gone, or no folder any more, or one the agent may not list.
            if (!STVItemOnDisk::isReadable(fsPath) || !STVItemOnDisk::atPath(fsPath).isDirectory) {
                found.there = false;
                return found;
            }
            progressed();
            const int folderFd = platform::openFolder(fsPath, O_RDONLY);
            if (folderFd < 0) return found;
            DIR* folder = fdopendir(folderFd);
            if (!folder) {
                close(folderFd);
                return found;
            }
            // The volume's own file system only, its btrfs subvolumes included.
            const auto fileSystem = platform::files::fileSystemAt(dirfd(folder), "");
            found.lasting = platform::files::keepsChangeTimesAndInodes(dirfd(folder));
            while (const struct dirent* entry = readdir(folder)) {
                progressed();
                if (entry->d_name[0] == '.') continue;  // hidden, and "." and ".."
                if (isAnotherFileSystem(dirfd(folder), fsPath, *entry, fileSystem)) continue;
                auto item = STVItemOnDisk::inFolder(dirfd(folder), entry->d_name);
                if (item.isOtherKind)
                    ++found.otherKinds;
                else if (item.exists)
                    found.items.emplace_back(entry->d_name, item);
                if (caller->isCancelled()) {
                    found.cancelled = true;
                    break;
                }
            }
            closedir(folder);
            return found;
        });
    Listing listing;
    if (!raw) {
        heldFolders_.push_back(fsPath);
        listing.state = Listing::State::kHeld;
        return listing;
    }
    if (!raw->there) {
        listing.state = Listing::State::kNotThere;
        return listing;
    }
    if (raw->cancelled) {
        listing.state = Listing::State::kCancelled;
        return listing;
    }
    listing.lasting = raw->lasting;
    for (auto& [name, item] : raw->items) {
        const std::string path = (std::filesystem::path(fsPath) / name).native();
        const bool listed =
            (!item.isDirectory || testIfFileIsInsideIncludedDirectoryWithFileFSPath(path)) &&
            !(!item.isDirectory && STVFileTools::quickCheckIfFileShouldBeIgnoredByName(name)) &&
            !isAgentOwnFile(path);
        if (listed) listing.items.emplace(name, ListedItem{path, item});
    }
    // Only files have content to back up: a link is not its target, and a FIFO, a socket or a
    // device has no content to read. One line a folder, however many it holds.
    static LoggedOnce skipped("folders of items that are no regular files");
    if (raw->otherKinds > 0 && skipped.first(fsPath))
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelInfo, "",
            "Not backed up, as they are no regular files (links, FIFOs, sockets or devices): " +
                std::to_string(raw->otherKinds) +
                (raw->otherKinds == 1 ? " item in " : " items in ") + XML::printableText(fsPath),
            false);
    return listing;
}

std::vector<std::string> STVFileTester::takeHeldFolders() {
    return std::exchange(heldFolders_, {});
}

std::optional<std::map<std::string, std::string>>
STVFileTester::getFSPathsOfItemsByBasenameInDirectoryAtFSPath(const std::string& fsPath) {
    auto listing = listFolder(fsPath);
    if (listing.state == Listing::State::kCancelled || listing.state == Listing::State::kHeld)
        return std::nullopt;
    std::map<std::string, std::string> paths;
    for (auto& [name, listed] : listing.items) paths.emplace(name, listed.path);
    return paths;
}

bool STVFileTester::testDrivenFolderAppendingArraysOfFiles(const STVDrivenFile& folder,
                                                           Files& addedFiles, Files& changedFiles,
                                                           Files& deletedFiles,
                                                           Files* unrecordedFiles) {
    return compareFolder(folder, addedFiles, changedFiles, deletedFiles, nullptr, unrecordedFiles);
}

bool STVFileTester::compareFolder(const STVDrivenFile& folder, Files& addedFiles,
                                  Files& changedFiles, Files& deletedFiles, Files* replacedFolders,
                                  Files* unrecordedFiles) {
    // A row without a path (a deleted one) names no folder on the disk, the volume's root least
    // of all: compared with the root's listing, its rows would read as deleted.
    if (!folder.filePath()) return true;
    const auto folderPath = VolumePath::parseLoosely(*folder.filePath());
    if (!folderPath) return true;
    // Without a mount point the folder is nowhere: the machine's own root is no stand-in, its
    // listing would add its folders and read every row as deleted.
    if (!volume_) {
        no_place::noteDevice(deviceEntry_.deviceId());
        return true;
    }
    const std::string folderFSPath = volume_->toLocal(*folderPath);
    // Another file system mounted on it (or on a folder on its way) hides its own files, which
    // are still on the volume: its rows stay as they are until the mount goes. The folders on
    // the way are walked only where the folder's mount is not the volume root's.
    const platform::ReachedPath reached(folderFSPath);
    const auto itsMount = platform::files::fileSystemAt(reached.folder(), reached.name());
    if (itsMount &&
        itsMount != platform::files::fileSystemAt(AT_FDCWD, volume_->mountPoint().c_str()) &&
        other_file_systems::holding(*volume_, folderFSPath))
        return true;
    // Gone, or no folder any more: its rows go with its own, which its parent's test finds.
    // Held by its file system: its rows stay as they are, and the caller tries it again later.
    auto folderListing = listFolder(folderFSPath);
    if (folderListing.state == Listing::State::kNotThere ||
        folderListing.state == Listing::State::kHeld)
        return true;
    if (folderListing.state == Listing::State::kCancelled) return false;
    auto* listing = &folderListing.items;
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
        const auto childPath = folderPath->child(name);
        child->setFilePath(childPath ? childPath->text() : folderPath->text());
        const auto listed = listing->find(name);
        // The listing looked at each item already; a second look would double the calls.
        const auto item = listed == listing->end() ? STVItemOnDisk{} : listed->second.item;
        if (item.exists && item.isDirectory == child->is_folder()) {
            bool changed = child->updateFileWithAttributes(item.modifyDate, item.size);
            // Where the file system keeps them, what no program can set back tells of an edit
            // that kept the size and date, and of a file exchanged with (or replaced by) one of
            // the same size and date. A row that did not know them is not taken for changed.
            if (folderListing.lasting && !child->is_folder()) {
                const bool known = child->change_date() && child->inode();
                if (child->updateFileWithLastingAttributes(item.changeDate, item.inode))
                    changed = true;
                else if (!known && !changed && unrecordedFiles)
                    unrecordedFiles->push_back(child);
            }
            // In a folder whose items were replaced, a file of the same size and date is still
            // another file.
            if (changed || (replacedFolders && !child->is_folder())) changedFiles.push_back(child);
            if (replacedFolders && child->is_folder()) replacedFolders->push_back(child);
            listing->erase(listed);
        } else {
            // Gone, or replaced by an item of the other kind, which stays listed to be added.
            deletedFiles.push_back(child);
        }
        if (!shouldContinueAnyOperation()) return false;
    }
    if (!shouldContinueAnyOperation()) return false;
    if (listing->empty()) return true;
    // Only what can be read is added. Each new item is asked about within its folder, which
    // spares the walk down its whole path; the new items of a folder are asked about in one
    // bounded call, as its listing was. Held past the limit, none is added now: the folder is
    // held, and tried again later.
    std::vector<std::string> names;
    for (const auto& entry : *listing) names.push_back(entry.first);
    const auto caller = platform::Thread::current();
    const auto readable = BoundedRead::of(
        folderFSPath,
        [folderFSPath, names = std::move(names), caller](const BoundedRead::Progress& progressed) {
            std::vector<bool> answers;
            const int folderFd = open(folderFSPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            for (const auto& name : names) {
                progressed();
                answers.push_back(folderFd >= 0
                                      ? faccessat(folderFd, name.c_str(), R_OK, AT_EACCESS) == 0
                                      : STVItemOnDisk::isReadable(
                                            (std::filesystem::path(folderFSPath) / name).native()));
                if (caller->isCancelled()) break;
            }
            if (folderFd >= 0) close(folderFd);
            return answers;
        });
    if (!readable) {
        heldFolders_.push_back(folderFSPath);
        return true;
    }
    std::size_t index = 0;
    for (const auto& [name, newItem] : *listing) {
        if (index >= readable->size()) return false;  // cancelled
        const auto& item = newItem.item;
        const bool canRead = (*readable)[index++];
        // A listed name is a name: the disk holds no other kind.
        const auto path = folderPath->child(name);
        if (item.exists && canRead && path) {
            addedFiles.push_back(properlyCreateDrivenFileWithFSPath(
                ObservedItem{*path, newItem.path, item, canRead}, folder));
        }
        if (!shouldContinueAnyOperation()) return false;
    }
    return true;
}

bool STVFileTester::testFolderAtFSPathAppendingArraysOfFiles(const std::string& fsPath,
                                                             Files& addedFiles, Files& changedFiles,
                                                             Files& deletedFiles) {
    const auto dbPath = placeOf(fsPath);
    if (!dbPath) return false;
    auto folder = dbPath ? databaseConnection_->fileHandler()->folderWithPath(*dbPath) : nullptr;
    if (!folder || !folder->is_folder()) return false;
    return testDrivenFolderAppendingArraysOfFiles(*folder, addedFiles, changedFiles, deletedFiles);
}

bool STVFileTester::testReplacedFolderAtFSPathAppendingArraysOfFiles(const std::string& fsPath,
                                                                     Files& addedFiles,
                                                                     Files& changedFiles,
                                                                     Files& deletedFiles,
                                                                     Files& folders) {
    const auto dbPath = placeOf(fsPath);
    auto folder = dbPath ? databaseConnection_->fileHandler()->folderWithPath(*dbPath) : nullptr;
    if (!folder || !folder->is_folder()) return false;
    return compareFolder(*folder, addedFiles, changedFiles, deletedFiles, &folders, nullptr);
}

STVFileTester::File STVFileTester::properlyCreateDrivenFileWithFSPath(
    const ObservedItem& item, const STVDrivenFile& parent) const {
    auto file = std::make_shared<STVDrivenFile>();
    file->setFilePath(item.path.text());
    file->setParent_id(parent.file_id());
    file->setFile_id(STVFileTools::getUUID());
    file->setIs_folder(item.onDisk.isDirectory);
    file->setName_long(item.path.name());
    file->setName_short(file->name_long());
    file->setModify_date(item.onDisk.modifyDate);
    file->setSize(item.onDisk.size);
    if (!item.onDisk.isDirectory) {
        file->setChange_date(item.onDisk.changeDate);
        file->setInode(item.onDisk.inode);
    }
    file->setDevice_id(deviceEntry_.deviceId());
    file->setRetry_count(0);
    return file;
}

STVFileTester::File STVFileTester::drivenFileThatWasDeletedAtFSPath(const std::string& fsPath) {
    const auto dbPath = placeOf(fsPath);
    auto row = dbPath ? databaseConnection_->fileHandler()->fileWithPath(*dbPath) : nullptr;
    if (!row) return nullptr;
    const auto item = STVItemOnDisk::atPath(fsPath);
    if (item.exists && item.isDirectory == row->is_folder()) return nullptr;
    return row;
}

STVFileTester::File STVFileTester::drivenFileThatWasMovedFromFSPath(const std::string& fromFSPath,
                                                                    const std::string& toFSPath) {
    const auto dbPath = placeOf(fromFSPath);
    auto row = dbPath ? databaseConnection_->fileHandler()->fileWithPath(*dbPath) : nullptr;
    if (!row) return nullptr;
    const auto item = STVItemOnDisk::atPath(toFSPath);
    if (!item.exists || item.isDirectory != row->is_folder()) return nullptr;
    return row;
}
