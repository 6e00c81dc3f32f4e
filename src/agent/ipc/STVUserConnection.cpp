/*
 * Puts the client manager behind the interface the IPC server uses for account matters: calls are
 * forwarded to it, and its notifications are posted again with this adapter as the sender.
 * Bandwidth options take one step more, through the options manager that the client manager
 * supplies. With no client manager, commands do nothing and queries give null, nothing or 0. The
 * subscription follows the manager, starting when one is set and ending when it is replaced or the
 * adapter is destroyed.
 */
#include "agent/ipc/STVUserConnection.h"

#include "agent/client/STVClientManager.h"
#include "platform/Value.h"

STVUserConnection::~STVUserConnection() {
    // Ends the subscription first, because its handler calls back through a bare this.
    stopToObserveClientManagerNotifications();
}

void STVUserConnection::setClientManager(std::shared_ptr<STVClientManager> clientManager) {
    // Stopping comes before the assignment and starting after it, as starting takes the sender's
    // address from clientManager_. With null, nothing is observed afterwards.
    stopToObserveClientManagerNotifications();
    clientManager_ = std::move(clientManager);
    startToObserveClientManagerNotifications();
}

void STVUserConnection::startToObserveClientManagerNotifications() {
    if (!clientManager_) return;
    clientManagerNotifications_.start(
        {STVClientManager::kSTVClientManagerStatusChangedNotification,
         STVClientManager::kSTVClientManagerLoginErrorNotification,
         STVClientManager::kSTVClientManagerAccountInfoChangedNotification,
         STVClientManager::kSTVClientManagerAutoLoginUDIDChangedNotification,
         STVClientManager::kSTVClientManagerNewMessageReceivedKey},
        clientManager_.get(),
        [this](const platform::Notification& n) { clientManagerNotificationReceived(n); });
}

void STVUserConnection::stopToObserveClientManagerNotifications() {
    clientManagerNotifications_.stop();
}

void STVUserConnection::clientManagerNotificationReceived(
    const platform::Notification& notification) {
    // Drops anything not sent by the manager held now, including a late notification from a
    // replaced one.
    if (!clientManager_ || notification.object != clientManager_.get()) return;
    auto& center = platform::NotificationCenter::defaultCenter();
    const std::string& name = notification.name;
    if (name == STVClientManager::kSTVClientManagerStatusChangedNotification) {
        center.post(kIUserConnectionConnectionStatusChangedNotification, this);
    } else if (name == STVClientManager::kSTVClientManagerLoginErrorNotification) {
        // Stays null unless the payload holds a dictionary under the manager's error key. The
        // notification goes out either way, so listeners learn of a failed login even when no
        // details came with it.
        std::shared_ptr<const platform::Value> userInfo;
        if (notification.userInfo) {
            const platform::Value& error =
                (*notification.userInfo)[STVClientManager::kSTVClientManagerLoginErrorKey];
            if (error.isDictionary())
                userInfo = std::make_shared<platform::Value>(
                    platform::Value::dictionary({{kIUserConnectionLoginErrorKey, error}}));
        }
        center.post(kIUserConnectionLoginErrorNotification, this, userInfo);
    } else if (name == STVClientManager::kSTVClientManagerAccountInfoChangedNotification) {
        center.post(kIUserConnectionAccountInfoChangedNotification, this);
    } else if (name == STVClientManager::kSTVClientManagerAutoLoginUDIDChangedNotification) {
        // The payload is passed on as it came, possibly null and still under the manager's keys,
        // unlike the login error, which gets a new key.
        center.post(kIUserConnectionAutoLoginUDIDChangedNotification, this, notification.userInfo);
    } else if (name == STVClientManager::kSTVClientManagerNewMessageReceivedKey) {
        center.post(kIUserConnectionNewMessageReceived, this, notification.userInfo);
    }
}

void STVUserConnection::updateUDIDWithLocation(const std::string& location) {
    if (clientManager_) clientManager_->updateUDIDWithLocation(location);
}

std::optional<std::string> STVUserConnection::udidWithLocation(const std::string& location) {
    return clientManager_ ? clientManager_->udidWithLocation(location) : std::nullopt;
}

void STVUserConnection::signUpWithFirstName(const std::string& firstName,
                                            const std::string& lastName, const std::string& email,
                                            const std::string& password) {
    if (clientManager_) clientManager_->signUpWithFirstName(firstName, lastName, email, password);
}

void STVUserConnection::loginWithEmail(const std::string& email, const std::string& password) {
    if (clientManager_) clientManager_->loginWithEmail(email, password);
}

void STVUserConnection::logout() {
    if (clientManager_) clientManager_->logout();
}

void STVUserConnection::updateBandwidthOptions(std::shared_ptr<const STVBandwidthOptions> options) {
    if (!clientManager_) return;
    // The client manager may have no options manager to give; the update is then dropped without
    // any sign to the caller.
    if (auto manager = clientManager_->bandwidthOptionsManager())
        manager->updateBandwidthOptions(options);
}

void STVUserConnection::performCallback(const std::string& query) {
    if (clientManager_) clientManager_->performCallback(query);
}

std::optional<STVAccountInfo> STVUserConnection::currentAccountInfo() {
    return clientManager_ ? clientManager_->currentAccountInfo() : std::nullopt;
}

std::shared_ptr<const STVBandwidthOptions> STVUserConnection::currentBandwidthOptions() {
    // Null can mean either that there is no client manager or that it has no options manager, so
    // callers have to allow for it.
    if (!clientManager_) return nullptr;
    auto manager = clientManager_->bandwidthOptionsManager();
    return manager ? manager->currentBandwidthOptions() : nullptr;
}

std::uint64_t STVUserConnection::connectionStatus() {
    if (!clientManager_) return 0;
    // Reduces the manager's status to three values: kLoggingIn gives 1, kLoggedIn gives 2, and
    // every other state gives 0, the same answer as with no manager. A status added to the manager
    // later would also read as 0 until it gets a case here.
    switch (clientManager_->status()) {
        case STVClientManager::kLoggingIn:
            return 1;
        case STVClientManager::kLoggedIn:
            return 2;
        default:
            return 0;
    }
}
