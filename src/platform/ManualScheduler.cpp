/*
 * Keeps a list of timed calls and a steady clock that moves nowhere but inside advance().
 * schedule() adds an entry to the shared core and returns a task that holds the core weakly.
 * advance() takes the earliest entry again and again, moves both clocks to its due time and runs
 * its call with the mutex released, so that a call-back may schedule, cancel or read the clocks.
 */
#include "platform/ManualScheduler.h"

#include <algorithm>
#include <atomic>

namespace platform {

struct ManualScheduler::Entry {
    Clock::time_point due;
    Duration interval;
    std::uint64_t order;
    std::shared_ptr<const std::function<void()>> call;  // released when the entry ends
    std::atomic<bool> pending{true};
};

// What tasks share with the scheduler; a task that outlives the scheduler finds it gone.
struct ManualScheduler::Core {
    mutable std::mutex mutex;
    Clock::time_point now;
    WallClock::time_point date;
    std::uint64_t nextOrder = 0;
    std::vector<std::shared_ptr<Entry>> entries;

    // Takes the entry out; its call-back is handed back so that it goes with no lock held.
    std::shared_ptr<const std::function<void()>> remove(Entry& entry) {
        entry.pending = false;
        std::erase_if(entries, [&](const auto& e) { return e.get() == &entry; });
        return std::move(entry.call);
    }
    // The list is unsorted, so this scans it whole; of two calls due at 5 s, the one with the
    // lower order is found. An empty list gives nullptr.
    std::shared_ptr<Entry> earliest() const {
        std::shared_ptr<Entry> found;
        for (const auto& e : entries)
            if (!found || e->due < found->due || (e->due == found->due && e->order < found->order))
                found = e;
        return found;
    }
    void moveTo(Clock::time_point when) {
        // The wall clock moves by a distance, so a shift made by setDate() stays: from 10 s to 15
        // s, a date of 12:00:00 becomes 12:00:05.
        date += when - now;
        now = when;
    }
};

class ManualScheduler::EntryTask : public Scheduler::Task {
  public:
    EntryTask(std::weak_ptr<Core> core, std::shared_ptr<Entry> entry)
        : core_(std::move(core)), entry_(std::move(entry)) {}
    void cancel() override {
        auto core = core_.lock();
        if (!core) return;
        // Declared ahead of the lock and so destroyed after the unlock: what the call-back
        // captured may reach back into the scheduler as it dies, and the mutex is not recursive.
        std::shared_ptr<const std::function<void()>> call;
        std::lock_guard lock(core->mutex);
        call = core->remove(*entry_);
    }
    bool isPending() const override { return entry_->pending; }

  private:
    const std::weak_ptr<Core> core_;
    const std::shared_ptr<Entry> entry_;
};

ManualScheduler::ManualScheduler(WallClock::time_point date) : core_(std::make_shared<Core>()) {
    core_->date = date;
}

ManualScheduler::~ManualScheduler() {
    std::vector<std::shared_ptr<const std::function<void()>>> calls;
    std::lock_guard lock(core_->mutex);
    while (!core_->entries.empty()) calls.push_back(core_->remove(*core_->entries.back()));
}

Scheduler::Clock::time_point ManualScheduler::now() const {
    std::lock_guard lock(core_->mutex);
    return core_->now;
}

Scheduler::WallClock::time_point ManualScheduler::date() const {
    std::lock_guard lock(core_->mutex);
    return core_->date;
}

void ManualScheduler::setDate(WallClock::time_point date) {
    std::lock_guard lock(core_->mutex);
    core_->date = date;
}

void ManualScheduler::advance(Duration span) {
    std::unique_lock lock(core_->mutex);
    // A negative span counts as zero, which still runs what is due at this very moment.
    const Clock::time_point until = core_->now + std::max(span, Duration::zero());
    for (;;) {
        auto entry = core_->earliest();
        if (!entry || entry->due > until) break;
        core_->moveTo(entry->due);
        std::shared_ptr<const std::function<void()>> call;
        if (entry->interval > Duration::zero()) {
            // The next beat is set before the call runs, so the call can cancel it; the copied
            // pointer keeps the call-back alive meanwhile. From 0 s, a first due time of 1 s and
            // an interval of 2 s run at 1, 3 and 5 s in a span of 5 s.
            entry->due += entry->interval;
            call = entry->call;
        } else {
            call = core_->remove(*entry);
        }
        lock.unlock();
        if (call) (*call)();
        call.reset();
        lock.lock();
    }
    core_->moveTo(until);
}

std::vector<ManualScheduler::Pending> ManualScheduler::pending() const {
    std::lock_guard lock(core_->mutex);
    auto entries = core_->entries;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a->due < b->due || (a->due == b->due && a->order < b->order);
    });
    std::vector<Pending> result;
    for (const auto& entry : entries) result.push_back({entry->due - core_->now, entry->interval});
    return result;
}

std::shared_ptr<Scheduler::Task> ManualScheduler::schedule(Duration first, Duration interval,
                                                           std::function<void()> call) {
    auto entry = std::make_shared<Entry>();
    entry->interval = interval;
    entry->call = std::make_shared<const std::function<void()>>(std::move(call));
    {
        std::lock_guard lock(core_->mutex);
        entry->due = core_->now + first;
        entry->order = core_->nextOrder++;
        core_->entries.push_back(entry);
    }
    return std::make_shared<EntryTask>(core_, std::move(entry));
}

}  // namespace platform
