/*
 * Checks when STVSharedState takes, keeps and releases its sleep assertions. Each test passes in a
 * factory that counts its calls, and a hand-driven clock, so delays pass without waiting.
 * Assertions need both an active object and the wish to prevent sleep, and the tests change these
 * two separately to see what each does.
 */
#include "agent/backup/STVSharedState.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "TestEnvironment.h"
#include "platform/ManualScheduler.h"

namespace {

using Kind = platform::PowerAssertion::Kind;

TEST(STVSharedStateTest, AssertionsAreHeldOnlyWhileBothAnActiveObjectAndTheWishExist) {
    std::map<Kind, int> made;
    auto clock = std::make_shared<platform::ManualScheduler>();
    STVSharedState state(
        [&](Kind kind, const std::string& name) {
            EXPECT_EQ(name, "Prevent sleep mode");
            ++made[kind];
            // A duplicate gives every assertion a descriptor of its own, without handing over
            // standard input itself.
            return std::make_unique<platform::PowerAssertion>(platform::FileDescriptor(dup(0)));
        },
        clock);
    // Just the addresses matter: they tell the two active objects apart.
    int operation = 0;
    int other = 0;

    state.addActiveObject(&operation);
    EXPECT_EQ(state.heldAssertions(), 0);
    state.setPreventsSleep(true);
    // One assertion for each of the two kinds.
    EXPECT_EQ(state.heldAssertions(), 2);
    state.addActiveObject(&other);
    state.setPreventsSleep(true);
    // Held assertions are not made again.
    EXPECT_EQ(made[Kind::NoDisplaySleep], 1);
    EXPECT_EQ(made[Kind::NoIdleSleep], 1);

    state.removeActiveObject(&operation);
    EXPECT_EQ(state.heldAssertions(), 2);
    state.removeActiveObject(&other);
    // Kept a short while for the next operation, which takes them over.
    clock->advance(STVSharedState::kReleaseDelay - std::chrono::milliseconds(1));
    EXPECT_EQ(state.heldAssertions(), 2);
    // A short operation one millisecond before the release starts the delay anew. After the next
    // advance nearly two delays have passed since the first removal, but not a full one since the
    // second.
    state.addActiveObject(&operation);
    state.removeActiveObject(&operation);
    clock->advance(STVSharedState::kReleaseDelay - std::chrono::milliseconds(1));
    EXPECT_EQ(state.heldAssertions(), 2);
    EXPECT_EQ(made[Kind::NoIdleSleep], 1);
    // Let go once no operation has been active for the delay.
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(state.heldAssertions(), 0);
    state.addActiveObject(&operation);
    EXPECT_EQ(state.heldAssertions(), 2);
    // Withdrawing the wish releases at once, without the delay, though an operation is still
    // active.
    state.setPreventsSleep(false);
    EXPECT_EQ(state.heldAssertions(), 0);
    EXPECT_EQ(made[Kind::NoIdleSleep], 2);
}

// The first add asks for both kinds and gets nothing. The adds at 10 and 20 seconds must not ask
// again, and the one after kRetryDelay asks for both once more, which makes four.
TEST(STVSharedStateTest, WithoutALoginManagerItSaysSoOnceAndAsksAgainOnlyAfterAWhile) {
    int asked = 0;
    auto clock = std::make_shared<platform::ManualScheduler>();
    STVSharedState state(
        [&](Kind, const std::string&) {
            ++asked;
            return nullptr;
        },
        clock);
    int operation = 0;
    std::string log = testing_support::capturedLog([&] {
        state.setPreventsSleep(true);
        for (int i = 0; i < 3; ++i) {
            state.addActiveObject(&operation);
            state.removeActiveObject(&operation);
            clock->advance(std::chrono::seconds(10));
        }
        EXPECT_EQ(asked, 2);  // once for each kind
        clock->advance(STVSharedState::kRetryDelay);
        // Left active, so that the zero held below comes from the refused requests and not from a
        // lack of active objects.
        state.addActiveObject(&operation);
    });
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(state.heldAssertions(), 0);
    EXPECT_EQ(testing_support::occurrences(log, "[INFO] Sleep cannot be prevented"), 1u) << log;
}

}  // namespace
