/*
 * Checks how a computer's display name is taken from a machine-info style file, with the system
 * host name as the fallback, and how a name is upper-cased. The tests share no state; the file
 * cases live in a temporary folder.
 */
#include "platform/ComputerName.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "TestEnvironment.h"

using platform::ComputerName;

TEST(ComputerName, PrettyNameWhenSetElseTheHostName) {
    char host[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the last zero stays and the name is terminated
    // even if it was cut.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    testing_support::TemporaryFolder folder;
    struct Case {
        const char* contents;  // nullptr: no file
        std::string name;
    } cases[] = {
        {nullptr, host},
        {"", host},
        {"CHASSIS=laptop\n", host},
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"PRETTY_HOSTNAME=\"Ann's Laptop\"\nCHASSIS=laptop\n", "Ann's Laptop"},
        {"PRETTY_HOSTNAME='Say \"hi\"'\n", "Say \"hi\""},
        {"PRETTY_HOSTNAME=\"A \\\"quoted\\\" name\"\n", "A \"quoted\" name"},
        {"PRETTY_HOSTNAME=\n", host},
    };
    int index = 0;
    for (const auto& c : cases) {
        std::string path = folder / ("machine-info-" + std::to_string(index++));
        // The temporary stream closes at the end of this statement, so the contents are on disk
        // before they are read.
        if (c.contents) std::ofstream(path) << c.contents;
        EXPECT_EQ(ComputerName::localizedNameFrom(path), c.name)
            << (c.contents ? c.contents : "(no file)");
    }
}

TEST(ComputerName, UpperCaseReachesLettersBeyondAscii) {
    EXPECT_EQ(ComputerName::upperCase("Studio"), "STUDIO");
    EXPECT_EQ(ComputerName::upperCase("Ann's laptöp 2"), "ANN'S LAPTÖP 2");
    EXPECT_EQ(ComputerName::upperCase("über-ﬁ"), "ÜBER-ﬁ");
    // The literal is split because a hex escape would otherwise take the b as another digit.
    EXPECT_EQ(ComputerName::upperCase(std::string("a\xff"
                                                  "b")),
              std::string("A\xff"
                          "B"));
}
