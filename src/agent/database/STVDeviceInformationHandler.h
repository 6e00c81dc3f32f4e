#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/client/STVClient.h"
#include "agent/database/IEventJournalAccessor.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVDeviceInformationHandlerDelegate.h"
#include "connector/STVDevice.h"
#include "connector/STVFolderTree.h"

// The agent's handle on the database of one volume and account: it finds the file, opens it,
// keeps the device row in step with the device and passes on what the connection reports about
// a broken file. One is used by one thread at a time.
class STVDeviceInformationHandler : public STVDeviceDatabaseConnectionDelegate {
  public:
    // Nothing without a mount point or an account id, or for an account id that is no file
    // name. The start-up volume always keeps its database in the hidden folder; in a shared
    // folder, a database the user does not keep under the shared name is in his room there
    // (UserDatabaseRoom, made when missing).
    static std::optional<std::string> dbFilePathForMountPoint(
        const std::optional<std::string>& mountPoint, const std::optional<std::string>& accountId,
        bool specificMacFileSystem);
    // Deletes the device's database with its journal and back-up copy, then tells the other
    // programs that a device was removed. Nothing at all when no path can be formed.
    static void cleanUpForDevice(const STVDevice& device, const STVClient& client);
    // How the other programs are told that a device was removed; the app hands it in at
    // start-up (the backup-event feed). Until then nobody is told.
    static void setDeviceRemovedPoster(std::function<void()> poster);

    // Identifies a mounted volume by the device row of its database, which it never creates;
    // the stored mount point is brought up to date. Nothing when there is no such row. The
    // whole file is checked only when the row cannot be read: the device's backup checks it as
    // it opens the file, off the main thread.
    static std::unique_ptr<STVDeviceInformationHandler> create(const std::string& mountPoint,
                                                               std::shared_ptr<STVClient> client,
                                                               bool specificMacFileSystem);
    // Opens the database of a known device. With creation allowed the file is made when missing
    // and the device stored in it, together with `selection` when there is one (see
    // storeCurrentDevice); otherwise the file must exist and belong to this device.
    // `check` as for the connection: the handlers of one device opened together check the file
    // once.
    static std::unique_ptr<STVDeviceInformationHandler> create(
        std::shared_ptr<const STVDevice> device, std::shared_ptr<STVClient> client,
        bool createIfNotExistRecreateIfExist,
        STVDeviceDatabaseConnection::FileCheck check =
            STVDeviceDatabaseConnection::FileCheck::kFull,
        const STVFolderTree::Node& selection = nullptr);

    STVDeviceInformationHandler(std::shared_ptr<STVClient> client, std::string mountPoint);
    ~STVDeviceInformationHandler() override;
    STVDeviceInformationHandler(const STVDeviceInformationHandler&) = delete;
    STVDeviceInformationHandler& operator=(const STVDeviceInformationHandler&) = delete;

    void openDatabaseCreateIfNotExistRecreateIfExist(
        bool create, bool specificMacFileSystem,
        STVDeviceDatabaseConnection::FileCheck check =
            STVDeviceDatabaseConnection::FileCheck::kFull);
    // Rebuilds the device from the stored row and makes the row's mount point the current one.
    void restoreDevice();
    // Rewrites the row when its mount point differs other than in letter case.
    void changeMountPointAndSaveIfExists();
    // Stores the device's row and, when given, the folder selection in one transaction: a
    // volume that counts as backed up (it has the row) then never lacks the selection it was
    // enabled with, wherever the agent ends.
    void storeCurrentDevice(const STVFolderTree::Node& selection = nullptr);
    // Whether this agent stored a selection in the database at the path: one not applied yet
    // is then on its way, not left over by an agent that ended. Any thread.
    static bool storedSelectionInThisRun(const std::string& dbFilePath);

    int64_t fileCount();
    int64_t fileSize();
    int64_t remainingSize();
    int64_t remainingFileCount();
    int64_t deletedSize();
    int64_t deletedFileCount();

    IEventJournalAccessor::Entries getEvents();
    IEventJournalAccessor::Entries getAllDeletedEvents();
    void addEvent(STVEventJournalEntry* entry);
    void addEvents(std::vector<STVEventJournalEntry>* entries);
    void removeEvent(const STVEventJournalEntry* entry);
    IEventJournalAccessor::Entries deletedEventsWithFileId(const std::string& fileId,
                                                           SQLiteDate laterThan);

    STVFolderTree::Node folderTree() const;
    void setFolderTree(const STVFolderTree::Node& folderTree);

    const std::shared_ptr<STVClient>& client() const { return client_; }
    const std::shared_ptr<STVClient>& getClient() const { return client_; }
    const std::shared_ptr<const STVDevice>& device() const { return device_; }
    STVDeviceDatabaseConnection* deviceDBConnection() const { return deviceDBConnection_.get(); }
    void setDeviceDBConnection(std::unique_ptr<STVDeviceDatabaseConnection> connection);
    STVDeviceInformationHandlerDelegate* delegate() const { return delegate_; }
    void setDelegate(STVDeviceInformationHandlerDelegate* delegate) { delegate_ = delegate; }

    void deviceDatabaseConnectionDidDetectedThatDatabaseHasBeenBroken(
        STVDeviceDatabaseConnection* connection) override;
    void deviceDatabaseConnectionDidFailedToBeInitializedDueToCorruptionOfDatabase(
        STVDeviceDatabaseConnection* connection) override;

  private:
    void forgetRowsOfAnotherDevice(const std::string& storedDeviceId);

    std::shared_ptr<STVClient> client_;
    std::string mountPoint_;
    std::shared_ptr<const STVDevice> device_;
    STVFolderTree::Node folderTree_;
    std::unique_ptr<STVDeviceDatabaseConnection> deviceDBConnection_;
    STVDeviceInformationHandlerDelegate* delegate_ = nullptr;
};
