#include "agent/watch/STVDeviceConfigurator.h"

#include <functional>

#include "agent/database/NoPlace.h"
#include "agent/database/STVDatabaseTransaction.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVFileMovingInformation.h"
#include "agent/watch/STVDeviceConfiguratorDelegate.h"
#include "agent/watch/STVFileWatcher.h"
#include "agent/watch/STVItemOnDisk.h"
#include "agent/watch/Selection.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"
#include "common/VolumePath.h"

void STVDeviceConfigurator::updateFolderTree(const STVFolderTree::Node& folderTree) {
    performSelector([this, folderTree] { updateFolderTreeInRunLoop(folderTree); }, true);
}

STVFolderTree::Node STVDeviceConfigurator::getFolderTree() {
    return performForResult<STVFolderTree::Node>([this](SheduledArg& box) {
               box.setResult(databaseConnection_->fscrHandler()->folderTreeFromDB());
           })
        .value_or(nullptr);
}

void STVDeviceConfigurator::moveFolder(const STVFileMovingInformation& information) {
    performSelector(
        [this, &information] {
            const auto& moved = information.drivenFile();
            if (!moved) return;
            databaseConnection_->fscrHandler()->moveSelectedFolderFromDBPath(
                moved->filePath().value_or(""), information.destinationDBPath());
            databaseConnection_->fileHandler()->moveFile(information);
            if (delegate_) delegate_->folderTreeWasUpdated();
        },
        true);
}

void STVDeviceConfigurator::beginConfiguration() {
    const int32_t users = ++configurationUsers_;
    if (users > 1) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, workerDeviceId(),
            "More than 1 user retains configuration of the device: " + std::to_string(users), true);
    }
}

void STVDeviceConfigurator::endConfiguration() {
    if (--configurationUsers_ == 0 && configurationEnded_) configurationEnded_();
}

void STVDeviceConfigurator::updateFolderTreeInRunLoop(const STVFolderTree::Node& folderTree) {
    beginConfiguration();
    if (fileWatcher_) fileWatcher_->stop();
    auto& rules = *databaseConnection_->fscrHandler();
    std::vector<std::string> previouslyExcluded;
    for (const auto& node : rules.excludedNodes()) {
        if (node.root_folder()) previouslyExcluded.push_back(*node.root_folder());
    }
    {
        // The old rules go only together with the new ones stored, never on their own.
        STVDatabaseTransaction transaction(*databaseConnection_->databaseHandler());
        rules.clearFolderTree();
        if (folderTree) rules.storeFolderTreeAndReturnResult(folderTree);
        transaction.commit();
    }
    updateTables(folderTree);
    processDeselection();
    processExclusions(previouslyExcluded);
    filesToBackup_ = databaseConnection_->fileHandler()->fileCount();
    filesSizeToBackup_ = databaseConnection_->fileHandler()->fileSize();
    endConfiguration();
    if (fileWatcher_) fileWatcher_->start();
}

STVFolderTree::Node STVDeviceConfigurator::selectionNotAppliedYet() {
    auto& rules = *databaseConnection_->fscrHandler();
    auto& files = *databaseConnection_->fileHandler();
    // Without a mount point no selected folder is anywhere on the disk.
    const auto volume = deviceEntry_.volume();
    if (!volume) return nullptr;
    for (const auto& node : rules.notExcludedNodes()) {
        // A selected folder deleted from the disk has lost its row, not missed it; it is
        // followed again when it is made again.
        const auto folder =
            node.root_folder() ? VolumePath::parseLoosely(*node.root_folder()) : std::nullopt;
        if (folder && !files.fileWithPath(*folder) &&
            STVItemOnDisk::atPath(volume->toLocal(*folder)).isDirectory)
            return rules.folderTreeFromDB();
    }
    return nullptr;
}

void STVDeviceConfigurator::updateTables(const STVFolderTree::Node& folderTree) {
    if (const auto device = databaseConnection_->deviceHandler()->getDeviceEntry();
        device && device->deviceId()) {
        deviceID_ = *device->deviceId();
    }
    Files rows;
    // Without a mount point no folder of the tree lies on the volume.
    const auto volume = deviceEntry_.volume();
    if (!volume) no_place::noteDevice(deviceEntry_.deviceId());
    if (folderTree && volume) collectFolderRows(*volume, folderTree, kNilFileID, rows);
    databaseConnection_->fileHandler()->addFiles(rows);
}

STVDeviceConfigurator::File STVDeviceConfigurator::newFolderRow(const VolumePath& path,
                                                                const std::string& parentID) const {
    auto row = std::make_shared<STVDrivenFile>();
    const bool root = path.isRoot();
    const std::string name = path.name();
    row->setFile_id(root ? std::string(kNilFileID) : STVFileTools::getUUID());
    if (!root) row->setParent_id(parentID);
    row->setDevice_id(deviceID_);
    row->setIs_folder(true);
    row->setName_short(name);
    row->setName_long(name);
    row->setRetry_count(0);
    row->setSize(1);
    row->setModify_date(SQLiteDate{});
    return row;
}

void STVDeviceConfigurator::collectFolderRows(const MountedVolume& volume,
                                              const STVFolderTree::Node& node,
                                              const std::string& parentID, Files& rows) {
    if (node->excluded()) return;
    // A folder off the volume, or a node without one, has no row.
    const auto path = node->folderPath() ? volume.fromLocal(*node->folderPath()) : std::nullopt;
    auto& files = *databaseConnection_->fileHandler();
    File row;
    if (path && path->isRoot()) {
        // The volume's own folder is the root row, never a top-level folder of the same name.
        row = files.getRoot();
        if (!row) row = newFolderRow(*path, parentID);
    } else if (path) {
        row = files.fileWithParentID(parentID, path->name());
        if (!row) row = newFolderRow(*path, parentID);
    }
    if (row) rows.push_back(row);
    const std::string childParent = row ? row->file_id().value_or(kNilFileID) : kNilFileID;
    for (const auto& child : node->selectedFolders()) {
        if (child) collectFolderRows(volume, child, childParent, rows);
    }
}

void STVDeviceConfigurator::processDeselection() {
    const auto deleted = rowsLeftOutOfSelection();
    if (delegate_) delegate_->watchedDirectoriesWasDeleted(deleted);
}

STVDeviceConfigurator::Files STVDeviceConfigurator::rowsLeftOutOfSelection() {
    if (!databaseConnection_) return {};
    auto& rules = *databaseConnection_->fscrHandler();
    auto& files = *databaseConnection_->fileHandler();
    // The rules' paths may have been written by an older version.
    const auto placesOf = [&](bool excluded) {
        std::vector<VolumePath> places;
        for (const auto& path : rules.pathsOfNodesWithMountPointOrNil(std::nullopt, excluded)) {
            if (auto place = VolumePath::parseLoosely(path)) places.push_back(std::move(*place));
        }
        return places;
    };
    const auto selected = placesOf(false);
    const auto excluded = placesOf(true);
    // Without a mount point nothing on the disk can be looked at: nothing counts as deselected.
    const auto volume = deviceEntry_.volume();
    if (!volume) {
        no_place::noteDevice(deviceEntry_.deviceId());
        return {};
    }
    Files deleted;
    std::function<void(const File&)> test = [&](const File& row) {
        // Rows already marked deleted are on their way out; a row without a path has no place
        // to be judged at.
        if (!row || !row->name_long() || !row->filePath()) return;
        const auto place = VolumePath::parseLoosely(*row->filePath());
        if (!place) return;
        const std::string& dbPath = place->text();
        if (selection::contains(*place, STVItemOnDisk::atPath(volume->toLocal(*place)), selected,
                                excluded))
            return;
        // The volume's root row stays, also when nothing is selected any more: a deletion of
        // "/" would ask the service to drop the device's whole store. What it holds goes.
        if (dbPath == "/" || rules.notExcludedNodeExistsInsideFolderWithPath(dbPath)) {
            for (const auto& child : files.filesWithParent(*row)) test(child);
        } else {
            deleted.push_back(row);
        }
    };
    test(files.fileWithPath(VolumePath()));
    for (const auto& place : excluded) test(files.fileWithPath(place));
    return deleted;
}

void STVDeviceConfigurator::processExclusions(const std::vector<std::string>& previouslyExcluded) {
    auto& rules = *databaseConnection_->fscrHandler();
    auto& files = *databaseConnection_->fileHandler();
    for (const auto& path : previouslyExcluded) {
        const auto place = VolumePath::parseLoosely(path);
        if (!place || place->isRoot() || rules.nodeWithPath(path)) continue;
        if (auto parent = files.fileWithPath(place->parent()))
            files.resetScannedStatusForDrivenFile(*parent);
    }
}

void STVDeviceConfigurator::fileCreated(const File& file) {
    if (!file) return;
    ++filesToBackup_;
    filesSizeToBackup_ += static_cast<int64_t>(file->size());
}

void STVDeviceConfigurator::filesCreated(const Files& files) {
    for (const auto& file : files) fileCreated(file);
}

void STVDeviceConfigurator::fileDeleted(const File& file) {
    if (!file) return;
    --filesToBackup_;
    filesSizeToBackup_ -= static_cast<int64_t>(file->size());
}
