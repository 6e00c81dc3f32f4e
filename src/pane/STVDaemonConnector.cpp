/*
 * Keeps one link to the user's agent and turns what the agent says into cached state and local
 * notifications. connect is the centre: it tears down the old link, searches for an agent, builds
 * a proxy, then rereads list, previous status, configuring state and login status in that order.
 * It runs again when the bus connection dies, the proxy is lost, the search asks for another try
 * or an agent announces itself. Calls from outside go through proxy(), which gives null without a
 * live agent, so they fall back to none, null or false.
 */
#include "pane/STVDaemonConnector.h"

#include <algorithm>

#include "connector/IDaemonConnection.h"
#include "pane/AgentBus.h"
#include "pane/AgentSearch.h"
#include "pane/MainQueue.h"
#include "pane/STVDaemonConnectionProxy.h"
#include "pane/STVDeviceTransaction.h"
#include "platform/NotificationCenter.h"

using platform::Value;
using Notification = AgentNotificationCenter::Notification;

namespace {

// Names observed from the agent on behalf of the user side. Each needs its branch in
// userNotificationReceived, since a name without one is received and silently dropped.
constexpr const char* kUserNotifications[] = {
    kIDaemonConnectionConnectionStatusChangedNotification,
    kIDaemonConnectionLoginErrorNotification,
    kIDaemonConnectionAccountInfoChangedNotification,
    kIDaemonConnectionAutoLoginUDIDChangedNotification,
    kIDaemonConnectionBandwidthOptionsChangedNotification,
};

// The device side's names, matched by the branches of deviceNotificationReceived in the same way.
constexpr const char* kDeviceNotifications[] = {
    kIDaemonConnectionDeviceListChangedNotification,
    kIDaemonConnectionDeviceErrorNotification,
    kIDaemonConnectionDeviceConfigurationStatusChangedNotification,
    kIDaemonConnectionDevicePreviousConfiguringStatusChangedNotification,
};

// The error an agent's notification carries; none when it carries no user info.
std::optional<STVError> errorOf(const Notification& notification) {
    if (notification.userInfo.empty()) return std::nullopt;
    return STVError::fromDictionary(Value(notification.userInfo));
}

// Wraps the error as a dictionary with one entry, the given key holding the error's own dictionary
// form, so a local observer must look it up under that key.
std::shared_ptr<const Value> userInfoWith(const char* key, const STVError& error) {
    return std::make_shared<const Value>(Value::dictionary({{key, error.dictionary()}}));
}

// Turns the agent's number into the connector's status: 2 gives logged in, 1 logging in, and
// anything else, such as 0, logged out. No agent is not among the answers;
// updateConnectorStatusAndPostNotification sets that itself.
uint64_t connectorStatusFor(int32_t agentStatus) {
    switch (agentStatus) {
        case 2:
            return kUserConnectorStatusLoggedIn;
        case 1:
            return kUserConnectorStatusLoggingIn;
        default:
            // Logged out, and a failed login (3), alike.
            return kUserConnectorStatusLoggedOut;
    }
}

}  // namespace

STVDaemonConnector::STVDaemonConnector(MainQueue& mainQueue)
    : STVDaemonConnector(mainQueue, Environment()) {}

STVDaemonConnector::STVDaemonConnector(MainQueue& mainQueue, Environment environment)
    : mainQueue_(mainQueue),
      environment_(std::move(environment)),
      self_(std::make_shared<STVDaemonConnector*>(this)) {
    // The bus may be null here, which is why the methods below test it before use. The search is
    // made either way, because connect calls it without a test.
    bus_ = AgentBus::open(mainQueue_,
                          {environment_.busAddress, environment_.userName, environment_.agentUser});
    search_ = std::make_unique<AgentSearch>(mainQueue_, bus_, environment_.timeLimit);
    if (bus_) {
        // The handler holds a weak pointer to the cell that contains this connector's address. It
        // does nothing once the cell is gone or has been set to null by the destructor, and
        // nothing while there is no proxy that could have died.
        std::weak_ptr<STVDaemonConnector*> weak = self_;
        bus_->setConnectionDiedHandler([weak] {
            auto self = weak.lock();
            if (self && *self && (*self)->daemonConnection_) (*self)->connect(true, true);
        });
    }
    connect(false, true);
}

STVDaemonConnector::~STVDaemonConnector() {
    *self_ = nullptr;
    // Timer and search go first because their callbacks hold a plain this. The observers and the
    // connection come next, as removing them needs the bus, and the bus is released last.
    statusRetry_.reset();
    search_.reset();
    stopObservingAvailability();
    stopObservingAgent();
    dropConnection();
    bus_.reset();
}

// The pointer is borrowed and stays valid until the next connect or dropConnection. Any call
// through it can lose the agent, so code that must tell a real answer from a failed one asks
// proxy() again after the call.
STVDaemonConnectionProxy* STVDaemonConnector::proxy() const {
    if (!daemonConnection_ || daemonConnection_->isLost()) return nullptr;
    return daemonConnection_.get();
}

void STVDaemonConnector::recreateConnectionAndPostNotification(bool post) {
    connect(post, true);
}

// Starts by undoing everything an earlier run set up, so it can be called in any state without
// leaving two timers, two searches or doubled observers. With lookForAgent false it skips the
// search and goes on as without an agent.
void STVDaemonConnector::connect(bool post, bool lookForAgent) {
    statusRetry_.reset();
    search_->stop();
    stopObservingAvailability();
    stopObservingAgent();
    dropConnection();
    // The callback given to the search repeats the whole of connect with posting on, whatever this
    // run was asked to do.
    if (lookForAgent && search_->find([this] { connect(true, true); })) {
        std::weak_ptr<STVDaemonConnector*> weak = self_;
        // The lost handler has to name its proxy, but the address is unknown until the proxy is
        // built. The handler therefore shares this cell, which is filled right after construction
        // and read when the queued work runs.
        auto lost = std::make_shared<const STVDaemonConnectionProxy*>(nullptr);
        daemonConnection_ = std::make_shared<STVDaemonConnectionProxy>(
            bus_, environment_.timeLimit, [&queue = mainQueue_, weak, lost] {
                // Not from inside the call that failed: the connector is in the middle of
                // something.
                queue.perform([weak, lost] {
                    auto self = weak.lock();
                    if (self && *self) (*self)->agentLost(*lost);
                });
            });
        *lost = daemonConnection_.get();
        // This is the first call to the new agent and can already lose it. The name it returns is
        // what startObservingAgent filters on, so it must be fetched first.
        distributedNotificationObject_ = daemonConnection_->distributedNotificationObject();
        startObservingAgent();
    }
    // Asks proxy() rather than the search result, so an agent lost during the call above is also
    // waited for.
    if (!proxy()) startObservingAvailability();
    const bool wasBusy = agentBusy_;
    // Busy means there is no usable proxy but the search intends another try. The early return
    // below then leaves list, configuring state and status untouched, and posts only on the step
    // from not busy to busy, not at each further try.
    agentBusy_ = !proxy() && search_->willLookAgain();
    // An agent that holds a name but did not answer in time is busy, not gone: what was known
    // stands until it is found.
    if (agentBusy_) {
        if (post && !wasBusy) postUser(kIUserConnectorStatusChangedNotification);
        return;
    }
    // Kept to see whether the status step posts by itself. If the status changes, that step has
    // already told observers; if not, the end of the busy state is posted separately, so they hear
    // of it once either way.
    const uint64_t before = userConnectorStatus_;
    // The list step works with the status from before this connection.
    updateDeviceListAndPostNotification(post);
    updateDevicePreviousConfiguringStatusAndPostNotification(post);
    updateDeviceConfigurationStatusAndPostNotification(post);
    updateConnectorStatusAndPostNotification(post);
    // A busy agent that let its name go leaves the status as it was: say so all the same.
    if (post && wasBusy && userConnectorStatus_ == before)
        postUser(kIUserConnectorStatusChangedNotification);
}

void STVDaemonConnector::dropConnection() {
    // Gives up only the connector's share of the proxy. An auto-login made earlier may still hold
    // its own, so the object can outlive this line.
    daemonConnection_.reset();
    distributedNotificationObject_.clear();
    if (bus_) bus_->disconnect();
}

void STVDaemonConnector::agentLost(const STVDaemonConnectionProxy* lost) {
    // This work was queued, so connect may have replaced the proxy since. Comparing addresses
    // makes a late message about an old proxy harmless to the new one.
    if (lost == nullptr || daemonConnection_.get() != lost) return;
    // Its name has gone (or the bus): wait for an agent to announce itself.
    connect(true, false);
}

void STVDaemonConnector::startObservingAgent() {
    // Without the agent's object name there is nothing to filter by, so no observer is added.
    if (!bus_ || distributedNotificationObject_.empty()) return;
    auto& notifications = *bus_->notifications();
    // The test for an empty list keeps a second call from registering the same names again, which
    // would handle each notification twice.
    if (userObservations_.empty()) {
        for (const char* name : kUserNotifications) {
            userObservations_.push_back(notifications.addObserver(
                name, distributedNotificationObject_,
                [this](const Notification& n) { userNotificationReceived(n); }));
        }
    }
    if (deviceObservations_.empty()) {
        for (const char* name : kDeviceNotifications) {
            deviceObservations_.push_back(notifications.addObserver(
                name, distributedNotificationObject_,
                [this](const Notification& n) { deviceNotificationReceived(n); }));
        }
    }
}

void STVDaemonConnector::stopObservingAgent() {
    if (!bus_) return;
    for (auto token : userObservations_) bus_->notifications()->removeObserver(token);
    for (auto token : deviceObservations_) bus_->notifications()->removeObserver(token);
    // The lists must be emptied as well as unregistered, because startObservingAgent adds
    // observers only to an empty list.
    userObservations_.clear();
    deviceObservations_.clear();
}

void STVDaemonConnector::startObservingAvailability() {
    // A token already held means the announcement is being watched, so at most one such observer
    // exists.
    if (!bus_ || availabilityObservation_) return;
    // From any agent of the user: announcements come from a newly started one.
    availabilityObservation_ = bus_->notifications()->addObserver(
        kIDaemonConnectionBecomeAvailableNotification, std::nullopt, [this](const Notification&) {
            stopObservingAvailability();
            connect(true, true);
        });
}

void STVDaemonConnector::stopObservingAvailability() {
    if (bus_ && availabilityObservation_)
        bus_->notifications()->removeObserver(*availabilityObservation_);
    availabilityObservation_.reset();
}

void STVDaemonConnector::userNotificationReceived(const Notification& notification) {
    const std::string& name = notification.name;
    if (name == kIDaemonConnectionConnectionStatusChangedNotification) {
        updateConnectorStatusAndPostNotification(true);
    } else if (name == kIDaemonConnectionLoginErrorNotification) {
        auto error = errorOf(notification);
        // A login error is passed on even when it carries no error, with null user info, so
        // observers must be ready for that. A device error without one is dropped instead.
        postUser(kIUserConnectorLoginErrorNotification,
                 error ? userInfoWith(kIUserConnectorLoginErrorKey, *error) : nullptr);
    } else if (name == kIDaemonConnectionAccountInfoChangedNotification) {
        postUser(kIUserConnectorAccountInfoChangedNotification);
    } else if (name == kIDaemonConnectionAutoLoginUDIDChangedNotification) {
        postUser(kIUserConnectorAutoLoginUDIDChangedNotification);
    } else if (name == kIDaemonConnectionBandwidthOptionsChangedNotification) {
        platform::NotificationCenter::defaultCenter().post(
            kIUserConnectorBandwidthOptionsChangedNotification, nullptr,
            notification.userInfo.empty()
                ? nullptr
                : std::make_shared<const Value>(Value(notification.userInfo)));
    }
}

void STVDaemonConnector::deviceNotificationReceived(const Notification& notification) {
    const std::string& name = notification.name;
    if (name == kIDaemonConnectionDeviceListChangedNotification) {
        updateDeviceListAndPostNotification(true);
    } else if (name == kIDaemonConnectionDeviceErrorNotification) {
        if (auto error = errorOf(notification)) {
            postDevice(kIDeviceConnectorDeviceErrorNotification,
                       userInfoWith(kIDeviceConnectorDeviceErrorNotificationErrorKey, *error));
        }
    } else if (name == kIDaemonConnectionDeviceConfigurationStatusChangedNotification) {
        updateDeviceConfigurationStatusAndPostNotification(true);
    } else if (name == kIDaemonConnectionDevicePreviousConfiguringStatusChangedNotification) {
        updateDevicePreviousConfiguringStatusAndPostNotification(true);
    }
}

// The connector has two base classes, and their addresses within the object differ. The cast picks
// the address that goes out as the notification's object, so an observer must filter with an
// IUserConnector pointer here and an IDeviceConnector pointer for postDevice.
void STVDaemonConnector::postUser(const char* name, std::shared_ptr<const Value> userInfo) {
    platform::NotificationCenter::defaultCenter().post(
        name, static_cast<const IUserConnector*>(this), std::move(userInfo));
}

void STVDaemonConnector::postDevice(const char* name, std::shared_ptr<const Value> userInfo) {
    platform::NotificationCenter::defaultCenter().post(
        name, static_cast<const IDeviceConnector*>(this), std::move(userInfo));
}

void STVDaemonConnector::updateConnectorStatusAndPostNotification(bool post) {
    uint64_t previous = userConnectorStatus_;
    uint64_t status = kUserConnectorStatusNoAgent;
    // A fresh read replaces a retry still waiting, so at most one is pending.
    statusRetry_.reset();
    if (auto* agent = proxy()) {
        int32_t agentStatus = agent->connectionStatus();
        // A failed call answers 0, which connectorStatusFor would read as logged out. Both kinds
        // of failure, a lost agent and a timeout, are therefore checked before the number is used.
        if (!proxy()) {
            status = kUserConnectorStatusNoAgent;  // it lost its name meanwhile
        } else if (agent->lastCallTimedOut()) {
            // Busy, not gone: what was known stands until it answers.
            status = previous;
            // The retry posts on a change even if this read was told not to. If it times out as
            // well, it schedules the next one, so reading goes on every so often until the agent
            // answers or is lost.
            statusRetry_ =
                mainQueue_.schedule(kStatusRetryDelay, MainQueue::Clock::duration::zero(),
                                    [this] { updateConnectorStatusAndPostNotification(true); });
        } else {
            status = connectorStatusFor(agentStatus);
        }
    }
    userConnectorStatus_ = status;
    if (post && status != previous) postUser(kIUserConnectorStatusChangedNotification);
}

// Acts by the cached login status: logged in asks the agent, logged out gives an empty list, and
// with logging in or no agent the old list stays. Because connect runs this before the status
// step, losing the agent while logged in still finds logged in here and empties the list.
void STVDaemonConnector::updateDeviceListAndPostNotification(bool post) {
    std::optional<DeviceList> list;
    if (userConnectorStatus_ == kUserConnectorStatusLoggedIn) {
        list = proxy() ? proxy()->deviceList() : DeviceList{};
    } else if (userConnectorStatus_ == kUserConnectorStatusLoggedOut) {
        list = DeviceList{};
    }
    if (!list) return;
    {
        // The lock covers only the swap. The agent was asked before it, so a slow answer blocks no
        // reader, and the notification is posted after it, so an observer may call deviceList()
        // without locking the same mutex twice.
        std::lock_guard lock(deviceListLock_);
        deviceList_ = std::move(list);
    }
    // Posted on every replacement, whatever the new list holds.
    if (post) postDevice(kIDeviceConnectorDeviceListChangedNotification);
}

void STVDaemonConnector::updateDeviceConfigurationStatusAndPostNotification(bool post) {
    std::optional<std::string> current;
    std::optional<std::vector<std::string>> remaining;
    std::optional<STVError> error;
    uint64_t status = 0;
    if (auto* agent = proxy())
        status = agent->deviceConfiguringStatusAndIDOfCurrentDevice(&current, &remaining, &error);
    // Counts none as 0, so no list and an empty list are the same to the comparison below.
    auto count = [](const std::optional<std::vector<std::string>>& ids) {
        return ids ? ids->size() : 0;
    };
    // Waiting devices are compared by number: going from two ids to one is a change. The device in
    // progress is compared by id, with a separate test for the case where there was one and now
    // there is none.
    bool changed = status != currentConfiguringStatus_ ||
                   (current && current != IDOfDeviceWhichIsConfiguredNow_) ||
                   (!current && IDOfDeviceWhichIsConfiguredNow_) ||
                   count(remaining) != count(IDsOfDevicesWhichWillBeConfigured_);
    if (!changed) return;
    currentConfiguringStatus_ = status;
    IDOfDeviceWhichIsConfiguredNow_ = std::move(current);
    IDsOfDevicesWhichWillBeConfigured_ = std::move(remaining);
    currentConfiguringError_ = std::move(error);
    if (post) postDevice(kIDeviceConnectorDeviceConfigurationStatusChangedNotification);
}

// Without an agent the status reads as 0, so losing the agent counts as a change if another value
// was cached.
void STVDaemonConnector::updateDevicePreviousConfiguringStatusAndPostNotification(bool post) {
    int32_t status = proxy() ? proxy()->previousConfiguringStatus() : 0;
    if (status == previousConfiguringStatus_) return;
    previousConfiguringStatus_ = status;
    if (post) postDevice(kIDeviceConnectorDevicePreviousConfiguringStatusChangedNotification);
}

// IUserConnector

void STVDaemonConnector::updateAutoLoginUDIDForLocation(const std::string& location) {
    if (auto* agent = proxy()) agent->updateUDIDWithLocation(location);
}

std::optional<std::string> STVDaemonConnector::autoLoginUdidForLocation(
    const std::string& location) {
    return proxy() ? proxy()->udidWithLocation(location) : std::nullopt;
}

void STVDaemonConnector::signUpWithFirstName(const std::string& firstName,
                                             const std::string& lastName, const std::string& email,
                                             const std::string& password) {
    if (auto* agent = proxy()) agent->signUpWithFirstName(firstName, lastName, email, password);
}

// Nothing comes back from here. The outcome arrives later through the agent's notifications,
// either as a status change or as a login error.
void STVDaemonConnector::loginWithEmail(const std::string& email, const std::string& password) {
    if (auto* agent = proxy()) agent->loginWithEmail(email, password);
}

std::optional<STVAccountInfo> STVDaemonConnector::accountInfo() {
    return proxy() ? proxy()->accountInfo() : std::nullopt;
}

std::shared_ptr<const STVBandwidthOptions> STVDaemonConnector::bandwidthOptions() {
    return proxy() ? proxy()->bandwidthOptions() : nullptr;
}

void STVDaemonConnector::updateBandwidthOptions(
    std::shared_ptr<const STVBandwidthOptions> options) {
    if (auto* agent = proxy()) agent->updateBandwidthOptions(std::move(options));
}

void STVDaemonConnector::logout() {
    if (auto* agent = proxy()) agent->logout();
}

std::optional<std::string> STVDaemonConnector::clientVersion() {
    if (!proxy()) return std::nullopt;
    std::string version = proxy()->clientVersion();
    // The second look at proxy() tells a lost agent from an answer: if the agent went during the
    // call, the result is none instead of an empty string.
    return proxy() ? std::optional<std::string>(version) : std::nullopt;
}

std::shared_ptr<STVCommonInfo> STVDaemonConnector::commonInfo() {
    return proxy() ? proxy()->commonInfo() : nullptr;
}

std::optional<std::string> STVDaemonConnector::lastLoginEmail() {
    return proxy() ? proxy()->lastLoginEmail() : std::nullopt;
}

std::optional<std::string> STVDaemonConnector::lastPassword() {
    return proxy() ? proxy()->lastPassword() : std::nullopt;
}

std::unique_ptr<STVAutoLogin> STVDaemonConnector::getAutoLoginWithLocation(
    const std::string& location) {
    std::shared_ptr<IDaemonConnection> connection;
    // The auto-login gets a share of the current proxy, or null without a live agent. It does not
    // follow the connector to a later proxy, and it keeps a pointer to the main queue, which must
    // outlive it.
    if (proxy()) connection = daemonConnection_;
    return std::make_unique<STVAutoLogin>(
        location, std::move(connection), distributedNotificationObject_,
        bus_ ? bus_->notifications() : nullptr,
        STVAutoLogin::Environment{&mainQueue_, environment_.openURL, environment_.webSiteURL});
}

// IDeviceConnector

std::optional<IDeviceConnector::DeviceList> STVDaemonConnector::deviceList() {
    std::lock_guard lock(deviceListLock_);
    // Returns a copy made under the lock, so the caller's list is unaffected by a later
    // replacement. None means no list has been set yet, unlike an empty list.
    return deviceList_;
}

std::optional<std::string> STVDaemonConnector::IDOfDeviceWhichIsConfiguredNow() {
    return IDOfDeviceWhichIsConfiguredNow_;
}

std::optional<std::vector<std::string>> STVDaemonConnector::IDsOfDevicesWhichWillBeConfigured() {
    return IDsOfDevicesWhichWillBeConfigured_;
}

std::optional<STVError> STVDaemonConnector::currentError() {
    return currentConfiguringError_;
}

bool STVDaemonConnector::isAllDevicesWasConfigured() {
    // Looks at the cached waiting list only, so the answer is also true before any agent has
    // reported one.
    return !IDsOfDevicesWhichWillBeConfigured_ || IDsOfDevicesWhichWillBeConfigured_->empty();
}

void STVDaemonConnector::applyDeviceTransaction(const STVDeviceTransaction* transaction) {
    if (transaction == nullptr) return;
    if (auto* agent = proxy()) {
        const auto& add = transaction->devicesToAdd();
        const auto& remove = transaction->devicesToRemove();
        // Both id lists are passed as present even when empty; the agent receives an empty list,
        // not none.
        agent->enableBackupForDevicesWithIDs(std::vector<std::string>(add.begin(), add.end()),
                                             std::vector<std::string>(remove.begin(), remove.end()),
                                             transaction->devicesUIDsToFoldersTreesToSetMapping());
    }
    // Posted even when the status is the one from before: the agent answers calls in order, so
    // an agent that names no device to configure now has finished the transaction already, and
    // whoever waits for it would otherwise never hear of that.
    updateDeviceConfigurationStatusAndPostNotification(false);
    // The refresh above is told not to post, so a change leads to one notification here and not
    // two. It is posted without an agent too.
    postDevice(kIDeviceConnectorDeviceConfigurationStatusChangedNotification);
}

void STVDaemonConnector::userNotifiedAboutWaitingOfAction() {
    if (auto* agent = proxy()) agent->userNotifiedAboutWaitingOfAction();
}

void STVDaemonConnector::retryUserAction() {
    if (auto* agent = proxy()) agent->retryUserAction();
    // Rereads at once so the cached state reflects the agent's reaction, and posts only if
    // something differs. cancelUserAction does the same.
    updateDeviceConfigurationStatusAndPostNotification(true);
}

void STVDaemonConnector::cancelUserAction() {
    if (auto* agent = proxy()) agent->cancelUserAction();
    updateDeviceConfigurationStatusAndPostNotification(true);
}

STVFolderTree::Node STVDaemonConnector::getFolderTreeForDeviceWithUID(
    const std::optional<std::string>& uid) {
    return proxy() ? proxy()->getFolderTreeForDeviceWithUID(uid) : nullptr;
}

bool STVDaemonConnector::isConfiguringOfDeviceWithIDInProgress(
    const std::optional<std::string>& uid) {
    // No uid, or no waiting list, answers false. The check uses the cached list and makes no call
    // to the agent.
    if (!uid || !IDsOfDevicesWhichWillBeConfigured_) return false;
    const auto& ids = *IDsOfDevicesWhichWillBeConfigured_;
    return std::find(ids.begin(), ids.end(), *uid) != ids.end();
}

bool STVDaemonConnector::isConfigurationUnavailableForDeviceWithID(
    const std::optional<std::string>& uid) {
    return proxy() ? proxy()->isConfigurationUnavailableForDeviceWithID(uid) : false;
}

void STVDaemonConnector::setPreviousConfiguringStatusToConfigured() {
    // Changes the agent's value only. The cached previousConfiguringStatus_ follows when it is
    // next reread, on the agent's notification or a new connect.
    if (auto* agent = proxy()) agent->setPreviousConfiguringStatusToConfigured();
}
