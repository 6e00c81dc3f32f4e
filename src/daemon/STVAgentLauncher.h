#pragma once

#include <set>
#include <string>
#include <vector>

// Starts the agents of a list of users, each as its user, through the system manager's
// template unit "stovari-agent@<user>.service" (User=%i): never a script run as root, never
// the agent as root. The manager starts a unit that is not running and leaves a running one
// alone, so the list may be handed over at every tick. Main thread.
class STVAgentLauncher {
  public:
    static constexpr char kAgentUnitPrefix[] = "stovari-agent@";

    // $STOVARI_SYSTEMCTL when set (tests put a stand-in there), else "/bin/systemctl".
    static std::string systemctlPath();

    void setUserList(std::vector<std::string> userList) { userList_ = std::move(userList); }
    const std::vector<std::string>& userList() const { return userList_; }

    // Asks the manager to start each user's agent without waiting for it; a name that is not a
    // person of the password database, or root, is passed over with a log line.
    void launchAgents();

    // Asks the manager to stop these users' agent units without waiting (a user who now has a
    // session runs the agent of the session instead).
    void stopAgents(const std::vector<std::string>& users);

    // The users whose agents this launcher asked to start and has not stopped since.
    const std::set<std::string>& launched() const { return launched_; }

  private:
    std::vector<std::string> userList_;
    std::set<std::string> launched_;
};
