#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pane/AgentNotificationCenter.h"
#include "pane/MainQueue.h"

class IDaemonConnection;
class STVAutoLogin;

class STVAutoLoginDelegate {
  public:
    virtual ~STVAutoLoginDelegate() = default;
    // The page was opened; the delegate may destroy the auto-login here.
    virtual void autoLoginDidFinish(STVAutoLogin& autoLogin) = 0;
};

// Opens one of the service's web pages in the user's browser, already logged in: asks the agent
// for a fresh one-time auto-login id for a location word ("UPGRADE", "PORTAL"), waits up to 10 s
// for the agent to announce it, and opens the page with the id. Without an announcement in
// time it opens the page with the id the agent holds then, and the plain web site when the
// agent holds none. The id lets anyone who has it in, so it is never logged. One object serves
// one auto-login, on the main thread.
class STVAutoLogin {
  public:
    using OpenURL = std::function<void(const std::string& url)>;

    static constexpr std::chrono::seconds kWaitingTime{10};
    // The setting that holds the web site's base URL ("https://" and a host name).
    static constexpr const char* kWebSiteURLKey = "WebSiteURL";
    static constexpr const char* kDefaultWebSiteURL = "https://www.stovari.test";

    struct Environment {
        MainQueue* mainQueue = nullptr;
        OpenURL openURL;
        std::string webSiteURL;  // empty: the setting's
    };

    // `connection` and `notifications` may be missing: then nothing is asked and nothing
    // arrives, and the plain web site opens after the wait.
    STVAutoLogin(std::string location, std::shared_ptr<IDaemonConnection> connection,
                 std::string notificationObject,
                 std::shared_ptr<AgentNotificationCenter> notifications, Environment environment);
    ~STVAutoLogin();
    STVAutoLogin(const STVAutoLogin&) = delete;
    STVAutoLogin& operator=(const STVAutoLogin&) = delete;

    void run();

    const std::string& loc() const { return loc_; }
    void setLoc(std::string location) { loc_ = std::move(location); }
    STVAutoLoginDelegate* delegate() const { return delegate_; }
    void setDelegate(STVAutoLoginDelegate* delegate) { delegate_ = delegate; }
    // The announcement for this location arrived and the page was opened with its id.
    bool success() const { return success_; }

    // The page for an id; the web site itself without one.
    static std::string pageAddress(const std::string& webSiteURL,
                                   const std::optional<std::string>& udid);
    // The web site's base URL from the settings, or the default.
    static std::string webSiteURLString();

  private:
    void autoLogin(const AgentNotificationCenter::Notification& notification);
    void stopWaitingNotification();
    void stopObserving();
    void openPage();

    std::string loc_;
    std::shared_ptr<IDaemonConnection> connection_;
    std::string distributedObject_;
    std::shared_ptr<AgentNotificationCenter> notifications_;
    Environment environment_;
    STVAutoLoginDelegate* delegate_ = nullptr;
    std::unique_ptr<MainQueue::Timer> timer_;
    std::optional<AgentNotificationCenter::Token> observation_;
    bool success_ = false;
};
