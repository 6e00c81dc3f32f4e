#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/database/STVDeviceEntry.h"
#include "agent/watch/IFileCreatorDelegate.h"
#include "agent/workers/STVActiveThreadClass.h"
#include "connector/STVFolderTree.h"

class STVDeviceConfiguratorDelegate;
class STVDeviceDatabaseConnection;
class STVDrivenFile;
class STVFileEventGenerator;
class STVFileMovingInformation;
class STVFileWatcher;

// Applies a new folder selection to a device's database: replaces the folder rules, stores a
// row for every folder of the selection (the volume's root row with the nil id, empty names,
// size 1 and the epoch as its date), hands the rows that left the backup set to the file
// watcher, and has the parents of folders no longer excluded scanned again. Also reads the
// selection back, carries out the move of a selected folder, and counts the holders of the
// configuration (above zero while a configuration or the watcher's clean-up after it runs).
//
// Threads: bound to the device's file-watcher thread in the mode "ActiveModeConfigurator";
// updateFolderTree, getFolderTree and moveFolder run there while their caller waits (at once
// when called there) and do nothing while the configurator has no thread. isConfiguring may
// be read from any thread. The connection, the delegate and the watcher must outlive it.
class STVDeviceConfigurator : public STVActiveThreadClass, public IFileCreatorDelegate {
  public:
    using File = std::shared_ptr<STVDrivenFile>;
    using Files = std::vector<File>;

    STVDeviceConfigurator() = default;

    void updateFolderTree(const STVFolderTree::Node& folderTree);
    STVFolderTree::Node getFolderTree();
    void moveFolder(const STVFileMovingInformation& information);
    void beginConfiguration();
    void endConfiguration();
    bool isConfiguring() const { return configurationUsers_ > 0; }
    // Called on the thread of the last endConfiguration() once no holder is left. Wiring: set
    // before the configurator runs.
    void setConfigurationEnded(std::function<void()> ended) {
        configurationEnded_ = std::move(ended);
    }

    // On the configurator's thread: the configuration itself.
    void updateFolderTreeInRunLoop(const STVFolderTree::Node& folderTree);
    // The stored selection when a selected folder on the disk has no row: the agent ended
    // between storing a selection and applying it to the file table, which then must be applied
    // again. Nothing when the two agree. Read on the calling thread, before the configurator
    // has one.
    STVFolderTree::Node selectionNotAppliedYet();
    // The rows (with their paths) that the stored rules leave out of the selection and that are
    // not let go of yet: what a withdrawal is to delete. On the configurator's thread.
    Files rowsLeftOutOfSelection();

    // IFileCreatorDelegate.
    void fileCreated(const File& file) override;
    void filesCreated(const Files& files) override;
    void fileDeleted(const File& file) override;

    STVDeviceDatabaseConnection* databaseConnection() const { return databaseConnection_; }
    void setDatabaseConnection(STVDeviceDatabaseConnection* connection) {
        databaseConnection_ = connection;
    }
    STVFileEventGenerator* eventGenerator() const { return eventGenerator_; }
    void setEventGenerator(STVFileEventGenerator* generator) { eventGenerator_ = generator; }
    STVFileWatcher* fileWatcher() const { return fileWatcher_; }
    void setFileWatcher(STVFileWatcher* watcher) { fileWatcher_ = watcher; }
    STVDeviceConfiguratorDelegate* delegate() const { return delegate_; }
    void setDelegate(STVDeviceConfiguratorDelegate* delegate) { delegate_ = delegate; }
    const STVDeviceEntry& deviceEntry() const { return deviceEntry_; }
    void setDeviceEntry(STVDeviceEntry entry) { deviceEntry_ = std::move(entry); }
    const std::string& deviceID() const { return deviceID_; }
    void setDeviceID(std::string deviceID) { deviceID_ = std::move(deviceID); }
    int64_t filesToBackup() const { return filesToBackup_; }
    int64_t filesSizeToBackup() const { return filesSizeToBackup_; }

  private:
    void updateTables(const STVFolderTree::Node& folderTree);
    void collectFolderRows(const MountedVolume& volume, const STVFolderTree::Node& node,
                           const std::string& parentID, Files& rows);
    File newFolderRow(const VolumePath& path, const std::string& parentID) const;
    void processDeselection();
    void processExclusions(const std::vector<std::string>& previouslyExcluded);

    STVDeviceDatabaseConnection* databaseConnection_ = nullptr;
    STVFileEventGenerator* eventGenerator_ = nullptr;
    STVFileWatcher* fileWatcher_ = nullptr;
    STVDeviceConfiguratorDelegate* delegate_ = nullptr;
    std::atomic<int32_t> configurationUsers_{0};
    std::function<void()> configurationEnded_;
    int64_t filesToBackup_ = 0;
    int64_t filesSizeToBackup_ = 0;
    std::string deviceID_ = "00-00-00-00";
    STVDeviceEntry deviceEntry_;
};
