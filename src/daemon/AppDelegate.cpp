#include "daemon/AppDelegate.h"

#include "common/STVAppSupport.h"
#include "daemon/LocalUsers.h"
#include "daemon/STVAgentLauncher.h"
#include "daemon/SilentUpdateManager.h"
#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"

AppDelegate::AppDelegate() = default;
AppDelegate::~AppDelegate() = default;

bool AppDelegate::applicationDidFinishLaunching() {
    silentUpdateManager_ = std::make_unique<SilentUpdateManager>();
    if (!silentUpdateManager_->setupServer()) return false;
    launcher_ = std::make_unique<STVAgentLauncher>();
    runLaunchAgents();
    return true;
}

void AppDelegate::runLaunchAgents() {
    launcher_->setUserList(getUserList());
    launcher_->launchAgents();
}

bool AppDelegate::checkForUserLoggedIn(const std::string& userName) {
    auto folder = platform::paths::userPreferences(userName);
    if (!folder) return false;
    // Another user's file: a link at its name is not followed.
    auto preferences = platform::plist::readFile(*folder + "/" + kAgentPreferencesName, false);
    if (!preferences) return false;
    const std::string* loggedIn = (*preferences)[kLoggedInKey].asText();
    return loggedIn != nullptr && *loggedIn == "Yes";
}

std::vector<std::string> AppDelegate::getUserList() {
    auto inSession = LocalUsers::sessionUserNames();
    std::vector<std::string> users;
    for (const auto& user : LocalUsers::localUserNames()) {
        if (!checkForUserLoggedIn(user) || inSession.count(user) != 0) continue;
        STVAppSupport settings(user);
        if (settings.readKey("KeepAlive").asBool().value_or(false) &&
            settings.readKey("RunAtLoad").asBool().value_or(false)) {
            users.push_back(user);
        }
    }
    return users;
}
