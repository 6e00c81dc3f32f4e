/*
 * Takes and drops power assertions and checks what the other side of the bus sees. For the
 * display, a fake screen saver on a private session bus records each call with its sender; the
 * environment has to name that bus before an assertion is created. The fake answers on its own
 * event loop thread, so the test reads copies made under a lock and waits for releases to arrive.
 * The idle sleep test instead asks the login manager of the machine and is skipped when no
 * assertion can be had.
 */
#include "platform/PowerAssertion.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <mutex>
#include <vector>

#include "TestEnvironment.h"
#include "support/PrivateSessionBus.h"
#include "support/Waiting.h"

namespace {

using platform::PowerAssertion;

// Stands in for the desktop's screen saver and records what it is asked.
class ScreenSaver {
  public:
    explicit ScreenSaver(const std::string& address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
        connection_->requestName("org.freedesktop.ScreenSaver");
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/ScreenSaver");
        object_->registerMethod("Inhibit")
            .onInterface("org.freedesktop.ScreenSaver")
            .implementedAs(
                [this](const std::string& application, const std::string& reason) -> uint32_t {
                    // record() locks the mutex itself, so it has to run before the guard below is
                    // taken; std::mutex is not recursive, and the other order would deadlock.
                    record(application + ": " + reason);
                    std::lock_guard<std::mutex> guard(mutex_);
                    // The current message can be asked for its sender only while the handler is
                    // running, so the name is stored right away.
                    senders_.push_back(object_->getCurrentlyProcessedMessage()->getSender());
                    // A fixed cookie: an assertion that hands it back on release shows up in the
                    // record as "released 42".
                    return 42;
                });
        object_->registerMethod("UnInhibit")
            .onInterface("org.freedesktop.ScreenSaver")
            .implementedAs(
                [this](const uint32_t& cookie) { record("released " + std::to_string(cookie)); });
        object_->finishRegistration();
        // Started last, so that no call is handled before both methods are registered.
        connection_->enterEventLoopAsync();
    }
    // The members declared after the connection, among them the mutex and the vectors, are
    // destroyed before it. The loop must therefore stop first, or a late call could write into
    // them.
    ~ScreenSaver() { connection_->leaveEventLoop(); }
    // Returns a copy, because the event loop thread may append while the test is looking at the
    // list.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    // The bus's unique name of the connection each inhibition came over.
    std::vector<std::string> senders() {
        std::lock_guard<std::mutex> guard(mutex_);
        return senders_;
    }

  private:
    void record(std::string call) {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(std::move(call));
    }
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> senders_;
};

TEST(PowerAssertionTest, TheDisplayIsKeptAwakeByTheScreenSaverUntilTheAssertionGoes) {
    testsupport::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    testing_support::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());

    // The private bus is up, but nobody owns the screen saver's name yet, so there is nothing to
    // hold the assertion and none is returned.
    EXPECT_FALSE(PowerAssertion::create(PowerAssertion::Kind::NoDisplaySleep, "Prevent sleep mode"))
        << "no screen saver yet";

    ScreenSaver saver(bus.address());
    auto assertion =
        PowerAssertion::create(PowerAssertion::Kind::NoDisplaySleep, "Prevent sleep mode");
    ASSERT_TRUE(assertion);
    // Read without waiting: create() is expected to return only once the request has been
    // recorded. The text before the colon is the application name that was sent.
    EXPECT_EQ(saver.calls(), std::vector<std::string>{"Stovari: Prevent sleep mode"});
    assertion.reset();
    // The release may reach the fake after reset() has returned, hence the wait for the second
    // call.
    ASSERT_TRUE(testsupport::eventually([&] { return saver.calls().size() == 2; }));
    EXPECT_EQ(saver.calls()[1], "released 42");
}

// Every backup operation takes and drops an assertion: each one must not open a connection of
// its own to the bus.
TEST(PowerAssertionTest, AssertionsOneAfterAnotherShareOneConnection) {
    testsupport::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    testing_support::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    ScreenSaver saver(bus.address());
    for (int i = 0; i < 3; ++i) {
        // Lives for one turn of the loop, so each turn makes one request and one release.
        auto assertion =
            PowerAssertion::create(PowerAssertion::Kind::NoDisplaySleep, "Prevent sleep mode");
        ASSERT_TRUE(assertion);
    }
    // Three turns with two calls each give six entries, of which only the three requests add a
    // sender.
    ASSERT_TRUE(testsupport::eventually([&] { return saver.calls().size() == 6; }));
    const auto senders = saver.senders();
    ASSERT_EQ(senders.size(), 3u);
    // Each connection to a bus has its own unique name, so equal senders mean one shared
    // connection.
    EXPECT_EQ(senders[1], senders[0]);
    EXPECT_EQ(senders[2], senders[0]);
    EXPECT_EQ(saver.calls()[5], "released 42");
}

TEST(PowerAssertionTest, TheLoginManagerListsTheSleepInhibitor) {
    auto assertion =
        PowerAssertion::create(PowerAssertion::Kind::NoIdleSleep, "Prevent sleep mode");
    // The result depends on the machine: without a login manager there is nothing to list, which
    // is no failure of the code.
    if (!assertion) GTEST_SKIP() << "no login manager on this machine";
    std::string list = testing_support::captureOutput({"systemd-inhibit", "--list", "--no-pager"});
    EXPECT_NE(list.find("Prevent sleep mode"), std::string::npos) << list;
    // A single inhibitor has to cover both idle and sleep, which the list shows joined by a colon.
    EXPECT_NE(list.find("idle:sleep"), std::string::npos) << list;
}

}  // namespace
