// The tray icon against a scripted stand-in of the agent on a bus of the test's own: icon,
// tooltip and menu per state, the agent's coming and going, and the message window's closing.
#include "tray/Controller.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidgetAction>

#include "TestEnvironment.h"
#include "TrayTesting.h"
#include "connector/IDaemonConnection.h"
#include "connector/STVAccountInfo.h"
#include "connector/STVCommonInfo.h"
#include "connector/STVServerMessage.h"
#include "pane/AgentBus.h"
#include "pane/AgentSearch.h"
#include "pane/ScriptedAgent.h"
#include "support/ManualMainQueue.h"
#include "support/PrivateSessionBus.h"
#include "tray/MessageWindow.h"
#include "tray/STVURLNotificationHandler.h"
#include "tray/StatusMenu.h"
#include "tray/TrayIcons.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;

using traytesting::Counters;

// The inherited rig supplies the manual queue, the switchable network, the folder and the request
// handler. Periodic updates and retries wait for a test to advance the queue, so they happen at a
// known step.
class ControllerTest : public testing::Test, protected traytesting::TrayRig {
  protected:
    void SetUp() override { traytesting::application(); }

    // Gives an agent that already answers clientVersion; a test that needs another version answers
    // it again afterwards. The serving check is an EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::unique_ptr<panetesting::ScriptedAgent> startAgent(unsigned seed = 2) {
        auto agent = TrayRig::startAgent(seed);
        EXPECT_TRUE(agent->isServing());
        agent->answer("clientVersion", {Value("1.2")});
        return agent;
    }

    // Builds the controller and runs its start-up by hand. With an agent that serves and answers,
    // statusItem() is set on return; otherwise it stays null until one is found. Answers that
    // start-up should see must be scripted before this call.
    std::unique_ptr<Controller> makeController(std::chrono::milliseconds timeLimit = 10s) {
        Controller::Environment made = controllerEnvironment();
        made.timeLimit = timeLimit;
        // Counts a request to quit instead of ending the test program. The captured fixture
        // outlives the controllers, which the tests hold as locals.
        made.terminate = [this] { ++terminated; };
        auto controller = std::make_unique<Controller>(made);
        controller->awakeFromNib();
        return controller;
    }

    // Which of the menu's rows show.
    static std::string rows(const Controller& controller) {
        // A row must be visible and also in the menu, since an action taken out of the menu can
        // still call itself visible. The names follow the order of the add calls, so the result
        // says nothing about where a row stands.
        StatusMenu& menu = controller.menu();
        std::string shown;
        auto add = [&](QAction* item, const char* name) {
            if (item->isVisible() && menu.statusMenu()->actions().contains(item))
                shown += std::string(shown.empty() ? "" : " ") + name;
        };
        add(menu.menuItemLogInOrSignUp, "login");
        add(menu.menuItemEmail, "email");
        add(menu.menuItemProgress, "progress");
        add(menu.menuItemSpace, "space");
        add(menu.menuItemGetMoreSpace, "more");
        add(menu.menuItemOpenStovariDrive, "drive");
        add(menu.menuItemPreferences, "preferences");
        add(menu.menuItemVisitStovariOnline, "online");
        return shown;
    }

    int terminated = 0;
};

// The two lists differ by the progress row alone. A controller that starts logged out or offline
// shows "login online" instead.
const char* const kLoggedInRows = "email space more drive preferences online";
const char* const kUploadingRows = "email progress space more drive preferences online";

TEST_F(ControllerTest, IconTooltipAndMenuFollowTheAgentsState) {
    // Cases are filled by position. Leaving out the progress keeps -1, which skips the checks of
    // the bar. The space text is compared just when logged in with a network, so the empty ones
    // are not used.
    struct Case {
        const char* name;
        int status = 2;
        bool internet = true;
        bool reachable = true;
        Counters counters;
        int bandwidth = 100;
        uint64_t configuring = 0;
        const char* icon;
        const char* toolTip;
        std::string rows;
        int progress = -1;  // the bar's value when the progress row shows
        const char* space = "45.00GB free of 50GB";
    };
    Counters half;
    Counters finished{10, 10, 0, 0, 1000, 1000, 0, 0, 10, 10};
    Counters notStarted{10, 0, 0, 0, 1000, 0, 0, 0, 10, 0};
    // The uploads are complete, but the fourth and eighth numbers are not zero: deletions are
    // outstanding. Hence "Synchronizing" without a progress row, or "Backup waiting for server"
    // when the service is out of reach.
    Counters syncing{10, 10, 0, 3, 1000, 1000, 0, 30, 10, 10};
    // 500 of 1000 gives 50 percent, while the last pair, 4 of 4, is complete. The text is still
    // "Backup In Progress", but the icon is the logged-in one.
    Counters localDone{10, 5, 5, 0, 1000, 500, 500, 0, 4, 4};
    // 999000 of 1000000 is 99.9 percent and must show as 99: rounding up would claim 100 with work
    // left.
    Counters almost{1000, 999, 1, 0, 1000000, 999000, 1000, 0, 1000, 999};
    // The same counters lead to different displays. With half, bandwidth 100 shows the backup icon
    // and a bar at 50, bandwidth 0 shows "Backup paused" with neither, and an unreachable service
    // keeps the bar but not the icon.
    const Case cases[] = {
        {"logged out", 0, true, true, half, 100, 0, kIconNotLoggedIn, "Stovari not logged in",
         "login online", -1, ""},
        {"logging in", 1, true, true, half, 100, 0, kIconNotLoggedIn, "Version: Loading... ",
         "login online", -1, ""},
        {"logged in but offline", 2, false, true, half, 100, 0, kIconNotLoggedIn,
         "Version: 1.2 \nOffline. Please check Internet connection.", "login online", -1, ""},
        {"uploading", 2, true, true, half, 100, 0, kIconBackup, "Version: 1.2 \nBackup In Progress",
         kUploadingRows, 50},
        {"paused", 2, true, true, half, 0, 0, kIconLoggedIn, "Version: 1.2 \nBackup paused",
         kLoggedInRows},
        {"all backed up", 2, true, true, finished, 100, 0, kIconLoggedIn,
         "Version: 1.2 \nAll files backed up", kLoggedInRows},
        {"nothing backed up yet", 2, true, true, notStarted, 100, 0, kIconLoggedIn,
         "Version: 1.2 \nBackup Not started", kLoggedInRows},
        // Files wait for a service that is out of reach or answers that it is unavailable.
        {"service unreachable", 2, true, false, half, 100, 0, kIconLoggedIn,
         "Version: 1.2 \nBackup waiting for server", kUploadingRows, 50},
        {"service unreachable, nothing waits", 2, true, false, finished, 100, 0, kIconLoggedIn,
         "Version: 1.2 \nAll files backed up", kLoggedInRows},
        {"service unreachable, deletions wait", 2, true, false, syncing, 100, 0, kIconLoggedIn,
         "Version: 1.2 \nBackup waiting for server", kLoggedInRows},
        {"deletions only", 2, true, true, syncing, 100, 0, kIconLoggedIn,
         "Version: 1.2 \nSynchronizing", kLoggedInRows},
        {"this computer done, others not", 2, true, true, localDone, 100, 0, kIconLoggedIn,
         "Version: 1.2 \nBackup In Progress", kUploadingRows, 50},
        {"99.9 percent", 2, true, true, almost, 100, 0, kIconBackup,
         "Version: 1.2 \nBackup In Progress", kUploadingRows, 99},
        {"waiting for the user", 2, true, true, half, 100, 8, kIconBackup,
         "Version: 1.2 \nBackup In Progress", kUploadingRows, 50, "loading.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = startAgent();
        traytesting::scriptLoggedIn(*agent, c.counters);
        agent->answer("connectionStatus", {Value(c.status)});
        agent->answer("isServerReachable", {Value(c.reachable)});
        agent->answer("currentBandwidth", {Value(c.bandwidth)});
        agent->answer("deviceConfiguringStatusAndIDOfCurrentDevice",
                      {Value(c.configuring), Value(), Value(), Value()});
        internet.reachable = c.internet;
        auto controller = makeController();
        ASSERT_NE(controller->statusItem(), nullptr);
        // One interval of the manual clock lets the periodic update run before the display is
        // read.
        queue.advance(Controller::kUpdateInterval);
        EXPECT_EQ(controller->iconName(), c.icon);
        EXPECT_EQ(controller->toolTip(), c.toolTip);
        EXPECT_EQ(controller->statusItem()->toolTip().toStdString(), c.toolTip);
        EXPECT_EQ(rows(*controller), c.rows);
        // A tray host draws the rows from their texts alone: none may be a widget or blank.
        for (QAction* row : controller->menu().statusMenu()->actions()) {
            EXPECT_EQ(qobject_cast<QWidgetAction*>(row), nullptr);
            if (row->isVisible() && !row->isSeparator()) {
                EXPECT_FALSE(row->text().isEmpty()) << rows(*controller);
            }
        }
        if (c.progress >= 0) {
            EXPECT_EQ(controller->menu().progress(), c.progress);
            EXPECT_EQ(controller->menu().menuItemProgress->text().toStdString(),
                      std::to_string(c.progress) + "% backed up");
            // Position 2 is the third place; hidden actions count too, because actions() lists
            // them all.
            EXPECT_EQ(controller->menu().statusMenu()->actions().indexOf(
                          controller->menu().menuItemProgress),
                      2);
        }
        if (c.status == 2 && c.internet) {
            EXPECT_EQ(controller->menu().spaceText(), c.space);
            // Qt takes a single ampersand in an action's text as a shortcut mark, so a literal one
            // is doubled.
            EXPECT_EQ(controller->menu().menuItemEmail->text().toStdString(),
                      "user&&co@stovari.test");
        }
    }
}

// A backup whose files wait while the service is down for maintenance (it answers 503) or out
// of reach is not done: the tray keeps the progress it showed and says that the backup waits.
// Without a network it says so, and keeps the progress too.
TEST_F(ControllerTest, WhileFilesWaitTheTrayNeverSaysTheyAreBackedUp) {
    // 910 of 1000, like 182 of 200, gives the 91 percent that has to survive the outage below.
    auto agent = startAgent();
    traytesting::scriptLoggedIn(*agent, {200, 182, 18, 0, 1000, 910, 90, 0, 200, 182});
    auto controller = makeController();
    queue.advance(Controller::kUpdateInterval);
    ASSERT_EQ(controller->toolTip(), "Version: 1.2 \nBackup In Progress");
    ASSERT_EQ(controller->menu().progress(), 91);

    // The answer changes before the notice goes out, so a controller that asks in reaction gets
    // the new value. The notice crosses a bus, hence runUntil; one interval then brings the
    // display up to date.
    auto reachability = [&](bool reachable) {
        agent->answer("isServerReachable", {Value(reachable)});
        ASSERT_TRUE(agent->post(kIDaemonConnectionServerReachabilityChanged));
        ASSERT_TRUE(queue.runUntil([&] { return controller->serverReachable() == reachable; }));
        queue.advance(Controller::kUpdateInterval);
    };
    reachability(false);
    EXPECT_EQ(controller->toolTip(), "Version: 1.2 \nBackup waiting for server");
    EXPECT_EQ(controller->iconName(), kIconLoggedIn);
    EXPECT_EQ(rows(*controller), kUploadingRows);
    EXPECT_EQ(controller->menu().progress(), 91);
    EXPECT_EQ(controller->menu().menuItemProgress->text().toStdString(), "91% backed up");

    // The service is still unreachable, and the missing network takes precedence in the tooltip.
    // Unlike a controller that starts offline, this one has already shown the account and keeps
    // its rows.
    internet.set(false);
    queue.advance(Controller::kUpdateInterval);
    EXPECT_EQ(controller->toolTip(), "Version: 1.2 \nOffline. Please check Internet connection.");
    EXPECT_EQ(rows(*controller), kUploadingRows);
    EXPECT_EQ(controller->menu().progress(), 91);

    internet.set(true);
    reachability(true);
    EXPECT_EQ(controller->toolTip(), "Version: 1.2 \nBackup In Progress");
    // No notice is posted with the new numbers, so the periodic update has to fetch them. With
    // 1000 of 1000 done the progress row goes.
    agent->answer("commonInfo",
                  {traytesting::commonInfo({200, 200, 0, 0, 1000, 1000, 0, 0, 200, 200})});
    queue.advance(Controller::kUpdateInterval);
    EXPECT_EQ(controller->toolTip(), "Version: 1.2 \nAll files backed up");
    EXPECT_EQ(rows(*controller), kLoggedInRows);
}

TEST_F(ControllerTest, TheIconComesWithTheAgentAndGoesWithIt) {
    auto controller = makeController();
    EXPECT_EQ(controller->statusItem(), nullptr);

    auto agent = startAgent(5);
    traytesting::scriptLoggedIn(*agent);
    ASSERT_TRUE(agent->post(kIDaemonConnectionBecomeAvailableNotification));
    ASSERT_TRUE(queue.runUntil([&] { return controller->statusItem() != nullptr; }));
    EXPECT_EQ(controller->iconName(), kIconLoggedIn);
    EXPECT_TRUE(controller->logined());
    EXPECT_EQ(controller->version(), "1.2");

    // Going offline and back: the display follows the network.
    internet.set(false);
    // The queue is not run between the switch and these checks, so the display has to change
    // within set() itself.
    EXPECT_EQ(controller->iconName(), kIconNotLoggedIn);
    EXPECT_EQ(controller->toolTip(), "Version: 1.2 \nOffline. Please check Internet connection.");
    internet.set(true);
    EXPECT_EQ(controller->iconName(), kIconLoggedIn);

    agent->stop();
    // The controller has to notice the loss, drop the icon and let go of its connection, and then
    // take up a second agent.
    ASSERT_TRUE(queue.runUntil([&] { return controller->statusItem() == nullptr; }));
    EXPECT_EQ(controller->daemonConnection(), nullptr);
    // And back again.
    auto second = startAgent(7);
    traytesting::scriptLoggedIn(*second);
    ASSERT_TRUE(second->post(kIDaemonConnectionBecomeAvailableNotification));
    ASSERT_TRUE(queue.runUntil([&] { return controller->statusItem() != nullptr; }));
}

// A running agent does not announce itself again: one that holds its name but is too busy to
// answer when the tray starts is looked for again until it answers.
TEST_F(ControllerTest, AnAgentTooBusyToBeFoundIsLookedForAgainWhileItHoldsItsName) {
    auto agent = startAgent();
    traytesting::scriptLoggedIn(*agent);
    // Another program's call occupies the agent. Checking that the call has arrived makes sure the
    // agent is busy before the controller first looks.
    auto busy = agent->busyWithAnotherProgramsCall("commonInfo");
    ASSERT_FALSE(agent->calls("commonInfo").empty());

    // 300 ms in place of the usual 10 s, since attempts at the busy agent have to run out of time.
    auto controller = makeController(300ms);
    EXPECT_EQ(controller->statusItem(), nullptr);
    // The first retry meets a busy agent as well and must lead to another, not end the search.
    queue.advance(AgentSearch::kRetryDelay);
    EXPECT_EQ(controller->statusItem(), nullptr) << "still busy";

    agent->hang("");
    // The held call is let go and waited for before the clock reaches the next retry, so the agent
    // is free by then. No notice is posted: the retry alone has to find it.
    agent->release();
    busy.wait();
    queue.advance(AgentSearch::kRetryDelay);
    ASSERT_NE(controller->statusItem(), nullptr);
    EXPECT_TRUE(controller->logined());
    EXPECT_EQ(controller->iconName(), kIconLoggedIn);
    EXPECT_EQ(controller->version(), "1.2");
}

TEST_F(ControllerTest, LoggingOutClosesTheMessageWindowAndReportsItsDisplay) {
    auto agent = startAgent();
    traytesting::scriptLoggedIn(*agent);
    auto controller = makeController();
    ASSERT_NE(controller->messageWindow(), nullptr);

    STVServerMessage message;
    message.setWindowWidth(300);
    message.setWindowHeight(200);
    std::string html = "<p>News</p>";
    message.setHtml(platform::Value::Bytes(html.begin(), html.end()));
    ASSERT_TRUE(agent->post(kIDaemonConnectionNewMessageReceivedNotification,
                            message.serializeToDictionary()));
    ASSERT_TRUE(queue.runUntil([&] { return controller->messageWindow()->isVisible(); }));
    EXPECT_EQ(controller->messageWindow()->pageText(), QString::fromStdString(html));

    // Status 0 is logged out, as in the table above, and is in place before the notice that tells
    // of the change.
    agent->answer("connectionStatus", {Value(0)});
    ASSERT_TRUE(agent->post(kIDaemonConnectionConnectionStatusChangedNotification));
    ASSERT_TRUE(queue.runUntil([&] { return !controller->messageWindow()->isVisible(); }));
    EXPECT_FALSE(controller->logined());
    EXPECT_EQ(controller->toolTip(), "Stovari not logged in");
    // The report to the agent may still be queued when the window is gone, so queued work runs
    // before the calls are counted.
    queue.runQueued();
    auto callbacks = agent->calls("performCallback");
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(*callbacks[0][0].asText(), "action=client-display&name=auto_update");

    // A page's request to close the window does the same.
    ASSERT_TRUE(agent->post(kIDaemonConnectionNewMessageReceivedNotification,
                            message.serializeToDictionary()));
    // The agent still answers status 0, so a message opens the window while logged out too.
    ASSERT_TRUE(queue.runUntil([&] { return controller->messageWindow()->isVisible(); }));
    handler->addRequest("stovari://dismiss-message");
    queue.runQueued();
    EXPECT_FALSE(controller->messageWindow()->isVisible());
    // The count covers the whole test: one report from logging out and one from the page's
    // request.
    EXPECT_EQ(agent->calls("performCallback").size(), 2u);
}

TEST_F(ControllerTest, TheTooltipShowsTheNumberOfTheAgentsVersion) {
    struct Case {
        const char* clientVersion;
        const char* shown;
    };
    // A complete pair of parentheses gives its content, so "v1 (1.0.0)" shows 1.0.0. Text without
    // parentheses, or with one that is not closed, is shown whole.
    const Case cases[] = {
        {"Stovari Client Mac OS X v1 (1.0.0)", "1.0.0"},
        {"1.2", "1.2"},
        {"Stovari Client (", "Stovari Client ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clientVersion);
        auto agent = startAgent();
        traytesting::scriptLoggedIn(*agent);
        agent->answer("clientVersion", {Value(c.clientVersion)});
        auto controller = makeController();
        queue.advance(Controller::kUpdateInterval);
        EXPECT_EQ(controller->toolTip(),
                  std::string("Version: ") + c.shown + " \nBackup In Progress");
    }
}

// A StatusNotifierItem host tells no place for the icon (its geometry is empty) and shows the
// menu itself; a desktop without any tray is told of once.
TEST_F(ControllerTest, WithoutATrayPlaceTheMenuIsLeftToTheHostAndNoTrayIsLoggedOnce) {
    auto agent = startAgent();
    traytesting::scriptLoggedIn(*agent);
    std::unique_ptr<Controller> controller;
    std::string log = testing_support::capturedLog([&] {
        controller = makeController();
        ASSERT_NE(controller->statusItem(), nullptr);
        ASSERT_TRUE(controller->statusItem()->geometry().isEmpty());
        // Imitates a click on the icon. With no place known for it the controller must not open
        // the menu itself; events are processed first so that a menu about to open would be seen.
        emit controller->statusItem()->activated(QSystemTrayIcon::Trigger);
        QCoreApplication::processEvents();
        EXPECT_FALSE(controller->menu().statusMenu()->isVisible());

        // The icon is taken down and made a second time, so a warning given once per icon would be
        // logged twice and fail the count.
        agent->stop();
        ASSERT_TRUE(queue.runUntil([&] { return controller->statusItem() == nullptr; }));
        agent = startAgent(7);
        traytesting::scriptLoggedIn(*agent);
        ASSERT_TRUE(agent->post(kIDaemonConnectionBecomeAvailableNotification));
        ASSERT_TRUE(queue.runUntil([&] { return controller->statusItem() != nullptr; }));
    });
    // The skip comes after the run, so the checks inside the block are made on a desktop with a
    // tray as well.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this desktop has a tray, so no warning of its absence is due";
    EXPECT_EQ(
        testing_support::occurrences(log, std::string("[WARN] ") + Controller::kNoTrayWarning), 1u)
        << log;
}

TEST_F(ControllerTest, TheQuitMarkerIsRemovedAtStart) {
    std::string marker = folder / "StovariQuit";
    FILE* made = fopen(marker.c_str(), "w");
    ASSERT_NE(made, nullptr);
    fclose(made);
    // No agent runs in this test, so start-up alone has to remove the marker.
    auto controller = makeController();
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

}  // namespace
