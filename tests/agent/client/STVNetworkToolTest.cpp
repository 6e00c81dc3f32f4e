#include "agent/client/STVNetworkTool.h"

#include <gtest/gtest.h>

#include "ClientTestSupport.h"

TEST(STVNetworkToolTest, TrustsTheServiceHostsAndNamesFormedFromThem) {
    STVNetworkTool::Settings settings = client_testing::exampleSettings();
    settings.connectTo = {{"io.example.test", "127.0.0.1:4443"}};
    STVNetworkTool::useSettings(settings);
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

    EXPECT_EQ(STVNetworkTool::connectToForHost("c0ffee.io.example.test"), "127.0.0.1:4443");
    EXPECT_EQ(STVNetworkTool::connectToForHost("tsms.example.test"), std::nullopt);
    EXPECT_EQ(STVNetworkTool::hostOfURL("https://user@io.example.test:8443/x?y"),
              "io.example.test");
    EXPECT_EQ(STVNetworkTool::hostOfURL("https://[::1]:8443/"), "[::1]");
    EXPECT_EQ(STVNetworkTool::hostOfURL("no scheme"), "");
}
