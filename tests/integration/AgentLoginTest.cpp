// The installed agent and a login made before it starts: it restores the login without the
// password, loses it cleanly once the service refuses the certificate, and keeps it when a
// refusal is forged on the way.
#include <gtest/gtest.h>
#include <signal.h>

#include "AgentFixture.h"
#include "AgentProcess.h"
#include "LoginFixture.h"
#include "common/UTCLogger.h"
#include "platform/SystemPaths.h"
#include "support/ForgingRelay.h"

using namespace login_testing;
using testing_support::ChildProcess;

namespace {

class AgentLoginTest : public LoginTest {
  protected:
    void SetUp() override {
        LoginTest::SetUp();
        testing_support::installInto(root());
        ASSERT_NO_FATAL_FAILURE(agent_testing::writeServicePreferences(service));
    }

    std::unique_ptr<ChildProcess> startAgent() {
        return std::make_unique<ChildProcess>(root() + "/usr/lib/stovari/StovariAgent");
    }
    void stop(ChildProcess& agent) {
        agent.signal(SIGTERM);
        ASSERT_TRUE(agent.waitForExit());
    }
    size_t accountRequestsOf(const std::string& clientId) {
        size_t count = 0;
        for (const auto& entry : service.requests())
            if (entry.value("operation", "") == "getAccountInfo" &&
                entry.value("clientId", "") == clientId)
                ++count;
        return count;
    }
};

TEST_F(AgentLoginTest, TheAgentRestoresTheLoginAndLosesItWhenTheCertificateIsRefused) {
    manager = makeManager();
    login();
    ASSERT_EQ(manager->status(), STVClientManager::kLoggedIn);
    const std::string clientId = manager->currentClient()->clientId();
    manager.reset();
    ASSERT_EQ(accountRequestsOf(clientId), 1u);

    // At its start the agent asks for the account with the stored client, no password needed.
    auto agent = startAgent();
    EXPECT_TRUE(testing_support::eventually([&] { return accountRequestsOf(clientId) == 2; }));
    stop(*agent);
    EXPECT_EQ(loggedInOnDisk(), "Yes");

    // Refused at the next start: the login is gone from the keychain and the preferences.
    service.command({{"command", "revokeClient"}, {"clientId", clientId}});
    agent = startAgent();
    EXPECT_TRUE(testing_support::eventually([&] { return loggedInOnDisk() == "No"; }));
    stop(*agent);
    EXPECT_TRUE(identitiesOnDisk().empty());
    EXPECT_FALSE(STVClientRepositoryKeyChainImpl().restoreClientWithName(
        platform::paths::currentUserName()));

    const std::string log = readFile(*getStovariLogPath());
    EXPECT_NE(log.find("Log was created"), std::string::npos);
    for (const std::string& secret :
         {kPassword, STVKeychainSettings::keychainPassword(),
          STVKeychainSettings::certificatePassPhrase(), std::string("userPass")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

TEST_F(AgentLoginTest, ARefusalForgedOnTheWayLeavesTheLoginAsItWas) {
    manager = makeManager();
    login();
    ASSERT_EQ(manager->status(), STVClientManager::kLoggedIn);
    manager.reset();

    for (auto when : testsupport::ForgingRelay::kEveryPoint) {
        SCOPED_TRACE(testsupport::ForgingRelay::describe(when));
        testsupport::ForgingRelay relay(service.connectTo("tsms.stovari.test"), when);
        ASSERT_TRUE(relay.isRunning());
        auto settings = service_testing::settingsFor(service);
        settings.connectTo["tsms.stovari.test"] = relay.address();
        ASSERT_NO_FATAL_FAILURE(agent_testing::writeServicePreferences(settings));

        // The agent keeps asking for the account; every answer is the forged refusal.
        auto agent = startAgent();
        EXPECT_TRUE(testing_support::eventually([&] { return relay.forged() >= 2; }));
        stop(*agent);
        EXPECT_EQ(loggedInOnDisk(), "Yes");
        EXPECT_EQ(identitiesOnDisk().size(), 1u);
        EXPECT_TRUE(STVClientRepositoryKeyChainImpl().restoreClientWithName(
            platform::paths::currentUserName()));
    }
}

}  // namespace
