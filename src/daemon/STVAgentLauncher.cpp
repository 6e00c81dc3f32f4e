/*
 * Turns user ids into unit names and hands them to systemctl with --no-block, so a call ends once
 * the job is queued, not once the agent is up or gone. The ids asked to start stay in launched_
 * until a stop is asked for; the daemon's tick compares that set with the people in a session to
 * choose whom to stop.
 */
#include "daemon/STVAgentLauncher.h"

#include <cstdio>
#include <cstdlib>

#include "common/LocalPeople.h"
#include "platform/PrivilegedRunner.h"

std::string STVAgentLauncher::systemctlPath() {
    const char* standIn = std::getenv("STOVARI_SYSTEMCTL");
    // Only an absolute path replaces the default; an empty or relative value counts as unset.
    return standIn != nullptr && standIn[0] == '/' ? standIn : "/bin/systemctl";
}

std::string STVAgentLauncher::unitOf(uid_t user) {
    return kAgentUnitPrefix + std::to_string(user) + ".service";
}

void STVAgentLauncher::launchAgents() {
    for (uid_t user : userList_) {
        if (auto why = LocalPeople::whyNoPerson(user)) {
            std::printf("The agent of uid %u is not started: %s\n", user, why->c_str());
            continue;
        }
        auto result =
            platform::PrivilegedRunner::run({systemctlPath(), "start", "--no-block", unitOf(user)});
        // An id enters launched_ when the start could be asked for, which does not say that its
        // agent runs.
        if (!result.started)
            std::printf("Cannot start the agent of uid %u: %s\n", user, result.error.c_str());
        else
            launched_.insert(user);
    }
    std::fflush(stdout);
}

void STVAgentLauncher::stopAgents(const std::vector<uid_t>& users) {
    for (uid_t user : users) {
        if (LocalPeople::whyNoPerson(user)) continue;
        auto result =
            platform::PrivilegedRunner::run({systemctlPath(), "stop", "--no-block", unitOf(user)});
        if (!result.started)
            std::printf("Cannot stop the agent of uid %u: %s\n", user, result.error.c_str());
        launched_.erase(user);
    }
    std::fflush(stdout);
}

void STVAgentLauncher::stopUnitsOfEarlierReleases() {
    // The manager matches the pattern against the units it has loaded: an instance holding
    // anything but digits.
    const std::string pattern = std::string(kAgentUnitPrefix) + "*[!0-9]*.service";
    auto result = platform::PrivilegedRunner::run({systemctlPath(), "stop", "--no-block", pattern});
    if (!result.started)
        std::printf("Cannot stop the agents an earlier release started: %s\n",
                    result.error.c_str());
    std::fflush(stdout);
}
