/*
 * Checks how an account's bandwidth options are loaded, stored and turned into the multiplier of
 * the shared limiter. The manager applies the active percentage until the computer has been idle
 * for the chosen time, then the idle percentage, and looks again every second. The tests supply
 * the idle time and a hand-driven clock, so no real waiting is needed. The limiter is shared by
 * the whole process, so its multiplier outlives each manager.
 */
#include "agent/client/STVBandwidthOptionsManager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "TestEnvironment.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "agent/client/STVClientImpl.h"
#include "common/STVUserDefaults.h"
#include "platform/ManualScheduler.h"
#include "platform/PropertyList.h"

namespace {

using platform::Value;

// The idle time is reported in nanoseconds.
constexpr std::uint64_t kSecond = 1000000000u;

class STVBandwidthOptionsManagerTest : public testing_support::SandboxTest {
  protected:
    // The callbacks capture the fixture and read its members at each call, so a test can change
    // the idle time after the manager is built. The manager must therefore not outlive the
    // fixture.
    std::unique_ptr<STVBandwidthOptionsManager> managerFor(const std::string& account) {
        return std::make_unique<STVBandwidthOptionsManager>(
            STVClientImpl::create("user", "client", account),
            [this] {
                ++idleReads;
                return idleNanoseconds;
            },
            [this](bool prevents) { preventsSleep = prevents; }, clock);
    }
    double multiplier() const {
        return STVBandwidthLimiter::sharedBandwidthLimiter().bandwidthMultiplier();
    }
    // Seconds of idleness, then one idle check.
    double multiplierAfterIdle(STVBandwidthOptionsManager& manager, std::uint64_t seconds) {
        idleNanoseconds = seconds * kSecond;
        manager.checkIdle();
        return multiplier();
    }
    // Reads the defaults file itself, so it shows what was really written to disk. Without a file
    // it gives a null value.
    Value storedEntry(const std::string& account) const {
        auto file = platform::plist::readFile(STVUserDefaults::standardUserDefaults().filePath());
        return file ? (*file)[account] : Value();
    }

    // Empty stands for an idle time that cannot be read.
    std::optional<std::uint64_t> idleNanoseconds = 0;
    std::atomic<int> idleReads{0};
    // Stays empty until the manager calls back, which tells "never told" apart from false.
    std::optional<bool> preventsSleep;
    std::shared_ptr<platform::ManualScheduler> clock =
        std::make_shared<platform::ManualScheduler>();
};

TEST_F(STVBandwidthOptionsManagerTest, AFreshAccountRunsAtFortyThenSixtyAfterFifteenMinutes) {
    auto manager = managerFor("account-1");
    auto options = manager->currentBandwidthOptions();
    EXPECT_EQ(options->activeBandwidth(), 40);
    EXPECT_EQ(options->idleBandwidth(), 60);
    EXPECT_EQ(options->computerIdleFor(), 3);
    EXPECT_TRUE(options->turnSleepModeOff());
    EXPECT_EQ(preventsSleep, true);
    EXPECT_DOUBLE_EQ(multiplier(), 0.4);
    // Choice 3 means 900 seconds, and the threshold itself already counts as idle: 899 keeps 40
    // percent and 900 switches to 60.
    EXPECT_DOUBLE_EQ(multiplierAfterIdle(*manager, 899), 0.4);
    EXPECT_DOUBLE_EQ(multiplierAfterIdle(*manager, 900), 0.6);
    EXPECT_DOUBLE_EQ(multiplierAfterIdle(*manager, 0), 0.4);
    // An idle time that cannot be read counts as none.
    idleNanoseconds = std::nullopt;
    manager->checkIdle();
    EXPECT_DOUBLE_EQ(multiplier(), 0.4);
    // The fallback is never written as if the user had chosen it.
    EXPECT_TRUE(storedEntry("account-1").isNull());
}

// Choices 0 to 6 each have their own threshold. A number outside that range has a threshold of
// zero, so the idle percentage applies even with no idleness at all.
TEST_F(STVBandwidthOptionsManagerTest, EachChoiceHasItsThresholdAndOthersMeanAtOnce) {
    struct Case {
        std::int64_t choice;
        std::uint64_t thresholdSeconds;
    } cases[] = {{0, 60},   {1, 300},  {2, 600}, {3, 900}, {4, 1800},
                 {5, 3600}, {6, 5400}, {7, 0},   {-1, 0},  {INT64_MAX, 0}};
    auto manager = managerFor("account-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        manager->updateBandwidthOptions(
            std::make_shared<STVBandwidthOptions>(50, 20, c.choice, false));
        // With a threshold of 0 the unsigned subtraction would wrap round to a huge number of
        // seconds.
        if (c.thresholdSeconds > 0) {
            EXPECT_DOUBLE_EQ(multiplierAfterIdle(*manager, c.thresholdSeconds - 1), 0.5);
        }
        EXPECT_DOUBLE_EQ(multiplierAfterIdle(*manager, c.thresholdSeconds), 0.2);
    }
    // Held, not wrapped: a very long idleness is still idleness.
    manager->updateBandwidthOptions(std::make_shared<STVBandwidthOptions>(50, 20, 6, false));
    // Taken as a signed 64-bit number this would be -1, which is below every threshold.
    idleNanoseconds = UINT64_MAX;
    manager->checkIdle();
    EXPECT_DOUBLE_EQ(multiplier(), 0.2);
}

TEST_F(STVBandwidthOptionsManagerTest, AnUpdateIsStoredAppliedAtOnceAndKeptPerAccount) {
    auto first = managerFor("account-1");
    first->updateBandwidthOptions(std::make_shared<STVBandwidthOptions>(100, 25, 0, false));
    // No idle check has run since the update, so the new percentage was applied by the update
    // itself.
    EXPECT_DOUBLE_EQ(multiplier(), 1.0);
    EXPECT_EQ(preventsSleep, false);
    EXPECT_DOUBLE_EQ(multiplierAfterIdle(*first, 60), 0.25);
    EXPECT_EQ(storedEntry("account-1"), Value::dictionary({{"activeBandwidth", 100},
                                                           {"idleBandwidth", 25},
                                                           {"computerIdleFor", 0},
                                                           {"turnSleepModeOff", 0}}));
    // Gone before the next account's manager is built, so that only one at a time drives the
    // shared limiter.
    first.reset();

    // Another account on the same computer starts from the fallback and keeps its own entry.
    auto second = managerFor("account-2");
    EXPECT_EQ(second->currentBandwidthOptions()->activeBandwidth(), 40);
    second->updateBandwidthOptions(std::make_shared<STVBandwidthOptions>(70, 80, 2, true));
    second.reset();

    // A new manager has to get these values from the store, and the second account's update must
    // not have touched them.
    auto again = managerFor("account-1");
    auto options = again->currentBandwidthOptions();
    EXPECT_EQ(options->activeBandwidth(), 100);
    EXPECT_EQ(options->idleBandwidth(), 25);
    EXPECT_EQ(options->computerIdleFor(), 0);
    EXPECT_FALSE(options->turnSleepModeOff());
    EXPECT_EQ(storedEntry("account-2")["activeBandwidth"], Value(70));
}

TEST_F(STVBandwidthOptionsManagerTest, WithoutAnAccountEverythingIsZeroAndUpdatesAreDropped) {
    // Without a client there is no account, and the options are all zero rather than the 40 and 60
    // of a fresh account.
    STVBandwidthOptionsManager manager(nullptr, [] { return std::optional<std::uint64_t>(0); });
    auto options = manager.currentBandwidthOptions();
    EXPECT_EQ(options->activeBandwidth(), 0);
    EXPECT_EQ(options->idleBandwidth(), 0);
    EXPECT_EQ(options->computerIdleFor(), 0);
    EXPECT_FALSE(options->turnSleepModeOff());
    EXPECT_DOUBLE_EQ(multiplier(), 0.0);
    manager.updateBandwidthOptions(std::make_shared<STVBandwidthOptions>(90, 90, 1, true));
    // This compares pointers: the dropped update leaves the very same options object in place.
    EXPECT_EQ(manager.currentBandwidthOptions(), options);
    EXPECT_DOUBLE_EQ(multiplier(), 0.0);
}

TEST_F(STVBandwidthOptionsManagerTest, TheCheckRunsEverySecondOnlyWhileTheManagerLives) {
    using namespace std::chrono_literals;
    auto manager = managerFor("account-1");
    idleNanoseconds = 900 * kSecond;
    clock->advance(999ms);
    // Nothing has read the idle time yet, so building the manager does not run a check either.
    EXPECT_EQ(idleReads, 0);
    EXPECT_DOUBLE_EQ(multiplier(), 0.4);
    clock->advance(1ms);
    EXPECT_EQ(idleReads, 1);
    EXPECT_DOUBLE_EQ(multiplier(), 0.6);
    // Three more seconds run three more checks, which makes 4 in all.
    clock->advance(3s);
    EXPECT_EQ(idleReads, 4);

    manager.reset();
    // 0.3 is neither the active nor the idle value, so a check that ran after the manager was gone
    // would overwrite it and be noticed.
    STVBandwidthLimiter::sharedBandwidthLimiter().setBandwidthMultiplier(0.3);
    clock->advance(10s);
    EXPECT_EQ(idleReads, 4);
    EXPECT_DOUBLE_EQ(multiplier(), 0.3);
    // Destroying the manager also took its repeating task off the scheduler.
    EXPECT_TRUE(clock->pending().empty());
}

}  // namespace
