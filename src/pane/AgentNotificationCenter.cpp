/*
 * Keeps the observers in the order they were added and calls those whose name and object match,
 * directly from post().
 */
#include "pane/AgentNotificationCenter.h"

#include <algorithm>

AgentNotificationCenter::Token AgentNotificationCenter::addObserver(
    std::string name, std::optional<std::string> object, Callback callback) {
    Token token = nextToken_++;
    observers_.push_back(std::make_shared<Observer>(
        Observer{token, std::move(name), std::move(object), std::move(callback)}));
    return token;
}

// The flag is for a post() under way, whose copied list still holds the observer after the erase.
// An unknown token is ignored.
void AgentNotificationCenter::removeObserver(Token token) {
    auto found = std::find_if(observers_.begin(), observers_.end(),
                              [token](const auto& observer) { return observer->token == token; });
    if (found == observers_.end()) return;
    (*found)->removed = true;
    observers_.erase(found);
}

void AgentNotificationCenter::post(const Notification& notification) {
    // Observers may come and go while they are called.
    auto observers = observers_;
    // An observer added by a callback is not in this copy and first hears the next post.
    for (const auto& observer : observers) {
        if (observer->removed || observer->name != notification.name) continue;
        if (observer->object && *observer->object != notification.object) continue;
        observer->callback(notification);
    }
}
