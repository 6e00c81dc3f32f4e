#include "platform/BoundedWork.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A long read made of quick reads (a large file) is waited for as long as it takes: the bound
// holds for each step, not for the whole.
TEST(BoundedWorkTest, WorkThatKeepsProgressingIsWaitedForPastTheBound) {
    const auto result = platform::runWithinBound(1s, [](const std::function<void()>& progressed) {
        for (int step = 0; step < 5; ++step) {
            std::this_thread::sleep_for(300ms);
            progressed();
        }
        return 42;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 42);
}

// A step that never ends (a read its file system never answers) ends the wait with nothing; the
// work left behind ends when its step returns, its result is dropped on its own thread, and the
// caller hears of that end.
TEST(BoundedWorkTest, AStepLongerThanTheBoundEndsTheWaitAndTheWorkLeftBehindEndsLater) {
    auto answer = std::make_shared<std::promise<void>>();
    std::shared_future<void> answered = answer->get_future().share();
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    struct Result {
        std::shared_ptr<std::atomic<bool>> dropped;
        ~Result() {
            if (dropped) *dropped = true;
        }
        Result(std::shared_ptr<std::atomic<bool>> d) : dropped(std::move(d)) {}
        Result(Result&& other) noexcept : dropped(std::move(other.dropped)) {}
    };
    std::promise<void> ended;
    auto endedFuture = ended.get_future();
    const auto result = platform::runWithinBound(
        100ms,
        [answered, dropped](const std::function<void()>&) {
            answered.wait();
            return Result(dropped);
        },
        [&ended] { ended.set_value(); });
    EXPECT_FALSE(result.has_value());

    answer->set_value();
    ASSERT_EQ(endedFuture.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(*dropped);
}

// Reads come one after another for a backup of many files: each runs on a thread other than the
// caller's, and a thread whose work has ended takes the next rather than a new one being started
// for every read.
TEST(BoundedWorkTest, WorkRunsOffTheCallersThreadOnAThreadThatIsUsedAgain) {
    // The kernel's thread ids: the library's may name a new thread as the one that ended.
    std::set<pid_t> threads;
    constexpr int kReads = 20;
    for (int read = 0; read < kReads; ++read) {
        const auto ran =
            platform::runWithinBound(10s, [](const std::function<void()>&) { return ::gettid(); });
        ASSERT_TRUE(ran.has_value());
        EXPECT_NE(*ran, ::gettid());
        threads.insert(*ran);
        // Time for the thread to wait for the next work.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(threads.size(), static_cast<std::size_t>(kReads));
}

// The same for a caller that must not wait: the answer comes by call-back, with the result from
// the thread that ran the work, or with nothing once a step outlasts the bound while the work is
// left to end later.
TEST(BoundedWorkTest, WorkThatAnswersLaterGivesItsResultOrNothingPastTheBound) {
    std::promise<std::optional<pid_t>> answered;
    platform::runWithinBoundThenAnswer(
        10s, [](const std::function<void()>&) { return ::gettid(); },
        [&answered](std::optional<pid_t> ran) { answered.set_value(ran); });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto ran = future.get();
    ASSERT_TRUE(ran.has_value());
    EXPECT_NE(*ran, ::gettid());

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::optional<int>> stalled;
    std::promise<void> ended;
    platform::runWithinBoundThenAnswer(
        100ms,
        [released](const std::function<void()>&) {
            released.wait();
            return 1;
        },
        [&stalled](std::optional<int> result) { stalled.set_value(result); },
        [&ended] { ended.set_value(); });
    auto stalledFuture = stalled.get_future();
    ASSERT_EQ(stalledFuture.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(stalledFuture.get().has_value());
    release.set_value();
    ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
