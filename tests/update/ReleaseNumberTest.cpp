/*
 * Checks that release texts are split into lists of numbers or refused whole, and that two such
 * lists are compared number by number.
 */
#include "update/ReleaseNumber.h"

#include <gtest/gtest.h>

namespace {

TEST(ReleaseNumberTest, ReleasesAreReadAndOrderedByTheirNumbers) {
    using Numbers = std::vector<unsigned>;
    EXPECT_EQ(ReleaseNumber::parse("1.0.2\n"), (Numbers{1, 0, 2}));
    EXPECT_EQ(ReleaseNumber::parse("12"), (Numbers{12}));
    // One closing newline is accepted above, but a second one, an empty part, a sign or a
    // ten-digit number fails the whole text.
    for (const char* text : {"", "\n", "1..2", ".1", "1.", "1.0.2\n\n", "v1.0", "1.-2", " 1.0",
                             "1.0 ", "1.0.2x", "1234567890.0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ReleaseNumber::parse(text));
    }

    // Absent trailing numbers count as 0, so "1.0" and "1.0.0" are equal and neither is newer.
    struct Case {
        const char *a, *b;
        bool newer;
    } cases[] = {
        {"1.0.3", "1.0.2", true},  {"1.0.2", "1.0.2", false}, {"1.0.1", "1.0.2", false},
        {"1.0.10", "1.0.9", true}, {"1.1", "1.0.9", true},    {"1.0.0", "1.0", false},
        {"1.0", "1.0.0", false},   {"1.0.0.1", "1.0", true},  {"2", "1.99.99", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " after " + c.b);
        EXPECT_EQ(ReleaseNumber::isNewer(*ReleaseNumber::parse(c.a), *ReleaseNumber::parse(c.b)),
                  c.newer);
    }
}

}  // namespace
