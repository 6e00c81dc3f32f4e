#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/LocalUsers.h"

class AgentPreferences;
class SilentUpdateManager;
class STVAgentLauncher;

// The root daemon: keeps the agents of the people who are logged in to the service but have no
// session on this machine running, every 2 s, and serves the local requests (volume database
// folders, updates). Main thread, but for the listener's own thread and the readers of the
// people's preferences.
class AppDelegate {
  public:
    AppDelegate();
    ~AppDelegate();

    // False when the listener cannot be set up; the daemon then ends.
    bool applicationDidFinishLaunching();
    // One tick: the agents of people who now have a session are stopped, and the agents of the
    // people without one started as their preferences, as last read, want them. It waits for
    // no reading of anybody's files (AgentPreferences).
    void runLaunchAgents();

  private:
    // The people the daemon knows now: those the password database lists, those with a
    // session (by name), and those who asked for a socket.
    std::vector<LocalUsers::Person> people(const std::set<std::string>& sessions) const;

    std::unique_ptr<SilentUpdateManager> silentUpdateManager_;
    std::unique_ptr<STVAgentLauncher> launcher_;
    std::unique_ptr<AgentPreferences> preferences_;
    bool firstTick_ = true;
    // The people in a session at the first tick whose preferences were not read yet: an
    // earlier run may have left their agents running, stopped once it is known.
    std::set<uid_t> unsettled_;
};
