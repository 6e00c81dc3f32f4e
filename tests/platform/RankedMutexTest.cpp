#include "platform/RankedMutex.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"

namespace lock_order = platform::lock_order;

TEST(LockOrder, ALockRankedAtOrAboveOneHeldIsRefusedWithBothNames) {
    struct Case {
        std::vector<int> held;  // ranks of distinct locks, taken in this order
        int taking;
        bool refused;
    };
    const Case cases[] = {
        {{}, 3, false}, {{1}, 3, false}, {{1, 3}, 5, false},
        {{3}, 1, true}, {{3}, 3, true},  {{1, 5}, 3, true},
    };
    for (const auto& c : cases) {
        std::vector<int> locks(c.held.size());
        for (std::size_t i = 0; i < locks.size(); ++i)
            ASSERT_EQ(lock_order::take(&locks[i], c.held[i], "held"), "");
        int taking = 0;
        const auto broken = lock_order::take(&taking, c.taking, "taken");
        EXPECT_EQ(!broken.empty(), c.refused) << "taking rank " << c.taking << ": " << broken;
        if (c.refused) {
            EXPECT_NE(broken.find("`taken' (rank " + std::to_string(c.taking) + ")"),
                      std::string::npos)
                << broken;
            EXPECT_NE(broken.find("`held'"), std::string::npos) << broken;
        } else {
            lock_order::released(&taking);
        }
        for (auto it = locks.rbegin(); it != locks.rend(); ++it) lock_order::released(&*it);
    }
}

TEST(LockOrder, ARecursiveLockHeldIsTakenAgainAndAReleasedOneNoLongerCounts) {
    int outer = 0;
    int inner = 0;
    ASSERT_EQ(lock_order::take(&outer, 3, "outer"), "");
    ASSERT_EQ(lock_order::take(&inner, 5, "inner"), "");
    // The same recursive lock again, even below a higher-ranked one.
    EXPECT_EQ(lock_order::take(&outer, 3, "outer"), "");
    lock_order::released(&outer);
    // Only the lower one counts once the higher one is released.
    lock_order::released(&inner);
    int middle = 0;
    EXPECT_EQ(lock_order::take(&middle, 4, "middle"), "");
    lock_order::released(&middle);
    lock_order::released(&outer);
    // With none held, any rank may come first.
    EXPECT_EQ(lock_order::take(&inner, 5, "inner"), "");
    lock_order::released(&inner);
    EXPECT_EQ(lock_order::take(&outer, 3, "outer"), "");
    lock_order::released(&outer);
}

// A thread's run loop lets go of what it still holds as the thread ends, after the thread's
// other objects went (on the main thread: at exit, before the program's static objects go).
// What goes then may take ranked locks: the record of the locks held must still be there, not
// memory the thread has handed out again since.
TEST(LockOrder, ALockTakenWhileItsThreadEndsWritesIntoNoMemoryHandedOutAgain) {
    if (!lock_order::kChecked) GTEST_SKIP() << "built without STOVARI_LOCK_ORDER_CHECK";
    // Held by the loop alone: as it goes, it takes blocks of every small size (what the thread
    // freed last of a size is handed out first), then a ranked lock, and looks whether the lock
    // wrote into one of the blocks.
    class LastToGo {
      public:
        explicit LastToGo(std::atomic<bool>& written) : written_(written) {}
        ~LastToGo() {
            constexpr unsigned char kFill = 0xA5;
            std::vector<std::vector<unsigned char>> blocks;
            for (std::size_t size = 8; size <= 512; size += 8)
                for (int copy = 0; copy < 2; ++copy) blocks.emplace_back(size, kFill);
            platform::RankedMutex<std::mutex> late(1, "late");
            { std::lock_guard taken(late); }
            for (const auto& block : blocks)
                for (unsigned char byte : block)
                    if (byte != kFill) written_ = true;
        }

      private:
        std::atomic<bool>& written_;
    };
    std::atomic<bool> written{false};
    std::atomic<bool> queued{false};
    std::thread ending([&] {
        // The thread's own object and loop first, then its first ranked locks, a few deep.
        auto& loop = platform::RunLoop::current();
        platform::RankedMutex<std::mutex> first(1, "first"), second(2, "second"), third(3, "third"),
            fourth(4, "fourth"), fifth(5, "fifth");
        { std::lock_guard a(first), b(second), c(third), d(fourth), e(fifth); }
        auto last = std::make_shared<LastToGo>(written);
        queued = loop.perform([last] {});
    });
    ending.join();
    ASSERT_TRUE(queued);
    EXPECT_FALSE(written) << "a lock taken as its thread ended wrote into memory handed out again";
}

TEST(LockOrderDeathTest, ACheckedBuildStopsAtTheFirstLockTakenOutOfOrder) {
    if (!lock_order::kChecked) GTEST_SKIP() << "built without STOVARI_LOCK_ORDER_CHECK";
    platform::RankedMutex<std::mutex> outer(1, "outer lock");
    platform::RankedMutex<std::recursive_mutex> inner(2, "inner lock");
    EXPECT_DEATH(
        {
            std::lock_guard second(inner);
            std::lock_guard first(outer);
        },
        "`outer lock' \\(rank 1\\) is taken while `inner lock' \\(rank 2\\) is held");
    // In order, and the recursive one again, nothing stops.
    std::lock_guard first(outer);
    std::lock_guard second(inner);
    std::lock_guard again(inner);
}

// Outside the tests an order broken where no other thread waits would still stop a user's
// program: there it is an ERROR line for each pair of locks, and the lock is taken.
TEST(LockOrderDeathTest, OutsideTheTestsABrokenOrderIsReportedOnceForEachPairAndTheProgramGoesOn) {
    if (!lock_order::kChecked) GTEST_SKIP() << "built without STOVARI_LOCK_ORDER_CHECK";
    EXPECT_EXIT(
        {
            unsetenv("STOVARI_LOCK_ORDER_FATAL");
            platform::RankedMutex<std::mutex> outer(1, "outer lock");
            platform::RankedMutex<std::mutex> other(1, "other lock");
            platform::RankedMutex<std::mutex> inner(2, "inner lock");
            for (int round = 0; round < 3; ++round) {
                std::lock_guard second(inner);
                std::lock_guard first(outer);
            }
            {
                std::lock_guard second(inner);
                std::lock_guard first(other);
            }
            // Every lock taken out of order was released as well: the order holds again.
            {
                std::lock_guard first(outer);
                std::lock_guard second(inner);
            }
            std::fputs("went on\n", stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^\\[ERROR\\] lock order broken: `outer lock' \\(rank 1\\) is taken while `inner lock' "
        "\\(rank 2\\) is held\n"
        "\\[ERROR\\] lock order broken: `other lock' \\(rank 1\\) is taken while `inner lock' "
        "\\(rank 2\\) is held\n"
        "went on\n$");
}
