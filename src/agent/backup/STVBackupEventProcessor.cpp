#include "agent/backup/STVBackupEventProcessor.h"

#include "platform/Value.h"

namespace {

platform::Value textArray(const std::vector<std::string>& texts) {
    platform::Value::Array array;
    for (const auto& text : texts) array.emplace_back(text);
    return platform::Value(std::move(array));
}

}  // namespace

STVBackupEventProcessor& STVBackupEventProcessor::defaultProcessor() {
    static STVBackupEventProcessor processor;
    return processor;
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

void STVBackupEventProcessor::fileBackuped(const std::string& path) {
    queue_.async([this, path] { addObjects({path}); });
}

void STVBackupEventProcessor::fileScanned(const std::string& path) {
    queue_.async([this, path] { addObjects({path}); });
}

void STVBackupEventProcessor::fileRemoved(const std::string& path) {
    queue_.async([this, path] { addObjects({path}); });
}

void STVBackupEventProcessor::filesScanned(const std::vector<std::string>& paths) {
    queue_.async([this, paths] { addObjects(paths); });
}

void STVBackupEventProcessor::addEvent(const std::string& event) {
    queue_.async([this, event] {
        events_.push_back(event);
        postNotification();
    });
}

void STVBackupEventProcessor::flush() {
    queue_.async([this] { postNotification(); });
}

void STVBackupEventProcessor::sync() {
    queue_.sync([] {});
}

void STVBackupEventProcessor::addObjects(std::vector<std::string> paths) {
    pathsToUpdate_.insert(pathsToUpdate_.end(), paths.begin(), paths.end());
    if (willUpdate_) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(scheduler_->now() - lastUpdate_);
    if (pathsToUpdate_.size() > 10 || elapsed.count() >= 3) {
        postNotification();
        willUpdate_ = false;
        return;
    }
    willUpdate_ = true;
    std::weak_ptr<bool> alive = alive_;
    scheduler_->after(std::chrono::seconds(3) - elapsed, [this, alive] {
        if (!alive.lock()) return;
        queue_.async([this] {
            if (!alive_ || !willUpdate_) return;
            postNotification();
            willUpdate_ = false;
        });
    });
}

void STVBackupEventProcessor::postNotification() {
    lastUpdate_ = scheduler_->now();
    platform::Value payload = platform::Value::dictionary({});
    payload.set(kPathsKey, textArray(pathsToUpdate_));
    payload.set(kEventsKey, textArray(events_));
    if (poster_) poster_(payload);
    pathsToUpdate_.clear();
    events_.clear();
}
