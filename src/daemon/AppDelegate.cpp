#include "daemon/AppDelegate.h"

#include "common/AsUser.h"
#include "common/STVAppSupport.h"
#include "common/UserFiles.h"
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
    if (silentUpdateManager_) silentUpdateManager_->addUsers();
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

namespace {

// The user's file below his home, read as the user (UserFiles): none when there is no such
// file of his; *answered false when it could not be read in time.
std::optional<std::string> usersFile(const AsUser::Ids& user, const std::string& relativePath,
                                     size_t maxSize, bool* answered) {
    *answered = false;
    auto place = UserFiles::below(user.home, relativePath);
    if (!place) return std::nullopt;
    std::string contents;
    auto reading = UserFiles::read(user, *place, maxSize, [&contents](std::string_view bytes) {
        contents.append(bytes);
        return true;
    });
    *answered = reading.outcome != UserFiles::Outcome::kNoAnswer;
    if (reading.outcome != UserFiles::Outcome::kRead) return std::nullopt;
    return contents;
}

// The user's settings, as his own programs see them: a missing or unusable file counts as the
// one they make in its place. None when they cannot be read now.
std::optional<platform::Value> settingsOf(const std::string& userName) {
    auto user = AsUser::idsNamed(userName);
    auto folder = platform::paths::userApplicationSupport(userName);
    if (!user || !folder || !folder->starts_with(user->home + "/")) return std::nullopt;
    bool answered = false;
    auto text = usersFile(
        *user, folder->substr(user->home.size() + 1) + "/" + STVAppSupport::kSettingsFileName,
        platform::plist::kMaxFileSize, &answered);
    if (!answered) return std::nullopt;
    auto settings = text ? platform::plist::fromBytes(*text) : std::nullopt;
    if (!settings || !settings->isDictionary() || settings->asDictionary()->empty())
        return STVAppSupport::withDefaults(platform::Value::dictionary({}));
    return settings;
}

}  // namespace

bool AppDelegate::checkForUserLoggedIn(const std::string& userName) {
    auto user = AsUser::idsNamed(userName);
    if (!user) return false;
    bool answered = false;
    auto text = usersFile(*user, std::string(kPreferencesFolder) + "/" + kAgentPreferencesName,
                          kLargestPreferences, &answered);
    auto preferences = text ? platform::plist::fromBytes(*text) : std::nullopt;
    if (!preferences) return false;
    const std::string* loggedIn = (*preferences)[kLoggedInKey].asText();
    return loggedIn != nullptr && *loggedIn == "Yes";
}

std::vector<std::string> AppDelegate::getUserList() {
    auto inSession = LocalUsers::sessionUserNames();
    std::vector<std::string> users;
    for (const auto& user : LocalUsers::localUserNames()) {
        if (inSession.count(user) != 0 || !checkForUserLoggedIn(user)) continue;
        auto settings = settingsOf(user);
        if (settings && (*settings)["KeepAlive"].asBool().value_or(false) &&
            (*settings)["RunAtLoad"].asBool().value_or(false)) {
            users.push_back(user);
        }
    }
    return users;
}
