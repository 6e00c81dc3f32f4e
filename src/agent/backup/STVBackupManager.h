#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/backup/STVDeviceBackupManagerDelegate.h"
#include "agent/backup/STVDeviceCommonInfo.h"
#include "agent/client/STVDeviceMetrics.h"
#include "agent/workers/DeviceThreadMap.h"
#include "connector/STVCommonInfo.h"
#include "connector/STVDevice.h"
#include "connector/STVFolderTree.h"
#include "platform/RankedMutex.h"

class STVBackupManagerDelegate;
class STVClient;
class STVDeviceBackupManager;

// One device backup manager for every device of the logged-in client whose backup is
// enabled, keyed by the device's local UID. The device manager makes one per client, starts
// it, adds and removes devices and asks it for progress, counters, metrics and folder trees.
// Once stopped it is finished for good; stop() returns once the devices still being added have
// let go of their files (at most kLongestWaitForAdding), so that the agent never ends under a
// thread that opens a device's databases. Callers come from any thread; the map has a lock of
// its own, held only to look up and change the map: a device backup manager is made (which
// opens its databases) and asked outside it, on a reference that keeps it alive until the
// answer is in.
class STVBackupManager : public STVDeviceBackupManagerDelegate,
                         public std::enable_shared_from_this<STVBackupManager> {
  public:
    explicit STVBackupManager(std::shared_ptr<STVClient> client = nullptr);
    ~STVBackupManager() override;
    STVBackupManager(const STVBackupManager&) = delete;
    STVBackupManager& operator=(const STVBackupManager&) = delete;

    int64_t percentUploadedForDeviceWithUID(const std::string& uid);
    std::optional<std::string> currentOperationNameWithUID(const std::string& uid);
    std::optional<std::string> processingFileFullPathForDeviceWithUID(const std::string& uid);
    std::optional<STVDeviceMetrics> deviceMetricsDeviceWithId(const std::string& uid);
    std::optional<STVDeviceCommonInfo> deviceCommInfoForDeviceWithId(const std::string& uid);
    // The sums over all devices; the virtual drive and the per-device sizes are left unset.
    std::shared_ptr<STVCommonInfo> commonInfo();

    // Only a device of a known type other than the online store, with a server id, is added;
    // a second call for the same local UID does nothing (also while the first is under way).
    void addDevice(const std::shared_ptr<const STVDevice>& device);
    // The same on a thread of its own, for callers on the main thread: opening a device's
    // databases checks a file that was not checked in this run yet, seconds for a large one.
    // `added` is called on that thread once the device's manager is made (and started, where
    // this manager is); not at all when nothing is added.
    void addDeviceInBackground(const std::shared_ptr<const STVDevice>& device,
                               std::function<void()> added);
    std::vector<std::shared_ptr<const STVDevice>> devices();
    void removeDeviceWithUID(const std::optional<std::string>& uid);
    void removeDeviceWithMountPoint(const std::string& mountPoint);
    // With cleanUp the device's database files are deleted too.
    void removeDeviceWithUID(const std::optional<std::string>& uid, bool cleanUp);

    STVFolderTree::Node getFolderTreeForDeviceWithUID(const std::optional<std::string>& uid);
    bool isConfigurationUnavailableForDeviceWithID(const std::optional<std::string>& uid);
    void setFolderTree(const STVFolderTree::Node& tree, const std::optional<std::string>& uid);

    void start();
    void stop();
    bool started() const { return started_; }
    bool stoped() const { return stoped_; }

    // Not owned; the owner clears it before it lets go.
    void setDelegate(STVBackupManagerDelegate* delegate) { delegate_ = delegate; }
    STVBackupManagerDelegate* delegate() const { return delegate_; }

    void deviceBackupManagerHasBeenBroken(
        const std::shared_ptr<STVDeviceBackupManager>& manager) override;

  private:
    // Marks the device as being added; false when it is not to be added (see addDevice).
    bool beginAdding(const std::shared_ptr<const STVDevice>& device);
    void finishAdding(const std::shared_ptr<const STVDevice>& device);
    std::shared_ptr<STVDeviceBackupManager> managerFor(const std::optional<std::string>& uid);
    // The same after waiting for an addition of the device under way.
    std::shared_ptr<STVDeviceBackupManager> managerOnceAdded(const std::optional<std::string>& uid);

    const std::shared_ptr<STVClient> client_;
    platform::RankedMutex<std::mutex> mapLock_{lock_rank::kBackupManagerMap,
                                               "STVBackupManager::mapLock_"};
    std::map<std::string, std::shared_ptr<STVDeviceBackupManager>> UIDToDeviceBackupManagerMapping_;
    // Devices whose managers are being made, outside the lock, where, and whether they were
    // removed meanwhile; guarded by mapLock_. addingEnded_ tells when one is done.
    // The longest stop() waits for devices still being added.
    static constexpr std::chrono::seconds kLongestWaitForAdding{30};
    enum class Withdrawal { kNone, kRemoved, kRemovedAndCleanedUp };
    struct Adding {
        Withdrawal withdrawal = Withdrawal::kNone;
        std::string mountPoint;
        // A folder tree set meanwhile, applied once the manager is made.
        STVFolderTree::Node folderTree;
    };
    std::map<std::string, Adding> devicesBeingAdded_;
    std::condition_variable_any addingEnded_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stoped_{false};
    std::atomic<STVBackupManagerDelegate*> delegate_{nullptr};
};
