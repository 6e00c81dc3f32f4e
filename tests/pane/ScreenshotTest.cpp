// What a person sees: each screen of the settings window on a real X server (Xvfb), kept as a
// PNG in the build folder's "artefacts" for anyone to look at. Skipped without Xvfb.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include "ScreenshotFixture.h"
#include "agent/client/STVNetworkTool.h"
#include "connector/STVAccountInfo.h"
#include "connector/STVBandwidthOptions.h"
#include "connector/STVCommonInfo.h"
#include "connector/STVError.h"
#include "pane/AccountInfoViewController.h"
#include "pane/ComStovariPreferencePane.h"
#include "pane/IUserConnector.h"
#include "pane/STVDaemonUnavailableViewController.h"
#include "pane/STVFirstStartViewController.h"
#include "pane/STVLoginViewController.h"
#include "pane/STVMainViewController.h"
#include "pane/STVPreferencesContentController.h"
#include "pane/STVTextFieldWithHandCursor.h"

namespace {

using namespace std::chrono_literals;

using ScreenshotTest = panetesting::ScreenshotTest;

TEST_F(ScreenshotTest, EachScreenAsAPersonSeesIt) {
    startAgent(2);
    STVCommonInfo totals;
    totals.setTotalToBackup(12840);
    totals.setTotalToBackupSize(int64_t{38} << 30);
    totals.setCompleted(9630);
    totals.setCompletedSize(int64_t{27} << 30);
    totals.setRemaining(3210);
    totals.setRemainingSize(int64_t{11} << 30);
    totals.setDeleted(42);
    totals.setDeletedSize(int64_t{310} << 20);
    totals.setTotalStorage(9630);
    totals.setTotalStorageSize(int64_t{27} << 30);
    totals.setSDrive(120);
    totals.setSDriveSize(int64_t{2} << 30);
    agent->answer("commonInfo", {totals.dictionaryRepresentation()});
    agent->answer("previousConfiguringStatus", {2});
    agent->answer("bandwidthOptions",
                  {STVBandwidthOptions(60, 100, 2, true).dictionaryRepresentation()});
    agent->answer("clientVersion", {STVNetworkTool::versionForDisplaying()});
    agent->answer("accountInfo", {STVAccountInfo("User", "Demo", "user@stovari.test",
                                                 std::chrono::system_clock::from_time_t(1700000000),
                                                 false, false, 100, "account-1")
                                      .dictionaryRepresentation()});
    facade();
    ComStovariPreferencePane window("");
    window.move(0, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    STVMainViewController& main = window.mainViewController();
    STVPreferencesContentController& content = main.contentController();
    ASSERT_EQ(main.currentVisibleViewController(), &content);
    queue.advance(6s);  // the account's figures, and the tab's refresh after them

    shoot(window, "status-tab");
    content.selectTabViewItemAtIndex(STVPreferencesContentController::kBandwidthTab);
    shoot(window, "bandwidth-tab");
    content.selectTabViewItemAtIndex(STVPreferencesContentController::kAccountTab);
    shoot(window, "account-tab");
    // The release, as true on this system as anywhere; the service's user agent stays its own.
    auto* account = dynamic_cast<AccountInfoViewController*>(
        content.viewControllers()[STVPreferencesContentController::kAccountTab]);
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->clientVersion()->text().toStdString(), STVNetworkTool::versionForMetrics());
    content.selectTabViewItemAtIndex(STVPreferencesContentController::kBackupSettingsTab);
    shoot(window, "backup-settings-tab");

    ASSERT_TRUE(agentStatusBecomes(0, kUserConnectorStatusLoggedOut));
    main.loginViewController().loginText()->setText("user@stovari.test");
    shoot(window, "login");
    // What a first-time user is asked where the first-start screen is wanted.
    main.updateCurrentVisibleViewController(&main.firstStartViewController(), true);
    shoot(window, "first-start");
    main.showSignUp();
    shoot(window, "sign-up");
    agent->stop();
    ASSERT_TRUE(queue.runUntil(
        [&] { return facade().configConnector().status() == kUserConnectorStatusNoAgent; }));
    shoot(window, "agent-unavailable");
}

// An agent that holds its name but is too busy to answer: the window says so, with no start.
TEST_F(ScreenshotTest, ABusyAgent) {
    startAgent(0);
    auto busy = agent->busyWithAnotherProgramsCall("accountInfo");
    facade();
    ComStovariPreferencePane window("");
    window.move(0, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto& screen = window.mainViewController().daemonUnavailableViewController();
    ASSERT_EQ(window.mainViewController().currentVisibleViewController(), &screen);
    ASSERT_TRUE(screen.startButton()->isHidden());
    shoot(window, "agent-busy");
    agent->stop();
    busy.wait();
}

// "Start Stovari" where no service manager of the user answers (a session bus of its own, as in
// a container or a bare X session), with words of systemctl the window has never seen: the
// notice the user then reads.
TEST_F(ScreenshotTest, StartingWithoutAServiceManager) {
    using Screen = STVDaemonUnavailableViewController;
    const std::string failed = "Process org.freedesktop.systemd1 exited with status 1";
    programAnswers[{"systemctl", "--user", "stop", Screen::kAgentUnit}] = {
        1, "Failed to stop com.stovari.agent.service: " + failed};
    programAnswers[{"systemctl", "--user", "start", Screen::kAgentUnit}] = {
        1, "Failed to start com.stovari.agent.service: " + failed};
    programAnswers[{"systemctl", "--user", "show", "--property=Version"}] = {
        1, "Failed to get properties: " + failed};
    facade();
    ComStovariPreferencePane window("");
    window.move(0, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto& screen = window.mainViewController().daemonUnavailableViewController();
    ASSERT_TRUE(queue.runUntil(
        [&] { return window.mainViewController().currentVisibleViewController() == &screen; }));
    screen.startButton()->click();
    ASSERT_TRUE(screen.noticeLabel()->isVisible());
    shoot(window, "agent-no-service-manager");
}

// The alerts begun as sheets on the window, as a person sees them: the login's error after a
// wrong password (the form changes height meanwhile, from logging in back to the form), and
// the support archive's question, made and failed. Each carries the icon of what happened.
TEST_F(ScreenshotTest, TheSheetsArePainted) {
    startAgent(0);
    agent->answer("previousConfiguringStatus", {2});
    agent->answer("accountInfo", {STVAccountInfo("User", "Demo", "user@stovari.test",
                                                 std::chrono::system_clock::from_time_t(1700000000),
                                                 false, false, 100, "account-1")
                                      .dictionaryRepresentation()});
    facade();
    ComStovariPreferencePane window("");
    window.move(0, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    STVMainViewController& main = window.mainViewController();
    ASSERT_EQ(main.currentVisibleViewController(), &main.loginViewController());

    main.loginViewController().loginText()->setText("user@stovari.test");
    ASSERT_TRUE(agentStatusBecomes(1, kUserConnectorStatusLoggingIn));
    STVError refused(kSTVClientErrorDomain, 1);
    agent->post(
        kIDaemonConnectionLoginErrorNotification,
        platform::Value::dictionary({{kIUserConnectorLoginErrorKey, refused.dictionary()}}));
    ASSERT_TRUE(agentStatusBecomes(0, kUserConnectorStatusLoggedOut));
    ASSERT_TRUE(queue.runUntil([&] { return !alerts().empty(); }));
    EXPECT_EQ(alerts()[0]->icon(), QMessageBox::Critical);
    shootAlert(*alerts()[0], "login-error");
    press(alerts()[0], "OK");

    ASSERT_TRUE(agentStatusBecomes(2, kUserConnectorStatusLoggedIn));
    STVPreferencesContentController& content = main.contentController();
    ASSERT_EQ(main.currentVisibleViewController(), &content);
    content.selectTabViewItemAtIndex(STVPreferencesContentController::kAccountTab);
    auto* account = dynamic_cast<AccountInfoViewController*>(
        content.viewControllers()[STVPreferencesContentController::kAccountTab]);
    ASSERT_NE(account, nullptr);
    account->reportAboutProblemsClickableLink()->click();
    ASSERT_TRUE(queue.runUntil([&] { return !alerts().empty(); }));
    EXPECT_EQ(alerts()[0]->text().toStdString(), AccountInfoViewController::kConfirmationText);
    EXPECT_EQ(alerts()[0]->icon(), QMessageBox::Question);
    shootAlert(*alerts()[0], "support-archive-question");
    press(alerts()[0], "Cancel");

    struct Case {
        bool archives;
        QMessageBox::Icon icon;
        const char* name;
    };
    for (const Case& c : {Case{true, QMessageBox::Information, "support-archive-created"},
                          Case{false, QMessageBox::Critical, "support-archive-failed"}}) {
        bundle.archives = c.archives;
        account->reportAboutProblemsClickableLink()->click();
        ASSERT_TRUE(queue.runUntil([&] { return !alerts().empty(); }));
        press(alerts()[0], "OK");
        QApplication::processEvents();
        queue.runQueued();
        queue.advance(AccountInfoViewController::kProgressShownFor);
        ASSERT_TRUE(queue.runUntil([&] { return !alerts().empty(); })) << c.name;
        EXPECT_EQ(alerts()[0]->icon(), c.icon) << c.name;
        shootAlert(*alerts()[0], c.name);
        press(alerts()[0], "OK");
        QApplication::processEvents();
    }
}

}  // namespace
