/*
 * Keeps a list of observers and passes posted notifications to those that want them. post()
 * collects the matches under the mutex and delivers after releasing it, so a callback may add,
 * remove or post in turn. The removed flag, not the list, stops a delivery already collected or
 * queued. Observation bundles several tokens of the default center and gives them back together.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <atomic>

#include "platform/RunLoop.h"

namespace platform {

struct NotificationCenter::Observer {
    Token token;
    std::string name;
    const void* object;
    Callback callback;
    std::shared_ptr<RunLoop> runLoop;
    std::atomic<bool> removed{false};

    bool wants(const Notification& notification) const {
        return (name.empty() || name == notification.name) &&
               (object == nullptr || object == notification.object);
    }
};

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string_view name, const void* object,
                                                          Callback callback, RunLoop* deliverOn) {
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->object = object;
    observer->callback = std::move(callback);
    // The observer shares ownership of the loop, which therefore lives at least until the observer
    // is gone.
    if (deliverOn) observer->runLoop = deliverOn->shared_from_this();
    std::lock_guard lock(mutex_);
    observer->token = nextToken_++;
    observers_.push_back(observer);
    return observer->token;
}

void NotificationCenter::removeObserver(Token token) {
    // Outlives the lock below, so a callback destroyed here, with all it captured, dies with the
    // mutex free.
    std::shared_ptr<Observer> removed;
    {
        std::lock_guard lock(mutex_);
        const auto it =
            std::find_if(observers_.begin(), observers_.end(),
                         [token](const auto& observer) { return observer->token == token; });
        if (it == observers_.end()) return;
        removed = std::move(*it);
        observers_.erase(it);
    }
    removed->removed = true;
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& observer : observers_) {
            if (observer->wants(notification)) matching.push_back(observer);
        }
    }
    for (const auto& observer : matching) {
        // An earlier callback of this same post may have removed this observer.
        if (observer->removed) continue;
        if (!observer->runLoop) {
            observer->callback(notification);
            continue;
        }
        // Both captures are copies, since the poster's notification may be gone when the loop gets
        // to this. The flag is read again there because the observer may be removed while the call
        // waits.
        observer->runLoop->perform(
            [observer, notification] {
                if (!observer->removed) observer->callback(notification);
            },
            RunLoop::kCommonModes);
    }
}

void NotificationCenter::post(std::string_view name, const void* object,
                              std::shared_ptr<const Value> userInfo) {
    post(Notification{std::string(name), object, std::move(userInfo)});
}

void NotificationCenter::Observation::start(std::initializer_list<const char*> names,
                                            const void* object, const Callback& callback) {
    if (isObserving()) return;
    // The callback is copied for every name, so state it should share between names must be held
    // by pointer or reference.
    for (const char* name : names)
        tokens_.push_back(defaultCenter().addObserver(name, object, callback));
}

void NotificationCenter::Observation::stop() {
    for (Token token : tokens_) defaultCenter().removeObserver(token);
    tokens_.clear();
}

}  // namespace platform
