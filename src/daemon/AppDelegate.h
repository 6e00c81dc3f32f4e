#pragma once

#include <memory>
#include <string>
#include <vector>

class SilentUpdateManager;
class STVAgentLauncher;

// The root daemon: keeps the agents of the users who are logged in to the service but have no
// session on this machine running, every 2 s, and serves the local requests (volume database
// folders, updates). Main thread, but for the listener's own thread.
class AppDelegate {
  public:
    static constexpr char kAgentPreferencesName[] = "com.stovari.StovariAgent.plist";
    static constexpr char kLoggedInKey[] = "LoggedIn";
    // Where a user's agent keeps its preferences, below the user's home.
    static constexpr char kPreferencesFolder[] = ".config/Stovari";
    static constexpr size_t kLargestPreferences = 1024 * 1024;

    AppDelegate();
    ~AppDelegate();

    // False when the listener cannot be set up; the daemon then ends.
    bool applicationDidFinishLaunching();
    // One tick: the agents of users who now have a session are stopped, and the agents of the
    // users without one started as needed.
    void runLaunchAgents();

    // Whether the user's agent preferences say "LoggedIn" "Yes" (exactly). The file is read as
    // the user, within a time limit (UserFiles): a file system of his that does not answer
    // holds up no tick, and counts as preferences that say no.
    static bool checkForUserLoggedIn(const std::string& userName);
    // The local users logged in to the service without a session here whose settings keep the agent
    // alive and run it at load: the users whose agents are started. The settings are read as
    // the user too; a missing or broken file counts as the one his programs make in its place.
    static std::vector<std::string> getUserList();

  private:
    std::unique_ptr<SilentUpdateManager> silentUpdateManager_;
    std::unique_ptr<STVAgentLauncher> launcher_;
    bool firstTick_ = true;
};
