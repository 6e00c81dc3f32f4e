/*
 * Checks which observers a post reaches, in what order and on which thread, and what removal does
 * to deliveries that are still to come. The first two tests stay on one thread and collect the
 * calls in vectors. The other two run an observer's loop on a second thread and use flags to fix
 * the order of registering, posting and removing, so the outcome does not depend on timing.
 * Results written on the other thread are read after that thread has finished.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;
using platform::Notification;
using platform::NotificationCenter;
using platform::RunLoop;
using platform::Thread;
using testsupport::Flag;

TEST(NotificationCenter, DeliversToMatchingObserversInTheOrderAdded) {
    NotificationCenter center;
    // Both senders hold the same value, so only their addresses tell them apart.
    const int sender = 0;
    const int stranger = 0;
    struct ObserverCase {
        std::string label;
        std::string name;
        const void* object;
    };
    // An empty name matches every notification and a null object every sender. The array's order
    // is the order of registration, which the expected lists below repeat.
    const ObserverCase observers[] = {
        {"A-any", "A", nullptr},  {"any-sender", "", &sender}, {"A-sender", "A", &sender},
        {"any-any", "", nullptr}, {"B-any", "B", nullptr},
    };
    std::vector<std::string> calls;
    for (const auto& observer : observers) {
        center.addObserver(
            observer.name, observer.object,
            [&calls, label = observer.label](const Notification&) { calls.push_back(label); });
    }
    struct Post {
        std::string name;
        const void* object;
        std::vector<std::string> expected;
    };
    // A post without a sender does not reach observers that ask for one, so "any-sender" is
    // missing for B. There "any-any" comes before "B-any" because it was added earlier, not
    // because of how closely it matches.
    const Post posts[] = {
        {"A", &sender, {"A-any", "any-sender", "A-sender", "any-any"}},
        {"A", &stranger, {"A-any", "any-any"}},
        {"B", nullptr, {"any-any", "B-any"}},
        {"C", &sender, {"any-sender", "any-any"}},
    };
    for (const auto& post : posts) {
        SCOPED_TRACE(post.name);
        calls.clear();
        center.post(post.name, post.object);
        EXPECT_EQ(calls, post.expected);
    }
}

TEST(NotificationCenter, PassesTheNotificationAndStopsAfterRemoval) {
    NotificationCenter center;
    const int sender = 0;
    std::vector<Notification> got;
    const auto token =
        center.addObserver("Changed", nullptr, [&](const Notification& n) { got.push_back(n); });
    // An observer removed by an earlier one during a post is not called by that post.
    NotificationCenter::Token later = 0;
    // `later` is captured by reference and still 0 here. By the time of the post it holds the
    // token assigned below.
    center.addObserver("Changed", nullptr,
                       [&](const Notification&) { center.removeObserver(later); });
    // It must be added after the observer that removes it: delivery follows the order of adding,
    // so the removal happens first within the same post.
    later = center.addObserver("Changed", nullptr, [](const Notification&) { FAIL(); });

    center.post("Changed", &sender);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "Changed");
    EXPECT_EQ(got[0].object, &sender);
    EXPECT_EQ(got[0].userInfo, nullptr);

    center.removeObserver(token);
    center.removeObserver(token);  // twice is harmless
    center.post("Changed", &sender);
    EXPECT_EQ(got.size(), 1u);
}

TEST(NotificationCenter, PostDeliversOnThePostingThreadUnlessTheObserverNamedALoop) {
    NotificationCenter center;
    Flag go;
    Flag delivered;
    bool onLoopThread = false;
    std::thread::id syncThread;
    auto loopThread = Thread::start("observer", [&] {
        // Taken inside the new thread, since current() gives the loop of the thread that calls it.
        // The observer is bound to this loop by the last argument of addObserver.
        auto& loop = RunLoop::current();
        center.addObserver(
            "Ping", nullptr,
            [&](const Notification&) {
                // Written before the flag is raised and read by the test only after the thread has
                // finished, so the plain bool needs no lock.
                onLoopThread = loop.isCurrent();
                delivered.raise();
            },
            &loop);
        // Raised only after registration; otherwise the post could come first and this loop would
        // wait for a delivery that never arrives.
        go.raise();
        loop.addEmptySource(RunLoop::kDefaultMode);
        while (!delivered.isRaised()) loop.runMode(RunLoop::kDefaultMode, 20ms);
    });
    ASSERT_TRUE(go.wait());
    // No loop is named here, so the callback runs inside post() on the poster thread, and
    // `syncThread` is set by the time join() returns.
    center.addObserver("Ping", nullptr,
                       [&](const Notification&) { syncThread = std::this_thread::get_id(); });
    std::thread poster([&] { center.post("Ping"); });
    // The id has to be read before join(), after which the thread object no longer stands for a
    // thread and gives the empty id.
    const auto posterId = poster.get_id();
    poster.join();
    EXPECT_EQ(syncThread, posterId);
    ASSERT_TRUE(loopThread->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_TRUE(onLoopThread);
}

TEST(NotificationCenter, QueuedDeliveryIsDroppedAfterRemovalOrWhenTheLoopHasEnded) {
    NotificationCenter center;
    Flag posted;
    int calls = 0;
    NotificationCenter::Token token = 0;
    auto loopThread = Thread::start("late", [&] {
        // Holds the thread back from its loop until the post and the removal are both done, so the
        // delivery is still queued when the observer goes.
        posted.wait();
        // Runs the loop without waiting until it finds nothing more to handle. A delivery that
        // survived the removal would be run here and counted.
        while (RunLoop::current().runMode(RunLoop::kDefaultMode, 0ms) ==
               RunLoop::RunResult::kHandledSource) {
        }
    });
    token = center.addObserver(
        "Ping", nullptr, [&](const Notification&) { ++calls; }, loopThread->runLoop().get());
    center.post("Ping");
    center.removeObserver(token);
    posted.raise();
    ASSERT_TRUE(loopThread->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_EQ(calls, 0);

    // The loop is dead now: posting neither blocks nor delivers.
    center.addObserver(
        "Ping", nullptr, [&](const Notification&) { ++calls; }, loopThread->runLoop().get());
    center.post("Ping");
    EXPECT_EQ(calls, 0);
}
