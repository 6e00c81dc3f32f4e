#include "badges/SVIconProvider.h"

#include <unistd.h>

#include "badges/IItemView.h"
#include "badges/OperationQueue.h"
#include "badges/SVDBPool.h"
#include "badges/SVFinderTools.h"
#include "common/LocalPlace.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"

namespace {

// Past this many items remembered for redraws, those the file manager let go of are dropped.
constexpr size_t kRememberedViews = 4096;
// The support queue's key of the start-up volume's reader being made.
constexpr const char* kStartUpVolumeKey = "";

}  // namespace

SVIconProvider::SVIconProvider(std::shared_ptr<platform::Scheduler> scheduler,
                               std::shared_ptr<SVFinderTools> tools)
    : scheduler_(std::move(scheduler)),
      tools_(std::move(tools)),
      pool_(SVDBPool::create(scheduler_)),
      queue_(std::make_unique<OperationQueue>(kMaximalRebuilds)),
      supportQueue_(std::make_unique<platform::SerialQueue>("support_queue")) {}

SVIconProvider::~SVIconProvider() {
    {
        std::lock_guard lock(endLock_);
        ending_ = true;
    }
    {
        // A timer's call-back that has begun finishes first; none begins afterwards.
        std::lock_guard lock(life_->lock);
        life_->alive = false;
    }
    cancelLaterRebuilds();
    // No rebuild is queued from here on; the running ones end and post their last step to
    // the support queue, which drains before it goes.
    queue_->cancelAllAndWait();
    supportQueue_.reset();
    queue_.reset();
}

std::optional<std::string> SVIconProvider::emblemForColor(const std::optional<std::string>& color) {
    if (color == kRed) return "emblem-stovari-red";
    if (color == kBlue) return "emblem-stovari-blue";
    if (color == kGreen) return "emblem-stovari-green";
    return std::nullopt;
}

void SVIconProvider::setTurnedOn(bool turnedOn) {
    turnedOn_ = turnedOn;
    tools_->updateWindows();
}

std::shared_ptr<const SVIconProvider::ColorMap> SVIconProvider::cachedMap(
    const std::string& folder) const {
    std::lock_guard lock(lock_);
    auto found = dictionaryForFolder_.find(folder);
    return found == dictionaryForFolder_.end() ? nullptr : found->second;
}

std::string SVIconProvider::rootColor(const std::shared_ptr<SVDBAccessor>& reader) const {
    if (!reader) return "";
    auto rules = reader->notExcludedNodes();
    return rules && !rules->empty() ? kRed : "";
}

std::string SVIconProvider::startUpVolumeColor() {
    // Only a reader made already is asked: making one reads the disk, which the drawing thread
    // must not wait for. The first look makes it in the background and redraws the root.
    if (auto reader = pool_->existingAccessorWithPath("/")) return rootColor(reader);
    queueOnce(kStartUpVolumeKey, kVeryHighPriority, [this] {
        if (pool_->accessorWithPath("/")) tools_->updateNodesWithPath({"/"});
    });
    return "";
}

std::optional<std::string> SVIconProvider::colorFor(const std::string& path) {
    const auto item = localPlace(path);
    if (!item || access(path.c_str(), R_OK) != 0) return "";
    if (item->isRoot()) return startUpVolumeColor();
    auto map = cachedMap(item->parent().text());
    const SVStringWithCreationDate* entry = nullptr;
    if (map) {
        auto found = map->find(item->name());
        if (found != map->end()) entry = &found->second;
    }
    if (!entry) {
        addOperationWithFolderName(*item, kVeryHighPriority);
        return std::nullopt;
    }
    const auto age = scheduler_->now() - entry->creationDate;
    if (age > kStaleAfter && queue_->operationCount() < kMaximalRebuilds) {
        addOperationWithFolderName(*item, kLowPriority);
    } else {
        // Held back: the file manager may not ask again, so the folder is read once it is due.
        rebuildLater(*item, age > kStaleAfter ? std::chrono::steady_clock::duration(kStaleAfter)
                                              : kStaleAfter - age);
    }
    return entry->string;
}

std::optional<std::string> SVIconProvider::imageForPath(const std::string& path) {
    return emblemForColor(colorFor(path));
}

std::optional<std::string> SVIconProvider::imageForItem(const std::string& path,
                                                        const std::shared_ptr<IItemView>& view) {
    if (!turnedOn_) return std::nullopt;
    setView(view, path);
    tools_->itemShown(path, view);
    return imageForPath(path);
}

void SVIconProvider::setView(const std::shared_ptr<IItemView>& view, const std::string& path) {
    if (!view || path.empty()) return;
    std::lock_guard lock(viewLock_);
    viewForPath_[path] = view;
    if (viewForPath_.size() > kRememberedViews)
        std::erase_if(viewForPath_, [](const auto& entry) { return entry.second.expired(); });
}

std::shared_ptr<IItemView> SVIconProvider::takeView(const std::string& path) {
    std::lock_guard lock(viewLock_);
    auto found = viewForPath_.find(path);
    if (found == viewForPath_.end()) return nullptr;
    auto view = found->second.lock();
    viewForPath_.erase(found);
    return view;
}

void SVIconProvider::queueOnce(const std::string& key, int priority, std::function<void()> work,
                               std::function<void()> dropped) {
    supportQueue_->async(
        [this, key, priority, work = std::move(work), dropped = std::move(dropped)] {
            std::lock_guard lock(endLock_);
            if (ending_) return;
            if (args_.count(key) != 0) {
                if (dropped) dropped();
                return;
            }
            args_.insert(key);
            queue_->addOperation(
                [this, key, work] {
                    work();
                    finished(key);
                },
                priority);
        });
}

void SVIconProvider::finished(const std::string& key) {
    supportQueue_->async([this, key] { args_.erase(key); });
}

void SVIconProvider::rebuildLater(const VolumePath& item,
                                  std::chrono::steady_clock::duration delay) {
    const std::string folder = item.parent().text();
    std::lock_guard lock(laterLock_);
    auto& task = laterRebuilds_[folder];
    if (task && task->isPending()) return;
    task = scheduler_->after(delay, [this, life = life_, folder, item] {
        std::lock_guard alive(life->lock);
        if (!life->alive) return;
        {
            std::lock_guard later(laterLock_);
            laterRebuilds_.erase(folder);
        }
        addOperationWithFolderName(item, kLowPriority);
    });
}

void SVIconProvider::cancelLaterRebuilds() {
    std::map<std::string, std::shared_ptr<platform::Scheduler::Task>> pending;
    {
        std::lock_guard lock(laterLock_);
        pending.swap(laterRebuilds_);
    }
    for (auto& [folder, task] : pending) platform::Scheduler::cancel(task);
}

void SVIconProvider::addOperationWithFolderName(const VolumePath& item, int queuePriority) {
    // A rebuild of the folder is queued or running already. One that has begun may have read
    // the database before the change that made the file manager ask, so the folder is read
    // once more when it is due.
    queueOnce(
        item.parent().text(), queuePriority, [this, item] { updateCacheForPath(item); },
        [this, item] { rebuildLater(item, kStaleAfter); });
}

void SVIconProvider::install(const std::string& folder, ColorMap map, bool counted) {
    auto installed = std::make_shared<const ColorMap>(std::move(map));
    std::lock_guard lock(lock_);
    dictionaryForFolder_[folder] = std::move(installed);
    if (!counted) return;
    if (auto place = usagePlace_.find(folder); place != usagePlace_.end())
        usageList_.erase(place->second);
    usageList_.push_front(folder);
    usagePlace_[folder] = usageList_.begin();
    if (usageList_.size() > kCachedFolders) {
        const std::string oldest = usageList_.back();
        usageList_.pop_back();
        usagePlace_.erase(oldest);
        dictionaryForFolder_.erase(oldest);
    }
}

void SVIconProvider::updateCacheForPath(const VolumePath& item) {
    const VolumePath folderPlace = item.parent();
    const std::string& folder = folderPlace.text();
    const std::string name = item.name();
    const auto now = scheduler_->now();
    auto reader = pool_->accessorWithPath(folder);
    auto itemReader = pool_->accessorWithPath(item.text());
    auto old = cachedMap(folder);

    ColorMap map;
    if (!reader || itemReader != reader) {
        // The item is the root of another volume mounted in the folder (or the folder has no
        // database): its badge comes from its own volume's rules.
        if (old) map = *old;
        if (!rootColor(itemReader).empty())
            map[name] = {kRed, now};
        else
            map.erase(name);
    }
    if (!reader) {
        install(folder, std::move(map), false);
        return;
    }

    auto row = reader->folderWithPath(folder);
    std::vector<std::string> changed;
    std::vector<std::shared_ptr<IItemView>> views;
    const auto colourChanged = [&](const std::string& itemName) {
        const auto full = folderPlace.child(itemName);
        if (!full) return;
        if (auto view = takeView(full->text())) views.push_back(std::move(view));
        changed.push_back(SVFinderTools::lowercase(full->text()));
    };
    if (row) {
        auto children = reader->filesWithParentID(row->file_id);
        for (const auto& child : children.value_or(std::vector<BadgeFileRow>{})) {
            if (child.name_short.empty()) continue;
            const char* color = child.is_folder ? kRed : child.synchronized ? kGreen : kBlue;
            const SVStringWithCreationDate fresh{color, now};
            const SVStringWithCreationDate* before = nullptr;
            if (old) {
                auto found = old->find(child.name_short);
                if (found != old->end()) before = &found->second;
            }
            if (!before || !(*before == fresh)) colourChanged(child.name_short);
            map[child.name_short] = fresh;
        }
    }
    // An item the database no longer knows (its row went, or lost its name when the backup let
    // go of it) loses its badge: the file manager shows it until it asks again.
    if (old) {
        for (const auto& [known, entry] : *old)
            if (map.count(known) == 0) colourChanged(known);
    }
    // The new colours first: an item asked to draw again may ask for its badge at once, and a
    // file manager that asks only then would keep the old colour.
    install(folder, std::move(map), true);
    for (const auto& view : views) tools_->setNeedsDisplay(view);
    if (!changed.empty()) tools_->updateNodesWithPath(changed);
}

void SVIconProvider::reinit() {
    supportQueue_->async([this] {
        pool_->reinit();
        cancelLaterRebuilds();
        queue_->cancelAllAndWait();
        {
            std::lock_guard lock(lock_);
            dictionaryForFolder_.clear();
            usageList_.clear();
            usagePlace_.clear();
            args_.clear();
        }
        std::lock_guard lock(viewLock_);
        viewForPath_.clear();
    });
}

void SVIconProvider::waitUntilQuiet() {
    // A rebuild's last step goes to the support queue, and a support task may queue a rebuild.
    for (int round = 0; round < 3; ++round) {
        supportQueue_->sync([] {});
        queue_->waitUntilAllOperationsAreFinished();
    }
    supportQueue_->sync([] {});
}

size_t SVIconProvider::operationCount() const {
    return queue_->operationCount();
}

void SVIconProvider::setQueueSuspended(bool suspended) {
    queue_->setSuspended(suspended);
}
