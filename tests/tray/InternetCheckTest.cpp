// Whether the web site can be reached: its host is checked at the address the service settings
// map it to, as every program that talks to the service applies that mapping.
#include "tray/InternetCheck.h"

#include <gtest/gtest.h>

#include "TrayTesting.h"
#include "agent/client/STVNetworkTool.h"

namespace {

TEST(WebSiteReachabilityTest, TheHostIsCheckedWhereTheServiceSettingsMapIt) {
    traytesting::application();
    struct Case {
        const char* entry;  // the mapped name, or none
        bool reachable;
    } cases[] = {
        {"www.stovari-unresolvable.test", true},
        // An entry also covers the names below it, for the agent and the fetcher alike.
        {"stovari-unresolvable.test", true},
        {"other.test", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry ? c.entry : "no entry");
        STVNetworkTool::Settings settings = STVNetworkTool::defaultSettings();
        if (c.entry) settings.connectTo[c.entry] = "127.0.0.1:9";
        STVNetworkTool::useSettings(settings);
        testsupport::ManualMainQueue queue;
        bool checked = false;
        WebSiteReachability internet(queue, "https://www.stovari-unresolvable.test:8443/r/");
        internet.setChangeHandler([&] { checked = true; });
        ASSERT_TRUE(queue.runUntil([&] { return checked; }));
        EXPECT_EQ(internet.hasInternet(), c.reachable);
    }
    STVNetworkTool::useSettings(STVNetworkTool::defaultSettings());
}

}  // namespace
