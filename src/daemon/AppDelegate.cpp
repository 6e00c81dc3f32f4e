#include "daemon/AppDelegate.h"

#include "common/RequestLog.h"
#include "daemon/AgentPreferences.h"
#include "daemon/STVAgentLauncher.h"
#include "daemon/SilentUpdateManager.h"

AppDelegate::AppDelegate() = default;
AppDelegate::~AppDelegate() = default;

bool AppDelegate::applicationDidFinishLaunching() {
    silentUpdateManager_ = std::make_unique<SilentUpdateManager>();
    if (!silentUpdateManager_->setupServer(LocalUsers::listedPeople())) return false;
    launcher_ = std::make_unique<STVAgentLauncher>();
    launcher_->stopUnitsOfEarlierReleases();
    preferences_ = std::make_unique<AgentPreferences>();
    runLaunchAgents();
    return true;
}

std::vector<LocalUsers::Person> AppDelegate::people(const std::set<std::string>& sessions) const {
    std::vector<LocalUsers::Person> people = LocalUsers::listedPeople();
    std::set<uid_t> known;
    for (const auto& person : people) known.insert(person.uid);
    auto add = [&](std::optional<LocalUsers::Person> person) {
        if (person && known.insert(person->uid).second) people.push_back(std::move(*person));
    };
    // Those the password database does not list (a directory service's) appear when they log
    // in or ask for a socket.
    for (const auto& name : sessions) add(LocalUsers::personNamed(name));
    if (silentUpdateManager_) {
        for (uid_t user : silentUpdateManager_->users()) {
            if (known.count(user) == 0) add(LocalUsers::personWithId(user));
        }
    }
    return people;
}

void AppDelegate::runLaunchAgents() {
    RequestLog::shared().tellLeftOut();
    const auto sessions = LocalUsers::sessionUserNames();
    auto everybody = people(sessions);
    if (silentUpdateManager_) silentUpdateManager_->addUsers(everybody);
    preferences_->update(everybody);

    std::set<uid_t> inSession;
    for (const auto& person : everybody) {
        if (sessions.count(person.name) != 0) inSession.insert(person.uid);
    }
    // A person who has a session now runs the session's agent: the one started here for the
    // time without a session is stopped first. At the first tick nobody knows what an earlier
    // run of the daemon started, so every person then in a session whose preferences say he
    // is logged in is stopped once they are read.
    if (std::exchange(firstTick_, false)) unsettled_ = inSession;
    std::vector<uid_t> toStop;
    for (uid_t user : inSession) {
        if (launcher_->launched().count(user) > 0) toStop.push_back(user);
    }
    std::erase_if(unsettled_, [&](uid_t user) {
        if (inSession.count(user) == 0) return true;
        auto wishes = preferences_->of(user);
        if (!wishes) return false;
        if (wishes->loggedIn && launcher_->launched().count(user) == 0) toStop.push_back(user);
        return true;
    });
    launcher_->stopAgents(toStop);

    std::vector<uid_t> wanted;
    for (const auto& person : everybody) {
        auto wishes = preferences_->of(person.uid);
        if (inSession.count(person.uid) == 0 && wishes && wishes->loggedIn && wishes->keepsAgent)
            wanted.push_back(person.uid);
    }
    launcher_->setUserList(std::move(wanted));
    launcher_->launchAgents();
}
