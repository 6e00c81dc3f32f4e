/*
 * Checks how a connector turns badges on and off from what an agent says on a private D-Bus
 * session bus. A scripted agent answers the account and status questions; its notifications make
 * the connector ask again and steer the icon provider, which reads the fixture volume's database.
 * Since that happens on other threads, the tests poll with eventually, then wait for the provider
 * to go quiet before they rely on its cache. The answers must be changed before the notification
 * that announces them.
 */
#include "badges/SVAgentConnector.h"

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include "BadgeFixture.h"
#include "badges/SVDBPool.h"
#include "badges/SVIconProvider.h"
#include "common/STVAppSupport.h"
#include "connector/STVAccountInfo.h"
#include "pane/ScriptedAgent.h"
#include "support/PrivateSessionBus.h"
#include "support/Waiting.h"

namespace {

using badgetest::kAccount;
using panetesting::ScriptedAgent;
using platform::Value;
using testsupport::eventually;

constexpr const char* kUser = "badgeuser";

class SVAgentConnectorTest : public badgetest::BadgeTest {
  protected:
    // The file is added without a synchronized date, which is why the tests expect the blue emblem
    // for it.
    void SetUp() override {
        data_ = volume("data");
        data_->createDatabase();
        data_->addFolder("/Docs");
        data_->addFile("/Docs/a.txt", false);
    }

    // A client id of kAccount with status 2 is the logged-in state that brings badges on; no
    // client id with status 0 stands for a logged-out client.
    std::unique_ptr<ScriptedAgent> startAgent(std::optional<std::string> clientID, int status = 2) {
        auto agent = std::make_unique<ScriptedAgent>(bus_.address(), kUser, 4);
        EXPECT_TRUE(agent->isServing());
        STVAccountInfo info("last", "first", "user@stovari.test", std::nullopt, false, false, 100,
                            clientID);
        agent->answer("accountInfo", {info.dictionaryRepresentation()});
        agent->answer("connectionStatus", {Value(status)});
        return agent;
    }
    std::unique_ptr<SVAgentConnector> connect() {
        SVAgentConnector::Options options;
        options.busAddress = bus_.address();
        options.userName = kUser;
        auto connector = SVAgentConnector::start(provider_, options);
        EXPECT_TRUE(connector);
        return connector;
    }
    // The account must match as well as the switch, since the database's file name carries the
    // account id.
    bool badgesOn() {
        return provider_.turnedOn() && provider_.pool().accountId() == std::string(kAccount);
    }
    bool badgesOff() { return !provider_.turnedOn() && !provider_.pool().accountId(); }
    // Waits until the connector is connected with badges on and its resets have run.
    bool settledOn(const SVAgentConnector& connector) {
        // Being connected is not enough: a reset still queued could empty the cache after a test
        // has filled it, so the queue is drained too.
        if (!eventually([&] { return connector.isConnected() && badgesOn(); })) return false;
        provider_.waitUntilQuiet();
        return true;
    }
    std::string item() const { return data_->mountPoint() + "/Docs/a.txt"; }
    // Shows the item and lets its folder be read; true when it then has its badge.
    bool shownWithBadge(const std::shared_ptr<badgetest::CountingView>& view) {
        // The first answer is ignored because the folder may not have been read yet; the second,
        // after the queue has drained, comes from what was read.
        provider_.imageForItem(item(), view);
        provider_.waitUntilQuiet();
        return provider_.imageForItem(item(), view) ==
               std::optional<std::string>("emblem-stovari-blue");
    }

    // The order of these members matters, as they are destroyed in reverse: the main queue's
    // function points back at main_, tools_ holds that function, and provider_ is built from
    // tools_.
    testsupport::PrivateSessionBus bus_;
    badgetest::ManualMainQueue main_;
    std::shared_ptr<SVFinderTools> tools_ = std::make_shared<SVFinderTools>(main_.queue());
    SVIconProvider provider_{scheduler_, tools_};
    std::unique_ptr<badgetest::FixtureVolume> data_;
};

TEST_F(SVAgentConnectorTest, BadgesComeOnWhenTheAgentAppearsAndGoOffWhenItQuits) {
    // Started with no agent on the bus, the connector still comes up, with badges off.
    auto connector = connect();
    EXPECT_TRUE(badgesOff());

    auto agent = startAgent(kAccount);
    ASSERT_TRUE(agent->post(kIDaemonConnectionBecomeAvailableNotification));
    ASSERT_TRUE(settledOn(*connector));
    auto view = std::make_shared<badgetest::CountingView>();
    EXPECT_TRUE(shownWithBadge(view));

    agent->stop();
    ASSERT_TRUE(eventually([&] { return !connector->isConnected() && badgesOff(); }));
    // Turning off also drops the open database of the volume, so the pool has no accessor left for
    // it and a known item has no badge.
    EXPECT_EQ(provider_.pool().existingAccessorWithPath(data_->mountPoint()), nullptr);
    EXPECT_EQ(provider_.imageForItem(item(), view), std::nullopt);
}

TEST_F(SVAgentConnectorTest, ALoggedOutClientOrTheSwitchOffMeansNoBadges) {
    auto agent = startAgent(std::nullopt, 0);
    auto connector = connect();
    EXPECT_FALSE(provider_.turnedOn());

    STVAccountInfo info("last", "first", "user@stovari.test", std::nullopt, false, false, 100,
                        std::string(kAccount));
    // New answers alone change nothing; the notification below makes the connector ask for them.
    agent->answer("accountInfo", {info.dictionaryRepresentation()});
    agent->answer("connectionStatus", {Value(2)});
    ASSERT_TRUE(agent->post(kIDaemonConnectionConnectionStatusChangedNotification));
    ASSERT_TRUE(eventually([&] { return badgesOn(); }));

    // The setting is stored before the notification goes out, because the message carries no value
    // and the new state can only be found in the store.
    STVAppSupport().writeKey(SVAgentConnector::kFinderOverlayEnabledKey, Value(false));
    ASSERT_TRUE(agent->post(SVAgentConnector::kFinderOverlayChanged, "", Value()));
    ASSERT_TRUE(eventually([&] { return !provider_.turnedOn(); }));
    STVAppSupport().writeKey(SVAgentConnector::kFinderOverlayEnabledKey, Value(true));
    ASSERT_TRUE(agent->post(SVAgentConnector::kFinderOverlayChanged, "", Value()));
    ASSERT_TRUE(eventually([&] { return provider_.turnedOn(); }));

    // The settings window says it the way desktop programs do, not through the agent.
    const auto switchFromTheSettingsWindow = [&](bool on) {
        STVAppSupport().writeKey(SVAgentConnector::kFinderOverlayEnabledKey, Value(on));
        // The signal comes from a separate connection rather than the agent's, so it tests the
        // other route to the same switch. It is sent when the emitting expression ends, while the
        // connection still exists.
        auto connection = sdbus::createSessionBusConnectionWithAddress(bus_.address());
        auto object = sdbus::createObject(*connection, kDesktopNotificationPath);
        object->emitSignal(kFinderOverlayChangedNotification)
            .onInterface(kDesktopNotificationInterface);
    };
    switchFromTheSettingsWindow(false);
    EXPECT_TRUE(eventually([&] { return !provider_.turnedOn(); }));
    switchFromTheSettingsWindow(true);
    EXPECT_TRUE(eventually([&] { return provider_.turnedOn(); }));
}

TEST_F(SVAgentConnectorTest, LoggingInChangesNothingUntilTheStatusSettles) {
    auto agent = startAgent(kAccount);
    auto connector = connect();
    ASSERT_TRUE(settledOn(*connector));
    auto view = std::make_shared<badgetest::CountingView>();
    ASSERT_TRUE(shownWithBadge(view));

    // Status 1 with no account information is the passing state during a login. Taken as a logout
    // it would switch the badges off, which the checks below rule out.
    agent->answer("connectionStatus", {Value(1)});
    agent->answer("accountInfo", {Value()});
    ASSERT_TRUE(agent->post(kIDaemonConnectionConnectionStatusChangedNotification));
    // A later notification shows that the first one has been handled.
    ASSERT_TRUE(agent->post(kIDaemonConnectionSTVEventNotification, Value::Dictionary{}));
    // With the queue suspended a folder cannot be read again, so the badge found below must still
    // be in the cache.
    provider_.setQueueSuspended(true);
    ASSERT_TRUE(eventually([&] { return agent->calls("connectionStatus").size() >= 2; }));
    EXPECT_TRUE(badgesOn());
    EXPECT_EQ(provider_.imageForItem(item(), view), "emblem-stovari-blue");
    provider_.setQueueSuspended(false);
}

TEST_F(SVAgentConnectorTest, EventsRedrawTheirPathsAndRemovedEmptiesTheCache) {
    auto agent = startAgent(kAccount);
    auto connector = connect();
    ASSERT_TRUE(settledOn(*connector));
    auto view = std::make_shared<badgetest::CountingView>();
    ASSERT_TRUE(shownWithBadge(view));
    // Redraws left over from showing the item are run and the counter cleared, so a later count
    // comes from the event.
    main_.runAll();
    view->redraws = 0;

    // Paths only: the items redraw, the cache stays.
    Value::Dictionary paths{
        {kIDaemonConnectionSTVEventNotificationPathsKey, Value::array({Value(item())})},
        {kIDaemonConnectionSTVEventNotificationEventsKey, Value::array({Value("Modified")})}};
    ASSERT_TRUE(agent->post(kIDaemonConnectionSTVEventNotification, Value(paths)));
    // Redraws pass through the hand-run main queue, so each poll has to run it; otherwise the
    // counter would stay at zero.
    ASSERT_TRUE(eventually([&] {
        main_.runAll();
        return view->redraws > 0;
    }));
    // The queue stays suspended through the rest of the test. The badge here therefore comes from
    // the cache, and once the cache is emptied nothing can fill it again before the last check
    // sees it.
    provider_.setQueueSuspended(true);
    EXPECT_EQ(provider_.imageForItem(item(), view), "emblem-stovari-blue");

    // The path list is empty, so the event name "Removed" alone must cause the cache to be
    // emptied.
    Value::Dictionary removed{
        {kIDaemonConnectionSTVEventNotificationPathsKey, Value::array({})},
        {kIDaemonConnectionSTVEventNotificationEventsKey, Value::array({Value("Removed")})}};
    ASSERT_TRUE(agent->post(kIDaemonConnectionSTVEventNotification, Value(removed)));
    ASSERT_TRUE(eventually([&] {
        provider_.waitUntilQuiet();
        return provider_.imageForItem(item(), view) == std::nullopt;
    }));
    provider_.setQueueSuspended(false);
}

}  // namespace
