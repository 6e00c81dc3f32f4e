#include "platform/UserAlert.h"

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>

#include <cstdio>
#include <future>

#include "TestEnvironment.h"
#include "support/PrivateSessionBus.h"

namespace {

using platform::UserAlert;

using testsupport::PrivateSessionBus;

struct Received {
    std::string application, icon, summary, body;
    std::vector<std::string> actions;
    std::map<std::string, sdbus::Variant> hints;
    // Not a value a notice would carry: -1 leaves the time to the server and 0 means no expiry.
    int32_t timeout = -2;
};

// Stands in for the desktop's notification server.
class NotificationServer {
  public:
    explicit NotificationServer(const std::string& address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
        connection_->requestName("org.freedesktop.Notifications");
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/Notifications");
        object_->registerMethod("Notify")
            .onInterface("org.freedesktop.Notifications")
            .implementedAs([this](const std::string& application, const uint32_t&,
                                  const std::string& icon, const std::string& summary,
                                  const std::string& body, const std::vector<std::string>& actions,
                                  const std::map<std::string, sdbus::Variant>& hints,
                                  const int32_t& timeout) -> uint32_t {
                // A promise takes one value and a second call would throw, so each server is good
                // for a single notice.
                received_.set_value(
                    Received{application, icon, summary, body, actions, hints, timeout});
                return 7;
            });
        // The object is complete before the loop's thread starts, so no call can meet it half
        // registered.
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    // The loop must stop before the members go, because the handler uses received_, which is
    // declared last and so destroyed first.
    ~NotificationServer() { connection_->leaveEventLoop(); }
    // May be called once per server, as a promise gives out its future only once.
    std::future<Received> received() { return received_.get_future(); }

  private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::promise<Received> received_;
};

// The callback shares ownership of the promise, so it stays alive even if this function returns
// while set_value() is still finishing on another thread.
bool postAndWait(const UserAlert::Alert& alert) {
    auto done = std::make_shared<std::promise<bool>>();
    auto delivered = done->get_future();
    UserAlert::post(alert, [done](bool ok) { done->set_value(ok); });
    EXPECT_EQ(delivered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return delivered.get();
}

const UserAlert::Alert kAlert{"Header text", "First line\nSecond line", "OK",
                              UserAlert::Level::Caution, true};

TEST(UserAlertTest, PostsADesktopNotificationThatStaysUntilAnswered) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    testing_support::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    NotificationServer server(bus.address());
    auto received = server.received();

    EXPECT_TRUE(postAndWait(kAlert));
    ASSERT_EQ(received.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto notice = received.get();
    EXPECT_EQ(notice.application, "Stovari");
    EXPECT_EQ(notice.icon, "");
    EXPECT_EQ(notice.summary, "Header text");
    EXPECT_EQ(notice.body, "First line\nSecond line");
    // Actions come as pairs of key and label, so "OK" is the label of the action "default".
    EXPECT_EQ(notice.actions, (std::vector<std::string>{"default", "OK"}));
    // Zero means that the notice does not expire by itself.
    EXPECT_EQ(notice.timeout, 0);
    // Urgency travels as a single byte, and 2 is the critical level.
    EXPECT_EQ(notice.hints.at("urgency").get<uint8_t>(), 2);
    EXPECT_TRUE(notice.hints.at("suppress-sound").get<bool>());
}

TEST(UserAlertTest, ReportsWhenNoServerTakesTheNotice) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    testing_support::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    EXPECT_FALSE(postAndWait(kAlert));  // a bus, but no notification server on it

    testing_support::TemporaryFolder folder;
    // The / binds tighter than the +, so the path is joined first. No socket exists there, so
    // connecting itself fails, unlike above.
    environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder / "no-bus");
    EXPECT_FALSE(postAndWait(kAlert));
}

}  // namespace
