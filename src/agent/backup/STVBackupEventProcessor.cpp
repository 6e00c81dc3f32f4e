#include "agent/backup/STVBackupEventProcessor.h"

#include <utility>

#include "platform/Value.h"

STVBackupEventProcessor& STVBackupEventProcessor::defaultProcessor() {
    // Never destroyed: its queue's thread would be ending while the process ends, and a thread
    // that ends beside the exit handlers can free what they free.
    static auto* const processor = new STVBackupEventProcessor;
    return *processor;
}

STVBackupEventProcessor::STVBackupEventProcessor(std::shared_ptr<platform::Scheduler> scheduler)
    : scheduler_(scheduler ? std::move(scheduler) : platform::Scheduler::main()),
      lastUpdate_(scheduler_->now()) {}

STVBackupEventProcessor::~STVBackupEventProcessor() {
    queue_.sync([this] { alive_.reset(); });
}

void STVBackupEventProcessor::setPoster(Poster poster) {
    queue_.async([this, poster = std::move(poster)]() mutable { poster_ = std::move(poster); });
}

void STVBackupEventProcessor::fileBackuped(std::string path) {
    filesScanned({std::move(path)});
}

void STVBackupEventProcessor::fileScanned(std::string path) {
    filesScanned({std::move(path)});
}

void STVBackupEventProcessor::fileRemoved(std::string path) {
    filesScanned({std::move(path)});
}

void STVBackupEventProcessor::filesScanned(std::vector<std::string> paths) {
    std::lock_guard lock(pathsLock_);
    for (auto& path : paths) pathsToUpdate_.emplace_back(std::move(path));
    if (willUpdate_ || postQueued_) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(scheduler_->now() - lastUpdate_);
    if (pathsToUpdate_.size() > 10 || elapsed.count() >= 3) {
        postQueued_ = true;
        queue_.async([this] { postNotification(); });
        return;
    }
    willUpdate_ = true;
    std::weak_ptr<bool> alive = alive_;
    scheduler_->after(std::chrono::seconds(3) - elapsed, [this, alive] {
        if (!alive.lock()) return;
        queue_.async([this] {
            if (alive_) postNotification(true);
        });
    });
}

void STVBackupEventProcessor::addEvent(const std::string& event) {
    queue_.async([this, event] {
        events_.emplace_back(event);
        postNotification();
    });
}

void STVBackupEventProcessor::flush() {
    queue_.async([this] { postNotification(); });
}

void STVBackupEventProcessor::sync() {
    queue_.sync([] {});
}

void STVBackupEventProcessor::postNotification(bool scheduled) {
    platform::Value::Array paths;
    {
        std::lock_guard lock(pathsLock_);
        // A post that comes between (an event's) leaves the scheduled one to come.
        if (scheduled && !std::exchange(willUpdate_, false)) return;
        lastUpdate_ = scheduler_->now();
        postQueued_ = false;
        paths = std::exchange(pathsToUpdate_, {});
    }
    // The paths are held as the payload's own array and handed over, not copied: a scan's first
    // seconds can gather a hundred thousand of them for one post.
    platform::Value::Dictionary payload;
    payload.emplace(kPathsKey, platform::Value(std::move(paths)));
    payload.emplace(kEventsKey, platform::Value(std::exchange(events_, {})));
    if (poster_) poster_(platform::Value(std::move(payload)));
}
