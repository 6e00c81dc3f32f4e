/*
 * Runs the installed agent as a real child process in a sandbox and checks what start-up leaves on
 * disk and how the process ends on SIGTERM and SIGINT. SetUp installs the program and points HOME
 * at a freshly made directory before a child is forked, because the child takes over the test's
 * environment. startAgent then waits for the settings file, so the tests compare files only after
 * start-up has got that far. Property lists are read through Python, independently of the
 * project's own code.
 */
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "AgentProcess.h"
#include "TestEnvironment.h"
#include "common/UTCLogger.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// What an outside reader (python's plistlib) sees in a property-list file, as sorted JSON.
std::string plistAsJson(const std::string& path) {
    // The path is passed as an argument of its own and read from sys.argv, so the quotes and
    // blanks in the home's name need no escaping in the Python source.
    return captureOutput(
        {"python3", "-c",
         "import json,plistlib,sys; "
         "print(json.dumps(plistlib.load(open(sys.argv[1],'rb')), sort_keys=True))",
         path});
}

class AgentStartupTest : public SandboxTest {
  protected:
    void SetUp() override {
        installInto(root());
        // A home whose path holds blanks and shell characters.
        agentHome_ = tmp() + "/home dir $(touch pwned) ;'\"&";
        fs::create_directories(agentHome_);
        environment().set("HOME", agentHome_);
    }

    std::string agent() const { return root() + "/usr/lib/stovari/StovariAgent"; }
    std::string launchAgents() const { return agentHome_ + "/.config/Stovari/LaunchAgents"; }
    std::string settingsFile() const {
        return agentHome_ + "/.local/share/Stovari/stovari-settings.plist";
    }
    std::string logFile() const { return *getStovariLogPath(); }

    // Starts the agent and waits until its start-up has written the settings file.
    std::unique_ptr<ChildProcess> startAgent(bool ignoreSigint = false) {
        // An empty settings file left by a test does not satisfy the wait, since the key must be
        // present. After a timeout the expectation fails but the child is still returned.
        auto child = std::make_unique<ChildProcess>(agent(), ignoreSigint);
        EXPECT_TRUE(eventually([&] {
            return plistAsJson(settingsFile()).find("\"KeepAlive\": true") != std::string::npos;
        }));
        return child;
    }

    std::string agentHome_;
};

TEST_F(AgentStartupTest, StartsLogsInstallsLaunchAgentsAndStopsOnSigterm) {
    auto child = startAgent();

    std::string firstLine = readFile(logFile()).substr(0, readFile(logFile()).find('\n'));
    // The pid can be matched because exec keeps the one fork returned.
    std::regex format("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} StovariAgent\\[" +
                      std::to_string(child->pid()) + ":[0-9a-f]+\\] Log was created");
    EXPECT_TRUE(std::regex_match(firstLine, format)) << firstLine;

    EXPECT_EQ(plistAsJson(settingsFile()),
              "{\"HideDesktopItem\": false, \"KeepAlive\": true, \"RunAtLoad\": true, "
              "\"kFinderOverlayEnabledKey\": true}");

    std::string systemAgents = root() + "/usr/share/stovari/LaunchAgents/";
    EXPECT_EQ(readFile(launchAgents() + "/com.stovari.agent.plist"),
              readFile(systemAgents + "com.stovari.agent.plist"));
    std::string menu = plistAsJson(launchAgents() + "/com.stovari.menu.plist");
    EXPECT_NE(menu.find("\"KeepAlive\": true"), std::string::npos) << menu;
    EXPECT_NE(menu.find("\"RunAtLoad\": true"), std::string::npos) << menu;
    EXPECT_NE(menu.find("\"Label\": \"StovariMenuBarExtra\""), std::string::npos) << menu;
    EXPECT_FALSE(fs::exists(launchAgents() + "/com.stovari.sDrive.plist"));
    // Nothing ran the home's name through a shell.
    EXPECT_FALSE(fs::exists(tmp() + "/pwned"));
    // The child inherits the test's working directory, so a relative `touch pwned` would land
    // here.
    EXPECT_FALSE(fs::exists("pwned"));

    child->signal(SIGTERM);
    auto status = child->waitForExit();
    ASSERT_TRUE(status);
    // A SIGTERM that merely killed the process would make WIFEXITED false; the agent has to end by
    // itself with code 0.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(AgentStartupTest, IgnoredSigintStaysIgnoredAndSigtermStillStops) {
    // An ignored signal stays ignored across exec, so the agent already starts with SIGINT
    // ignored.
    auto child = startAgent(/*ignoreSigint=*/true);
    child->signal(SIGINT);
    // The loop looks at its flag once a second; two slices without exiting show SIGINT was ignored.
    EXPECT_FALSE(eventually([&] { return child->hasExited(); }, std::chrono::milliseconds(2500)));
    child->signal(SIGTERM);
    auto status = child->waitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(AgentStartupTest, UsersOwnLaunchAgentLeavesTheFolderAlone) {
    writeFile(launchAgents() + "/com.stovari.agent.plist", "user's own copy");
    writeFile(launchAgents() + "/com.stovari.menu.plist", "user's menu");
    writeFile(settingsFile(), "");  // unreadable settings are rewritten with the defaults
    auto child = startAgent();
    child->signal(SIGINT);
    // Waiting for the exit first means the agent can no longer write when the files are compared.
    ASSERT_TRUE(child->waitForExit());
    EXPECT_EQ(readFile(launchAgents() + "/com.stovari.agent.plist"), "user's own copy");
    EXPECT_EQ(readFile(launchAgents() + "/com.stovari.menu.plist"), "user's menu");
}

}  // namespace
