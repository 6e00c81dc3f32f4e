// The connector against a scripted stand-in of the agent's object on a bus of the test's own.
#include "pane/STVDaemonConnector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ScriptedAgent.h"
#include "pane/AgentSearch.h"
#include "pane/STVDeviceTransaction.h"
#include "platform/NotificationCenter.h"
#include "support/ManualMainQueue.h"
#include "support/PrivateSessionBus.h"

namespace {

using namespace std::chrono_literals;
using panetesting::ScriptedAgent;
using platform::Value;

const std::string kUser = "tester";

// The connector's local notifications, in order.
class Heard {
  public:
    // The null object lets in notifications whatever their sender: the relay test finds some from
    // the connector's user side, some from its device side and one without an object in the same
    // list.
    Heard() {
        for (const char* name :
             {kIUserConnectorStatusChangedNotification, kIUserConnectorLoginErrorNotification,
              kIUserConnectorAccountInfoChangedNotification,
              kIUserConnectorAutoLoginUDIDChangedNotification,
              kIUserConnectorBandwidthOptionsChangedNotification,
              kIDeviceConnectorDeviceListChangedNotification,
              kIDeviceConnectorDeviceErrorNotification,
              kIDeviceConnectorDeviceConfigurationStatusChangedNotification,
              kIDeviceConnectorDevicePreviousConfiguringStatusChangedNotification}) {
            tokens_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, nullptr,
                [this](const platform::Notification& n) { notifications.push_back(n); }));
        }
    }
    ~Heard() {
        // The callbacks hold `this` and the center is shared by the whole process, so a token left
        // behind would make a later test's notification write into a destroyed object.
        for (auto token : tokens_)
            platform::NotificationCenter::defaultCenter().removeObserver(token);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& n : notifications) found.push_back(n.name);
        return found;
    }
    size_t count(const std::string& name) const {
        size_t found = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& n : notifications) found += n.name == name;
        return found;
    }
    void clear() { notifications.clear(); }

    std::vector<platform::Notification> notifications;

  private:
    std::vector<platform::NotificationCenter::Token> tokens_;
};

class STVDaemonConnectorTest : public testing::Test {
  protected:
    std::unique_ptr<ScriptedAgent> startAgent(unsigned seed = 3) {
        auto agent = std::make_unique<ScriptedAgent>(bus.address(), kUser, seed);
        EXPECT_TRUE(agent->isServing());
        return agent;
    }
    // The tests with a busy agent pass a short limit, so that calls without an answer give up
    // quickly. Without an `agentUser` the choice of the accepted user stays with the connector.
    std::unique_ptr<STVDaemonConnector> makeConnector(
        std::chrono::milliseconds timeLimit = 10s, std::optional<uid_t> agentUser = std::nullopt) {
        STVDaemonConnector::Environment environment;
        environment.busAddress = bus.address();
        environment.userName = kUser;
        environment.agentUser = agentUser;
        environment.timeLimit = timeLimit;
        return std::make_unique<STVDaemonConnector>(queue, environment);
    }
    // A notification carries its sender as an untyped pointer. The connector has two interface
    // bases, whose addresses within the object can differ, so a sender must be compared with the
    // pointer to the right base and not with the connector's own address.
    const void* asUser(const STVDaemonConnector& connector) {
        return static_cast<const IUserConnector*>(&connector);
    }
    const void* asDevice(const STVDaemonConnector& connector) {
        return static_cast<const IDeviceConnector*>(&connector);
    }

    // Members are destroyed in reverse order: `heard` stops listening first, then the queue goes,
    // and the bus last. Agents and connectors are locals of the tests, so they are gone before any
    // of these.
    testsupport::PrivateSessionBus bus;
    testsupport::ManualMainQueue queue;
    Heard heard;
};

TEST_F(STVDaemonConnectorTest, TheAgentsStatusMapsToTheConnectorsStatus) {
    auto agent = startAgent();
    auto connector = makeConnector();
    EXPECT_EQ(connector->status(), kUserConnectorStatusLoggedOut);
    EXPECT_TRUE(heard.notifications.empty()) << "the first connection posts nothing";
    struct Case {
        int32_t agentStatus;
        uint64_t connectorStatus;
    };
    const Case cases[] = {
        {1, kUserConnectorStatusLoggingIn}, {2, kUserConnectorStatusLoggedIn},
        {0, kUserConnectorStatusLoggedOut}, {2, kUserConnectorStatusLoggedIn},
        {3, kUserConnectorStatusLoggedOut},  // a failed login
        {7, kUserConnectorStatusLoggedOut},
    };
    // A notification is due when the mapped status changes, not when the agent's number does.
    // Going from 2 to 3 turns logged in into logged out and posts once; going on from 3 to 7 stays
    // logged out and posts nothing.
    uint64_t before = connector->status();
    for (const Case& c : cases) {
        heard.clear();
        agent->answer("connectionStatus", {c.agentStatus});
        // Changing the scripted answer tells the connector nothing. It learns the new number when
        // this call reads the status.
        connector->updateConnectorStatusAndPostNotification(true);
        EXPECT_EQ(connector->status(), c.connectorStatus) << c.agentStatus;
        EXPECT_EQ(heard.count(kIUserConnectorStatusChangedNotification),
                  c.connectorStatus != before ? 1u : 0u)
            << c.agentStatus;
        before = c.connectorStatus;
    }
    // The agent's own news of a change makes the connector read the status again.
    heard.clear();
    agent->answer("connectionStatus", {2});
    agent->post(kIDaemonConnectionConnectionStatusChangedNotification);
    // This time no update is called by hand. The news comes over the bus, so the queue has to run
    // until the connector has read the status and posted its own notification.
    ASSERT_TRUE(queue.runUntil([&] { return !heard.notifications.empty(); }));
    EXPECT_EQ(connector->status(), kUserConnectorStatusLoggedIn);
    EXPECT_EQ(heard.notifications[0].object, asUser(*connector));
}

TEST_F(STVDaemonConnectorTest, TheDeviceListIsCachedByTheStatus) {
    auto agent = startAgent();
    auto connector = makeConnector();
    // The first connection's list step ran with the status from before it: no list yet.
    EXPECT_EQ(connector->deviceList(), std::nullopt);
    struct Case {
        int32_t agentStatus;
        bool replaced;
    };
    // While logging in (1) the cached list is left alone. Logged out (0) replaces it without
    // asking the agent, and posts even the second time in a row, when nothing differs. Logged in
    // (2) replaces it with the agent's answer, which the final 1 then leaves in place.
    const Case cases[] = {{1, false}, {0, true}, {0, true}, {2, true}, {1, false}};
    for (const Case& c : cases) {
        agent->answer("connectionStatus", {c.agentStatus});
        // The list step goes by the status the connector has cached, so the status must be read
        // first. The false keeps this preparation from posting.
        connector->updateConnectorStatusAndPostNotification(false);
        heard.clear();
        // The agent's record of calls grows through the whole test, so each case compares its
        // length before and after.
        size_t listCalls = agent->calls("deviceList").size();
        connector->updateDeviceListAndPostNotification(true);
        EXPECT_EQ(heard.count(kIDeviceConnectorDeviceListChangedNotification), c.replaced ? 1u : 0u)
            << c.agentStatus;
        // Only a logged-in agent is asked for its devices.
        EXPECT_EQ(agent->calls("deviceList").size() - listCalls, c.agentStatus == 2 ? 1u : 0u);
        if (c.replaced) {
            ASSERT_TRUE(connector->deviceList()) << c.agentStatus;
        }
    }
    // An empty list is not the same as no list: at the start of the test deviceList() was nullopt,
    // while now a list is held that has no devices in it.
    EXPECT_TRUE(connector->deviceList()->empty());
}

TEST_F(STVDaemonConnectorTest, TheConfiguringStateCountsAsChangedByItsOwnRules) {
    auto agent = startAgent();
    auto connector = makeConnector();
    // Builds the agent's answer in its fixed order: status bits, current device, devices still to
    // go, error. The error code serves as a marker, 1 in the state before and 2 in the state
    // after, to show which answer was kept.
    auto state = [](uint64_t bits, Value current, Value remaining, int64_t errorCode) {
        return std::vector<Value>{Value(bits), std::move(current), std::move(remaining),
                                  STVError(kSTVDeviceErrorDomain, errorCode).dictionary()};
    };
    struct Case {
        const char* what;
        std::vector<Value> before;
        std::vector<Value> after;
        bool changed;
    };
    const Value ab = Value::array({"a", "b"});
    // A change is a difference in the bits, in the current device or in the number of devices to
    // go. From a, b to b the number falls from 2 to 1 and counts; from a, b to c, d it stays 2 and
    // does not, although the ids differ. A new error alone does not count either.
    const Case cases[] = {
        {"other bits", state(2, "a", ab, 1), state(4, "a", ab, 2), true},
        {"another current device", state(2, "a", ab, 1), state(2, "b", ab, 2), true},
        {"no current device any more", state(2, "a", ab, 1), state(2, Value(), ab, 2), true},
        {"a current device where there was none", state(2, Value(), ab, 1), state(2, "a", ab, 2),
         true},
        {"fewer devices to go", state(2, "a", ab, 1), state(2, "a", Value::array({"b"}), 2), true},
        {"none to go any more", state(2, "a", Value::array({"b"}), 1), state(2, "a", Value(), 2),
         true},
        {"other devices to go, as many", state(2, "a", ab, 1),
         state(2, "a", Value::array({"c", "d"}), 2), false},
        {"the same", state(8, Value(), Value(), 1), state(8, Value(), Value(), 2), false},
    };
    for (const Case& c : cases) {
        // An answer that is not kept would leave the previous case's state in the cache. The bits
        // 99 and device "x" differ from each `before`, so going through them makes sure that
        // `before` is really taken in.
        agent->answer("deviceConfiguringStatusAndIDOfCurrentDevice",
                      {Value(99u), "x", Value(), Value()});
        connector->updateDeviceConfigurationStatusAndPostNotification(false);
        agent->answer("deviceConfiguringStatusAndIDOfCurrentDevice", c.before);
        connector->updateDeviceConfigurationStatusAndPostNotification(false);
        heard.clear();
        // The one read that is allowed to post, so the count below belongs to the step from
        // `before` to `after`.
        agent->answer("deviceConfiguringStatusAndIDOfCurrentDevice", c.after);
        connector->updateDeviceConfigurationStatusAndPostNotification(true);
        EXPECT_EQ(heard.count(kIDeviceConnectorDeviceConfigurationStatusChangedNotification),
                  c.changed ? 1u : 0u)
            << c.what;
        // All four cached values are replaced together, or none is (the error included).
        EXPECT_EQ(connector->currentError()->code(), c.changed ? 2 : 1) << c.what;
        const auto& expected = c.changed ? c.after : c.before;
        EXPECT_EQ(connector->currentConfiguringStatus(), expected[0].asUnsigned()) << c.what;
    }
    agent->answer("deviceConfiguringStatusAndIDOfCurrentDevice", state(2, "a", ab, 1));
    connector->updateDeviceConfigurationStatusAndPostNotification(false);
    // "a" is the current device and "b" still waits its turn, yet "b" already counts as in
    // progress. "c" is in neither place, and a missing id matches nothing.
    EXPECT_TRUE(connector->isConfiguringOfDeviceWithIDInProgress("b"));
    EXPECT_FALSE(connector->isConfiguringOfDeviceWithIDInProgress("c"));
    EXPECT_FALSE(connector->isConfiguringOfDeviceWithIDInProgress(std::nullopt));
    EXPECT_FALSE(connector->isAllDevicesWasConfigured());
    EXPECT_EQ(connector->IDOfDeviceWhichIsConfiguredNow(), "a");
    agent->answer("deviceConfiguringStatusAndIDOfCurrentDevice", state(0, Value(), Value(), 1));
    connector->updateDeviceConfigurationStatusAndPostNotification(false);
    EXPECT_TRUE(connector->isAllDevicesWasConfigured());
}

TEST_F(STVDaemonConnectorTest, TheAgentsNotificationsAreRelayed) {
    auto agent = startAgent();
    // Set before the connector exists, so the first connection already reads a logged-in status.
    // That connection posts nothing, which leaves the list of heard notifications to the relays
    // alone.
    agent->answer("connectionStatus", {2});
    auto connector = makeConnector();
    const STVError loginError = clientErrorWithCode(1);
    const STVError deviceError = deviceErrorWithCodeAndDeviceName(3, "Backup Disk");
    agent->post(kIDaemonConnectionLoginErrorNotification, loginError.dictionary());
    // The two kinds of error differ when the payload is absent: a login error is still relayed,
    // with a null userInfo, while a device error is dropped.
    agent->post(kIDaemonConnectionLoginErrorNotification);  // failed without an error
    agent->post(kIDaemonConnectionAccountInfoChangedNotification);
    agent->post(kIDaemonConnectionAutoLoginUDIDChangedNotification,
                Value::dictionary({{"kLocation", "PORTAL"}}));
    agent->post(kIDaemonConnectionBandwidthOptionsChangedNotification);
    agent->post(kIDaemonConnectionDeviceErrorNotification, deviceError.dictionary());
    agent->post(kIDaemonConnectionDeviceErrorNotification);  // no error: nothing to tell
    agent->post(kIDaemonConnectionDeviceListChangedNotification);
    // The relay of this notification reads the value from the agent, so the answer has to be in
    // place before the post.
    agent->answer("previousConfiguringStatus", {2});
    agent->post(kIDaemonConnectionDevicePreviousConfiguringStatusChangedNotification);
    // Another object's notification is not this agent's.
    agent->post(kIDaemonConnectionAccountInfoChangedNotification,
                "com.Stovari.client.connection.someone.1.notification", Value());
    // Not relayed.
    agent->post(kIDaemonConnectionNewMessageReceivedNotification);
    // This relayed post comes after the ones that must be dropped. Once it is heard, those before
    // it have had their turn too, so their absence from the list means something.
    agent->post(kIDaemonConnectionDeviceListChangedNotification);

    // Twelve posts give nine relays. The device error without an error, the notification of
    // another object and the new message are left out, and the rest keep the order in which they
    // were posted.
    const std::vector<std::string> expected{
        kIUserConnectorLoginErrorNotification,
        kIUserConnectorLoginErrorNotification,
        kIUserConnectorAccountInfoChangedNotification,
        kIUserConnectorAutoLoginUDIDChangedNotification,
        kIUserConnectorBandwidthOptionsChangedNotification,
        kIDeviceConnectorDeviceErrorNotification,
        kIDeviceConnectorDeviceListChangedNotification,
        kIDeviceConnectorDevicePreviousConfiguringStatusChangedNotification,
        kIDeviceConnectorDeviceListChangedNotification,
    };
    ASSERT_TRUE(queue.runUntil([&] { return heard.notifications.size() >= expected.size(); }));
    // Runs what is still waiting, so that a relay too many would show up in the comparison.
    queue.runQueued();
    EXPECT_EQ(heard.names(), expected);
    const auto& n = heard.notifications;
    ASSERT_TRUE(n[0].userInfo);
    EXPECT_EQ(STVError::fromDictionary((*n[0].userInfo)[kIUserConnectorLoginErrorKey]), loginError);
    EXPECT_EQ(n[0].object, asUser(*connector));
    EXPECT_EQ(n[1].userInfo, nullptr);
    // Index 4 is the change of the bandwidth options, which is relayed without a sender, unlike
    // the login and device errors checked here.
    EXPECT_EQ(n[4].object, nullptr);
    ASSERT_TRUE(n[5].userInfo);
    EXPECT_EQ(STVError::fromDictionary(
                  (*n[5].userInfo)[kIDeviceConnectorDeviceErrorNotificationErrorKey]),
              deviceError);
    EXPECT_EQ(n[5].object, asDevice(*connector));
    // The relay also refreshed the cached value, so a listener finds the new status when it asks
    // the connector.
    EXPECT_EQ(connector->previousConfiguringStatus(), 2);
}

TEST_F(STVDaemonConnectorTest, TheAgentsDeathAndReturnAreFollowed) {
    // Without an agent the connector can still be made: it reports that there is none, posts
    // nothing, and its queries give nullopt.
    auto connector = makeConnector();
    EXPECT_EQ(connector->status(), kUserConnectorStatusNoAgent);
    EXPECT_TRUE(heard.notifications.empty());
    EXPECT_EQ(connector->accountInfo(), std::nullopt);
    EXPECT_EQ(connector->clientVersion(), std::nullopt);

    auto agent = startAgent(5);
    agent->answer("connectionStatus", {2});
    // The name alone is no announcement.
    queue.runQueued();
    EXPECT_EQ(connector->status(), kUserConnectorStatusNoAgent);
    // The announcement is what makes the connector look for the agent and read its status, which
    // is already logged in, so the status goes there in one step with a single notification.
    agent->post(kIDaemonConnectionBecomeAvailableNotification);
    ASSERT_TRUE(
        queue.runUntil([&] { return connector->status() == kUserConnectorStatusLoggedIn; }));
    EXPECT_EQ(heard.count(kIUserConnectorStatusChangedNotification), 1u);
    EXPECT_EQ(connector->deviceList(), std::nullopt) << "the list waits for news or a refresh";

    heard.clear();
    // Stopping the agent takes its name off the bus, which the connector notices without making a
    // call.
    agent->stop();
    ASSERT_TRUE(queue.runUntil([&] { return connector->status() == kUserConnectorStatusNoAgent; }));
    EXPECT_EQ(heard.count(kIUserConnectorStatusChangedNotification), 1u);

    // A new agent of the user, on another seed.
    auto successor = startAgent(9);
    successor->post(kIDaemonConnectionBecomeAvailableNotification);
    ASSERT_TRUE(
        queue.runUntil([&] { return connector->status() == kUserConnectorStatusLoggedOut; }));
    // Shows that calls go to the successor, so the connector has let go of the first agent's
    // address and does not just report a new status.
    connector->loginWithEmail("ida@stovari.test", "secret");
    EXPECT_EQ(successor->calls("loginWithEmail").size(), 1u);
}

TEST_F(STVDaemonConnectorTest, ABusyAgentStaysAndIsReadAgainUntilItsNameGoes) {
    auto agent = startAgent();
    agent->answer("connectionStatus", {2});
    // With 300 ms per call, the two unanswered tries below end soon.
    auto connector = makeConnector(300ms);
    ASSERT_EQ(connector->status(), kUserConnectorStatusLoggedIn);

    // A status read that gets no answer in either try changes nothing.
    const size_t reads = agent->calls("connectionStatus").size();
    agent->hang("connectionStatus");
    agent->post(kIDaemonConnectionConnectionStatusChangedNotification);
    // Waits until the read has reached the agent, so that the checks below look at the outcome of
    // a read that was really made and not at the time before it.
    ASSERT_TRUE(queue.runUntil([&] { return agent->calls("connectionStatus").size() > reads; }));
    queue.runQueued();
    EXPECT_EQ(connector->status(), kUserConnectorStatusLoggedIn);
    EXPECT_EQ(heard.count(kIUserConnectorStatusChangedNotification), 0u);

    // The agent gets through its work, and is asked again without announcing itself.
    agent->answer("connectionStatus", {1});
    agent->hang("");
    agent->release();
    // The retry hangs on the queue's own clock, which the test moves by hand. Reaching exactly the
    // retry delay has to be enough, with no announcement or other news from the agent.
    queue.advance(STVDaemonConnector::kStatusRetryDelay);
    EXPECT_EQ(connector->status(), kUserConnectorStatusLoggingIn);
    EXPECT_EQ(heard.count(kIUserConnectorStatusChangedNotification), 1u);
    connector->logout();
    EXPECT_EQ(agent->calls("logout").size(), 1u);

    // Gone only when its name has no owner.
    agent->stop();
    // The contrast with the part above: calls without an answer kept the status, while the loss of
    // the name ends the connection.
    ASSERT_TRUE(queue.runUntil([&] { return connector->status() == kUserConnectorStatusNoAgent; }));
}

TEST_F(STVDaemonConnectorTest, AnAgentTooBusyToBeFoundIsLookedForAgainWhileItHoldsItsName) {
    auto agent = startAgent();
    agent->answer("connectionStatus", {2});
    auto busy = agent->busyWithAnotherProgramsCall("accountInfo");
    // The other program's call must have reached the agent before the connector looks for it.
    // Otherwise the search could still get its answers, and the test would not meet a busy agent.
    ASSERT_FALSE(agent->calls("accountInfo").empty());

    auto connector = makeConnector(300ms);
    EXPECT_EQ(connector->status(), kUserConnectorStatusNoAgent);
    agent->hang("");
    agent->release();
    // The other program's call has to be over before the clock moves on, so that the second search
    // finds an agent that can answer.
    busy.wait();
    queue.advance(AgentSearch::kRetryDelay);
    EXPECT_EQ(connector->status(), kUserConnectorStatusLoggedIn);
}

TEST_F(STVDaemonConnectorTest, AnAgentOfAnotherUserGetsNothing) {
    auto agent = startAgent();
    auto connector = makeConnector(10s, geteuid() + 1);
    EXPECT_EQ(connector->status(), kUserConnectorStatusNoAgent);
    connector->loginWithEmail("ida@stovari.test", "secret");
    connector->signUpWithFirstName("Ida", "Bus", "ida@stovari.test", "secret");
    connector->logout();
    // The queries fall back to nullopt and false, the same as if no agent were there.
    EXPECT_EQ(connector->autoLoginUdidForLocation("PORTAL"), std::nullopt);
    EXPECT_FALSE(connector->isConfigurationUnavailableForDeviceWithID("disk"));
    // Neither the account data nor a request for the notification object may have reached this
    // agent, so the connector has to turn it down before it makes any of these calls.
    for (const char* member : {"loginWithEmail", "signUpWithFirstName", "logout",
                               "udidWithLocation", "distributedNotificationObject"})
        EXPECT_TRUE(agent->calls(member).empty()) << member;
}

TEST_F(STVDaemonConnectorTest, ADeviceTransactionIsSentWholeAndTheStateReadAgain) {
    auto agent = startAgent();
    auto connector = makeConnector();
    STVDeviceTransaction transaction;
    transaction.addDeviceWithUID("a");
    transaction.addDeviceWithUID("b");
    transaction.removeDeviceWithUID("c");
    auto tree = std::make_shared<STVFolderTree>();
    transaction.setFolderTree(tree, "a");
    // A null transaction is allowed and sends nothing, not even an empty request.
    connector->applyDeviceTransaction(nullptr);
    EXPECT_TRUE(agent->calls("enableBackupForDevicesWithIDs").empty());

    // Set before the transaction goes out, because the connector reads the state again within
    // applyDeviceTransaction(), as the check without running the queue shows.
    agent->answer("deviceConfiguringStatusAndIDOfCurrentDevice",
                  {Value(4u), "a", Value::array({"b"}), Value()});
    connector->applyDeviceTransaction(&transaction);
    auto sent = agent->calls("enableBackupForDevicesWithIDs");
    ASSERT_EQ(sent.size(), 1u);
    // One call carries the whole transaction: the added devices in the order they were added, the
    // removed ones, and the folder trees keyed by device. "b" was given no tree, so it has no
    // entry.
    EXPECT_EQ(sent[0][0], Value::array({"a", "b"}));
    EXPECT_EQ(sent[0][1], Value::array({"c"}));
    EXPECT_EQ(sent[0][2], Value::dictionary({{"a", tree->dictionaryRepresentation()}}));
    EXPECT_EQ(heard.count(kIDeviceConnectorDeviceConfigurationStatusChangedNotification), 1u);

    for (const char* member : {"retryUserAction", "cancelUserAction"}) {
        heard.clear();
        // A notification needs a changed state, so the bits alternate: the transaction left 4, the
        // retry answers 2 and the cancel answers 4 again. With equal bits in a row the count below
        // could be 0.
        agent->answer(
            "deviceConfiguringStatusAndIDOfCurrentDevice",
            {Value(std::string(member) == "retryUserAction" ? 2u : 4u), Value(), Value(), Value()});
        if (std::string(member) == "retryUserAction")
            connector->retryUserAction();
        else
            connector->cancelUserAction();
        EXPECT_EQ(agent->calls(member).size(), 1u);
        EXPECT_EQ(heard.count(kIDeviceConnectorDeviceConfigurationStatusChangedNotification), 1u)
            << member;
    }
}

}  // namespace
