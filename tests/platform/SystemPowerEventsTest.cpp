#include "platform/SystemPowerEvents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/LoginManager.h"
#include "platform/NotificationCenter.h"
#include "platform/ipc/BusConnection.h"
#include "support/PrivateSessionBus.h"
#include "support/StandInLoginManager.h"
#include "support/Waiting.h"

namespace {

using platform::FileDescriptor;
using platform::Notification;
using platform::NotificationCenter;
using platform::SystemPowerEvents;
using platform::ipc::BusConnection;
namespace loginManager = platform::loginManager;
using testsupport::StandInLoginManager;

// Events are passed to start as bits of one number, so that several can be asked for with an or.
constexpr unsigned kSleep = static_cast<unsigned>(SystemPowerEvents::Event::Sleep);
constexpr unsigned kPowerOff = static_cast<unsigned>(SystemPowerEvents::Event::PowerOff);

// The address is copied into the function, which stays usable after the caller's string is gone.
SystemPowerEvents::Connect connectTo(const std::string& address) {
    return [address] { return sdbus::createSessionBusConnectionWithAddress(address); };
}

// Records each notification with the inhibitors held while its observers ran.
class Observer {
  public:
    // The empty name and null sender filter nothing out: one observer hears the will-sleep,
    // did-wake and power-off posts alike.
    Observer(NotificationCenter& center, const StandInLoginManager& manager) : center_(center) {
        token_ = center.addObserver("", nullptr, [this, &manager](const Notification& posted) {
            std::string entry = posted.name + " holding";
            // The locks are read inside the call-back, as a later look could not tell whether the
            // lock was still held during the post.
            for (const std::string& lock : manager.held()) entry += " [" + lock + "]";
            // Taken only after the entry is complete; it guards the list against a test that polls
            // seen() while a post is being recorded.
            std::lock_guard lock(mutex_);
            seen_.push_back(entry);
        });
    }
    // The call-back uses this object and the manager, so it must be withdrawn before either goes.
    ~Observer() { center_.removeObserver(token_); }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    NotificationCenter& center_;
    NotificationCenter::Token token_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

// The order of the members matters: the manager needs the bus address, and the observer needs the
// center and the manager. Destruction runs the other way, so the observer leaves the center while
// both still exist.
struct Fixture {
    testsupport::PrivateSessionBus bus;
    StandInLoginManager manager{bus.address()};
    NotificationCenter center;
    Observer observer{center, manager};
};

TEST(SystemPowerEventsTest, EachAnnouncementIsPostedWhileItsInhibitorHoldsWhichThenGoes) {
    struct Case {
        unsigned events;
        const char* signal;
        const char* otherSignal;  // not asked for: neither heard nor inhibited
        std::string lock;
        std::string before;
        std::vector<std::string> after;  // once the signal says it is over
    };
    const Case cases[] = {
        {kSleep,
         "PrepareForSleep",
         "PrepareForShutdown",
         "sleep delay Backup: Stop the devices",
         "SystemWillSleep holding [sleep delay Backup: Stop the devices]",
         {"SystemDidWake holding [sleep delay Backup: Stop the devices]"}},
        // A power-off that was called off posts nothing.
        {kPowerOff,
         "PrepareForShutdown",
         "PrepareForSleep",
         "shutdown delay Backup: Stop the devices",
         "SystemWillPowerOff holding [shutdown delay Backup: Stop the devices]",
         {}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.signal);
        // A new bus and manager for each case, so that locks and posts of one case cannot count in
        // the next.
        Fixture fixture;
        auto events = SystemPowerEvents::start(connectTo(fixture.bus.address()), each.events,
                                               "Backup", "Stop the devices", fixture.center);
        ASSERT_TRUE(events);
        EXPECT_EQ(fixture.manager.held(), std::vector<std::string>{each.lock});

        // Sent ahead of the signal asked for: had it been heard, its entry would stand before the
        // expected one in the list.
        fixture.manager.announce(each.otherSignal, true);
        fixture.manager.announce(each.signal, true);
        ASSERT_TRUE(testsupport::eventually([&] { return fixture.manager.held().empty(); }));
        // An empty list of locks means the post is already done, since the lock is let go only
        // after the observers ran.
        EXPECT_EQ(fixture.observer.seen(), std::vector<std::string>{each.before});

        // False says that the sleep or shutdown is over. The wake entry is expected to name the
        // lock too, so the new lock has to be taken before the wake is posted.
        fixture.manager.announce(each.signal, false);
        std::vector<std::string> expected{each.before};
        expected.insert(expected.end(), each.after.begin(), each.after.end());
        // Both conditions are needed. After a power-off the list already has its one entry, so
        // only the lock shows that the signal arrived; after a sleep the lock is back before the
        // post.
        ASSERT_TRUE(testsupport::eventually([&] {
            return fixture.manager.held().size() == 1 &&
                   fixture.observer.seen().size() == expected.size();
        }));
        // One lock from the start and one taken again after the signal: two in all, not one per
        // signal sent.
        EXPECT_EQ(fixture.manager.taken(), (std::vector<std::string>{each.lock, each.lock}));
        EXPECT_EQ(fixture.observer.seen(), expected);
    }
}

TEST(SystemPowerEventsTest, GoingReleasesEveryInhibitorAndStopsHearing) {
    Fixture fixture;
    // Two events make two separate locks, listed with sleep first.
    auto events = SystemPowerEvents::start(connectTo(fixture.bus.address()), kSleep | kPowerOff,
                                           "Drive", "Unmount", fixture.center);
    EXPECT_EQ(fixture.manager.held(), (std::vector<std::string>{"sleep delay Drive: Unmount",
                                                                "shutdown delay Drive: Unmount"}));
    events.reset();
    // The object let go of every lock it held. The bus daemon and the stand-in's bus thread
    // close their own passing copies of a lock a moment after handing it over, on their own
    // time: the lock shows as released once they have.
    EXPECT_TRUE(testsupport::eventually([&] { return fixture.manager.held().empty(); }));
}

TEST(SystemPowerEventsTest, WithoutALoginManagerItDoesNothingAndSaysSoOnce) {
    testsupport::PrivateSessionBus emptyBus;
    struct Case {
        std::string address;
        std::string line;
    };
    const Case cases[] = {
        {emptyBus.address(),
         "Sleep, wake and power-off are not announced to Backup: no login manager"},
        {"unix:path=/nonexistent/bus",
         "Sleep, wake and power-off are not announced to Backup: no system bus"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.address);
        std::vector<std::string> lines;
        // The log is set for the whole class, not for one object, and this one writes to a local
        // list; it is cleared below before that list goes.
        SystemPowerEvents::setLog([&lines](const std::string& line) { lines.push_back(line); });
        NotificationCenter center;
        auto events = SystemPowerEvents::start(connectTo(each.address), kSleep | kPowerOff,
                                               "Backup", "Stop", center);
        SystemPowerEvents::setLog({});
        // A missing manager or bus is no failure to the caller: start still gives an object.
        EXPECT_TRUE(events);
        // One line, although two kinds of event were asked for.
        EXPECT_EQ(lines, std::vector<std::string>{each.line});
    }
}

}  // namespace
