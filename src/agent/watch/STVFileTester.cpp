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
    // Whether the agent may read it, asked only of an item its folder's rows do not know.
    bool readable = false;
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
    // Present but neither a folder nor a regular file.
    std::size_t otherKinds = 0;
};

namespace {

// Whether `fsPath` is the database at `database` or one of its companions.
bool isOwnFileOf(const std::string& database, const std::string& fsPath) {
    const std::filesystem::path databasePath = database;
    const std::filesystem::path path = fsPath;
    return !database.empty() && path.parent_path() == databasePath.parent_path() &&
           path.filename().native().starts_with(databasePath.filename().native());
}

// The path of the item `name` (a name a folder lists) in the folder at `folder`: what
// std::filesystem's `/` makes of them, without taking the folder's path apart for each item.
std::string itemPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + '/' + name;
}

// What the selection lists of one folder: no item of an excluded folder, no file ignored by its
// name, none of the agent's own files. A copy, so that a listing left behind by its caller can
// end on its own.
struct SelectionRules {
    SelectionRules(const std::string& folder, std::vector<std::string> excluded,
                   const std::string& database)
        : exclusions(std::move(excluded)) {
        // The folder is the database's or not, for all its items at once.
        const auto databaseName = std::filesystem::path(database).filename().native();
        if (isOwnFileOf(database, itemPath(folder, databaseName))) ownNames = databaseName;
    }

    bool lists(const std::string& name, const std::string& path, bool isDirectory) const {
        if (isDirectory ? STVFileTools::getContainerOfFileWithPath(path, exclusions).has_value()
                        : STVFileTools::quickCheckIfFileShouldBeIgnoredByName(name))
            return false;
        return !(ownNames && name.starts_with(*ownNames));
    }

    std::vector<std::string> exclusions;
    // What the names of the agent's own files begin with, in the database's folder.
    std::optional<std::string> ownNames;
};

}  // namespace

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
    return databaseConnection_ && isOwnFileOf(databaseConnection_->dbFilePath(), fsPath);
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
                                        std::optional<std::uint64_t> fileSystem,
                                        std::optional<STVItemOnDisk>* looked) {
    // Asked without looking into the item: a mount whose program never answers holds whoever
    // looks.
    if (entry.d_type != DT_DIR && entry.d_type != DT_UNKNOWN) return false;
    struct statx facts {};
    const auto itsOwn =
        platform::files::fileSystemAt(folderFd, entry.d_name, looked ? &facts : nullptr);
    if (looked && itsOwn && itsOwn == fileSystem) *looked = STVItemOnDisk::ofFacts(facts);
    if (!fileSystem || !itsOwn || itsOwn == fileSystem) return false;
    other_file_systems::noteNotFollowed((std::filesystem::path(fsPath) / entry.d_name).native());
    return true;
}

STVFileTester::Listing STVFileTester::listFolder(const std::string& fsPath,
                                                 std::optional<KnownItems> known) {
    // One bounded call for the whole folder: its listing, the look at each item and, for the
    // items its rows do not know, whether the agent may read them, each step moving the bound
    // on. Past the limit the folder is held (see heldFolders).
    const auto caller = platform::Thread::current();
    SelectionRules rules(fsPath, exclusionsFSPaths_,
                         databaseConnection_ ? databaseConnection_->dbFilePath() : "");
    auto found = BoundedRead::of(
        fsPath, [fsPath, caller, rules = std::move(rules),
                 known = std::move(known)](const BoundedRead::Progress& progressed) {
            Listing listing;
            // Gone, or no folder any more, or one the agent may not list.
            if (!STVItemOnDisk::isReadable(fsPath) || !STVItemOnDisk::atPath(fsPath).isDirectory) {
                listing.state = Listing::State::kNotThere;
                return listing;
            }
            progressed();
            const int folderFd = platform::openFolder(fsPath, O_RDONLY);
            if (folderFd < 0) return listing;
            DIR* folder = fdopendir(folderFd);
            if (!folder) {
                close(folderFd);
                return listing;
            }
            // The volume's own file system only, its btrfs subvolumes included.
            const auto fileSystem = platform::files::fileSystemAt(dirfd(folder), "");
            listing.lasting = platform::files::keepsChangeTimesAndInodes(dirfd(folder));
            while (const struct dirent* entry = readdir(folder)) {
                progressed();
                if (entry->d_name[0] == '.') continue;  // hidden, and "." and ".."
                // On a file system that keeps its items' facts on its own disk, the look that
                // tells a folder's file system tells its facts too: no second look at it.
                std::optional<STVItemOnDisk> looked;
                if (isAnotherFileSystem(dirfd(folder), fsPath, *entry, fileSystem,
                                        listing.lasting ? &looked : nullptr))
                    continue;
                const std::string name = entry->d_name;
                const auto item =
                    looked ? *looked : STVItemOnDisk::inFolder(dirfd(folder), entry->d_name);
                if (item.isOtherKind) {
                    ++listing.otherKinds;
                } else if (item.exists) {
                    auto path = itemPath(fsPath, name);
                    if (rules.lists(name, path, item.isDirectory)) {
                        // Asked within the folder just listed, which spares the walk down its path.
                        const bool readable =
                            known && !known->contains({name, item.isDirectory}) &&
                            faccessat(dirfd(folder), entry->d_name, R_OK, AT_EACCESS) == 0;
                        listing.items.emplace(name, ListedItem{std::move(path), item, readable});
                    }
                }
                if (caller->isCancelled()) {
                    listing.state = Listing::State::kCancelled;
                    break;
                }
            }
            closedir(folder);
            return listing;
        });
    if (!found) {
        heldFolders_.push_back(fsPath);
        Listing held;
        held.state = Listing::State::kHeld;
        return held;
    }
    if (found->state != Listing::State::kListed) return std::move(*found);
    // Only files have content to back up: a link is not its target, and a FIFO, a socket or a
    // device has no content to read. One line a folder, however many it holds.
    static LoggedOnce skipped("folders of items that are no regular files");
    if (found->otherKinds > 0 && skipped.first(fsPath))
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelInfo, "",
            "Not backed up, as they are no regular files (links, FIFOs, sockets or devices): " +
                std::to_string(found->otherKinds) +
                (found->otherKinds == 1 ? " item in " : " items in ") + XML::printableText(fsPath),
            false);
    return std::move(*found);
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
                                                           Files* unrecordedFiles,
                                                           std::optional<Files> rows) {
    return compareFolder(folder, addedFiles, changedFiles, deletedFiles, nullptr, unrecordedFiles,
                         std::move(rows));
}

STVFileTester::Files STVFileTester::rowsOfFolder(const STVDrivenFile& folder) {
    return databaseConnection_->fileHandler()->notDeletedFilesWithParentID(
        folder.file_id().value_or(""));
}

bool STVFileTester::compareFolder(const STVDrivenFile& folder, Files& addedFiles,
                                  Files& changedFiles, Files& deletedFiles, Files* replacedFolders,
                                  Files* unrecordedFiles, std::optional<Files> rows) {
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
    if (!shouldContinueAnyOperation()) return false;
    auto children = rows ? std::move(*rows) : rowsOfFolder(folder);
    if (!shouldContinueAnyOperation()) return false;
    // Only what the agent can read is added: the listing asks it of the items the rows do not
    // know (new ones, and those now of the other kind), in the same bounded call.
    KnownItems rowsItems;
    for (const auto& child : children)
        if (child->name_long()) rowsItems.emplace(*child->name_long(), child->is_folder());
    // Gone, or no folder any more: its rows go with its own, which its parent's test finds.
    // Held by its file system: its rows stay as they are, and the caller tries it again later.
    auto folderListing = listFolder(folderFSPath, std::move(rowsItems));
    if (folderListing.state == Listing::State::kNotThere ||
        folderListing.state == Listing::State::kHeld)
        return true;
    if (folderListing.state == Listing::State::kCancelled) return false;
    auto* listing = &folderListing.items;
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
    for (const auto& [name, newItem] : *listing) {
        const auto& item = newItem.item;
        // A listed name is a name: the disk holds no other kind.
        const auto path = folderPath->child(name);
        if (item.exists && newItem.readable && path) {
            addedFiles.push_back(properlyCreateDrivenFileWithFSPath(
                ObservedItem{*path, newItem.path, item, newItem.readable}, folder));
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
