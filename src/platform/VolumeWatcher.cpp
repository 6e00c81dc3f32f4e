/*
 * Compares each reading of the mount table with the one before and reports the differences to the
 * delegate. The table's watch and one task queued at construction both lead to refresh, which
 * replaces the remembered volumes first and then reports those gone, moved and appeared, in that
 * order. A shared flag, held weakly by the callbacks, tells whether the watcher still exists.
 */
#include "platform/VolumeWatcher.h"

#include <algorithm>

#include "platform/RunLoop.h"

namespace platform {

VolumeWatcher::VolumeWatcher(RunLoop& loop, std::shared_ptr<MountTable> table, Delegate* delegate)
    : table_(std::move(table)), delegate_(delegate) {
    std::weak_ptr<bool> alive = alive_;
    auto refreshIfAlive = [this, alive] {
        if (alive.lock()) refresh();
    };
    if (table_) {
        watch_ = table_->watch(loop, refreshIfAlive);
        // The volumes mounted now arrive like any later one, once the caller has set up.
        loop.perform(refreshIfAlive, RunLoop::kDefaultMode);
    }
}

VolumeWatcher::~VolumeWatcher() {
    // Cleared first, so a refresh still queued on the loop finds the flag gone and does nothing.
    alive_.reset();
    watch_.reset();
}

void VolumeWatcher::refresh() {
    if (!table_) return;
    std::vector<Volume> now = table_->volumes();
    std::map<std::int64_t, Volume> next;
    std::vector<std::int64_t> nextOrder;
    for (const auto& volume : now) {
        // The first entry wins if an id is listed twice, which keeps nextOrder free of duplicates.
        if (next.emplace(volume.mountId, volume).second) nextOrder.push_back(volume.mountId);
    }
    std::vector<Volume> gone, appeared, moved;
    for (auto id : order_) {
        if (!next.count(id)) gone.push_back(known_[id]);
    }
    for (auto id : nextOrder) {
        auto old = known_.find(id);
        if (old == known_.end()) {
            appeared.push_back(next[id]);
        } else if (old->second.mountPoint != next[id].mountPoint) {
            moved.push_back(next[id]);
        }
    }
    // Stored before any report, so a delegate that calls volumes() or refresh() meets the new
    // state.
    known_ = std::move(next);
    order_ = std::move(nextOrder);

    // The delegate may destroy this watcher from any of its calls.
    std::weak_ptr<bool> alive = alive_;
    for (const auto& volume : gone) {
        // The flag is tested first, as delegate_ may be read only while the watcher exists.
        if (!alive.lock() || !delegate_) return;
        delegate_->volumeDisappeared(volume);
    }
    for (const auto& volume : moved) {
        if (!alive.lock() || !delegate_) return;
        delegate_->volumePathChanged(volume);
    }
    for (const auto& volume : appeared) {
        if (!alive.lock() || !delegate_) return;
        delegate_->volumeAppeared(volume);
    }
}

std::vector<Volume> VolumeWatcher::volumes() const {
    std::vector<Volume> result;
    for (auto id : order_) result.push_back(known_.at(id));
    return result;
}

}  // namespace platform
