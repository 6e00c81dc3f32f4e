// The settings programs' connector against the installed agent program, on a session bus of the
// test's own, with the local test service behind the agent.
#include <gtest/gtest.h>
#include <signal.h>

#include "AgentFixture.h"
#include "AgentProcess.h"
#include "LoginFixture.h"
#include "pane/AccountInfoKeeper.h"
#include "pane/STVDaemonConnector.h"
#include "platform/NotificationCenter.h"
#include "support/ManualMainQueue.h"
#include "support/PrivateSessionBus.h"

namespace {

using testing_support::ChildProcess;

// Each test gets its own service, bus and queue. The agent is not started by the fixture, so a
// test can first see the connector without one. Members are destroyed in reverse order, so the
// observation ends before the queue, the bus and the service go.
class SettingsConnectorTest : public testing_support::SandboxTest {
  protected:
    // The service and the bus are checked first, because the preferences and the environment are
    // made from them. ASSERT_NO_FATAL_FAILURE is needed since a fatal assertion inside a helper
    // only leaves that helper, not SetUp. The observation names no sender, as the connector is
    // created later, in the test.
    void SetUp() override {
        ASSERT_TRUE(service.isRunning());
        ASSERT_FALSE(bus.address().empty());
        testing_support::installInto(root());
        ASSERT_NO_FATAL_FAILURE(agent_testing::writeServicePreferences(service));
        environment().set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        statusChanges.start({kIUserConnectorStatusChangedNotification}, nullptr,
                            [this](const platform::Notification&) { ++statusNews; });
    }
    std::unique_ptr<ChildProcess> startAgent() {
        return std::make_unique<ChildProcess>(root() + "/usr/lib/stovari/StovariAgent");
    }
    // Status changes are awaited by running the queue that the connector was given; the result is
    // false if runUntil gives up first, so callers assert on it.
    bool waitForStatus(STVDaemonConnector& connector, uint64_t status) {
        return queue.runUntil([&] { return connector.status() == status; });
    }

    testsupport::TestServiceProcess service;
    testsupport::PrivateSessionBus bus;
    testsupport::ManualMainQueue queue;
    platform::NotificationCenter::Observation statusChanges;
    int statusNews = 0;
};

TEST_F(SettingsConnectorTest, TheConnectorFollowsTheAgentFromStartThroughLoginToItsEnd) {
    STVDaemonConnector connector(queue);
    EXPECT_EQ(connector.status(), kUserConnectorStatusNoAgent);

    // The agent announces itself a little after its start.
    auto agent = startAgent();
    ASSERT_TRUE(waitForStatus(connector, kUserConnectorStatusLoggedOut));
    // The count starts before the connector exists, so 1 also shows that its initial NoAgent
    // status was not announced as news.
    EXPECT_EQ(statusNews, 1);
    EXPECT_EQ(connector.accountInfo(), std::nullopt);
    ASSERT_TRUE(connector.clientVersion());
    EXPECT_FALSE(connector.clientVersion()->empty());

    connector.loginWithEmail(login_testing::kEmail, login_testing::kPassword);
    ASSERT_TRUE(waitForStatus(connector, kUserConnectorStatusLoggedIn));
    auto account = connector.accountInfo();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->email(), login_testing::kEmail);
    EXPECT_EQ(connector.lastPassword(), std::nullopt);
    connector.updateDeviceListAndPostNotification(false);
    EXPECT_TRUE(connector.deviceList());

    // The keeper's figures come from the same agent.
    AccountInfoKeeper keeper(&connector, &connector, queue, {});
    keeper.start();
    EXPECT_EQ(keeper.email(), login_testing::kEmail);
    // "-" is the keeper's text while it knows no account, so another text means that the plan was
    // read.
    EXPECT_NE(keeper.planSize(), "-");

    // A login that fails is told with its error, and ends logged out.
    std::optional<STVError> loginError;
    platform::NotificationCenter::Observation errors;
    errors.start(
        {kIUserConnectorLoginErrorNotification}, &connector, [&](const platform::Notification& n) {
            // News without details still sets loginError, to a default error. The wait below then
            // ends, and the checks of domain and code report the mismatch instead of a timeout.
            loginError = n.userInfo
                             ? STVError::fromDictionary((*n.userInfo)[kIUserConnectorLoginErrorKey])
                             : STVError();
        });
    connector.logout();
    ASSERT_TRUE(waitForStatus(connector, kUserConnectorStatusLoggedOut));
    connector.loginWithEmail(login_testing::kEmail, "wrong password");
    ASSERT_TRUE(queue.runUntil([&] { return loginError.has_value(); }));
    EXPECT_EQ(loginError->domain(), kSTVClientErrorDomain);
    EXPECT_EQ(loginError->code(), 1);
    // The error may be told before the status settles, so the status is awaited too.
    ASSERT_TRUE(waitForStatus(connector, kUserConnectorStatusLoggedOut));

    // The agent ends: the connector finds no agent, and says so.
    agent->signal(SIGKILL);
    // SIGKILL cannot be caught, so the agent has no chance to announce its end.
    ASSERT_TRUE(waitForStatus(connector, kUserConnectorStatusNoAgent));
}

}  // namespace
