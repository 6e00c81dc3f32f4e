#include "daemon/STVAgentLauncher.h"

#include <cstdio>
#include <cstdlib>

#include "daemon/LocalUsers.h"
#include "platform/PrivilegedRunner.h"

std::string STVAgentLauncher::systemctlPath() {
    const char* standIn = std::getenv("STOVARI_SYSTEMCTL");
    return standIn != nullptr && standIn[0] == '/' ? standIn : "/bin/systemctl";
}

void STVAgentLauncher::launchAgents() {
    for (const auto& user : userList_) {
        if (!LocalUsers::isAgentUser(user)) {
            std::printf("The agent of \"%s\" is not started: not a person of this machine\n",
                        user.c_str());
            continue;
        }
        auto result = platform::PrivilegedRunner::run(
            {systemctlPath(), "start", "--no-block", kAgentUnitPrefix + user + ".service"});
        if (!result.started)
            std::printf("Cannot start the agent of %s: %s\n", user.c_str(), result.error.c_str());
        else
            launched_.insert(user);
    }
    std::fflush(stdout);
}

void STVAgentLauncher::stopAgents(const std::vector<std::string>& users) {
    for (const auto& user : users) {
        if (!LocalUsers::isAgentUser(user)) continue;
        auto result = platform::PrivilegedRunner::run(
            {systemctlPath(), "stop", "--no-block", kAgentUnitPrefix + user + ".service"});
        if (!result.started)
            std::printf("Cannot stop the agent of %s: %s\n", user.c_str(), result.error.c_str());
        launched_.erase(user);
    }
    std::fflush(stdout);
}
