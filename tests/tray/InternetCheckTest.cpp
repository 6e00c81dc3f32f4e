// Whether the web site can be reached: its host is checked at the address the service settings
// map it to, as every program that talks to the service applies that mapping.
#include "tray/InternetCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "TestEnvironment.h"
#include "TrayTesting.h"
#include "agent/client/STVNetworkTool.h"
#include "pane/STVAutoLogin.h"
#include "support/TestServiceProcess.h"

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

// The demo (scripts/run) points the programs' service settings at its test service: with those
// settings the tray's web site is that same service, reached, so a tray next to the demo's
// logged-in agent is online, not "Offline. Please check Internet connection.".
TEST(WebSiteReachabilityTest, TheDemosServiceSettingsReachTheDemosService) {
    traytesting::application();
    testsupport::TestServiceProcess service;
    ASSERT_TRUE(service.isRunning());
    testing_support::TemporaryFolder home;
    testing_support::ScopedEnvironment environment;
    environment.set("HOME", home.path());
    environment.unset("XDG_CONFIG_HOME");
    const char* source = std::getenv("STOVARI_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "STOVARI_SOURCE_DIR is set by ctest";
    const std::string command = std::string("python3 '") + source +
                                "/scripts/agent-demo.py' settings '" + service.stateFolder() +
                                "/service.json' '" + home.path() +
                                "/.config/Stovari/com.stovari.StovariAgent.plist'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // The settings as the tray reads them: its first look at the preferences is this one.
    STVNetworkTool::reloadSettings();
    const std::string webSite = STVAutoLogin::webSiteURLString();
    // Its host goes where the service serves its pages, not to the default web site.
    const std::string open =
        "127.0.0.1:" + std::to_string(service.description()["openPort"].get<int>());
    EXPECT_EQ(STVNetworkTool::connectToForHost(STVNetworkTool::hostOfURL(webSite)), open)
        << webSite;
    testsupport::ManualMainQueue queue;
    bool checked = false;
    WebSiteReachability internet(queue, webSite);
    internet.setChangeHandler([&] { checked = true; });
    ASSERT_TRUE(queue.runUntil([&] { return checked; }));
    EXPECT_TRUE(internet.hasInternet()) << webSite;
    STVNetworkTool::useSettings(STVNetworkTool::defaultSettings());
}

}  // namespace
