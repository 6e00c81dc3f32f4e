// Auto-logins made by the connector, against a scripted stand-in of the agent.
#include "pane/STVAutoLogin.h"

#include <gtest/gtest.h>

#include "ScriptedAgent.h"
#include "pane/STVDaemonConnector.h"
#include "platform/NotificationCenter.h"
#include "support/ManualMainQueue.h"
#include "support/PrivateSessionBus.h"

namespace {

using namespace std::chrono_literals;
using panetesting::ScriptedAgent;
using platform::Value;

const std::string kSite = "https://www.example.test";

// The delegate owns the auto-login that reports to it, so resetting `owned` destroys the sender
// while its own delegate call is still running. The tests thus also require that the auto-login
// does not use itself after that call.
class Finished : public STVAutoLoginDelegate {
  public:
    void autoLoginDidFinish(STVAutoLogin& autoLogin) override {
        ++count;
        EXPECT_EQ(owned.get(), &autoLogin);
        // Delegates let the finished object go here.
        owned.reset();
    }
    int count = 0;
    std::unique_ptr<STVAutoLogin> owned;
};

class STVAutoLoginTest : public testing::Test {
  protected:
    std::unique_ptr<STVDaemonConnector> makeConnector() {
        STVDaemonConnector::Environment environment;
        environment.busAddress = bus.address();
        environment.userName = "tester";
        // URLs are recorded here and no browser starts. The lambda keeps `this`, so a connector
        // must not outlive the fixture; the tests hold theirs in a local.
        environment.openURL = [this](const std::string& url) { opened.push_back(url); };
        environment.webSiteURL = kSite;
        return std::make_unique<STVDaemonConnector>(queue, environment);
    }
    void run(STVDaemonConnector& connector, const std::string& location) {
        finished.owned = connector.getAutoLoginWithLocation(location);
        // The object is owned and has its delegate before it runs, since the delegate compares the
        // sender with `owned`.
        finished.owned->setDelegate(&finished);
        finished.owned->run();
    }
    // The post travels over the bus, so this waits for the relay before the caller checks
    // anything. A failed ASSERT leaves just this helper, and the test goes on.
    void announce(ScriptedAgent& agent, const std::string& location) {
        agent.post(kIDaemonConnectionAutoLoginUDIDChangedNotification,
                   Value::dictionary({{"kLocation", location}}));
        // Heard once the connector's own relay of it arrives.
        bool relayed = false;
        platform::NotificationCenter::Observation observation;
        observation.start({kIUserConnectorAutoLoginUDIDChangedNotification}, nullptr,
                          [&](const platform::Notification&) { relayed = true; });
        ASSERT_TRUE(queue.runUntil([&] { return relayed; }));
    }

    testsupport::PrivateSessionBus bus;
    testsupport::ManualMainQueue queue;
    std::vector<std::string> opened;
    Finished finished;
};

TEST_F(STVAutoLoginTest, TheAnnouncementOfItsLocationOpensThePageAtOnce) {
    ScriptedAgent agent(bus.address(), "tester", 1);
    auto connector = makeConnector();
    run(*connector, "UPGRADE");
    EXPECT_EQ(agent.calls("updateUDIDWithLocation"),
              std::vector<std::vector<Value>>{{Value("UPGRADE")}});

    agent.answer("udidWithLocation", {"fresh id/1"});
    announce(agent, "PORTAL");
    EXPECT_TRUE(opened.empty()) << "another location's id";
    EXPECT_EQ(finished.count, 0);

    // Three seconds stay short of the 10 s fallback, so the page that opens next is due to the
    // announcement and not to the time limit.
    queue.advance(3s);
    announce(agent, "UPGRADE");
    // The id is percent-encoded for the query: the space of "fresh id/1" becomes %20 and its slash
    // %2F.
    EXPECT_EQ(opened, std::vector<std::string>{kSite + "/r/windows/auto-login?id=fresh%20id%2F1"});
    EXPECT_EQ(finished.count, 1);
    EXPECT_EQ(finished.owned, nullptr);
    // Goes well past the 10 s limit: a fallback still pending after the announcement would open a
    // second page.
    queue.advance(1min);
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(finished.count, 1);
}

TEST_F(STVAutoLoginTest, WithoutAnAnnouncementThePageOpensAfter10sWithTheIdHeldThen) {
    struct Case {
        const char* what;
        Value heldId;
        std::string page;
    };
    const Case cases[] = {
        {"an older id", Value("older"), kSite + "/r/windows/auto-login?id=older"},
        // Without an id the plain web site opens: an empty id would fail at the service.
        {"no id", Value(), kSite},
        {"an empty id", Value(""), kSite},
    };
    ScriptedAgent agent(bus.address(), "tester", 1);
    auto connector = makeConnector();
    for (const Case& c : cases) {
        // One connector and one fixture serve the three cases, so the records of the previous case
        // must go first.
        opened.clear();
        finished.count = 0;
        agent.answer("udidWithLocation", {c.heldId});
        run(*connector, "PORTAL");
        // Stopping at 9999 ms and then adding 1 ms pins the limit to exactly 10 s.
        queue.advance(9999ms);
        EXPECT_TRUE(opened.empty()) << c.what;
        queue.advance(1ms);
        EXPECT_EQ(opened, std::vector<std::string>{c.page}) << c.what;
        EXPECT_EQ(finished.count, 1) << c.what;
    }
}

TEST_F(STVAutoLoginTest, WithoutAnAgentThePlainWebSiteOpensAfter10s) {
    auto connector = makeConnector();
    run(*connector, "PORTAL");
    queue.advance(10s);
    EXPECT_EQ(opened, std::vector<std::string>{kSite});
    EXPECT_EQ(finished.count, 1);
}

}  // namespace
