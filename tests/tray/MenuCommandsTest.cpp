// The menu's commands: quitting stops the product's units in order through a stand-in
// systemctl, the desktop link is hidden while the drive still runs, and auto-logins run one
// at a time.
#include "tray/MenuCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "TestEnvironment.h"
#include "TrayTesting.h"
#include "common/STVAppSupport.h"
#include "pane/AgentBus.h"
#include "pane/ScriptedAgent.h"
#include "support/ManualMainQueue.h"
#include "support/PrivateSessionBus.h"
#include "tray/Controller.h"
#include "tray/STVURLNotificationHandler.h"
#include "tray/SystemCommands.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;

// Runs the menu's commands against recorded surroundings and checks the order of what they do.
// makeController replaces the controller's outside calls with lambdas that append to events, so
// one list holds the order across systemctl, browser, windows and notices. Systemctl calls also go
// on to a script that SetUp puts on PATH, whose log holds the exact arguments. HideDesktopItem is
// read at the moment of a recorded call, which shows when the setting changes and not just how it
// ends. SetUp must come before a command runs, since systemctl is found through PATH.
class MenuCommandsTest : public testing::Test, protected traytesting::TrayRig {
  protected:
    void SetUp() override {
        traytesting::application();
        // The stand-in systemctl writes down how it was called.
        std::string tools = folder / "bin";
        mkdir(tools.c_str(), 0700);
        // The script joins its arguments with spaces and appends one line per call, so the log
        // read line by line gives the calls in order.
        std::ofstream(tools + "/systemctl") << "#!/bin/sh\necho \"$*\" >> '" << log() << "'\n";
        chmod((tools + "/systemctl").c_str(), 0700);
        environment.set("PATH", tools + ":" + std::getenv("PATH"));
    }

    std::string log() const { return folder / "systemctl.log"; }
    std::vector<std::string> lines(const std::string& path) const {
        std::ifstream in(path);
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);) found.push_back(line);
        return found;
    }
    // A setting that was never written reads as false, so a fresh test counts as not hidden.
    bool hidden() { return STVAppSupport().readKey("HideDesktopItem").asBool().value_or(false); }

    // The lambdas hold this, so the controller must not outlive the fixture. The tests keep it as
    // a local variable, which is gone before the fixture is.
    std::unique_ptr<Controller> makeController() {
        Controller::Environment made = controllerEnvironment();
        made.commands.runAndWait = [this](const std::vector<std::string>& argv) {
            events.push_back("systemctl hidden=" + std::to_string(hidden()));
            // The event is noted before the command runs, and the result is passed back unchanged,
            // so a script that fails is a failure for the quitting code too.
            return SystemCommands::runAndWait(argv);
        };
        made.commands.openInBrowser = [this](const std::string& url) {
            events.push_back("browser " + url);
            // Read at each call, so a test can still change it after the controller is made.
            return browserWorks;
        };
        made.commands.openSettingsWindow = [this] {
            events.push_back("settings");
            return true;
        };
        made.commands.endSettingsWindows = [this] { events.push_back("end settings"); };
        made.commands.postChangeStateSDriveDesktopIcon = [this] {
            events.push_back("desktop link hidden=" + std::to_string(hidden()));
        };
        made.commands.notify = [this](const std::string& text) {
            events.push_back("notice " + text);
        };
        made.terminate = [this] { events.push_back("terminate"); };
        auto controller = std::make_unique<Controller>(made);
        controller->awakeFromNib();
        return controller;
    }

    std::vector<std::string> events;
    bool browserWorks = true;
};

TEST_F(MenuCommandsTest, QuittingStopsAgentDriveAndTrayInThatOrder) {
    auto started = startAgent(1);
    auto& agent = *started;
    agent.answer("connectionStatus", {Value(2)});
    auto controller = makeController();
    ASSERT_NE(controller->statusItem(), nullptr);
    controller->commands().quitStovari();

    EXPECT_EQ(controller->statusItem(), nullptr);
    // The setting is already on when the desktop link is first told, stays on during the first two
    // stops, and is back off before the link is told again. Only then does the third systemctl
    // call run. The values come from hidden() at each call, so writing the setting too late would
    // show here as a 0 in the first entry.
    EXPECT_EQ(events, (std::vector<std::string>{"desktop link hidden=1", "end settings",
                                                "systemctl hidden=1", "systemctl hidden=1",
                                                "desktop link hidden=0", "systemctl hidden=0",
                                                "terminate"}));
    // The two units are stopped with systemctl waiting for each to finish. The last call has
    // --no-block, so systemctl returns without waiting for the stop and terminate is still
    // reached.
    EXPECT_EQ(lines(log()),
              (std::vector<std::string>{"--user stop com.stovari.agent.service",
                                        "--user stop com.stovari.sDrive.service",
                                        "--user --no-block stop com.stovari.menu.service"}));
    // The comparison is with an optional, so a key that was never written would fail here:
    // quitting has to store false.
    EXPECT_EQ(STVAppSupport().readKey("KeepAlive").asBool(), false);
    EXPECT_FALSE(hidden());
    // The message window's display report is on its way.
    EXPECT_EQ(handler->queuedCount(), 1u);
}

TEST_F(MenuCommandsTest, AHiddenDesktopLinkStaysHiddenAfterQuitting) {
    STVAppSupport().writeKey("HideDesktopItem", Value(true));
    auto controller = makeController();
    controller->commands().quitStovari();
    EXPECT_TRUE(hidden());
    // One entry comes from hiding the link for the time of quitting. A second one would mean that
    // the link was told again although its setting had not changed.
    EXPECT_EQ(std::count(events.begin(), events.end(), "desktop link hidden=1"), 1);
    EXPECT_EQ(events.back(), "terminate");
}

// Where no service manager answers for the user, quitting cannot stop the agent and the drive:
// the user is told so, and the log says it too.
TEST_F(MenuCommandsTest, QuittingWithoutAServiceManagerSaysWhatKeepsRunning) {
    // Truncating replaces the script's text but keeps the file's mode, so it stays executable
    // without another chmod. It still logs its arguments before it fails with status 1.
    std::ofstream(folder / "bin/systemctl", std::ios::trunc)
        << "#!/bin/sh\necho \"$*\" >> '" << log()
        << "'\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n";
    auto controller = makeController();
    std::string written =
        testing_support::capturedLog([&] { controller->commands().quitStovari(); });
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         std::string("notice ") + MenuCommands::kNoServiceManagerNotice),
              1);
    EXPECT_EQ(events.back(), "terminate");
    // After the two failed stops comes a query for the manager's version, which tells a missing
    // manager from a unit that would not stop. The tray's own stop is still tried last.
    EXPECT_EQ(
        lines(log()),
        (std::vector<std::string>{
            "--user stop com.stovari.agent.service", "--user stop com.stovari.sDrive.service",
            "--user show --property=Version", "--user --no-block stop com.stovari.menu.service"}));
    EXPECT_NE(written.find("[WARN] Quit Stovari: no service manager of the user answers"),
              std::string::npos)
        << written;
}

TEST_F(MenuCommandsTest, WebPagesOpenPlainWhenLoggedOutAndLoggedInOnlyOnceAtATime) {
    auto started = startAgent(1);
    auto& agent = *started;
    agent.answer("connectionStatus", {Value(0)});
    auto controller = makeController();
    // From here the browser lambda reports failure, while still noting the address it was given.
    browserWorks = false;
    controller->commands().getMoreSpace();
    controller->commands().visitStovariOnline();
    EXPECT_EQ(events, (std::vector<std::string>{"browser https://www.example.test",
                                                "browser https://www.example.test"}));
    // Only the portal tells the agent that no browser opened.
    auto logged = agent.calls("sendLog");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0][0].asText(), "Could not launch default browser");
    EXPECT_EQ(logged[0][1].asInteger(), 5);

    events.clear();
    agent.answer("connectionStatus", {Value(2)});
    agent.answer("udidWithLocation", {Value("id-1")});
    controller->checkConnectionStatus();
    ASSERT_TRUE(controller->logined());
    controller->commands().getMoreSpace();
    // The second request comes while the first still waits for its id, so it must not ask the
    // agent again: one updateUDIDWithLocation call is expected for both.
    controller->commands().getMoreSpace();
    EXPECT_TRUE(controller->commands().upgradeUnderWay());
    EXPECT_EQ(agent.calls("updateUDIDWithLocation").size(), 1u);
    // The agent's notice that the id changed lets the login go on. Its kLocation entry names the
    // login it belongs to, and the id itself is the scripted answer id-1.
    ASSERT_TRUE(agent.post(kIDaemonConnectionAutoLoginUDIDChangedNotification,
                           Value::dictionary({{"kLocation", Value("UPGRADE")}})));
    ASSERT_TRUE(queue.runUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<std::string>{
                          "browser https://www.example.test/r/windows/auto-login?id=id-1"});
    // The browser event can come before the login's last queued work, so the queue is emptied
    // before the login is expected to be over.
    queue.runQueued();
    EXPECT_FALSE(controller->commands().upgradeUnderWay());

    controller->commands().preferences();
    EXPECT_EQ(events.back(), "settings");
}

}  // namespace
