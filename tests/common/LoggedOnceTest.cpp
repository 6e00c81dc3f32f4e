#include "common/LoggedOnce.h"

#include <gtest/gtest.h>

#include "TestEnvironment.h"

namespace {

// Full, it writes no more lines, and never starts afresh: the items it forgot would each get a
// line again at every scan, which is what kept logs growing without end.
TEST(LoggedOnceTest, PastItsCapacityNoItemGetsALineAgainAndOneLineSaysSo) {
    LoggedOnce logged("things", 3);
    std::vector<bool> firsts;
    const auto log = testing_support::capturedLog([&] {
        for (int scan = 0; scan < 3; ++scan)
            for (const char* item : {"a", "b", "c", "d", "e"}) firsts.push_back(logged.first(item));
    });
    const std::vector<bool> onlyTheFirstScanOfTheFirstThree = {true,  true,  true,  false, false,
                                                               false, false, false, false, false,
                                                               false, false, false, false, false};
    EXPECT_EQ(firsts, onlyTheFirstScanOfTheFirstThree);
    EXPECT_EQ(testing_support::occurrences(log,
                                           "No more lines about things in this run: 3 were "
                                           "written"),
              1u)
        << log;
}

}  // namespace
