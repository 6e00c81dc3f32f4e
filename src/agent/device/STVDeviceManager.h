#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/backup/STVBackupManagerDelegate.h"
#include "agent/client/STVDeviceMetrics.h"
#include "agent/client/STVRemoteBackupStatusRepositoryDelegate.h"
#include "agent/device/STVBackupedDeviceRepositoryDelegate.h"
#include "agent/device/STVDiskEjectorEventReceiver.h"
#include "agent/device/STVMountedDeviceSourceDelegate.h"
#include "connector/STVCommonInfo.h"
#include "connector/STVDeviceWithBackupInfo.h"
#include "connector/STVFolderTree.h"
#include "platform/NotificationCenter.h"
#include "platform/Scheduler.h"

class STVBackupManager;
class STVBackupedDeviceRepository;
class STVClient;
class STVDiskEjector;
class STVMountedDeviceSource;

// The agent's one list of devices: the volumes mounted now, the devices the account has at
// the service, or both, each with its flags and backup progress, keyed by its local UID. It
// carries out the user's device commands, consents to unmounts and announces every change
// through local notifications (object: the manager).
//
// Its components (backup manager, mounted-volume source, registry) exist while a client is
// set and are replaced on the main thread at every change of client. Commands and questions
// may come from any thread: what reaches the registry runs on the main thread, in the order
// asked.
class STVDeviceManager : public STVMountedDeviceSourceDelegate,
                         public STVBackupedDeviceRepositoryDelegate,
                         public STVBackupManagerDelegate,
                         public STVRemoteBackupStatusRepositoryDelegate,
                         public STVDiskEjectorEventReceiver {
  public:
    using Entry = std::shared_ptr<const STVDeviceWithBackupInfo>;
    using Date = std::chrono::system_clock::time_point;

    static constexpr const char* kSTVDeviceManagerDeviceListChangedNotification =
        "kSTVDeviceManagerDeviceListChangedNotification";
    static constexpr const char* kSTVDeviceManagerDeviceErrorNotification =
        "kSTVDeviceManagerDeviceErrorNotification";
    static constexpr const char* kSTVDeviceManagerDeviceErrorNotificationErrorKey =
        "kSTVDeviceManagerDeviceErrorNotificationErrorKey";
    static constexpr const char* kSTVDeviceManagerDeviceConfigurationStatusChangedNotification =
        "kSTVDeviceManagerDeviceConfigurationStatusChangedNotification";
    static constexpr const char*
        kSTVDeviceManagerDevicePreviousConfiguringStatusChangedNotification =
            "kSTVDeviceManagerDevicePreviousConfiguringStatusChangedNotification";

    // Bits of the configuring status.
    static constexpr uint32_t kNotInitialized = 1;
    static constexpr uint32_t kConfiguringDevice = 2;
    static constexpr uint32_t kBusyWithoutDevice = 4;
    static constexpr uint32_t kWaitingForUser = 8;
    static constexpr uint32_t kInitializationErrorProcessed = 16;

    // Make and destroy it on the main thread.
    STVDeviceManager();
    ~STVDeviceManager() override;
    STVDeviceManager(const STVDeviceManager&) = delete;
    STVDeviceManager& operator=(const STVDeviceManager&) = delete;

    // A different client (by identity) rebuilds the components; the same one does nothing.
    void setClient(std::shared_ptr<STVClient> client);
    std::shared_ptr<STVClient> client() const;

    std::vector<Entry> deviceList() const;
    // None while logged out.
    std::shared_ptr<STVCommonInfo> commonInfo();
    std::vector<STVDeviceMetrics> deviceMetrics();

    void enableBackupForDeviceWithUID(const std::optional<std::string>& uid);
    void disableBackupForDeviceWithUID(const std::optional<std::string>& uid);
    void setFolderTree(const STVFolderTree::Node& tree, const std::optional<std::string>& uid);
    // All of one request in one turn of the main thread.
    void enableBackupForDevicesWithIDs(const std::vector<std::string>& enable,
                                       const std::vector<std::string>& disable,
                                       const std::map<std::string, STVFolderTree::Node>& trees);
    STVFolderTree::Node getFolderTreeForDeviceWithUID(const std::optional<std::string>& uid);
    bool isConfigurationUnavailableForDeviceWithID(const std::optional<std::string>& uid);
    uint32_t deviceConfiguringStatusAndIDOfCurrentDevice(
        std::optional<std::string>* currentDeviceID = nullptr,
        std::optional<std::vector<std::string>>* remainDeviceIDs = nullptr,
        std::optional<STVError>* currentError = nullptr);
    void userNotifiedAboutWaitingOfAction();
    void retryUserAction();
    void cancelUserAction();
    int32_t previousConfiguringStatus() const { return previousConfiguringStatusForCurrentClient_; }
    void setPreviousConfiguringStatusToConfigured();
    // Refreshes the account's device list from the service.
    void updateSomething();
    std::optional<Date> lastCommonInfoUpdateDate();

    // The components of the current client (none while logged out).
    std::shared_ptr<STVBackupManager> backupManager() const;
    std::shared_ptr<STVMountedDeviceSource> mountedDeviceSource() const;
    std::shared_ptr<STVBackupedDeviceRepository> backupedDevicesRepository() const;

    void didMountedDeviceWithUID(STVMountedDeviceSource& source, const std::string& uid) override;
    void didUnmountedDeviceWithUID(STVMountedDeviceSource& source, const std::string& uid) override;

    void backupedDeviceRepositoryDidStartActivity(STVBackupedDeviceRepository& repository) override;
    void backupedDeviceRepositoryDidStartNextActivity(
        STVBackupedDeviceRepository& repository) override;
    void backupedDeviceRepositoryUpdatedSuccessfully(
        STVBackupedDeviceRepository& repository) override;
    void updatedWithError(STVBackupedDeviceRepository& repository, const STVError& error) override;
    void storedDevice(STVBackupedDeviceRepository& repository,
                      const std::shared_ptr<const STVDevice>& device,
                      const std::shared_ptr<const STVDevice>& asDevice,
                      const STVFolderTree::Node& folderTree) override;
    void storedDevice(STVBackupedDeviceRepository& repository,
                      const std::shared_ptr<const STVDevice>& device,
                      const STVError& error) override;
    void changedFolders(STVBackupedDeviceRepository& repository,
                        const STVFolderTree::Node& folderTree,
                        const std::shared_ptr<const STVDevice>& device) override;
    void changedFoldersForDervice(STVBackupedDeviceRepository& repository,
                                  const std::shared_ptr<const STVDevice>& device,
                                  const STVError& error) override;
    void removedDeviceWithID(STVBackupedDeviceRepository& repository,
                             const std::string& localID) override;
    void removedDeviceWithID(STVBackupedDeviceRepository& repository, const std::string& localID,
                             const STVError& error) override;
    void backupedDeviceRepositoryDidFinishActivity(
        STVBackupedDeviceRepository& repository) override;

    // Called on a background thread; handled on the main thread.
    void deviceHasBeenBrokenAndWasRemovedIDOfDevice(const std::string& localID) override;
    void remoteBackupStatusRepositoryInitializationStateChanged(
        STVRemoteBackupStatusRepository& repository) override;
    // Lets go of every backed-up device on the volume, and consents.
    bool diskShouldBeUnmounted(const platform::Volume& disk) override;
    void diskStayedMounted(const platform::Volume& disk) override;

  private:
    struct Components;
    Components components() const;
    void recreateComponents(std::shared_ptr<STVClient> client);
    // Stops and lets go of the components, the client becoming `newClient`.
    void releaseComponents(std::shared_ptr<STVClient> newClient);
    void updateDeviceList();
    void updateInformationForDeviceWithUID(const std::optional<std::string>& uid);
    void currentProcessingFileChanged(const platform::Notification& notification);
    void disableOnMainThread(const std::optional<std::string>& uid);
    void deviceBroken(const std::string& uid);
    void setPreviousConfiguringStatusForCurrentClientAndPostNotificationIfNeeded(int32_t status);
    void updatePreviousStateIfNeededUsingCurrentDeviceList();

    void postDeviceListChangedNotification();
    void postDeviceListChangedNotificationNotUrgent();
    void postDeviceErrorNotificationForError(const std::optional<STVError>& error);
    void postConfigurationStatusChanged();
    void postPreviousConfiguringStatusChanged();

    std::optional<Entry> entryFor(const std::string& uid) const;
    void storeEntry(const std::string& uid, Entry entry);
    void removeEntry(const std::string& uid);
    // Runs `work` on the main thread: at once when there, else queued in order.
    void onMain(std::function<void()> work);
    // The same, waiting for it.
    void onMainAndWait(const std::function<void()>& work);
    void forwardToRegistry(void (STVBackupedDeviceRepository::*command)());

    mutable std::mutex componentsLock_;
    std::shared_ptr<STVClient> client_;
    std::shared_ptr<STVBackupManager> backupManager_;
    std::shared_ptr<STVMountedDeviceSource> mountedDeviceSource_;
    std::shared_ptr<STVBackupedDeviceRepository> backupedDevicesRepository_;

    mutable std::mutex listLock_;
    std::map<std::string, Entry> UIDToDeviceWithBackupInfoMapping_;

    std::atomic<int32_t> previousConfiguringStatusForCurrentClient_{0};
    std::mutex notUrgentPostDeviceListChangedNotificationTimerLock_;
    // On the main loop's scheduler.
    std::shared_ptr<platform::Scheduler::Task> notUrgentPostDeviceListChangedNotificationTimer_;

    std::mutex commonInfoLock_;
    std::shared_ptr<STVCommonInfo> lastCommonInfo_;
    std::optional<Date> lastCommonInfoUpdateDate_;

    std::unique_ptr<STVDiskEjector> ejector_;
    platform::NotificationCenter::Token progressObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
