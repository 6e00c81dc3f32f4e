// The settings window picks its screen by the agent's status and keeps its height equal to the
// screen's, the top edge fixed; closing it asks the visible screen.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <algorithm>

#include "PaneFixture.h"
#include "pane/AgentSearch.h"
#include "pane/ComStovariPreferencePane.h"
#include "pane/STVDaemonUnavailableViewController.h"
#include "pane/STVLoginViewController.h"
#include "pane/STVMainViewController.h"
#include "pane/STVPreferencesContentController.h"

namespace {

using panetesting::PaneFixture;

class MainScreenTest : public PaneFixture {
  protected:
    // The window, shown away from the screen's corner, with the agent logged out.
    ComStovariPreferencePane& openLoggedOutWindow() {
        startAgent(0);
        facade();
        auto* window = new ComStovariPreferencePane("");  // the fixture deletes the windows
        window->move(100, 150);
        window->show();
        return *window;
    }
};

TEST_F(MainScreenTest, TheScreenFollowsTheStatusAndTheWindowKeepsItsTopEdge) {
    ComStovariPreferencePane& window = openLoggedOutWindow();
    STVMainViewController& main = window.mainViewController();
    ASSERT_EQ(main.currentVisibleViewController(), &main.loginViewController());
    EXPECT_TRUE(main.loginViewController().isActive());
    const int top = window.geometry().top();

    struct Case {
        int32_t agentStatus;  // -1: the agent ends
        uint64_t connectorStatus;
        STVViewController* screen;
    };
    // Each row is a change from the row before, so the order matters. The agent's end comes last
    // because nothing starts it again.
    const Case cases[] = {
        {1, kUserConnectorStatusLoggingIn, &main.loginViewController()},
        {2, kUserConnectorStatusLoggedIn, &main.contentController()},
        {0, kUserConnectorStatusLoggedOut, &main.loginViewController()},
        {-1, kUserConnectorStatusNoAgent, &main.daemonUnavailableViewController()},
    };
    // Typed text survives 1 -> 2: the login screen is kept, not prepared again.
    main.loginViewController().loginText()->setText("typed@example.com");
    for (const Case& c : cases) {
        if (c.agentStatus < 0) {
            // A stopped agent posts no notification, so the test drives the queue until the
            // connector notices the loss by itself.
            agent->stop();
            ASSERT_TRUE(queue.runUntil([&] {
                return facade().configConnector().status() == kUserConnectorStatusNoAgent;
            }));
        } else {
            ASSERT_TRUE(agentStatusBecomes(c.agentStatus, c.connectorStatus)) << c.agentStatus;
        }
        // The height is animated in virtual time, which moves only when the test advances it.
        // Without this the checks below would see a height on the way.
        finishHeightChange();
        ASSERT_EQ(main.currentVisibleViewController(), c.screen) << c.agentStatus;
        EXPECT_TRUE(c.screen->isActive()) << c.agentStatus;
        EXPECT_EQ(window.height(), static_cast<int>(c.screen->preferedHeight())) << c.agentStatus;
        EXPECT_EQ(window.geometry().top(), top) << c.agentStatus;
        EXPECT_EQ(c.screen->view()->geometry(), QRect(0, 0, window.width(), window.height()));
        if (c.agentStatus == 1) {
            EXPECT_EQ(main.loginViewController().loginText()->text(), "typed@example.com");
        }
    }
    EXPECT_FALSE(main.loginViewController().isActive());
    EXPECT_FALSE(main.contentController().isActive());
}

// A change of screen while the window is open moves its bottom edge through the heights between
// in steps; opening the window takes the screen's height at once.
TEST_F(MainScreenTest, TheWindowsHeightChangesInStepsWithItsTopEdgeFixed) {
    ComStovariPreferencePane& window = openLoggedOutWindow();
    STVMainViewController& main = window.mainViewController();
    const QRect login = window.geometry();
    ASSERT_EQ(login.height(), static_cast<int>(main.loginViewController().preferedHeight()));

    ASSERT_TRUE(agentStatusBecomes(2, kUserConnectorStatusLoggedIn));
    ASSERT_EQ(main.currentVisibleViewController(), &main.contentController());
    const int content = static_cast<int>(main.contentController().preferedHeight());
    ASSERT_NE(login.height(), content);
    // The starting height goes in before time moves, so the list covers the whole way from the
    // login screen to the content.
    std::vector<int> heights{window.height()};
    // The two extra steps leave room for a duration that is no whole multiple of the step and for
    // a late last step. The bound also ends the loop if the height is never reached, and the check
    // on heights.back() then fails.
    const auto steps = WindowHeightAnimation::kDuration / WindowHeightAnimation::kStep + 2;
    for (int step = 0; step < steps && heights.back() != content; ++step) {
        queue.advance(WindowHeightAnimation::kStep);
        heights.push_back(window.height());
        EXPECT_EQ(window.geometry().top(), login.top()) << window.height();
        // The screen stays at the top of the window as it goes.
        EXPECT_EQ(main.contentController().view()->geometry().top(), 0);
    }
    EXPECT_EQ(heights.front(), login.height());
    EXPECT_EQ(heights.back(), content);
    // Counts heights strictly between the two ends; a jump straight to the new height would give
    // 0.
    const auto between = std::count_if(heights.begin(), heights.end(), [&](int height) {
        return height > std::min(login.height(), content) &&
               height < std::max(login.height(), content);
    });
    EXPECT_GE(between, 3) << testing::PrintToString(heights);
    // Either screen may be the taller one, so the heights may rise or fall, but they must not turn
    // back on the way.
    EXPECT_TRUE(std::is_sorted(heights.begin(), heights.end()) ||
                std::is_sorted(heights.rbegin(), heights.rend()))
        << testing::PrintToString(heights);

    // Shown again after a change while hidden: the new height at once, no animation.
    ASSERT_TRUE(window.close());
    // The agent logs out while the window is hidden, so the login screen is picked on show(). No
    // time is advanced before the check, so an animation would still be at its start there.
    ASSERT_TRUE(agentStatusBecomes(0, kUserConnectorStatusLoggedOut));
    window.show();
    EXPECT_EQ(window.geometry(), login);
}

TEST_F(MainScreenTest, AHiddenWindowFollowsNothingAndPicksTheScreenWhenShownAgain) {
    startAgent(0);
    facade();
    // This window lives on the stack and is destroyed before the fixture looks for windows to
    // delete, so it is not deleted twice.
    ComStovariPreferencePane window("");
    window.show();
    STVMainViewController& main = window.mainViewController();
    ASSERT_TRUE(window.close());
    EXPECT_FALSE(main.isActive());
    EXPECT_FALSE(main.loginViewController().isActive());
    // The connector hears the login although the window is hidden, which proves that the old
    // screen below is kept by the window and not by a late status.
    ASSERT_TRUE(agentStatusBecomes(2, kUserConnectorStatusLoggedIn));
    EXPECT_EQ(main.currentVisibleViewController(), &main.loginViewController());
    window.show();
    EXPECT_EQ(main.currentVisibleViewController(), &main.contentController());
    EXPECT_TRUE(main.contentController().isActive());
}

// An agent that holds its name but is too busy to answer runs all the same: the window says it
// is busy and offers no start, and connects once the agent answers. Start is offered only when no
// agent holds the name.
class BusyAgentTest : public PaneFixture {
  protected:
    using Screen = STVDaemonUnavailableViewController;

    void SetUp() override {
        startAgent(0);
        // The agent is made busy before facade() connects, so the connector's first attempt
        // already meets an agent that holds its name and does not answer.
        busy = agent->busyWithAnotherProgramsCall("accountInfo");
        facade();
        window = new ComStovariPreferencePane("");  // the fixture deletes the windows
        window->show();
        ASSERT_EQ(main().currentVisibleViewController(), &screen());
        EXPECT_EQ(screen().titleLabel()->text(), Screen::kBusyTitle);
        EXPECT_TRUE(screen().startButton()->isHidden());
        // One retry passes while the agent is still held, to show that a failed second attempt
        // does not bring out the start button.
        queue.advance(AgentSearch::kRetryDelay);
        EXPECT_EQ(main().currentVisibleViewController(), &screen()) << "still busy";
        EXPECT_TRUE(screen().startButton()->isHidden());
    }

    STVMainViewController& main() { return window->mainViewController(); }
    Screen& screen() { return main().daemonUnavailableViewController(); }
    // Each round moves virtual time by one retry delay, so that the search tries again, and then
    // runs what that queued. The rounds repeat in real time because the agent's answers come over
    // the bus, outside the virtual clock.
    bool looksAgainUntil(const std::function<bool()>& condition) {
        return testsupport::eventually([&] {
            queue.advance(AgentSearch::kRetryDelay);
            queue.runQueued();
            return condition();
        });
    }

    // Becomes ready when the other program's call ends. Both tests wait for it after freeing or
    // stopping the agent, so that call is over before they look at the screen.
    std::future<void> busy;
    ComStovariPreferencePane* window = nullptr;
};

TEST_F(BusyAgentTest, TheWindowConnectsOnceTheAgentAnswers) {
    agent->hang("");
    agent->release();
    busy.wait();
    EXPECT_TRUE(looksAgainUntil(
        [&] { return main().currentVisibleViewController() == &main().loginViewController(); }));
}

TEST_F(BusyAgentTest, StartIsOfferedOnceTheAgentLetsItsNameGo) {
    agent->stop();
    busy.wait();
    // The same screen stays up throughout; what changes is its title and whether the button is
    // offered, so the condition watches the button.
    ASSERT_TRUE(looksAgainUntil([&] { return !screen().startButton()->isHidden(); }));
    EXPECT_EQ(main().currentVisibleViewController(), &screen());
    EXPECT_EQ(screen().titleLabel()->text(), Screen::kNotRunningTitle);
}

// A backup tab whose answers the test sets.
class ScriptedBackupTab : public STVBackupSettingsTab {
  public:
    void setDelegate(STVBackupSettingsTabViewControllerDelegate*) override {}
    void prepareForReuse() override {}
    bool isWizardShouldBeShown() const override { return wizard; }
    int shouldChangeTabAtReplyReceiver(
        STVBackupSettingsShouldChangeTabReplyReceiver* receiver) override {
        tabReceiver = receiver;
        return tabAnswer;
    }
    int shouldUnselectPreferencePane(STVShouldUnselectReplyReceiver* pane) override {
        unselectReceiver = pane;
        return unselectAnswer;
    }
    // A fixed height lets a test work out by how much the window must grow or shrink when another
    // tab takes over.
    double preferedHeight() const override { return 264; }

    // While this is true the content opens at the backup tab, otherwise at the status tab.
    bool wizard = true;
    int tabAnswer = 1;
    int unselectAnswer = 1;
    STVBackupSettingsShouldChangeTabReplyReceiver* tabReceiver = nullptr;
    STVShouldUnselectReplyReceiver* unselectReceiver = nullptr;
};

class ContentTest : public PaneFixture {
  protected:
    // The factory has to be in place before the first facade() call, which copies it into the
    // services. It reads wizard each time a tab is made, so a change made later in a test applies
    // to the tabs of the next login.
    ContentTest() {
        makeBackupSettingsTab = [this] {
            auto tab = std::make_unique<ScriptedBackupTab>();
            tab->wizard = wizard;
            backupTab = tab.get();
            return tab;
        };
    }
    // Points at the tab made last without owning it: the unique_ptr goes to the factory's caller.
    // A new login replaces it.
    ScriptedBackupTab* backupTab = nullptr;
    bool wizard = true;  // for the tabs made next
};

TEST_F(ContentTest, ClosingTheWindowAsksTheVisibleScreen) {
    startAgent(2);
    facade();
    ComStovariPreferencePane window("");
    window.show();
    STVPreferencesContentController& content = window.mainViewController().contentController();
    ASSERT_EQ(content.selectedTabIndex(), STVPreferencesContentController::kBackupSettingsTab);
    struct Case {
        int answer;
        bool closes;
    };
    // 0 stays, 2 stays until the late answer.
    for (const Case& c : {Case{0, false}, Case{2, false}}) {
        backupTab->unselectAnswer = c.answer;
        EXPECT_EQ(window.close(), c.closes) << c.answer;
        EXPECT_TRUE(window.isVisible()) << c.answer;
    }
    // The window itself is the receiver, so the late answer is given below by calling the window
    // directly.
    ASSERT_EQ(backupTab->unselectReceiver, &window);
    // A second request while the answer is awaited asks nobody.
    backupTab->unselectAnswer = 1;
    EXPECT_FALSE(window.close());
    // The late refusal ends the wait, which is why the next close() asks the tab anew and gets the
    // 2 set below.
    window.replyToShouldUnselect(false);
    EXPECT_TRUE(window.isVisible());
    backupTab->unselectAnswer = 2;
    window.close();
    // The late yes closes the window by itself, with no further close(). The content and its tab
    // are switched off along with it.
    window.replyToShouldUnselect(true);
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(content.isActive());
    EXPECT_FALSE(backupTab->isActive());
}

TEST_F(ContentTest, TheBackupTabHoldsUpAChangeOfTabUntilItsLateAnswer) {
    startAgent(2);
    facade();
    ComStovariPreferencePane window("");
    window.show();
    STVMainViewController& main = window.mainViewController();
    STVPreferencesContentController& content = main.contentController();
    ASSERT_TRUE(backupTab->isActive());
    // Taken while the backup tab is shown, as the base for the change of height checked at the
    // end.
    const int backupHeight = window.height();

    backupTab->tabAnswer = 0;
    content.selectTabViewItemAtIndex(STVPreferencesContentController::kStatusTab);
    EXPECT_EQ(content.selectedTabIndex(), STVPreferencesContentController::kBackupSettingsTab);

    backupTab->tabAnswer = 2;
    content.selectTabViewItemAtIndex(STVPreferencesContentController::kBandwidthTab);
    EXPECT_EQ(content.selectedTabIndex(), STVPreferencesContentController::kBackupSettingsTab);
    // The tab bar must show the old tab too while the answer is awaited, or it would disagree with
    // the screen below it.
    EXPECT_EQ(content.tabBar()->currentIndex(),
              STVPreferencesContentController::kBackupSettingsTab);
    EXPECT_TRUE(backupTab->isActive());
    ASSERT_EQ(backupTab->tabReceiver, &content);
    // A refusal also forgets the tab that was asked for. The yes that follows therefore has
    // nothing to switch to.
    content.shouldChangeTab(false);
    EXPECT_EQ(content.selectedTabIndex(), STVPreferencesContentController::kBackupSettingsTab);
    content.shouldChangeTab(true);  // nothing waits any more
    EXPECT_EQ(content.selectedTabIndex(), STVPreferencesContentController::kBackupSettingsTab);

    // tabAnswer is still 2 here, so this request waits as the earlier one did.
    content.selectTabViewItemAtIndex(STVPreferencesContentController::kBandwidthTab);
    // Set before the late yes, so that a tab asked once more during the change agrees and does not
    // hold it up again.
    backupTab->tabAnswer = 1;
    content.shouldChangeTab(true);
    finishHeightChange();
    ASSERT_EQ(content.selectedTabIndex(), STVPreferencesContentController::kBandwidthTab);
    EXPECT_FALSE(backupTab->isActive());
    EXPECT_TRUE(content.viewControllerForSelectedTab()->isActive());
    // The window takes the new tab's height: the tabs' frame plus the tab's own.
    EXPECT_EQ(window.height() - backupHeight,
              static_cast<int>(content.viewControllerForSelectedTab()->preferedHeight() -
                               backupTab->preferedHeight()));
    EXPECT_EQ(window.height(), static_cast<int>(content.preferedHeight()));
}

TEST_F(ContentTest, EachLoginBuildsFreshTabsOpenedAtTheWizardUntilTheSetupIsDone) {
    startAgent(2);
    facade();
    ComStovariPreferencePane window("");
    window.show();
    STVPreferencesContentController& content = window.mainViewController().contentController();
    // The old pointers are kept only to be compared with the new ones; they are not followed after
    // the logout.
    std::vector<STVViewController*> first = content.viewControllers();
    ASSERT_EQ(first.size(), 4u);
    ASSERT_TRUE(agentStatusBecomes(0, kUserConnectorStatusLoggedOut));
    // Set between logout and login, before the new backup tab is made, because the factory copies
    // the value at that moment.
    wizard = false;
    ASSERT_TRUE(agentStatusBecomes(2, kUserConnectorStatusLoggedIn));
    ASSERT_EQ(content.viewControllers().size(), 4u);
    EXPECT_NE(content.viewControllers()[0], first[0]);
    EXPECT_EQ(content.selectedTabIndex(), STVPreferencesContentController::kStatusTab);
    EXPECT_TRUE(content.viewControllers()[0]->isActive());
    // Index 0 is the status tab, which was just seen to be active; the other three must stay off
    // until they are chosen.
    for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(content.viewControllers()[i]->isActive()) << i;
}

TEST_F(ContentTest, DeviceErrorsShowOneAlertAtATime) {
    startAgent(2);
    facade();
    ComStovariPreferencePane window("");
    window.show();
    STVPreferencesContentController& content = window.mainViewController().contentController();
    STVDeviceErrorObserver observer(nullptr);
    struct Case {
        bool retriable;
        const char* press;
        std::vector<std::string> buttons;
    };
    // The retriable flag decides the buttons: Retry and Cancel when it is set, a lone OK when it
    // is not. The first two rows differ only in the button pressed.
    const Case cases[] = {{true, "Retry", {"Retry", "Cancel"}},
                          {true, "Cancel", {"Retry", "Cancel"}},
                          {false, "OK", {"OK"}}};
    for (const Case& c : cases) {
        content.nextError(STVError(kSTVDeviceErrorDomain, 1), observer, c.retriable);
        EXPECT_TRUE(alerts().empty()) << "the alert waits 0.2 s";
        queue.advance(std::chrono::milliseconds(200));
        ASSERT_EQ(alerts().size(), 1u) << c.press;
        EXPECT_EQ(buttonTitles(alerts()[0]), c.buttons);
        EXPECT_EQ(alerts()[0]->icon(), QMessageBox::Critical) << c.press;
        press(alerts()[0], c.press);
        // Lets Qt finish closing the alert. The next round needs the screen empty and
        // currentAlert() back at null.
        QApplication::processEvents();
        EXPECT_TRUE(alerts().empty()) << c.press;
        EXPECT_EQ(content.currentAlert(), nullptr);
    }
    // Hiding the window before the alert starts drops it; with the alert up, closes it.
    content.nextError(STVError(kSTVDeviceErrorDomain, 1), observer, true);
    window.close();
    // One second is five times the 0.2 s wait, so an alert that was merely late would have
    // appeared by now.
    queue.advance(std::chrono::seconds(1));
    EXPECT_TRUE(alerts().empty());
    window.show();
    // The dropped error does not come back when the window is shown again, so a new one is raised
    // for the case with the alert up.
    content.nextError(STVError(kSTVDeviceErrorDomain, 1), observer, true);
    queue.advance(std::chrono::milliseconds(200));
    ASSERT_EQ(alerts().size(), 1u);
    window.close();
    QApplication::processEvents();
    EXPECT_TRUE(alerts().empty());
}

}  // namespace
