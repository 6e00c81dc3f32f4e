#include "tray/MenuCommands.h"

#include <thread>

#include "common/ApplicationsPaths.h"
#include "common/STVAppSupport.h"
#include "common/STVLogger.h"
#include "connector/IDaemonConnection.h"
#include "pane/MainQueue.h"
#include "tray/Controller.h"

namespace {

constexpr const char* kHideDesktopItemKey = "HideDesktopItem";
constexpr const char* kKeepAliveKey = "KeepAlive";

}  // namespace

MenuCommands::MenuCommands(Controller& controller, Environment environment)
    : controller_(controller), environment_(std::move(environment)) {
    if (environment_.webSiteURL.empty()) environment_.webSiteURL = STVAutoLogin::webSiteURLString();
}

MenuCommands::~MenuCommands() {
    *alive_ = false;
}

void MenuCommands::logInOrSignUp() {
    relaunchStovari();
}

void MenuCommands::preferences() {
    relaunchStovari();
}

void MenuCommands::relaunchStovari() {
    // The settings window is a program of its own, installed with the tray: there is nothing
    // to copy into place first, and no other program to end before it opens.
    if (environment_.openSettingsWindow) environment_.openSettingsWindow();
}

std::unique_ptr<STVAutoLogin> MenuCommands::startAutoLogin(const char* location) {
    STVAutoLogin::Environment environment{&controller_.mainQueue(), environment_.openInBrowser,
                                          environment_.webSiteURL};
    auto login = std::make_unique<STVAutoLogin>(location, controller_.daemonConnection(),
                                                controller_.distributedNotificationObject(),
                                                controller_.agentNotifications(), environment);
    login->setDelegate(this);
    return login;
}

void MenuCommands::getMoreSpace() {
    if (!controller_.logined()) {
        environment_.openInBrowser(environment_.webSiteURL);
        return;
    }
    if (upgradePlanProcessor_) return;
    upgradePlanProcessor_ = startAutoLogin(kUpgradeLocation);
    upgradePlanProcessor_->run();
}

void MenuCommands::visitStovariOnline() {
    if (!controller_.logined()) {
        if (!environment_.openInBrowser(environment_.webSiteURL)) {
            if (auto agent = controller_.daemonConnection())
                agent->sendLog("Could not launch default browser", 5, false);
        }
        return;
    }
    if (stovariOnlineProcessor_) return;
    stovariOnlineProcessor_ = startAutoLogin(kPortalLocation);
    stovariOnlineProcessor_->run();
}

void MenuCommands::autoLoginDidFinish(STVAutoLogin& autoLogin) {
    std::unique_ptr<STVAutoLogin>* field = nullptr;
    if (upgradePlanProcessor_.get() == &autoLogin)
        field = &upgradePlanProcessor_;
    else if (stovariOnlineProcessor_.get() == &autoLogin)
        field = &stovariOnlineProcessor_;
    if (field == nullptr) return;
    autoLogin.setDelegate(nullptr);
    // Released once this report has returned: the auto-login may still be at work below it.
    std::shared_ptr<STVAutoLogin> finished(field->release());
    controller_.mainQueue().perform([finished] {});
}

void MenuCommands::openStovariDrive() {
    if (auto folder = ApplicationsPaths::stodrivePath()) environment_.openFolder(*folder);
    // Starting the drive waits for systemd: not on the main thread.
    std::thread([run = environment_.runAndWait] {
        run({"systemctl", "--user", "start", STVUserUnits::kDriveUnit});
    }).detach();
}

bool MenuCommands::systemctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"systemctl", "--user"});
    return environment_.runAndWait(arguments);
}

void MenuCommands::quitStovari() {
    // Every step runs whatever the ones before did.
    controller_.removeStatusItem();
    controller_.removeNotificationWindowNotification();
    bool wasHidden = hideDesktopItem(true);
    if (environment_.endSettingsWindows) environment_.endSettingsWindows();
    // Stopping a unit ends its program: no program is ended by its name.
    bool stopped = systemctl({"stop", STVUserUnits::kAgentUnit});
    stopped = systemctl({"stop", STVUserUnits::kDriveUnit}) && stopped;
    // A running manager has a version to tell, whatever words its failures use.
    if (!stopped && !systemctl({"show", "--property=Version"})) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "",
            "Quit Stovari: no service manager of the user answers, so the agent and the drive "
            "were not stopped",
            false);
        if (environment_.notify) environment_.notify(kNoServiceManagerNotice);
    }
    STVAppSupport().writeKey(kKeepAliveKey, platform::Value(false));
    if (!wasHidden) hideDesktopItem(false);
    // Not waited for: the job ends only once this very program has ended.
    systemctl({"--no-block", "stop", STVUserUnits::kMenuUnit});
    controller_.terminate();
}

bool MenuCommands::hideDesktopItem(bool hide) {
    STVAppSupport settings;
    platform::Value stored = settings.readKey(kHideDesktopItemKey);
    bool wasHidden = stored.asBool().value_or(false);
    settings.writeKey(kHideDesktopItemKey, platform::Value(hide));
    if (environment_.postChangeStateSDriveDesktopIcon)
        environment_.postChangeStateSDriveDesktopIcon();
    return wasHidden;
}
