#include "agent/database/STVDeviceInformationHandler.h"

#include <strings.h>

#include <mutex>
#include <set>

#include "agent/database/STVDBFSCRTableHandler.h"
#include "agent/database/STVDatabaseCorruptionHandler.h"
#include "agent/database/STVDatabaseTransaction.h"
#include "common/STVLogger.h"
#include "common/STVStovariTools.h"
#include "common/VolumePath.h"
#include "common/database/DatabaseFileTrust.h"
#include "common/database/UserDatabaseRoom.h"
#include "connector/STVMutableDevice.h"

namespace {

// Clean-ups run on whichever thread drops a device; the poster is set at start-up.
std::mutex deviceRemovedPosterLock;
std::function<void()> deviceRemovedPoster;

// The databases this agent stored a selection in: no agent ended before it was applied.
std::mutex& selectionsStoredInThisRunLock() {
    static std::mutex lock;
    return lock;
}
std::set<std::string>& selectionsStoredInThisRun() {
    static std::set<std::string> paths;
    return paths;
}

}  // namespace

std::optional<std::string> STVDeviceInformationHandler::dbFilePathForMountPoint(
    const std::optional<std::string>& mountPoint, const std::optional<std::string>& accountId,
    bool specificMacFileSystem) {
    const bool startUpVolume =
        mountPoint && plainLocalPath(*mountPoint) == std::optional<std::string>("/");
    auto shared = STVStovariTools::databasePathForDeviceWithMountPoint(
        mountPoint, specificMacFileSystem || startUpVolume, accountId);
    if (!shared) return std::nullopt;
    return UserDatabaseRoom::databasePath(*shared, /*make=*/true);
}

void STVDeviceInformationHandler::cleanUpForDevice(const STVDevice& device,
                                                   const STVClient& client) {
    const auto path = dbFilePathForMountPoint(device.lastKnownMountPoint(), client.accountId(),
                                              device.specificMacFileSystem());
    if (!path) return;
    // Another user's files at these names are never deleted.
    for (const char* suffix : {"", "-journal", ".backup"}) {
        DatabaseFileTrust::removeOwnFile(*path + suffix);
    }
    std::function<void()> post;
    {
        std::lock_guard lock(deviceRemovedPosterLock);
        post = deviceRemovedPoster;
    }
    if (post) post();
}

void STVDeviceInformationHandler::setDeviceRemovedPoster(std::function<void()> poster) {
    std::lock_guard lock(deviceRemovedPosterLock);
    deviceRemovedPoster = std::move(poster);
}

std::unique_ptr<STVDeviceInformationHandler> STVDeviceInformationHandler::create(
    const std::string& mountPoint, std::shared_ptr<STVClient> client, bool specificMacFileSystem) {
    if (mountPoint.empty() || !client) return nullptr;
    // The device row is read without checking the whole file (seconds for a large one, and
    // this runs on the main thread as volumes come and go): the file is checked when the
    // device's backup opens it. Only a row that cannot be read asks for the check, which
    // restores a damaged file from its back-up copy.
    for (const auto check : {STVDeviceDatabaseConnection::FileCheck::kCheckedByAnotherConnection,
                             STVDeviceDatabaseConnection::FileCheck::kFull}) {
        auto handler = std::make_unique<STVDeviceInformationHandler>(client, mountPoint);
        handler->openDatabaseCreateIfNotExistRecreateIfExist(false, specificMacFileSystem, check);
        if (handler->deviceDBConnection_) {
            handler->changeMountPointAndSaveIfExists();
            handler->restoreDevice();
        }
        if (handler->device_) return handler;
    }
    return nullptr;
}

std::unique_ptr<STVDeviceInformationHandler> STVDeviceInformationHandler::create(
    std::shared_ptr<const STVDevice> device, std::shared_ptr<STVClient> client,
    bool createIfNotExistRecreateIfExist, STVDeviceDatabaseConnection::FileCheck check,
    const STVFolderTree::Node& selection) {
    if (!device || !client) return nullptr;
    auto handler = std::make_unique<STVDeviceInformationHandler>(
        std::move(client), device->lastKnownMountPoint().value_or(""));
    handler->openDatabaseCreateIfNotExistRecreateIfExist(createIfNotExistRecreateIfExist,
                                                         device->specificMacFileSystem(), check);
    if (!handler->deviceDBConnection_) return nullptr;
    if (createIfNotExistRecreateIfExist) {
        handler->device_ = device->copy();
        handler->storeCurrentDevice(selection);
        return handler;
    }
    handler->restoreDevice();
    if (!handler->device_ || !device->localID() ||
        handler->device_->localID() != device->localID()) {
        return nullptr;
    }
    return handler;
}

STVDeviceInformationHandler::STVDeviceInformationHandler(std::shared_ptr<STVClient> client,
                                                         std::string mountPoint)
    : client_(std::move(client)), mountPoint_(std::move(mountPoint)) {}

STVDeviceInformationHandler::~STVDeviceInformationHandler() {
    setDeviceDBConnection(nullptr);
}

void STVDeviceInformationHandler::setDeviceDBConnection(
    std::unique_ptr<STVDeviceDatabaseConnection> connection) {
    // The old connection must not call back into a handler that no longer holds it.
    if (deviceDBConnection_) deviceDBConnection_->setDelegate(nullptr);
    deviceDBConnection_ = std::move(connection);
    if (deviceDBConnection_) deviceDBConnection_->setDelegate(this);
}

void STVDeviceInformationHandler::openDatabaseCreateIfNotExistRecreateIfExist(
    bool create, bool specificMacFileSystem, STVDeviceDatabaseConnection::FileCheck check) {
    const auto path = dbFilePathForMountPoint(
        mountPoint_, client_ ? std::optional<std::string>(client_->accountId()) : std::nullopt,
        specificMacFileSystem);
    if (!path) return;
    // A restore that the end of the agent cut short is finished before the volume is looked at,
    // or the volume would no longer count as backed up.
    if (!create) STVStovariTools::finishCutShortRestoreOfDatabaseWithPath(*path);
    // A link at the name counts as a file, so that its refusal is reported.
    if (!(create || DatabaseFileTrust::exists(*path))) return;
    setDeviceDBConnection(STVDeviceDatabaseConnection::create(*path, this, check));
}

void STVDeviceInformationHandler::restoreDevice() {
    if (!deviceDBConnection_) return;
    const auto entry = deviceDBConnection_->deviceHandler()->getDeviceEntry();
    if (!entry) return;
    auto device = std::make_shared<STVMutableDevice>();
    device->setLocalID(entry->deviceId());
    device->setServerID(entry->deviceId());
    device->setLastKnownMountPoint(mountPoint_);
    device->setLastKnownName(std::nullopt);
    if (entry->mountPoint() != mountPoint_) {
        deviceDBConnection_->databaseHandler()->executeUpdate("UPDATE device SET mount_point = ?",
                                                              {mountPoint_});
    }
    device_ = device->copy();
}

void STVDeviceInformationHandler::changeMountPointAndSaveIfExists() {
    if (!deviceDBConnection_ || mountPoint_.empty() || !client_) return;
    auto entry = deviceDBConnection_->deviceHandler()->getDeviceEntry();
    if (!entry) return;
    const std::string stored = entry->mountPoint().value_or("");
    if (strcasecmp(stored.c_str(), mountPoint_.c_str()) == 0) return;
    entry->setMountPoint(mountPoint_);
    deviceDBConnection_->deviceHandler()->updateDeviceEntry(*entry);
}

void STVDeviceInformationHandler::storeCurrentDevice(const STVFolderTree::Node& selection) {
    if (!deviceDBConnection_ || !device_ || !client_) return;
    // A device without its id at the service cannot own a row; writing it would only fail.
    const auto& deviceId = device_->serverID();
    if (!deviceId || deviceId->empty()) return;
    STVDatabaseTransaction transaction(*deviceDBConnection_->databaseHandler());
    if (!transaction.began()) return;
    auto* table = deviceDBConnection_->deviceHandler();
    auto entry = table->getDeviceEntry().value_or(STVDeviceEntry());
    if (entry.deviceId() && *entry.deviceId() != *deviceId) {
        forgetRowsOfAnotherDevice(*entry.deviceId());
    }
    entry.setDeviceId(*deviceId);
    entry.setAccountId(client_->accountId());
    entry.setMountPoint(device_->lastKnownMountPoint());
    table->updateDeviceEntry(entry);
    // The rules read the mount point from the row just written.
    if (selection) deviceDBConnection_->fscrHandler()->storeFolderTreeAndReturnResult(selection);
    if (transaction.commit() && selection) {
        std::lock_guard lock(selectionsStoredInThisRunLock());
        selectionsStoredInThisRun().insert(deviceDBConnection_->dbFilePath());
    }
}

bool STVDeviceInformationHandler::storedSelectionInThisRun(const std::string& dbFilePath) {
    std::lock_guard lock(selectionsStoredInThisRunLock());
    return selectionsStoredInThisRun().count(dbFilePath) != 0;
}

// The files, events and uploads of the database were recorded for another device of the
// account. They say nothing about what this device has backed up, and while they refer to the
// old device row it cannot be replaced, so every later row of this device would be refused.
// The folder rules are the user's selection on the volume and stay.
void STVDeviceInformationHandler::forgetRowsOfAnotherDevice(const std::string& storedDeviceId) {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, "",
                                            "The database at " + deviceDBConnection_->dbFilePath() +
                                                " belonged to the device " + storedDeviceId +
                                                "; its file records are dropped for the device " +
                                                device_->serverID().value_or(""),
                                            false);
    auto& database = *deviceDBConnection_->databaseHandler();
    STVDatabaseTransaction transaction(database);
    if (!transaction.began()) return;
    const bool cleared = database.executeUpdate("DELETE FROM eventjournal") &&
                         database.executeUpdate("DELETE FROM CurrentTransactions") &&
                         database.executeUpdate("DELETE FROM file");
    if (cleared) transaction.commit();
}

int64_t STVDeviceInformationHandler::fileCount() {
    return deviceDBConnection_ ? deviceDBConnection_->fileHandler()->fileCount() : 0;
}

int64_t STVDeviceInformationHandler::fileSize() {
    return deviceDBConnection_ ? deviceDBConnection_->fileHandler()->fileSize() : 0;
}

int64_t STVDeviceInformationHandler::remainingSize() {
    return deviceDBConnection_ ? deviceDBConnection_->fileHandler()->remainingFileSize() : 0;
}

int64_t STVDeviceInformationHandler::remainingFileCount() {
    return deviceDBConnection_ ? deviceDBConnection_->fileHandler()->remainingFileCount() : 0;
}

int64_t STVDeviceInformationHandler::deletedSize() {
    return deviceDBConnection_ ? deviceDBConnection_->fileHandler()->deletedFileSize() : 0;
}

int64_t STVDeviceInformationHandler::deletedFileCount() {
    return deviceDBConnection_ ? deviceDBConnection_->fileHandler()->deletedFileCount() : 0;
}

IEventJournalAccessor::Entries STVDeviceInformationHandler::getEvents() {
    if (!deviceDBConnection_) return std::nullopt;
    return deviceDBConnection_->eventJournalHandler()->getEvents();
}

IEventJournalAccessor::Entries STVDeviceInformationHandler::getAllDeletedEvents() {
    if (!deviceDBConnection_) return std::nullopt;
    return deviceDBConnection_->eventJournalHandler()->getAllDeletedEvents();
}

void STVDeviceInformationHandler::addEvent(STVEventJournalEntry* entry) {
    if (entry && deviceDBConnection_) deviceDBConnection_->eventJournalHandler()->addEvent(*entry);
}

void STVDeviceInformationHandler::addEvents(std::vector<STVEventJournalEntry>* entries) {
    if (entries && deviceDBConnection_) {
        deviceDBConnection_->eventJournalHandler()->addEvents(*entries);
    }
}

void STVDeviceInformationHandler::removeEvent(const STVEventJournalEntry* entry) {
    if (entry && deviceDBConnection_) {
        deviceDBConnection_->eventJournalHandler()->removeEvent(*entry);
    }
}

IEventJournalAccessor::Entries STVDeviceInformationHandler::deletedEventsWithFileId(
    const std::string&, SQLiteDate) {
    return std::nullopt;
}

STVFolderTree::Node STVDeviceInformationHandler::folderTree() const {
    return folderTree_ ? folderTree_->copy() : nullptr;
}

void STVDeviceInformationHandler::setFolderTree(const STVFolderTree::Node& folderTree) {
    folderTree_ = folderTree ? folderTree->copy() : nullptr;
}

void STVDeviceInformationHandler::deviceDatabaseConnectionDidDetectedThatDatabaseHasBeenBroken(
    STVDeviceDatabaseConnection* connection) {
    if (delegate_ != nullptr && connection == deviceDBConnection_.get()) {
        delegate_->deviceInformationHandlerDatabaseHasBeenBroken(this);
    }
}

void STVDeviceInformationHandler::
    deviceDatabaseConnectionDidFailedToBeInitializedDueToCorruptionOfDatabase(
        STVDeviceDatabaseConnection*) {
    STVDatabaseCorruptionHandler::defaultHandler().handleCorruptionOfDatabaseOnDeviceWithMountPoint(
        mountPoint_);
}
