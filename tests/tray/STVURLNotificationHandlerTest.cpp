// "stovari:" links: what each asks for once checked, and what the handler does with it against a
// scripted stand-in of the agent on a bus of the test's own.
#include "tray/STVURLNotificationHandler.h"

#include <gtest/gtest.h>

#include "pane/AgentBus.h"
#include "pane/STVDaemonConnectionProxy.h"
#include "pane/ScriptedAgent.h"
#include "platform/NotificationCenter.h"
#include "support/ManualMainQueue.h"
#include "support/PrivateSessionBus.h"

namespace {

using Action = STVURLNotificationHandler::Request::Action;
using platform::Value;

// Tests stovari links in two stages: parse alone over a table of links, then the whole handler
// with a scripted agent on a private bus. In the second stage a link goes into the handler's
// queue, is worked off in passes on the manual main queue, and ends as a call to the agent, an
// opened address, a started program or a notification. Nothing moves until a test runs that queue,
// so counts can be checked between steps. An auto-login takes longer than its pass: it waits for
// the agent's notification before a page opens.
struct ParseCase {
    const char* url;
    Action action;
    bool refused = false;
    const char* text = "";  // the query, location or file name
    // The bandwidth options a link names; none for those it leaves as they are.
    std::optional<int64_t> active = std::nullopt, idle = std::nullopt, idleMinutes = std::nullopt;
};

TEST(STVURLNotificationHandlerTest, LinksAreCheckedWholeBeforeAnythingIsDone) {
    // kNone comes in two kinds. With a refusal, the link was recognised but its contents were
    // rejected; without one, it is not a known link or lacks the parameter it needs. Bandwidths go
    // from 0 to 100 and idle minutes from 0 to 6, both ends included. Of a repeated option the
    // last one counts, so active=10&active=100 gives 100, and one bad value rejects the good ones
    // beside it.
    const ParseCase cases[] = {
        {"stovari://callback/?action=client-display&name=auto_update", Action::kCallback, false,
         "action=client-display&name=auto_update"},
        {"stovari://callback/", Action::kCallback, false, ""},
        {"stovari://show-status/", Action::kShowStatus},
        {"stovari://set-bandwidth/?active=50&idle=80&idle-minutes=3", Action::kSetBandwidth, false,
         "", 50, 80, 3},
        {"stovari://set-bandwidth/?active=50", Action::kSetBandwidth, false, "", 50},
        {"stovari://set-bandwidth/?idle-minutes=0", Action::kSetBandwidth, false, "", std::nullopt,
         std::nullopt, 0},
        {"stovari://set-bandwidth/?active=10&active=100&other=7&bare", Action::kSetBandwidth, false,
         "", 100},
        // A link that names no option changes nothing.
        {"stovari://set-bandwidth/", Action::kNone, true},
        {"stovari://set-bandwidth/?other=7&bare", Action::kNone, true},
        {"stovari://set-bandwidth/?active=0&idle=100&idle-minutes=6", Action::kSetBandwidth, false,
         "", 0, 100, 6},
        // Out of range, or no plain number: refused whole.
        {"stovari://set-bandwidth/?active=101", Action::kNone, true},
        {"stovari://set-bandwidth/?active=50&idle=-1", Action::kNone, true},
        {"stovari://set-bandwidth/?idle-minutes=7", Action::kNone, true},
        {"stovari://set-bandwidth/?active=5x", Action::kNone, true},
        {"stovari://set-bandwidth/?active=", Action::kNone, true},
        {"stovari://auto-login/?location=PORTAL", Action::kAutoLogin, false, "PORTAL"},
        {"stovari://auto-login/?file=PORTAL", Action::kNone},
        {"stovari://auto-login/?location", Action::kNone},
        {"stovari://auto-login/?location=../x", Action::kNone, true},
        {"stovari://auto-update/?file=Stovari-1.2.deb", Action::kAutoUpdate, false,
         "Stovari-1.2.deb"},
        {"stovari://auto-update/?file=a&b=c", Action::kNone, true},
        {"stovari://auto-update/?file=..", Action::kNone, true},
        {"stovari://auto-update/?file=a..b", Action::kNone, true},
        {"stovari://auto-update/?file=a%2Fb", Action::kNone, true},
        {"stovari://auto-update/?file=", Action::kNone, true},
        {"stovari://auto-update/?name=x", Action::kNone},
        {"stovari://dismiss-message", Action::kDismissMessage},
        {"stovari://dismiss-message/#top", Action::kDismissMessage},
        // Exact and case-sensitive; other schemes and hosts are no links of ours.
        {"STOVARI://callback/?x=1", Action::kNone},
        {"stovari://Callback/?x=1", Action::kNone},
        {"stovari:callback/?x=1", Action::kNone},
        {"https://callback/?x=1", Action::kNone},
        {"stovari://unknown/?x=1", Action::kNone},
        {"stovari://callback@evil/?x=1", Action::kNone},
        {"stovari://callback/?x=1 2", Action::kNone, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto request = STVURLNotificationHandler::parse(c.url);
        EXPECT_EQ(request.action, c.action);
        EXPECT_EQ(!request.refusal.empty(), c.refused) << request.refusal;
        // Only the fields that belong to the expected action are compared. For bandwidth these are
        // optionals, so an option the link leaves out must be absent and not 0.
        switch (c.action) {
            case Action::kCallback:
                EXPECT_EQ(request.query, c.text);
                break;
            case Action::kAutoLogin:
                EXPECT_EQ(request.location, c.text);
                break;
            case Action::kAutoUpdate:
                EXPECT_EQ(request.fileName, c.text);
                break;
            case Action::kSetBandwidth:
                EXPECT_EQ(request.activeBandwidth, c.active);
                EXPECT_EQ(request.idleBandwidth, c.idle);
                EXPECT_EQ(request.computerIdleFor, c.idleMinutes);
                break;
            default:
                break;
        }
    }
    // The link is well formed and would be a callback, so only its length of 9022 characters can
    // be the reason for the refusal.
    std::string longLink = "stovari://callback/?q=" + std::string(9000, 'a');
    EXPECT_FALSE(STVURLNotificationHandler::parse(longLink).refusal.empty());
}

// The scripted agent and the bus client are both given this name, so that they belong to the same
// user.
const std::string kUser = "tester";

// Connects a real handler to the scripted agent and records the addresses it opens and the
// programs it starts instead of carrying them out.
class HandlerWithAgentTest : public testing::Test {
  protected:
    void SetUp() override {
        // These are fatal checks, as the proxy and handler built below would have nothing to talk
        // to if the agent or the bus were not up.
        ASSERT_TRUE(agent.isServing());
        bus = AgentBus::open(queue, {busAddress.address(), kUser, std::nullopt});
        ASSERT_TRUE(bus && bus->connect(std::chrono::seconds(10)));
        proxy = std::make_shared<STVDaemonConnectionProxy>(bus, std::chrono::seconds(10), nullptr);
        STVURLNotificationHandler::Environment environment;
        // The bus and the handler share this one queue, so running it moves both the agent's
        // notifications and the handler's passes.
        environment.mainQueue = &queue;
        environment.webSiteURL = "https://www.example.test";
        environment.downloadURL = "https://download.example.test/r/download/";
        environment.updateToolPath = "/opt/updater";
        environment.openURL = [this](const std::string& url) { opened.push_back(url); };
        // Returns true, so the handler takes the program as started.
        environment.startProgram = [this](const std::vector<std::string>& argv) {
            started.push_back(argv);
            return true;
        };
        handler = std::make_unique<STVURLNotificationHandler>(environment);
        // The handler gets the proxy for its calls, and the notification object and centre for
        // hearing that an auto-login id has changed.
        handler->setDaemonConnection(proxy, agent.notificationObject(), bus->notifications());
    }

    // The order of these members matters: the agent is built from the bus address, so the bus
    // comes first. Destruction runs the other way, so the handler, proxy and bus client go before
    // the queue, the agent and the private bus.
    testsupport::PrivateSessionBus busAddress;
    panetesting::ScriptedAgent agent{busAddress.address(), kUser, 4};
    testsupport::ManualMainQueue queue;
    std::shared_ptr<AgentBus> bus;
    std::shared_ptr<STVDaemonConnectionProxy> proxy;
    std::unique_ptr<STVURLNotificationHandler> handler;
    std::vector<std::string> opened;
    std::vector<std::vector<std::string>> started;
};

TEST_F(HandlerWithAgentTest, LinksAreHandledOnceEachInTheOrderTheyCame) {
    for (int i = 0; i < 10; ++i) handler->addRequest("stovari://callback/?n=" + std::to_string(i));
    handler->addRequest("stovari://callback/?n=3");  // already queued
    handler->addRequest("https://elsewhere.test/");
    // Ten links, the repeated one and the foreign one are all counted: adding does not sort
    // anything out. That happens when the links are worked off, which is why only ten calls
    // follow.
    EXPECT_EQ(handler->queuedCount(), 12u);
    // One link per pass: after the first pass only the first is done.
    handler->start();
    // start handles the first link before it returns; the rest need the queue to run.
    EXPECT_EQ(agent.calls("performCallback").size(), 1u);
    queue.runQueued();
    EXPECT_EQ(handler->queuedCount(), 0u);
    auto calls = agent.calls("performCallback");
    ASSERT_EQ(calls.size(), 10u);
    // The position in the agent's list of calls has to match the number in the link, which checks
    // order and completeness together.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(*calls[i][0].asText(), "n=" + std::to_string(i)) << i;
}

TEST_F(HandlerWithAgentTest, BandwidthLinksChangeOnlyWhatTheyNameAndRefusalsSendNothing) {
    // The agent's current options, which a link that names only some of them has to build on.
    agent.answer("bandwidthOptions",
                 {STVBandwidthOptions(10, 20, 1, true).dictionaryRepresentation()});
    handler->addRequest("stovari://set-bandwidth/?active=50&idle=80&idle-minutes=3");
    handler->addRequest("stovari://set-bandwidth/?active=500");
    handler->addRequest("stovari://set-bandwidth/");
    handler->addRequest("stovari://set-bandwidth/?idle=30");
    queue.runQueued();
    auto calls = agent.calls("updateBandwidthOptions");
    // Four links give two calls: active=500 is out of range and the bare link names no option, so
    // neither reaches the agent. The refused links also do not hold up the one behind them.
    ASSERT_EQ(calls.size(), 2u);
    auto first = STVBandwidthOptions::fromDictionary(calls[0][0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->activeBandwidth(), 50);
    EXPECT_EQ(first->idleBandwidth(), 80);
    EXPECT_EQ(first->computerIdleFor(), 3);
    // No link names this option, so it has to come from the agent's answer.
    EXPECT_TRUE(first->turnSleepModeOff());
    auto second = STVBandwidthOptions::fromDictionary(calls[1][0]);
    ASSERT_TRUE(second);
    // The agent's options as they were, but for the one the link names.
    EXPECT_EQ(second->activeBandwidth(), 10);
    // Only idle changes, from 20 to 30. The 10 and 1 around it are the agent's scripted values and
    // not those of the first link, because the scripted answer stays the same after an update.
    EXPECT_EQ(second->idleBandwidth(), 30);
    EXPECT_EQ(second->computerIdleFor(), 1);
    EXPECT_TRUE(second->turnSleepModeOff());
}

TEST_F(HandlerWithAgentTest, AnUpdateStartsOnlyTheUpdaterWithAnHttpsAddress) {
    handler->addRequest("stovari://auto-update/?file=Stovari-1.2.deb");
    handler->addRequest("stovari://auto-update/?file=../../etc/passwd");
    queue.runQueued();
    ASSERT_EQ(started.size(), 1u);
    // The file name is appended to the download address and passed as its own argument, so no
    // shell takes part. The link with a path in its file name starts nothing.
    EXPECT_EQ(started[0],
              (std::vector<std::string>{"/opt/updater", "-url",
                                        "https://download.example.test/r/download/Stovari-1.2.deb",
                                        "-silentMode", "true"}));
}

TEST_F(HandlerWithAgentTest, AnAutoLoginAsksTheAgentAndOpensThePageWithItsId) {
    agent.answer("udidWithLocation", {Value("one-time-id")});
    handler->addRequest("stovari://auto-login/?location=PORTAL");
    queue.runQueued();
    // The queue has run, yet the login is still counted: the agent has been asked and the page
    // waits for its notification.
    EXPECT_EQ(handler->autoLoginsUnderWay(), 1u);
    auto asked = agent.calls("updateUDIDWithLocation");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(*asked[0][0].asText(), "PORTAL");
    // The notification has to name the location that was asked for. It carries no id; the page's
    // id is the scripted answer to udidWithLocation.
    ASSERT_TRUE(agent.post(kIDaemonConnectionAutoLoginUDIDChangedNotification,
                           Value::dictionary({{"kLocation", Value("PORTAL")}})));
    // The notification travels over the bus, so running what is already queued may not be enough
    // and the test waits for the address to appear.
    ASSERT_TRUE(queue.runUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened[0], "https://www.example.test/r/windows/auto-login?id=one-time-id");
    // Lets the login finish its remaining queued work before the count is checked.
    queue.runQueued();
    EXPECT_EQ(handler->autoLoginsUnderWay(), 0u);
}

TEST_F(HandlerWithAgentTest, DismissingAskedForTheWindowToCloseAndNoAgentStillEmptiesTheQueue) {
    int closes = 0;
    platform::NotificationCenter::Observation observation;
    // Observes with the handler as the sender, so a notification of the same name from another
    // object would not be counted.
    observation.start({STVURLNotificationHandler::kRemoveNotificationWindowNotification},
                      handler.get(), [&](const platform::Notification&) { ++closes; });
    // Takes the agent away again after SetUp connected it. Dismissing needs no agent, while the
    // callback and bandwidth links do.
    handler->setDaemonConnection(nullptr);
    handler->addRequest("stovari://dismiss-message");
    handler->addRequest("stovari://callback/?a=1");
    handler->addRequest("stovari://set-bandwidth/?active=5");
    // No start call is needed here, since adding a link already puts a pass on the queue. The two
    // links without an agent are dropped and not kept for later, so the count ends at 0.
    queue.runQueued();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(handler->queuedCount(), 0u);
    EXPECT_TRUE(agent.calls("performCallback").empty());
}

}  // namespace
