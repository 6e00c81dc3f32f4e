#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "badges/SVStringWithCreationDate.h"
#include "common/VolumePath.h"
#include "platform/Scheduler.h"

class IItemView;
class OperationQueue;
class SVDBPool;
class SVFinderTools;
namespace platform {
class SerialQueue;
}  // namespace platform

// Decides which badge each item the file manager shows carries: "red" (a folder the volume's
// database knows, or a volume root whose database selects folders), "blue" (a file not backed
// up yet), "green" (a file backed up); "" or nothing is no badge. The file manager's main
// thread only reads a per-folder cache of colours and queues work: a folder missing from the
// cache, or older than 4 seconds, is rebuilt from the volume's database on a queue of at most
// 8 rebuilds, one per folder at a time; a rebuild that changes an item's colour asks the item
// to draw again. Installed colour maps are never changed, so a reader never sees one half made.
//
// A file manager that asks only when an item was invalidated (Nautilus) would keep an answer
// that was fresh when asked for good: when a rebuild is held back (the folder was read less than
// 4 seconds ago, the queue is full, or a rebuild of the folder is queued or running already),
// one is set for later, once per folder, and the items whose colour it changes are asked to
// draw again as always.
//
// Threads: colorFor and the image calls from the file manager's main thread; rebuilds on the
// queue's threads; `args_` and reinit on the serial "support_queue". `lock_` guards the cache,
// `viewLock_` the items asked about; no code holds both.
class SVIconProvider {
  public:
    static constexpr const char* kRed = "red";
    static constexpr const char* kBlue = "blue";
    static constexpr const char* kGreen = "green";
    // Queue priorities: a folder shown for the first time, and a stale one.
    static constexpr int kVeryHighPriority = 8;
    static constexpr int kLowPriority = -4;
    static constexpr size_t kMaximalRebuilds = 8;
    static constexpr size_t kCachedFolders = 800;
    static constexpr std::chrono::seconds kStaleAfter{4};

    // Time and the readers' timers come from the scheduler; redraws go through the tools.
    SVIconProvider(std::shared_ptr<platform::Scheduler> scheduler,
                   std::shared_ptr<SVFinderTools> tools);
    ~SVIconProvider();
    SVIconProvider(const SVIconProvider&) = delete;
    SVIconProvider& operator=(const SVIconProvider&) = delete;

    // The emblem (themed icon name) of each colour; nothing for no badge.
    static std::optional<std::string> emblemForColor(const std::optional<std::string>& color);

    bool turnedOn() const { return turnedOn_; }
    // Every item shown draws again, with or without its badge.
    void setTurnedOn(bool turnedOn);
    SVDBPool& pool() { return *pool_; }
    const std::shared_ptr<SVFinderTools>& tools() const { return tools_; }

    std::optional<std::string> colorFor(const std::string& path);
    std::optional<std::string> imageForPath(const std::string& path);
    // The file manager asks for the badge of an item it shows: nothing while badges are off;
    // otherwise the item is remembered for redraws.
    std::optional<std::string> imageForItem(const std::string& path,
                                            const std::shared_ptr<IItemView>& view);
    void setView(const std::shared_ptr<IItemView>& view, const std::string& path);

    // The item is the file manager's local path, as a place on the whole file system (see
    // localPlace).
    void addOperationWithFolderName(const VolumePath& item, int queuePriority);
    // The rebuild of the item's folder; on a thread of the queue.
    void updateCacheForPath(const VolumePath& item);
    // Empties every cache, asynchronously on the support queue.
    void reinit();

    // Returns once nothing is queued or running (tests and shutdown).
    void waitUntilQuiet();
    size_t operationCount() const;
    void setQueueSuspended(bool suspended);

  private:
    using ColorMap = std::map<std::string, SVStringWithCreationDate>;

    std::shared_ptr<const ColorMap> cachedMap(const std::string& folder) const;
    void install(const std::string& folder, ColorMap map, bool counted);
    // "red" when the volume root's database selects folders, else "".
    std::string rootColor(const std::shared_ptr<class SVDBAccessor>& reader) const;
    std::string startUpVolumeColor();
    // `dropped` runs, on the support queue, when work of the key is queued or running already.
    void queueOnce(const std::string& key, int priority, std::function<void()> work,
                   std::function<void()> dropped = {});
    void finished(const std::string& key);
    // Queues the rebuild of the item's folder after `delay`, unless one is set already.
    void rebuildLater(const VolumePath& item, std::chrono::steady_clock::duration delay);
    void cancelLaterRebuilds();
    std::shared_ptr<IItemView> takeView(const std::string& path);

    std::shared_ptr<platform::Scheduler> scheduler_;
    std::shared_ptr<SVFinderTools> tools_;
    std::shared_ptr<SVDBPool> pool_;
    std::atomic<bool> turnedOn_{false};

    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<const ColorMap>> dictionaryForFolder_;
    std::list<std::string> usageList_;  // most recently rebuilt first
    std::map<std::string, std::list<std::string>::iterator> usagePlace_;

    std::mutex viewLock_;
    std::map<std::string, std::weak_ptr<IItemView>> viewForPath_;

    std::set<std::string> args_;  // only on the support queue

    // The rebuilds set for later, by folder; the timers' call-backs run on the scheduler's
    // thread and do nothing once `life_` says the provider is going.
    struct Life {
        std::mutex lock;
        bool alive = true;
    };
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
    std::mutex laterLock_;
    std::map<std::string, std::shared_ptr<platform::Scheduler::Task>> laterRebuilds_;
    std::mutex endLock_;
    bool ending_ = false;  // guarded by endLock_
    std::unique_ptr<OperationQueue> queue_;
    std::unique_ptr<platform::SerialQueue> supportQueue_;
};
