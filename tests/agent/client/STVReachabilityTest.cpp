/*
 * Checks how the state of the service hosts and the outcome of the last request combine into one
 * reachable answer. The hosts' reports and the changes made by setLastRequestSuccessful both take
 * effect on the main loop, which also tells the delegates. The tests therefore run the loop by
 * hand, either until a condition holds or for a fixed time when nothing is expected to happen.
 * Addresses on the local machine take the place of the network.
 */
#include "agent/client/STVReachability.h"

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "support/Waiting.h"

using platform::RunLoop;

namespace {

struct Listener : STVReachabilityDelegate {
    // Keeps the answer at each call in order, so a surplus or missing notice shows in the list.
    std::vector<bool> heard;
    void reachabilityStatusDidChanged(STVReachability& reachability) override {
        heard.push_back(reachability.isServersReachable());
    }
};

void runFor(std::chrono::milliseconds time) {
    auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until)
        RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(10));
}

// Returns false when the limit passes, so a condition that never comes fails the test instead of
// hanging it.
bool runUntil(const std::function<bool()>& condition) {
    auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(10));
    }
    return true;
}

// With an address to connect to, the check does not depend on the host name being resolved, so the
// example hosts count as reachable.
STVNetworkTool::Settings mappedToLoopback() {
    auto settings = client_testing::exampleSettings();
    settings.connectTo = {{"tsms.example.test", "127.0.0.1:4443"},
                          {"io.example.test", "127.0.0.1:4444"}};
    return settings;
}

}  // namespace

TEST(STVReachabilityTest, FollowsTheHostsAndTheLastRequest) {
    STVNetworkTool::useSettings(mappedToLoopback());
    STVReachability reachability(RunLoop::main());
    Listener listener;
    reachability.addDelegate(&listener);
    EXPECT_FALSE(reachability.isServersReachable());  // before the hosts have reported

    ASSERT_TRUE(runUntil([&] { return reachability.isServersReachable(); }));
    EXPECT_EQ(listener.heard, std::vector<bool>{true});

    reachability.setLastRequestSuccessful(false);
    EXPECT_TRUE(reachability.isServersReachable());  // takes effect on the loop
    ASSERT_TRUE(runUntil([&] { return !reachability.isServersReachable(); }));
    // The repeated false and the true are both set before the loop runs again. The list below
    // would hold a second false if the repetition were reported.
    reachability.setLastRequestSuccessful(false);  // no change, nobody told
    reachability.setLastRequestSuccessful(true);
    ASSERT_TRUE(runUntil([&] { return reachability.isServersReachable(); }));
    EXPECT_EQ(listener.heard, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(reachability.isServersEverWasReachable());
    // The listener is declared after the object that calls it and so is destroyed first, hence it
    // is taken off here.
    reachability.removeDelegate(&listener);
}

TEST(STVReachabilityTest, CombinesTheHostsFlags) {
    using platform::Reachability;
    EXPECT_TRUE(STVReachability::isReachable(Reachability::kReachable));
    EXPECT_FALSE(STVReachability::isReachable(0));
    // The reachable flag alone is enough, but one of these flags beside it turns the answer to
    // false, as a connection would first have to be made or need the user.
    for (auto extra : {Reachability::kConnectionRequired, Reachability::kConnectionOnTraffic,
                       Reachability::kInterventionRequired})
        EXPECT_FALSE(STVReachability::isReachable(Reachability::kReachable | extra));

    // Names under "invalid" are reserved and do not resolve, which gives no flags at all. The next
    // check uses the same name with an address and is reachable, though nothing needs to listen on
    // that port.
    EXPECT_EQ(Reachability::check("io.nowhere.invalid", std::nullopt), 0u);
    EXPECT_EQ(Reachability::check("io.nowhere.invalid", "127.0.0.1:1"), Reachability::kReachable);
    EXPECT_EQ(Reachability::check("localhost", std::nullopt), Reachability::kReachable);

    // A host that does not resolve keeps the answer false; its flags reach the map through
    // the same entry point the system's reports use.
    auto settings = mappedToLoopback();
    settings.ioServerURL = "https://io.nowhere.invalid";
    STVNetworkTool::useSettings(settings);
    STVReachability reachability(RunLoop::main());
    Listener listener;
    reachability.addDelegate(&listener);
    // There is no event to wait for when the answer should stay false, so the loop simply runs for
    // a while.
    runFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(reachability.isServersReachable());
    EXPECT_FALSE(reachability.isServersEverWasReachable());
    EXPECT_TRUE(listener.heard.empty());
}

TEST(STVReachabilityTest, AHostlessBaseURLIsNotObserved) {
    auto settings = mappedToLoopback();
    // An empty URL has no host to report. If it were still counted as a host not heard from, the
    // answer would stay false and the wait below would run out.
    settings.ioServerURL = "";
    STVNetworkTool::useSettings(settings);
    STVReachability reachability(RunLoop::main());
    ASSERT_TRUE(runUntil([&] { return reachability.isServersReachable(); }));
}
