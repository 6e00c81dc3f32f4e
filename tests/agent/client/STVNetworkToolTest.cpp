/*
 * Checks how the network settings decide which hosts are accepted, where a connection goes and
 * which base URLs may be configured. The settings are shared by the whole process: useSettings
 * puts a set in place directly, while reloadSettings builds it from the user defaults. The host
 * checks then work on whatever set is current, so each test establishes its own first.
 */
#include "agent/client/STVNetworkTool.h"

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "TestEnvironment.h"
#include "common/STVUserDefaults.h"

TEST(STVNetworkToolTest, TrustsTheServiceHostsAndNamesFormedFromThem) {
    STVNetworkTool::Settings settings = client_testing::exampleSettings();
    settings.connectTo = {{"io.example.test", "127.0.0.1:4443"}};
    STVNetworkTool::useSettings(settings);
    // A name is accepted when it equals a service host or ends with a dot and such a host.
    // "evilio.example.test" fails for want of the dot, and "example.test" because a parent domain
    // is no match.
    struct Case {
        std::optional<std::string> host;
        bool trusted;
    } cases[] = {
        {"sms.example.test", true},
        {"tsms.example.test", true},
        {"io.example.test", true},
        {"c0ffee.tsms.example.test", true},
        {"a.b.io.example.test", true},
        {"evilio.example.test", false},  // ends with a host, without the dot
        {"io.example.test.evil.com", false},
        {"x.io.example.test.y.io.example.test", false},  // the first occurrence does not end it
        {"example.test", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(STVNetworkTool::isHostTrusted(c.host), c.trusted) << c.host.value_or("(none)");

    // A mapping also covers names below its host, so the entry for io.example.test serves
    // c0ffee.io.example.test.
    EXPECT_EQ(STVNetworkTool::connectToForHost("c0ffee.io.example.test"), "127.0.0.1:4443");
    EXPECT_EQ(STVNetworkTool::connectToForHost("tsms.example.test"), std::nullopt);
    // User, port, path and query are cut off, while an IPv6 address keeps its brackets. A text
    // without a scheme gives an empty host.
    EXPECT_EQ(STVNetworkTool::hostOfURL("https://user@io.example.test:8443/x?y"),
              "io.example.test");
    EXPECT_EQ(STVNetworkTool::hostOfURL("https://[::1]:8443/"), "[::1]");
    EXPECT_EQ(STVNetworkTool::hostOfURL("no scheme"), "");
}

TEST(STVNetworkToolTest, BaseURLsThatAreNotHttpsAreRefusedForTheDefault) {
    STVUserDefaults& defaults = STVUserDefaults::standardUserDefaults();
    const STVNetworkTool::Settings fallback = STVNetworkTool::defaultSettings();
    struct Case {
        const char* key;
        const char* url;
        std::string expected;
    } cases[] = {
        {STVNetworkTool::kSMSServerURLKey, "http://sms.example.test", fallback.smsServerURL},
        {STVNetworkTool::kTSMSServerURLKey, "HTTPS://tsms.example.test/",
         "HTTPS://tsms.example.test"},
        {STVNetworkTool::kIOServerURLKey, "io.example.test", fallback.ioServerURL},
        {STVNetworkTool::kIOServerURLKey, "https://", fallback.ioServerURL},
    };
    for (const auto& c : cases) {
        defaults.setObject(platform::Value(c.url), c.key);
        std::string log = testing_support::capturedLog([] { STVNetworkTool::reloadSettings(); });
        auto settings = STVNetworkTool::settings();
        // One side is made a std::string so that the texts of the keys are compared, not their
        // addresses.
        std::string actual =
            c.key == std::string(STVNetworkTool::kSMSServerURLKey)    ? settings.smsServerURL
            : c.key == std::string(STVNetworkTool::kTSMSServerURLKey) ? settings.tsmsServerURL
                                                                      : settings.ioServerURL;
        EXPECT_EQ(actual, c.expected) << c.url;
        // An accepted URL may differ from the expected one by its final slash, as in the
        // upper-case case; any other difference means the default was used and one error must be
        // logged.
        bool refused = c.expected != c.url && c.expected + "/" != c.url;
        EXPECT_EQ(testing_support::occurrences(
                      log, std::string("[ERROR] [STVNetworkTool] The preference ") + c.key),
                  refused ? 1u : 0u)
            << log;
        // Without this the refused value would be read again and logged in the next round.
        defaults.removeObjectForKey(c.key);
    }
    STVNetworkTool::reloadSettings();
}
