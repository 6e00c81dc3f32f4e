#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pane/STVAutoLogin.h"
#include "pane/STVUserUnits.h"

class Controller;

// The tray menu's commands: the settings window, the upgrade page and the web portal (already
// logged in when the user is), the drive, and quitting the whole product for this user.
class MenuCommands : public STVAutoLoginDelegate {
  public:
    static constexpr const char* kUpgradeLocation = "UPGRADE";
    static constexpr const char* kPortalLocation = "PORTAL";

    // Every step outside the tray; the defaults are the real ones (SystemCommands).
    struct Environment {
        std::function<bool(const std::vector<std::string>& argv)> runAndWait;
        std::function<bool(const std::string& url)> openInBrowser;
        std::function<bool(const std::string& path)> openFolder;
        std::function<bool()> openSettingsWindow;
        std::function<void()> endSettingsWindows;
        std::function<void()> postChangeStateSDriveDesktopIcon;
        // A desktop notice for the user, outside any window.
        std::function<void(const std::string& text)> notify;
        std::string webSiteURL;  // empty: the setting's
    };

    MenuCommands(Controller& controller, Environment environment);
    ~MenuCommands() override;
    MenuCommands(const MenuCommands&) = delete;
    MenuCommands& operator=(const MenuCommands&) = delete;

    void logInOrSignUp();
    void preferences();
    void getMoreSpace();
    void visitStovariOnline();
    void openStovariDrive();
    // Stops the agent, the drive and the tray through their units; where no service manager
    // answers for the user, the agent and the drive keep running, and the user is told so.
    void quitStovari();
    static constexpr const char* kNoServiceManagerNotice =
        "No service manager runs for your user here, so Stovari could not stop its agent and its "
        "drive: they keep running.";

    // Writes "HideDesktopItem" and tells the drive; answers the value it had.
    bool hideDesktopItem(bool hide);

    bool upgradeUnderWay() const { return upgradePlanProcessor_ != nullptr; }
    bool portalUnderWay() const { return stovariOnlineProcessor_ != nullptr; }

    // STVAutoLoginDelegate
    void autoLoginDidFinish(STVAutoLogin& autoLogin) override;

  private:
    void relaunchStovari();
    std::unique_ptr<STVAutoLogin> startAutoLogin(const char* location);
    bool systemctl(std::vector<std::string> arguments);

    Controller& controller_;
    Environment environment_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<STVAutoLogin> upgradePlanProcessor_;
    std::unique_ptr<STVAutoLogin> stovariOnlineProcessor_;
};
