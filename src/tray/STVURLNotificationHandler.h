#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pane/STVAutoLogin.h"

class AgentNotificationCenter;
class IDaemonConnection;
class MainQueue;

// The tray's queue of "stovari:" URLs, from other programs' links and from the message window.
// One URL is handled per pass of the main queue, in the order they came; a URL queued again
// before it was handled is handled once. Every URL is checked whole before anything is done
// for it: a URL the handler does not know is dropped silently, a known one with values out of
// range is refused with a WARN line (which never holds the URL's query). Main thread only.
class STVURLNotificationHandler : public STVAutoLoginDelegate {
  public:
    static constexpr const char* kStovariScheme = "stovari";
    static constexpr const char* kCallbackHost = "callback";
    static constexpr const char* kShowStatusHost = "show-status";
    static constexpr const char* kSetBandwidthHost = "set-bandwidth";
    static constexpr const char* kSetBandwitdhActiveParam = "active";
    static constexpr const char* kSetBandwidthIdleParam = "idle";
    static constexpr const char* kSetBandwidthIdleMinutesParam = "idle-minutes";
    static constexpr const char* kAutoLoginHost = "auto-login";
    static constexpr const char* kAutoLoginLocationParam = "location";
    static constexpr const char* kAutoUpdateHost = "auto-update";
    static constexpr const char* kAutoUpdateFileParam = "file";
    static constexpr const char* kDismissMessageHost = "dismiss-message";
    // Posted (object: the handler) when a page asks to close the message window.
    static constexpr const char* kRemoveNotificationWindowNotification =
        "kRemoveNotificationWindowNotification";
    static constexpr const char* kUpdateToolName = "StovariUpdater";
    static constexpr const char* kUpdateToolUrlKey = "-url";
    // The setting of the address update files are fetched from; it ends in "/r/download/".
    static constexpr const char* kDownloadURLKey = "DownloadURL";
    static constexpr const char* kDefaultDownloadURL = "https://www.stovari.test/r/download/";
    static constexpr size_t kLongestURL = 8192;

    // What one URL asks for, once checked.
    struct Request {
        enum class Action {
            kNone,  // nothing to do: dropped, or refused when `refusal` says why
            kCallback,
            kShowStatus,
            kSetBandwidth,
            kAutoLogin,
            kAutoUpdate,
            kDismissMessage,
        };
        Action action = Action::kNone;
        std::string refusal;
        std::string query;  // kCallback
        // kSetBandwidth: the options the link names; the others stay as the agent has them.
        std::optional<int64_t> activeBandwidth, idleBandwidth, computerIdleFor;
        std::string location;  // kAutoLogin
        std::string fileName;  // kAutoUpdate
    };
    static Request parse(std::string_view url);

    struct Environment {
        MainQueue* mainQueue = nullptr;
        STVAutoLogin::OpenURL openURL;  // auto-login pages
        std::string webSiteURL;         // empty: the setting's
        std::string downloadURL;        // empty: the setting's
        // Starts a program with an argument vector without waiting; false when it did not start.
        std::function<bool(const std::vector<std::string>& argv)> startProgram;
        std::string updateToolPath;  // empty: the installed one
    };
    explicit STVURLNotificationHandler(Environment environment);
    ~STVURLNotificationHandler() override;
    STVURLNotificationHandler(const STVURLNotificationHandler&) = delete;
    STVURLNotificationHandler& operator=(const STVURLNotificationHandler&) = delete;

    void addRequest(const std::string& url);
    // Handles the oldest URL; the next one waits for the next pass.
    void start();
    void runUpdateToolWithURL(const std::string& url);

    const std::shared_ptr<IDaemonConnection>& daemonConnection() const { return daemonConnection_; }
    // The agent, its notification object and its notifications; all empty while none is linked.
    void setDaemonConnection(std::shared_ptr<IDaemonConnection> connection,
                             std::string notificationObject = {},
                             std::shared_ptr<AgentNotificationCenter> notifications = {});

    size_t queuedCount() const { return array_.size(); }
    size_t autoLoginsUnderWay() const { return autoLogins_.size(); }

    // STVAutoLoginDelegate
    void autoLoginDidFinish(STVAutoLogin& autoLogin) override;

  private:
    void perform(const Request& request);
    void setBandwidth(const Request& request);
    void autoLogin(const std::string& location);
    void autoUpdate(const std::string& fileName);

    Environment environment_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::mutex lock_;
    std::deque<std::string> array_;
    std::shared_ptr<IDaemonConnection> daemonConnection_;
    std::string notificationObject_;
    std::shared_ptr<AgentNotificationCenter> notifications_;
    std::vector<std::unique_ptr<STVAutoLogin>> autoLogins_;
};
