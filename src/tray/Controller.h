#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pane/AgentNotificationCenter.h"
#include "pane/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "tray/FreeSpaceText.h"
#include "tray/MenuCommands.h"

class AgentBus;
class AgentSearch;
class IDaemonConnection;
class InternetCheck;
class MessageWindow;
class QSystemTrayIcon;
class STVCommonInfo;
class STVDaemonConnectionProxy;
class STVNotificationManager;
class STVURLNotificationHandler;
class StatusMenu;

// The tray icon of the user's backup: it links to the user's agent, shows whether the user is
// logged in, backing up, paused, waiting for the service or done, how far the backup is and how
// much room is left, and carries the menu's commands and the service's message window. The icon
// exists only while an agent is linked; without one the tray waits for an agent to announce
// itself.
//
// Main thread only. Every call to the agent waits at most the time limit (and a call that times
// out is tried once more); the agent counts as gone only when its name has no owner. An agent
// that holds its name but is too busy to answer when it is looked for is looked for again.
class Controller {
  public:
    static constexpr std::chrono::seconds kUpdateInterval{2};
    static constexpr const char* kQuitMarkerName = "StovariQuit";
    // Logged once when the desktop shows no tray icons at all (stock GNOME).
    static constexpr const char* kNoTrayWarning =
        "No system tray: the desktop has neither a StatusNotifierItem host "
        "(org.kde.StatusNotifierWatcher on the session bus) nor a legacy system tray, so the "
        "backup's icon cannot show. On GNOME, install and enable the AppIndicator extension "
        "(gnome-shell-extension-appindicator).";
    // The tooltip's state while files wait and the agent cannot reach the service.
    static constexpr const char* kWaitingForServerState = "Backup waiting for server";
    // Queued when the message window closes: the service learns the message was shown.
    static constexpr const char* kMessageDisplayedURL =
        "stovari://callback/?action=client-display&name=auto_update";

    struct Environment {
        MainQueue* mainQueue = nullptr;
        std::shared_ptr<AgentBus> bus;  // none: no agent can be found
        std::chrono::milliseconds timeLimit{10000};
        InternetCheck* internet = nullptr;
        STVURLNotificationHandler* urlHandler = nullptr;
        MenuCommands::Environment commands;
        std::string quitMarkerPath;  // empty: in the user's preferences folder
        std::string pagesBase;       // empty: the setting's
        // Ends the program; launched again by its unit.
        std::function<void()> terminate;
        // Calls `activated` once the user's session becomes the active one again; false when
        // that cannot be watched.
        std::function<bool(std::function<void()> activated)> watchSessionActivation;
    };

    explicit Controller(Environment environment);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Start-up: once, after the program's objects are made.
    void awakeFromNib();

    void connect();
    void connectionAlive();
    void connectionDidDie();
    void checkConnectionStatus();
    void updateStatus();
    void MenuItemWhenNotLoggedSetHide(bool hide);
    void hideMenuItemProgress();
    void showMenuItemProgress();
    FreeSpaceText stringWithFreeSpace();
    bool hasInternet() const;
    void changeOnlineState();
    void newMessage(const AgentNotificationCenter::Notification& notification);
    void removeNotificationWindowNotification();
    void removeStatusItem();
    void terminate();
    // The version a person reads in the agent's client version text.
    static std::string displayVersion(const std::string& clientVersion);

    MainQueue& mainQueue() const { return *environment_.mainQueue; }
    std::shared_ptr<IDaemonConnection> daemonConnection() const;
    const std::string& distributedNotificationObject() const {
        return distributedNotificationObject_;
    }
    std::shared_ptr<AgentNotificationCenter> agentNotifications() const;
    bool logined() const { return logined_; }
    bool serverReachable() const { return serverReachable_; }
    bool menuItemProgressHide() const { return menuItemProgressHide_; }
    const std::optional<std::string>& version() const { return version_; }
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    const std::string& iconName() const { return iconName_; }
    const std::string& toolTip() const { return toolTip_; }
    StatusMenu& menu() const { return *menu_; }
    MessageWindow* messageWindow() const { return notificationWindow_.get(); }
    MenuCommands& commands() const { return *commands_; }

  private:
    void setIcon(const char* name);
    void setToolTip(std::string text);
    std::string versionToolTip(const char* state) const;
    void finishedDisplay(const STVCommonInfo& info);
    // Files wait for a service out of reach or unavailable: their progress stays.
    void waitingForServerDisplay(const STVCommonInfo& info, bool filesLeft);
    void showBackupProgress(const STVCommonInfo& info);
    void observe(const char* name, std::optional<std::string> object,
                 std::optional<AgentNotificationCenter::Token>& token,
                 AgentNotificationCenter::Callback callback);
    void stopObserving(std::optional<AgentNotificationCenter::Token>& token);
    void stopObservingAgent();
    void userSwitchExit();
    void removeQuitMarker() const;
    void handOnURL(const std::string& url);
    void warnWithoutTray();

    Environment environment_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<StatusMenu> menu_;
    std::unique_ptr<AgentSearch> search_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<MainQueue::Timer> updateTimer_;
    std::shared_ptr<STVDaemonConnectionProxy> daemonConnection_;
    std::string distributedNotificationObject_;
    std::optional<std::string> version_;
    bool logined_ = false;
    bool serverReachable_ = false;
    bool menuItemProgressHide_ = false;
    bool warnedWithoutTray_ = false;
    std::string iconName_ = "Stovari_menubar_icon_notlogined";
    std::string toolTip_;
    std::unique_ptr<MessageWindow> notificationWindow_;
    std::unique_ptr<STVNotificationManager> notificationManager_;
    std::unique_ptr<MenuCommands> commands_;
    std::optional<AgentNotificationCenter::Token> availability_, statusChanged_,
        reachabilityChanged_, newMessage_;
    platform::NotificationCenter::Observation removeWindow_;
    std::unique_ptr<MainQueue::Timer> terminateTimer_;
};
