#include "daemon/AppDelegate.h"

#include <pwd.h>

#include "common/STVAppSupport.h"
#include "daemon/LocalUsers.h"
#include "daemon/STVAgentLauncher.h"
#include "daemon/SilentUpdateManager.h"
#include "daemon/UserFiles.h"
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
    // A user who has a session now runs the session's agent: the one started here for the time
    // without a session is stopped first. At the first tick nobody knows what an earlier run of
    // the daemon started, so every logged-in user with a session is asked about.
    auto inSession = LocalUsers::sessionUserNames();
    std::vector<std::string> toStop;
    for (const auto& user : inSession) {
        bool mayRun =
            firstTick_ ? checkForUserLoggedIn(user) : launcher_->launched().count(user) > 0;
        if (mayRun) toStop.push_back(user);
    }
    firstTick_ = false;
    launcher_->stopAgents(toStop);
    launcher_->setUserList(getUserList());
    launcher_->launchAgents();
}

bool AppDelegate::checkForUserLoggedIn(const std::string& userName) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    if (getpwnam_r(userName.c_str(), &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return false;
    }
    // Another user's file: no link on the way from the home is followed, so nobody learns
    // through root what lies in somebody else's folder.
    auto text = UserFiles::readFile(found->pw_dir,
                                    std::string(kPreferencesFolder) + "/" + kAgentPreferencesName,
                                    found->pw_uid, kLargestPreferences);
    auto preferences = text ? platform::plist::fromBytes(*text) : std::nullopt;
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
