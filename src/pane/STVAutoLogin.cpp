/*
 * Opens the page once, on whichever comes first: the agent's announcement for this location or the
 * end of the wait. run() arms the timer, subscribes and only then asks the agent; both endings
 * pass through stopWaitingNotification(), which drops the subscription and the timer and tells the
 * delegate last. success_ keeps the announcement path from opening the page a second time there.
 */
#include "pane/STVAutoLogin.h"

#include <cctype>
#include <cstdio>

#include "common/STVUserDefaults.h"
#include "connector/IDaemonConnection.h"

namespace {

constexpr const char* kAutoLoginPath = "/r/windows/auto-login?id=";
constexpr const char* kLocationKey = "kLocation";

// Letters, digits and "-_.~" stay, and each other byte becomes "%" and two hex digits: "a b/"
// gives "a%20b%2F".
std::string percentEscaped(const std::string& text) {
    std::string escaped;
    // The unsigned type matters: a negative char is undefined for std::isalnum and would print as
    // more than two hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    return escaped;
}

}  // namespace

STVAutoLogin::STVAutoLogin(std::string location, std::shared_ptr<IDaemonConnection> connection,
                           std::string notificationObject,
                           std::shared_ptr<AgentNotificationCenter> notifications,
                           Environment environment)
    : loc_(std::move(location)),
      connection_(std::move(connection)),
      distributedObject_(std::move(notificationObject)),
      notifications_(std::move(notifications)),
      environment_(std::move(environment)) {
    if (environment_.webSiteURL.empty()) environment_.webSiteURL = webSiteURLString();
}

STVAutoLogin::~STVAutoLogin() {
    stopObserving();
}

std::string STVAutoLogin::pageAddress(const std::string& webSiteURL,
                                      const std::optional<std::string>& udid) {
    // An empty id counts as none, so the address never ends in a bare "id=".
    if (!udid || udid->empty()) return webSiteURL;
    return webSiteURL + kAutoLoginPath + percentEscaped(*udid);
}

std::string STVAutoLogin::webSiteURLString() {
    platform::Value setting = STVUserDefaults::standardUserDefaults().objectForKey(kWebSiteURLKey);
    const std::string* url = setting.asText();
    // A setting that is not text counts as unset, like an empty one.
    if (url == nullptr || url->empty()) return kDefaultWebSiteURL;
    // A trailing separator would double in the page's path.
    std::string base = *url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

void STVAutoLogin::run() {
    timer_ = environment_.mainQueue->schedule(kWaitingTime, MainQueue::Clock::duration::zero(),
                                              [this] { stopWaitingNotification(); });
    // Subscribing comes before the request, so that a quick announcement is not missed.
    if (notifications_ && !observation_) {
        observation_ = notifications_->addObserver(
            kIDaemonConnectionAutoLoginUDIDChangedNotification, distributedObject_,
            [this](const AgentNotificationCenter::Notification& n) { autoLogin(n); });
    }
    if (connection_) connection_->updateUDIDWithLocation(loc_);
}

void STVAutoLogin::autoLogin(const AgentNotificationCenter::Notification& notification) {
    auto location = notification.userInfo.find(kLocationKey);
    // An announcement for another location is ignored and the wait goes on.
    if (location == notification.userInfo.end() || location->second.asText() == nullptr ||
        *location->second.asText() != loc_) {
        return;
    }
    // Must be set before stopWaitingNotification(), which opens the page when it is false.
    success_ = true;
    openPage();
    stopObserving();
    stopWaitingNotification();
}

void STVAutoLogin::stopWaitingNotification() {
    stopObserving();
    timer_.reset();
    if (!success_) openPage();
    // The delegate may destroy this object: nothing may follow.
    if (delegate_) delegate_->autoLoginDidFinish(*this);
}

void STVAutoLogin::stopObserving() {
    // Repeated calls do nothing, since the token is gone after the first.
    if (observation_ && notifications_) notifications_->removeObserver(*observation_);
    observation_.reset();
}

void STVAutoLogin::openPage() {
    std::optional<std::string> udid;
    // The id is read from the agent here, not from the announcement, so the timeout takes the same
    // path.
    if (connection_) udid = connection_->udidWithLocation(loc_);
    if (environment_.openURL) environment_.openURL(pageAddress(environment_.webSiteURL, udid));
}
