#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

// Starts the agents of a list of people, each as its user, through the system manager's
// template unit "stovari-agent@<uid>.service" (User=%i): the instance is always the person's
// user id, never his name, so the unit can only ever run as him (a name of digits alone would
// stand for whoever has that id). Never a script run as root, never the agent as root. The
// manager starts a unit that is not running and leaves a running one alone, so the list may be
// handed over at every tick. Main thread.
class STVAgentLauncher {
  public:
    static constexpr char kAgentUnitPrefix[] = "stovari-agent@";

    // $STOVARI_SYSTEMCTL when set (tests put a stand-in there), else "/bin/systemctl".
    static std::string systemctlPath();
    // "stovari-agent@<uid>.service".
    static std::string unitOf(uid_t user);

    void setUserList(std::vector<uid_t> userList) { userList_ = std::move(userList); }
    const std::vector<uid_t>& userList() const { return userList_; }

    // Asks the manager to start each person's agent without waiting for it; an id that is no
    // person's (root, a system account) is passed over with a log line.
    void launchAgents();

    // Asks the manager to stop these people's agent units without waiting (a user who now has
    // a session runs the agent of the session instead).
    void stopAgents(const std::vector<uid_t>& users);

    // Asks the manager, without waiting, to stop every agent unit an earlier release started
    // under the person's name ("stovari-agent@alice.service"): left running, it would be a
    // second agent beside the one started under his id. An instance of digits alone is
    // today's form and is left alone.
    void stopUnitsOfEarlierReleases();

    // The people whose agents this launcher asked to start and has not stopped since.
    const std::set<uid_t>& launched() const { return launched_; }

  private:
    std::vector<uid_t> userList_;
    std::set<uid_t> launched_;
};
