#include "agent/backup/STVSharedState.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "TestEnvironment.h"

namespace {

using Kind = platform::PowerAssertion::Kind;

TEST(STVSharedStateTest, AssertionsAreHeldOnlyWhileBothAnActiveObjectAndTheWishExist) {
    std::map<Kind, int> made;
    STVSharedState state([&](Kind kind, const std::string& name) {
        EXPECT_EQ(name, "Prevent sleep mode");
        ++made[kind];
        return std::make_unique<platform::PowerAssertion>(platform::FileDescriptor(dup(0)));
    });
    int operation = 0;
    int other = 0;

    state.addActiveObject(&operation);
    EXPECT_EQ(state.heldAssertions(), 0);
    state.setPreventsSleep(true);
    EXPECT_EQ(state.heldAssertions(), 2);
    state.addActiveObject(&other);
    state.setPreventsSleep(true);
    // Held assertions are not made again.
    EXPECT_EQ(made[Kind::NoDisplaySleep], 1);
    EXPECT_EQ(made[Kind::NoIdleSleep], 1);

    state.removeActiveObject(&operation);
    EXPECT_EQ(state.heldAssertions(), 2);
    state.removeActiveObject(&other);
    EXPECT_EQ(state.heldAssertions(), 0);
    state.addActiveObject(&operation);
    EXPECT_EQ(state.heldAssertions(), 2);
    state.setPreventsSleep(false);
    EXPECT_EQ(state.heldAssertions(), 0);
    EXPECT_EQ(made[Kind::NoIdleSleep], 2);
}

TEST(STVSharedStateTest, WithoutALoginManagerItSaysSoOnce) {
    STVSharedState state([](Kind, const std::string&) { return nullptr; });
    int operation = 0;
    std::string log = testing_support::capturedLog([&] {
        state.setPreventsSleep(true);
        state.addActiveObject(&operation);
        state.removeActiveObject(&operation);
        state.addActiveObject(&operation);
    });
    EXPECT_EQ(state.heldAssertions(), 0);
    EXPECT_EQ(testing_support::occurrences(log, "[WARN] Sleep cannot be prevented"), 1u) << log;
}

}  // namespace
